// The local game API: games on this PC connect to 127.0.0.1:30003, exchange
// NUL-terminated JSON messages with the desktop and receive controller events.
// Everything here runs on the network thread.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/listener.h"
#include "core/output_queue.h"
#include "value/value.h"
#include "web/analytics.h"

struct Service;
struct Controller;
struct ConsumerConnection;

// Limits on what a game may make us hold.
inline constexpr size_t kConsumerBufferCapacity = 32768;  // one message with its NUL
inline constexpr size_t kConsumerReadChunk = 32768;
// Bytes queued for a game that does not read; past this the game is disconnected.
inline constexpr size_t kConsumerOutputLimit = 256 * 1024;
// Kernel send buffer of a game socket; fixed so a stalled game is noticed early.
inline constexpr int kConsumerSocketSendBuffer = 64 * 1024;
inline constexpr size_t kConsumerConnectionLimit = 64;
// A game that has not said who it is and has sent nothing for this long counts as
// idle: when the table is full, the oldest idle one makes room for a new game.
// Games that only listen are otherwise kept for as long as they stay connected.
inline constexpr double kConsumerIdleSeconds = 10.0;
// At most one "closed an HTTP request" line per this many seconds.
inline constexpr double kConsumerHttpLogSeconds = 1.0;
inline constexpr size_t kConsumerNameCapacity = 21;
inline constexpr size_t kConsumerUrlCapacity = 1023;
inline constexpr size_t kConsumerIdentifierCapacity = 64;
inline constexpr size_t kConsumerGameCapacity = 64;
inline constexpr size_t kConsumerNoticeCapacity = 255;

// The request a browser plug-in sends before it lets a game open a socket, with its
// NUL (23 bytes), and our answer without its NUL (206 bytes).
inline constexpr std::string_view kPolicyRequest{"<policy-file-request/>\0", 23};
inline constexpr std::string_view kPolicyAnswer =
    "<?xml version=\"1.0\"?>"
    "<!DOCTYPE cross-domain-policy SYSTEM "
    "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">"
    "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"30003\" />"
    "</cross-domain-policy>";
static_assert(kPolicyRequest.size() == 23);
static_assert(kPolicyAnswer.size() == 206);

// ---------------------------------------------------------------------------
// Message framing: bytes in, messages out. Knows nothing of sockets.

enum class ConsumerFrameKind {
  end,       // this read is used up; any unterminated tail waits in pending
  message,   // one complete message (its bytes, without the NUL)
  policy,    // the whole buffer was the policy request
  overflow,  // a message grew past kConsumerBufferCapacity: close the connection
};

struct ConsumerFrame {
  ConsumerFrameKind kind = ConsumerFrameKind::end;
  std::string_view message;  // valid until the next call of next()
};

// Cuts one read into messages. Every NUL ends a message; bytes after the last NUL
// are appended to pending for the next read. The policy request is recognised only
// when it is the whole buffer (pending plus this read). After policy or overflow,
// next() returns end and pending is empty.
class ConsumerSplitter {
 public:
  ConsumerSplitter(std::string &pending, std::string_view bytes);
  ConsumerFrame next();

 private:
  std::string &pending_;
  std::string_view bytes_;
  size_t position_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool clear_pending_ = false;
};

// What the first bytes of a connection are. A web page in a browser on this computer
// can reach the port too; its request must never be read as game messages.
enum class ConsumerOpening {
  game,       // not an HTTP request
  http,       // an HTTP request line ("GET ", "POST ", ...) or a "Host:" header
  undecided,  // too few bytes yet: a proper prefix of one of those
};
ConsumerOpening consumer_opening(std::string_view first_bytes);

// ---------------------------------------------------------------------------
// Records.

enum ConsumerStatus : int32_t {
  CONSUMER_NEW = 1,         // not yet identified: only "info" is acted on
  CONSUMER_IDENTIFIED = 2,  // "info" named a url or an identifier
  CONSUMER_CLOSING = 3,
};

// What a game said about itself, and its unhandled input.
struct ConsumerState {
  std::string name;
  std::string buffer;  // bytes of an unterminated message
  ConsumerConnection *connection = nullptr;
  int32_t status = CONSUMER_NEW;
  Service *owner = nullptr;
  std::string url;         // at most kConsumerUrlCapacity
  std::string identifier;  // at most kConsumerIdentifierCapacity
  std::string game;        // at most kConsumerGameCapacity
  // An "info" with a "game" was acted on: the game has introduced itself.
  bool announced = false;
  // The last ConsumerConnect and ConsumerSPD events: identical ones are reported at
  // most once per kAnalyticsRepeatSeconds.
  AnalyticsRepeatGuard connect_report;
  AnalyticsRepeatGuard pad_report;
};

// Where the messages of a game connection go when it is not one of our sockets (a
// WebSocket of the browser controller's server, for pages on this computer). It
// takes whole messages without their NUL and keeps its own bounded queue.
class ConsumerSink {
 public:
  virtual ~ConsumerSink() = default;
  // One whole message. False when the peer is over its output bound: the game
  // connection is then closed.
  virtual bool send(std::string_view message) = 0;
  // The game connection closed; called once, and nothing is sent afterwards.
  virtual void close() = 0;
};

