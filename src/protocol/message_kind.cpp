/*
 * Holds the one table of message kinds and answers lookups against it. message_kind_find maps a
 * wire name to its row, message_kind_in_protocol tests a kind's protocol bit, and
 * protocol_abilities gives the Ability bits for a protocol number. Each row's protocols byte has
 * bit n set when protocol n has that kind.
 */
#include "protocol/message_kind.h"

namespace {

// Bits 4, 5 and 6 give 0x70; adding bit 3 for the datagram protocol makes kAll 0x78.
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

// Returned by reference for names with no row, so callers always get a row; its protocols byte of
// 0 puts it in no protocol.
constexpr MessageKindInfo kUnknown = {"", MessageKind::Unknown, false, 0};
}  // namespace

const MessageKindInfo &message_kind_find(std::string_view op) {
  // A linear search with exact comparison, so "hello" does not find "HELLO".
  for (const MessageKindInfo &info : kKinds)
    if (info.op == op) return info;
  return kUnknown;
}

bool message_kind_in_protocol(MessageKind kind, int32_t protocol) {
  // The guard keeps the shift inside the byte: protocol 8 or -1 gives false. Unknown has no row in
  // kKinds, so it is false for every protocol.
  if (protocol < 0 || protocol > 7) return false;
  for (const MessageKindInfo &info : kKinds)
    if (info.kind == kind) return (info.protocols & (1u << protocol)) != 0;
  return false;
}

uint32_t protocol_abilities(int32_t protocol) {
  constexpr auto bit = [](Ability a) { return static_cast<uint32_t>(a); };
  // The stream families grew one on the other; the datagram protocol has none of these.
  constexpr uint32_t kFamily4 = bit(Ability::PlayerName) | bit(Ability::Sensors) | bit(Ability::Dialog);
  constexpr uint32_t kFamily5 = kFamily4 | bit(Ability::GameDialog);
  constexpr uint32_t kFamily6 =
      kFamily5 | bit(Ability::BusyDialog) | bit(Ability::Speak) | bit(Ability::Keyboard);
  // Only 4, 5 and 6 have abilities; 3 and every other number give 0.
  switch (protocol) {
    case 4: return kFamily4;
    case 5: return kFamily5;
    case 6: return kFamily6;
    default: return 0;
  }
}
