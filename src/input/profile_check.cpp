/*
 * Checks a profile file and prints what a controller would get from it. check_profile reads the
 * file, and check_profile_text decodes it and reports where decoding stops. It then reads the
 * native configuration as a new controller would and walks the pad layouts, controls,
 * configuration, sensors and start notice in turn. Each print_ step writes its section into one
 * buffer and appends problems to a shared error list in the order met. The report ends with the
 * error count, and the return value tells undecodable, erroneous and usable profiles apart.
 */
#include "input/profile_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

#include "input/config.h"
#include "input/keys.h"
#include "input/profile.h"
#include "platform/input_device.h"
#include "value/json.h"

namespace {

// Any code not listed here reads as "decoder error".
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

// Any other kind reads as "nothing".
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

// Nothing is escaped: a quote inside the text prints as it is.
std::string quote_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Whether key_inject sends anything for the key name: a character of the US layout,
// or a named key.
bool key_sends_something(std::string_view target) {
  // A name that is not exactly one byte long, including an empty one, is judged by key_named
  // alone.
  if (target.size() != 1) return key_named(target) != nullptr;
  char c = target[0];
  // Upper case is looked up as its lower-case key, the same way describe_key does it.
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  uint16_t answer = us_key_scan(static_cast<unsigned char>(c));
  // A zero answer, or one whose low byte is all ones, is a character the US layout has no key for.
  return answer != 0 && (answer & 0xFF) != 0xFF;
}

// How key_inject would type the key name.
std::string describe_key(std::string_view target) {
  std::string out = "key " + quote_text(target);
  if (target.size() == 1) {
    char c = target[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    uint16_t answer = us_key_scan(static_cast<unsigned char>(c));
    if (answer == 0 || (answer & 0xFF) == 0xFF) return out + " (no key on the US layout: sends nothing)";
    // "Q" prints as key "Q" (typed as "q"), followed by any shift, ctrl and alt the scan answer
    // carries, in that order.
    if (target[0] != c) out += " (typed as " + quote_text(std::string_view(&c, 1)) + ")";
    if (answer & KEYSCAN_SHIFT) out += " with shift";
    if (answer & KEYSCAN_CTRL) out += " with ctrl";
    if (answer & KEYSCAN_ALT) out += " with alt";
    return out;
  }
  if (!key_named(target)) return out + " (unknown key name: sends nothing)";
  return out;
}

std::string describe_native(uint8_t code) {
  std::string name = native_code_name(code);
  // A code with no name prints as the number followed by "(does nothing)".
  return name.empty() ? "native " + std::to_string(code) + " (does nothing)" : name;
}

// Every problem found, one line each, in the order met.
using Errors = std::vector<std::string>;

bool known(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// {"key", "alt"} joins to "key, alt".
std::string joined(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// Members of object that are not among names, each an error naming where it is.
void check_members(const Value *object, std::string_view where, std::initializer_list<std::string_view> names,
                   Errors &errors) {
  // A missing or non-object value adds nothing; the caller reports its kind.
  if (!value_is_object(object)) return;
  for (uint32_t i = 0; i < value_object_count(object); ++i) {
    const ValuePair *pair = value_object_pair_at(object, i);
    if (!pair) continue;
    std::string_view name = value_text(pair->key);
    // Each unknown member is its own error, and each error lists every known name.
    if (!known(name, names))
      errors.push_back("unknown member " + quote_text(name) + " in " + std::string(where) + " (known: " + joined(names) +
                       ")");
  }
}

void check_kind(const Value *object, const char *member, bool (*is)(const Value *), const char *wanted,
                std::string_view where, Errors &errors) {
  const Value *v = value_object_get(object, member);
  // An absent member is no error; a present member of the wrong kind is reported as ignored.
  if (v && !is(v))
    errors.push_back(quote_text(member) + " in " + std::string(where) + " is " + kind_name(v) + ", not " + wanted +
                     " (it is ignored)");
}

// Prints the pad each kind of app would receive. Any app name other than kHoverdeckApp selects
// "defaultcontroller", so "corvane" yields the layout every other app gets.
void print_pad_layouts(const Value *profile, std::ostream &out) {
  // The mode suffix follows sendcontrollerchangesonly, matching the "stateevents" mode
  // profile_apply sends.
  const char *mode = value_is_true(value_object_get(profile, "sendcontrollerchangesonly")) ? " (mode stateevents)" : "";
  out << "pad layout:\n";
  for (std::string_view app : {std::string_view("corvane"), kHoverdeckApp}) {
    const Value *pad = profile_pad_member(profile, app);
    out << "  " << (app == kHoverdeckApp ? "hoverdeck app" : "other apps") << ": ";
    if (!pad) out << "none (no pad is sent and no sensors are asked for)\n";
    else if (!value_is_string(pad)) out << "not a string (an unnamed pad: nothing is sent)\n";
    else out << quote_text(value_text(pad)) << mode << "\n";
  }
}

// Follows profile_bindings: members go in order into a fresh table, and the first binding of a
// control name is kept.
void print_controls(const Value *profile, const ControllerConfig &config, std::ostream &out, Errors &errors) {
  const Value *bindings = value_object_get(profile, "keybindings");
  if (!value_is_object(bindings)) {
    if (bindings) errors.push_back("\"keybindings\" is " + std::string(kind_name(bindings)) + ", not an object");
    out << "controls: none (every control is swallowed: nothing goes to the games either)\n";
    return;
  }
  // Without a pad layout of the game's, the phone keeps its own pad and its names.
  const bool own_pad = value_is_string(profile_pad_member(profile, "corvane")) ||
                       value_is_string(profile_pad_member(profile, kHoverdeckApp));
  out << "controls:\n";
  NameTable<KeyBinding> table;
  for (uint32_t i = 0; i < value_object_count(bindings); ++i) {
    const ValuePair *pair = value_object_pair_at(bindings, i);
    if (!pair) continue;
    std::string_view name = value_text(pair->key);
    KeyBinding b;
    out << "  " << quote_text(name) << ": ";
    const std::string where = "control " + quote_text(name);
    // A skipped member also skips every later check, so it gets exactly one error.
    if (!profile_binding(name, pair->value, &b)) {
      out << "skipped (not an object with a string \"key\")\n";
      errors.push_back(where + ": not an object with a string \"key\" (skipped)");
      continue;
    }
    // Duplicates are found by b.control, the name after cutting, so two long names that cut to the
    // same bytes count as bound twice.
    if (table.contains(b.control)) {
      out << "skipped (" << quote_text(b.control) << " is bound already)\n";
      errors.push_back(where + ": bound twice (the second is skipped)");
      continue;
    }
    check_members(pair->value, where, {"key", "alt", "ctrl", "native"}, errors);
    check_kind(pair->value, "alt", value_is_boolean, "a boolean", where, errors);
    check_kind(pair->value, "ctrl", value_is_boolean, "a boolean", where, errors);
    check_kind(pair->value, "native", value_is_integer, "an integer", where, errors);
    // The branches are exclusive, so only the first naming problem of a control is reported.
    if (name.size() > kControlNameCapacity) {
      errors.push_back(where + ": longer than " + std::to_string(kControlNameCapacity) +
                       " bytes, so no phone's control matches it");
    } else if (name.empty() || name.find('|') != std::string_view::npos || name[0] == '+' || name[0] == '-') {
      errors.push_back(where + ": no phone can send this name (empty, a \"|\", or a leading \"+\" or \"-\")");
    } else if (!own_pad && std::find(std::begin(kStandardControls), std::end(kStandardControls), name) ==
                                  std::end(kStandardControls)) {
      errors.push_back(where + ": unknown control name: the phone's own pad sends up, down, left, right, a, b, x, "
                               "y, start and select (name a pad layout in \"defaultcontroller\" for others)");
    }
    // Inserted despite naming errors, so a later member with the same name is still reported as a
    // duplicate.
    table.insert(b.control, b);
    if (name.size() > kControlNameCapacity)
      out << "cut to " << quote_text(b.control) << " (the phone's full name no longer matches), ";
    const NamedKey *named = key_named(b.target);
    out << describe_key(b.target);
    if (!key_sends_something(b.target))
      errors.push_back(where + ": unknown key name " + quote_text(b.target) + " (see the key names of docs/profiles.md)");
    // Modifiers are noted as ignored when key_named finds the target and that key does not take
    // modifiers; otherwise each set flag is printed.
    if (b.flags & (kBindingCtrl | kBindingAlt)) {
      bool ignored = named && !named->takes_modifiers;
      out << (ignored ? " (ctrl/alt ignored for this key)" : "");
      if (!ignored && (b.flags & kBindingCtrl)) out << " +ctrl";
      if (!ignored && (b.flags & kBindingAlt)) out << " +alt";
    }
    if (b.native != kNativeNone) {
      // A native code with no name is an error, and it prints as doing nothing.
      if (native_code_name(b.native).empty())
        errors.push_back(where + ": native " + std::to_string(b.native) +
                         " does nothing (0-15 buttons, 128-131 axis directions, 255 none)");
      out << "; " << describe_native(b.native);
      // A native code is listed as replacing the key only while the virtual gamepad is open, and
      // as unused when there is no controller type.
      out << (config.type == CONTROLLER_NONE ? " (unused: no controller type)"
                                             : " instead, while the virtual gamepad is open");
    }
    out << "\n";
  }
}

// Reports the configuration config_read stored in config, next to the checks on the raw "native"
// member it came from.
void print_configuration(const Value *profile, const ControllerConfig &config, std::ostream &out, Errors &errors) {
  const Value *native = value_object_get(profile, "native");
  // Without "native", the printout matches the config_clear path of profile_apply.
  if (!native) {
    out << "controller configuration: none (type, axis sources and tilt suppression cleared)\n";
    return;
  }
  if (!value_is_object(native)) {
    // This is not fatal here: the type test below then prints the kept configuration.
    errors.push_back("\"native\" is " + std::string(kind_name(native)) + ", not an object");
  }
  check_members(native, "\"native\"", {"type", "suppresstilt", "xaxis", "yaxis", "zaxis", "xrot", "yrot", "zrot"},
                errors);
  if (!value_is_string(value_object_get(native, "type"))) {
    // The error is added only for an object, since a non-object "native" was reported already.
    if (value_is_object(native)) errors.push_back("\"native\" has no string \"type\": nothing in it is read");
    out << "controller configuration: kept as it was (\"native\" has no string \"type\")\n";
    return;
  }
  check_kind(native, "suppresstilt", value_is_integer, "an integer", "\"native\"", errors);
  std::string_view type = config_type_name(config.type);
  out << "controller configuration:\n";
  out << "  type: " << (type.empty() ? "none" : type) << " (" << int{config.type} << ")";
  // A string type that left the stored type at none was not recognised, and it is reported with
  // the word as written.
  if (config.type == CONTROLLER_NONE) {
    std::string word = quote_text(value_text(value_object_get(native, "type")));
    out << ", \"type\" " << word << " is not one of simpleonly, continuous, xinput, keypad";
    errors.push_back("unknown controller type " + word + " (simpleonly, continuous, xinput or keypad)");
  }
  out << "\n  suppress tilt: " << config.suppress_tilt << "\n";
  // One line per entry of config.axes, each read from the member config_axis_key gives for its
  // index.
  for (size_t i = 0; i < AXIS_COUNT; ++i) {
    const AxisSetting &a = config.axes[i];
    std::string_view source = config_source_name(a.source);
    const std::string key(config_axis_key(i));
    const Value *axis = value_object_get(native, key.c_str());
    const std::string where = "\"native\" \"" + key + "\"";
    if (axis && !value_is_object(axis)) errors.push_back(where + " is " + kind_name(axis) + ", not an object");
    check_members(axis, where, {"use", "multiplier", "deadzone"}, errors);
    check_kind(axis, "use", value_is_string, "a string", where, errors);
    check_kind(axis, "multiplier", value_is_number, "a number", where, errors);
    check_kind(axis, "deadzone", value_is_number, "a number", where, errors);
    // A string "use" that left the stored source at 0 names no known source.
    if (const Value *use = value_object_get(axis, "use"); value_is_string(use) && a.source == 0)
      errors.push_back(where + ": unknown \"use\" " + quote_text(value_text(use)) +
                       " (accelx, accely, accelz, leftright or updown)");
    if (const Value *m = value_object_get(axis, "multiplier"); value_is_number(m) && value_get_real(m) < 0)
      errors.push_back(where + ": a negative \"multiplier\" is read as 1");
    if (const Value *d = value_object_get(axis, "deadzone");
        value_is_number(d) && (value_get_real(d) < 0 || value_get_real(d) > 1))
      errors.push_back(where + ": a \"deadzone\" outside 0 to 1 is read as 0");
    // The multiplier and dead zone printed are the stored values, so this line shows what an
    // out-of-range value became.
    out << "  " << config_axis_key(i) << ": source " << (source.empty() ? "none" : source) << " ("
        << int{a.source} << "), multiplier " << a.multiplier << ", dead zone " << a.deadzone << "\n";
  }
}

void print_sensors(const Value *profile, const ControllerConfig &config, std::ostream &out, Errors &errors) {
  // As in profile_apply, a sensor member counts as asking for the sensor by being present, so a
  // false or non-boolean value still asks.
  for (const char *member : {"enabletilt", "enableaccel", "enablegyro"}) {
    const Value *v = value_object_get(profile, member);
    if (v && !value_is_true(v))
      errors.push_back(quote_text(member) + " is " + (value_is_boolean(v) ? "false" : kind_name(v)) +
                       ", yet being there at all asks for the sensor: write true, or leave it out");
  }
  std::string list;
  auto add = [&list](const char *what) { list += (list.empty() ? "" : ", ") + std::string(what); };
  if (value_object_get(profile, "enabletilt")) {
    // The gamepad's state is unknown here, so tilt suppression is shown as a condition.
    add(config.suppress_tilt != 0 && config.type != CONTROLLER_NONE ? "tilt (not while the virtual gamepad is open)"
                                                                    : "tilt");
  }
  if (value_object_get(profile, "enableaccel")) add("accelerometer");
  if (value_object_get(profile, "enablegyro")) add("gyroscope");
  // The sensors are asked for with the pad layout: without one, never.
  if (!list.empty() && !value_is_string(profile_pad_member(profile, "corvane")) &&
      !value_is_string(profile_pad_member(profile, kHoverdeckApp)))
    errors.push_back("sensors are asked for only with a pad layout: name one in \"defaultcontroller\"");
  // With enabletilt and enablegyro present this prints "sensors: tilt, gyroscope (stream
  // controllers with a pad)".
  out << "sensors: " << (list.empty() ? "none" : list) << (list.empty() ? "" : " (stream controllers with a pad)")
      << "\n";
}

}  // namespace

std::string native_code_name(uint8_t code) {
  // Button n+1 of the report; the pad control it becomes on the Xbox-layout pads.
  static constexpr const char *kButtons[kNativeButtonLast + 1] = {
      "button A (BTN_SOUTH)",        "button B (BTN_EAST)",         "button X (BTN_NORTH)",
      "button Y (BTN_WEST)",         "left shoulder (BTN_TL)",      "right shoulder (BTN_TR)",
      "back (BTN_SELECT)",           "start (BTN_START)",           "guide (BTN_MODE)",
      "left stick press (BTN_THUMBL)", "right stick press (BTN_THUMBR)", "d-pad up (ABS_HAT0Y -1)",
      "d-pad down (ABS_HAT0Y +1)",   "d-pad left (ABS_HAT0X -1)",   "d-pad right (ABS_HAT0X +1)",
      "left trigger (BTN_TL2)"};
  // Code 7 gives "native 7: start (BTN_START)"; a code outside the buttons and the four axis codes
  // gives an empty string.
  std::string prefix = "native " + std::to_string(code) + ": ";
  switch (code) {
    case kNativeXMinus: return prefix + "X axis to -127 (left)";
    case kNativeXPlus: return prefix + "X axis to +127 (right)";
    case kNativeYMinus: return prefix + "Y axis to -127 (up)";
    case kNativeYPlus: return prefix + "Y axis to +127 (down)";
    default: return code <= kNativeButtonLast ? prefix + kButtons[code] : "";
  }
}

int check_profile_text(std::string_view text, std::ostream &out) {
  Value *parsed = nullptr;
  size_t stop = 0;
  // stop receives the byte offset where decoding halted, and the line and column below are counted
  // from it.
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
  // A decodable non-object counts as one error, without the section walk.
  if (!value_is_object(root.get())) {
    out << "not a usable profile: it decodes to " << kind_name(root.get())
        << ", not an object (a controller would get no bindings, no pad and no configuration)\n";
    out << "errors: 1\n";
    return kProfileErrors;
  }
  const Value *profile = root.get();

  // What a new controller's configuration becomes.
  ControllerConfig config;
  // Without "native", config keeps its defaults, and every section reads those as the new
  // controller's.
  if (const Value *native = value_object_get(profile, "native")) config_read(native, config);

  Errors errors;
  check_members(profile, "the profile",
                {"defaultcontroller", "hoverdeckcontroller", "keybindings", "native", "configureall",
                 "sendcontrollerchangesonly", "enabletilt", "enableaccel", "enablegyro", "name", "guid", "url"},
                errors);
  // These checks only flag wrong kinds; each section reports what its own member means.
  for (const char *member : {"defaultcontroller", "hoverdeckcontroller", "name", "guid", "url"})
    check_kind(profile, member, value_is_string, "a string", "the profile", errors);
  for (const char *member : {"configureall", "sendcontrollerchangesonly"})
    check_kind(profile, member, value_is_boolean, "a boolean", "the profile", errors);

  // Buffered so the whole report, with its error count last, reaches out in one write after every
  // section has run.
  std::ostringstream body;
  // Six significant digits for the multipliers and dead zones printed.
  body << std::setprecision(6);
  print_pad_layouts(profile, body);
  print_controls(profile, config, body, errors);
  print_configuration(profile, config, body, errors);
  print_sensors(profile, config, body, errors);
  body << "configure all: "
       << (value_is_true(value_object_get(profile, "configureall"))
               ? "yes (every other connected controller gets this profile too)"
               : "no")
       << "\n";
  const Value *name = value_object_get(profile, "name");
  const Value *guid = value_object_get(profile, "guid");
  const Value *url = value_object_get(profile, "url");
  // Built the same way as the notice in profile_apply, so the text shown is the one the tray
  // receives.
  if (value_is_string(name) && value_is_string(guid) && value_is_string(url)) {
    std::string notice = kStartNotice;
    notice.replace(notice.find("%s"), 2, value_text(name));
    body << "start notice: " << quote_text(notice) << " (game tag " << quote_text("config:" + std::string(value_text(guid)))
         << ", url " << quote_text(value_text(url)) << ")\n";
  } else {
    body << "start notice: none (needs string \"name\", \"guid\" and \"url\")\n";
  }
  if (errors.empty()) {
    body << "errors: none\n";
  } else {
    body << "errors: " << errors.size() << "\n";
    for (const std::string &e : errors) body << "  error: " << e << "\n";
  }
  out << body.str();
  // Errors alone never make a profile undecodable; only a failed read or decode does.
  return errors.empty() ? kProfileUsable : kProfileErrors;
}

int check_profile(const std::string &path, std::ostream &out) {
  // Binary mode keeps the bytes unchanged, so the reported offsets match the file.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is as the failed open left it; an unreadable file counts as undecodable.
    out << path << ": cannot read: " << std::strerror(errno) << "\n";
    return kProfileUndecodable;
  }
  std::ostringstream text;
  text << file.rdbuf();
  out << path << ":\n";
  return check_profile_text(text.str(), out);
}
