// The game API transport: listener, game connections, message framing and the
// bounded output queue of each game.
#include "games/game_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/service.h"
#include "games/game_messages.h"
#include "games/games.h"
#include "input/controller.h"
#include "protocol/helpers.h"
#include "input/outlet.h"
#include "value/json.h"
#include "web/analytics.h"

// ---------------------------------------------------------------------------
// Framing.

ConsumerSplitter::ConsumerSplitter(std::string &pending, std::string_view bytes)
    : pending_(pending), bytes_(bytes) {}

ConsumerFrame ConsumerSplitter::next() {
  if (clear_pending_) {
    pending_.clear();
    clear_pending_ = false;
  }
  if (finished_) return {};
  if (!started_) {
    started_ = true;
    // The plug-in's request counts only as the whole buffer, so a game message that
    // happens to follow it in the same read is not mistaken for it.
    if (pending_.size() + bytes_.size() == kPolicyRequest.size() &&
        bytes_.size() > 0 && bytes_.back() == '\0' &&
        std::string_view(pending_) == kPolicyRequest.substr(0, pending_.size()) &&
        bytes_ == kPolicyRequest.substr(pending_.size())) {
      pending_.clear();
      finished_ = true;
      return {ConsumerFrameKind::policy, {}};
    }
  }
  std::string_view rest = bytes_.substr(position_);
  size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) {
    finished_ = true;
    if (pending_.size() + rest.size() > kConsumerBufferCapacity) {
      pending_.clear();
      return {ConsumerFrameKind::overflow, {}};
    }
    pending_.append(rest);
    return {};
  }
  // Counting the NUL, a message may fill the buffer exactly.
  if (pending_.size() + nul + 1 > kConsumerBufferCapacity) {
    pending_.clear();
    finished_ = true;
    return {ConsumerFrameKind::overflow, {}};
  }
  position_ += nul + 1;
  if (pending_.empty()) return {ConsumerFrameKind::message, rest.substr(0, nul)};
  pending_.append(rest.substr(0, nul));
  clear_pending_ = true;
  return {ConsumerFrameKind::message, pending_};
}

ConsumerOpening consumer_opening(std::string_view first_bytes) {
  // Request lines of every method, and the header a browser always sends.
  static constexpr std::string_view kMarkers[] = {
      "GET ",   "POST ",    "PUT ",     "OPTIONS ", "HEAD ",
      "DELETE ", "PATCH ", "CONNECT ", "TRACE ",  "Host:",
  };
  bool undecided = false;
  for (std::string_view marker : kMarkers) {
    if (first_bytes.starts_with(marker)) return ConsumerOpening::http;
    if (first_bytes.size() < marker.size() && marker.starts_with(first_bytes))
      undecided = true;
  }
  return undecided ? ConsumerOpening::undecided : ConsumerOpening::game;
}

// ---------------------------------------------------------------------------
// Records.

ConsumerConnection::~ConsumerConnection() = default;

GameApiServer::~GameApiServer() {
  if (loop != nullptr) {
    listener_stop(&listener);
    for (auto &c : connections) {
      ev_io_stop(loop, &c->read_watcher);
      ev_io_stop(loop, &c->write_watcher);
    }
  }
}

