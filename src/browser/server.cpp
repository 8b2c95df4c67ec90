#include "browser/server.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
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

namespace {

constexpr size_t kHeaderBufferSize = 2048;
constexpr size_t kHeaderValueMax = 512;
constexpr int kServerTimeoutSeconds = 20;
// The shortest wait between two looks at a controller socket's presence (seconds).
constexpr double kPresenceTickMin = 0.05;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

BrowserServer *server_of(struct lws *wsi) {
  return static_cast<BrowserServer *>(lws_context_user(lws_get_context(wsi)));
}

std::string header(struct lws *wsi, enum lws_token_indexes token) {
  int length = lws_hdr_total_length(wsi, token);
  if (length <= 0 || static_cast<size_t>(length) > kHeaderValueMax) return "";
  std::string value(static_cast<size_t>(length) + 1, '\0');
  if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return "";
  value.resize(strnlen(value.c_str(), value.size()));
  return value;
}

// A header sent more than once. Two Content-Length headers make the end of the body a
// matter of opinion: whatever follows could be taken for the next request.
bool header_repeated(struct lws *wsi, enum lws_token_indexes token) {
  return lws_hdr_fragment_length(wsi, token, 1) > 0;
}

bool socket_addresses(struct lws *wsi, sockaddr_in *peer, sockaddr_in *local) {
  int fd = lws_get_socket_fd(wsi);
  if (fd < 0) return false;
  socklen_t length = sizeof *peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(peer), &length) != 0 || peer->sin_family != AF_INET)
    return false;
  length = sizeof *local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(local), &length) != 0) return false;
  return true;
}

bool is_loopback(const sockaddr_in &a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

BrowserSession *session_new(BrowserServer *server, struct lws *wsi, void *user) {
  auto owned = std::make_unique<BrowserSession>();
  BrowserSession *s = owned.get();
  s->server = server;
  s->wsi = wsi;
  server->sessions.push_back(std::move(owned));
  *static_cast<BrowserSession **>(user) = s;
  return s;
}

void session_free(BrowserServer *server, BrowserSession *s) {
  std::erase_if(server->sessions, [s](const auto &p) { return p.get() == s; });
}

void socket_watch_stop(BrowserServer *server, BrowserSession *s);

// Ends the tie between a socket that is going and whoever holds its other side.
void session_detach(BrowserServer *server, BrowserSession *s) {
  socket_watch_stop(server, s);
  if (server->service && server->service->loop) ev_timer_stop(server->service->loop, &s->presence_timer);
  if (s->endpoint == BrowserEndpoint::Controller && s->wsi) {
    if (server->controllers > 0) --server->controllers;
  }
  if (s->transport) {
    s->transport->detach();
    s->transport = nullptr;
    DeviceConnection *device = std::exchange(s->device, nullptr);
    if (device && !server->stopping) server->link->close(device);
  }
  if (s->sink) {
    s->sink->detach();
    s->sink = nullptr;
    ConsumerConnection *consumer = std::exchange(s->consumer, nullptr);
    if (consumer && !server->stopping) consumer_close(consumer);
  }
  s->wsi = nullptr;
}

// Which socket an upgrade asks for, and whether this peer may have it. Refusals are
// quiet for the peer and a debug line for us.
bool upgrade_allowed(BrowserServer *server, struct lws *wsi, BrowserSession *s) {
  std::string path = header(wsi, WSI_TOKEN_GET_URI);
  std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
  sockaddr_in peer{}, local{};
  if (!socket_addresses(wsi, &peer, &local)) return false;
  s->peer = peer;
  if (header_repeated(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH)) {
    LOG_DEBUG("browser: socket refused: Content-Length given twice");
    return false;
  }
  if (path == kBrowserControllerPath) {
    // Our page is served from the address this socket came in on (or from another
    // one discovery tracks): no scan of our own.
    char local_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, local_text, sizeof local_text);
    std::vector<std::string> own = server->addresses;
    own.emplace_back(local_text);
    if (!origin_controller_allowed(origin, own, server->port)) {
      LOG_DEBUG("browser: controller socket refused: origin \"%s\"", origin.c_str());
      return false;
    }
    if (server->controllers >= kBrowserControllerLimit) {
      LOG_DEBUG("browser: controller socket refused: %zu open", server->controllers);
      return false;
    }
    s->endpoint = BrowserEndpoint::Controller;
    return true;
  }
  if (path == kBrowserGamePath) {
    if (!is_loopback(peer) || !is_loopback(local)) {
      LOG_DEBUG("browser: game socket refused: not from this computer");
      return false;
    }
    if (!origin_game_allowed(origin, server->game_origins)) {
      LOG_DEBUG("browser: game socket refused: origin \"%s\" not allowed", origin.c_str());
      return false;
    }
    s->endpoint = BrowserEndpoint::Game;
    s->assembler = MessageAssembler(kBrowserGameMessageMax);
    return true;
  }
  LOG_DEBUG("browser: socket refused: no endpoint at \"%s\"", path.c_str());
  return false;
}

