/*
 * Holds the one UiHooks of the program, created at first use.
 */
#include "Hooks.h"

namespace ui {

UiHooks& Hooks() {
    static UiHooks hooks;
    return hooks;
}

} // namespace ui
