#pragma once

#include <functional>
#include <memory>

#include <QString>

class QFileDialog;
class QProgressDialog;
class QWidget;

namespace ui {

// File dialogs with no filter, no default extension and no title. The open dialog takes a
// typed name of a file that does not exist; the save dialog never asks before replacing.
class OpenDialog {
public:
    explicit OpenDialog(QWidget* owner) : owner_(owner) {}
    bool Execute();
    QString FileName;

private:
    QWidget* owner_;
};

class SaveDialog {
public:
    explicit SaveDialog(QWidget* owner) : owner_(owner) {}
    bool Execute();
    QString FileName;
    // The folder the dialog starts in while no file name is chosen yet.
    QString InitialDir;

private:
    QWidget* owner_;
};

// A message box; `detail` (why it happened) goes under its "Show Details" button.
enum class FileDialogKind;
// What the open and save dialogs are: no title, no filter, no default extension; the open
// dialog takes any typed name, the save dialog never asks before replacing.
void ConfigureFileDialog(QFileDialog& dialog, FileDialogKind kind);

void ShowMessage(const QString& text, const QString& detail = {});

// How far a piece of work is, in a small window beside the form, shown only once the work has
// taken half a second; its button cancels. The form goes on taking gestures meanwhile.
class ProgressNote {
public:
    ProgressNote(QWidget* owner, const QString& text, std::function<void()> cancel);
    ~ProgressNote();
    ProgressNote(const ProgressNote&) = delete;
    ProgressNote& operator=(const ProgressNote&) = delete;
    // `done` of `total`; a total of 0 says only that the work goes on.
    void Set(int done, int total);
    // Whether it is on screen now: for the tests.
    bool Shown() const;

    // How long the work goes before the note shows.
    static constexpr int kShowAfterMs = 500;

private:
    std::unique_ptr<QProgressDialog> dialog_;
};

} // namespace ui
