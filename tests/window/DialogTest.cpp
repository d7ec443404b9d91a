// The real file dialog, as a person types into it: the test types a whole path and presses
// Return, as fast as a quick typist.
#include "ui/Dialogs.h"
#include "ui/Hooks.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QLineEdit* NameField(QFileDialog& dialog) {
    return dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

} // namespace

// A folder "photo" beside "photo.png" and "photo.png.bak": while the path is typed the
// completion list offers each of them. Return after the whole path opens that file, every
// time, whether the list is shown or not and whatever the accept button's state; a folder's
// path and Return still goes into the folder.
TEST(FileDialogs, ATypedWholePathAndReturnOpensTheFile) {
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("photo");
    for (const char* name : {"photo.png", "photo.png.bak", "photo/inside.png"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString path = dir.filePath("photo.png");
    for (int attempt = 0; attempt < 12; ++attempt) {
        SCOPED_TRACE(attempt);
        QFileDialog dialog;
        ui::ConfigureFileDialog(dialog, ui::FileDialogKind::Open);
        dialog.setOption(QFileDialog::DontUseNativeDialog); // what a person gets here
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QLineEdit* field = NameField(dialog);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, path, Qt::NoModifier, 5);
        // While the completion list is shown, Return goes to the list first.
        QWidget* target = field;
        if (QAbstractItemView* popup = field->completer() ? field->completer()->popup() : nullptr;
            popup && popup->isVisible())
            target = popup;
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_EQ(accepted.size(), 1)
            << "the dialog stayed open at " << dialog.directory().path().toStdString();
        EXPECT_EQ(dialog.selectedFiles(), QStringList{path});
        dialog.close();
    }

    QFileDialog dialog;
    ui::ConfigureFileDialog(dialog, ui::FileDialogKind::Open);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClicks(NameField(dialog), dir.filePath("photo"), Qt::NoModifier, 5);
    QTest::keyClick(NameField(dialog), Qt::Key_Return);
    EXPECT_EQ(accepted.size(), 0);
    EXPECT_EQ(QDir(dialog.directory()).canonicalPath(),
              QDir(dir.filePath("photo")).canonicalPath());
}
