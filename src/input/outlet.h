// What the input translation asks of the rest of the desktop: the controllers, the
// messages to a phone, the tray's notices, the events for games, the usage reports
// and the virtual gamepad. The layers above implement it (the link's outlet), so the
// translation reaches them without including them; tests put a recorder in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct Controller;
struct GamepadSlot;
struct Service;

class InputOutlet {
 public:
  virtual ~InputOutlet() = default;

  // The listed controller with this number, or nullptr.
  virtual Controller *controller(int32_t number) = 0;
  // Every listed controller, in the order they joined.
  virtual void each_controller(const std::function<void(Controller &)> &visit) = 0;

  virtual void notify(const std::string &text, const std::string &tag, const std::string &argument) = 0;

  // Messages to the phone. pad_set is false when the pad type is empty.
  virtual bool pad_set(Controller &controller, std::string_view pad_type, const char *options,
                       const char *game) = 0;
  virtual void send_tilt(Controller &controller, bool on) = 0;
  virtual void send_accelerometer(Controller &controller, bool on) = 0;
  virtual void send_orientation(Controller &controller, bool on) = 0;
  virtual void send_vibrate(Controller &controller, int32_t milliseconds) = 0;

  // Events for the games on the game API, by controller number.
  virtual void game_padstatus(int32_t cid, std::string_view control, std::string_view state) = 0;
  virtual void game_background(int32_t cid) = 0;
  virtual void game_paddismiss(int32_t cid) = 0;
  virtual void game_accelerometer(int32_t cid, float x, float y, float z) = 0;

  // The controller whose game is active (0 for none), and the release of that game
  // when the controller numbered number owns it; the games keep the active game.
  virtual int32_t active_game_controller() = 0;
  virtual void release_active_game(int32_t number) = 0;

  // Usage reports.
  virtual void report_pad_count(Controller &controller, std::string_view detail) = 0;
  virtual void report_start_game(Controller &controller, std::string_view name, std::string_view guid,
                                 std::string_view url) = 0;

  // The virtual gamepad's slots, by controller number (see input/gamepad.h).
  virtual bool gamepad_is_open() = 0;
  virtual const GamepadSlot *gamepad_slot(int32_t number) = 0;
  virtual void gamepad_set_button(int kind, int button, int32_t number) = 0;
  virtual void gamepad_set_axis_x(int value, int32_t number) = 0;
  virtual void gamepad_set_axis_y(int value, int32_t number) = 0;
  virtual void gamepad_set_axes(int y, int x, int32_t number, int z) = 0;
  virtual void gamepad_slot_release(int32_t number) = 0;
  virtual void gamepad_clear_extra_axes(int32_t number) = 0;
};

// The service's outlet; one that does nothing while none is set (a service being
// built or torn down).
InputOutlet &input_outlet(Service *service);
