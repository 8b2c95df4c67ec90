/*
 * Drives the link service through the LinkTest fixture and checks what it writes back and which
 * connections it keeps. connect opens a simulated phone end whose key indexes the service's device
 * registry. send_json and feed push framed JSON or raw bytes into that end, and receive collects
 * the frames the service has written since the last call. device_find and device_count read the
 * registry between steps. Each test follows one path: the one-shot detail query, HELLO answered by
 * AUTH, pairing and signed traffic, CONNECT proofs, inputs that close the link, controller
 * numbering and replacement, protocol-family differences, and the output-queue bound.
 */
#include <gtest/gtest.h>

#include "link/gate.h"
#include "link/outbound.h"
#include "link_fixture.h"
#include "store/database.h"

namespace {

// Builds a raw byte string from integers, casting each to char, so a test can feed bytes that are
// not text, such as lead bytes of 0xC0.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A detail request is the only message a connection may send: it gets one descriptor frame, the
// link closes, and no device is ever registered.
TEST_F(LinkTest, DetailIsAnsweredOnceThenTheConnectionCloses) {
  PhoneEnd &p = connect();
  send_json(p, "{\"op\":\"detail\"}");
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  // The check compares the encoded text, so member order and the ", " separators must match
  // exactly, not just the values.
  std::string expected = "{\"name\":\"" + service->desktop_name +
                         "\", \"platform\":\"windows\", \"product\":\"Corvane Desktop\", \"UID\":\"" +
                         service->desktop_id + "\", \"version\":6, \"minversion\":3, \"maxversion\":6}";
  // Encodes the one received frame back to text so it can be compared with the expected string.
  EXPECT_EQ(json_encode_string(frames[0].get()), expected);
  EXPECT_TRUE(p.closed);
  EXPECT_EQ(connection_of(p), nullptr);
  EXPECT_EQ(device_count(service.get()), 0u);
}

// The hello() helper's arguments are the device identifier, the protocol family and the HELLO's
// seq, as the later checks on seq and family show.
TEST_F(LinkTest, HelloIsAnsweredWithAuthInItsMemberOrder) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 41));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  Value *auth = frames[0].get();
  // Keys are read by position rather than by name, because the test checks the order in which the
  // AUTH members were written.
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < value_object_count(auth); ++i)
    keys.push_back(value_string_chars(value_object_pair_at(auth, i)->key));
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "type", "nonce", "timestamp", "platform", "auto",
                                            "seq", "tstamp"}));
  EXPECT_EQ(op_of(frames[0]), "AUTH");
  EXPECT_EQ(value_object_int(auth, "type"), 1);
  // The nonce is sent as 64 characters.
  EXPECT_EQ(strlen(value_object_text(auth, "nonce")), 64u);
  EXPECT_EQ(value_object_text(auth, "platform"), std::string("windows"));
  EXPECT_EQ(value_object_int(auth, "auto"), 1);
  EXPECT_EQ(value_object_int(auth, "seq"), 41);  // numbering starts at the HELLO's seq

  // HELLO alone is enough to register the device under the phone's key, as the first controller,
  // with pairing pending on its timer.
  DeviceConnection *d = device_find(service.get(), p.key);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->number, 1);
  EXPECT_EQ(d->link_state, LINK_GREETED);
  EXPECT_TRUE(ev_is_active(&d->pairing_timer));
  // The name and server host come from the defaults that the fixture's hello() puts in the
  // greeting.
  EXPECT_EQ(d->device_name, "Pixel");
  EXPECT_EQ(d->server_host, "games.example.invalid");
  EXPECT_EQ(d->pairing_code.size(), 4u);
  // The hello time reads like 20121120'T'153000.
  ASSERT_EQ(d->hello_time.size(), 17u);
  // Characters 8 to 10 hold the quoted T between the date and time parts.
  EXPECT_EQ(d->hello_time.substr(8, 3), "'T'");
  // AUTH carries the same hello time the device keeps, so the phone can compute the same pairing
  // proof later.
  EXPECT_EQ(value_object_text(auth, "timestamp"), d->hello_time);
}

