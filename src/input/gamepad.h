// The virtual gamepad that controllers can drive besides keyboard and mouse: four
// slots, one per controller number 1-4, each change sent as one 65-byte report to
// the backend chosen at start-up (the companion's HID device, the desktop's own
// uinput pads, a record file, or none). Every operation does nothing while the
// gamepad is not open or the controller number has no slot.
#pragma once

#include <ev.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/gamepad_device.h"
#include "platform/gamepad_report.h"

struct Service;

// gamepad_set_button kinds.
inline constexpr int kGamepadButtonSet = 1;
inline constexpr int kGamepadButtonClear = 2;

// A game's rumble reaches the phone as a vibration of at most this length, and a
// slot vibrates its phone at most once in this time.
inline constexpr int32_t kRumbleMaxMs = 2000;
inline constexpr int64_t kRumbleGapMs = 250;

struct VirtualGamepad {
  Service *service = nullptr;
  std::unique_ptr<GamepadDevice> device;
  std::array<GamepadSlot, kGamepadSlots> slots{};
  // A slot reported since the open or its last release: its leaving is reported.
  std::array<bool, kGamepadSlots> used{};
  std::array<bool, kGamepadSlots> rumbled{};
  std::array<int64_t, kGamepadSlots> last_rumble_ms{};
  GamepadReportBytes report{};  // reused for every report
  ev_io watcher{};              // the backend's rumble requests
  bool watching = false;
};

// Opens the backend the settings name and zeroes the slots; logs the backend on
// standard error. 1 when a gamepad runs, else 0. Main thread, before the network
// thread starts.
int gamepad_open(Service *service);
// Takes device as the service's gamepad (tests, and gamepad_open itself).
void gamepad_adopt(Service *service, std::unique_ptr<GamepadDevice> device);
// Sends every slot's zero report (numbers 1-4) and closes. After the network
// thread has stopped.
void gamepad_close(Service *service);

bool gamepad_is_open(Service *service);
// kind 1 sets, 2 clears button 1-16 of the controller's slot; sends one report.
void gamepad_set_button(int kind, int button, int32_t number, Service *service);
void gamepad_set_axis_x(int value, Service *service, int32_t number);
void gamepad_set_axis_y(int value, Service *service, int32_t number);
// X, Y and Z of the slot in one report (Z has no place in the report).
void gamepad_set_axes(int y, int x, int32_t number, Service *service, int z);
void gamepad_clear_extra_axes(Service *service, int32_t number);
// A controller has paired into this slot: a backend that makes pads makes its pad
// now, so games that look for controllers only when they start find it.
void gamepad_slot_open(Service *service, int32_t number);
// The controller of this number has left: its slot is zeroed, and a backend that
// saw reports for it is told, so its pad can go.
void gamepad_slot_release(Service *service, int32_t number);
// The slot of a controller number, or nullptr.
const GamepadSlot *gamepad_slot(Service *service, int32_t number);

// A game played a rumble effect on a pad: the slot's controller vibrates, capped at
// kRumbleMaxMs and at most once per kRumbleGapMs. now_ms is the loop's clock.
void gamepad_rumble(Service *service, const GamepadRumble &rumble, int64_t now_ms);
// The backend's descriptor is readable: take its rumbles (the watcher's handler).
void gamepad_events_ready(Service *service);
