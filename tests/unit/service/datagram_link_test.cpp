// Datagram controllers in process: the desktop's UDP socket and the phones' sockets
// are real loopback sockets; datagrams are handed to datagram_process directly and
// timers are fired by calling their handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "protocol/helpers.h"
#include "games/games.h"
#include "input/input.h"
#include "link/datagram.h"
#include "link/link.h"
#include "link/outbound.h"
#include "link_fixture.h"
#include "platform/launcher.h"
#include "platform/recording_input.h"
#include "store/database.h"
#include "value/json.h"

namespace {

int loopback_socket(sockaddr_in *bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  *bound = addr;
  return fd;
}

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
    size_t end = text.find_first_of(" \t\r\n", at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

struct UdpPhone {
  int fd = -1;
  sockaddr_in address{};
  std::string key;
};

class DatagramTest : public LinkTest {
 protected:
  bool pairing_auto() const override { return false; }

  void SetUp() override {
    LinkTest::SetUp();
    if (HasFatalFailure()) return;
    record_input_and_launches();
    sockaddr_in desktop{};
    service->link->datagram_socket.reset(loopback_socket(&desktop));
  }

  void TearDown() override {
    // The full teardown: controllers, the UDP socket and the private loop go with it.
    if (service) service_stop(std::move(service));
    for (UdpPhone &p : phones_) close(p.fd);
    LinkTest::TearDown();
  }

  UdpPhone &phone() {
    UdpPhone p;
    p.fd = loopback_socket(&p.address);
    p.key = device_key(p.address.sin_addr.s_addr, p.address.sin_port);
    phones_.push_back(p);
    return phones_.back();
  }

  void send(const UdpPhone &p, const std::string &text) {
    datagram_process(service.get(), text.data(), text.size(), p.address);
  }

  // Every datagram the desktop has sent to this phone since the last call.
  std::vector<std::string> received(const UdpPhone &p) {
    std::vector<std::string> out;
    char buffer[2048];
    for (;;) {
      ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  DeviceConnection *device(const UdpPhone &p) { return device_find(service.get(), p.key); }

  static std::string hello(const std::string &did, const std::string &name = "Pixel%207") {
    return "HELLO V3 1 " + did + " unused 2.0 srv.invalid " + name;
  }

  // A controller's signed line: digest, time, sequence, message.
  static std::string signed_line(const std::string &key, uint32_t sequence,
                                 const std::string &message) {
    std::string body = "1700000000 " + std::to_string(sequence) + " " + message;
    return digest_hex(key, body) + " " + body;
  }

  static std::string ack(uint32_t sequence) { return "1700000000 9 OK " + std::to_string(sequence); }

  // The sequence number the desktop gave a datagram (its second word after the
  // first, in plain and signed forms alike).
  static uint32_t sequence_of(const std::string &datagram) {
    return static_cast<uint32_t>(std::stoul(split(datagram).at(2)));
  }

  void fire_pairing_timer(DeviceConnection *d) {
    ASSERT_TRUE(ev_is_active(&d->pairing_timer));
    // As the loop does for a one-shot timer: stopped, then its callback runs.
    ev_timer_stop(service->loop, &d->pairing_timer);
    ev_invoke(service->loop, &d->pairing_timer, EV_TIMER);
  }

  // The desktop's one answer is the CONFIRM carrying the session key (unsigned, sequence 1,
  // controller 1), and the record is paired.
  void expect_confirmed(const UdpPhone &p, DeviceConnection *d) {
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sent[0], m, std::regex("CONFIRM \\d+ 1 ([A-Za-z0-9]{64}) 1\n")))
        << sent[0];
    EXPECT_EQ(m[1], d->session_key);
    EXPECT_EQ(d->link_state, LINK_PAIRED);
  }

  // A device the desktop knows, greeted, its AUTH acknowledged, paired by the timer.
  DeviceConnection *paired(const UdpPhone &p, const std::string &did) {
    service->database->client_record_connection(did, "Pixel 7", "127.0.0.1");
    send(p, hello(did));
    DeviceConnection *d = device(p);
    EXPECT_NE(d, nullptr);
    if (!d) return nullptr;
    send(p, ack(0));
    fire_pairing_timer(d);
    send(p, ack(1));
    EXPECT_EQ(d->link_state, LINK_PAIRED);
    EXPECT_TRUE(d->pending.empty());
    received(p);
    return d;
  }


 private:
  std::deque<UdpPhone> phones_;
};

TEST_F(DatagramTest, HelloFromANewAddressIsAnsweredWithOneAuth) {
  UdpPhone &p = phone();
  uint64_t before = static_cast<uint64_t>(time(nullptr));
  send(p, hello("did-1"));
  uint64_t after = static_cast<uint64_t>(time(nullptr));

  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sent[0], m,
                               std::regex("AUTH (\\d+) 0 ([A-Za-z0-9]{64}) (\\d{8}'T'\\d{6})\n")))
      << sent[0];
  uint64_t stamp = std::stoull(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  DeviceConnection *d = device(p);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(m[2], d->nonce);
  EXPECT_EQ(m[3], d->hello_time);
  EXPECT_EQ(d->protocol, 3);
  EXPECT_EQ(d->link_state, LINK_GREETED);
  EXPECT_EQ(d->number, 1);
  EXPECT_EQ(d->device_id, "did-1");
  EXPECT_EQ(d->device_name, "Pixel 7");
  EXPECT_EQ(d->software_version, "2.0");
  EXPECT_EQ(d->server_host, "srv.invalid");
  EXPECT_EQ(d->app_name, "corvane");
  EXPECT_EQ(d->pairing_code.size(), 4u);
  EXPECT_EQ(d->next_sequence, 1);
  EXPECT_EQ(d->pending.size(), 1u);  // AUTH waits for its acknowledgement
  EXPECT_TRUE(ev_is_active(&d->ping_timer));
  EXPECT_TRUE(ev_is_active(&d->resend_timer));
}

TEST_F(DatagramTest, RepeatedGreetingsAndUnansweredMessagesKeepTheWaitingListBounded) {
  // A flood of greetings from one address: each is answered by an AUTH that waits.
  UdpPhone &p = phone();
  for (int i = 0; i < 200; ++i) send(p, hello("flood"));
  DeviceConnection *d = device(p);
  ASSERT_NE(d, nullptr);
  EXPECT_LE(d->pending.size(), kDatagramPendingLimit);

  // A paired phone that stops acknowledging: the one in flight stays, the newest wait.
  UdpPhone &q = phone();
  DeviceConnection *e = paired(q, "quiet");
  received(q);
  for (int i = 0; i < 100; ++i) send_beep(e, 1);
  ASSERT_EQ(e->pending.size(), kDatagramPendingLimit);
  int32_t in_flight = e->pending.front().sequence;
  send_beep(e, 1);
  EXPECT_EQ(e->pending.size(), kDatagramPendingLimit);
  EXPECT_EQ(e->pending.front().sequence, in_flight);
  EXPECT_EQ(e->pending.back().sequence, e->next_sequence - 1);
}

TEST_F(DatagramTest, MalformedGreetingsLeaveNoControllerBehind) {
  struct {
    std::string line;
    std::string answer;  // first word of the one datagram sent back, or "" for none
  } cases[] = {
      {"HELLO V3 1 did x 2.0 srv", ""},              // 7 words
      {"HELLO V3 1 did x 2.0 srv name extra", ""},   // 9 words
      {"HELLO V2 1 did x 2.0 srv name", ""},
      {"hello V3 1 did x 2.0 srv name", ""},         // not a command: an unsigned message
      {"HELLO V3", "BYE"},                           // too short: refused
      {"HELLO V4 1 did x 2.0 srv name", "BYE"},      // that protocol needs a stream connection
      {"CONNECT 1 2 proof x", "BYE"},                // nothing to prove yet
      {"BYE", ""},
      {"1 2 OK 0", ""},
      {"   ", ""},
  };
  for (auto &c : cases) {
    UdpPhone &p = phone();
    send(p, c.line);
    auto sent = received(p);
    if (c.answer.empty()) {
      EXPECT_TRUE(sent.empty()) << c.line;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.line;
      EXPECT_TRUE(std::regex_match(sent[0], std::regex(c.answer + " \\d+ 0\n"))) << sent[0];
    }
    EXPECT_EQ(device_count(service.get()), 0u) << c.line;
    EXPECT_TRUE(service->link->devices.unlisted.empty()) << c.line;
  }
}

TEST_F(DatagramTest, AKnownDeviceIsConfirmedByThePairingTimer) {
  service->database->client_record_connection("known", "Pixel 7", "127.0.0.1");
  UdpPhone &p = phone();
  send(p, hello("known"));
  DeviceConnection *d = device(p);
  ASSERT_NE(d, nullptr);
  for (const WindowCommand &c : service->state->window_take()) {
    EXPECT_NE(c.id, WINDOW_PAIRING_CODE);  // no code to show
    if (c.id == WINDOW_CLOSE_PAIRING) {
      EXPECT_EQ(c.device, d->key);  // nobody else's prompt
    }
  }
  received(p);
  send(p, ack(0));
  EXPECT_TRUE(d->pending.empty());
  EXPECT_FALSE(ev_is_active(&d->resend_timer));

  fire_pairing_timer(d);
  expect_confirmed(p, d);
  EXPECT_FALSE(ev_is_active(&d->pairing_timer));
  EXPECT_EQ(service->state->notification().text,
            "Pixel 7 is now connected. Click here to disconnect...");
}

TEST_F(DatagramTest, TheConfirmationWaitsBehindAnUnacknowledgedAuth) {
  service->database->client_record_connection("known", "Pixel 7", "127.0.0.1");
  UdpPhone &p = phone();
  send(p, hello("known"));
  DeviceConnection *d = device(p);
  received(p);
  fire_pairing_timer(d);
  EXPECT_TRUE(received(p).empty());
  ASSERT_EQ(d->pending.size(), 2u);

  send(p, ack(0));
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("CONFIRM ", 0), 0u);
  EXPECT_EQ(sequence_of(sent[0]), 1u);
}

