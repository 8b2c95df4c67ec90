// The uinput backend's input_event stream, written to pipes in place of the
// kernel's devices (this machine has no uinput node).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "platform/linux/uinput_input.h"

namespace {

// "type code value" with the evdev numbers, e.g. "1 30 1" for KEY_A down, "0 0 0" for SYN_REPORT.
using Stream = std::vector<std::string>;

class Uinput : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto &p : pipes_) ASSERT_EQ(pipe2(p.data(), O_NONBLOCK | O_CLOEXEC), 0);
    device = uinput_input_on_fds(pipes_[0][1], pipes_[1][1], pipes_[2][1], 1920, 1080);
  }
  void TearDown() override {
    device.reset();
    for (auto &p : pipes_) close(p[0]);
  }

  Stream take(int which) {
    Stream out;
    input_event ev{};
    while (read(pipes_[which][0], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
      EXPECT_EQ(ev.time.tv_sec, 0);
      out.push_back(std::to_string(ev.type) + " " + std::to_string(ev.code) + " " + std::to_string(ev.value));
    }
    return out;
  }
  Stream keyboard() { return take(0); }
  Stream mouse() { return take(1); }
  Stream absolute() { return take(2); }

  void key(uint16_t vk, uint16_t scan, bool up) { device->send_key(KeyEvent{vk, scan, up ? KEYEVENT_KEYUP : 0u, 0, 0}); }

  std::unique_ptr<InputDevice> device;

 private:
  std::array<std::array<int, 2>, 3> pipes_{};
};

const std::string SYN = "0 0 0";

TEST_F(Uinput, KeysGoToTheKeyboardEachWithItsReport) {
  KeyEvent seq[4] = {{VK_SHIFT, 0, 0, 0, 0}, {'1', 0, 0, 0, 0}, {'1', 0, KEYEVENT_KEYUP, 0, 0},
                     {VK_SHIFT, 0, KEYEVENT_KEYUP, 0, 0}};
  device->send_keys(seq, 4);
  EXPECT_EQ(keyboard(), (Stream{"1 42 1", SYN, "1 2 1", SYN, "1 2 0", SYN, "1 42 0", SYN}));
  EXPECT_TRUE(mouse().empty());
  EXPECT_TRUE(absolute().empty());
}

// Desktop input stacks drop repeat events (value 2) and repeat held keys themselves.
TEST_F(Uinput, ASecondPressOfAHeldKeyWritesNothing) {
  EXPECT_TRUE(device->repeats_held_keys());
  key(VK_SPACE, 57, false);
  key(VK_SPACE, 57, false);
  key(VK_SPACE, 57, true);
  key(VK_SPACE, 57, false);
  EXPECT_EQ(keyboard(), (Stream{"1 57 1", SYN, "1 57 0", SYN, "1 57 1", SYN}));
}

struct KeyCodeCase {
  uint16_t vk;
  uint16_t scan;
  uint16_t code;
};

class UinputKeyCodes : public ::testing::TestWithParam<KeyCodeCase> {};

