// Game commands from controllers ("PUSH"): start a game and fetch its bindings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct Service;
struct DeviceConnection;

// A controller starts at most one game in this many seconds.
inline constexpr double kLaunchIntervalSeconds = 1.0;

// When each controller last started a game, by device identifier (its connection
// key when it gave none). Holds only controllers that launched within the interval.
struct LaunchPacer {
  std::unordered_map<std::string, double> last;
};

// True when the controller named by who may start a game at now, which is then
// remembered; false within kLaunchIntervalSeconds of its last start.
bool launch_pacer_allow(LaunchPacer *pacer, std::string_view who, double now);

// Loads game id in mode from url, optionally in browser (nullptr). Returns the
// result the acknowledgement depends on.
int game_command(Service *service, DeviceConnection *device, const char *id, const char *mode,
                 const char *url, const char *browser);
