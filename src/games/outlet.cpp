#include "games/outlet.h"

#include "core/service.h"
#include "games/game_api.h"
#include "games/games.h"
#include "input/controller.h"
#include "web/analytics.h"

namespace {

ReportGame game_of(const ConsumerState &state) { return {state.identifier, state.url, state.game}; }

// Stands in while the service has no outlet: no phone is told anything.
class QuietGameOutlet final : public GameOutlet {
 public:
  bool pad_set(Controller &, std::string_view pad_type, const char *, const char *) override {
    return !pad_type.empty();
  }
  void send_vibrate(Controller &, int32_t) override {}
  void send_beep(Controller &, int32_t) override {}
  void send_tilt(Controller &, bool) override {}
  void send_accelerometer(Controller &, bool) override {}
  void send_orientation(Controller &, bool) override {}
  void send_speak(Controller &, std::string_view) override {}
  void send_keyboard(Controller &, const char *) override {}
  void send_dialog(Controller &, std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace

void GameOutlet::report_consumer_connect(ConsumerState &state) {
  ::report_consumer_connect(state.owner, game_of(state));
}

void GameOutlet::report_consumer_pad(ConsumerState &state, std::string_view pad) {
  ::report_consumer_pad(state.owner, game_of(state), pad);
}

void GameOutlet::save_score(ConsumerState &state, Controller &controller, double value) {
  ::save_score(state.owner, controller_report(controller), game_of(state), value);
}

void GameOutlet::save_achievement(ConsumerState &state, Controller &controller, std::string_view value) {
  ::save_achievement(state.owner, controller_report(controller), game_of(state), value);
}

GameOutlet &game_outlet(Service *service) {
  static QuietGameOutlet quiet;
  if (service && service->games && service->games->outlet) return *service->games->outlet;
  return quiet;
}
