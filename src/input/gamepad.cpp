/*
 * Drives the service's virtual gamepad. Each setter finds the open gamepad through slot_gamepad,
 * changes one slot, encodes that slot into the shared report buffer and writes it to the device.
 * gamepad_adopt installs a device and, when the device has an event descriptor and the service has
 * a loop, starts an ev_io watcher. The watcher's handler reads the backend's rumble requests and
 * hands each to gamepad_rumble, which throttles them into phone vibrations. The used flags record
 * which slots have been reported since the open or their last release, so only those slots get a
 * release report.
 */
#include "input/gamepad.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "core/service.h"
#include "input/controller.h"
#include "input/input_state.h"
#include "input/outlet.h"

namespace {

// The gamepad counts as open only when the service has input state, a gamepad part and a device
// inside it; otherwise every caller below gets nullptr and does nothing.
VirtualGamepad *open_gamepad(Service *service) {
  if (!service || !service->input) return nullptr;
  Part<VirtualGamepad> &gamepad = service->input->gamepad;
  return gamepad && gamepad->device ? gamepad.get() : nullptr;
}

// The gamepad when number has a slot, else nullptr.
VirtualGamepad *slot_gamepad(Service *service, int32_t number) {
  // Numbers run from 1 to kGamepadSlots and callers index the arrays with number - 1, so 0,
  // negatives and larger numbers must stop here.
  if (number < 1 || number > kGamepadSlots) return nullptr;
  return open_gamepad(service);
}

// A value beyond ±kGamepadAxisMax is held at the limit before the narrowing cast, so a large input
// does not wrap around in the int8_t.
int8_t axis(int value) { return static_cast<int8_t>(std::clamp(value, -kGamepadAxisMax, kGamepadAxisMax)); }

// Writes the report buffer; a failed write is said once and tried once more.
void write_report(VirtualGamepad &g) {
  int error = 0;
  // On failure, error holds the device's code for the log line; the retry's result is not checked,
  // so a second failure passes silently.
  if (g.device->write_report(g.report, &error)) return;
  std::fprintf(stderr, "failed WriteFile %d\n", error);
  g.device->write_report(g.report, &error);
}

void send_slot(VirtualGamepad &g, int32_t number) {
  // Only this slot is encoded, under its 1-based number, into the one shared buffer; marking it
  // used makes a later gamepad_slot_release report its leaving.
  gamepad_report_encode(g.slots[number - 1], static_cast<uint8_t>(number), &g.report);
  g.used[number - 1] = true;
  write_report(g);
}

void watcher_cb(struct ev_loop *, ev_io *w, int) {
  // watcher.data was set by gamepad_adopt to the VirtualGamepad that owns the watcher.
  gamepad_events_ready(static_cast<VirtualGamepad *>(w->data)->service);
}

void stop_watching(VirtualGamepad &g) {
  // The watching flag keeps a watcher that was never started, or was already stopped, from being
  // stopped again.
  if (!g.watching) return;
  ev_io_stop(g.service->loop, &g.watcher);
  g.watching = false;
}

}  // namespace

void gamepad_adopt(Service *service, std::unique_ptr<GamepadDevice> device) {
  Part<VirtualGamepad> &gamepad = input_of(service).gamepad;
  // The old part is about to be freed, and its ev_io is embedded in it, so the loop must let go of
  // that watcher first.
  if (gamepad) stop_watching(*gamepad);
  gamepad = make_part<VirtualGamepad>();
  VirtualGamepad &g = *gamepad;
  g.service = service;
  g.device = std::move(device);
  // A device without an event descriptor, or a service without a loop, still takes reports; it
  // just never hears rumble requests.
  if (g.device && g.device->event_fd() >= 0 && service->loop) {
    ev_io_init(&g.watcher, watcher_cb, g.device->event_fd(), EV_READ);
    g.watcher.data = &g;
    ev_io_start(service->loop, &g.watcher);
    g.watching = true;
  }
}

int gamepad_open(Service *service) {
  std::string status;
  // The HID search's every step is a developer's concern: the one line below is the user's.
  FILE *search_log = log_enabled(LogLevel::Debug) ? stderr : nullptr;
  // status is filled by the opener and logged whether or not a device came back.
  auto device = gamepad_device_open(service->settings.gamepad, service->settings.gamepad_root, &status, search_log);
  std::fprintf(stderr, "gamepad: %s\n", status.c_str());
  if (!device) {
    // Failure leaves the service with no gamepad part, so gamepad_is_open reports false.
    input_of(service).gamepad.reset();
    return 0;
  }
  gamepad_adopt(service, std::move(device));
  return 1;
}

