/*
 * Builds the desktop's messages to controllers and sends them. Each message is a Value made here
 * with "op" and "type" and given to the controller's Transport. For the JSON transports, the
 * Transport stamps it with the next sequence number and the time and encodes it; when asked to
 * sign, it wraps the message in an envelope keyed by the session key. Transport::reply picks an
 * empty reply, an ack or silence by message kind. Vibration, beep and sensor messages go only to
 * paired controllers.
 */
#include "link/outbound.h"

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <ctime>

#include "protocol/envelope.h"
#include "protocol/helpers.h"
#include "core/service.h"
#include "link/device.h"
#include "value/json.h"
#include "web/analytics.h"
#include "input/input.h"

namespace {

// A vibration the JSON phones are asked for without a length lasts this long.
constexpr int32_t kDefaultVibrateMs = 500;
// Scratch texts of the network thread, reused so that a reply allocates nothing once
// they have grown.
std::string &scratch_packet() {
  // Cleared on every call, so the returned text stays valid only until the next call on the same
  // thread. Packet and envelope have separate buffers because send_ack fills one from the other.
  thread_local std::string text;
  text.clear();
  return text;
}

std::string &scratch_envelope() {
  thread_local std::string text;
  text.clear();
  return text;
}


// Adds "seq" and "tstamp" and uses up one sequence number.
void sequence_message(DeviceConnection *device, Value *message) {
  // Whole seconds since the epoch, cut to 32 bits.
  value_object_set(message, "seq", value_new_integer(device->next_sequence));
  value_object_set(message, "tstamp", value_new_integer(static_cast<int32_t>(time(nullptr))));
  device->next_sequence++;
}

Value *message_new(const char *op, int32_t type) {
  Value *m = value_new_object();
  value_object_set(m, "op", value_new_string(op));
  value_object_set(m, "type", value_new_integer(type));
  return m;
}

// Takes ownership of message: the ValueRef frees it on return, even when the controller has no
// transport.
void send_owned_signed(DeviceConnection *device, Value *message) {
  ValueRef owner(message);
  if (device->transport) device->transport->send_message(*device, message, true);
}

}  // namespace

// The JSON transports' encoding.
bool Transport::send_message(DeviceConnection &device, Value *message, bool sign) {
  if (!message) return false;
  // A VIB with a duration of zero or less gets kDefaultVibrateMs, so send_vibrate(device, 0)
  // reaches a JSON phone as 500 ms.
  if (const char *op = value_object_text(message, "op"); op && strcmp(op, "VIB") == 0 &&
                                                          value_object_int(message, "duration") <= 0)
    value_object_set(message, "duration", value_new_integer(kDefaultVibrateMs));
  // Sequenced before encoding, so a message that then fails to encode still uses up a sequence
  // number.
  sequence_message(&device, message);
  TextBuffer packet;
  if (json_encode_to_buffer(message, &packet) != 0) return false;
  std::string_view packet_text(packet.data, packet.length);
  if (!sign) {
    send(packet_text);
    return true;
  }
  // The signed path prefers the envelope. Only when envelope_append refuses the packet does the
  // fallback below sign the same text.
  std::string &envelope = scratch_envelope();
  if (envelope_append(envelope, device.session_key, packet_text)) {
    send(envelope);
    return true;
  }
  // A packet with raw bytes from 0x80 (what is left of invalid UTF-8 in a text) is
  // escaped the way only the encoder knows.
  std::string signature = digest_hex(device.session_key, packet_text);
  // The fallback sends {"sig": hex digest of the packet under the session key, "packet": the
  // packet text}.
  ValueRef value(value_new_object());
  value_object_set(value.get(), "sig", value_new_string(signature.data(), signature.size()));
  value_object_set(value.get(), "packet", value_new_string(packet.data, packet.length));
  TextBuffer text;
  if (json_encode_to_buffer(value.get(), &text) != 0) return false;
  send(std::string_view(text.data, text.length));
  return true;
}

