#pragma once

#include <cstdint>

namespace ui {

// Carry coordinates between the program and the bitmap layer, nothing more.
struct TRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};
struct TRectF {
    float Left = 0, Top = 0, Right = 0, Bottom = 0;
};

using TAlphaColor = uint32_t; // ARGB, alpha in the top byte

} // namespace ui
