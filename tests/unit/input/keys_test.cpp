// Keyboard injection: exact event sequences, the held-key table and its repeat.
#include <gtest/gtest.h>

#include "input/input.h"
#include "input/keys.h"
#include "input/input_test_support.h"

namespace {

// One call to key_inject: the key name or character, the kind (tap, press or release), the
// binding's ctrl and alt, and the exact events expected.
struct KeyCase {
  const char *name;
  int kind;
  int ctrl;
  int alt;
  Lines events;  // "vk scan down|up time" with the recorder's tick at 1000
};

class KeyInjectTable : public InputTest, public ::testing::WithParamInterface<KeyCase> {};

// Every non-empty sequence must arrive as one batch, and a case with nothing to send must not
// produce an empty batch.
TEST_P(KeyInjectTable, SendsTheExactSequenceInOneInjection) {
  const KeyCase &c = GetParam();
  Controller *d = add_device(1);
  // key_inject takes ctrl first and alt last, with the service, device, name and kind in between.
  key_inject(c.ctrl, service.get(), d, c.name, c.kind, c.alt);
  EXPECT_EQ(keys(), c.events);
  EXPECT_EQ(recorder->batches, c.events.empty() ? 0u : 1u);
}

// Characters and most names space their events 25 ms apart from tick 1000 (1025, 1050, …), but a
// "space" or "tab" tap uses 100 ms steps (1100, 1200). Modifiers go down in the order shift, ctrl,
// alt before the key and come up in reverse after it. A press sends only the down half and a
// release only the up half, as the two "left" cases show.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyInjectTable,
    ::testing::Values(
        // Characters are lowered first: "A" is the a key without shift.
        KeyCase{"A", kKeyTap, 0, 0, {"65 30 down 1025", "65 30 up 1050"}},
        KeyCase{"z", kKeyPress, 0, 0, {"90 44 down 1025"}},
        KeyCase{"q", kKeyRelease, 0, 0, {"81 16 up 1025"}},
        KeyCase{"7", kKeyTap, 0, 0, {"55 0 down 1025", "55 0 up 1050"}},
        // Shift comes from the layout; every event carries the key's scan code.
        KeyCase{"!", kKeyTap, 0, 0, {"16 0 down 1025", "49 0 down 1050", "49 0 up 1075", "16 0 up 1100"}},
        KeyCase{"?", kKeyTap, 1, 1,
                {"16 0 down 1025", "17 0 down 1050", "18 0 down 1075", "191 0 down 1100", "191 0 up 1125",
                 "18 0 up 1150", "17 0 up 1175", "16 0 up 1200"}},
        KeyCase{"d", kKeyTap, 1, 0, {"17 32 down 1025", "68 32 down 1050", "68 32 up 1075", "17 32 up 1100"}},
        // Line feed is ctrl+return on the layout.
        KeyCase{"\n", kKeyTap, 0, 0, {"17 0 down 1025", "13 0 down 1050", "13 0 up 1075", "17 0 up 1100"}},
        // " " is a character, not the "space" name: 25 ms steps.
        KeyCase{" ", kKeyTap, 0, 0, {"32 0 down 1025", "32 0 up 1050"}},
        KeyCase{"space", kKeyTap, 0, 0, {"32 57 down 1100", "32 57 up 1200"}},
        KeyCase{"tab", kKeyTap, 0, 0, {"9 15 down 1100", "9 15 up 1200"}},
        KeyCase{"return", kKeyTap, 1, 0,
                {"17 28 down 1025", "13 28 down 1050", "13 28 up 1075", "17 28 up 1100"}},
        KeyCase{"enter", kKeyPress, 0, 0, {"13 28 down 1025"}},
        KeyCase{"backspace", kKeyRelease, 0, 1, {"8 14 up 1025", "18 14 up 1050"}},
        KeyCase{"left", kKeyPress, 1, 1, {"17 203 down 1025", "18 203 down 1050", "37 203 down 1075"}},
        KeyCase{"left", kKeyRelease, 1, 1, {"37 203 up 1025", "18 203 up 1050", "17 203 up 1075"}},
        KeyCase{"right", kKeyTap, 0, 0, {"39 205 down 1025", "39 205 up 1050"}},
        KeyCase{"up", kKeyPress, 0, 0, {"38 200 down 1025"}},
        KeyCase{"down", kKeyPress, 0, 0, {"40 208 down 1025"}},
        // Modifier names and esc: one event per direction, binding modifiers ignored.
        KeyCase{"rctrl", kKeyTap, 0, 1, {"17 157 down 1025", "17 157 up 1050"}},
        KeyCase{"ctrl", kKeyPress, 1, 1, {"17 29 down 1025"}},
        KeyCase{"lctrl", kKeyRelease, 0, 0, {"17 29 up 1025"}},
        KeyCase{"alt", kKeyTap, 1, 0, {"18 56 down 1025", "18 56 up 1050"}},
        KeyCase{"lalt", kKeyPress, 0, 0, {"18 56 down 1025"}},
        KeyCase{"ralt", kKeyRelease, 0, 0, {"18 184 up 1025"}},
        KeyCase{"shift", kKeyTap, 0, 0, {"16 42 down 1025", "16 42 up 1050"}},
        KeyCase{"lshift", kKeyPress, 0, 0, {"16 42 down 1025"}},
        KeyCase{"rshift", kKeyRelease, 0, 0, {"16 54 up 1025"}},
        KeyCase{"esc", kKeyTap, 1, 1, {"27 1 down 1025", "27 1 up 1050"}},
        // Nothing to send.
        KeyCase{"Space", kKeyTap, 0, 0, {}},
        KeyCase{"f1", kKeyTap, 0, 0, {}},
        KeyCase{"", kKeyTap, 0, 0, {}},
        KeyCase{"\xc3\xa9", kKeyTap, 0, 0, {}},  // a two-byte character is no name
        KeyCase{"\x80", kKeyTap, 0, 0, {}},      // no key on the layout
        KeyCase{"a", 3, 0, 0, {}}));

