// WebSocket messages as the browser transports see them: a text message may reach
// us in several pieces (fragments, or one frame read in parts), and a peer may send
// too much or too fast. Pure bookkeeping over bytes and times; no sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// Largest message taken from a browser: the payload limit of the stream frames.
inline constexpr size_t kBrowserMessageMax = 8192;
// Messages per second one connection may send, with a burst allowance; a page
// sends at most a few dozen (touch moves at display rate, buttons).
inline constexpr double kBrowserMessagesPerSecond = 200.0;
inline constexpr double kBrowserMessageBurst = 400.0;

enum class AssembleResult {
  Partial,  // more pieces to come
  Message,  // message() holds one whole text message
  TooBig,   // the message passed the limit: close the connection
  Binary,   // a binary message: this protocol has none, close the connection
};

// Joins the pieces of one text message. Holds at most its limit in bytes.
class MessageAssembler {
 public:
  explicit MessageAssembler(size_t limit = kBrowserMessageMax) : limit_(limit) {}
  // One piece as the WebSocket library hands it over: first and last tell where the
  // piece sits in its message.
  AssembleResult feed(std::string_view piece, bool first, bool last, bool binary);
  // The whole message after feed returned Message; valid until the next feed.
  std::string_view message() const { return buffer_; }
  size_t held() const { return buffer_.size(); }

 private:
  size_t limit_;
  std::string buffer_;
  bool complete_ = true;
};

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
