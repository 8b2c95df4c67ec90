// Reading a profile object: its bindings and its pad layout member. Kept apart from
// applying, so --check-profile reads exactly what the desktop reads without
// pulling in the rest of the desktop.
#include "input/profile.h"
#include "value/text.h"

namespace {

}  // namespace

bool profile_binding(std::string_view control, const Value *value, KeyBinding *out) {
  if (!value_is_object(value)) return false;
  const Value *key = value_object_get(value, "key");
  if (!value_is_string(key)) return false;
  out->control = text_cut(control, kControlNameCapacity);
  out->target = text_cut(value_text(key), kKeyNameCapacity);
  out->flags = 0;
  if (value_is_true(value_object_get(value, "alt"))) out->flags |= kBindingAlt;
  if (value_is_true(value_object_get(value, "ctrl"))) out->flags |= kBindingCtrl;
  const Value *native = value_object_get(value, "native");
  out->native = value_is_integer(native) ? static_cast<uint8_t>(value_get_integer(native) & 0xFF) : kNativeNone;
  return true;
}

void profile_bindings(const Value *profile, NameTable<KeyBinding> &table) {
  const Value *bindings = value_object_get(profile, "keybindings");
  if (!value_is_object(bindings)) return;
  for (uint32_t i = 0; i < value_object_count(bindings); ++i) {
    const ValuePair *pair = value_object_pair_at(bindings, i);
    if (!pair) continue;
    KeyBinding binding;
    if (!profile_binding(value_text(pair->key), pair->value, &binding)) continue;
    std::string name = binding.control;
    table.insert(name, std::move(binding));
  }
}

const Value *profile_pad_member(const Value *profile, std::string_view app_name) {
  return value_object_get(profile, app_name == kHoverdeckApp ? "hoverdeckcontroller" : "defaultcontroller");
}

