// One GET with neon, and the text helpers the request senders use.
#include <ne_alloc.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_ssl.h>
#include <ne_uri.h>

#include <netdb.h>

#include <cstdio>
#include <cstring>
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
std::optional<std::string> read_body(ne_request *request, bool *failed) {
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

std::optional<std::string> http_fetch(const std::string &address, const HttpOptions &options) {
  ParsedUri parsed;
  if (!parse_address(address, &parsed)) return std::nullopt;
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
    if (getaddrinfo(uri.host, nullptr, &hints, &found) != 0) return std::nullopt;
    freeaddrinfo(found);
  }

  SessionHandle session;
  session.session = ne_session_create(uri.scheme, uri.host, port);
  if (!session.session) return std::nullopt;
  ne_set_read_timeout(session.session, options.timeout_seconds);
  ne_set_connect_timeout(session.session, options.timeout_seconds);
  if (https && !configure_tls(session.session, options)) return std::nullopt;
  if (!options.user_agent.empty()) ne_set_useragent(session.session, options.user_agent.c_str());

  std::string target = target_of(uri);
  RequestHandle request;
  request.request = ne_request_create(session.session, "GET", target.c_str());

  std::optional<std::string> body;
  int status_code = 0;
  for (;;) {
    body.reset();
    if (ne_begin_request(request.request) != NE_OK) return std::nullopt;
    const ne_status *status = ne_get_status(request.request);
    status_code = status->code;
    bool failed = false;
    if (status->klass != 2) {
      if (ne_discard_response(request.request) != 0) failed = true;
    } else {
      body = read_body(request.request, &failed);
    }
    int ended = ne_end_request(request.request);
    if (ended == NE_RETRY) continue;
    if (ended != NE_OK || failed) return std::nullopt;
    break;
  }
  if (status_code != 200) return std::nullopt;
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
