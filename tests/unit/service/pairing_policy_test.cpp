#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "link/phones.h"
#include "store/database.h"

namespace {

// What the front ends act on; anything else posted would be lost on the way.
void expect_handled_by_front_ends(const std::vector<WindowCommand> &posted) {
  const std::set<int> handled = {WINDOW_CLOSE_PAIRING,   WINDOW_PAIRING_CODE,     WINDOW_NOTIFY,
                                 WINDOW_QUIT,            WINDOW_JOIN_ADDRESSES,   WINDOW_PHONES_CHANGED,
                                 WINDOW_SHOW_PHONES};
  for (const WindowCommand &c : posted) EXPECT_TRUE(handled.count(c.id)) << "window command " << c.id;
}

// The phones in the table, from the last phones list posted ("number id name state").
std::vector<std::string> present_in(const std::vector<WindowCommand> &posted) {
  std::vector<std::string> out;
  for (const WindowCommand &c : posted) {
    if (c.id != WINDOW_PHONES_CHANGED) continue;
    out.clear();
    for (const PhoneEntry &e : c.phones)
      if (e.state != PhoneState::Known)
        out.push_back(std::to_string(e.number) + " " + e.device_id + " " + e.name + " " + phone_state_name(e.state));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CodePairingTest : public LinkTest {
 protected:
  bool pairing_auto() const override { return false; }

  std::string connect_with(PhoneEnd &p, const std::string &proof) {
    send_json(p, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}");
    auto frames = receive(p);
    return frames.empty() ? "" : op_of(frames.back());
  }
  // The reason of the BYE that answers this proof; "" for anything else.
  std::string bye_reason_for(PhoneEnd &p, const std::string &proof) {
    send_json(p, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}");
    auto frames = receive(p);
    if (frames.empty() || op_of(frames.back()) != "BYE") return "";
    return value_object_text(frames.back().get(), "reason");
  }
};

TEST_F(CodePairingTest, ANewDeviceIsShownTheCodeAndPairsOnlyWithIt) {
  PhoneEnd &p = connect();
  send_json(p, hello("new-phone"));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(value_object_int(frames[0].get(), "auto"), 0);
  DeviceConnection *d = device_find(service.get(), p.key);
  EXPECT_FALSE(ev_is_active(&d->pairing_timer));  // no timer: only the code pairs it
  auto posted = without_phone_lists(service->state->window_take());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_PAIRING_CODE);
  EXPECT_EQ(posted[0].param, std::stoi(d->pairing_code));
  EXPECT_EQ(posted[0].text, "Pixel");

  std::string proof = pairing_proof(d->nonce, d->pairing_code, d->hello_time);
  EXPECT_EQ(connect_with(p, proof), "CONFIRM");
  EXPECT_EQ(d->link_state, LINK_PAIRED);
  EXPECT_EQ(d->session_key.size(), 64u);
  EXPECT_NE(service->database->client_id_for_device("new-phone"), 0u);
}

TEST_F(CodePairingTest, AStrayConnectionDoesNotCloseThePairingPrompt) {
  PhoneEnd &p = connect("10.0.0.5", 1);
  send_json(p, hello("new-phone"));
  auto shown = without_phone_lists(service->state->window_take());
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].id, WINDOW_PAIRING_CODE);
  EXPECT_EQ(shown[0].device, p.key);
  PhoneEnd &junk = connect("10.0.0.66", 2);
  send_json(junk, "{\"op\":\"nonsense\"}");
  receive(junk);
  EXPECT_TRUE(junk.closed);
  EXPECT_TRUE(service->state->window_take().empty());
}