TEST_F(DatagramTest, ANewDeviceIsShownTheCodeAndPairsWhenItProvesIt) {
  UdpPhone &p = phone();
  send(p, hello("new-phone"));
  DeviceConnection *d = device(p);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(ev_is_active(&d->pairing_timer));  // only the code pairs it
  auto posted = without_phone_lists(service->state->window_take());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_PAIRING_CODE);
  EXPECT_EQ(posted[0].param, std::stoi(d->pairing_code));
  EXPECT_EQ(posted[0].text, "Pixel 7");
  send(p, ack(0));
  received(p);

  send(p, "CONNECT 1700000000 2 " + pairing_proof(d->nonce, d->pairing_code, d->hello_time) + " x");
  expect_confirmed(p, d);
  EXPECT_EQ(d->last_sequence, 2);
  EXPECT_NE(service->database->client_id_for_device("new-phone"), 0u);
}

TEST_F(DatagramTest, AKnownDeviceProvingTheCodeEarlyIsConfirmedTwice) {
  service->database->client_record_connection("known", "Pixel 7", "127.0.0.1");
  UdpPhone &p = phone();
  send(p, hello("known"));
  DeviceConnection *d = device(p);
  send(p, ack(0));
  received(p);
  send(p, "CONNECT 1 2 " + pairing_proof(d->nonce, d->pairing_code, d->hello_time) + " x");
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  // No session key yet: only the number follows the header.
  EXPECT_TRUE(std::regex_match(sent[0], std::regex("CONFIRM \\d+ 1  1\n"))) << sent[0];
  EXPECT_EQ(d->link_state, LINK_GREETED);
  send(p, ack(1));
  fire_pairing_timer(d);
  sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::regex_match(sent[0], std::regex("CONFIRM \\d+ 2 [A-Za-z0-9]{64} 1\n")));
}

