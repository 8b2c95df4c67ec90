// Connected controllers: one DeviceConnection per phone on either transport, the
// device table that numbers and finds them, and the send wrappers by protocol.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/controller_input.h"
#include "value/value.h"

struct Service;
struct StreamConnection;

// Link states.
enum LinkState : int32_t {
  LINK_NEW = 0,
  LINK_GREETED = 1,
  LINK_PAIRED = 2,
  LINK_REFUSED = 4,
  LINK_CLOSING = 5,
};

// DeviceConnection flags.
enum DeviceFlags : uint32_t {
  DEVICE_WAITING_INFO = 0x08,
  DEVICE_PAD_SHOWN = 0x10,
  DEVICE_PAD_BY_GAME = 0x20,
  DEVICE_BACKGROUND = 0x40,
};

inline constexpr size_t kKeyCapacity = 21;       // "%s:%d" of an IPv4 peer
inline constexpr size_t kTextCapacity = 64;      // most text fields
inline constexpr size_t kHelloTimeCapacity = 32;
inline constexpr size_t kAddressTextCapacity = 15;
inline constexpr size_t kDatagramLineCapacity = 1023;
inline constexpr const char *kDefaultAppName = "corvane";
inline constexpr const char *kDefaultPlayerName = "unknown Corvane";

// One outbound message awaiting acknowledgement (datagram controllers only).
struct PendingMessage {
  int32_t sequence = 0;
  std::string text;
  int retries = 0;
  ValueRef message;
};

// Per-controller record of the stream protocol families.
struct PlayerRecord {
  std::string player_name = kDefaultPlayerName;
  ev_timer info_timer{};
  bool info_timer_armed = false;
};

struct DeviceConnection {
  DeviceConnection() = default;
  DeviceConnection(const DeviceConnection &) = delete;
  DeviceConnection &operator=(const DeviceConnection &) = delete;

  std::string key;
  sockaddr_in peer{};
  socklen_t peer_length = 0;
  int32_t protocol = -1;
  std::string peer_text;
  std::string pairing_code;
  std::string nonce;
  std::string device_name;
  std::string server_host;
  std::string session_key;
  std::string device_id;
  std::string hello_time;
  std::string app_name;
  std::string software_version;
  int32_t next_sequence = 0;
  int32_t last_sequence = 0;
  int32_t link_state = LINK_NEW;
  int32_t number = 0;
  uint32_t flags = 0;

  std::vector<PendingMessage> pending;

  ev_timer pairing_timer{};
  bool pairing_armed = false;
  ev_timer ping_timer{};
  bool ping_armed = false;
  int32_t missed_pings = 0;
  ev_timer resend_timer{};
  bool resend_armed = false;

  ValueRef info_list;
  Service *service = nullptr;
  StreamConnection *stream = nullptr;
  std::unique_ptr<PlayerRecord> player;

  // Everything the input translation keeps for this controller.
  ControllerInput input;

  // Pairing policy: true while this controller must prove the pairing code before
  // it may pair (a device the desktop has not seen before).
  bool code_required = false;
  // Set while a handler runs when the record must be destroyed afterwards.
  bool destroyed = false;

  bool has_flag(uint32_t f) const { return (flags & f) != 0; }
};

// Controllers in insertion order, with a key index. Records created for traffic
// but not yet greeted wait in `unlisted`: they are owned here but not numbered,
// found or iterated until their first HELLO inserts them.
struct DeviceTable {
  std::vector<std::unique_ptr<DeviceConnection>> order;
  std::unordered_map<std::string, DeviceConnection *> by_key;
  std::vector<std::unique_ptr<DeviceConnection>> unlisted;
};

// "%s:%d" of the dotted address and the port field as stored (network order read
// as a host number), so port 50000 gives 20675.
std::string device_key(const sockaddr_in &peer);

// A new record for traffic from peer; unlisted until device_insert. stream may be
// null (datagram controllers).
DeviceConnection *device_create(Service *service, StreamConnection *stream,
                                const sockaddr_in &peer, socklen_t length);
DeviceConnection *device_find(Service *service, const std::string &key);
DeviceConnection *device_find_by_identifier(Service *service, std::string_view device_id);
DeviceConnection *device_find_by_number(Service *service, int32_t number);
void device_assign_number(Service *service, DeviceConnection *device);
// Puts an unlisted record into the table under its key.
void device_insert(Service *service, DeviceConnection *device);
// Full destruction, listed or not; the record is freed.
void device_destroy(DeviceConnection *device);
size_t device_count(Service *service);

// Send wrappers chosen by protocol (3 datagram; 4-6 stream; others nothing).
void device_send(DeviceConnection *device, Value *message);
void device_send_signed(DeviceConnection *device, Value *message);
void device_send_ack(DeviceConnection *device, int32_t sequence);
void device_send_empty(DeviceConnection *device);

// Tray notices built on the network thread.
void tray_controller_connected(Service *service, DeviceConnection *device);
void tray_controller_disconnected(Service *service, DeviceConnection *device, size_t remaining);
