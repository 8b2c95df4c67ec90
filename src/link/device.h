// Connected controllers: one DeviceConnection per phone on either transport, the
// device table that numbers and finds them, and the send wrappers by protocol.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "input/controller.h"
#include "link/transport.h"
#include "protocol/helpers.h"
#include "value/value.h"

struct Service;

// Link states.
enum LinkState : int32_t {
  LINK_NEW = 0,
  LINK_GREETED = 1,
  LINK_PAIRED = 2,
  LINK_REFUSED = 4,
  LINK_CLOSING = 5,
};

inline constexpr size_t kKeyCapacity = 21;       // "%s:%d" of an IPv4 peer
inline constexpr size_t kTextCapacity = 64;      // most text fields
inline constexpr size_t kHelloTimeCapacity = 32;
inline constexpr size_t kAddressTextCapacity = 15;
inline constexpr size_t kDatagramLineCapacity = 1023;
inline constexpr const char *kDefaultAppName = "corvane";
// Limits before pairing: a connection must greet within kGreetingDeadline, a greeted
// phone must prove its code within kCodeDeadline, and at most kUnpairedLimit records
// wait unpaired at once. Room is made from the source address holding the most of
// them (its oldest goes), so a flood from one address evicts only its own records.
inline constexpr double kGreetingDeadline = 10.0;
inline constexpr double kCodeDeadline = 120.0;
inline constexpr size_t kUnpairedLimit = 32;
// Pairing prompts shown per second: a few phones greeting at once each show their
// code at once, a flood of greetings cannot bury the user.
inline constexpr int kPromptsPerSecond = 8;
// How long changes to the phones list gather before the front end is told.
inline constexpr double kPhonesListDelay = 0.25;

// One outbound message awaiting acknowledgement (datagram controllers only).
struct PendingMessage {
  int32_t sequence = 0;
  std::string text;
  int retries = 0;
  ValueRef message;
};

struct DeviceConnection : Controller {
  DeviceConnection() = default;
  DeviceConnection(const DeviceConnection &) = delete;
  DeviceConnection &operator=(const DeviceConnection &) = delete;

  // The connection this controller speaks through; owned, closed when the record goes.
  std::unique_ptr<Transport> transport;
  std::string pairing_code;
  std::string nonce;
  std::string device_name;
  std::string session_key;
  std::string hello_time;
  int32_t next_sequence = 0;
  int32_t last_sequence = 0;
  // The datagram replay window: the highest signed number and a bit per number below.
  uint32_t replay_highest = 0;
  uint64_t replay_seen = 0;
  int32_t link_state = LINK_NEW;

  std::vector<PendingMessage> pending;

  // A watcher is armed while ev_is_active says so.
  ev_timer pairing_timer{};
  ev_timer ping_timer{};
  // When a valid datagram was last heard: the ping timer, when it fires, waits out the
  // rest of a quiet interval from here instead of being moved by every datagram.
  ev_tstamp heard_at = 0;
  int32_t missed_pings = 0;
  // The number of the last PING sent (-1: none): its acknowledgement is the phone's
  // answer, and keeps the controller alive like any valid message.
  int64_t ping_sequence = -1;
  ev_timer resend_timer{};
  // The greeting and code deadlines; stopped once paired.
  ev_timer deadline_timer{};
  // Order of arrival, so the oldest unpaired record can make room.
  uint64_t arrival = 0;

  // Pairing policy: true while this controller must prove the pairing code before
  // it may pair (a device the desktop has not seen before).
  bool code_required = false;
  // A browser's long-term secret, proven instead of the code when it comes back
  // (empty: none kept), and the new one to hand over in the CONFIRM of a pairing.
  std::string kept_secret;
  std::string issued_secret;
  // Set once the phone has paired on this connection: only such a phone is told
  // about as having disconnected.
  bool paired_once = false;
  // When a valid message last came from the phone (seconds since 1970, UTC).
  int64_t last_seen = 0;
  // Marked by link_close: nothing more is handled for it, and it is freed once the
  // handler running now has returned.
  bool closing = false;

  TransportKind transport_kind() const {
    return transport ? transport->kind() : TransportKind::Datagram;
  }
};

