#include "browser/origin.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kPortMax = 65535;

std::string lower(std::string_view text) {
  std::string s(text);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

int default_port(const std::string &scheme) { return scheme == "https" ? kHttpsPort : kHttpPort; }

}  // namespace

std::string Origin::text() const {
  std::string s = scheme + "://" + host;
  if (port != default_port(scheme)) s += ":" + std::to_string(port);
  return s;
}

std::optional<Origin> origin_parse(std::string_view text) {
  if (text.empty() || text.size() > kOriginMaxLength) return std::nullopt;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(text.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (rest.empty()) return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    // rest starts with '[', so close < 2 only refuses an empty "[]". The host keeps its brackets.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = rest.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // The first colon splits the host from the port, so "h:1:2" gives port text "1:2", which the
    // digit check refuses.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  o.host = lower(host);
  if (port_text.empty()) {
    o.port = default_port(o.scheme);
  } else {
    // Five digits at most keep the sum under 100000, so it cannot overflow. "0" and "65536" fail
    // the range check.
    if (port_text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > kPortMax) return std::nullopt;
    o.port = port;
  }
  return o;
}

bool origin_controller_allowed(std::string_view origin, const std::vector<std::string> &own_addresses,
                               int port) {
  std::optional<Origin> o = origin_parse(origin);
  if (!o || o->scheme != "http" || o->port != port) return false;
  if (o->host == "localhost") return true;
  return std::find(own_addresses.begin(), own_addresses.end(), o->host) != own_addresses.end();
}

bool origin_game_allowed(std::string_view origin, const std::vector<std::string> &allowed) {
  std::optional<Origin> o = origin_parse(origin);
  if (!o) return false;
  for (const std::string &entry : allowed) {
    // Allowed entries are parsed on each call, and one that does not parse never matches.
    std::optional<Origin> a = origin_parse(entry);
    if (a && *a == *o) return true;
  }
  return false;
}
