// The virtual gamepad's slots and reports on a test service, and a paired phone's
// native bindings, tilt and leaving through the real link into the reports; a
// game's rumble back to the phone as a vibration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "games/game_command.h"
#include "input/gamepad.h"
#include "input/input_state.h"
#include "link_fixture.h"
#include "platform/linux/hidraw_gamepad.h"
#include "platform/recording_input.h"

namespace {

// Keeps every report written; can refuse the next writes.
class MemoryGamepad final : public GamepadDevice {
 public:
  std::vector<std::string> *reports;
  int refuse = 0;
  explicit MemoryGamepad(std::vector<std::string> *out) : reports(out) {}
  const char *name() const override { return "memory"; }
  bool write_report(std::span<const uint8_t> report, int *error) override {
    reports->push_back(gamepad_report_line(report));
    if (refuse > 0) {
      --refuse;
      *error = EAGAIN;
      return false;
    }
    return true;
  }
};

// A state report's first eleven bytes in hex, checking the rest is zero.
std::string head(const std::string &line) {
  EXPECT_EQ(line.size(), 2 * kGamepadReportSize);
  EXPECT_EQ(line.substr(22), std::string(2 * kGamepadReportSize - 22, '0')) << line;
  return line.substr(0, 22);
}

class Gamepad : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto memory = std::make_unique<MemoryGamepad>(&reports);
    device = memory.get();
    gamepad_adopt(service.get(), std::move(memory));
  }

  std::vector<std::string> heads() {
    std::vector<std::string> out;
    for (const std::string &r : reports) out.push_back(head(r));
    reports.clear();
    return out;
  }

  std::vector<std::string> reports;
  MemoryGamepad *device = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(Gamepad, EachChangeIsOneReportOfTheSlotsWholeState) {
  Service *s = service.get();
  ASSERT_TRUE(gamepad_is_open(s));
  gamepad_set_button(kGamepadButtonSet, 3, 1, s);
  gamepad_set_button(kGamepadButtonSet, 4, 1, s);
  gamepad_set_axes(-127, 127, 1, s, 50);  // Y, X, number, service, Z
  gamepad_set_button(kGamepadButtonClear, 3, 1, s);
  gamepad_set_axis_x(-5, s, 2);
  gamepad_set_axis_y(6, s, 2);
  gamepad_set_button(kGamepadButtonSet, 16, 4, s);
  EXPECT_EQ(heads(), (Lines{
                         "4009010000000000000400",
                         "4009010000000000000c00",  // buttons 3 and 4
                         "400901007f810000000c00",  // X 127, Y -127; Z is not sent
                         "400901007f810000000800",
                         "40090200fb000000000000",
                         "40090200fb060000000000",
                         "4009040000000000000080",
                     }));
  EXPECT_EQ(gamepad_slot(s, 1)->z, 50);
}

TEST_F(Gamepad, OtherKindsSendTheSlotUnchanged) {
  gamepad_set_button(kGamepadButtonSet, 1, 3, service.get());
  gamepad_set_button(7, 1, 3, service.get());
  EXPECT_EQ(heads(), (Lines{"4009030000000000000100", "4009030000000000000100"}));
}

TEST_F(Gamepad, NumbersWithoutASlotAndButtonsOutOfRangeSendNothing) {
  Service *s = service.get();
  for (int32_t number : {0, 5, -1, 1000}) {
    gamepad_set_button(kGamepadButtonSet, 1, number, s);
    gamepad_set_axis_x(10, s, number);
    gamepad_set_axis_y(10, s, number);
    gamepad_set_axes(1, 1, number, s, 1);
    gamepad_clear_extra_axes(s, number);
    gamepad_slot_release(s, number);
    EXPECT_EQ(gamepad_slot(s, number), nullptr);
  }
  for (int button : {0, 17, -3}) gamepad_set_button(kGamepadButtonSet, button, 1, s);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Gamepad, AxesOutsideTheRangeAreHeldAtItsEnds) {
  // 128 in a signed byte would turn into -128, the opposite direction.
  gamepad_set_axis_x(128, service.get(), 1);
  gamepad_set_axis_y(-200, service.get(), 1);
  gamepad_set_axes(1000, -1000, 1, service.get(), 128);
  EXPECT_EQ(heads(), (Lines{"400901007f000000000000", "400901007f810000000000", "4009010081" "7f0000000000"}));
  EXPECT_EQ(gamepad_slot(service.get(), 1)->z, 127);
}

TEST_F(Gamepad, ClosingZeroesEverySlotInNumberOrder) {
  gamepad_set_button(kGamepadButtonSet, 2, 2, service.get());
  gamepad_set_axis_x(9, service.get(), 3);
  reports.clear();
  gamepad_close(service.get());
  EXPECT_EQ(heads(), (Lines{"4009010000000000000000", "4009020000000000000000", "4009030000000000000000",
                            "4009040000000000000000"}));
  EXPECT_FALSE(gamepad_is_open(service.get()));
  gamepad_set_button(kGamepadButtonSet, 2, 2, service.get());
  EXPECT_TRUE(reports.empty());
}

