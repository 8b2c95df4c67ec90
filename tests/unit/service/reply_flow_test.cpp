// The replies of a running stream link: signed, in order, written by the end of the
// read that asked for them, and at once outside a read.
#include <string>
#include <vector>

#include "link/outbound.h"
#include "link_fixture.h"

namespace {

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
