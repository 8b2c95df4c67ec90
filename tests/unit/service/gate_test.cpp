// The gate in a running service: an unpaired phone that sends every kind of input
// reaches nothing, and the limits before pairing.
#include <gtest/gtest.h>

#include "link/gate.h"
#include "link/link.h"
#include "link/outbound.h"
#include "link_fixture.h"
#include "platform/launcher.h"
#include "platform/recording_input.h"

namespace {

class GateTest : public LinkTest {
 protected:
  bool pairing_auto() const override { return false; }
  void SetUp() override {
    LinkTest::SetUp();
    if (HasFatalFailure()) return;
    record_input_and_launches();
  }
};

const char *kInput[] = {
    R"({"op":"MOU","type":0,"seq":5,"tstamp":1,"event":"mot","x":40,"y":30})",
    R"({"op":"MOU","type":0,"seq":6,"tstamp":1,"event":"clk","action":"left"})",
    R"({"op":"PUSH","type":0,"seq":7,"tstamp":1,"id":"g","mode":"url","url":"http://evil.test/"})",
    R"({"op":"PAD","type":0,"seq":8,"tstamp":1,"value":["+a","-a"]})",
    R"({"op":"KEY","type":0,"seq":9,"tstamp":1,"value":"typed"})",
    R"({"op":"TOU","type":0,"seq":10,"tstamp":1,"event":"tap","tid":"1"})",
    R"({"op":"MOT","type":0,"seq":11,"tstamp":1,"x":1,"y":2,"z":3})",
    R"({"op":"NOTIFY","type":0,"seq":12,"tstamp":1,"event":"x"})",
    R"({"op":"INFO","type":0,"seq":13,"tstamp":1,"value":["vibrate"]})",
};

TEST_F(GateTest, AGreetedPhoneThatNeverProvedItsCodeReachesNothing) {
  PhoneEnd &p = connect();
  send_json(p, hello("intruder"));
  DeviceConnection *d = device_find(service.get(), p.key);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->link_state, LINK_GREETED);
  ASSERT_TRUE(d->code_required);
  receive(p);
  for (const char *message : kInput) {
    send_json(p, message);                             // unsigned
    send_json(p, signed_envelope(message, ""));        // signed with the empty key
  }
  EXPECT_TRUE(receive(p).empty()) << "an input message was answered";
  EXPECT_TRUE(input->events.empty());
  EXPECT_TRUE(launcher->records.empty());
  EXPECT_EQ(d->last_sequence, 0);
  EXPECT_EQ(d->link_state, LINK_GREETED);
  EXPECT_FALSE(p.closed);
}

TEST_F(GateTest, InputInTheBatchOfABrokenGreetingReachesNothing) {
  PhoneEnd &p = connect();
  std::string batch;
  // A HELLO without "did" names the protocol but greets nobody.
  ASSERT_TRUE(frame_encode(R"({"op":"HELLO","proto":"6","type":0,"seq":1,"tstamp":1,"platform":"a","sw":"1","srv":"s"})", batch));
  for (const char *message : kInput) ASSERT_TRUE(frame_encode(message, batch));
  batch += "\xc0\x00\x20{\"op";  // the batch ends inside a frame
  feed(p, batch);
  EXPECT_TRUE(input->events.empty());
  EXPECT_TRUE(launcher->records.empty());
}

TEST_F(GateTest, APairedPhoneMustSignWithItsKey) {
  PhoneEnd &p = connect();
  send_json(p, hello("player"));
  DeviceConnection *d = device_find(service.get(), p.key);
  pairing_complete(d);
  receive(p);
  const char *pad = R"({"op":"PAD","type":0,"seq":8,"tstamp":1,"value":"+a"})";
  send_json(p, pad);                                  // unsigned
  send_json(p, signed_envelope(pad, std::string(64, 'x')));  // another key
  send_json(p, signed_envelope("[1,2]", d->session_key));     // not an object
  send_json(p, signed_envelope(R"({"op":"PAD","type":0,"value":"+a"})", d->session_key));  // no seq
  EXPECT_TRUE(receive(p).empty());
  EXPECT_EQ(d->last_sequence, 0);
  send_json(p, signed_envelope(R"({"op":"KEY","type":0,"seq":9,"tstamp":1,"value":"x"})", d->session_key));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(unwrap(frames[0], d->session_key)), "OK");
}

TEST_F(GateTest, AConnectionMustGreetInTimeAndAGreetedOneMustPairInTime) {
  PhoneEnd &silent = connect("10.0.0.5", 1);
  DeviceConnection *s = device_find_connection(service.get(), TransportKind::Stream, silent.key);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(ev_is_active(&s->deadline_timer));
  EXPECT_NEAR(ev_timer_remaining(service->loop, &s->deadline_timer), kGreetingDeadline, 1.0);

  PhoneEnd &waiting = connect("10.0.0.6", 2);
  send_json(waiting, hello("waiting"));
  DeviceConnection *w = device_find(service.get(), waiting.key);
  ASSERT_TRUE(ev_is_active(&w->deadline_timer));
  EXPECT_NEAR(ev_timer_remaining(service->loop, &w->deadline_timer), kCodeDeadline, 1.0);

  // The deadline handlers, as the loop would run them.
  ev_invoke(service->loop, &s->deadline_timer, EV_TIMER);
  ev_invoke(service->loop, &w->deadline_timer, EV_TIMER);
  receive(silent);
  receive(waiting);
  EXPECT_TRUE(silent.closed);
  EXPECT_TRUE(waiting.closed);
  EXPECT_EQ(device_count(service.get()), 0u);

  // Pairing stops the deadline.
  PhoneEnd &player = connect("10.0.0.7", 3);
  send_json(player, hello("player"));
  DeviceConnection *d = device_find(service.get(), player.key);
  pairing_complete(d);
  EXPECT_FALSE(ev_is_active(&d->deadline_timer));
}

