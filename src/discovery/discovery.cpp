/*
 * Runs LAN discovery for the service. It has three parts: a UDP broadcast listener that answers
 * discover datagrams, multicast DNS through avahi-daemon or the built-in responder, and tracking
 * of the machine's IPv4 interfaces. All state lives in the DiscoveryState that discovery_state
 * creates on first use, and every libev watcher carries the Service pointer in its data field. A
 * netlink route socket, a one-shot first-report timer and a repeating poll timer all end in
 * discovery_addresses_check. That function refreshes the interface list broadcast_answer filters
 * sources by, notifies listeners and posts the "addresses" command. discovery_start sets up mDNS
 * and then tracking, and discovery_stop tears both down.
 */
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "core/desktop_state.h"
#include "core/service.h"
#include "discovery/avahi_publisher.h"
#include "discovery/mdns_responder.h"
#include "link/device.h"
#include "link/link.h"
#include "store/database.h"

namespace {

// libev io watchers are level-triggered, so datagrams left after a batch make the socket readable
// again on the next loop pass instead of holding the loop here.
constexpr int kBroadcastBatch = 16;    // datagrams read per wake-up
// Netlink messages are only drained and never parsed, so this buffer only needs to hold one
// datagram per read.
constexpr size_t kNetlinkBuffer = 8192;

void broadcast_cb(struct ev_loop *, ev_io *w, int) { broadcast_receive(static_cast<Service *>(w->data)); }

// Drains every pending netlink message without looking inside. A burst of events therefore costs
// one mDNS rescan and one address check, and only when some message came from the kernel or the
// queue overflowed.
void netlink_cb(struct ev_loop *, ev_io *w, int) {
  auto *service = static_cast<Service *>(w->data);
  DiscoveryState *st = service->discovery.get();
  char buffer[kNetlinkBuffer];
  bool from_kernel = false;
  for (;;) {
    sockaddr_nl from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(st->netlink.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &length);
    // ENOBUFS means the socket's receive queue overflowed and events were dropped, so a check is
    // forced and draining continues.
    if (n < 0 && errno == ENOBUFS) {
      from_kernel = true;  // events were lost: look again anyway
      continue;
    }
    // EAGAIN on an empty queue, or any other failure, ends the draining.
    if (n <= 0) break;
    // Only the kernel sends with port id 0; messages from other processes cannot trigger a rescan.
    if (from.nl_pid == 0) from_kernel = true;
  }
  if (!from_kernel) return;
  if (st->mdns) mdns_scan(st->mdns.get());
  discovery_addresses_check(service, false);
}

// Fires once, kAddressFirstReport seconds after tracking starts. It posts the first report and
// only then starts the repeating poll, so periodic checks never run before the first report.
void first_report_cb(struct ev_loop *loop, ev_timer *w, int) {
  auto *service = static_cast<Service *>(w->data);
  discovery_addresses_check(service, true);
  ev_timer_start(loop, &service->discovery->address_timer);
}

void address_timer_cb(struct ev_loop *, ev_timer *w, int) {
  discovery_addresses_check(static_cast<Service *>(w->data), false);
}

// Compares element by element in order, so the same interfaces listed in a new order count as a
// change.
bool same_interfaces(const std::vector<NetInterface> &a, const std::vector<NetInterface> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].address.s_addr != b[i].address.s_addr ||
        a[i].netmask.s_addr != b[i].netmask.s_addr || a[i].up != b[i].up)
      return false;
  }
  return true;
}

// If the netlink socket cannot be made or bound, tracking falls back to the poll timer alone; both
// timers are set up either way.
void tracking_start(Service *service, DiscoveryState *st) {
  st->netlink.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (st->netlink) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to IPv4 address and link (carrier, up/down) changes only.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(st->netlink.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      fprintf(stderr, "discovery: no address events (%s); looking every %.0f s\n", strerror(errno),
              kAddressPoll);
      // Emptying the Fd keeps the watcher from being started and tells discovery_stop not to stop
      // it.
      st->netlink.reset();
    }
  }
  if (st->netlink) {
    ev_io_init(&st->netlink_watcher, netlink_cb, st->netlink.get(), EV_READ);
    st->netlink_watcher.data = service;
    ev_io_start(service->loop, &st->netlink_watcher);
  }
  // The first-report timer has no repeat; address_timer repeats every kAddressPoll but is started
  // only from first_report_cb.
  ev_timer_init(&st->first_report_timer, first_report_cb, kAddressFirstReport, 0.0);
  st->first_report_timer.data = service;
  ev_timer_init(&st->address_timer, address_timer_cb, kAddressPoll, kAddressPoll);
  st->address_timer.data = service;
  ev_timer_start(service->loop, &st->first_report_timer);
  st->tracking = true;
}

