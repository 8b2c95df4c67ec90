// Game binding profiles: applying, configure-all, unbinding and the "config" command.
#include <gtest/gtest.h>

#include "input/input.h"
#include "input/input_test_support.h"
#include "input/profile.h"

namespace {

// One controller, device 1, receives the profiles; outlet() logs the calls sent for controllers
// and games, the recorder the key events.
class Profile : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    device = add_device(1);
  }
  // The first application: the caller parsed text into the profile and passes it on.
  void apply_text(Controller *d, const std::string &text) {
    // set_profile installs the parsed profile and profile_apply builds the controller's state from
    // it; the text is what configure-all hands to other controllers.
    set_profile(d, text);
    profile_apply(service.get(), d, text.c_str(), text.size());
  }
  Controller *device = nullptr;
};

TEST_F(Profile, BuildsTheBindingTableInMemberOrder) {
  // Of eight members only four bind: a string value, an object without key and a numeric key are
  // skipped, and a repeated fire keeps the first. Only boolean true sets a flag, so alt:1 does
  // not; native keeps an integer's low 8 bits, so 258 gives 2, and 3.0 gives no native.
  apply_text(device, R"({"keybindings":{
      "fire":{"key":"space","ctrl":true},
      "jump":{"key":"up","alt":true,"ctrl":false,"native":258},
      "duck":{"key":"down","alt":1,"native":3.0},
      "text":"space",
      "nokey":{"alt":true},
      "numkey":{"key":5},
      "averyveryverylongcontrol":{"key":"averyveryverylongkey"},
      "fire":{"key":"x"}}})");
  const auto &table = device->input.bindings;
  ASSERT_EQ(table.size(), 4u);
  const KeyBinding *fire = table.find("fire");
  ASSERT_NE(fire, nullptr);
  EXPECT_EQ(fire->target, "space");  // a repeated member keeps the first binding
  EXPECT_EQ(fire->flags, kBindingCtrl);
  EXPECT_EQ(fire->native, kNativeNone);
  const KeyBinding *jump = table.find("jump");
  ASSERT_NE(jump, nullptr);
  EXPECT_EQ(jump->flags, kBindingAlt);
  EXPECT_EQ(jump->native, 2);  // the low 8 bits
  const KeyBinding *duck = table.find("duck");
  ASSERT_NE(duck, nullptr);
  EXPECT_EQ(duck->flags, 0);            // only boolean true counts
  EXPECT_EQ(duck->native, kNativeNone);  // only integers count
  // Names are cut to 15 bytes: the phone's full name no longer finds the binding.
  EXPECT_EQ(table.find("averyveryverylongcontrol"), nullptr);
  const KeyBinding *cut = table.find("averyveryverylo");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->target, "averyveryverylo");
  // The phone sends the full name, which no longer matches: the message is still accepted with 1
  // but no key goes out.
  EXPECT_EQ(input_apply(device, service.get(), "averyveryverylongcontrol", 1, "pressed"), 1);
  EXPECT_TRUE(recorder->events.empty());
  // The names in order of the profile.
  Lines names;
  // Iteration follows the profile's member order, not the names' sorted order.
  for (const auto &[name, b] : table) names.push_back(name);
  EXPECT_EQ(names, (Lines{"fire", "jump", "duck", "averyveryverylo"}));
}

TEST_F(Profile, PadLayoutModeAndName) {
  // sendcontrollerchangesonly true selects stateevents for the mode field.
  apply_text(device, R"({"defaultcontroller":"2button","sendcontrollerchangesonly":true})");
  EXPECT_EQ(outlet().starting("pad_set"), (Lines{"pad_set 1 2button stateevents -"}));
  EXPECT_EQ(device->input.pad_name, "2button");

  outlet().calls.clear();
  // Only boolean true selects stateevents, so 1 leaves -; any string, here custom:abc, passes as
  // the layout name.
  apply_text(device, R"({"defaultcontroller":"custom:abc","sendcontrollerchangesonly":1})");
  EXPECT_EQ(outlet().starting("pad_set"), (Lines{"pad_set 1 custom:abc - -"}));

  outlet().calls.clear();
  // A non-string layout sends pad_set with an empty name and clears pad_name.
  apply_text(device, R"({"defaultcontroller":7})");
  EXPECT_EQ(outlet().starting("pad_set"), (Lines{"pad_set 1  - -"}));
  EXPECT_EQ(device->input.pad_name, "");
}

TEST_F(Profile, TheHoverdeckAppTakesItsOwnLayout) {
  // A controller added as the hoverdeck app takes hoverdeckcontroller's layout instead of
  // defaultcontroller's, then its sensor request.
  Controller *deck = add_device(2, 5, "hoverdeck");
  apply_text(deck, R"({"defaultcontroller":"2button","hoverdeckcontroller":"race","enableaccel":true})");
  EXPECT_EQ(outlet().calls, (Lines{"pad_set 2 race - -", "accel 2 on"}));
  outlet().calls.clear();
  // Only a default layout: the hoverdeck gets no pad and no sensors.
  apply_text(deck, R"({"defaultcontroller":"2button","enableaccel":true})");
  EXPECT_TRUE(outlet().calls.empty());
}

