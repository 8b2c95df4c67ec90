/*
 * Injects keyboard and pointer input through three uinput devices: a keyboard, a relative mouse
 * and an absolute pointer. uinput_input_create makes all three or leaves none. UinputInputDevice
 * turns KeyEvent and MouseEvent into evdev events, each group closed by SYN_REPORT. The queue
 * holds events for one device at a time: switching device, or the end of a send_keys or send_mice
 * call, flushes it with one write to that device's descriptor. Key codes come from
 * uinput_key_code's table of virtual-key codes. Characters map through the session's layout when
 * built with xkbcommon and one was found, otherwise through the US layout.
 */
#include "platform/linux/uinput_input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>


namespace {

// Evdev codes of the letters A..Z.
constexpr std::array<uint16_t, 26> kLetterKeys{
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
};
constexpr std::array<uint16_t, 10> kDigitKeys{KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                              KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};

constexpr uint16_t kVendor = 0x90FF;
constexpr uint16_t kProductKeyboard = 0xBAC1;
constexpr uint16_t kProductMouse = 0xBAC2;
constexpr uint16_t kProductAbsolute = 0xBAC3;
// Keys the virtual keyboard declares: the whole ordinary keyboard range, so the
// system classifies it as a keyboard.
constexpr int kKeyboardLastKey = KEY_MICMUTE;
// Wheel notches sent for one wheel event at most.
constexpr int64_t kMaxWheelNotches = 64;

class UinputInputDevice final : public InputDevice {
 public:
  // created is false for descriptors handed in from outside; then the destructor closes them but
  // does not destroy any device.
  UinputInputDevice(int keyboard, int mouse, int absolute, int32_t width, int32_t height, bool created,
                    std::unique_ptr<KeyboardLayout> layout)
      : fds_{keyboard, mouse, absolute}, created_(created), width_(width), height_(height),
        layout_(std::move(layout)) {}

  ~UinputInputDevice() override {
    for (int fd : fds_) {
      if (fd < 0) continue;
      if (created_) ioctl(fd, UI_DEV_DESTROY);
      ::close(fd);
    }
  }

  const char *name() const override { return "uinput"; }
  // Desktop input stacks drop repeat events (value 2) from devices and repeat a held
  // key themselves, as the kernel does for the console.
  bool repeats_held_keys() const override { return true; }
  // The real cursor is the compositor's, out of our sight: moves are relative.
  bool moves_relative() const override { return true; }

  // Characters go by the session's layout when it is known: the keyboard's codes
  // are key positions, which the system reads through its own layout.
  uint16_t key_scan(char32_t ch) const override {
#if CORVANE_HAVE_XKB
    if (layout_) return layout_->key_scan(ch);
#endif
    // Reached without a layout, or when built without xkbcommon.
    return us_key_scan(ch);
  }

  void send_key(const KeyEvent &event) override { send_keys(&event, 1); }
  void send_mouse(const MouseEvent &event) override { send_mice(&event, 1); }

  void send_keys(const KeyEvent *events, size_t count) override {
    for (size_t i = 0; i < count; ++i) queue_key(events[i]);
    flush();
  }

  void send_mice(const MouseEvent *events, size_t count) override {
    for (size_t i = 0; i < count; ++i) queue_mouse(events[i]);
    flush();
  }

  // Reports the screen's centre and returns false, because the real position is unknown.
  bool cursor_position(int32_t *x, int32_t *y) const override {
    *x = width_ / 2;
    *y = height_ / 2;
    return false;
  }

  void screen_size(int32_t *width, int32_t *height) const override {
    *width = width_;
    *height = height_;
  }

 private:
  // The values index fds_, in the order the constructor stores the descriptors.
  enum Device { KEYBOARD = 0, MOUSE = 1, ABSOLUTE = 2 };

  void queue(Device device, uint16_t type, uint16_t code, int32_t value) {
    // Flushing before a device switch keeps each write to one descriptor, and the order of events
    // across devices is kept.
    if (device != pending_device_) flush();
    pending_device_ = device;
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    pending_.push_back(ev);
  }