// Charges one message to the socket's rate; past it the socket closes.
bool socket_charge(BrowserSession *s) {
  if (s->closing) return false;
  if (s->rate.allow(MessageRate::Clock::now())) return true;
  LOG_DEBUG("browser: socket closed: more than %.0f messages a second", kBrowserMessagesPerSecond);
  s->close_after_output();
  return false;
}

// Runs before the library reads the socket. The library answers pings and swallows
// other control frames without telling us, so a wake-up that gave us no message since
// the last one is charged as one: a peer that keeps the loop busy with frames we never
// see pays for them like for messages.
void socket_wake_cb(struct ev_loop *, ev_io *w, int) {
  auto *s = static_cast<BrowserSession *>(w->data);
  if (s->woken && s->pieces == s->pieces_at_wake && !socket_charge(s)) {
    socket_watch_stop(s->server, s);
    return;
  }
  s->woken = true;
  s->pieces_at_wake = s->pieces;
}

void socket_watch_start(BrowserServer *server, BrowserSession *s) {
  int fd = s->wsi ? lws_get_socket_fd(s->wsi) : -1;
  if (fd < 0 || !server->service || !server->service->loop) return;
  ev_io_init(&s->wake_watcher, socket_wake_cb, fd, EV_READ);
  ev_set_priority(&s->wake_watcher, EV_MAXPRI);  // ahead of the library's own watcher
  s->wake_watcher.data = s;
  ev_io_start(server->service->loop, &s->wake_watcher);
}

void socket_watch_stop(BrowserServer *server, BrowserSession *s) {
  if (ev_is_active(&s->wake_watcher) && server && server->service && server->service->loop)
    ev_io_stop(server->service->loop, &s->wake_watcher);
}

// Pings a quiet controller socket, and closes one whose browser has not been heard
// for kBrowserPresenceLimit; then sleeps until the next of these is due.
void presence_tick(struct ev_loop *loop, ev_timer *w, int) {
  auto *s = static_cast<BrowserSession *>(w->data);
  if (!s->wsi || s->closing) return;
  double now = steady_seconds();
  double quiet = now - s->heard_at;
  if (quiet >= kBrowserPresenceLimit) {
    LOG_DEBUG("browser: controller socket silent for %.1f s; closing", quiet);
    // Closed at the next writable callback; should the gone peer take no more
    // bytes, lws's own timeout closes it a moment later.
    s->output.clear();
    s->output_bytes = 0;
    s->close_after_output();
    lws_set_timeout(s->wsi, PENDING_TIMEOUT_CLOSE_SEND, 1);
    return;
  }
  double next_ping = std::max(s->heard_at, s->pinged_at) + kBrowserPingInterval;
  if (now >= next_ping) {
    s->ping_due = true;
    s->pinged_at = now;
    next_ping = now + kBrowserPingInterval;
    lws_callback_on_writable(s->wsi);
  }
  double next = std::min(next_ping, s->heard_at + kBrowserPresenceLimit);
  ev_timer_set(w, std::max(next - now, kPresenceTickMin), 0.);
  ev_timer_start(loop, w);
}

void presence_start(BrowserServer *server, BrowserSession *s) {
  ev_timer_init(&s->presence_timer, presence_tick, kBrowserPingInterval, 0.);
  s->presence_timer.data = s;
  ev_timer_start(server->service->loop, &s->presence_timer);
}

void socket_established(BrowserServer *server, BrowserSession *s) {
  Service *service = server->service;
  socket_watch_start(server, s);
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
    BrowserGameSink *raw = sink.get();
    s->sink = raw;
    ConsumerConnection *c = consumer_adopt(service, std::move(sink), s->peer);
    if (!c) {
      s->sink = nullptr;  // freed unclosed by the refusal
      s->close_after_output();
      return;
    }
    s->consumer = c;
  }
}

