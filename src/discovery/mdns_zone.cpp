/*
 * Builds the records the responder publishes (host A and NSEC per interface, and the PTR, meta
 * PTR, SRV and TXT of each service) and turns them into wire messages: replies, announcements,
 * goodbyes, legacy replies and probes. Answering runs through the Reply helper. mdns_answer
 * filters the questions by their unicast bit and hands each to Reply::question. When a question
 * wants it, add_related then pulls in the records a client needs so it does not have to ask again.
 * The conflict and tie-break functions compare what other hosts claim with the zone, and the
 * rename functions give the names to retry with.
 */
#include "discovery/mdns_zone.h"

#include <algorithm>
#include <cstdio>

namespace {

// Two records are the same when their type, names and data match; TTL, class and cache-flush bit
// are not compared, so a record already present blocks a copy that differs only in those.
bool same_record(const DnsRecord &a, const DnsRecord &b) {
  return a.type == b.type && dns_name_equal(a.name, b.name) && a.address == b.address &&
         dns_name_equal(a.target, b.target) && a.port == b.port && a.texts == b.texts &&
         a.bitmap == b.bitmap;
}

// Every record starts in class IN with the common TTL; callers fill in the data.
DnsRecord record(const DnsName &name, DnsType type) {
  DnsRecord r;
  r.name = name;
  r.type = type;
  r.rclass = kDnsClassIn;
  r.ttl = kMdnsTtl;
  return r;
}

// Unwraps the parse result without a check; it is only called with the fixed type names from the
// header.
DnsName dotted(const char *text) { return *dns_name_from_dotted(text); }

// Holds references to the zone, host records and query, so it lives only inside the call that
// builds a reply; message collects the answer and additional sections.
class Reply {
 public:
  Reply(const MdnsZone &zone, const MdnsHostRecords &host, const DnsMessage &query)
      : zone_(zone), host_(host), query_(query) {}

  DnsMessage message;

  // Dedup is per section only, and the first copy keeps its cache-flush bit.
  static void add(std::vector<DnsRecord> &section, const DnsRecord &r, bool flush) {
    for (const DnsRecord &have : section)
      if (same_record(have, r)) return;
    section.push_back(r);
    section.back().cache_flush = flush;
  }

  // Known-answer suppression matches on name and type alone, so any known answer of that type
  // hides ours even if its data differ.
  bool known(const DnsName &name, DnsType type) const {
    for (const DnsRecord &k : query_.answers)
      if (k.type == type && dns_name_equal(k.name, name)) return true;
    return false;
  }

  // The records of a name: the receiving interface's host records when the name is
  // the host's, else the services' records. DNS_TYPE_ANY takes every type but NSEC.
  std::vector<const DnsRecord *> lookup(const DnsName &name, DnsType type, bool first_only) const {
    std::vector<const DnsRecord *> found;
    auto take = [&](const DnsRecord &r) {
      if (!dns_name_equal(r.name, name)) return;
      if (type == DNS_TYPE_ANY ? r.type == DNS_TYPE_NSEC : r.type != type) return;
      if (first_only && !found.empty()) return;
      found.push_back(&r);
    };
    // Host records are searched first, and a hit there returns at once, so a name matching both
    // never also yields service records.
    take(host_.a);
    take(host_.nsec);
    if (!found.empty()) return found;
    for (const MdnsService &s : zone_.services) {
      take(s.ptr);
      take(s.meta);
      take(s.srv);
      take(s.txt);
    }
    return found;
  }

  void add_all(std::vector<DnsRecord> &section, const DnsName &name, DnsType type) {
    for (const DnsRecord *r : lookup(name, type, false)) add(section, *r, false);
  }

  // Records that make the answers usable without a second query.
  void add_related() {
    // The count is taken before the loop, so records appended during this pass are not expanded
    // again here. For a meta PTR answer, this is how the instance PTR under the type name gets
    // added.
    size_t n = message.answers.size();
    for (size_t i = 0; i < n; ++i) {
      DnsRecord r = message.answers[i];
      if (r.type == DNS_TYPE_A || r.type == DNS_TYPE_AAAA) {
        add_all(message.answers, r.name, DNS_TYPE_NSEC);
      } else if (r.type == DNS_TYPE_PTR) {
        add_all(message.answers, r.target, DNS_TYPE_ANY);
      } else if (r.type == DNS_TYPE_SRV) {
        add_all(message.answers, r.target, DNS_TYPE_ANY);
        add_all(message.answers, r.name, DNS_TYPE_TXT);
      }
    }
    // The second pass counts the records added above, so the A, AAAA and NSEC of SRV targets found
    // in the first pass also land in additional.
    n = message.answers.size();
    for (size_t i = 0; i < n; ++i) {
      DnsRecord r = message.answers[i];
      std::vector<DnsName> names;
      if (r.type == DNS_TYPE_A || r.type == DNS_TYPE_AAAA) names = {r.name};
      else if (r.type == DNS_TYPE_PTR) names = {r.target};
      else if (r.type == DNS_TYPE_SRV) names = {r.target, r.name};
      for (const DnsName &name : names)
        for (DnsType t : {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_NSEC}) add_all(message.additional, name, t);
    }
  }

