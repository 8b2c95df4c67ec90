// What the input translation keeps per controller: its binding profile and table,
// the press-state tables, the gamepad configuration, the pointer state and the
// activity counters.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "value/value.h"

inline constexpr size_t kControlNameCapacity = 15;  // KeyBinding control name
inline constexpr size_t kKeyNameCapacity = 15;      // KeyBinding target key name
inline constexpr size_t kStateNameCapacity = 21;    // InputState texts
inline constexpr size_t kBindingTextCapacity = 129;  // pad name and game tag
inline constexpr uint8_t kNativeNone = 255;

// KeyBinding flags.
inline constexpr uint8_t kBindingAlt = 0x01;
inline constexpr uint8_t kBindingCtrl = 0x02;

// Native gamepad codes of a binding besides the buttons 0-15.
inline constexpr uint8_t kNativeButtonLast = 15;
inline constexpr uint8_t kNativeXMinus = 128;
inline constexpr uint8_t kNativeXPlus = 129;
inline constexpr uint8_t kNativeYMinus = 130;
inline constexpr uint8_t kNativeYPlus = 131;

struct KeyBinding {
  std::string control;  // cut to kControlNameCapacity
  std::string target;   // cut to kKeyNameCapacity
  uint8_t flags = 0;    // kBindingAlt, kBindingCtrl
  uint8_t native = kNativeNone;
};

struct InputState {
  std::string target;  // texts cut to kStateNameCapacity
  int32_t sequence = 0;
  std::string state;
  std::string control;
  int32_t ctrl = 0;
  int32_t alt = 0;
};

// A table keyed by the exact bytes of a name, iterated in insertion order. Looking
// a name up allocates nothing, so names already seen cost no allocation.
template <class V>
class NameTable {
 public:
  using Entry = std::pair<std::string, V>;

  NameTable() = default;
  NameTable(const NameTable &) = delete;
  NameTable &operator=(const NameTable &) = delete;

  V *find(std::string_view name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V *find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view name) const { return index_.count(name) != 0; }

  // Adds value under name unless the name is there already; returns the entry.
  V &insert(std::string_view name, V value) {
    if (V *existing = find(name)) return *existing;
    entries_.emplace_back(std::string(name), std::move(value));
    index_.emplace(entries_.back().first, entries_.size() - 1);
    return entries_.back().second;
  }

  // The entry under name, made with a default value when missing.
  V &operator[](std::string_view name) { return insert(name, V{}); }

  void clear() {
    index_.clear();
    entries_.clear();
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  // A deque never moves its elements, so the index can view the stored names.
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, size_t> index_;
};

// ControllerConfig type values.
enum ControllerType : uint8_t {
  CONTROLLER_NONE = 0,
  CONTROLLER_SIMPLE_ONLY = 1,
  CONTROLLER_CONTINUOUS = 2,
  CONTROLLER_XINPUT = 3,
  CONTROLLER_KEYPAD = 4,
};

// What feeds a gamepad axis. 4-6 are not used.
enum AxisSource : uint8_t {
  AXIS_NONE = 0,
  AXIS_ACCEL_X = 1,
  AXIS_ACCEL_Y = 2,
  AXIS_ACCEL_Z = 3,
  AXIS_LEFT_RIGHT = 7,
  AXIS_UP_DOWN = 8,
};

// Order of the six axis settings.
enum AxisIndex : size_t {
  AXIS_X = 0,
  AXIS_Y = 1,
  AXIS_Z = 2,
  AXIS_X_ROTATION = 3,
  AXIS_Y_ROTATION = 4,
  AXIS_Z_ROTATION = 5,
  AXIS_COUNT = 6,
};

struct AxisSetting {
  uint8_t source = AXIS_NONE;
  double multiplier = 0.0;
  double deadzone = 0.0;  // in units of g
};

// Gamepad settings filled from a profile's "native" object. A new controller
// starts with everything zero.
struct ControllerConfig {
  uint8_t type = CONTROLLER_NONE;
  std::array<AxisSetting, AXIS_COUNT> axes{};
  int32_t suppress_tilt = 0;
};

struct MouseState {
  int32_t x = 0;
  int32_t y = 0;
  int32_t drag_countdown = 0;
};

struct ControllerInput {
  ValueRef profile;  // the binding profile, or empty
  NameTable<KeyBinding> bindings;
  NameTable<InputState> targets;
  NameTable<InputState> controls;
  ControllerConfig config;
  MouseState mouse;
  int32_t input_count = 0;
  int64_t pad_options_time = 0;
  std::string pad_name;  // cut to kBindingTextCapacity
  std::string game_tag;  // "config:" and the game's guid, cut to kBindingTextCapacity
};
