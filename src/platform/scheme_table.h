// Which URL schemes have a handler on this desktop, answered without waiting.
//
// Finding out means asking the desktop (xdg-mime), which can take seconds; the
// network thread must never wait for that. The answers live in a table that one
// worker thread fills; the caller reads the table, and an address whose scheme is
// not known yet is kept until the answer is in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Schemes remembered at most; the oldest answer goes first.
inline constexpr size_t kSchemeTableMax = 64;
// Addresses waiting for their scheme's answer at most; a later one is dropped.
inline constexpr size_t kSchemeWaitingMax = 8;

class SchemeTable {
 public:
  // The slow question, asked on the worker thread only: whether the scheme has a
  // handler, or nothing when the answer did not come in time. Such a non-answer is
  // not kept: the next address with that scheme asks again.
  using Query = std::optional<bool> (*)(const std::string &scheme);

  explicit SchemeTable(Query query);
  // Stops the worker; waits for a question under way.
  ~SchemeTable();
  SchemeTable(const SchemeTable &) = delete;
  SchemeTable &operator=(const SchemeTable &) = delete;

  // The answer when the table has one; never waits.
  std::optional<bool> lookup(const std::string &scheme);
  // Queues the question unless the answer is known or already asked for.
  void ask(const std::string &scheme);
  // Keeps address until its scheme is answered (and asks). False when too many wait.
  bool defer(const std::string &scheme, const std::string &address);
  // The kept addresses whose scheme has since been found handled; those found
  // without a handler, or whose question went unanswered, are forgotten.
  std::vector<std::string> take_ready();
  // Waits until no question is queued or under way, at most timeout_ms (tests).
  bool wait_idle(int timeout_ms);

 private:
  void run();
  void remember(const std::string &scheme, bool handled);

  Query query_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, bool> answers_;
  std::deque<std::string> answer_order_;  // oldest first
  std::deque<std::string> questions_;
  std::vector<std::pair<std::string, std::string>> waiting_;  // scheme, address
  bool asking_ = false;
  bool stop_ = false;
  std::thread worker_;
};
