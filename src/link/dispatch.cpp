/*
 * Takes one text frame from a controller, decodes it and runs it through ordered checks before a
 * small per-kind handler acts on it. link_receive_message is the entry point. For a paired record
 * on protocol 4 to 6 it first tries to read a signed envelope straight from the text; otherwise it
 * parses JSON, and a record whose protocol is still -1 learns it from HELLO's "proto".
 * family_dispatch and gate_and_handle apply the link-state, signature, sequence-field and kind
 * checks in that order. They share the device record's last_sequence, last_seen and player.
 * Handlers reply with send_ok, with send_empty or not at all.
 */
#include "link/dispatch.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/helpers.h"
#include "core/service.h"
#include "games/game_command.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/device.h"
#include "link/gate.h"
#include "link/outbound.h"
#include "link/pairing.h"
#include "link/stream.h"
#include "value/text.h"
#include "value/json.h"

namespace {

// Limit on the control-list part of a pad token. strnlen reads one byte past it so that a sign
// prefix does not cost a control byte: "+" plus 70 bytes is read as 65, loses the "+", and keeps
// 64.
constexpr size_t kPadTokenCapacity = 64;

// A null result is how every caller below treats a field as missing.
const char *optional_text(Value *members, const char *key) {
  return value_string_chars(value_object_get(members, key));
}

// The "value" member is either one token or an array of tokens. The result is the sum of
// input_apply's results, and on_pad acknowledges only when it is nonzero. A value that is neither
// a string nor an array yields 0.
int handle_pad(Value *members, DeviceConnection *device, Service *service, int32_t sequence) {
  Value *value = value_object_get(members, "value");
  auto token = [&](Value *v) -> int {
    const char *text = value_string_chars(v);
    if (!text) return 0;
    std::string_view t(text, strnlen(text, kPadTokenCapacity + 1));
    const char *state = nullptr;
    // A leading '+' maps to "pressed" and a '-' to "released". With no sign, state stays null when
    // it reaches input_apply.
    if (!t.empty() && t[0] == '+') {
      state = "pressed";
      t.remove_prefix(1);
    } else if (!t.empty() && t[0] == '-') {
      state = "released";
      t.remove_prefix(1);
    }
    // The limit is on the control list; the prefix is not part of it.
    t = t.substr(0, kPadTokenCapacity);
    return input_apply(device, service, t, sequence, state);
  };
  if (value_is_string(value)) return token(value);
  int sum = 0;
  if (value_is_array(value)) {
    // Array elements that are not strings add 0 through token's null check.
    for (uint32_t i = 0; i < value_array_count(value); ++i) sum += token(value_array_at(value, i));
  }
  return sum;
}

// A non-empty array replaces device->info_list. An empty array keeps the old list but still ends
// the wait. A non-array returns early, so DEVICE_WAITING_INFO stays set.
void handle_info(Value *members, DeviceConnection *device, Service *service) {
  Value *value = value_object_get(members, "value");
  if (!value_is_array(value)) return;
  if (value_array_count(value) > 0) {
    // The copy is built fully before the move, so info_list never holds a half-filled array.
    ValueRef copy(value_new_array());
    for (uint32_t i = 0; i < value_array_count(value); ++i) {
      // The copy shares the strings with the message; each holds its own count.
      if (Value *element = value_array_at(value, i)) value_array_append(copy.get(), element);
    }
    device->info_list = std::move(copy);
  }
  // The first array received while the flag is set clears it, so game_event_connect fires once per
  // wait.
  if (device->has_flag(DEVICE_WAITING_INFO)) {
    device->flags &= ~DEVICE_WAITING_INFO;
    game_event_connect(service, device->number, device);
  }
}

// One message that has passed the gate.
struct Message {
  DeviceConnection *device;
  Service *service;
  // The frame itself before pairing, or the decoded signed packet after pairing. It lives only as
  // long as the caller's ValueRef.
  Value *members;
  int32_t sequence;
  // Read before gate_and_handle raises last_sequence, so sequence > previous tells a new message
  // from a repeat.
  int32_t previous;  // the highest sequence seen before this one
};

// A message lacking any of the four fields, or whose "did" is not text, is dropped with no reply.
// link_greet does the answering.
void on_hello(const Message &m) {
  Value *platform = value_object_get(m.members, "platform");
  Value *did = value_object_get(m.members, "did");
  Value *sw = value_object_get(m.members, "sw");
  Value *srv = value_object_get(m.members, "srv");
  if (!platform || !did || !sw || !srv || !value_string_chars(did)) {
    gate_log_drop(m.device, GateDrop::MissingFields, "HELLO");
    return;
  }
  // The name is cut to kTextCapacity. It is only stored if a PlayerRecord exists, which
  // family_dispatch ensures.
  if (Value *name = value_object_get(m.members, "name"); name && m.device->player)
    m.device->player->player_name = text_cut(value_text(name), kTextCapacity);
  char version[128] = "";
  // A numeric "sw" such as 2.5 becomes "2.500000". A text "sw" is passed through as written.
  if (value_is_number(sw)) snprintf(version, sizeof version, "%f", value_get_real(sw));
  Greeting g;
  g.protocol = m.device->protocol;
  g.sequence = m.sequence;
  g.device_id = value_text(did);
  g.device_name = value_text(value_object_get(m.members, "device"));
  Value *appname = value_object_get(m.members, "appname");
  g.app_name = appname ? value_text(appname) : std::string_view();
  // The view points into version on this stack frame, so link_greet must run before this function
  // returns, as it does.
  g.software_version = value_is_number(sw) ? std::string_view(version) : value_text(sw);
  g.server_host = value_text(srv);
  link_greet(m.device, g);
}

void on_connect(const Message &m) {
  // CONNECT always sets last_sequence here, since the gate itself raises it only for kinds that
  // are not before_pairing.
  m.device->last_sequence = m.sequence;
  // Only a greeted record goes on to the proof. A record in any other state gets a bye carrying
  // LINK_NEW.
  if (m.device->link_state == LINK_GREETED) link_prove(m.device, optional_text(m.members, "auth"));
  else send_bye(m.device, LINK_NEW);
}

// Marks closing only. From the next message on, gate_link_state drops everything from this record.
void on_bye(const Message &m) { m.device->link_state = LINK_CLOSING; }

void on_ok(const Message &m) {
  // Only an OK carrying "src" moves the sequence. Other OKs are ignored.
  if (value_object_get(m.members, "src")) m.device->last_sequence = m.sequence;
}

void on_mouse(const Message &m) {
  // A missing event skips the action, but the empty reply is still sent. m.previous lets
  // mouse_event_apply tell a repeated message.
  if (const char *event = optional_text(m.members, "event"))
    mouse_event_apply(m.device, m.service, event, m.sequence, m.previous,
                      value_object_int(m.members, "x"), value_object_int(m.members, "y"),
                      optional_text(m.members, "action"));
  send_empty(m.device);
}

void on_touch(const Message &m) {
  const char *event = optional_text(m.members, "event");
  const char *tid = optional_text(m.members, "tid");
  // Both the event and the touch id are needed to forward. Either way the phone gets an empty
  // reply.
  if (event && tid)
    game_event_touch(m.service, m.device->number, m.device, event, tid,
                     value_object_int(m.members, "x"), value_object_int(m.members, "y"),
                     optional_text(m.members, "action"), m.sequence, m.previous);
  send_empty(m.device);
}

void on_push(const Message &m) {
  const char *id = optional_text(m.members, "id");
  const char *mode = optional_text(m.members, "mode");
  const char *url = optional_text(m.members, "url");
  if (!id || !mode || !url) return;
  // With previous 7 and sequence 7, the launch is skipped and OK is still sent. A game_command
  // result of 0 sends no reply.
  int result = 1;  // a repeat: acknowledge, launch nothing
  if (m.sequence > m.previous)
    result = game_command(m.service, m.device, id, mode, url, optional_text(m.members, "browser"));
  if (result != 0) send_ok(m.device, m.sequence);
}

void on_pad(const Message &m) {
  // The OK is withheld when no token had any effect.
  if (handle_pad(m.members, m.device, m.service, m.sequence) != 0) send_ok(m.device, m.sequence);
}

void on_key(const Message &m) {
  if (const char *text = optional_text(m.members, "value"))
    game_event_text(m.service, m.device->number, text);
  // OK is sent even when "value" is missing.
  send_ok(m.device, m.sequence);
}

void on_dialog(const Message &m) {
  const char *key = optional_text(m.members, "key");
  const char *action = optional_text(m.members, "action");
  // Cancel means the member is present, whatever its value.
  bool cancel = value_object_get(m.members, "cancel") != nullptr;
  // A dialog answer needs its key plus either an action or a cancel. Otherwise nothing is
  // forwarded.
  if (key && (action || cancel))
    game_event_dialog_response(m.service, m.device->number, key, action, cancel);
  send_empty(m.device);
}

void on_option(const Message &m) {
  if (const char *choice = optional_text(m.members, "choice"))
    game_event_option(m.service, m.device->number, choice);
  send_empty(m.device);
}

// One handler for two kinds. An orientation goes to the gyroscope game event, and plain motion
// goes to motion_apply. All three axes are required and narrowed to float.
void on_motion(const Message &m, bool orientation) {
  Value *x = value_object_get(m.members, "x");
  Value *y = value_object_get(m.members, "y");
  Value *z = value_object_get(m.members, "z");
  if (x && y && z) {
    float fx = static_cast<float>(value_get_real(x));
    float fy = static_cast<float>(value_get_real(y));
    float fz = static_cast<float>(value_get_real(z));
    if (orientation) game_event_gyroscope(m.service, m.device->number, fx, fy, fz);
    else motion_apply(m.device, m.service, fx, fy, fz);
  }
  send_empty(m.device);
}

void on_notify(const Message &m) {
  const char *event = optional_text(m.members, "event");
  // A missing event is passed as the empty string rather than skipped.
  input_pad_event(m.device, m.service, event ? event : "");
  send_ok(m.device, m.sequence);
}

void on_info(const Message &m) {
  handle_info(m.members, m.device, m.service);
  send_ok(m.device, m.sequence);
}

void run_handler(MessageKind kind, const Message &m) {
  switch (kind) {
    case MessageKind::Hello: return on_hello(m);
    case MessageKind::Connect: return on_connect(m);
    case MessageKind::Bye: return on_bye(m);
    case MessageKind::Ok: return on_ok(m);
    case MessageKind::Mouse: return on_mouse(m);
    case MessageKind::Touch: return on_touch(m);
    case MessageKind::Push: return on_push(m);
    case MessageKind::Pad: return on_pad(m);
    case MessageKind::Key: return on_key(m);
    case MessageKind::Dialog: return on_dialog(m);
    case MessageKind::Option: return on_option(m);
    case MessageKind::Motion: return on_motion(m, false);
    case MessageKind::Orientation: return on_motion(m, true);
    case MessageKind::Notify: return on_notify(m);
    case MessageKind::Info: return on_info(m);
    // gate_admit already drops unknown kinds, so this case is not reached through gate_and_handle.
    case MessageKind::Unknown: return;
  }
}

// Handshake messages carry type 0 (HELLO, CONNECT, BYE) or 1 (OK); the rest any type.
bool type_fits(MessageKind kind, int32_t type) {
  // A HELLO sent with type 1 returns false, and the caller drops it as UnknownKind.
  switch (kind) {
    case MessageKind::Hello:
    case MessageKind::Connect: return type == 0;
    case MessageKind::Ok: return type == 1;
    default: return true;
  }
}

}  // namespace

