#pragma once

#include <QString>

class QFileDialog;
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

} // namespace ui
