#include "core/output_queue.h"

#include <errno.h>
#include <sys/socket.h>

bool OutputQueue::append(std::string_view bytes) {
  if (bytes.size() > bound_ - queued()) return false;
  // Drop the written part when it is at least what is left (the move then costs no
  // more than what was written since the last one) or when the buffer would
  // otherwise pass the bound.
  if (sent_ > 0 && (sent_ >= queued() || data_.size() + bytes.size() > bound_)) {
    data_.erase(0, sent_);
    sent_ = 0;
  }
  data_.append(bytes);
  return true;
}

OutputQueue::Flush OutputQueue::flush(int fd) {
  while (sent_ < data_.size()) {
    ssize_t n = ::send(fd, data_.data() + sent_, data_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::Pending;
    return Flush::Broken;
  }
  sent_ = 0;
  // A burst is over: give its memory back rather than keep it for the connection's life.
  if (data_.capacity() > kOutputKeep) std::string().swap(data_);
  data_.clear();
  return Flush::Drained;
}

void OutputQueue::clear() {
  std::string().swap(data_);
  sent_ = 0;
}
