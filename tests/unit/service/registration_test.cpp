// The directory requests, what the "addresses" command sends, the first step of
// quitting, and the broadcast answer of a whole test service (device table and
// database included).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "scratch_service.h"
#include "service/service.h"
#include "discovery/discovery.h"
#include "link/datagram.h"
#include "link/device.h"
#include "store/database.h"
#include "web/http.h"

namespace {

// The update URL lists its query fields in a fixed order and percent-encodes values with lowercase
// hex. For example, "Living room" becomes "Living%20room" and the comma in the address list
// becomes "%2c". The version, minversion and maxversion values come from the builder, not from f.
TEST(RegistrationUrl, UpdateAndRemoveAddresses) {
  RegistrationFields f;
  f.api_host = "api.example.invalid:8443";
  f.platform = "windows";
  f.product = "Corvane Desktop";
  f.desktop_id = "11111111-2222-3333-4444-555555555555";
  f.addresses = "192.168.1.10,10.0.0.3";
  f.desktop_name = "Living room";
  f.port = 30001;
  EXPECT_EQ(registration_update_url(f),
            "https://api.example.invalid:8443/discovery/broadcast?action=update&type=host&platform=windows"
            "&product=Corvane%20Desktop&UID=11111111-2222-3333-4444-555555555555"
            "&addresses=192.168.1.10%2c10.0.0.3&name=Living%20room&version=6&minversion=3&maxversion=6"
            "&port=30001");
  // The remove URL carries only the host and the UID. "a b&c" becomes "a%20b%26c", and the encoded
  // "&" cannot start a new query field. A host given without a port stays as it is in the URL.
  EXPECT_EQ(registration_remove_url("api.example.invalid", "a b&c"),
            "https://api.example.invalid/discovery/broadcast?action=remove&type=host&UID=a%20b%26c");
}

// A host counts as unreachable when its last label is "invalid". The match ignores case, a ":port"
// suffix and a trailing dot. "invalid.example.com" and "myinvalid" do not end in that label, and
// the empty host is not reported unreachable.
TEST(RegistrationUrl, HostsThatNeverResolve) {
  EXPECT_TRUE(registration_host_unreachable("api.corvane.invalid"));
  EXPECT_TRUE(registration_host_unreachable("api.corvane.INVALID:8443"));
  EXPECT_TRUE(registration_host_unreachable("invalid"));
  EXPECT_TRUE(registration_host_unreachable("x.invalid."));
  EXPECT_FALSE(registration_host_unreachable("127.0.0.1:8443"));
  EXPECT_FALSE(registration_host_unreachable("invalid.example.com"));
  EXPECT_FALSE(registration_host_unreachable("myinvalid"));
  EXPECT_FALSE(registration_host_unreachable(""));
}

// An empty word means auto. Matching is exact and case-sensitive, so "Off" and "built-in" give a
// false result rather than a mode.
TEST(MdnsMode, OptionWords) {
  EXPECT_EQ(mdns_mode_parse(""), MDNS_MODE_AUTO);
  EXPECT_EQ(mdns_mode_parse("auto"), MDNS_MODE_AUTO);
  EXPECT_EQ(mdns_mode_parse("builtin"), MDNS_MODE_BUILTIN);
  EXPECT_EQ(mdns_mode_parse("avahi"), MDNS_MODE_AVAHI);
  EXPECT_EQ(mdns_mode_parse("off"), MDNS_MODE_OFF);
  EXPECT_FALSE(mdns_mode_parse("Off"));
  EXPECT_FALSE(mdns_mode_parse("built-in"));
}

class DiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.api_host = "api.example.test";
    ASSERT_TRUE(scratch_.start(s));
    service->desktop_name = "Living room";
    service->encoded_desktop_name = "Living%20room";
    NetInterface lan;
    lan.up = true;
    inet_pton(AF_INET, "192.168.1.10", &lan.address);
    inet_pton(AF_INET, "255.255.255.0", &lan.netmask);
    discovery_state(service.get())->interfaces = {lan};
  }
  // The leading :: reaches the free helper, which this member's name otherwise hides.
  std::vector<HttpRequest> take_requests() { return ::take_requests(service.get()); }

  // The posted command is handled on the timer tick, so each call posts it and then runs exactly
  // one tick.
  void addresses(const char *argument, const std::string &list) {
    command_post(service.get(), "addresses", argument, list);
    command_timer_tick(service.get());
  }

  static sockaddr_in from(const char *address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
  }

  // By default the sender is on our /24, uses an unprivileged port and arrives at time 10 s. Tests
  // that ask several times pass later times, so the per-source reply limit does not suppress
  // answers they expect.
  std::optional<std::string> discover(const std::string &text, const char *address = "192.168.1.20",
                                      uint16_t port = 40000, double now = 10.0) {
    return broadcast_answer(service.get(), text, from(address, port), now);
  }

  DeviceConnection *connect_device(const std::string &device_id, uint16_t port) {
    sockaddr_in peer = from("192.168.1.30", port);
    DeviceConnection *d = datagram_record_create(service.get(), peer);
    d->device_id = device_id;
    device_insert(service.get(), d);
    return d;
  }

  // The directory's host answered a request in this run (the worker notes that).
  void directory_answered() {
    // The worker is created only if missing. The reached note is keyed by host text, so it must be
    // exactly settings.api_host.
    if (!service->http) service->http = part_own(std::make_unique<HttpWorker>());
    http_host_note_reached(service.get(), service->settings.api_host);
  }

  // scratch_ owns the temporary folder and the service. It is declared before the reference, so
  // its pointer exists when service binds to it.
  ScratchService scratch_;
  std::unique_ptr<Service> &service = scratch_.service;
};

