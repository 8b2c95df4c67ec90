// One message from a phone as the link's gate and handlers see it, whichever
// transport carried it: its kind, "type", "seq" and its fields under the names the
// JSON messages give them. Two decoders make it: from a JSON object (stream and
// WebSocket phones) and from the words of a signed datagram.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/datagram_wire.h"
#include "protocol/message_kind.h"
#include "value/value.h"

struct PhoneMessage {
  const MessageKindInfo *kind = nullptr;
  std::string_view op;  // as the phone wrote it (for the log)
  int32_t type = 0;
  int32_t seq = 0;
  // The fields: the JSON object itself, or one made from the datagram's words.
  Value *fields = nullptr;
  ValueRef owned;  // holds fields when the decoder made them
};

// Reads the envelope fields of a JSON object: false when "op" (a string), "type",
// "seq" or "tstamp" is missing. fields is the object itself (borrowed); op points
// into it.
bool phone_message_from_json(Value *object, PhoneMessage *out);

// A signed datagram's words: digest, time, sequence, command, arguments. The command
// word becomes the kind and the arguments the fields a JSON message of that kind
// has: MOU EVENT [X Y | TEXT] ("event", "x", "y" or "action"), PUSH ID MODE URL
// [BROWSER] ("id", "mode", "url", "browser"), PAD TOKEN [STATE] ("value", and "state":
// the word, or null without one),
// KEY TEXT ("value"). Arguments of another count leave the fields out, as a JSON
// message without them. The type is 0. False with fewer than four words.
bool phone_message_from_words(const DatagramWords &words, PhoneMessage *out);
