// What the responder publishes and how it answers each kind of query, as pure
// functions of the records, the receiving interface and the query.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/mdns_zone.h"
#include "dns_test_support.h"

namespace {

// Tests the mDNS zone logic as pure functions: the fixture publishes one service instance, Desk on
// port 30001, plus host records for one interface address, and each test builds queries or records
// against that state. Queries sent through ask are encoded and parsed before mdns_answer sees
// them, and the reply is encoded and parsed again, so each exchange also checks the wire format.
// summary flattens records into "name type" strings, with " flush" when the cache-flush bit is
// set, so whole sections compare in order. Tests that need a chosen answering mode call
// mdns_answer directly with an MDNS_ASKED_* value. ip parses dotted text and leaves zero if
// parsing fails.
in_addr ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// Each test gets a fresh fixture, so a test that replaces host, as HostQueries does, affects only
// itself.
class MdnsZoneTest : public ::testing::Test {
 protected:
  // The host records pair the fixture's host name with the receiving interface's address; A
  // answers carry this address, so replacing host models a query arriving on another interface.
  void SetUp() override {
    zone.host_name = mdns_host_name("Desk");
    // The three TXT values become the UID, product and platform entries checked in
    // TheRecordsOfTheTable.
    zone.services.push_back(mdns_service_build(
        "Desk", zone.host_name, 30001, mdns_txt_strings("uid-1", "Corvane Desktop", "windows")));
    host = mdns_host_records(zone.host_name, ip("10.77.2.1"));
  }

  // Known answers go in the answer section, as a querier lists what it already caches; the fixed
  // id 99 lets tests check that the reply copies it.
  std::optional<DnsMessage> ask(std::vector<DnsQuestion> questions, std::vector<DnsRecord> known = {},
                                uint16_t flags = 0) {
    DnsMessage q;
    q.id = 99;
    q.flags = flags;
    q.questions = std::move(questions);
    q.answers = std::move(known);
    // Through the wire both ways, as a query arrives.
    auto parsed = dns_parse(*dns_encode(q));
    EXPECT_TRUE(parsed);
    // Without a mode argument mdns_answer treats the query as multicast, so questions asking for a
    // unicast reply are skipped here, as the last check of QuestionsAreAnsweredByTheWayTheyAskToBe
    // shows.
    auto reply = mdns_answer(zone, host, *parsed);
    // An empty optional means nothing to send; only a real reply is checked against the wire, and
    // the reply returned is the one built, not the one parsed back.
    if (reply) {
      auto back = dns_parse(*dns_encode(*reply));
      EXPECT_TRUE(back);
    }
    return reply;
  }

  // Types appear as DNS type numbers (1 for A, 12 for PTR, 16 for TXT, 33 for SRV, 47 for NSEC),
  // and order is kept, so a comparison also checks the order within a section.
  static std::vector<std::string> summary(const std::vector<DnsRecord> &records) {
    std::vector<std::string> out;
    for (const DnsRecord &r : records)
      out.push_back(dns_name_to_dotted(r.name) + " " + std::to_string(r.type) + (r.cache_flush ? " flush" : ""));
    return out;
  }

