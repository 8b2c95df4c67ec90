// The gate: ordered checks that every message from a controller passes before any
// handler runs, on every transport. First the link state, then the signature, then
// the sequence fields, then the kind. Before pairing only the greeting and pairing
// messages pass; nothing reaches input, games, the launcher or the game API.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/datagram_wire.h"
#include "protocol/message_kind.h"
#include "value/value.h"

struct DeviceConnection;

// Why a message was dropped; None lets it through.
enum class GateDrop : uint8_t {
  None,
  Closing,        // the record is going away
  Refused,        // the record was refused
  Unsigned,       // a paired controller sent a message without its signature
  BadSignature,   // the signature does not match the session key
  BadPacket,      // the signed packet is not a JSON object
  MissingFields,  // "op", "type", "seq" or "tstamp" is missing
  UnknownKind,    // no such message
  NotForProtocol, // the message does not exist in the controller's protocol
  NotPaired,      // input before pairing
  Replayed,       // a datagram sequence number already seen
};

// The link-state and kind checks for a message of this kind on a record in this
// state speaking this protocol.
GateDrop gate_admit(int32_t link_state, int32_t protocol, const MessageKindInfo &kind);
const char *gate_drop_reason(GateDrop drop);
// Logs a drop at debug level with the record's key and the reason.
void gate_log_drop(const DeviceConnection *device, GateDrop drop, std::string_view op);

// The gate of the JSON transports for one decoded message object: the link state,
// then (once paired) the signed envelope and its packet, then "op", "type", "seq"
// and "tstamp", then the kind for this protocol and state; then its handler, and
// the transport's reply.
void gate_json(DeviceConnection *device, Value *frame);
// The same for a paired phone's envelope read straight from its text.
void gate_json_envelope(DeviceConnection *device, std::string_view sig, std::string_view packet);
// The gate of the datagram transport for one signed line: the link state, the
// signature, the replay window, the sequence, then the kind; then its handler and
// the reply. True when it was a valid message of the protocol (it keeps the phone
// alive).
bool gate_datagram_signed(DeviceConnection *device, const DatagramWords &words);
