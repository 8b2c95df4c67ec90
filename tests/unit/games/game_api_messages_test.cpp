// Events to games: exact wire text of every event, the INFO answer and the touch
// gesture translation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "games/game_api.h"
#include "games/game_messages.h"
#include "input/controller.h"
#include "value/json.h"

namespace {

// The compact text of a built message; the builder's value is released here.
std::string wire(Value *message) {
  // A null message is reported and turned into a placeholder text, so the comparison fails
  // readably instead of dereferencing null.
  EXPECT_NE(message, nullptr);
  if (message == nullptr) return "<null>";
  // ValueRef takes ownership, so the built message is released when wire returns, after it has
  // been encoded.
  ValueRef owned(message);
  // result starts at -1 so that only an encoder that actually reports VALUE_OK passes the check
  // below.
  int32_t result = -1;
  std::string text = json_encode_string(owned.get(), &result);
  EXPECT_EQ(result, VALUE_OK);
  return text;
}

// Builds a fresh array of string values. Callers hand it straight to info_list.reset, which then
// owns it.
Value *string_array(const std::vector<const char *> &items) {
  Value *a = value_new_array();
  for (const char *s : items) value_array_append(a, value_new_string(s));
  return a;
}

// Controllers in the order they joined, as the game API lists them.
struct ControllerList {
  // The list owns the controllers in join order. listed copies out raw pointers only, so
  // game_message_info never owns what it reads.
  std::vector<std::unique_ptr<Controller>> order;
};

std::vector<Controller *> listed(const ControllerList &list) {
  std::vector<Controller *> out;
  for (const auto &c : list.order) out.push_back(c.get());
  return out;
}

// abilities come from protocol_abilities(protocol). A PlayerRecord is made only when a name is
// passed. Passing nullptr therefore tests "no record", while passing "" tests a record with an
// empty name.
std::unique_ptr<Controller> controller(int32_t number, int32_t protocol, const char *player = nullptr) {
  auto d = std::make_unique<Controller>();
  d->number = number;
  d->protocol = protocol;
  d->abilities = protocol_abilities(protocol);
  if (player != nullptr) {
    d->player = std::make_unique<PlayerRecord>();
    d->player->player_name = player;
  }
  return d;
}

struct EventCase {
  const char *name;
  std::function<Value *()> build;
  const char *text;
};

class EventText : public ::testing::TestWithParam<EventCase> {};

// The comparison is on exact text. Member order and the ", " separators matter, so changing either
// in a builder breaks these cases.
TEST_P(EventText, MembersInWireOrder) { EXPECT_EQ(wire(GetParam().build()), GetParam().text); }

// A false flag in game_message_gesture leaves out dx and dy. A null action leaves out "action",
// and a false cancel leaves out "cancel". Floats always show a fraction, for example 2.0 and 0.0.
INSTANTIATE_TEST_SUITE_P(
    Events, EventText,
    ::testing::Values(
        EventCase{"disconnect", [] { return game_message_controller_status(2, "disconnect"); },
                  R"({"op":"CONTROLLERSTATUS", "cid":2, "state":"disconnect"})"},
        EventCase{"background", [] { return game_message_controller_status(1, "background"); },
                  R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"background"})"},
        EventCase{"paddismiss", [] { return game_message_controller_status(0, "paddismiss"); },
                  R"({"op":"CONTROLLERSTATUS", "cid":0, "state":"paddismiss"})"},
        EventCase{"padstatus_whole_control_text",
                  [] { return game_message_padstatus(3, "up|left", "pressed"); },
                  R"({"op":"PADSTATUS", "cid":3, "value":"up|left", "state":"pressed"})"},
        EventCase{"gyroscope",
                  [] { return game_message_motion("GYROSCOPEVALUES", 1, 1.5f, -0.25f, 2.0f); },
                  R"({"op":"GYROSCOPEVALUES", "cid":1, "x":1.5, "y":-0.25, "z":2.0})"},
        // Through single precision: 0.1f is 0.100000001490116..., six digits kept.
        EventCase{"accelerometer_single_precision",
                  [] { return game_message_motion("ACCELEROMETERVALUES", 2, 0.1f, 9.81f, 0.0f); },
                  R"({"op":"ACCELEROMETERVALUES", "cid":2, "x":0.1, "y":9.81, "z":0.0})"},
        EventCase{"startdrag", [] { return game_message_gesture("STARTDRAG", 1, "pad", true, 3, 4); },
                  R"({"op":"STARTDRAG", "cid":1, "region":"pad", "dx":3, "dy":4})"},
        EventCase{"enddrag", [] { return game_message_gesture("ENDDRAG", 1, "pad", false, 0, 0); },
                  R"({"op":"ENDDRAG", "cid":1, "region":"pad"})"},
        EventCase{"text", [] { return game_message_text(4, "h\u00e9\"llo"); },
                  R"({"op":"TEXT", "cid":4, "text":"h\u00e9\"llo"})"},
        EventCase{"dialog_action_and_cancel",
                  [] { return game_message_dialog_response(1, "k", "ok", true); },
                  R"({"op":"DLGRESPONSE", "cid":1, "key":"k", "action":"ok", "cancel":true})"},
        EventCase{"dialog_action_only",
                  [] { return game_message_dialog_response(1, "k", "ok", false); },
                  R"({"op":"DLGRESPONSE", "cid":1, "key":"k", "action":"ok"})"},
        EventCase{"dialog_cancel_without_action",
                  [] { return game_message_dialog_response(1, "quit", nullptr, true); },
                  R"({"op":"DLGRESPONSE", "cid":1, "key":"quit", "cancel":true})"},
        EventCase{"option", [] { return game_message_option(2, "red"); },
                  R"({"op":"OPTION", "cid":2, "choice":"red"})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConnectEvent, PlayerNameAndInfoList) {
  struct Case {
    const char *name;
    int32_t protocol;
    const char *player;
    std::vector<const char *> info;
    const char *text;
  };
  // Each case lists the protocol, the player name or nullptr, the info strings and the exact
  // expected text. Each info string becomes a member set to true, after the fixed members. A
  // missing record and an empty name both give the same fallback "playername" text.
  const std::vector<Case> cases = {
      {"stream_named", 6, "Ann", {"tilt", "vibrate"},
       R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"Ann", "tilt":true, "vibrate":true})"},
      {"stream_no_record", 5, nullptr, {},
       R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"unknown Corvane"})"},
      {"stream_empty_name", 4, "", {},
       R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"unknown Corvane"})"},
      // The datagram protocol has no player name even if a record were there.
      {"datagram", 3, "Bob", {"x"},
       R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"unknown Corvane", "x":true})"},
      // A phone's info list cannot rewrite the fixed members.
      {"fixed_members_kept", 6, "Ann", {"op", "cid", "state", "playername", "extra"},
       R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"Ann", "extra":true})"},
  };
  for (const auto &c : cases) {
    auto d = controller(1, c.protocol, c.player);
    // The list is set only when the case has entries, so the empty cases exercise an absent
    // info_list rather than an empty array.
    if (!c.info.empty()) d->info_list.reset(string_array(c.info));
    EXPECT_EQ(wire(game_message_connect(1, d.get())), c.text) << c.name;
  }
}

