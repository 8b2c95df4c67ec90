// The built-in responder on a real socket, inside a namespace with loopback only: the
// announcement schedule, interfaces coming and going, datagrams that must not stop it,
// and the goodbye at stop. Handlers are called directly; the loop never runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

#include "discovery/mdns_responder.h"

namespace {

// Loopback and netns-run's veth pairs only: nothing sent here can leave the machine.
bool private_namespace() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int lines = 0;
  bool loopback = false;
  while (std::getline(dev, line)) {
    if (++lines <= 2) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") loopback = true;
    else if (name.rfind("veth", 0) != 0) return false;
  }
  return loopback;
}

class MdnsResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_namespace()) GTEST_SKIP() << "run under netns-run: the responder sends multicast";
    loop = ev_loop_new(EVFLAG_AUTO);
    responder = mdns_start(loop);
    ASSERT_TRUE(responder);
    mdns_set_hostname(responder.get(), "Desk");
    ASSERT_TRUE(mdns_register_service(responder.get(), "Desk", 30001,
                                      mdns_txt_strings("uid", "Corvane Desktop", "windows")));
    ASSERT_EQ(loopback_count(), 1u);
    phone = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(phone, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(phone, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int zero = 0;
    setsockopt(phone, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    ASSERT_EQ(bind(phone, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ip_mreqn m{};
    inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    ASSERT_EQ(setsockopt(phone, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(phone, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  }
  void TearDown() override {
    if (phone >= 0) close(phone);
    if (responder) mdns_stop(std::move(responder));
    if (loop) ev_loop_destroy(loop);
  }

  size_t loopback_count() const {
    size_t n = 0;
    for (const MdnsInterface &i : responder->interfaces)
      if (i.address_text == "127.0.0.1") ++n;
    return n;
  }
  MdnsInterface *loopback() {
    for (MdnsInterface &i : responder->interfaces)
      if (i.address_text == "127.0.0.1") return &i;
    return nullptr;
  }

  // Responses heard by the phone socket (its own queries left out).
  std::vector<DnsMessage> heard(int wait_ms = 100) {
    std::vector<DnsMessage> out;
    std::vector<uint8_t> buffer(65536);
    pollfd p{phone, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = recv(phone, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      auto m = dns_parse(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      if (m && (m->flags & 0x8000)) {
        out.push_back(*m);
        raw.emplace_back(buffer.begin(), buffer.begin() + n);
      }
      wait_ms = 20;
    }
    return out;
  }

  void send_to_group(const std::vector<uint8_t> &packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    ASSERT_EQ(sendto(phone, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
  }

  void send_query(const char *name, DnsType type) {
    DnsMessage q;
    DnsQuestion question;
    question.name = *dns_name_from_dotted(name);
    question.type = type;
    q.questions.push_back(question);
    send_to_group(*dns_encode(q));
  }

  struct ev_loop *loop = nullptr;
  std::unique_ptr<MdnsResponder> responder;
  int phone = -1;
  std::vector<std::vector<uint8_t>> raw;  // every response heard, as received
};

TEST_F(MdnsResponderTest, SevenAnnouncementsWithTheirJitter) {
  std::vector<int> at;  // ticks at which an announcement was heard
  for (int tick = 1; tick <= 7 * 16; ++tick) {
    mdns_announce_tick(responder.get());
    for (const DnsMessage &m : heard(at.empty() && tick == 1 ? 100 : 0)) {
      ASSERT_EQ(m.answers.size(), 4u);
      EXPECT_EQ(m.id, 0);
      EXPECT_EQ(dns_name_to_dotted(m.answers[0].name), "_corvane._tcp.local");
      at.push_back(tick);
    }
  }
  heard();
  ASSERT_EQ(at.size(), 7u);
  EXPECT_EQ(at[0], 1);  // the first tick after start
  EXPECT_GE(at[1] - at[0], kMdnsJitterStart);
  EXPECT_LE(at[1] - at[0], kMdnsJitterStart + kMdnsJitterSpan - 1);
  for (size_t i = 2; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 1);
    EXPECT_LE(at[i] - at[i - 1], 2 * kMdnsJitterSpan - 1);
  }
  EXPECT_EQ(loopback()->rounds_left, 0);
  EXPECT_FALSE(loopback()->announce_waiting);
}

TEST_F(MdnsResponderTest, InterfacesComeAndGoWithTheScan) {
  NetInterface lo;
  lo.name = "lo";
  lo.index = if_nametoindex("lo");
  inet_pton(AF_INET, "127.0.0.1", &lo.address);
  lo.up = lo.loopback = lo.multicast = true;
  for (int i = 0; i < 3 * 16; ++i) mdns_announce_tick(responder.get());
  heard();
  int rounds = loopback()->rounds_left, countdown = loopback()->countdown;
  ASSERT_LT(rounds, kMdnsAnnounceRounds);
  mdns_scan_with(responder.get(), {lo});
  ASSERT_EQ(loopback_count(), 1u);
  // Still there, on its first schedule.
  EXPECT_EQ(loopback()->rounds_left, rounds);
  EXPECT_EQ(loopback()->countdown, countdown);

  NetInterface down = lo;
  down.up = false;
  mdns_scan_with(responder.get(), {down});
  EXPECT_EQ(loopback_count(), 0u);
  mdns_announce_tick(responder.get());
  EXPECT_TRUE(heard().empty());

  mdns_scan_with(responder.get(), {lo});
  ASSERT_EQ(loopback_count(), 1u);
  EXPECT_EQ(loopback()->rounds_left, kMdnsAnnounceRounds);  // a fresh schedule
  mdns_announce_tick(responder.get());
  EXPECT_EQ(heard().size(), 1u);
}

TEST_F(MdnsResponderTest, EmptyAndHostileDatagramsAreDroppedAndTheResponderAnswers) {
  size_t dropped = responder->dropped;
  send_to_group({});
  send_to_group({0, 1, 2});
  send_to_group({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1});  // a pointer to itself
  pollfd p{responder->socket.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  mdns_receive(responder.get());
  EXPECT_EQ(responder->dropped, dropped + 3);
  EXPECT_EQ(responder->state, MDNS_RUNNING);
  heard(20);

  send_query("_corvane._tcp.local", DNS_TYPE_PTR);
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  mdns_receive(responder.get());
  raw.clear();
  auto replies = heard();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].answers.size(), 1u);
  EXPECT_EQ(replies[0].answers[0].type, DNS_TYPE_PTR);
  // The additional section (A, SRV, TXT) is not read by the parser: count it.
  EXPECT_EQ(raw[0][10] << 8 | raw[0][11], 3);
}

TEST_F(MdnsResponderTest, StopSaysGoodbyeAndUnregisteringToo) {
  ASSERT_TRUE(mdns_register_service(responder.get(), "Second", 30001, {"UID=x"}));
  mdns_unregister_service(responder.get(), "Second");
  EXPECT_EQ(responder->zone.services.size(), 1u);
  mdns_announce_tick(responder.get());
  bool second_left = false;
  for (const DnsMessage &m : heard())
    for (const DnsRecord &r : m.answers)
      if (r.ttl == 0 && dns_name_to_dotted(r.target) == "Second._corvane._tcp.local") second_left = true;
  EXPECT_TRUE(second_left);

  mdns_stop(std::move(responder));
  auto bye = heard();
  ASSERT_EQ(bye.size(), 1u);
  ASSERT_EQ(bye[0].answers.size(), 1u);
  EXPECT_EQ(bye[0].answers[0].ttl, 0u);
  EXPECT_EQ(dns_name_to_dotted(bye[0].answers[0].target), "Desk._corvane._tcp.local");
}

}  // namespace
