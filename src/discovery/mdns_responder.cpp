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

void send_on(MdnsResponder *r, MdnsInterface &i, const DnsMessage &message) {
  std::optional<std::vector<uint8_t>> packet = dns_encode(message);
  if (!packet || i.failed) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  to.sin_addr = group_address();
  iovec iov{packet->data(), packet->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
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
  if (sendmsg(r->socket.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
  fprintf(stderr, "mdns: sending on %s failed: %s\n", i.address_text.c_str(), strerror(errno));
  if (interface_gone(errno)) i.failed = true;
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
  i.announce_waiting = !r->zone.services.empty();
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
  r->zone.host_name = mdns_host_name(name);
  r->host_text = dns_name_to_dotted(r->zone.host_name);
  for (MdnsInterface &i : r->interfaces) i.host = mdns_host_records(r->zone.host_name, i.address);
  for (MdnsService &s : r->zone.services) s.srv.target = r->zone.host_name;
}

bool mdns_register_service(MdnsResponder *r, const std::string &instance, uint16_t port,
                           const std::vector<std::string> &txt) {
  if (r->state != MDNS_RUNNING) return false;
  if (r->zone.host_name.empty()) mdns_set_hostname(r, instance);
  r->zone.services.push_back(
      mdns_service_build(mdns_instance_label(instance), r->zone.host_name, port, txt));
  for (MdnsInterface &i : r->interfaces)
    if (i.rounds_left > 0) i.announce_waiting = true;
  return true;
}

void mdns_unregister_service(MdnsResponder *r, const std::string &instance) {
  auto &services = r->zone.services;
  std::string label = mdns_instance_label(instance);
  for (auto it = services.begin(); it != services.end(); ++it) {
    if (it->instance != label) continue;
    r->goodbyes.push_back(it->ptr);
    services.erase(it);
    return;
  }
}

void mdns_stop(std::unique_ptr<MdnsResponder> responder) {
  if (!responder) return;
  MdnsResponder *r = responder.get();
  r->state = MDNS_STOPPING;
  std::vector<DnsRecord> leaving = r->goodbyes;
  for (const MdnsService &s : r->zone.services) leaving.push_back(s.ptr);
  if (!leaving.empty()) send_everywhere(r, mdns_goodbye(leaving));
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
  for (const NetInterface &n : list) {
    if (!wanted(n)) continue;
    bool known = false;
    for (const MdnsInterface &i : r->interfaces)
      if (i.index == n.index && i.address.s_addr == n.address.s_addr) known = true;
    if (known) continue;
    if (!interface_add(r, n)) return;
    fprintf(stderr, "mdns: answering on %s\n", r->interfaces.back().address_text.c_str());
  }
}

void mdns_scan(MdnsResponder *r) {
  std::optional<std::vector<NetInterface>> list = net_interfaces();
  if (!list) {
    fprintf(stderr, "mdns: getifaddrs failed with code %d\n", errno);
    return;
  }
  mdns_scan_with(r, *list);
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
    MdnsInterface *on = nullptr;
    for (MdnsInterface &i : r->interfaces)
      if (static_cast<int>(i.index) == index && !i.failed) {
        on = &i;
        break;
      }
    if (!on) continue;
    std::optional<DnsMessage> query =
        dns_parse(std::span<const uint8_t>(r->buffer.data(), static_cast<size_t>(got)));
    if (!query) {
      ++r->dropped;
      continue;
    }
    std::optional<DnsMessage> reply = mdns_answer(r->zone, on->host, *query);
    if (reply) send_on(r, *on, *reply);
  }
  interfaces_sweep(r);
}
