// The shared listening socket: the system's accept queue, and a pause instead of a
// busy loop when the process has no descriptor left.
#include "core/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Opens a TCP socket to the loopback address on port. With blocking false, connect may still be in
// progress (EINPROGRESS), and completion is seen later through POLLOUT. The caller owns the
// returned descriptor; the fixture closes every one it keeps in clients_.
int connect_to(int port, bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  if (blocking) EXPECT_EQ(rc, 0);
  else EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
  return fd;
}

// Collects the sockets handed to the accept callback. The listener reaches it only through its
// owner pointer.
struct Accepted {
  std::vector<Fd> sockets;
};

// Accept callback passed by start(). It checks that the peer is loopback and that the accepted
// socket is already non-blocking, then moves the Fd into the Accepted that owner points at. That
// cast holds only because start() passes &accepted_ as the owner.
void keep(Listener *listener, Fd socket, const sockaddr_in &peer) {
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(::fcntl(socket.get(), F_GETFL) & O_NONBLOCK);
  static_cast<Accepted *>(listener->owner)->sockets.push_back(std::move(socket));
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_ = ev_loop_new(EVFLAG_AUTO); }
  // The listener is stopped before the loop is destroyed, so its watcher is no longer active on a
  // loop that is gone.
  void TearDown() override {
    listener_stop(&listener_);
    for (int fd : clients_) ::close(fd);
    ev_loop_destroy(loop_);
  }

  int start() {
    // Port 0 lets the system pick a free port; opened.port reports the one chosen.
    ListenResult opened = listen_open(htonl(INADDR_LOOPBACK), 0);
    EXPECT_TRUE(opened);
    EXPECT_GT(opened.port, 0);
    // "test" names the listener; log lines start with it, as the descriptor test checks.
    listener_start(&listener_, loop_, std::move(opened.socket), keep, &accepted_, "test");
    return opened.port;
  }

  struct ev_loop *loop_ = nullptr;
  Listener listener_;
  Accepted accepted_;
  std::vector<int> clients_;
};

// The backlog must match the kernel's somaxconn, and be at least 128.
TEST(ListenBacklog, IsTheSystemsLargest) {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int expected = SOMAXCONN;
  f >> expected;
  EXPECT_EQ(listen_backlog_max(), expected);
  EXPECT_GE(listen_backlog_max(), 128);
}

TEST_F(ListenerTest, ABurstOfConnectsIsQueuedWithoutLoss) {
  int port = start();
  // Nobody accepts meanwhile: a short accept queue would drop the later handshakes
  // and leave those connects waiting for a retransmission a second later.
  const int burst = 200;
  // Each non-blocking connect turns writable (POLLOUT) once its handshake is done, even though
  // nothing has accepted it yet.
  std::vector<pollfd> polls;
  for (int i = 0; i < burst; ++i) {
    clients_.push_back(connect_to(port, false));
    polls.push_back({clients_.back(), POLLOUT, 0});
  }
  int done = 0;
  // Up to 50 rounds of 10 ms polls, stopping as soon as all 200 report POLLOUT.
  for (int round = 0; round < 50 && done < burst; ++round) {
    ::poll(polls.data(), polls.size(), 10);
    done = static_cast<int>(std::count_if(polls.begin(), polls.end(),
                                          [](const pollfd &p) { return p.revents & POLLOUT; }));
  }
  EXPECT_EQ(done, burst);
  // Several accept steps are made; together they must take in all 200 queued connections.
  listener_accept(&listener_);
  listener_accept(&listener_);
  listener_accept(&listener_);
  listener_accept(&listener_);
  EXPECT_EQ(accepted_.sockets.size(), static_cast<size_t>(burst));
}

// A second bind to a port already held fails. The result names the failing step and errno, and
// listen_step_name gives the step's text.
TEST_F(ListenerTest, OpeningAPortInUseSaysWhichStepFailed) {
  int port = start();
  ListenResult again = listen_open(htonl(INADDR_LOOPBACK), port);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.failed, ListenStep::bind);
  EXPECT_EQ(again.error, EADDRINUSE);
  EXPECT_STREQ(listen_step_name(again.failed), "bind");
}

TEST_F(ListenerTest, OutOfDescriptorsPausesInsteadOfSpinningAndLogsOnce) {
  int port = start();
  for (int i = 0; i < 3; ++i) clients_.push_back(connect_to(port));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Stderr is captured from here on, so the one log line is seen.
  testing::internal::CaptureStderr();
  int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  // dup returns the lowest free descriptor. A soft limit of probe + 2 leaves room only up to probe
  // + 1. For example, with base 5 and probe 6 the limit is 8, and the fillers take 6, 7 and any
  // lower gaps. dup then fails with EMFILE, and so does accept.
  int probe = ::dup(base);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 2);
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers{base};
  for (int fd; (fd = ::dup(base)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // With no descriptor free, accept takes nothing and pauses: the watcher is stopped instead of
  // firing again at once on a queue it cannot empty.
  listener_accept(&listener_);
  EXPECT_TRUE(accepted_.sockets.empty());
  EXPECT_TRUE(listener_paused(&listener_));
  EXPECT_FALSE(ev_is_active(&listener_.watcher));
  // Still short when the pause ends: paused again, no second line.
  listener_resume(&listener_);
  listener_accept(&listener_);
  EXPECT_TRUE(listener_paused(&listener_));

  // The limit is restored before the log is read, so the assertions below can open descriptors
  // again.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::string log = testing::internal::GetCapturedStderr();
  // Two failed accept steps, but exactly one line of log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("test: cannot accept: Too many open files"), std::string::npos) << log;

  // The pause timer ends the pause on its own; then everyone waiting is taken in.
  for (int i = 0; i < 100 && listener_paused(&listener_); ++i) ev_run(loop_, EVRUN_ONCE);
  EXPECT_FALSE(listener_paused(&listener_));
  EXPECT_TRUE(ev_is_active(&listener_.watcher));
  // One non-blocking pass lets the now active watcher take in the three waiting connections.
  ev_run(loop_, EVRUN_NOWAIT);
  EXPECT_EQ(accepted_.sockets.size(), 3u);
}

// The callback stops the listener while an accept step is running. The step must then end after
// that one connection, and the listener's socket must be released.
TEST_F(ListenerTest, StoppingInsideTheAcceptCallbackEndsTheAcceptStep) {
  int port = start();
  for (int i = 0; i < 3; ++i) clients_.push_back(connect_to(port));
  listener_.on_accept = [](Listener *listener, Fd, const sockaddr_in &) {
    // An empty Fd is pushed only to count the call; the accepted socket is not kept.
    static_cast<Accepted *>(listener->owner)->sockets.emplace_back();
    listener_stop(listener);
  };
  listener_accept(&listener_);
  EXPECT_EQ(accepted_.sockets.size(), 1u);
  EXPECT_FALSE(listener_.socket);
}

// Needs a hard limit of at least 300 so the soft limit can be lowered to 256 first. fd_limit_raise
// must return the hard limit and leave the soft limit equal to it. The old limits are restored at
// the end.
TEST(FdLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 300) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(fd_limit_raise(), old.rlim_max);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

}  // namespace
