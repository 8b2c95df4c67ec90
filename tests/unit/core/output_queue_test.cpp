// The output queue against a real socket pair: what it sends, its bound, and its
// memory while a reader lags.
#include "core/output_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct Pair {
  int writer = -1;
  int reader = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    writer = fds[0];
    reader = fds[1];
    int small = 4096;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~Pair() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
  std::string read_all() {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(OutputQueue, SendsEverythingInOrderAcrossAFullSocket) {
  Pair p;
  OutputQueue q(1 << 20);
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    std::string piece = std::to_string(i) + std::string(700, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(q.append(piece));
    sent += piece;
  }
  std::string received;
  OutputQueue::Flush f = q.flush(p.writer);
  EXPECT_EQ(f, OutputQueue::Flush::Pending);
  while (f == OutputQueue::Flush::Pending) {
    received += p.read_all();
    f = q.flush(p.writer);
  }
  received += p.read_all();
  EXPECT_EQ(f, OutputQueue::Flush::Drained);
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(q.empty());
  EXPECT_LE(q.capacity(), kOutputKeep);  // a drained burst gives its memory back
}

TEST(OutputQueue, RefusesWhatWouldPassItsBoundAndKeepsItsMemoryWithinIt) {
  Pair p;
  const size_t bound = 64 * 1024;
  OutputQueue q(bound);
  EXPECT_FALSE(q.append(std::string(bound + 1, 'x')));
  EXPECT_TRUE(q.empty());
  // A reader that takes a little less than is written: the queue never empties.
  const std::string piece(1000, 'y');
  size_t largest = 0;
  for (int round = 0; round < 2000; ++round) {
    while (q.queued() + piece.size() <= bound) ASSERT_TRUE(q.append(piece));
    EXPECT_FALSE(q.append(piece));
    q.flush(p.writer);
    char buf[900];
    recv(p.reader, buf, sizeof buf, MSG_DONTWAIT);
    q.flush(p.writer);
    largest = std::max(largest, q.size());
  }
  EXPECT_LE(largest, bound);
}

TEST(OutputQueue, BytesWrittenInPlaceAreKeptOrTakenBackAtTheBound) {
  Pair p;
  const size_t bound = 64 * 1024;
  OutputQueue q(bound);
  size_t mark = q.begin_append();
  q.buffer().append(bound - 1000, 'a');
  ASSERT_TRUE(q.end_append(mark));
  mark = q.begin_append();
  q.buffer().append(2000, 'b');
  EXPECT_FALSE(q.end_append(mark));  // the unsent bytes would pass the bound
  EXPECT_EQ(q.queued(), bound - 1000);
  // Part is written: room for more, and the written part goes so the buffer stays
  // within the bound.
  ASSERT_EQ(q.flush(p.writer), OutputQueue::Flush::Pending);
  size_t written = bound - 1000 - q.queued();
  ASSERT_GT(written, 2000u);
  mark = q.begin_append();
  q.buffer().append(2000, 'c');
  EXPECT_TRUE(q.end_append(mark));
  EXPECT_EQ(q.queued(), bound - 1000 - written + 2000);
  EXPECT_LE(q.size(), bound);
  std::string received = p.read_all();
  while (q.flush(p.writer) == OutputQueue::Flush::Pending) received += p.read_all();
  received += p.read_all();
  EXPECT_EQ(received, std::string(bound - 1000, 'a') + std::string(2000, 'c'));
}

TEST(OutputQueue, APeerThatIsGoneBreaksTheQueue) {
  Pair p;
  OutputQueue q(1024);
  ASSERT_TRUE(q.append("hello"));
  close(p.reader);
  p.reader = -1;
  EXPECT_EQ(q.flush(p.writer), OutputQueue::Flush::Broken);
  q.clear();
  EXPECT_TRUE(q.empty());
}

}  // namespace