  void question(const DnsQuestion &q, bool *want_related) {
    static const DnsName meta = dotted(kMdnsMetaType);
    if (q.type == DNS_TYPE_PTR && dns_name_equal(q.name, meta)) {
      // Enumeration: answer with the type pointer; the related pass adds the
      // instance pointer, so a browser of every type also finds the instance.
      for (const MdnsService &s : zone_.services) {
        // A service is skipped when the querier already lists a PTR pointing at its type, which is
        // known-answer suppression for enumeration.
        bool listed = false;
        for (const DnsRecord &k : query_.answers)
          if (k.type == DNS_TYPE_PTR && dns_name_equal(k.target, s.ptr.name)) listed = true;
        if (listed) continue;
        add(message.answers, s.meta, false);
        *want_related = true;
      }
    } else if (q.type == DNS_TYPE_PTR) {
      // Only the first service of the asked type is answered. want_related is not set here, so
      // these additional records are all this question contributes.
      for (const MdnsService &s : zone_.services) {
        if (!dns_name_equal(s.ptr.name, q.name)) continue;
        // A pointer is shared by every desktop on the network: never cache-flush it,
        // or a phone would forget the other desktops.
        add(message.answers, s.ptr, false);
        add(message.additional, host_.a, true);
        add(message.additional, s.srv, true);
        add(message.additional, s.txt, true);
        break;
      }
    } else {
      // For a question of type ANY, lookup returns every match; for any other type, first_only
      // keeps only the first record found.
      if (known(q.name, q.type)) return;
      size_t before = message.answers.size();
      for (const DnsRecord *r : lookup(q.name, q.type, q.type != DNS_TYPE_ANY))
        add(message.answers, *r, false);
      if (message.answers.size() > before) *want_related = true;
    }
  }

 private:
  const MdnsZone &zone_;
  const MdnsHostRecords &host_;
  const DnsMessage &query_;
};

}  // namespace

// Steps back over continuation bytes so the cut lands before a lead byte. Example: max 63 with a
// two-byte character in bytes 62 and 63 leaves n at 62 and keeps 62 bytes. A string already within
// max comes back whole.
std::string utf8_cut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// An empty desktop name, or one that cuts down to nothing, gets the fallback label.
std::string mdns_instance_label(std::string_view desktop_name) {
  std::string label = utf8_cut(desktop_name, kDnsLabelMax);
  return label.empty() ? kMdnsFallbackLabel : label;
}

DnsName mdns_host_name(std::string_view desktop_name) {
  std::string_view name = desktop_name;
  std::string_view suffix = kMdnsLocalSuffix;
  // Only one trailing ".local" is stripped, so "pc.local.local" keeps one and becomes "pc",
  // "local", "local".
  if (name.size() >= suffix.size() &&
      dns_name_equal(name.substr(name.size() - suffix.size()), suffix))
    name.remove_suffix(suffix.size());
  // Room for "local" and the root label at the end.
  constexpr size_t kLocalWireSize = 7;
  std::vector<std::string> labels;
  size_t size = 0;
  size_t start = 0;
  // Example: "Work..Laptop" yields labels "Work" and "Laptop", the empty one being skipped. size
  // counts one length byte plus the text of each label. The first label that would push the name
  // past kDnsNameMax ends the loop, dropping it and every label after it.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string label = utf8_cut(name.substr(start, dot - start), kDnsLabelMax);
    if (!label.empty()) {
      if (size + 1 + label.size() + kLocalWireSize > kDnsNameMax) break;
      size += 1 + label.size();
      labels.push_back(std::move(label));
    }
    start = dot + 1;
  }
  if (labels.empty()) labels.push_back("corvane");
  labels.push_back("local");
  return *dns_name_from_labels(labels);
}

std::vector<std::string> mdns_txt_strings(std::string_view desktop_id, std::string_view product,
                                          std::string_view platform) {
  // Each string is cut with its key included, so a long product name loses its tail and not its
  // "product=" prefix.
  auto cut = [](std::string text) { return utf8_cut(text, kMdnsTxtValueMax); };
  return {cut("UID=" + std::string(desktop_id)),
          cut("version=" + std::to_string(kMdnsProtocolVersion)),
          cut("product=" + std::string(product)),
          cut("platform=" + std::string(platform)),
          cut("minversion=" + std::to_string(kMdnsMinVersion)),
          cut("maxversion=" + std::to_string(kMdnsMaxVersion))};
}