  MdnsZone zone;
  // The A record and NSEC for the receiving interface, rebuilt whenever the address changes.
  MdnsHostRecords host;
};

// The stored records carry no cache-flush bit; replies and announcements set it on the SRV, TXT, A
// and NSEC, while the two PTRs stay without it.
TEST_F(MdnsZoneTest, TheRecordsOfTheTable) {
  const MdnsService &s = zone.services[0];
  EXPECT_EQ(dns_name_to_dotted(s.ptr.name), "_corvane._tcp.local");
  EXPECT_EQ(dns_name_to_dotted(s.ptr.target), "Desk._corvane._tcp.local");
  EXPECT_EQ(dns_name_to_dotted(s.meta.name), "_services._dns-sd._udp.local");
  EXPECT_EQ(dns_name_to_dotted(s.meta.target), "_corvane._tcp.local");
  EXPECT_EQ(s.srv.port, 30001);
  EXPECT_EQ(s.srv.priority, 0);
  EXPECT_EQ(s.srv.weight, 0);
  EXPECT_EQ(dns_name_to_dotted(s.srv.target), "Desk.local");
  // The given UID, product and platform values sit among fixed entries, in exactly this order.
  EXPECT_EQ(s.txt.texts, (std::vector<std::string>{"UID=uid-1", "version=6", "product=Corvane Desktop",
                                                    "platform=windows", "minversion=3", "maxversion=6"}));
  EXPECT_EQ(host.a.address, (std::array<uint8_t, 4>{10, 77, 2, 1}));
  EXPECT_EQ(host.nsec.target, zone.host_name);
  EXPECT_EQ(host.nsec.bitmap, (std::vector<uint8_t>{0x40, 0, 0, 0, 0}));
  for (const DnsRecord *r : std::initializer_list<const DnsRecord *>{&s.ptr, &s.meta, &s.srv, &s.txt, &host.a, &host.nsec}) {
    EXPECT_EQ(r->ttl, kMdnsTtl);
    EXPECT_EQ(r->rclass, kDnsClassIn);
    EXPECT_FALSE(r->cache_flush);
  }
}

// Spaces and dots stay in an instance label, since it is one label and not split at dots.
TEST_F(MdnsZoneTest, InstanceAndHostNamesAreMadeValid) {
  EXPECT_EQ(mdns_instance_label("Living room PC v2.1"), "Living room PC v2.1");
  EXPECT_EQ(mdns_instance_label(""), kMdnsFallbackLabel);
  // 62 ASCII bytes then a two-byte character: cut before it, not in its middle.
  std::string name = std::string(62, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(mdns_instance_label(name), std::string(62, 'x'));
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("Desk")), "Desk.local");
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("desk.local")), "desk.local");
  // Host names are split at dots, empty labels are dropped and .local is not doubled; a name made
  // only of dots falls back to corvane.local.
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("a..b.")), "a.b.local");
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("...")), "corvane.local");
  // The first host label is cut on the same character boundary as an instance label, to 62 bytes
  // here.
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name(name)), std::string(62, 'x') + ".local");
  std::string many;
  // Ten 40-letter labels with their dots make 410 characters, beyond the DNS name limit; the
  // result must still fit and end in .local.
  for (int i = 0; i < 10; ++i) many += std::string(40, 'a' + i) + ".";
  DnsName long_host = mdns_host_name(many);
  EXPECT_LE(long_host.size(), kDnsNameMax);
  EXPECT_EQ(dns_name_to_dotted(long_host).substr(dns_name_to_dotted(long_host).size() - 6), ".local");
  // The TXT strings are cut to 63 bytes each.
  EXPECT_EQ(mdns_txt_strings("id", std::string(100, 'p'), "w")[2].size(), kMdnsTxtValueMax);
}

// A browse for the service type gets the PTR as its only answer, plus the A, SRV and TXT a client
// needs to connect as additional records with cache-flush set.
TEST_F(MdnsZoneTest, AServiceQueryGetsThePointerAndTheRecordsToConnect) {
  auto reply = ask({question("_corvane._tcp.local", DNS_TYPE_PTR)});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 99);
  EXPECT_EQ(reply->flags, kMdnsResponseFlags);
  EXPECT_EQ(summary(reply->answers), (std::vector<std::string>{"_corvane._tcp.local 12"}));
  EXPECT_EQ(summary(reply->additional),
            (std::vector<std::string>{"Desk.local 1 flush", "Desk._corvane._tcp.local 33 flush",
                                      "Desk._corvane._tcp.local 16 flush"}));
  EXPECT_EQ(reply->additional[0].address, (std::array<uint8_t, 4>{10, 77, 2, 1}));
  EXPECT_EQ(reply->additional[1].port, 30001);
  EXPECT_EQ(reply->additional[2].texts.size(), 6u);
}

