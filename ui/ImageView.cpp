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
    // Every pixel is painted here, the background around the picture too: otherwise the
    // window's background is filled under each change first, as much again as the change.
    setAttribute(Qt::WA_OpaquePaintEvent);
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
    const QRegion before = OutlineArea();
    outline_ = rect;
    outlineThickness_ = thickness;
    outlineRadius_ = radius;
    outlineColor_ = color;
    outlineMin_ = minDevicePixels;
    const QRegion after = OutlineArea();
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

QRegion ImageView::OutlineArea() const {
    const QRectF r = OutlineRect();
    if (r.isNull())
        return {};
    const QRect outer = r.toAlignedRect().adjusted(-3, -3, 3, 3);
    // The stroke keeps within half its width of the edges, a corner's arc within its
    // radius: the inside is left alone, which is most of the picture under a large frame.
    const double scale = FitRect().width() / engine_.GetBitmap().Width();
    const double inset = std::max(outlineRadius_ * scale, outlineMin_ / devicePixelRatioF()) + 3;
    const QRectF in = r.adjusted(inset, inset, -inset, -inset);
    if (in.width() < 8 || in.height() < 8)
        return outer;
    const QRect inner(QPoint(int(std::ceil(in.left())), int(std::ceil(in.top()))),
                      QPoint(int(std::floor(in.right())) - 1, int(std::floor(in.bottom())) - 1));
    return QRegion(outer).subtracted(inner);
}

void ImageView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    const QImage& screen = engine_.GetBitmap().IsEmpty() ? QImage() : engine_.ShownScreen();
    const QRectF fit = screen.isNull() ? QRectF() : FitRect();
    const double dpr = devicePixelRatioF();
    // Only the rows made: below them (a picture still coming) there is nothing to draw.
    const int made = screen.isNull() ? 0 : std::clamp(engine_.ScreenRowsMade(), 0, screen.height());
    const bool opaque = engine_.ShownOpaque();
    // The window's background around the picture, and under it where it lets some through.
    QRegion background = e->region();
    if (made > 0 && opaque) {
        const QRectF drawn(fit.topLeft(),
                           QSizeF(screen.deviceIndependentSize().width(), made / dpr));
        const QPoint inner(int(std::ceil(drawn.left())), int(std::ceil(drawn.top())));
        background -= QRect(
            inner, QPoint(int(std::floor(drawn.right())) - 1, int(std::floor(drawn.bottom())) - 1));
    }
    for (const QRect& r : background)
        p.fillRect(r, palette().brush(backgroundRole()));
    if (made <= 0)
        return;
    // The screen copy is made at this screen's ratio; only one made for another screen (the
    // window since moved) is told this one's, which copies it.
    QImage other;
    if (screen.devicePixelRatio() != dpr) {
        other = screen;
        other.setDevicePixelRatio(dpr);
    }
    // An opaque picture's pixels are copied, not blended: its screen copy keeps an alpha
    // channel (every pixel's 255) that would have each one blended.
    if (opaque)
        p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(fit.topLeft(), other.isNull() ? screen : other, QRectF(0, 0, screen.width(), made));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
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
    p.setClipRect(fit);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgba(outlineColor_));
    pen.setWidthF(outlineMin_ / dpr);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, outlineRadius_ * scale, outlineRadius_ * scale);
}

QPointF ImageView::ToLogical(const QSinglePointEvent& e) const {
    // Qt hands a widget its position rounded to whole units (the window maps its scene
    // position through toPoint()); on a screen scaled by 1.25 or 1.5 the fraction is a real
    // part of where the pointer is. The window's own scene position keeps it, so the
    // position in the parent is taken from there.
    const QWidget* parent = parentWidget();
    const QPointF rounded = e.position() + (parent ? QPointF(pos()) : QPointF());
    QPointF inParent = e.scenePosition();
    if (parent)
        inParent -= QPointF(parent->mapTo(window(), QPoint(0, 0)));
    // An event made for this widget alone (a test helper, one synthesized from touch) has no
    // scene position of its own: Qt sets it to the local one, and the local one is then the
    // best value there is.
    if (std::abs(inParent.x() - rounded.x()) > 0.5 || std::abs(inParent.y() - rounded.y()) > 0.5)
        inParent = rounded;

    // In a scaling container, through its exact transform: the widget's own rectangle is
    // rounded to whole pixels and would be off by up to a pixel's fraction of a unit.
    if (const auto* layout = qobject_cast<const ScaledLayout*>(parent))
        if (!layout->DesignRect(this).isNull())
            return layout->ToDesign(this, inParent);
    const QPointF inView = parent ? inParent - QPointF(pos()) : inParent;
    const double sx = width() > 0 ? logical_.width() / width() : 1.0;
    const double sy = height() > 0 ? logical_.height() / height() : 1.0;
    return {inView.x() * sx, inView.y() * sy};
}

void ImageView::mousePressEvent(QMouseEvent* e) {
    const auto b = ButtonOf(e->button());
    if (!b || !OnMouseDown)
        return;
    const QPointF p = ToLogical(*e);
    OnMouseDown(*b, ShiftOf(e->modifiers()), float(p.x()), float(p.y()));
}

void ImageView::mouseMoveEvent(QMouseEvent* e) {
    if (!OnMouseMove)
        return;
    const QPointF p = ToLogical(*e);
    OnMouseMove(ShiftOf(e->modifiers()), float(p.x()), float(p.y()));
}

void ImageView::mouseReleaseEvent(QMouseEvent* e) {
    const auto b = ButtonOf(e->button());
    if (!b || !OnMouseUp)
        return;
    const QPointF p = ToLogical(*e);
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
