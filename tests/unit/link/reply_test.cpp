// The direct reply writers against the message values they stand for: the same
// bytes as building the value and encoding it, for every case in the tables.
#include <climits>
#include <string>
#include <vector>

#include "link/datagram.h"
#include "link/link_fixture.h"
#include "link/outbound.h"

namespace {

// The "OK" as the value route writes it.
std::string ok_by_value(int32_t src, int32_t seq, int32_t tstamp) {
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("OK"));
  value_object_set(m.get(), "type", value_new_integer(1));
  value_object_set(m.get(), "src", value_new_integer(src));
  value_object_set(m.get(), "seq", value_new_integer(seq));
  value_object_set(m.get(), "tstamp", value_new_integer(tstamp));
  return json_encode_string(m.get());
}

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
  const std::vector<std::string> keys = {"", "k", std::string(64, 'Z'), "abc\"def"};
  for (const std::string &key : keys) {
    for (const std::string &packet : packets) {
      std::string direct;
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
    char formatted[96];
    snprintf(formatted, sizeof formatted, "%llu %u OK %u", static_cast<unsigned long long>(c.time),
             c.sequence, c.acked);
    char direct[kDatagramAckCapacity];
    size_t length = datagram_ack_write(direct, c.time, c.sequence, c.acked);
    EXPECT_EQ(std::string(direct, length), formatted);
    EXPECT_EQ(datagram_ack_form(c.time, c.sequence, c.acked), formatted);
  }
}

// A paired controller's messages in one read: each answered in order, each OK
// signed with the session key and numbered by the desktop's own sequence.
TEST_F(LinkTest, OkRepliesOfOneReadArriveInOrderAndSigned) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 1));
  DeviceConnection *d = device_find(service.get(), p.key);
  ASSERT_NE(d, nullptr);
  pairing_complete(d);
  receive(p);
  int32_t first_sequence = d->next_sequence;

  std::string batch;
  for (int seq = 10; seq < 14; ++seq) {
    std::string packet = "{\"op\":\"NOTIFY\",\"type\":0,\"seq\":" + std::to_string(seq) +
                         ",\"tstamp\":1,\"event\":\"resume\"}";
    ASSERT_TRUE(frame_encode(signed_envelope(packet, d->session_key), batch));
  }
  feed(p, batch);
  // Everything the batch produced has been written by the time the read is done.
  StreamTransport *t = connection_of(p);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->output_pending(), 0u);

  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ValueRef ok = unwrap(frames[i], d->session_key);
    EXPECT_EQ(op_of(ok), "OK");
    EXPECT_EQ(value_object_int(ok.get(), "type"), 1);
    EXPECT_EQ(value_object_int(ok.get(), "src"), 10 + i);
    EXPECT_EQ(value_object_int(ok.get(), "seq"), first_sequence + i);
    EXPECT_TRUE(value_object_get(ok.get(), "tstamp"));
  }
  EXPECT_EQ(d->next_sequence, first_sequence + 4);
}

// Before pairing the OK goes out plain, in the same member order.
TEST_F(LinkTest, UnpairedOkIsThePlainPacket) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 1));
  DeviceConnection *d = device_find(service.get(), p.key);
  ASSERT_NE(d, nullptr);
  receive(p);
  int32_t sequence = d->next_sequence;
  send_ok(d, 77);
  std::string expected_prefix = "{\"op\":\"OK\", \"type\":1, \"src\":77, \"seq\":" +
                                std::to_string(sequence) + ", \"tstamp\":";
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  std::string text = json_encode_string(frames[0].get());
  EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_FALSE(value_object_get(frames[0].get(), "sig"));
}

// Outside a read (a timer, the game API) a message is written at once.
TEST_F(LinkTest, AMessageSentOutsideAReadIsWrittenAtOnce) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 1));
  DeviceConnection *d = device_find(service.get(), p.key);
  ASSERT_NE(d, nullptr);
  pairing_complete(d);
  receive(p);
  send_vibrate(d, 300);
  StreamTransport *t = connection_of(p);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->output_pending(), 0u);
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  ValueRef vib = unwrap(frames[0], d->session_key);
  EXPECT_EQ(op_of(vib), "VIB");
  EXPECT_EQ(value_object_int(vib.get(), "duration"), 300);
}

}  // namespace