MdnsHostRecords mdns_host_records(const DnsName &host_name, in_addr address) {
  MdnsHostRecords h;
  h.a = record(host_name, DNS_TYPE_A);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&address.s_addr);
  // The four bytes of s_addr are copied as stored, in network order.
  std::copy(bytes, bytes + 4, h.a.address.begin());
  h.nsec = record(host_name, DNS_TYPE_NSEC);
  // The NSEC's next-name is the host name itself.
  h.nsec.target = host_name;
  h.nsec.bitmap = {0x40, 0x00, 0x00, 0x00, 0x00};  // only A exists
  return h;
}

MdnsService mdns_service_build(const std::string &instance, const DnsName &host_name, uint16_t port,
                               const std::vector<std::string> &txt) {
  MdnsService s;
  s.instance = instance;
  DnsName type = dotted(kMdnsServiceType);
  // The label list is turned into a name, and its closing root label is removed so the type's
  // labels can follow. Example: "Desk" becomes "Desk._corvane._tcp.local".
  DnsName instance_name = *dns_name_from_labels({instance}) ;
  instance_name.pop_back();  // drop the root label, then append the type
  instance_name += type;
  s.ptr = record(type, DNS_TYPE_PTR);
  s.ptr.target = instance_name;
  s.meta = record(dotted(kMdnsMetaType), DNS_TYPE_PTR);
  s.meta.target = type;
  s.srv = record(instance_name, DNS_TYPE_SRV);
  s.srv.port = port;
  s.srv.target = host_name;
  s.txt = record(instance_name, DNS_TYPE_TXT);
  s.txt.texts = txt;
  return s;
}

std::optional<DnsMessage> mdns_answer(const MdnsZone &zone, const MdnsHostRecords &host,
                                      const DnsMessage &query, MdnsQuestions which) {
  // A packet with any of the ignored header bits set (a response, or a nonzero opcode) gets no
  // reply.
  if (query.flags & kMdnsIgnoredFlags) return std::nullopt;
  Reply reply(zone, host, query);
  reply.message.id = query.id;
  reply.message.flags = kMdnsResponseFlags;
  bool want_related = false;
  // MDNS_ASKED_ALL passes both checks, so every question is answered.
  for (const DnsQuestion &q : query.questions) {
    if (which == MDNS_ASKED_MULTICAST && q.unicast_response) continue;
    if (which == MDNS_ASKED_UNICAST && !q.unicast_response) continue;
    reply.question(q, &want_related);
  }
  if (want_related) reply.add_related();
  // A reply is only sent when it has answers; additional records alone are not enough.
  if (reply.message.answers.empty()) return std::nullopt;
  return std::move(reply.message);
}

DnsMessage mdns_announcement(const MdnsService &service, const MdnsHostRecords &host) {
  DnsMessage m;
  m.flags = kMdnsResponseFlags;
  // The shared PTRs go out without cache-flush; the unique SRV, TXT, A and NSEC carry it.
  Reply::add(m.answers, service.ptr, false);
  Reply::add(m.answers, service.meta, false);
  Reply::add(m.answers, service.srv, true);
  Reply::add(m.answers, service.txt, true);
  Reply::add(m.additional, host.a, true);
  Reply::add(m.additional, host.nsec, true);
  return m;
}

DnsMessage mdns_goodbye(const std::vector<DnsRecord> &records) {
  DnsMessage m;
  m.flags = kMdnsResponseFlags;
  // Each record is taken by value, so the caller's records keep their TTL and flags.
  for (DnsRecord r : records) {
    r.ttl = 0;
    r.cache_flush = false;
    m.answers.push_back(std::move(r));
  }
  return m;
}

DnsMessage mdns_legacy_reply(DnsMessage reply, const DnsMessage &query) {
  reply.id = query.id;
  reply.flags = static_cast<uint16_t>(kMdnsResponseFlags | (query.flags & kMdnsRecursionDesired));
  reply.questions = query.questions;
  // The echoed questions lose the unicast-response bit.
  for (DnsQuestion &q : reply.questions) q.unicast_response = false;
  // A plain resolver reads NSEC by the rules of unicast DNS, which the published form
  // (compressed next name, trailing zero bytes) does not follow: leave it out.
  for (auto *section : {&reply.answers, &reply.authority, &reply.additional})
    std::erase_if(*section, [](const DnsRecord &r) { return r.type == DNS_TYPE_NSEC; });
  for (auto *section : {&reply.answers, &reply.authority, &reply.additional})
    for (DnsRecord &r : *section) {
      r.cache_flush = false;
      r.ttl = std::min(r.ttl, kMdnsLegacyTtlMax);
    }
  return reply;
}

