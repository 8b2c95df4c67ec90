/*
 * Turns key names into time-stamped key-event sequences and sends them through the service's
 * InputDevice, keeping a service-wide table of held keys. key_inject resolves a single character
 * through the layout's key_scan and a longer name through kNamedKeys. It then builds
 * modifier-wrapped downs and ups with build_sequence, stamps them and sends them; presses are
 * added to the held table and releases are removed from it. key_repeat_held sends the key-downs of
 * every held key again on the fast timer. input_device_gone releases what a leaving controller
 * still holds, first through its key-state table and then through the held table.
 */
#include "input/keys.h"

#include <algorithm>
#include <array>

#include "core/service.h"
#include "input/gamepad.h"
#include "input/input.h"
#include "input/controller.h"
#include "input/input_state.h"
#include "input/outlet.h"
#include "platform/input_device.h"

namespace {

// Several names share one key: "enter" and "return" give identical events, and the right-hand
// modifiers differ from the left only by scan code. Entries with takes_modifiers false lose the
// binding's ctrl and alt, and space and tab use the longer time step.
constexpr std::array<NamedKey, 19> kNamedKeys{{
    {"return", VK_RETURN, 28, true, kKeyTimeStep},
    {"enter", VK_RETURN, 28, true, kKeyTimeStep},
    {"backspace", VK_BACK, 14, true, kKeyTimeStep},
    {"left", VK_LEFT, 203, true, kKeyTimeStep},
    {"right", VK_RIGHT, 205, true, kKeyTimeStep},
    {"up", VK_UP, 200, true, kKeyTimeStep},
    {"down", VK_DOWN, 208, true, kKeyTimeStep},
    {"space", VK_SPACE, 57, true, kKeyTimeStepLong},
    {"tab", VK_TAB, 15, true, kKeyTimeStepLong},
    {"ctrl", VK_CONTROL, 29, false, kKeyTimeStep},
    {"lctrl", VK_CONTROL, 29, false, kKeyTimeStep},
    {"rctrl", VK_CONTROL, kScanRightCtrl, false, kKeyTimeStep},
    {"alt", VK_MENU, 56, false, kKeyTimeStep},
    {"lalt", VK_MENU, 56, false, kKeyTimeStep},
    {"ralt", VK_MENU, kScanRightAlt, false, kKeyTimeStep},
    {"shift", VK_SHIFT, 42, false, kKeyTimeStep},
    {"lshift", VK_SHIFT, 42, false, kKeyTimeStep},
    {"rshift", VK_SHIFT, kScanRightShift, false, kKeyTimeStep},
    {"esc", VK_ESCAPE, 1, false, kKeyTimeStep},
}};

// Scan codes of a..z.
constexpr std::array<uint8_t, 26> kLetterScans{30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                               49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// Longest sequence: three modifiers and the key, down and up.
constexpr size_t kMaxSequence = 8;

// At most kMaxSequence events fit, and add does not check count; build_sequence adds at most eight
// (shift, ctrl, alt and the key, each down and up).
struct KeySequence {
  std::array<KeyEvent, kMaxSequence> events;
  size_t count = 0;

  void add(uint16_t vk, uint16_t scan, bool up) {
    KeyEvent &e = events[count++];
    e.vk = vk;
    e.scan = scan;
    e.flags = up ? KEYEVENT_KEYUP : 0;
  }
};

// The downs (kind 0 or 1) and the ups (kind 0 or 2) of a key with its modifiers;
// every event carries the key's scan code.
void build_sequence(KeySequence &seq, uint16_t vk, uint16_t scan, bool shift, bool ctrl, bool alt, int kind) {
  // A shifted ctrl tap gives Shift down, Ctrl down, key down, key up, Ctrl up, Shift up: the ups
  // run in reverse so the modifiers wrap the key. Any kind other than 0-2 yields no events.
  if (kind == kKeyTap || kind == kKeyPress) {
    if (shift) seq.add(VK_SHIFT, scan, false);
    if (ctrl) seq.add(VK_CONTROL, scan, false);
    if (alt) seq.add(VK_MENU, scan, false);
    seq.add(vk, scan, false);
  }
  if (kind == kKeyTap || kind == kKeyRelease) {
    seq.add(vk, scan, true);
    if (alt) seq.add(VK_MENU, scan, true);
    if (ctrl) seq.add(VK_CONTROL, scan, true);
    if (shift) seq.add(VK_SHIFT, scan, true);
  }
}

// With first 1000 and step 25, three events are stamped 1000, 1025 and 1050.
void stamp(KeyEvent *events, size_t count, uint32_t first, uint32_t step, uintptr_t extra) {
  for (size_t i = 0; i < count; ++i) {
    events[i].time = first + static_cast<uint32_t>(i) * step;
    events[i].extra = extra;
  }
}

HeldKeyTable &held_keys(Service *service) {
  // The service makes the table at start; a service built piecemeal gets it here.
  Input &input = input_of(service);
  if (!input.held_keys) input.held_keys = make_part<HeldKeyTable>();
  return *input.held_keys;
}

}  // namespace

// A linear scan of the 19 entries; the first exact match wins.
const NamedKey *key_named(std::string_view name) {
  for (const NamedKey &k : kNamedKeys)
    if (k.name == name) return &k;
  return nullptr;
}

// Upper-case letters give 0 here; key_inject lowers them first.
uint16_t key_letter_scan(char c) { return (c >= 'a' && c <= 'z') ? kLetterScans[c - 'a'] : 0; }

HeldKey *HeldKeyTable::find(uint16_t code) {
  for (HeldKey &k : keys)
    if (k.code == code) return &k;
  return nullptr;
}

void HeldKeyTable::add(const HeldKey &key) {
  // A duplicate code is ignored, so the first press's modifiers and controller number stay on the
  // entry.
  if (!find(key.code)) keys.push_back(key);
}

void HeldKeyTable::remove(uint16_t code) {
  // Every entry with this code goes, whichever controller pressed it.
  keys.erase(std::remove_if(keys.begin(), keys.end(), [code](const HeldKey &k) { return k.code == code; }),
             keys.end());
}

void key_inject(int ctrl, Service *service, Controller *device, std::string_view name, int kind, int alt) {
  InputDevice *input = service && service->input ? service->input->device.get() : nullptr;
  // Without an input device, nothing is sent and the held table is left unchanged.
  if (!input) return;

  uint16_t vk = 0, scan = 0, code = 0;
  bool shift = false, with_ctrl = ctrl != 0, with_alt = alt != 0;
  uint32_t step = kKeyTimeStep;
  if (name.size() == 1) {
    char c = name[0];
    // 'A' and 'a' share one layout lookup; any shift the character needs comes from the layout's
    // answer.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    uint16_t answer = input->key_scan(static_cast<unsigned char>(c));
    // 0 and the layout's "no key" answer (all bits set) both mean nothing to type:
    // the latter must not become three modifiers and key 255.
    if (answer == 0 || (answer & 0xFF) == 0xFF) return;
    // The low byte is the virtual key; the answer's flag bits add shift, and they OR ctrl and alt
    // onto the binding's own.
    vk = answer & 0xFF;
    shift = (answer & KEYSCAN_SHIFT) != 0;
    with_ctrl = with_ctrl || (answer & KEYSCAN_CTRL) != 0;
    with_alt = with_alt || (answer & KEYSCAN_ALT) != 0;
    // Anything outside a-z, digits for example, gets scan 0.
    scan = key_letter_scan(c);
    // code keeps the layout's flag bits, so two characters on one key with different shift states
    // are held as separate entries.
    code = answer;
  } else {
    const NamedKey *named = key_named(name);
    if (!named) return;
    vk = named->vk;
    scan = named->scan;
    step = named->step;
    code = named->vk;
    // A key such as "esc" bound with ctrl still sends only its own down and/or up.
    if (!named->takes_modifiers) with_ctrl = with_alt = false;
  }

  KeySequence seq;
  build_sequence(seq, vk, scan, shift, with_ctrl, with_alt, kind);
  // Only an unknown kind leaves the sequence empty.
  if (seq.count == 0) return;
  // Stamping starts one step after the current tick: at tick 5000, a space tap is stamped 5100 and
  // 5200.
  stamp(seq.events.data(), seq.count, input->tick_count() + step, step, input->extra_info());
  input->send_keys(seq.events.data(), seq.count);

  HeldKeyTable &held = held_keys(service);
  // A tap leaves the table unchanged; a press without a device is recorded under number 0.
  if (kind == kKeyPress) {
    held.add(HeldKey{code, scan, with_ctrl ? 1 : 0, shift ? 1 : 0, with_alt ? 1 : 0, device ? device->number : 0});
  } else if (kind == kKeyRelease) {
    // A release removes the code whichever controller pressed it.
    held.remove(code);
  }
}

void key_repeat_held(Service *service) {
  if (!service || !service->input) return;
  const Part<HeldKeyTable> &held = service->input->held_keys;
  if (!held || held->empty() || !service->input->device) return;
  InputDevice *input = service->input->device.get();
  // Where the system repeats held keys, a second key-down would be dropped or
  // counted twice; the key stays down until it is released.
  if (input->repeats_held_keys()) return;
  std::vector<KeyEvent> events;
  // A press sequence has at most four downs (three modifiers and the key).
  events.reserve(service->input->held_keys->size() * 4);
  for (const HeldKey &k : service->input->held_keys->keys) {
    KeySequence seq;
    // The & 0xFF drops the layout's flag bits from code; the modifiers come from the stored ctrl,
    // shift and alt fields.
    build_sequence(seq, k.code & 0xFF, static_cast<uint16_t>(k.scan), k.shift != 0, k.ctrl != 0, k.alt != 0,
                   kKeyPress);
    events.insert(events.end(), seq.events.begin(), seq.events.begin() + seq.count);
  }
  // One injection per tick; the stamps run on across the keys.
  stamp(events.data(), events.size(), input->tick_count() + kKeyTimeStep, kRepeatTimeStep, input->extra_info());
  input->send_keys(events.data(), events.size());
}

void input_device_paired(Controller *device, Service *service) {
  // Number 0 means the device holds no controller number, so no slot is opened.
  if (!device || !service || device->number == 0) return;
  gamepad_slot_open(service, device->number);
}

void input_device_gone(Controller *device, Service *service) {
  if (!device || !service) return;
  // Anything still in the key-state table goes up the ordinary way.
  for (auto &[target, entry] : device->input.targets) key_inject(entry.ctrl, service, device, target, kKeyRelease, entry.alt);
  device->input.targets.clear();
  device->input.controls.clear();
  input_outlet(service).gamepad_slot_release(device->number);

  // Keys recorded under number 0 are never released here.
  if (!service->input || !service->input->held_keys || !service->input->device || device->number == 0) return;
  // Keys this controller still holds would stay down on the desktop for good.
  InputDevice *input = service->input->device.get();
  std::vector<KeyEvent> events;
  std::vector<uint16_t> gone;
  for (const HeldKey &k : service->input->held_keys->keys) {
    if (k.number != device->number) continue;
    KeySequence seq;
    build_sequence(seq, k.code & 0xFF, static_cast<uint16_t>(k.scan), k.shift != 0, k.ctrl != 0, k.alt != 0,
                   kKeyRelease);
    events.insert(events.end(), seq.events.begin(), seq.events.begin() + seq.count);
    gone.push_back(k.code);
  }
  // Codes are removed after the loop, because removing entries during the range-for would
  // invalidate its iterators.
  for (uint16_t code : gone) service->input->held_keys->remove(code);
  if (events.empty()) return;
  // All of the controller's releases go out as one injection, 25 ms apart.
  stamp(events.data(), events.size(), input->tick_count() + kKeyTimeStep, kKeyTimeStep, input->extra_info());
  input->send_keys(events.data(), events.size());
}
