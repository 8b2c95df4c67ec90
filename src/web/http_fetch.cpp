// One GET with neon, and the text helpers the request senders use.
#include <ne_alloc.h>
#include <ne_socket.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_ssl.h>
#include <ne_uri.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "web/http.h"

namespace {

constexpr size_t kDiscardBlock = 8192;
constexpr size_t kUnsizedBlock = 16384;

// Owns a parsed address for the length of one fetch.
struct ParsedUri {
  ne_uri uri{};
  bool parsed = false;
  ~ParsedUri() {
    if (parsed) ne_uri_free(&uri);
  }
};

struct SessionHandle {
  ne_session *session = nullptr;
  ~SessionHandle() {
    if (session) ne_session_destroy(session);
  }
};

struct RequestHandle {
  ne_request *request = nullptr;
  ~RequestHandle() {
    if (request) ne_request_destroy(request);
  }
};

using Clock = std::chrono::steady_clock;

// The inodes of this process's sockets, by descriptor.
std::vector<std::pair<int, ino_t>> process_sockets() {
  std::vector<std::pair<int, ino_t>> out;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return out;
  int own = dirfd(dir);
  while (dirent *e = readdir(dir)) {
    char *end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode))
      out.emplace_back(static_cast<int>(fd), st.st_ino);
  }
  closedir(dir);
  return out;
}

bool same_peer(int fd, const sockaddr_storage &want, socklen_t want_length) {
  int type = 0;
  socklen_t type_length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || length != want_length) return false;
  if (peer.ss_family == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in *>(&peer);
    auto *b = reinterpret_cast<const sockaddr_in *>(&want);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&peer);
    auto *b = reinterpret_cast<const sockaddr_in6 *>(&want);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

// Holds one fetch to its deadline. neon bounds the connect and every read, but not the
// TLS handshake nor the whole exchange; the watch follows the fetch's steps through
// neon's notifier and, when time runs out, shuts the connection down under it, which
// ends whatever neon waits in. It works on its own duplicate of the connection's
// descriptor, so a descriptor neon has closed and the system has handed out again
// is never touched.
class FetchWatch {
 public:
  FetchWatch(const HttpOptions &options, unsigned port)
      : start_(Clock::now()),
        deadline_(std::chrono::milliseconds(options.deadline_ms)),
        stall_(std::chrono::milliseconds(options.stall_ms)),
        port_(port),
        last_step_(start_),
        thread_([this] { run(); }) {}

  ~FetchWatch() {
    // neon reports the disconnect when the session goes, after this watch is gone.
    if (session_) ne_set_notifier(session_, nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (connection_ >= 0) close(connection_);
  }
  FetchWatch(const FetchWatch &) = delete;
  FetchWatch &operator=(const FetchWatch &) = delete;

  void attach(ne_session *session) {
    session_ = session;
    ne_set_notifier(session, notify, this);
  }

  // Something moved: a connection, a handshake, a block of the answer.
  void step() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_step_ = Clock::now();
  }

