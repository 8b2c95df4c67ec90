/*
 * Turns decoded gamepad reports into evdev pads made through uinput, one per slot, and turns the
 * pads' force-feedback traffic back into rumbles. GamepadPads::apply decodes a report, opens or
 * closes the slot's PadNode through the PadOpener, and diffs the slot's last PadState against the
 * new one with pad_events before writing the events to the node. Every open node sits in one epoll
 * set keyed by slot number. read_events polls that set without waiting, and read_pad answers
 * upload and erase requests against the slot's effect table and converts played effects into
 * GamepadRumble. UinputGamepadDevice wraps GamepadPads as a GamepadDevice.
 */
#include "platform/linux/uinput_gamepad.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Buttons 1-16 of the report. The d-pad buttons (0 here) move the hat instead.
constexpr std::array<uint16_t, kGamepadButtons> kButtonCodes{
    BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST,  // 1-4
    BTN_TL,    BTN_TR,                          // 5-6 shoulders
    BTN_SELECT, BTN_START, BTN_MODE,            // 7-9
    BTN_THUMBL, BTN_THUMBR,                     // 10-11
    0, 0, 0, 0,                                 // 12-15 d-pad up, down, left, right
    BTN_TL2,                                    // 16
};
// These are 1-based button numbers, the ones whose kButtonCodes entry is 0.
constexpr int kDpadUp = 12, kDpadDown = 13, kDpadLeft = 14, kDpadRight = 15;

// Buttons are numbered from 1, so button 1 is bit 0 and button 16 is bit 15.
bool pressed(uint16_t buttons, int button) { return (buttons >> (button - 1)) & 1; }

// Right gives +1 and left gives -1. Both held, or neither, gives 0.
int32_t hat_x(uint16_t b) { return (pressed(b, kDpadRight) ? 1 : 0) - (pressed(b, kDpadLeft) ? 1 : 0); }
// Up gives -1 and down +1, the evdev hat convention. Both held gives 0.
int32_t hat_y(uint16_t b) { return (pressed(b, kDpadDown) ? 1 : 0) - (pressed(b, kDpadUp) ? 1 : 0); }

void push(std::vector<input_event> *out, uint16_t type, uint16_t code, int32_t value) {
  input_event ev{};
  ev.type = type;
  ev.code = code;
  ev.value = value;
  out->push_back(ev);
}

// Owns a created uinput device. Destruction removes the pad from the system, then closes its
// descriptor.
class UinputPad final : public PadNode {
 public:
  explicit UinputPad(int fd) : fd_(fd) {}
  ~UinputPad() override {
    ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  int fd() const override { return fd_; }
  // The begin ioctl fills *upload with the kernel's pending effect for request_id. The end ioctl
  // returns retval to the kernel, so each successful begin needs its end.
  bool ff_begin_upload(uinput_ff_upload *upload) override { return ioctl(fd_, UI_BEGIN_FF_UPLOAD, upload) == 0; }
  void ff_end_upload(const uinput_ff_upload &upload) override { ioctl(fd_, UI_END_FF_UPLOAD, &upload); }
  bool ff_begin_erase(uinput_ff_erase *erase) override { return ioctl(fd_, UI_BEGIN_FF_ERASE, erase) == 0; }
  void ff_end_erase(const uinput_ff_erase &erase) override { ioctl(fd_, UI_END_FF_ERASE, &erase); }

 private:
  int fd_;
};

// fuzz is the jitter the input layer filters out and flat is the dead zone around the centre.
bool abs_setup(int fd, uint16_t code, int32_t min, int32_t max, int32_t fuzz, int32_t flat) {
  uinput_abs_setup axis{};
  axis.code = code;
  axis.absinfo.minimum = min;
  axis.absinfo.maximum = max;
  axis.absinfo.fuzz = fuzz;
  axis.absinfo.flat = flat;
  return ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &axis) == 0;
}

