// Game API messages: the commands games send and the events they receive.
#include "games/game_messages.h"

#include <cstdio>
#include <iterator>

#include "core/desktop_state.h"
#include "core/service.h"
#include "games/game_api.h"
#include "games/games.h"
#include "games/game_events.h"
#include "games/outlet.h"
#include "input/controller.h"
#include "input/outlet.h"
#include "input/pointer_gesture.h"
#include "value/json.h"

// ---------------------------------------------------------------------------
// Event builders.

namespace {

// Copies by pointer and length, so the view need not end in a NUL.
Value *new_text(std::string_view text) { return value_new_string(text.data(), text.size()); }

// Stores v under key; a failed store releases v, since nothing took it over.
bool put(Value *object, const char *key, Value *v) {
  // A null v, from a failed allocation, fails the store with nothing to release.
  if (v == nullptr) return false;
  if (value_object_set(object, key, v) != VALUE_OK) {
    value_release(v);
    return false;
  }
  return true;
}

// {"op":op, "cid":cid}, the head every event starts with.
ValueRef event_head(const char *op, int32_t cid) {
  // On any failure, o is released when the empty ValueRef is returned, so no partial event
  // escapes.
  ValueRef o(value_new_object());
  if (!o || !put(o.get(), "op", value_new_string(op)) ||
      !put(o.get(), "cid", value_new_integer(cid)))
    return {};
  return o;
}

// One true member per string of a controller's info list. Names already present
// are skipped, so a phone cannot overwrite "op", "cid" or the other fixed members.
bool put_info_list(Value *object, const Controller *device) {
  // Non-string items are skipped; the result is false only when a store fails, and that aborts the
  // whole message.
  const Value *list = device->info_list.get();
  uint32_t count = value_array_count(list);
  for (uint32_t i = 0; i < count; ++i) {
    const Value *item = value_array_at(list, i);
    if (!value_is_string(item)) continue;
    const char *name = value_string_chars(item);
    if (value_object_get(object, name) != nullptr) continue;
    if (!put(object, name, value_new_boolean(true))) return false;
  }
  return true;
}

}  // namespace

// Falls back to kDefaultPlayerName when the controller lacks the PlayerName ability, has no
// player, or its player name is empty.
std::string game_player_name(const Controller *device) {
  if (device->can(Ability::PlayerName) && device->player && !device->player->player_name.empty())
    return device->player->player_name;
  return kDefaultPlayerName;
}

// Each builder returns a new object owned by the caller, or nullptr if any member could not be
// stored; release() hands ownership over only after every put has succeeded.
Value *game_message_controller_status(int32_t cid, const char *state) {
  ValueRef o = event_head("CONTROLLERSTATUS", cid);
  if (!o || !put(o.get(), "state", value_new_string(state))) return nullptr;
  return o.release();
}

Value *game_message_connect(int32_t cid, const Controller *device) {
  // Uses the CONTROLLERSTATUS op with state "connect"; op, cid, state and playername are stored
  // before the info list, so the list cannot replace them.
  ValueRef o = event_head("CONTROLLERSTATUS", cid);
  if (!o || !put(o.get(), "state", value_new_string("connect")) ||
      !put(o.get(), "playername", new_text(game_player_name(device))) ||
      !put_info_list(o.get(), device))
    return nullptr;
  return o.release();
}

Value *game_message_padstatus(int32_t cid, std::string_view control, std::string_view state) {
  // The control name goes under "value" and its new state under "state".
  ValueRef o = event_head("PADSTATUS", cid);
  if (!o || !put(o.get(), "value", new_text(control)) ||
      !put(o.get(), "state", new_text(state)))
    return nullptr;
  return o.release();
}

// op names the sensor, such as GYROSCOPEVALUES or ACCELEROMETERVALUES from the senders below.
Value *game_message_motion(const char *op, int32_t cid, float x, float y, float z) {
  ValueRef o = event_head(op, cid);
  if (!o || !put(o.get(), "x", value_new_real(x)) || !put(o.get(), "y", value_new_real(y)) ||
      !put(o.get(), "z", value_new_real(z)))
    return nullptr;
  return o.release();
}

Value *game_message_gesture(const char *op, int32_t cid, std::string_view region,
                            bool with_delta, int32_t dx, int32_t dy) {
  ValueRef o = event_head(op, cid);
  if (!o || !put(o.get(), "region", new_text(region))) return nullptr;
  // Clicks and drag ends carry only the region; moves and drag steps also add dx and dy.
  if (with_delta &&
      (!put(o.get(), "dx", value_new_integer(dx)) || !put(o.get(), "dy", value_new_integer(dy))))
    return nullptr;
  return o.release();
}

