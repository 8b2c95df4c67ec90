#include <gtest/gtest.h>

#include "browser/message.h"

namespace {

struct Piece {
  std::string text;
  bool first, last, binary;
  AssembleResult expect;
};

TEST(MessageAssembler, Table) {
  struct Case {
    const char *name;
    std::vector<Piece> pieces;
    std::string message;  // of the last Message result
  };
  const std::string big(kBrowserMessageMax, 'x');
  const Case cases[] = {
      {"whole", {{"{\"op\":\"PAD\"}", true, true, false, AssembleResult::Message}}, "{\"op\":\"PAD\"}"},
      {"fragments",
       {{"{\"op\":", true, false, false, AssembleResult::Partial},
        {"\"PAD\"", false, false, false, AssembleResult::Partial},
        {"}", false, true, false, AssembleResult::Message}},
       "{\"op\":\"PAD\"}"},
      {"next message starts afresh",
       {{"one", true, true, false, AssembleResult::Message}, {"two", true, true, false, AssembleResult::Message}},
       "two"},
      {"exactly the limit", {{big, true, true, false, AssembleResult::Message}}, big},
      {"one byte over", {{big, true, false, false, AssembleResult::Partial}, {"y", false, true, false, AssembleResult::TooBig}}, ""},
      {"binary", {{"\x01\x02", true, true, true, AssembleResult::Binary}}, ""},
      {"empty text", {{"", true, true, false, AssembleResult::Message}}, ""},
  };
  for (const Case &c : cases) {
    MessageAssembler a;
    std::string last;
    for (const Piece &p : c.pieces) {
      AssembleResult r = a.feed(p.text, p.first, p.last, p.binary);
      EXPECT_EQ(r, p.expect) << c.name;
      if (r == AssembleResult::Message) last = a.message();
    }
    EXPECT_EQ(last, c.message) << c.name;
    EXPECT_LE(a.held(), kBrowserMessageMax) << c.name;
  }
}

TEST(MessageAssembler, TooBigLeavesNothingHeld) {
  MessageAssembler a(16);
  EXPECT_EQ(a.feed("0123456789", true, false, false), AssembleResult::Partial);
  EXPECT_EQ(a.held(), 10u);
  EXPECT_EQ(a.feed("0123456789", false, true, false), AssembleResult::TooBig);
  EXPECT_EQ(a.held(), 0u);
}

TEST(MessageRate, BurstThenSteadyRate) {
  auto t = MessageRate::Clock::time_point{} + std::chrono::hours(1);
  MessageRate rate(t);
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += rate.allow(t) ? 1 : 0;
  EXPECT_EQ(allowed, static_cast<int>(kBrowserMessageBurst));
  // A tenth of a second later a tenth of the rate is back, no more.
  t += std::chrono::milliseconds(100);
  allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += rate.allow(t) ? 1 : 0;
  EXPECT_EQ(allowed, static_cast<int>(kBrowserMessagesPerSecond / 10));
}

TEST(MessageRate, APageAtDisplayRateIsNeverRefused) {
  auto t = MessageRate::Clock::time_point{} + std::chrono::hours(1);
  MessageRate rate(t);
  // Sixty pointer moves and sixty button changes a second, for a minute.
  for (int i = 0; i < 60 * 120; ++i) {
    t += std::chrono::microseconds(1000000 / 120);
    ASSERT_TRUE(rate.allow(t)) << i;
  }
}

}  // namespace
