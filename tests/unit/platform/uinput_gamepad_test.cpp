// The pads' evdev stream and force feedback, on socket pairs in place of uinput
// nodes (this machine has none).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/uinput_gamepad.h"

namespace {

using Stream = std::vector<std::string>;
const std::string SYN = "0 0 0";

std::string line(const input_event &ev) {
  return std::to_string(ev.type) + " " + std::to_string(ev.code) + " " + std::to_string(ev.value);
}

// Every pad made, by number; the test keeps the far end of each.
struct PadWorld {
  std::map<int, int> far;  // number → the test's end of the socket pair
  std::map<int, int> made, gone;
  std::map<uint32_t, ff_effect> uploads;  // request id → the effect the kernel hands over
  std::vector<int32_t> upload_results;
  std::vector<std::pair<uint32_t, int32_t>> erases;  // effect id, result
  bool fail = false;
};

class TestPad final : public PadNode {
 public:
  TestPad(PadWorld *world, int number, int fd) : world_(world), number_(number), fd_(fd) {}
  ~TestPad() override {
    ++world_->gone[number_];
    close(fd_);
  }
  int fd() const override { return fd_; }
  bool ff_begin_upload(uinput_ff_upload *upload) override {
    auto it = world_->uploads.find(upload->request_id);
    if (it == world_->uploads.end()) return false;
    upload->effect = it->second;
    return true;
  }
  void ff_end_upload(const uinput_ff_upload &upload) override { world_->upload_results.push_back(upload.retval); }
  bool ff_begin_erase(uinput_ff_erase *erase) override {
    erase->effect_id = erase->request_id;  // the tests erase effect N with request N
    return true;
  }
  void ff_end_erase(const uinput_ff_erase &erase) override { world_->erases.emplace_back(erase.effect_id, erase.retval); }

 private:
  PadWorld *world_;
  int number_;
  int fd_;
};

class Pads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pads = GamepadPads::create(
        [this](int number, std::string *error) -> std::unique_ptr<PadNode> {
          if (world.fail) {
            *error = "uinput: cannot create \"" + pad_name(number) + "\": Permission denied";
            return nullptr;
          }
          int sv[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
          if (world.far.count(number)) close(world.far[number]);
          world.far[number] = sv[1];
          ++world.made[number];
          return std::make_unique<TestPad>(&world, number, sv[0]);
        },
        &error);
    ASSERT_NE(pads, nullptr) << error;
  }
  void TearDown() override {
    pads.reset();
    for (auto &[n, fd] : world.far) close(fd);
  }

  void report(uint8_t number, uint16_t buttons, int8_t x = 0, int8_t y = 0) {
    GamepadSlot s;
    s.buttons = buttons;
    s.x = x;
    s.y = y;
    GamepadReportBytes r;
    gamepad_report_encode(s, number, &r);
    EXPECT_TRUE(pads->apply(r));
  }
  void release(uint8_t number) {
    GamepadReportBytes r;
    gamepad_report_encode_release(number, &r);
    EXPECT_TRUE(pads->apply(r));
  }

  void join(uint8_t number) {
    GamepadReportBytes r;
    gamepad_report_encode_join(number, &r);
    EXPECT_TRUE(pads->apply(r));
  }

