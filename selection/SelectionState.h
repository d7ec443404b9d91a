#pragma once

#include "Arith.h"

#include "raster/Bitmap.h"

namespace sel {

inline constexpr int32_t ModeIdle = 0;
inline constexpr int32_t ModeMove = 200;
inline constexpr int32_t ModeSelect = 255;

// All coordinates are pixels of WorkBitmap; nothing is clamped to its bounds.
struct SelectionStateT {
    I32 SelLeft, SelTop;  // left and top edges
    I32 AnchorX, AnchorY; // the fixed corner
    F32 SelRight, SelBottom;
    I32 DragMode;       // ModeIdle, ModeMove or ModeSelect
    I32 WheelStep;      // pixels of the last wheel resize
    F32 ScaleX, ScaleY; // bitmap pixels per work-view unit
    F32 LastX, LastY;   // pointer at the previous event of a move drag, bitmap units
    F32 DeltaX, DeltaY; // step of the last move event
    F32 SelWidth, SelHeight;
};

// Zeroed before the window exists.
extern SelectionStateT SelectionState;
// The clean working image: copied from each opened image, never drawn on.
extern ui::Bitmap WorkBitmap;

// The one mapping from work-view units to bitmap pixels; each axis scaled on its own.
inline double ViewToBitmapX(const SelectionStateT& s, double x) {
    return x * s.ScaleX;
}
inline double ViewToBitmapY(const SelectionStateT& s, double y) {
    return y * s.ScaleY;
}

} // namespace sel