TEST_F(DatagramTest, ABadProofIsRefusedAndCounted) {
  struct {
    const char *what;
    std::function<std::string(DeviceConnection *)> line;
  } cases[] = {
      {"wrong proof", [](DeviceConnection *) { return std::string("CONNECT 1 2 0123 x"); }},
      {"four words",
       [](DeviceConnection *d) {
         return "CONNECT 1 2 " + pairing_proof(d->nonce, d->pairing_code, d->hello_time);
       }},
      {"upper-case proof",
       [](DeviceConnection *d) {
         std::string proof = pairing_proof(d->nonce, d->pairing_code, d->hello_time);
         for (char &c : proof) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
         return "CONNECT 1 2 " + proof + " x";
       }},
  };
  size_t failures = 0;
  for (auto &c : cases) {
    UdpPhone &p = phone();
    send(p, hello("guess-" + std::to_string(&c - cases)));
    DeviceConnection *d = device(p);
    ASSERT_NE(d, nullptr);
    received(p);
    send(p, c.line(d));
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_TRUE(std::regex_match(sent[0], std::regex("BYE \\d+ 1\n"))) << sent[0];
    EXPECT_EQ(device(p), nullptr) << c.what;
    // A malformed CONNECT is refused without being counted as a guess.
    if (std::string(c.what) != "four words") ++failures;
    EXPECT_EQ(service->link->pairing_guard.failures.size(), failures) << c.what;
  }
}

