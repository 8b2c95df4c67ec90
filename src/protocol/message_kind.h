// Every kind of message a phone may send, one table for all transports: its name on
// the wire, whether it may pass before pairing, and the protocols that have it.
#pragma once

#include <cstdint>
#include <string_view>

// Every message a controller may send, one table for all transports.
enum class MessageKind : uint8_t {
  Hello,
  Connect,
  Bye,
  Ok,
  Mouse,
  Touch,
  Push,
  Pad,
  Key,
  Dialog,
  Option,
  Motion,
  Orientation,
  Notify,
  Info,
  Unknown,
};

// Protocol numbers as the controllers name them: 3 is the datagram protocol, 4 to 6
// the stream families.
inline constexpr int32_t kDatagramProtocol = 3;

struct MessageKindInfo {
  std::string_view op;
  MessageKind kind;
  bool before_pairing;  // may pass while the controller is not paired
  uint8_t protocols;    // bit n set: exists in protocol n (3 to 6)
};

// What a phone can be asked to do. The link decides a controller's abilities once,
// from the protocol it greets with, so the code above the transports asks what a
// controller can do and never which protocol it speaks.
enum class Ability : uint32_t {
  PlayerName = 1u << 0,  // tells its player's name
  Sensors = 1u << 1,     // reports tilt, acceleration and orientation on request
  Dialog = 1u << 2,      // shows the desktop's dialogs (a launch that failed)
  GameDialog = 1u << 3,  // shows the dialogs a game asks for
  BusyDialog = 1u << 4,  // is told when another controller owns the running game
  Speak = 1u << 5,       // speaks a game's text aloud
  Keyboard = 1u << 6,    // opens its keyboard for a game
};

// The abilities (Ability bits) of the phones that speak this protocol.
uint32_t protocol_abilities(int32_t protocol);

// The kind named by op ("HELLO", "PAD", ...); Unknown when there is none.
const MessageKindInfo &message_kind_find(std::string_view op);
// Whether the protocol has messages of this kind.
bool message_kind_in_protocol(MessageKind kind, int32_t protocol);
