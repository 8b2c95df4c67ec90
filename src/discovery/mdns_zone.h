// What the multicast DNS responder publishes and how it answers: the records of the
// desktop's host name and service, and the reply to a query as a pure function of the
// records, the receiving interface's host records and the parsed query.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/dns_packet.h"

inline constexpr uint32_t kMdnsTtl = 120;            // seconds, every record published
inline constexpr uint16_t kMdnsResponseFlags = 0x8400;  // response, authoritative
inline constexpr uint16_t kMdnsIgnoredFlags = 0xF800;   // a query with any of these is dropped
inline constexpr uint16_t kMdnsResponseBit = 0x8000;
inline constexpr uint16_t kMdnsOpcodeAndCode = 0x780F;  // a response with any of these is ignored
inline constexpr size_t kMdnsTxtValueMax = 63;          // bytes of one TXT string we publish
inline constexpr int kMdnsProtocolVersion = 6;
inline constexpr int kMdnsMinVersion = 3;
inline constexpr int kMdnsMaxVersion = 6;
inline constexpr const char *kMdnsServiceType = "_corvane._tcp.local";
inline constexpr const char *kMdnsMetaType = "_services._dns-sd._udp.local";
inline constexpr const char *kMdnsLocalSuffix = ".local";
inline constexpr const char *kMdnsFallbackLabel = "Corvane Desktop";
inline constexpr uint32_t kMdnsLegacyTtlMax = 10;       // seconds, answers to one-shot queries
inline constexpr uint16_t kMdnsRecursionDesired = 0x0100;

// The host records of one interface: its A record and the NSEC that says no AAAA.
struct MdnsHostRecords {
  DnsRecord a;
  DnsRecord nsec;
};

// One registered service and its four records.
struct MdnsService {
  std::string instance;  // the instance label
  DnsRecord ptr;         // service type -> instance
  DnsRecord meta;        // "_services._dns-sd._udp.local" -> service type
  DnsRecord srv;
  DnsRecord txt;
};

// Every record the responder answers from, apart from the per-interface host records.
struct MdnsZone {
  DnsName host_name;
  std::vector<MdnsService> services;
};

// text cut to at most max bytes without splitting a UTF-8 character.
std::string utf8_cut(std::string_view text, size_t max);
// The desktop name as one valid instance label: at most 63 bytes, never empty.
std::string mdns_instance_label(std::string_view desktop_name);
// name + ".local" split at every dot ("local" is not added twice), empty labels left
// out and every label cut to 63 bytes; never empty and never over 255 bytes.
DnsName mdns_host_name(std::string_view desktop_name);
// The six TXT strings describing the desktop, in their fixed order.
std::vector<std::string> mdns_txt_strings(std::string_view desktop_id, std::string_view product,
                                          std::string_view platform);
MdnsHostRecords mdns_host_records(const DnsName &host_name, in_addr address);
MdnsService mdns_service_build(const std::string &instance, const DnsName &host_name, uint16_t port,
                               const std::vector<std::string> &txt);

// Which of a query's questions a reply answers.
enum MdnsQuestions {
  MDNS_ASKED_MULTICAST,  // questions without the unicast-response bit
  MDNS_ASKED_UNICAST,    // questions with it (QU)
  MDNS_ASKED_ALL,        // every question: a one-shot query from a port other than 5353
};

// The reply to a query that came in on an interface with these host records; nothing
// when the packet is not a plain query or nothing is to be answered.
std::optional<DnsMessage> mdns_answer(const MdnsZone &zone, const MdnsHostRecords &host,
                                      const DnsMessage &query,
                                      MdnsQuestions which = MDNS_ASKED_MULTICAST);
// A reply made for a one-shot (legacy unicast) query: the query's identifier and
// questions, its recursion-desired bit, no cache-flush bits, TTLs of at most
// kMdnsLegacyTtlMax (RFC 6762 section 6.7), and no NSEC records.
DnsMessage mdns_legacy_reply(DnsMessage reply, const DnsMessage &query);

// The instance label and the host name under rename number n (1: the name itself):
// "NAME (2)" and "NAME-2.local", each within its length limits.
std::string mdns_renamed_instance(std::string_view base, int n);
std::string mdns_renamed_host(std::string_view base, int n);

// A probe for the host name and every service (RFC 6762 section 8.1): one question of
// type ANY per name (with the unicast-response bit when unicast), and the records
// this responder proposes for them in the authority section.
DnsMessage mdns_probe(const MdnsZone &zone, const MdnsHostRecords &host, bool unicast);
// The records of zone and host that a probe or a response names: true when name is
// the host name or an instance name of the zone.
bool mdns_owns_name(const MdnsZone &zone, const DnsName &name);
// Simultaneous probe tie-break (RFC 6762 section 8.2): compares the records each side
// proposes for one name, sorted, by class, type and data. Negative when ours sort
// first (we lose and wait), 0 when equal, positive when ours win.
int mdns_probe_compare(std::vector<DnsRecord> ours, std::vector<DnsRecord> theirs);
// True when record, heard from another host, claims one of our unique names (host
// address, instance SRV or TXT) with data that is not ours: a conflict (RFC 6762
// section 9). addresses are this host's own addresses for the host name.
bool mdns_conflicts(const MdnsZone &zone, const std::vector<in_addr> &addresses, const DnsRecord &record);
// The unsolicited announcement of a service on one interface.
DnsMessage mdns_announcement(const MdnsService &service, const MdnsHostRecords &host);
// A packet withdrawing records: each with TTL 0.
DnsMessage mdns_goodbye(const std::vector<DnsRecord> &records);
