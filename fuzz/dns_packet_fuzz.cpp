// Multicast DNS packets from the network: the parser must stay inside the packet,
// whatever it accepts must encode and parse back to the same shape, and the replies
// the responder builds from it (multicast, unicast and one-shot) must be packets it
// can parse itself. Probe tie-breaks and conflict checks run over whatever came in.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discovery/dns_packet.h"
#include "discovery/lan_discover.h"
#include "discovery/mdns_zone.h"

namespace {

const MdnsZone &zone() {
  static const MdnsZone z = [] {
    MdnsZone zone;
    zone.host_name = mdns_host_name("Desk");
    zone.services.push_back(mdns_service_build("Desk", zone.host_name, 30001,
                                               mdns_txt_strings("uid", "Corvane Desktop", "windows")));
    return zone;
  }();
  return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)discover_parse(std::string_view(reinterpret_cast<const char *>(data), size));
  std::optional<DnsMessage> m = dns_parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  if (m->questions.size() + m->answers.size() + m->authority.size() > kDnsEntriesMax) abort();
  for (const DnsQuestion &q : m->questions)
    if (q.name.size() > kDnsNameMax) abort();

  if (std::optional<std::vector<uint8_t>> again = dns_encode(*m)) {
    std::optional<DnsMessage> back = dns_parse(*again);
    if (!back || back->questions.size() != m->questions.size() || back->answers.size() != m->answers.size())
      abort();
  }

  in_addr address{};
  address.s_addr = htonl(0x0A4D0101);
  MdnsHostRecords host = mdns_host_records(zone().host_name, address);
  for (MdnsQuestions which : {MDNS_ASKED_MULTICAST, MDNS_ASKED_UNICAST, MDNS_ASKED_ALL}) {
    std::optional<DnsMessage> reply = mdns_answer(zone(), host, *m, which);
    if (!reply) continue;
    bool legacy = which == MDNS_ASKED_ALL;
    if (legacy) reply = mdns_legacy_reply(*reply, *m);
    std::optional<std::vector<uint8_t>> packet = dns_encode(*reply);
    // A one-shot reply repeats the asker's questions and may not fit: it is then not sent.
    if (!packet && legacy) continue;
    if (!packet || !dns_parse(*packet)) abort();
  }
  std::vector<DnsRecord> ours = mdns_probe(zone(), host, false).authority;
  int order = mdns_probe_compare(ours, m->authority);
  if (order != -mdns_probe_compare(m->authority, ours)) abort();  // a tie-break has one winner
  std::vector<in_addr> addresses = {address};
  for (const DnsRecord &r : m->answers) (void)mdns_conflicts(zone(), addresses, r);
  return 0;
}
