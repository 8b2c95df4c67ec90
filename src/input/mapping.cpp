// The mapping engine: pad control reports to gamepad controls and keys for a
// controller with a binding profile, to PADSTATUS events for one without.
#include <string_view>

#include "core/service.h"
#include "input/gamepad.h"
#include "input/input.h"
#include "input/keys.h"
#include "input/mouse.h"
#include "input/controller.h"
#include "input/outlet.h"
#include "value/text.h"

namespace {

constexpr std::string_view kPressed = "pressed";
constexpr std::string_view kReleased = "released";

std::string_view opposite_direction(std::string_view name) {
  if (name == "left") return "right";
  if (name == "right") return "left";
  if (name == "up") return "down";
  if (name == "down") return "up";
  return {};
}

// Stores text cut to the InputState capacity, reusing the field's storage.
void store_text(std::string &field, std::string_view text) {
  field.assign(text.substr(0, text_cut_length(text, kStateNameCapacity)));
}

InputState new_state(const KeyBinding &binding, std::string_view control) {
  InputState s;
  store_text(s.target, binding.target);
  store_text(s.control, control);
  s.ctrl = binding.flags & kBindingCtrl;
  s.alt = binding.flags & kBindingAlt;
  return s;
}

void apply_native(Controller *device, Service *service, uint8_t native, bool pressed) {
  const int32_t number = device->number;
  switch (native) {
    case kNativeXMinus: input_outlet(service).gamepad_set_axis_x(pressed ? -kGamepadAxisMax : 0, number); break;
    case kNativeXPlus: input_outlet(service).gamepad_set_axis_x(pressed ? kGamepadAxisMax : 0, number); break;
    case kNativeYMinus: input_outlet(service).gamepad_set_axis_y(pressed ? -kGamepadAxisMax : 0, number); break;
    case kNativeYPlus: input_outlet(service).gamepad_set_axis_y(pressed ? kGamepadAxisMax : 0, number); break;
    default:
      if (native <= kNativeButtonLast)
        input_outlet(service).gamepad_set_button(pressed ? kGamepadButtonSet : kGamepadButtonClear, native + 1, number);
      break;  // other codes are handled by doing nothing
  }
}

void apply_control(Controller *device, Service *service, std::string_view name, int32_t sequence,
                   const char *state) {
  ControllerInput &in = device->input;
  ++in.input_count;
  const std::string_view state_text = state ? std::string_view(state) : std::string_view();

  if (in.config.type != CONTROLLER_NONE && input_outlet(service).gamepad_is_open()) {
    const KeyBinding *b = in.bindings.find(name);
    if (b && b->native != kNativeNone) {
      apply_native(device, service, b->native, state && state_text == kPressed);
      return;
    }
  }

  const KeyBinding *found = in.bindings.find(name);
  if (!found) return;
  const KeyBinding &binding = *found;
  const int ctrl = binding.flags & kBindingCtrl;
  const int alt = binding.flags & kBindingAlt;

  if (!state) {
    key_inject(ctrl, service, device, binding.target, kKeyTap, alt);
    return;
  }

  // Pressing a direction lets go of the opposite one first.
  std::string_view opposite = opposite_direction(name);
  if (!opposite.empty()) {
    InputState *other = in.controls.find(opposite);
    if (other && other->state == kPressed) {
      store_text(other->state, kReleased);
      key_inject(other->ctrl, service, device, other->target, kKeyRelease, other->alt);
    }
  }

  // A target already touched by this message (or a later one) is not sent again:
  // two controls on one key inject once, a repeated message injects nothing.
  InputState *target = in.targets.find(binding.target);
  if (!target || target->sequence < sequence) {
    int kind = state_text == kPressed ? kKeyPress : state_text == kReleased ? kKeyRelease : kKeyTap;
    key_inject(ctrl, service, device, binding.target, kind, alt);
  }

  // key_inject never touches the tables, so the binding reference still holds.
  if (!target) target = &in.targets.insert(binding.target, new_state(binding, name));
  target->sequence = sequence;
  store_text(target->state, state_text);
  InputState *control = in.controls.find(name);
  if (!control) control = &in.controls.insert(name, new_state(binding, name));
  control->sequence = sequence;
  store_text(control->state, state_text);
}

}  // namespace

int input_apply(Controller *device, Service *service, std::string_view controls, int32_t sequence,
                const char *state) {
  if (!device) return 0;
  if (!device->input.profile) {
    ++device->input.input_count;
    if (state) input_outlet(service).game_padstatus(device->number, controls, state);
    return 0;
  }

  bool any = false;
  size_t pos = 0;
  while (pos <= controls.size()) {
    size_t bar = controls.find('|', pos);
    if (bar == std::string_view::npos) bar = controls.size();
    std::string_view name = controls.substr(pos, bar - pos);
    pos = bar + 1;
    if (name.empty()) continue;
    any = true;
    apply_control(device, service, name, sequence, state);
  }
  return any ? 1 : 0;
}

void input_release_all(Controller *device, Service *service) {
  if (!device) return;
  ControllerInput &in = device->input;
  // Only a slot that holds something is cleared: a profile change with nothing
  // pressed must not send the pads a burst of empty reports.
  const GamepadSlot *slot = input_outlet(service).gamepad_slot(device->number);
  bool slot_held = slot && (slot->buttons != 0 || slot->x != 0 || slot->y != 0 || slot->z != 0 ||
                            slot->extra != decltype(slot->extra){});
  if (in.config.type != CONTROLLER_NONE && input_outlet(service).gamepad_is_open() && slot_held) {
    for (int button = 1; button <= kGamepadButtons; ++button)
      input_outlet(service).gamepad_set_button(kGamepadButtonClear, button, device->number);
    input_outlet(service).gamepad_set_axes(0, 0, device->number, 0);
    input_outlet(service).gamepad_clear_extra_axes(device->number);
  }
  for (auto &[name, entry] : in.targets) key_inject(entry.ctrl, service, device, entry.target, kKeyRelease, entry.alt);
  in.targets.clear();
  // A drag holds the left button down until it ends: a controller that goes away
  // mid-drag must not leave it held.
  if (in.mouse.drag_countdown > 0) {
    in.mouse.drag_countdown = 0;
    mouse_drag_end(service);
  }
}

void input_pad_event(Controller *device, Service *service, std::string_view name) {
  if (!device) return;
  if (name == "paddismiss") {
    profile_unbind(service, device, "paddismiss");
    device->flags &= ~uint32_t{DEVICE_PAD_BY_GAME};
  } else if (name == "background") {
    input_release_all(device, service);
    if (device->input.input_count != 0) input_outlet(service).report_pad_count(*device, "background");
    device->input.input_count = 0;
    device->flags = (device->flags & ~uint32_t{DEVICE_PAD_SHOWN}) | DEVICE_BACKGROUND;
    input_outlet(service).game_background(device->number);
  } else if (name == "resume") {
    if (device->flags & DEVICE_BACKGROUND) device->flags = (device->flags & ~uint32_t{DEVICE_BACKGROUND}) | DEVICE_PAD_SHOWN;
  }
}