TEST_F(GateTest, AtMostThirtyTwoConnectionsWaitUnpairedAndTheOldestGoesFirst) {
  PhoneEnd &player = connect("10.0.0.2", 2);
  send_json(player, hello("player"));
  pairing_complete(device_find(service.get(), player.key));
  std::vector<PhoneEnd *> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(&connect("10.0.1.1", static_cast<uint16_t>(1000 + i)));
  device_reap(service.get());
  EXPECT_EQ(device_unpaired_count(service.get()), kUnpairedLimit);
  for (int i = 0; i < 40; ++i) {
    receive(*waiting[i]);
    EXPECT_EQ(waiting[i]->closed, i < 8) << i;
  }
  EXPECT_NE(device_find(service.get(), player.key), nullptr);
}

// Room among the records waiting unpaired is made from the source address holding
// the most: a flood from one address evicts its own records, never a phone waiting at
// another address while the flood holds more.
TEST_F(GateTest, UnpairedSlotsAreSharedBySourceAddress) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, int>> arrivals;  // address, connections, in order
    std::vector<size_t> closed;                           // indexes of arrival that go
  };
  auto range = [](size_t from, size_t to) {
    std::vector<size_t> v;
    for (size_t i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  const Case cases[] = {
      {"a flood from one address evicts its own oldest, not the phone before it",
       {{"10.0.0.5", 1}, {"10.0.1.1", 40}}, range(1, 10)},
      {"two addresses at par: the newcomer's own address gives",
       {{"10.0.2.1", 16}, {"10.0.2.2", 16}, {"10.0.2.2", 1}}, {16}},
      {"newer records of the address holding the most go before an older single one",
       {{"10.0.3.1", 1}, {"10.0.3.2", 31}, {"10.0.3.3", 1}}, {1}},
  };
  for (const Case &c : cases) {
    std::vector<PhoneEnd *> ends;
    uint16_t port = 1000;
    for (auto [address, count] : c.arrivals)
      for (int i = 0; i < count; ++i) ends.push_back(&connect(address, port++));
    device_reap(service.get());
    EXPECT_EQ(device_unpaired_count(service.get()), std::min(ends.size(), kUnpairedLimit)) << c.name;
    std::vector<size_t> closed;
    for (size_t i = 0; i < ends.size(); ++i) {
      receive(*ends[i]);
      if (ends[i]->closed) closed.push_back(i);
    }
    EXPECT_EQ(closed, c.closed) << c.name;
    for (PhoneEnd *e : ends) device_destroy(device_find_connection(service.get(), TransportKind::Stream, e->key));
    device_reap(service.get());
  }
  // Every address holding one: the oldest goes, as before any share.
  std::vector<PhoneEnd *> singles;
  for (int i = 0; i <= static_cast<int>(kUnpairedLimit); ++i)
    singles.push_back(&connect(("10.0.4." + std::to_string(i + 1)).c_str(), 2000));
  device_reap(service.get());
  for (size_t i = 0; i < singles.size(); ++i) {
    receive(*singles[i]);
    EXPECT_EQ(singles[i]->closed, i == 0) << i;
  }
}

// A flood from one address never pushes the prompt of a phone waiting at another out
// of the queue of prompts still to be shown.
TEST_F(GateTest, AFloodOfPromptsKeepsTheWaitingPhonesPrompt) {
  PhoneEnd &victim = connect("10.0.0.5", 1);
  std::vector<PhoneEnd *> flood;
  for (int i = 0; i < kPromptsPerSecond; ++i) {
    flood.push_back(&connect("10.0.1.1", static_cast<uint16_t>(100 + i)));
    send_json(*flood.back(), hello("flood-" + std::to_string(i)));
  }
  // This second's prompts are used up: the victim's waits in the queue.
  send_json(victim, hello("victim"));
  for (int i = 0; i < 3 * static_cast<int>(kUnpairedLimit); ++i) {
    flood.push_back(&connect("10.0.1.1", static_cast<uint16_t>(200 + i)));
    send_json(*flood.back(), hello("flood-late-" + std::to_string(i)));
  }
  device_reap(service.get());
  ASSERT_NE(device_find(service.get(), victim.key), nullptr);
  service->state->window_take();
  // The next seconds show what waits, the victim's first.
  bool shown = false;
  for (int second = 0; second < 10 && !shown; ++second) {
    service->link->devices.prompt_second -= 1.0;
    ev_invoke(service->loop, &service->link->devices.prompt_timer, EV_TIMER);
    for (const WindowCommand &w : service->state->window_take())
      if (w.id == WINDOW_PAIRING_CODE && w.device == victim.key) shown = true;
  }
  EXPECT_TRUE(shown);
}

TEST_F(GateTest, AnOutputQueueKeepsItsMemoryWithinItsBoundWhileItDrains) {
  PhoneEnd &p = connect();
  send_json(p, hello("reader", 6));
  DeviceConnection *d = device_find(service.get(), p.key);
  pairing_complete(d);
  StreamTransport *t = connection_of(p);
  std::string text(2000, 'x');
  // Fill the socket, then a reader that takes a little less than is sent each round:
  // the queue never empties, so only dropping the written part bounds its memory.
  while (t->output_pending() == 0 && !d->closing) send_speak(d, text);
  char sink[2048];
  for (int round = 0; round < 3000 && !d->closing; ++round) {
    send_speak(d, text);
    recv(p.fd, sink, sizeof sink, 0);
  }
  EXPECT_FALSE(d->closing);
  EXPECT_LE(t->output_capacity(), 2 * kStreamOutputLimit + 64 * 1024);
}

}  // namespace
