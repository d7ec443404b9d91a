#include "Bitmap.h"

#include "base/Exception.h"
#include "pixels/ImageMemory.h"
#include "pixels/KeptFormat.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui {

namespace {

bool IsDeep(QImage::Format f) {
    return imageio::IsDeepFormat(f);
}

QImage::Format WithAlpha(QImage::Format kept) {
    return IsDeep(kept) ? QImage::Format_RGBA64 : QImage::Format_ARGB32;
}

// One row's bytes. A side of a frame is a few pixels a row: copied by fixed-size moves the
// compiler inlines, rather than by a call per row.
inline void CopyRow(uchar* d, const uchar* s, size_t n) {
    if (n >= 16 && n <= 32) {
        uchar head[16], tail[16];
        std::memcpy(head, s, 16);
        std::memcpy(tail, s + n - 16, 16);
        std::memcpy(d, head, 16);
        std::memcpy(d + n - 16, tail, 16);
    } else if (n > 32 && n <= 64) {
        uchar head[32], tail[32];
        std::memcpy(head, s, 32);
        std::memcpy(tail, s + n - 32, 32);
        std::memcpy(d, head, 32);
        std::memcpy(d + n - 32, tail, 32);
    } else {
        std::memcpy(d, s, n);
    }
}

// An image of the given size, or the error when there is no memory for it.
QImage NewImage(QSize size, QImage::Format format) {
    QImage image = imageio::NewImage(size, format);
    if (image.isNull())
        throw base::EBitmapError(QStringLiteral("Out of memory for a %1 x %2 bitmap")
                                     .arg(size.width())
                                     .arg(size.height()));
    return image;
}

// Pixels of `r` (inside `from`) in an image of their own; a null image once `cancel` is set.
QImage CopyOf(const QImage& from, QRect r, const std::atomic<bool>* cancel = nullptr) {
    QImage copy = NewImage(r.size(), from.format());
    const qsizetype bpp = from.depth() / 8;
    for (int row = 0; row < r.height(); ++row) {
        if (cancel && row % 64 == 0 && cancel->load(std::memory_order_relaxed))
            return {};
        std::memcpy(copy.scanLine(row), from.constScanLine(r.top() + row) + r.left() * bpp,
                    size_t(r.width() * bpp));
    }
    imageio::KeepPhotoData(from, copy);
    return copy;
}

// The rows of `r` in `from`, read-only, holding a reference: a write to either side copies.
QImage SharedRows(const QImage& from, QRect r) {
    auto* keep = new QImage(from);
    QImage rows(
        from.constScanLine(r.top()) + qsizetype(r.left()) * (from.depth() / 8), r.width(),
        r.height(), from.bytesPerLine(), from.format(),
        [](void* info) { delete static_cast<QImage*>(info); }, keep);
    imageio::KeepPhotoData(from, rows);
    return rows;
}

[[noreturn]] void ThrowTooLarge(int64_t w, int64_t h) {
    throw base::EBitmapError(QStringLiteral("Bitmap size too big: %1 x %2 (the largest is %3 x %3)")
                                 .arg(w)
                                 .arg(h)
                                 .arg(MaxBitmapSide));
}

// Keeps a float coordinate finite and within `limit` of the bitmap; drawing is clipped to
// the bitmap anyway and the raster engine mishandles coordinates far outside it.
double Clamp(float v, double lo, double hi) {
    return std::clamp(static_cast<double>(v), lo, hi);
}

} // namespace

QImage ToKeptFormat(QImage image) {
    return imageio::InKeptFormat(std::move(image));
}

Bitmap::Bitmap(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0)
        return;
    if (width > MaxBitmapSide || height > MaxBitmapSide)
        ThrowTooLarge(width, height);
    blank_ = QSize(width, height);
    pristine_ = true;
}

QImage Bitmap::Composed(const QImage& rows, const std::vector<Patch>& patches,
                        const std::atomic<bool>* cancel) {
    QImage out = CopyOf(rows, rows.rect(), cancel);
    if (out.isNull())
        return out;
    const qsizetype bpp = out.depth() / 8;
    for (const Patch& p : patches)
        for (int row = 0; row < p.pixels.height(); ++row)
            std::memcpy(out.scanLine(p.at.y() + row) + p.at.x() * bpp, p.pixels.constScanLine(row),
                        size_t(p.pixels.width() * bpp));
    return out;
}