TEST_F(MdnsZoneTest, QuestionsAreAnsweredByTheWayTheyAskToBe) {
  // A multicast reply leaves the QU questions out; the unicast reply takes only those.
  DnsMessage q;
  // The first question has its unicast-response bit set; the second does not.
  q.questions = {question("_corvane._tcp.local", DNS_TYPE_PTR, true), question("Desk.local", DNS_TYPE_A)};
  // The three modes answer different subsets of the same two questions.
  auto multicast = mdns_answer(zone, host, q, MDNS_ASKED_MULTICAST);
  auto unicast = mdns_answer(zone, host, q, MDNS_ASKED_UNICAST);
  auto every = mdns_answer(zone, host, q, MDNS_ASKED_ALL);
  ASSERT_TRUE(multicast && unicast && every);
  // The A question brings its NSEC along in the answers.
  EXPECT_EQ(summary(multicast->answers), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));
  EXPECT_EQ(summary(unicast->answers), std::vector<std::string>{"_corvane._tcp.local 12"});
  EXPECT_EQ(every->answers.size(), 5u);  // with the instance records the address question brings
  EXPECT_FALSE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR, true)}));  // the default: multicast
}

// A query with the unicast-response bit, recursion desired and a nonzero id is answered in full,
// then reshaped for a one-shot resolver by mdns_legacy_reply.
TEST_F(MdnsZoneTest, AOneShotQueryGetsItsIdQuestionAndShortTtls) {
  DnsMessage q;
  q.id = 0x1234;
  q.flags = kMdnsRecursionDesired;
  q.questions = {question("Desk.local", DNS_TYPE_A, true)};
  auto reply = mdns_answer(zone, host, q, MDNS_ASKED_ALL);
  ASSERT_TRUE(reply);
  DnsMessage legacy = mdns_legacy_reply(*reply, q);
  EXPECT_EQ(legacy.id, 0x1234);
  // The reply keeps the query's RD bit on top of the response flags, and the echoed question has
  // its unicast bit cleared.
  EXPECT_EQ(legacy.flags, kMdnsResponseFlags | kMdnsRecursionDesired);
  ASSERT_EQ(legacy.questions.size(), 1u);
  EXPECT_EQ(dns_name_to_dotted(legacy.questions[0].name), "Desk.local");
  EXPECT_FALSE(legacy.questions[0].unicast_response);
  // The NSEC that a normal A answer carries is dropped; each remaining record is capped at
  // kMdnsLegacyTtlMax and loses its cache-flush bit.
  ASSERT_EQ(summary(legacy.answers), std::vector<std::string>{"Desk.local 1"});  // no NSEC
  for (const auto *section : {&legacy.answers, &legacy.additional})
    for (const DnsRecord &r : *section) {
      EXPECT_LE(r.ttl, kMdnsLegacyTtlMax);
      EXPECT_FALSE(r.cache_flush);
      EXPECT_NE(r.type, DNS_TYPE_NSEC);
    }
}

// Count 1 keeps the name; higher counts append " (n)" to instances and "-n" to the first host
// label, dropping a trailing .local.
TEST_F(MdnsZoneTest, RenamedNamesKeepTheirLimits) {
  EXPECT_EQ(mdns_renamed_instance("Desk", 1), "Desk");
  EXPECT_EQ(mdns_renamed_instance("Desk", 2), "Desk (2)");
  EXPECT_EQ(mdns_renamed_instance("Desk", 13), "Desk (13)");
  std::string long_name(70, 'x');
  // Seventy letters are trimmed to 59, so with " (2)" the label is 63 bytes.
  EXPECT_EQ(mdns_renamed_instance(long_name, 2), std::string(59, 'x') + " (2)");
  EXPECT_EQ(mdns_renamed_host("Desk", 1), "Desk");
  EXPECT_EQ(mdns_renamed_host("Desk", 2), "Desk-2");
  EXPECT_EQ(mdns_renamed_host("Desk.local", 3), "Desk-3");
  EXPECT_EQ(mdns_renamed_host("my.desk", 2), "my-2.desk");
  // The host label becomes 61 letters plus "-2", again 63 bytes, and mdns_host_name adds .local
  // back.
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name(mdns_renamed_host(long_name, 2))), std::string(61, 'x') + "-2.local");
}