TEST_F(Profile, SensorsArePresenceRequestsForStreamControllersWithAPad) {
  // A sensor key asks by its presence: false, null and 0 all turn the sensor on, each request
  // after pad_set.
  apply_text(device, R"({"defaultcontroller":"tilt","enabletilt":false,"enableaccel":null,"enablegyro":0})");
  EXPECT_EQ(outlet().calls, (Lines{"pad_set 1 tilt - -", "tilt 1 on", "accel 1 on", "gyro 1 on"}));

  // This controller, added with a different second argument, gets its pad but no sensor requests.
  Controller *datagram = add_device(2, 3);
  outlet().calls.clear();
  apply_text(datagram, R"({"defaultcontroller":"tilt","enabletilt":true,"enableaccel":true,"enablegyro":true})");
  EXPECT_EQ(outlet().calls, (Lines{"pad_set 2 tilt - -"}));
}

TEST_F(Profile, WithoutALayoutNoPadNoSensorsButBindingsAndConfiguration) {
  device->input.pad_name = "earlier";
  // Without defaultcontroller nothing is sent, not even tilt, and pad_name keeps its earlier
  // value, yet the binding and the controller type still apply.
  apply_text(device, R"({"keybindings":{"a":{"key":"a"}},"native":{"type":"keypad"},"enabletilt":true})");
  EXPECT_TRUE(outlet().calls.empty());
  EXPECT_EQ(device->input.pad_name, "earlier");
  EXPECT_EQ(device->input.bindings.size(), 1u);
  EXPECT_EQ(device->input.config.type, CONTROLLER_KEYPAD);
}

TEST_F(Profile, AProfileWithoutNativeClearsTheConfiguration) {
  // Without native, the type, suppress_tilt and each axis source reset, while the multiplier keeps
  // 2.0.
  device->input.config.type = CONTROLLER_CONTINUOUS;
  device->input.config.suppress_tilt = 1;
  device->input.config.axes[AXIS_X] = AxisSetting{AXIS_ACCEL_X, 2.0, 0.1};
  apply_text(device, R"({"keybindings":{}})");
  EXPECT_EQ(device->input.config.type, CONTROLLER_NONE);
  EXPECT_EQ(device->input.config.suppress_tilt, 0);
  EXPECT_EQ(device->input.config.axes[AXIS_X].source, AXIS_NONE);
  EXPECT_DOUBLE_EQ(device->input.config.axes[AXIS_X].multiplier, 2.0);
}

struct TiltCase {
  int32_t suppress;
  const char *type;
  bool gamepad_open;
  bool tilt_requested;
};

class TiltSuppression : public Profile, public ::testing::WithParamInterface<TiltCase> {};

// Tilt is withheld only when suppresstilt is 1, the type is continuous and the virtual gamepad is
// open; each other case drops one condition and the request goes through.
TEST_P(TiltSuppression, OnlyWhileTheGamepadIsInUse) {
  const TiltCase &c = GetParam();
  outlet().gamepad_open = c.gamepad_open;
  apply_text(device, std::string(R"({"defaultcontroller":"tilt","enabletilt":true,"native":{"type":")") + c.type +
                         R"(","suppresstilt":)" + std::to_string(c.suppress) + "}}");
  EXPECT_EQ(outlet().starting("tilt").size(), c.tilt_requested ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Profile, TiltSuppression,
                         ::testing::Values(TiltCase{1, "continuous", true, false},
                                           TiltCase{1, "continuous", false, true},
                                           TiltCase{0, "continuous", true, true},
                                           TiltCase{1, "none", true, true}));

