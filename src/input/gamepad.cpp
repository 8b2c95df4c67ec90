#include "input/gamepad.h"

// No virtual gamepad device is opened yet, so every slot operation is inert and
// native bindings fall back to nothing, as when the companion device is missing.

bool gamepad_is_open(Service *) { return false; }
void gamepad_set_button(int, int, int32_t, Service *) {}
void gamepad_set_axis_x(int, Service *, int32_t) {}
void gamepad_set_axis_y(int, Service *, int32_t) {}
void gamepad_set_axes(int, int, int32_t, Service *, int) {}
void gamepad_clear_extra_axes(Service *, int32_t) {}
