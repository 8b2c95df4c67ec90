/*
 * Maps a binding profile's native object onto a controller's config. The type and the axis sources
 * are words looked up in small tables. An unknown source word gives AXIS_NONE, while an unknown
 * type leaves the old type. Each of the six axes keyed xaxis to zrot is first reset to its
 * defaults, then overridden by its object's use, multiplier and deadzone.
 */
#include "input/config.h"

#include <array>

#include "input/controller.h"

namespace {

struct Word {
  std::string_view text;
  uint8_t value;
};

constexpr std::array<Word, 4> kTypes{{
    {"simpleonly", CONTROLLER_SIMPLE_ONLY},
    {"continuous", CONTROLLER_CONTINUOUS},
    {"xinput", CONTROLLER_XINPUT},
    {"keypad", CONTROLLER_KEYPAD},
}};

constexpr std::array<Word, 5> kSources{{
    {"accelx", AXIS_ACCEL_X},
    {"accely", AXIS_ACCEL_Y},
    {"accelz", AXIS_ACCEL_Z},
    {"leftright", AXIS_LEFT_RIGHT},
    {"updown", AXIS_UP_DOWN},
}};

constexpr std::array<const char *, AXIS_COUNT> kAxisKeys{"xaxis", "yaxis", "zaxis", "xrot", "yrot", "zrot"};

// Dead zone an axis falls back to when a profile is read: a quarter g for the
// three tilt axes, none for the rotations.
constexpr double kDefaultDeadzone = 0.25;

// Linear search; the first match wins, and nullptr means the word is absent.
const Word *word_for(std::string_view text, const auto &table) {
  for (const Word &w : table)
    if (w.text == text) return &w;
  return nullptr;
}

// Neither table holds 0, so 0 yields an empty name.
std::string_view name_for(uint8_t value, const auto &table) {
  for (const Word &w : table)
    if (w.value == value) return w.text;
  return {};
}

void read_axis(const Value *object, AxisSetting &axis) {
  const Value *use = value_object_get(object, "use");
  if (value_is_string(use)) {
    const Word *w = word_for(value_text(use), kSources);
    axis.source = w ? w->value : uint8_t{AXIS_NONE};
  }
  const Value *multiplier = value_object_get(object, "multiplier");
  if (value_is_number(multiplier)) {
    double m = value_get_real(multiplier);
    // A negative multiplier becomes 1.0, for example -2 gives 1.0, while 0 is kept.
    axis.multiplier = m < 0 ? 1.0 : m;
  }
  const Value *deadzone = value_object_get(object, "deadzone");
  if (value_is_number(deadzone)) {
    double d = value_get_real(deadzone);
    // A dead zone outside [0, 1] becomes 0, for example 1.5 gives 0.
    axis.deadzone = (d < 0 || d > 1) ? 0.0 : d;
  }
}

}  // namespace

std::string_view config_type_name(uint8_t type) { return name_for(type, kTypes); }
std::string_view config_source_name(uint8_t source) { return name_for(source, kSources); }
std::string_view config_axis_key(size_t axis) { return axis < AXIS_COUNT ? kAxisKeys[axis] : ""; }

void config_read(const Value *native, ControllerConfig &config) {
  if (!value_is_object(native)) return;  // reads as an empty object: no "type"
  const Value *type = value_object_get(native, "type");
  if (!value_is_string(type)) return;
  // An unknown type string leaves config.type unchanged, but the axes below are still reset.
  if (const Word *w = word_for(value_text(type), kTypes)) config.type = w->value;

  const Value *suppress = value_object_get(native, "suppresstilt");
  // Only an integer is taken; a real number leaves suppress_tilt as it was.
  if (value_is_integer(suppress)) config.suppress_tilt = value_get_integer(suppress);

  for (size_t i = 0; i < AXIS_COUNT; ++i) {
    AxisSetting &axis = config.axes[i];
    // Every axis is reset before its object is read, so an axis missing from the profile ends with
    // no source, multiplier 1.0 and its default dead zone, rather than keeping the earlier
    // profile's values.
    axis.source = AXIS_NONE;
    axis.multiplier = 1.0;
    axis.deadzone = i < AXIS_X_ROTATION ? kDefaultDeadzone : 0.0;
    const Value *object = value_object_get(native, kAxisKeys[i]);
    if (value_is_object(object)) read_axis(object, axis);
  }
}

// device must not be null.
void config_read(const Value *native, Controller *device) { config_read(native, device->input.config); }

void config_clear(ControllerConfig &config) {
  config.type = CONTROLLER_NONE;
  for (AxisSetting &axis : config.axes) axis.source = AXIS_NONE;
  config.suppress_tilt = 0;
}

void config_clear(Controller *device) { config_clear(device->input.config); }
