// Bytes waiting for a non-blocking socket, shared by every connection that writes:
// sent from the front, the written part dropped as the queue drains, so the memory
// stays within the queue's bound, however slowly the peer reads, rather than grow
// with everything ever queued.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Room a drained queue keeps for the next burst; a larger one is given back.
inline constexpr size_t kOutputKeep = 32 * 1024;

class OutputQueue {
 public:
  enum class Flush {
    Drained,  // everything reached the socket
    Pending,  // the socket is full: wait until it is writable
    Broken,   // the connection is gone
  };

  explicit OutputQueue(size_t bound) : bound_(bound) {}

  size_t queued() const { return data_.size() - sent_; }
  // Bytes held, the written part not yet dropped included; never above the bound.
  size_t size() const { return data_.size(); }
  bool empty() const { return queued() == 0; }
  size_t capacity() const { return data_.capacity(); }

  // False, and nothing queued, when the unsent bytes would pass the bound: the peer
  // stopped reading.
  bool append(std::string_view bytes);
  // For a writer that encodes in place: begin_append gives the buffer's size as a
  // mark, the writer appends to buffer(), and end_append(mark) keeps the bytes, or
  // takes them back and returns false when they would pass the bound.
  size_t begin_append();
  std::string &buffer() { return data_; }
  bool end_append(size_t mark);

  // Sends what the socket takes now, without blocking.
  Flush flush(int fd);
  // Forgets everything queued and gives the memory back.
  void clear();

 private:
  // Drops the written part when it is at least what is left (the move then costs no
  // more than what was written since the last one), or when adding would pass the bound.
  void compact(size_t adding);

  size_t bound_;
  std::string data_;
  size_t sent_ = 0;
};
