/*
 * Implements the base-class reports and saves by handing the state's owner and a ReportGame built
 * from its identifier, url and game to the web analytics functions, adding the controller's report
 * for saves. The quiet outlet drops every phone message and accepts any non-empty pad type.
 * game_outlet returns the service's outlet, or a shared quiet one when the service, its games or
 * its outlet is missing.
 */
#include "games/outlet.h"

#include "core/service.h"
#include "games/game_api.h"
#include "games/games.h"
#include "input/controller.h"
#include "web/analytics.h"

namespace {

ReportGame game_of(const ConsumerState &state) { return {state.identifier, state.url, state.game}; }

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

bool QuietGameOutlet::pad_set(Controller &, std::string_view pad_type, const char *, const char *) {
  // Reports success for any non-empty type even though nothing reaches a phone.
  return !pad_type.empty();
}
void QuietGameOutlet::send_vibrate(Controller &, int32_t) {}
void QuietGameOutlet::send_beep(Controller &, int32_t) {}
void QuietGameOutlet::send_tilt(Controller &, bool) {}
void QuietGameOutlet::send_accelerometer(Controller &, bool) {}
void QuietGameOutlet::send_orientation(Controller &, bool) {}
void QuietGameOutlet::send_speak(Controller &, std::string_view) {}
void QuietGameOutlet::send_keyboard(Controller &, const char *) {}
void QuietGameOutlet::send_dialog(Controller &, std::string_view, std::string_view, std::string_view) {}

GameOutlet &game_outlet(Service *service) {
  // One static instance shared by every caller, so the returned reference never dangles.
  static QuietGameOutlet quiet;
  if (service && service->games && service->games->outlet) return *service->games->outlet;
  return quiet;
}
