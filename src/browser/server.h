// The browser controller's web server on TCP 30004, our own small HTTP/1.1 server
// and WebSocket endpoint on the network thread's libev loop:
//   GET /            the controller page (compiled in), with its script and style;
//   ws  /controller  a phone's browser as a controller: one JSON message of the
//                    stream protocols per text frame, through the link like a phone app;
//   ws  /game        the game API for pages on this computer: one game API message
//                    per text frame, from allowed origins and loopback only.
// Requests are read with http_head_parse and frames with WsReader (protocol library);
// this file only feeds them and acts on what they return.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/admission.h"
#include "browser/message.h"
#include "core/fd.h"
#include "core/listener.h"
#include "core/output_queue.h"
#include "protocol/websocket.h"

struct Service;
struct DeviceConnection;
struct ConsumerConnection;
class Transport;
class BrowserControllerTransport;
class BrowserGameSink;
class BrowserSecrets;
class LinkEntry;

inline constexpr const char *kBrowserControllerPath = "/controller";
inline constexpr const char *kBrowserGamePath = "/game";
// A controller socket quiet for this long is pinged (again each such period), and
// closed when nothing, message or pong, has come for kBrowserPresenceLimit: a phone
// that left the network is let go like a stream phone (TCP keepalive), and what it
// held is released. Browsers answer pings by themselves.
inline constexpr double kBrowserPingInterval = 5.0;
inline constexpr double kBrowserPresenceLimit = 15.0;
// Controller sockets open at once, paired or not (the link bounds the unpaired ones).
inline constexpr size_t kBrowserControllerLimit = 64;
// Bytes queued for a socket that does not read; past this it is closed. A page reply
// is queued whole, and every page file fits.
inline constexpr size_t kBrowserOutputLimit = 256 * 1024;
// Bytes of earlier replies a peer may leave unread when it asks for more; past this
// the connection closes (browsers read each reply before asking on the same one).
inline constexpr size_t kBrowserUnreadReplyLimit = 64 * 1024;
// Send buffer asked for each connection (the kernel doubles it): the unread limit and
// the largest page file fit on top of each other, so a reply leaves our queue at
// once and its connection is soon idle again (only idle ones make room for others).
inline constexpr size_t kBrowserHttpSendBuffer = 128 * 1024;
// Seconds an HTTP connection has to send a whole request head, and to take a whole
// reply; then it is closed. Connections that never finish a request go.
inline constexpr double kBrowserHttpDeadline = 20.0;
// Seconds a closing connection has to take what is queued, and then to close its
// side after ours (what it still sends meanwhile is read and dropped, so that our
// last reply is not lost to a reset).
inline constexpr double kBrowserCloseSeconds = 1.0;
// Bytes read per wake-up of a connection.
inline constexpr size_t kBrowserReadChunk = 16 * 1024;
// Largest game API message over the socket, as on the game API port (its NUL aside).
inline constexpr size_t kBrowserGameMessageMax = 32767;

enum class BrowserEndpoint { Page, Controller, Game };

// One connection of the server: HTTP requests until it becomes a controller or a game
// socket. Owns its descriptor and watchers; freed only by the server, at the end of
// one of its own callbacks (or when the server stops), never under a caller.
struct BrowserSession {
  explicit BrowserSession(struct BrowserServer *owner);
  BrowserSession(const BrowserSession &) = delete;
  BrowserSession &operator=(const BrowserSession &) = delete;

  struct BrowserServer *server = nullptr;
  Fd socket;
  sockaddr_in peer{};
  sockaddr_in local{};
  ev_io read_watcher{};
  ev_io write_watcher{};
  ev_timer deadline{};  // the HTTP deadline, or the end of a close
  BrowserEndpoint endpoint = BrowserEndpoint::Page;
  bool upgraded = false;

  // HTTP: bytes read and not yet taken as requests, and whether the connection
  // carries another request after the reply being written.
  std::string input;
  bool keep = true;

  // Socket: frames in, the rate, and everything out (replies and frames).
  WsReader reader{kBrowserMessageMax};
  MessageRate rate;
  OutputQueue output{kBrowserOutputLimit};
  bool close_sent = false;  // our close frame is queued
  bool closing = false;     // nothing more is read; close once the queue is written
  bool lingering = false;   // our side is shut; waiting for the peer's
  bool dead = false;        // to be freed at the end of the callback now running

  // Presence of a controller socket: when its browser was last heard (a frame of any
  // kind; steady seconds), when it was last pinged.
  double heard_at = 0;
  double pinged_at = 0;
  ev_timer presence_timer{};

  BrowserControllerTransport *transport = nullptr;  // owned by the controller record
  DeviceConnection *device = nullptr;
  BrowserGameSink *sink = nullptr;  // owned by the game connection
  ConsumerConnection *consumer = nullptr;

  // Queues one text message as a frame; false (and the socket closes) when over the
  // bound or closing.
  bool queue(std::string_view message);
  // Sends a close frame with code after what is queued, then closes.
  void close_after_output(WsCloseCode code = WsCloseCode::Normal);
};

struct BrowserServer {
  BrowserServer() = default;
  BrowserServer(const BrowserServer &) = delete;
  BrowserServer &operator=(const BrowserServer &) = delete;
  ~BrowserServer();

  Service *service = nullptr;
  Listener listener;
  int port = 0;
  LinkEntry *link = nullptr;  // the link's entry points (link_entry()); tests put a fake
  std::vector<std::string> game_origins;  // in normal form
  std::vector<std::unique_ptr<BrowserSession>> sessions;
  HttpConnectionTable http;  // connections not (yet) upgraded
  std::vector<std::string> addresses;  // this computer's, as discovery last handed them over
  std::unique_ptr<BrowserSecrets> secrets;  // lent to the link while the server runs
  size_t controllers = 0;
  bool stopping = false;
};

// Starts the server when settings.web_controller is on (port settings
// .web_controller_port; 0 picks a free one). On failure says why on standard error
// and leaves service->browser empty; the rest of the desktop runs on.
void browser_server_start(Service *service);
// Closes every connection and the listener. Controllers must be destroyed first.
void browser_server_stop(Service *service);
// The bound port, or 0 without a server.
int browser_server_port(const Service *service);

// This computer's address list as discovery tracks it ("," between addresses), handed
// over by the service on the first report and on every change: it becomes the join
// addresses, and the front end is told (WINDOW_JOIN_ADDRESSES). Network thread.
void browser_server_addresses(Service *service, std::string_view list);

// What the log shows a person: a "join: URL" line and the URL's QR code for each
// join address. Nothing without a server.
std::vector<std::string> browser_join_text(const Service *service,
                                           const std::vector<std::string> &addresses);
