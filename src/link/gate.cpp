#include "link/gate.h"

#include "core/log.h"
#include "core/service.h"
#include "core/utf8.h"
#include "link/datagram.h"
#include "link/device.h"
#include "link/handlers.h"
#include "protocol/helpers.h"
#include "protocol/phone_message.h"
#include "value/json.h"

namespace {

// Bytes of a dropped message's name that reach the log.
constexpr size_t kLoggedNameLimit = 32;

}  // namespace

GateDrop gate_admit(int32_t link_state, int32_t protocol, const MessageKindInfo &kind) {
  if (link_state == LINK_CLOSING) return GateDrop::Closing;
  if (link_state == LINK_REFUSED) return GateDrop::Refused;
  if (kind.kind == MessageKind::Unknown) return GateDrop::UnknownKind;
  if (protocol < 0 || protocol > 7 || (kind.protocols & (1u << protocol)) == 0)
    return GateDrop::NotForProtocol;
  if (link_state != LINK_PAIRED && !kind.before_pairing) return GateDrop::NotPaired;
  return GateDrop::None;
}

const char *gate_drop_reason(GateDrop drop) {
  switch (drop) {
    case GateDrop::None: return "passed";
    case GateDrop::Closing: return "record closing";
    case GateDrop::Refused: return "record refused";
    case GateDrop::Unsigned: return "paired controller sent an unsigned message";
    case GateDrop::BadSignature: return "signature does not match";
    case GateDrop::BadPacket: return "signed packet is not a JSON object";
    case GateDrop::MissingFields: return "op, type, seq or tstamp missing";
    case GateDrop::UnknownKind: return "unknown message";
    case GateDrop::NotForProtocol: return "message not in this protocol";
    case GateDrop::NotPaired: return "input before pairing";
    case GateDrop::Replayed: return "sequence number already seen";
  }
  return "?";
}

void gate_log_drop(const DeviceConnection *device, GateDrop drop, std::string_view op) {
  if (!log_enabled(LogLevel::Debug)) return;
  // The message name is the phone's own text: never raw bytes in the log.
  std::string name = utf8_repair(op.substr(0, kLoggedNameLimit));
  log_line(LogLevel::Debug, "link: dropped %s from %s (state %d): %s", name.c_str(),
           device ? device->key.c_str() : "?", device ? device->link_state : -1,
           gate_drop_reason(drop));
}

namespace {

// Handshake messages carry type 0 (HELLO, CONNECT, BYE) or 1 (OK); the rest any type.
bool type_fits(MessageKind kind, int32_t type) {
  switch (kind) {
    case MessageKind::Hello:
    case MessageKind::Connect: return type == 0;
    case MessageKind::Ok: return type == 1;
    default: return true;
  }
}

// The link-state check; false drops the message.
bool gate_link_state(DeviceConnection *device) {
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
    ValueRef drop(decoded);
    gate_log_drop(device, GateDrop::BadPacket, "");
    return nullptr;
  }
  return decoded;
}

void handle_and_reply(DeviceConnection *device, const PhoneMessage &m, int32_t previous) {
  device->last_seen = static_cast<int64_t>(ev_now(device->service->loop));
  Outcome outcome = handle_message(device, m, previous);
  if (outcome != Outcome::Silent && device->transport)
    device->transport->reply(*device, m.kind->kind, m.seq, outcome);
}

// The fields, then the kind, then the handler.
void gate_fields_and_kind(DeviceConnection *device, Value *members) {
  PhoneMessage m;
  if (!phone_message_from_json(members, &m)) {
    gate_log_drop(device, GateDrop::MissingFields, m.op);
    return;
  }
  GateDrop drop = gate_admit(device->link_state, device->protocol, *m.kind);
  if (drop == GateDrop::None && !type_fits(m.kind->kind, m.type)) drop = GateDrop::UnknownKind;
  if (drop != GateDrop::None) {
    gate_log_drop(device, drop, m.op);
    return;
  }
  int32_t previous = device->last_sequence;
  if (!m.kind->before_pairing && m.seq > previous && m.seq > 0) device->last_sequence = m.seq;
  handle_and_reply(device, m, previous);
}

}  // namespace

void gate_json(DeviceConnection *device, Value *frame) {
  if (!device->player) device->player = std::make_unique<PlayerRecord>();
  // 1. The link state.
  if (!gate_link_state(device)) return;
  // 2. The signature: once paired, every message is a signed envelope.
  if (device->link_state != LINK_PAIRED) {
    gate_fields_and_kind(device, frame);
    return;
  }
  const char *sig = value_object_text(frame, "sig");
  Value *packet_value = value_object_get(frame, "packet");
  const char *packet_text = value_string_chars(packet_value);
  if (!sig || !packet_text) {
    const char *op = value_object_text(frame, "op");
    gate_log_drop(device, GateDrop::Unsigned, op ? op : "");
    return;
  }
  std::string_view text(packet_text, static_cast<size_t>(value_string_length(packet_value)));
  ValueRef packet(gate_signed_packet(device, sig, text));
  // 3. The fields; 4. the kind, for this protocol and this link state.
  if (packet) gate_fields_and_kind(device, packet.get());
}

void gate_json_envelope(DeviceConnection *device, std::string_view sig, std::string_view packet_text) {
  if (!device->player) device->player = std::make_unique<PlayerRecord>();
  if (!gate_link_state(device)) return;
  ValueRef packet(gate_signed_packet(device, sig, packet_text));
  if (packet) gate_fields_and_kind(device, packet.get());
}

bool gate_datagram_signed(DeviceConnection *device, const DatagramWords &w) {
  std::string_view command = w.count >= 4 ? w.word[3] : std::string_view();
  // 1. The link state: before pairing the session key is empty and anyone could sign.
  if (device->link_state != LINK_PAIRED) {
    gate_log_drop(device, device->link_state == LINK_CLOSING ? GateDrop::Closing : GateDrop::NotPaired,
                  command);
    return false;
  }
  // 2. The signature.
  if (!datagram_signature_valid(w, device->session_key)) {
    gate_log_drop(device, GateDrop::BadSignature, command);
    return false;
  }
  // 3. Replay: a datagram can be captured and sent again, so each signed number acts
  // once. A repeat the phone sends because our acknowledgement was lost is
  // acknowledged again without acting; anything older than the window is dropped.
  uint32_t sequence = w.count > 2 ? datagram_number(w.word[2]) : 0;
  switch (datagram_replay_check(device, sequence)) {
    case ReplayVerdict::Fresh:
      break;
    case ReplayVerdict::Repeat:
      gate_log_drop(device, GateDrop::Replayed, command);
      // Answered as the message it repeats was: done (the transport knows which
      // kinds its phones expect an answer for).
      if (device->transport)
        device->transport->reply(*device, message_kind_find(command).kind, static_cast<int32_t>(sequence),
                                 Outcome::Done);
      return true;
    case ReplayVerdict::Stale:
      gate_log_drop(device, GateDrop::Replayed, command);
      return false;
  }
  // 4. The sequence, then the kind.
  uint32_t previous = static_cast<uint32_t>(device->last_sequence);
  if (sequence > previous) device->last_sequence = static_cast<int32_t>(sequence);
  PhoneMessage m;
  if (!phone_message_from_words(w, &m)) {
    gate_log_drop(device, GateDrop::MissingFields, command);
    return true;
  }
  if (GateDrop drop = gate_admit(device->link_state, device->protocol, *m.kind); drop != GateDrop::None) {
    gate_log_drop(device, drop, command);
    return true;
  }
  handle_and_reply(device, m, static_cast<int32_t>(previous));
  return true;
}