TEST_F(CodePairingTest, ClosesAndTrayUpdatesNameTheirOwnDevice) {
  service->database->client_record_connection("known", "Tab", "10.0.0.7");
  PhoneEnd &a = connect("10.0.0.5", 1);
  send_json(a, hello("new-a", 6, 1, "Pixel"));
  receive(a);
  service->state->window_take();

  // Another phone that needs no code greets: nothing it posts is for a's prompt.
  PhoneEnd &b = connect("10.0.0.7", 2);
  send_json(b, hello("known", 6, 1, "Tab"));
  receive(b);
  for (const WindowCommand &c : service->state->window_take())
    if (c.id == WINDOW_CLOSE_PAIRING) {
      EXPECT_EQ(c.device, b.key);
    }

  // a proves its code: its close names a, and the tray gets the phones list.
  DeviceConnection *d = device_find(service.get(), a.key);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(connect_with(a, pairing_proof(d->nonce, d->pairing_code, d->hello_time)), "CONFIRM");
  phones_flush(service.get());
  bool closed_a = false;
  std::vector<WindowCommand> posted = service->state->window_take();
  expect_handled_by_front_ends(posted);
  for (const WindowCommand &c : posted) {
    if (c.id != WINDOW_CLOSE_PAIRING) continue;
    EXPECT_EQ(c.device, a.key);
    closed_a = true;
  }
  EXPECT_TRUE(closed_a);
  EXPECT_EQ(present_in(posted), (std::vector<std::string>{"0 known Tab waiting", "1 new-a Pixel connected"}));

  // a leaves: the list that remains holds only b.
  device_destroy(device_find(service.get(), a.key));
  phones_flush(service.get());
  posted = service->state->window_take();
  expect_handled_by_front_ends(posted);
  EXPECT_EQ(present_in(posted), (std::vector<std::string>{"0 known Tab waiting"}));
}

TEST_F(CodePairingTest, AKnownDevicePairsByTheTimer) {
  service->database->client_record_connection("known", "Pixel", "10.0.0.5");
  PhoneEnd &p = connect();
  send_json(p, hello("known"));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(value_object_int(frames[0].get(), "auto"), 1);
  EXPECT_TRUE(ev_is_active(&device_find(service.get(), p.key)->pairing_timer));
}

TEST_F(CodePairingTest, FiveWrongProofsLockPairingByCodeEvenForTheRightOne) {
  for (int i = 0; i < 5; ++i) {
    PhoneEnd &p = connect("10.0.0.5", static_cast<uint16_t>(1000 + i));
    send_json(p, hello("guess-" + std::to_string(i)));
    receive(p);
    EXPECT_EQ(bye_reason_for(p, "wrong"), "wrong-code");
    EXPECT_TRUE(p.closed);
  }
  service->state->window_take();
  // While locked, the right code is not checked: it is neither taken nor called wrong.
  PhoneEnd &p = connect("10.0.0.5", 2000);
  send_json(p, hello("honest"));
  receive(p);
  DeviceConnection *d = device_find(service.get(), p.key);
  std::string proof = pairing_proof(d->nonce, d->pairing_code, d->hello_time);
  EXPECT_EQ(bye_reason_for(p, proof), "locked");
  EXPECT_EQ(service->database->client_id_for_device("honest"), 0u);
  for (const WindowCommand &c : service->state->window_take())
    EXPECT_EQ(c.text.find("wrong pairing code"), std::string::npos) << c.text;
  // A wrong one from there is not counted again either: it too is only "locked".
  PhoneEnd &q = connect("10.0.0.5", 2001);
  send_json(q, hello("guess-again"));
  receive(q);
  EXPECT_EQ(bye_reason_for(q, "wrong"), "locked");
}

