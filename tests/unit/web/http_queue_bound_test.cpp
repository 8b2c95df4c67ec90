// The request queue under a flood: its bound, what makes room, and what is never
// dropped.
#include <gtest/gtest.h>

#include <string>

#include "core/service.h"
#include "web/analytics.h"
#include "web/http.h"
#include "web_test_support.h"

using web_test::ScratchDir;

namespace {

// A report wants no answer: want_reply is false and command and argument are "0". The n in the
// query makes each URL distinct.
HttpRequest report(int n) {
  return {"GET", false, "0", "0", "https://a.invalid/a/?n=" + std::to_string(n),
          HttpRequestKind::report};
}
HttpRequest save(int n) {
  return {"GET", false, "0", "0", "http://s.invalid/live/save?n=" + std::to_string(n),
          HttpRequestKind::save};
}
// A reply request sets want_reply and carries the command and argument its answer is delivered
// under.
HttpRequest reply(const std::string &command, const std::string &argument, int n) {
  return {"GET", true, command, argument, "https://d.invalid/x?n=" + std::to_string(n),
          HttpRequestKind::reply};
}

// Reports are pushed one at a time past the bound. The oldest go first, so the queue ends at
// report(flood - kHttpQueueMax) through report(flood - 1).
TEST(HttpQueueBound, AFloodOfReportsKeepsTheNewestWithinTheBound) {
  std::deque<HttpRequest> queue;
  const int flood = 10000;
  for (int i = 0; i < flood; ++i) http_queue_push(&queue, report(i));
  ASSERT_EQ(queue.size(), kHttpQueueMax);
  EXPECT_EQ(queue.front().url, report(flood - static_cast<int>(kHttpQueueMax)).url);
  EXPECT_EQ(queue.back().url, report(flood - 1).url);
}

// Pushing reports makes room by dropping older reports, so the leading reply and save stay at the
// front through 1000 pushes.
TEST(HttpQueueBound, RequestsThatWantAnAnswerAreNeverDropped) {
  std::deque<HttpRequest> queue;
  ASSERT_TRUE(http_queue_push(&queue, reply("directory", "load", 0)));
  ASSERT_TRUE(http_queue_push(&queue, save(0)));
  for (int i = 0; i < 1000; ++i) http_queue_push(&queue, report(i));
  ASSERT_TRUE(http_queue_push(&queue, reply("serversync", "load", 1)));
  EXPECT_EQ(queue.size(), kHttpQueueMax);
  // The directory request and the save outlived a thousand reports.
  EXPECT_EQ(queue[0].command, "directory");
  EXPECT_EQ(queue[1].kind, HttpRequestKind::save);
  EXPECT_EQ(queue.back().command, "serversync");

  // Saves go when no report is left; answers are kept even past the bound.
  std::deque<HttpRequest> full;
  for (size_t i = 0; i < kHttpQueueMax; ++i) http_queue_push(&full, save(static_cast<int>(i)));
  // A queue of saves only: a report is refused, a new save evicts the oldest save (save(0),
  // leaving save(1) first), and a reply also evicts a save, keeping the size at the bound.
  EXPECT_FALSE(http_queue_push(&full, report(1)));
  EXPECT_TRUE(http_queue_push(&full, save(-1)));
  EXPECT_EQ(full.front().url, save(1).url);
  EXPECT_TRUE(http_queue_push(&full, reply("config", "k", 1)));
  EXPECT_EQ(full.size(), kHttpQueueMax);
  std::deque<HttpRequest> answers;
  // Replies are accepted past kHttpQueueMax. Once only replies are left, a save has nothing to
  // evict and is refused.
  for (size_t i = 0; i < kHttpQueueMax + 10; ++i)
    EXPECT_TRUE(http_queue_push(&answers, reply("config", "k", static_cast<int>(i))));
  EXPECT_EQ(answers.size(), kHttpQueueMax + 10);
  EXPECT_FALSE(http_queue_push(&answers, save(1)));
}

// A reply equal to a queued one in command, argument and URL is refused. A different argument or a
// different URL is enough to be accepted, while identical reports are all accepted, giving 5
// entries.
TEST(HttpQueueBound, AnAnswerAlreadyOnItsWayIsNotQueuedTwice) {
  std::deque<HttpRequest> queue;
  EXPECT_TRUE(http_queue_push(&queue, reply("config", "127.0.0.1:4000", 7)));
  EXPECT_FALSE(http_queue_push(&queue, reply("config", "127.0.0.1:4000", 7)));
  EXPECT_TRUE(http_queue_push(&queue, reply("config", "127.0.0.1:4001", 7)));
  EXPECT_TRUE(http_queue_push(&queue, reply("config", "127.0.0.1:4000", 8)));
  // Identical reports are separate events here; one source's repeats are held back
  // where they are made.
  EXPECT_TRUE(http_queue_push(&queue, report(1)));
  EXPECT_TRUE(http_queue_push(&queue, report(1)));
  EXPECT_EQ(queue.size(), 5u);
}

// 5000 connect reports through the service leave kHttpQueueMax entries. The newest report, id4999,
// sits just before the directory reply pushed last.
TEST(HttpQueueBound, GameInfoFloodThroughTheServiceStaysBounded) {
  ScratchDir dir;
  auto service = web_test::make_service(dir);
  ASSERT_TRUE(service);
  for (int i = 0; i < 5000; ++i) {
    std::string name = "g" + std::to_string(i);
    std::string identifier = "id" + std::to_string(i);
    report_consumer_connect(service.get(), ReportGame{identifier, "", name});
  }
  http_get_with_reply(service.get(), "directory", "load", "https://d.invalid/desktop/windows/directory");
  std::vector<HttpRequest> q = web_test::queued(service.get());
  EXPECT_EQ(q.size(), kHttpQueueMax);
  EXPECT_EQ(q.back().command, "directory");
  EXPECT_NE(q[q.size() - 2].url.find("identifier=id4999"), std::string::npos);
  // Freeing the service runs its teardown while the scratch directory still exists.
  service.reset();
}

struct RepeatCase {
  const char *key;
  double at;
  bool allowed;
};

// Each key keeps its own clock. "a" at 11.1 passes, 1.1 s after 10.0. At 12.0, 0.9 s later, it is
// refused. At 12.1 it passes, so refused events do not restart the window, which counts from the
// last allowed one.
TEST(AnalyticsRepeat, IdenticalEventsPassOncePerSecond) {
  AnalyticsRepeatGuard guard;
  const RepeatCase steps[] = {
      {"a", 10.0, true},  {"a", 10.5, false}, {"a", 10.99, false}, {"b", 11.0, true},
      {"a", 11.1, true},  {"a", 12.0, false}, {"a", 12.1, true},   {"a", 12.2, false},
  };
  for (const RepeatCase &step : steps)
    EXPECT_EQ(analytics_repeat_allow(&guard, step.key, step.at), step.allowed)
        << step.key << " at " << step.at;
}

}  // namespace
