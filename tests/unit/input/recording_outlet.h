// The outlet unit_input gives the input translation: it records every call as one
// line, keeps a list of controllers the tests add, and has one gamepad slot that
// tests can open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "input/controller.h"
#include "input/outlet.h"
#include "platform/gamepad_report.h"

class RecordingOutlet final : public InputOutlet {
 public:
  // One line per call, in order, e.g. "padstatus 1 fire pressed".
  std::vector<std::string> calls;
  bool gamepad_open = false;
  // The one slot the fake gamepad keeps (buttons and axes as last set).
  GamepadSlot slot{};
  // The controllers, in the order the tests added them.
  std::vector<std::unique_ptr<Controller>> controllers;
  // The active game as the games would keep it: its controller (0 for none) and id.
  int32_t active_controller = 0;
  std::string active_game;

  // The calls whose line starts with prefix.
  std::vector<std::string> starting(const std::string &prefix) const;

  Controller *controller(int32_t number) override;
  void each_controller(const std::function<void(Controller &)> &visit) override;
  void notify(const std::string &text, const std::string &tag, const std::string &argument) override;
  bool pad_set(Controller &c, std::string_view pad_type, const char *options, const char *game) override;
  void send_tilt(Controller &c, bool on) override;
  void send_accelerometer(Controller &c, bool on) override;
  void send_orientation(Controller &c, bool on) override;
  void send_vibrate(Controller &c, int32_t milliseconds) override;
  void game_padstatus(int32_t cid, std::string_view control, std::string_view state) override;
  void game_background(int32_t cid) override;
  void game_paddismiss(int32_t cid) override;
  void game_accelerometer(int32_t cid, float x, float y, float z) override;
  int32_t active_game_controller() override { return active_controller; }
  void release_active_game(int32_t number) override {
    if (active_controller != number) return;
    active_controller = 0;
    active_game.clear();
  }
  void report_pad_count(Controller &c, std::string_view detail) override;
  void report_start_game(Controller &c, std::string_view name, std::string_view guid,
                         std::string_view url) override;
  bool gamepad_is_open() override { return gamepad_open; }
  const GamepadSlot *gamepad_slot(int32_t number) override;
  void gamepad_set_button(int kind, int button, int32_t number) override;
  void gamepad_set_axis_x(int value, int32_t number) override;
  void gamepad_set_axis_y(int value, int32_t number) override;
  void gamepad_set_axes(int y, int x, int32_t number, int z) override;
  void gamepad_slot_release(int32_t number) override;
  void gamepad_clear_extra_axes(int32_t number) override;

 private:
  void record(const std::string &line) { calls.push_back(line); }
};
