// The input translation's own state: the keys held down, the device that injects
// keys and mouse moves, the virtual gamepad and the outlet the link hands in. The
// service holds one Input and reaches input's state only through it.
#pragma once

#include <memory>

#include "core/part.h"
#include "input/gamepad.h"
#include "input/keys.h"
#include "input/outlet.h"
#include "platform/input_device.h"

struct Input {
  Part<HeldKeyTable> held_keys;
  std::unique_ptr<InputDevice> device;  // never empty once the service is built
  Part<VirtualGamepad> gamepad;  // absent when no gamepad runs
  // How the input translation reaches the link, the games and the reports.
  Part<InputOutlet> outlet;
};

struct Service;

// The service's input state; a service built piecemeal (tests) gets an empty one here.
Input &input_of(Service *service);
