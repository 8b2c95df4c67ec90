#include "browser/message.h"

#include <algorithm>

AssembleResult MessageAssembler::feed(std::string_view piece, bool first, bool last, bool binary) {
  if (binary) {
    buffer_.clear();
    complete_ = true;
    return AssembleResult::Binary;
  }
  // A new message drops what an earlier, finished one left behind.
  if (first || complete_) buffer_.clear();
  if (buffer_.size() + piece.size() > limit_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    complete_ = true;
    return AssembleResult::TooBig;
  }
  buffer_.append(piece);
  complete_ = last;
  return last ? AssembleResult::Message : AssembleResult::Partial;
}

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
