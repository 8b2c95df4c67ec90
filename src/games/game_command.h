// Game commands from controllers ("PUSH"): start a game and fetch its bindings.
#pragma once

#include <cstdint>

struct Service;
struct Controller;

// A controller starts at most one game in this many seconds (counted per device
// identifier, or per connection when it gave none, in the service's launch_pacer).
inline constexpr double kLaunchIntervalSeconds = 1.0;

// Loads game id in mode from url, optionally in browser (nullptr). Returns the
// result the acknowledgement depends on.
int game_command(Service *service, Controller *device, const char *id, const char *mode,
                 const char *url, const char *browser);