// The sequence is: an empty list sends nothing and leaves nothing to unregister. The first
// non-empty list sends one serversync "load" update that wants a reply. The same list again sends
// nothing. An empty list sends a remove, and a non-empty list again sends an update.
TEST_F(DiscoveryServiceTest, AddressChangesRegisterAndUnregister) {
  addresses("0", "");
  EXPECT_TRUE(take_requests().empty());  // no network at start: nothing registered
  EXPECT_FALSE(registration_quit_begin(service.get()));

  addresses("1", "192.168.1.10,10.0.0.3");
  auto sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "serversync");
  EXPECT_EQ(sent[0].argument, "load");
  EXPECT_TRUE(sent[0].want_reply);
  EXPECT_NE(sent[0].url.find("action=update&"), std::string::npos);
  EXPECT_NE(sent[0].url.find("&addresses=192.168.1.10%2c10.0.0.3&"), std::string::npos);

  addresses("1", "192.168.1.10,10.0.0.3");  // unchanged: nothing
  EXPECT_TRUE(take_requests().empty());

  addresses("1", "");  // the only adapter unplugged
  sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "serversync");
  EXPECT_NE(sent[0].url.find("action=remove&type=host&UID="), std::string::npos);

  addresses("1", "192.168.1.10");  // plugged back
  sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].url.find("action=update&"), std::string::npos);
}

// A true result from registration_quit_begin means one servershutdown remove was queued, and
// quitting waits for its answer. The first window_take drains earlier commands, so the answer's
// WINDOW_QUIT is the only one left.
TEST_F(DiscoveryServiceTest, QuittingAsksTheDirectoryOnlyWhenListed) {
  EXPECT_FALSE(registration_quit_begin(service.get()));
  EXPECT_TRUE(take_requests().empty());
  addresses("0", "192.168.1.10");
  take_requests();
  directory_answered();
  EXPECT_TRUE(registration_quit_begin(service.get()));
  auto sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "servershutdown");
  EXPECT_EQ(sent[0].url, "https://api.example.test/discovery/broadcast?action=remove&type=host&UID=" +
                             service->desktop_id);
  // The directory's answer becomes the quit command for the front end.
  service->state->window_take();
  command_post(service.get(), "servershutdown", "load", "");
  command_timer_tick(service.get());
  auto posted = service->state->window_take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_QUIT);
}

// Being listed is not enough: the directory's host itself must have been reached in this run
// before quitting waits.
TEST_F(DiscoveryServiceTest, QuittingWaitsForNothingFromADirectoryNeverReached) {
  addresses("0", "192.168.1.10");
  ASSERT_EQ(take_requests().size(), 1u);
  // Listed, but the directory never answered in this run: the quit does not wait.
  service->http = part_own(std::make_unique<HttpWorker>());
  EXPECT_FALSE(registration_quit_begin(service.get()));
  EXPECT_TRUE(take_requests().empty());
  // Another host answering does not count for the directory.
  http_host_note_reached(service.get(), "elsewhere.example.test");
  EXPECT_FALSE(registration_quit_begin(service.get()));
  directory_answered();
  EXPECT_TRUE(registration_quit_begin(service.get()));
}

