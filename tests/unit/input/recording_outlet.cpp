/*
 * Implements the fake outlet that the input tests give to the translation code. Each outlet call
 * becomes one text line appended to calls: controllers are shown by their number and null C
 * strings by "-". Controller lookups search the controllers list that the test filled. While
 * gamepad_open is false, the gamepad calls record nothing. While it is true, button calls also
 * change the shared slot, so a later gamepad_slot read sees the buttons set so far.
 */
#include "input/recording_outlet.h"

#include <cstdio>

#include "input/gamepad.h"

namespace {

// "%g" writes the short general form, so 0.5 gives "0.5" and 1.0 gives "1", and expected lines
// carry no trailing zeros. With the default precision of six digits, even a very large value such
// as -1.23457e+308 fits well inside 32 bytes.
std::string number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

// Lines name a controller by its number field and not by its address, so expected lines stay the
// same from run to run.
std::string id(const Controller &c) { return std::to_string(c.number); }

}  // namespace

// rfind with position 0 only matches at the start, so this is a starts-with test that keeps the
// calls in order. An empty prefix returns every call.
std::vector<std::string> RecordingOutlet::starting(const std::string &prefix) const {
  std::vector<std::string> out;
  for (const std::string &c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// Linear search in the order the controllers were added. If two controllers share a number, the
// first one wins; an unknown number gives nullptr.
Controller *RecordingOutlet::controller(int32_t n) {
  for (auto &c : controllers)
    if (c->number == n) return c.get();
  return nullptr;
}

void RecordingOutlet::each_controller(const std::function<void(Controller &)> &visit) {
  for (auto &c : controllers) visit(*c);
}

void RecordingOutlet::notify(const std::string &text, const std::string &tag, const std::string &argument) {
  record("notify " + text + " tag=" + tag + " arg=" + argument);
}

// The call is recorded even when the pad type is empty, and only that case returns false.
bool RecordingOutlet::pad_set(Controller &c, std::string_view pad_type, const char *options, const char *game) {
  record("pad_set " + id(c) + " " + std::string(pad_type) + " " + (options ? options : "-") + " " +
         (game ? game : "-"));
  return !pad_type.empty();
}
void RecordingOutlet::send_tilt(Controller &c, bool on) { record("tilt " + id(c) + (on ? " on" : " off")); }
void RecordingOutlet::send_accelerometer(Controller &c, bool on) {
  record("accel " + id(c) + (on ? " on" : " off"));
}
void RecordingOutlet::send_orientation(Controller &c, bool on) { record("gyro " + id(c) + (on ? " on" : " off")); }
void RecordingOutlet::send_vibrate(Controller &c, int32_t ms) { record("vib " + id(c) + " " + std::to_string(ms)); }

void RecordingOutlet::game_padstatus(int32_t cid, std::string_view control, std::string_view state) {
  record("padstatus " + std::to_string(cid) + " " + std::string(control) + " " + std::string(state));
}
void RecordingOutlet::game_background(int32_t cid) { record("background " + std::to_string(cid)); }
void RecordingOutlet::game_paddismiss(int32_t cid) { record("paddismiss " + std::to_string(cid)); }
void RecordingOutlet::game_accelerometer(int32_t cid, float x, float y, float z) {
  record("accelerometer " + std::to_string(cid) + " " + number(x) + " " + number(y) + " " + number(z));
}

void RecordingOutlet::report_pad_count(Controller &c, std::string_view detail) {
  // The line holds input_count as it is at the moment of the call, so tests can see how the count
  // changed between reports.
  record("padcount " + id(c) + " " + std::string(detail) + " " + std::to_string(c.input.input_count));
}
void RecordingOutlet::report_start_game(Controller &c, std::string_view name, std::string_view guid,
                                        std::string_view url) {
  record("startgame " + id(c) + " " + std::string(name) + " " + std::string(guid) + " " + std::string(url));
}

// The number is ignored: every controller gets the same single slot, and only while the gamepad is
// open.
const GamepadSlot *RecordingOutlet::gamepad_slot(int32_t) { return gamepad_open ? &slot : nullptr; }

// Buttons 1 to 16 map to bits 0 to 15, so button 3 sets 0x0004. A button outside that range, or a
// kind that is neither set nor clear, leaves the slot unchanged but is still recorded as long as
// the gamepad is open.
void RecordingOutlet::gamepad_set_button(int kind, int button, int32_t n) {
  if (!gamepad_open) return;
  if (button >= 1 && button <= 16) {
    uint16_t bit = static_cast<uint16_t>(1u << (button - 1));
    if (kind == kGamepadButtonSet) slot.buttons |= bit;
    else if (kind == kGamepadButtonClear) slot.buttons &= static_cast<uint16_t>(~bit);
  }
  record("button " + std::to_string(button) +
         (kind == kGamepadButtonSet ? " set" : kind == kGamepadButtonClear ? " clear" : " other") +
         " n=" + std::to_string(n));
}
// Axis calls only record a line; unlike buttons, they leave slot.x and slot.y as they were.
void RecordingOutlet::gamepad_set_axis_x(int value, int32_t n) {
  if (gamepad_open) record("axis_x " + std::to_string(value) + " n=" + std::to_string(n));
}
void RecordingOutlet::gamepad_set_axis_y(int value, int32_t n) {
  if (gamepad_open) record("axis_y " + std::to_string(value) + " n=" + std::to_string(n));
}
// The parameters come as y, x but are written as x, y: gamepad_set_axes(2, 5, 1, 0) records "axes
// x=5 y=2 z=0 n=1".
void RecordingOutlet::gamepad_set_axes(int y, int x, int32_t n, int z) {
  if (gamepad_open)
    record("axes x=" + std::to_string(x) + " y=" + std::to_string(y) + " z=" + std::to_string(z) +
           " n=" + std::to_string(n));
}
void RecordingOutlet::gamepad_slot_release(int32_t n) {
  if (gamepad_open) record("slot_release n=" + std::to_string(n));
}
void RecordingOutlet::gamepad_clear_extra_axes(int32_t n) {
  if (gamepad_open) record("extra_axes n=" + std::to_string(n));
}
