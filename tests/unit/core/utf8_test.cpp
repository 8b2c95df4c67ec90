// Replacing invalid UTF-8 in text shown to a person, and cutting between characters.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/desktop_state.h"
#include "core/service.h"

namespace {

// The replacement sequence as a std::string, so cases can join it with "+".
const std::string R(kUtf8Replacement);

struct RepairCase {
  const char *what;
  std::string in;
  std::string out;
};

// Each maximal invalid run becomes one replacement. A truncated but otherwise valid prefix counts
// as one run, such as E2 82 at the end. A byte that can start no valid sequence is a run by
// itself: C0 AF gives two replacements, and F4 90 80 80 gives four.
TEST(Utf8Repair, ReplacesEachMaximalInvalidPartOnce) {
  const RepairCase cases[] = {
      {"ascii", "Ann's phone", "Ann's phone"},
      {"empty", "", ""},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "a\x80\xBFz", "a" + R + R + "z"},
      {"truncated three-byte at end", "ab\xE2\x82", "ab" + R},
      {"truncated then ascii", "\xE2\x82z", R + "z"},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"FF", "x\xFFy", "x" + R + "y"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  // Three checks per case: the repaired text, that the repair is valid, and that the input counts
  // as valid exactly when repair leaves it unchanged.
  for (const RepairCase &c : cases) {
    EXPECT_EQ(utf8_repair(c.in), c.out) << c.what;
    EXPECT_TRUE(utf8_valid(utf8_repair(c.in))) << c.what;
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.what;
  }
}

// The limit is in bytes. The euro sign takes bytes 2 to 4, so limits 3 and 4 drop it whole, and 5
// keeps it.
TEST(Utf8Cut, NeverEndsInsideACharacter) {
  std::string text = "ab\xE2\x82\xAC" "cd";  // a b € c d
  EXPECT_EQ(utf8_cut(text, 100), text);
  EXPECT_EQ(utf8_cut(text, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(utf8_cut(text, 4), "ab");
  EXPECT_EQ(utf8_cut(text, 3), "ab");
  EXPECT_EQ(utf8_cut(text, 2), "ab");
  EXPECT_EQ(utf8_cut(text, 0), "");
}

struct ShownText : ::testing::Test {
  Service service;
  // Each test gets a DesktopState whose window exists, so notify and window_post have a state to
  // write to.
  void SetUp() override {
    service.state = std::make_unique<DesktopState>();
    service.state->set_window_exists(true);
  }
};

TEST_F(ShownText, ANotificationNeverCarriesInvalidUtf8) {
  notify(&service, "Game \xFF\xFE is ready", "", "dev\xFF");
  Notification n = service.state->notification();
  EXPECT_EQ(n.text, "Game " + R + R + " is ready");
  // The argument finds the device again: it stays as the device sent it.
  EXPECT_EQ(n.argument, "dev\xFF");
}

TEST_F(ShownText, ANotificationCutAtItsCapacityEndsOnACharacter) {
  // 254 ASCII bytes, then a two-byte character across the 255-byte capacity.
  notify(&service, std::string(254, 'x') + "\xC3\xA9" "tail", "");
  Notification n = service.state->notification();
  // The two-byte é would end at byte 256, one past the capacity, so it is dropped whole and the
  // tail with it.
  EXPECT_EQ(n.text, std::string(254, 'x'));
  EXPECT_TRUE(utf8_valid(n.text));
}

TEST_F(ShownText, APairingPromptShowsARepairedDeviceName) {
  // "Ann" followed by a lone lead byte: the truncated sequence becomes a single replacement, and
  // param passes through unchanged.
  service.state->window_post({WINDOW_PAIRING_CODE, 1234, "Ann\xC3"});
  auto posted = service.state->window_take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "Ann" + R);
  EXPECT_EQ(posted[0].param, 1234);
}

}  // namespace
