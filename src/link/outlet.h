// The link's side of the input translation's outlet and of the game commands'
// outlet: the controllers it keeps, the messages it sends, the game events and the
// reports, and the virtual gamepad.
#pragma once

#include "core/part.h"
#include "games/outlet.h"
#include "input/outlet.h"

struct Service;

Part<InputOutlet> link_outlet_create(Service *service);

// The game commands' outlet: the link's messages to a phone.
Part<GameOutlet> link_game_outlet_create();