TEST_F(CodePairingTest, AKnownDeviceFromAnotherAddressMustProveTheCode) {
  service->database->client_record_connection("known", "Pixel", "10.0.0.5");
  PhoneEnd &p = connect("10.0.0.77", 40000);
  send_json(p, hello("known"));
  auto frames = receive(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(value_object_int(frames[0].get(), "auto"), 0);
  DeviceConnection *d = device_find(service.get(), p.key);
  EXPECT_FALSE(ev_is_active(&d->pairing_timer));
  // Once it has proved the code there, that address is the one it pairs from.
  send_json(p, "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" +
                   pairing_proof(d->nonce, d->pairing_code, d->hello_time) + "\"}");
  EXPECT_EQ(d->link_state, LINK_PAIRED);
  EXPECT_EQ(service->database->client_last_address("known"), "10.0.0.77");
}

TEST(PairingGuard, CountsFailuresWithinTheWindowOnly) {
  PairingGuard guard;
  auto t = PairingGuard::Clock::now();
  const std::string a = "10.0.0.5";
  for (int i = 0; i < 4; ++i) guard.record_failure(a, t + std::chrono::seconds(i * 200));
  // The first two failures left the ten-minute window before the fifth arrives.
  guard.record_failure(a, t + std::chrono::seconds(801));
  guard.record_failure(a, t + std::chrono::seconds(802));
  EXPECT_FALSE(guard.locked(a, t + std::chrono::seconds(802)));
  guard.record_failure(a, t + std::chrono::seconds(803));
  EXPECT_TRUE(guard.locked(a, t + std::chrono::seconds(804)));
  EXPECT_FALSE(guard.locked(a, t + std::chrono::seconds(803 + 601)));
}

TEST(PairingGuard, LocksTheGuessingAddressOnlyUntilTheCeilingPausesEveryone) {
  PairingGuard guard;
  auto t = PairingGuard::Clock::now();
  for (int i = 0; i < kPairingFailureLimit; ++i) EXPECT_FALSE(guard.record_failure("10.0.0.66", t));
  EXPECT_TRUE(guard.locked("10.0.0.66", t));
  EXPECT_FALSE(guard.locked("10.0.0.5", t)) << "another address may still pair";
  // Guesses spread over many addresses reach the ceiling: everyone waits, and the
  // failure that starts the pause says so once.
  int started = 0;
  for (int i = kPairingFailureLimit; i < kPairingGlobalFailureLimit + 5; ++i)
    started += guard.record_failure("10.0.1." + std::to_string(i), t);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(guard.paused(t));
  EXPECT_TRUE(guard.locked("10.0.0.5", t));
  EXPECT_FALSE(guard.locked("10.0.0.5", t + kPairingLockout + std::chrono::seconds(1)));
}

TEST(PairingGuard, ForgetsStaleAddressesWhenItsTableIsFull) {
  PairingGuard guard;
  auto t = PairingGuard::Clock::now();
  for (size_t i = 0; i < kPairingSourceLimit; ++i) guard.record_failure("s" + std::to_string(i), t);
  EXPECT_EQ(guard.sources.size(), kPairingSourceLimit);
  auto later = t + kPairingFailureWindow + kPairingLockout + std::chrono::seconds(1);
  guard.record_failure("new", later);
  EXPECT_EQ(guard.sources.size(), 1u);
  // Live sources are kept; a newcomer past the bound still counts towards the ceiling.
  PairingGuard full;
  for (size_t i = 0; i < kPairingSourceLimit + 10; ++i) full.record_failure("s" + std::to_string(i), t);
  EXPECT_EQ(full.sources.size(), kPairingSourceLimit);
  EXPECT_TRUE(full.paused(t));
}

TEST(PairingProof, IsTheDigestOfNonceCodeAndTimeWithSpaceStripped) {
  EXPECT_EQ(pairing_proof("abc", "1234", "20121120'T'153000"),
            digest_hex("", "abc123420121120'T'153000"));
  EXPECT_EQ(pairing_proof(" abc", "1234", "x "), digest_hex("", "abc1234x"));
}

}  // namespace

namespace {

// A phone that greets with the device id of a phone already connected waits on its
// own request: the user's answer is for that request, not for the connected phone.
TEST_F(CodePairingTest, AnAnswerGoesToTheWaitingPhoneNotToTheConnectedOneWithItsId) {
  struct Case {
    PhoneAction action;
    const char *waiting_gets;
  };
  for (const Case c : {Case{PhoneAction::Allow, "CONFIRM"}, Case{PhoneAction::Deny, "BYE"}}) {
    SCOPED_TRACE(phone_action_command(c.action));
    service->database->client_forget("twin");
    PhoneEnd &first = connect("10.0.0.5", 1);
    send_json(first, hello("twin"));
    receive(first);
    DeviceConnection *connected = device_find(service.get(), first.key);
    ASSERT_NE(connected, nullptr);
    ASSERT_EQ(connect_with(first, pairing_proof(connected->nonce, connected->pairing_code,
                                                connected->hello_time)),
              "CONFIRM");

    // The same id from another address must prove the code: it waits.
    PhoneEnd &second = connect("10.0.0.6", 2);
    send_json(second, hello("twin"));
    receive(second);
    DeviceConnection *waiting = device_find(service.get(), second.key);
    ASSERT_NE(waiting, nullptr);
    ASSERT_EQ(waiting->link_state, LINK_GREETED);

    EXPECT_EQ(phones_act(service.get(), c.action, "twin"), PhoneResult::Done);
    std::vector<ValueRef> frames = receive(second);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(op_of(frames.back()), c.waiting_gets);
    if (c.action == PhoneAction::Deny) {
      // The connected phone plays on, told nothing.
      EXPECT_EQ(connected->link_state, LINK_PAIRED);
      EXPECT_TRUE(receive(first).empty());
    }
    for (const PhoneEnd *p : {&first, &second})
      if (DeviceConnection *d = device_find(service.get(), p->key)) device_destroy(d);
    service->state->window_take();
  }
}

}  // namespace
