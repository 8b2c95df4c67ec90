// The built-in multicast DNS responder: one socket on 0.0.0.0:5353 shared with any
// other responder on the machine, the group joined on every interface that is up
// and multicast-capable, announcements, answers and goodbyes. Runs on the network
// thread's loop; created and stopped while that loop is not running.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "discovery/mdns_zone.h"
#include "discovery/net_interfaces.h"

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr const char *kMdnsGroup = "224.0.0.251";
inline constexpr double kMdnsAnnounceFirst = 0.125;  // seconds: probing starts at once
inline constexpr double kMdnsAnnounceTick = 0.125;
inline constexpr double kMdnsScanFirst = 1.0;
inline constexpr double kMdnsScanInterval = 10.0;
inline constexpr int kMdnsAnnounceRounds = 7;
inline constexpr int kMdnsJitterStart = 6;            // ticks
inline constexpr int kMdnsJitterSpan = 8;             // r is drawn from 0 .. span-1
inline constexpr size_t kMdnsReceiveMax = 65536;      // bytes of one datagram
inline constexpr int kMdnsReceiveBatch = 32;          // datagrams read per wake-up
// Probing before the first announcement (RFC 6762 section 8.1): three probes 250 ms
// apart, the first within 250 ms of start.
inline constexpr int kMdnsProbes = 3;
inline constexpr int kMdnsProbeTicks = 2;              // 250 ms
inline constexpr int kMdnsProbeLostTicks = 8;          // a lost tie-break waits 1 s
// After this many conflicts within kMdnsConflictWindow seconds, probing waits
// kMdnsConflictPauseTicks before each new name (RFC 6762 section 8.1).
inline constexpr size_t kMdnsConflictBurst = 15;
inline constexpr double kMdnsConflictWindow = 10.0;
inline constexpr int kMdnsConflictPauseTicks = 40;     // 5 s
// A record goes out as a multicast answer on one interface at most once a second, or
// once in 250 ms when it answers a probe (RFC 6762 section 6); the announcements
// follow their own schedule.
inline constexpr double kMdnsRecordInterval = 1.0;
inline constexpr double kMdnsProbeAnswerInterval = 0.25;
// A QU question is answered by multicast as well when the record has not been
// answered by multicast on that interface for a quarter of its TTL (RFC 6762
// section 5.4).
inline constexpr double kMdnsMulticastRefresh = kMdnsTtl / 4.0;
// Claims for a name in use are answered with our own records; this many within
// kMdnsConflictWindow make the responder probe again, so a real host that holds the
// same name makes one of the two rename.
inline constexpr size_t kMdnsClaimsBeforeProbing = 3;

enum MdnsState : int { MDNS_RUNNING = 0, MDNS_STOPPING = 1, MDNS_STOPPED = 2 };
enum MdnsPhase : int { MDNS_PROBING, MDNS_ANNOUNCING };

// One service as registered, before any rename.
struct MdnsRegistration {
  std::string instance;
  uint16_t port = 0;
  std::vector<std::string> txt;
};

// One active IPv4 address of an interface.
struct MdnsInterface {
  unsigned index = 0;
  in_addr address{};
  in_addr netmask{};
  std::string address_text;
  MdnsHostRecords host;
  bool announce_waiting = false;  // the services wait to be announced here
  int countdown = 0;              // ticks to the next announcement round
  int rounds_left = 0;
  int jitter = 0;
  bool present = false;  // seen by the current scan
  bool failed = false;   // sending failed for good: dropped, the scan brings it back
  std::unordered_map<std::string, double> answered_at;  // record -> when last multicast here as an answer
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

  // Names: the desktop name, the services as registered, and the rename number that
  // conflicts have brought them to (1: the names themselves). Kept for the run.
  std::string base_name;
  std::vector<MdnsRegistration> registrations;
  int rename = 1;
  MdnsPhase phase = MDNS_PROBING;
  int probe_countdown = 0;  // ticks to the next probe, or to the end of probing
  int probes_sent = 0;
  bool owned = false;       // the names went out: they are in use, goodbyes are owed
  std::deque<double> conflicts;  // when recent conflicts happened
  std::deque<double> claims;     // when recent claims for names in use were heard
  // Seconds on a monotonic clock; tests replace it.
  std::function<double()> clock;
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

// The packet handling of mdns_receive for one datagram from source that came in on
// interface index (a plain function so tests can feed it packets).
void mdns_handle_packet(MdnsResponder *responder, std::span<const uint8_t> packet, const sockaddr_in &source,
                        int index);

// Timer and watcher handlers, plain functions so tests can call them.
void mdns_announce_tick(MdnsResponder *responder);
void mdns_scan(MdnsResponder *responder);
void mdns_scan_with(MdnsResponder *responder, const std::vector<NetInterface> &interfaces);
void mdns_receive(MdnsResponder *responder);
