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
    responder->clock = [this] { return now; };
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
    for (int fd : extra) close(fd);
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

  // Responses heard by a socket (queries left out: the phone's own, and probes).
  std::vector<DnsMessage> heard(int wait_ms = 100, int fd = -1, bool queries = false) {
    std::vector<DnsMessage> out;
    // Responses read while looking for probes are kept for the next look.
    if (fd < 0 && !queries) {
      out = std::move(backlog);
      backlog.clear();
    }
    std::vector<uint8_t> buffer(65536);
    pollfd p{fd < 0 ? phone : fd, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = recv(p.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      auto m = dns_parse(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      bool response = m && (m->flags & 0x8000) != 0;
      if (m && response != queries) {
        out.push_back(*m);
        raw.emplace_back(buffer.begin(), buffer.begin() + n);
      } else if (response && fd < 0) {
        backlog.push_back(*m);
      }
      wait_ms = 20;
    }
    return out;
  }

  // Ticks until probing has found the names free; the probes heard on the way.
  std::vector<DnsMessage> finish_probing() {
    std::vector<DnsMessage> probes;
    for (int tick = 0; tick < 16 && responder->phase == MDNS_PROBING; ++tick) {
      mdns_announce_tick(responder.get());
      for (const DnsMessage &m : heard(5, -1, true)) probes.push_back(m);
    }
    EXPECT_EQ(responder->phase, MDNS_ANNOUNCING);
    return probes;
  }

  // Another desktop's answer claiming our instance name (its SRV, another port).
  DnsMessage srv_claim() const {
    DnsMessage claim;
    claim.flags = kMdnsResponseFlags;
    DnsRecord theirs = responder->zone.services[0].srv;
    theirs.port = 4000;
    theirs.cache_flush = true;
    claim.answers.push_back(theirs);
    return claim;
  }

  // A packet as if it came in on loopback from source.
  void feed(const DnsMessage &message, const char *source = "127.0.0.1", uint16_t port = kMdnsPort) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    inet_pton(AF_INET, source, &from.sin_addr);
    std::vector<uint8_t> packet = *dns_encode(message);
    mdns_handle_packet(responder.get(), packet, from, static_cast<int>(if_nametoindex("lo")));
  }

  // A socket of its own on 127.0.0.2:port, where unicast answers to that address go.
  int unicast_socket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    extra.push_back(fd);
    return fd;
  }

  DnsMessage query(const char *name, DnsType type, bool unicast = false, uint16_t id = 0) {
    DnsMessage q;
    q.id = id;
    DnsQuestion question;
    question.name = *dns_name_from_dotted(name);
    question.type = type;
    question.unicast_response = unicast;
    q.questions.push_back(question);
    return q;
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
  std::vector<int> extra;
  std::vector<DnsMessage> backlog;
  std::vector<std::vector<uint8_t>> raw;  // every response heard, as received
  double now = 1000.0;                    // the responder's clock, moved by the tests
};

TEST_F(MdnsResponderTest, SevenAnnouncementsWithTheirJitter) {
  finish_probing();
  std::vector<int> at;  // ticks at which an announcement was heard
  for (const DnsMessage &m : heard()) {
    ASSERT_EQ(m.answers.size(), 4u);
    at.push_back(0);  // with the end of probing
  }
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
  EXPECT_EQ(at[0], 0);  // as soon as probing ends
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
  inet_pton(AF_INET, "255.0.0.0", &lo.netmask);
  finish_probing();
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
  // A new link is probed first, then gets a fresh schedule of its own.
  EXPECT_EQ(responder->phase, MDNS_PROBING);
  EXPECT_EQ(finish_probing().size(), static_cast<size_t>(kMdnsProbes));
  EXPECT_EQ(loopback()->rounds_left, kMdnsAnnounceRounds - 1);
  EXPECT_EQ(heard().size(), 1u);
}

TEST_F(MdnsResponderTest, EmptyAndHostileDatagramsAreDroppedAndTheResponderAnswers) {
  finish_probing();
  heard();
  now += 2;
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
  finish_probing();
  heard();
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
  // Every name given up: the pointer, the service's SRV and TXT and the host address.
  std::vector<std::string> left;
  for (const DnsRecord &r : bye[0].answers) {
    EXPECT_EQ(r.ttl, 0u);
    left.push_back(dns_name_to_dotted(r.name) + " " + std::to_string(r.type));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"_corvane._tcp.local 12", "Desk._corvane._tcp.local 33",
                                            "Desk._corvane._tcp.local 16", "Desk.local 1"}));
  EXPECT_EQ(dns_name_to_dotted(bye[0].answers[0].target), "Desk._corvane._tcp.local");
}

