// The DNS wire form: names, every record type the responder publishes, compression
// both ways, and packets that must be refused without reading past their end.
#include <gtest/gtest.h>

#include "discovery/dns_packet.h"
#include "dns_test_support.h"

namespace {

// Builds an A record from a dotted name, with a TTL of 120.
DnsRecord a_record(const std::string &name, std::array<uint8_t, 4> address) {
  DnsRecord r;
  r.name = wire(name);
  r.type = DNS_TYPE_A;
  r.ttl = 120;
  r.address = address;
  return r;
}

TEST(DnsName, DottedTextAndLabels) {
  // Each label is a length byte and its text, ending with the root's zero byte: 9 + 5 + 6 + 1 = 21
  // bytes.
  EXPECT_EQ(wire("_corvane._tcp.local"), std::string("\x08_corvane\x04_tcp\x05local\0", 21));
  EXPECT_EQ(dns_name_to_dotted(wire("a.b.local")), "a.b.local");
  // Empty labels are left out; a label may hold dots and spaces when given whole.
  EXPECT_EQ(*dns_name_from_dotted("a..b."), wire("a.b"));
  EXPECT_EQ(dns_name_to_dotted(*dns_name_from_labels({"My PC v1.2", "local"})), "My PC v1.2.local");
  // A label may hold at most 63 bytes.
  EXPECT_FALSE(dns_name_from_labels({std::string(64, 'x')}));
  EXPECT_TRUE(dns_name_from_labels({std::string(63, 'x')}));
  // 64 labels of 1 + 3 bytes plus the root byte make 257 bytes, past the 255 a name may hold.
  std::vector<std::string> many(64, "abc");  // 64 * 4 + 1 bytes
  EXPECT_FALSE(dns_name_from_labels(many));
  // Names compare without regard to ASCII case.
  EXPECT_TRUE(dns_name_equal(wire("VM.Local"), wire("vm.local")));
  EXPECT_FALSE(dns_name_equal(wire("vm.local"), wire("vn.local")));
}

// One record of each kind, encoded and parsed back. Each kind must keep its own fields. The
// cache-flush and unicast-response bits must come back where they were set and only there. A type
// the code does not know keeps its raw data.
TEST(DnsPacket, EveryRecordTypeSurvivesEncodeAndParse) {
  DnsMessage m;
  m.id = 0x1234;
  m.flags = 0x8400;
  m.questions.push_back(question("_corvane._tcp.local", DNS_TYPE_PTR, true));
  m.answers.push_back(a_record("vm.local", {10, 77, 1, 1}));
  m.answers.back().cache_flush = true;
  DnsRecord ptr;
  ptr.name = wire("_corvane._tcp.local");
  ptr.type = DNS_TYPE_PTR;
  ptr.ttl = 120;
  ptr.target = *dns_name_from_labels({"My PC v1.2", "_corvane", "_tcp", "local"});
  m.answers.push_back(ptr);
  DnsRecord srv;
  srv.name = ptr.target;
  srv.type = DNS_TYPE_SRV;
  srv.ttl = 120;
  srv.port = 30001;
  srv.priority = 1;
  srv.weight = 2;
  srv.target = wire("vm.local");
  m.answers.push_back(srv);
  DnsRecord txt;
  txt.name = ptr.target;
  txt.type = DNS_TYPE_TXT;
  txt.ttl = 0;
  txt.texts = {"UID=x", "version=6", ""};
  m.answers.push_back(txt);
  DnsRecord nsec;
  nsec.name = wire("vm.local");
  nsec.type = DNS_TYPE_NSEC;
  nsec.ttl = 120;
  nsec.target = wire("vm.local");
  nsec.bitmap = {0x40, 0, 0, 0, 0};
  m.answers.push_back(nsec);
  DnsRecord other;
  other.name = wire("vm.local");
  // Type 99 is not a kind the code knows.
  other.type = static_cast<DnsType>(99);
  other.raw = {1, 2, 3};
  m.answers.push_back(other);

  // dns_encode gives nothing when the message cannot be encoded, as the oversized test shows.
  auto packet = dns_encode(m);
  ASSERT_TRUE(packet);
  auto back = dns_parse(*packet);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_EQ(back->flags, 0x8400);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(back->questions[0].qclass, kDnsClassIn);
  // All six answers come back, in the order given.
  ASSERT_EQ(back->answers.size(), 6u);
  EXPECT_TRUE(back->answers[0].cache_flush);
  EXPECT_EQ(back->answers[0].rclass, kDnsClassIn);
  EXPECT_EQ(back->answers[0].address, (std::array<uint8_t, 4>{10, 77, 1, 1}));
  EXPECT_FALSE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[1].target, ptr.target);
  EXPECT_EQ(back->answers[2].port, 30001);
  EXPECT_EQ(back->answers[2].priority, 1);
  EXPECT_EQ(back->answers[2].weight, 2);
  EXPECT_EQ(back->answers[2].target, wire("vm.local"));
  EXPECT_EQ(back->answers[3].texts, txt.texts);
  EXPECT_EQ(back->answers[3].ttl, 0u);
  EXPECT_EQ(back->answers[4].target, wire("vm.local"));
  EXPECT_EQ(back->answers[4].bitmap, nsec.bitmap);
  EXPECT_EQ(back->answers[5].raw, other.raw);
}

