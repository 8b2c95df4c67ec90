#include "link/dispatch.h"

#include <string.h>

#include <string>
#include <string_view>

#include "core/helpers.h"
#include "core/service.h"
#include "games/game_command.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/device.h"
#include "link/outbound.h"
#include "link/pairing.h"
#include "value/json.h"

namespace {

constexpr size_t kPadTokenCapacity = 64;

bool op_is(const char *op, const char *name) { return strcmp(op, name) == 0; }

const char *optional_text(Value *members, const char *key) {
  return value_string_chars(value_object_get(members, key));
}

int handle_pad(Value *members, DeviceConnection *device, Service *service, int32_t sequence) {
  Value *value = value_object_get(members, "value");
  auto token = [&](Value *v) -> int {
    const char *text = value_string_chars(v);
    if (!text) return 0;
    std::string_view t(text, strnlen(text, kPadTokenCapacity));
    const char *state = nullptr;
    if (!t.empty() && t[0] == '+') {
      state = "pressed";
      t.remove_prefix(1);
    } else if (!t.empty() && t[0] == '-') {
      state = "released";
      t.remove_prefix(1);
    }
    return input_apply(device, service, t, sequence, state);
  };
  if (value_is_string(value)) return token(value);
  int sum = 0;
  if (value_is_array(value)) {
    for (uint32_t i = 0; i < value_array_count(value); ++i) sum += token(value_array_at(value, i));
  }
  return sum;
}

void handle_info(Value *members, DeviceConnection *device, Service *service) {
  Value *value = value_object_get(members, "value");
  if (!value_is_array(value)) return;
  if (value_array_count(value) > 0) {
    ValueRef copy(value_new_array());
    for (uint32_t i = 0; i < value_array_count(value); ++i) {
      // The copy shares the strings with the message; each holds its own count.
      if (Value *element = value_array_at(value, i)) value_array_append(copy.get(), element);
    }
    device->info_list = std::move(copy);
  }
  if (device->has_flag(DEVICE_WAITING_INFO)) {
    device->flags &= ~DEVICE_WAITING_INFO;
    game_event_connect(service, device->number, device);
  }
}

void dispatch(int family, DeviceConnection *device, Service *service, Value *frame) {
  if (!device->player) device->player = std::make_unique<PlayerRecord>();

  ValueRef packet;
  Value *members = frame;
  if (device->link_state == LINK_PAIRED) {
    const char *sig = optional_text(frame, "sig");
    Value *packet_value = value_object_get(frame, "packet");
    const char *packet_text = value_string_chars(packet_value);
    if (!sig || !packet_text) return;
    std::string_view text(packet_text, static_cast<size_t>(value_string_length(packet_value)));
    if (!digest_matches(device->session_key, text, sig)) return;
    Value *decoded = nullptr;
    if (json_parse(text.data(), text.size(), &decoded) != 0 || !decoded) return;
    packet.reset(decoded);
    members = decoded;
  }

  const char *op = optional_text(members, "op");
  Value *type_value = value_object_get(members, "type");
  Value *seq_value = value_object_get(members, "seq");
  if (!op || !type_value || !seq_value || !value_object_get(members, "tstamp")) return;
  int32_t type = value_get_integer(type_value);
  int32_t sequence = value_get_integer(seq_value);

  if (type == 0 && op_is(op, "HELLO")) {
    if (family == 4) hello4(members, device, service, sequence);
    else if (family == 5) hello5(members, device, service, sequence);
    else hello6(members, device, service, sequence);
    return;
  }
  if (type == 0 && op_is(op, "CONNECT")) {
    device->last_sequence = sequence;
    if (device->link_state == LINK_GREETED) {
      connect_handler(members, device, service);
    } else {
      send_bye(device, LINK_NEW);
    }
    return;
  }
  if (type == 0 && op_is(op, "BYE")) {
    device->link_state = LINK_CLOSING;
    return;
  }
  if (type == 1 && op_is(op, "OK")) {
    if (value_object_get(members, "src")) device->last_sequence = sequence;
    return;
  }

  int32_t previous = device->last_sequence;
  if (sequence > previous && sequence > 0) device->last_sequence = sequence;

  enum Reply { NONE, ACK, EMPTY } reply = NONE;
  int result = 0;
  if (op_is(op, "MOU")) {
    reply = EMPTY;
    if (const char *event = optional_text(members, "event"))
      mouse_event_apply(device, service, event, sequence, previous,
                        value_object_int(members, "x"), value_object_int(members, "y"),
                        optional_text(members, "action"));
  } else if (op_is(op, "TOU") && family == 6) {
    reply = EMPTY;
    const char *event = optional_text(members, "event");
    const char *tid = optional_text(members, "tid");
    if (event && tid)
      game_event_touch(service, device->number, device, event, tid,
                       value_object_int(members, "x"), value_object_int(members, "y"),
                       optional_text(members, "action"), sequence, previous);
  } else if (op_is(op, "PUSH")) {
    reply = ACK;
    const char *id = optional_text(members, "id");
    const char *mode = optional_text(members, "mode");
    const char *url = optional_text(members, "url");
    if (id && mode && url) {
      if (sequence <= previous) result = 1;  // a repeat: acknowledge, launch nothing
      else result = game_command(service, device, id, mode, url, optional_text(members, "browser"));
    }
  } else if (op_is(op, "PAD")) {
    reply = ACK;
    result = handle_pad(members, device, service, sequence);
  } else if (op_is(op, "KEY")) {
    reply = ACK;
    result = 1;
    if (const char *text = optional_text(members, "value"))
      game_event_text(service, device->number, text);
  } else if (op_is(op, "DLG")) {
    if (family != 6) return;
    reply = EMPTY;
    const char *key = optional_text(members, "key");
    const char *action = optional_text(members, "action");
    bool cancel = value_object_get(members, "cancel") != nullptr;
    if (key && (action || cancel))
      game_event_dialog_response(service, device->number, key, action, cancel);
  } else if (op_is(op, "OPTION") && family == 6) {
    reply = EMPTY;
    if (const char *choice = optional_text(members, "choice"))
      game_event_option(service, device->number, choice);
  } else if (op_is(op, "MOT") || op_is(op, "ORI")) {
    reply = EMPTY;
    Value *x = value_object_get(members, "x");
    Value *y = value_object_get(members, "y");
    Value *z = value_object_get(members, "z");
    if (x && y && z) {
      float fx = static_cast<float>(value_get_real(x));
      float fy = static_cast<float>(value_get_real(y));
      float fz = static_cast<float>(value_get_real(z));
      if (op[0] == 'M') motion_apply(device, service, fx, fy, fz);
      else game_event_gyroscope(service, device->number, fx, fy, fz);
    }
  } else if (op_is(op, "NOTIFY")) {
    reply = ACK;
    result = 1;
    input_pad_event(device, service, optional_text(members, "event") ? optional_text(members, "event") : "");
  } else if (op_is(op, "INFO") && family != 4) {
    reply = ACK;
    result = 1;
    handle_info(members, device, service);
  } else if (op_is(op, "BYE")) {
    device->link_state = LINK_CLOSING;
  }

  if (reply == ACK && result != 0) send_ok(device, sequence);
  else if (reply == EMPTY) send_empty(device);
}

}  // namespace

void family4_dispatch(DeviceConnection *device, Service *service, Value *members) {
  dispatch(4, device, service, members);
}
void family5_dispatch(DeviceConnection *device, Service *service, Value *members) {
  dispatch(5, device, service, members);
}
void family6_dispatch(DeviceConnection *device, Service *service, Value *members) {
  dispatch(6, device, service, members);
}