void socket_receive(BrowserServer *server, BrowserSession *s, const char *data, size_t length) {
  if (s->closing) return;
  s->heard_at = steady_seconds();
  struct lws *wsi = s->wsi;
  // Every piece counts against the rate, whole message or not: empty continuation
  // frames cost the loop as much as messages do.
  ++s->pieces;
  if (!socket_charge(s)) return;
  AssembleResult r = s->assembler.feed(std::string_view(data, length), lws_is_first_fragment(wsi),
                                       lws_is_final_fragment(wsi), lws_frame_is_binary(wsi));
  if (r == AssembleResult::Partial) return;
  if (r != AssembleResult::Message) {
    LOG_DEBUG("browser: socket closed: %s", r == AssembleResult::TooBig ? "message too big" : "binary message");
    s->close_after_output();
    return;
  }
  if (s->endpoint == BrowserEndpoint::Controller) {
    DeviceConnection *device = s->device;
    if (!device) return;
    // Each message is a whole batch: a record that broke the protocol, was refused,
    // said BYE or has still not greeted after its first message goes.
    bool ok = server->link->receive(device, s->assembler.message());
    if (!ok || device->link_state == LINK_REFUSED || device->link_state == LINK_CLOSING ||
        device->link_state == LINK_NEW)
      server->link->close(device);
    server->link->reap(server->service);  // nothing below stands on the record
  } else if (s->consumer) {
    consumer_receive(s->consumer, s->assembler.message());
  }
}


// Writes one queued message (or a due ping); -1 closes the socket.
int socket_writable(BrowserSession *s) {
  if (s->ping_due) {
    s->ping_due = false;
    // A few bytes of payload: some stacks skip an empty ping frame.
    unsigned char ping[LWS_PRE + 4] = {};
    memcpy(ping + LWS_PRE, "here", 4);
    if (lws_write(s->wsi, ping + LWS_PRE, 4, LWS_WRITE_PING) < 4) return -1;
    // One write per call: the queue goes on the next.
    if (!s->output.empty() || s->closing) lws_callback_on_writable(s->wsi);
    return 0;
  }
  if (!s->output.empty()) {
    std::string &message = s->output.front();
    std::vector<unsigned char> buffer(LWS_PRE + message.size());
    memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
    int n = lws_write(s->wsi, buffer.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
    if (n < static_cast<int>(message.size())) return -1;
    s->output_bytes -= message.size();
    s->output.pop_front();
  }
  if (!s->output.empty()) {
    lws_callback_on_writable(s->wsi);
    return 0;
  }
  if (s->closing) {
    lws_close_reason(s->wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
    return -1;
  }
  return 0;
}

// Response headers of every page file and of every refusal. keep is false when the
// connection closes after this reply.
bool page_headers(struct lws *wsi, unsigned status, const char *type, size_t length, bool keep = true) {
  unsigned char buffer[LWS_PRE + kHeaderBufferSize];
  unsigned char *start = buffer + LWS_PRE, *p = start, *end = buffer + sizeof buffer - 1;
  std::string policy(kPageSecurityPolicy);
  auto add = [&](const char *name, const char *value) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>(name),
                                       reinterpret_cast<const unsigned char *>(value),
                                       static_cast<int>(strlen(value)), &p, end) == 0;
  };
  if (lws_add_http_common_headers(wsi, status, type, length, &p, end)) return false;
  if (!add("content-security-policy:", policy.c_str()) || !add("x-content-type-options:", "nosniff") ||
      !add("x-frame-options:", "DENY") || !add("referrer-policy:", "no-referrer") ||
      !add("cache-control:", "no-store") || !add("cross-origin-resource-policy:", "same-origin"))
    return false;
  if (!keep && !add("connection:", "close")) return false;
  return lws_finalize_write_http_header(wsi, start, &p, end) == 0;
}

// A short plain-text reply written at once. keep says whether the connection may carry
// another request afterwards.
int page_reply(struct lws *wsi, unsigned status, const char *text, size_t length, bool keep) {
  if (!page_headers(wsi, status, "text/plain; charset=utf-8", length, keep)) return -1;
  lws_write(wsi, (unsigned char *)text, length, LWS_WRITE_HTTP_FINAL);
  if (!keep) return -1;
  return lws_http_transaction_completed(wsi) ? -1 : 0;
}

