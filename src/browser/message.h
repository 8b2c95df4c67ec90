// Bounds on what a browser's socket may send: how big a message, how many frames a
// second. Pure bookkeeping over times; no sockets.
#pragma once

#include <chrono>
#include <cstddef>

// Largest message taken from a browser: the payload limit of the stream frames.
inline constexpr size_t kBrowserMessageMax = 8192;
// Frames per second one connection may send (messages, their fragments, pings and
// pongs alike), with a burst allowance; a page sends at most a few dozen messages
// (touch moves at display rate, buttons) and answers our pings.
inline constexpr double kBrowserMessagesPerSecond = 200.0;
inline constexpr double kBrowserMessageBurst = 400.0;

// Token bucket over a monotonic clock: allow() is false once a connection sends
// faster than kBrowserMessagesPerSecond for longer than its burst allows.
class MessageRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MessageRate(Clock::time_point now) : last_(now) {}
  bool allow(Clock::time_point now);

 private:
  double tokens_ = kBrowserMessageBurst;
  Clock::time_point last_;
};
