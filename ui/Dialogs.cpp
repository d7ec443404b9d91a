#include "Dialogs.h"

#include "Hooks.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace ui {

namespace {

bool Run(QWidget* owner, FileDialogKind kind, QString& fileName) {
    if (Hooks().fileDialog) {
        const auto answer = Hooks().fileDialog(kind);
        if (!answer)
            return false;
        fileName = *answer;
        return true;
    }
    QFileDialog dialog(owner);
    dialog.setWindowTitle(QString());
    dialog.setDefaultSuffix(QString());
    if (kind == FileDialogKind::Open) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile); // a typed name need not exist
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    }
    if (!fileName.isEmpty())
        dialog.selectFile(fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    fileName = dialog.selectedFiles().constFirst();
    return true;
}

} // namespace

bool OpenDialog::Execute() {
    return Run(owner_, FileDialogKind::Open, FileName);
}

bool SaveDialog::Execute() {
    return Run(owner_, FileDialogKind::Save, FileName);
}

void ShowMessage(const QString& text, const QString& detail) {
    if (Hooks().showMessage) {
        Hooks().showMessage(text, detail);
        return;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("Kadrel"), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    if (!detail.isEmpty())
        box.setDetailedText(detail);
    box.exec();
}

} // namespace ui
