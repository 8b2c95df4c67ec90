// Game controllers games can see: up to four Xbox-360-layout evdev pads made through
// uinput, driven by the virtual gamepad's reports. Both the companion program and
// the desktop (when there is no companion) use this one translation.
#pragma once

#include <linux/input.h>
#include <linux/uinput.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gamepad_device.h"
#include "platform/gamepad_report.h"

// The identity of every pad; the name and the phys text carry the slot.
inline constexpr uint16_t kPadVendor = kGamepadVendor;
inline constexpr uint16_t kPadProduct = 0xBAC4;
inline constexpr uint16_t kPadVersion = 1;
// Rumble effects one pad keeps at once.
inline constexpr int kPadEffectsMax = 8;
// An effect without an end (length 0) rumbles this long.
inline constexpr uint16_t kPadEndlessRumbleMs = 1000;
// Events taken from one pad's descriptor per wake-up.
inline constexpr size_t kPadEventsPerWake = 64;
// Axis range of the sticks.
inline constexpr int32_t kPadStickMin = -32768;
inline constexpr int32_t kPadStickMax = 32767;
inline constexpr int32_t kPadTriggerMax = 255;

// "Corvane Pad N".
std::string pad_name(int number);

// The evdev key of button 1-16; 0 for the four d-pad buttons, which move the hat.
uint16_t pad_button_code(int button);
// A report axis (-127..127) on the stick's range: -127 → -32768, 127 → 32767.
int32_t pad_axis_value(int8_t value);

struct PadState {
  uint16_t buttons = 0;
  int8_t x = 0, y = 0;
  bool operator==(const PadState &) const = default;
};

// The events that take a pad from one state to the other, then one SYN_REPORT;
// nothing when they are equal.
void pad_events(const PadState &from, const PadState &to, std::vector<input_event> *out);

// One pad as the translation drives it: events are written to fd(), and the
// kernel's force-feedback requests are read from it. Destroying it removes the pad.
class PadNode {
 public:
  virtual ~PadNode() = default;
  virtual int fd() const = 0;
  // The force-feedback hand-shake with the kernel (ioctls on a real pad).
  virtual bool ff_begin_upload(uinput_ff_upload *upload) = 0;
  virtual void ff_end_upload(const uinput_ff_upload &upload) = 0;
  virtual bool ff_begin_erase(uinput_ff_erase *erase) = 0;
  virtual void ff_end_erase(const uinput_ff_erase &erase) = 0;
};

// Makes the pad of slot number (1-4); nullptr with *error on failure.
using PadOpener = std::function<std::unique_ptr<PadNode>(int number, std::string *error)>;

// Real pads through the uinput node at path.
PadOpener uinput_pad_opener(const std::string &path = "/dev/uinput");
// Whether pads can be made: the uinput node opens for reading and writing. On
// failure *error says why ("uinput: cannot open /dev/uinput: Permission denied").
bool uinput_pad_probe(const std::string &path, std::string *error);

class GamepadPads {
 public:
  // nullptr with *error when the descriptor that watches the pads cannot be made.
  static std::unique_ptr<GamepadPads> create(PadOpener opener, std::string *error);
  ~GamepadPads();
  GamepadPads(const GamepadPads &) = delete;
  GamepadPads &operator=(const GamepadPads &) = delete;

  // Applies one report written to the device. A slot's pad appears with the join
  // report (or, from a desktop that sends none, its first report that is not all
  // zero) and goes with the release report. False when the bytes are not a report
  // of ours.
  bool apply(std::span<const uint8_t> report);
  // Readable when a pad has force-feedback requests.
  int event_fd() const { return epoll_; }
  // Answers the pads' force-feedback requests and appends the rumbles played.
  void read_events(std::vector<GamepadRumble> *rumbles);
  bool has_pad(int number) const;

 private:
  struct Effect {
    bool used = false;
    uint16_t length = 0;
    uint16_t strong = 0;
    uint16_t weak = 0;
  };
  struct Pad {
    std::unique_ptr<PadNode> node;
    PadState state;
    std::array<Effect, kPadEffectsMax> effects{};
    bool failed = false;  // could not be made; tried again after the release
  };

  GamepadPads(PadOpener opener, int epoll) : opener_(std::move(opener)), epoll_(epoll) {}
  bool open_pad(int number);
  void close_pad(int number);
  void write_events(Pad &pad, const std::vector<input_event> &events);
  void read_pad(int number, std::vector<GamepadRumble> *rumbles);
  int32_t upload(Pad &pad, const ff_effect &effect);

  PadOpener opener_;
  int epoll_ = -1;  // owned
  std::array<Pad, kGamepadSlots> pads_;
  std::vector<input_event> scratch_;
};

// The desktop's own pads, for when there is no companion: a gamepad backend that
// feeds its reports to GamepadPads. nullptr with *error on failure.
std::unique_ptr<GamepadDevice> uinput_gamepad_create(PadOpener opener, std::string *error);
