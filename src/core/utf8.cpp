#include "core/utf8.h"

#include <cstdint>

namespace {

// Length of the valid sequence at the start of text, or 0 with *invalid set to the
// number of bytes that form one maximal invalid part.
size_t sequence_length(std::string_view text, size_t *invalid) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t need;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;         // overlong
    else if (lead == 0xED) high = 0x9F;   // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;         // overlong
    else if (lead == 0xF4) high = 0x8F;   // past U+10FFFF
  } else {
    *invalid = 1;
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      *invalid = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::string utf8_repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t invalid = 0;
    size_t n = sequence_length(text.substr(i), &invalid);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kUtf8Replacement);
      i += invalid;
    }
  }
  return out;
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t invalid = 0;
    size_t n = sequence_length(text.substr(i), &invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Step back over continuation bytes to the start of the character that was cut.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}
