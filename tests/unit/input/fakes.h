// What unit_input links instead of core, link, games and web: recording stand-ins
// for every outside function the input translation calls, and a fake virtual
// gamepad that tests can open.
#pragma once

#include <string>
#include <vector>

#include "platform/gamepad_report.h"

struct FakeWorld {
  // One line per outside call, in order, e.g. "padstatus 1 fire pressed".
  std::vector<std::string> calls;
  bool gamepad_open = false;
  // The one slot the fake gamepad keeps (buttons and axes as last set).
  GamepadSlot slot{};

  void reset() {
    calls.clear();
    gamepad_open = false;
    slot = {};
  }
  // The calls whose line starts with prefix.
  std::vector<std::string> starting(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

FakeWorld &fakes();