// The integer 7 and the boolean true in the info list produce no member. Only the string "gyro"
// becomes "gyro":true.
TEST(ConnectEvent, NonStringInfoEntriesSkipped) {
  auto d = controller(2, 6, "Ann");
  Value *list = value_new_array();
  value_array_append(list, value_new_integer(7));
  value_array_append(list, value_new_string("gyro"));
  value_array_append(list, value_new_boolean(true));
  d->info_list.reset(list);
  EXPECT_EQ(wire(game_message_connect(2, d.get())),
            R"({"op":"CONTROLLERSTATUS", "cid":2, "state":"connect", "playername":"Ann", "gyro":true})");
}

// With no controllers the "controllers" member is missing entirely. Once a controller is present
// but flagged DEVICE_WAITING_INFO, the array appears but stays empty, and controllercount counts
// only the listed ones.
TEST(InfoAnswer, Controllers) {
  ControllerList table;
  EXPECT_EQ(wire(game_message_info(listed(table))), R"({"op":"INFO", "controllercount":0})");

  // Only controllers still owing their INFO: the array is there but empty.
  table.order.push_back(controller(1, 6, "Ann"));
  // This flag keeps the controller out of the listing while its INFO is still owed.
  table.order.back()->flags = DEVICE_WAITING_INFO;
  EXPECT_EQ(wire(game_message_info(listed(table))),
            R"({"op":"INFO", "controllers":[], "controllercount":0})");

  auto second = controller(3, 6, "Bob");
  second->info_list.reset(string_array({"tilt", "index"}));
  // A default InputState still shows as true. padstate lists the keys present in targets, not
  // their state.
  second->input.targets["VK_UP"] = InputState{};
  table.order.push_back(std::move(second));
  table.order.push_back(controller(2, 3));
  // "index" is the controller number (3 and then 2), not the position in the list. Bob's info
  // entry "index" is dropped because a fixed member already has that name. Controller 2 has no
  // targets and so no padstate member.
  EXPECT_EQ(wire(game_message_info(listed(table))),
            R"({"op":"INFO", "controllers":[{"index":3, "playername":"Bob", "padstate":{"VK_UP":true}, "tilt":true}, )"
            R"({"index":2, "playername":"unknown Corvane"}], "controllercount":2})");
}

