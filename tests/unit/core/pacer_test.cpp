// One event per key per interval, and a table that forgets quiet keys.
#include "core/pacer.h"

#include <gtest/gtest.h>

namespace {

TEST(Pacer, OneEventPerIntervalPerKeyAndTheTableForgets) {
  Pacer pacer;
  struct Step {
    const char *key;
    double at;
    bool allowed;
  };
  const Step steps[] = {
      {"a", 100.0, true}, {"a", 100.2, false}, {"b", 100.3, true}, {"a", 100.99, false},
      {"a", 101.0, true}, {"b", 101.0, false}, {"b", 101.3, true}, {"a", 101.5, false},
  };
  for (const Step &step : steps)
    EXPECT_EQ(pacer_allow(&pacer, step.key, step.at, 1.0), step.allowed)
        << step.key << " at " << step.at;
  EXPECT_LE(pacer.last.size(), 2u);
  EXPECT_TRUE(pacer_allow(&pacer, "c", 500.0, 1.0));
  EXPECT_EQ(pacer.last.size(), 1u);
  // A clock that went back does not lock a key out.
  EXPECT_TRUE(pacer_allow(&pacer, "c", 400.0, 1.0));
}

}  // namespace
