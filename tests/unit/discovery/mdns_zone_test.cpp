// What the responder publishes and how it answers each kind of query, as pure
// functions of the records, the receiving interface and the query.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/mdns_zone.h"
#include "dns_test_support.h"

namespace {

in_addr ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

class MdnsZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone.host_name = mdns_host_name("Desk");
    zone.services.push_back(mdns_service_build(
        "Desk", zone.host_name, 30001, mdns_txt_strings("uid-1", "Corvane Desktop", "windows")));
    host = mdns_host_records(zone.host_name, ip("10.77.2.1"));
  }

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
    auto reply = mdns_answer(zone, host, *parsed);
    if (reply) {
      auto back = dns_parse(*dns_encode(*reply));
      EXPECT_TRUE(back);
    }
    return reply;
  }

  static std::vector<std::string> summary(const std::vector<DnsRecord> &records) {
    std::vector<std::string> out;
    for (const DnsRecord &r : records)
      out.push_back(dns_name_to_dotted(r.name) + " " + std::to_string(r.type) + (r.cache_flush ? " flush" : ""));
    return out;
  }

  MdnsZone zone;
  MdnsHostRecords host;
};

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

TEST_F(MdnsZoneTest, InstanceAndHostNamesAreMadeValid) {
  EXPECT_EQ(mdns_instance_label("Living room PC v2.1"), "Living room PC v2.1");
  EXPECT_EQ(mdns_instance_label(""), kMdnsFallbackLabel);
  // 62 ASCII bytes then a two-byte character: cut before it, not in its middle.
  std::string name = std::string(62, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(mdns_instance_label(name), std::string(62, 'x'));
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("Desk")), "Desk.local");
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("desk.local")), "desk.local");
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("a..b.")), "a.b.local");
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name("...")), "corvane.local");
  EXPECT_EQ(dns_name_to_dotted(mdns_host_name(name)), std::string(62, 'x') + ".local");
  std::string many;
  for (int i = 0; i < 10; ++i) many += std::string(40, 'a' + i) + ".";
  DnsName long_host = mdns_host_name(many);
  EXPECT_LE(long_host.size(), kDnsNameMax);
  EXPECT_EQ(dns_name_to_dotted(long_host).substr(dns_name_to_dotted(long_host).size() - 6), ".local");
  // The TXT strings are cut to 63 bytes each.
  EXPECT_EQ(mdns_txt_strings("id", std::string(100, 'p'), "w")[2].size(), kMdnsTxtValueMax);
}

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

TEST_F(MdnsZoneTest, AUnicastResponseQuestionGetsNoReply) {
  EXPECT_FALSE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR, true)}));
  EXPECT_FALSE(ask({question("Desk.local", DNS_TYPE_A, true)}));
}

TEST_F(MdnsZoneTest, TheInstancePointerAsKnownAnswerStillGetsThePointer) {
  auto reply = ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {zone.services[0].ptr});
  ASSERT_TRUE(reply);
  EXPECT_EQ(summary(reply->answers), (std::vector<std::string>{"_corvane._tcp.local 12"}));
}

TEST_F(MdnsZoneTest, HostQueries) {
  auto a = ask({question("desk.LOCAL", DNS_TYPE_A)});
  ASSERT_TRUE(a);
  EXPECT_EQ(summary(a->answers), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));
  EXPECT_EQ(a->answers[0].address, (std::array<uint8_t, 4>{10, 77, 2, 1}));
  EXPECT_EQ(summary(a->additional), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));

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

TEST_F(MdnsZoneTest, KnownAnswersSuppressByNameAndTypeWhateverTheirTtl) {
  DnsRecord stale = host.a;
  stale.ttl = 1;
  stale.address = {1, 1, 1, 1};
  EXPECT_FALSE(ask({question("Desk.local", DNS_TYPE_A)}, {stale}));
  DnsRecord srv = zone.services[0].srv;
  EXPECT_FALSE(ask({question("Desk._corvane._tcp.local", DNS_TYPE_SRV)}, {srv}));
  EXPECT_TRUE(ask({question("Desk._corvane._tcp.local", DNS_TYPE_TXT)}, {srv}));
}

TEST_F(MdnsZoneTest, AnSrvQueryBringsTheHostAndTheText) {
  auto reply = ask({question("Desk._corvane._tcp.local", DNS_TYPE_SRV)});
  ASSERT_TRUE(reply);
  EXPECT_EQ(summary(reply->answers),
            (std::vector<std::string>{"Desk._corvane._tcp.local 33", "Desk.local 1",
                                      "Desk._corvane._tcp.local 16"}));
  EXPECT_EQ(summary(reply->additional), (std::vector<std::string>{"Desk.local 1", "Desk.local 47"}));
}

TEST_F(MdnsZoneTest, TypeEnumerationListsTheTypeAndItsInstance) {
  auto reply = ask({question("_services._dns-sd._udp.local", DNS_TYPE_PTR)});
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->answers.size(), 2u);
  EXPECT_EQ(dns_name_to_dotted(reply->answers[0].name), "_services._dns-sd._udp.local");
  EXPECT_EQ(dns_name_to_dotted(reply->answers[0].target), "_corvane._tcp.local");
  EXPECT_EQ(dns_name_to_dotted(reply->answers[1].target), "Desk._corvane._tcp.local");
  // A browser that knows the type already gets nothing.
  EXPECT_FALSE(ask({question("_services._dns-sd._udp.local", DNS_TYPE_PTR)}, {zone.services[0].meta}));
}

TEST_F(MdnsZoneTest, UnknownNamesResponsesAndOtherOpcodesGetNothing) {
  EXPECT_FALSE(ask({question("_other._tcp.local", DNS_TYPE_PTR)}));
  EXPECT_FALSE(ask({question("nobody.local", DNS_TYPE_A)}));
  EXPECT_FALSE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {}, 0x8400));
  EXPECT_FALSE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {}, 0x0800));  // opcode 1
  EXPECT_TRUE(ask({question("_corvane._tcp.local", DNS_TYPE_PTR)}, {}, 0x0100));   // RD is harmless
  EXPECT_FALSE(ask({}));
}

TEST_F(MdnsZoneTest, ARecordIsNeverTwiceInOneSection) {
  auto reply = ask({question("Desk.local", DNS_TYPE_A), question("Desk.local", DNS_TYPE_A),
                    question("Desk._corvane._tcp.local", DNS_TYPE_SRV)});
  ASSERT_TRUE(reply);
  for (const auto *section : {&reply->answers, &reply->additional}) {
    auto names = summary(*section);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  }
}

TEST_F(MdnsZoneTest, AnnouncementAndGoodbye) {
  DnsMessage m = mdns_announcement(zone.services[0], host);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, kMdnsResponseFlags);
  EXPECT_EQ(summary(m.answers),
            (std::vector<std::string>{"_corvane._tcp.local 12", "_services._dns-sd._udp.local 12",
                                      "Desk._corvane._tcp.local 33 flush", "Desk._corvane._tcp.local 16 flush"}));
  EXPECT_EQ(summary(m.additional), (std::vector<std::string>{"Desk.local 1 flush", "Desk.local 47 flush"}));
  DnsMessage bye = mdns_goodbye({zone.services[0].ptr});
  ASSERT_EQ(bye.answers.size(), 1u);
  EXPECT_EQ(bye.answers[0].ttl, 0u);
  EXPECT_EQ(bye.answers[0].target, zone.services[0].ptr.target);
  EXPECT_EQ(bye.flags, kMdnsResponseFlags);
}

}  // namespace