namespace {

// The link-state check of the gate; false drops the message.
bool gate_link_state(DeviceConnection *device) {
  // Either the record's closing flag or its link state is enough to drop the message.
  if (device->closing || device->link_state == LINK_CLOSING) {
    gate_log_drop(device, GateDrop::Closing, "");
    return false;
  }
  if (device->link_state == LINK_REFUSED) {
    gate_log_drop(device, GateDrop::Refused, "");
    return false;
  }
  return true;
}

// The signature, then the packet it signs: its decoded members, or null when dropped.
Value *gate_signed_packet(DeviceConnection *device, std::string_view sig, std::string_view text) {
  // The signature is checked over the raw packet text before any parsing, so unsigned content is
  // never parsed.
  if (!digest_matches(device->session_key, text, sig)) {
    gate_log_drop(device, GateDrop::BadSignature, "");
    return nullptr;
  }
  Value *decoded = nullptr;
  if (json_parse(text.data(), text.size(), &decoded) != 0 || !decoded) {
    gate_log_drop(device, GateDrop::BadPacket, "");
    return nullptr;
  }
  if (!value_is_object(decoded)) {
    // Taking ownership releases the non-object value before the drop.
    ValueRef drop(decoded);
    gate_log_drop(device, GateDrop::BadPacket, "");
    return nullptr;
  }
  // The caller owns the returned value.
  return decoded;
}

// The sequence fields and the kind, then the handler.
void gate_and_handle(DeviceConnection *device, Value *members) {
  const char *op = optional_text(members, "op");
  Value *type_value = value_object_get(members, "type");
  Value *seq_value = value_object_get(members, "seq");
  // "tstamp" is only checked for presence; its value is never read.
  if (!op || !type_value || !seq_value || !value_object_get(members, "tstamp")) {
    gate_log_drop(device, GateDrop::MissingFields, op ? op : "");
    return;
  }
  int32_t type = value_get_integer(type_value);
  int32_t sequence = value_get_integer(seq_value);

  const MessageKindInfo &kind = message_kind_find(op);
  GateDrop drop = gate_admit(device->link_state, device->protocol, kind);
  // The type is checked only for kinds that gate_admit already let through.
  if (drop == GateDrop::None && !type_fits(kind.kind, type)) drop = GateDrop::UnknownKind;
  if (drop != GateDrop::None) {
    gate_log_drop(device, drop, op);
    return;
  }

  // previous is captured here, before last_sequence can rise.
  Message m{device, device->service, members, sequence, device->last_sequence};
  // Only admitted messages refresh last_seen.
  device->last_seen = static_cast<int64_t>(ev_now(device->service->loop));
  // Sequences only move upward and must be positive. With last_sequence 10, sequence 11 raises it,
  // while 5 leaves it at 10 and the handler sees 5 against 10. Kinds allowed before pairing manage
  // it in their own handlers.
  if (!kind.before_pairing && sequence > m.previous && sequence > 0)
    device->last_sequence = sequence;
  run_handler(kind.kind, m);
}

}  // namespace

