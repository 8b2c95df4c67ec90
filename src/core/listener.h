// Listening TCP sockets for the whole program: one opener that asks for the system's
// largest accept queue, and one accept step that keeps the network thread calm when
// the process runs out of descriptors.
//
// Use:
//   ListenResult opened = listen_open(htonl(INADDR_LOOPBACK), port);
//   if (!opened) { report listen_step_name(opened.failed), strerror(opened.error) }
//   listener_start(&server->listener, loop, std::move(opened.socket), on_accept, server, "game API");
//   ...
//   listener_stop(&server->listener);   // or let the Listener's destructor do it
//
// on_accept gets each connection already accepted (non-blocking, close-on-exec) with
// its peer; listener->owner is the pointer given to listener_start. Dropping the Fd
// refuses the connection.
#pragma once

#include <ev.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include "core/fd.h"

// How long accepting pauses when no descriptor is left (EMFILE, ENFILE, no memory).
inline constexpr double kListenerPauseSeconds = 0.25;
// Connections taken per wake-up, so one burst cannot hold the loop for long.
inline constexpr int kListenerAcceptBatch = 64;

// The step of opening that failed.
enum class ListenStep { none, socket, bind, listen };

struct ListenResult {
  Fd socket;
  ListenStep failed = ListenStep::none;
  int error = 0;  // errno of the failed step
  int port = 0;   // the port bound, read back (host order)
  explicit operator bool() const { return failed == ListenStep::none; }
};

// "socket", "bind" or "listen", as the start-up messages name them.
const char *listen_step_name(ListenStep step);

// The system's largest accept queue: net.core.somaxconn of this network namespace,
// or SOMAXCONN when that cannot be read.
int listen_backlog_max();

// Opens a non-blocking, close-on-exec IPv4 TCP socket with SO_REUSEADDR (a restarted
// desktop gets its port back while old connections linger), binds it to address
// (network order) and port (host order; 0 picks a free one) and listens with
// listen_backlog_max().
ListenResult listen_open(in_addr_t address, int port);

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit
// in force afterwards. Called once at start-up, before any socket is opened.
rlim_t fd_limit_raise();

struct Listener;
using ListenerAcceptFn = void (*)(Listener *listener, Fd socket, const sockaddr_in &peer);

// A listening socket served by an event loop. Embed it in the record that owns it;
// the watcher and the pause timer recover it through their data pointers.
struct Listener {
  Listener() = default;
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  ~Listener();  // listener_stop

  Fd socket;
  struct ev_loop *loop = nullptr;
  ev_io watcher{};
  ev_timer pause_timer{};
  ListenerAcceptFn on_accept = nullptr;
  void *owner = nullptr;
  const char *name = "";   // names the listener in log lines
  bool short_of_descriptors = false;  // logged once per shortage, until an accept works
};

// Takes socket (from listen_open) and starts watching it on loop.
void listener_start(Listener *listener, struct ev_loop *loop, Fd socket,
                    ListenerAcceptFn on_accept, void *owner, const char *name);

// Stops the watcher and the pause timer and closes the socket. Safe to repeat, and
// safe from inside on_accept (the accept step then stops).
void listener_stop(Listener *listener);

// True while accepting is paused for want of descriptors.
bool listener_paused(const Listener *listener);

// The accept step, run when the socket is readable: accepts up to
// kListenerAcceptBatch connections and hands each to on_accept. When the process or
// the system has no descriptor left it stops the watcher for kListenerPauseSeconds
// instead of spinning on a socket that stays readable, and writes one line to the
// standard error stream per shortage. Other accept errors (a peer that gave up)
// are skipped.
void listener_accept(Listener *listener);

// End of a pause: watch the socket again. The pause timer calls it.
void listener_resume(Listener *listener);
