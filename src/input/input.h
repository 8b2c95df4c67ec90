// Entry points of the input translation used by the controller link, the games
// and the service's timers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Service;
struct Controller;

// Pad control report: controls separated by "|", state "pressed", "released",
// other text, or nullptr. Returns 1 when names were handled under a profile.
int input_apply(Controller *device, Service *service, std::string_view controls,
                int32_t sequence, const char *state);
// Releases every gamepad control and key the device holds.
void input_release_all(Controller *device, Service *service);
// "paddismiss", "background" or "resume".
void input_pad_event(Controller *device, Service *service, std::string_view name);
// Pointer message; returns 1.
int mouse_event_apply(Controller *device, Service *service, std::string_view event,
                      int32_t sequence, int32_t previous_sequence, int32_t x, int32_t y,
                      const char *action);
// Accelerometer reading in m/s².
void motion_apply(Controller *device, Service *service, float x, float y, float z);
// Fast-timer work: key-down again for every held key.
void key_repeat_held(Service *service);
// The device has paired and holds its controller number: its gamepad pad appears
// now and stays until input_device_gone.
void input_device_paired(Controller *device, Service *service);
// Releases and forgets every held key this device pressed, and its gamepad pad goes
// (device destruction).
void input_device_gone(Controller *device, Service *service);
// Applies a binding profile already stored in device->input.profile. text and
// length are the profile's JSON text, given only by the first application so that
// configure-all can hand each other controller its own copy.
void profile_apply(Service *service, Controller *device, const char *text, size_t length);
// Drops the device's profile and binding table; reason "paddismiss" or "override".
void profile_unbind(Service *service, Controller *device, const char *reason);
// Releases the keys and gamepad controls the device holds, then the profile and the
// binding table, without further effects.
void profile_clear(Controller *device);
// The "config" command of the command timer for the controller it names: drop the
// old profile and, unless a game set the pad, decode payload and apply it.
void config_command(Service *service, Controller *device, const std::string &payload);
