// The direct reply writers against the message values they stand for: the same
// bytes as building the value and encoding it, for every case in the tables.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "link/datagram.h"
#include "protocol/helpers.h"
#include "value/json.h"
#include "value/value.h"
#include "link/outbound.h"

namespace {

// The "OK" as the value route writes it.
std::string ok_by_value(int32_t src, int32_t seq, int32_t tstamp) {
  // Sets the members in the order op, type 1, src, seq, tstamp; the direct writer's text is
  // compared with this encoding byte for byte.
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("OK"));
  value_object_set(m.get(), "type", value_new_integer(1));
  value_object_set(m.get(), "src", value_new_integer(src));
  value_object_set(m.get(), "seq", value_new_integer(seq));
  value_object_set(m.get(), "tstamp", value_new_integer(tstamp));
  return json_encode_string(m.get());
}

// The signature is digest_hex over the key and the packet text. The packet is then carried as a
// string member, so the encoder escapes its quotes and backslashes.
std::string envelope_by_value(const std::string &key, const std::string &packet) {
  ValueRef e(value_new_object());
  std::string sig = digest_hex(key, packet);
  value_object_set(e.get(), "sig", value_new_string(sig.data(), sig.size()));
  value_object_set(e.get(), "packet", value_new_string(packet.data(), packet.size()));
  return json_encode_string(e.get());
}

// The encoded text of a message value with one text member, for packets that carry
// what the encoder escapes.
std::string packet_with_text(const std::string &text) {
  // Passing data and size keeps every byte of text, including control bytes, for the encoder to
  // escape.
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("SPEAK"));
  value_object_set(m.get(), "type", value_new_integer(0));
  value_object_set(m.get(), "text", value_new_string(text.data(), text.size()));
  value_object_set(m.get(), "seq", value_new_integer(7));
  value_object_set(m.get(), "tstamp", value_new_integer(1700000000));
  return json_encode_string(m.get());
}

struct OkCase {
  int32_t src, seq, tstamp;
};

TEST(ReplyText, OkPacketIsWhatTheEncoderWrites) {
  // Both int32 extremes and mixed signs check that the direct writer handles the minus sign and
  // the full width the same way as the encoder.
  const OkCase cases[] = {
      {0, 0, 0},
      {5, 1, 1700000000},
      {-1, -2, -3},
      {INT32_MAX, INT32_MAX, INT32_MAX},
      {INT32_MIN, INT32_MIN, INT32_MIN},
      {123456789, 42, 2147483647},
      {10, 100000, -2147483647},
  };
  for (const OkCase &c : cases) {
    // Starting from a non-empty string checks that the writer appends after existing text.
    std::string direct = "prefix";  // appends, never replaces
    ok_packet_append(direct, c.src, c.seq, c.tstamp);
    EXPECT_EQ(direct, "prefix" + ok_by_value(c.src, c.seq, c.tstamp))
        << c.src << " " << c.seq << " " << c.tstamp;
  }
}

TEST(ReplyText, EnvelopeIsWhatTheEncoderWrites) {
  std::string ok;
  ok_packet_append(ok, 31, 9, 1700000000);
  const std::vector<std::string> packets = {
      ok,
      "{}",
      packet_with_text("say \"hi\" to C:\\games\\"),
      packet_with_text("line\nbreak\ttab\rreturn\bback\fform"),
      packet_with_text("caf\xc3\xa9 \xe2\x82\xac"),  // written as \u escapes by the encoder
      packet_with_text("\x01\x1f raw control bytes"),
      packet_with_text("/slash/ and \\\" together \\\\"),
      std::string("x"),
  };
  // The keys only feed the digest, which is written as hex, so a quote in a key never reaches the
  // output text unescaped.
  const std::vector<std::string> keys = {"", "k", std::string(64, 'Z'), "abc\"def"};
  for (const std::string &key : keys) {
    for (const std::string &packet : packets) {
      std::string direct;
      // ASSERT ends the test at the first refusal, because comparing an empty result with the
      // value route would mean nothing.
      ASSERT_TRUE(envelope_append(direct, key, packet)) << packet;
      EXPECT_EQ(direct, envelope_by_value(key, packet)) << "key " << key << " packet " << packet;
    }
  }
}

TEST(ReplyText, EnvelopeLeavesBytesOnlyTheEncoderWritesToIt) {
  const std::vector<std::string> refused = {
      "",                               // nothing to sign
      "{\"text\":\"caf\xc3\xa9\"}",    // not what an encoded packet holds
      std::string("{\"a\":\"b") + std::string(1, '\0') + "c\"}",
      "\x80",
  };
  for (const std::string &packet : refused) {
    // A refused append must leave out exactly as it was, with no partial envelope after "kept".
    std::string out = "kept";
    EXPECT_FALSE(envelope_append(out, "key", packet)) << packet;
    EXPECT_EQ(out, "kept");
  }
}

struct AckCase {
  uint64_t time;
  uint32_t sequence, acked;
};

TEST(ReplyText, DatagramAckIsTheFormattedLine) {
  const AckCase cases[] = {
      {0, 0, 0},
      {1700000000, 3, 41},
      {UINT64_MAX, UINT32_MAX, UINT32_MAX},
      {9, 10, 4294967295u},
      {1234567890123ull, 1, 99999},
  };
  for (const AckCase &c : cases) {
    // The longest line is 20 + 1 + 10 + 4 + 10 = 45 characters, so 96 bytes leaves room for the
    // NUL.
    char formatted[96];
    snprintf(formatted, sizeof formatted, "%llu %u OK %u", static_cast<unsigned long long>(c.time),
             c.sequence, c.acked);
    char direct[kDatagramAckCapacity];
    // The writer returns a length and no terminator, so only the first length bytes are compared.
    size_t length = datagram_ack_write(direct, c.time, c.sequence, c.acked);
    EXPECT_EQ(std::string(direct, length), formatted);
    EXPECT_EQ(datagram_ack_form(c.time, c.sequence, c.acked), formatted);
  }
}

}  // namespace