  void report(Device device) { queue(device, EV_SYN, SYN_REPORT, 0); }

  // A key already down writes nothing: the system repeats it while it is held.
  void queue_key(const KeyEvent &event) {
    // Codes that do not map are 0 and the event is dropped.
    uint16_t code = uinput_key_code(event.vk, event.scan);
    if (!code) return;
    bool up = (event.flags & KEYEVENT_KEYUP) != 0;
    // A second key-down for a held key writes nothing. A key-up is always written and clears the
    // bit, even for a key not marked down.
    if (!up && down_.test(code)) return;
    down_.set(code, !up);
    queue(KEYBOARD, EV_KEY, code, up ? 0 : 1);
    report(KEYBOARD);
  }

  // Down is queued before up, so flags carrying both give a full click in one frame.
  void queue_button(uint32_t flags, uint32_t down_flag, uint32_t up_flag, uint16_t code, bool *any) {
    if (flags & down_flag) {
      queue(MOUSE, EV_KEY, code, 1);
      *any = true;
    }
    if (flags & up_flag) {
      queue(MOUSE, EV_KEY, code, 0);
      *any = true;
    }
  }

  void queue_mouse(const MouseEvent &event) {
    if (event.flags & MOUSE_MOVE) {
      if (event.flags & MOUSE_ABSOLUTE) {
        // For absolute moves dx and dy are positions, clamped to the 0..kMouseAbsoluteMax range
        // that open_uinput declares.
        queue(ABSOLUTE, EV_ABS, ABS_X, std::clamp(event.dx, 0, kMouseAbsoluteMax));
        queue(ABSOLUTE, EV_ABS, ABS_Y, std::clamp(event.dy, 0, kMouseAbsoluteMax));
        report(ABSOLUTE);
      } else if (event.dx != 0 || event.dy != 0) {
        if (event.dx != 0) queue(MOUSE, EV_REL, REL_X, event.dx);
        if (event.dy != 0) queue(MOUSE, EV_REL, REL_Y, event.dy);
        report(MOUSE);
      }
    }
    bool any = false;
    queue_button(event.flags, MOUSE_LEFTDOWN, MOUSE_LEFTUP, BTN_LEFT, &any);
    queue_button(event.flags, MOUSE_RIGHTDOWN, MOUSE_RIGHTUP, BTN_RIGHT, &any);
    queue_button(event.flags, MOUSE_MIDDLEDOWN, MOUSE_MIDDLEUP, BTN_MIDDLE, &any);
    if (event.flags & MOUSE_WHEEL) {
      // data is read as a signed 32-bit value, so a backward wheel is negative.
      int64_t delta = static_cast<int32_t>(event.data);
      // Division truncates toward zero. For example, a delta of 2.5 × kWheelDelta gives 2 notches,
      // and anything past 64 notches is clamped.
      int64_t notches = std::clamp<int64_t>(delta / kWheelDelta, -kMaxWheelNotches, kMaxWheelNotches);
      // A delta smaller than kWheelDelta still gives one notch in its direction.
      if (notches == 0 && delta != 0) notches = delta > 0 ? 1 : -1;
      if (notches != 0) {
        queue(MOUSE, EV_REL, REL_WHEEL, static_cast<int32_t>(notches));
        any = true;
      }
    }
    // One SYN_REPORT covers all button and wheel events of this call.
    if (any) report(MOUSE);
  }