// The padstate keys come out in insertion order, VK_SPACE then VK_A then VK_B, and not sorted.
TEST(InfoAnswer, PadstateInTableOrder) {
  ControllerList table;
  table.order.push_back(controller(1, 6, "Ann"));
  for (const char *t : {"VK_SPACE", "VK_A", "VK_B"}) table.order[0]->input.targets[t] = {};
  EXPECT_EQ(wire(game_message_info(listed(table))),
            R"({"op":"INFO", "controllers":[{"index":1, "playername":"Ann", )"
            R"("padstate":{"VK_SPACE":true, "VK_A":true, "VK_B":true}}], "controllercount":1})");
}

// ---------------------------------------------------------------------------
// Touch gestures.

struct TouchStep {
  // The event word, such as "drag", "mot", "end" or "but", chosen by touch_translate.
  const char *event;
  int32_t dx, dy;
  // The button name, read only for "but" events. nullptr means there is none.
  const char *action;
  // False marks a repeated button report. With it false, a "but" step produces nothing and leaves
  // the countdown alone.
  bool is_new;
  std::vector<std::string> expected;  // "OP" or "OP dx dy"
  // The drag countdown expected after this step. Zero means no drag is in progress.
  int32_t countdown_after;
};

// touch_translate updates countdown in place and returns g.count gesture items. Each item is
// rendered as "OP", or as "OP dx dy" when it carries a delta.
std::vector<std::string> run(int32_t &countdown, const TouchStep &s) {
  TouchGestures g = touch_translate(countdown, s.event, s.dx, s.dy, s.action, s.is_new);
  std::vector<std::string> out;
  for (size_t i = 0; i < g.count; ++i) {
    std::string line = g.items[i].op;
    if (g.items[i].with_delta)
      line += " " + std::to_string(g.items[i].dx) + " " + std::to_string(g.items[i].dy);
    out.push_back(line);
  }
  return out;
}

// A single countdown is threaded through all steps. After each step both the messages and the new
// countdown are checked.
void play(const char *name, int32_t start, const std::vector<TouchStep> &steps) {
  int32_t countdown = start;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(run(countdown, steps[i]), steps[i].expected) << name << " step " << i;
    EXPECT_EQ(countdown, steps[i].countdown_after) << name << " step " << i;
  }
}

// Trace, starting from 0. A drag starts the countdown at 5 and emits STARTDRAG. A drag while
// counting emits UPDATEDRAG and resets it to 5. Each "mot" decrements it, even with a zero delta
// that emits nothing. The "mot" that reaches 0 emits ENDDRAG before its TOUCHMOVE. At 0 the
// countdown stays put, and the next drag starts afresh.
TEST(TouchTranslate, DragEndsAfterFiveMotions) {
  play("drag_then_motions", 0,
       {
           {"drag", 3, 4, nullptr, true, {"STARTDRAG 3 4"}, 5},
           {"drag", 1, 1, nullptr, true, {"UPDATEDRAG 1 1"}, 5},
           {"mot", 0, 0, nullptr, true, {}, 4},
           {"mot", 2, 0, nullptr, true, {"TOUCHMOVE 2 0"}, 3},
           {"mot", 0, 0, nullptr, true, {}, 2},
           {"mot", 0, 0, nullptr, true, {}, 1},
           {"mot", 5, 6, nullptr, true, {"ENDDRAG", "TOUCHMOVE 5 6"}, 0},
           {"mot", 0, 0, nullptr, true, {}, 0},
           {"drag", 2, 2, nullptr, true, {"STARTDRAG 2 2"}, 5},
       });
}