// Every Controller the desktop makes is a DeviceConnection: the record behind one
// that the input translation or the games hand back.
inline DeviceConnection *connection_of(Controller *controller) {
  return static_cast<DeviceConnection *>(controller);
}

// Keys are looked up by view: the datagram path writes the key on the stack.
struct DeviceKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Controllers in insertion order, with a key index. Records created for traffic
// but not yet greeted wait in `unlisted`: they are owned here but not numbered,
// found or iterated until their first HELLO inserts them.
struct DeviceTable {
  std::vector<std::unique_ptr<DeviceConnection>> order;
  std::unordered_map<std::string, DeviceConnection *, DeviceKeyHash, std::equal_to<>> by_key;
  std::vector<std::unique_ptr<DeviceConnection>> unlisted;
  // Records marked closing, freed by device_reap.
  std::vector<DeviceConnection *> closing;
  ev_timer reap_timer{};
  uint64_t arrivals = 0;
  // Records that may still wait unpaired, by arrival; one that has paired or is
  // closing is dropped from here when next met, one that is freed at once.
  std::map<uint64_t, DeviceConnection *> waiting;
  // Pairing prompts: at most kPromptsPerSecond reach the front end each second; the
  // rest wait here (address-and-port key, arrival) until the next second, and are
  // skipped if their phone has gone meanwhile.
  std::deque<std::pair<std::string, uint64_t>> prompt_queue;
  ev_tstamp prompt_second = -1e9;
  int prompts_this_second = 0;
  ev_timer prompt_timer{};
  // The phones list is posted to the front end at most every kPhonesListDelay.
  ev_timer phones_timer{};
  // Controller numbers: 1..highest_number are given out except those in free_numbers.
  int32_t highest_number = 0;
  std::set<int32_t> free_numbers;
};

// A new record for traffic from the transport's peer; unlisted until device_insert.
// Makes room first when kUnpairedLimit records already wait unpaired.
DeviceConnection *device_create(Service *service, std::unique_ptr<Transport> transport);
// The record to close so that one from source (an IP address, any port or transport)
// may wait unpaired: none while there is room; else the oldest record of the source
// that would hold the most (counting the newcomer; a tie goes to the oldest record).
DeviceConnection *device_unpaired_to_close(Service *service, std::string_view source);
// Any record, listed or not, whose transport is of this kind and key.
DeviceConnection *device_find_connection(Service *service, TransportKind kind,
                                         std::string_view key);
DeviceConnection *device_find(Service *service, std::string_view key);
DeviceConnection *device_find_by_identifier(Service *service, std::string_view device_id);
DeviceConnection *device_find_by_number(Service *service, int32_t number);
// The lowest free controller number, in logarithmic time.
void device_assign_number(Service *service, DeviceConnection *device);
void device_release_number(Service *service, int32_t number);
// Moves the record to a free number (a phone that replaces its older connection
// keeps that connection's number).
void device_take_number(DeviceConnection *device, int32_t number);
// Puts an unlisted record into the table under its key.
void device_insert(Service *service, DeviceConnection *device);
// Full destruction, listed or not; the record is freed. Only where nothing still
// stands on the record: handlers use link_close instead.
void device_destroy(DeviceConnection *device);
// Stops the table's own timers (shutdown).
void device_table_stop(Service *service);
// Frees every record marked closing (run after each handler, and by a zero timer).
void device_reap(Service *service);
// Starts or moves the record's pre-pairing deadline; 0 stops it.
void device_deadline(DeviceConnection *device, double seconds);
size_t device_unpaired_count(Service *service);
size_t device_count(Service *service);

// Send wrappers: the record's transport encodes the message (nothing before a
// greeting has fixed the protocol).
void device_send(DeviceConnection *device, Value *message);
void device_send_signed(DeviceConnection *device, Value *message);
void device_send_ack(DeviceConnection *device, int32_t sequence);

// Tray notices built on the network thread.
void tray_controller_connected(Service *service, DeviceConnection *device);
void tray_controller_disconnected(Service *service, DeviceConnection *device, size_t remaining);
