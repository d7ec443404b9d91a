#pragma once

#include "Bitmap.h"
#include "BoxScale.h"
#include "Types.h"

#include <QWidget>
#include <functional>
#include <vector>

namespace ui {

// An image view in fit mode: its bitmap drawn as large as fits, aspect kept, centred.
// Pointer positions are reported in the view's logical units (its design size), whatever
// size the scaling container gives it on screen.
class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent, QSizeF logicalSize);

    float Width() const { return static_cast<float>(logical_.width()); }
    float Height() const { return static_cast<float>(logical_.height()); }

    void SetCursor(TCursor cursor);

    const Bitmap& GetBitmap() const { return bitmap_; }
    // Deep copy of size and pixels; the screen copy is made anew.
    void SetBitmap(const Bitmap& source);
    // Decodes into the view; on failure the view keeps what it had.
    void LoadFromFile(const QString& path);
    // Counts SetBitmap calls, so an editor can tell its edits are still what is shown.
    uint64_t ContentSerial() const { return contentSerial_; }
    // In-place edits: change BitmapForEdit, then name the changed pixels so only those
    // parts of the screen copy are redone.
    Bitmap& BitmapForEdit() { return bitmap_; }
    void BitmapEdited(const std::vector<QRect>& changed);

    // The view itself as the user sees it (fit rectangle, device pixels).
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
    void RebuildScreen();

    QSizeF logical_;
    Bitmap bitmap_;
    uint64_t contentSerial_ = 0;
    uint64_t sourceSerial_ = 0, assignedSerial_ = 0;
    QImage screen_;
    BoxScaler scaler_;
    bool screenStale_ = true;
};

} // namespace ui