// The probe asks ANY for the host and the instance name and proposes the A, SRV and TXT in the
// authority section; no PTR or NSEC is proposed.
TEST_F(MdnsZoneTest, AProbeAsksForEveryNameAndProposesItsRecords) {
  DnsMessage probe = mdns_probe(zone, host, true);
  ASSERT_EQ(probe.questions.size(), 2u);
  for (const DnsQuestion &q : probe.questions) {
    EXPECT_EQ(q.type, DNS_TYPE_ANY);
    EXPECT_TRUE(q.unicast_response);
  }
  EXPECT_EQ(summary(probe.authority),
            (std::vector<std::string>{"Desk.local 1", "Desk._corvane._tcp.local 33", "Desk._corvane._tcp.local 16"}));
  EXPECT_FALSE(mdns_probe(zone, host, false).questions[0].unicast_response);
  // Through the wire: the authority section is read back.
  auto parsed = dns_parse(*dns_encode(probe));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(summary(parsed->authority), summary(probe.authority));
  // Ownership ignores case and covers the host and instance names, not the service type name,
  // which other hosts share.
  EXPECT_TRUE(mdns_owns_name(zone, *dns_name_from_dotted("DESK.local")));
  EXPECT_TRUE(mdns_owns_name(zone, *dns_name_from_dotted("desk._corvane._tcp.local")));
  EXPECT_FALSE(mdns_owns_name(zone, *dns_name_from_dotted("_corvane._tcp.local")));
}

TEST_F(MdnsZoneTest, SimultaneousProbesAreOrderedByTheirData) {
  DnsRecord ours = host.a;
  DnsRecord lower = ours, higher = ours;
  lower.address = {10, 77, 1, 9};
  higher.address = {10, 77, 3, 1};
  EXPECT_EQ(mdns_probe_compare({ours}, {ours}), 0);
  EXPECT_LT(mdns_probe_compare({ours}, {higher}), 0);
  EXPECT_GT(mdns_probe_compare({ours}, {lower}), 0);
  // Sorted before comparing; more records win over a prefix of them.
  DnsRecord srv = zone.services[0].srv, txt = zone.services[0].txt;
  EXPECT_EQ(mdns_probe_compare({srv, txt}, {txt, srv}), 0);
  EXPECT_GT(mdns_probe_compare({srv, txt}, {txt}), 0);
  // Names in the data compare without regard to case.
  DnsRecord shouting = srv;
  shouting.target = *dns_name_from_dotted("DESK.LOCAL");
  EXPECT_EQ(mdns_probe_compare({srv}, {shouting}), 0);
}

