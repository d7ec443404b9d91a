/*
 * Drives one real main form for a test through its own widgets and records what it would have told
 * a person. The fixture fills the global ui::Hooks, so errors and messages land in its lists and
 * each file dialog takes the next queued answer. Mouse input goes to Image2 in view units. An open
 * ends later, in the event loop, so a test starts it and waits before it checks the result. The
 * hooks, Form1 and the sel state are global, so two fixtures must not be alive at once.
 */
#include "Support.h"

#include "Events.h"
#include "Gestures.h"

#include "raster/BoxScale.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

void ResetModuleState() {
    sel::SelectionState = {};
    sel::WorkBitmap = ui::Bitmap();
}

FormFixture::FormFixture() {
    ResetModuleState();
    // Set before the form is made, so that what its construction or first show reports is recorded
    // too.
    ui::Hooks().showException = [this](const QString& m, const QString& d) {
        errors << m;
        errorDetails << d;
    };
    ui::Hooks().showMessage = [this](const QString& m, const QString& detail) {
        messages << m;
        details << detail;
    };
    ui::Hooks().fileDialog = [this](ui::FileDialogKind) -> std::optional<QString> {
        const QString a = dialogAnswers.isEmpty() ? QString() : dialogAnswers.takeFirst();
        // An empty answer is used up as well: with "" and then a.png queued, the first dialog is
        // cancelled and the second gets a.png.
        if (a.isEmpty())
            return std::nullopt;
        return a;
    };
    dir_ = std::make_unique<QTemporaryDir>();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QApplication::processEvents();
}

FormFixture::~FormFixture() {
    // Cleared first, so that Form1 never points at a destroyed form. The hooks stay until the form
    // is gone, and go before the lists they write to.
    Form1 = nullptr;
    form_.reset();
    ui::Hooks() = {};
}

QPointF FormFixture::ViewPoint(double x, double y) const {
    return gestures::WidgetPoint(*form_->Image2, x, y);
}

QString FormFixture::TempPath(const QString& name) const {
    return dir_->filePath(name);
}

void FormFixture::Open(const QImage& image, const QString& name) {
    const QString path = TempPath(name);
    EXPECT_TRUE(image.save(path, "PNG"));
    dialogAnswers << path;
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
    WaitForOpen(*form_); // the decoder program decodes while the window goes on
}

void FormFixture::Press(Qt::MouseButton b, double x, double y) {
    gestures::Press(*form_->Image2, b, x, y);
}

void FormFixture::Move(Qt::MouseButtons held, double x, double y) {
    gestures::Move(*form_->Image2, held, x, y);
}

void FormFixture::Release(Qt::MouseButton b, double x, double y) {
    gestures::Release(*form_->Image2, b, x, y);
}

void FormFixture::Drag(Qt::MouseButton b, double x0, double y0, double x1, double y1) {
    Press(b, x0, y0);
    Move(b, x1, y1);
    Release(b, x1, y1);
}

void FormFixture::Wheel(int delta) {
    gestures::Wheel(*form_->Image2, delta);
}

::testing::AssertionResult ShowsLiteralRendering(TForm1& f) {
    const QImage want = sel::RenderLiteral(sel::WorkBitmap, sel::SelectionState).Image();
    const QImage got = f.Image2->GetBitmap().Image();
    if (got != want)
        return ::testing::AssertionFailure() << "work view bitmap differs from literal rendering";
    // The whole bitmap scaled afresh is the reference: a screen copy updated only in parts would
    // differ wherever old pixels were left.
    const QImage screen = f.Image2->ScreenImage();
    const QImage full = ui::BoxScaler(got.size(), screen.size()).ScaleAll(got);
    if (screen != full)
        return ::testing::AssertionFailure() << "screen copy keeps a remnant";
    return ::testing::AssertionSuccess();
}

void WaitForOpen(TForm1& f) {
    EXPECT_TRUE(testsupport::RunEventsUntil([&] { return !f.OpenInProgress(); }))
        << "the open did not end";
}

QString DecoderUnderTest() {
    // The built-in path counts only while the variable is unset; one set to nothing gives an empty
    // path.
    return qEnvironmentVariable("KADREL_TEST_DECODER", QStringLiteral(KADREL_DECODER));
}

QString EncoderUnderTest() {
    return qEnvironmentVariable("KADREL_TEST_ENCODER", QStringLiteral(KADREL_ENCODER));
}

void WaitForSave(TForm1& f) {
    EXPECT_TRUE(testsupport::RunEventsUntil([&] { return !f.OpenInProgress(); }))
        << "the save did not end";
}

void ExpectWithoutPrivileges(qint64 pid) {
    const QByteArray status = ReadBytes(QStringLiteral("/proc/%1/status").arg(pid));
    // The kernel writes a tab after each name and a capability set as 16 hex digits, so these
    // match whole masks.
    EXPECT_TRUE(status.contains("NoNewPrivs:\t1")) << status.toStdString();
    EXPECT_TRUE(status.contains("CapEff:\t0000000000000000")) << status.toStdString();
    EXPECT_TRUE(status.contains("CapBnd:\t0000000000000000")) << status.toStdString();
}

QString CpuTimeLimit(qint64 pid) {
    return QString::fromLatin1(ReadBytes(QStringLiteral("/proc/%1/limits").arg(pid)))
        .split('\n')
        .filter(QStringLiteral("Max cpu time"))
        .value(0)
        .simplified();
}