// Picks the publisher from the mode. AUTO tries avahi without waiting and falls back to the
// built-in responder. AVAHI waits for the daemon and never falls back. BUILTIN goes straight to
// the built-in responder. OFF publishes nothing.
void mdns_begin(Service *service, DiscoveryState *st) {
  std::vector<std::string> txt =
      mdns_txt_strings(service->desktop_id, service->product_name, service->platform_name);
  std::string instance = mdns_instance_label(service->desktop_name);
  uint16_t port = static_cast<uint16_t>(service->link->stream_port);
  if (st->mode == MDNS_MODE_OFF) {
    fprintf(stderr, "mdns: off\n");
    return;
  }
  if (st->mode == MDNS_MODE_AUTO || st->mode == MDNS_MODE_AVAHI) {
    std::string error;
    // Only AVAHI mode waits for a daemon; in AUTO a missing daemon yields no publisher, so the
    // built-in responder takes over below.
    auto publisher = avahi_publish({instance, port, txt}, st->mode == MDNS_MODE_AVAHI, &error);
    if (publisher) {
      // Read before the move, which leaves publisher empty.
      bool connected = avahi_publisher_connected(publisher.get());
      st->avahi = std::move(publisher);
      fprintf(stderr, connected ? "mdns: publishing \"%s\" through avahi-daemon\n"
                                : "mdns: publishing \"%s\" through avahi-daemon once it runs\n",
              instance.c_str());
      return;
    }
    if (st->mode == MDNS_MODE_AVAHI) {
      fprintf(stderr, "mdns: avahi-daemon not reachable (%s); multicast DNS is off\n", error.c_str());
      return;
    }
  }
  // Reached in BUILTIN mode, and in AUTO mode when avahi gave no publisher.
  st->mdns = mdns_start(service->loop);
  if (!st->mdns) {
    fprintf(stderr, "mdns: the built-in responder could not start; multicast DNS is off\n");
    return;
  }
  mdns_set_hostname(st->mdns.get(), service->desktop_name);
  mdns_register_service(st->mdns.get(), instance, port, txt);
  std::string where;
  // Collects the responder's interface addresses for the log line; when there are none, the log
  // says "no interface yet".
  for (const MdnsInterface &i : st->mdns->interfaces) where += " " + i.address_text;
  // The name in use is logged once probing has found it free.
  fprintf(stderr, "mdns: built-in responder probing for \"%s\" as %s on%s\n", instance.c_str(),
          st->mdns->host_text.c_str(), where.empty() ? " no interface yet" : where.c_str());
}

}  // namespace

// A unique_ptr whose deleter is a function pointer cannot be default-constructed, so avahi starts
// empty with a null deleter. It only ever receives the publisher moved from avahi_publish,
// together with that publisher's deleter.
DiscoveryState::DiscoveryState() : avahi(nullptr, nullptr) {}
DiscoveryState::~DiscoveryState() = default;

// Unknown text gives nothing; discovery_start turns that into AUTO.
std::optional<MdnsMode> mdns_mode_parse(std::string_view text) {
  if (text.empty() || text == "auto") return MDNS_MODE_AUTO;
  if (text == "builtin") return MDNS_MODE_BUILTIN;
  if (text == "avahi") return MDNS_MODE_AVAHI;
  if (text == "off") return MDNS_MODE_OFF;
  return std::nullopt;
}

// Creates the state lazily and sets its back pointer, so any entry point may come first.
DiscoveryState *discovery_state(Service *service) {
  if (!service->discovery) {
    service->discovery = make_part<DiscoveryState>();
    service->discovery->service = service;
  }
  return service->discovery.get();
}

// Each failed step logs and returns with broadcast_running still false, and the local Fd closes
// the socket. The interface list is seeded first so sources can be filtered before the first
// address check.
void broadcast_start(Service *service) {
  DiscoveryState *st = discovery_state(service);
  st->interfaces = net_interfaces().value_or(std::vector<NetInterface>{});
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    fprintf(stderr, "socket() failed %s\n", strerror(errno));
    return;
  }
  int one = 1;
  // Lets the bind share the broadcast port with other sockets that also set this option.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    fprintf(stderr, "reuseaddr failed %s\n", strerror(errno));
    return;
  }
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    fprintf(stderr, "send broadcast failed %s\n", strerror(errno));
    return;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(service->settings.broadcast_port));
  // Bound to any address so broadcasts arriving on every interface reach this socket.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    fprintf(stderr, "bind() failed %s\n", strerror(errno));
    return;
  }
  // The socket is kept only once every option and the bind have succeeded.
  st->broadcast_socket = std::move(fd);
  ev_io_init(&st->broadcast_watcher, broadcast_cb, st->broadcast_socket.get(), EV_READ);
  st->broadcast_watcher.data = service;
  ev_io_start(service->loop, &st->broadcast_watcher);
  st->broadcast_running = true;
}

// Returns when there is no state or no running listener, so calling it without a start, or twice,
// does nothing.
void broadcast_stop(Service *service) {
  DiscoveryState *st = service->discovery.get();
  if (!st || !st->broadcast_running) return;
  ev_io_stop(service->loop, &st->broadcast_watcher);
  st->broadcast_socket.reset();
  st->broadcast_running = false;
}

