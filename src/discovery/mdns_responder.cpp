#include "discovery/mdns_responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

in_addr group_address() {
  in_addr a{};
  inet_pton(AF_INET, kMdnsGroup, &a);
  return a;
}

// Errors after which this interface cannot be sent on until it comes back.
bool interface_gone(int error) {
  return error == ENODEV || error == ENXIO || error == ENETDOWN || error == ENETUNREACH ||
         error == EADDRNOTAVAIL || error == EHOSTUNREACH;
}

bool send_packet(MdnsResponder *r, const MdnsInterface &i, const DnsMessage &message, const sockaddr_in &to) {
  std::optional<std::vector<uint8_t>> packet = dns_encode(message);
  if (!packet) return false;
  iovec iov{packet->data(), packet->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in *>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(i.index);
  info.ipi_spec_dst = i.address;
  memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(r->socket.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

double now_of(MdnsResponder *r) {
  if (r->clock) return r->clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string record_key(const DnsRecord &rec) {
  std::string key = std::to_string(rec.type) + "/";
  for (char ch : rec.name) key.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
  std::vector<uint8_t> data = dns_rdata(rec);
  key.append(data.begin(), data.end());
  return key;
}

// Multicasts a packet on one interface; an answer (answered = true) is remembered
// per record for the answer-rate limit.
void send_on(MdnsResponder *r, MdnsInterface &i, const DnsMessage &message, bool answered = false) {
  if (i.failed) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  to.sin_addr = group_address();
  if (send_packet(r, i, message, to)) {
    if (!answered) return;
    double now = now_of(r);
    for (const auto *section : {&message.answers, &message.additional})
      for (const DnsRecord &rec : *section) i.answered_at[record_key(rec)] = now;
    return;
  }
  fprintf(stderr, "mdns: sending on %s failed: %s\n", i.address_text.c_str(), strerror(errno));
  if (interface_gone(errno)) i.failed = true;
}

// Multicasts an answer, leaving out every record multicast as an answer on this
// interface less than interval seconds ago; nothing goes out when no answer is left.
// The announcements keep their own schedule and do not count here.
void send_limited(MdnsResponder *r, MdnsInterface &i, DnsMessage message, double interval) {
  double now = now_of(r);
  auto recent = [&](const DnsRecord &rec) {
    auto at = i.answered_at.find(record_key(rec));
    return at != i.answered_at.end() && now - at->second < interval;
  };
  std::erase_if(message.answers, recent);
  std::erase_if(message.additional, recent);
  if (message.answers.empty()) return;
  send_on(r, i, message, true);
}

void send_everywhere(MdnsResponder *r, const DnsMessage &message) {
  for (MdnsInterface &i : r->interfaces) send_on(r, i, message);
}

bool membership(MdnsResponder *r, unsigned index, bool join) {
  ip_mreqn m{};
  m.imr_multiaddr = group_address();
  m.imr_ifindex = static_cast<int>(index);
  int rc = setsockopt(r->socket.get(), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                      &m, sizeof m);
  // A second address on an interface finds the group joined already.
  return rc == 0 || (join && errno == EADDRINUSE);
}

bool shares_index(const MdnsResponder *r, const MdnsInterface *except, unsigned index) {
  for (const MdnsInterface &i : r->interfaces)
    if (&i != except && i.index == index) return true;
  return false;
}

void schedule_fresh(MdnsResponder *r, MdnsInterface &i) {
  i.announce_waiting = !r->zone.services.empty() && r->phase == MDNS_ANNOUNCING;
  i.rounds_left = kMdnsAnnounceRounds;
  i.countdown = 1;
  i.jitter = kMdnsJitterStart;
}

bool interface_add(MdnsResponder *r, const NetInterface &n) {
  if (!membership(r, n.index, true)) {
    fprintf(stderr, "mdns: cannot join %s on %s: %s\n", kMdnsGroup, n.name.c_str(), strerror(errno));
    return false;
  }
  MdnsInterface i;
  i.index = n.index;
  i.address = n.address;
  i.netmask = n.netmask;
  i.address_text = address_text(n.address);
  i.present = true;
  if (!r->zone.host_name.empty()) i.host = mdns_host_records(r->zone.host_name, n.address);
  schedule_fresh(r, i);
  r->interfaces.push_back(std::move(i));
  return true;
}

void interfaces_sweep(MdnsResponder *r) {
  for (auto it = r->interfaces.begin(); it != r->interfaces.end();) {
    if (it->present && !it->failed) {
      ++it;
      continue;
    }
    unsigned index = it->index;
    fprintf(stderr, "mdns: %s gone\n", it->address_text.c_str());
    bool shared = shares_index(r, &*it, index);
    it = r->interfaces.erase(it);
    if (!shared) membership(r, index, false);
  }
}

bool wanted(const NetInterface &n) { return n.up && n.multicast && n.index != 0; }

void io_cb(struct ev_loop *, ev_io *w, int) { mdns_receive(static_cast<MdnsResponder *>(w->data)); }
void announce_cb(struct ev_loop *, ev_timer *w, int) {
  mdns_announce_tick(static_cast<MdnsResponder *>(w->data));
}
void scan_cb(struct ev_loop *, ev_timer *w, int) { mdns_scan(static_cast<MdnsResponder *>(w->data)); }

template <typename T>
bool set_option(int fd, int level, int name, T value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}


// Every record of the names in use, as a goodbye takes them back.
std::vector<DnsRecord> owned_records(const MdnsResponder *r, const MdnsInterface *i) {
  std::vector<DnsRecord> out;
  for (const MdnsService &s : r->zone.services) {
    out.push_back(s.ptr);
    out.push_back(s.srv);
    out.push_back(s.txt);
  }
  if (i && !i->host.a.name.empty()) out.push_back(i->host.a);
  return out;
}

void goodbye_everywhere(MdnsResponder *r) {
  for (MdnsInterface &i : r->interfaces) send_on(r, i, mdns_goodbye(owned_records(r, &i)));
}

void names_build(MdnsResponder *r) {
  std::string host_base = r->base_name.empty() && !r->registrations.empty() ? r->registrations[0].instance
                                                                            : r->base_name;
  r->zone.host_name = mdns_host_name(mdns_renamed_host(host_base, r->rename));
  r->host_text = dns_name_to_dotted(r->zone.host_name);
  for (MdnsInterface &i : r->interfaces) i.host = mdns_host_records(r->zone.host_name, i.address);
  r->zone.services.clear();
  for (const MdnsRegistration &g : r->registrations)
    r->zone.services.push_back(
        mdns_service_build(mdns_renamed_instance(g.instance, r->rename), r->zone.host_name, g.port, g.txt));
}

// Starts probing the names in use after delay ticks; interfaces announce once it ends.
void probe_start(MdnsResponder *r, int delay) {
  r->phase = MDNS_PROBING;
  r->probes_sent = 0;
  r->probe_countdown = std::max(1, delay);
  for (MdnsInterface &i : r->interfaces) {
    i.announce_waiting = false;
    i.rounds_left = 0;
    i.countdown = 0;
  }
}

int probe_first_delay(MdnsResponder *r) {
  return 1 + static_cast<int>(r->random() % kMdnsProbeTicks);  // within 250 ms
}

std::string names_text(const MdnsResponder *r) {
  std::string text;
  for (const MdnsService &s : r->zone.services) text += "\"" + s.instance + "\" ";
  return text + "as " + r->host_text;
}

// Another host holds one of the names: give them all up and probe the next ones.
void rename_after_conflict(MdnsResponder *r, double now) {
  if (r->owned) goodbye_everywhere(r);
  r->owned = false;
  std::string before = names_text(r);
  ++r->rename;
  names_build(r);
  fprintf(stderr, "mdns: %s is taken on the network; trying %s for this run\n", before.c_str(),
          names_text(r).c_str());
  r->conflicts.push_back(now);
  while (!r->conflicts.empty() && now - r->conflicts.front() > kMdnsConflictWindow) r->conflicts.pop_front();
  probe_start(r, r->conflicts.size() >= kMdnsConflictBurst ? kMdnsConflictPauseTicks : probe_first_delay(r));
}

void probe_tick(MdnsResponder *r) {
  if (--r->probe_countdown > 0) return;
  if (r->probes_sent < kMdnsProbes) {
    bool unicast = r->probes_sent == 0;
    for (MdnsInterface &i : r->interfaces)
      if (!i.failed) send_on(r, i, mdns_probe(r->zone, i.host, unicast));
    ++r->probes_sent;
    r->probe_countdown = kMdnsProbeTicks;
    return;
  }
  // Nobody objected: the names are ours.
  r->phase = MDNS_ANNOUNCING;
  bool first = !r->owned;
  r->owned = true;
  for (MdnsInterface &i : r->interfaces) schedule_fresh(r, i);
  if (first) {
    std::string where;
    for (const MdnsInterface &i : r->interfaces) where += " " + i.address_text;
    fprintf(stderr, "mdns: built-in responder publishing %s on%s\n", names_text(r).c_str(),
            where.empty() ? " no interface yet" : where.c_str());
  }
}

bool on_link(const MdnsInterface &i, in_addr source) {
  return (i.address.s_addr & i.netmask.s_addr) == (source.s_addr & i.netmask.s_addr);
}

std::vector<in_addr> own_addresses(const MdnsResponder *r) {
  std::vector<in_addr> out;
  for (const MdnsInterface &i : r->interfaces) out.push_back(i.address);
  return out;
}

// A response from another host: while probing, any record for our names means the
// names are taken; once in use, a record that claims them with other data is
// answered with ours, and repeated claims make us probe again.
void handle_response(MdnsResponder *r, MdnsInterface &on, const DnsMessage &response) {
  double now = now_of(r);
  bool claimed = false;
  for (const auto *section : {&response.answers, &response.authority}) {
    for (const DnsRecord &rec : *section) {
      if (r->phase == MDNS_PROBING && rec.ttl > 0 && mdns_owns_name(r->zone, rec.name) &&
          (!r->owned || mdns_conflicts(r->zone, own_addresses(r), rec))) {
        rename_after_conflict(r, now);
        return;
      }
      if (r->owned && mdns_conflicts(r->zone, own_addresses(r), rec)) claimed = true;
    }
  }
  if (!claimed || r->phase != MDNS_ANNOUNCING) return;
  for (const MdnsService &s : r->zone.services) send_limited(r, on, mdns_announcement(s, on.host), kMdnsProbeAnswerInterval);
  r->claims.push_back(now);
  while (!r->claims.empty() && now - r->claims.front() > kMdnsConflictWindow) r->claims.pop_front();
  if (r->claims.size() >= kMdnsClaimsBeforeProbing) {
    fprintf(stderr, "mdns: another host keeps claiming %s; probing again\n", names_text(r).c_str());
    r->claims.clear();
    probe_start(r, probe_first_delay(r));
  }
}

// Simultaneous probes (RFC 6762 section 8.2): the side whose proposed records sort
// first waits a second and probes again; the other carries on. True when the probe
// proposes exactly our own records: our own probe, heard back.
bool handle_probe(MdnsResponder *r, MdnsInterface &on, const DnsMessage &probe) {
  bool ours_only = true;
  for (const DnsQuestion &q : probe.questions) {
    if (!mdns_owns_name(r->zone, q.name)) {
      ours_only = false;
      continue;
    }
    std::vector<DnsRecord> theirs, ours;
    for (const DnsRecord &rec : probe.authority)
      if (dns_name_equal(rec.name, q.name)) theirs.push_back(rec);
    for (const DnsRecord &rec : mdns_probe(r->zone, on.host, false).authority)
      if (dns_name_equal(rec.name, q.name)) ours.push_back(rec);
    int order = mdns_probe_compare(ours, theirs);
    if (order != 0) ours_only = false;
    if (theirs.empty() || r->phase != MDNS_PROBING) continue;
    if (order < 0) {
      probe_start(r, kMdnsProbeLostTicks);
      return false;
    }
  }
  return ours_only;
}

// An answer to one asker; one that cannot be sent (gone, or a reply too long to
// encode) is simply not sent: the asker asks again.
void reply_unicast(MdnsResponder *r, const MdnsInterface &i, const DnsMessage &reply, const sockaddr_in &to) {
  send_packet(r, i, reply, to);
}

void handle_query(MdnsResponder *r, MdnsInterface &on, const DnsMessage &query, const sockaddr_in &source) {
  bool probe = !query.authority.empty();
  if (probe && handle_probe(r, on, query)) return;
  if (!r->owned) return;  // names not yet ours are not answered for
  if (ntohs(source.sin_port) != kMdnsPort) {
    // A one-shot resolver: it listens only on its own port, for its own query.
    if (std::optional<DnsMessage> reply = mdns_answer(r->zone, on.host, query, MDNS_ASKED_ALL))
      reply_unicast(r, on, mdns_legacy_reply(std::move(*reply), query), source);
    return;
  }
  double interval = probe ? kMdnsProbeAnswerInterval : kMdnsRecordInterval;
  if (std::optional<DnsMessage> reply = mdns_answer(r->zone, on.host, query, MDNS_ASKED_MULTICAST))
    send_limited(r, on, std::move(*reply), interval);
  if (std::optional<DnsMessage> reply = mdns_answer(r->zone, on.host, query, MDNS_ASKED_UNICAST)) {
    reply_unicast(r, on, *reply, source);
    // Keep every cache on the link fresh too when these went out by multicast long ago.
    send_limited(r, on, std::move(*reply), kMdnsMulticastRefresh);
  }
}

}  // namespace

std::unique_ptr<MdnsResponder> mdns_start(struct ev_loop *loop) {
  std::optional<std::vector<NetInterface>> list = net_interfaces();
  if (!list) {
    fprintf(stderr, "mdns: getifaddrs failed with code %d\n", errno);
    return nullptr;
  }
  auto r = std::make_unique<MdnsResponder>();
  r->loop = loop;
  r->socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int fd = r->socket.get();
  if (fd < 0) {
    fprintf(stderr, "mdns: socket() failed: %s\n", strerror(errno));
    return nullptr;
  }
  // Shared with any other responder on the machine, and one socket for every
  // interface: a socket bound to an interface's own address sees no multicast here.
  if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    fprintf(stderr, "mdns: reuse options failed: %s\n", strerror(errno));
    return nullptr;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    fprintf(stderr, "bind() returned err %d [%s]\n", errno, strerror(errno));
    return nullptr;
  }
  if (!set_option(fd, IPPROTO_IP, IP_PKTINFO, 1) ||
      !set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(1)) ||
      !set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(1)) ||
      !set_option(fd, IPPROTO_IP, IP_TTL, 1) || !set_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
    fprintf(stderr, "mdns: socket options failed: %s\n", strerror(errno));
    return nullptr;
  }
  r->random.seed(static_cast<unsigned>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  r->buffer.resize(kMdnsReceiveMax);
  for (const NetInterface &n : *list)
    if (wanted(n)) interface_add(r.get(), n);  // one that fails is tried again by the scan

  ev_io_init(&r->watcher, io_cb, fd, EV_READ);
  r->watcher.data = r.get();
  ev_io_start(loop, &r->watcher);
  ev_timer_init(&r->announce_timer, announce_cb, kMdnsAnnounceFirst, kMdnsAnnounceTick);
  r->announce_timer.data = r.get();
  ev_timer_start(loop, &r->announce_timer);
  ev_timer_init(&r->scan_timer, scan_cb, kMdnsScanFirst, kMdnsScanInterval);
  r->scan_timer.data = r.get();
  ev_timer_start(loop, &r->scan_timer);
  return r;
}

void mdns_set_hostname(MdnsResponder *r, std::string_view name) {
  r->base_name = std::string(name);
  names_build(r);
}

bool mdns_register_service(MdnsResponder *r, const std::string &instance, uint16_t port,
                           const std::vector<std::string> &txt) {
  if (r->state != MDNS_RUNNING) return false;
  r->registrations.push_back(MdnsRegistration{mdns_instance_label(instance), port, txt});
  names_build(r);
  // A new name is probed before it is announced; the names in use keep answering.
  probe_start(r, probe_first_delay(r));
  return true;
}

void mdns_unregister_service(MdnsResponder *r, const std::string &instance) {
  std::string label = mdns_instance_label(instance);
  auto &regs = r->registrations;
  for (size_t k = 0; k < regs.size(); ++k) {
    if (regs[k].instance != label) continue;
    if (r->owned && k < r->zone.services.size()) {
      const MdnsService &s = r->zone.services[k];
      for (const DnsRecord &rec : {s.ptr, s.srv, s.txt}) r->goodbyes.push_back(rec);
    }
    regs.erase(regs.begin() + static_cast<long>(k));
    names_build(r);
    return;
  }
}

void mdns_stop(std::unique_ptr<MdnsResponder> responder) {
  if (!responder) return;
  MdnsResponder *r = responder.get();
  r->state = MDNS_STOPPING;
  // Goodbyes only for names that went out: a name still being probed may be another
  // host's, and its caches must keep it.
  for (MdnsInterface &i : r->interfaces) {
    std::vector<DnsRecord> leaving = r->goodbyes;
    if (r->owned)
      for (const DnsRecord &rec : owned_records(r, &i)) leaving.push_back(rec);
    if (!leaving.empty()) send_on(r, i, mdns_goodbye(leaving));
  }
  r->goodbyes.clear();
  r->zone.services.clear();
  ev_io_stop(r->loop, &r->watcher);
  ev_timer_stop(r->loop, &r->announce_timer);
  ev_timer_stop(r->loop, &r->scan_timer);
  r->interfaces.clear();
  r->socket.reset();
  r->state = MDNS_STOPPED;
}

void mdns_announce_tick(MdnsResponder *r) {
  if (r->state != MDNS_RUNNING) return;
  if (r->phase == MDNS_PROBING && !r->zone.services.empty()) probe_tick(r);
  if (r->phase == MDNS_ANNOUNCING) {
    for (MdnsInterface &i : r->interfaces) {
      if (i.countdown <= 0) continue;
      if (--i.countdown > 0) continue;
      if (i.announce_waiting)
        for (const MdnsService &s : r->zone.services) send_on(r, i, mdns_announcement(s, i.host));
      if (--i.rounds_left > 0) {
        int draw = static_cast<int>(r->random() % kMdnsJitterSpan);
        i.countdown = draw + i.jitter;
        i.jitter = kMdnsJitterSpan - draw;
      } else {
        i.announce_waiting = false;
      }
    }
  }
  if (!r->goodbyes.empty()) {
    send_everywhere(r, mdns_goodbye(r->goodbyes));
    r->goodbyes.clear();
  }
  interfaces_sweep(r);
}

void mdns_scan_with(MdnsResponder *r, const std::vector<NetInterface> &list) {
  if (r->state != MDNS_RUNNING) return;
  for (MdnsInterface &i : r->interfaces) {
    i.present = false;
    for (const NetInterface &n : list)
      if (wanted(n) && n.index == i.index && n.address.s_addr == i.address.s_addr) i.present = true;
  }
  interfaces_sweep(r);
  bool added = false;
  for (const NetInterface &n : list) {
    if (!wanted(n)) continue;
    bool known = false;
    for (const MdnsInterface &i : r->interfaces)
      if (i.index == n.index && i.address.s_addr == n.address.s_addr) known = true;
    if (known) continue;
    if (!interface_add(r, n)) break;
    added = true;
    fprintf(stderr, "mdns: answering on %s\n", r->interfaces.back().address_text.c_str());
  }
  // A new link may hold the same names: probe there before announcing (RFC 6762
  // section 8.1). The names in use keep answering meanwhile.
  if (added && !r->zone.services.empty()) probe_start(r, probe_first_delay(r));
}

void mdns_scan(MdnsResponder *r) {
  std::optional<std::vector<NetInterface>> list = net_interfaces();
  if (!list) {
    fprintf(stderr, "mdns: getifaddrs failed with code %d\n", errno);
    return;
  }
  mdns_scan_with(r, *list);
}

void mdns_handle_packet(MdnsResponder *r, std::span<const uint8_t> packet, const sockaddr_in &source, int index) {
  // The interface the packet came in on, and the asker on its link: a query from
  // anywhere else is never answered (RFC 6762 section 11).
  MdnsInterface *on = nullptr;
  for (MdnsInterface &i : r->interfaces)
    if (static_cast<int>(i.index) == index && !i.failed && on_link(i, source.sin_addr)) {
      on = &i;
      break;
    }
  if (!on) return;
  // Our own multicast comes back to us as well; it carries our own data, which
  // never counts as a conflict.
  std::optional<DnsMessage> message = dns_parse(packet);
  if (!message) {
    ++r->dropped;
    return;
  }
  if (message->flags & kMdnsResponseBit) {
    // Only plain answers from a responder's port: other opcodes and error codes are
    // not ours to act on.
    if (ntohs(source.sin_port) == kMdnsPort && (message->flags & kMdnsOpcodeAndCode) == 0)
      handle_response(r, *on, *message);
    return;
  }
  handle_query(r, *on, *message, source);
}

void mdns_receive(MdnsResponder *r) {
  for (int n = 0; n < kMdnsReceiveBatch && r->state == MDNS_RUNNING; ++n) {
    sockaddr_in from{};
    iovec iov{r->buffer.data(), r->buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(r->socket.get(), &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // A receive error is about one datagram (an ICMP report, a short buffer):
      // drop it and keep answering.
      fprintf(stderr, "recvmsg failed with code %d\n", errno);
      ++r->dropped;
      continue;
    }
    if (got == 0 || (msg.msg_flags & MSG_TRUNC)) {
      ++r->dropped;
      continue;
    }
    int index = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi_ifindex;
      }
    }
    if (msg.msg_namelen < sizeof from || from.sin_family != AF_INET) continue;
    mdns_handle_packet(r, std::span<const uint8_t>(r->buffer.data(), static_cast<size_t>(got)), from, index);
  }
  interfaces_sweep(r);
}
