// The baseline of the link benchmark (bench/link_bench.py): a plain TCP echo server.
// One thread, epoll, non-blocking sockets with Nagle off, every byte written back as
// it came: what the desktop's network thread must do to move a message and its
// answer, and nothing more.
//
//   link_bench_echo PORT      (listens on 127.0.0.1; stops on SIGTERM or SIGINT)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// Events taken from one epoll_wait call; more ready sockets are picked up on the next call.
constexpr int kMaxEvents = 64;
constexpr size_t kChunk = 16384;

// Set by the signal handler and checked at the top of each loop pass; sig_atomic_t makes the write
// from the handler well defined.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Peer {
  int fd;
  // Bytes are appended on receive and erased from the front as send accepts them.
  std::string pending;  // echoed bytes the socket did not take yet
};

// Returns false when the peer must be closed; while bytes remain unsent it also watches for
// EPOLLOUT, and it goes back to EPOLLIN alone once they are all sent.
bool flush(int epoll_fd, Peer &peer) {
  while (!peer.pending.empty()) {
    ssize_t n = send(peer.fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      peer.pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The kernel buffer is full: the remaining bytes are sent when the socket becomes writable.
      epoll_event ev{EPOLLIN | EPOLLOUT, {.fd = peer.fd}};
      epoll_ctl(epoll_fd, EPOLL_CTL_MOD, peer.fd, &ev);
      return true;
    } else {
      return false;
    }
  }
  // Nothing is pending, so EPOLLOUT is dropped; left on, the level-triggered writable event would
  // wake the loop on every pass.
  epoll_event ev{EPOLLIN, {.fd = peer.fd}};
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, peer.fd, &ev);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: link_bench_echo PORT\n");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Non-blocking, so the accept loop below ends with an error when the queue is empty instead of
  // waiting.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    std::fprintf(stderr, "link_bench_echo: %s\n", std::strerror(errno));
    return 1;
  }
  // A UDP socket bound to the same loopback address and port echoes the datagram benchmark.
  int datagrams = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (bind(datagrams, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "link_bench_echo: udp: %s\n", std::strerror(errno));
    return 1;
  }
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &ev);
  epoll_event dev{EPOLLIN, {.fd = datagrams}};
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, datagrams, &dev);
  // The driver waits for this line; the flush is needed because a piped stdout is fully buffered.
  std::printf("ready\n");
  std::fflush(stdout);

  std::unordered_map<int, std::unique_ptr<Peer>> peers;
  epoll_event events[kMaxEvents];
  char buffer[kChunk];
  while (!g_stop) {
    // The 200 ms timeout bounds how long a stop signal goes unnoticed.
    int n = epoll_wait(epoll_fd, events, kMaxEvents, 200);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{EPOLLIN, {.fd = c}};
          epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c, &cev);
          peers[c] = std::make_unique<Peer>(Peer{c, {}});
        }
        continue;
      }
      if (fd == datagrams) {
        // One datagram per read, sent straight back, until the socket is empty.
        for (;;) {
          sockaddr_in from{};
          socklen_t from_length = sizeof from;
          ssize_t got = recvfrom(datagrams, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr *>(&from), &from_length);
          if (got < 0) break;
          sendto(datagrams, buffer, static_cast<size_t>(got), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr *>(&from), from_length);
        }
        continue;
      }
      auto it = peers.find(fd);
      if (it == peers.end()) continue;
      Peer &peer = *it->second;
      bool alive = true;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            peer.pending.append(buffer, static_cast<size_t>(got));
            // A read shorter than the buffer most likely emptied the socket, which saves a recv
            // that would only return EAGAIN.
            if (static_cast<size_t>(got) < sizeof buffer) break;
          } else if (got < 0 && errno == EINTR) {
            continue;
          } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
          } else {
            // Zero means the peer closed; any other error ends the connection too.
            alive = false;
            break;
          }
        }
      }
      if (alive) alive = flush(epoll_fd, peer);
      if (!alive) {
        close(fd);
        peers.erase(it);
      }
    }
  }
  // Peers still open at shutdown are closed before the listening sockets.
  for (auto &[fd, peer] : peers) close(fd);
  close(listener);
  close(datagrams);
  return 0;
}