namespace {

GameApiServer *server_of(const Service *service) {
  return service != nullptr && service->games ? service->games->api.get() : nullptr;
}

GameApiServer *server_of(const ConsumerConnection *c) { return server_of(c->owner); }

// Frees closed connections once none of our handlers is still using one.
void reap(GameApiServer *server) {
  if (server->handler_depth > 0 || server->open_count == server->connections.size()) return;
  std::erase_if(server->connections, [](const auto &c) { return c->closed; });
}

struct HandlerScope {
  explicit HandlerScope(GameApiServer *s) : server(s) { ++server->handler_depth; }
  ~HandlerScope() {
    --server->handler_depth;
    reap(server);
  }
  GameApiServer *server;
};

void on_writable(struct ev_loop *loop, ev_io *watcher, int revents);
void on_readable(struct ev_loop *loop, ev_io *watcher, int revents);

// Sends what the socket takes now, without blocking. False on a dead socket.
bool flush_output(ConsumerConnection *c) {
  return c->output.flush(c->socket.get()) != OutputQueue::Flush::Broken;
}

// Sends head and tail (either may be empty) as one message; the rest is queued.
void consumer_write(ConsumerConnection *c, std::string_view head, std::string_view tail) {
  if (c->closed || c->close_when_sent) return;
  if (c->sink) {
    // Whole messages only: the sink frames them itself, without the NUL.
    std::string message;
    message.reserve(head.size() + tail.size());
    message.append(head).append(tail);
    if (!message.empty() && message.back() == '\0') message.pop_back();
    if (!c->sink->send(message)) consumer_close(c);
    return;
  }
  GameApiServer *server = server_of(c);
  size_t total = head.size() + tail.size();
  size_t sent = 0;
  if (c->queued() == 0) {
    iovec parts[2] = {{const_cast<char *>(head.data()), head.size()},
                      {const_cast<char *>(tail.data()), tail.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    for (;;) {
      ssize_t n = ::sendmsg(c->socket.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      consumer_close(c);
      return;
    }
    if (sent == total) return;
  }
  // A game that stopped reading must not hold memory without bound.
  if (c->queued() + (total - sent) > kConsumerOutputLimit) {
    consumer_close(c);
    return;
  }
  if (sent < head.size()) {
    c->output.append(head.substr(sent));
    c->output.append(tail);
  } else {
    c->output.append(tail.substr(sent - head.size()));
  }
  if (server != nullptr && !ev_is_active(&c->write_watcher))
    ev_io_start(server->loop, &c->write_watcher);
}

void on_writable(struct ev_loop *loop, ev_io *watcher, int) {
  auto *c = static_cast<ConsumerConnection *>(watcher->data);
  GameApiServer *server = server_of(c);
  HandlerScope scope(server);
  if (!flush_output(c)) {
    consumer_close(c);
    return;
  }
  if (c->queued() == 0) {
    ev_io_stop(loop, &c->write_watcher);
    if (c->close_when_sent) consumer_close(c);
  }
}

// One line about closed HTTP requests per kConsumerHttpLogSeconds, so that a page
// that keeps trying cannot flood the log.
void log_http_closed(GameApiServer *server, const ConsumerConnection *c) {
  ++server->http_closed_unlogged;
  ev_tstamp now = consumer_now(server->service);
  if (now - server->http_logged_at < kConsumerHttpLogSeconds) return;
  if (server->http_closed_unlogged > 1) {
    std::fprintf(stderr, "game API: closed %s and %zu more: HTTP requests, not a game\n",
                 c->name.c_str(), server->http_closed_unlogged - 1);
  } else {
    std::fprintf(stderr, "game API: closed %s: an HTTP request, not a game\n", c->name.c_str());
  }
  server->http_closed_unlogged = 0;
  server->http_logged_at = now;
}

ConsumerState *state_of(ConsumerConnection *c) {
  if (!c->state) {
    c->state = std::make_unique<ConsumerState>();
    c->state->name = c->name;
    c->state->connection = c;
    c->state->owner = c->owner;
  }
  return c->state.get();
}

void frame_input(ConsumerConnection *c, std::string_view bytes) {
  ConsumerState *state = state_of(c);
  if (!c->opening_checked) {
    // The first bytes decide; an unterminated start waits in the buffer meanwhile.
    std::string first = state->buffer;
    first.append(bytes.substr(0, 16));
    ConsumerOpening opening = consumer_opening(first);
    if (opening == ConsumerOpening::http) {
      state->status = CONSUMER_CLOSING;
      if (GameApiServer *server = server_of(c)) log_http_closed(server, c);
      consumer_close(c);
      return;
    }
    if (opening == ConsumerOpening::game) c->opening_checked = true;
  }
  ConsumerSplitter splitter(state->buffer, bytes);
  for (;;) {
    ConsumerFrame frame = splitter.next();
    switch (frame.kind) {
      case ConsumerFrameKind::end:
        return;
      case ConsumerFrameKind::message:
        consumer_handle_message(state, frame.message);
        // A handler's answer may have overrun this game's queue.
        if (c->closed) return;
        break;
      case ConsumerFrameKind::policy:
        state->status = CONSUMER_CLOSING;
        consumer_send(c, kPolicyAnswer.data(), kPolicyAnswer.size());
        consumer_close_when_sent(c);
        return;
      case ConsumerFrameKind::overflow:
        state->status = CONSUMER_CLOSING;
        consumer_close(c);
        return;
    }
  }
}

void on_readable(struct ev_loop *, ev_io *watcher, int) {
  auto *c = static_cast<ConsumerConnection *>(watcher->data);
  GameApiServer *server = server_of(c);
  HandlerScope scope(server);
  ssize_t n;
  do {
    n = ::recv(c->socket.get(), server->scratch.data(), server->scratch.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    consumer_close(c);
    return;
  }
  c->last_input = consumer_now(server->service);
  frame_input(c, std::string_view(server->scratch.data(), static_cast<size_t>(n)));
}

void on_accept(Listener *listener, Fd socket, const sockaddr_in &peer) {
  auto *server = static_cast<GameApiServer *>(listener->owner);
  HandlerScope scope(server);
  // A full table of games that never said who they are must not lock out a new one.
  if (server->open_count >= kConsumerConnectionLimit &&
      !consumer_make_room(server->service, consumer_now(server->service)))
    return;  // refused: the socket closes with its Fd
  auto c = std::make_unique<ConsumerConnection>();
  c->peer = peer;
  int fd = socket.get();
  c->socket = std::move(socket);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int send_buffer = kConsumerSocketSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  c->name = text_cut(device_key(c->peer.sin_addr.s_addr, c->peer.sin_port), kConsumerNameCapacity);
  c->owner = server->service;
  c->last_input = consumer_now(server->service);
  ev_io_init(&c->read_watcher, on_readable, fd, EV_READ);
  c->read_watcher.data = c.get();
  ev_io_init(&c->write_watcher, on_writable, fd, EV_WRITE);
  c->write_watcher.data = c.get();
  ev_io_start(server->loop, &c->read_watcher);
  server->connections.push_back(std::move(c));
  ++server->open_count;
}

ev_tstamp loop_now(struct ev_loop *loop) { return ev_now(loop); }

}  // namespace

// ---------------------------------------------------------------------------
// Public operations.

void consumer_close(ConsumerConnection *c) {
  if (c == nullptr || c->closed) return;
  GameApiServer *server = server_of(c);
  c->closed = true;
  if (server != nullptr) {
    ev_io_stop(server->loop, &c->read_watcher);
    ev_io_stop(server->loop, &c->write_watcher);
    --server->open_count;
  }
  c->socket.reset();
  c->output.clear();
  if (c->sink) c->sink->close();
  if (c->state) c->state->status = CONSUMER_CLOSING;
  if (server != nullptr) reap(server);
}

void consumer_close_when_sent(ConsumerConnection *c) {
  if (c == nullptr || c->closed) return;
  if (c->sink) {
    consumer_close(c);  // the sink sends what it holds before it closes
    return;
  }
  if (c->queued() == 0) {
    consumer_close(c);
    return;
  }
  // Nothing more is read; the write watcher closes once the queue drains.
  c->close_when_sent = true;
  if (GameApiServer *server = server_of(c)) ev_io_stop(server->loop, &c->read_watcher);
}

void consumer_send(ConsumerConnection *connection, const char *text, size_t length) {
  if (connection == nullptr) return;
  consumer_write(connection, std::string_view(text, length), std::string_view("\0", 1));
}

bool consumer_any(const Service *service) {
  const GameApiServer *server = server_of(service);
  return server != nullptr && server->open_count > 0;
}

void consumer_broadcast(Service *service, Value *message) {
  GameApiServer *server = server_of(service);
  if (server == nullptr || server->open_count == 0 || message == nullptr) return;
  TextBuffer text;
  if (json_encode_to_buffer(message, &text) != VALUE_OK) return;
  // The encoder leaves a NUL after the text: it is the message's terminator.
  std::string_view wire(text.data, static_cast<size_t>(text.length) + 1);
  HandlerScope scope(server);
  // Closing marks rather than erases, so indexes stay valid; a connection accepted
  // meanwhile is appended and gets this message too, which is harmless.
  for (size_t i = 0; i < server->connections.size(); ++i) {
    ConsumerConnection *c = server->connections[i].get();
    if (!c->closed) consumer_write(c, wire, {});
  }
}

void consumer_server_start(Service *service) {
  if (service == nullptr || service->loop == nullptr || service->games->api) return;
  ListenResult opened = listen_open(htonl(INADDR_LOOPBACK), service->settings.game_api_port);
  if (!opened) {
    std::fprintf(stderr, "%s() failed: %s\n", listen_step_name(opened.failed),
                 std::strerror(opened.error));
    return;
  }
  auto server = std::make_unique<GameApiServer>();
  server->service = service;
  server->loop = service->loop;
  server->clock = loop_now;
  server->port = opened.port;
  listener_start(&server->listener, server->loop, std::move(opened.socket), on_accept,
                 server.get(), "game API");
  service->games->api = part_own(std::move(server));
}

void consumer_server_stop(Service *service) {
  GameApiServer *server = server_of(service);
  if (server == nullptr) return;
  listener_stop(&server->listener);
  ++server->handler_depth;
  for (size_t i = 0; i < server->connections.size(); ++i)
    consumer_close(server->connections[i].get());
  --server->handler_depth;
  server->connections.clear();
  service->games->api.reset();
}

ConsumerConnection *consumer_adopt(Service *service, std::unique_ptr<ConsumerSink> sink,
                                   const sockaddr_in &peer) {
  GameApiServer *server = server_of(service);
  if (server == nullptr || !sink || server->open_count >= kConsumerConnectionLimit) return nullptr;
  auto c = std::make_unique<ConsumerConnection>();
  c->peer = peer;
  c->name = text_cut(device_key(peer.sin_addr.s_addr, peer.sin_port), kConsumerNameCapacity);
  c->owner = service;
  c->sink = std::move(sink);
  // Its opening was an HTTP upgrade the web server took; from here only messages come.
  c->opening_checked = true;
  c->last_input = consumer_now(service);
  ConsumerConnection *raw = c.get();
  server->connections.push_back(std::move(c));
  ++server->open_count;
  return raw;
}

void consumer_receive(ConsumerConnection *c, std::string_view message) {
  if (c == nullptr || c->closed) return;
  GameApiServer *server = server_of(c);
  if (server == nullptr) return;
  HandlerScope scope(server);
  c->last_input = consumer_now(server->service);
  // A NUL ends a message on the socket; one inside a whole message is malformed.
  if (message.find('\0') != std::string_view::npos) return;
  consumer_handle_message(state_of(c), message);
}

int consumer_server_port(const Service *service) {
  const GameApiServer *server = server_of(service);
  return server != nullptr ? server->port : 0;
}

size_t consumer_count(const Service *service) {
  const GameApiServer *server = server_of(service);
  return server != nullptr ? server->open_count : 0;
}

ev_tstamp consumer_now(const Service *service) {
  const GameApiServer *server = server_of(service);
  if (server == nullptr || server->loop == nullptr) return 0;
  return server->clock != nullptr ? server->clock(server->loop) : ev_now(server->loop);
}

bool consumer_unidentified(const ConsumerConnection *c) {
  return !c->state || (c->state->status != CONSUMER_IDENTIFIED && !c->state->announced);
}

bool consumer_make_room(Service *service, ev_tstamp now) {
  GameApiServer *server = server_of(service);
  if (server == nullptr) return false;
  // A game that only listens is idle too; it goes only when a newcomer needs its
  // place, and after the ones that never said anything for longer.
  ConsumerConnection *oldest = nullptr, *oldest_idle = nullptr;
  for (auto &c : server->connections) {
    if (c->closed || !consumer_unidentified(c.get())) continue;
    if (!oldest) oldest = c.get();
    if (now - c->last_input >= kConsumerIdleSeconds) {
      oldest_idle = c.get();
      break;
    }
  }
  ConsumerConnection *victim = oldest_idle ? oldest_idle : oldest;
  if (!victim) return false;
  HandlerScope scope(server);
  consumer_close(victim);
  return true;
}