  Stream events(int number) {
    Stream out;
    input_event ev{};
    while (read(world.far[number], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) out.push_back(line(ev));
    return out;
  }

  // What the kernel writes to a pad when a game uploads, plays or erases an effect.
  void kernel(int number, uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    ASSERT_EQ(write(world.far[number], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  }

  std::vector<GamepadRumble> rumbles() {
    std::vector<GamepadRumble> out;
    pads->read_events(&out);
    return out;
  }

  static ff_effect rumble_effect(int16_t id, uint16_t length, uint16_t strong, uint16_t weak) {
    ff_effect e{};
    e.type = FF_RUMBLE;
    e.id = id;
    e.replay.length = length;
    e.u.rumble.strong_magnitude = strong;
    e.u.rumble.weak_magnitude = weak;
    return e;
  }

  PadWorld world;
  std::unique_ptr<GamepadPads> pads;
};

TEST(PadTranslation, ButtonsHaveTheXbox360Layout) {
  const uint16_t expected[kGamepadButtons] = {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR,
                                              BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR,
                                              0, 0, 0, 0, BTN_TL2};
  for (int b = 1; b <= kGamepadButtons; ++b) EXPECT_EQ(pad_button_code(b), expected[b - 1]) << "button " << b;
  EXPECT_EQ(pad_button_code(0), 0);
  EXPECT_EQ(pad_button_code(17), 0);
  EXPECT_EQ(pad_name(3), "Corvane Pad 3");
}

TEST(PadTranslation, AxesSpanTheStickRange) {
  EXPECT_EQ(pad_axis_value(0), 0);
  EXPECT_EQ(pad_axis_value(127), 32767);
  EXPECT_EQ(pad_axis_value(-127), -32768);
  EXPECT_EQ(pad_axis_value(-128), -32768);
  EXPECT_EQ(pad_axis_value(63), 63 * 32767 / 127);
  EXPECT_EQ(pad_axis_value(-1), -258);
}

TEST(PadTranslation, EqualStatesGiveNoEvents) {
  std::vector<input_event> out;
  pad_events(PadState{5, 3, -3}, PadState{5, 3, -3}, &out);
  EXPECT_TRUE(out.empty());
}

TEST_F(Pads, APadAppearsWithItsFirstReportAndButtonsGoDownAndUp) {
  EXPECT_FALSE(pads->has_pad(1));
  report(1, 0x0001);  // button 1
  ASSERT_TRUE(pads->has_pad(1));
  EXPECT_EQ(world.made[1], 1);
  EXPECT_EQ(events(1), (Stream{"1 304 1", SYN}));  // BTN_SOUTH down
  report(1, 0x0003);
  report(1, 0x0002);
  report(1, 0x0002);  // no change, nothing written
  EXPECT_EQ(events(1), (Stream{"1 305 1", SYN, "1 304 0", SYN}));
  EXPECT_EQ(world.made[1], 1);
}

TEST_F(Pads, AxesAreScaledAndTheDpadMovesTheHat) {
  report(2, 0, 127, -127);
  EXPECT_EQ(events(2), (Stream{"3 0 32767", "3 1 -32768", SYN}));
  // Up and left, then down with right: the hat moves, no key events.
  report(2, (1 << 11) | (1 << 13), 127, -127);
  EXPECT_EQ(events(2), (Stream{"3 16 -1", "3 17 -1", SYN}));
  report(2, (1 << 12) | (1 << 14), 0, 0);
  EXPECT_EQ(events(2), (Stream{"3 0 0", "3 1 0", "3 16 1", "3 17 1", SYN}));
  // Opposite directions together cancel out.
  report(2, (1 << 13) | (1 << 14), 0, 0);
  EXPECT_EQ(events(2), (Stream{"3 16 0", "3 17 0", SYN}));
  report(2, 1 << 15, 0, 0);  // button 16
  EXPECT_EQ(events(2), (Stream{"1 312 1", SYN}));
}

TEST_F(Pads, ZeroReportsForUnusedSlotsMakeNoPadAndReleaseRemovesIt) {
  for (uint8_t n = 1; n <= 4; ++n) report(n, 0);
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(pads->has_pad(n));
  report(3, 0x0100);
  report(3, 0);
  EXPECT_TRUE(pads->has_pad(3));  // the controller is still there, just idle
  release(3);
  EXPECT_FALSE(pads->has_pad(3));
  EXPECT_EQ(world.gone[3], 1);
  // The next controller with that number gets a fresh pad from a clean state.
  report(3, 0x0100);
  EXPECT_EQ(world.made[3], 2);
  EXPECT_EQ(events(3), (Stream{"1 316 1", SYN}));  // button 9, BTN_MODE
}

TEST_F(Pads, AJoinMakesThePadAtRestBeforeAnythingIsPressed) {
  join(2);
  ASSERT_TRUE(pads->has_pad(2));
  EXPECT_EQ(world.made[2], 1);
  EXPECT_TRUE(events(2).empty());  // a new pad is at rest: nothing to say
  report(2, 0);                    // nor does an idle report
  EXPECT_TRUE(events(2).empty());
  report(2, 0x0001, 127);
  EXPECT_EQ(events(2), (Stream{"1 304 1", "3 0 32767", SYN}));
  // Joined again while held (a phone that paired anew): the same pad, let go.
  join(2);
  EXPECT_EQ(world.made[2], 1);
  EXPECT_EQ(events(2), (Stream{"1 304 0", "3 0 0", SYN}));
  release(2);
  EXPECT_FALSE(pads->has_pad(2));
  EXPECT_EQ(world.gone[2], 1);
}

TEST_F(Pads, FourSlotsFourPadsInTheirOwnStreams) {
  for (uint8_t n = 1; n <= 4; ++n) report(n, static_cast<uint16_t>(1u << (n - 1)));
  EXPECT_EQ(events(1), (Stream{"1 304 1", SYN}));
  EXPECT_EQ(events(2), (Stream{"1 305 1", SYN}));
  EXPECT_EQ(events(3), (Stream{"1 307 1", SYN}));  // BTN_NORTH
  EXPECT_EQ(events(4), (Stream{"1 308 1", SYN}));  // BTN_WEST
}

TEST_F(Pads, ReportsThatAreNotOursChangeNothing) {
  GamepadReportBytes r;
  gamepad_report_encode(GamepadSlot{1}, 1, &r);
  r[2] = 5;
  EXPECT_FALSE(pads->apply(r));
  r[2] = 1;
  EXPECT_FALSE(pads->apply(std::span<const uint8_t>(r.data(), 64)));
  r[0] = 0x41;
  EXPECT_FALSE(pads->apply(r));
  EXPECT_TRUE(world.made.empty());
}

TEST_F(Pads, APadThatCannotBeMadeIsTriedAgainAfterItsRelease) {
  world.fail = true;
  testing::internal::CaptureStderr();
  report(1, 1);
  report(1, 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "gamepad: uinput: cannot create \"Corvane Pad 1\": Permission denied\n");  // said once
  EXPECT_FALSE(pads->has_pad(1));
  world.fail = false;
  report(1, 1);
  EXPECT_FALSE(pads->has_pad(1));
  release(1);
  report(1, 1);
  EXPECT_TRUE(pads->has_pad(1));
}

TEST_F(Pads, APlayedRumbleEffectBecomesARumble) {
  report(2, 1);
  events(2);
  world.uploads[7] = rumble_effect(0, 400, 0xFFFF, 0x1000);
  kernel(2, EV_UINPUT, UI_FF_UPLOAD, 7);
  kernel(2, EV_FF, 0, 1);  // play once
  auto r = rumbles();
  EXPECT_EQ(world.upload_results, (std::vector<int32_t>{0}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].number, 2);
  EXPECT_EQ(r[0].duration_ms, 400);
  EXPECT_EQ(r[0].strength, 255);

  kernel(2, EV_FF, 0, 3);  // three times over
  kernel(2, EV_FF, 0, 0);  // stop: nothing to send
  r = rumbles();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].duration_ms, 1200);
}

TEST_F(Pads, EffectsThatCannotVibrateAreRefusedOrIgnored) {
  report(1, 1);
  world.uploads[1] = rumble_effect(1, 0, 0, 0x0080);   // endless and faint
  world.uploads[2] = rumble_effect(2, 100, 0, 0);      // silent
  ff_effect periodic = rumble_effect(3, 100, 1, 1);
  periodic.type = FF_PERIODIC;
  world.uploads[3] = periodic;
  world.uploads[4] = rumble_effect(kPadEffectsMax, 100, 1, 1);  // no such slot
  for (uint32_t id = 1; id <= 4; ++id) kernel(1, EV_UINPUT, UI_FF_UPLOAD, static_cast<int32_t>(id));
  kernel(1, EV_FF, 1, 1);
  kernel(1, EV_FF, 2, 1);
  kernel(1, EV_FF, 3, 1);
  kernel(1, EV_FF, 5, 1);               // never uploaded
  kernel(1, EV_FF, FF_GAIN, 0xFFFF);    // gain is not an effect
  auto r = rumbles();
  EXPECT_EQ(world.upload_results, (std::vector<int32_t>{0, 0, -EINVAL, -EINVAL}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].duration_ms, kPadEndlessRumbleMs);
  EXPECT_EQ(r[0].strength, 1);

  // An erased effect plays no more.
  kernel(1, EV_UINPUT, UI_FF_ERASE, 1);
  kernel(1, EV_FF, 1, 1);
  EXPECT_TRUE(rumbles().empty());
  EXPECT_EQ(world.erases, (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}}));
}

TEST_F(Pads, AGameFloodingAPadIsReadInBoundedBatches) {
  report(4, 1);
  world.uploads[1] = rumble_effect(0, 10, 0x100, 0);
  kernel(4, EV_UINPUT, UI_FF_UPLOAD, 1);
  for (size_t i = 0; i < kPadEventsPerWake + 20; ++i) kernel(4, EV_FF, 0, 1);
  auto first = rumbles();
  EXPECT_LE(first.size(), kPadEventsPerWake);
  EXPECT_GE(first.size(), kPadEventsPerWake - 16);
  auto rest = rumbles();
  EXPECT_EQ(first.size() + rest.size(), kPadEventsPerWake + 20);
}

TEST_F(Pads, APadWhoseFarEndClosedIsNoLongerWatched) {
  signal(SIGPIPE, SIG_IGN);  // writes to the closed pair must fail, not end the test
  report(1, 1);
  close(world.far[1]);
  world.far.erase(1);
  EXPECT_TRUE(rumbles().empty());
  EXPECT_TRUE(rumbles().empty());  // not readable any more
  report(1, 0);                    // writes that fail are dropped quietly
  EXPECT_TRUE(pads->has_pad(1));
}

}  // namespace
