/*
 * Makes the games' state and keeps its active-game record: the set and clear functions write the
 * private fields as friends, the readers give 0 or an empty string when there is no service or no
 * Games, and release clears only when the given controller owns the game.
 */
#include "games/games.h"

#include "core/service.h"
#include "games/directory.h"
#include "games/game_api.h"
#include "games/outlet.h"

Part<Games> games_create(Part<GameOutlet> outlet) {
  auto games = std::make_unique<Games>();
  games->outlet = std::move(outlet);
  return part_own(std::move(games));
}

void games_set_active(Service *service, std::string_view id, int controller) {
  if (!service || !service->games) return;
  service->games->active_game_ = std::string(id);
  service->games->active_game_controller_ = controller;
}

void games_clear_active(Service *service) {
  if (!service || !service->games) return;
  service->games->active_game_.clear();
  service->games->active_game_controller_ = 0;
}

void games_release_active(Service *service, int controller) {
  if (games_active_controller(service) == controller) games_clear_active(service);
}

int games_active_controller(const Service *service) {
  return service && service->games ? service->games->active_game_controller() : 0;
}

const std::string &games_active_game(const Service *service) {
  // A function-local static, so the returned reference stays valid when there is no Games to refer
  // to.
  static const std::string none;
  return service && service->games ? service->games->active_game() : none;
}
