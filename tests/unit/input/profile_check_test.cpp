// --check-profile: the report for game makers and its exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "input/profile_check.h"

namespace {

// One profile text, the status check_profile_text must return for it, and lines its report must
// contain.
struct CheckCase {
  const char *text;
  int status;
  std::vector<std::string> lines;  // each must appear as a whole line
};

// getline drops the newline separators, so expected lines compare without them, and a trailing
// newline adds no empty line.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CheckProfile : public ::testing::TestWithParam<CheckCase> {};

// Order and extra lines are not checked: each expected line only has to appear somewhere in the
// report.
TEST_P(CheckProfile, ReportsWhatWouldBeApplied) {
  const CheckCase &c = GetParam();
  std::ostringstream out;
  // One call both writes the report to out and returns the status, so both are checked from it.
  EXPECT_EQ(check_profile_text(c.text, out), c.status);
  std::vector<std::string> lines = split_lines(out.str());
  for (const std::string &expected : c.lines)
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\nin:\n" << out.str();
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, CheckProfile,
    ::testing::Values(
        CheckCase{R"({"name":"Race","guid":"g-1","url":"http://games.invalid/race",
                      "defaultcontroller":"2button","hoverdeckcontroller":"race","sendcontrollerchangesonly":true,
                      "configureall":true,"enabletilt":false,"enablegyro":1,
                      "native":{"type":"continuous","xaxis":{"use":"accely","multiplier":2,"deadzone":0.1}},
                      "keybindings":{"fire":{"key":"space","ctrl":true,"alt":true},"jump":{"key":"up","native":129},
                        "menu":{"key":"esc","alt":true},"bang":{"key":"!"},"big":{"key":"Q"},"bad":{"key":"f1"},
                        "none":{"key":"\u00e9"},"text":"x","averyveryverylongcontrol":{"key":"a"},
                        "fire":{"key":"b"}}})",
                  kProfileErrors,
                  {"pad layout:", "  other apps: \"2button\" (mode stateevents)",
                   "  hoverdeck app: \"race\" (mode stateevents)", "controls:",
                   "  \"fire\": key \"space\" +ctrl +alt",
                   "  \"jump\": key \"up\"; native 129: X axis to +127 (right) instead, while the virtual gamepad is open",
                   "  \"menu\": key \"esc\" (ctrl/alt ignored for this key)", "  \"bang\": key \"!\" with shift",
                   "  \"big\": key \"Q\" (typed as \"q\")", "  \"bad\": key \"f1\" (unknown key name: sends nothing)",
                   "  \"none\": key \"\xc3\xa9\" (unknown key name: sends nothing)",
                   "  \"text\": skipped (not an object with a string \"key\")",
                   "  \"averyveryverylongcontrol\": cut to \"averyveryverylo\" (the phone's full name no longer "
                   "matches), key \"a\"",
                   "  \"fire\": skipped (\"fire\" is bound already)", "controller configuration:",
                   "  type: continuous (2)", "  suppress tilt: 0",
                   "  xaxis: source accely (2), multiplier 2, dead zone 0.1",
                   "  yaxis: source none (0), multiplier 1, dead zone 0.25",
                   "  zrot: source none (0), multiplier 1, dead zone 0",
                   "sensors: tilt, gyroscope (stream controllers with a pad)",
                   "configure all: yes (every other connected controller gets this profile too)",
                   "start notice: \"You can now start playing Race\" (game tag \"config:g-1\", url "
                   "\"http://games.invalid/race\")",
                   // A pad layout of the game's may name its own controls: "fire" is no error here.
                   "errors: 7",
                   "  error: control \"bad\": unknown key name \"f1\" (see the key names of docs/profiles.md)",
                   "  error: control \"none\": unknown key name \"\xc3\xa9\" (see the key names of docs/profiles.md)",
                   "  error: control \"text\": not an object with a string \"key\" (skipped)",
                   "  error: control \"averyveryverylongcontrol\": longer than 15 bytes, so no phone's control "
                   "matches it",
                   "  error: control \"fire\": bound twice (the second is skipped)",
                   "  error: \"enabletilt\" is false, yet being there at all asks for the sensor: write true, or "
                   "leave it out",
                   "  error: \"enablegyro\" is an integer, yet being there at all asks for the sensor: write true, "
                   "or leave it out"}},
        CheckCase{R"({"keybindings":{"a":{"key":"a","native":0}}})",
                  kProfileUsable,
                  {"  other apps: none (no pad is sent and no sensors are asked for)",
                   "  \"a\": key \"a\"; native 0: button A (BTN_SOUTH) (unused: no controller type)",
                   "controller configuration: none (type, axis sources and tilt suppression cleared)",
                   "sensors: none", "configure all: no",
                   "start notice: none (needs string \"name\", \"guid\" and \"url\")", "errors: none"}},
        // Misspellings: a member, a key name, a control name, a word of the configuration.
        CheckCase{R"({"keybinding":{},"keybindings":{"a":{"key":"spcae","Ctrl":true},"rigth":{"key":"right"}},
                      "native":{"type":"continuous","xaxis":{"use":"acelx","dedzone":0.1}}})",
                  kProfileErrors,
                  {"  \"a\": key \"spcae\" (unknown key name: sends nothing)",
                   "errors: 6",
                   "  error: unknown member \"keybinding\" in the profile (known: defaultcontroller, "
                   "hoverdeckcontroller, keybindings, native, configureall, sendcontrollerchangesonly, enabletilt, "
                   "enableaccel, enablegyro, name, guid, url)",
                   "  error: unknown member \"Ctrl\" in control \"a\" (known: key, alt, ctrl, native)",
                   "  error: control \"a\": unknown key name \"spcae\" (see the key names of docs/profiles.md)",
                   "  error: control \"rigth\": unknown control name: the phone's own pad sends up, down, left, "
                   "right, a, b, x, y, start and select (name a pad layout in \"defaultcontroller\" for others)",
                   "  error: unknown member \"dedzone\" in \"native\" \"xaxis\" (known: use, multiplier, deadzone)",
                   "  error: \"native\" \"xaxis\": unknown \"use\" \"acelx\" (accelx, accely, accelz, leftright or "
                   "updown)"}},
        // Every native code names the same pad control as the gamepad's table.
        CheckCase{R"({"native":{"type":"xinput"},"keybindings":{"a":{"key":"a","native":11},
                      "b":{"key":"b","native":12},"x":{"key":"x","native":15},"y":{"key":"y","native":128},
                      "up":{"key":"up","native":130},"down":{"key":"down","native":255}}})",
                  kProfileUsable,
                  {"  \"a\": key \"a\"; native 11: d-pad up (ABS_HAT0Y -1) instead, while the virtual gamepad is open",
                   "  \"b\": key \"b\"; native 12: d-pad down (ABS_HAT0Y +1) instead, while the virtual gamepad is "
                   "open",
                   "  \"x\": key \"x\"; native 15: left trigger (BTN_TL2) instead, while the virtual gamepad is open",
                   "  \"y\": key \"y\"; native 128: X axis to -127 (left) instead, while the virtual gamepad is open",
                   "  \"up\": key \"up\"; native 130: Y axis to -127 (up) instead, while the virtual gamepad is open",
                   "  \"down\": key \"down\"", "errors: none"}},
        CheckCase{R"({"defaultcontroller":3,"native":{"xaxis":{"use":"accelx"}},"configureall":"yes"})",
                  kProfileErrors,
                  {"  other apps: not a string (an unnamed pad: nothing is sent)",
                   "controls: none (every control is swallowed: nothing goes to the games either)",
                   "controller configuration: kept as it was (\"native\" has no string \"type\")",
                   "configure all: no", "errors: 3",
                   "  error: \"defaultcontroller\" in the profile is an integer, not a string (it is ignored)",
                   "  error: \"configureall\" in the profile is a string, not a boolean (it is ignored)",
                   "  error: \"native\" has no string \"type\": nothing in it is read"}},
        CheckCase{R"({"native":{"type":"Keypad","suppresstilt":2},"enabletilt":true,"defaultcontroller":"NES"})",
                  kProfileErrors,
                  {"  type: none (0), \"type\" \"Keypad\" is not one of simpleonly, continuous, xinput, keypad",
                   "  suppress tilt: 2", "sensors: tilt (stream controllers with a pad)", "errors: 1",
                   "  error: unknown controller type \"Keypad\" (simpleonly, continuous, xinput or keypad)"}},
        CheckCase{R"({"enableaccel":true,"keybindings":{"a":{"key":"a"}}})",
                  kProfileErrors,
                  {"sensors: accelerometer (stream controllers with a pad)", "errors: 1",
                   "  error: sensors are asked for only with a pad layout: name one in \"defaultcontroller\""}},
        CheckCase{R"({"native":{"type":"simpleonly","suppresstilt":1},"enabletilt":true,"defaultcontroller":"NES",
                      "keybindings":{"a":{"key":"a","native":200}}})",
                  kProfileErrors,
                  {"sensors: tilt (not while the virtual gamepad is open) (stream controllers with a pad)",
                   "  \"a\": key \"a\"; native 200 (does nothing) instead, while the virtual gamepad is open",
                   "errors: 1",
                   "  error: control \"a\": native 200 does nothing (0-15 buttons, 128-131 axis directions, 255 "
                   "none)"}},
        CheckCase{"[1, 2]", kProfileErrors,
                  {"not a usable profile: it decodes to an array, not an object (a controller would get no "
                   "bindings, no pad and no configuration)", "errors: 1"}},
        CheckCase{R"({"keybindings":{"a":)", kProfileUndecodable, {"does not decode: error 17 (unbalanced or missing bracket) at byte 20 (line 1, column 21)"}},
        CheckCase{R"({"a" 1})", kProfileUndecodable, {"does not decode: error 19 (missing colon) at byte 5 (line 1, column 6)"}},
        CheckCase{"", kProfileUndecodable, {"does not decode: error 2 (too short or out of limits) at byte 0 (line 1, column 1)"}},
        CheckCase{"   ", kProfileUndecodable, {"does not decode: error 10 (no object or array) at byte 0 (line 1, column 1)"}},
        CheckCase{"{\"a\": 1,\n \"b\": tru}", kProfileUndecodable,
                  {"does not decode: error 12 (bad literal) at byte 15 (line 2, column 7)"}}));

// check_profile reads by path: the report starts with the path and a colon, and an unreadable path
// gives kProfileUndecodable with a cannot-read message.
TEST(CheckProfileFile, ReadsTheFileAndNamesIt) {
  // mkstemp replaces the six Xs in place, so the array must be writable, and afterwards it names
  // the created file.
  char path[] = "/tmp/corvane-profile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, so the descriptor is closed and the text written through an
  // ofstream.
  close(fd);
  {
    // The inner scope closes and flushes the file before check_profile reads it.
    std::ofstream f(path);
    f << R"({"defaultcontroller":"mouse"})";
  }
  std::ostringstream out;
  EXPECT_EQ(check_profile(path, out), kProfileUsable);
  // rfind from position 0 only matches at the start, so this checks that the report begins with
  // the path line.
  EXPECT_EQ(out.str().rfind(std::string(path) + ":\n", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("  other apps: \"mouse\"\n"), std::string::npos) << out.str();
  // Removing the file makes the same path a missing one for the second check.
  std::remove(path);

  std::ostringstream missing;
  EXPECT_EQ(check_profile(path, missing), kProfileUndecodable);
  EXPECT_NE(missing.str().find("cannot read"), std::string::npos);
}

}  // namespace
