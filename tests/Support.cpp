#include "Support.h"

#include "selection/SelectionState.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

void ResetModuleState() {
    sel::SelectionState = {};
    sel::WorkBitmap = ui::Bitmap();
}

FormFixture::FormFixture() {
    ResetModuleState();
    ui::Hooks().showException = [this](const QString& m) { errors << m; };
    ui::Hooks().showMessage = [this](const QString& m) { messages << m; };
    ui::Hooks().fileDialog = [this](ui::FileDialogKind) -> std::optional<QString> {
        const QString a = dialogAnswers.isEmpty() ? QString() : dialogAnswers.takeFirst();
        if (a.isEmpty())
            return std::nullopt;
        return a;
    };
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QApplication::processEvents();
}

FormFixture::~FormFixture() {
    Form1 = nullptr;
    form_.reset();
    ui::Hooks() = {};
}

QPoint FormFixture::ViewPoint(float x, float y) const {
    const ui::ImageView* v = form_->Image2;
    return QPointF(double(x) * v->width() / v->Width(), double(y) * v->height() / v->Height())
        .toPoint();
}

void FormFixture::Press(Qt::MouseButton b, float x, float y) {
    QTest::mousePress(form_->Image2, b, {}, ViewPoint(x, y));
}

void FormFixture::Move(Qt::MouseButtons held, float x, float y) {
    // QTest::mouseMove carries no buttons; a drag needs them in the event.
    const QPointF local = ViewPoint(x, y);
    QMouseEvent e(QEvent::MouseMove, local, form_->Image2->mapToGlobal(local), Qt::NoButton, held,
                  {});
    QApplication::sendEvent(form_->Image2, &e);
}

void FormFixture::Release(Qt::MouseButton b, float x, float y) {
    QTest::mouseRelease(form_->Image2, b, {}, ViewPoint(x, y));
}

void FormFixture::Wheel(int delta) {
    const QPointF local(10, 10);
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