TEST_F(MdnsResponderTest, ThreeProbesAQuarterSecondApartBeforeTheFirstAnnouncement) {
  std::vector<int> probes_at;
  int announced_at = -1;
  for (int tick = 1; tick <= 12 && announced_at < 0; ++tick) {
    mdns_announce_tick(responder.get());
    for (const DnsMessage &m : heard(5, -1, true)) {
      probes_at.push_back(tick);
      ASSERT_EQ(m.questions.size(), 2u);
      EXPECT_EQ(m.questions[0].type, DNS_TYPE_ANY);
      // Only the first probe asks for a unicast answer.
      EXPECT_EQ(m.questions[0].unicast_response, probes_at.size() == 1);
      EXPECT_EQ(m.authority.size(), 3u);  // A, SRV, TXT
    }
    if (!heard(5).empty()) announced_at = tick;
  }
  ASSERT_EQ(probes_at.size(), static_cast<size_t>(kMdnsProbes));
  EXPECT_LE(probes_at[0], kMdnsProbeTicks);  // within 250 ms
  EXPECT_EQ(probes_at[1] - probes_at[0], kMdnsProbeTicks);
  EXPECT_EQ(probes_at[2] - probes_at[1], kMdnsProbeTicks);
  EXPECT_EQ(announced_at - probes_at[2], kMdnsProbeTicks);
}

TEST_F(MdnsResponderTest, NothingIsAnsweredForNamesStillBeingProbed) {
  feed(query("Desk.local", DNS_TYPE_A));
  EXPECT_TRUE(heard(50).empty());
  // Nor is our own probe, heard back, taken for someone else's.
  mdns_announce_tick(responder.get());
  mdns_announce_tick(responder.get());
  feed(mdns_probe(responder->zone, loopback()->host, true));
  EXPECT_EQ(responder->rename, 1);
  finish_probing();
  heard();
  now += 2;
  feed(query("Desk.local", DNS_TYPE_A));
  EXPECT_EQ(heard().size(), 1u);
}

TEST_F(MdnsResponderTest, ANameTakenDuringProbingIsRenamedForTheRun) {
  mdns_announce_tick(responder.get());
  mdns_announce_tick(responder.get());
  // Another desktop answers our probe: its own SRV under our instance name.
  feed(srv_claim(), "127.0.0.9");
  EXPECT_EQ(responder->rename, 2);
  EXPECT_EQ(responder->zone.services[0].instance, "Desk (2)");
  EXPECT_EQ(responder->host_text, "Desk-2.local");
  EXPECT_FALSE(responder->owned);
  heard(20, -1, true);  // the probes for the old names
  std::vector<DnsMessage> probes = finish_probing();
  ASSERT_EQ(probes.size(), static_cast<size_t>(kMdnsProbes));
  EXPECT_EQ(dns_name_to_dotted(probes[0].questions[1].name), "Desk (2)._corvane._tcp.local");
  auto announced = heard();
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(dns_name_to_dotted(announced[0].answers[0].target), "Desk (2)._corvane._tcp.local");
  // The new names stay: a later start of probing keeps them.
  EXPECT_EQ(responder->rename, 2);
}

TEST_F(MdnsResponderTest, ProbesAtTheSameTimeTheLaterDataWins) {
  mdns_announce_tick(responder.get());
  mdns_announce_tick(responder.get());
  int sent = responder->probes_sent;
  ASSERT_GT(sent, 0);
  // Their address sorts after ours (127.0.0.1): we lose, wait a second and probe again.
  DnsMessage probe = mdns_probe(responder->zone, loopback()->host, true);
  probe.authority[0].address = {127, 0, 0, 9};
  feed(probe, "127.0.0.9");
  EXPECT_EQ(responder->probes_sent, 0);
  EXPECT_EQ(responder->probe_countdown, kMdnsProbeLostTicks);
  EXPECT_EQ(responder->rename, 1);
  // Theirs sorts first: we carry on.
  mdns_announce_tick(responder.get());
  int countdown = responder->probe_countdown;
  probe.authority[0].address = {127, 0, 0, 0};
  feed(probe, "127.0.0.9");
  EXPECT_EQ(responder->probe_countdown, countdown);
}