TEST(TouchTranslate, SingleMessages) {
  struct Case {
    const char *name;
    int32_t start;
    TouchStep step;
  };
  // "mot" at -1,-1 is sent as 0 0, but -1 paired with 7 passes through unchanged. A drag with
  // either delta zero does nothing. "end" emits only while dragging. Any new button with an action
  // ends a drag, but only left, leftdouble and right produce a click. An unknown event word
  // changes nothing.
  const std::vector<Case> cases = {
      {"mot_centre", 0, {"mot", -1, -1, nullptr, true, {"TOUCHMOVE 0 0"}, 0}},
      {"mot_minus_one_x", 0, {"mot", -1, 7, nullptr, true, {"TOUCHMOVE -1 7"}, 0}},
      {"mot_zero", 0, {"mot", 0, 0, nullptr, true, {}, 0}},
      {"mot_negative", 0, {"mot", -3, -4, nullptr, true, {"TOUCHMOVE -3 -4"}, 0}},
      {"drag_zero_dy", 0, {"drag", 5, 0, nullptr, true, {}, 0}},
      {"drag_zero_dx_in_drag", 3, {"drag", 0, 5, nullptr, true, {}, 3}},
      {"end_in_drag", 2, {"end", 0, 0, nullptr, true, {"ENDDRAG"}, 0}},
      {"end_no_drag", 0, {"end", 0, 0, nullptr, true, {}, 0}},
      {"left", 0, {"but", 0, 0, "left", true, {"LEFTCLICK"}, 0}},
      {"leftdouble", 0, {"but", 0, 0, "leftdouble", true, {"DOUBLECLICK"}, 0}},
      {"right", 0, {"but", 0, 0, "right", true, {"RIGHTCLICK"}, 0}},
      {"left_ends_drag", 4, {"but", 0, 0, "left", true, {"ENDDRAG", "LEFTCLICK"}, 0}},
      {"other_action_ends_drag", 4, {"but", 0, 0, "middle", true, {"ENDDRAG"}, 0}},
      {"repeated_button", 4, {"but", 0, 0, "left", false, {}, 4}},
      {"button_without_action", 4, {"but", 0, 0, nullptr, true, {}, 4}},
      {"unknown_event", 4, {"tap", 1, 1, "left", true, {}, 4}},
  };
  for (const auto &c : cases) play(c.name, c.start, {c.step});
}

// ---------------------------------------------------------------------------
// Pad names.

TEST(GamePadName, HoverdeckAndOthers) {
  // none keeps identifier_a empty, while maker sets it.
  MakerGameTable none;
  MakerGameTable maker;
  maker.identifier_a = "0b9d3c1e-5a4f-4e2b-9c7d-1f2e3a4b5c6d";
  struct Case {
    const char *app, *requested, *identifier;
    const MakerGameTable *table;
    std::string expected;
  };
  const std::string long_name(80, 'p');
  // The first app value gets "custom:" in front unless the name already has it, and an
  // 80-character name is cut to 56 characters after the prefix. The other app passes the name
  // through. An identifier equal to identifier_a replaces the requested name, but only for the
  // first app.
  const std::vector<Case> cases = {
      {"hoverdeck", "race", "", &none, "custom:race"},
      {"hoverdeck", "custom:race", "", &none, "custom:race"},
      {"corvane", "race", "", &none, "race"},
      {"corvane", "custom:race", "", &none, "custom:race"},
      {"hoverdeck", long_name.c_str(), "", &none, "custom:" + std::string(56, 'p')},
      // An empty identifier is not identifier A, even with no table configured.
      {"hoverdeck", "race", "", &maker, "custom:race"},
      {"hoverdeck", "race", maker.identifier_a.c_str(), &maker,
       "custom:" + maker.identifier_a},
      {"corvane", "race", maker.identifier_a.c_str(), &maker, "race"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(game_pad_name(c.app, c.requested, c.identifier, *c.table), c.expected)
        << c.app << " " << c.requested;
}

}  // namespace
