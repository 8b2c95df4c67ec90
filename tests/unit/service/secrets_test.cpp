// A browser's long-term secret through the link: given at every pairing (by the code
// or by the secret), proven in place of the code; its identifier alone pairs nothing,
// and code guessing never locks a secret out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "browser/secrets.h"
#include "core/desktop_state.h"
#include "protocol/helpers.h"
#include "service/service.h"
#include "link/device.h"
#include "link/link.h"
#include "link/pairing.h"
#include "link/transport.h"
#include "store/database.h"
#include "value/json.h"

namespace {

// A transport that keeps what the link sends.
class RecordingTransport final : public Transport {
 public:
  // Each instance takes the next port from a shared counter starting at 50000, so two connections
  // from one address still have different peers. sent and on_send point into the fixture, which
  // must outlive the transport.
  RecordingTransport(TransportKind kind, std::vector<std::string> *sent, const char *address,
                     std::function<void(std::string_view)> *on_send)
      : kind_(kind), sent_(sent), on_send_(on_send) {
    peer_.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer_.sin_addr);
    peer_.sin_port = htons(next_port_++);
  }
  TransportKind kind() const override { return kind_; }
  void send(std::string_view message) override {
    // The hook runs before the message is recorded, so a test can read the database at the moment
    // a message leaves.
    if (*on_send_) (*on_send_)(message);
    sent_->emplace_back(message);
  }
  void close() override {}
  const sockaddr_in &peer() const override { return peer_; }

 private:
  TransportKind kind_;
  std::vector<std::string> *sent_;
  std::function<void(std::string_view)> *on_send_;
  sockaddr_in peer_{};
  static inline uint16_t next_port_ = 50000;
};

// Each test gets its own temporary folder and service, with a BrowserSecrets installed as the
// link's pairing secrets. TearDown clears that pointer before the service goes.
class BrowserSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Settings s;
    s.data_dir = dir_ + "/data";
    s.config_dir = dir_ + "/config";
    service_ = service_create_for_test(s);
    ASSERT_TRUE(service_);
    secrets_ = std::make_unique<BrowserSecrets>(service_.get());
    service_->link->pairing_secrets = secrets_.get();
  }
  void TearDown() override {
    service_->link->pairing_secrets = nullptr;
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  // sent_ is cleared so last() sees only this connection's messages. The address is the peer
  // address that lockouts are counted against.
  DeviceConnection *open(TransportKind kind, const char *address = "10.0.0.5") {
    sent_.clear();
    return link_accept(service_.get(),
                       std::make_unique<RecordingTransport>(kind, &sent_, address, &on_send_));
  }

  // The last message sent with this op, parsed ("packet" of a signed one).
  ValueRef last(const char *op) {
    // Messages are scanned newest first, and ones that fail to parse are skipped. For a signed
    // message, the op is read from its parsed "packet" text. An empty ValueRef means no message
    // had that op.
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      Value *v = nullptr;
      if (json_parse(it->data(), it->size(), &v) != 0) continue;
      ValueRef m(v);
      if (const char *packet = value_string_chars(value_object_get(v, "packet"))) {
        Value *inner = nullptr;
        if (json_parse(packet, strlen(packet), &inner) != 0) continue;
        m = ValueRef(inner);
      }
      const char *got = value_string_chars(value_object_get(m.get(), "op"));
      if (got && strcmp(got, op) == 0) return m;
    }
    return ValueRef();
  }

  // Takes all pending window commands, so a later call sees only commands posted after this one.
  bool prompted() {
    for (const WindowCommand &c : service_->state->window_take())
      if (c.id == WINDOW_PAIRING_CODE) return true;
    return false;
  }

  // A browser-platform HELLO at protocol 6; did is the client id that secrets are stored under.
  static std::string hello(const std::string &did) {
    return "{\"op\":\"HELLO\",\"proto\":\"6\",\"type\":0,\"seq\":1,\"tstamp\":1,\"platform\":\"browser\","
           "\"did\":\"" + did + "\",\"sw\":\"1.0\",\"srv\":\"\",\"device\":\"Web\"}";
  }
  static std::string connect(const std::string &proof) {
    return "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}";
  }
  // Computes the proof as the peer would: from the connection's nonce and hello time with a shared
  // string, either the pairing code or a kept secret.
  std::string proof(DeviceConnection *d, const std::string &shared) {
    return pairing_proof(d->nonce, shared, d->hello_time);
  }

  std::string dir_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<BrowserSecrets> secrets_;
  std::vector<std::string> sent_;
  std::function<void(std::string_view)> on_send_;
};