  // What ran out, if anything did.
  HttpFailure expired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
  }
  std::string reason() const {
    char text[80];
    if (expired() == HttpFailure::deadline)
      std::snprintf(text, sizeof text, "no whole answer within %lld ms",
                    static_cast<long long>(deadline_.count()));
    else
      std::snprintf(text, sizeof text, "nothing for %lld ms", static_cast<long long>(stall_.count()));
    return text;
  }

 private:
  static void notify(void *data, ne_session_status status, const ne_session_status_info *info) {
    auto *watch = static_cast<FetchWatch *>(data);
    watch->step();
    if (status == ne_status_connecting) watch->connecting(info->ci.address);
    if (status == ne_status_connected) watch->connected();
  }

  void connecting(const ne_inet_addr *address) {
    unsigned char raw[16];
    ne_iaddr_raw(address, raw);
    peer_ = {};
    if (ne_iaddr_typeof(address) == ne_iaddr_ipv4) {
      auto *a = reinterpret_cast<sockaddr_in *>(&peer_);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port_));
      std::memcpy(&a->sin_addr, raw, 4);
      peer_length_ = sizeof(sockaddr_in);
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&peer_);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port_));
      std::memcpy(&a->sin6_addr, raw, 16);
      peer_length_ = sizeof(sockaddr_in6);
    }
    before_.clear();
    for (const auto &s : process_sockets()) before_.push_back(s.second);
  }

  // The connection neon just made is the one new stream socket to that peer.
  void connected() {
    int found = -1;
    for (const auto &[fd, inode] : process_sockets()) {
      if (std::find(before_.begin(), before_.end(), inode) != before_.end()) continue;
      if (!same_peer(fd, peer_, peer_length_)) continue;
      int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) continue;
      struct stat st {};
      if (fstat(copy, &st) != 0 || st.st_ino != inode) {  // closed and reused meanwhile
        close(copy);
        continue;
      }
      if (found >= 0) {  // two candidates: leave both alone, neon's own time-outs apply
        close(copy);
        close(found);
        found = -1;
        break;
      }
      found = copy;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_ >= 0) close(connection_);
    connection_ = found;
    if (expired_ != HttpFailure::none && connection_ >= 0) shutdown(connection_, SHUT_RDWR);
  }

  // Bytes that crossed the connection either way: the handshake, the request and an
  // answer that trickles in all count as steps, though neon reports none of them.
  uint64_t traffic() const {
    if (connection_ < 0) return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(connection_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_bytes_received + info.tcpi_bytes_acked;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;
    while (!done_) {
      Clock::time_point until = std::min(start_ + deadline_, last_step_ + stall_);
      if (expired_ == HttpFailure::none && Clock::now() >= until && Clock::now() < start_ + deadline_) {
        uint64_t now_seen = traffic();
        if (now_seen != seen) {
          seen = now_seen;
          last_step_ = Clock::now();
          continue;
        }
      }
      if (expired_ == HttpFailure::none && Clock::now() >= until) {
        expired_ = Clock::now() >= start_ + deadline_ ? HttpFailure::deadline : HttpFailure::stalled;
        if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
      }
      if (expired_ != HttpFailure::none) {
        changed_.wait(lock, [this] { return done_; });
      } else {
        changed_.wait_until(lock, until);
      }
    }
  }

  const Clock::time_point start_;
  const std::chrono::milliseconds deadline_;
  const std::chrono::milliseconds stall_;
  const unsigned port_;
  ne_session *session_ = nullptr;
  sockaddr_storage peer_{};
  socklen_t peer_length_ = 0;
  std::vector<ino_t> before_;  // worker thread only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point last_step_;
  int connection_ = -1;  // our duplicate of the connection's descriptor
  HttpFailure expired_ = HttpFailure::none;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

int accept_any_certificate(void *, int, const ne_ssl_certificate *) { return 0; }

bool parse_address(const std::string &address, ParsedUri *out) {
  if (ne_uri_parse(address.c_str(), &out->uri) != 0) {
    ne_uri_free(&out->uri);
    return false;
  }
  out->parsed = true;
  return out->uri.scheme != nullptr && out->uri.host != nullptr && out->uri.host[0] != '\0';
}

std::string target_of(const ne_uri &uri) {
  std::string target = uri.path && uri.path[0] ? uri.path : "/";
  if (uri.query && uri.query[0]) {
    target += '?';
    target += uri.query;
  }
  if (target.size() > kHttpTargetMax) target.resize(kHttpTargetMax);
  return target;
}

// Sets up certificate trust: the system's store, plus one CA file when given; or
// no verification at all when the user asked for that explicitly.
bool configure_tls(ne_session *session, const HttpOptions &options) {
  if (options.insecure_tls) {
    ne_ssl_set_verify(session, accept_any_certificate, nullptr);
    return true;
  }
  ne_ssl_trust_default_ca(session);
  if (!options.ca_file.empty()) {
    ne_ssl_certificate *ca = ne_ssl_cert_read(options.ca_file.c_str());
    if (!ca) return false;  // an unreadable trust file must not quietly widen or narrow trust
    ne_ssl_trust_cert(session, ca);
    ne_ssl_cert_free(ca);
  }
  return true;
}

// Reads the body of a 2xx answer. Nothing for an empty or over-long answer or on a
// read error; *failed tells the last apart from the others.
std::optional<std::string> read_body(ne_request *request, FetchWatch *watch, bool *failed) {
  const char *length_header = ne_get_response_header(request, "Content-Length");
  if (length_header) {
    if (std::strcmp(length_header, "0") == 0) return std::nullopt;
    char *end = nullptr;
    unsigned long long n = std::strtoull(length_header, &end, 10);
    if (end == length_header || n > kHttpBodyMax) {
      // Read and drop: the connection stays in step, nothing huge is allocated.
      if (ne_discard_response(request) != 0) *failed = true;
      return std::nullopt;
    }
    std::string body(static_cast<size_t>(n), '\0');
    size_t filled = 0;
    char scratch[kDiscardBlock];
    for (;;) {
      ssize_t got = filled < body.size()
                        ? ne_read_response_block(request, body.data() + filled, body.size() - filled)
                        : ne_read_response_block(request, scratch, sizeof scratch);
      if (got < 0) {
        *failed = true;
        return std::nullopt;
      }
      if (got == 0) break;
      watch->step();
      if (filled < body.size()) filled += static_cast<size_t>(got);
    }
    body.resize(std::strlen(body.c_str()));  // up to the first NUL, as a C text would be
    return body;
  }
  std::string body;
  std::vector<char> block(kUnsizedBlock);
  for (;;) {
    ssize_t got = ne_read_response_block(request, block.data(), block.size());
    if (got < 0) {
      *failed = true;
      return std::nullopt;
    }
    if (got == 0) break;
    watch->step();
    if (body.size() + static_cast<size_t>(got) > kHttpBodyMax) {
      body.clear();
      if (ne_discard_response(request) != 0) *failed = true;
      return std::nullopt;
    }
    body.append(block.data(), static_cast<size_t>(got));
  }
  body.resize(std::strlen(body.c_str()));
  return body;
}

}  // namespace

