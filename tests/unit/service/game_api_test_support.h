// Shared set-up of the game API tests: an in-process service with a private loop,
// controllers in its table, and a recorder standing in for the link and analytics.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch_service.h"
#include "service/service.h"
#include "games/game_api.h"
#include "games/outlet.h"
#include "link/datagram.h"
#include "link/device.h"

namespace game_api_test {

// Every call the game commands made, one line each.
inline std::vector<std::string> &calls_log() {
  // One log for the whole test process: the recording outlet appends to it and
  // `ServiceFixture::SetUp` clears it, so each test sees only its own calls.
  static std::vector<std::string> log;
  return log;
}

// Recorded lines name a controller by its `number` in decimal, so tests can match lines against
// numbers from `device_assign_number`.
inline std::string id_of(Controller *d) { return std::to_string(d->number); }

// Stands in for the link and the reports: each call becomes one line of calls_log().
class RecordingGameOutlet final : public GameOutlet {
 public:
  // A null `options` or `game` is written as "-", so the line keeps the same number of fields.
  // Returning true makes the caller carry on as if the pad was accepted.
  bool pad_set(Controller &d, std::string_view pad, const char *options, const char *game) override {
    calls_log().push_back("pad_set " + id_of(&d) + " " + std::string(pad) + " " +
                          (options ? options : "-") + " " + (game ? game : "-"));
    return true;
  }
  void send_vibrate(Controller &d, int32_t n) override {
    calls_log().push_back("vibrate " + id_of(&d) + " " + std::to_string(n));
  }
  void send_beep(Controller &d, int32_t n) override {
    calls_log().push_back("beep " + id_of(&d) + " " + std::to_string(n));
  }
  void send_tilt(Controller &d, bool on) override {
    calls_log().push_back("tilt " + id_of(&d) + (on ? " on" : " off"));
  }
  void send_accelerometer(Controller &d, bool on) override {
    calls_log().push_back("accelerometer " + id_of(&d) + (on ? " on" : " off"));
  }
  void send_orientation(Controller &d, bool on) override {
    calls_log().push_back("orientation " + id_of(&d) + (on ? " on" : " off"));
  }
  void send_speak(Controller &d, std::string_view text) override {
    calls_log().push_back("speak " + id_of(&d) + " " + std::string(text));
  }
  void send_keyboard(Controller &d, const char *restriction) override {
    calls_log().push_back("keyboard " + id_of(&d) + " " + (restriction ? restriction : "-"));
  }
  void send_dialog(Controller &d, std::string_view title, std::string_view body,
                   std::string_view key) override {
    calls_log().push_back("dialog " + id_of(&d) + " " + std::string(title) + "/" +
                          std::string(body) + "/" + std::string(key));
  }
  // A connect line carries the game, identifier and url, in that order.
  void report_consumer_connect(ConsumerState &s) override {
    calls_log().push_back("report_connect " + s.game + " " + s.identifier + " " + s.url);
  }
  void report_consumer_pad(ConsumerState &s, std::string_view pad) override {
    calls_log().push_back("report_pad " + s.game + " " + std::string(pad));
  }
  // `std::to_string` on a double gives six decimals, so a score of 12.5 is recorded as "score
  // <game> <id> 12.500000".
  void save_score(ConsumerState &s, Controller &d, double v) override {
    calls_log().push_back("score " + s.game + " " + id_of(&d) + " " + std::to_string(v));
  }
  void save_achievement(ConsumerState &s, Controller &d, std::string_view v) override {
    calls_log().push_back("achievement " + s.game + " " + id_of(&d) + " " + std::string(v));
  }
};

// A service with no sockets but the game API's, on a private loop.
class ServiceFixture : public ::testing::Test {
 protected:
  // The service runs headless with no input. Its launcher records launches to a file under the
  // scratch folder instead of starting programs. A failed start ends the test through
  // `ASSERT_TRUE`.
  void SetUp() override {
    Settings settings;
    settings.headless = true;
    settings.input = "none";
    settings.launch = "record:" + scratch_.dir + "/launches";
    settings.game_api_port = 0;
    ASSERT_TRUE(scratch_.start(settings));
    dir_ = scratch_.dir;
    // Cleared after the service has started, so anything logged while it started is dropped.
    calls_log().clear();
  }

  void TearDown() override {
    scratch_.stop();
  }

  Service *service() { return service_.get(); }

  // A listed controller with the next free number.
  DeviceConnection *add_controller(int32_t protocol, uint32_t flags = DEVICE_PAD_SHOWN,
                                   const char *app = "corvane") {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each added controller gets its own loopback peer. The first uses port 40000 and the second
    // 40001, and the count restarts with every test's fresh fixture.
    peer.sin_port = htons(static_cast<uint16_t>(40000 + next_port_++));
    DeviceConnection *d = datagram_record_create(service(), peer);
    d->protocol = protocol;
    // Abilities are derived from the protocol, so they always match it.
    d->abilities = protocol_abilities(protocol);
    d->flags = flags;
    d->app_name = app;
    d->link_state = LINK_PAIRED;
    // The number is assigned before the record is inserted into the service's table.
    device_assign_number(service(), d);
    device_insert(service(), d);
    return d;
  }

  ScratchService scratch_;
  // This reference binds to the scratch service's member. It must come after `scratch_` in
  // declaration order.
  std::unique_ptr<Service> &service_ = scratch_.service;
  std::string dir_;
  int next_port_ = 0;
};

}  // namespace game_api_test