TEST_F(DatagramTest, WrongProofsOverEitherTransportLockThatAddressOnly) {
  for (int i = 0; i < kPairingFailureLimit; ++i) {
    UdpPhone &p = phone();
    send(p, hello("guess-" + std::to_string(i)));
    send(p, "CONNECT 1 2 0000000000000000000000000000000000000000 x");
    EXPECT_EQ(device(p), nullptr);
  }
  // The right code from the same address now fails on the stream transport too.
  PhoneEnd &s = connect("127.0.0.1", 40001);
  send_json(s, LinkTest::hello("honest"));
  receive(s);
  DeviceConnection *sd = device_find(service.get(), s.key);
  ASSERT_NE(sd, nullptr);
  std::string proof = pairing_proof(sd->nonce, sd->pairing_code, sd->hello_time);
  send_json(s, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}");
  auto frames = receive(s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(op_of(frames.back()), "BYE");

  // And on the datagram transport.
  UdpPhone &p = phone();
  send(p, hello("honest-too"));
  DeviceConnection *d = device(p);
  send(p, "CONNECT 1 2 " + pairing_proof(d->nonce, d->pairing_code, d->hello_time) + " x");
  EXPECT_EQ(device(p), nullptr);
  EXPECT_EQ(service->database->client_id_for_device("honest-too"), 0u);

  // A phone at another address still pairs with its code.
  PhoneEnd &other = connect("10.0.0.9", 40002);
  send_json(other, LinkTest::hello("elsewhere"));
  receive(other);
  DeviceConnection *od = device_find(service.get(), other.key);
  ASSERT_NE(od, nullptr);
  proof = pairing_proof(od->nonce, od->pairing_code, od->hello_time);
  send_json(other, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}");
  EXPECT_EQ(od->link_state, LINK_PAIRED);
}

TEST_F(DatagramTest, ControllersTakeTheLowestFreeNumber) {
  UdpPhone &a = phone();
  UdpPhone &b = phone();
  send(a, hello("phone-a"));
  send(b, hello("phone-b"));
  EXPECT_EQ(device(a)->number, 1);
  EXPECT_EQ(device(b)->number, 2);
  device_destroy(device(a));
  UdpPhone &c = phone();
  send(c, hello("phone-c"));
  EXPECT_EQ(device(c)->number, 1);
  EXPECT_EQ(device(b)->number, 2);
}

TEST_F(DatagramTest, TheSameDeviceFromANewPortReplacesItsOldConnectionOnceItHasPaired) {
  UdpPhone &first = phone();
  UdpPhone &other = phone();
  paired(first, "same-phone");
  send(other, hello("someone-else"));
  UdpPhone &again = phone();
  send(again, hello("same-phone"));
  // One datagram with a copied identifier closes nobody.
  ASSERT_NE(device(first), nullptr);
  EXPECT_EQ(device(first)->link_state, LINK_PAIRED);
  ASSERT_NE(device(again), nullptr);
  EXPECT_EQ(device(again)->link_state, LINK_GREETED);
  pairing_complete(device(again));
  EXPECT_EQ(device(first), nullptr);
  ASSERT_NE(device(again), nullptr);
  EXPECT_EQ(device(again)->number, 1);
  ASSERT_NE(device(other), nullptr);
  EXPECT_EQ(device_count(service.get()), 2u);
}

TEST_F(DatagramTest, RepeatedHellosRepeatAuthOrConfirmation) {
  UdpPhone &p = phone();
  send(p, hello("new-phone"));
  DeviceConnection *d = device(p);
  send(p, ack(0));
  std::string nonce = d->nonce, code = d->pairing_code;
  received(p);
  send(p, hello("new-phone"));
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(split(sent[0]).at(3), nonce);
  EXPECT_EQ(d->pairing_code, code);
  EXPECT_EQ(without_phone_lists(service->state->window_take()).size(), 1u);  // the code was shown once

  UdpPhone &q = phone();
  DeviceConnection *e = paired(q, "known");
  send(q, hello("known"));
  sent = received(q);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(split(sent[0]).at(0), "CONFIRM");
  EXPECT_EQ(split(sent[0]).at(3), e->session_key);
}

TEST_F(DatagramTest, SignedCommandsNeedTheSessionKeyAndAPairedLink) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "paired");
  UdpPhone &q = phone();
  send(q, hello("greeted"));
  DeviceConnection *g = device(q);
  received(q);

  struct {
    UdpPhone *phone;
    std::string key;
  } dropped[] = {
      {&p, std::string(64, 'x')},  // another key
      {&p, ""},                    // no key
      {&q, ""},                    // before pairing the key is empty: anyone could sign
  };
  for (auto &c : dropped) {
    send(*c.phone, signed_line(c.key, 40, "KEY hello"));
    send(*c.phone, signed_line(c.key, 41, "BYE"));
    EXPECT_TRUE(received(*c.phone).empty());
  }
  EXPECT_EQ(d->last_sequence, 0);
  EXPECT_EQ(d->link_state, LINK_PAIRED);
  EXPECT_EQ(g->link_state, LINK_GREETED);

  send(p, signed_line(d->session_key, 40, "KEY hello"));
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::regex_match(sent[0], std::regex("\\d+ 2 OK 40"))) << sent[0];
  EXPECT_EQ(d->last_sequence, 40);
  // An older number is accepted but does not move the highest one back.
  send(p, signed_line(d->session_key, 39, "KEY again"));
  EXPECT_EQ(received(p).size(), 1u);
  EXPECT_EQ(d->last_sequence, 40);
}

TEST_F(DatagramTest, ARepeatedPushRunsOnceAndIsAcknowledgedEachTime) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "pusher");
  const std::string push = "PUSH game-1 URL http://games.invalid/play";
  struct {
    uint32_t sequence;
    std::string message;
    size_t launches;  // after this line
  } lines[] = {
      {5, push, 1},
      {5, push, 1},  // the same datagram again
      {4, push, 1},  // an older one
      {6, "PUSH game-1 URL", 1},  // short: acknowledged, not run
      {7, "PUSH game-2 URL http://games.invalid/other firefox", 2},
  };
  for (auto &l : lines) {
    // The second game as if a second later: a controller starts one game a second.
    if (l.sequence == 7) service->games->launch_pacer.last.clear();
    send(p, signed_line(d->session_key, l.sequence, l.message));
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u) << l.message;
    EXPECT_EQ(split(sent[0]).at(3), std::to_string(l.sequence));
    EXPECT_EQ(launcher->records.size(), l.launches) << l.sequence << " " << l.message;
  }
  ASSERT_FALSE(launcher->records.empty());
  EXPECT_NE(launcher->records[0].address.find("games.invalid"), std::string::npos);
  EXPECT_EQ(games_active_game(service.get()), "game-2");
}

