#include "Overlay.h"

#include <vector>

namespace sel {

namespace {

// Why the frame is not painted on a fresh copy of the image each time: on a 24-megapixel
// photo one copy is about 100 MB, twice per pointer move, and the view would rescale the
// whole image for the screen; the frame would lag far behind the pointer. Instead the work
// view keeps its own copy of the image; each call puts back, from the clean image, only the
// pixels the previous frame touched and paints the new frame. The view's bitmap ends up
// the same pixels as a fresh copy with the frame, and the view rescales only those parts.
struct ShownFrame {
    const ui::ImageView* view = nullptr;
    uint64_t viewSerial = 0;
    uint64_t workSerial = 0;
    std::vector<QRect> touched; // pixels of the view's bitmap that differ from the image
};
ShownFrame shown;

// Makes the view's bitmap equal to `work`; returns the pixels that changed, or nothing
// when the view took a whole new copy (and refreshes itself entirely).
std::vector<QRect> RestoreClean(const ui::Bitmap& work, ui::ImageView& view) {
    const bool current = shown.view == &view && shown.viewSerial == view.ContentSerial() &&
                         shown.workSerial == work.Serial();
    if (!current) {
        shown = {};
        view.SetBitmap(work);
        view.BitmapForEdit().Detach(); // the one full copy, made once per image
        shown.view = &view;
        shown.viewSerial = view.ContentSerial();
        shown.workSerial = work.Serial();
        return {};
    }
    ui::Bitmap& target = view.BitmapForEdit();
    for (const QRect& r : shown.touched)
        target.CopyFromBitmap(work, {r.left(), r.top(), r.right() + 1, r.bottom() + 1}, r.left(),
                              r.top());
    std::vector<QRect> changed;
    changed.swap(shown.touched);
    return changed;
}

void OpenScene(ui::Canvas& canvas) {
    // The scene is refused on an empty bitmap; drawing then does nothing.
    canvas.BeginScene();
    canvas.Stroke.Color = FrameColor;
    canvas.Stroke.Thickness = FrameThickness;
}

} // namespace

void NormaliseAroundAnchor(SelectionStateT& s) {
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
    if (s.SelLeft == s.SelRight)
        return;
    const ui::TRectF rect{ToFloat(s.SelLeft), ToFloat(s.SelTop), s.SelRight.Value(),
                          s.SelBottom.Value()};
    canvas.DrawRect(rect, FrameRadius, FrameRadius, 1.0f, ui::TCornerType::Round);
}

void DrawSelection(SelectionStateT& s, const ui::Bitmap& work, ui::ImageView& view) {
    try {
        std::vector<QRect> changed = RestoreClean(work, view);
        ui::Canvas canvas(view.BitmapForEdit());
        OpenScene(canvas);
        NormaliseAroundAnchor(s);
        PaintFrame(canvas, s);
        canvas.EndScene();
        shown.touched = canvas.Touched();
        changed.insert(changed.end(), shown.touched.begin(), shown.touched.end());
        view.BitmapEdited(changed);
    } catch (...) {
        shown = {}; // the view's pixels are unknown now: the next call starts from a copy
        throw;
    }
}

void ShowPlain(const ui::Bitmap& work, ui::ImageView& view) {
    try {
        view.BitmapEdited(RestoreClean(work, view));
    } catch (...) {
        shown = {};
        throw;
    }
}

ui::Bitmap RenderLiteral(const ui::Bitmap& work, const SelectionStateT& s) {
    ui::Bitmap copy;
    copy.Assign(work);
    ui::Canvas canvas(copy);
    OpenScene(canvas);
    PaintFrame(canvas, s);
    canvas.EndScene();
    return copy;
}

} // namespace sel
