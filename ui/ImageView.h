#pragma once

#include "Types.h"
#include "raster/Bitmap.h"
#include "raster/BoxScale.h"

#include <QRegion>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

namespace ui {

// An image view in fit mode: its bitmap drawn as large as fits, aspect kept, centred.
// Pointer positions are reported in the view's logical units (its design size), whatever
// size the scaling container gives it on screen.
class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent, QSizeF logicalSize);
    ~ImageView() override;

    float Width() const { return static_cast<float>(logical_.width()); }
    float Height() const { return static_cast<float>(logical_.height()); }

    void SetCursor(TCursor cursor);
    // The tooltip; shown again at once when it is up, so it follows a drag.
    void SetHint(const QString& text);
    // The frame on the bitmap, in bitmap pixels (none when `rect` is empty). Where its
    // scaled stroke would be thinner than `minDevicePixels`, the view draws it that wide over
    // the screen copy, so it stays visible on a large photo; the bitmap is unchanged.
    void SetOutline(const QRectF& rect, double thickness, double radius, TAlphaColor color,
                    double minDevicePixels = 2);

    const Bitmap& GetBitmap() const { return bitmap_; }
    // Deep copy of size and pixels; the screen copy is made anew.
    void SetBitmap(const Bitmap& source);

    // Shows `clean` with marks drawn by `paint` (nothing when it is empty) on an open
    // canvas: afterwards the view's bitmap equals a fresh copy of `clean` with the marks.
    //
    // Why not a fresh copy each time: on a 24-megapixel photo one copy is about 100 MB per
    // pointer move, and the screen copy would be rescaled whole. When the view still shows
    // the same `clean` with its own earlier marks, only the pixels where the old and the new
    // marks differ are put back from `clean` and painted, and only the screen pixels over
    // them are redone, from sums of `clean` and the marked pixels alone.
    void ShowMarked(const Bitmap& clean, const std::function<void(Canvas&)>& paint);

    // All the view shows, to be put back as it was (pixels are shared, not copied).
    struct Shown {
        Bitmap bitmap, markedClean;
        qint64 sourceKey, assignedKey, markedCleanKey, markedKey, cleanScreenKey;
        std::vector<QRect> marked;
        std::vector<RoundedFrame> frames;
        QRegion markedRegion;
        QImage screen, cleanScreen;
        BoxScaler scaler;
        bool screenStale;
    };
    Shown Save() const;
    void Restore(Shown shown);

    // For a picture of many pixels, the screen copy is first a sampled likeness, shown at
    // once, and then the exact one, made on another thread (for views nothing is drawn on).
    void SetQuickFirstLook() { quickFirstLook_ = true; }

    // The view itself as the user sees it (fit rectangle, device pixels), exact: waits for
    // the exact screen copy when the likeness is shown.
    const QImage& ScreenImage();
    QRectF FitRect() const;
    QRect DeviceFitRect() const;

    std::function<void(TMouseButton, TShiftState, float, float)> OnMouseDown;
    std::function<void(TShiftState, float, float)> OnMouseMove;
    std::function<void(TMouseButton, TShiftState, float, float)> OnMouseUp;
    std::function<void(TShiftState, int, bool&)> OnMouseWheel;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    QPointF ToLogical(QPointF widgetPos) const;
    bool ScreenIsCurrent() const;
    bool ScreenSizeMatches() const;
    // The outline as drawn over the screen copy (widget units), null when none is drawn; and
    // the widget area it covers.
    QRectF OutlineRect() const;
    QRect OutlineArea() const;
    const QImage& ShownScreen();
    void RebuildScreen();
    // Starts making the exact screen copy of `base` beside, `quick` shown meanwhile.
    void Refine(const Bitmap& base, const BoxScaler& scaler, QImage quick);
    void TakeRefined();
    void StopRefining();
    void Rescale(const QRegion& changed);
    // Screen pixels `cells` anew: from the clean screen copy where no mark reaches, else
    // from the clean cell's sums with the marked pixels' difference.
    void RescaleCells(const QRect& cells);

    QSizeF logical_;
    Bitmap bitmap_;
    QRectF outline_;
    double outlineThickness_ = 0, outlineRadius_ = 0, outlineMin_ = 2;
    TAlphaColor outlineColor_ = 0;
    // What SetBitmap last took, as keys: the same unchanged pixels need no new screen copy.
    qint64 sourceKey_ = 0, assignedKey_ = 0;
    // What ShowMarked last showed: `clean`'s key, the view's key after marking, and the
    // pixels the marks changed.
    qint64 markedCleanKey_ = 0, markedKey_ = 0;
    Bitmap markedClean_;
    std::vector<QRect> marked_;
    std::vector<RoundedFrame> frames_; // what the marks drew
    QRegion markedRegion_;             // marked_ as one region
    QImage screen_;
    // The screen copy of the picture keyed `cleanScreenKey_` (the clean one under marks),
    // and its cells' sums as far as they were needed.
    QImage cleanScreen_;
    qint64 cleanScreenKey_ = 0;
    BoxScaler::CellCache cleanSums_;
    bool quickFirstLook_ = false;
    struct Refining;
    std::shared_ptr<Refining> refining_; // the exact screen copy being made, if any
    BoxScaler scaler_;
    bool screenStale_ = true;
};

} // namespace ui