void Bitmap::Materialize() const {
    if (!patches_.empty()) {
        image_ = Composed(image_, patches_);
        patches_.clear();
    }
    if (blank_.isEmpty())
        return;
    image_ = NewImage(blank_, QImage::Format_ARGB32);
    image_.fill(Qt::transparent);
    blank_ = QSize();
}

Bitmap::Bitmap(QImage image) : image_(ToKeptFormat(std::move(image))) {
    if (image_.width() > MaxBitmapSide || image_.height() > MaxBitmapSide)
        ThrowTooLarge(image_.width(), image_.height());
}

Bitmap::Bitmap(QImage image, CopyOnWrite copier) : Bitmap(std::move(image)) {
    copier_ = copier;
}

void Bitmap::Assign(const Bitmap& source) {
    image_ = source.image_; // implicitly shared: a deep copy the moment either side changes
    blank_ = source.blank_;
    patches_ = source.patches_;
    pristine_ = source.pristine_;
    base_ = source.base_;
    differs_ = source.differs_;
    differsKnown_ = source.differsKnown_;
    copier_ = source.copier_;
}

QImage& Bitmap::EditImage() {
    Materialize();
    pristine_ = false;
    differsKnown_ = false;
    return image_;
}

void Bitmap::SetDiffersOnlyIn(const QRegion& where) {
    differs_ = where;
    differsKnown_ =
        !base_.isNull() && base_.size() == image_.size() && base_.format() == image_.format();
}

void Bitmap::Detach() {
    Materialize();
    if (image_.isNull() || image_.isDetached())
        return;
    // A picture handed over in a memory file is copied a page at a time, as it is written.
    if (QImage copy = copier_ ? copier_(image_) : QImage(); !copy.isNull()) {
        base_ = image_;
        image_ = std::move(copy);
        differs_ = QRegion();
        differsKnown_ = true;
        return;
    }
    base_ = QImage();
    differsKnown_ = false;
    image_ = CopyOf(image_, image_.rect());
}

