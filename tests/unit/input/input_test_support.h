// A Service and controllers built by hand around a recording input device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/desktop_state.h"
#include "core/service.h"
#include "input/fakes.h"
#include "input/keys.h"
#include "link/device.h"
#include "platform/recording_input.h"
#include "value/json.h"

// The tick count the recorder reports, so key time stamps are exact.
inline constexpr uint32_t kTick = 1000;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes().reset();
    service = std::make_unique<Service>();
    auto recording = std::make_unique<RecordingInputDevice>();
    recorder = recording.get();
    recorder->tick = kTick;
    service->input = std::move(recording);
    service->devices = make_part<DeviceTable>();
    service->held_keys = make_part<HeldKeyTable>();
    service->state = std::make_unique<DesktopState>();
  }

  // A paired stream controller in the device table.
  DeviceConnection *add_device(int32_t number, int32_t protocol = 5, const std::string &app = "corvane") {
    auto d = std::make_unique<DeviceConnection>();
    d->number = number;
    d->protocol = protocol;
    d->app_name = app;
    d->key = "10.0.0." + std::to_string(number) + ":20675";
    d->service = service.get();
    DeviceConnection *raw = d.get();
    service->devices->by_key[raw->key] = raw;
    service->devices->order.push_back(std::move(d));
    return raw;
  }

  // Parses text into the device's profile; the test fails when it does not decode.
  void set_profile(DeviceConnection *device, const std::string &text) {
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
};

using Lines = std::vector<std::string>;