// Calls pairing_complete directly instead of waiting for the pairing timer.
TEST_F(LinkTest, PairingByTheTimerSendsConfirmAndRequestsInfo) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 1));
  // Discards the AUTH, so the next receive holds only what pairing sends.
  receive(p);
  DeviceConnection *d = device_find(service.get(), p.key);
  pairing_complete(d);
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(frames[0]), "CONFIRM");
  // The cookie is 64 characters and the cid is 1 for the first client.
  EXPECT_EQ(strlen(value_object_text(frames[0].get(), "cookie")), 64u);
  EXPECT_EQ(value_object_int(frames[0].get(), "cid"), 1);
  EXPECT_EQ(d->link_state, LINK_PAIRED);
  EXPECT_TRUE(d->has_flag(DEVICE_WAITING_INFO));
  EXPECT_FALSE(ev_is_active(&d->pairing_timer));
  EXPECT_EQ(service->state->notification().text, "Pixel is now connected. Click here to disconnect...");
  // Pairing stores a nonzero client id for the device identifier in the database.
  EXPECT_EQ(service->database->client_id_for_device("dev-1") != 0, true);

  // The INFO request follows 0.2 s later, signed.
  ASSERT_TRUE(d->player && ev_is_active(&d->player->info_timer));
  // Runs the info timer's callback at once instead of letting the loop wait for it.
  ev_invoke(service->loop, &d->player->info_timer, EV_TIMER);
  frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  // Reads the inner packet of the envelope with the device's session key.
  ValueRef info = unwrap(frames[0], d->session_key);
  EXPECT_EQ(op_of(info), "INFO");

  // INFO from the phone is acknowledged and clears the waiting flag.
  std::string packet = "{\"op\":\"INFO\",\"type\":0,\"seq\":7,\"tstamp\":1,\"value\":[\"joystick\"]}";
  send_json(p, signed_envelope(packet, d->session_key));
  frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  ValueRef ok = unwrap(frames[0], d->session_key);
  EXPECT_EQ(op_of(ok), "OK");
  // The OK's src echoes the seq (7) of the packet it acknowledges.
  EXPECT_EQ(value_object_int(ok.get(), "src"), 7);
  EXPECT_FALSE(d->has_flag(DEVICE_WAITING_INFO));
  ASSERT_TRUE(d->info_list);
  // The INFO value array, with its one entry, is kept on the device.
  EXPECT_EQ(value_array_count(d->info_list.get()), 1u);
}

// Pairs with family 4 so the only replies are those to the NOTIFY packets.
TEST_F(LinkTest, AfterPairingOnlyCorrectlySignedMessagesAreHandled) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 4, 1));
  DeviceConnection *d = device_find(service.get(), p.key);
  pairing_complete(d);
  receive(p);
  std::string packet = "{\"op\":\"NOTIFY\",\"type\":0,\"seq\":5,\"tstamp\":1,\"event\":\"resume\"}";
  send_json(p, packet);  // unsigned: dropped
  EXPECT_TRUE(receive(p).empty());
  // A signature made with another key is dropped just as silently as no signature.
  send_json(p, signed_envelope(packet, "not the key"));
  EXPECT_TRUE(receive(p).empty());
  send_json(p, signed_envelope(packet, d->session_key));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  ValueRef ok = unwrap(frames[0], d->session_key);
  EXPECT_EQ(op_of(ok), "OK");
  EXPECT_EQ(value_object_int(ok.get(), "src"), 5);
  // The accepted packet's seq becomes the device's last sequence.
  EXPECT_EQ(d->last_sequence, 5);
  // A sequence that goes backwards does not lower the bookkeeping.
  send_json(p, signed_envelope("{\"op\":\"NOTIFY\",\"type\":0,\"seq\":3,\"tstamp\":1}", d->session_key));
  // The signed packet with seq 3 is handled, but the stored value stays at the higher 5.
  EXPECT_EQ(d->last_sequence, 5);
}

