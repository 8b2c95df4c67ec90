/*
 * Serves one request per connection on a Unix stream socket. control_start binds it, and
 * server_accept admits only peers with the same uid, up to kControlClientLimit at once. Each
 * client reads one line, gets control_answer's reply, writes it and is closed. A one-shot timer
 * closes it regardless. client_close is the only way a client ends: it stops the client's three
 * watchers, frees it from the server's list and resumes accepting. control_stop closes every
 * client before removing the socket file.
 */
#include "service/control.h"

#include <errno.h>
#include <ev.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <list>
#include <memory>

#include "core/control_path.h"
#include "core/fd.h"
#include "core/service.h"
#include "link/phones.h"

// Owned by its server's clients list. Each watcher's data points back here, so the watchers must
// be stopped before the list frees it.
struct ControlClient {
  ControlServer *server = nullptr;
  Fd socket;
  ev_io read_watcher{};
  ev_io write_watcher{};
  ev_timer timer{};
  std::string request;
  std::string answer;
  // Bytes of answer already written; client_write resumes from here after a short send.
  size_t sent = 0;
};

struct ControlServer {
  Service *service = nullptr;
  Fd socket;
  std::string path;
  ev_io watcher{};
  std::list<std::unique_ptr<ControlClient>> clients;
};

namespace {

// Frees client, so no caller may touch it afterwards. The watchers are stopped first because
// remove_if destroys them with the client.
void client_close(ControlClient *client) {
  ControlServer *server = client->server;
  struct ev_loop *loop = server->service->loop;
  ev_io_stop(loop, &client->read_watcher);
  ev_io_stop(loop, &client->write_watcher);
  ev_timer_stop(loop, &client->timer);
  server->clients.remove_if([&](auto &c) { return c.get() == client; });
  // Room again: accept what waited.
  if (server->clients.size() < static_cast<size_t>(kControlClientLimit))
    ev_io_start(loop, &server->watcher);
}

// Sends until the answer is gone. On EAGAIN or EINTR it waits for the next writable event. A
// finished answer, a zero-byte send or any other error all end in client_close.
void client_write(struct ev_loop *, ev_io *w, int) {
  auto *client = static_cast<ControlClient *>(w->data);
  while (client->sent < client->answer.size()) {
    ssize_t n = ::send(client->socket.get(), client->answer.data() + client->sent,
                       client->answer.size() - client->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      client->sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    break;
  }
  client_close(client);
}

void client_read(struct ev_loop *loop, ev_io *w, int) {
  auto *client = static_cast<ControlClient *>(w->data);
  // One byte over the line limit, so a single read can hold a longest line together with its
  // newline.
  char buffer[kControlLineLimit + 1];
  ssize_t n = ::recv(client->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  // A return of zero means the peer closed before sending a full line.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    client_close(client);
    return;
  }
  client->request.append(buffer, static_cast<size_t>(n));
  size_t end = client->request.find('\n');
  if (end == std::string::npos) {
    // No newline yet: keep waiting, unless the pending bytes already exceed any line the limit
    // allows.
    if (client->request.size() > kControlLineLimit) client_close(client);
    return;
  }
  if (end > kControlLineLimit) {
    client_close(client);
    return;
  }
  // Anything after the newline is dropped, since each connection carries one request.
  client->request.resize(end);
  // Reading never restarts; from here the client only writes.
  ev_io_stop(loop, &client->read_watcher);
  client->answer = control_answer(client->server->service, client->request);
  // A long phone list may be cut mid-line at the limit.
  if (client->answer.size() > kControlAnswerLimit) client->answer.resize(kControlAnswerLimit);
  ev_io_start(loop, &client->write_watcher);
}

// Started at accept and never stopped before client_close, this timer bounds the whole exchange,
// the write included.
void client_timeout(struct ev_loop *, ev_timer *w, int) {
  client_close(static_cast<ControlClient *>(w->data));
}

void server_accept(struct ev_loop *loop, ev_io *w, int) {
  auto *server = static_cast<ControlServer *>(w->data);
  Fd fd(::accept4(server->socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return;
  // The socket file is the user's alone; the peer's own credentials say so too.
  ucred peer{};
  socklen_t length = sizeof peer;
  // A peer of another uid, or one whose credentials cannot be read, gets no client.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid())
    return;
  auto client = std::make_unique<ControlClient>();
  client->server = server;
  client->socket = std::move(fd);
  ev_io_init(&client->read_watcher, client_read, client->socket.get(), EV_READ);
  client->read_watcher.data = client.get();
  ev_io_init(&client->write_watcher, client_write, client->socket.get(), EV_WRITE);
  client->write_watcher.data = client.get();
  ev_timer_init(&client->timer, client_timeout, kControlClientTimeout, 0.);
  client->timer.data = client.get();
  ev_io_start(loop, &client->read_watcher);
  ev_timer_start(loop, &client->timer);
  server->clients.push_back(std::move(client));
  // At the limit the listener is paused, and later connections wait in the listen backlog until
  // client_close restarts it.
  if (server->clients.size() >= static_cast<size_t>(kControlClientLimit)) ev_io_stop(loop, w);
}

std::string last_seen_text(int64_t seconds) {
  // Zero or less means never seen.
  if (seconds <= 0) return "-";
  time_t t = static_cast<time_t>(seconds);
  struct tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Tabs and line ends in a phone's name would break the line it is listed on.
std::string field(std::string text) {
  for (char &c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

// After the "phones" and "show" requests, a line is read as "<verb> <device>". For example, "x
// abc" looks up "phone-x" and acts on "abc". An unknown verb is reported before a missing device
// name.
std::string control_answer(Service *service, const std::string &request) {
  if (request == "phones") {
    std::string answer = "ok\n";
    for (const PhoneEntry &e : phones_snapshot(service)) {
      answer += field(e.name) + '\t' + field(e.device_id) + '\t' +
                (e.number > 0 ? std::to_string(e.number) : std::string("-")) + '\t' +
                phone_state_name(e.state) + '\t' + last_seen_text(e.last_seen);
      if (!e.code.empty()) answer += '\t' + e.code;
      answer += '\n';
    }
    return answer;
  }
  if (request == "show") {
    // The front end decides what showing means; a headless one has nothing to show.
    if (service->state) service->state->window_post({WINDOW_SHOW_PHONES, 0, {}, {}, {}});
    return "ok\n";
  }
  size_t space = request.find(' ');
  std::string verb = request.substr(0, space);
  // The device is everything after the first space, inner spaces included.
  std::string device = space == std::string::npos ? "" : request.substr(space + 1);
  PhoneAction action;
  if (!phone_action_from_command("phone-" + verb, &action))
    return "error unknown request\n";
  if (device.empty()) return "error no phone named\n";
  PhoneResult result = phones_act(service, action, device);
  if (result != PhoneResult::Done) return std::string("error ") + phone_result_text(result) + "\n";
  return "ok\n";
}

bool control_start(Service *service) {
  std::string path = control_socket_path(service->settings.data_dir);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminator, so a path exactly its size is refused.
  if (path.size() >= sizeof address.sun_path) {
    fprintf(stderr, "control: %s is too long a socket path; no control socket\n", path.c_str());
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // A socket left by a desktop that ended without removing it; this desktop holds
  // the instance lock, so no other one serves it.
  ::unlink(path.c_str());
  // Created with no permission for others: nobody else may even connect.
  mode_t old_mask = ::umask(0177);
  bool bound = fd && ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::umask(old_mask);
  // When socket() failed, bound is false, so that failure also lands here.
  if (!bound || ::listen(fd.get(), kControlClientLimit) != 0) {
    fprintf(stderr, "control: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  auto server = std::make_unique<ControlServer>();
  server->service = service;
  server->socket = std::move(fd);
  server->path = path;
  ev_io_init(&server->watcher, server_accept, server->socket.get(), EV_READ);
  server->watcher.data = server.get();
  ev_io_start(service->loop, &server->watcher);
  // The watcher's data points into this object, now owned by service->control.
  service->control = part_own(std::move(server));
  return true;
}

void control_stop(Service *service) {
  if (!service->control) return;
  ControlServer &server = *service->control;
  while (!server.clients.empty()) client_close(server.clients.front().get());
  ev_io_stop(service->loop, &server.watcher);
  ::unlink(server.path.c_str());
  service->control.reset();
}