void Bitmap::CopyFromBitmap(const Bitmap& source, TRect rect, int32_t dx, int32_t dy) {
    if (source.IsEmpty() || IsEmpty())
        return;
    // 64-bit throughout: edges anywhere in the 32-bit range must not overflow.
    int64_t l = std::max<int64_t>(rect.Left, 0);
    int64_t t = std::max<int64_t>(rect.Top, 0);
    int64_t r = std::min<int64_t>(rect.Right, source.Width());
    int64_t b = std::min<int64_t>(rect.Bottom, source.Height());
    int64_t x = int64_t{dx} + (l - rect.Left);
    int64_t y = int64_t{dy} + (t - rect.Top);
    if (x < 0) {
        l -= x;
        x = 0;
    }
    if (y < 0) {
        t -= y;
        y = 0;
    }
    r = std::min<int64_t>(r, l + (Width() - x));
    b = std::min<int64_t>(b, t + (Height() - y));
    if (r <= l || b <= t)
        return;
    const int w = static_cast<int>(r - l), h = static_cast<int>(b - t);
    const int sx = static_cast<int>(l), sy = static_cast<int>(t);
    const int ox = static_cast<int>(x), oy = static_cast<int>(y);

    const QImage& from = source.Image();
    if (pristine_ && ox == 0 && oy == 0 && w == Width() && h == Height()) {
        // Covers the whole fresh bitmap: the source's pixels exactly, format and all, and
        // the source's own rows, shared until one side is written to (a copy then).
        if (source.editedInPlace_) {
            // From the clean picture where the source is known to equal it: its pages are
            // all mapped already, and the source's own mapping is read only where it differs.
            const QRect part(sx, sy, w, h);
            if (source.KnowsDifferences()) {
                image_ = SharedRows(source.base_, part);
                for (const QRect& d : source.differs_.intersected(part))
                    patches_.push_back({d.topLeft() - part.topLeft(), from.copy(d)});
            } else {
                image_ = CopyOf(from, part);
            }
            blank_ = QSize();
            pristine_ = false;
            return;
        }
        image_ = SharedRows(from, QRect(sx, sy, w, h));
        blank_ = QSize();
        pristine_ = false;
        return;
    }
    if (pristine_) {
        // Made in the source's format with alpha; only what lies outside the source is
        // cleared, the rest is written just below.
        const QSize size = blank_.isEmpty() ? image_.size() : blank_;
        image_ = NewImage(size, WithAlpha(from.format()));
        imageio::KeepPhotoData(from, image_);
        blank_ = QSize();
        const qsizetype bpp = image_.depth() / 8;
        for (int row = 0; row < image_.height(); ++row) {
            uchar* line = image_.scanLine(row);
            if (row < oy || row >= oy + h) {
                std::memset(line, 0, size_t(image_.bytesPerLine()));
                continue;
            }
            std::memset(line, 0, size_t(ox * bpp));
            std::memset(line + (ox + w) * bpp, 0, size_t((image_.width() - ox - w) * bpp));
        }
        if (IsDeep(from.format()) == IsDeep(image_.format())) {
            // RGB32 is ARGB32 with alpha 255 in memory (RGBX64 likewise): rows copy as they are.
            for (int row = 0; row < h; ++row)
                std::memcpy(image_.scanLine(oy + row) + ox * bpp,
                            from.constScanLine(sy + row) + sx * bpp, size_t(w * bpp));
            pristine_ = false;
            return;
        }
    }
    QImage& dst = EditImage();
    const qsizetype bpp = dst.depth() / 8;
    const size_t bytes = static_cast<size_t>(w * bpp);
    if (from.format() == dst.format()) {
        // Straight from the source rows: restoring small regions allocates nothing. Rows by
        // pointer, as a frame's side is thousands of rows of a few pixels each.
        const qsizetype dStep = dst.bytesPerLine(), sStep = from.bytesPerLine();
        uchar* d = dst.scanLine(oy) + ox * bpp;
        const uchar* s = from.constScanLine(sy) + sx * bpp;
        for (int row = 0; row < h; ++row, d += dStep, s += sStep)
            CopyRow(d, s, bytes);
        return;
    }
    const QImage part = from.copy(sx, sy, w, h).convertToFormat(dst.format());
    for (int row = 0; row < h; ++row)
        std::memcpy(dst.scanLine(oy + row) + ox * bpp, part.constScanLine(row), bytes);
}

Canvas::~Canvas() {
    EndScene();
}

bool Canvas::BeginScene() {
    if (bitmap_.IsEmpty())
        return false;
    open_ = true;
    touched_.clear();
    frames_.clear();
    return true;
}

void Canvas::EndScene() {
    open_ = false;
}

void Canvas::DrawRect(const TRectF& rect, float radiusX, float radiusY, float opacity,
                      TCornerType) {
    if (!open_)
        return;
    const float coords[] = {rect.Left, rect.Top, rect.Right, rect.Bottom, radiusX, radiusY};
    if (!std::all_of(std::begin(coords), std::end(coords),
                     [](float v) { return std::isfinite(v); }))
        return;
    RoundedFrame frame;
    frame.rx = std::max(0.0f, radiusX);
    frame.ry = std::max(0.0f, radiusY);
    frame.width = std::max(0.0f, Stroke.Thickness);
    frame.color = Stroke.Color;
    frame.opacity = std::clamp(static_cast<double>(opacity), 0.0, 1.0);
    const double margin = 2 * std::max(frame.rx, frame.ry) + frame.width + 64;
    const double w = bitmap_.Width(), h = bitmap_.Height();
    frame.rect =
        QRectF(QPointF(Clamp(rect.Left, -margin, w + margin), Clamp(rect.Top, -margin, h + margin)),
               QPointF(Clamp(rect.Right, -margin, w + margin),
                       Clamp(rect.Bottom, -margin, h + margin)))
            .normalized();

    const std::vector<QRect> bands = frame.Bands(QRect(0, 0, bitmap_.Width(), bitmap_.Height()));
    touched_.insert(touched_.end(), bands.begin(), bands.end());
    frames_.push_back(frame);
    if (mode_ == Draw) {
        QImage& image = bitmap_.EditImage();
        frame.Paint(image, image.rect());
    }
}

} // namespace ui
