/*
 * Refills the bucket for the time elapsed, capped at the burst, then spends one token per allowed
 * frame.
 */
#include "browser/message.h"

#include <algorithm>

bool MessageRate::allow(Clock::time_point now) {
  if (now > last_) {
    double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(kBrowserMessageBurst, tokens_ + seconds * kBrowserMessagesPerSecond);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}
