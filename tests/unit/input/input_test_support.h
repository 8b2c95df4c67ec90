// A Service and controllers built by hand around a recording input device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/desktop_state.h"
#include "core/service.h"
#include "input/recording_outlet.h"
#include "input/input_state.h"
#include "input/keys.h"
#include "input/controller.h"
#include "platform/recording_input.h"
#include "value/json.h"

// The tick count the recorder reports, so key time stamps are exact.
inline constexpr uint32_t kTick = 1000;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<Service>();
    service->input = make_part<Input>();
    auto recording_outlet = std::make_unique<RecordingOutlet>();
    outlet_ = recording_outlet.get();
    service->input->outlet = part_own<InputOutlet>(std::move(recording_outlet));
    auto recording = std::make_unique<RecordingInputDevice>();
    recorder = recording.get();
    recorder->tick = kTick;
    service->input->device = std::move(recording);
    service->input->held_keys = make_part<HeldKeyTable>();
    service->state = std::make_unique<DesktopState>();
  }

  // What the translation asked of the rest of the desktop.
  RecordingOutlet &outlet() { return *outlet_; }

  // A paired stream controller, listed.
  Controller *add_device(int32_t number, int32_t protocol = 5, const std::string &app = "corvane") {
    auto d = std::make_unique<Controller>();
    d->number = number;
    d->protocol = protocol;
    d->abilities = protocol_abilities(protocol);
    d->app_name = app;
    d->key = "10.0.0." + std::to_string(number) + ":20675";
    d->service = service.get();
    Controller *raw = d.get();
    outlet_->controllers.push_back(std::move(d));
    return raw;
  }

  // Parses text into the device's profile; the test fails when it does not decode.
  void set_profile(Controller *device, const std::string &text) {
    Value *v = nullptr;
    ASSERT_EQ(json_parse(text.data(), text.size(), &v), VALUE_OK) << text;
    device->input.profile.reset(v);
  }

  // Recorded key events as "vk scan down|up time", all numbers decimal.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const KeyEvent &e : recorder->keys())
      out.push_back(std::to_string(e.vk) + " " + std::to_string(e.scan) +
                    ((e.flags & KEYEVENT_KEYUP) ? " up " : " down ") + std::to_string(e.time));
    return out;
  }

  // Recorded mouse events as "flags dx dy", flags in hex.
  std::vector<std::string> mice() const {
    std::vector<std::string> out;
    for (const MouseEvent &e : recorder->mice()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%#x %d %d", e.flags, e.dx, e.dy);
      out.push_back(buf);
    }
    return out;
  }

  std::unique_ptr<Service> service;
  RecordingInputDevice *recorder = nullptr;
  RecordingOutlet *outlet_ = nullptr;
};

using Lines = std::vector<std::string>;
