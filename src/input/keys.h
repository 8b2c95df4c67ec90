// Keyboard injection: the key-name vocabulary of binding profiles, the event
// sequences with modifiers and time stamps, and the service-wide held-key table
// that the fast timer repeats.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct Service;
struct Controller;

// key_inject kinds.
inline constexpr int kKeyTap = 0;
inline constexpr int kKeyPress = 1;
inline constexpr int kKeyRelease = 2;

// Milliseconds between the time stamps of one key sequence.
inline constexpr uint32_t kKeyTimeStep = 25;
inline constexpr uint32_t kKeyTimeStepLong = 100;  // "space" and "tab"
// Held-key repeats: first stamp tick + 25, then 5 ms per event.
inline constexpr uint32_t kRepeatTimeStep = 5;

// One entry of the named-key table.
struct NamedKey {
  std::string_view name;
  uint16_t vk;
  uint16_t scan;
  bool takes_modifiers;  // binding ctrl/alt applied; otherwise one event per direction
  uint32_t step;
};

// The named key, matched whole and case-sensitively; nullptr when unknown.
const NamedKey *key_named(std::string_view name);
// Scan code (set 1) of a lower-case letter a-z; 0 for every other character.
uint16_t key_letter_scan(char c);

// A key held down by a controller, repeated by the fast timer until released.
struct HeldKey {
  uint16_t code = 0;  // virtual key, with the layout's shift state for characters
  uint32_t scan = 0;
  int32_t ctrl = 0;
  int32_t shift = 0;
  int32_t alt = 0;
  int32_t number = 0;  // controller number of the device that pressed it
};

// Held keys keyed by code, in the order they were pressed. Network thread only.
struct HeldKeyTable {
  std::vector<HeldKey> keys;

  HeldKey *find(uint16_t code);
  // Adds the key unless its code is held already.
  void add(const HeldKey &key);
  void remove(uint16_t code);
  bool empty() const { return keys.empty(); }
  size_t size() const { return keys.size(); }
};

// Types the key called name: one character (typed as on the layout, lowered
// first) or a name of the named-key table. kind is kKeyTap, kKeyPress or
// kKeyRelease; ctrl and alt are the binding's modifiers (0 or non-zero). Unknown
// names and characters the layout cannot produce send nothing.
void key_inject(int ctrl, Service *service, Controller *device, std::string_view name, int kind, int alt);
