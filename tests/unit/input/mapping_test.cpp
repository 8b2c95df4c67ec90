// The mapping engine: pass-through, the binding table, the duplicate and
// opposite-direction rules, releasing, and the pad lifecycle events.
#include <gtest/gtest.h>

#include "input/input.h"
#include "input/input_test_support.h"

namespace {

// Every test here works with one controller numbered 1, so the outlet's lines end in 1 or "n=1".
class Mapping : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    device = add_device(1);
  }

  // Applies a profile with these keybindings (a JSON object's members).
  void bind(const std::string &members) {
    set_profile(device, R"({"keybindings":{)" + members + "}}");
    profile_apply(service.get(), device, nullptr, 0);
    outlet().calls.clear();
  }

  // In these tests the result is 0 when the report goes to the games unchanged or holds no names,
  // and 1 when a profile handled it.
  int apply(const std::string &controls, int32_t sequence, const char *state) {
    return input_apply(device, service.get(), controls, sequence, state);
  }

  // The target table, then the control table: "target NAME SEQUENCE STATE".
  Lines tables() const {
    Lines out;
    for (const auto &[name, s] : device->input.targets)
      out.push_back("target " + name + " " + std::to_string(s.sequence) + " " + s.state);
    for (const auto &[name, s] : device->input.controls)
      out.push_back("control " + name + " " + std::to_string(s.sequence) + " " + s.state);
    return out;
  }

  Controller *device = nullptr;
};

// With no profile, a report that has a state is forwarded with its control text unsplit, so "a||b"
// and even "" are passed as they are. A report with a null state is not forwarded. input_count
// still rises once for each of the four reports.
TEST_F(Mapping, WithoutAProfileAStatedControlGoesToTheGamesWhole) {
  EXPECT_EQ(apply("fire", 5, "pressed"), 0);
  EXPECT_EQ(apply("a||b", 6, "released"), 0);
  EXPECT_EQ(apply("fire", 7, nullptr), 0);
  EXPECT_EQ(apply("", 8, "weird"), 0);
  EXPECT_EQ(outlet().calls, (Lines{"padstatus 1 fire pressed", "padstatus 1 a||b released", "padstatus 1  weird"}));
  EXPECT_EQ(device->input.input_count, 4);  // one per report, not per name
  EXPECT_TRUE(recorder->events.empty());
}

struct Step {
  int32_t sequence;
  const char *controls;
  const char *state;
  Lines injected;
  Lines tables;
};