TEST_F(DatagramTest, MouseCommandsMoveThePointerAndAreAcknowledged) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "mouse");
  struct {
    uint32_t sequence;
    std::string message;
    bool acknowledged;
    std::vector<uint32_t> flags;  // mouse events injected by this line
  } lines[] = {
      {2, "MOU but left", true, {0x2, 0x4}},
      {2, "MOU but left", true, {}},  // a repeat clicks no more
      {3, "MOU but right", true, {0x8, 0x10}},
      {4, "MOU drag 3 4", true, {0x3}},
      {5, "MOU drag 1 1", true, {0x1}},
      {6, "MOU mot", true, {}},
      {7, "MOU mot", true, {}},
      {8, "MOU mot", true, {}},
      {9, "MOU mot", true, {}},
      {10, "MOU mot", true, {0x4}},  // the fifth motion ends the drag
      {11, "MOU drag 2 2", true, {0x3}},
      {12, "MOU end", true, {0x4}},
      {13, "MOU end", true, {}},
      {14, "MOU other", true, {}},
      {15, "MOU", false, {}},
      {16, "MOU a b c d", false, {}},
  };
  for (auto &l : lines) {
    input->clear();
    send(p, signed_line(d->session_key, l.sequence, l.message));
    auto sent = received(p);
    EXPECT_EQ(sent.size(), l.acknowledged ? 1u : 0u) << l.sequence << " " << l.message;
    std::vector<uint32_t> flags;
    for (const MouseEvent &e : input->mice()) flags.push_back(e.flags);
    EXPECT_EQ(flags, l.flags) << l.sequence << " " << l.message;
  }
  // A move walks the pointer in absolute steps.
  input->clear();
  send(p, signed_line(d->session_key, 20, "MOU mot 40 -40"));
  EXPECT_EQ(received(p).size(), 1u);
  ASSERT_FALSE(input->mice().empty());
  EXPECT_EQ(input->mice()[0].flags, 0x8001u);
}

TEST_F(DatagramTest, PadAndKeyCommands) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "pad");
  // Without a binding profile the mapping engine reports nothing handled.
  send(p, signed_line(d->session_key, 2, "PAD fire pressed"));
  EXPECT_TRUE(received(p).empty());

  const char *profile = R"({"keybindings":{"fire":{"key":"space"}}})";
  Value *parsed = nullptr;
  ASSERT_EQ(json_parse(profile, strlen(profile), &parsed), 0);
  d->input.profile.reset(parsed);
  profile_apply(service.get(), d, nullptr, 0);

  struct {
    uint32_t sequence;
    std::string message;
    bool acknowledged;
    size_t keys;  // key events injected by this line
  } lines[] = {
      {3, "PAD fire pressed", true, 1},
      {3, "PAD fire pressed", true, 0},  // handed on again; the engine injects no duplicate
      {4, "PAD fire released", true, 1},
      {5, "PAD unbound pressed", true, 0},
      {6, "PAD fire pressed extra", true, 0},  // other word counts: acknowledged only
      {6, "PAD", true, 0},
      {7, "KEY hello", true, 0},
      {8, "KEY two words", true, 0},
      {9, "NOPE x", false, 0},
  };
  for (auto &l : lines) {
    input->clear();
    send(p, signed_line(d->session_key, l.sequence, l.message));
    auto sent = received(p);
    EXPECT_EQ(sent.size(), l.acknowledged ? 1u : 0u) << l.message;
    EXPECT_EQ(input->keys().size(), l.keys) << l.message;
  }
  input->clear();
  send(p, signed_line(d->session_key, 10, "PAD fire|other pressed"));
  ASSERT_EQ(input->keys().size(), 1u);
  EXPECT_EQ(input->keys()[0].vk, 0x20);
  EXPECT_EQ(input->keys()[0].flags, 0u);
}

TEST_F(DatagramTest, ByeMarksTheControllerClosingUntilItsPingsRunOut) {
  struct {
    const char *what;
    bool signed_bye;
  } cases[] = {{"plain", false}, {"signed", true}};
  for (auto &c : cases) {
    UdpPhone &p = phone();
    DeviceConnection *d = paired(p, std::string("bye-") + c.what);
    send(p, c.signed_bye ? signed_line(d->session_key, 3, "BYE") : "BYE");
    EXPECT_TRUE(received(p).empty()) << c.what;
    ASSERT_EQ(device(p), d);
    EXPECT_EQ(d->link_state, LINK_CLOSING);
    // Greetings are ignored now, and traffic does not keep it alive.
    send(p, hello(d->device_id));
    EXPECT_TRUE(received(p).empty());
    for (int i = 0; i < kDatagramMissedPingLimit; ++i) {
      EXPECT_TRUE(datagram_ping_tick(d));
      send(p, ack(99));
    }
    EXPECT_FALSE(datagram_ping_tick(d));
    EXPECT_EQ(device(p), nullptr) << c.what;
  }
}

TEST_F(DatagramTest, ThreeUnansweredPingsThenTheControllerIsGone) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "quiet");
  // A valid message starts the count again; garbage and stray acknowledgements do not.
  EXPECT_TRUE(datagram_ping_tick(d));
  EXPECT_TRUE(datagram_ping_tick(d));
  send(p, "NONSENSE 1 2 3");
  send(p, ack(12345));
  EXPECT_EQ(d->missed_pings, 2);
  send(p, signed_line(d->session_key, 40, "KEY a"));
  EXPECT_EQ(d->missed_pings, 0);
  received(p);

  for (int i = 0; i < kDatagramMissedPingLimit; ++i) {
    EXPECT_TRUE(datagram_ping_tick(d));
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u);
    // A paired controller's pings are signed.
    DatagramWords w;
    ASSERT_TRUE(datagram_parse(sent[0], w));
    EXPECT_EQ(w.word[3], "PING");
    EXPECT_TRUE(datagram_signature_valid(w, d->session_key));
  }
  EXPECT_FALSE(datagram_ping_tick(d));
  EXPECT_EQ(device(p), nullptr);
  EXPECT_EQ(device_count(service.get()), 0u);
  EXPECT_TRUE(received(p).empty());
}

