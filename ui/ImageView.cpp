#include "ImageView.h"

#include "Layout.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QToolTip>
#include <QWheelEvent>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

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

// Pictures this large are first shown as a likeness: their exact rescale takes tens of
// milliseconds and more.
constexpr int64_t kQuickPixels = 6'000'000;

} // namespace

struct ImageView::Refining {
    std::atomic<bool> cancel{false};
    std::thread thread;
    QImage result;
    qint64 key = 0; // of the picture it is made from
};

ImageView::~ImageView() {
    StopRefining();
}

ImageView::ImageView(QWidget* parent, QSizeF logicalSize) : QWidget(parent), logical_(logicalSize) {
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    resize(logicalSize.toSize());
    bitmap_.SetEditedInPlace(); // the marks are drawn straight into it
}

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
    if (outline_.isEmpty() || bitmap_.IsEmpty() || fit.isEmpty())
        return {};
    const double scale = fit.width() / bitmap_.Width(); // widget units per bitmap pixel
    if (outlineThickness_ * scale * devicePixelRatioF() >= outlineMin_)
        return {}; // the screen copy shows it well enough
    return QRectF(fit.left() + outline_.left() * scale, fit.top() + outline_.top() * scale,
                  outline_.width() * scale, outline_.height() * scale);
}

QRect ImageView::OutlineArea() const {
    const QRectF r = OutlineRect();
    return r.isNull() ? QRect() : r.toAlignedRect().adjusted(-3, -3, 3, 3);
}

void ImageView::SetBitmap(const Bitmap& source) {
    // The same unchanged pixels again (the original view on every press) need no new
    // screen copy.
    const bool same = source.Key() == sourceKey_ && bitmap_.Key() == assignedKey_;
    bitmap_.Assign(source);
    sourceKey_ = source.Key();
    assignedKey_ = bitmap_.Key();
    if (same)
        return;
    StopRefining();
    // The clean picture again (the work view on every press) has its screen copy kept.
    if (!cleanScreen_.isNull() && source.Key() == cleanScreenKey_ && ScreenSizeMatches()) {
        screen_ = cleanScreen_;
        screenStale_ = false;
    } else {
        screenStale_ = true;
    }
    update();
}

void ImageView::ShowMarked(const Bitmap& clean, const std::function<void(Canvas&)>& paint) {
    const bool current = markedKey_ != 0 && bitmap_.Key() == markedKey_ &&
                         clean.Key() == markedCleanKey_ && !clean.IsEmpty();
    markedKey_ = 0; // unknown until this call has finished
    if (!current) {
        SetBitmap(clean);
        bitmap_.Detach(); // the one full copy, made once per picture
        marked_.clear();
        frames_.clear();
    }
    // The marks are recorded first, so that only where they change anything is painted.
    std::vector<QRect> bands;
    std::vector<RoundedFrame> frames;
    if (paint) {
        Canvas canvas(bitmap_, Canvas::Record);
        canvas.BeginScene();
        paint(canvas);
        canvas.EndScene();
        bands = canvas.Touched();
        frames = canvas.Frames();
    }
    QRegion changed;
    for (const QRect& r : marked_)
        changed += r;
    QRegion region;
    for (const QRect& r : bands)
        region += r;
    changed += region;
    if (frames.size() == 1 && frames_.size() == 1)
        for (const QRect& r : frames.front().SameAs(frames_.front()))
            changed -= r;
    // Put back, then stroked: each pixel is written before it is read, so a copy-on-write
    // picture copies just these pages (a read first would map its neighbours as well).
    for (const QRect& r : changed)
        bitmap_.CopyFromBitmap(clean, {r.left(), r.top(), r.right() + 1, r.bottom() + 1}, r.left(),
                               r.top());
    const QRegion paintAt = changed.intersected(region);
    if (!frames.empty() && !paintAt.isEmpty()) {
        QImage& image = bitmap_.EditImage();
        for (const QRect& r : paintAt)
            for (const RoundedFrame& f : frames)
                f.Paint(image, r);
    }
    marked_ = std::move(bands);
    frames_ = std::move(frames);
    markedRegion_ = region;
    bitmap_.SetDiffersOnlyIn(region); // everything else was put back from `clean`
    markedCleanKey_ = clean.Key();
    markedClean_ = clean; // shares the pixels
    markedKey_ = bitmap_.Key();
    Rescale(changed); // after a new copy the whole screen copy is redone anyway
}

