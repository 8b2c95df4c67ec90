/*
 * Opens IPv4 listening sockets and serves them on a libev loop. listen_open reports which step
 * failed and its errno; listener_start ties a Listener to its watcher and pause timer, whose data
 * pointers lead the callbacks back to listener_accept and listener_resume. On an accept error that
 * would repeat at once, the watcher stops and the timer restarts it later.
 */
#include "core/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// Both callbacks recover the Listener through the data pointer set in listener_start.
void on_readable(struct ev_loop *, ev_io *watcher, int) {
  listener_accept(static_cast<Listener *>(watcher->data));
}

void on_pause_end(struct ev_loop *, ev_timer *timer, int) {
  listener_resume(static_cast<Listener *>(timer->data));
}

}  // namespace

const char *listen_step_name(ListenStep step) {
  switch (step) {
    case ListenStep::socket: return "socket";
    case ListenStep::bind: return "bind";
    case ListenStep::listen: return "listen";
    case ListenStep::none: break;
  }
  // ListenStep::none gives an empty name.
  return "";
}

int listen_backlog_max() {
  int backlog = SOMAXCONN;
  // "re" opens the file close-on-exec; a missing file or a non-positive value leaves SOMAXCONN.
  if (FILE *f = std::fopen(kSomaxconnPath, "re")) {
    int value = 0;
    if (std::fscanf(f, "%d", &value) == 1 && value > 0) backlog = value;
    std::fclose(f);
  }
  return backlog;
}

ListenResult listen_open(in_addr_t address, int port) {
  ListenResult result;
  // Fd closes the socket on every early return below, so a failed result holds no descriptor.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) {
    result.failed = ListenStep::socket;
    result.error = errno;
    return result;
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    result.failed = ListenStep::bind;
    result.error = errno;
    return result;
  }
  if (::listen(fd.get(), listen_backlog_max()) != 0) {
    result.failed = ListenStep::listen;
    result.error = errno;
    return result;
  }
  socklen_t length = sizeof(sa);
  // Read back so a request for port 0 reports the port the kernel chose; if getsockname fails,
  // port stays 0.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &length) == 0)
    result.port = ntohs(sa.sin_port);
  result.socket = std::move(fd);
  return result;
}

rlim_t fd_limit_raise() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Raises only when below the hard limit; if setrlimit fails the unchanged soft limit is
  // returned, and 0 when it cannot be read.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

Listener::~Listener() { listener_stop(this); }

void listener_start(Listener *listener, struct ev_loop *loop, Fd socket,
                    ListenerAcceptFn on_accept, void *owner, const char *name) {
  // Stops any earlier watch and closes its socket first, so starting a running Listener again
  // leaves no stale watcher.
  listener_stop(listener);
  listener->socket = std::move(socket);
  listener->loop = loop;
  listener->on_accept = on_accept;
  listener->owner = owner;
  listener->name = name != nullptr ? name : "";
  listener->short_of_descriptors = false;
  ev_io_init(&listener->watcher, on_readable, listener->socket.get(), EV_READ);
  listener->watcher.data = listener;
  // Only initialized here; listener_accept starts it on a shortage.
  ev_timer_init(&listener->pause_timer, on_pause_end, kListenerPauseSeconds, 0.);
  listener->pause_timer.data = listener;
  ev_io_start(loop, &listener->watcher);
}

void listener_stop(Listener *listener) {
  // loop is null before the first start, when the watchers were never initialized; only the socket
  // is reset then.
  if (listener->loop != nullptr) {
    ev_io_stop(listener->loop, &listener->watcher);
    ev_timer_stop(listener->loop, &listener->pause_timer);
  }
  listener->socket.reset();
}

bool listener_paused(const Listener *listener) {
  return listener->loop != nullptr && ev_is_active(&listener->pause_timer);
}

void listener_accept(Listener *listener) {
  // Testing the socket ends the batch when on_accept stopped the listener.
  for (int i = 0; i < kListenerAcceptBatch && listener->socket; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(listener->socket.get(), reinterpret_cast<sockaddr *>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A working accept ends the shortage, so the next one is logged again.
      listener->short_of_descriptors = false;
      if (listener->on_accept != nullptr) listener->on_accept(listener, Fd(fd), peer);
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    // Errors tied to a single connection: skip it and accept the next.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
    // Out of descriptors (or anything else that would fail the same way at once): the
    // socket stays readable, so watching it now would spin.
    if (listener->loop != nullptr) {
      if (!listener->short_of_descriptors) {
        listener->short_of_descriptors = true;
        std::fprintf(stderr, "%s: cannot accept: %s; pausing new connections\n",
                     listener->name, std::strerror(error));
      }
      ev_io_stop(listener->loop, &listener->watcher);
      // Re-arms the one-shot pause on each shortage.
      ev_timer_set(&listener->pause_timer, kListenerPauseSeconds, 0.);
      ev_timer_start(listener->loop, &listener->pause_timer);
    }
    return;
  }
}

void listener_resume(Listener *listener) {
  // Nothing to resume once the listener was stopped or never started.
  if (listener->loop == nullptr || !listener->socket) return;
  ev_timer_stop(listener->loop, &listener->pause_timer);
  ev_io_start(listener->loop, &listener->watcher);
}
