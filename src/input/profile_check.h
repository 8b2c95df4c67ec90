// --check-profile: what the desktop would apply from a binding profile file, for
// game makers writing one.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

// Exit statuses of the check.
inline constexpr int kProfileUsable = 0;      // the file decodes to an object
inline constexpr int kProfileNotObject = 1;   // it decodes, to something else
inline constexpr int kProfileUndecodable = 2; // it does not decode (or cannot be read)

// Reads path with the desktop's JSON decoder and writes to out what a controller
// would get from it, or the decoder's error. Returns one of the statuses above.
int check_profile(const std::string &path, std::ostream &out);
// The same for a profile text already in memory.
int check_profile_text(std::string_view text, std::ostream &out);