std::string mdns_renamed_instance(std::string_view base, int n) {
  std::string label = mdns_instance_label(base);
  if (n <= 1) return label;
  std::string suffix = " (" + std::to_string(n) + ")";
  // The suffix's length comes off the room for the label. Example: base "Desk", n 10 gives suffix
  // " (10)" of 5 bytes, leaves the label 58 bytes of room, and returns "Desk (10)".
  return utf8_cut(label, kDnsLabelMax - suffix.size()) + suffix;
}

std::string mdns_renamed_host(std::string_view base, int n) {
  if (n <= 1) return std::string(base);
  std::string_view name = base;
  std::string_view suffix = kMdnsLocalSuffix;
  if (name.size() >= suffix.size() && dns_name_equal(name.substr(name.size() - suffix.size()), suffix))
    name.remove_suffix(suffix.size());
  // The number goes on the first label, which mdns_host_name keeps whole.
  std::string tag = "-" + std::to_string(n);
  size_t dot = name.find('.');
  std::string first(name.substr(0, dot));
  first = utf8_cut(first, kDnsLabelMax - tag.size()) + tag;
  // Example: "my.box.local" with n 3 strips ".local", tags the first label and returns "my-3.box";
  // the stripped ".local" is not put back.
  return dot == std::string_view::npos ? first : first + std::string(name.substr(dot));
}

DnsMessage mdns_probe(const MdnsZone &zone, const MdnsHostRecords &host, bool unicast) {
  DnsMessage m;
  auto ask = [&](const DnsName &name) {
    DnsQuestion q;
    q.name = name;
    q.type = DNS_TYPE_ANY;
    q.unicast_response = unicast;
    m.questions.push_back(q);
  };
  // The host question and the A record proposed for it come first; each service then adds its
  // instance question and its SRV and TXT as proposals.
  ask(zone.host_name);
  m.authority.push_back(host.a);
  for (const MdnsService &s : zone.services) {
    ask(s.srv.name);
    m.authority.push_back(s.srv);
    m.authority.push_back(s.txt);
  }
  return m;
}

bool mdns_owns_name(const MdnsZone &zone, const DnsName &name) {
  if (dns_name_equal(name, zone.host_name)) return true;
  for (const MdnsService &s : zone.services)
    if (dns_name_equal(name, s.srv.name)) return true;
  return false;
}

int mdns_probe_compare(std::vector<DnsRecord> ours, std::vector<DnsRecord> theirs) {
  // Class and type go in big-endian ahead of the rdata, and the byte vectors compare
  // lexicographically as unsigned values.
  auto key = [](const DnsRecord &r) {
    std::vector<uint8_t> k = {static_cast<uint8_t>(r.rclass >> 8), static_cast<uint8_t>(r.rclass),
                              static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type)};
    std::vector<uint8_t> data = dns_rdata(r);
    k.insert(k.end(), data.begin(), data.end());
    return k;
  };
  auto sorted = [&](std::vector<DnsRecord> &records) {
    std::vector<std::vector<uint8_t>> keys;
    for (const DnsRecord &r : records) keys.push_back(key(r));
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  std::vector<std::vector<uint8_t>> a = sorted(ours), b = sorted(theirs);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] < b[i]) return -1;
    if (b[i] < a[i]) return 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool mdns_conflicts(const MdnsZone &zone, const std::vector<in_addr> &addresses, const DnsRecord &record) {
  // Records outside class IN are ignored, and so are records with TTL 0.
  if (record.rclass != kDnsClassIn || record.ttl == 0) return false;  // a goodbye claims nothing
  if (dns_name_equal(record.name, zone.host_name)) {
    if (record.type != DNS_TYPE_A) return false;
    for (const in_addr &a : addresses)
      if (std::equal(record.address.begin(), record.address.end(), reinterpret_cast<const uint8_t *>(&a.s_addr)))
        return false;
    return true;
  }
  // Other record types under an instance name fall through to the next service, and a name that is
  // not ours never conflicts.
  for (const MdnsService &s : zone.services) {
    if (!dns_name_equal(record.name, s.srv.name)) continue;
    if (record.type == DNS_TYPE_SRV) return dns_rdata(record) != dns_rdata(s.srv);
    if (record.type == DNS_TYPE_TXT) return dns_rdata(record) != dns_rdata(s.txt);
  }
  return false;
}
