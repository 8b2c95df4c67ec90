// What the input translation keeps per controller: its binding profile and table,
// the press-state tables, the gamepad configuration, the pointer state and the
// activity counters.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "value/value.h"

inline constexpr size_t kControlNameCapacity = 15;  // KeyBinding control name
inline constexpr size_t kKeyNameCapacity = 15;      // KeyBinding target key name
inline constexpr size_t kStateNameCapacity = 21;    // InputState texts
inline constexpr uint8_t kNativeNone = 255;

struct KeyBinding {
  std::string control;  // cut to kControlNameCapacity
  std::string target;   // cut to kKeyNameCapacity
  uint8_t flags = 0;    // bit 0 alt, bit 1 ctrl
  uint8_t native = kNativeNone;
};

struct InputState {
  std::string target;
  int32_t sequence = 0;
  std::string state;
  std::string control;
  int32_t ctrl = 0;
  int32_t alt = 0;
};

// Gamepad settings filled from a profile's "native" object.
struct ControllerConfig {
  int32_t type = 0;
  // Further fields belong to the configuration code.
};

struct MouseState {
  int32_t x = 0;
  int32_t y = 0;
  int32_t drag_countdown = 0;
};

struct ControllerInput {
  ValueRef profile;  // the binding profile, or empty
  std::unordered_map<std::string, KeyBinding> bindings;
  bool has_binding_table = false;
  std::unordered_map<std::string, InputState> targets;
  std::unordered_map<std::string, InputState> controls;
  ControllerConfig config;
  MouseState mouse;
  int32_t input_count = 0;
  int64_t pad_options_time = 0;
  std::string pad_name;  // 130 bytes in the original
  std::string game_tag;
};
