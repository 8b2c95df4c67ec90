// Where the virtual gamepad's reports go: the companion's HID device, pads the
// desktop makes itself through uinput, a record file for tests, or nowhere. Chosen
// at start-up; every backend takes the same 65-byte reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gamepad_report.h"

class GamepadDevice {
 public:
  virtual ~GamepadDevice() = default;
  // Backend name for the start-up log ("hid", "uinput", "record").
  virtual const char *name() const = 0;
  // Writes one report. False with *error (an errno value) when it was not taken.
  virtual bool write_report(std::span<const uint8_t> report, int *error) = 0;
  // A descriptor that turns readable when games asked for rumble, or -1.
  virtual int event_fd() const { return -1; }
  // Takes what event_fd has and appends the rumbles games played. False when the
  // source has gone for good and is not worth watching any more.
  virtual bool read_rumbles(std::vector<GamepadRumble> *out) {
    (void)out;
    return false;
  }
};

// Opens the backend named by choice: "hid", "uinput", "record:FILE", "none", or ""
// for the companion's device when it is there, else uinput pads, else nothing. root
// stands for "/" when looking for the HID device (root/sys and root/dev). Returns
// nullptr when no gamepad runs; *status is the start-up line either way, e.g.
// "hid (/dev/hidraw3)" or "none (uinput: cannot open /dev/uinput: Permission denied)".
// The search for the HID device writes its detail lines to search_log (nullptr: none).
std::unique_ptr<GamepadDevice> gamepad_device_open(const std::string &choice, const std::string &root,
                                                   std::string *status, FILE *search_log = nullptr);

// The line a record backend writes for a report: its bytes as lower-case hex.
std::string gamepad_report_line(std::span<const uint8_t> report);

// Appends each report as one line of hex to path. nullptr with *error on failure.
std::unique_ptr<GamepadDevice> gamepad_record_create(const std::string &path, std::string *error);
