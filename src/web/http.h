// Web requests: the queue the network thread fills, the worker thread that performs
// one GET at a time with neon and hands answers back as commands, and the small text
// utilities the senders build their addresses with.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/desktop_state.h"

struct Service;

// Limits on what the worker keeps of a request and of an answer.
inline constexpr size_t kHttpFieldMax = 64;        // method, reply flag, command, argument
inline constexpr size_t kHttpAddressMax = 2047;    // the address the worker fetches
inline constexpr size_t kHttpTargetMax = 1023;     // path and query sent on the request line
inline constexpr size_t kHttpBodyMax = 16u << 20;  // a larger answer is dropped, not allocated
inline constexpr int kHttpTimeoutSeconds = 5;      // connect, and each read
// A whole request (connect, TLS handshake, request, answer) ends after this long in
// all, or after kHttpStallSeconds without any step forward, so that a host that
// accepts and then says nothing cannot hold the worker.
inline constexpr int kHttpDeadlineSeconds = 15;
inline constexpr int kHttpStallSeconds = 5;
// A host that ran out of time is not asked again for this long: the requests queued
// behind it would otherwise each wait out their own deadline.
inline constexpr int kHttpHostBackoffSeconds = 60;
// Hosts remembered as answering, or as in back-off: controllers name hosts, so both
// tables are bounded.
inline constexpr size_t kHttpHostsRemembered = 64;
inline constexpr int kHttpWaitMilliseconds = 1000; // an idle worker looks at the stop flag this often
inline constexpr int kHttpStopMilliseconds = 2500; // how long stopping waits for the worker
// Requests waiting for the worker. Past this the oldest report (then the oldest save)
// makes room; requests that want an answer are never dropped, and one already waiting
// is not queued twice.
inline constexpr size_t kHttpQueueMax = 256;

// How the worker connects: the User-Agent product text and the TLS trust.
struct HttpOptions {
  std::string user_agent;
  std::string ca_file;        // one more CA to trust besides the system's store
  bool insecure_tls = false;  // accept any certificate (explicit option only)
  int timeout_seconds = kHttpTimeoutSeconds;
  int deadline_ms = kHttpDeadlineSeconds * 1000;
  int stall_ms = kHttpStallSeconds * 1000;
};

// Why a fetch gave no body.
enum class HttpFailure {
  none,
  address,   // the address does not parse, or the host does not resolve
  network,   // connecting, TLS or the exchange failed
  deadline,  // the whole request took longer than its deadline
  stalled,   // nothing moved for the stall time
  status,    // an answer other than 200, or an empty one
};

struct HttpOutcome {
  HttpFailure failure = HttpFailure::none;
  std::string reason;  // for the log: neon's error text, or the time that ran out
};

// The host of an address as the log names it (with the port when the address has
// one); empty when the address does not parse.
std::string http_address_host(const std::string &address);

// GETs address (http or https, query included) and returns the body of a 200 answer
// up to its first NUL; nothing on any failure, on any other status, or when the
// answer says it is empty. Blocking: worker thread only, and never longer than the
// options' deadline after the host's address is known. *outcome, when given, says
// why nothing came back.
std::optional<std::string> http_fetch(const std::string &address, const HttpOptions &options,
                                      HttpOutcome *outcome = nullptr);

// The request line target of an address: its path, then "?" and the query when the
// query is not empty, cut to kHttpTargetMax. Nothing when the address does not parse.
std::optional<std::string> http_request_target(const std::string &address);

// Queue a GET whose body comes back as the command (command, argument, body).
// Nothing happens when the service has no shared state.
void http_get_with_reply(Service *service, const std::string &command,
                         const std::string &argument, const std::string &address);
// Queue a GET whose answer is dropped: an analytics event, or a game's save.
void http_get(Service *service, const std::string &address,
              HttpRequestKind kind = HttpRequestKind::report);

// The queueing rule, on a queue the caller has locked: appends request, making room
// as kHttpQueueMax says. False when the request itself was dropped (a report or a
// save with nothing less important to drop, or an answer already on its way).
bool http_queue_push(std::deque<HttpRequest> *queue, HttpRequest request);

struct HttpWorkerShared;

// The worker thread and what it shares with the threads that queue requests. The
// shared part outlives the service when a stopped worker has to be cut loose.
struct HttpWorker {
  HttpWorker();
  ~HttpWorker();  // stops the thread if http_worker_stop was not called
  HttpWorker(const HttpWorker &) = delete;
  HttpWorker &operator=(const HttpWorker &) = delete;

  std::shared_ptr<HttpWorkerShared> shared;
  std::thread thread;
};

// Starts the worker thread; its options come from the service's settings and
// User-Agent. Returns false when it could not be started (nothing queued is lost).
bool http_worker_start(Service *service);
// Wakes the worker and waits at most kHttpStopMilliseconds for it to end. A worker
// still inside a fetch after that is cut loose: it never touches the service again.
// Call after the shutting-down flag is set and before the shared state is freed.
void http_worker_stop(Service *service);
// Waits until the queue is empty and the worker is idle, at most timeout_ms. True when
// that happened. For tests and the quit path.
bool http_worker_wait_idle(Service *service, int timeout_ms);
// True once a request to host (as http_address_host names it) got an answer of any
// status in this run: whether anything there was ever reached.
bool http_host_reached(Service *service, const std::string &host);
// Records that host answered (the worker does this after each answered request).
void http_host_note_reached(Service *service, const std::string &host);

// A text that grows as formatted pieces are appended; starts with 100 bytes of room.
struct GrowableText {
  GrowableText();
  GrowableText(const GrowableText &) = delete;
  GrowableText &operator=(const GrowableText &) = delete;

  std::unique_ptr<char[]> data;
  uint32_t capacity = 0;  // bytes allocated, the NUL included
  uint32_t length = 0;    // bytes used before the NUL

  const char *c_str() const { return data.get(); }
  std::string_view view() const { return {data.get(), length}; }
};

// Appends printf-formatted text, growing the buffer as needed. False when the
// formatter fails (an encoding error); the text is then unchanged.
bool text_appendf(GrowableText *text, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
