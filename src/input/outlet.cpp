/*
 * Gives input code an InputOutlet to call whether or not the service has one. input_outlet returns
 * the service's outlet when the service, its input and the outlet all exist; otherwise it returns
 * one do-nothing outlet shared by every caller. The quiet outlet answers lookups with nullptr,
 * tests with false and the active game with 0, so callers take their "nothing there" paths without
 * checking for a missing outlet.
 */
#include "input/outlet.h"

#include "core/service.h"
#include "input/input_state.h"

namespace {

// Stands in while the service has no outlet: nothing is found and nothing is sent.
class QuietOutlet final : public InputOutlet {
 public:
  Controller *controller(int32_t) override { return nullptr; }
  void each_controller(const std::function<void(Controller &)> &) override {}
  void notify(const std::string &, const std::string &, const std::string &) override {}
  bool pad_set(Controller &, std::string_view, const char *, const char *) override { return false; }
  void send_tilt(Controller &, bool) override {}
  void send_accelerometer(Controller &, bool) override {}
  void send_orientation(Controller &, bool) override {}
  void send_vibrate(Controller &, int32_t) override {}
  void game_padstatus(int32_t, std::string_view, std::string_view) override {}
  void game_background(int32_t) override {}
  void game_paddismiss(int32_t) override {}
  void game_accelerometer(int32_t, float, float, float) override {}
  int32_t active_game_controller() override { return 0; }
  void release_active_game(int32_t) override {}
  void report_pad_count(Controller &, std::string_view) override {}
  void report_start_game(Controller &, std::string_view, std::string_view, std::string_view) override {}
  // False here makes the motion and tilt code skip the gamepad, as if it were closed.
  bool gamepad_is_open() override { return false; }
  const GamepadSlot *gamepad_slot(int32_t) override { return nullptr; }
  void gamepad_set_button(int, int, int32_t) override {}
  void gamepad_set_axis_x(int, int32_t) override {}
  void gamepad_set_axis_y(int, int32_t) override {}
  void gamepad_set_axes(int, int, int32_t, int) override {}
  void gamepad_slot_release(int32_t) override {}
  void gamepad_clear_extra_axes(int32_t) override {}
};

}  // namespace

InputOutlet &input_outlet(Service *service) {
  // Built once on first use and kept for the program's life, so the returned reference stays
  // valid.
  static QuietOutlet quiet;
  if (service && service->input && service->input->outlet) return *service->input->outlet;
  return quiet;
}
