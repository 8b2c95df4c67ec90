/*
 * Each call expires old or future-dated entries, then admits key only when none remains for it.
 */
#include "core/pacer.h"

bool pacer_allow(Pacer *pacer, std::string_view key, double now, double interval) {
  std::erase_if(pacer->last, [&](const auto &entry) {
    return now - entry.second >= interval || now < entry.second;
  });
  return pacer->last.try_emplace(std::string(key), now).second;
}
