// The platform's input injection: keyboard and mouse events exactly as the
// injection code builds them, plus the keyboard layout and the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Keyboard event flags.
inline constexpr uint32_t KEYEVENT_KEYUP = 0x0002;

// Mouse event flags.
inline constexpr uint32_t MOUSE_MOVE = 0x0001;
inline constexpr uint32_t MOUSE_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSE_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSE_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSE_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSE_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSE_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSE_WHEEL = 0x0800;
inline constexpr uint32_t MOUSE_ABSOLUTE = 0x8000;

// Absolute coordinates span 0..kMouseAbsoluteMax across the primary screen.
inline constexpr int32_t kMouseAbsoluteMax = 65535;
// One wheel notch in the mouse data of MOUSE_WHEEL.
inline constexpr int32_t kWheelDelta = 120;

// Virtual-key codes the desktop produces (the Windows numbering, which the phones'
// binding profiles and the key table are written against).
inline constexpr uint16_t VK_BACK = 0x08;
inline constexpr uint16_t VK_TAB = 0x09;
inline constexpr uint16_t VK_RETURN = 0x0D;
inline constexpr uint16_t VK_SHIFT = 0x10;
inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_MENU = 0x12;  // alt
inline constexpr uint16_t VK_ESCAPE = 0x1B;
inline constexpr uint16_t VK_SPACE = 0x20;
inline constexpr uint16_t VK_LEFT = 0x25;
inline constexpr uint16_t VK_UP = 0x26;
inline constexpr uint16_t VK_RIGHT = 0x27;
inline constexpr uint16_t VK_DOWN = 0x28;
inline constexpr uint16_t VK_OEM_1 = 0xBA;       // ; :
inline constexpr uint16_t VK_OEM_PLUS = 0xBB;    // = +
inline constexpr uint16_t VK_OEM_COMMA = 0xBC;   // , <
inline constexpr uint16_t VK_OEM_MINUS = 0xBD;   // - _
inline constexpr uint16_t VK_OEM_PERIOD = 0xBE;  // . >
inline constexpr uint16_t VK_OEM_2 = 0xBF;       // / ?
inline constexpr uint16_t VK_OEM_3 = 0xC0;       // ` ~
inline constexpr uint16_t VK_OEM_4 = 0xDB;       // [ {
inline constexpr uint16_t VK_OEM_5 = 0xDC;       // \ |
inline constexpr uint16_t VK_OEM_6 = 0xDD;       // ] }
inline constexpr uint16_t VK_OEM_7 = 0xDE;       // ' "
inline constexpr uint16_t VK_OEM_102 = 0xE2;     // the key left of z on ISO keyboards

// Scan codes (set 1; extended keys as 128 + code) that pick the right-hand
// modifier when sent with VK_SHIFT, VK_CONTROL or VK_MENU.
inline constexpr uint16_t kScanRightShift = 54;
inline constexpr uint16_t kScanRightCtrl = 157;
inline constexpr uint16_t kScanRightAlt = 184;

// Shift-state bits in the high byte of a key_scan answer.
inline constexpr uint16_t KEYSCAN_SHIFT = 0x0100;
inline constexpr uint16_t KEYSCAN_CTRL = 0x0200;
inline constexpr uint16_t KEYSCAN_ALT = 0x0400;
// The layout's answer for a character it cannot produce.
inline constexpr uint16_t KEYSCAN_NONE = 0xFFFF;

struct KeyEvent {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;  // KEYEVENT_KEYUP
  uint32_t time = 0;
  uintptr_t extra = 0;
};

struct MouseEvent {
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t data = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uintptr_t extra = 0;
};

// US-layout stand-in for the character→key query: low byte virtual key, high byte
// shift state (KEYSCAN_SHIFT, KEYSCAN_CTRL, KEYSCAN_ALT); KEYSCAN_NONE when the
// layout has no key for the character.
uint16_t us_key_scan(char32_t ch);

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // Backend name for the start-up log ("x11", "uinput", "record", "none").
  virtual const char *name() const = 0;
  virtual void send_key(const KeyEvent &event) = 0;
  virtual void send_mouse(const MouseEvent &event) = 0;
  // One injection call's worth of events, delivered in order and together.
  virtual void send_keys(const KeyEvent *events, size_t count);
  virtual void send_mice(const MouseEvent *events, size_t count);
  virtual uint16_t key_scan(char32_t ch) const;
  virtual bool cursor_position(int32_t *x, int32_t *y) const = 0;
  virtual void screen_size(int32_t *width, int32_t *height) const = 0;
  virtual uintptr_t extra_info() const { return 0; }
  // True when the system repeats a key held down on this device by itself, so the
  // desktop must not send the key down again while it is held.
  virtual bool repeats_held_keys() const { return false; }
  // True when the device cannot see where the real cursor is (uinput): a pointer
  // move is then sent as relative motion from wherever the user left the cursor,
  // and absolute positions are used only for centring.
  virtual bool moves_relative() const { return false; }
  // True once the device is gone for good (the X display closed); from then on it
  // injects nothing. Any thread may ask.
  virtual bool lost() const { return false; }
  // Milliseconds of a monotonic clock, wrapping at 32 bits (the tick count that
  // event time stamps are based on).
  virtual uint32_t tick_count() const;
};

// What the session offers the default choice of backend.
struct InputSession {
  bool wayland = false;          // XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set
  bool display = false;          // DISPLAY set (Xwayland sets it on Wayland too)
  bool uinput_writable = false;  // /dev/uinput can be opened for writing
};

// The default's plan: backends to try in order, and a warning line for the log
// when the session gets less than it needs (empty when none).
struct InputPlan {
  std::vector<std::string> order;
  std::string warning;
};

// On a Wayland session XTest reaches only X11 windows and cannot move the real
// pointer, so uinput comes first there when it can be written; otherwise X11 when
// there is a display, then uinput.
InputPlan input_default_plan(const InputSession &session);
// The running session, read from the environment and /dev/uinput.
InputSession input_session_now();

// Creates the backend named by choice ("x11", "uinput", "record:FILE", "none", or
// "" to choose by input_default_plan; its warning goes to standard error).
// On failure returns nullptr and sets *error. When "" finds no backend it returns the
// "none" device and sets *error to why each one failed.
std::unique_ptr<InputDevice> input_device_create(const std::string &choice, std::string *error);

// The backend that injects nothing: used when no other one can be opened.
std::unique_ptr<InputDevice> input_device_none();