TEST_P(UinputKeyCodes, MapVirtualKeys) {
  EXPECT_EQ(uinput_key_code(GetParam().vk, GetParam().scan), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, UinputKeyCodes,
    ::testing::Values(KeyCodeCase{'A', 30, KEY_A}, KeyCodeCase{'Q', 0, KEY_Q}, KeyCodeCase{'Z', 44, KEY_Z},
                      KeyCodeCase{'0', 0, KEY_0}, KeyCodeCase{'9', 0, KEY_9}, KeyCodeCase{VK_RETURN, 28, KEY_ENTER},
                      KeyCodeCase{VK_BACK, 14, KEY_BACKSPACE}, KeyCodeCase{VK_TAB, 15, KEY_TAB},
                      KeyCodeCase{VK_SPACE, 57, KEY_SPACE}, KeyCodeCase{VK_ESCAPE, 1, KEY_ESC},
                      KeyCodeCase{VK_LEFT, 203, KEY_LEFT}, KeyCodeCase{VK_RIGHT, 205, KEY_RIGHT},
                      KeyCodeCase{VK_UP, 200, KEY_UP}, KeyCodeCase{VK_DOWN, 208, KEY_DOWN},
                      // The scan code picks the side of a modifier, whatever key it came with.
                      KeyCodeCase{VK_CONTROL, 29, KEY_LEFTCTRL}, KeyCodeCase{VK_CONTROL, 157, KEY_RIGHTCTRL},
                      KeyCodeCase{VK_CONTROL, 28, KEY_LEFTCTRL}, KeyCodeCase{VK_MENU, 56, KEY_LEFTALT},
                      KeyCodeCase{VK_MENU, 184, KEY_RIGHTALT}, KeyCodeCase{VK_SHIFT, 42, KEY_LEFTSHIFT},
                      KeyCodeCase{VK_SHIFT, 54, KEY_RIGHTSHIFT}, KeyCodeCase{VK_OEM_1, 0, KEY_SEMICOLON},
                      KeyCodeCase{VK_OEM_PLUS, 0, KEY_EQUAL}, KeyCodeCase{VK_OEM_COMMA, 0, KEY_COMMA},
                      KeyCodeCase{VK_OEM_MINUS, 0, KEY_MINUS}, KeyCodeCase{VK_OEM_PERIOD, 0, KEY_DOT},
                      KeyCodeCase{VK_OEM_2, 0, KEY_SLASH}, KeyCodeCase{VK_OEM_3, 0, KEY_GRAVE},
                      KeyCodeCase{VK_OEM_4, 0, KEY_LEFTBRACE}, KeyCodeCase{VK_OEM_5, 0, KEY_BACKSLASH},
                      KeyCodeCase{VK_OEM_6, 0, KEY_RIGHTBRACE}, KeyCodeCase{VK_OEM_7, 0, KEY_APOSTROPHE},
                      KeyCodeCase{0xFF, 0, 0}, KeyCodeCase{0x70, 59, 0}));

TEST_F(Uinput, KeysWithoutACodeWriteNothing) {
  key(0xFF, 0, false);
  EXPECT_TRUE(keyboard().empty());
}

TEST_F(Uinput, RelativeMovesAndButtonsGoToTheMouse) {
  device->send_mouse(MouseEvent{5, -3, 0, MOUSE_MOVE, 0, 0});
  device->send_mouse(MouseEvent{0, 4, 0, MOUSE_MOVE, 0, 0});
  device->send_mouse(MouseEvent{2, 2, 0, MOUSE_MOVE | MOUSE_LEFTDOWN, 0, 0});
  MouseEvent clicks[2] = {{0, 0, 0, MOUSE_RIGHTDOWN, 0, 0}, {0, 0, 0, MOUSE_RIGHTUP | MOUSE_MIDDLEDOWN, 0, 0}};
  device->send_mice(clicks, 2);
  device->send_mouse(MouseEvent{0, 0, 0, MOUSE_LEFTUP, 0, 0});
  EXPECT_EQ(mouse(), (Stream{"2 0 5", "2 1 -3", SYN,                // REL_X, REL_Y
                             "2 1 4", SYN,                          // only what moved
                             "2 0 2", "2 1 2", SYN, "1 272 1", SYN,  // move first, then BTN_LEFT
                             "1 273 1", SYN, "1 273 0", "1 274 1", SYN, "1 272 0", SYN}));
  EXPECT_TRUE(absolute().empty());
}

TEST_F(Uinput, WheelNotches) {
  device->send_mouse(MouseEvent{0, 0, 240, MOUSE_WHEEL, 0, 0});
  device->send_mouse(MouseEvent{0, 0, static_cast<uint32_t>(-120), MOUSE_WHEEL, 0, 0});
  device->send_mouse(MouseEvent{0, 0, 30, MOUSE_WHEEL, 0, 0});
  EXPECT_EQ(mouse(), (Stream{"2 8 2", SYN, "2 8 -1", SYN, "2 8 1", SYN}));
}

TEST_F(Uinput, AbsoluteMovesGoToThePointerHeldToTheRange) {
  MouseEvent walk[3] = {{32768, 32768, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0},
                        {70000, -4, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0},
                        {100, 200, 0, MOUSE_MOVE | MOUSE_ABSOLUTE | MOUSE_LEFTDOWN, 0, 0}};
  device->send_mice(walk, 3);
  EXPECT_EQ(absolute(), (Stream{"3 0 32768", "3 1 32768", SYN, "3 0 65535", "3 1 0", SYN, "3 0 100", "3 1 200", SYN}));
  EXPECT_EQ(mouse(), (Stream{"1 272 1", SYN}));
}

TEST_F(Uinput, TheRealCursorIsOutOfSightSoPointerMovesAreRelative) {
  // A guessed position would drag the real cursor back after the user moved it.
  int32_t x = 0, y = 0;
  EXPECT_FALSE(device->cursor_position(&x, &y));
  EXPECT_TRUE(device->moves_relative());
  EXPECT_STREQ(device->name(), "uinput");
}

}  // namespace