// One accepted game connection. Owns its socket, its watchers and its output queue.
struct ConsumerConnection {
  ConsumerConnection() = default;
  ConsumerConnection(const ConsumerConnection &) = delete;
  ConsumerConnection &operator=(const ConsumerConnection &) = delete;
  ~ConsumerConnection();

  std::string name;  // "%s:%d" of the peer, as controllers are keyed
  sockaddr_in peer{};
  ev_io read_watcher{};
  ev_io write_watcher{};
  Fd socket;
  Service *owner = nullptr;
  // Bytes accepted for sending that the socket has not taken yet.
  OutputQueue output{kConsumerOutputLimit};
  // Created on the first bytes received.
  std::unique_ptr<ConsumerState> state;
  // Closed, waiting to be freed once no handler stands on it.
  bool closed = false;
  // Reading stopped; closed as soon as the output queue is empty.
  bool close_when_sent = false;
  // Set instead of a socket for a connection that speaks through someone else.
  std::unique_ptr<ConsumerSink> sink;
  // The first bytes were looked at: not an HTTP request.
  bool opening_checked = false;
  // Loop time of the accept or of the last bytes received.
  ev_tstamp last_input = 0;

  size_t queued() const { return output.queued(); }
};

// The maker's own games: page addresses that name identifier A, and hosts whose
// games naming identifier B are not announced. Configuration; empty by default.
struct MakerGameTable {
  std::vector<std::string> addresses;
  std::string identifier_a;
  std::vector<std::string> quiet_prefixes;
  std::string identifier_b;
};

// The game API server of a Service.
struct GameApiServer {
  GameApiServer() = default;
  GameApiServer(const GameApiServer &) = delete;
  GameApiServer &operator=(const GameApiServer &) = delete;
  ~GameApiServer();

  Service *service = nullptr;
  struct ev_loop *loop = nullptr;
  Listener listener;
  int port = 0;  // the bound port, read back after bind
  // The time idle games and repeated reports are measured with; tests replace it.
  ev_tstamp (*clock)(struct ev_loop *) = nullptr;
  // HTTP requests closed since the last line about them, and when that line was.
  size_t http_closed_unlogged = 0;
  ev_tstamp http_logged_at = -1e9;

  // Connections in acceptance order; broadcasts go out in this order.
  std::vector<std::unique_ptr<ConsumerConnection>> connections;
  size_t open_count = 0;  // connections not yet closed
  int handler_depth = 0;  // our callbacks on the stack: freeing waits until 0

  MakerGameTable maker_games;

  std::array<char, kConsumerReadChunk> scratch{};
};

// ---------------------------------------------------------------------------
// Server.

// Opens the listening socket on 127.0.0.1 (port from settings.game_api_port; 0
// picks a free one) and arms its watcher on service->loop. On
// failure prints "bind() failed: ..." or "listen() failed: ..." and leaves
// service->games->api empty; the rest of the service runs without a game API.
void consumer_server_start(Service *service);

// Stops listening and closes every game connection, in acceptance order. Must not
// run while the network thread is still serving the loop.
void consumer_server_stop(Service *service);

// The bound port, or 0 when there is no game API.
int consumer_server_port(const Service *service);

// Number of open game connections.
size_t consumer_count(const Service *service);

// The server's clock (loop time unless a test replaced it).
ev_tstamp consumer_now(const Service *service);

// True for a game that has not introduced itself ("info" with a "game"): what makes
// room when the table is full.
bool consumer_unidentified(const ConsumerConnection *connection);

// Makes room for one new game in a full table: closes the oldest unidentified game
// that has sent nothing for kConsumerIdleSeconds, else the oldest unidentified one.
// False (nothing closed) when every game has introduced itself.
bool consumer_make_room(Service *service, ev_tstamp now);

// Queues length bytes of text and one NUL for the connection. A connection whose
// queue would pass kConsumerOutputLimit is closed instead.
void consumer_send(ConsumerConnection *connection, const char *text, size_t length);

// Encodes message once and sends it, with its NUL, to every open connection in
// acceptance order. Does nothing when no game is connected.
void consumer_broadcast(Service *service, Value *message);

// True when at least one game is connected: the senders check this before building.
bool consumer_any(const Service *service);

// Closes the connection: it leaves the broadcast list at once and is freed as soon
// as none of the server's handlers stands on it (at once when called outside them).
void consumer_close(ConsumerConnection *connection);

// Closes the connection once its queued output has reached the socket.
void consumer_close_when_sent(ConsumerConnection *connection);

// Takes a game connection whose messages travel through sink, under the same limit
// on connections as accepted ones; nullptr (sink dropped unclosed) when full.
ConsumerConnection *consumer_adopt(Service *service, std::unique_ptr<ConsumerSink> sink,
                                   const sockaddr_in &peer);
// One whole message from such a connection, as if it had arrived with its NUL.
void consumer_receive(ConsumerConnection *connection, std::string_view message);

// Handles one complete message (without its NUL) from this game.
void consumer_handle_message(ConsumerState *state, std::string_view message);