// A name whose suffix was already written is encoded as a pointer to where that suffix first
// appears.
TEST(DnsPacket, RepeatedSuffixesAreWrittenAsPointersToTheirFirstPlace) {
  DnsMessage m;
  m.answers.push_back(a_record("vm.local", {1, 2, 3, 4}));
  m.answers.push_back(a_record("vm.local", {1, 2, 3, 5}));
  m.answers.push_back(a_record("other.LOCAL", {1, 2, 3, 6}));
  auto packet = dns_encode(m);
  ASSERT_TRUE(packet);
  const std::vector<uint8_t> &p = *packet;
  // First name whole at 12; the second is one pointer to 12; the third writes its own
  // label and points at "local" (offset 15), whatever its case.
  size_t first_record = 12 + 10 + 10 + 4;  // name, type..length, address
  EXPECT_EQ(p[first_record], 0xC0);
  EXPECT_EQ(p[first_record + 1], 12);
  // The second record is a 2-byte pointer plus 10 + 4, so the third starts at 52.
  size_t third = first_record + 2 + 10 + 4;
  EXPECT_EQ(p[third], 5);
  EXPECT_EQ(std::string(p.begin() + third + 1, p.begin() + third + 6), "other");
  EXPECT_EQ(p[third + 6], 0xC0);
  // The "local" label of the first name sits at 12 + 3 = 15.
  EXPECT_EQ(p[third + 7], 15);
  auto back = dns_parse(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(dns_name_to_dotted(back->answers[1].name), "vm.local");
  // The parsed name reads "other.local" in lower case, because its suffix is the first name's
  // "local".
  EXPECT_EQ(dns_name_to_dotted(back->answers[2].name), "other.local");
}

// A packet built by hand with one question, two answers, one authority record and one additional
// record. The question's name spans offsets 12 to 32, so "_tcp" is at 21 and "local" at 26.
TEST(DnsPacket, ParsesPointersInsideRecordDataAndSkipsTheOtherSections) {
  Bytes b;
  b.header(7, 0, 1, 2, 1, 1);
  b.name("_corvane._tcp.local").u16(DNS_TYPE_PTR).u16(1);  // question at 12
  // A PTR answer whose name points to the question. Its data is 5 bytes: the label "pc" (3) and a
  // pointer to the question (2).
  b.pointer(12).u16(DNS_TYPE_PTR).u16(1).u32(120).u16(5).label("pc").pointer(12);
  // Class 0x8001 is class IN with the cache-flush bit set. The data length is 6 bytes of priority,
  // weight and port, plus "vm" (3) and a pointer (2).
  b.label("pc").pointer(12).u16(DNS_TYPE_SRV).u16(0x8001).u32(120).u16(6 + 5).u16(0).u16(0).u16(30001)
      .label("vm").pointer(26);  // "local" of the question
  // Authority and additional sections are not read, even when they are garbage.
  b.raw({0xFF, 0xFF, 0xFF});
  auto m = dns_parse(b.b);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(dns_name_to_dotted(m->answers[0].target), "pc._corvane._tcp.local");
  EXPECT_EQ(dns_name_to_dotted(m->answers[1].name), "pc._corvane._tcp.local");
  EXPECT_TRUE(m->answers[1].cache_flush);
  EXPECT_EQ(m->answers[1].port, 30001);
  EXPECT_EQ(dns_name_to_dotted(m->answers[1].target), "vm.local");
}

struct Hostile {
  const char *what;
  std::vector<uint8_t> packet;
};

// Packets that dns_parse must refuse, each tagged with what is wrong with it.
std::vector<Hostile> hostile_packets() {
  std::vector<Hostile> t;
  t.push_back({"empty", {}});
  t.push_back({"shorter than a header", Bytes().raw({0, 1, 0, 0, 0, 1}).b});
  t.push_back({"a question the packet does not hold", Bytes().header(1, 0, 1, 0).b});
  // The counts claim 65535 questions and answers, but only one question follows.
  t.push_back({"counts far past the end", Bytes().header(1, 0, 0xFFFF, 0xFFFF).name("a.local").u16(1).u16(1).b});
  // The question's name at 12 is a pointer to 12.
  t.push_back({"a pointer to itself", Bytes().header(1, 0, 1, 0).pointer(12).u16(1).u16(1).b});
  // The name is a pointer to 16, past the pointer itself.
  t.push_back({"a forward pointer", Bytes().header(1, 0, 1, 0).pointer(16).u16(1).u16(1).name("a").b});
  {
    // Raw data of a first record holds pointers that each go one step back; the
    // second record's name starts at the last one: more jumps than any name needs.
    Bytes b;
    // Record 1 has a root name at 12 and 80 bytes of data from offset 23. The data is 40 pointers:
    // the one at 23 goes to 12, and the one at 23 + 2k goes to 23 + 2(k - 1).
    b.header(1, 0x8400, 0, 2).u8(0).u16(99).u16(1).u32(1).u16(80);
    b.pointer(12);
    for (int k = 1; k < 40; ++k) b.pointer(static_cast<uint16_t>(23 + 2 * (k - 1)));
    // Record 2's name starts at the last pointer, offset 101, so reading it takes 40 jumps before
    // the root at 12.
    b.pointer(23 + 2 * 39).u16(1).u16(1).u32(1).u16(4).raw({1, 2, 3, 4});
    t.push_back({"a chain of pointers", b.b});
  }
  // Length bytes whose top two bits are 01 are neither a label length nor a pointer.
  t.push_back({"a reserved label kind", Bytes().header(1, 0, 1, 0).u8(0x40).raw({'a'}).u8(0).u16(1).u16(1).b});
  {
    Bytes b;
    b.header(1, 0, 1, 0);
    // Five labels of 1 + 60 bytes, plus the root, make 306 bytes.
    for (int i = 0; i < 5; ++i) b.label(std::string(60, 'x'));
    b.u8(0).u16(1).u16(1);
    t.push_back({"a name over 255 bytes", b.b});
  }
  {
    // Each piece is short, but the pointers join them into a name over 255 bytes.
    Bytes b;
    // Data length 129 + 66 + 66 = 261. Pieces start at 23 (a, b and the root, 129 bytes), at 152
    // (c and a pointer, 66 bytes) and at 218 (d and a pointer, 66 bytes).
    b.header(1, 0x8400, 0, 2).u8(0).u16(99).u16(1).u32(1).u16(129 + 66 + 66);
    b.label(std::string(63, 'a')).label(std::string(63, 'b')).u8(0);  // at 23
    b.label(std::string(63, 'c')).pointer(23);                        // at 152
    b.label(std::string(63, 'd')).pointer(152);                       // at 218
    // Through 218, 152 and 23 the name is four 64-byte labels and the root: 257 bytes.
    b.pointer(218).u16(1).u16(1).u32(1).u16(4).raw({1, 2, 3, 4});
    t.push_back({"a name over 255 bytes through pointers", b.b});
  }
  // A label length of 20 with only 2 bytes after it.
  t.push_back({"a label past the end", Bytes().header(1, 0, 1, 0).u8(20).raw({'a', 'b'}).b});
  // The record claims 400 bytes of data but holds only 4.
  t.push_back({"record data past the end",
               Bytes().header(1, 0x8400, 0, 1).name("a.local").u16(1).u16(1).u32(1).u16(400).raw({1, 2, 3, 4}).b});
  // An A record's data must be exactly 4 bytes.
  t.push_back({"an A record of three bytes",
               Bytes().header(1, 0x8400, 0, 1).name("a.local").u16(1).u16(1).u32(1).u16(3).raw({1, 2, 3}).b});
  // A TXT string of length 9 in a 3-byte record: the bytes after it exist in the packet but not in
  // the record.
  t.push_back({"a TXT string longer than its record",
               Bytes().header(1, 0x8400, 0, 1).name("a.local").u16(16).u16(1).u32(1).u16(3).raw({9, 'a', 'b'})
                   .raw({'c', 'd', 'e', 'f', 'g', 'h', 'i'}).b});
  // A PTR record of 2 bytes whose target name runs on past them.
  t.push_back({"a PTR target running out of its record",
               Bytes().header(1, 0x8400, 0, 1).name("a.local").u16(12).u16(1).u32(1).u16(2).name("target.local").b});
  // NSEC data is 2 + 2 + 33 bytes: a pointer as the next name, window 0, and a bitmap length of
  // 33, past the 32 that a window's bitmap may hold.
  t.push_back({"an NSEC bitmap of 33 bytes", [] {
                 Bytes b;
                 b.header(1, 0x8400, 0, 1).name("a.local").u16(47).u16(1).u32(1).u16(2 + 2 + 33).pointer(12).u8(0).u8(33);
                 for (int i = 0; i < 33; ++i) b.u8(0xFF);
                 return b.b;
               }()});
  // The question's type is cut after its first byte.
  t.push_back({"a question cut in its type", Bytes().header(1, 0, 1, 0).name("a.local").u8(0).b});
  return t;
}

// The span over the first n bytes lets a read past the end be caught by a memory checker; the
// result is ignored.
TEST(DnsPacket, HostilePacketsAreRefused) {
  for (const Hostile &h : hostile_packets()) {
    SCOPED_TRACE(h.what);
    EXPECT_FALSE(dns_parse(h.packet));
    // Every prefix of it is refused or parsed without reading past the end.
    for (size_t n = 0; n < h.packet.size(); ++n) (void)dns_parse(std::span(h.packet.data(), n));
  }
}

// 300 strings of 1 + 255 bytes make 76,800 bytes of record data, more than a 16-bit record length
// can hold, so encoding must fail. 200 strings make 51,200 bytes, which must encode.
TEST(DnsPacket, AnOversizedMessageIsNotEncoded) {
  DnsMessage m;
  DnsRecord txt;
  txt.name = wire("x.local");
  txt.type = DNS_TYPE_TXT;
  txt.texts.assign(300, std::string(255, 'a'));
  m.answers.push_back(txt);
  EXPECT_FALSE(dns_encode(m));
  txt.texts.resize(200);
  m.answers[0] = txt;
  EXPECT_TRUE(dns_encode(m));
}

}  // namespace