void family_dispatch(DeviceConnection *device, Value *frame) {
  // Created before any check, so on_hello can store a name.
  if (!device->player) device->player = std::make_unique<PlayerRecord>();
  // 1. The link state.
  if (!gate_link_state(device)) return;

  // 2. The signature: once paired, every message is a signed envelope.
  ValueRef packet;
  // Before pairing, the frame itself carries op, type and seq.
  Value *members = frame;
  if (device->link_state == LINK_PAIRED) {
    const char *sig = optional_text(frame, "sig");
    Value *packet_value = value_object_get(frame, "packet");
    const char *packet_text = value_string_chars(packet_value);
    if (!sig || !packet_text) {
      // A paired record gets no reply to an unsigned message. Its "op", if any, is only logged.
      gate_log_drop(device, GateDrop::Unsigned, optional_text(frame, "op") ? optional_text(frame, "op") : "");
      return;
    }
    // The length comes from the string value rather than from a terminating NUL.
    std::string_view text(packet_text, static_cast<size_t>(value_string_length(packet_value)));
    // packet owns the decoded object until gate_and_handle returns.
    packet.reset(gate_signed_packet(device, sig, text));
    if (!packet) return;
    members = packet.get();
  }

  // 3. The sequence fields; 4. the kind, for this protocol and this link state.
  gate_and_handle(device, members);
}

