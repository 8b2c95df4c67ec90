/*
 * Runs the per-kind handler for a message that has already passed the gate, and reports an Outcome
 * for the transport's reply. handle_message is the entry point. It receives the record, the parsed
 * PhoneMessage, and previous, the last sequence before the gate raised it. Handlers read members
 * from m.fields and forward to pairing, input and game events. handle_and_reply sends no reply for
 * Silent. Done marks an acted or acknowledged message, Refused one whose action had no effect, and
 * Malformed one missing a required field.
 */
#include "link/handlers.h"

#include <string.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/service.h"
#include "games/game_command.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/device.h"
#include "link/gate.h"
#include "link/outbound.h"
#include "link/pairing.h"
#include "value/text.h"

namespace {

// Bytes of a pad token that count.
constexpr size_t kPadTokenCapacity = 64;

// A null result is how handlers below treat a missing field.
const char *text_field(const PhoneMessage &m, const char *key) {
  return value_string_chars(value_object_get(m.fields, key));
}

// Holds m by reference, so a Context lives only inside handle_message's call.
struct Context {
  DeviceConnection *device;
  Service *service;
  const PhoneMessage &m;
  int32_t previous;
};

// Missing fields, or a non-text "did", drop the message silently. A numeric "sw" such as 2.5 is
// formatted as "2.500000", and link_greet must run while version is still on this frame.
Outcome on_hello(const Context &c) {
  Value *f = c.m.fields;
  Value *platform = value_object_get(f, "platform");
  Value *did = value_object_get(f, "did");
  Value *sw = value_object_get(f, "sw");
  Value *srv = value_object_get(f, "srv");
  if (!platform || !did || !sw || !srv || !value_string_chars(did)) {
    gate_log_drop(c.device, GateDrop::MissingFields, "HELLO");
    return Outcome::Silent;
  }
  if (Value *name = value_object_get(f, "name"); name && c.device->player)
    c.device->player->player_name = text_cut(value_text(name), kTextCapacity);
  char version[128] = "";
  if (value_is_number(sw)) snprintf(version, sizeof version, "%f", value_get_real(sw));
  Greeting g;
  g.protocol = c.device->protocol;
  g.sequence = c.m.seq;
  g.device_id = value_text(did);
  g.device_name = value_text(value_object_get(f, "device"));
  Value *appname = value_object_get(f, "appname");
  g.app_name = appname ? value_text(appname) : std::string_view();
  g.software_version = value_is_number(sw) ? std::string_view(version) : value_text(sw);
  g.server_host = value_text(srv);
  link_greet(c.device, g);
  return Outcome::Silent;
}

// Sets the sequence itself, since the gate raises it only for kinds that are not before_pairing. A
// record that is not greeted gets a bye carrying LINK_NEW.
Outcome on_connect(const Context &c) {
  c.device->last_sequence = c.m.seq;
  if (c.device->link_state == LINK_GREETED) link_prove(c.device, text_field(c.m, "auth"));
  else send_bye(c.device, LINK_NEW);
  return Outcome::Silent;
}

// Stopping the pairing timer keeps it from firing on a record that is closing.
Outcome on_bye(const Context &c) {
  c.device->link_state = LINK_CLOSING;
  // A pending pairing ends with it.
  ev_timer_stop(c.service->loop, &c.device->pairing_timer);
  return Outcome::Silent;
}

// Only an OK carrying "src" moves the sequence.
Outcome on_ok(const Context &c) {
  if (value_object_get(c.m.fields, "src")) c.device->last_sequence = c.m.seq;
  return Outcome::Silent;
}

// A mouse message without an event is Malformed. Missing coordinates are read through
// value_object_int.
Outcome on_mouse(const Context &c) {
  const char *event = text_field(c.m, "event");
  if (!event) return Outcome::Malformed;
  Value *x = value_object_get(c.m.fields, "x");
  Value *y = value_object_get(c.m.fields, "y");
  const char *action = text_field(c.m, "action");
  int result = mouse_event_apply(c.device, c.service, event, c.m.seq, c.previous,
                                 value_object_int(c.m.fields, "x"), value_object_int(c.m.fields, "y"),
                                 action);
  // A bare event ("mot", "end") steps a drag: done whatever it changed.
  if (!x && !y && !action) return Outcome::Done;
  // An event with coordinates or an action that mouse_event_apply reports as 0 is Refused.
  return result != 0 ? Outcome::Done : Outcome::Refused;
}

Outcome on_touch(const Context &c) {
  const char *event = text_field(c.m, "event");
  const char *tid = text_field(c.m, "tid");
  // Both the event and the touch id are required. Once present, the result is Done whatever the
  // game does with it.
  if (!event || !tid) return Outcome::Malformed;
  game_event_touch(c.service, c.device->number, c.device, event, tid,
                   value_object_int(c.m.fields, "x"), value_object_int(c.m.fields, "y"),
                   text_field(c.m, "action"), c.m.seq, c.previous);
  return Outcome::Done;
}

Outcome on_push(const Context &c) {
  const char *id = text_field(c.m, "id");
  const char *mode = text_field(c.m, "mode");
  const char *url = text_field(c.m, "url");
  if (!id || !mode || !url) return Outcome::Malformed;
  // A repeat is answered again but launches nothing.
  if (c.m.seq <= c.previous) return Outcome::Done;
  int result = game_command(c.service, c.device, id, mode, url, text_field(c.m, "browser"));
  return result != 0 ? Outcome::Done : Outcome::Refused;
}

int pad_token(const Context &c, Value *v, Value *state) {
  const char *text = value_string_chars(v);
  if (!text) return 0;
  // Reads one byte past the limit so that a sign prefix does not cost a control byte: "-" plus 70
  // bytes ends with 64 kept.
  std::string_view t(text, strnlen(text, kPadTokenCapacity + 1));
  const char *pressed = nullptr;
  if (state) {
    // The state in its own field (datagram phones); null: the token has none.
    pressed = value_string_chars(state);
  } else if (!t.empty() && t[0] == '+') {
    pressed = "pressed";
    t.remove_prefix(1);
  } else if (!t.empty() && t[0] == '-') {
    pressed = "released";
    t.remove_prefix(1);
  }
  // The limit is on the control list; the prefix is not part of it.
  t = t.substr(0, kPadTokenCapacity);
  return input_apply(c.device, c.service, t, c.m.seq, pressed);
}

// A single string may carry its state in the "state" field. Array tokens get null and use sign
// prefixes instead. For ["+a","-b"], two nonzero results give Done; all zeros give Refused.
Outcome on_pad(const Context &c) {
  Value *value = value_object_get(c.m.fields, "value");
  Value *state = value_object_get(c.m.fields, "state");
  int sum = 0;
  if (value_is_string(value)) {
    sum = pad_token(c, value, state);
  } else if (value_is_array(value)) {
    for (uint32_t i = 0; i < value_array_count(value); ++i) sum += pad_token(c, value_array_at(value, i), nullptr);
  } else {
    // Any other shape of "value", including none, is Malformed.
    return Outcome::Malformed;
  }
  return sum != 0 ? Outcome::Done : Outcome::Refused;
}

Outcome on_key(const Context &c) {
  // Done even when "value" is missing.
  if (const char *text = text_field(c.m, "value")) game_event_text(c.service, c.device->number, text);
  return Outcome::Done;
}

Outcome on_dialog(const Context &c) {
  const char *key = text_field(c.m, "key");
  const char *action = text_field(c.m, "action");
  bool cancel = value_object_get(c.m.fields, "cancel") != nullptr;
  // The key is required, plus either an action or a present "cancel" member.
  if (!key || (!action && !cancel)) return Outcome::Malformed;
  game_event_dialog_response(c.service, c.device->number, key, action, cancel);
  return Outcome::Done;
}

Outcome on_option(const Context &c) {
  const char *choice = text_field(c.m, "choice");
  if (!choice) return Outcome::Malformed;
  game_event_option(c.service, c.device->number, choice);
  return Outcome::Done;
}

Outcome on_motion(const Context &c, bool orientation) {
  Value *x = value_object_get(c.m.fields, "x");
  Value *y = value_object_get(c.m.fields, "y");
  Value *z = value_object_get(c.m.fields, "z");
  // All three axes are required. Orientation goes to the gyroscope game event, and plain motion
  // goes to motion_apply.
  if (!x || !y || !z) return Outcome::Malformed;
  float fx = static_cast<float>(value_get_real(x));
  float fy = static_cast<float>(value_get_real(y));
  float fz = static_cast<float>(value_get_real(z));
  if (orientation) game_event_gyroscope(c.service, c.device->number, fx, fy, fz);
  else motion_apply(c.device, c.service, fx, fy, fz);
  return Outcome::Done;
}

Outcome on_notify(const Context &c) {
  const char *event = text_field(c.m, "event");
  // A missing event is passed as the empty string.
  input_pad_event(c.device, c.service, event ? event : "");
  return Outcome::Done;
}

Outcome on_info(const Context &c) {
  Value *value = value_object_get(c.m.fields, "value");
  // A non-array value is still Done, but DEVICE_WAITING_INFO stays set. An empty array keeps the
  // old info_list yet ends the wait, so game_event_connect fires once.
  if (value_is_array(value)) {
    if (value_array_count(value) > 0) {
      ValueRef copy(value_new_array());
      for (uint32_t i = 0; i < value_array_count(value); ++i) {
        // The copy shares the strings with the message; each holds its own count.
        if (Value *element = value_array_at(value, i)) value_array_append(copy.get(), element);
      }
      c.device->info_list = std::move(copy);
    }
    if (c.device->has_flag(DEVICE_WAITING_INFO)) {
      c.device->flags &= ~DEVICE_WAITING_INFO;
      game_event_connect(c.service, c.device->number, c.device);
    }
  }
  return Outcome::Done;
}

}  // namespace

// message.kind must point at a kind entry; every gate path checks it before calling here. previous
// is the record's last_sequence from before this message.
Outcome handle_message(DeviceConnection *device, const PhoneMessage &message, int32_t previous) {
  Context c{device, device->service, message, previous};
  switch (message.kind->kind) {
    case MessageKind::Hello: return on_hello(c);
    case MessageKind::Connect: return on_connect(c);
    case MessageKind::Bye: return on_bye(c);
    case MessageKind::Ok: return on_ok(c);
    case MessageKind::Mouse: return on_mouse(c);
    case MessageKind::Touch: return on_touch(c);
    case MessageKind::Push: return on_push(c);
    case MessageKind::Pad: return on_pad(c);
    case MessageKind::Key: return on_key(c);
    case MessageKind::Dialog: return on_dialog(c);
    case MessageKind::Option: return on_option(c);
    case MessageKind::Motion: return on_motion(c, false);
    case MessageKind::Orientation: return on_motion(c, true);
    case MessageKind::Notify: return on_notify(c);
    case MessageKind::Info: return on_info(c);
    case MessageKind::Unknown: return Outcome::Silent;
  }
  // Reached only for a kind value outside the listed enumerators.
  return Outcome::Silent;
}
