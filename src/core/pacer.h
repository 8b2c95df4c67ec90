// At most one event per key in a given interval (a controller starting games, and
// the like). Keys that have been quiet for the interval are forgotten, so the table
// holds only those that acted within it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

struct Pacer {
  std::unordered_map<std::string, double> last;  // key → time of its last event
};

// True when key may act at now (seconds, any clock that does not go back), which
// is then remembered; false within interval seconds of its last event.
bool pacer_allow(Pacer *pacer, std::string_view key, double now, double interval);
