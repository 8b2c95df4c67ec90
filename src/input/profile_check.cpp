#include "input/profile_check.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "input/config.h"
#include "input/keys.h"
#include "input/profile.h"
#include "platform/input_device.h"
#include "value/json.h"

namespace {

const char *result_name(int32_t code) {
  switch (code) {
    case VALUE_E_ARGUMENT: return "bad argument";
    case VALUE_E_LIMIT: return "too short or out of limits";
    case VALUE_E_MEMORY: return "out of memory";
    case VALUE_E_NO_ROOT: return "no object or array";
    case JSON_E_CHARACTER: return "unexpected character";
    case JSON_E_LITERAL: return "bad literal";
    case JSON_E_ESCAPE: return "bad escape";
    case JSON_E_UNICODE: return "bad unicode escape";
    case JSON_E_NUMBER: return "bad number";
    case JSON_E_DEPTH: return "nested too deeply";
    case JSON_E_BRACKET: return "unbalanced or missing bracket";
    case JSON_E_KEY: return "bad member name";
    case JSON_E_COLON: return "missing colon";
    default: return "decoder error";
  }
}

const char *kind_name(const Value *v) {
  switch (value_kind(v)) {
    case VALUE_NULL: return "null";
    case VALUE_BOOLEAN: return "a boolean";
    case VALUE_INTEGER: return "an integer";
    case VALUE_REAL: return "a real number";
    case VALUE_STRING: return "a string";
    case VALUE_ARRAY: return "an array";
    case VALUE_OBJECT: return "an object";
    default: return "nothing";
  }
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// How key_inject would type the key name.
std::string describe_key(std::string_view target) {
  std::string out = "key " + quoted(target);
  if (target.size() == 1) {
    char c = target[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    uint16_t answer = us_key_scan(static_cast<unsigned char>(c));
    if (answer == 0 || (answer & 0xFF) == 0xFF) return out + " (no key on the US layout: sends nothing)";
    if (target[0] != c) out += " (typed as " + quoted(std::string_view(&c, 1)) + ")";
    if (answer & KEYSCAN_SHIFT) out += " with shift";
    if (answer & KEYSCAN_CTRL) out += " with ctrl";
    if (answer & KEYSCAN_ALT) out += " with alt";
    return out;
  }
  if (!key_named(target)) return out + " (unknown key name: sends nothing)";
  return out;
}

std::string describe_native(uint8_t code) {
  switch (code) {
    case kNativeXMinus: return "gamepad X axis to -127";
    case kNativeXPlus: return "gamepad X axis to +127";
    case kNativeYMinus: return "gamepad Y axis to -127";
    case kNativeYPlus: return "gamepad Y axis to +127";
    default:
      if (code <= kNativeButtonLast) return "gamepad button " + std::to_string(code + 1);
      return "gamepad code " + std::to_string(code) + " (does nothing)";
  }
}

void print_pad_layouts(const Value *profile, std::ostream &out) {
  const char *mode = value_is_true(value_object_get(profile, "sendcontrollerchangesonly")) ? " (mode stateevents)" : "";
  out << "pad layout:\n";
  for (std::string_view app : {std::string_view("corvane"), kHoverdeckApp}) {
    const Value *pad = profile_pad_member(profile, app);
    out << "  " << (app == kHoverdeckApp ? "hoverdeck app" : "other apps") << ": ";
    if (!pad) out << "none (no pad is sent and no sensors are asked for)\n";
    else if (!value_is_string(pad)) out << "not a string (an unnamed pad: nothing is sent)\n";
    else out << quoted(value_text(pad)) << mode << "\n";
  }
}

void print_controls(const Value *profile, const ControllerConfig &config, std::ostream &out) {
  const Value *bindings = value_object_get(profile, "keybindings");
  if (!value_is_object(bindings)) {
    out << "controls: none (every control is swallowed: nothing goes to the games either)\n";
    return;
  }
  out << "controls:\n";
  NameTable<KeyBinding> table;
  for (uint32_t i = 0; i < value_object_count(bindings); ++i) {
    const ValuePair *pair = value_object_pair_at(bindings, i);
    if (!pair) continue;
    std::string_view name = value_text(pair->key);
    KeyBinding b;
    out << "  " << quoted(name) << ": ";
    if (!profile_binding(name, pair->value, &b)) {
      out << "skipped (not an object with a string \"key\")\n";
      continue;
    }
    if (table.contains(b.control)) {
      out << "skipped (" << quoted(b.control) << " is bound already)\n";
      continue;
    }
    table.insert(b.control, b);
    if (name.size() > kControlNameCapacity)
      out << "cut to " << quoted(b.control) << " (the phone's full name no longer matches), ";
    const NamedKey *named = key_named(b.target);
    out << describe_key(b.target);
    if (b.flags & (kBindingCtrl | kBindingAlt)) {
      bool ignored = named && !named->takes_modifiers;
      out << (ignored ? " (ctrl/alt ignored for this key)" : "");
      if (!ignored && (b.flags & kBindingCtrl)) out << " +ctrl";
      if (!ignored && (b.flags & kBindingAlt)) out << " +alt";
    }
    if (b.native != kNativeNone) {
      out << "; " << describe_native(b.native);
      out << (config.type == CONTROLLER_NONE ? " (unused: no controller type)"
                                             : " instead, while the virtual gamepad is open");
    }
    out << "\n";
  }
}

void print_configuration(const Value *profile, const ControllerConfig &config, std::ostream &out) {
  const Value *native = value_object_get(profile, "native");
  if (!native) {
    out << "controller configuration: none (type, axis sources and tilt suppression cleared)\n";
    return;
  }
  if (!value_is_string(value_object_get(native, "type"))) {
    out << "controller configuration: kept as it was (\"native\" has no string \"type\")\n";
    return;
  }
  std::string_view type = config_type_name(config.type);
  out << "controller configuration:\n";
  out << "  type: " << (type.empty() ? "none" : type) << " (" << int{config.type} << ")";
  if (config.type == CONTROLLER_NONE) out << ", \"type\" " << quoted(value_text(value_object_get(native, "type")))
                                          << " is not one of simpleonly, continuous, xinput, keypad";
  out << "\n  suppress tilt: " << config.suppress_tilt << "\n";
  for (size_t i = 0; i < AXIS_COUNT; ++i) {
    const AxisSetting &a = config.axes[i];
    std::string_view source = config_source_name(a.source);
    out << "  " << config_axis_key(i) << ": source " << (source.empty() ? "none" : source) << " ("
        << int{a.source} << "), multiplier " << a.multiplier << ", dead zone " << a.deadzone << "\n";
  }
}

void print_sensors(const Value *profile, const ControllerConfig &config, std::ostream &out) {
  std::string list;
  auto add = [&list](const char *what) { list += (list.empty() ? "" : ", ") + std::string(what); };
  if (value_object_get(profile, "enabletilt")) {
    add(config.suppress_tilt != 0 && config.type != CONTROLLER_NONE ? "tilt (not while the virtual gamepad is open)"
                                                                    : "tilt");
  }
  if (value_object_get(profile, "enableaccel")) add("accelerometer");
  if (value_object_get(profile, "enablegyro")) add("gyroscope");
  out << "sensors: " << (list.empty() ? "none" : list) << (list.empty() ? "" : " (stream controllers with a pad)")
      << "\n";
}

}  // namespace

int check_profile_text(std::string_view text, std::ostream &out) {
  Value *parsed = nullptr;
  size_t stop = 0;
  int32_t rc = json_parse_at(text.data(), text.size(), &parsed, &stop);
  if (rc != VALUE_OK || !parsed) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < stop && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    out << "does not decode: error " << rc << " (" << result_name(rc) << ") at byte " << stop
        << " (line " << line << ", column " << column << ")\n";
    return kProfileUndecodable;
  }
  ValueRef root(parsed);
  if (!value_is_object(root.get())) {
    out << "not a usable profile: it decodes to " << kind_name(root.get())
        << ", not an object (a controller would get no bindings, no pad and no configuration)\n";
    return kProfileNotObject;
  }
  const Value *profile = root.get();

  // What a new controller's configuration becomes.
  ControllerConfig config;
  if (const Value *native = value_object_get(profile, "native")) config_read(native, config);

  std::ostringstream body;
  body << std::setprecision(6);
  print_pad_layouts(profile, body);
  print_controls(profile, config, body);
  print_configuration(profile, config, body);
  print_sensors(profile, config, body);
  body << "configure all: "
       << (value_is_true(value_object_get(profile, "configureall"))
               ? "yes (every other connected controller gets this profile too)"
               : "no")
       << "\n";
  const Value *name = value_object_get(profile, "name");
  const Value *guid = value_object_get(profile, "guid");
  const Value *url = value_object_get(profile, "url");
  if (value_is_string(name) && value_is_string(guid) && value_is_string(url)) {
    std::string notice = kStartNotice;
    notice.replace(notice.find("%s"), 2, value_text(name));
    body << "start notice: " << quoted(notice) << " (game tag " << quoted("config:" + std::string(value_text(guid)))
         << ", url " << quoted(value_text(url)) << ")\n";
  } else {
    body << "start notice: none (needs string \"name\", \"guid\" and \"url\")\n";
  }
  out << body.str();
  return kProfileUsable;
}

int check_profile(const std::string &path, std::ostream &out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    out << path << ": cannot read: " << std::strerror(errno) << "\n";
    return kProfileUndecodable;
  }
  std::ostringstream text;
  text << file.rdbuf();
  out << path << ":\n";
  return check_profile_text(text.str(), out);
}
