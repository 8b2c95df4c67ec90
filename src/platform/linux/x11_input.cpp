#include "platform/linux/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>

#include "platform/pointer_model.h"

unsigned long x11_keysym_for(uint16_t vk, uint16_t scan) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  switch (vk) {
    case VK_BACK: return XK_BackSpace;
    case VK_TAB: return XK_Tab;
    case VK_RETURN: return XK_Return;
    case VK_ESCAPE: return XK_Escape;
    case VK_SPACE: return XK_space;
    case VK_SHIFT: return scan == kScanRightShift ? XK_Shift_R : XK_Shift_L;
    case VK_CONTROL: return scan == kScanRightCtrl ? XK_Control_R : XK_Control_L;
    case VK_MENU: return scan == kScanRightAlt ? XK_Alt_R : XK_Alt_L;
    case VK_LEFT: return XK_Left;
    case VK_UP: return XK_Up;
    case VK_RIGHT: return XK_Right;
    case VK_DOWN: return XK_Down;
    case VK_OEM_1: return XK_semicolon;
    case VK_OEM_PLUS: return XK_equal;
    case VK_OEM_COMMA: return XK_comma;
    case VK_OEM_MINUS: return XK_minus;
    case VK_OEM_PERIOD: return XK_period;
    case VK_OEM_2: return XK_slash;
    case VK_OEM_3: return XK_grave;
    case VK_OEM_4: return XK_bracketleft;
    case VK_OEM_5: return XK_backslash;
    case VK_OEM_6: return XK_bracketright;
    case VK_OEM_7: return XK_apostrophe;
    default: return 0;
  }
}

namespace {

constexpr unsigned kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;
constexpr unsigned kButtonWheelUp = 4, kButtonWheelDown = 5;
// Clicks of the wheel buttons sent for one wheel event at most.
constexpr int64_t kMaxWheelNotches = 64;

class X11InputDevice final : public InputDevice {
 public:
  static std::unique_ptr<InputDevice> create(const std::string &display_name, std::string *error) {
    Display *display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) {
      if (error) *error = "x11: cannot open display " + (display_name.empty() ? std::string("$DISPLAY") : display_name);
      return nullptr;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(display);
      if (error) *error = "x11: the display has no XTest extension";
      return nullptr;
    }
    return std::unique_ptr<InputDevice>(new X11InputDevice(display));
  }

  ~X11InputDevice() override { XCloseDisplay(display_); }

  const char *name() const override { return "x11"; }
  bool lost() const override { return lost_.load(); }

  void send_key(const KeyEvent &event) override {
    if (lost()) return;
    emit_key(event);
    done();
  }
  void send_mouse(const MouseEvent &event) override {
    if (lost()) return;
    emit_mouse(event);
    done();
  }
  void send_keys(const KeyEvent *events, size_t count) override {
    if (lost()) return;
    for (size_t i = 0; i < count && !lost(); ++i) emit_key(events[i]);
    done();
  }
  void send_mice(const MouseEvent *events, size_t count) override {
    if (lost()) return;
    for (size_t i = 0; i < count && !lost(); ++i) emit_mouse(events[i]);
    done();
  }

  bool cursor_position(int32_t *x, int32_t *y) const override {
    if (lost()) {
      *x = 0;
      *y = 0;
      return false;
    }
    Window root = DefaultRootWindow(display_), root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      *x = 0;
      *y = 0;
      return false;
    }
    *x = root_x;
    *y = root_y;
    return true;
  }

  void screen_size(int32_t *width, int32_t *height) const override {
    // Kept in the Display record, so this holds after the connection is gone too.
    int screen = DefaultScreen(display_);
    *width = DisplayWidth(display_, screen);
    *height = DisplayHeight(display_, screen);
  }

 private:
  explicit X11InputDevice(Display *display) : display_(display) {
    // Xlib ends the process when the connection breaks unless this handler returns
    // in its place; the service then lets go of held input and shuts down in order.
    XSetIOErrorExitHandler(display_, connection_lost, this);
  }

  static void connection_lost(Display *, void *self) { static_cast<X11InputDevice *>(self)->lost_ = true; }

  // Wait for the server to take the events, so that when an injection returns they
  // are in the input stream (and a pointer query sees the move), as with the
  // system's own injection call.
  void done() {
    if (!lost()) XSync(display_, False);
  }

  void emit_key(const KeyEvent &event) {
    unsigned long keysym = x11_keysym_for(event.vk, event.scan);
    if (!keysym) return;
    KeyCode code = XKeysymToKeycode(display_, keysym);
    if (!code) return;  // the server's keymap has no key for it
    XTestFakeKeyEvent(display_, code, (event.flags & KEYEVENT_KEYUP) ? False : True, CurrentTime);
  }

  void button(unsigned number, bool press) { XTestFakeButtonEvent(display_, number, press ? True : False, CurrentTime); }

  // The move comes first, then the buttons, as the system's own injection orders them.
  void emit_mouse(const MouseEvent &event) {
    if (event.flags & MOUSE_MOVE) {
      if (event.flags & MOUSE_ABSOLUTE) {
        int32_t width = 0, height = 0;
        screen_size(&width, &height);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), absolute_to_pixel(event.dx, width),
                             absolute_to_pixel(event.dy, height), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(display_, event.dx, event.dy, CurrentTime);
      }
    }
    if (event.flags & MOUSE_LEFTDOWN) button(kButtonLeft, true);
    if (event.flags & MOUSE_LEFTUP) button(kButtonLeft, false);
    if (event.flags & MOUSE_RIGHTDOWN) button(kButtonRight, true);
    if (event.flags & MOUSE_RIGHTUP) button(kButtonRight, false);
    if (event.flags & MOUSE_MIDDLEDOWN) button(kButtonMiddle, true);
    if (event.flags & MOUSE_MIDDLEUP) button(kButtonMiddle, false);
    if (event.flags & MOUSE_WHEEL) {
      int64_t delta = static_cast<int32_t>(event.data);
      unsigned wheel = delta > 0 ? kButtonWheelUp : kButtonWheelDown;
      int64_t notches = std::min<int64_t>((delta < 0 ? -delta : delta) / kWheelDelta, kMaxWheelNotches);
      if (notches == 0 && delta != 0) notches = 1;
      for (int64_t i = 0; i < notches; ++i) {
        button(wheel, true);
        button(wheel, false);
      }
    }
  }

  Display *display_;
  std::atomic<bool> lost_{false};
};

}  // namespace

std::unique_ptr<InputDevice> x11_input_create(const std::string &display_name, std::string *error) {
  // Xlib is also used by the front end's thread; make it lock before any display opens.
  static const bool threads = [] {
    bool ok = XInitThreads() != 0;
    // Xlib's default handler ends the process itself; this one returns, so that each
    // display's exit handler decides (ours marks the device lost, others still exit).
    XSetIOErrorHandler([](Display *) { return 0; });
    return ok;
  }();
  (void)threads;
  return X11InputDevice::create(display_name, error);
}