// A phone waiting on its pairing request is pinged but not dropped for silence: its
// user may take up to the request's limit to type the code. (Three unanswered pings
// used to drop it after 20 s.)
// A known phone that says BYE before its pairing timer fires stays unpaired: the
// timer used to undo the BYE with a CONFIRM and "is now connected".
TEST_F(DatagramTest, AByeBeforeThePairingTimerCancelsThePairing) {
  UdpPhone &p = phone();
  service->database->client_record_connection("leaving", "Pixel 7", "127.0.0.1");
  send(p, hello("leaving"));
  DeviceConnection *d = device(p);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(ev_is_active(&d->pairing_timer));
  send(p, "BYE");
  received(p);
  service->state->window_take();
  EXPECT_FALSE(ev_is_active(&d->pairing_timer));
  // Its callback run anyway, as when the timer was due in the same loop iteration.
  ev_timer_stop(service->loop, &d->pairing_timer);
  ev_invoke(service->loop, &d->pairing_timer, EV_TIMER);
  EXPECT_NE(d->link_state, LINK_PAIRED);
  EXPECT_TRUE(d->session_key.empty());
  for (const std::string &datagram : received(p)) EXPECT_EQ(datagram.find("CONFIRM"), std::string::npos);
  EXPECT_EQ(service->state->notification().text.find("is now connected"), std::string::npos);
}

TEST_F(DatagramTest, APhoneWaitingForItsCodeIsNotDroppedBySilence) {
  UdpPhone &p = phone();
  send(p, hello("typing"));
  DeviceConnection *d = device(p);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->link_state, LINK_GREETED);
  received(p);
  // Well past three silent periods (the limit of a paired phone).
  for (int i = 0; i < 10 * kDatagramMissedPingLimit; ++i) ASSERT_TRUE(datagram_ping_tick(d));
  ASSERT_EQ(device(p), d);
  // Its code still pairs it.
  send(p, "CONNECT 1700000000 2 " + pairing_proof(d->nonce, d->pairing_code, d->hello_time) + " x");
  EXPECT_EQ(d->link_state, LINK_PAIRED);
}

TEST_F(DatagramTest, AnUnacknowledgedVibrationIsSentSixTimesAndTheNextWaits) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "vib");
  d->flags |= DEVICE_PAD_SHOWN;
  send_vibrate(d, 100);
  send_vibrate(d, 200);
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  const std::string first = sent[0];
  DatagramWords w;
  ASSERT_TRUE(datagram_parse(first, w));
  ASSERT_EQ(w.count, 5u);
  EXPECT_EQ(w.word[3], "VIB");
  EXPECT_EQ(w.word[4], "100");
  EXPECT_TRUE(datagram_signature_valid(w, d->session_key));
  ASSERT_EQ(d->pending.size(), 2u);

  for (int i = 0; i < kDatagramResendLimit; ++i) {
    datagram_resend_tick(d);
    EXPECT_EQ(received(p), std::vector<std::string>{first}) << "resend " << i + 1;
  }
  datagram_resend_tick(d);  // given up: the second goes out
  sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(datagram_parse(sent[0], w));
  EXPECT_EQ(w.word[3], "VIB");
  EXPECT_EQ(w.word[4], "200");
  EXPECT_EQ(sequence_of(sent[0]), sequence_of(first) + 1);
  ASSERT_EQ(d->pending.size(), 1u);

  send(p, ack(sequence_of(sent[0])));
  EXPECT_TRUE(d->pending.empty());
  EXPECT_FALSE(ev_is_active(&d->resend_timer));
  EXPECT_TRUE(received(p).empty());

  // Not paired: nothing is sent.
  d->link_state = LINK_GREETED;
  send_vibrate(d, 100);
  send_beep(d, 100);
  EXPECT_TRUE(d->pending.empty());
  EXPECT_TRUE(received(p).empty());
}

// A quiet phone that answers every PING stays; an acknowledgement of another number
// does not count as an answer.
TEST_F(DatagramTest, APhoneThatAnswersItsPingsStays) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "answers");
  received(p);
  for (int i = 0; i < 3 * kDatagramMissedPingLimit; ++i) {
    ASSERT_TRUE(datagram_ping_tick(d)) << "ping " << i;
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u);
    send(p, ack(sequence_of(sent[0])));
    EXPECT_EQ(d->missed_pings, 0) << "ping " << i;
  }
  EXPECT_EQ(device(p), d);

  for (int i = 0; i < kDatagramMissedPingLimit; ++i) {
    ASSERT_TRUE(datagram_ping_tick(d));
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u);
    send(p, ack(sequence_of(sent[0]) + 1000));
  }
  EXPECT_EQ(d->missed_pings, kDatagramMissedPingLimit);
  EXPECT_FALSE(datagram_ping_tick(d));
  EXPECT_EQ(device(p), nullptr);
}

