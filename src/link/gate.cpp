#include "link/gate.h"

#include "core/log.h"
#include "link/device.h"

namespace {

constexpr uint8_t kStreamFamilies = (1u << 4) | (1u << 5) | (1u << 6);
constexpr uint8_t kAll = kStreamFamilies | (1u << kDatagramProtocol);
constexpr uint8_t kFamily56 = (1u << 5) | (1u << 6);
constexpr uint8_t kFamily6 = 1u << 6;

constexpr MessageKindInfo kKinds[] = {
    {"HELLO", MessageKind::Hello, true, kAll},
    {"CONNECT", MessageKind::Connect, true, kAll},
    {"BYE", MessageKind::Bye, true, kAll},
    {"OK", MessageKind::Ok, true, kAll},
    {"MOU", MessageKind::Mouse, false, kAll},
    {"TOU", MessageKind::Touch, false, kFamily6},
    {"PUSH", MessageKind::Push, false, kAll},
    {"PAD", MessageKind::Pad, false, kAll},
    {"KEY", MessageKind::Key, false, kAll},
    {"DLG", MessageKind::Dialog, false, kFamily6},
    {"OPTION", MessageKind::Option, false, kFamily6},
    {"MOT", MessageKind::Motion, false, kStreamFamilies},
    {"ORI", MessageKind::Orientation, false, kStreamFamilies},
    {"NOTIFY", MessageKind::Notify, false, kStreamFamilies},
    {"INFO", MessageKind::Info, false, kFamily56},
};

constexpr MessageKindInfo kUnknown = {"", MessageKind::Unknown, false, 0};

}  // namespace

const MessageKindInfo &message_kind_find(std::string_view op) {
  for (const MessageKindInfo &info : kKinds)
    if (info.op == op) return info;
  return kUnknown;
}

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
  LOG_DEBUG("link: dropped %.*s from %s (state %d): %s", static_cast<int>(op.size()), op.data(),
            device ? device->key.c_str() : "?", device ? device->link_state : -1,
            gate_drop_reason(drop));
}