ImageView::Shown ImageView::Save() const {
    return {bitmap_,    markedClean_,    sourceKey_, assignedKey_, markedCleanKey_,
            markedKey_, cleanScreenKey_, marked_,    frames_,      markedRegion_,
            screen_,    cleanScreen_,    scaler_,    screenStale_};
}

void ImageView::Restore(Shown shown) {
    StopRefining();
    bitmap_ = std::move(shown.bitmap);
    markedClean_ = std::move(shown.markedClean);
    sourceKey_ = shown.sourceKey;
    assignedKey_ = shown.assignedKey;
    markedCleanKey_ = shown.markedCleanKey;
    markedKey_ = shown.markedKey;
    cleanScreenKey_ = shown.cleanScreenKey;
    marked_ = std::move(shown.marked);
    frames_ = std::move(shown.frames);
    markedRegion_ = std::move(shown.markedRegion);
    screen_ = std::move(shown.screen);
    cleanScreen_ = std::move(shown.cleanScreen);
    cleanSums_.Clear();
    scaler_ = std::move(shown.scaler);
    screenStale_ = shown.screenStale;
    update();
}

void ImageView::Rescale(const QRegion& changed) {
    if (!ScreenIsCurrent()) {
        screenStale_ = true;
        update();
        return;
    }
    const QRectF fit = FitRect();
    const double dpr = devicePixelRatioF();
    // Overlapping changes (the old and the new frame) are rescaled once.
    QRegion cells;
    for (const QRect& r : changed)
        cells += scaler_.TargetRect(r);
    for (const QRect& t : cells) {
        RescaleCells(t);
        // Target pixels back to widget coordinates, padded for rounding.
        const QRectF w(fit.left() + t.left() / dpr, fit.top() + t.top() / dpr, t.width() / dpr,
                       t.height() / dpr);
        update(w.toAlignedRect().adjusted(-1, -1, 1, 1));
    }
}

void ImageView::RescaleCells(const QRect& t) {
    const QImage& image = bitmap_.Image();
    const QImage& clean = markedClean_.Image();
    const QImage::Format f = image.format();
    const bool exact = !cleanScreen_.isNull() && cleanScreenKey_ == markedCleanKey_ &&
                       markedKey_ != 0 && cleanScreen_.size() == scaler_.Target() &&
                       clean.size() == image.size() && clean.format() == f &&
                       (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32);
    if (exact)
        scaler_.ScaleMarked(image, clean, markedRegion_, cleanScreen_, cleanSums_, screen_, t);
    else
        scaler_.Scale(image, screen_, t);
}

QRect ImageView::DeviceFitRect() const {
    if (bitmap_.IsEmpty() || width() <= 0 || height() <= 0)
        return {};
    // Whole device pixels, so the screen copy is blitted as it is, never resampled again.
    const double dpr = devicePixelRatioF();
    const double vw = width() * dpr, vh = height() * dpr;
    const double s = std::min(vw / bitmap_.Width(), vh / bitmap_.Height());
    const int w = std::max(1, int(std::lround(bitmap_.Width() * s)));
    const int h = std::max(1, int(std::lround(bitmap_.Height() * s)));
    return QRect(int(std::lround((vw - w) / 2)), int(std::lround((vh - h) / 2)), w, h);
}

QRectF ImageView::FitRect() const {
    const QRect d = DeviceFitRect();
    const double dpr = devicePixelRatioF();
    return QRectF(d.x() / dpr, d.y() / dpr, d.width() / dpr, d.height() / dpr);
}

bool ImageView::ScreenSizeMatches() const {
    return DeviceFitRect().size() == scaler_.Target() &&
           QSize(bitmap_.Width(), bitmap_.Height()) == scaler_.Source();
}

bool ImageView::ScreenIsCurrent() const {
    if (screenStale_ || screen_.isNull())
        return false;
    return ScreenSizeMatches();
}

