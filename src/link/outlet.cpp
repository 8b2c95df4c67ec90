/*
 * Connects the input translation and the game commands to the link through two adapters.
 * LinkOutlet keeps the Service it was made with and forwards each call to the link's free
 * functions: controller lookup, messages, game events, reports and the virtual gamepad. It turns a
 * Controller back into its connection with connection_of. LinkGameOutlet holds no state and
 * forwards only the messages a game sends to a phone. Each create function hands its adapter to
 * the caller as an owned Part.
 */
#include "link/outlet.h"

#include "core/desktop_state.h"
#include "core/service.h"
#include "games/game_events.h"
#include "games/games.h"
#include "input/gamepad.h"
#include "link/device.h"
#include "link/link.h"
#include "link/outbound.h"
#include "web/analytics.h"

namespace {

class LinkOutlet final : public InputOutlet {
 public:
  explicit LinkOutlet(Service *service) : service_(service) {}

  // Returns whatever device_find_by_number finds for the number.
  Controller *controller(int32_t number) override { return device_find_by_number(service_, number); }
  // Visits only the listed controllers, in table order, and skips the unlisted ones. It visits
  // none when the service has no link.
  void each_controller(const std::function<void(Controller &)> &visit) override {
    if (!service_->link) return;
    for (auto &d : service_->link->devices.order) visit(*d);
  }

  // The global qualifier is needed because an unqualified notify here names this member and would
  // call itself. The same holds for each forwarding method below.
  void notify(const std::string &text, const std::string &tag, const std::string &argument) override {
    ::notify(service_, text, tag, argument);
  }

  bool pad_set(Controller &c, std::string_view pad_type, const char *options, const char *game) override {
    return ::pad_set(connection_of(&c), pad_type, options, game);
  }
  void send_tilt(Controller &c, bool on) override { ::send_tilt(connection_of(&c), on); }
  void send_accelerometer(Controller &c, bool on) override { ::send_accelerometer(connection_of(&c), on); }
  void send_orientation(Controller &c, bool on) override { ::send_orientation(connection_of(&c), on); }
  void send_vibrate(Controller &c, int32_t milliseconds) override {
    ::send_vibrate(connection_of(&c), milliseconds);
  }

  void game_padstatus(int32_t cid, std::string_view control, std::string_view state) override {
    game_event_padstatus(service_, cid, control, state);
  }
  void game_background(int32_t cid) override { game_event_background(service_, cid); }
  void game_paddismiss(int32_t cid) override { game_event_paddismiss(service_, cid); }
  void game_accelerometer(int32_t cid, float x, float y, float z) override {
    game_event_accelerometer(service_, cid, x, y, z);
  }

  int32_t active_game_controller() override { return games_active_controller(service_); }
  void release_active_game(int32_t number) override { games_release_active(service_, number); }

  // Pairs the controller's general report record with its pad record; pad_set passes "options" as
  // the detail.
  void report_pad_count(Controller &c, std::string_view detail) override {
    ::report_pad_count(service_, controller_report(c), controller_pad_report(c), detail);
  }
  void report_start_game(Controller &c, std::string_view name, std::string_view guid,
                         std::string_view url) override {
    ::report_start_game(service_, controller_report(c), name, guid, url);
  }

  bool gamepad_is_open() override { return ::gamepad_is_open(service_); }
  const GamepadSlot *gamepad_slot(int32_t number) override { return ::gamepad_slot(service_, number); }
  // The interface's argument order is kept, and the Service goes where each gamepad function takes
  // it: third here, fourth in gamepad_set_axes.
  void gamepad_set_button(int kind, int button, int32_t number) override {
    ::gamepad_set_button(kind, button, number, service_);
  }
  void gamepad_set_axis_x(int value, int32_t number) override { ::gamepad_set_axis_x(value, service_, number); }
  void gamepad_set_axis_y(int value, int32_t number) override { ::gamepad_set_axis_y(value, service_, number); }
  void gamepad_set_axes(int y, int x, int32_t number, int z) override {
    ::gamepad_set_axes(y, x, number, service_, z);
  }
  void gamepad_slot_release(int32_t number) override { ::gamepad_slot_release(service_, number); }
  void gamepad_clear_extra_axes(int32_t number) override { ::gamepad_clear_extra_axes(service_, number); }

 private:
  // Borrowed, not owned. Every call goes through it, so the Service must outlive this outlet.
  Service *service_;
};

// The game commands' messages to a phone; the reports and saves are the base class's.
class LinkGameOutlet final : public GameOutlet {
 public:
  // Each method passes the Controller through connection_of and reaches the same free functions as
  // LinkOutlet, with beep, speak, keyboard and dialog added.
  bool pad_set(Controller &c, std::string_view pad_type, const char *options, const char *game) override {
    return ::pad_set(connection_of(&c), pad_type, options, game);
  }
  void send_vibrate(Controller &c, int32_t milliseconds) override {
    ::send_vibrate(connection_of(&c), milliseconds);
  }
  void send_beep(Controller &c, int32_t milliseconds) override { ::send_beep(connection_of(&c), milliseconds); }
  void send_tilt(Controller &c, bool on) override { ::send_tilt(connection_of(&c), on); }
  void send_accelerometer(Controller &c, bool on) override { ::send_accelerometer(connection_of(&c), on); }
  void send_orientation(Controller &c, bool on) override { ::send_orientation(connection_of(&c), on); }
  void send_speak(Controller &c, std::string_view text) override { ::send_speak(connection_of(&c), text); }
  void send_keyboard(Controller &c, const char *restriction) override {
    ::send_keyboard(connection_of(&c), restriction);
  }
  void send_dialog(Controller &c, std::string_view title, std::string_view body, std::string_view key) override {
    ::send_dialog(connection_of(&c), title, body, key);
  }
};

}  // namespace

Part<InputOutlet> link_outlet_create(Service *service) {
  // part_own takes the adapter, and the returned Part owns it from then on.
  return part_own<InputOutlet>(std::make_unique<LinkOutlet>(service));
}

Part<GameOutlet> link_game_outlet_create() {
  // Needs no Service, because each method works from the controller it is given.
  return part_own<GameOutlet>(std::make_unique<LinkGameOutlet>());
}
