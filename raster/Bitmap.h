#pragma once

#include "RoundedFrame.h"
#include "Types.h"

#include <QImage>
#include <QRect>
#include <QRegion>
#include <atomic>
#include <vector>

namespace ui {

// The largest side the drawing layer holds; larger images are shrunk to fit on loading,
// and asking for a larger bitmap is an error.
inline constexpr int MaxBitmapSide = 16384;

// A raster image with deep-copy semantics. The pixels are kept in one of four formats
// that can be painted on and that keep alpha and bit depth exactly: RGB32, ARGB32
// (straight alpha), RGBX64 and RGBA64.
class Bitmap {
public:
    Bitmap() = default;
    // A transparent bitmap; a side of 0 or less gives an empty one.
    Bitmap(int32_t width, int32_t height);
    explicit Bitmap(QImage image);
    // A private copy of `image` whose pages are copied only as they are written, where the
    // pixels' owner can make one (a null image where not).
    using CopyOnWrite = QImage (*)(const QImage& image);
    // Pixels whose owner copies them so (a memory file handed over): Detach, here and in
    // every bitmap assigned from this one, takes such a copy rather than a whole one.
    Bitmap(QImage image, CopyOnWrite copier);

    int Width() const { return image_.isNull() ? blank_.width() : image_.width(); }
    int Height() const { return image_.isNull() ? blank_.height() : image_.height(); }
    bool IsEmpty() const { return image_.isNull() && blank_.isEmpty(); }

    void Assign(const Bitmap& source);
    // Copies the part of `rect` that lies inside `source` to (dx, dy), offset as the rectangle
    // is; what lies outside the source stays as it was (transparent in a fresh bitmap).
    void CopyFromBitmap(const Bitmap& source, TRect rect, int32_t dx, int32_t dy);

    const QImage& Image() const {
        Materialize();
        return image_;
    }
    QImage& EditImage();
    // Changes whenever the pixels may have changed; equal keys mean the same pixels. Makes
    // no pixels (the rows a trim shares are its own image, with a key of its own).
    qint64 Key() const {
        if (image_.isNull())
            Materialize();
        return image_.cacheKey();
    }

    // A trim of a framed picture is the clean picture's rows with the frame's pixels laid
    // over them, put together only when something needs its pixels. For a quick look at it:
    // the rows without them, and what to lay over them to make the pixels elsewhere.
    struct Patch {
        QPoint at;
        QImage pixels;
    };
    const QImage& Unpatched() const {
        if (image_.isNull())
            Materialize();
        return image_;
    }
    const std::vector<Patch>& Patches() const { return patches_; }
    // Stops early, with a null image, once `cancel` is set.
    static QImage Composed(const QImage& rows, const std::vector<Patch>& patches,
                           const std::atomic<bool>* cancel = nullptr);

    // Makes sure no other bitmap shares these pixels, so later edits cost no full copy.
    void Detach();
    // For a bitmap written in place all the time (a view's framed picture): a copy taken
    // from it gets pixels of its own at once, so the next edit here needs no full copy;
    // except where this bitmap can start again cheaply (below).
    void SetEditedInPlace() { editedInPlace_ = true; }
    // After Detach of a picture copied on write: the pixels where this bitmap may
    // now differ from that picture, as its writer knows them. While they are known, a copy
    // taken from it reads that picture elsewhere: its own copy-on-write mapping is mostly
    // unmapped, and reading it would map (and count) every page. Forgotten at every edit,
    // until told again.
    void SetDiffersOnlyIn(const QRegion& where);

private:
    // A fresh transparent bitmap gets its pixels only when something needs them: a trim
    // that is copied over it whole never fills an image-sized buffer to throw it away.
    void Materialize() const;

    bool KnowsDifferences() const { return differsKnown_ && !base_.isNull(); }

    mutable QImage image_;
    mutable QSize blank_;                // a fresh bitmap's size while its pixels do not exist yet
    mutable std::vector<Patch> patches_; // laid over `image_` when its pixels are needed
    QImage base_;                        // the picture this one was copied on write from
    QRegion differs_;                    // where `image_` may differ from `base_`, when known
    bool differsKnown_ = false;
    bool pristine_ = false; // fresh from Bitmap(w, h): nothing copied or drawn yet
    bool editedInPlace_ = false;
    CopyOnWrite copier_ = nullptr;
};

// Keeps any Qt format in one of the four kept formats, without losing channel depth.
QImage ToKeptFormat(QImage image);

enum class TCornerType { Round };

class Canvas {
public:
    // A recording canvas draws nothing: it keeps the frames, for the caller to paint where
    // they are needed.
    enum Mode { Draw, Record };
    explicit Canvas(Bitmap& bitmap, Mode mode = Draw) : bitmap_(bitmap), mode_(mode) {}
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Refused on an empty bitmap; drawing without an open scene does nothing.
    bool BeginScene();
    void EndScene();

    struct {
        TAlphaColor Color = 0xFF000000;
        float Thickness = 1.0f;
    } Stroke;

    // The outline of a rectangle with all four corners rounded, antialiased.
    void DrawRect(const TRectF& rect, float radiusX, float radiusY, float opacity,
                  TCornerType cornerType);

    // Bitmap pixels the drawings since BeginScene may have changed (would change, when
    // recording), and what was drawn.
    const std::vector<QRect>& Touched() const { return touched_; }
    const std::vector<RoundedFrame>& Frames() const { return frames_; }

private:
    Bitmap& bitmap_;
    Mode mode_;
    bool open_ = false;
    std::vector<QRect> touched_;
    std::vector<RoundedFrame> frames_;
};

} // namespace ui
