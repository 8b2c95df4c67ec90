#include "browser/server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "browser/admission.h"
#include "browser/join.h"
#include "browser/origin.h"
#include "browser/page.h"
#include "browser/qr.h"
#include "browser/secrets.h"
#include "browser/sockets.h"
#include "core/desktop_state.h"
#include "core/log.h"
#include "core/service.h"
#include "games/game_api.h"
#include "link/device.h"
#include "link/link.h"
#include "protocol/http_request.h"

namespace {

// The shortest wait between two looks at a controller socket's presence (seconds).
constexpr double kPresenceTickMin = 0.05;
// Bytes a closing peer may still send before we stop waiting for its close.
constexpr size_t kLingerDiscardMax = 64 * 1024;
constexpr std::string_view kPingPayload = "here";  // some stacks skip an empty ping
constexpr std::string_view kServerName = "Corvane Desktop";

enum class HttpStatus : unsigned {
  SwitchingProtocols = 101,
  Ok = 200,
  BadRequest = 400,
  Forbidden = 403,
  NotFound = 404,
  MethodNotAllowed = 405,
  UpgradeRequired = 426,
};

const char *status_text(HttpStatus status) {
  switch (status) {
    case HttpStatus::SwitchingProtocols: return "Switching Protocols";
    case HttpStatus::Ok: return "OK";
    case HttpStatus::BadRequest: return "Bad Request";
    case HttpStatus::Forbidden: return "Forbidden";
    case HttpStatus::NotFound: return "Not Found";
    case HttpStatus::MethodNotAllowed: return "Method Not Allowed";
    case HttpStatus::UpgradeRequired: return "Upgrade Required";
  }
  return "";
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_loopback(const sockaddr_in &a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

struct ev_loop *loop_of(const BrowserServer *server) {
  return server && server->service ? server->service->loop : nullptr;
}

void on_readable(struct ev_loop *loop, ev_io *w, int revents);
void on_writable(struct ev_loop *loop, ev_io *w, int revents);
void on_deadline(struct ev_loop *loop, ev_timer *w, int revents);
void presence_tick(struct ev_loop *loop, ev_timer *w, int revents);

void read_start(BrowserSession *s) { ev_io_start(loop_of(s->server), &s->read_watcher); }
void read_stop(BrowserSession *s) { ev_io_stop(loop_of(s->server), &s->read_watcher); }
void write_start(BrowserSession *s) { ev_io_start(loop_of(s->server), &s->write_watcher); }

void deadline_set(BrowserSession *s, double seconds) {
  struct ev_loop *loop = loop_of(s->server);
  ev_timer_stop(loop, &s->deadline);
  ev_timer_set(&s->deadline, seconds, 0.);
  ev_timer_start(loop, &s->deadline);
}

// Ends the tie between a socket that is going and whoever holds its other side.
void session_detach(BrowserServer *server, BrowserSession *s) {
  if (s->transport) {
    s->transport->detach();
    s->transport = nullptr;
    DeviceConnection *device = std::exchange(s->device, nullptr);
    if (device && !server->stopping) {
      server->link->close(device);
      server->link->reap(server->service);  // nothing stands on the record here
    }
  }
  if (s->sink) {
    s->sink->detach();
    s->sink = nullptr;
    ConsumerConnection *consumer = std::exchange(s->consumer, nullptr);
    if (consumer && !server->stopping) consumer_close(consumer);
  }
}

// Frees a session. Only at the end of one of its own callbacks, from the listener
// (an idle connection evicted) or when the server stops: never under a caller.
void session_destroy(BrowserServer *server, BrowserSession *s) {
  struct ev_loop *loop = loop_of(server);
  if (loop) {
    ev_io_stop(loop, &s->read_watcher);
    ev_io_stop(loop, &s->write_watcher);
    ev_timer_stop(loop, &s->deadline);
    ev_timer_stop(loop, &s->presence_timer);
  }
  server->http.remove(s);
  session_detach(server, s);
  if (s->endpoint == BrowserEndpoint::Controller && s->upgraded && server->controllers > 0) --server->controllers;
  std::erase_if(server->sessions, [s](const auto &p) { return p.get() == s; });
}

// The tail of every callback of a session. A socket that is closing lets its
// controller or game go at once: the link hears of a vanished phone without waiting
// for the close to finish.
void session_settle(BrowserSession *s) {
  if (s->dead) {
    session_destroy(s->server, s);
  } else if (s->closing && (s->transport || s->sink)) {
    session_detach(s->server, s);
  }
}

// Writes what the socket takes now. False when the connection broke.
bool flush(BrowserSession *s) {
  OutputQueue::Flush r = s->output.flush(s->socket.get());
  if (r == OutputQueue::Flush::Broken) {
    s->output.clear();
    s->dead = true;
    return false;
  }
  if (r == OutputQueue::Flush::Pending) {
    write_start(s);
  } else {
    ev_io_stop(loop_of(s->server), &s->write_watcher);
  }
  return true;
}

// Our side is written and shut: what the peer still sends is read and dropped until
// it closes too, or kBrowserCloseSeconds pass.
void linger_begin(BrowserSession *s) {
  s->lingering = true;
  shutdown(s->socket.get(), SHUT_WR);
  s->input.clear();
  s->input.shrink_to_fit();
  deadline_set(s, kBrowserCloseSeconds);
  read_start(s);
}

void linger_read(BrowserSession *s) {
  char scratch[4096];
  size_t dropped = 0;
  while (dropped < kLingerDiscardMax) {
    ssize_t n = ::recv(s->socket.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    break;  // its close, or an error
  }
  s->dead = true;
}

// ---- HTTP ----

std::string response_head(HttpStatus status, std::string_view type, size_t length, bool keep) {
  std::string head;
  head.reserve(640);
  char line[64];
  snprintf(line, sizeof line, "HTTP/1.1 %u %s\r\n", static_cast<unsigned>(status), status_text(status));
  head += line;
  head += "server: ";
  head += kServerName;
  head += "\r\ncontent-type: ";
  head += type;
  head += "\r\ncontent-length: ";
  head += std::to_string(length);
  head += "\r\ncontent-security-policy: ";
  head += kPageSecurityPolicy;
  head +=
      "\r\nx-content-type-options: nosniff\r\nx-frame-options: DENY\r\nreferrer-policy: no-referrer\r\n"
      "cache-control: no-store\r\ncross-origin-resource-policy: same-origin\r\n";
  if (!keep) head += "connection: close\r\n";
  return head;
}

// Queues a whole reply: head, extra header lines (each ending in CRLF) and body.
void reply(BrowserSession *s, HttpStatus status, std::string_view type, std::string_view body, bool keep,
           std::string_view extra = {}) {
  s->keep = s->keep && keep;
  std::string head = response_head(status, type, body.size(), s->keep);
  head += extra;
  head += "\r\n";
  // A page file and its head always fit an empty queue.
  s->output.append(head);
  s->output.append(body);
  s->server->http.set_busy(s, true);  // a reply under way is never evicted
}

void refuse(BrowserSession *s, HttpStatus status, std::string_view text, bool keep, std::string_view extra = {}) {
  reply(s, status, "text/plain; charset=utf-8", text, keep, extra);
}

void socket_established(BrowserServer *server, BrowserSession *s);

// Which socket an upgrade asks for, and whether this peer may have it. Refusals
// answer with a status and close; a debug line says why.
void upgrade(BrowserServer *server, BrowserSession *s, const HttpRequestHead &request) {
  if (request.method != "GET" || request.minor_version < 1 || !request.has_token("Connection", "upgrade")) {
    LOG_DEBUG("browser: socket refused: not a WebSocket handshake");
    refuse(s, HttpStatus::BadRequest, "bad request\n", false);
    return;
  }
  if (request.get("Sec-WebSocket-Version") != "13") {
    LOG_DEBUG("browser: socket refused: version \"%.*s\"", static_cast<int>(request.get("Sec-WebSocket-Version").size()),
              request.get("Sec-WebSocket-Version").data());
    refuse(s, HttpStatus::UpgradeRequired, "upgrade required\n", false, "sec-websocket-version: 13\r\n");
    return;
  }
  std::string_view key = request.get("Sec-WebSocket-Key");
  if (request.count("Sec-WebSocket-Key") != 1 || !ws_key_valid(key)) {
    LOG_DEBUG("browser: socket refused: bad key");
    refuse(s, HttpStatus::BadRequest, "bad request\n", false);
    return;
  }
  std::string path(request.path());
  std::string origin(request.count("Origin") == 1 ? request.get("Origin") : std::string_view());
  if (path == kBrowserControllerPath) {
    // Our page is served from the address this socket came in on (or from another
    // one discovery tracks): no scan of our own.
    char local_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s->local.sin_addr, local_text, sizeof local_text);
    std::vector<std::string> own = server->addresses;
    own.emplace_back(local_text);
    if (!origin_controller_allowed(origin, own, server->port)) {
      LOG_DEBUG("browser: controller socket refused: origin \"%s\"", origin.c_str());
      refuse(s, HttpStatus::Forbidden, "forbidden\n", false);
      return;
    }
    if (server->controllers >= kBrowserControllerLimit) {
      LOG_DEBUG("browser: controller socket refused: %zu open", server->controllers);
      refuse(s, HttpStatus::Forbidden, "forbidden\n", false);
      return;
    }
    s->endpoint = BrowserEndpoint::Controller;
  } else if (path == kBrowserGamePath) {
    if (!is_loopback(s->peer) || !is_loopback(s->local)) {
      LOG_DEBUG("browser: game socket refused: not from this computer");
      refuse(s, HttpStatus::Forbidden, "forbidden\n", false);
      return;
    }
    if (!origin_game_allowed(origin, server->game_origins)) {
      LOG_DEBUG("browser: game socket refused: origin \"%s\" not allowed", origin.c_str());
      refuse(s, HttpStatus::Forbidden, "forbidden\n", false);
      return;
    }
    s->endpoint = BrowserEndpoint::Game;
  } else {
    LOG_DEBUG("browser: socket refused: no endpoint at \"%s\"", path.c_str());
    refuse(s, HttpStatus::NotFound, "not found\n", false);
    return;
  }
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: ";
  head += ws_accept_key(key);
  head += "\r\n\r\n";
  s->output.append(head);
  socket_established(server, s);
}

// One request whose head was read whole.
void request_handle(BrowserServer *server, BrowserSession *s, const HttpRequestHead &request) {
  if (request.minor_version == 0 || request.has_token("Connection", "close")) s->keep = false;
  // Two Content-Length headers make the end of the body a matter of opinion: whatever
  // follows could be taken for the next request.
  if (request.count("Content-Length") > 1) {
    LOG_DEBUG("browser: request refused: Content-Length given twice");
    refuse(s, HttpStatus::BadRequest, "bad request\n", false);
    return;
  }
  // A request with a body is never what the page sends: it is answered and the
  // connection closes, so the body cannot pass for the next request.
  std::string_view length = request.get("Content-Length");
  bool body = (request.count("Content-Length") == 1 && length != "0") || request.count("Transfer-Encoding") > 0;
  if (request.has_token("Upgrade", "websocket")) {
    if (body) {
      refuse(s, HttpStatus::BadRequest, "bad request\n", false);
      return;
    }
    upgrade(server, s, request);
    return;
  }
  if (request.method != "GET") {
    refuse(s, HttpStatus::MethodNotAllowed, "method not allowed\n", !body);
    return;
  }
  const PageAsset *asset = page_find(request.target);
  if (!asset) {
    refuse(s, HttpStatus::NotFound, "not found\n", !body);
    return;
  }
  if (body) {
    refuse(s, HttpStatus::BadRequest, "bad request\n", false);
    return;
  }
  reply(s, HttpStatus::Ok, asset->content_type, asset->body, true);
}

void socket_read(BrowserServer *server, BrowserSession *s, std::string_view bytes);

// Bytes of our replies the peer has not taken yet.
size_t socket_unsent(const BrowserSession *s) {
  int queued = 0;
  if (ioctl(s->socket.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

// Serves the requests read so far, one reply at a time: while a reply is being
// written nothing more is read, so a peer that sends requests and does not read the
// replies costs one reply's memory and no turns of the loop.
void http_serve(BrowserServer *server, BrowserSession *s) {
  while (!s->dead && !s->closing && !s->upgraded) {
    if (!s->output.empty()) {
      read_stop(s);
      write_start(s);
      return;
    }
    HttpHead head = http_head_parse(s->input);
    if (head.status == HttpHeadStatus::Incomplete) {
      read_start(s);
      return;
    }
    // A peer that sends requests and does not read the replies goes before its
    // replies fill the socket and hold our queue.
    if (size_t unread = socket_unsent(s); unread > kBrowserUnreadReplyLimit) {
      LOG_DEBUG("browser: connection closed: %zu bytes of replies unread", unread);
      s->dead = true;
      return;
    }
    if (head.status != HttpHeadStatus::Complete) {
      LOG_DEBUG("browser: request refused: %s", head.status == HttpHeadStatus::TooLarge ? "head too large"
                                                                                       : "malformed");
      refuse(s, HttpStatus::BadRequest, "bad request\n", false);
    } else {
      request_handle(server, s, head.request);
      s->input.erase(0, head.length);
    }
    if (s->upgraded) {
      // What came behind the handshake is the socket's first frames.
      std::string rest = std::move(s->input);
      s->input.clear();
      if (!flush(s)) return;
      if (!rest.empty()) socket_read(server, s, rest);
      return;
    }
    if (!flush(s)) return;
    if (!s->output.empty()) continue;  // waits for the socket
    server->http.set_busy(s, false);
    if (!s->keep) {
      linger_begin(s);
      return;
    }
    deadline_set(s, kBrowserHttpDeadline);
  }
}

void http_read(BrowserServer *server, BrowserSession *s) {
  // Room for one whole head and a little more, so an over-long one is seen as such.
  size_t room = kHttpHeadMax + 1 > s->input.size() ? kHttpHeadMax + 1 - s->input.size() : 0;
  if (room == 0) {
    http_serve(server, s);
    return;
  }
  size_t at = s->input.size();
  s->input.resize(at + room);
  ssize_t n = ::recv(s->socket.get(), s->input.data() + at, room, MSG_DONTWAIT);
  s->input.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    s->dead = true;
    return;
  }
  if (n > 0) http_serve(server, s);
}

// ---- WebSocket ----

// Queues a frame the server sends; false when over the bound (the socket then closes
// without waiting for the peer).
bool frame_queue(BrowserSession *s, WsOpcode opcode, std::string_view payload) {
  size_t mark = s->output.begin_append();
  if (!ws_frame_encode(opcode, payload, s->output.buffer()) || !s->output.end_append(mark)) {
    LOG_DEBUG("browser: socket closed: its peer stopped reading");
    s->output.clear();
    s->close_sent = true;  // nothing more goes to this peer
    s->close_after_output();
    return false;
  }
  write_start(s);
  return true;
}

// Charges one frame to the socket's rate; past it the socket closes.
bool socket_charge(BrowserSession *s) {
  if (s->closing) return false;
  if (s->rate.allow(MessageRate::Clock::now())) return true;
  LOG_DEBUG("browser: socket closed: more than %.0f frames a second", kBrowserMessagesPerSecond);
  s->close_after_output(WsCloseCode::Policy);
  return false;
}

void presence_start(BrowserServer *server, BrowserSession *s) {
  ev_timer_init(&s->presence_timer, presence_tick, kBrowserPingInterval, 0.);
  s->presence_timer.data = s;
  ev_timer_start(loop_of(server), &s->presence_timer);
}

void socket_established(BrowserServer *server, BrowserSession *s) {
  Service *service = server->service;
  server->http.remove(s);  // a socket now, under the socket bounds
  ev_timer_stop(loop_of(server), &s->deadline);
  s->upgraded = true;
  s->reader = WsReader(s->endpoint == BrowserEndpoint::Game ? kBrowserGameMessageMax : kBrowserMessageMax);
  read_start(s);
  if (s->endpoint == BrowserEndpoint::Controller) {
    ++server->controllers;
    s->heard_at = steady_seconds();
    presence_start(server, s);
    auto transport = std::make_unique<BrowserControllerTransport>(s);
    s->transport = transport.get();
    DeviceConnection *device = server->link->accept(service, std::move(transport));
    if (!device) {
      // Refused by the link: the transport went with its refusal.
      s->transport = nullptr;
      s->close_after_output();
      return;
    }
    // The record may have closed the transport already.
    if (s->transport) s->device = device;
  } else {
    auto sink = std::make_unique<BrowserGameSink>(s);
    s->sink = sink.get();
    ConsumerConnection *c = consumer_adopt(service, std::move(sink), s->peer);
    if (!c) {
      s->sink = nullptr;  // freed unclosed by the refusal
      s->close_after_output();
      return;
    }
    s->consumer = c;
  }
}

void message_receive(BrowserServer *server, BrowserSession *s, std::string_view text) {
  if (s->endpoint == BrowserEndpoint::Controller) {
    DeviceConnection *device = s->device;
    if (!device) return;
    // Each message is a whole batch: a record that broke the protocol, was refused,
    // said BYE or has still not greeted after its first message goes.
    bool ok = server->link->receive(device, text);
    if (!ok || device->link_state == LINK_REFUSED || device->link_state == LINK_CLOSING ||
        device->link_state == LINK_NEW)
      server->link->close(device);
    server->link->reap(server->service);  // nothing below stands on the record
  } else if (s->consumer) {
    consumer_receive(s->consumer, text);
  }
}

// One frame read whole; false stops reading.
bool frame_receive(BrowserServer *server, BrowserSession *s, const WsEvent &event) {
  if (s->closing) return false;
  s->heard_at = steady_seconds();
  // Every frame counts against the rate, whole message or not: pings and empty
  // continuation frames cost the loop as much as messages do.
  if (!socket_charge(s)) return false;
  switch (event.kind) {
    case WsEventKind::Piece:
    case WsEventKind::Pong:
      return true;
    case WsEventKind::Ping:
      return frame_queue(s, WsOpcode::Pong, event.payload);
    case WsEventKind::Close: {
      // Answered with the peer's own code, as RFC 6455 asks, and closed.
      if (!s->close_sent) {
        s->close_sent = true;
        std::string payload;
        if (event.close_code != 0) {
          payload.push_back(static_cast<char>(event.close_code >> 8));
          payload.push_back(static_cast<char>(event.close_code & 0xFF));
        }
        frame_queue(s, WsOpcode::Close, payload);
      }
      s->close_after_output();
      return false;
    }
    case WsEventKind::Message:
      break;
  }
  if (event.binary) {
    LOG_DEBUG("browser: socket closed: binary message");
    s->close_after_output(WsCloseCode::Unsupported);
    return false;
  }
  message_receive(server, s, event.payload);
  return !s->closing && !s->dead;
}

void socket_read(BrowserServer *server, BrowserSession *s, std::string_view bytes) {
  WsError error = s->reader.feed(bytes, [server, s](const WsEvent &e) { return frame_receive(server, s, e); });
  if (error != WsError::None && !s->closing) {
    LOG_DEBUG("browser: socket closed: %s", ws_error_name(error));
    s->close_after_output(ws_error_close_code(error));
  }
}

void socket_receive(BrowserServer *server, BrowserSession *s) {
  char buffer[kBrowserReadChunk];
  ssize_t n = ::recv(s->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    s->dead = true;
    return;
  }
  if (n > 0) socket_read(server, s, std::string_view(buffer, static_cast<size_t>(n)));
}

// Pings a quiet controller socket, and closes one whose browser has not been heard
// for kBrowserPresenceLimit; then sleeps until the next of these is due.
void presence_tick(struct ev_loop *loop, ev_timer *w, int) {
  auto *s = static_cast<BrowserSession *>(w->data);
  if (s->closing || s->dead) return;
  double now = steady_seconds();
  double quiet = now - s->heard_at;
  if (quiet >= kBrowserPresenceLimit) {
    LOG_DEBUG("browser: controller socket silent for %.1f s; closing", quiet);
    s->close_after_output();
    session_settle(s);
    return;
  }
  double next_ping = std::max(s->heard_at, s->pinged_at) + kBrowserPingInterval;
  if (now >= next_ping) {
    s->pinged_at = now;
    next_ping = now + kBrowserPingInterval;
    frame_queue(s, WsOpcode::Ping, kPingPayload);
  }
  if (!s->closing) {
    double next = std::min(next_ping, s->heard_at + kBrowserPresenceLimit);
    ev_timer_set(w, std::max(next - now, kPresenceTickMin), 0.);
    ev_timer_start(loop, w);
  }
  session_settle(s);
}

// ---- the connection's callbacks ----

void on_readable(struct ev_loop *, ev_io *w, int) {
  auto *s = static_cast<BrowserSession *>(w->data);
  BrowserServer *server = s->server;
  if (s->lingering) {
    linger_read(s);
  } else if (s->closing) {
    read_stop(s);
  } else if (s->upgraded) {
    socket_receive(server, s);
  } else {
    http_read(server, s);
  }
  session_settle(s);
}

void on_writable(struct ev_loop *, ev_io *w, int) {
  auto *s = static_cast<BrowserSession *>(w->data);
  BrowserServer *server = s->server;
  if (flush(s) && s->output.empty()) {
    if (s->closing) {
      if (!s->lingering) linger_begin(s);
    } else if (!s->upgraded) {
      server->http.set_busy(s, false);
      if (!s->keep) {
        linger_begin(s);
      } else {
        deadline_set(s, kBrowserHttpDeadline);
        http_serve(server, s);
      }
    }
  }
  session_settle(s);
}

void on_deadline(struct ev_loop *, ev_timer *w, int) {
  auto *s = static_cast<BrowserSession *>(w->data);
  if (!s->closing && !s->lingering) LOG_DEBUG("browser: connection closed: no whole request or reply in time");
  s->dead = true;
  session_settle(s);
}

// A new connection: past its source's share or the server's bound it takes the place
// of the connection idle the longest, or goes.
void on_accept(Listener *listener, Fd socket, const sockaddr_in &peer) {
  auto *server = static_cast<BrowserServer *>(listener->owner);
  if (server->stopping) return;
  HttpAdmission a = server->http.admit(peer.sin_addr.s_addr);
  if (!a.admit) {
    LOG_DEBUG("browser: connection refused: every connection before the upgrade is busy");
    return;
  }
  // Closed here and now: under a flood the listener takes in a whole batch before the
  // loop turns again, and a deferred close would let descriptors pile up. Nothing
  // stands on an idle connection while the listener runs.
  if (a.evict) session_destroy(server, static_cast<BrowserSession *>(const_cast<void *>(a.evict)));

  auto owned = std::make_unique<BrowserSession>(server);
  BrowserSession *s = owned.get();
  s->socket = std::move(socket);
  s->peer = peer;
  socklen_t length = sizeof s->local;
  getsockname(s->socket.get(), reinterpret_cast<sockaddr *>(&s->local), &length);
  // Controller messages are small and each is waited for.
  int on = 1;
  setsockopt(s->socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int send_buffer = static_cast<int>(kBrowserHttpSendBuffer);
  setsockopt(s->socket.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  ev_io_init(&s->read_watcher, on_readable, s->socket.get(), EV_READ);
  s->read_watcher.data = s;
  ev_io_init(&s->write_watcher, on_writable, s->socket.get(), EV_WRITE);
  s->write_watcher.data = s;
  ev_timer_init(&s->deadline, on_deadline, kBrowserHttpDeadline, 0.);
  s->deadline.data = s;
  server->sessions.push_back(std::move(owned));
  server->http.add(s, peer.sin_addr.s_addr);
  ev_timer_start(loop_of(server), &s->deadline);
  read_start(s);
}

}  // namespace

BrowserSession::BrowserSession(BrowserServer *owner) : server(owner), rate(MessageRate::Clock::now()) {}

bool BrowserSession::queue(std::string_view message) {
  if (closing || dead || !upgraded) return false;
  return frame_queue(this, WsOpcode::Text, message);
}

void BrowserSession::close_after_output(WsCloseCode code) {
  if (closing || dead) return;
  closing = true;
  if (upgraded && !close_sent) {
    close_sent = true;
    frame_queue(this, WsOpcode::Close, ws_close_payload(code));
  }
  read_stop(this);
  deadline_set(this, kBrowserCloseSeconds);
  write_start(this);  // the writable callback finishes the close
}

BrowserServer::~BrowserServer() {
  stopping = true;
  listener_stop(&listener);
  while (!sessions.empty()) session_destroy(this, sessions.back().get());
}

void browser_server_start(Service *service) {
  if (!service || !service->loop || service->browser || !service->settings.web_controller) return;
  auto server = std::make_unique<BrowserServer>();
  server->service = service;
  server->link = &link_entry();
  for (const std::string &entry : service->settings.game_origins) {
    std::optional<Origin> o = origin_parse(entry);
    if (!o) {
      log_line(LogLevel::Error, "--game-origin %s is not an origin (scheme://host[:port]); ignored", entry.c_str());
      continue;
    }
    server->game_origins.push_back(o->text());
  }
  ListenResult opened = listen_open(htonl(INADDR_ANY), service->settings.web_controller_port);
  if (!opened) {
    fprintf(stderr, "web controller: cannot listen on TCP %d (%s: %s)\n", service->settings.web_controller_port,
            listen_step_name(opened.failed), strerror(opened.error));
    return;
  }
  server->port = opened.port;
  listener_start(&server->listener, service->loop, std::move(opened.socket), on_accept, server.get(),
                 "web controller");
  server->secrets = std::make_unique<BrowserSecrets>(service);
  server->link->lend_secrets(service, server->secrets.get());
  service->browser = part_own(std::move(server));
}

void browser_server_stop(Service *service) {
  if (!service || !service->browser) return;
  service->browser->stopping = true;
  service->browser->link->lend_secrets(service, nullptr);
  service->browser.reset();
}

int browser_server_port(const Service *service) {
  return service && service->browser ? service->browser->port : 0;
}

void browser_server_addresses(Service *service, std::string_view list) {
  if (!service || !service->browser) return;
  service->browser->addresses = join_addresses_parse(list);
  if (service->state) service->state->window_post({WINDOW_JOIN_ADDRESSES, 0, std::string(list), {}, {}});
}

std::vector<std::string> browser_join_text(const Service *service, const std::vector<std::string> &addresses) {
  std::vector<std::string> lines;
  if (!service || !service->browser) return lines;
  for (const std::string &url : join_urls(addresses, service->browser->port)) {
    lines.push_back("join: " + url);
    if (std::optional<QrCode> code = qr_encode(url)) {
      for (std::string &line : qr_render_blocks(*code)) lines.push_back(std::move(line));
    }
  }
  return lines;
}
