#pragma once

#include "mainform/Unit1.h"
#include "ui/Hooks.h"

#include <QImage>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

// A fresh TForm1 with the state zeroed, shown offscreen, and the dialogs and message boxes
// answered by the test.
class FormFixture {
public:
    FormFixture();
    ~FormFixture();
    TForm1& form() { return *form_; }

    // Answers for the next dialogs, in order; an empty one (or none left) means Cancel.
    QStringList dialogAnswers;
    QStringList errors;   // what reached the error report
    QStringList messages; // what ShowMessage showed

    // Work-view logical units to the widget position that reports them.
    QPoint ViewPoint(float x, float y) const;
    void Press(Qt::MouseButton b, float x, float y);
    void Move(Qt::MouseButtons held, float x, float y);
    void Release(Qt::MouseButton b, float x, float y);
    void Wheel(int delta);

private:
    std::unique_ptr<TForm1> form_;
};

// Resets the module state as at start-up.
void ResetModuleState();
// An image with distinct pixels, so any misplaced copy shows.
QImage PatternImage(int w, int h, QImage::Format format = QImage::Format_ARGB32);
