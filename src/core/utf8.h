// Text from phones and games shown to a person (log lines, notifications): invalid
// UTF-8 is replaced there, never on the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// U+FFFD, what an invalid sequence becomes.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// A copy of text in which each maximal invalid part (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, a code point past U+10FFFF) becomes
// one U+FFFD, as the Unicode standard recommends. Valid text comes back unchanged.
std::string utf8_repair(std::string_view text);

// True when text is valid UTF-8 throughout.
bool utf8_valid(std::string_view text);

// The longest prefix of text of at most max bytes that does not end inside a
// character: for cutting repaired text to a fixed capacity.
std::string_view utf8_cut(std::string_view text, size_t max);
