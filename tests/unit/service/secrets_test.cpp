// A browser's long-term secret through the link: given once after pairing by the
// code, then proven in place of the code; its identifier alone pairs nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
  RecordingTransport(TransportKind kind, std::vector<std::string> *sent) : kind_(kind), sent_(sent) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(0x0a000005);
    peer_.sin_port = htons(50000);
  }
  TransportKind kind() const override { return kind_; }
  void send(std::string_view message) override { sent_->emplace_back(message); }
  void close() override {}
  const sockaddr_in &peer() const override { return peer_; }

 private:
  TransportKind kind_;
  std::vector<std::string> *sent_;
  sockaddr_in peer_{};
};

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

  DeviceConnection *open(TransportKind kind) {
    sent_.clear();
    return link_accept(service_.get(), std::make_unique<RecordingTransport>(kind, &sent_));
  }

  // The last message sent with this op, parsed ("packet" of a signed one).
  ValueRef last(const char *op) {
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

  bool prompted() {
    for (const WindowCommand &c : service_->state->window_take())
      if (c.id == WINDOW_PAIRING_CODE) return true;
    return false;
  }

  static std::string hello(const std::string &did) {
    return "{\"op\":\"HELLO\",\"proto\":\"6\",\"type\":0,\"seq\":1,\"tstamp\":1,\"platform\":\"browser\","
           "\"did\":\"" + did + "\",\"sw\":\"1.0\",\"srv\":\"\",\"device\":\"Web\"}";
  }
  static std::string connect(const std::string &proof) {
    return "{\"op\":\"CONNECT\",\"type\":0,\"seq\":2,\"tstamp\":1,\"auth\":\"" + proof + "\"}";
  }
  std::string proof(DeviceConnection *d, const std::string &shared) {
    return pairing_proof(d->nonce, shared, d->hello_time);
  }

  std::string dir_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<BrowserSecrets> secrets_;
  std::vector<std::string> sent_;
};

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
      EXPECT_EQ(value_object_get(confirm.get(), "secret"), nullptr) << "kept, not handed out again";
      EXPECT_EQ(d->link_state, LINK_PAIRED);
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

}  // namespace
