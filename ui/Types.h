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

enum class TCursor { crDefault, crHandPoint };

enum class TMouseButton { Left, Right, Middle };

// Keyboard modifiers and buttons held with an event; the program never looks at them.
struct TShiftState {
    bool Shift = false, Ctrl = false, Alt = false;
};

} // namespace ui
