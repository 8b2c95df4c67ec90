// The table of URL schemes with a handler: answered without waiting, filled by its
// own thread, bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "platform/scheme_table.h"

namespace {

using namespace std::chrono_literals;

// A question that blocks until the test opens the gate, as a slow xdg-mime would.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int asked = 0;
  int unanswered = 0;  // questions that time out before the next real answer
  std::set<std::string> handled{"steam", "http"};
};
Gate gate;

std::optional<bool> gated_query(const std::string &scheme) {
  std::unique_lock lock(gate.mutex);
  ++gate.asked;
  gate.changed.notify_all();
  gate.changed.wait(lock, [] { return gate.open; });
  if (gate.unanswered > 0) {
    --gate.unanswered;
    return std::nullopt;  // as xdg-mime that took too long
  }
  return gate.handled.count(scheme) > 0;
}

class SchemeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.asked = 0;
    gate.unanswered = 0;
  }
  void TearDown() override { set_gate(true); }
  static void set_gate(bool open) {
    std::lock_guard lock(gate.mutex);
    gate.open = open;
    gate.changed.notify_all();
  }
  static bool wait_asked(int n) {
    std::unique_lock lock(gate.mutex);
    return gate.changed.wait_for(lock, 3s, [&] { return gate.asked >= n; });
  }
};

TEST_F(SchemeTableTest, NoCallerWaitsForTheQuestion) {
  SchemeTable table(gated_query);
  set_gate(false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(table.lookup("steam"), std::nullopt);
  EXPECT_TRUE(table.defer("steam", "steam://run/42"));
  ASSERT_TRUE(wait_asked(1));
  // The question is under way and blocked: answers are still immediate.
  EXPECT_EQ(table.lookup("steam"), std::nullopt);
  EXPECT_TRUE(table.take_ready().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  set_gate(true);
  ASSERT_TRUE(table.wait_idle(3000));
  EXPECT_EQ(table.lookup("steam"), true);
  EXPECT_EQ(table.take_ready(), (std::vector<std::string>{"steam://run/42"}));
  EXPECT_TRUE(table.take_ready().empty());  // opened once
}

TEST_F(SchemeTableTest, AnAddressWithoutAHandlerIsForgotten) {
  SchemeTable table(gated_query);
  EXPECT_TRUE(table.defer("nothing", "nothing://x"));
  EXPECT_TRUE(table.defer("http", "http://x.invalid/"));
  ASSERT_TRUE(table.wait_idle(3000));
  EXPECT_EQ(table.lookup("nothing"), false);
  EXPECT_EQ(table.take_ready(), (std::vector<std::string>{"http://x.invalid/"}));
}

TEST_F(SchemeTableTest, AQuestionThatTimedOutIsAskedAgainNextTime) {
  SchemeTable table(gated_query);
  {
    std::lock_guard lock(gate.mutex);
    gate.unanswered = 1;
  }
  EXPECT_TRUE(table.defer("steam", "steam://run/1"));
  ASSERT_TRUE(table.wait_idle(3000));
  // A slow desktop is not "no handler": nothing is stored, the address is dropped.
  EXPECT_EQ(table.lookup("steam"), std::nullopt);
  EXPECT_TRUE(table.take_ready().empty());
  EXPECT_TRUE(table.defer("steam", "steam://run/2"));
  ASSERT_TRUE(table.wait_idle(3000));
  EXPECT_EQ(table.lookup("steam"), true);
  EXPECT_EQ(table.take_ready(), (std::vector<std::string>{"steam://run/2"}));
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.asked, 2);
}

TEST_F(SchemeTableTest, EachSchemeIsAskedOnce) {
  SchemeTable table(gated_query);
  for (int i = 0; i < 5; ++i) table.ask("steam");
  ASSERT_TRUE(table.wait_idle(3000));
  table.ask("steam");
  EXPECT_TRUE(table.defer("steam", "steam://1"));
  ASSERT_TRUE(table.wait_idle(3000));
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.asked, 1);
}

TEST_F(SchemeTableTest, WaitingAddressesAndAnswersAreBounded) {
  SchemeTable table(gated_query);
  set_gate(false);
  for (size_t i = 0; i < kSchemeWaitingMax; ++i) EXPECT_TRUE(table.defer("steam", "steam://" + std::to_string(i)));
  EXPECT_FALSE(table.defer("steam", "steam://one-too-many"));
  set_gate(true);
  ASSERT_TRUE(table.wait_idle(3000));
  EXPECT_EQ(table.take_ready().size(), kSchemeWaitingMax);

  for (size_t i = 0; i < 2 * kSchemeTableMax; ++i) {
    table.ask("s" + std::to_string(i));
    ASSERT_TRUE(table.wait_idle(3000));
  }
  // The oldest answers made room for the newest.
  EXPECT_EQ(table.lookup("steam"), std::nullopt);
  EXPECT_EQ(table.lookup("s0"), std::nullopt);
  EXPECT_EQ(table.lookup("s" + std::to_string(2 * kSchemeTableMax - 1)), false);
}

TEST_F(SchemeTableTest, StoppingWaitsForAQuestionUnderWay) {
  auto table = std::make_unique<SchemeTable>(gated_query);
  set_gate(false);
  table->ask("steam");
  ASSERT_TRUE(wait_asked(1));
  std::thread opener([] {
    std::this_thread::sleep_for(50ms);
    set_gate(true);
  });
  table.reset();  // returns once the question has ended
  opener.join();
}

}  // namespace