std::unique_ptr<PadNode> open_uinput_pad(const std::string &path, int number, std::string *error) {
  const std::string name = pad_name(number);
  // Read and write, because force-feedback requests are read back from the same descriptor.
  // Non-blocking, so neither writes nor reads stall the caller.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "uinput: cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // ok chains every setup step with &&. After the first failing ioctl no further ioctl runs, so
  // errno still names that failure in the message below.
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_FF) == 0 && ioctl(fd, UI_SET_FFBIT, FF_RUMBLE) == 0;
  // The d-pad entries are 0 and are skipped; they are reported on the hat axes.
  for (uint16_t code : kButtonCodes)
    if (code) ok = ok && ioctl(fd, UI_SET_KEYBIT, code) == 0;
  // The Xbox 360 layout: two sticks, two analogue triggers and the hat. Only the
  // left stick and the hat move; the rest stays at rest so games see the full pad.
  for (uint16_t code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) ok = ok && abs_setup(fd, code, kPadStickMin, kPadStickMax, 16, 128);
  // The triggers are declared but never moved, so they stay at 0.
  for (uint16_t code : {ABS_Z, ABS_RZ}) ok = ok && abs_setup(fd, code, 0, kPadTriggerMax, 0, 0);
  for (uint16_t code : {ABS_HAT0X, ABS_HAT0Y}) ok = ok && abs_setup(fd, code, -1, 1, 0, 0);
  char phys[64];
  // The slot number goes into phys, e.g. "…/pad3" for slot 3.
  std::snprintf(phys, sizeof phys, "corvane/pad%d", number);
  ok = ok && ioctl(fd, UI_SET_PHYS, phys) == 0;
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = kPadVendor;
  setup.id.product = kPadProduct;
  setup.id.version = kPadVersion;
  // The kernel hands out effect ids below this count; upload checks the bound again.
  setup.ff_effects_max = kPadEffectsMax;
  std::snprintf(setup.name, sizeof setup.name, "%s", name.c_str());
  // The device is created only after every capability and the identity are set.
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    if (error) *error = "uinput: cannot create \"" + name + "\": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<UinputPad>(fd);
}

class UinputGamepadDevice final : public GamepadDevice {
 public:
  explicit UinputGamepadDevice(std::unique_ptr<GamepadPads> pads) : pads_(std::move(pads)) {}
  const char *name() const override { return "uinput"; }
  bool write_report(std::span<const uint8_t> report, int *error) override {
    // Bytes that do not decode as a report give EINVAL.
    if (pads_->apply(report)) return true;
    if (error) *error = EINVAL;
    return false;
  }
  int event_fd() const override { return pads_->event_fd(); }
  // This always succeeds; rumbles are only appended when pads have requests waiting.
  bool read_rumbles(std::vector<GamepadRumble> *out) override {
    pads_->read_events(out);
    return true;
  }

 private:
  std::unique_ptr<GamepadPads> pads_;
};

}  // namespace

std::unique_ptr<GamepadDevice> uinput_gamepad_create(PadOpener opener, std::string *error) {
  auto pads = GamepadPads::create(std::move(opener), error);
  if (!pads) return nullptr;
  return std::make_unique<UinputGamepadDevice>(std::move(pads));
}

std::string pad_name(int number) { return "Corvane Pad " + std::to_string(number); }

// Out-of-range buttons give 0, just like the d-pad buttons, e.g. button 13 (d-pad down) → 0.
uint16_t pad_button_code(int button) {
  if (button < 1 || button > kGamepadButtons) return 0;
  return kButtonCodes[button - 1];
}

int32_t pad_axis_value(int8_t value) {
  int32_t v = std::clamp<int32_t>(value, -kGamepadAxisMax, kGamepadAxisMax);
  // Each sign gets its own scale so both ends reach the stick's limits. Example: -64 →
  // -64·32768/127 = -16513 after truncation, and 64 → 64·32767/127 = 16512. -128 is first clamped
  // to -127.
  return v < 0 ? v * -kPadStickMin / kGamepadAxisMax : v * kPadStickMax / kGamepadAxisMax;
}

void pad_events(const PadState &from, const PadState &to, std::vector<input_event> *out) {
  // Equal states emit nothing, not even SYN_REPORT.
  if (from == to) return;
  // A key event is emitted only for a button whose bit changed. Buttons with code 0 are left to
  // the hat below.
  for (int button = 1; button <= kGamepadButtons; ++button) {
    uint16_t code = pad_button_code(button);
    if (code && pressed(from.buttons, button) != pressed(to.buttons, button))
      push(out, EV_KEY, code, pressed(to.buttons, button) ? 1 : 0);
  }
  if (from.x != to.x) push(out, EV_ABS, ABS_X, pad_axis_value(to.x));
  if (from.y != to.y) push(out, EV_ABS, ABS_Y, pad_axis_value(to.y));
  // The hat is compared by its derived value, not by the raw bits. Going from no d-pad to left
  // plus right gives 0 both times and emits nothing.
  if (hat_x(from.buttons) != hat_x(to.buttons)) push(out, EV_ABS, ABS_HAT0X, hat_x(to.buttons));
  if (hat_y(from.buttons) != hat_y(to.buttons)) push(out, EV_ABS, ABS_HAT0Y, hat_y(to.buttons));
  // One SYN_REPORT closes the frame so readers apply all the changes together.
  push(out, EV_SYN, SYN_REPORT, 0);
}