// Family 4 here; the proof is built from the nonce, the pairing code and the hello time that AUTH
// revealed.
TEST_F(LinkTest, ConnectWithTheRightProofConfirmsAtOnceWithoutCookie) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 4, 1));
  receive(p);
  DeviceConnection *d = device_find(service.get(), p.key);
  std::string proof = pairing_proof(d->nonce, d->pairing_code, d->hello_time);
  send_json(p, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}");
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(frames[0]), "CONFIRM");
  // A proof answer carries an empty cookie; the real cookie comes only with pairing.
  EXPECT_STREQ(value_object_text(frames[0].get(), "cookie"), "");
  EXPECT_EQ(d->link_state, LINK_GREETED);  // the timer still completes pairing
  EXPECT_TRUE(ev_is_active(&d->pairing_timer));
}

// A CONNECT whose proof does not match gets BYE, and the device is removed at once.
TEST_F(LinkTest, ConnectWithAWrongProofIsRefusedAndClosed) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 1));
  receive(p);
  send_json(p, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"0000\"}");
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(frames[0]), "BYE");
  EXPECT_TRUE(p.closed);
  EXPECT_EQ(device_count(service.get()), 0u);
}

// Even a correctly signed CONNECT is refused once the device has paired, and the BYE is itself
// signed with the session key.
TEST_F(LinkTest, ConnectFromAPairedControllerGetsByeAndCloses) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 4, 1));
  DeviceConnection *d = device_find(service.get(), p.key);
  pairing_complete(d);
  std::string key = d->session_key;
  receive(p);
  send_json(p, signed_envelope("{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"x\"}", key));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(unwrap(frames[0], key)), "BYE");
  EXPECT_TRUE(p.closed);
  EXPECT_EQ(device_count(service.get()), 0u);
}

// A second HELLO from the same end reuses the device and its nonce instead of registering anew.
TEST_F(LinkTest, RepeatedHelloBeforePairingRepeatsTheSameAuth) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1", 6, 1));
  send_json(p, hello("dev-1", 6, 2));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_STREQ(value_object_text(frames[0].get(), "nonce"), value_object_text(frames[1].get(), "nonce"));
  EXPECT_EQ(device_count(service.get()), 1u);
  // A HELLO after pairing gets the same cookie again.
  DeviceConnection *d = device_find(service.get(), p.key);
  pairing_complete(d);
  receive(p);
  // After pairing, HELLO must be signed like any other packet; the answer repeats the session key
  // as the cookie.
  send_json(p, signed_envelope("{\"op\":\"HELLO\",\"type\":0,\"seq\":3,\"tstamp\":1,\"platform\":\"a\","
                               "\"did\":\"dev-1\",\"sw\":\"1\",\"srv\":\"s\"}",
                               d->session_key));
  frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(frames[0]), "CONFIRM");
  EXPECT_EQ(value_object_text(frames[0].get(), "cookie"), d->session_key);
}

// The first 10 bytes are not a whole frame: they are buffered, nothing is answered, and the
// connection stays open.
TEST_F(LinkTest, AHelloSplitOverTwoReadsIsKeptUntilComplete) {
  PhoneEnd &p = connect();
  std::string f;
  ASSERT_TRUE(frame_encode(hello("dev-1"), f));
  feed(p, f.substr(0, 10));
  EXPECT_NE(connection_of(p), nullptr);
  EXPECT_TRUE(receive(p).empty());
  feed(p, f.substr(10));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(frames[0]), "AUTH");
}

// name becomes the test's suffix; bytes are fed unchanged, framed or not.
struct ClosingCase {
  const char *name;
  std::string bytes;
};

class LinkClosing : public LinkTest, public ::testing::WithParamInterface<ClosingCase> {};