TEST_F(DatagramTest, ThePingWaitsUntilThePhoneHasBeenQuietForAWholeInterval) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "pinged");
  ev_timer *timer = &d->ping_timer;
  ASSERT_TRUE(ev_is_active(timer));
  // A valid datagram now: the timer firing early only waits out the rest of the interval.
  ev_now_update(service->loop);
  send(p, signed_line(d->session_key, 2, "PAD fire released"));
  received(p);
  d->missed_pings = 1;
  send(p, signed_line(d->session_key, 3, "PAD fire released"));
  EXPECT_EQ(d->missed_pings, 0);
  d->heard_at -= 1.0;  // heard a second ago
  ev_invoke(service->loop, timer, EV_TIMER);
  EXPECT_TRUE(received(p).empty());
  ASSERT_TRUE(ev_is_active(timer));
  EXPECT_NEAR(ev_timer_remaining(service->loop, timer), kDatagramPingInterval - 1.0, 0.5);

  // Quiet for a whole interval: one PING, and the next a full interval later.
  d->heard_at -= kDatagramPingInterval;
  ev_invoke(service->loop, timer, EV_TIMER);
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(split(sent[0]).at(3), "PING");
  EXPECT_EQ(d->missed_pings, 1);
  ASSERT_TRUE(ev_is_active(timer));
  EXPECT_NEAR(ev_timer_remaining(service->loop, timer), kDatagramPingInterval, 0.5);

  // Garbage is not hearing from the phone.
  send(p, "NONSENSE 1 2 3");
  ev_invoke(service->loop, timer, EV_TIMER);
  EXPECT_EQ(received(p).size(), 1u);
  EXPECT_EQ(d->missed_pings, 2);
}

TEST_F(DatagramTest, AnAcknowledgementSendsTheNextWaitingMessage) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "acks");
  send_beep(d, 1);
  send_beep(d, 2);
  send_beep(d, 3);
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  uint32_t first = sequence_of(sent[0]);

  // Unknown numbers and malformed acknowledgements change nothing.
  for (const std::string &line : {ack(first + 10), ack(first - 1), "1 2 OK " + std::to_string(first) + " x"}) {
    send(p, line);
    EXPECT_EQ(d->pending.size(), 3u) << line;
    EXPECT_TRUE(received(p).empty()) << line;
  }
  datagram_resend_tick(d);
  EXPECT_EQ(d->pending.front().retries, 1);
  received(p);

  send(p, ack(first));
  sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sequence_of(sent[0]), first + 1);
  EXPECT_EQ(split(sent[0]).at(4), "2");
  EXPECT_EQ(d->pending.front().retries, 0);
  // The last one waiting can be acknowledged out of turn; the one in flight is
  // sent again.
  send(p, ack(first + 2));
  sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sequence_of(sent[0]), first + 1);
  EXPECT_EQ(d->pending.size(), 1u);
}

TEST_F(DatagramTest, TheSendLayerMapsMessageValuesToDatagramTexts) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "values");
  device_send_ack(d, 77);
  auto sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::regex_match(sent[0], std::regex("\\d+ \\d+ OK 77")));

  int32_t before = d->next_sequence;
  ValueRef speak(value_new_object());
  value_object_set(speak.get(), "op", value_new_string("SPEAK"));
  device_send_signed(d, speak.get());
  EXPECT_TRUE(received(p).empty());  // datagram phones have no such message
  EXPECT_EQ(d->next_sequence, before);

  ValueRef confirm(value_new_object());
  value_object_set(confirm.get(), "op", value_new_string("CONFIRM"));
  value_object_set(confirm.get(), "type", value_new_integer(1));
  value_object_set(confirm.get(), "cookie", value_new_string(d->session_key.c_str()));
  value_object_set(confirm.get(), "cid", value_new_integer(d->number));
  device_send(d, confirm.get());
  sent = received(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "CONFIRM " + split(sent[0]).at(1) + " " + std::to_string(before) + " " +
                         d->session_key + " 1\n");
  EXPECT_EQ(d->pending.size(), 1u);
}

}  // namespace

namespace {

TEST_F(DatagramTest, ASignedDatagramActsOnceHoweverOftenItIsSent) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "replayed");
  received(p);
  std::string line = signed_line(d->session_key, 50, "MOU mot 40 30");
  send(p, line);
  size_t moves = input->mice().size();
  ASSERT_GT(moves, 0u);
  EXPECT_EQ(received(p).size(), 1u);  // acknowledged
  // The same bytes again: acknowledged again (the phone may have lost the first
  // acknowledgement) but the pointer does not move.
  for (int i = 0; i < 3; ++i) {
    send(p, line);
    auto sent = received(p);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(" OK 50"), std::string::npos) << sent[0];
  }
  EXPECT_EQ(input->mice().size(), moves);
  // A late number inside the window still acts once; one below the window never.
  send(p, signed_line(d->session_key, 200, "MOU mot 1 1"));
  size_t after = input->mice().size();
  send(p, signed_line(d->session_key, 190, "MOU mot 1 1"));
  EXPECT_GT(input->mice().size(), after);
  after = input->mice().size();
  send(p, signed_line(d->session_key, 190, "MOU mot 1 1"));
  send(p, signed_line(d->session_key, 100, "MOU mot 1 1"));
  send(p, signed_line(d->session_key, 0, "MOU mot 1 1"));
  EXPECT_EQ(input->mice().size(), after);
}

