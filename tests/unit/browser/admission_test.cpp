#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "browser/admission.h"

namespace {

in_addr_t source(const char *dotted) { return inet_addr(dotted); }

// Distinct handles, as the server's connections would be.
struct Handles {
  std::vector<int> storage = std::vector<int>(64);
  const void *operator[](size_t i) const { return &storage.at(i); }
};

TEST(HttpConnectionTable, TakesEveryoneWithinTheBounds) {
  HttpConnectionTable table(2, 4);
  Handles h;
  for (int i = 0; i < 4; ++i) {
    HttpAdmission a = table.admit(source(i < 2 ? "10.0.0.1" : "10.0.0.2"));
    EXPECT_TRUE(a.admit);
    EXPECT_EQ(a.evict, nullptr);
    table.add(h[i], source(i < 2 ? "10.0.0.1" : "10.0.0.2"));
  }
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.from(source("10.0.0.1")), 2u);
}

TEST(HttpConnectionTable, PastItsShareASourceGivesUpItsOwnOldestIdle) {
  HttpConnectionTable table(3, 100);
  Handles h;
  const in_addr_t a = source("10.0.0.1"), b = source("10.0.0.2");
  table.add(h[0], b);  // older than all of a's, and never touched by a's bound
  table.add(h[1], a);
  table.add(h[2], a);
  table.add(h[3], a);
  HttpAdmission next = table.admit(a);
  EXPECT_TRUE(next.admit);
  EXPECT_EQ(next.evict, h[1]);
  EXPECT_EQ(table.from(a), 2u);
  EXPECT_EQ(table.from(b), 1u);
}

TEST(HttpConnectionTable, PastTheOverallBoundTheOldestIdleOfAnyoneGoes) {
  HttpConnectionTable table(10, 3);
  Handles h;
  table.add(h[0], source("10.0.0.1"));
  table.add(h[1], source("10.0.0.2"));
  table.add(h[2], source("10.0.0.3"));
  // A reply under way is never cut, and activity makes a connection young again.
  table.set_busy(h[0], true);
  table.set_busy(h[1], true);
  table.set_busy(h[1], false);
  HttpAdmission next = table.admit(source("10.0.0.4"));
  EXPECT_TRUE(next.admit);
  EXPECT_EQ(next.evict, h[2]);
}

TEST(HttpConnectionTable, RefusesWhenEveryoneInTheWayIsBusy) {
  HttpConnectionTable table(2, 3);
  Handles h;
  const in_addr_t a = source("10.0.0.1");
  table.add(h[0], a);
  table.add(h[1], a);
  table.add(h[2], source("10.0.0.2"));
  table.set_busy(h[0], true);
  table.set_busy(h[1], true);
  // a's share is taken by busy connections: refused, though another source is idle.
  HttpAdmission own = table.admit(a);
  EXPECT_FALSE(own.admit);
  EXPECT_EQ(table.size(), 3u);
  table.set_busy(h[2], true);
  EXPECT_FALSE(table.admit(source("10.0.0.3")).admit);
  // One reply written out makes room again.
  table.set_busy(h[2], false);
  HttpAdmission later = table.admit(source("10.0.0.3"));
  EXPECT_TRUE(later.admit);
  EXPECT_EQ(later.evict, h[2]);
}

TEST(HttpConnectionTable, UpgradedAndClosedConnectionsLeaveTheCount) {
  HttpConnectionTable table(2, 2);
  Handles h;
  const in_addr_t a = source("10.0.0.1");
  table.add(h[0], a);
  table.add(h[1], a);
  table.remove(h[0]);
  table.remove(h[0]);  // closing after an eviction: nothing left to remove
  table.set_busy(h[7], true);  // unknown handles are ignored
  EXPECT_EQ(table.size(), 1u);
  HttpAdmission next = table.admit(a);
  EXPECT_TRUE(next.admit);
  EXPECT_EQ(next.evict, nullptr);
}

}  // namespace
