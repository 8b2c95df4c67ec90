// --check-profile: what the desktop would apply from a binding profile file, for
// game makers writing one.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "input/controller_input.h"

// Exit statuses of the check.
inline constexpr int kProfileUsable = 0;       // an object with nothing wrong in it
inline constexpr int kProfileErrors = 1;       // it decodes, but something in it is wrong
inline constexpr int kProfileUndecodable = 2;  // it does not decode (or cannot be read)

// The controls of the phone's own pad (and the browser controller's): the names a
// controller sends when no pad layout of the game's replaces it.
inline constexpr std::string_view kStandardControls[] = {"up", "down", "left", "right", "a",
                                                         "b",  "x",    "y",    "start", "select"};

// What a native code does on the virtual gamepad, in the one numbering profiles use:
// "native 0: button A (BTN_SOUTH)", "native 128: X axis to -127 (left)"; empty for
// codes that do nothing (and for 255, none).
std::string native_code_name(uint8_t code);

// Reads path with the desktop's JSON decoder and writes to out what a controller
// would get from it and every error found (an unknown member, key name, control
// name, word or code; a value of the wrong kind), or the decoder's error. Returns
// one of the statuses above.
int check_profile(const std::string &path, std::ostream &out);
// The same for a profile text already in memory.
int check_profile_text(std::string_view text, std::ostream &out);
