/*
 * Applies a controller's parsed profile object and tears it down again. config_command parses a
 * payload into the controller's profile and calls profile_apply. profile_apply builds the key
 * bindings, may copy the profile to the other controllers, reads the native configuration, sends
 * the pad layout and sensor requests, and announces the game. profile_clear releases held keys
 * before dropping the bindings and profile, and profile_unbind wraps it with reports and game
 * releases.
 */
#include "input/profile.h"

#include <cstdio>
#include <vector>

#include "core/desktop_state.h"
#include "core/service.h"
#include "input/config.h"
#include "input/gamepad.h"
#include "input/input.h"
#include "input/controller.h"
#include "input/outlet.h"
#include "value/json.h"
#include "value/text.h"

namespace {

bool has(const Value *object, const char *key) { return value_object_get(object, key) != nullptr; }

// The other controllers get the same profile text, each parsed into its own copy.
void configure_all(Service *service, Controller *device, const char *text, size_t length) {
  // Collected first, so the others are unbound and reconfigured after each_controller returns
  // rather than while it visits them.
  std::vector<Controller *> others;
  input_outlet(service).each_controller([&](Controller &c) {
    if (&c != device) others.push_back(&c);
  });
  for (Controller *other : others) {
    if (other->input.profile) profile_unbind(service, other, "override");
    Value *parsed = nullptr;
    if (json_parse(text, length, &parsed) == VALUE_OK && parsed) {
      profile_clear(other);
      other->input.profile.reset(parsed);
      // No text is passed on, so the other controllers never spread the profile again.
      profile_apply(service, other, nullptr, 0);
    }
  }
}

}  // namespace

void profile_apply(Service *service, Controller *device, const char *text, size_t length) {
  if (!device) return;
  ControllerInput &in = device->input;
  // A profile that is not an object is read as null from here on.
  const Value *profile = value_is_object(in.profile.get()) ? in.profile.get() : nullptr;

  const Value *pad = profile_pad_member(profile, device->app_name);

  profile_bindings(profile, in.bindings);

  // Spreads only when no game is active or when this controller owns the active one.
  if (text && length > 0 && value_is_true(value_object_get(profile, "configureall")) &&
      (input_outlet(service).active_game_controller() == 0 ||
       input_outlet(service).active_game_controller() == device->number))
    configure_all(service, device, text, length);

  if (has(profile, "native")) config_read(value_object_get(profile, "native"), device);
  else config_clear(device);

  if (pad) {
    const char *mode = value_is_true(value_object_get(profile, "sendcontrollerchangesonly")) ? "stateevents" : nullptr;
    // A pad member that is not a string is sent as an empty pad type.
    std::string_view pad_type = value_is_string(pad) ? value_text(pad) : std::string_view();
    input_outlet(service).pad_set(*device, pad_type, mode, nullptr);
    in.pad_name = text_cut(pad_type, kBindingTextCapacity);

    const ControllerConfig &config = in.config;
    // Tilt is held back only when suppress_tilt is nonzero, a controller type is set and the
    // gamepad is open.
    bool tilt_suppressed = config.suppress_tilt != 0 && config.type != CONTROLLER_NONE && input_outlet(service).gamepad_is_open();
    if (device->can(Ability::Sensors)) {
      // Each sensor member asks for its sensor by being present, whatever its value.
      if (!tilt_suppressed && has(profile, "enabletilt")) input_outlet(service).send_tilt(*device, true);
      if (has(profile, "enableaccel")) input_outlet(service).send_accelerometer(*device, true);
      if (has(profile, "enablegyro")) input_outlet(service).send_orientation(*device, true);
    }
  }

  const Value *name = value_object_get(profile, "name");
  const Value *guid = value_object_get(profile, "guid");
  const Value *url = value_object_get(profile, "url");
  if (value_is_string(name) && value_is_string(guid) && value_is_string(url)) {
    // The game tag is "config:" followed by the guid, cut to kBindingTextCapacity.
    in.game_tag = text_cut("config:" + std::string(value_text(guid)), kBindingTextCapacity);
    std::string notice = kStartNotice;
    notice.replace(notice.find("%s"), 2, value_text(name));
    input_outlet(service).notify(notice, "", "");
    input_outlet(service).report_start_game(*device, value_text(name), value_text(guid), value_text(url));
  }
}

void profile_unbind(Service *service, Controller *device, const char *reason) {
  if (!device) return;
  input_release_all(device, service);
  // The pad count is reported only when inputs were counted, and is then reset.
  if (device->input.input_count != 0) input_outlet(service).report_pad_count(*device, reason ? reason : "");
  device->input.input_count = 0;
  input_outlet(service).game_paddismiss(device->number);
  profile_clear(device);
  device->input.pad_name.clear();
  if (service) input_outlet(service).release_active_game(device->number);
}

void profile_clear(Controller *device) {
  if (!device) return;
  // Whatever the old table pressed must go up now: once the table is gone no
  // release can find its key, which would stay down and repeat.
  input_release_all(device, device->service);
  device->input.controls.clear();
  device->input.profile.reset();
  device->input.bindings.clear();
}

void config_command(Service *service, Controller *device, const std::string &payload) {
  if (!device) return;
  // Clearing comes first, so a game-chosen pad also loses its old bindings; a payload that fails
  // to parse leaves the controller with no profile.
  profile_clear(device);
  // A pad a game chose stays as the game set it.
  if (device->has_flag(DEVICE_PAD_BY_GAME)) return;
  Value *parsed = nullptr;
  if (json_parse(payload.data(), payload.size(), &parsed) != VALUE_OK || !parsed) return;
  device->input.profile.reset(parsed);
  profile_apply(service, device, payload.c_str(), payload.size());
}