void gamepad_close(Service *service) {
  VirtualGamepad *g = open_gamepad(service);
  if (g) {
    // A report carries one slot, so each of the four slots is zeroed, encoded and written on its
    // own.
    for (int32_t number = 1; number <= kGamepadSlots; ++number) {
      g->slots[number - 1] = GamepadSlot{};
      gamepad_report_encode(g->slots[number - 1], static_cast<uint8_t>(number), &g->report);
      write_report(*g);
    }
  }
  // This also runs when the device is empty, so a gamepad part without a device is still removed.
  if (service && service->input && service->input->gamepad) {
    stop_watching(*service->input->gamepad);
    service->input->gamepad.reset();
  }
}

bool gamepad_is_open(Service *service) { return open_gamepad(service) != nullptr; }

void gamepad_set_button(int kind, int button, int32_t number, Service *service) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g || button < 1 || button > kGamepadButtons) return;
  uint16_t &buttons = g->slots[number - 1].buttons;
  // Buttons 1-16 map to bits 0-15; for example, button 3 is bit 0x0004. Any other kind leaves the
  // bits as they are, but the slot's report is still sent.
  const uint16_t bit = static_cast<uint16_t>(1u << (button - 1));
  if (kind == kGamepadButtonSet) buttons |= bit;
  else if (kind == kGamepadButtonClear) buttons &= static_cast<uint16_t>(~bit);
  send_slot(*g, number);
}

void gamepad_set_axis_x(int value, Service *service, int32_t number) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g) return;
  g->slots[number - 1].x = axis(value);
  send_slot(*g, number);
}

void gamepad_set_axis_y(int value, Service *service, int32_t number) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g) return;
  g->slots[number - 1].y = axis(value);
  send_slot(*g, number);
}

// The parameters come in the order y, x; z is kept in the slot, where input_release_all reads it.
void gamepad_set_axes(int y, int x, int32_t number, Service *service, int z) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g) return;
  GamepadSlot &slot = g->slots[number - 1];
  slot.x = axis(x);
  slot.y = axis(y);
  slot.z = axis(z);
  send_slot(*g, number);
}

void gamepad_clear_extra_axes(Service *service, int32_t number) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g) return;
  g->slots[number - 1].extra = {};
  send_slot(*g, number);
}

void gamepad_slot_open(Service *service, int32_t number) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g) return;
  g->slots[number - 1] = GamepadSlot{};
  g->rumbled[number - 1] = false;
  g->used[number - 1] = true;
  // A join report is written instead of a slot report, so the backend can create its pad before
  // any input arrives.
  gamepad_report_encode_join(static_cast<uint8_t>(number), &g->report);
  write_report(*g);
}

void gamepad_slot_release(Service *service, int32_t number) {
  VirtualGamepad *g = slot_gamepad(service, number);
  if (!g) return;
  g->slots[number - 1] = GamepadSlot{};
  g->rumbled[number - 1] = false;
  // The slot is zeroed either way, but the backend only hears of the release when it has seen this
  // slot.
  if (!g->used[number - 1]) return;
  g->used[number - 1] = false;
  gamepad_report_encode_release(static_cast<uint8_t>(number), &g->report);
  write_report(*g);
}

const GamepadSlot *gamepad_slot(Service *service, int32_t number) {
  VirtualGamepad *g = slot_gamepad(service, number);
  return g ? &g->slots[number - 1] : nullptr;
}

void gamepad_rumble(Service *service, const GamepadRumble &rumble, int64_t now_ms) {
  VirtualGamepad *g = slot_gamepad(service, rumble.number);
  if (!g || rumble.duration_ms == 0) return;
  const size_t i = rumble.number - 1u;
  // Games refresh rumble every frame; the phone gets one vibration per gap.
  if (g->rumbled[i] && now_ms - g->last_rumble_ms[i] < kRumbleGapMs) return;
  Controller *device = input_outlet(service).controller(rumble.number);
  // When no controller holds the number, the timestamp stays unchanged, so the next rumble is
  // tried afresh.
  if (!device) return;
  g->rumbled[i] = true;
  g->last_rumble_ms[i] = now_ms;
  // A 5000 ms effect becomes a 2000 ms vibration.
  input_outlet(service).send_vibrate(*device, std::min<int32_t>(rumble.duration_ms, kRumbleMaxMs));
}

void gamepad_events_ready(Service *service) {
  VirtualGamepad *g = open_gamepad(service);
  if (!g) return;
  std::vector<GamepadRumble> rumbles;
  // Rumbles read before the failure are still delivered below; stopping the watcher ends the
  // loop's callbacks for this device.
  if (!g->device->read_rumbles(&rumbles)) {
    std::fprintf(stderr, "gamepad: the %s device stopped sending rumble\n", g->device->name());
    stop_watching(*g);
  }
  // ev_now is in seconds: 12.3456 s gives 12345 ms. Without a loop, every rumble is timed 0.
  const int64_t now_ms = service->loop ? static_cast<int64_t>(ev_now(service->loop) * 1000) : 0;
  for (const GamepadRumble &r : rumbles) gamepad_rumble(service, r, now_ms);
}