void ImageView::RebuildScreen() {
    StopRefining();
    screenStale_ = false;
    const QSize want = DeviceFitRect().size();
    if (want.isEmpty()) {
        screen_ = cleanScreen_ = QImage();
        cleanScreenKey_ = 0;
        scaler_ = BoxScaler();
        cleanSums_.Clear();
        return;
    }
    const BoxScaler scaler(QSize(bitmap_.Width(), bitmap_.Height()), want);
    // Showing a clean picture with marks: the clean one scaled whole, then the cells under
    // the marks from the view's own pixels. Every other cell holds the same pixels in both,
    // so this is the full rescale to the bit, and the view's copy is read only under marks.
    const bool marked = markedKey_ != 0 && bitmap_.Key() == markedKey_ && !markedClean_.IsEmpty() &&
                        markedClean_.Key() == markedCleanKey_ &&
                        markedClean_.Width() == bitmap_.Width() &&
                        markedClean_.Height() == bitmap_.Height();
    const Bitmap& base = marked ? markedClean_ : bitmap_;
    if (!marked && quickFirstLook_ && int64_t{base.Width()} * base.Height() >= kQuickPixels &&
        cleanScreenKey_ != base.Key()) {
        QImage quick = scaler.ScaleSampled(base.Unpatched(), 4);
        if (!quick.isNull()) {
            Refine(base, scaler, std::move(quick));
            return;
        }
    }
    if (cleanScreen_.isNull() || cleanScreenKey_ != base.Key() || cleanScreen_.size() != want ||
        scaler_.Source() != scaler.Source()) {
        cleanScreen_ = scaler.ScaleAll(base.Image());
        cleanScreenKey_ = base.Key();
        cleanSums_.Clear();
    }
    scaler_ = scaler;
    screen_ = cleanScreen_;
    if (!marked)
        return;
    QRegion cells;
    for (const QRect& r : marked_)
        cells += scaler_.TargetRect(r);
    for (const QRect& t : cells)
        RescaleCells(t);
}

void ImageView::Refine(const Bitmap& base, const BoxScaler& scaler, QImage quick) {
    scaler_ = scaler;
    screen_ = std::move(quick);
    cleanScreen_ = QImage();
    cleanScreenKey_ = 0;
    cleanSums_.Clear();
    auto job = std::make_shared<Refining>();
    job->key = base.Key();
    // The likeness leaves out a trim's frame pixels; the exact copy has them.
    // The thread holds its own reference to the pixels, and the view waits for it to end
    // before it lets go of anything, so nothing it reads goes away or changes meanwhile.
    job->thread =
        std::thread([this, job, rows = base.Unpatched(), patches = base.Patches(), scaler] {
            // A trim carrying the frame's pixels is put together here, off the window's thread.
            const QImage source =
                patches.empty() ? rows : Bitmap::Composed(rows, patches, &job->cancel);
            if (!source.isNull())
                job->result = scaler.ScaleAll(source, &job->cancel);
            if (!job->cancel.load())
                QMetaObject::invokeMethod(
                    this,
                    [this, job] {
                        if (refining_ == job)
                            TakeRefined();
                    },
                    Qt::QueuedConnection);
        });
    refining_ = std::move(job);
}

void ImageView::TakeRefined() {
    const std::shared_ptr<Refining> job = std::move(refining_);
    job->thread.join();
    screen_ = cleanScreen_ = job->result;
    cleanScreenKey_ = job->key;
    update();
}

void ImageView::StopRefining() {
    if (!refining_)
        return;
    refining_->cancel = true;
    refining_->thread.join();
    refining_.reset();
}

const QImage& ImageView::ShownScreen() {
    if (!ScreenIsCurrent())
        RebuildScreen();
    return screen_;
}

const QImage& ImageView::ScreenImage() {
    ShownScreen();
    if (refining_)
        TakeRefined();
    return screen_;
}

void ImageView::paintEvent(QPaintEvent*) {
    if (bitmap_.IsEmpty())
        return;
    const QImage& screen = ShownScreen();
    if (screen.isNull())
        return;
    QPainter p(this);
    QImage shown = screen; // shares the pixels
    shown.setDevicePixelRatio(devicePixelRatioF());
    const QRectF fit = FitRect();
    p.drawImage(fit.topLeft(), shown);

    // A frame scaled thinner than the minimum is drawn that wide over the screen copy.
    const QRectF r = OutlineRect();
    if (r.isNull())
        return;
    const double scale = fit.width() / bitmap_.Width();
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
