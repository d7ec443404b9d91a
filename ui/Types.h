#pragma once

#include "raster/Types.h"

namespace ui {

enum class TCursor { crDefault, crHandPoint };

enum class TMouseButton { Left, Right, Middle };

// Keyboard modifiers and buttons held with an event; the program never looks at them.
struct TShiftState {
    bool Shift = false, Ctrl = false, Alt = false;
};

} // namespace ui