// The first pairing goes by code, with AUTH auto 0 and a prompt. The CONFIRM carries a secret of
// kBrowserSecretLength that differs from the cookie and is already stored for the client.
TEST_F(BrowserSecretsTest, FirstPairingByCodeHandsOverAKeptSecret) {
  DeviceConnection *d = open(TransportKind::WebSocket);
  ASSERT_TRUE(link_receive_message(d, hello("browser-1")));
  ValueRef auth = last("AUTH");
  ASSERT_TRUE(auth);
  EXPECT_EQ(value_get_integer(value_object_get(auth.get(), "auto")), 0);
  EXPECT_TRUE(prompted());
  ASSERT_TRUE(link_receive_message(d, connect(proof(d, d->pairing_code))));
  ValueRef confirm = last("CONFIRM");
  ASSERT_TRUE(confirm);
  std::string secret = value_object_text(confirm.get(), "secret");
  EXPECT_EQ(secret.size(), kBrowserSecretLength);
  EXPECT_NE(secret, value_object_text(confirm.get(), "cookie"));
  EXPECT_EQ(service_->database->client_secret("browser-1"), secret);
  EXPECT_EQ(d->link_state, LINK_PAIRED);
}

// With a stored secret there is no prompt. Proving the secret pairs and issues a new one; proving
// the code instead is refused. The secret is reset after the paired case, and the refused case
// leaves it unchanged, so "S3cret" remains at the end.
TEST_F(BrowserSecretsTest, AReturningBrowserProvesItsSecretWithoutAPrompt) {
  service_->database->client_record_connection("browser-2", "Web", "10.0.0.5");
  service_->database->client_set_secret("browser-2", "S3cret");
  struct Case {
    const char *name;
    bool right;
  };
  for (Case c : {Case{"right secret", true}, Case{"the code instead", false}}) {
    DeviceConnection *d = open(TransportKind::WebSocket);
    ASSERT_TRUE(link_receive_message(d, hello("browser-2")));
    ValueRef auth = last("AUTH");
    ASSERT_TRUE(auth) << c.name;
    EXPECT_EQ(value_get_integer(value_object_get(auth.get(), "auto")), 0) << c.name;
    EXPECT_FALSE(prompted()) << c.name;
    ASSERT_TRUE(link_receive_message(d, connect(proof(d, c.right ? "S3cret" : d->pairing_code))));
    if (c.right) {
      ValueRef confirm = last("CONFIRM");
      ASSERT_TRUE(confirm) << c.name;
      EXPECT_EQ(strlen(value_object_text(confirm.get(), "secret")), kBrowserSecretLength) << "a new one";
      EXPECT_EQ(d->link_state, LINK_PAIRED);
      // The next case starts from the known secret again.
      service_->database->client_set_secret("browser-2", "S3cret");
    } else {
      EXPECT_TRUE(last("BYE")) << c.name;
      EXPECT_FALSE(last("CONFIRM")) << c.name;
      EXPECT_EQ(d->link_state, LINK_REFUSED);
    }
    link_close(d);
    device_reap(service_.get());
  }
  EXPECT_EQ(service_->database->client_secret("browser-2"), "S3cret");
}

// A stream connection is not covered by the browser secrets. It must prove the code and carries no
// kept secret, even with a known browser's id.
TEST_F(BrowserSecretsTest, ABrowsersIdentifierDoesNotLetAPhoneAppIn) {
  service_->database->client_record_connection("browser-3", "Web", "10.0.0.5");
  service_->database->client_set_secret("browser-3", "S3cret");
  DeviceConnection *d = open(TransportKind::Stream);
  EXPECT_FALSE(secrets_->applies(d));
  ASSERT_TRUE(link_receive_message(d, hello("browser-3")));
  ValueRef auth = last("AUTH");
  ASSERT_TRUE(auth);
  EXPECT_EQ(value_get_integer(value_object_get(auth.get(), "auto")), 0);
  EXPECT_TRUE(d->code_required);
  EXPECT_TRUE(d->kept_secret.empty()) << "a phone app proves the code, never the browser's secret";
}

// The reason of the last BYE ("" when it had none or there was no BYE).
std::string bye_reason(ValueRef bye) { return bye ? value_object_text(bye.get(), "reason") : "none"; }

