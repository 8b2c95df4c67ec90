/*
 * Chooses and creates the backend that injects keys and pointer events, and gives the InputDevice
 * base its shared defaults. The base sends batches by looping over single events, returns
 * US-layout key scan codes and keeps a millisecond tick. input_device_create honours an explicit
 * choice directly. An empty choice reads the session from the environment, orders backends with
 * input_default_plan and returns the first one that opens, or else a device that does nothing.
 */
#include "platform/input_device.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/uinput_input.h"
#include "platform/recording_input.h"
#if CORVANE_HAVE_X11
#include "platform/linux/x11_input.h"
#endif

void InputDevice::send_keys(const KeyEvent *events, size_t count) {
  for (size_t i = 0; i < count; ++i) send_key(events[i]);
}

void InputDevice::send_mice(const MouseEvent *events, size_t count) {
  for (size_t i = 0; i < count; ++i) send_mouse(events[i]);
}

uint16_t InputDevice::key_scan(char32_t ch) const { return us_key_scan(ch); }

uint32_t InputDevice::tick_count() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // These are milliseconds on the monotonic clock, truncated to 32 bits, so the value wraps about
  // every 49.7 days and wall-clock changes never move it.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

namespace {

class NoneInputDevice final : public InputDevice {
 public:
  const char *name() const override { return "none"; }
  void send_key(const KeyEvent &) override {}
  void send_mouse(const MouseEvent &) override {}
  // The outputs are zeroed so callers that read them anyway get defined values.
  bool cursor_position(int32_t *x, int32_t *y) const override {
    *x = 0;
    *y = 0;
    return false;
  }
  void screen_size(int32_t *width, int32_t *height) const override {
    *width = 1920;
    *height = 1080;
  }
};

constexpr const char kRecordPrefix[] = "record:";

// In a build without X11, the choice "x11" fails at run time with a reason.
std::unique_ptr<InputDevice> open_x11(std::string *error) {
#if CORVANE_HAVE_X11
  return x11_input_create("", error);
#else
  if (error) *error = "x11: this build has no X11 support";
  return nullptr;
#endif
}

}  // namespace

std::unique_ptr<InputDevice> input_device_none() { return std::make_unique<NoneInputDevice>(); }

std::unique_ptr<InputDevice> input_device_create(const std::string &choice, std::string *error) {
  if (choice == "x11") return open_x11(error);
  if (choice == "uinput") return uinput_input_create(error);
  if (choice == "none") return input_device_none();
  // The text after "record:" is the file path, so "record:/tmp/in.log" gives "/tmp/in.log".
  if (choice.rfind(kRecordPrefix, 0) == 0) return record_file_create(choice.substr(sizeof kRecordPrefix - 1), error);
  if (!choice.empty()) {
    if (error) *error = "unknown input backend \"" + choice + "\" (x11, uinput, record:FILE or none)";
    return nullptr;
  }
  // Default: as planned for the session, else nothing at all (the desktop still
  // runs; games on the game API still get input).
  const InputSession session = input_session_now();
  InputPlan plan = input_default_plan(session);
  // The warning is printed but does not stop the search.
  if (!plan.warning.empty()) std::fprintf(stderr, "input: %s\n", plan.warning.c_str());
  std::string why;
  // Each failing backend adds its reason to why, joined by "; ", so the final error lists every
  // attempt in order.
  for (const std::string &backend : plan.order) {
    std::string failed;
    if (backend == "x11") {
      // x11 is not even tried when DISPLAY is unset or empty.
      if (!session.display) failed = "x11: no DISPLAY";
      else if (auto device = open_x11(&failed)) return device;
    } else if (auto device = uinput_input_create(&failed)) {
      return device;
    }
    why += (why.empty() ? "" : "; ") + failed;
  }
  // Still a device, so the desktop runs on; the caller logs why nothing is injected.
  if (error) *error = "no input backend could start (" + why + ")";
  // Unlike an explicit choice, the default path returns a usable device even when nothing started,
  // with *error set.
  return input_device_none();
}

InputPlan input_default_plan(const InputSession &session) {
  InputPlan plan;
  // On Wayland with a writable uinput node, uinput comes first. Everywhere else x11 leads and
  // uinput is the fallback.
  if (session.wayland && session.uinput_writable) {
    plan.order = {"uinput", "x11"};
    return plan;
  }
  plan.order = {"x11", "uinput"};
  // The warning applies only to a Wayland session that also has DISPLAY, where x11 will be tried
  // first.
  if (session.wayland && session.display)
    plan.warning =
        "Wayland session without a writable /dev/uinput: X11 input reaches only X11 (Xwayland) windows "
        "and cannot move the real pointer; see docs/gamepad.md for the udev rule";
  return plan;
}

InputSession input_session_now() {
  // A variable counts as set only when it is present and non-empty.
  auto set = [](const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
  };
  const char *type = std::getenv("XDG_SESSION_TYPE");
  InputSession s;
  s.wayland = (type && std::strcmp(type, "wayland") == 0) || set("WAYLAND_DISPLAY");
  s.display = set("DISPLAY");
  // Write access for this process to either uinput node path is enough.
  s.uinput_writable = ::access("/dev/uinput", W_OK) == 0 || ::access("/dev/input/uinput", W_OK) == 0;
  return s;
}