std::optional<std::string> http_request_target(const std::string &address) {
  ParsedUri parsed;
  if (!parse_address(address, &parsed)) return std::nullopt;
  return target_of(parsed.uri);
}

std::string http_address_host(const std::string &address) {
  ParsedUri parsed;
  if (!parse_address(address, &parsed)) return {};
  std::string host = parsed.uri.host;
  if (parsed.uri.port) host += ":" + std::to_string(parsed.uri.port);
  return host;
}

std::optional<std::string> http_fetch(const std::string &address, const HttpOptions &options,
                                      HttpOutcome *outcome) {
  HttpOutcome scratch;
  HttpOutcome &out = outcome ? *outcome : scratch;
  out = HttpOutcome{};
  auto fail = [&](HttpFailure failure, std::string reason) -> std::optional<std::string> {
    out.failure = failure;
    out.reason = std::move(reason);
    return std::nullopt;
  };
  ParsedUri parsed;
  if (!parse_address(address, &parsed)) return fail(HttpFailure::address, "the address does not parse");
  const ne_uri &uri = parsed.uri;
  bool https = std::strcmp(uri.scheme, "https") == 0;
  unsigned int port = uri.port ? uri.port : (https ? 443 : 80);

  // A host that does not resolve fails here, before the system's trust store is
  // loaded for it: loading the store costs far more than the lookup, and the
  // vendor hosts of a fresh install never resolve.
  if (https) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(uri.host, nullptr, &hints, &found) != 0)
      return fail(HttpFailure::address, "the host name does not resolve");
    freeaddrinfo(found);
  }

  SessionHandle session;
  session.session = ne_session_create(uri.scheme, uri.host, port);
  if (!session.session) return fail(HttpFailure::network, "no session");
  ne_set_read_timeout(session.session, options.timeout_seconds);
  ne_set_connect_timeout(session.session, options.timeout_seconds);
  if (https && !configure_tls(session.session, options))
    return fail(HttpFailure::network, "the CA file cannot be read");
  if (!options.user_agent.empty()) ne_set_useragent(session.session, options.user_agent.c_str());

  std::string target = target_of(uri);
  RequestHandle request;
  request.request = ne_request_create(session.session, "GET", target.c_str());

  // Declared after the session and the request: it is stopped before they go.
  FetchWatch watch(options, port);
  watch.attach(session.session);
  auto network_failure = [&](int code) {
    if (HttpFailure expired = watch.expired(); expired != HttpFailure::none)
      return fail(expired, watch.reason());
    // neon's own connect and read time-outs: the host stalled as well.
    if (code == NE_TIMEOUT) return fail(HttpFailure::stalled, ne_get_error(session.session));
    return fail(HttpFailure::network, ne_get_error(session.session));
  };

  std::optional<std::string> body;
  int status_code = 0;
  for (;;) {
    body.reset();
    if (int begun = ne_begin_request(request.request); begun != NE_OK) return network_failure(begun);
    watch.step();
    const ne_status *status = ne_get_status(request.request);
    status_code = status->code;
    bool failed = false;
    if (status->klass != 2) {
      if (ne_discard_response(request.request) != 0) failed = true;
    } else {
      body = read_body(request.request, &watch, &failed);
    }
    int ended = ne_end_request(request.request);
    if (ended == NE_RETRY) continue;
    if (ended != NE_OK || failed) return network_failure(ended);
    break;
  }
  if (status_code != 200 || !body) return fail(HttpFailure::status, "status " + std::to_string(status_code));
  return body;
}

GrowableText::GrowableText() : data(new char[100]), capacity(100), length(0) { data[0] = '\0'; }

namespace {
void text_grow(GrowableText *text, size_t capacity) {
  std::unique_ptr<char[]> bigger(new char[capacity]);
  std::memcpy(bigger.get(), text->data.get(), text->length + 1);
  text->data = std::move(bigger);
  text->capacity = static_cast<uint32_t>(capacity);
}
}  // namespace

bool text_appendf(GrowableText *text, const char *format, ...) {
  for (;;) {
    size_t room = text->capacity - text->length;
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(text->data.get() + text->length, room, format, args);
    va_end(args);
    if (written < 0) {
      text->data[text->length] = '\0';
      return false;
    }
    size_t c = static_cast<size_t>(written);
    if (c >= room) {
      text->data[text->length] = '\0';
      text_grow(text, text->capacity + c + 1);
      continue;
    }
    text->length += static_cast<uint32_t>(c);
    return true;
  }
}