// Across three rounds, each proof is answered with a new secret. The hook reads the stored secret
// as CONFIRM passes through the transport, which shows the new one was stored before it was sent.
TEST_F(BrowserSecretsTest, EverySecretProofIsAnsweredWithANewSecretStoredBeforeItIsSent) {
  service_->database->client_record_connection("browser-4", "Web", "10.0.0.5");
  service_->database->client_set_secret("browser-4", "first");
  std::string proven = "first";
  for (int round = 0; round < 3; ++round) {
    std::string stored_when_sent;
    // The op is found in the raw text, because a signed CONFIRM is only parsed later by last().
    on_send_ = [&](std::string_view message) {
      if (message.find("\"CONFIRM\"") != std::string_view::npos)
        stored_when_sent = service_->database->client_secret("browser-4");
    };
    DeviceConnection *d = open(TransportKind::WebSocket);
    ASSERT_TRUE(link_receive_message(d, hello("browser-4")));
    ASSERT_TRUE(link_receive_message(d, connect(proof(d, proven))));
    ValueRef confirm = last("CONFIRM");
    ASSERT_TRUE(confirm) << round;
    EXPECT_EQ(d->link_state, LINK_PAIRED) << round;
    std::string given = value_object_text(confirm.get(), "secret");
    EXPECT_EQ(given.size(), kBrowserSecretLength) << round;
    EXPECT_NE(given, proven) << round;
    EXPECT_EQ(stored_when_sent, given) << "stored before CONFIRM left, round " << round;
    EXPECT_EQ(service_->database->client_secret("browser-4"), given) << round;
    on_send_ = nullptr;

    // The secret just proven is refused from now on, as a refused secret.
    DeviceConnection *stale = open(TransportKind::WebSocket, "10.0.0.6");
    ASSERT_TRUE(link_receive_message(stale, hello("browser-4")));
    ASSERT_TRUE(link_receive_message(stale, connect(proof(stale, proven))));
    EXPECT_FALSE(last("CONFIRM")) << round;
    EXPECT_EQ(bye_reason(last("BYE")), kByeSecret) << round;
    EXPECT_EQ(stale->link_state, LINK_REFUSED) << round;
    EXPECT_EQ(service_->database->client_secret("browser-4"), given) << round;
    link_close(stale);
    link_close(d);
    device_reap(service_.get());
    // The next round proves the newest secret.
    proven = given;
  }
}

// Code-failure lockouts, whether global or for this address, do not stop a secret proof from
// pairing. A code pairing from the locked address still gets kByeLocked rather than a wrong-code
// refusal.
TEST_F(BrowserSecretsTest, CodeGuessingNeverRefusesASecretProof) {
  auto now = PairingGuard::Clock::now();
  struct Case {
    const char *name;
    std::function<void(PairingGuard &)> guess;
  };
  const Case cases[] = {
      {"pairing by code paused for everyone",
       [&](PairingGuard &g) {
         for (int i = 0; i < kPairingGlobalFailureLimit; ++i) g.record_failure("10.0.1." + std::to_string(i), now);
       }},
      {"the browser's own address locked for codes",
       [&](PairingGuard &g) {
         for (int i = 0; i < kPairingFailureLimit; ++i) g.record_failure("10.0.0.5", now);
       }},
  };
  for (const Case &c : cases) {
    // A fresh guard for each case keeps the two lockouts from adding up.
    service_->link->pairing_guard = PairingGuard{};
    c.guess(service_->link->pairing_guard);
    ASSERT_TRUE(service_->link->pairing_guard.locked("10.0.0.5", now)) << c.name;
    service_->database->client_record_connection("browser-5", "Web", "10.0.0.5");
    service_->database->client_set_secret("browser-5", "kept");
    DeviceConnection *d = open(TransportKind::WebSocket);
    ASSERT_TRUE(link_receive_message(d, hello("browser-5")));
    ASSERT_TRUE(link_receive_message(d, connect(proof(d, "kept"))));
    EXPECT_EQ(d->link_state, LINK_PAIRED) << c.name;
    ValueRef confirm = last("CONFIRM");
    ASSERT_TRUE(confirm) << c.name;
    EXPECT_EQ(strlen(value_object_text(confirm.get(), "secret")), kBrowserSecretLength) << c.name;
    // And a code from the same address is still refused meanwhile, as locked: the
    // right code is not called wrong.
    DeviceConnection *p = open(TransportKind::WebSocket);
    ASSERT_TRUE(link_receive_message(p, hello("browser-new")));
    ASSERT_TRUE(link_receive_message(p, connect(proof(p, p->pairing_code))));
    EXPECT_EQ(p->link_state, LINK_REFUSED) << c.name;
    EXPECT_EQ(bye_reason(last("BYE")), kByeLocked) << c.name;
    link_close(p);
    link_close(d);
    device_reap(service_.get());
  }
}