void Transport::send_ack(DeviceConnection &device, int32_t sequence) {
  // The commonest reply, written straight into text: no message value, one digest.
  std::string &packet = scratch_packet();
  // The ack echoes the phone's sequence number and uses up one of the desktop's own, as
  // sequence_message does.
  ok_packet_append(packet, sequence, device.next_sequence, static_cast<int32_t>(time(nullptr)));
  device.next_sequence++;
  // Only a paired controller has a session key to sign with, so before pairing the ack goes out
  // bare.
  if (device.link_state != LINK_PAIRED) {
    send(packet);
    return;
  }
  std::string &envelope = scratch_envelope();
  envelope_append(envelope, device.session_key, packet);
  send(envelope);
}

void Transport::send_empty(DeviceConnection &) { send("{}"); }

void Transport::reply(DeviceConnection &device, MessageKind kind, int32_t sequence, Outcome outcome) {
  // There are three groups. The first always gets "{}" whatever the outcome, the second gets an
  // ack only when the handler reports Done, and every other kind gets no reply.
  switch (kind) {
    case MessageKind::Mouse:
    case MessageKind::Touch:
    case MessageKind::Dialog:
    case MessageKind::Option:
    case MessageKind::Motion:
    case MessageKind::Orientation:
      // Whatever came of it.
      send_empty(device);
      return;
    case MessageKind::Push:
    case MessageKind::Pad:
    case MessageKind::Key:
    case MessageKind::Notify:
    case MessageKind::Info:
      if (outcome == Outcome::Done) send_ack(device, sequence);
      return;
    default:
      return;
  }
}

// These wrappers do nothing for a null device, a device without a transport or a null message. The
// caller keeps ownership of message.
void send_plain(DeviceConnection *device, Value *message) {
  if (device && device->transport && message) device->transport->send_message(*device, message, false);
}

void send_signed(DeviceConnection *device, Value *message) {
  if (device && device->transport && message) device->transport->send_message(*device, message, true);
}

void send_empty(DeviceConnection *device) {
  if (device && device->transport) device->transport->send_empty(*device);
}

void send_ok(DeviceConnection *device, int32_t sequence) {
  if (device && device->transport) device->transport->send_ack(*device, sequence);
}

void send_bye(DeviceConnection *device, int32_t new_link_state, const char *reason) {
  if (!device) return;
  ValueRef m(message_new("BYE", 1));
  if (reason) value_object_set(m.get(), "reason", value_new_string(reason));
  // Signing is chosen from the state before the change, so a paired controller's goodbye is still
  // signed. The new state is set even when nothing could be sent.
  if (device->link_state == LINK_PAIRED) send_signed(device, m.get());
  else send_plain(device, m.get());
  device->link_state = new_link_state;
}

std::string pad_use_word(std::string_view pad_type) {
  // For example, "2button" gives "NES". A type starting with "custom:" is passed through whole, so
  // "custom:abc" gives "custom:abc"; any other type gives "".
  static constexpr std::pair<const char *, const char *> kPads[] = {
      {"2button", "NES"},   {"4button", "SNES"}, {"mouse", "mouse"},
      {"accmouse", "accmouse"}, {"tilt", "TILT"}, {"keyboard", "SKB"},
      {"1button", "1BTN"},  {"3button", "3BTN"}, {"race", "RACE"},
      {"dpadmouse", "DPADMOUSE"},
  };
  for (auto &[type, use] : kPads)
    if (pad_type == type) return use;
  if (pad_type.substr(0, 7) == "custom:") return std::string(pad_type);
  return "";
}

namespace {

// Whether the controller's profile drives gamepad axes with its directions: the
// browser page then shows a stick in place of the d-pad. Phone apps ignore the word.
bool pad_uses_axes(const DeviceConnection &device) {
  if (device.input.config.type == CONTROLLER_NONE) return false;
  // True as soon as any binding targets a native value from kNativeXMinus to kNativeYPlus.
  for (const auto &[name, binding] : device.input.bindings)
    if (binding.native >= kNativeXMinus && binding.native <= kNativeYPlus) return true;
  return false;
}

}  // namespace

