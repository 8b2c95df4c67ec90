// Discovery: multicast DNS (built in, or through avahi-daemon), the LAN broadcast
// answer, the vendor directory registration and the address tracking behind it.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "discovery/lan_discover.h"
#include "discovery/net_interfaces.h"
#include "discovery/registration.h"

struct Service;
struct MdnsResponder;
struct AvahiPublisher;

inline constexpr double kAddressFirstReport = 1.0;  // seconds after start
inline constexpr double kAddressPoll = 3.0;         // upper bound when no change event comes

enum MdnsMode { MDNS_MODE_AUTO, MDNS_MODE_BUILTIN, MDNS_MODE_AVAHI, MDNS_MODE_OFF };

// "auto" (or empty), "builtin", "avahi", "off".
std::optional<MdnsMode> mdns_mode_parse(std::string_view text);

// Sockets, timers and state of discovery; owned by the service.
struct DiscoveryState {
  DiscoveryState();
  ~DiscoveryState();
  DiscoveryState(const DiscoveryState &) = delete;
  DiscoveryState &operator=(const DiscoveryState &) = delete;

  Service *service = nullptr;

  Fd broadcast_socket;
  ev_io broadcast_watcher{};
  bool broadcast_running = false;
  DiscoverLimiter limiter;
  std::vector<NetInterface> interfaces;  // as last seen: the subnets requests may come from

  MdnsMode mode = MDNS_MODE_AUTO;
  std::unique_ptr<MdnsResponder> mdns;
  std::unique_ptr<AvahiPublisher, void (*)(AvahiPublisher *)> avahi;

  Fd netlink;
  ev_io netlink_watcher{};
  ev_timer first_report_timer{};
  ev_timer address_timer{};
  bool tracking = false;
  bool first_reported = false;
  std::string reported;  // the address list last handed to the service
  std::vector<std::function<void()>> address_listeners;  // see discovery_on_addresses_changed

  // Whether the directory was last asked to list this desktop (read by the quit).
  std::atomic<bool> registered{false};
};

// The service's discovery state, made on first use.
DiscoveryState *discovery_state(Service *service);

// The LAN broadcast listener on the broadcast port; without it the desktop carries on.
void broadcast_start(Service *service);
void broadcast_stop(Service *service);
// Multicast DNS and address tracking. Call before the network thread runs.
void discovery_start(Service *service);
// Sends the multicast DNS goodbyes and closes everything. Call after the network
// thread has stopped.
void discovery_stop(Service *service);

// The reply to one broadcast datagram from source, or nothing: the source must be
// on a directly connected subnet, on a port from 1024 up, and within its rate.
std::optional<std::string> broadcast_answer(Service *service, std::string_view datagram,
                                            const sockaddr_in &source, double now);
// Reads and answers what the broadcast socket holds (its watcher's handler).
void broadcast_receive(Service *service);
// Looks at the addresses again and hands a changed list to the service as the
// "addresses" command; the first report (first = true) goes out even when empty.
void discovery_addresses_check(Service *service, bool first);

// One address a phone on the LAN may reach this desktop at.
struct TrackedAddress {
  std::string interface_name;
  in_addr address{};
};
// The addresses discovery tracks that a phone can use: interfaces that are up with a
// carrier, neither loopback nor a virtual bridge or tunnel, in the system's order.
// Network thread; the list follows interfaces as they come and go.
std::vector<TrackedAddress> discovery_join_addresses(Service *service);
// Calls listener on the network thread whenever the tracked interfaces change (an
// address, a carrier or an interface came or went).
void discovery_on_addresses_changed(Service *service, std::function<void()> listener);

// Registers the desktop with the web directory under the current address list.
void registration_update(Service *service);
// Asks the directory to forget the desktop; at_exit asks for the "servershutdown"
// answer, otherwise "serversync".
void registration_remove(Service *service, bool at_exit);
// First step of quitting, for every front end: when the directory lists this desktop
// and has answered at least once in this run, asks it to forget the desktop and
// returns true; the front end then quits on the
// answer (the quit command) or after kQuitWaitMilliseconds. False: quit at once.
bool registration_quit_begin(Service *service);