namespace {

// The same shapes as two hostile cases, within the limits, do parse: the refusals
// above are about the limits, not the shapes.
TEST(DnsPacket, PointerChainsAndLongNamesWithinTheLimitsParse) {
  // Ten pointers in 20 bytes of data, each one step back, with the last going to the root at 12.
  Bytes chain;
  chain.header(1, 0x8400, 0, 2).u8(0).u16(99).u16(1).u32(1).u16(20);
  chain.pointer(12);
  for (int k = 1; k < 10; ++k) chain.pointer(static_cast<uint16_t>(23 + 2 * (k - 1)));
  chain.pointer(23 + 2 * 9).u16(1).u16(1).u32(1).u16(4).raw({1, 2, 3, 4});
  auto m = dns_parse(chain.b);
  ASSERT_TRUE(m);
  // The name that ends at the root byte alone is a single zero byte.
  EXPECT_EQ(m->answers[1].name, std::string(1, '\0'));

  Bytes names;
  // Only the pieces at 23 and 152. The second record's name, read through 152, is c, a and b with
  // the root: 3 × 64 + 1 = 193 bytes.
  names.header(1, 0x8400, 0, 2).u8(0).u16(99).u16(1).u32(1).u16(129 + 66);
  names.label(std::string(63, 'a')).label(std::string(63, 'b')).u8(0);
  names.label(std::string(63, 'c')).pointer(23);
  names.pointer(152).u16(1).u16(1).u32(1).u16(4).raw({1, 2, 3, 4});
  m = dns_parse(names.b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answers[1].name.size(), 193u);
}

}  // namespace