TEST_F(MdnsZoneTest, AClaimConflictsOnlyWhenItsDataIsNotOurs) {
  // Two addresses of this host on different interfaces; an A record with either is ours.
  std::vector<in_addr> ours = {ip("10.77.1.1"), ip("10.77.2.1")};
  DnsRecord other_address = host.a;
  other_address.address = {10, 77, 1, 2};
  DnsRecord our_other_wire = host.a;
  our_other_wire.address = {10, 77, 1, 1};
  DnsRecord srv = zone.services[0].srv;
  DnsRecord moved = srv;
  moved.port = 4000;
  DnsRecord txt = zone.services[0].txt;
  DnsRecord other_txt = txt;
  other_txt.texts = {"UID=someone-else"};
  DnsRecord goodbye = moved;
  goodbye.ttl = 0;
  DnsRecord shared = zone.services[0].ptr;
  shared.target = *dns_name_from_dotted("Other._corvane._tcp.local");
  // Each case pairs a received record with whether the zone must treat it as a conflict.
  struct Case {
    const char *what;
    DnsRecord record;
    bool conflict;
  } cases[] = {
      {"our address on this wire", host.a, false},
      {"our address on another wire", our_other_wire, false},
      {"another address for our host", other_address, true},
      {"our SRV", srv, false},
      {"our SRV with another port", moved, true},
      {"our TXT", txt, false},
      {"another TXT for our instance", other_txt, true},
      {"a goodbye claims nothing", goodbye, false},
      {"a shared pointer", shared, false},
  };
  // The goodbye and the shared PTR do not conflict; a record whose name is ours conflicts when its
  // data differs, as the moved port and the foreign TXT show.
  for (const Case &c : cases) EXPECT_EQ(mdns_conflicts(zone, ours, c.record), c.conflict) << c.what;
}

// A known answer of the instance PTR leaves the PTR answer in place, unlike the A and SRV known
// answers in KnownAnswersSuppressByNameAndTypeWhateverTheirTtl.
TEST_F(MdnsZoneTest, TheInstancePointerAsKnownAnswerStillGetsThePointer) {
  auto reply = ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {zone.services[0].ptr});
  ASSERT_TRUE(reply);
  EXPECT_EQ(summary(reply->answers), (std::vector<std::string>{"_corvane._tcp.local 12"}));
}

TEST_F(MdnsZoneTest, HostQueries) {
  // Host names match without regard to case; the reply uses the zone's own spelling, Desk.local.
  auto a = ask({question("desk.LOCAL", DNS_TYPE_A)});
  ASSERT_TRUE(a);
  EXPECT_EQ(summary(a->answers), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));
  EXPECT_EQ(a->answers[0].address, (std::array<uint8_t, 4>{10, 77, 2, 1}));
  // The A and NSEC also appear as additional records; the rule against repeats applies within one
  // section only.
  EXPECT_EQ(summary(a->additional), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));

  // An AAAA question gets no reply at all, not even the NSEC.
  EXPECT_FALSE(ask({question("Desk.local", DNS_TYPE_AAAA)}));

  auto any = ask({question("Desk.local", DNS_TYPE_ANY)});
  ASSERT_TRUE(any);
  // The lookup gives the A record only; the NSEC follows as its related record.
  EXPECT_EQ(any->answers[0].type, DNS_TYPE_A);
  for (const DnsRecord &r : any->answers) EXPECT_NE(r.type, DNS_TYPE_AAAA);

  // Another interface answers with its own address.
  host = mdns_host_records(zone.host_name, ip("10.77.1.1"));
  a = ask({question("Desk.local", DNS_TYPE_A)});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answers[0].address, (std::array<uint8_t, 4>{10, 77, 1, 1}));
}

// Suppression looks at name and type only: a known A with another address and a TTL of 1 still
// silences the A answer.
TEST_F(MdnsZoneTest, KnownAnswersSuppressByNameAndTypeWhateverTheirTtl) {
  DnsRecord stale = host.a;
  stale.ttl = 1;
  stale.address = {1, 1, 1, 1};
  EXPECT_FALSE(ask({question("Desk.local", DNS_TYPE_A)}, {stale}));
  DnsRecord srv = zone.services[0].srv;
  EXPECT_FALSE(ask({question("Desk._corvane._tcp.local", DNS_TYPE_SRV)}, {srv}));
  // A known SRV does not cover a TXT question for the same name, since the type differs.
  EXPECT_TRUE(ask({question("Desk._corvane._tcp.local", DNS_TYPE_TXT)}, {srv}));
}