TEST_F(Profile, StartNoticeNeedsNameGuidAndUrl) {
  // With all three strings the name goes out verbatim, %s included, in notify and startgame, and
  // game_tag becomes config: plus the guid.
  apply_text(device, R"({"name":"Space %s Race","guid":"g-1","url":"http://games.invalid/r"})");
  EXPECT_EQ(outlet().calls, (Lines{"notify You can now start playing Space %s Race tag= arg=",
                                  "startgame 1 Space %s Race g-1 http://games.invalid/r"}));
  EXPECT_EQ(device->input.game_tag, "config:g-1");

  outlet().calls.clear();
  device->input.game_tag.clear();
  // A non-string url or a missing guid sends nothing and sets no tag.
  apply_text(device, R"({"name":"Race","guid":"g-1","url":7})");
  apply_text(device, R"({"name":"Race","url":"u"})");
  EXPECT_TRUE(outlet().calls.empty());
  EXPECT_TRUE(device->input.game_tag.empty());
}

TEST_F(Profile, NativeBindingDrivesTheAxisWhilePressed) {
  outlet().gamepad_open = true;
  // Native 130 with the gamepad open drives the Y axis to -127 while held and back to 0 on
  // release, instead of the key.
  apply_text(device, R"({"native":{"type":"continuous"},"keybindings":{"up":{"key":"up","native":130}}})");
  outlet().calls.clear();
  input_apply(device, service.get(), "up", 1, "pressed");
  input_apply(device, service.get(), "up", 2, "released");
  EXPECT_EQ(outlet().calls, (Lines{"axis_y -127 n=1", "axis_y 0 n=1"}));
  EXPECT_TRUE(recorder->events.empty());
}

constexpr const char *kShared =
    R"({"configureall":true,"defaultcontroller":"4button","keybindings":{"a":{"key":"space"}}})";

TEST_F(Profile, ConfigureAllUnbindsAndConfiguresEveryOtherControllerOnce) {
  // Each other controller already has its own profile; three reports 4 inputs, which surfaces as
  // its padcount call.
  Controller *two = add_device(2);
  Controller *three = add_device(3);
  set_profile(two, R"({"keybindings":{"b":{"key":"b"}}})");
  profile_apply(service.get(), two, nullptr, 0);
  set_profile(three, R"({"keybindings":{"c":{"key":"c"}}})");
  profile_apply(service.get(), three, nullptr, 0);
  three->input.input_count = 4;
  outlet().calls.clear();

  // Each other controller gets padcount when its input count is nonzero, paddismiss and pad_set,
  // in controller order; the applying controller's own pad_set comes last.
  apply_text(device, kShared);
  EXPECT_EQ(outlet().calls, (Lines{"paddismiss 2", "pad_set 2 4button - -", "padcount 3 override 4", "paddismiss 3",
                                  "pad_set 3 4button - -", "pad_set 1 4button - -"}));
  for (Controller *d : {device, two, three}) {
    ASSERT_TRUE(d->input.profile);
    EXPECT_EQ(d->input.bindings.size(), 1u);
    EXPECT_NE(d->input.bindings.find("a"), nullptr);
  }
  // Each controller has its own parsed copy.
  EXPECT_NE(two->input.profile.get(), device->input.profile.get());
  EXPECT_NE(two->input.profile.get(), three->input.profile.get());
}

TEST_F(Profile, ConfigureAllOnlyByTheControllerOwningTheGameOrWhenNoneDoes) {
  Controller *two = add_device(2);
  // Another controller owns the game, so configure-all is skipped and only device 1 gets its pad.
  outlet().active_controller = 2;
  apply_text(device, kShared);
  EXPECT_FALSE(two->input.profile);
  EXPECT_EQ(outlet().calls, (Lines{"pad_set 1 4button - -"}));

  outlet().calls.clear();
  outlet().active_controller = 1;
  apply_text(device, kShared);
  EXPECT_TRUE(two->input.profile);
}

TEST_F(Profile, ConfigureAllNeedsTheText) {
  Controller *two = add_device(2);
  set_profile(device, kShared);
  // Applied without text, configure-all has nothing to hand on, so the second controller stays
  // unconfigured.
  profile_apply(service.get(), device, nullptr, 0);
  EXPECT_FALSE(two->input.profile);
}

TEST_F(Profile, UnbindReleasesReportsAndForgets) {
  apply_text(device, R"({"defaultcontroller":"2button","keybindings":{"a":{"key":"a"}}})");
  input_apply(device, service.get(), "a", 1, "pressed");
  outlet().active_controller = 1;
  outlet().active_game = "race";
  recorder->clear();
  outlet().calls.clear();

  // Unbinding releases the held a, reports the input count with the given reason, dismisses the
  // pad and forgets profile, bindings, layout and held keys; device 1 owned the active game, so it
  // is cleared.
  profile_unbind(service.get(), device, "override");
  EXPECT_EQ(keys(), (Lines{"65 30 up 1025"}));
  EXPECT_EQ(outlet().calls, (Lines{"padcount 1 override 1", "paddismiss 1"}));
  EXPECT_EQ(device->input.input_count, 0);
  EXPECT_FALSE(device->input.profile);
  EXPECT_TRUE(device->input.bindings.empty());
  EXPECT_TRUE(device->input.pad_name.empty());
  EXPECT_TRUE(service->input->held_keys->empty());
  EXPECT_EQ(outlet().active_controller, 0);
  EXPECT_EQ(outlet().active_game, "");
}

TEST_F(Profile, UnbindLeavesAnotherControllersGame) {
  outlet().active_controller = 2;
  outlet().active_game = "race";
  // The active game belongs to controller 2, so unbinding device 1 leaves it.
  profile_unbind(service.get(), device, "paddismiss");
  EXPECT_EQ(outlet().active_controller, 2);
  EXPECT_EQ(outlet().active_game, "race");
}

TEST_F(Profile, ConfigCommandReplacesTheProfile) {
  set_profile(device, R"({"keybindings":{"old":{"key":"o"}}})");
  profile_apply(service.get(), device, nullptr, 0);
  // The config command replaces the profile: the old binding goes, the new layout is sent and a
  // now sends space.
  config_command(service.get(), device, R"({"defaultcontroller":"2button","keybindings":{"a":{"key":"space"}}})");
  ASSERT_TRUE(device->input.profile);
  EXPECT_EQ(device->input.bindings.find("old"), nullptr);
  EXPECT_NE(device->input.bindings.find("a"), nullptr);
  EXPECT_EQ(outlet().calls, (Lines{"pad_set 1 2button - -"}));
  EXPECT_EQ(input_apply(device, service.get(), "a", 1, "pressed"), 1);
  EXPECT_EQ(keys(), (Lines{"32 57 down 1100"}));
}

TEST_F(Profile, ConfigCommandForAGamesPadReleasesButInstallsNothing) {
  set_profile(device, R"({"keybindings":{"old":{"key":"o"}}})");
  profile_apply(service.get(), device, nullptr, 0);
  // With the pad set by the game, the command drops the old profile but installs and sends
  // nothing.
  device->flags = DEVICE_PAD_BY_GAME;
  config_command(service.get(), device, R"({"defaultcontroller":"2button"})");
  EXPECT_FALSE(device->input.profile);
  EXPECT_TRUE(device->input.bindings.empty());
  EXPECT_TRUE(outlet().calls.empty());
}

// Whichever way the profile goes, what its table pressed goes up first and the fast
// timer has nothing left to repeat.
TEST_F(Profile, ReplacingOrDroppingTheProfileLetsGoOfHeldKeys) {
  struct Case {
    const char *what;
    uint32_t flags;
    const char *payload;  // nullptr: the profile is cleared without a new one
  };
  const Case cases[] = {
      {"config reply", 0, R"({"keybindings":{"a":{"key":"y"}}})"},
      {"config reply for a game's pad", DEVICE_PAD_BY_GAME, R"({"keybindings":{"a":{"key":"y"}}})"},
      {"config reply that does not decode", 0, "{"},
      {"profile cleared", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Flags and profile are reset so each case starts from the same two held keys.
    device->flags = 0;
    profile_clear(device);
    apply_text(device, R"({"keybindings":{"a":{"key":"x"},"left":{"key":"left"}}})");
    // One message pressing two controls holds two keys at once.
    input_apply(device, service.get(), "a|left", 1, "pressed");
    ASSERT_EQ(service->input->held_keys->size(), 2u);
    recorder->clear();

    device->flags = c.flags;
    if (c.payload) config_command(service.get(), device, c.payload);
    else profile_clear(device);
    // Both held keys are released in press order whichever way the profile goes, so targets and
    // controls empty and key_repeat_held then finds nothing.
    EXPECT_EQ(keys(), (Lines{"88 45 up 1025", "37 203 up 1025"}));
    EXPECT_TRUE(service->input->held_keys->empty());
    EXPECT_TRUE(device->input.targets.empty());
    EXPECT_TRUE(device->input.controls.empty());
    recorder->clear();
    key_repeat_held(service.get());
    EXPECT_TRUE(keys().empty());
  }
}

TEST_F(Profile, ConfigCommandWithBadJsonLeavesNoProfile) {
  set_profile(device, R"({"keybindings":{"old":{"key":"o"}}})");
  profile_apply(service.get(), device, nullptr, 0);
  // A truncated text, an empty one and plain words all fail to decode and leave no profile.
  for (const char *payload : {"{\"keybindings\":", "", "not json"}) {
    config_command(service.get(), device, payload);
    EXPECT_FALSE(device->input.profile) << payload;
    EXPECT_TRUE(device->input.bindings.empty()) << payload;
  }
  // With no profile the old control is no longer taken: input_apply returns 0.
  EXPECT_EQ(input_apply(device, service.get(), "old", 1, "pressed"), 0);
}

TEST_F(Profile, AProfileThatIsNoObjectStillMeansMappedModeWithNothingBound) {
  // An array decodes, so it is kept as a profile with nothing bound: a press is still taken with
  // 1, no pad status goes out and the type is none.
  config_command(service.get(), device, "[1,2]");
  ASSERT_TRUE(device->input.profile);
  EXPECT_EQ(input_apply(device, service.get(), "a", 1, "pressed"), 1);
  EXPECT_TRUE(outlet().starting("padstatus").empty());
  EXPECT_EQ(device->input.config.type, CONTROLLER_NONE);
}

}  // namespace