// Checks the cheap conditions first. The rate limiter comes last, so only requests that would
// actually be answered use up a source's allowance.
std::optional<std::string> broadcast_answer(Service *service, std::string_view datagram,
                                            const sockaddr_in &source, double now) {
  DiscoveryState *st = discovery_state(service);
  // Never a reflector: only phones on our own links, never towards a system port.
  if (ntohs(source.sin_port) < kDiscoverLowestSourcePort) return std::nullopt;
  if (!address_on_subnet(st->interfaces, source.sin_addr)) return std::nullopt;
  std::optional<DiscoverRequest> request = discover_parse(datagram);
  if (!request) return std::nullopt;
  size_t connections = device_count(service);
  // The asker is already connected; the lookup is skipped when nothing is connected.
  bool asker = connections > 0 && device_find_by_identifier(service, request->device_id) != nullptr;
  if (discover_decide(*request, service->desktop_id, connections, asker) != DISCOVER_ANSWER)
    return std::nullopt;
  if (!st->limiter.allow(source.sin_addr, now)) return std::nullopt;
  // Without a database, or with client id 0 for the device, the reply says unpaired.
  bool paired = service->database && service->database->client_id_for_device(request->device_id) != 0;
  return discover_reply(service->desktop_id, service->encoded_desktop_name, paired);
}

// Reads up to kBroadcastBatch datagrams and returns as soon as the socket is empty.
void broadcast_receive(Service *service) {
  DiscoveryState *st = service->discovery.get();
  char buffer[kDiscoverReadSize + 1];
  for (int i = 0; i < kBroadcastBatch; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(st->broadcast_socket.get(), buffer, kDiscoverReadSize, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) continue;  // an ICMP report of an earlier send: nothing to do
    // Skips a source address that is truncated or not IPv4.
    if (length < sizeof from || from.sin_family != AF_INET) continue;
    std::optional<std::string> reply =
        broadcast_answer(service, std::string_view(buffer, static_cast<size_t>(n)), from, ev_now(service->loop));
    if (!reply) continue;
    // The send result is ignored; a reply that fails to go out is simply lost.
    sendto(st->broadcast_socket.get(), reply->data(), reply->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<sockaddr *>(&from), sizeof from);
  }
}

// Example: a netlink event at 0.5 s arrives before the first report. It updates the list and calls
// the listeners, then returns, because first_reported is still false. At 1.0 s the timer posts "0"
// with the list. Later checks post "1" only when the built text differs from the last one posted.
void discovery_addresses_check(Service *service, bool first) {
  DiscoveryState *st = discovery_state(service);
  std::optional<std::vector<NetInterface>> list = net_interfaces();
  // A failed listing changes nothing: no listeners run and no report goes out.
  if (!list) return;  // the previous list stays
  bool changed = !same_interfaces(st->interfaces, *list);
  st->interfaces = *list;
  // Listeners follow the field comparison, while the report follows the built text. A change can
  // therefore wake listeners without a new report.
  if (changed)
    for (const std::function<void()> &listener : st->address_listeners) listener();
  if (!first && !st->first_reported) return;
  std::string text = address_list_build(*list);
  // The first report is always posted, even when the list is empty.
  if (!first && text == st->reported) return;
  st->reported = text;
  st->first_reported = true;
  command_post(service, "addresses", first ? "0" : "1", text);
}

// Keeps the system's order and drops interfaces that interface_joinable rejects.
std::vector<TrackedAddress> discovery_join_addresses(Service *service) {
  std::vector<TrackedAddress> out;
  for (const NetInterface &n : discovery_state(service)->interfaces)
    if (interface_joinable(n)) out.push_back(TrackedAddress{n.name, n.address});
  return out;
}

void discovery_on_addresses_changed(Service *service, std::function<void()> listener) {
  discovery_state(service)->address_listeners.push_back(std::move(listener));
}

// An unrecognised mdns setting quietly becomes AUTO.
void discovery_start(Service *service) {
  DiscoveryState *st = discovery_state(service);
  st->mode = mdns_mode_parse(service->settings.mdns).value_or(MDNS_MODE_AUTO);
  mdns_begin(service, st);
  tracking_start(service, st);
}

// Stops whatever was started. Stopping a libev timer that is not active does nothing, so both
// timers are stopped unconditionally, while the netlink watcher is stopped only if it was started.
void discovery_stop(Service *service) {
  DiscoveryState *st = service->discovery.get();
  if (!st) return;
  if (st->mdns) mdns_stop(std::move(st->mdns));
  st->avahi.reset();
  if (st->tracking) {
    if (st->netlink) ev_io_stop(service->loop, &st->netlink_watcher);
    ev_timer_stop(service->loop, &st->first_report_timer);
    ev_timer_stop(service->loop, &st->address_timer);
    st->netlink.reset();
    st->tracking = false;
  }
}