TEST_F(MdnsZoneTest, AnSrvQueryBringsTheHostAndTheText) {
  auto reply = ask({question("Desk._corvane._tcp.local", DNS_TYPE_SRV)});
  ASSERT_TRUE(reply);
  // The SRV query answers with the SRV plus the A and TXT, and the additional section holds the A
  // again with the NSEC.
  EXPECT_EQ(summary(reply->answers),
            (std::vector<std::string>{"Desk._corvane._tcp.local 33", "Desk.local 1",
                                      "Desk._corvane._tcp.local 16"}));
  EXPECT_EQ(summary(reply->additional), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));
}

TEST_F(MdnsZoneTest, TypeEnumerationListsTheTypeAndItsInstance) {
  auto reply = ask({question("_services._dns-sd._udp.local", DNS_TYPE_PTR)});
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->answers.size(), 2u);
  // The type pointer comes first, then the instance pointer.
  EXPECT_EQ(dns_name_to_dotted(reply->answers[0].name), "_services._dns-sd._udp.local");
  EXPECT_EQ(dns_name_to_dotted(reply->answers[0].target), "_corvane._tcp.local");
  EXPECT_EQ(dns_name_to_dotted(reply->answers[1].target), "Desk._corvane._tcp.local");
  // A browser that knows the type already gets nothing.
  EXPECT_FALSE(ask({question("_services._dns-sd._udp.local", DNS_TYPE_PTR)}, {zone.services[0].meta}));
}

TEST_F(MdnsZoneTest, UnknownNamesResponsesAndOtherOpcodesGetNothing) {
  EXPECT_FALSE(ask({question("_other._tcp.local", DNS_TYPE_PTR)}));
  EXPECT_FALSE(ask({question("nobody.local", DNS_TYPE_A)}));
  // 0x8400 sets the response bit in the header, so the message is a response and gets no answer.
  EXPECT_FALSE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {}, 0x8400));
  EXPECT_FALSE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {}, 0x0800));  // opcode 1
  EXPECT_TRUE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {}, 0x0100));   // RD is harmless
  // A query with no questions gets nothing either.
  EXPECT_FALSE(ask({}));
}

TEST_F(MdnsZoneTest, ARecordIsNeverTwiceInOneSection) {
  // The two identical A questions and the SRV question could each add the A record; each section
  // still lists it once.
  auto reply = ask({question("Desk.local", DNS_TYPE_A), question("Desk.local", DNS_TYPE_A),
                    question("Desk._corvane._tcp.local", DNS_TYPE_SRV)});
  ASSERT_TRUE(reply);
  for (const auto *section : {&reply->answers, &reply->additional}) {
    auto names = summary(*section);
    // Sorting brings equal summaries together so adjacent_find catches any repeat.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  }
}

TEST_F(MdnsZoneTest, AnnouncementAndGoodbye) {
  // The announcement uses id 0, lists both PTRs without cache-flush and the SRV and TXT with it,
  // and adds the host's A and NSEC with cache-flush.
  DnsMessage m = mdns_announcement(zone.services[0], host);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, kMdnsResponseFlags);
  EXPECT_EQ(summary(m.answers),
            (std::vector<std::string>{"_corvane._tcp.local 12", "_services._dns-sd._udp.local 12",
                                      "Desk._corvane._tcp.local 33 flush", "Desk._corvane._tcp.local 16 flush"}));
  EXPECT_EQ(summary(m.additional), (std::vector<std::string>{"Desk.local 1 flush", "Desk.local 47 flush"}));
  // A goodbye repeats the given records with TTL 0 so caches drop them.
  DnsMessage bye = mdns_goodbye({zone.services[0].ptr});
  ASSERT_EQ(bye.answers.size(), 1u);
  EXPECT_EQ(bye.answers[0].ttl, 0u);
  EXPECT_EQ(bye.answers[0].target, zone.services[0].ptr.target);
  EXPECT_EQ(bye.flags, kMdnsResponseFlags);
}

}  // namespace
