// The browser controller's web server on TCP 30004, run by libwebsockets on the
// network thread's libev loop:
//   GET /            the controller page (compiled in), with its script and style;
//   ws  /controller  a phone's browser as a controller: one JSON message of the
//                    stream protocols per text frame, through the link like a phone app;
//   ws  /game        the game API for pages on this computer: one game API message
//                    per text frame, from allowed origins and loopback only.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/admission.h"
#include "browser/message.h"

struct Service;
struct DeviceConnection;
struct ConsumerConnection;
struct PageAsset;
struct lws;
struct lws_context;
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
// Bytes queued for a socket that does not read; past this it is closed.
inline constexpr size_t kBrowserOutputLimit = 256 * 1024;
// Bytes of earlier replies a peer may leave unread when it asks for more; past this
// the connection closes (browsers read each reply before asking on the same one).
inline constexpr size_t kBrowserUnreadReplyLimit = 64 * 1024;
// Send buffer asked for each connection (the kernel doubles it): the unread limit and
// the largest page file fit on top of each other.
inline constexpr size_t kBrowserHttpSendBuffer = 128 * 1024;
// Bytes of the page written per turn of the loop.
inline constexpr size_t kBrowserPageChunk = 4096;
// Largest game API message over the socket, as on the game API port (its NUL aside).
inline constexpr size_t kBrowserGameMessageMax = 32767;

enum class BrowserEndpoint { Page, Controller, Game };

// One connection of the server: a page request, a controller or a game socket.
struct BrowserSession {
  struct BrowserServer *server = nullptr;
  struct lws *wsi = nullptr;
  BrowserEndpoint endpoint = BrowserEndpoint::Page;
  sockaddr_in peer{};

  // Page: what is being written and how far.
  const PageAsset *asset = nullptr;
  size_t asset_sent = 0;
  bool keep = true;  // the connection carries another request after this reply

  // Sockets: incoming pieces, rate and the outgoing queue.
  MessageAssembler assembler;
  MessageRate rate;
  std::deque<std::string> output;
  size_t output_bytes = 0;
  bool closing = false;  // close once the queue is written
  // Wake-ups of the socket, to charge the frames the library handles without us.
  ev_io wake_watcher{};
  uint64_t pieces = 0;          // pieces and pongs handed to us
  uint64_t pieces_at_wake = 0;  // as they were at the last wake-up
  bool woken = false;

  // Presence of a controller socket: when its browser was last heard (a message or
  // a pong; steady seconds), when it was last pinged, and a ping waiting to go.
  double heard_at = 0;
  double pinged_at = 0;
  bool ping_due = false;
  ev_timer presence_timer{};  // every second while a controller socket is open

  BrowserControllerTransport *transport = nullptr;  // owned by the controller record
  DeviceConnection *device = nullptr;
  BrowserGameSink *sink = nullptr;  // owned by the game connection
  ConsumerConnection *consumer = nullptr;

  BrowserSession();
  // Queues one text message; false (and the socket closes) when over the bound.
  bool queue(std::string_view message);
  // Closes after the queued messages are written.
  void close_after_output();
};

struct BrowserServer {
  BrowserServer() = default;
  BrowserServer(const BrowserServer &) = delete;
  BrowserServer &operator=(const BrowserServer &) = delete;
  ~BrowserServer();

  Service *service = nullptr;
  struct lws_context *context = nullptr;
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