// Each case must produce no reply, close the end, and leave no connection and no device behind.
TEST_P(LinkClosing, ClosesTheConnectionWithoutAnswer) {
  PhoneEnd &p = connect();
  feed(p, GetParam().bytes);
  EXPECT_TRUE(receive(p).empty());
  EXPECT_TRUE(p.closed);
  EXPECT_EQ(connection_of(p), nullptr);
  EXPECT_EQ(device_count(service.get()), 0u);
}

std::string framed(const std::string &json) {
  std::string f;
  frame_encode(json, f);
  return f;
}

// Covers a bad length prefix, protocol 3, a non-object, unparsable JSON, a missing op, an unknown
// op, a HELLO lacking members, and unframed text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkClosing,
    ::testing::Values(ClosingCase{"length_0x2001", bytes({0xC0, 0x20, 0x01, 'x'})},
                      ClosingCase{"protocol_3", framed("{\"op\":\"HELLO\",\"proto\":\"3\"}")},
                      ClosingCase{"not_an_object", framed("[1]")},
                      ClosingCase{"not_json", framed("{nope")},
                      ClosingCase{"no_op", framed("{\"proto\":\"6\"}")},
                      ClosingCase{"unknown_op", framed("{\"op\":\"PAD\"}")},
                      ClosingCase{"hello_missing_members", framed("{\"op\":\"HELLO\",\"proto\":\"6\",\"type\":0,\"seq\":1,\"tstamp\":1}")},
                      ClosingCase{"complete_garbage", "hello there"}),
    [](const auto &info) { return std::string(info.param.name); });

// Numbers are given at HELLO: a, b and c get 1, 2 and 3. After b says BYE, the next device d takes
// 2, the lowest free number, not 4.
TEST_F(LinkTest, ControllersAreNumberedWithTheLowestFreeNumber) {
  PhoneEnd &a = connect("10.0.0.5", 40001);
  PhoneEnd &b = connect("10.0.0.6", 40002);
  PhoneEnd &c = connect("10.0.0.7", 40003);
  send_json(a, hello("a"));
  send_json(b, hello("b"));
  send_json(c, hello("c"));
  EXPECT_EQ(device_find(service.get(), a.key)->number, 1);
  EXPECT_EQ(device_find(service.get(), b.key)->number, 2);
  EXPECT_EQ(device_find(service.get(), c.key)->number, 3);
  send_json(b, "{\"op\":\"BYE\",\"type\":1,\"seq\":2,\"tstamp\":1}");
  EXPECT_EQ(device_find(service.get(), b.key), nullptr);
  // It never paired: it was never announced, so its leaving is not either.
  EXPECT_NE(service->state->notification().text, "Pixel has disconnected.");
  // Opens a fourth end after b has left, to see which number is handed out next.
  PhoneEnd &d = connect("10.0.0.8", 40004);
  send_json(d, hello("d"));
  EXPECT_EQ(device_find(service.get(), d.key)->number, 2);
}

// Pairs the first end so that it has a session that a later greeting could replace.
TEST_F(LinkTest, TheSameDeviceFromANewPortReplacesItsOldConnectionOnceItHasPaired) {
  PhoneEnd &old_end = connect("10.0.0.5", 40001);
  send_json(old_end, hello("same"));
  pairing_complete(device_find(service.get(), old_end.key));
  PhoneEnd &other = connect("10.0.0.9", 40009);
  send_json(other, hello("other"));
  PhoneEnd &new_end = connect("10.0.0.5", 40002);
  send_json(new_end, hello("same"));
  // A greeting alone closes nobody: the identifier travels in clear.
  receive(old_end);
  EXPECT_FALSE(old_end.closed);
  ASSERT_NE(device_find(service.get(), old_end.key), nullptr);
  EXPECT_EQ(device_find(service.get(), old_end.key)->link_state, LINK_PAIRED);
  // Numbers 1 (old end) and 2 (other) are taken, so the new end gets 3 for now.
  EXPECT_EQ(device_find(service.get(), new_end.key)->number, 3);

  // Only when the new end pairs is the old connection closed; the new one takes over number 1 and
  // the count stays at 2.
  pairing_complete(device_find(service.get(), new_end.key));
  receive(old_end);
  EXPECT_TRUE(old_end.closed);
  EXPECT_EQ(device_find(service.get(), old_end.key), nullptr);
  EXPECT_EQ(device_find(service.get(), new_end.key)->number, 1);
  EXPECT_EQ(device_count(service.get()), 2u);
}

