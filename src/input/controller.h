// The part of a connected controller that the input translation and the games see:
// who it is, what it can do, its flags and what the input translation keeps for it.
// The link's connection record extends it with the transport and the pairing.
#pragma once

#include <ev.h>

#include <cstdint>
#include <memory>
#include <string>

#include "input/controller_input.h"
#include "protocol/message_kind.h"
#include "value/value.h"
#include "web/analytics.h"

struct Service;

// Controller flags.
enum DeviceFlags : uint32_t {
  DEVICE_WAITING_INFO = 0x08,
  DEVICE_PAD_SHOWN = 0x10,
  DEVICE_PAD_BY_GAME = 0x20,
  DEVICE_BACKGROUND = 0x40,
};

inline constexpr const char *kDefaultPlayerName = "unknown Corvane";

// Per-controller record of the stream protocol families.
struct PlayerRecord {
  std::string player_name = kDefaultPlayerName;
  ev_timer info_timer{};
};

struct Controller {
  Controller() = default;
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;

  Service *service = nullptr;
  int32_t number = 0;
  int32_t protocol = -1;  // as the phone named it, for the usage reports
  uint32_t abilities = 0;  // Ability bits, set by the link when the phone greets
  uint32_t flags = 0;
  // "%s:%d" of the peer, the phone's address as text, and what the phone said of
  // itself in its greeting.
  std::string key;
  std::string peer_text;
  std::string device_id;
  std::string app_name;
  std::string software_version;
  std::string server_host;
  ValueRef info_list;
  std::unique_ptr<PlayerRecord> player;

  // Everything the input translation keeps for this controller.
  ControllerInput input;

  bool has_flag(uint32_t f) const { return (flags & f) != 0; }
  bool can(Ability a) const { return (abilities & static_cast<uint32_t>(a)) != 0; }
};

// The controller as the usage reports name it, and its binding activity; views into
// the record, valid while it lives.
inline ReportDevice controller_report(const Controller &c) {
  return {c.device_id, c.app_name, c.software_version, c.server_host, c.protocol};
}
inline ReportPad controller_pad_report(const Controller &c) {
  return {c.input.game_tag, c.input.pad_name, c.input.input_count, c.input.pad_options_time};
}