// With a host ending in ".invalid", quitting queues nothing even though the update was sent.
TEST_F(DiscoveryServiceTest, QuittingWaitsForNothingFromAHostThatNeverResolves) {
  service->settings.api_host = "api.corvane.invalid";
  addresses("0", "192.168.1.10");
  ASSERT_EQ(take_requests().size(), 1u);
  EXPECT_FALSE(registration_quit_begin(service.get()));
  EXPECT_TRUE(take_requests().empty());
}

// A true argument calls the listener even without a change; false calls it only on a change. The
// expected list is the machine's own joinable interfaces, in the order net_interfaces gives them.
TEST_F(DiscoveryServiceTest, JoinAddressesFollowTheTrackedInterfaces) {
  int changes = 0;
  discovery_on_addresses_changed(service.get(), [&] { ++changes; });
  discovery_addresses_check(service.get(), true);
  EXPECT_EQ(changes, 1);
  discovery_addresses_check(service.get(), false);  // nothing changed: no call
  EXPECT_EQ(changes, 1);
  std::optional<std::vector<NetInterface>> machine = net_interfaces();
  ASSERT_TRUE(machine);
  std::vector<std::string> expected;
  for (const NetInterface &n : *machine)
    if (interface_joinable(n)) expected.push_back(n.name + " " + address_text(n.address));
  std::vector<std::string> joined;
  for (const TrackedAddress &a : discovery_join_addresses(service.get())) {
    joined.push_back(a.interface_name + " " + address_text(a.address));
    EXPECT_NE(address_text(a.address).rfind("127.", 0), 0u) << "loopback offered to phones";
  }
  EXPECT_EQ(joined, expected);
}

// An answer reads "CLIENT <desktop id> <encoded name> F" or "T". It switches to T once the phone's
// id is recorded in the database. A bare DISCOVER, or one followed by "x|<desktop id>", gets no
// answer. Once P2 is connected, P1 gets none and P2 gets F, since P2 has no database record.
TEST_F(DiscoveryServiceTest, BroadcastAnswersFollowPairingAndConnections) {
  std::string expect_f = "CLIENT " + service->desktop_id + " Living%20room F\n";
  std::string expect_t = "CLIENT " + service->desktop_id + " Living%20room T\n";
  EXPECT_EQ(discover("DISCOVER P1"), expect_f);
  service->database->client_record_connection("P1", "Phone one", "192.168.1.20");
  EXPECT_EQ(discover("DISCOVER P1", "192.168.1.20", 40000, 20.0), expect_t);
  EXPECT_FALSE(discover("DISCOVER", "192.168.1.20", 40000, 30.0));
  EXPECT_FALSE(discover("DISCOVER P1 x|" + service->desktop_id, "192.168.1.20", 40000, 40.0));

  connect_device("P2", 50000);
  EXPECT_FALSE(discover("DISCOVER P1", "192.168.1.20", 40000, 50.0));
  EXPECT_EQ(discover("DISCOVER P2", "192.168.1.20", 40000, 60.0), "CLIENT " + service->desktop_id +
                                                                      " Living%20room F\n");
}

TEST_F(DiscoveryServiceTest, BroadcastIsNotAReflector) {
  EXPECT_FALSE(discover("DISCOVER P1", "192.168.1.20", 53));       // a system port
  EXPECT_FALSE(discover("DISCOVER P1", "192.168.1.20", 1023));
  EXPECT_TRUE(discover("DISCOVER P1", "192.168.1.20", 1024));
  EXPECT_FALSE(discover("DISCOVER P1", "203.0.113.9", 40000, 11.0));  // not a subnet of ours
  // A flood from one source gets a few replies a second.
  int replies = 0;
  for (int i = 0; i < 50; ++i)
    if (discover("DISCOVER P1", "192.168.1.21", 40000, 12.0 + i * 0.001)) ++replies;
  EXPECT_EQ(replies, kDiscoverRepliesPerSecond);
}

}  // namespace
