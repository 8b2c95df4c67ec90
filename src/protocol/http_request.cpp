/*
 * Parses an HTTP/1.x request head out of a byte buffer without copying it. http_head_parse skips
 * leading blank lines and finds the CRLF CRLF that ends the head. It checks the size limit, hands
 * the first line to request_line, then checks each header line's name and value bytes before
 * storing views of them. The HttpRequestHead accessors search those stored views by name without
 * case through http_equal_nocase. Every view points into the buffer given to http_head_parse, so
 * that buffer must outlive the result.
 */
#include "protocol/http_request.h"

#include <algorithm>

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kVersionPrefix = "HTTP/1.";

// Lowers ASCII letters only; every other byte passes unchanged, so non-ASCII bytes in names
// compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 token characters, for methods and field names.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is not a token, so "GET" passes while "" and "GE T" fail.
bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), token_char); }

// Visible characters and spaces of a field value; no control bytes (NUL, bare CR/LF).
bool value_ok(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte kept; DEL is refused, and bytes from 0x80 up pass as they are.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on the first two spaces: "GET /a?b HTTP/1.1" gives method "GET", target "/a?b" and
// version "HTTP/1.1". A third space stays in the version, which then fails the length check below.
bool request_line(std::string_view line, HttpRequestHead &request) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!is_token(request.method) || request.target.empty()) return false;
  if (!std::all_of(request.target.begin(), request.target.end(),
                   [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }))
    return false;
  // The version must be exactly 8 bytes, "HTTP/1." and one more, so "HTTP/1.10" and "HTTP/2.0" are
  // refused.
  if (version.size() != kVersionPrefix.size() + 1 || version.substr(0, kVersionPrefix.size()) != kVersionPrefix)
    return false;
  char minor = version.back();
  if (minor < '0' || minor > '9') return false;
  request.minor_version = minor - '0';
  return true;
}

}  // namespace

bool http_equal_nocase(std::string_view a, std::string_view b) {
  // The size check comes first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

size_t HttpRequestHead::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields.begin(), fields.end(), [name](const HttpField &f) { return http_equal_nocase(f.name, name); }));
}

std::string_view HttpRequestHead::get(std::string_view name) const {
  for (const HttpField &f : fields)
    if (http_equal_nocase(f.name, name)) return f.value;
  // The empty result is the same for a missing field and for a field whose value is empty.
  return {};
}

bool HttpRequestHead::has_token(std::string_view name, std::string_view token) const {
  for (const HttpField &f : fields) {
    if (!http_equal_nocase(f.name, name)) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // With no comma, substr takes the whole rest. For "keep-alive, Upgrade" and token "upgrade",
      // "keep-alive" fails, then " Upgrade" trims to "Upgrade" and matches.
      if (http_equal_nocase(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// With no '?', find gives npos and substr keeps the whole target.
std::string_view HttpRequestHead::path() const { return target.substr(0, target.find('?')); }

HttpHead http_head_parse(std::string_view buffer) {
  HttpHead head;
  // Empty lines before a request are to be ignored (RFC 9112 section 2.2).
  size_t start = 0;
  while (buffer.substr(start, kLineEnd.size()) == kLineEnd) start += kLineEnd.size();
  // The search starts after the skipped blank lines; from 0, "\r\n\r\nGET ..." would seem to end
  // at once.
  size_t end = buffer.find(kHeadEnd, start);
  if (end == std::string_view::npos) {
    // A buffer already past kHttpHeadMax with no end in sight can never give a head that fits, so
    // it is refused without waiting for more bytes.
    head.status = buffer.size() > kHttpHeadMax ? HttpHeadStatus::TooLarge : HttpHeadStatus::Incomplete;
    return head;
  }
  // length includes the skipped blank lines, so the caller drops exactly them and the head: start
  // 2 and end 40 give 44.
  head.length = end + kHeadEnd.size();
  if (head.length > kHttpHeadMax) {
    head.status = HttpHeadStatus::TooLarge;
    return head;
  }
  // text keeps the CRLF of the last field line but not the empty line. Every line therefore ends
  // in CRLF, and the loop below stops when text runs out.
  std::string_view text = buffer.substr(start, end + kLineEnd.size() - start);  // each line with its CRLF
  size_t eol = text.find(kLineEnd);
  // Set before the checks, so each early return below reports Malformed unless it sets TooLarge
  // itself.
  head.status = HttpHeadStatus::Malformed;
  if (!request_line(text.substr(0, eol), head.request)) return head;
  text.remove_prefix(eol + kLineEnd.size());
  while (!text.empty()) {
    eol = text.find(kLineEnd);
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + kLineEnd.size());
    // A bare LF inside a line could end it for one reader and not another.
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return head;
    size_t colon = line.find(':');
    // No space before the colon, and no folded lines (RFC 9112 section 5).
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return head;
    std::string_view value = trim(line.substr(colon + 1));
    if (!value_ok(value)) return head;
    // Checked before the push, so fields never pass kHttpFieldsMax: the 65th field gives TooLarge.
    if (head.request.fields.size() >= kHttpFieldsMax) {
      head.status = HttpHeadStatus::TooLarge;
      return head;
    }
    head.request.fields.push_back({line.substr(0, colon), value});
  }
  head.status = HttpHeadStatus::Complete;
  return head;
}