PadOpener uinput_pad_opener(const std::string &path) {
  // path is captured by value, so the opener stays valid after the caller's string is gone.
  return [path](int number, std::string *error) { return open_uinput_pad(path, number, error); };
}

bool uinput_pad_probe(const std::string &path, std::string *error) {
  // Only opens and closes the node; no device is made.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "uinput: cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

std::unique_ptr<GamepadPads> GamepadPads::create(PadOpener opener, std::string *error) {
  // The epoll set exists before any pad; without it no GamepadPads is made.
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    if (error) *error = std::string("gamepad: epoll: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<GamepadPads>(new GamepadPads(std::move(opener), epoll));
}

GamepadPads::~GamepadPads() {
  // Each pad leaves the epoll set and is destroyed before the set itself is closed.
  for (int n = 1; n <= kGamepadSlots; ++n) close_pad(n);
  ::close(epoll_);
}

bool GamepadPads::has_pad(int number) const {
  return number >= 1 && number <= kGamepadSlots && pads_[number - 1].node != nullptr;
}

bool GamepadPads::open_pad(int number) {
  // Slots are 1-based, so slot 1 is pads_[0]. number must be 1..kGamepadSlots; it is not checked
  // here.
  Pad &pad = pads_[number - 1];
  if (pad.node) return true;
  // A slot whose opener failed is not retried until close_pad resets it, on the release report.
  if (pad.failed) return false;
  std::string error;
  pad.node = opener_(number, &error);
  if (!pad.node) {
    pad.failed = true;
    std::fprintf(stderr, "gamepad: %s\n", error.c_str());
    return false;
  }
  // A fresh pad starts at rest with no effects, so the first diff is taken from all zero.
  pad.state = PadState{};
  pad.effects = {};
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The slot number rides in the event data; read_events uses it to find the pad.
  ev.data.u32 = static_cast<uint32_t>(number);
  epoll_ctl(epoll_, EPOLL_CTL_ADD, pad.node->fd(), &ev);
  return true;
}

void GamepadPads::close_pad(int number) {
  Pad &pad = pads_[number - 1];
  if (pad.node) {
    // Removal from epoll comes before reset, while the node's descriptor is still open and can be
    // named.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, pad.node->fd(), nullptr);
    pad.node.reset();
  }
  // Pad{} also clears state, effects and failed, so a later join may try to open again.
  pad = Pad{};
}

void GamepadPads::write_events(Pad &pad, const std::vector<input_event> &events) {
  const char *bytes = reinterpret_cast<const char *>(events.data());
  size_t size = events.size() * sizeof(input_event), done = 0;
  while (done < size) {
    // Partial writes are resumed from done until every event's bytes are out.
    ssize_t n = ::write(pad.node->fd(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a pad nobody reads drops events, as a real one would
    done += static_cast<size_t>(n);
  }
}

bool GamepadPads::apply(std::span<const uint8_t> bytes) {
  GamepadReport report;
  // false here is the only failure apply reports; write_report turns it into EINVAL.
  if (!gamepad_report_decode(bytes, &report)) return false;
  // A release for a slot without a pad still counts as taken.
  if (report.kind == GamepadReportKind::Release) {
    close_pad(report.number);
    return true;
  }
  PadState next{report.buttons, report.x, report.y};
  // A join opens the pad. If the opener fails, the bytes were still a valid report, so the result
  // stays true.
  if (report.kind == GamepadReportKind::Join) {
    // A slot joined again starts at rest; next is all zero here.
    if (!open_pad(report.number)) return true;
  }
  // A pad already open passes the next check at once. A non-zero report for a slot that never
  // joined opens the pad there.
  Pad &pad = pads_[report.number - 1];
  // An all-zero report for a slot without a pad resets nothing anyone sees.
  if (!pad.node && next == PadState{}) return true;
  if (!open_pad(report.number)) return true;
  // scratch_ is reused across calls, so its capacity is kept.
  scratch_.clear();
  pad_events(pad.state, next, &scratch_);
  // The new state is stored even if the write drops events, so the next diff starts from what the
  // report said.
  pad.state = next;
  if (!scratch_.empty()) write_events(pad, scratch_);
  return true;
}

int32_t GamepadPads::upload(Pad &pad, const ff_effect &effect) {
  // Only rumble effects whose id fits the table are kept. -EINVAL goes back to the kernel as the
  // upload's retval.
  if (effect.type != FF_RUMBLE || effect.id < 0 || effect.id >= kPadEffectsMax) return -EINVAL;
  Effect &e = pad.effects[effect.id];
  e.used = true;
  // A length of 0 means no end; play time turns it into kPadEndlessRumbleMs.
  e.length = effect.replay.length;
  e.strong = effect.u.rumble.strong_magnitude;
  e.weak = effect.u.rumble.weak_magnitude;
  return 0;
}

void GamepadPads::read_pad(int number, std::vector<GamepadRumble> *rumbles) {
  Pad &pad = pads_[number - 1];
  if (!pad.node) return;
  input_event events[16];
  size_t taken = 0;
  // At most about kPadEventsPerWake events per call; 16 per read, so four full reads reach 64.
  // Anything left keeps the descriptor readable for the next epoll_wait.
  while (taken < kPadEventsPerWake) {
    ssize_t n = ::read(pad.node->fd(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // the far end is gone: stop watching it rather than spin
      epoll_ctl(epoll_, EPOLL_CTL_DEL, pad.node->fd(), nullptr);
      break;
    }
    // EAGAIN (n < 0), or less than one whole event, ends the loop.
    if (n < static_cast<ssize_t>(sizeof(input_event))) break;
    size_t count = static_cast<size_t>(n) / sizeof(input_event);
    taken += count;
    for (size_t i = 0; i < count; ++i) {
      const input_event &ev = events[i];
      if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
        uinput_ff_upload up{};
        up.request_id = static_cast<uint32_t>(ev.value);
        // If begin fails, the request is skipped without its end call.
        if (!pad.node->ff_begin_upload(&up)) continue;
        up.retval = upload(pad, up.effect);
        pad.node->ff_end_upload(up);
      } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
        uinput_ff_erase erase{};
        erase.request_id = static_cast<uint32_t>(ev.value);
        if (!pad.node->ff_begin_erase(&erase)) continue;
        // Ids outside the table are acknowledged with success and change nothing.
        if (erase.effect_id < static_cast<uint32_t>(kPadEffectsMax)) pad.effects[erase.effect_id] = Effect{};
        erase.retval = 0;
        pad.node->ff_end_erase(erase);
      } else if (ev.type == EV_FF && ev.code < kPadEffectsMax && ev.value > 0) {
        const Effect &e = pad.effects[ev.code];
        uint16_t magnitude = std::max(e.strong, e.weak);
        if (!e.used || magnitude == 0) continue;  // a silent effect stops nothing on a phone
        uint32_t once = e.length ? e.length : kPadEndlessRumbleMs;
        // Example: length 300 played 3 times → 900 ms. Length 0 played twice → 2 ×
        // kPadEndlessRumbleMs = 2000 ms. The result is capped at 65535.
        uint32_t total = std::min<uint32_t>(once * static_cast<uint32_t>(std::min(ev.value, 0xFFFF)), 0xFFFF);
        GamepadRumble r;
        r.number = static_cast<uint8_t>(number);
        r.duration_ms = static_cast<uint16_t>(total);
        // Strength is the high byte of the larger magnitude, at least 1. For example, 0xC000 → 192
        // and 0x00FF → 1.
        r.strength = static_cast<uint8_t>(std::max(magnitude >> 8, 1));
        rumbles->push_back(r);
      }
    }
  }
}

void GamepadPads::read_events(std::vector<GamepadRumble> *rumbles) {
  epoll_event ready[kGamepadSlots];
  // A zero timeout returns at once. On error n is -1 and the loop does nothing. Each pad's
  // descriptor appears at most once, so kGamepadSlots entries suffice.
  int n = epoll_wait(epoll_, ready, kGamepadSlots, 0);
  for (int i = 0; i < n; ++i) {
    int number = static_cast<int>(ready[i].data.u32);
    if (number >= 1 && number <= kGamepadSlots) read_pad(number, rumbles);
  }
}
