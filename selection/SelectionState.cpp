/*
 * Defines the selection state and working bitmap that the program shares, initially empty.
 */
#include "SelectionState.h"

namespace sel {

SelectionStateT SelectionState{};
ui::Bitmap WorkBitmap;

} // namespace sel
