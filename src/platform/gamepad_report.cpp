/*
 * Encodes and decodes the virtual gamepad's fixed-size byte reports and reads HID report
 * descriptors. Each encoder zeroes the whole array and then sets the id, command and slot number,
 * so any position it does not name goes out as zero. Each decoder checks size and id before
 * reading a field and writes *out only when every check passes. hid_top_level_usages walks
 * descriptor items in order, tracking the usage page, a stack of pushed pages and the collection
 * depth, and records the page and usage of each outermost collection.
 */
#include "platform/gamepad_report.h"

#include <algorithm>

namespace {

// Report byte positions.
constexpr size_t kPosId = 0;
constexpr size_t kPosCommand = 1;
constexpr size_t kPosNumber = 2;
constexpr size_t kPosExtra3 = 3;
constexpr size_t kPosX = 4;
constexpr size_t kPosY = 5;
constexpr size_t kPosExtra1 = 7;
constexpr size_t kPosExtra2 = 8;
constexpr size_t kPosButtonsLow = 9;
constexpr size_t kPosButtonsHigh = 10;

constexpr size_t kRumblePosNumber = 1;
constexpr size_t kRumblePosDuration = 2;
constexpr size_t kRumblePosStrength = 4;

// Values outside -127..127 are pinned to the bound. With a signed byte as input, only -128
// changes, becoming -127.
int8_t clamp_axis(int v) { return static_cast<int8_t>(std::clamp(v, -kGamepadAxisMax, kGamepadAxisMax)); }

// Controller numbers run from 1 to kGamepadSlots, so 0 and 5 are rejected.
bool valid_number(uint8_t number) { return number >= 1 && number <= kGamepadSlots; }

// Report descriptor item parts.
constexpr uint8_t kLongItem = 0xFE;
// A short item's prefix byte holds the tag in bits 4-7, the type in bits 2-3 and the size code in
// bits 0-1. Only the tags listed here change the result.
enum ItemType : uint8_t { ITEM_MAIN = 0, ITEM_GLOBAL = 1, ITEM_LOCAL = 2 };
enum MainTag : uint8_t { MAIN_COLLECTION = 0xA, MAIN_END_COLLECTION = 0xC };
enum GlobalTag : uint8_t { GLOBAL_USAGE_PAGE = 0x0, GLOBAL_PUSH = 0xA, GLOBAL_POP = 0xB };
enum LocalTag : uint8_t { LOCAL_USAGE = 0x0 };

constexpr uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1): the report the desktop writes
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x40,        //   Report ID (0x40)
    0x09, 0x01,        //   Usage (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
    0x09, 0x02,        // Usage (2): rumble requests for the desktop
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x41,        //   Report ID (0x41)
    0x09, 0x02,        //   Usage (2)
    0x95, 0x07,        //   Report Count (7)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0xC0,              // End Collection
};

}  // namespace

void gamepad_report_encode(const GamepadSlot &slot, uint8_t number, GamepadReportBytes *out) {
  // Positions the report does not set, such as byte 6 and bytes 11 to 64, stay zero.
  out->fill(0);
  GamepadReportBytes &r = *out;
  r[kPosId] = kGamepadReportId;
  r[kPosCommand] = kGamepadReportState;
  r[kPosNumber] = number;
  r[kPosExtra3] = static_cast<uint8_t>(slot.extra[2]);
  r[kPosX] = static_cast<uint8_t>(slot.x);
  r[kPosY] = static_cast<uint8_t>(slot.y);
  r[kPosExtra1] = static_cast<uint8_t>(slot.extra[0]);
  r[kPosExtra2] = static_cast<uint8_t>(slot.extra[1]);
  // Buttons go low byte first, so buttons 0x0201 give byte 9 = 0x01 and byte 10 = 0x02.
  r[kPosButtonsLow] = static_cast<uint8_t>(slot.buttons & 0xFF);
  r[kPosButtonsHigh] = static_cast<uint8_t>(slot.buttons >> 8);
}

void gamepad_report_encode_release(uint8_t number, GamepadReportBytes *out) {
  out->fill(0);
  (*out)[kPosId] = kGamepadReportId;
  (*out)[kPosCommand] = kGamepadReportRelease;
  (*out)[kPosNumber] = number;
}

void gamepad_report_encode_join(uint8_t number, GamepadReportBytes *out) {
  // A join report is a release report with another command byte.
  gamepad_report_encode_release(number, out);
  (*out)[kPosCommand] = kGamepadReportJoin;
}

bool gamepad_report_decode(std::span<const uint8_t> bytes, GamepadReport *out) {
  // Size is checked first so every indexed read below stays in bounds.
  if (bytes.size() != kGamepadReportSize || bytes[kPosId] != kGamepadReportId) return false;
  if (!valid_number(bytes[kPosNumber])) return false;
  GamepadReport r;
  r.number = bytes[kPosNumber];
  switch (bytes[kPosCommand]) {
    case kGamepadReportState:
      r.kind = GamepadReportKind::State;
      // The byte is read as signed before clamping, so 0xFF decodes as -1 and 0x80 becomes -127.
      r.x = clamp_axis(static_cast<int8_t>(bytes[kPosX]));
      r.y = clamp_axis(static_cast<int8_t>(bytes[kPosY]));
      r.buttons = static_cast<uint16_t>(bytes[kPosButtonsLow] | (bytes[kPosButtonsHigh] << 8));
      break;
    case kGamepadReportRelease:
      r.kind = GamepadReportKind::Release;
      break;
    case kGamepadReportJoin:
      r.kind = GamepadReportKind::Join;
      break;
    default:
      return false;
  }
  *out = r;
  return true;
}