// At 11, pressing right first releases its opposite, left. Left's control becomes released and
// keeps sequence 10, while its target entry still reads pressed. A repeat of 11 is ignored. At 13,
// the null state taps space and leaves no entry. At 14, both tables take the new sequence for
// left. input_count ends at 6, one for each step's name.
TEST_F(Mapping, WorkedSequence) {
  bind(R"("left":{"key":"left"},"right":{"key":"right"},"a":{"key":"space"})");
  const Step steps[] = {
      {10, "left", "pressed", {"37 203 down 1025"}, {"target left 10 pressed", "control left 10 pressed"}},
      {11, "right", "pressed", {"37 203 up 1025", "39 205 down 1025"},
       {"target left 10 pressed", "target right 11 pressed", "control left 10 released", "control right 11 pressed"}},
      {11, "right", "pressed", {},
       {"target left 10 pressed", "target right 11 pressed", "control left 10 released", "control right 11 pressed"}},
      {12, "right", "released", {"39 205 up 1025"},
       {"target left 10 pressed", "target right 12 released", "control left 10 released", "control right 12 released"}},
      {13, "a", nullptr, {"32 57 down 1100", "32 57 up 1200"},
       {"target left 10 pressed", "target right 12 released", "control left 10 released", "control right 12 released"}},
      {14, "left", "pressed", {"37 203 down 1025"},
       {"target left 14 pressed", "target right 12 released", "control left 14 pressed", "control right 12 released"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::to_string(s.sequence) + " " + s.controls);
    recorder->clear();
    EXPECT_EQ(apply(s.controls, s.sequence, s.state), 1);
    EXPECT_EQ(keys(), s.injected);
    EXPECT_EQ(tables(), s.tables);
  }
  EXPECT_TRUE(outlet().calls.empty());  // nothing passes through under a profile
  EXPECT_EQ(device->input.input_count, 6);
}

// The repeated 3 and the older 2 change nothing, so only 4 sends the space up. A lone space event
// lies 100 ms after the tick.
TEST_F(Mapping, PressRepeatAndLaterRelease) {
  bind(R"("a":{"key":"space"})");
  apply("a", 3, "pressed");
  apply("a", 3, "pressed");
  apply("a", 2, "released");  // older than what the target has seen
  apply("a", 4, "released");
  EXPECT_EQ(keys(), (Lines{"32 57 down 1100", "32 57 up 1100"}));
}

// The comparison is signed: -7 is older than -5 and is ignored, while 1 is newer and releases the
// key.
TEST_F(Mapping, SequencesCompareSigned) {
  bind(R"("a":{"key":"x"})");
  apply("a", -5, "pressed");
  apply("a", -7, "released");
  apply("a", 1, "released");
  EXPECT_EQ(keys(), (Lines{"88 45 down 1025", "88 45 up 1025"}));
}

// The target table is keyed by the bound key, so "a" and "b" share the target "space" and send one
// down. Each control still gets its own entry and its own count.
TEST_F(Mapping, TwoControlsOnOneKeyInjectOnce) {
  bind(R"("a":{"key":"space"},"b":{"key":"space"})");
  EXPECT_EQ(apply("a|b", 7, "pressed"), 1);
  EXPECT_EQ(keys(), (Lines{"32 57 down 1100"}));
  EXPECT_EQ(tables(), (Lines{"target space 7 pressed", "control a 7 pressed", "control b 7 pressed"}));
  EXPECT_EQ(device->input.input_count, 2);
}

// Empty pieces between, before and after the bars are skipped. Text made only of bars, or empty
// text, returns 0 and is not counted.
TEST_F(Mapping, NamesAreSplitAtRunsOfBars) {
  bind(R"("a":{"key":"a"},"b":{"key":"b"})");
  EXPECT_EQ(apply("||a|||b|", 1, nullptr), 1);
  EXPECT_EQ(keys(), (Lines{"65 30 down 1025", "65 30 up 1050", "66 48 down 1025", "66 48 up 1050"}));
  EXPECT_EQ(device->input.input_count, 2);
  EXPECT_EQ(apply("|||", 2, "pressed"), 0);
  EXPECT_EQ(apply("", 3, "pressed"), 0);
  EXPECT_EQ(device->input.input_count, 2);
}

// Names without a binding still count and make the result 1, but they send nothing and leave no
// entry; "A" does not match "a".
TEST_F(Mapping, UnboundNamesAreCountedAndIgnored) {
  bind(R"("a":{"key":"a"})");
  EXPECT_EQ(apply("zz|A", 1, "pressed"), 1);  // names are case-sensitive
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_TRUE(tables().empty());
  EXPECT_EQ(device->input.input_count, 2);
}

// A state other than pressed or released acts as a tap with the binding's ctrl. The stored text
// keeps only its first 21 characters.
TEST_F(Mapping, OtherStateTextsTapAndAreStoredCut) {
  bind(R"("a":{"key":"a","ctrl":true})");
  apply("a", 1, "held-for-a-very-long-while");
  EXPECT_EQ(keys(), (Lines{"17 30 down 1025", "65 30 down 1050", "65 30 up 1075", "17 30 up 1100"}));
  EXPECT_EQ(device->input.targets.find("a")->state, "held-for-a-very-long-");
  EXPECT_EQ(device->input.targets.find("a")->ctrl, 2);
}

// The opposite's release uses that entry's own key and alt: q up, then alt up, then e down.
TEST_F(Mapping, OppositeReleaseUsesThatEntrysKeyAndModifiers) {
  bind(R"("left":{"key":"q","alt":true},"right":{"key":"e"})");
  apply("left", 1, "pressed");
  recorder->clear();
  apply("right", 2, "pressed");
  EXPECT_EQ(keys(), (Lines{"81 16 up 1025", "18 16 up 1050", "69 18 down 1025"}));
  // An opposite that was only tapped (no state) is not in the control table.
  bind(R"("up":{"key":"w"},"down":{"key":"s"})");
  recorder->clear();
  apply("up", 3, nullptr);
  apply("down", 4, "pressed");
  EXPECT_EQ(keys(), (Lines{"87 17 down 1025", "87 17 up 1050", "83 31 down 1025"}));
}

// The gamepad starts open, and bind_native sets the controller type after the profile has been
// applied.
class NativeMapping : public Mapping {
 protected:
  void SetUp() override {
    Mapping::SetUp();
    outlet().gamepad_open = true;
  }
  void bind_native(const std::string &members, uint8_t type = CONTROLLER_CONTINUOUS) {
    bind(members);
    device->input.config.type = type;
  }
};

// Native code n drives gamepad button n+1, so 0 is button 1 and 15 is button 16. Only pressed sets
// a button; released or a null state clears it. No keys are sent and no table entries are made.
TEST_F(NativeMapping, ButtonCodesSetWhilePressedAndClearOtherwise) {
  bind_native(R"("a":{"key":"x","native":0},"b":{"key":"y","native":15})");
  EXPECT_EQ(apply("a", 1, "pressed"), 1);
  apply("a", 2, nullptr);
  apply("b", 3, "pressed");
  apply("b", 4, "released");
  EXPECT_EQ(outlet().calls, (Lines{"button 1 set n=1", "button 1 clear n=1", "button 16 set n=1", "button 16 clear n=1"}));
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_TRUE(tables().empty());
}

// Code 129 pushes x to +127, 128 to -127, 130 pushes y to -127 and 131 to +127. Any state other
// than pressed sets the axis back to 0.
TEST_F(NativeMapping, AxisCodes) {
  bind_native(R"("l":{"key":"x","native":128},"r":{"key":"x","native":129},"u":{"key":"x","native":130},"d":{"key":"x","native":131})");
  apply("r", 1, "pressed");
  apply("r", 2, "released");
  apply("l", 3, "pressed");
  apply("u", 4, "pressed");
  apply("d", 5, "pressed");
  apply("d", 6, "other");
  EXPECT_EQ(outlet().calls, (Lines{"axis_x 127 n=1", "axis_x 0 n=1", "axis_x -127 n=1", "axis_y -127 n=1",
                                  "axis_y 127 n=1", "axis_y 0 n=1"}));
}

// Code 200 is counted and returns 1, but it sends nothing to the gamepad or the keyboard.
TEST_F(NativeMapping, OtherCodesAreHandledByDoingNothing) {
  bind_native(R"("a":{"key":"x","native":200})");
  EXPECT_EQ(apply("a", 1, "pressed"), 1);
  EXPECT_TRUE(outlet().calls.empty());
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(device->input.input_count, 1);
}

// Each of the three setups sends the key "x" and makes no gamepad call. The release at 2 still
// sends x up after the profile has been applied again.
TEST_F(NativeMapping, KeysAreUsedWhenTheGamepadCannotTakeTheControl) {
  // No native code, type 0, and a closed gamepad each fall through to the key.
  bind_native(R"("a":{"key":"x","native":255})");
  apply("a", 1, "pressed");
  bind_native(R"("a":{"key":"x","native":0})", CONTROLLER_NONE);
  apply("a", 2, "released");
  bind_native(R"("a":{"key":"x","native":0})");
  outlet().gamepad_open = false;
  apply("a", 3, "pressed");
  EXPECT_EQ(keys(), (Lines{"88 45 down 1025", "88 45 up 1025", "88 45 down 1025"}));
  EXPECT_TRUE(outlet().calls.empty());
}

// Every target gets an up event whatever its state, even b, which was only released. a's space
// comes up and then alt and ctrl in 100 ms steps. The target table is emptied, but the control
// table keeps its two entries.
TEST_F(Mapping, ReleaseAllReleasesEveryTargetAndEmptiesTheTable) {
  bind(R"("a":{"key":"space","ctrl":true,"alt":true},"b":{"key":"b"},"c":{"key":"c"})");
  apply("a", 1, "pressed");
  apply("b", 2, "released");
  apply("c", 3, nullptr);  // taps leave no entry
  recorder->clear();
  input_release_all(device, service.get());
  EXPECT_EQ(keys(), (Lines{"32 57 up 1100", "18 57 up 1200", "17 57 up 1300", "66 48 up 1025"}));
  EXPECT_TRUE(device->input.targets.empty());
  EXPECT_EQ(device->input.controls.size(), 2u);
  EXPECT_TRUE(service->input->held_keys->empty());
}

TEST_F(Mapping, ReleaseAllAfterTapsOnlySendsNothing) {
  bind(R"("a":{"key":"space"})");
  apply("a", 1, nullptr);
  recorder->clear();
  input_release_all(device, service.get());
  EXPECT_TRUE(recorder->events.empty());
}

// With type CONTROLLER_SIMPLE_ONLY and an empty slot, nothing is sent. Once any button bit is set,
// all 16 buttons are cleared one by one, then the axes are zeroed and the extra axes cleared.
TEST_F(NativeMapping, ReleaseAllClearsTheSlotButtonByButton) {
  bind_native(R"("a":{"key":"x","native":0})", CONTROLLER_SIMPLE_ONLY);
  // Nothing held: nothing to clear.
  input_release_all(device, service.get());
  EXPECT_TRUE(outlet().calls.empty());
  outlet().slot.buttons = 0x0001;
  input_release_all(device, service.get());
  Lines expected;
  for (int b = 1; b <= 16; ++b) expected.push_back("button " + std::to_string(b) + " clear n=1");
  expected.push_back("axes x=0 y=0 z=0 n=1");
  expected.push_back("extra_axes n=1");
  EXPECT_EQ(outlet().calls, expected);

  outlet().calls.clear();
  device->input.config.type = CONTROLLER_NONE;
  input_release_all(device, service.get());
  EXPECT_TRUE(outlet().calls.empty());
}

// Background releases held keys, reports the count before zeroing it, tells the games, and swaps
// DEVICE_PAD_SHOWN for DEVICE_BACKGROUND while keeping DEVICE_PAD_BY_GAME.
TEST_F(Mapping, BackgroundReleasesReportsAndFlags) {
  bind(R"("a":{"key":"a"})");
  apply("a", 1, "pressed");
  device->flags = DEVICE_PAD_SHOWN | DEVICE_PAD_BY_GAME;
  recorder->clear();
  input_pad_event(device, service.get(), "background");
  EXPECT_EQ(keys(), (Lines{"65 30 up 1025"}));
  EXPECT_EQ(outlet().calls, (Lines{"padcount 1 background 1", "background 1"}));
  EXPECT_EQ(device->input.input_count, 0);
  EXPECT_EQ(device->flags, uint32_t{DEVICE_BACKGROUND | DEVICE_PAD_BY_GAME});

  // With nothing counted there is no analytics event, but the games still hear of it.
  outlet().calls.clear();
  input_pad_event(device, service.get(), "background");
  EXPECT_EQ(outlet().calls, (Lines{"background 1"}));

  // Resume turns DEVICE_BACKGROUND back into DEVICE_PAD_SHOWN.
  input_pad_event(device, service.get(), "resume");
  EXPECT_EQ(device->flags, uint32_t{DEVICE_PAD_SHOWN | DEVICE_PAD_BY_GAME});
}

TEST_F(Mapping, ResumeWithoutBackgroundAndUnknownEventsChangeNothing) {
  device->flags = DEVICE_PAD_BY_GAME;
  // Event names are matched case-sensitively, and resume without DEVICE_BACKGROUND set changes
  // nothing.
  for (const char *name : {"resume", "Background", "dismiss", ""}) input_pad_event(device, service.get(), name);
  EXPECT_EQ(device->flags, uint32_t{DEVICE_PAD_BY_GAME});
  EXPECT_TRUE(outlet().calls.empty());
}

// Pad dismiss releases keys and reports the count, as background does. It then drops the profile,
// bindings and pad name and clears only DEVICE_PAD_BY_GAME, so later reports go to the games
// again.
TEST_F(Mapping, PadDismissUnbindsAndClearsTheGamesPadFlag) {
  bind(R"("a":{"key":"a"})");
  apply("a", 1, "pressed");
  device->flags = DEVICE_PAD_BY_GAME | DEVICE_PAD_SHOWN;
  device->input.pad_name = "NES";
  recorder->clear();
  input_pad_event(device, service.get(), "paddismiss");
  EXPECT_EQ(keys(), (Lines{"65 30 up 1025"}));
  EXPECT_EQ(outlet().calls, (Lines{"padcount 1 paddismiss 1", "paddismiss 1"}));
  EXPECT_FALSE(device->input.profile);
  EXPECT_TRUE(device->input.bindings.empty());
  EXPECT_TRUE(device->input.pad_name.empty());
  EXPECT_EQ(device->flags, uint32_t{DEVICE_PAD_SHOWN});
  // Back to pass-through.
  outlet().calls.clear();
  EXPECT_EQ(apply("a", 2, "pressed"), 0);
  EXPECT_EQ(outlet().calls, (Lines{"padstatus 1 a pressed"}));
}

}  // namespace
