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
inline constexpr size_t kMdnsTxtValueMax = 63;          // bytes of one TXT string we publish
inline constexpr int kMdnsProtocolVersion = 6;
inline constexpr int kMdnsMinVersion = 3;
inline constexpr int kMdnsMaxVersion = 6;
inline constexpr const char *kMdnsServiceType = "_corvane._tcp.local";
inline constexpr const char *kMdnsMetaType = "_services._dns-sd._udp.local";
inline constexpr const char *kMdnsLocalSuffix = ".local";
inline constexpr const char *kMdnsFallbackLabel = "Corvane Desktop";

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

// The reply to a query that came in on an interface with these host records; nothing
// when the packet is not a plain query or nothing is to be answered.
std::optional<DnsMessage> mdns_answer(const MdnsZone &zone, const MdnsHostRecords &host,
                                      const DnsMessage &query);
// The unsolicited announcement of a service on one interface.
DnsMessage mdns_announcement(const MdnsService &service, const MdnsHostRecords &host);
// A packet withdrawing records: each with TTL 0.
DnsMessage mdns_goodbye(const std::vector<DnsRecord> &records);