TEST_F(MdnsResponderTest, AClaimForANameInUseIsAnsweredWithOurRecords) {
  finish_probing();
  heard();
  now += 2;
  feed(srv_claim(), "127.0.0.9");
  auto defence = heard();
  ASSERT_EQ(defence.size(), 1u);
  bool srv = false;
  for (const DnsRecord &r : defence[0].answers)
    if (r.type == DNS_TYPE_SRV) {
      srv = true;
      EXPECT_EQ(r.port, 30001);
      EXPECT_TRUE(r.cache_flush);
    }
  EXPECT_TRUE(srv);
  EXPECT_EQ(responder->rename, 1);
  EXPECT_EQ(responder->phase, MDNS_ANNOUNCING);
  // Claims that keep coming make it probe again, under the same names.
  for (size_t i = 1; i < kMdnsClaimsBeforeProbing; ++i) {
    now += 0.5;
    feed(srv_claim(), "127.0.0.9");
  }
  EXPECT_EQ(responder->phase, MDNS_PROBING);
  EXPECT_TRUE(responder->owned);
  finish_probing();
  EXPECT_EQ(responder->rename, 1);
}

TEST_F(MdnsResponderTest, AQuQuestionIsAnsweredByUnicastAndOneShotQueriesDirectly) {
  finish_probing();
  heard();
  int asker = unicast_socket(kMdnsPort);
  now += 2;
  // Never answered by multicast yet: the link's caches get the answer too.
  feed(query("_corvane._tcp.local", DNS_TYPE_PTR, true), "127.0.0.2");
  auto direct = heard(100, asker);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].answers[0].type, DNS_TYPE_PTR);
  EXPECT_EQ(heard(100).size(), 1u);
  now += kMdnsMulticastRefresh / 2;  // answered by multicast recently: unicast alone
  feed(query("_corvane._tcp.local", DNS_TYPE_PTR, true), "127.0.0.2");
  EXPECT_EQ(heard(100, asker).size(), 1u);
  EXPECT_TRUE(heard(50).empty());
  // Long after the last multicast, the QU answer refreshes the link's caches too.
  now += kMdnsMulticastRefresh;
  feed(query("_corvane._tcp.local", DNS_TYPE_PTR, true), "127.0.0.2");
  EXPECT_EQ(heard(100, asker).size(), 1u);
  EXPECT_EQ(heard(100).size(), 1u);

  // A query from another port: answered to that port with its id and question.
  int resolver = unicast_socket(40123);
  feed(query("Desk.local", DNS_TYPE_A, false, 0x4242), "127.0.0.2", 40123);
  auto legacy = heard(100, resolver);
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].id, 0x4242);
  ASSERT_EQ(legacy[0].questions.size(), 1u);
  EXPECT_EQ(dns_name_to_dotted(legacy[0].questions[0].name), "Desk.local");
  ASSERT_FALSE(legacy[0].answers.empty());
  EXPECT_EQ(legacy[0].answers[0].type, DNS_TYPE_A);
  EXPECT_LE(legacy[0].answers[0].ttl, kMdnsLegacyTtlMax);
  EXPECT_TRUE(heard(50).empty());  // nothing for the group
}

TEST_F(MdnsResponderTest, EachRecordIsMulticastAtMostOnceASecondPerInterface) {
  finish_probing();
  heard();
  now += 2;
  int replies = 0;
  for (int i = 0; i < 50; ++i) {
    now += 0.01;
    feed(query("_corvane._tcp.local", DNS_TYPE_PTR));
    replies += static_cast<int>(heard(i == 0 ? 100 : 2).size());
  }
  EXPECT_EQ(replies, 1);
  now += kMdnsRecordInterval;
  feed(query("_corvane._tcp.local", DNS_TYPE_PTR));
  EXPECT_EQ(heard().size(), 1u);
}

TEST_F(MdnsResponderTest, QueriesFromOffTheLinkAreIgnored) {
  finish_probing();
  heard();
  now += 2;
  int resolver = unicast_socket(40124);
  const char *off_link[] = {"10.9.9.9", "192.168.1.20"};
  for (const char *source : off_link) {
    feed(query("_corvane._tcp.local", DNS_TYPE_PTR), source);
    feed(query("Desk.local", DNS_TYPE_A, false, 7), source, 40124);
  }
  EXPECT_TRUE(heard(50).empty());
  EXPECT_TRUE(heard(50, resolver).empty());
  feed(query("_corvane._tcp.local", DNS_TYPE_PTR), "127.0.0.5");
  EXPECT_EQ(heard().size(), 1u);
}

}  // namespace
