// The games' own state: the game API server, the directory and its timer, the
// outlet the link hands in, the launch pacer and the active game. The service holds
// one Games and reaches the games' state only through it; only the functions below
// set or clear the active game.
#pragma once

#include <ev.h>

#include <string>
#include <string_view>

#include "core/pacer.h"
#include "core/part.h"

struct Service;
struct GameApiServer;
struct GameDirectory;
class GameOutlet;

struct Games {
  // What the game commands send through the link; replaceable in tests. Declared
  // before the server, so it outlives it.
  Part<GameOutlet> outlet;
  Part<GameApiServer> api;  // absent until consumer_server_start opens it
  Part<GameDirectory> directory;  // made at its first use
  ev_timer directory_timer{};
  Pacer launch_pacer;  // game starts per controller

  // The game a controller started last and that controller's number; 0 for none.
  const std::string &active_game() const { return active_game_; }
  int active_game_controller() const { return active_game_controller_; }

 private:
  friend void games_set_active(Service *service, std::string_view id, int controller);
  friend void games_clear_active(Service *service);
  std::string active_game_;
  int active_game_controller_ = 0;
};

// Games with nothing open, sending through outlet.
Part<Games> games_create(Part<GameOutlet> outlet);

// The one setter of the active game: id is now the game of the controller numbered
// controller.
void games_set_active(Service *service, std::string_view id, int controller);
// No game is active any more.
void games_clear_active(Service *service);
// Clears the active game when the controller numbered controller owns it (it left
// or dropped its game).
void games_release_active(Service *service, int controller);
// The active game's controller, 0 for none (also while the service has no games).
int games_active_controller(const Service *service);
// The active game's identifier, "" for none.
const std::string &games_active_game(const Service *service);
