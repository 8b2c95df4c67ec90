// DNS messages as multicast DNS uses them: the wire form of names, records and
// whole packets, with name compression both ways. Bytes in, bytes out; no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum DnsType : uint16_t {
  DNS_TYPE_A = 1,
  DNS_TYPE_PTR = 12,
  DNS_TYPE_TXT = 16,
  DNS_TYPE_AAAA = 28,
  DNS_TYPE_SRV = 33,
  DNS_TYPE_NSEC = 47,
  DNS_TYPE_ANY = 255,
};

inline constexpr uint16_t kDnsClassIn = 1;
// Top bit of the class: unicast-response in a question, cache-flush in a record.
inline constexpr uint16_t kDnsClassTopBit = 0x8000;

inline constexpr size_t kDnsHeaderSize = 12;
inline constexpr size_t kDnsLabelMax = 63;        // bytes of one label
inline constexpr size_t kDnsNameMax = 255;        // bytes of a name in wire form
inline constexpr size_t kDnsPointerJumpsMax = 32; // compression pointers followed per name
inline constexpr size_t kDnsPacketMax = 65535;    // a longer packet is not sent
inline constexpr size_t kDnsEntriesMax = 512;     // questions plus records read from one packet
inline constexpr size_t kDnsTxtStringMax = 255;   // one character string of a TXT record

// A name in wire form: length-prefixed labels ending with the empty label, never
// compressed. Compare with dns_name_equal (ASCII case does not matter).
using DnsName = std::string;

// The wire form of a dotted name ("_corvane._tcp.local"); empty labels are left out.
// Nothing when a label is longer than kDnsLabelMax or the name longer than kDnsNameMax.
std::optional<DnsName> dns_name_from_dotted(std::string_view dotted);
// The wire form of labels given one by one (a label may hold dots and spaces).
std::optional<DnsName> dns_name_from_labels(const std::vector<std::string> &labels);
// Dotted text of a wire name, for logs and tests ("a.b.local").
std::string dns_name_to_dotted(const DnsName &name);
bool dns_name_equal(std::string_view a, std::string_view b);

struct DnsQuestion {
  DnsName name;
  DnsType type = DNS_TYPE_A;
  uint16_t qclass = kDnsClassIn;  // without the unicast-response bit
  bool unicast_response = false;
};

// One resource record; the data fields used depend on the type.
struct DnsRecord {
  DnsName name;
  DnsType type = DNS_TYPE_A;
  uint16_t rclass = kDnsClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  uint32_t ttl = 0;
  std::array<uint8_t, 4> address{};  // A, network order
  DnsName target;                    // PTR target, SRV target host, NSEC next name
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> texts;               // TXT character strings
  std::vector<uint8_t> bitmap;                  // NSEC: window 0, its bitmap bytes
  std::vector<uint8_t> raw;                     // data of any other type, as received
};

enum DnsSection : uint8_t { DNS_ANSWER, DNS_AUTHORITY, DNS_ADDITIONAL };

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;
};

// Parses the header, the questions and the answer section (the sections a responder
// acts on), and the authority section (a probe's proposed records) when it is whole;
// additional records are not read. Nothing for a packet that
// is shorter than a header or where any name, question or record is malformed or runs
// past the end: only backward compression pointers, at most kDnsPointerJumpsMax of
// them per name, labels of at most 63 bytes and names of at most 255.
std::optional<DnsMessage> dns_parse(std::span<const uint8_t> packet);

// A record's data as it goes on the wire, uncompressed and with names in lower case:
// what simultaneous probes compare (RFC 6762 section 8.2).
std::vector<uint8_t> dns_rdata(const DnsRecord &record);

// Encodes the message, compressing every name against the names already written.
// Nothing when the packet would be longer than kDnsPacketMax.
std::optional<std::vector<uint8_t>> dns_encode(const DnsMessage &message);
