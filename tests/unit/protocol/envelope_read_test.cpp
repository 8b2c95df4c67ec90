// The direct reader of signed envelopes against the JSON decoder: whatever it takes
// must decode to exactly the same signature and packet, and what it refuses goes
// the general way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/helpers.h"
#include "protocol/envelope.h"
#include "mutation.h"
#include "value/json.h"

namespace {

const std::string kSig(digest_hex("key", "packet"));

// What the decoder makes of payload when it is an object with a string "sig" and a
// string "packet" and nothing else.
bool decoded_envelope(const std::string &payload, std::string *sig, std::string *packet) {
  Value *root = nullptr;
  if (json_parse(payload.data(), payload.size(), &root) != 0 || !root) return false;
  ValueRef owner(root);
  if (!value_is_object(root) || value_object_count(root) != 2) return false;
  Value *s = value_object_get(root, "sig");
  Value *p = value_object_get(root, "packet");
  if (!value_is_string(s) || !value_is_string(p)) return false;
  *sig = std::string(value_string_chars(s), static_cast<size_t>(value_string_length(s)));
  *packet = std::string(value_string_chars(p), static_cast<size_t>(value_string_length(p)));
  return true;
}

// Checks one payload both ways: if the reader takes it, the decoder agrees.
void expect_agrees(const std::string &payload) {
  std::string_view sig;
  std::string packet;
  if (!envelope_read(payload, &sig, packet)) return;
  std::string decoded_sig, decoded_packet;
  ASSERT_TRUE(decoded_envelope(payload, &decoded_sig, &decoded_packet)) << payload;
  EXPECT_EQ(sig, decoded_sig) << payload;
  EXPECT_EQ(packet, decoded_packet) << payload;
}

std::string envelope(const std::string &sig, const std::string &escaped_packet) {
  return "{\"sig\":\"" + sig + "\", \"packet\":\"" + escaped_packet + "\"}";
}

struct ReadCase {
  std::string payload;
  bool taken;
  std::string packet;  // when taken
};

TEST(EnvelopeRead, TakesTheFormPhonesWriteAndRefusesTheRest) {
  const std::string pad = "{\\\"op\\\":\\\"PAD\\\", \\\"value\\\":\\\"+a\\\"}";
  const ReadCase cases[] = {
      {envelope(kSig, pad), true, "{\"op\":\"PAD\", \"value\":\"+a\"}"},
      {envelope(kSig, "a\\\\b"), true, "a\\b"},
      {envelope(kSig, "x"), true, "x"},
      {envelope(kSig, "\x7f"), true, "\x7f"},
      {envelope(kSig, ""), false, ""},                       // nothing signed
      {envelope(kSig, "a\\nb"), false, ""},                  // other escapes: the decoder's
      {envelope(kSig, "a\\u0041"), false, ""},
      {envelope(kSig, "a\\/b"), false, ""},
      {envelope(kSig, "caf\xc3\xa9"), false, ""},            // bytes above 0x7F
      {envelope(kSig, "tab\there"), false, ""},              // a raw control byte
      {envelope(kSig, "a\"b"), false, ""},                   // a quote ends the string
      {envelope(kSig, "a\\"), false, ""},                    // an escape cut off
      {envelope(kSig.substr(1), pad), false, ""},            // short signature
      {envelope(std::string(40, 'A'), pad), false, ""},      // not lower-case hex
      {envelope(kSig, pad) + " ", false, ""},                // anything after the brace
      {"{\"sig\":\"" + kSig + "\",\"packet\":\"x\"}", false, ""},  // other spacing
      {"{\"packet\":\"x\", \"sig\":\"" + kSig + "\"}", false, ""},  // other order
      {"{\"sig\":\"" + kSig + "\", \"packet\":\"x\", \"op\":\"PAD\"}", false, ""},
      // Long runs, read sixteen bytes at a time: a stop anywhere in them counts.
      {envelope(kSig, std::string(37, 'p')), true, std::string(37, 'p')},
      {envelope(kSig, std::string(33, 'p') + "\\\"" + std::string(20, 'q')), true,
       std::string(33, 'p') + "\"" + std::string(20, 'q')},
      {envelope(kSig, std::string(21, 'p') + "\x80" + std::string(20, 'q')), false, ""},
      {envelope(kSig, std::string(31, 'p') + "\x1f"), false, ""},
      {envelope(kSig, std::string(16, 'p') + "\"" + std::string(16, 'q')), false, ""},
      {"", false, ""},
      {"{}", false, ""},
  };
  for (const ReadCase &c : cases) {
    std::string_view sig;
    std::string packet;
    bool taken = envelope_read(c.payload, &sig, packet);
    EXPECT_EQ(taken, c.taken) << c.payload;
    if (c.taken && taken) {
      EXPECT_EQ(sig, kSig);
      EXPECT_EQ(packet, c.packet);
    }
    expect_agrees(c.payload);
  }
}

// Many small changes to real envelopes: every one the reader takes, the decoder reads
// the same way.
TEST(EnvelopeRead, AgreesWithTheDecoderOnMutatedEnvelopes) {
  const std::vector<std::string> seeds = {
      envelope(kSig, "{\\\"op\\\":\\\"PAD\\\", \\\"type\\\":0, \\\"seq\\\":5, \\\"value\\\":\\\"-a\\\"}"),
      envelope(kSig, "{\\\"text\\\":\\\"C:\\\\\\\\games\\\\\\\\\\\"}"),
      envelope(kSig, "z"),
  };
  const char alphabet[] = {'"', '\\', '{', '}', ':', ',', ' ', 'a', '0', 'n', 'u', '/', '\t', '\x7f', '\x80', '\0'};
  TestRandom random(12345);
  size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string payload = seeds[random.next() % seeds.size()];
    int edits = 1 + static_cast<int>(random.next() % 3);
    for (int e = 0; e < edits; ++e)
      test_mutate(payload, std::string_view(alphabet, sizeof alphabet), random);
    std::string_view sig;
    std::string packet;
    if (envelope_read(payload, &sig, packet)) ++taken;
    expect_agrees(payload);
    if (HasFailure()) return;
  }
  // The mutations leave plenty of envelopes the reader still takes.
  EXPECT_GT(taken, 100u);
}

}  // namespace
