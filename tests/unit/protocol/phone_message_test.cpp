// PhoneMessage from both decoders: a datagram's words give the fields a JSON message
// of the same kind has, so one handler serves both.
#include "protocol/phone_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "value/json.h"

namespace {

// Fields are rendered as encoded JSON, so each case checks them with one string comparison against
// json_encode_string's output.
std::string fields_json(const PhoneMessage &m) { return json_encode_string(m.fields); }

// One case gives a datagram line, the kind and sequence number expected from it, and the expected
// fields as encoded JSON.
struct WordsCase {
  const char *line;
  MessageKind kind;
  int32_t seq;
  const char *fields;
};

TEST(PhoneMessageTest, DatagramWordsBecomeTheFieldsOfTheJsonMessage) {
  // In each line the third word is the sequence number and the fourth names the kind. A word count
  // the kind does not accept, as in "MOU a b c d" or "PUSH g1 web", still decodes, but with empty
  // fields. A one-word PAD sets state to null, and an unrecognised kind gives Unknown with empty
  // fields.
  const WordsCase cases[] = {
      {"d 1 7 MOU mot 10 -20", MessageKind::Mouse, 7, R"({"event":"mot", "x":10, "y":-20})"},
      {"d 1 8 MOU text hello", MessageKind::Mouse, 8, R"({"event":"text", "action":"hello"})"},
      {"d 1 9 MOU end", MessageKind::Mouse, 9, R"({"event":"end"})"},
      {"d 1 9 MOU", MessageKind::Mouse, 9, "{}"},
      {"d 1 9 MOU a b c d", MessageKind::Mouse, 9, "{}"},
      {"d 1 3 PUSH g1 web http://x", MessageKind::Push, 3,
       R"({"id":"g1", "mode":"web", "url":"http://x"})"},
      {"d 1 3 PUSH g1 web http://x chrome", MessageKind::Push, 3,
       R"({"id":"g1", "mode":"web", "url":"http://x", "browser":"chrome"})"},
      {"d 1 3 PUSH g1 web", MessageKind::Push, 3, "{}"},
      {"d 1 4 PAD a pressed", MessageKind::Pad, 4, R"({"value":"a", "state":"pressed"})"},
      {"d 1 4 PAD +a", MessageKind::Pad, 4, R"({"value":"+a", "state":null})"},
      {"d 1 4 PAD", MessageKind::Pad, 4, "{}"},
      {"d 1 5 KEY hi", MessageKind::Key, 5, R"({"value":"hi"})"},
      {"d 1 5 KEY hi there", MessageKind::Key, 5, "{}"},
      {"d 1 6 BYE", MessageKind::Bye, 6, "{}"},
      {"d 1 6 NOPE x", MessageKind::Unknown, 6, "{}"},
  };
  // Every line must both parse and decode, and decoding a datagram always sets type to 0.
  for (const WordsCase &c : cases) {
    DatagramWords w;
    ASSERT_TRUE(datagram_parse(c.line, w)) << c.line;
    PhoneMessage m;
    ASSERT_TRUE(phone_message_from_words(w, &m)) << c.line;
    EXPECT_EQ(m.kind->kind, c.kind) << c.line;
    EXPECT_EQ(m.seq, c.seq) << c.line;
    EXPECT_EQ(m.type, 0) << c.line;
    EXPECT_EQ(fields_json(m), c.fields) << c.line;
  }
  // "d 1 2" parses as a datagram but has no kind word, so phone_message_from_words refuses it.
  DatagramWords short_line;
  ASSERT_TRUE(datagram_parse("d 1 2", short_line));
  PhoneMessage m;
  EXPECT_FALSE(phone_message_from_words(short_line, &m));
}

// A JSON message is refused when op is missing or is not a string, or when any of type, seq or
// tstamp is missing.
TEST(PhoneMessageTest, AJsonMessageNeedsOpTypeSeqAndTstamp) {
  struct Case {
    const char *json;
    bool ok;
  } cases[] = {
      {R"({"op":"PAD","type":0,"seq":3,"tstamp":1,"value":"+a"})", true},
      {R"({"type":0,"seq":3,"tstamp":1})", false},
      {R"({"op":5,"type":0,"seq":3,"tstamp":1})", false},
      {R"({"op":"PAD","seq":3,"tstamp":1})", false},
      {R"({"op":"PAD","type":0,"tstamp":1})", false},
      {R"({"op":"PAD","type":0,"seq":3})", false},
  };
  for (const Case &c : cases) {
    Value *root = nullptr;
    ASSERT_EQ(json_parse(c.json, strlen(c.json), &root), 0) << c.json;
    ValueRef owner(root);
    PhoneMessage m;
    EXPECT_EQ(phone_message_from_json(root, &m), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(m.kind->kind, MessageKind::Pad);
      EXPECT_EQ(m.seq, 3);
      // The fields are the parsed root itself and not a copy, so the message depends on a tree it
      // does not own.
      EXPECT_EQ(m.fields, root);
    }
  }
}

}  // namespace
