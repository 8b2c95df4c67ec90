#include "value/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCut, CutsToTheCapacityWithoutSplittingCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcd"},
      {"abcdef", 0, ""},
      {"ab\xC3\xA9", 3, "ab"},                       // two-byte character across the cut
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9"},              // cut right after a character
      {"a\xE2\x82\xAC", 2, "a"},                      // three-byte character, cut after its lead
      {"a\xE2\x82\xAC", 3, "a"},                      // cut inside it
      {"a\xF0\x9F\x8E\xAE", 4, "a"},                  // four-byte character
      {"a\xF0\x9F\x8E\xAEz", 5, "a\xF0\x9F\x8E\xAE"},
      // Bytes that are not UTF-8 are cut where the capacity says.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"\xC3\xA9\x80\x80", 3, "\xC3\xA9\x80"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text_cut(c.text, c.max), c.expected) << c.text << " / " << c.max;
    EXPECT_EQ(text_cut_length(c.text, c.max), c.expected.size()) << c.text << " / " << c.max;
  }
}

}  // namespace
