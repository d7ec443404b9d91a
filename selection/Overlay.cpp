/*
 * Turns a drag state into ordered selection edges and draws them as a rounded frame, either
 * through the view or into a returned bitmap. Painting takes the edges as they stand, so
 * DrawSelection normalises them first, whereas RenderLiteral leaves its const state alone.
 */
#include "Overlay.h"

namespace sel {

namespace {

void SetStroke(ui::Canvas& canvas) {
    canvas.Stroke.Color = FrameColor;
    canvas.Stroke.Thickness = FrameThickness;
}

} // namespace

void NormaliseAroundAnchor(SelectionStateT& s) {
    // The old right edge must reach SelLeft before the anchor overwrites it: anchor 100 and right
    // 40.7 give left 40, right 100. The strict test below then fails, keeping 40; a right edge of
    // 150 would instead set left to 100.
    if (s.AnchorX > s.SelRight) {
        s.SelLeft = Trunc(s.SelRight);
        s.SelRight = s.AnchorX;
    }
    if (s.AnchorY > s.SelBottom) {
        s.SelTop = Trunc(s.SelBottom);
        s.SelBottom = s.AnchorY;
    }
    if (s.SelRight > s.AnchorX)
        s.SelLeft = s.AnchorX;
    if (s.SelBottom > s.AnchorY)
        s.SelTop = s.AnchorY;
}

void PaintFrame(ui::Canvas& canvas, const SelectionStateT& s) {
    // Equal left and right edges mean no selection; height is not tested.
    if (s.SelLeft == s.SelRight)
        return;
    const ui::TRectF rect{ToFloat(s.SelLeft), ToFloat(s.SelTop), s.SelRight.Value(),
                          s.SelBottom.Value()};
    canvas.DrawRect(rect, FrameRadius, FrameRadius, 1.0f, ui::TCornerType::Round);
}

void DrawSelection(SelectionStateT& s, const ui::Bitmap& work, ui::ImageView& view) {
    NormaliseAroundAnchor(s);
    // From here on the state is only read: the view paints what the edges now say.
    const SelectionStateT& shown = s;
    view.ShowMarked(work, [&shown](ui::Canvas& canvas) {
        SetStroke(canvas);
        PaintFrame(canvas, shown);
    });
    const bool framed = !work.IsEmpty() && shown.SelLeft != shown.SelRight;
    // An empty rectangle is passed when nothing is framed, replacing the previous outline.
    view.SetOutline(framed ? QRectF(QPointF(shown.SelLeft.Value(), shown.SelTop.Value()),
                                    QPointF(shown.SelRight.Value(), shown.SelBottom.Value()))
                                 .normalized()
                           : QRectF(),
                    FrameThickness, FrameRadius, FrameColor);
}

void ShowPlain(const ui::Bitmap& work, ui::ImageView& view) {
    view.ShowMarked(work, {});
    view.SetOutline({}, 0, 0, 0);
}

ui::Bitmap RenderLiteral(const ui::Bitmap& work, const SelectionStateT& s) {
    ui::Bitmap copy;
    copy.Assign(work);
    ui::Canvas canvas(copy);
    // The scene is refused on an empty bitmap; drawing then does nothing.
    canvas.BeginScene();
    SetStroke(canvas);
    PaintFrame(canvas, s);
    canvas.EndScene();
    return copy;
}

} // namespace sel