// The key is built from the address and the port field as stored, which here reads 20675, not the
// 50000 passed to connect.
TEST_F(LinkTest, KeysUseThePortFieldAsStored) {
  PhoneEnd &p = connect("10.0.0.5", 50000);
  EXPECT_EQ(p.key, "10.0.0.5:20675");
}

// Pairs a family 4 controller first, whose INFO should be ignored.
TEST_F(LinkTest, FamilyFourIgnoresInfoAndFamilySixAnswersTouchWithAnEmptyFrame) {
  PhoneEnd &four = connect("10.0.0.5", 1);
  send_json(four, hello("four", 4));
  DeviceConnection *d4 = device_find(service.get(), four.key);
  pairing_complete(d4);
  receive(four);
  send_json(four, signed_envelope("{\"op\":\"INFO\",\"type\":0,\"seq\":9,\"tstamp\":1,\"value\":[\"x\"]}", d4->session_key));
  // Family 4 ignores INFO: no OK comes back and no info list is kept.
  EXPECT_TRUE(receive(four).empty());
  EXPECT_FALSE(d4->info_list);

  PhoneEnd &six = connect("10.0.0.6", 2);
  send_json(six, hello("six", 6));
  DeviceConnection *d6 = device_find(service.get(), six.key);
  pairing_complete(d6);
  receive(six);
  send_json(six, signed_envelope("{\"op\":\"TOU\",\"type\":0,\"seq\":9,\"tstamp\":1,\"event\":\"tap\",\"tid\":\"r\"}", d6->session_key));
  auto frames = receive(six);
  ASSERT_EQ(frames.size(), 1u);
  // Family 6 answers a touch with an empty JSON object, encoded as "{}".
  EXPECT_EQ(json_encode_string(frames[0].get()), "{}");
}

// A second controller is paired only to show the bound is per connection.
TEST_F(LinkTest, AnOutputQueueOverItsBoundClosesOnlyThatController) {
  PhoneEnd &slow = connect("10.0.0.5", 1);
  send_json(slow, hello("slow", 4));
  DeviceConnection *d = device_find(service.get(), slow.key);
  pairing_complete(d);
  PhoneEnd &fast = connect("10.0.0.6", 2);
  send_json(fast, hello("fast", 4));
  std::string text(4000, 'x');
  // Sends up to 200 texts of 4000 characters, stopping as soon as the slow device is marked
  // closing.
  for (int i = 0; i < 200 && !d->closing; ++i) send_speak(d, text);
  // Right after the bound is passed, the connection still exists; it is only marked closing.
  ASSERT_NE(connection_of(slow), nullptr);
  EXPECT_TRUE(d->closing);
  run_loop_once();  // the deferred close runs outside the sender
  EXPECT_EQ(device_find(service.get(), slow.key), nullptr);
  EXPECT_NE(device_find(service.get(), fast.key), nullptr);
}

}  // namespace

namespace {

// An empty srv in the greeting makes the device use the desktop's configured web host.
TEST_F(LinkTest, AGreetingWithoutAServerKeepsTheDesktopsWebHost) {
  PhoneEnd &p = connect("10.0.0.5", 41000);
  send_json(p, R"({"op":"HELLO","proto":"6","type":0,"seq":1,"tstamp":1,"platform":"web","did":"browser-1","sw":"1","srv":"","device":"Browser"})");
  DeviceConnection *d = device_find(service.get(), p.key);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->server_host, service->settings.web_host);
  PhoneEnd &q = connect("10.0.0.6", 41001);
  send_json(q, hello("phone-1"));
  // A greeting that names a server keeps that host.
  EXPECT_EQ(device_find(service.get(), q.key)->server_host, "games.example.invalid");
}

}  // namespace
