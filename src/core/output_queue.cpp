#include "core/output_queue.h"

#include <errno.h>
#include <sys/socket.h>

void OutputQueue::compact(size_t adding) {
  if (sent_ > 0 && (sent_ >= queued() || data_.size() + adding > bound_)) {
    data_.erase(0, sent_);
    sent_ = 0;
  }
}

bool OutputQueue::append(std::string_view bytes) {
  if (bytes.size() > bound_ - queued()) return false;
  compact(bytes.size());
  data_.append(bytes);
  return true;
}

size_t OutputQueue::begin_append() {
  compact(0);
  return data_.size();
}

bool OutputQueue::end_append(size_t mark) {
  if (queued() > bound_) {
    data_.resize(mark);
    return false;
  }
  if (data_.size() > bound_) {
    // The written part makes room: drop it now rather than hold more than the bound.
    data_.erase(0, sent_);
    sent_ = 0;
  }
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