// Returns false when the payload is not a JSON object, when the protocol cannot be learned, or
// after answering "detail". Otherwise it returns true, including for messages the gate drops.
bool link_receive_message(DeviceConnection *device, std::string_view payload) {
  Service *service = device->service;
  // A NUL inside the payload ends the text.
  size_t length = strnlen(payload.data(), payload.size());
  // If envelope_read does not recognise the text, control falls through to the ordinary JSON path
  // below.
  if (device->link_state == LINK_PAIRED && device->protocol >= 4 && device->protocol <= 6) {
    // A paired controller's message as phones write it: the packet is read straight
    // from the frame, with no value for the envelope around it.
    thread_local std::string packet_text;
    std::string_view sig;
    if (envelope_read(std::string_view(payload.data(), length), &sig, packet_text)) {
      // The link state is checked only once the envelope has been read, matching step 1 of
      // family_dispatch.
      if (!gate_link_state(device)) return true;
      ValueRef packet(gate_signed_packet(device, sig, packet_text));
      if (packet) gate_and_handle(device, packet.get());
      return true;
    }
  }
  Value *root = nullptr;
  if (json_parse(payload.data(), length, &root) != 0 || !root) return false;
  ValueRef message(root);
  if (!value_is_object(root)) return false;

  // -1 means the protocol is not known yet. Only a HELLO with "proto", or a "detail" query, gets
  // past this.
  if (device->protocol == -1) {
    const char *op_text = value_object_text(root, "op");
    Value *proto = value_object_get(root, "proto");
    if (!op_text) return false;
    if (proto && strcmp(op_text, "HELLO") == 0) {
      const char *p = value_string_chars(proto);
      // A "proto" of "5" gives 5. A non-string gives 0, and a negative number is raised to 0.
      // Protocol 0 then fails the 4 to 6 check below, and the message is accepted without
      // dispatch.
      device->protocol = p ? static_cast<int32_t>(strtol(p, nullptr, 10)) : 0;
      if (device->protocol < 0) device->protocol = 0;
    } else if (strcmp(op_text, "detail") == 0) {
      ValueRef answer(stream_detail_answer(service));
      if (device->transport) device->transport->send(json_encode_string(answer.get()));
      return false;  // answered once, then closed
    } else {
      return false;
    }
  }
  // Protocols outside 4 to 6 return true without any handler running.
  if (device->protocol >= 4 && device->protocol <= 6) family_dispatch(device, root);
  return true;
}
