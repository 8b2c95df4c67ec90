// What the game commands ask of the rest of the desktop: messages to a phone, usage
// reports and saves. The link implements it (its game outlet) and the service hands
// it in, so the games reach the link without including it; tests put a recorder in
// its place. The reports and saves go through web here, for every implementation
// that does not replace them.
#pragma once

#include <cstdint>
#include <string_view>

struct Controller;
struct ConsumerState;
struct Service;

class GameOutlet {
 public:
  virtual ~GameOutlet() = default;

  // Messages to the phone. pad_set is false when the pad type is empty.
  virtual bool pad_set(Controller &controller, std::string_view pad_type, const char *options,
                       const char *game) = 0;
  virtual void send_vibrate(Controller &controller, int32_t milliseconds) = 0;
  virtual void send_beep(Controller &controller, int32_t milliseconds) = 0;
  virtual void send_tilt(Controller &controller, bool on) = 0;
  virtual void send_accelerometer(Controller &controller, bool on) = 0;
  virtual void send_orientation(Controller &controller, bool on) = 0;
  virtual void send_speak(Controller &controller, std::string_view text) = 0;
  // restriction: nullptr for none.
  virtual void send_keyboard(Controller &controller, const char *restriction) = 0;
  virtual void send_dialog(Controller &controller, std::string_view title, std::string_view body,
                           std::string_view key) = 0;

  // Usage reports and saves for the game behind state (its owner is the service).
  virtual void report_consumer_connect(ConsumerState &state);
  virtual void report_consumer_pad(ConsumerState &state, std::string_view pad);
  virtual void save_score(ConsumerState &state, Controller &controller, double value);
  virtual void save_achievement(ConsumerState &state, Controller &controller, std::string_view value);
};

// Tells phones nothing; reports and saves as the base class does. It stands in while
// the service has no outlet.
class QuietGameOutlet : public GameOutlet {
 public:
  bool pad_set(Controller &, std::string_view pad_type, const char *, const char *) override;
  void send_vibrate(Controller &, int32_t) override;
  void send_beep(Controller &, int32_t) override;
  void send_tilt(Controller &, bool) override;
  void send_accelerometer(Controller &, bool) override;
  void send_orientation(Controller &, bool) override;
  void send_speak(Controller &, std::string_view) override;
  void send_keyboard(Controller &, const char *) override;
  void send_dialog(Controller &, std::string_view, std::string_view, std::string_view) override;
};

// The service's game outlet; while none is set, one that sends nothing to phones and
// reports and saves as the base class does.
GameOutlet &game_outlet(Service *service);
