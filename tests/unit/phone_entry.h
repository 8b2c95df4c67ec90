// A phones-list entry as the link reports it, for tests of what shows the list.
#pragma once

#include <string>
#include <utility>

#include "core/desktop_state.h"

inline PhoneEntry phone_entry(std::string id, std::string name, PhoneState state, int number = 0,
                              std::string code = {}) {
  PhoneEntry p;
  p.device_id = std::move(id);
  p.name = std::move(name);
  p.state = state;
  p.number = number;
  p.code = std::move(code);
  return p;
}
