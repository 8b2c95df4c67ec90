// The vocabulary of the game API: events built as Value trees with their members in
// wire order, the touch gesture translation, and the maker-game checks of "info".
// Pure functions over their arguments; the senders in game_events.h and the command
// handler use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "value/text.h"  // text_cut: the fixed text fields cut over-long input
#include "value/value.h"

struct Controller;
struct MakerGameTable;

// Capacities of the controller fields a game writes.
inline constexpr size_t kPadNameCapacity = 129;
inline constexpr size_t kGameTagCapacity = 129;
inline constexpr size_t kCustomPadCapacity = 63;

// Each builder returns a new object (count 0, owned by the caller) or nullptr when
// memory ran out.

// {"op":"CONTROLLERSTATUS", "cid", "state"} for "background", "paddismiss" and
// "disconnect".
Value *game_message_controller_status(int32_t cid, const char *state);
// CONTROLLERSTATUS "connect" with "playername" and one true member per string of
// the controller's info list.
Value *game_message_connect(int32_t cid, const Controller *device);
Value *game_message_padstatus(int32_t cid, std::string_view control, std::string_view state);
// GYROSCOPEVALUES or ACCELEROMETERVALUES.
Value *game_message_motion(const char *op, int32_t cid, float x, float y, float z);
// A touch gesture: "cid", "region" and, when with_delta, "dx" and "dy".
Value *game_message_gesture(const char *op, int32_t cid, std::string_view region,
                            bool with_delta, int32_t dx, int32_t dy);
Value *game_message_text(int32_t cid, std::string_view text);
// "action" only when given, "cancel":true only when cancel.
Value *game_message_dialog_response(int32_t cid, std::string_view key, const char *action,
                                    bool cancel);
Value *game_message_option(int32_t cid, std::string_view choice);
// The INFO answer over the controllers of the table (which may be null).
Value *game_message_info(const std::vector<Controller *> &devices);

// The player name games see for a controller.
std::string game_player_name(const Controller *device);

// Gesture translation: what a touch message means to games, given the controller's
// drag countdown (updated here). is_new is false for a message whose sequence number
// is not above the highest seen before, so a repeated button gives no second click.
struct TouchGesture {
  const char *op = nullptr;
  bool with_delta = false;
  int32_t dx = 0;
  int32_t dy = 0;
};
struct TouchGestures {
  std::array<TouchGesture, 2> items{};
  size_t count = 0;
};
TouchGestures touch_translate(int32_t &drag_countdown, std::string_view event, int32_t dx,
                              int32_t dy, const char *action, bool is_new);

// The pad name sent when a game asks for pad on a controller of app app_name.
std::string game_pad_name(std::string_view app_name, std::string_view requested,
                          std::string_view identifier, const MakerGameTable &table);