TEST(DatagramReplay, TheWindowTable) {
  DeviceConnection d;
  struct {
    uint32_t sequence;
    ReplayVerdict expected;
  } steps[] = {
      {0, ReplayVerdict::Stale}, {5, ReplayVerdict::Fresh},  {5, ReplayVerdict::Repeat},
      {3, ReplayVerdict::Fresh}, {3, ReplayVerdict::Repeat}, {70, ReplayVerdict::Fresh},
      {6, ReplayVerdict::Stale}, {7, ReplayVerdict::Fresh},  {7, ReplayVerdict::Repeat},
      {5000, ReplayVerdict::Fresh}, {4999, ReplayVerdict::Fresh}, {70, ReplayVerdict::Stale},
  };
  for (auto &s : steps)
    EXPECT_EQ(datagram_replay_check(&d, s.sequence), s.expected) << s.sequence;
}

TEST_F(DatagramTest, AnAddressThatNeverAnswersGetsAtMostThreeTimesItsBytes) {
  UdpPhone &forged = phone();
  std::string greeting = hello("forged-source");
  send(forged, greeting);
  DeviceConnection *d = device(forged);
  ASSERT_NE(d, nullptr);
  // Everything the desktop would send it over the next half minute: AUTH resends,
  // pings.
  for (int i = 0; i < 6; ++i) datagram_resend_tick(d);
  for (int i = 0; i < 3 && device(forged); ++i) datagram_ping_tick(d);
  size_t bytes = 0;
  for (auto &datagram : received(forged)) bytes += datagram.size();
  EXPECT_GT(bytes, 0u);
  EXPECT_LE(bytes, kDatagramReflectionFactor * greeting.size());
}

// A flood of greetings reaches the front end at a bounded pace: a second's prompts at
// once, the rest (of phones still waiting) a second later.
TEST_F(DatagramTest, PairingPromptsBeyondASecondsShareFollowASecondLater) {
  service->state->window_take();
  std::vector<UdpPhone *> phones;
  for (int i = 0; i < kPromptsPerSecond + 4; ++i) {
    phones.push_back(&phone());
    send(*phones.back(), hello("many-" + std::to_string(i), "Many" + std::to_string(i)));
  }
  auto prompts = [&] {
    std::vector<std::string> names;
    for (WindowCommand &c : service->state->window_take())
      if (c.id == WINDOW_PAIRING_CODE) names.push_back(c.text);
    return names;
  };
  std::vector<std::string> now = prompts();
  ASSERT_EQ(now.size(), static_cast<size_t>(kPromptsPerSecond));
  EXPECT_EQ(now.front(), "Many0");
  // One of the waiting phones leaves before its prompt is due: it is skipped.
  send(*phones[kPromptsPerSecond], "BYE");
  ASSERT_TRUE(ev_is_active(&service->link->devices.prompt_timer));
  ev_timer_stop(service->loop, &service->link->devices.prompt_timer);
  ev_now_update(service->loop);
  service->link->devices.prompt_second -= 1.0;  // the second is over
  ev_invoke(service->loop, &service->link->devices.prompt_timer, EV_TIMER);
  std::vector<std::string> later = prompts();
  std::vector<std::string> expected;
  for (int i = kPromptsPerSecond + 1; i < kPromptsPerSecond + 4; ++i) expected.push_back("Many" + std::to_string(i));
  EXPECT_EQ(later, expected);
}

// Three new phones greeting at once each get their own request: their own code,
// shown with their name. (One waiting slot used to leave all but one without a code.)
TEST_F(DatagramTest, EveryPhoneGreetingAtOnceGetsItsOwnPairingPrompt) {
  service->state->window_take();
  std::vector<UdpPhone *> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(&phone());
    send(*phones.back(), hello("flood-" + std::to_string(i), "Flood" + std::to_string(i)));
  }
  std::vector<WindowCommand> prompts;
  for (WindowCommand &c : service->state->window_take())
    if (c.id == WINDOW_PAIRING_CODE) prompts.push_back(c);
  ASSERT_EQ(prompts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    DeviceConnection *d = device(*phones[i]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(prompts[i].text, "Flood" + std::to_string(i));
    EXPECT_EQ(prompts[i].device, d->key);
    EXPECT_EQ(prompts[i].param, std::stoi(d->pairing_code));
  }
}

}  // namespace

namespace {

TEST_F(DatagramTest, ADragIsReleasedWhenASilentPhoneIsDropped) {
  UdpPhone &p = phone();
  DeviceConnection *d = paired(p, "dragger");
  send(p, signed_line(d->session_key, 60, "MOU drag 3 4"));
  auto mice = input->mice();
  ASSERT_FALSE(mice.empty());
  ASSERT_TRUE(mice.back().flags & MOUSE_LEFTDOWN);
  while (datagram_ping_tick(d)) {
  }
  ASSERT_EQ(device(p), nullptr);
  mice = input->mice();
  EXPECT_TRUE(mice.back().flags & MOUSE_LEFTUP);
}

}  // namespace
