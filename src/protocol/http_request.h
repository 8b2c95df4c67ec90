// The head of an HTTP/1.1 request (RFC 9112) as a small server reads it: the request
// line and the header fields, up to the empty line. Bodies are not read here: the
// caller decides from the fields what to do with a request that announces one.
// Pure byte functions; no sockets.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Longest head taken, the empty line included; browsers send well under 2 KiB.
inline constexpr size_t kHttpHeadMax = 8192;
// Most header fields in one head.
inline constexpr size_t kHttpFieldsMax = 64;

struct HttpField {
  std::string_view name;   // as sent; compare without case
  std::string_view value;  // without the spaces around it
};

struct HttpRequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.minor
  std::vector<HttpField> fields;

  // How many fields carry this name (any case).
  size_t count(std::string_view name) const;
  // The first field of this name; empty when there is none.
  std::string_view get(std::string_view name) const;
  // True when a field of this name lists token among its comma-separated words (any
  // case): "Connection: keep-alive, Upgrade" has "upgrade".
  bool has_token(std::string_view name, std::string_view token) const;
  // The target without its query string.
  std::string_view path() const;
};

enum class HttpHeadStatus {
  Incomplete,  // no empty line yet: read more
  Complete,    // request and length are set
  Malformed,   // not an HTTP/1.x request head
  TooLarge,    // past kHttpHeadMax, or too many fields
};

struct HttpHead {
  HttpHeadStatus status = HttpHeadStatus::Incomplete;
  size_t length = 0;  // bytes of the head, the empty line included
  HttpRequestHead request;  // views into the buffer given
};

// Reads the head at the start of buffer.
HttpHead http_head_parse(std::string_view buffer);

// True when a and b are equal but for the case of ASCII letters.
bool http_equal_nocase(std::string_view a, std::string_view b);
