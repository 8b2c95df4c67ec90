// Keys a controller holds are let go when its binding profile is replaced or
// dropped: by a game setting the pad, or by a cached profile loaded again.
#include <gtest/gtest.h>

#include <fstream>

#include "game_command_test_support.h"
#include "input/input.h"
#include "input/input_state.h"
#include "input/keys.h"
#include "link/outbound.h"
#include "platform/recording_input.h"

namespace {

constexpr const char *kGameUrl = "https://games.example.invalid/space";

class HeldInputTest : public GameCommandTest {
 protected:
  void SetUp() override {
    GameCommandTest::SetUp();
    if (HasFatalFailure()) return;
    auto recording = std::make_unique<RecordingInputDevice>();
    recorder = recording.get();
    service->input->device = std::move(recording);
  }

  // Key-up events recorded so far, as virtual-key codes.
  std::vector<uint16_t> released() const {
    std::vector<uint16_t> out;
    for (const KeyEvent &e : recorder->keys())
      if (e.flags & KEYEVENT_KEYUP) out.push_back(e.vk);
    return out;
  }

  // A hoverdeck controller holding "x" through its cached profile for "space".
  DeviceConnection *holding_x() {
    DeviceConnection *d = phone("phone-1");
    if (!d) return nullptr;
    d->app_name = "hoverdeck";
    write_cache(R"({"keybindings":{"a":{"key":"x"}}})");
    push(d, "space", "URL", kGameUrl);
    EXPECT_EQ(input_apply(d, service.get(), "a", 1, "pressed"), 1);
    EXPECT_EQ(service->input->held_keys->size(), 1u);
    recorder->clear();
    return d;
  }

  void write_cache(const std::string &line) {
    std::filesystem::create_directories(service->settings.data_dir);
    std::ofstream(service->settings.data_dir + "/cache.space", std::ios::trunc) << line << "\n";
  }

  // Nothing is held any more and the fast timer repeats nothing.
  void expect_nothing_held() {
    EXPECT_TRUE(service->input->held_keys->empty());
    recorder->clear();
    key_repeat_held(service.get());
    EXPECT_TRUE(recorder->keys().empty());
  }

  RecordingInputDevice *recorder = nullptr;
};

TEST_F(HeldInputTest, ACachedProfileLoadedAgainLetsGoOfTheOldKeys) {
  DeviceConnection *d = holding_x();
  ASSERT_NE(d, nullptr);
  write_cache(R"({"keybindings":{"a":{"key":"y"}}})");
  push(d, "space", "URL", kGameUrl);
  EXPECT_EQ(released(), (std::vector<uint16_t>{'X'}));
  expect_nothing_held();
  // The new table works as before.
  EXPECT_EQ(input_apply(d, service.get(), "a", 2, "pressed"), 1);
  ASSERT_EQ(service->input->held_keys->size(), 1u);
  EXPECT_EQ(service->input->held_keys->keys[0].code & 0xFF, 'Y');
}

TEST_F(HeldInputTest, AGamesPadLetsGoOfTheKeysOfTheProfile) {
  DeviceConnection *d = holding_x();
  ASSERT_NE(d, nullptr);
  pad_set(d, "race", "stateevents", "space");
  EXPECT_TRUE(d->has_flag(DEVICE_PAD_BY_GAME));
  EXPECT_EQ(released(), (std::vector<uint16_t>{'X'}));
  expect_nothing_held();
}

TEST_F(HeldInputTest, ALostInputDeviceLetsGoOfEverythingAndAsksToQuit) {
  DeviceConnection *d = holding_x();
  ASSERT_NE(d, nullptr);
  service->state->window_take();
  fast_timer_tick(service.get());
  EXPECT_TRUE(service->state->window_take().empty());  // nothing is lost yet

  recorder->gone = true;
  fast_timer_tick(service.get());
  EXPECT_TRUE(service->input->held_keys->empty());
  EXPECT_TRUE(d->input.targets.empty());
  std::vector<WindowCommand> posted = service->state->window_take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_QUIT);
  // The lost device is let go of; input goes nowhere until the desktop has quit.
  EXPECT_STREQ(service->input->device->name(), "none");
  recorder = nullptr;
  EXPECT_EQ(input_apply(d, service.get(), "a", 2, "pressed"), 1);
  fast_timer_tick(service.get());
  EXPECT_TRUE(service->state->window_take().empty());
}

}  // namespace