// "return" with ctrl set makes four events: ctrl down, return down, return up, ctrl up.
TEST_F(InputTest, EveryKeyEventCarriesTheExtraInformation) {
  recorder->extra = 0xC0DE;
  key_inject(1, service.get(), add_device(1), "return", kKeyTap, 0);
  ASSERT_EQ(recorder->keys().size(), 4u);
  for (const KeyEvent &e : recorder->keys()) EXPECT_EQ(e.extra, 0xC0DEu);
}

// A layout whose answers the test chooses, to see how they are taken apart.
class ChosenLayout : public RecordingInputDevice {
 public:
  uint16_t answer = 0;
  uint16_t key_scan(char32_t) const override { return answer; }
};

class LayoutTest : public InputTest {
 protected:
  // The base fixture's recorder is replaced with this device. The recorder pointer is moved to it
  // so that keys() reads from the device that is actually in use, and its tick is set again so the
  // time stamps stay exact.
  void SetUp() override {
    InputTest::SetUp();
    auto device = std::make_unique<ChosenLayout>();
    layout = device.get();
    recorder = device.get();
    recorder->tick = kTick;
    service->input->device = std::move(device);
  }
  ChosenLayout *layout = nullptr;
};

TEST_F(LayoutTest, NoKeyAnswersSendAndHoldNothing) {
  Controller *d = add_device(1);
  // Each of these three answers must send nothing and leave nothing in the held-key table.
  for (uint16_t answer : {uint16_t{0}, KEYSCAN_NONE, uint16_t{0x01FF}}) {
    layout->answer = answer;
    key_inject(0, service.get(), d, "x", kKeyPress, 0);
    EXPECT_TRUE(keys().empty()) << answer;
    EXPECT_TRUE(service->input->held_keys->empty()) << answer;
  }
}

// The held entry keeps the layout's full code, bits included. Its ctrl and alt read 1 even though
// the binding asked for neither.
TEST_F(LayoutTest, CtrlAndAltBitsOfTheLayoutAreAddedToTheBindingsModifiers) {
  layout->answer = KEYSCAN_CTRL | KEYSCAN_ALT | 0x51;  // like an AltGr character
  key_inject(0, service.get(), add_device(1), "@", kKeyPress, 0);
  EXPECT_EQ(keys(), (Lines{"17 0 down 1025", "18 0 down 1050", "81 0 down 1075"}));
  ASSERT_EQ(service->input->held_keys->size(), 1u);
  const HeldKey &k = service->input->held_keys->keys[0];
  EXPECT_EQ(k.code, KEYSCAN_CTRL | KEYSCAN_ALT | 0x51);
  EXPECT_EQ(k.ctrl, 1);
  EXPECT_EQ(k.alt, 1);
  EXPECT_EQ(k.shift, 0);
}

// A second press of an already held key is still sent, but it does not add a duplicate entry; the
// entry records the device's number, 3.
TEST_F(InputTest, PressRegistersAHeldKeyOnceAndReleaseRemovesIt) {
  Controller *d = add_device(3);
  key_inject(0, service.get(), d, "a", kKeyPress, 0);
  key_inject(0, service.get(), d, "a", kKeyPress, 0);
  ASSERT_EQ(service->input->held_keys->size(), 1u);
  const HeldKey &k = service->input->held_keys->keys[0];
  EXPECT_EQ(k.code, 0x41);
  EXPECT_EQ(k.scan, 30u);
  EXPECT_EQ(k.number, 3);
  EXPECT_EQ(keys().size(), 2u);  // both presses are still sent
  key_inject(0, service.get(), d, "a", kKeyRelease, 0);
  EXPECT_TRUE(service->input->held_keys->empty());
}

