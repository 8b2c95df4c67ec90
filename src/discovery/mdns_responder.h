// The built-in multicast DNS responder: one socket on 0.0.0.0:5353 shared with any
// other responder on the machine, the group joined on every interface that is up
// and multicast-capable, announcements, answers and goodbyes. Runs on the network
// thread's loop; created and stopped while that loop is not running.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "discovery/mdns_zone.h"
#include "discovery/net_interfaces.h"

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr const char *kMdnsGroup = "224.0.0.251";
inline constexpr double kMdnsAnnounceFirst = 1.0;    // seconds
inline constexpr double kMdnsAnnounceTick = 0.125;
inline constexpr double kMdnsScanFirst = 1.0;
inline constexpr double kMdnsScanInterval = 10.0;
inline constexpr int kMdnsAnnounceRounds = 7;
inline constexpr int kMdnsJitterStart = 6;            // ticks
inline constexpr int kMdnsJitterSpan = 8;             // r is drawn from 0 .. span-1
inline constexpr size_t kMdnsReceiveMax = 65536;      // bytes of one datagram
inline constexpr int kMdnsReceiveBatch = 32;          // datagrams read per wake-up

enum MdnsState : int { MDNS_RUNNING = 0, MDNS_STOPPING = 1, MDNS_STOPPED = 2 };

// One active IPv4 address of an interface.
struct MdnsInterface {
  unsigned index = 0;
  in_addr address{};
  std::string address_text;
  MdnsHostRecords host;
  bool announce_waiting = false;  // the services wait to be announced here
  int countdown = 0;              // ticks to the next announcement round
  int rounds_left = 0;
  int jitter = 0;
  bool present = false;  // seen by the current scan
  bool failed = false;   // sending failed for good: dropped, the scan brings it back
};

struct MdnsResponder {
  MdnsResponder() = default;
  MdnsResponder(const MdnsResponder &) = delete;
  MdnsResponder &operator=(const MdnsResponder &) = delete;

  struct ev_loop *loop = nullptr;
  Fd socket;
  ev_io watcher{};
  ev_timer announce_timer{};
  ev_timer scan_timer{};
  std::vector<MdnsInterface> interfaces;
  MdnsState state = MDNS_RUNNING;
  std::string host_text;
  MdnsZone zone;
  std::vector<DnsRecord> goodbyes;
  std::minstd_rand random;
  std::vector<uint8_t> buffer;
  // Diagnostics for tests: datagrams dropped as unreadable or not parsed.
  size_t dropped = 0;
};

// Opens the shared socket and joins the group on every interface that is up. Nothing
// (with a diagnostic on standard error) when the socket cannot be set up.
std::unique_ptr<MdnsResponder> mdns_start(struct ev_loop *loop);
// Host name = name + ".local"; the A and NSEC records of every interface follow it.
void mdns_set_hostname(MdnsResponder *responder, std::string_view name);
// Publishes one service instance; refused (false) while stopping.
bool mdns_register_service(MdnsResponder *responder, const std::string &instance, uint16_t port,
                           const std::vector<std::string> &txt);
// Withdraws the service of that instance label: its pointer leaves with TTL 0 at the
// next tick.
void mdns_unregister_service(MdnsResponder *responder, const std::string &instance);
// Sends the goodbyes of every service on every interface, then closes everything.
// Call while the loop is not running (or from the loop's own thread).
void mdns_stop(std::unique_ptr<MdnsResponder> responder);

// Timer and watcher handlers, plain functions so tests can call them.
void mdns_announce_tick(MdnsResponder *responder);
void mdns_scan(MdnsResponder *responder);
void mdns_scan_with(MdnsResponder *responder, const std::vector<NetInterface> &interfaces);
void mdns_receive(MdnsResponder *responder);
