/*
 * Helpers for tests that open pictures through the window's own button. Paths go into the
 * fixture's queue of dialog answers, and the click then starts the open. A snapshot of the images,
 * labels, scales and selection lets two moments be compared, and the decoder program can be
 * swapped for one that misbehaves.
 */
#include "OpeningSupport.h"

#include "Events.h"
#include "open/DecoderProgram.h"
#include "selection/SelectionState.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

using sel::SelectionState;
using sel::WorkBitmap;

bool WaitUntil(const std::function<bool()>& done, int ms) {
    return testsupport::RunEventsUntil(done, ms);
}

Seen::Seen(TForm1& f)
    : original(f.Image1->GetBitmap().Image()), work(f.Image2->GetBitmap().Image()),
      result(f.Image3->GetBitmap().Image()), workBitmap(WorkBitmap.Image()),
      originalKey(f.Image1->GetBitmap().Key()), workKey(f.Image2->GetBitmap().Key()),
      name(f.Label10->text()), size(f.Label11->text()), scaleX(SelectionState.ScaleX.Value()),
      scaleY(SelectionState.ScaleY.Value()), left(SelectionState.SelLeft.Value()),
      top(SelectionState.SelTop.Value()), right(SelectionState.SelRight.Value()),
      bottom(SelectionState.SelBottom.Value()) {}

void ExpectSame(const Seen& a, const Seen& b) {
    EXPECT_TRUE(a.original == b.original);
    EXPECT_TRUE(a.work == b.work);
    EXPECT_TRUE(a.result == b.result);
    EXPECT_TRUE(a.workBitmap == b.workBitmap);
    // Images compare by content, so an identical picture put in place of the old one would pass
    // the checks above; the keys are compared as well.
    EXPECT_EQ(a.originalKey, b.originalKey);
    EXPECT_EQ(a.workKey, b.workKey);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.scaleX, b.scaleX);
    EXPECT_EQ(a.scaleY, b.scaleY);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.top, b.top);
    EXPECT_EQ(a.right, b.right);
    EXPECT_EQ(a.bottom, b.bottom);
}

void UseDecoderProgram(const QString& program) {
    opening::SetDecoderProgram(program);
}

void OpenSomething(FormFixture& fx) {
    fx.Open(PatternImage(300, 200));
    WaitForOpen(fx.form());
    // Dragged only after the open has finished, because opening sets the selection back to zero.
    fx.Drag(Qt::LeftButton, 100, 100, 300, 250);
}

void OpenFromDialog(FormFixture& fx, const QString& path) {
    // Queued before the click, which is what asks for it. There is no wait here, so the caller can
    // act while the open is still running.
    fx.dialogAnswers << path;
    QTest::mouseClick(fx.form().Button1, Qt::LeftButton);
}

void ExpectOpens(FormFixture& fx, const QString& file, const QImage& expected) {
    OpenFromDialog(fx, file);
    WaitForOpen(fx.form());
    // Errors gather in the fixture, so one left from an earlier step fails this check too.
    EXPECT_TRUE(fx.errors.isEmpty()) << fx.errors.join('\n').toStdString();
    EXPECT_EQ(fx.form().Label10->text(), file);
    EXPECT_TRUE(SamePixels(WorkBitmap.Image(), expected));
}

QString AnyPicture(FormFixture& fx) {
    const QString file = fx.TempPath("any.png");
    EXPECT_TRUE(PatternImage(64, 48).save(file));
    return file;
}

QString FakeDecoder(FormFixture& fx, const char* mode) {
    // The fake decoder reads its mode from the last part of the name it is started by, so the link
    // must be called exactly that. A second call with the same mode reuses the link.
    const QString link = fx.TempPath(QString::fromLatin1(mode));
    if (!QFileInfo::exists(link))
        QFile::link(QStringLiteral(KADREL_FAKE_DECODER), link);
    return link;
}
