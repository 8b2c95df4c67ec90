// Stand-ins for the libraries unit_input does not link (see src/input/CMakeLists.txt):
// each records its call so the tests can see what the input translation asked of
// the rest of the desktop.
#include "input/fakes.h"

#include <cstdio>
#include <string>

#include "core/desktop_state.h"
#include "core/service.h"
#include "games/game_events.h"
#include "input/gamepad.h"
#include "input/keys.h"
#include "link/device.h"
#include "link/outbound.h"
#include "platform/input_device.h"
#include "platform/launcher.h"
#include "web/analytics.h"

// One FakeWorld per process, made on first use; its calls, open flag and slot carry over from test
// to test until reset() is called on it.
FakeWorld &fakes() {
  static FakeWorld world;
  return world;
}

namespace {

// Appends in call order, so a test can compare the whole sequence of outside calls with one list.
void record(const std::string &line) { fakes().calls.push_back(line); }

// %g keeps six significant digits and drops trailing zeros, so a float reading such as 2.94f is
// logged as "2.94" rather than its full binary expansion.
std::string number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

}  // namespace

// The service's parts that live in libraries not linked here, as empty types, so the
// tests can build a Service by hand.
class Registry {};
class Database {};
struct GameApiServer {};
struct GameDirectory {};
struct PairingGuard {};
struct HttpWorker {};
struct DiscoveryState {};
struct BrowserServer {};

// Defaulted here, next to the empty part types above, so a Service, a DesktopState and a Listener
// can be built and destroyed in this test binary.
Service::Service() = default;
Service::~Service() = default;
Listener::~Listener() = default;
DesktopState::DesktopState() = default;

void notify(Service *, const std::string &text, const std::string &tag, const std::string &argument) {
  record("notify " + text + " tag=" + tag + " arg=" + argument);
}

// A null options or game is logged as "-"; the result is true for any non-empty pad type, so an
// empty type is the only way to see a failure.
bool pad_set(DeviceConnection *device, std::string_view pad_type, const char *options, const char *game) {
  record("pad_set " + std::to_string(device->number) + " " + std::string(pad_type) + " " +
         (options ? options : "-") + " " + (game ? game : "-"));
  return !pad_type.empty();
}
void send_tilt(DeviceConnection *device, bool on) { record("tilt " + std::to_string(device->number) + (on ? " on" : " off")); }
void send_accelerometer(DeviceConnection *device, bool on) {
  record("accel " + std::to_string(device->number) + (on ? " on" : " off"));
}
void send_orientation(DeviceConnection *device, bool on) {
  record("gyro " + std::to_string(device->number) + (on ? " on" : " off"));
}

void game_event_padstatus(Service *, int32_t cid, std::string_view control, std::string_view state) {
  record("padstatus " + std::to_string(cid) + " " + std::string(control) + " " + std::string(state));
}
void game_event_background(Service *, int32_t cid) { record("background " + std::to_string(cid)); }
void game_event_paddismiss(Service *, int32_t cid) { record("paddismiss " + std::to_string(cid)); }
void game_event_accelerometer(Service *, int32_t cid, float x, float y, float z) {
  record("accelerometer " + std::to_string(cid) + " " + number(x) + " " + number(y) + " " + number(z));
}

// The count is read when the call happens, so a caller that zeroes the count afterwards still
// shows the old value in the line.
void report_pad_count(Service *, DeviceConnection *device, std::string_view detail) {
  record("padcount " + std::to_string(device->number) + " " + std::string(detail) + " " +
         std::to_string(device->input.input_count));
}
void report_start_game(Service *, DeviceConnection *device, std::string_view name, std::string_view guid,
                       std::string_view url) {
  record("startgame " + std::to_string(device->number) + " " + std::string(name) + " " + std::string(guid) + " " +
         std::string(url));
}

// The open flag drives all the gamepad calls below: while it is false they log nothing and
// gamepad_slot returns null.
bool gamepad_is_open(Service *) { return fakes().gamepad_open; }
const GamepadSlot *gamepad_slot(Service *, int32_t) {
  return fakes().gamepad_open ? &fakes().slot : nullptr;
}
// The call is still logged when the button is outside 1 to 16 or the kind is neither set nor
// clear; only the slot is left alone. For example, button 16 with kKeyPress-style kind
// kGamepadButtonSet sets bit 15 (0x8000).
void gamepad_set_button(int kind, int button, int32_t number, Service *) {
  if (!fakes().gamepad_open) return;
  // Buttons are numbered from 1, so button n maps to bit n-1 of the 16-bit mask.
  if (button >= 1 && button <= 16) {
    uint16_t bit = static_cast<uint16_t>(1u << (button - 1));
    if (kind == kGamepadButtonSet) fakes().slot.buttons |= bit;
    else if (kind == kGamepadButtonClear) fakes().slot.buttons &= static_cast<uint16_t>(~bit);
  }
  record("button " + std::to_string(button) + (kind == kGamepadButtonSet ? " set" : kind == kGamepadButtonClear ? " clear" : " other") +
         " n=" + std::to_string(number));
}
void gamepad_set_axis_x(int value, Service *, int32_t number) {
  if (fakes().gamepad_open) record("axis_x " + std::to_string(value) + " n=" + std::to_string(number));
}
void gamepad_set_axis_y(int value, Service *, int32_t number) {
  if (fakes().gamepad_open) record("axis_y " + std::to_string(value) + " n=" + std::to_string(number));
}
// The parameters come in the order y, x, number, service, z, but the line is written as x, y, z so
// that tests read naturally.
void gamepad_set_axes(int y, int x, int32_t number, Service *, int z) {
  if (fakes().gamepad_open)
    record("axes x=" + std::to_string(x) + " y=" + std::to_string(y) + " z=" + std::to_string(z) +
           " n=" + std::to_string(number));
}
void gamepad_slot_release(Service *, int32_t number) {
  if (fakes().gamepad_open) record("slot_release n=" + std::to_string(number));
}
void gamepad_clear_extra_axes(Service *, int32_t number) {
  if (fakes().gamepad_open) record("extra_axes n=" + std::to_string(number));
}
