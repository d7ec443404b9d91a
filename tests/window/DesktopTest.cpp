// What a desktop program is expected to do beside its fixed controls: keys, a dropped file,
// the clipboard, tooltips with the selection's size, a frame visible on any photo.
#include "Support.h"

#include "selection/SelectionState.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

void Drop(QWidget& target, const QString& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(500, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(500, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &drop);
}

void Key(TForm1& f, int key) {
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    QTest::keyClick(&f, Qt::Key(key), Qt::ControlModifier);
}

// `picture` saved as `name` and opened with Ctrl+O.
void OpenByKey(FormFixture& fx, const QImage& picture, const char* name) {
    const QString path = fx.TempPath(name);
    ASSERT_TRUE(picture.save(path));
    fx.dialogAnswers << path;
    Key(fx.form(), Qt::Key_O);
    WaitForOpen(fx.form());
}

} // namespace

// Ctrl+O and Ctrl+S go through the same handlers as the buttons; Ctrl+C puts the trim on
// the clipboard; the save dialog then starts in the opened image's folder.
TEST(Desktop, KeysOpenSaveAndCopy) {
    FormFixture fx;
    TForm1& f = fx.form();
    const QImage picture = PatternImage(1440, 1106);
    OpenByKey(fx, picture, "keys.png");
    const QString path = fx.TempPath("keys.png");
    EXPECT_EQ(f.Label10->text(), path);
    EXPECT_EQ(f.Label11->text(), "1440 x 1106");
    EXPECT_EQ(f.SaveDialog1->InitialDir, QFileInfo(path).absolutePath());

    fx.Drag(Qt::LeftButton, 100, 50, 300, 250);
    Key(f, Qt::Key_C);
    const QImage copied = QGuiApplication::clipboard()->image();
    EXPECT_TRUE(SamePixels(copied, picture.copy(200, 100, 400, 400)));

    const QString saved = fx.TempPath("keys-trim.png");
    fx.dialogAnswers << saved;
    Key(f, Qt::Key_S);
    WaitForSave(f);
    EXPECT_TRUE(SamePixels(QImage(saved), picture.copy(200, 100, 400, 400)));
    EXPECT_TRUE(fx.errors.isEmpty());
}

// Ctrl+C copies the trim with focus in the step field too, where focus is after typing a
// step; with text selected there, it copies that text, as a text field does.
TEST(Desktop, CopyFromTheStepField) {
    FormFixture fx;
    TForm1& f = fx.form();
    OpenByKey(fx, PatternImage(640, 480), "copy.png");
    fx.Drag(Qt::LeftButton, 100, 50, 300, 250);
    const QImage trim = f.Image3->GetBitmap().Image();
    ASSERT_FALSE(trim.isNull());

    QGuiApplication::clipboard()->clear();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    f.NumberBox1->setFocus();
    ASSERT_TRUE(f.NumberBox1->hasFocus());
    QTest::keyClicks(f.NumberBox1, "7");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(SamePixels(QGuiApplication::clipboard()->image(), trim));

    QGuiApplication::clipboard()->clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), f.NumberBox1->Text());
    EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull());
}

// A dropped file opens exactly as 開く with that name: the same end state, the same error.
TEST(Desktop, DroppedFileOpensAsTheButtonWould) {
    FormFixture fx;
    TForm1& f = fx.form();
    const QString path = fx.TempPath("dropped.png");
    ASSERT_TRUE(PatternImage(300, 200).save(path));
    Drop(f, path);
    WaitForOpen(f);
    EXPECT_EQ(f.Label10->text(), path);
    EXPECT_EQ(f.Label11->text(), "300 x 200");
    EXPECT_TRUE(WorkBitmap.Image() == PatternImage(300, 200));
    EXPECT_TRUE(ShowsLiteralRendering(f));

    const QString notes = fx.TempPath("notes.png");
    WriteBytes(notes, "not a picture\n");
    Drop(f, notes);
    WaitForOpen(f);
    EXPECT_EQ(
        fx.errors,
        QStringList{QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(notes)});
    EXPECT_EQ(f.Label10->text(), path);
}

// The views' tooltip gives the selection's size and origin in bitmap pixels while dragging:
// at a scale of 2, a press at (100, 50) is (200, 100) and a move to (300.5, 250.25) puts the
// far corner at (601, 500.5), so the trim is 401 x 400.
TEST(Desktop, TooltipShowsTheSelectionsSizeAsItIsDragged) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(1440, 1106));
    fx.Press(Qt::LeftButton, 100, 50);
    fx.Move(Qt::LeftButton, 300.5, 250.25);
    EXPECT_EQ(f.Image2->toolTip(), "401 × 400 px at 200, 100");
    fx.Move(Qt::LeftButton, 400, 300);
    EXPECT_EQ(f.Image2->toolTip(), "600 × 500 px at 200, 100");
    fx.Release(Qt::LeftButton, 400, 300);
    EXPECT_EQ(f.Image3->toolTip(), "600 × 500 px at 200, 100");
    EXPECT_EQ(f.Image3->GetBitmap().Width(), 600);
}

// On a picture four times the view's size the 5-pixel frame would be 1.25 device pixels
// wide: the view draws it 2 wide over the screen copy, and the bitmap stays exact. At the
// view's own size nothing is drawn over the screen copy.
TEST(Desktop, FrameStaysVisibleOnALargePicture) {
    for (const int factor : {4, 1}) {
        SCOPED_TRACE(factor);
        FormFixture fx;
        TForm1& f = fx.form();
        QImage grey(720 * factor, 553 * factor, QImage::Format_RGB32);
        grey.fill(qRgb(128, 128, 128));
        fx.Open(grey);
        fx.Drag(Qt::LeftButton, 100, 100, 600, 450);
        EXPECT_TRUE(ShowsLiteralRendering(f));
        const QImage shown = f.Image2->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage& screen = f.Image2->ScreenImage();
        const QRect fit = f.Image2->DeviceFitRect();
        // Across the left edge, in the middle of the frame's height.
        const int y = fit.top() + int(275 * f.Image2->devicePixelRatioF());
        int reddest = 0, run = 0;
        for (int x = fit.left(); x < fit.left() + int(200 * f.Image2->devicePixelRatioF()); ++x) {
            const QRgb p = shown.pixel(x, y);
            run = qRed(p) > 240 && qGreen(p) < 16 ? run + 1 : 0; // pure red
            reddest = std::max(reddest, run);
        }
        if (factor == 4) {
            EXPECT_GE(reddest, 2) << "device pixels of pure red";
        } else {
            EXPECT_EQ(shown.copy(fit), screen.convertToFormat(QImage::Format_RGB32));
        }
    }
}