void gamepad_rumble_encode(const GamepadRumble &rumble, RumbleReportBytes *out) {
  out->fill(0);
  (*out)[0] = kRumbleReportId;
  (*out)[kRumblePosNumber] = rumble.number;
  (*out)[kRumblePosDuration] = static_cast<uint8_t>(rumble.duration_ms & 0xFF);
  (*out)[kRumblePosDuration + 1] = static_cast<uint8_t>(rumble.duration_ms >> 8);
  (*out)[kRumblePosStrength] = rumble.strength;
}

bool gamepad_rumble_decode(std::span<const uint8_t> bytes, GamepadRumble *out) {
  if (bytes.size() != kRumbleReportSize || bytes[0] != kRumbleReportId) return false;
  GamepadRumble r;
  r.number = bytes[kRumblePosNumber];
  r.duration_ms = static_cast<uint16_t>(bytes[kRumblePosDuration] | (bytes[kRumblePosDuration + 1] << 8));
  r.strength = bytes[kRumblePosStrength];
  // A report with no valid slot, a zero duration or a zero strength is rejected even when its size
  // and id match.
  if (!valid_number(r.number) || r.duration_ms == 0 || r.strength == 0) return false;
  *out = r;
  return true;
}

std::span<const uint8_t> gamepad_hid_descriptor() { return kDescriptor; }

bool hid_top_level_usages(std::span<const uint8_t> d, std::vector<HidUsage> *out) {
  out->clear();
  // A descriptor longer than kHidDescriptorMax is refused before any parsing.
  if (d.size() > kHidDescriptorMax) return false;
  uint16_t page = 0;
  std::vector<uint16_t> pushed;
  int depth = 0;
  bool have_usage = false;
  bool usage_has_page = false;
  uint32_t usage = 0;
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t prefix = d[i];
    // A long item is a prefix, a length byte and a tag byte followed by that many data bytes. It
    // is skipped whole and never affects the usages found.
    if (prefix == kLongItem) {
      // Inside the loop d.size() - i is at least 1, so these subtractions cannot wrap. The first
      // guard ensures the three header bytes exist and the second that the data fits.
      if (d.size() - i < 3) return false;
      size_t length = d[i + 1];
      if (d.size() - i - 3 < length) return false;
      i += 3 + length;
      continue;
    }
    // Size code 3 means four data bytes, so codes 0 to 3 give 0, 1, 2 and 4 bytes.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (d.size() - i - 1 < size) return false;
    uint32_t data = 0;
    // Data bytes are little-endian, so 0x06 0x00 0xFF yields data 0xFF00.
    for (size_t b = 0; b < size; ++b) data |= static_cast<uint32_t>(d[i + 1 + b]) << (8 * b);
    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    i += 1 + size;

    if (type == ITEM_MAIN) {
      if (tag == MAIN_COLLECTION) {
        if (depth == 0) {
          HidUsage u;
          // A four-byte usage carries its own page in the high half, which overrides the current
          // Usage Page. For kDescriptor the first collection records page 0xFF00 and usage 1.
          u.page = usage_has_page ? static_cast<uint16_t>(usage >> 16) : page;
          u.usage = have_usage ? static_cast<uint16_t>(usage & 0xFFFF) : 0;
          out->push_back(u);
        }
        // Recording happens before depth rises, so only outermost collections are listed. More
        // than kHidNestingMax open collections fail.
        if (++depth > kHidNestingMax) return false;
      } else if (tag == MAIN_END_COLLECTION) {
        // An End Collection with nothing open makes the descriptor unbalanced.
        if (depth == 0) return false;
        --depth;
      }
      have_usage = false;  // local items end with every main item
      usage_has_page = false;
    } else if (type == ITEM_GLOBAL) {
      if (tag == GLOBAL_USAGE_PAGE) {
        page = static_cast<uint16_t>(data);
      } else if (tag == GLOBAL_PUSH) {
        // Push saves only the usage page, the one global item this walk uses. A Pop with nothing
        // pushed fails.
        if (pushed.size() >= kHidNestingMax) return false;
        pushed.push_back(page);
      } else if (tag == GLOBAL_POP) {
        if (pushed.empty()) return false;
        page = pushed.back();
        pushed.pop_back();
      }
    } else if (type == ITEM_LOCAL && tag == LOCAL_USAGE && !have_usage) {
      // A collection takes the first usage given before it.
      have_usage = true;
      usage = data;
      // Only a four-byte usage item is taken as naming its own page.
      usage_has_page = size == 4;
    }
  }
  // Collections still open at the end make the result false, though the usages already found stay
  // in *out.
  return depth == 0;
}
