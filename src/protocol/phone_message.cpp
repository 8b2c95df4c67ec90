/*
 * Fills a PhoneMessage from either transport's form of a message. The JSON decoder borrows the
 * object and checks that its envelope fields are present. The datagram decoder builds a new
 * object, held by owned, and sets on it the fields a JSON message of the same kind would carry.
 * Handlers can then read both kinds of message through fields in the same way.
 */
#include "protocol/phone_message.h"

namespace {

Value *text_value(std::string_view text) { return value_new_string(text.data(), text.size()); }

}  // namespace

bool phone_message_from_json(Value *object, PhoneMessage *out) {
  Value *op = value_object_get(object, "op");
  Value *type = value_object_get(object, "type");
  Value *seq = value_object_get(object, "seq");
  const char *op_text = value_string_chars(op);
  // op is filled before the envelope check, so a message refused for a missing "type" still
  // carries its name.
  out->op = op_text ? std::string_view(op_text, static_cast<size_t>(value_string_length(op)))
                    : std::string_view();
  if (!op_text || !type || !seq || !value_object_get(object, "tstamp")) return false;
  // A name with no row gets the Unknown row, never null.
  out->kind = &message_kind_find(out->op);
  out->type = value_get_integer(type);
  out->seq = value_get_integer(seq);
  out->fields = object;
  return true;
}

bool phone_message_from_words(const DatagramWords &w, PhoneMessage *out) {
  // The first four words are digest, time, sequence and command; with fewer there is no command.
  if (w.count < 4) return false;
  out->op = w.word[3];
  out->kind = &message_kind_find(out->op);
  out->type = 0;
  out->seq = static_cast<int32_t>(datagram_number(w.word[2]));
  // owned holds the new object, so fields stays valid for as long as out lives.
  out->owned.reset(value_new_object());
  Value *f = out->owned.get();
  out->fields = f;
  // Arguments after the command word.
  size_t k = w.count - 4;
  auto arg = [&](size_t i) { return w.word[4 + i]; };
  switch (out->kind->kind) {
    case MessageKind::Mouse:
      // One to three arguments give "event"; three add "x" and "y", two add "action". Four or more
      // set nothing.
      if (k >= 1 && k <= 3) value_object_set(f, "event", text_value(arg(0)));
      if (k == 3) {
        value_object_set(f, "x", value_new_integer(datagram_integer(arg(1))));
        value_object_set(f, "y", value_new_integer(datagram_integer(arg(2))));
      } else if (k == 2) {
        value_object_set(f, "action", text_value(arg(1)));
      }
      break;
    case MessageKind::Push:
      if (k >= 3) {
        value_object_set(f, "id", text_value(arg(0)));
        value_object_set(f, "mode", text_value(arg(1)));
        value_object_set(f, "url", text_value(arg(2)));
        if (k >= 4) value_object_set(f, "browser", text_value(arg(3)));
      }
      break;
    case MessageKind::Pad:
      // "PAD up" gives value "up" and a null state; "PAD up down" gives state "down".
      if (k == 1 || k == 2) value_object_set(f, "value", text_value(arg(0)));
      // The state is its own word here; without it the token is taken as it is (a
      // null state), never read for a leading "+" or "-" as JSON tokens are.
      if (k == 1) value_object_set(f, "state", value_null);
      if (k == 2) value_object_set(f, "state", text_value(arg(1)));
      break;
    case MessageKind::Key:
      if (k == 1) value_object_set(f, "value", text_value(arg(0)));
      break;
    // Other kinds keep an empty object and are still accepted.
    default:
      break;
  }
  return true;
}
