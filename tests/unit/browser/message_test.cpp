#include <gtest/gtest.h>

#include "browser/message.h"

namespace {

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