TEST_F(Gamepad, AFailedWriteIsSaidOnceAndTriedOnceMore) {
  device->refuse = 1;
  testing::internal::CaptureStderr();
  gamepad_set_button(kGamepadButtonSet, 1, 1, service.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed WriteFile 11\n");
  EXPECT_EQ(heads(), (Lines{"4009010000000000000100", "4009010000000000000100"}));

  device->refuse = 2;  // the retry fails too: dropped
  testing::internal::CaptureStderr();
  gamepad_set_button(kGamepadButtonSet, 2, 1, service.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed WriteFile 11\n");
  EXPECT_EQ(heads().size(), 2u);
  gamepad_set_button(kGamepadButtonSet, 3, 1, service.get());
  EXPECT_EQ(heads(), (Lines{"4009010000000000000700"}));

  device->refuse = 8;  // each zero report of the shutdown is tried twice, said once
  testing::internal::CaptureStderr();
  gamepad_close(service.get());
  std::string said;
  for (int i = 0; i < kGamepadSlots; ++i) said += "failed WriteFile 11\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
  EXPECT_EQ(heads().size(), 8u);
}

TEST_F(Gamepad, WithoutAGamepadNothingIsOpen) {
  gamepad_close(service.get());
  reports.clear();  // the four zero reports of the close
  EXPECT_FALSE(gamepad_is_open(service.get()));
  gamepad_set_axis_x(1, service.get(), 1);
  gamepad_slot_release(service.get(), 1);
  GamepadRumble r{1, 100, 10};
  gamepad_rumble(service.get(), r, 0);
  gamepad_close(service.get());  // twice is harmless
  EXPECT_TRUE(reports.empty());
}

// A paired phone with a binding profile.
class PhoneGamepad : public Gamepad {
 protected:
  void SetUp() override {
    Gamepad::SetUp();
    phone = &connect();
    send_json(*phone, hello("pad", 6, 1));
    dev = device_find(service.get(), phone->key);
    ASSERT_NE(dev, nullptr);
    pairing_complete(dev);
    receive(*phone);
    paired = reports;
    reports.clear();
  }

  void profile(const std::string &json) {
    command_post(service.get(), "config", dev->key, json);
    command_timer_tick(service.get());
    ASSERT_TRUE(dev->input.profile);
    receive(*phone);
  }

  void send_signed(const std::string &packet) { send_json(*phone, signed_envelope(packet, dev->session_key)); }

  // The vibrations the phone got, as "VIB duration". Other messages (the INFO
  // request a loop turn may bring) are not this test's business.
  std::vector<std::string> vibrations() {
    std::vector<std::string> out;
    for (auto &f : receive(*phone)) {
      if (!value_object_get(f.get(), "sig")) continue;
      ValueRef m = unwrap(f, dev->session_key);
      std::string line = op_of(m);
      if (line != "VIB") continue;
      if (Value *d = value_object_get(m.get(), "duration")) line += " " + std::to_string(value_get_integer(d));
      out.push_back(line);
    }
    return out;
  }

  PhoneEnd *phone = nullptr;
  DeviceConnection *dev = nullptr;
  std::vector<std::string> paired;  // the reports its pairing wrote
};

constexpr const char *kNativeProfile =
    R"({"native":{"type":"continuous","xaxis":{"use":"accelx","multiplier":1,"deadzone":0}},)"
    R"("keybindings":{"a":{"key":"space","native":0},"right":{"key":"right","native":129},)"
    R"("b":{"key":"b","native":9}}})";

TEST_F(PhoneGamepad, NativeBindingsPressGamepadButtonsAndNoKeys) {
  profile(kNativeProfile);
  ASSERT_EQ(dev->number, 1);
  auto recorder = std::make_unique<RecordingInputDevice>();
  RecordingInputDevice *keys = recorder.get();
  service->input->device = std::move(recorder);

  send_signed(R"({"op":"PAD","type":0,"seq":10,"tstamp":1,"value":["+a","+b"]})");
  send_signed(R"({"op":"PAD","type":0,"seq":11,"tstamp":1,"value":"+right"})");
  send_signed(R"({"op":"PAD","type":0,"seq":12,"tstamp":1,"value":"-a"})");
  send_signed(R"({"op":"PAD","type":0,"seq":13,"tstamp":1,"value":"right"})");  // no state: let go
  EXPECT_EQ(heads(), (Lines{"4009010000000000000100", "4009010000000000000102", "400901007f000000000102",
                            "400901007f000000000002", "4009010000000000000002"}));
  EXPECT_TRUE(keys->keys().empty());
}

TEST_F(PhoneGamepad, TiltReachesTheAxesInOneReport) {
  profile(kNativeProfile);
  // 4.9 m/s² is half of g: (0.5 - 0) × 127 = 63.5, cut to 63.
  send_signed(R"({"op":"MOT","type":0,"seq":10,"tstamp":1,"x":4.9,"y":1,"z":2})");
  send_signed(R"({"op":"MOT","type":0,"seq":11,"tstamp":1,"x":-19.6,"y":1,"z":2})");
  EXPECT_EQ(heads(), (Lines{"400901003f000000000000", "4009010081000000000000"}));
}

TEST_F(PhoneGamepad, APhoneThatLeavesFreesItsSlotAndSaysSo) {
  profile(kNativeProfile);
  send_signed(R"({"op":"PAD","type":0,"seq":10,"tstamp":1,"value":"+a"})");
  reports.clear();
  device_destroy(dev);
  std::vector<std::string> all = reports;
  ASSERT_EQ(all.size(), 19u);  // sixteen buttons, the axes, the extra axes, the release
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(head(all[i]), "4009010000000000000000") << i;
  EXPECT_EQ(head(all[18]), "400a010000000000000000");
  reports.clear();
  // A controller that never used the gamepad leaves without a release report.
  PhoneEnd &other = connect("10.0.0.6", 50001);
  send_json(other, hello("quiet", 6, 1));
  DeviceConnection *quiet = device_find(service.get(), other.key);
  ASSERT_NE(quiet, nullptr);
  device_destroy(quiet);
  EXPECT_TRUE(reports.empty());
}

TEST_F(PhoneGamepad, ItsPadExistsFromPairingToLeaving) {
  // Games that look for controllers only when they start must find the pad before
  // the phone has pressed anything: the pairing itself makes it.
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(head(paired[0]), "400b010000000000000000");
  device_destroy(dev);
  EXPECT_EQ(heads(), (Lines{"400a010000000000000000"}));
}

TEST_F(PhoneGamepad, ASecondPushWithoutNativeLetsGoOfWhatThePadHeld) {
  profile(kNativeProfile);
  send_signed(R"({"op":"MOT","type":0,"seq":10,"tstamp":1,"x":4.9,"y":0,"z":0})");
  send_signed(R"({"op":"PAD","type":0,"seq":11,"tstamp":1,"value":"+a"})");
  EXPECT_EQ(heads(), (Lines{"400901003f000000000000", "400901003f000000000100"}));
  // The phone starts another game whose profile has no "native": the stick and
  // the button must not stay held on the pad.
  game_command(service.get(), dev, "other", "none", "", nullptr);
  profile(R"({"keybindings":{"a":{"key":"space"}}})");
  std::vector<std::string> after = heads();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "4009010000000000000000");
  EXPECT_EQ(gamepad_slot(service.get(), 1)->buttons, 0);
  EXPECT_EQ(gamepad_slot(service.get(), 1)->x, 0);
}

TEST_F(PhoneGamepad, RumbleVibratesThePhoneCappedAndRateLimited) {
  Service *s = service.get();
  gamepad_rumble(s, GamepadRumble{1, 300, 200}, 1000);
  gamepad_rumble(s, GamepadRumble{1, 300, 200}, 1000 + kRumbleGapMs - 1);  // too soon
  gamepad_rumble(s, GamepadRumble{1, 60000, 200}, 1000 + kRumbleGapMs);   // capped
  gamepad_rumble(s, GamepadRumble{2, 300, 200}, 5000);                    // nobody has slot 2
  gamepad_rumble(s, GamepadRumble{5, 300, 200}, 5000);                    // no such slot
  EXPECT_EQ(vibrations(), (Lines{"VIB 300", "VIB " + std::to_string(kRumbleMaxMs)}));
}

TEST_F(PhoneGamepad, RumbleFromTheDeviceIsReadOnTheLoop) {
  int out[2], in[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_NONBLOCK | O_CLOEXEC), 0);
  gamepad_adopt(service.get(), hid_gamepad_on_fds(out[1], in[0]));
  RumbleReportBytes r;
  gamepad_rumble_encode(GamepadRumble{1, 450, 99}, &r);
  ASSERT_EQ(write(in[1], r.data(), r.size()), static_cast<ssize_t>(r.size()));
  const uint8_t junk[kRumbleReportSize] = {0x41, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(write(in[1], junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  run_loop_once();
  EXPECT_EQ(vibrations(), (Lines{"VIB 450"}));
  // The source ending stops the watcher instead of spinning on it.
  close(in[1]);
  testing::internal::CaptureStderr();
  run_loop_once();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gamepad: the hid device stopped sending rumble\n");
  EXPECT_FALSE(service->input->gamepad->watching);
  gamepad_close(service.get());
  close(out[0]);
}

}  // namespace
