#pragma once

#include "mainform/Unit1.h"
#include "ui/Hooks.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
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
    QStringList errors;       // what reached the error report
    QStringList errorDetails; // and the detail of each
    QStringList messages;     // what ShowMessage showed
    QStringList details;      // and the detail under each

    // Work-view logical units to the widget position that reports them.
    QPointF ViewPoint(double x, double y) const;
    // Opens `image` through the open button and dialog, saved as PNG under `name`, and waits
    // until the open has ended (a failure reaches `errors`).
    void Open(const QImage& image, const QString& name = "image.png");
    QString TempPath(const QString& name) const;
    void Press(Qt::MouseButton b, double x, double y);
    void Move(Qt::MouseButtons held, double x, double y);
    void Release(Qt::MouseButton b, double x, double y);
    void Wheel(int delta);
    // Press at one point, one move to another, release there.
    void Drag(Qt::MouseButton b, double x0, double y0, double x1, double y1);

private:
    std::unique_ptr<TForm1> form_;
    std::unique_ptr<QTemporaryDir> dir_;
};

// The work view holds exactly a fresh copy of the picture with the frame, and its screen
// copy is the full rescale of that.
::testing::AssertionResult ShowsLiteralRendering(TForm1& f);

// The decoder program the window tests use: the build's, or a copy named by
// KADREL_TEST_DECODER (for a run as another user, who may not reach the build tree).
QString DecoderUnderTest();

// The encoder program likewise (KADREL_TEST_ENCODER).
QString EncoderUnderTest();
// Runs the event loop until the save in progress has ended, its message shown and the
// gestures held for it run.
void WaitForSave(TForm1& f);

// Runs the event loop until the open in progress has ended and its held gestures have run,
// as a person waits for it (a failure reaches the fixture's errors).
void WaitForOpen(TForm1& f);

// Resets the module state as at start-up.
void ResetModuleState();

// Expects the process `pid`, once it has confined itself, to be as a child is: no new
// privileges, no capability in effect or to be had.
void ExpectWithoutPrivileges(qint64 pid);
// The "Max cpu time" line of the process's limits, its spaces collapsed.
QString CpuTimeLimit(qint64 pid);
