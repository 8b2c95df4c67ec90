// The companion's HID device through uhid: the device the desktop finds and writes
// its reports to. The companion program creates it, hands each output report to the
// pads, and sends the pads' rumble back as input reports.
#pragma once

#include <string>

#include "platform/gamepad_report.h"
#include "platform/linux/uinput_gamepad.h"

inline constexpr char kUhidDeviceName[] = "Corvane virtual gamepad";
inline constexpr uint16_t kUhidDeviceVersion = 1;

// Writes the request that creates the device on fd (an open uhid node). False with
// *error when the node does not take it.
bool uhid_gamepad_create(int fd, std::string *error);
// Removes the device (closing fd does too).
void uhid_gamepad_destroy(int fd);

enum class UhidRead {
  Handled,  // one event taken
  Empty,    // nothing waiting
  Closed,   // the node failed or ended; stop
};

// Reads one event from fd: an output report goes to pads, a request for a report
// is refused, the rest is noted and dropped.
UhidRead uhid_gamepad_read(int fd, GamepadPads *pads);

// Sends a rumble to the desktop as an input report.
bool uhid_gamepad_send_rumble(int fd, const GamepadRumble &rumble);