Value *game_message_text(int32_t cid, std::string_view text) {
  ValueRef o = event_head("TEXT", cid);
  if (!o || !put(o.get(), "text", new_text(text))) return nullptr;
  return o.release();
}

Value *game_message_dialog_response(int32_t cid, std::string_view key, const char *action,
                                    bool cancel) {
  ValueRef o = event_head("DLGRESPONSE", cid);
  if (!o || !put(o.get(), "key", new_text(key))) return nullptr;
  // action is left out when null, and cancel appears only when true, so a plain answer has just
  // op, cid and key.
  if (action != nullptr && !put(o.get(), "action", value_new_string(action))) return nullptr;
  if (cancel && !put(o.get(), "cancel", value_new_boolean(true))) return nullptr;
  return o.release();
}

Value *game_message_option(int32_t cid, std::string_view choice) {
  ValueRef o = event_head("OPTION", cid);
  if (!o || !put(o.get(), "choice", new_text(choice))) return nullptr;
  return o.release();
}

// controllercount counts only the entries actually appended: with three controllers of which one
// has DEVICE_WAITING_INFO, the array holds two and the count is 2; an empty device list gives no
// array and a count of 0.
Value *game_message_info(const std::vector<Controller *> &devices) {
  ValueRef o(value_new_object());
  if (!o || !put(o.get(), "op", value_new_string("INFO"))) return nullptr;
  int32_t count = 0;
  if (!devices.empty()) {
    Value *controllers = value_new_array();
    // The array is attached before it is filled, so from here o owns it and every early return
    // frees it with the rest.
    if (!put(o.get(), "controllers", controllers)) return nullptr;
    for (const Controller *device : devices) {
      // A controller still owing its INFO is announced when that arrives.
      if (device->has_flag(DEVICE_WAITING_INFO)) continue;
      ValueRef item(value_new_object());
      if (!item || !put(item.get(), "index", value_new_integer(device->number)) ||
          !put(item.get(), "playername", new_text(game_player_name(device))))
        return nullptr;
      // padstate lists each target name as true, and is left out when the controller has no
      // targets.
      if (!device->input.targets.empty()) {
        Value *padstate = value_new_object();
        if (!put(item.get(), "padstate", padstate)) return nullptr;
        for (const auto &entry : device->input.targets)
          if (!put(padstate, entry.first.c_str(), value_new_boolean(true))) return nullptr;
      }
      if (!put_info_list(item.get(), device)) return nullptr;
      // On success the array owns item, so release() stops a second free; on failure item still
      // frees it.
      if (value_array_append(controllers, item.get()) != VALUE_OK) return nullptr;
      item.release();
      ++count;
    }
  }
  if (!put(o.get(), "controllercount", value_new_integer(count))) return nullptr;
  return o.release();
}

// ---------------------------------------------------------------------------
// Touch gestures.

TouchGestures touch_translate(int32_t &drag_countdown, std::string_view event, int32_t dx,
                              int32_t dy, const char *action, bool is_new) {
  // Maps each pointer gesture to its event op; moves and drag start or update keep their deltas,
  // while clicks and drag end carry none.
  TouchGestures out;
  // drag_countdown is taken by reference, so whatever pointer_gestures keeps in it stays with the
  // caller's controller between messages.
  PointerGestures gestures = pointer_gestures(drag_countdown, event, dx, dy, action, is_new);
  for (size_t i = 0; i < gestures.count; ++i) {
    const PointerGesture &g = gestures.items[i];
    TouchGesture &t = out.items[out.count++];
    switch (g.kind) {
      case PointerGestureKind::Move: t = {"TOUCHMOVE", true, g.x, g.y}; break;
      case PointerGestureKind::LeftClick: t = {"LEFTCLICK", false, 0, 0}; break;
      case PointerGestureKind::DoubleClick: t = {"DOUBLECLICK", false, 0, 0}; break;
      case PointerGestureKind::RightClick: t = {"RIGHTCLICK", false, 0, 0}; break;
      case PointerGestureKind::DragBegin: t = {"STARTDRAG", true, g.x, g.y}; break;
      case PointerGestureKind::DragUpdate: t = {"UPDATEDRAG", true, g.x, g.y}; break;
      case PointerGestureKind::DragEnd: t = {"ENDDRAG", false, 0, 0}; break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Event senders.

namespace {

// Takes ownership of message and frees it after consumer_broadcast returns.
void broadcast_owned(Service *service, Value *message) {
  ValueRef owned(message);
  consumer_broadcast(service, owned.get());
}

}  // namespace

void game_event_connect(Service *service, int32_t cid, Controller *device) {
  // Every sender returns before building anything when no game is connected; connect and touch
  // also need a controller.
  if (!consumer_any(service) || device == nullptr) return;
  broadcast_owned(service, game_message_connect(cid, device));
}

void game_event_disconnect(Service *service, int32_t cid) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_controller_status(cid, "disconnect"));
}

void game_event_background(Service *service, int32_t cid) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_controller_status(cid, "background"));
}

