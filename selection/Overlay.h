#pragma once

#include "SelectionState.h"

#include "raster/Bitmap.h"
#include "ui/ImageView.h"

namespace sel {

// The selection frame: opaque red, 5 pixels wide, corners rounded with radius 20 in both
// directions, outline only.
inline constexpr ui::TAlphaColor FrameColor = 0xFFFF0000;
inline constexpr float FrameThickness = 5.0f;
inline constexpr float FrameRadius = 20.0f;

// Orders the edges around the anchor so that a drag in any direction gives a rectangle.
void NormaliseAroundAnchor(SelectionStateT& s);

// The frame of `s` on an open canvas, or nothing when the left and right edges coincide.
void PaintFrame(ui::Canvas& canvas, const SelectionStateT& s);

// Normalises the edges, then shows `work` with the frame in `view`.
void DrawSelection(SelectionStateT& s, const ui::Bitmap& work, ui::ImageView& view);

// Shows `work` in `view` with no frame.
void ShowPlain(const ui::Bitmap& work, ui::ImageView& view);

// What `view` must hold after DrawSelection: a fresh copy of `work` with the frame of the
// (already normalised) `s` painted on it.
ui::Bitmap RenderLiteral(const ui::Bitmap& work, const SelectionStateT& s);

} // namespace sel