// A character's held code includes the layout's shift bit, so "!" is stored as KEYSCAN_SHIFT |
// '1'. Named keys store their own code and scan. Modifier names drop the binding's ctrl and alt.
TEST_F(InputTest, HeldKeyCodesKeepTheLayoutsShiftStateForCharactersOnly) {
  Controller *d = add_device(1);
  key_inject(0, service.get(), d, "!", kKeyPress, 0);
  key_inject(1, service.get(), d, "left", kKeyPress, 0);
  key_inject(1, service.get(), d, "rctrl", kKeyPress, 1);
  ASSERT_EQ(service->input->held_keys->size(), 3u);
  const auto &held = service->input->held_keys->keys;
  EXPECT_EQ(held[0].code, KEYSCAN_SHIFT | '1');
  EXPECT_EQ(held[0].shift, 1);
  EXPECT_EQ(held[1].code, VK_LEFT);
  EXPECT_EQ(held[1].scan, 203u);
  EXPECT_EQ(held[1].ctrl, 1);
  EXPECT_EQ(held[2].code, VK_CONTROL);
  EXPECT_EQ(held[2].ctrl, 0);  // modifier keys take no modifiers
  EXPECT_EQ(held[2].alt, 0);
  // A tap holds nothing; releasing the shifted character needs its full code.
  key_inject(0, service.get(), d, "b", kKeyTap, 0);
  EXPECT_EQ(service->input->held_keys->size(), 3u);
  // Releasing "1" does not match the held "!" because the codes differ in the shift bit; only
  // releasing "!" removes it.
  key_inject(0, service.get(), d, "1", kKeyRelease, 0);
  EXPECT_EQ(service->input->held_keys->size(), 3u);
  key_inject(0, service.get(), d, "!", kKeyRelease, 0);
  EXPECT_EQ(service->input->held_keys->size(), 2u);
}

// Each held key is sent again as down events only, with its modifiers, in table order and in one
// batch. The first event is at tick+25 and each later one is 5 ms apart: 5025, 5030, 5035, 5040.
TEST_F(InputTest, RepeatSendsEachHeldPressInTableOrderInOneInjection) {
  Controller *d = add_device(1);
  key_inject(0, service.get(), d, "!", kKeyPress, 0);
  key_inject(1, service.get(), d, "left", kKeyPress, 0);
  recorder->clear();
  recorder->tick = 5000;
  key_repeat_held(service.get());
  EXPECT_EQ(keys(), (Lines{"16 0 down 5025", "49 0 down 5030", "17 203 down 5035", "37 203 down 5040"}));
  EXPECT_EQ(recorder->batches, 1u);

  // Releasing "!" removes its entry, so the next repeat sends only left and its ctrl; the times
  // start again at 5025 because the tick is still 5000.
  key_inject(0, service.get(), d, "!", kKeyRelease, 0);
  recorder->clear();
  key_repeat_held(service.get());
  EXPECT_EQ(keys(), (Lines{"17 203 down 5025", "37 203 down 5030"}));
}

// With system_repeat set, key_repeat_held sends no batch at all, but the table is kept so that the
// later release still sends the key up.
TEST_F(InputTest, WhereTheSystemRepeatsHeldKeysTheTimerSendsNothing) {
  Controller *d = add_device(1);
  recorder->system_repeat = true;
  key_inject(0, service.get(), d, "a", kKeyPress, 0);
  recorder->clear();
  key_repeat_held(service.get());
  EXPECT_EQ(recorder->batches, 0u);
  // The key is still held, and goes up on release as usual.
  EXPECT_EQ(service->input->held_keys->size(), 1u);
  key_inject(0, service.get(), d, "a", kKeyRelease, 0);
  EXPECT_EQ(keys(), (Lines{"65 30 up 1025"}));
}

TEST_F(InputTest, RepeatWithNothingHeldSendsNothing) {
  key_repeat_held(service.get());
  EXPECT_EQ(recorder->batches, 0u);
}

// Only device one's keys come up, in table order, each followed by its modifiers: up then ctrl,
// then "?" then shift. The 25 ms steps run through the whole sequence (1025 to 1100), and device
// two's "x" stays held.
TEST_F(InputTest, DeviceGoneReleasesOnlyItsOwnHeldKeys) {
  Controller *one = add_device(1);
  Controller *two = add_device(2);
  key_inject(1, service.get(), one, "up", kKeyPress, 0);
  key_inject(0, service.get(), two, "x", kKeyPress, 0);
  key_inject(0, service.get(), one, "?", kKeyPress, 0);
  recorder->clear();
  input_device_gone(one, service.get());
  EXPECT_EQ(keys(), (Lines{"38 200 up 1025", "17 200 up 1050", "191 0 up 1075", "16 0 up 1100"}));
  ASSERT_EQ(service->input->held_keys->size(), 1u);
  EXPECT_EQ(service->input->held_keys->keys[0].number, 2);
}

// With no input device, a press is not entered in the held-key table, and a repeat has nothing to
// act on.
TEST_F(InputTest, WithoutAnInputDeviceNothingIsSentOrHeld) {
  service->input->device.reset();
  Controller *d = add_device(1);
  key_inject(0, service.get(), d, "a", kKeyPress, 0);
  key_repeat_held(service.get());
  EXPECT_TRUE(service->input->held_keys->empty());
}

}  // namespace
