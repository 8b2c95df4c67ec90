// Cutting texts to their fixed capacities: one cut for every subsystem, so a text
// cut in two places still compares equal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the longest prefix of text that fits in max bytes. An over-long
// text is cut, never rejected; the cut moves back to the start of a UTF-8 sequence
// it would split, so a cut name is still valid UTF-8 when it goes into JSON or a DNS
// record. Bytes that are not UTF-8 are cut where max says.
inline std::size_t text_cut_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t lead = max;
  // Find the lead byte of the sequence the first dropped byte belongs to.
  for (int i = 0; i < 3 && lead > 0 && (byte(lead) & 0xC0) == 0x80; ++i) --lead;
  std::size_t length = byte(lead) >= 0xF0 ? 4 : byte(lead) >= 0xE0 ? 3 : byte(lead) >= 0xC0 ? 2 : 1;
  // Only a well-formed sequence that runs past the cut moves it.
  return (lead < max && lead + length > max) ? lead : max;
}

// The prefix text_cut_length allows, as a new string.
inline std::string text_cut(std::string_view text, std::size_t max) {
  return std::string(text.substr(0, text_cut_length(text, max)));
}