  void flush() {
    if (pending_.empty()) return;
    // A negative descriptor means that device is absent; its events are dropped.
    int fd = fds_[pending_device_];
    const char *bytes = reinterpret_cast<const char *>(pending_.data());
    size_t size = pending_.size() * sizeof(input_event), done = 0;
    while (fd >= 0 && done < size) {
      ssize_t n = ::write(fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // injection failures are not reported
      done += static_cast<size_t>(n);
    }
    // The queue is cleared even when the write stopped early.
    pending_.clear();
  }

  std::array<int, 3> fds_;
  bool created_;
  int32_t width_;
  int32_t height_;
  std::unique_ptr<KeyboardLayout> layout_;
  // Tracks which keyboard codes are down, indexed by evdev code.
  std::bitset<KEY_CNT> down_;
  std::vector<input_event> pending_;
  Device pending_device_ = KEYBOARD;
};

bool set_bit(int fd, unsigned long request, int bit) { return ioctl(fd, request, bit) == 0; }

// Opens the uinput node and declares one device; -1 with *error on failure.
int open_uinput(const char *name, uint16_t product, const std::vector<int> &events, const std::vector<int> &keys,
                const std::vector<int> &rels, const std::vector<int> &abs_axes, std::string *error) {
  // Write-only, since nothing is read back from these devices. The second path is tried when the
  // first fails to open.
  int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open("/dev/input/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("uinput: cannot open /dev/uinput: ") + std::strerror(errno);
    return -1;
  }
  bool ok = true;
  // As in the pad setup, the first failing ioctl stops the rest and leaves errno for the message.
  for (int e : events) ok = ok && set_bit(fd, UI_SET_EVBIT, e);
  for (int k : keys) ok = ok && set_bit(fd, UI_SET_KEYBIT, k);
  for (int r : rels) ok = ok && set_bit(fd, UI_SET_RELBIT, r);
  for (int a : abs_axes) {
    ok = ok && set_bit(fd, UI_SET_ABSBIT, a);
    uinput_abs_setup axis{};
    axis.code = static_cast<uint16_t>(a);
    axis.absinfo.minimum = 0;
    // Both absolute axes share 0..kMouseAbsoluteMax, matching the clamp in queue_mouse.
    axis.absinfo.maximum = kMouseAbsoluteMax;
    ok = ok && ioctl(fd, UI_ABS_SETUP, &axis) == 0;
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = kVendor;
  setup.id.product = product;
  setup.id.version = 1;
  std::snprintf(setup.name, sizeof setup.name, "%s", name);
  // The device is created only after every capability and the identity are set.
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    if (error) *error = std::string("uinput: cannot create \"") + name + "\": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The framebuffer's size when the kernel tells it, else a common desktop size: only
// a guess, which nothing depends on (moves are relative, absolute positions are
// scaled by the system).
void screen_extent(int32_t *width, int32_t *height) {
  *width = 1920;
  *height = 1080;
  if (FILE *f = std::fopen("/sys/class/graphics/fb0/virtual_size", "r")) {
    int w = 0, h = 0;
    // The file holds "width,height". A read that does not yield two positive numbers keeps the
    // defaults.
    if (std::fscanf(f, "%d,%d", &w, &h) == 2 && w > 0 && h > 0) {
      *width = w;
      *height = h;
    }
    std::fclose(f);
  }
}

}  // namespace

uint16_t uinput_key_code(uint16_t vk, uint16_t scan) {
  // Letters and digits arrive as their ASCII codes, e.g. 'C' → kLetterKeys[2] = KEY_C.
  if (vk >= 'A' && vk <= 'Z') return kLetterKeys[vk - 'A'];
  if (vk >= '0' && vk <= '9') return kDigitKeys[vk - '0'];
  switch (vk) {
    case VK_BACK: return KEY_BACKSPACE;
    case VK_TAB: return KEY_TAB;
    case VK_RETURN: return KEY_ENTER;
    case VK_ESCAPE: return KEY_ESC;
    case VK_SPACE: return KEY_SPACE;
    // The scan code picks the right-hand modifier; any other scan gives the left one.
    case VK_SHIFT: return scan == kScanRightShift ? KEY_RIGHTSHIFT : KEY_LEFTSHIFT;
    case VK_CONTROL: return scan == kScanRightCtrl ? KEY_RIGHTCTRL : KEY_LEFTCTRL;
    case VK_MENU: return scan == kScanRightAlt ? KEY_RIGHTALT : KEY_LEFTALT;
    case VK_LEFT: return KEY_LEFT;
    case VK_UP: return KEY_UP;
    case VK_RIGHT: return KEY_RIGHT;
    case VK_DOWN: return KEY_DOWN;
    case VK_OEM_1: return KEY_SEMICOLON;
    case VK_OEM_PLUS: return KEY_EQUAL;
    case VK_OEM_COMMA: return KEY_COMMA;
    case VK_OEM_MINUS: return KEY_MINUS;
    case VK_OEM_PERIOD: return KEY_DOT;
    case VK_OEM_2: return KEY_SLASH;
    case VK_OEM_3: return KEY_GRAVE;
    case VK_OEM_4: return KEY_LEFTBRACE;
    case VK_OEM_5: return KEY_BACKSLASH;
    case VK_OEM_6: return KEY_RIGHTBRACE;
    case VK_OEM_7: return KEY_APOSTROPHE;
    case VK_OEM_102: return KEY_102ND;
    // 0 means no key; queue_key drops such events.
    default: return 0;
  }
}

std::unique_ptr<InputDevice> uinput_input_on_fds(int keyboard_fd, int mouse_fd, int absolute_fd, int32_t width,
                                                 int32_t height, std::unique_ptr<KeyboardLayout> layout) {
  // created = false: the devices on these descriptors are not destroyed at the end.
  return std::make_unique<UinputInputDevice>(keyboard_fd, mouse_fd, absolute_fd, width, height, false,
                                             std::move(layout));
}

std::unique_ptr<KeyboardLayout> uinput_session_layout() {
#if CORVANE_HAVE_XKB
  XkbNames names = xkb_names_now();
  std::string error;
  // On failure the error is logged and nullptr is returned, so key_scan falls back to the US
  // layout.
  auto layout = KeyboardLayout::create(names, &error);
  if (layout) std::fprintf(stderr, "input: keyboard layout %s\n", layout->description().c_str());
  else std::fprintf(stderr, "input: %s; keys follow the US layout\n", error.c_str());
  return layout;
#else
  std::fprintf(stderr, "input: built without xkbcommon; keys follow the US layout\n");
  return nullptr;
#endif
}

std::unique_ptr<InputDevice> uinput_input_create(std::string *error) {
  std::vector<int> keyboard_keys;
  // Declares every code from 1 to KEY_MICMUTE.
  for (int k = 1; k <= kKeyboardLastKey; ++k) keyboard_keys.push_back(k);
  const std::vector<int> buttons{BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};

  // EV_REP: the kernel repeats held keys for the console; desktops repeat them on their own.
  int keyboard = open_uinput("Corvane virtual keyboard", kProductKeyboard, {EV_SYN, EV_KEY, EV_REP}, keyboard_keys,
                             {}, {}, error);
  // open_uinput has already filled *error.
  if (keyboard < 0) return nullptr;
  int mouse = open_uinput("Corvane virtual mouse", kProductMouse, {EV_SYN, EV_KEY, EV_REL}, buttons,
                          {REL_X, REL_Y, REL_WHEEL}, {}, error);
  if (mouse < 0) {
    // Devices made earlier are destroyed when a later one fails, so failure leaves none behind.
    ioctl(keyboard, UI_DEV_DESTROY);
    ::close(keyboard);
    return nullptr;
  }
  int absolute = open_uinput("Corvane virtual pointer", kProductAbsolute, {EV_SYN, EV_KEY, EV_ABS}, buttons, {},
                             {ABS_X, ABS_Y}, error);
  if (absolute < 0) {
    for (int fd : {keyboard, mouse}) {
      ioctl(fd, UI_DEV_DESTROY);
      ::close(fd);
    }
    return nullptr;
  }
  int32_t width = 0, height = 0;
  screen_extent(&width, &height);
  // created = true, so the destructor removes all three devices.
  return std::make_unique<UinputInputDevice>(keyboard, mouse, absolute, width, height, true, uinput_session_layout());
}
