// The US layout stand-in for the character→key query.
#include <gtest/gtest.h>

#include "platform/input_device.h"

namespace {

// One character and the 16-bit answer expected for it from us_key_scan.
struct LayoutCase {
  char32_t ch;
  uint16_t answer;
};

class UsLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(UsLayout, AnswersVirtualKeyAndShiftState) {
  // The low byte is the virtual-key code and 0x100 adds shift: 'A' gives 0x141, which is 0x100 |
  // 0x41, the key of 'a'. A further bit, 0x200, appears only on control codes: 0x01 gives 0x241
  // and '\n' gives 0x20D.
  EXPECT_EQ(us_key_scan(GetParam().ch), GetParam().answer) << std::hex << uint32_t{GetParam().ch};
}

INSTANTIATE_TEST_SUITE_P(
    Characters, UsLayout,
    ::testing::Values(LayoutCase{'a', 0x41}, LayoutCase{'z', 0x5A}, LayoutCase{'A', 0x141}, LayoutCase{'Z', 0x15A},
                      LayoutCase{'0', 0x30}, LayoutCase{'9', 0x39}, LayoutCase{')', 0x130}, LayoutCase{'!', 0x131},
                      LayoutCase{'@', 0x132}, LayoutCase{'(', 0x139}, LayoutCase{' ', 0x20}, LayoutCase{';', 0xBA},
                      LayoutCase{':', 0x1BA}, LayoutCase{'=', 0xBB}, LayoutCase{'+', 0x1BB}, LayoutCase{',', 0xBC},
                      LayoutCase{'<', 0x1BC}, LayoutCase{'-', 0xBD}, LayoutCase{'_', 0x1BD}, LayoutCase{'.', 0xBE},
                      LayoutCase{'>', 0x1BE}, LayoutCase{'/', 0xBF}, LayoutCase{'?', 0x1BF}, LayoutCase{'`', 0xC0},
                      LayoutCase{'~', 0x1C0}, LayoutCase{'[', 0xDB}, LayoutCase{'{', 0x1DB}, LayoutCase{'\\', 0xDC},
                      LayoutCase{'|', 0x1DC}, LayoutCase{']', 0xDD}, LayoutCase{'}', 0x1DD}, LayoutCase{'\'', 0xDE},
                      LayoutCase{'"', 0x1DE}, LayoutCase{'\b', 0x08}, LayoutCase{'\t', 0x09},
                      LayoutCase{'\r', 0x0D}, LayoutCase{'\n', 0x20D}, LayoutCase{0x1B, 0x1B},
                      LayoutCase{0x01, 0x241}, LayoutCase{0x03, 0x243}, LayoutCase{0x1A, 0x25A},
                      LayoutCase{0x7F, 0x208},
                      // Nothing on the layout types these.
                      LayoutCase{0, KEYSCAN_NONE}, LayoutCase{0x80, KEYSCAN_NONE}, LayoutCase{0xE9, KEYSCAN_NONE},
                      LayoutCase{0x20AC, KEYSCAN_NONE}));

TEST(UsLayout, EveryPrintableAsciiCharacterHasAKey) {
  // Covers 0x20 through 0x7E, space to '~', excluding DEL.
  for (char32_t ch = 0x20; ch < 0x7F; ++ch) {
    uint16_t answer = us_key_scan(ch);
    EXPECT_NE(answer, KEYSCAN_NONE) << char(ch);
    // Masking with ~0x1FF checks that no printable character needs the 0x200 bit.
    EXPECT_EQ(answer & ~uint16_t{0x1FF}, 0) << char(ch);  // shift at most
  }
}

}  // namespace