void game_event_paddismiss(Service *service, int32_t cid) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_controller_status(cid, "paddismiss"));
}

void game_event_padstatus(Service *service, int32_t cid, std::string_view control,
                          std::string_view state) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_padstatus(cid, control, state));
}

void game_event_gyroscope(Service *service, int32_t cid, float x, float y, float z) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_motion("GYROSCOPEVALUES", cid, x, y, z));
}

void game_event_accelerometer(Service *service, int32_t cid, float x, float y, float z) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_motion("ACCELEROMETERVALUES", cid, x, y, z));
}

void game_event_touch(Service *service, int32_t cid, Controller *device,
                      std::string_view event, std::string_view tid, int32_t x, int32_t y,
                      const char *action, int32_t sequence, int32_t previous_sequence) {
  if (!consumer_any(service) || device == nullptr) return;
  // A message counts as new only when its sequence is above the previous one: sequence 7 after 6
  // is new, while 7 after 7 is a repeat.
  TouchGestures gestures =
      touch_translate(device->input.mouse.drag_countdown, event, x, y, action,
                      sequence > previous_sequence);
  for (size_t i = 0; i < gestures.count; ++i) {
    const TouchGesture &g = gestures.items[i];
    broadcast_owned(service, game_message_gesture(g.op, cid, tid, g.with_delta, g.dx, g.dy));
  }
}

void game_event_touch(Service *service, int32_t cid, Controller *device,
                      std::string_view event, std::string_view tid, int32_t x, int32_t y,
                      const char *action) {
  // Passing 1 and 0 makes every message without a sequence count as new.
  game_event_touch(service, cid, device, event, tid, x, y, action, 1, 0);
}

void game_event_text(Service *service, int32_t cid, std::string_view text) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_text(cid, text));
}

void game_event_dialog_response(Service *service, int32_t cid, std::string_view key,
                                const char *action, bool cancel) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_dialog_response(cid, key, action, cancel));
}

void game_event_option(Service *service, int32_t cid, std::string_view choice) {
  if (!consumer_any(service)) return;
  broadcast_owned(service, game_message_option(cid, choice));
}

// ---------------------------------------------------------------------------
// Commands from games.

std::string game_pad_name(std::string_view app_name, std::string_view requested,
                          std::string_view identifier, const MakerGameTable &table) {
  // Apps other than hoverdeck get the requested pad name unchanged.
  if (app_name != "hoverdeck") return std::string(requested);
  // A game whose identifier is identifier_a gets "custom:" plus that identifier, whatever it asked
  // for; an empty identifier_a never matches.
  if (!table.identifier_a.empty() && identifier == table.identifier_a)
    return text_cut("custom:" + std::string(identifier), kCustomPadCapacity);
  // Names already carrying "custom:" are kept; others gain it, so "racer" becomes "custom:racer",
  // cut to kCustomPadCapacity.
  if (requested.starts_with("custom:")) return std::string(requested);
  return text_cut("custom:" + std::string(requested), kCustomPadCapacity);
}