bool pad_set(DeviceConnection *device, std::string_view pad_type, const char *options,
             const char *game) {
  if (!device) return false;
  Service *service = device->service;
  // A layout set for a game first clears the profile and marks the pad as the game's, even when no
  // layout is then sent.
  if (game) {
    profile_clear(device);
    device->flags |= DEVICE_PAD_BY_GAME;
  }
  bool sent = false;
  std::string use = pad_use_word(pad_type);
  // An unknown pad type or a missing transport sends nothing, and pad_set then returns false.
  if (!use.empty() && device->transport) {
    ValueRef m(message_new("SPD", 0));
    value_object_set(m.get(), "use", value_new_string(use.data(), use.size()));
    if (options) value_object_set(m.get(), "format", value_new_string(options));
    if (pad_uses_axes(*device)) value_object_set(m.get(), "axes", value_new_boolean(true));
    sent = device->transport->send_message(*device, m.get(), true);
  }
  if (sent) device->flags |= DEVICE_PAD_SHOWN;
  // The inputs counted under the previous layout are reported; then the count restarts and the
  // time is stamped, whether or not a layout was sent.
  if (device->input.input_count != 0) report_pad_count(service, controller_report(*device), controller_pad_report(*device), "options");
  device->input.input_count = 0;
  device->input.pad_options_time = static_cast<int64_t>(time(nullptr));
  (void)game;  // the "ConsumerSPD" report is made by the game API, which knows the game
  return sent;
}

void send_vibrate(DeviceConnection *device, int32_t duration) {
  if (!device || device->link_state != LINK_PAIRED) return;
  Value *m = message_new("VIB", 0);
  // The requested value; the JSON phones take their default for none (see
  // kDefaultVibrateMs), the datagram phones the value as it is.
  value_object_set(m, "duration", value_new_integer(duration));
  send_owned_signed(device, m);
}

void send_beep(DeviceConnection *device, int32_t duration) {
  if (!device || device->link_state != LINK_PAIRED) return;
  Value *m = message_new("BEEP", 0);
  value_object_set(m, "duration", value_new_integer(duration));
  send_owned_signed(device, m);
}

namespace {
// TILT carries no sensor, while SEN names ACC or ORI. Only a paired controller is told.
void send_switch(DeviceConnection *device, const char *op, const char *sensor, bool on) {
  if (!device || device->link_state != LINK_PAIRED) return;
  Value *m = message_new(op, 0);
  if (sensor) value_object_set(m, "sensor", value_new_string(sensor));
  value_object_set(m, "state", value_new_string(on ? "on" : "off"));
  send_owned_signed(device, m);
}
}  // namespace

void send_tilt(DeviceConnection *device, bool on) { send_switch(device, "TILT", nullptr, on); }
void send_accelerometer(DeviceConnection *device, bool on) { send_switch(device, "SEN", "ACC", on); }
void send_orientation(DeviceConnection *device, bool on) { send_switch(device, "SEN", "ORI", on); }

// Unlike vibrate, beep and the sensor switches, speak, keyboard and dialog check only for a null
// device, not the link state.
void send_speak(DeviceConnection *device, std::string_view text) {
  if (!device) return;
  Value *m = message_new("SPEAK", 0);
  value_object_set(m, "text", value_new_string(text.data(), text.size()));
  send_owned_signed(device, m);
}

void send_keyboard(DeviceConnection *device, const char *restriction) {
  if (!device) return;
  Value *m = message_new("SKB", 0);
  // Only "numbers" and "dismiss" are passed on. Any other restriction, or none, sends SKB without
  // "restrictions".
  if (restriction && (strcmp(restriction, "numbers") == 0 || strcmp(restriction, "dismiss") == 0))
    value_object_set(m, "restrictions", value_new_string(restriction));
  send_owned_signed(device, m);
}

void send_dialog(DeviceConnection *device, std::string_view title, std::string_view body,
                 std::string_view key) {
  if (!device) return;
  Value *m = message_new("DLG", 0);
  value_object_set(m, "title", value_new_string(title.data(), title.size()));
  value_object_set(m, "body", value_new_string(body.data(), body.size()));
  value_object_set(m, "key", value_new_string(key.data(), key.size()));
  send_owned_signed(device, m);
}
