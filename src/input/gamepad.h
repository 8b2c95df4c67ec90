// The virtual gamepad that controllers can drive besides keyboard and mouse: four
// slots, one per controller number 1-4. Every operation does nothing while the
// device is not open or the controller number has no slot.
#pragma once

#include <cstdint>

struct Service;

// gamepad_set_button kinds.
inline constexpr int kGamepadButtonSet = 1;
inline constexpr int kGamepadButtonClear = 2;
inline constexpr int kGamepadButtons = 16;
inline constexpr int kGamepadAxisMax = 127;

bool gamepad_is_open(Service *service);
// kind 1 sets, 2 clears button 1-16 of the controller's slot; sends one report.
void gamepad_set_button(int kind, int button, int32_t number, Service *service);
void gamepad_set_axis_x(int value, Service *service, int32_t number);
void gamepad_set_axis_y(int value, Service *service, int32_t number);
// X, Y and Z of the slot in one report (Z has no place in the report).
void gamepad_set_axes(int y, int x, int32_t number, Service *service, int z);
void gamepad_clear_extra_axes(Service *service, int32_t number);
