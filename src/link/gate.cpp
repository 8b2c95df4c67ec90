#include "link/gate.h"

#include "core/log.h"
#include "core/utf8.h"
#include "link/device.h"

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
