// The link's side of the input translation's outlet and of the game commands'
// calls: the controllers it keeps, the messages it sends, the game events and the
// reports, and the virtual gamepad.
#pragma once

#include "core/part.h"
#include "games/game_api.h"
#include "input/outlet.h"

struct Service;

Part<InputOutlet> link_outlet_create(Service *service);

// The game commands' calls with the link's messages in them.
GameLinkCalls link_game_calls();
