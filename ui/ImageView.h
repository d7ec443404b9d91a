#pragma once

#include "ScreenEngine.h"
#include "Types.h"

#include <QRegion>
#include <QSinglePointEvent>
#include <QWidget>
#include <functional>
#include <utility>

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

    const Bitmap& GetBitmap() const { return engine_.GetBitmap(); }
    // Deep copy of size and pixels; the screen copy is made anew.
    void SetBitmap(const Bitmap& source) { engine_.SetBitmap(source); }
    // A piece of what another view shows, first shown from that view's screen pixels: see
    // ScreenEngine::LikenessOf.
    void SetBitmap(const Bitmap& piece, const ImageView& from, const Bitmap& picture, TRect rect) {
        engine_.SetBitmap(piece, from.engine_.LikenessOf(
                                     picture, QRect(QPoint(rect.Left, rect.Top),
                                                    QPoint(rect.Right - 1, rect.Bottom - 1))));
    }
    // A likeness of a picture still coming: see ScreenEngine::ShowPreview.
    void ShowPreview(const Bitmap& preview) { engine_.ShowPreview(preview); }
    // The first rows of a picture still coming: see ScreenEngine::ShowRows.
    void ShowRows(const Bitmap& picture, int rows) { engine_.ShowRows(picture, rows); }
    int ShownRows() const { return engine_.ShownRows(); }
    // The picture `clean` with marks drawn by `paint`: see ScreenEngine::ShowMarked.
    void ShowMarked(const Bitmap& clean, const std::function<void(Canvas&)>& paint) {
        engine_.ShowMarked(clean, paint);
    }

    // All the view shows, to be put back as it was (pixels are shared, not copied).
    struct Shown {
        ScreenEngine::State screen;
        QRectF outline;
        double thickness = 0, radius = 0, minDevicePixels = 2;
        TAlphaColor color = 0;
    };
    Shown Save() const {
        return {engine_.Save(), outline_,    outlineThickness_,
                outlineRadius_, outlineMin_, outlineColor_};
    }
    void Restore(Shown shown) {
        engine_.Restore(std::move(shown.screen));
        SetOutline(shown.outline, shown.thickness, shown.radius, shown.color,
                   shown.minDevicePixels);
    }

    // A large picture first shown as a likeness, then exactly (for views nothing is drawn on).
    void SetQuickFirstLook() { engine_.SetQuickFirstLook(); }

    // The view itself as the user sees it (fit rectangle, device pixels), exact: waits for
    // the exact screen copy when the likeness is shown.
    const QImage& ScreenImage() { return engine_.ScreenImage(); }
    QRectF FitRect() const { return engine_.FitRect(); }
    QRect DeviceFitRect() const { return engine_.DeviceFitRect(); }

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
    // The pointer's position in logical units, with the fraction the toolkit keeps.
    QPointF ToLogical(const QSinglePointEvent& e) const;
    // The outline as drawn over the screen copy (widget units), null when none is drawn; and
    // the widget area it covers.
    QRectF OutlineRect() const;
    QRegion OutlineArea() const;

    QSizeF logical_;
    ScreenEngine engine_;
    QRectF outline_;
    double outlineThickness_ = 0, outlineRadius_ = 0, outlineMin_ = 2;
    TAlphaColor outlineColor_ = 0;
    std::pair<qint64, int> tracedPaint_{0, -1};
};

} // namespace ui
