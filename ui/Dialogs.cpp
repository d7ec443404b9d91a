#include "Dialogs.h"

#include "Hooks.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>

namespace ui {

namespace {

// Return in the name field accepts what the field says. Left to itself, the completion list
// takes Return for the entry it highlights, and the list opens wherever the pointer rests,
// which highlights whatever lies under it: a typed whole path then opened a folder or a
// neighbour instead of the file. Entries chosen with the arrow keys are in the field already.
class ReturnAcceptsTypedName : public QObject {
public:
    ReturnAcceptsTypedName(QFileDialog* dialog, QLineEdit* field)
        : QObject(dialog), dialog_(dialog), field_(field) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        if (QCompleter* c = field_->completer(); c && c->popup()->isVisible())
            c->popup()->hide();
        // The file dialog's own accept (reached through QDialog, where it is public): a
        // folder's path still opens the folder.
        static_cast<QDialog*>(dialog_)->accept();
        return true;
    }

private:
    QFileDialog* dialog_;
    QLineEdit* field_;
};

bool Run(QWidget* owner, FileDialogKind kind, QString& fileName, const QString& initialDir = {}) {
    if (Hooks().fileDialog) {
        const auto answer = Hooks().fileDialog(kind);
        if (!answer)
            return false;
        fileName = *answer;
        return true;
    }
    QFileDialog dialog(owner);
    ConfigureFileDialog(dialog, kind);
    if (!fileName.isEmpty())
        dialog.selectFile(fileName);
    else if (!initialDir.isEmpty())
        dialog.setDirectory(initialDir);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    fileName = dialog.selectedFiles().constFirst();
    return true;
}

} // namespace

void ConfigureFileDialog(QFileDialog& dialog, FileDialogKind kind) {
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
    if (auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        auto* filter = new ReturnAcceptsTypedName(&dialog, field);
        field->installEventFilter(filter);
        if (QCompleter* c = field->completer())
            c->popup()->installEventFilter(filter);
    }
}

bool OpenDialog::Execute() {
    return Run(owner_, FileDialogKind::Open, FileName);
}

bool SaveDialog::Execute() {
    return Run(owner_, FileDialogKind::Save, FileName, InitialDir);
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

ProgressNote::ProgressNote(QWidget* owner, const QString& text, std::function<void()> cancel) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return; // no screen to show it on
    dialog_ = std::make_unique<QProgressDialog>(text, QStringLiteral("キャンセル"), 0, 0, owner);
    // Not modal: the form goes on taking gestures, which wait for the work as during an open.
    dialog_->setWindowModality(Qt::NonModal);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setMinimumDuration(kShowAfterMs);
    QObject::connect(dialog_.get(), &QProgressDialog::canceled, dialog_.get(),
                     [cancel = std::move(cancel)] { cancel(); });
    dialog_->setValue(0); // starts the wait before it shows
}

ProgressNote::~ProgressNote() = default;

void ProgressNote::Set(int done, int total) {
    if (!dialog_)
        return;
    if (dialog_->maximum() != total)
        dialog_->setMaximum(total);
    dialog_->setValue(std::min(done, total));
}

bool ProgressNote::Shown() const {
    return dialog_ && dialog_->isVisible();
}

} // namespace ui
