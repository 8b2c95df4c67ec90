// The virtual gamepad's wire format: the 65-byte output report the desktop writes
// for one controller slot, the input report a companion sends back when a game plays
// a rumble effect, and the report descriptor of the companion's HID device. Pure
// byte work, shared by the desktop and corvane-gamepad; nothing here touches a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The companion's HID device.
inline constexpr uint16_t kGamepadVendor = 0x90FF;
inline constexpr uint16_t kGamepadProduct = 0xBACC;
inline constexpr uint16_t kGamepadUsagePage = 0xFF00;
inline constexpr uint16_t kGamepadUsageWrite = 1;  // takes the output reports
inline constexpr uint16_t kGamepadUsageInput = 2;  // sends the rumble reports

inline constexpr int kGamepadSlots = 4;  // controller numbers 1-4
inline constexpr int kGamepadButtons = 16;
inline constexpr int kGamepadAxisMax = 127;

// Output report: byte 0 the report id, byte 1 what the report says.
inline constexpr size_t kGamepadReportSize = 65;
inline constexpr uint8_t kGamepadReportId = 0x40;
inline constexpr uint8_t kGamepadReportState = 0x09;    // the slot's buttons and axes
inline constexpr uint8_t kGamepadReportRelease = 0x0A;  // the slot's controller left
inline constexpr uint8_t kGamepadReportJoin = 0x0B;     // the slot's controller paired

// Rumble input report: id, controller number, duration (ms, low byte first), strength.
inline constexpr size_t kRumbleReportSize = 8;
inline constexpr uint8_t kRumbleReportId = 0x41;

// The state one controller drives. X, Y and Z are kept in -127..127; the extra axes
// are reserved report positions, always 0 here.
struct GamepadSlot {
  uint16_t buttons = 0;  // bit n-1 = button n
  int8_t x = 0, y = 0, z = 0;
  std::array<int8_t, 3> extra{};
};

using GamepadReportBytes = std::array<uint8_t, kGamepadReportSize>;

// The state report of a slot for controller number.
void gamepad_report_encode(const GamepadSlot &slot, uint8_t number, GamepadReportBytes *out);
// The report telling a companion that the controller of this slot has left.
void gamepad_report_encode_release(uint8_t number, GamepadReportBytes *out);
// The report telling a companion that a controller has paired into this slot: its
// pad exists from now on, before it presses anything.
void gamepad_report_encode_join(uint8_t number, GamepadReportBytes *out);

enum class GamepadReportKind : uint8_t { State, Release, Join };

struct GamepadReport {
  GamepadReportKind kind = GamepadReportKind::State;
  uint8_t number = 0;  // 1..kGamepadSlots
  uint16_t buttons = 0;
  int8_t x = 0, y = 0;  // clamped to -127..127
};

// Decodes a report written to the device. False for anything that is not one of
// ours: wrong size or id, an unknown command byte, a number outside 1-4.
bool gamepad_report_decode(std::span<const uint8_t> bytes, GamepadReport *out);

struct GamepadRumble {
  uint8_t number = 0;         // 1..kGamepadSlots
  uint16_t duration_ms = 0;
  uint8_t strength = 0;       // 1..255; 0 is never sent
};

using RumbleReportBytes = std::array<uint8_t, kRumbleReportSize>;
void gamepad_rumble_encode(const GamepadRumble &rumble, RumbleReportBytes *out);
// False unless bytes are one whole rumble report for a slot, with a duration and a
// strength.
bool gamepad_rumble_decode(std::span<const uint8_t> bytes, GamepadRumble *out);

// The report descriptor of the companion's device: one vendor collection of usage 1
// with the 64-byte output report 0x40, one of usage 2 with the input report 0x41.
std::span<const uint8_t> gamepad_hid_descriptor();

struct HidUsage {
  uint16_t page = 0;
  uint16_t usage = 0;
};

// Largest report descriptor the kernel hands out.
inline constexpr size_t kHidDescriptorMax = 4096;
// Nesting of collections and of pushed global items accepted.
inline constexpr int kHidNestingMax = 16;

// The usage page and usage of every top-level collection of a report descriptor, in
// order. False for a descriptor that is cut short, too big or too deeply nested, or
// whose collections do not balance.
bool hid_top_level_usages(std::span<const uint8_t> descriptor, std::vector<HidUsage> *out);