TEST_F(BrowserSecretsTest, WrongSecretsAreBoundedPerAddressApartFromCodeGuesses) {
  service_->database->client_record_connection("browser-6", "Web", "10.0.0.5");
  service_->database->client_set_secret("browser-6", "kept");
  // What each proof brings, in order: guessing addresses lock only themselves.
  struct Step {
    const char *address;
    bool right;
    const char *reason;  // of the BYE; nullptr: paired
  };
  std::vector<Step> steps;
  for (int i = 0; i < kSecretFailureLimit; ++i) steps.push_back({"10.0.0.66", false, kByeSecret});
  steps.push_back({"10.0.0.66", false, kByeLocked});  // not even checked now
  steps.push_back({"10.0.0.66", true, kByeLocked});   // nor a right one from there
  steps.push_back({"10.0.0.5", true, nullptr});       // the browser at home is not locked out
  std::string kept = "kept";
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &step = steps[i];
    DeviceConnection *d = open(TransportKind::WebSocket, step.address);
    ASSERT_TRUE(link_receive_message(d, hello("browser-6")));
    // Each wrong proof uses a different string, "guess0", "guess1" and so on, so the refusals are
    // not repeats of one value.
    ASSERT_TRUE(link_receive_message(d, connect(proof(d, step.right ? kept : "guess" + std::to_string(i)))));
    if (step.reason) {
      EXPECT_EQ(d->link_state, LINK_REFUSED) << i;
      EXPECT_EQ(bye_reason(last("BYE")), step.reason) << i;
      EXPECT_FALSE(last("CONFIRM")) << i;
    } else {
      EXPECT_EQ(d->link_state, LINK_PAIRED) << i;
      // Pairing issued a new secret, so the stored one is read back to check that it changed.
      kept = service_->database->client_secret("browser-6");
    }
    link_close(d);
    device_reap(service_.get());
  }
  EXPECT_NE(kept, "kept") << "rotated by the last pairing";
  // Wrong secrets never count towards the code limits.
  auto now = PairingGuard::Clock::now();
  EXPECT_TRUE(service_->link->pairing_guard.failures.empty());
  EXPECT_FALSE(service_->link->pairing_guard.locked("10.0.0.66", now));
  EXPECT_TRUE(service_->link->pairing_guard.secret_locked("10.0.0.66", now));
  EXPECT_FALSE(service_->link->pairing_guard.secret_locked("10.0.0.66", now + kPairingLockout + std::chrono::seconds(1)));
}

// Secrets that cannot be stored: issue() gives nothing.
class UnstorableSecrets final : public PairingSecrets {
 public:
  // Applies to WebSocket connections only. The kept secret is always "kept", and issue returns "",
  // which stands for a new secret that could not be stored.
  bool applies(const DeviceConnection *device) const override {
    return device->transport_kind() == TransportKind::WebSocket;
  }
  std::string kept(const DeviceConnection *) override { return "kept"; }
  std::string issue(DeviceConnection *) override { return ""; }
};

// When issue gives nothing, CONFIRM has no "secret" member and the connection keeps the secret it
// proved.
TEST_F(BrowserSecretsTest, NoNewSecretIsSentWhenNoneCouldBeStored) {
  UnstorableSecrets unstorable;
  service_->link->pairing_secrets = &unstorable;
  service_->database->client_record_connection("browser-7", "Web", "10.0.0.5");
  DeviceConnection *d = open(TransportKind::WebSocket);
  ASSERT_TRUE(link_receive_message(d, hello("browser-7")));
  ASSERT_TRUE(link_receive_message(d, connect(proof(d, "kept"))));
  ValueRef confirm = last("CONFIRM");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(d->link_state, LINK_PAIRED);
  EXPECT_EQ(value_object_get(confirm.get(), "secret"), nullptr) << "the browser keeps the one it has";
  EXPECT_EQ(d->kept_secret, "kept");
}

}  // namespace
