// The US keyboard layout as the character→key query answers it: which virtual key
// types a character and which of shift, ctrl and alt must be held for it.
#include <array>

#include "platform/input_device.h"

namespace {

struct Punctuation {
  char plain;
  char shifted;
  uint16_t vk;
};

constexpr std::array<Punctuation, 11> kPunctuation{{
    {';', ':', VK_OEM_1},
    {'=', '+', VK_OEM_PLUS},
    {',', '<', VK_OEM_COMMA},
    {'-', '_', VK_OEM_MINUS},
    {'.', '>', VK_OEM_PERIOD},
    {'/', '?', VK_OEM_2},
    {'`', '~', VK_OEM_3},
    {'[', '{', VK_OEM_4},
    {'\\', '|', VK_OEM_5},
    {']', '}', VK_OEM_6},
    {'\'', '"', VK_OEM_7},
}};

// Shifted digits of the top row, indexed by digit.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

}  // namespace

uint16_t us_key_scan(char32_t ch) {
  if (ch >= 'a' && ch <= 'z') return static_cast<uint16_t>(ch - 'a' + 'A');
  if (ch >= 'A' && ch <= 'Z') return static_cast<uint16_t>(KEYSCAN_SHIFT | ch);
  if (ch >= '0' && ch <= '9') return static_cast<uint16_t>(ch);
  for (int d = 0; d < 10; ++d)
    if (ch == static_cast<char32_t>(kShiftedDigits[d])) return static_cast<uint16_t>(KEYSCAN_SHIFT | ('0' + d));
  for (const Punctuation &p : kPunctuation) {
    if (ch == static_cast<char32_t>(p.plain)) return p.vk;
    if (ch == static_cast<char32_t>(p.shifted)) return static_cast<uint16_t>(KEYSCAN_SHIFT | p.vk);
  }
  switch (ch) {
    case ' ': return VK_SPACE;
    case '\b': return VK_BACK;
    case '\t': return VK_TAB;
    case '\r': return VK_RETURN;
    case '\n': return KEYSCAN_CTRL | VK_RETURN;
    case 0x1B: return VK_ESCAPE;
    case 0x1C: return KEYSCAN_CTRL | VK_OEM_5;
    case 0x1D: return KEYSCAN_CTRL | VK_OEM_6;
    case 0x1E: return KEYSCAN_CTRL | KEYSCAN_SHIFT | '6';
    case 0x1F: return KEYSCAN_CTRL | KEYSCAN_SHIFT | VK_OEM_MINUS;
    case 0x7F: return KEYSCAN_CTRL | VK_BACK;
    default: break;
  }
  // The remaining control characters are ctrl with a letter (0x01 ctrl+A ...).
  if (ch >= 0x01 && ch <= 0x1A) return static_cast<uint16_t>(KEYSCAN_CTRL | (ch - 1 + 'A'));
  return KEYSCAN_NONE;
}
