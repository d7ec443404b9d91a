/*
 * Runs the real form for the tests. FormFixture resets the globals, diverts errors, messages and
 * file dialogs into its lists, then creates and shows the form; its destructor undoes this. Tests
 * queue dialog answers and send mouse or wheel events to Image2 in work-view units. The image
 * helpers build a repeatable pattern and compare pixels.
 */
#include "Support.h"

#include "selection/SelectionState.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

void ResetModuleState() {
    sel::SelectionState = {};
    sel::WorkBitmap = ui::Bitmap();
}

FormFixture::FormFixture() {
    // Comes first, so that the form is built on fresh state and not on what the previous test
    // left.
    ResetModuleState();
    ui::Hooks().showException = [this](const QString& m) { errors << m; };
    ui::Hooks().showMessage = [this](const QString& m, const QString& detail) {
        messages << m;
        details << detail;
    };
    ui::Hooks().fileDialog = [this](ui::FileDialogKind) -> std::optional<QString> {
        // Each dialog uses up one answer, so their order must match the order of the clicks.
        const QString a = dialogAnswers.isEmpty() ? QString() : dialogAnswers.takeFirst();
        if (a.isEmpty())
            return std::nullopt;
        return a;
    };
    dir_ = std::make_unique<QTemporaryDir>();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    // Lets the pending show and layout events run, so the widget sizes used by ViewPoint are
    // settled.
    QApplication::processEvents();
}

FormFixture::~FormFixture() {
    // The hooks are cleared last: they capture this fixture and may still be called while the form
    // is being destroyed.
    Form1 = nullptr;
    form_.reset();
    ui::Hooks() = {};
}

QPointF FormFixture::ViewPoint(double x, double y) const {
    const ui::ImageView* v = form_->Image2;
    // Multiplying by the double first avoids integer division: at 1440 pixels for 720 units, 10
    // maps to 20.
    return {x * v->width() / v->Width(), y * v->height() / v->Height()};
}

QString FormFixture::TempPath(const QString& name) const {
    return dir_->filePath(name);
}

void FormFixture::Open(const QImage& image, const QString& name) {
    const QString path = TempPath(name);
    // Encoded as PNG whatever suffix the name has.
    EXPECT_TRUE(image.save(path, "PNG"));
    // Queued before the click, which asks for it.
    dialogAnswers << path;
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
}

// Real mouse events with fractional positions, as a high-resolution pointer gives them.
void FormFixture::Send(QEvent::Type type, Qt::MouseButton b, Qt::MouseButtons held, double x,
                       double y) {
    const QPointF local = ViewPoint(x, y);
    QMouseEvent e(type, local, form_->Image2->mapToGlobal(local), b, held, {});
    QApplication::sendEvent(form_->Image2, &e);
}

void FormFixture::Press(Qt::MouseButton b, double x, double y) {
    // Qt's convention: a press lists its own button among those held, a release does not, and a
    // move names no button.
    Send(QEvent::MouseButtonPress, b, b, x, y);
}

void FormFixture::Move(Qt::MouseButtons held, double x, double y) {
    Send(QEvent::MouseMove, Qt::NoButton, held, x, y);
}

void FormFixture::Release(Qt::MouseButton b, double x, double y) {
    Send(QEvent::MouseButtonRelease, b, Qt::NoButton, x, y);
}

void FormFixture::Drag(Qt::MouseButton b, double x0, double y0, double x1, double y1) {
    Press(b, x0, y0);
    Move(b, x1, y1);
    Release(b, x1, y1);
}

void FormFixture::Wheel(int delta) {
    const QPointF local(10, 10);
    // Only the angle delta is filled in; the pixel delta stays null.
    QWheelEvent e(local, form_->Image2->mapToGlobal(local), QPoint(), QPoint(0, delta),
                  Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(form_->Image2, &e);
}

QImage PatternImage(int w, int h, QImage::Format format) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y,
                         qRgba((x * 7 + y) & 255, (y * 5 + x / 3) & 255, (x ^ y) & 255,
                               255 - ((x + y) & 127)));
    return img.convertToFormat(format);
}

::testing::AssertionResult SamePixels(const QImage& a, const QImage& b, QImage::Format format) {
    // Must precede the loop, which uses one image's bounds for both.
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.width() << "x" << a.height()
                                             << " and " << b.width() << "x" << b.height();
    // A common format keeps differences in storage from counting; colour profiles are not
    // compared.
    const QImage x = a.convertToFormat(format), y = b.convertToFormat(format);
    for (int r = 0; r < x.height(); ++r)
        for (int c = 0; c < x.width(); ++c)
            if (x.pixelColor(c, r) != y.pixelColor(c, r))
                return ::testing::AssertionFailure()
                       << "differ at " << c << "," << r << ": " << std::hex
                       << x.pixelColor(c, r).rgba64() << " vs " << y.pixelColor(c, r).rgba64();
    return ::testing::AssertionSuccess();
}