namespace {

// False for an empty prefix list.
bool has_prefix(std::string_view text, const std::vector<std::string> &prefixes) {
  for (const auto &p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

// The controller a command names by "cid", or null.
Controller *command_device(Service *service, const Value *message) {
  // A missing or non-integer cid yields null, so the command is dropped.
  const Value *cid = value_object_get(message, "cid");
  if (!value_is_integer(cid)) return nullptr;
  return input_outlet(service).controller(value_get_integer(cid));
}


// Gathers every controller from the input outlet, builds INFO and sends it only on this game's
// connection; a failed build or encode sends nothing.
void answer_info(ConsumerState *state) {
  Service *service = state->owner;
  std::vector<Controller *> controllers;
  input_outlet(service).each_controller([&](Controller &c) { controllers.push_back(&c); });
  ValueRef info(game_message_info(controllers));
  if (!info) return;
  TextBuffer text;
  if (json_encode_to_buffer(info.get(), &text) != VALUE_OK) return;
  consumer_send(state->connection, text.data, text.length);
}

void command_info(ConsumerState *state, GameApiServer *server, const Value *message) {
  Service *service = state->owner;
  const Value *game = value_object_get(message, "game");
  // Without a string "game", nothing about the game is recorded and it only gets the INFO answer.
  if (value_is_string(game)) {
    const MakerGameTable &table = server->maker_games;
    state->game = text_cut(value_text(game), kConsumerGameCapacity);
    bool with_url = false;
    bool quiet = false;
    const Value *url = value_object_get(message, "url");
    // A url or an identifier marks the game identified; game alone does not.
    if (value_is_string(url)) {
      state->url = text_cut(value_text(url), kConsumerUrlCapacity);
      state->status = CONSUMER_IDENTIFIED;
      with_url = true;
      // A url matching one of the table's addresses takes identifier_a, though an explicit
      // identifier below overrides it.
      for (const auto &address : table.addresses)
        if (state->url == address) state->identifier = table.identifier_a;
    }
    const Value *identifier = value_object_get(message, "identifier");
    if (value_is_string(identifier)) {
      state->identifier = text_cut(value_text(identifier), kConsumerIdentifierCapacity);
      state->status = CONSUMER_IDENTIFIED;
      // Silence needs both identifier_b and a url starting with one of quiet_prefixes; state->url
      // may be left from an earlier info when this one had none.
      quiet = !table.identifier_b.empty() && state->identifier == table.identifier_b &&
              has_prefix(state->url, table.quiet_prefixes);
    }
    if (!quiet) {
      std::string notice = with_url ? "You can now start playing " + state->game + " [" +
                                          state->url + "]"
                                    : "You can now start playing " + state->game;
      notify(service, text_cut(notice, kConsumerNoticeCapacity), "");
    }
    state->announced = true;
    // A game repeating the same "info" must not flood the web queue.
    std::string event = state->identifier + '\0' + state->url;
    if (analytics_repeat_allow(&state->connect_report, event, consumer_now(service)))
      game_outlet(service).report_consumer_connect(*state);
  }
  // INFO is answered whether or not the message named a game.
  answer_info(state);
}

void command_pad(ConsumerState *state, GameApiServer *server, const Value *message) {
  Service *service = state->owner;
  // Needs a known controller and a string pad; the pad is set first, reported only as often as
  // analytics_repeat_allow permits, then kept on the controller with a game tag made of
  // "consumer:", the identifier, ":" and the url.
  Controller *device = command_device(service, message);
  const Value *pad = value_object_get(message, "pad");
  if (device == nullptr || !value_is_string(pad)) return;
  std::string name = game_pad_name(device->app_name, value_text(pad), state->identifier,
                                   server->maker_games);
  game_outlet(service).pad_set(*device, name, "stateevents", state->game.c_str());
  std::string event = state->identifier + '\0' + state->url + '\0' + name;
  if (analytics_repeat_allow(&state->pad_report, event, consumer_now(service)))
    game_outlet(service).report_consumer_pad(*state, name);
  device->input.pad_name = text_cut(name, kPadNameCapacity);
  device->input.game_tag =
      text_cut("consumer:" + state->identifier + ":" + state->url, kGameTagCapacity);
}

// enabletilt, enableaccel, enablegyro.
void command_sensor(ConsumerState *state, const Value *message,
                    void (GameOutlet::*send)(Controller &, bool)) {
  // send selects the GameOutlet sender; nothing is sent unless value is a boolean and the
  // controller has the Sensors ability.
  Controller *device = command_device(state->owner, message);
  const Value *on = value_object_get(message, "value");
  if (device == nullptr || !value_is_boolean(on) || !device->can(Ability::Sensors)) return;
  (game_outlet(state->owner).*send)(*device, value_get_boolean(on));
}

// beep, vib.
void command_duration(ConsumerState *state, const Value *message,
                      void (GameOutlet::*send)(Controller &, int32_t)) {
  // Sent only while DEVICE_PAD_SHOWN is set; the integer duration passes through as given.
  Controller *device = command_device(state->owner, message);
  const Value *duration = value_object_get(message, "duration");
  if (device == nullptr || !value_is_integer(duration) || !device->has_flag(DEVICE_PAD_SHOWN))
    return;
  (game_outlet(state->owner).*send)(*device, value_get_integer(duration));
}

void command_save(ConsumerState *state, const Value *message) {
  Controller *device = command_device(state->owner, message);
  const Value *type = value_object_get(message, "type");
  const Value *value = value_object_get(message, "value");
  if (device == nullptr || !value_is_string(type)) return;
  std::string_view kind = value_text(type);
  // Achievements need a string value and scores need any number, read as a real; other types or
  // mismatched values are ignored.
  if (kind == "achievement" && value_is_string(value)) {
    game_outlet(state->owner).save_achievement(*state, *device, value_text(value));
  } else if (kind == "score" && value_is_number(value)) {
    game_outlet(state->owner).save_score(*state, *device, value_get_real(value));
  }
}

void command_dialog(ConsumerState *state, const Value *message) {
  Controller *device = command_device(state->owner, message);
  const Value *key = value_object_get(message, "key");
  const Value *title = value_object_get(message, "title");
  const Value *body = value_object_get(message, "body");
  if (device == nullptr || !value_is_string(key) || !value_is_string(title) ||
      !value_is_string(body) || !device->can(Ability::GameDialog) ||
      !device->has_flag(DEVICE_PAD_SHOWN))
    return;
  // Needs key, title and body as strings, plus the GameDialog ability and DEVICE_PAD_SHOWN.
  game_outlet(state->owner).send_dialog(*device, value_text(title), value_text(body), value_text(key));
}

void command_speak(ConsumerState *state, const Value *message) {
  Controller *device = command_device(state->owner, message);
  const Value *text = value_object_get(message, "text");
  // Needs a string text, the Speak ability and DEVICE_PAD_SHOWN.
  if (device == nullptr || !value_is_string(text) || !device->can(Ability::Speak) ||
      !device->has_flag(DEVICE_PAD_SHOWN))
    return;
  game_outlet(state->owner).send_speak(*device, value_text(text));
}

void command_keyboard(ConsumerState *state, const Value *message) {
  Controller *device = command_device(state->owner, message);
  const Value *type = value_object_get(message, "type");
  // type is optional but, when present, must be a string; a missing type reaches send_keyboard as
  // null.
  if (device == nullptr || (type != nullptr && !value_is_string(type)) || !device->can(Ability::Keyboard) ||
      !device->has_flag(DEVICE_PAD_SHOWN))
    return;
  game_outlet(state->owner).send_keyboard(*device, type != nullptr ? value_string_chars(type) : nullptr);
}

}  // namespace

void consumer_handle_message(ConsumerState *state, std::string_view message) {
  // Fewer than two characters cannot be a JSON object.
  if (state == nullptr || state->owner == nullptr || message.size() < 2) return;
  // With no game API server, the message is dropped unparsed.
  GameApiServer *server = state->owner->games->api.get();
  if (server == nullptr) return;
  Value *root = nullptr;
  if (json_parse(message.data(), message.size(), &root) != VALUE_OK) return;
  // owned frees the parsed tree on every return below.
  ValueRef owned(root);
  if (!value_is_object(root)) return;
  const Value *op = value_object_get(root, "op");
  if (!value_is_string(op)) return;
  std::string_view command = value_text(op);
  if (command == "info") {
    command_info(state, server, root);
    return;
  }
  // Only info is accepted before the game is identified; every other command is dropped until a
  // url or identifier arrives.
  if (state->status != CONSUMER_IDENTIFIED) return;
  if (command == "pad")
    command_pad(state, server, root);
  else if (command == "enabletilt")
    command_sensor(state, root, &GameOutlet::send_tilt);
  else if (command == "enableaccel")
    command_sensor(state, root, &GameOutlet::send_accelerometer);
  else if (command == "enablegyro")
    command_sensor(state, root, &GameOutlet::send_orientation);
  else if (command == "beep")
    command_duration(state, root, &GameOutlet::send_beep);
  else if (command == "vib")
    command_duration(state, root, &GameOutlet::send_vibrate);
  else if (command == "save")
    command_save(state, root);
  else if (command == "dialog")
    command_dialog(state, root);
  else if (command == "speak")
    command_speak(state, root);
  else if (command == "keyboard")
    command_keyboard(state, root);
  // "disconnect" is accepted and has no effect; anything else is ignored.
}
