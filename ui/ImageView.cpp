#include "ImageView.h"

#include "Layout.h"

#include "base/Trace.h"

#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>
#include <cmath>
#include <optional>

namespace ui {

namespace {

std::optional<TMouseButton> ButtonOf(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton:
        return TMouseButton::Left;
    case Qt::RightButton:
        return TMouseButton::Right;
    case Qt::MiddleButton:
        return TMouseButton::Middle;
    default:
        return std::nullopt;
    }
}

TShiftState ShiftOf(Qt::KeyboardModifiers m) {
    return {m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier),
            m.testFlag(Qt::AltModifier)};
}

} // namespace

ImageView::ImageView(QWidget* parent, QSizeF logicalSize) : QWidget(parent), logical_(logicalSize) {
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    resize(logicalSize.toSize());
    engine_.GetViewport = [this] { return ScreenEngine::Viewport{size(), devicePixelRatioF()}; };
    engine_.OnRepaint = [this](const QRect& area) {
        if (area.isEmpty())
            update();
        else
            update(area);
    };
}

ImageView::~ImageView() = default;

void ImageView::SetCursor(TCursor cursor) {
    setCursor(cursor == TCursor::crHandPoint ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ImageView::SetHint(const QString& text) {
    if (toolTip() == text)
        return;
    setToolTip(text);
    if (QToolTip::isVisible() && underMouse())
        QToolTip::showText(QCursor::pos(), text, this);
}

void ImageView::SetOutline(const QRectF& rect, double thickness, double radius, TAlphaColor color,
                           double minDevicePixels) {
    if (rect == outline_ && thickness == outlineThickness_ && color == outlineColor_)
        return;
    // Repainted only where an outline is drawn over the screen copy, before or after: on
    // the drag path, a frame thick enough on its own costs nothing here.
    const QRect before = OutlineArea();
    outline_ = rect;
    outlineThickness_ = thickness;
    outlineRadius_ = radius;
    outlineColor_ = color;
    outlineMin_ = minDevicePixels;
    const QRect after = OutlineArea();
    if (!before.isEmpty())
        update(before);
    if (!after.isEmpty())
        update(after);
}

QRectF ImageView::OutlineRect() const {
    const QRectF fit = FitRect();
    const Bitmap& bitmap = engine_.GetBitmap();
    if (outline_.isEmpty() || bitmap.IsEmpty() || fit.isEmpty())
        return {};
    const double scale = fit.width() / bitmap.Width(); // widget units per bitmap pixel
    if (outlineThickness_ * scale * devicePixelRatioF() >= outlineMin_)
        return {}; // the screen copy shows it well enough
    return QRectF(fit.left() + outline_.left() * scale, fit.top() + outline_.top() * scale,
                  outline_.width() * scale, outline_.height() * scale);
}

QRect ImageView::OutlineArea() const {
    const QRectF r = OutlineRect();
    return r.isNull() ? QRect() : r.toAlignedRect().adjusted(-3, -3, 3, 3);
}

void ImageView::paintEvent(QPaintEvent*) {
    if (engine_.GetBitmap().IsEmpty())
        return;
    const QImage& screen = engine_.ShownScreen();
    if (screen.isNull())
        return;
    QPainter p(this);
    QImage shown = screen; // shares the pixels
    shown.setDevicePixelRatio(devicePixelRatioF());
    const QRectF fit = FitRect();
    p.drawImage(fit.topLeft(), shown);
    if (base::Tracing()) {
        // Once a picture or a count of rows, for the trace of an open.
        const std::pair<qint64, int> now{engine_.GetBitmap().Key(), engine_.ShownRows()};
        if (now != tracedPaint_) {
            tracedPaint_ = now;
            base::TraceMade([&] {
                return QStringLiteral("window: painted %1 rows of %2x%3")
                    .arg(now.second)
                    .arg(engine_.GetBitmap().Width())
                    .arg(engine_.GetBitmap().Height());
            });
        }
    }

    // A frame scaled thinner than the minimum is drawn that wide over the screen copy.
    const QRectF r = OutlineRect();
    if (r.isNull())
        return;
    const double scale = fit.width() / engine_.GetBitmap().Width();
    const double dpr = devicePixelRatioF();
    p.setClipRect(fit);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgba(outlineColor_));
    pen.setWidthF(outlineMin_ / dpr);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, outlineRadius_ * scale, outlineRadius_ * scale);
}

QPointF ImageView::ToLogical(QPointF pos) const {
    // In a scaling container, through its exact transform: the widget's own rectangle is
    // rounded to whole pixels and would be off by up to a pixel's fraction of a unit.
    if (const auto* layout = qobject_cast<const ScaledLayout*>(parentWidget()))
        if (!layout->DesignRect(this).isNull())
            return layout->ToDesign(this, pos);
    const double sx = width() > 0 ? logical_.width() / width() : 1.0;
    const double sy = height() > 0 ? logical_.height() / height() : 1.0;
    return {pos.x() * sx, pos.y() * sy};
}

void ImageView::mousePressEvent(QMouseEvent* e) {
    const auto b = ButtonOf(e->button());
    if (!b || !OnMouseDown)
        return;
    const QPointF p = ToLogical(e->position());
    OnMouseDown(*b, ShiftOf(e->modifiers()), float(p.x()), float(p.y()));
}

void ImageView::mouseMoveEvent(QMouseEvent* e) {
    if (!OnMouseMove)
        return;
    const QPointF p = ToLogical(e->position());
    OnMouseMove(ShiftOf(e->modifiers()), float(p.x()), float(p.y()));
}

void ImageView::mouseReleaseEvent(QMouseEvent* e) {
    const auto b = ButtonOf(e->button());
    if (!b || !OnMouseUp)
        return;
    const QPointF p = ToLogical(e->position());
    OnMouseUp(*b, ShiftOf(e->modifiers()), float(p.x()), float(p.y()));
}

void ImageView::wheelEvent(QWheelEvent* e) {
    if (!OnMouseWheel)
        return;
    const int delta = e->angleDelta().y();
    if (delta == 0)
        return;
    bool handled = false;
    OnMouseWheel(ShiftOf(e->modifiers()), delta, handled);
    e->setAccepted(handled);
}

} // namespace ui