// Bytes of our replies the peer has not taken yet (SIOCOUTQ), or bytes it sent that
// nobody has read yet (FIONREAD).
size_t socket_queued(struct lws *wsi, unsigned long request) {
  int fd = lws_get_socket_fd(wsi);
  int queued = 0;
  if (fd < 0 || ioctl(fd, request, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

int page_request(BrowserSession *s, const char *uri) {
  struct lws *wsi = s->wsi;
  // A peer that sends requests and does not read the replies: close before its replies
  // fill the socket. A reply the socket cannot take whole would leave the library
  // waiting to write with this peer's next requests unread, and waking the loop for
  // them on every turn.
  if (size_t queued = socket_queued(wsi, SIOCOUTQ); queued > kBrowserUnreadReplyLimit) {
    LOG_DEBUG("browser: connection closed: %zu bytes of replies unread", queued);
    return -1;
  }
  // A request with a body is never what the page sends: answer and close, so the body
  // cannot pass for the next request.
  std::string length = header(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH);
  bool body = (!length.empty() && length != "0") || lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0;
  s->asset = nullptr;
  if (header_repeated(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH)) {
    LOG_DEBUG("browser: request refused: Content-Length given twice");
    static const char kText[] = "bad request\n";
    return page_reply(wsi, HTTP_STATUS_BAD_REQUEST, kText, sizeof kText - 1, false);
  }
  if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
    static const char kText[] = "method not allowed\n";
    return page_reply(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, kText, sizeof kText - 1, !body);
  }
  const PageAsset *asset = page_find(uri ? uri : "");
  if (!asset) {
    static const char kText[] = "not found\n";
    return page_reply(wsi, HTTP_STATUS_NOT_FOUND, kText, sizeof kText - 1, !body);
  }
  if (body) {
    static const char kText[] = "bad request\n";
    return page_reply(wsi, HTTP_STATUS_BAD_REQUEST, kText, sizeof kText - 1, false);
  }
  // More requests already waiting behind this one, unread: the library would leave
  // them in the socket while the reply goes out and be woken for them on every turn
  // of the loop. Browsers ask one at a time; this peer gets its reply and the
  // connection closes after it (it asks again on a new one, as HTTP allows).
  s->keep = socket_queued(wsi, FIONREAD) == 0;
  if (!s->keep) LOG_DEBUG("browser: pipelined requests; closing after this reply");
  if (!page_headers(wsi, HTTP_STATUS_OK, asset->content_type, asset->body.size(), s->keep)) return -1;
  s->asset = asset;
  s->asset_sent = 0;
  s->server->http.set_busy(wsi, true);  // a reply under way is never evicted
  lws_callback_on_writable(wsi);
  return 0;
}

int page_writable(BrowserSession *s) {
  if (!s->asset) return 0;
  size_t left = s->asset->body.size() - s->asset_sent;
  size_t n = std::min(left, kBrowserPageChunk);
  unsigned char buffer[LWS_PRE + kBrowserPageChunk];
  memcpy(buffer + LWS_PRE, s->asset->body.data() + s->asset_sent, n);
  bool last = n == left;
  if (lws_write(s->wsi, buffer + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != static_cast<int>(n))
    return -1;
  s->asset_sent += n;
  if (!last) {
    lws_callback_on_writable(s->wsi);
    return 0;
  }
  s->asset = nullptr;
  s->server->http.set_busy(s->wsi, false);
  if (!s->keep) return -1;
  return lws_http_transaction_completed(s->wsi) ? -1 : 0;
}

// A new connection, before the server has made anything of it: past its source's
// share or the server's bound it takes the place of the longest idle one, or goes.
bool connection_admitted(BrowserServer *server, const lws_filter_network_conn_args *args) {
  if (!args || args->cli_addr.ss_family != AF_INET) return false;
  in_addr_t source = reinterpret_cast<const sockaddr_in *>(&args->cli_addr)->sin_addr.s_addr;
  HttpAdmission a = server->http.admit(source);
  if (!a.admit) {
    LOG_DEBUG("browser: connection refused: every connection before the upgrade is busy");
    return false;
  }
  if (a.evict) {
    // Closed here and now: under a flood the listener takes in a whole backlog before
    // the loop turns again, and a deferred close would let descriptors pile up.
    // Nothing stands on an idle connection while the listener runs.
    lws_set_timeout(static_cast<struct lws *>(const_cast<void *>(a.evict)), PENDING_TIMEOUT_HTTP_KEEPALIVE_IDLE,
                    LWS_TO_KILL_SYNC);
  }
  return true;
}

void connection_instantiated(BrowserServer *server, struct lws *wsi) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = lws_get_socket_fd(wsi);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return;
  // Room for the unread limit and a whole reply on top: a reply is never left half
  // written for want of room.
  int send_buffer = static_cast<int>(kBrowserHttpSendBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  server->http.add(wsi, peer.sin_addr.s_addr);
}

int server_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
  BrowserServer *server = wsi ? server_of(wsi) : nullptr;
  // Connection-level reasons: user is not a session slot here.
  if (reason == LWS_CALLBACK_FILTER_NETWORK_CONNECTION) {
    if (!server || server->stopping) return 1;
    return connection_admitted(server, static_cast<const lws_filter_network_conn_args *>(user)) ? 0 : 1;
  }
  if (reason == LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED) {
    if (server && !server->stopping) connection_instantiated(server, wsi);
    return 0;
  }
  auto *slot = static_cast<BrowserSession **>(user);
  BrowserSession *s = slot ? *slot : nullptr;
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      if (!server || server->stopping) return -1;
      if (!s) s = session_new(server, wsi, user);
      return page_request(s, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_WRITEABLE:
      return s ? page_writable(s) : -1;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      if (!server || server->stopping) return 1;
      if (!s) s = session_new(server, wsi, user);
      return upgrade_allowed(server, wsi, s) ? 0 : 1;
    case LWS_CALLBACK_ESTABLISHED:
      if (!server || !s) return -1;
      server->http.remove(wsi);  // a socket now, under the socket bounds
      socket_established(server, s);
      return 0;
    case LWS_CALLBACK_RECEIVE:
      if (server && s) socket_receive(server, s, static_cast<const char *>(in), len);
      return 0;
    case LWS_CALLBACK_RECEIVE_PONG:
      // A pong says the browser is there, and counts like a message (ours are one
      // per presence check).
      if (s) {
        s->heard_at = steady_seconds();
        ++s->pieces;
        socket_charge(s);
      }
      return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return s ? socket_writable(s) : -1;
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLOSED_HTTP:
      if (server && s) session_detach(server, s);
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      if (server) server->http.remove(wsi);
      if (server && s) {
        session_detach(server, s);
        session_free(server, s);
        *slot = nullptr;
      }
      return 0;
    default:
      break;
  }
  return lws_callback_http_dummy(wsi, reason, user, in, len);
}

const struct lws_protocols kProtocols[] = {
    {"corvane", server_callback, sizeof(BrowserSession *), kBrowserMessageMax, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void lws_log_line(int level, const char *line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log_line(level & LLL_ERR ? LogLevel::Error : LogLevel::Debug, "web server: %s", text.c_str());
}

}  // namespace

BrowserSession::BrowserSession() : rate(MessageRate::Clock::now()) {}

bool BrowserSession::queue(std::string_view message) {
  if (closing || !wsi) return false;
  if (output_bytes + message.size() > kBrowserOutputLimit) {
    LOG_DEBUG("browser: socket closed: its peer stopped reading");
    output.clear();
    output_bytes = 0;
    close_after_output();
    return false;
  }
  output.emplace_back(message);
  output_bytes += message.size();
  lws_callback_on_writable(wsi);
  return true;
}

void BrowserSession::close_after_output() {
  closing = true;
  if (wsi) lws_callback_on_writable(wsi);
}

BrowserServer::~BrowserServer() {
  stopping = true;
  if (context) lws_context_destroy(context);
  context = nullptr;
}

void browser_server_start(Service *service) {
  if (!service || !service->loop || service->browser || !service->settings.web_controller) return;
  lws_set_log_level(LLL_ERR, lws_log_line);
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

  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  void *loops[] = {service->loop};
  info.port = service->settings.web_controller_port;
  info.protocols = kProtocols;
  info.options = LWS_SERVER_OPTION_LIBEV | LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_VALIDATE_UTF8;
  info.foreign_loops = loops;
  info.user = server.get();
  info.timeout_secs = kServerTimeoutSeconds;
  info.vhost_name = "corvane";
  info.server_string = "Corvane Desktop";
  server->context = lws_create_context(&info);
  if (!server->context) {
    fprintf(stderr, "web controller: cannot listen on TCP %d\n", info.port);
    return;
  }
  struct lws_vhost *vhost = lws_get_vhost_by_name(server->context, "corvane");
  server->port = vhost ? lws_get_vhost_listen_port(vhost) : info.port;
  server->secrets = std::make_unique<BrowserSecrets>(service);
  service->link->pairing_secrets = server->secrets.get();
  service->browser = part_own(std::move(server));
}

void browser_server_stop(Service *service) {
  if (!service || !service->browser) return;
  service->browser->stopping = true;
  service->link->pairing_secrets = nullptr;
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
