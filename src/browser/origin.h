// Who may open a socket on the browser controller's web server. A browser sends the
// Origin of the page that opens a WebSocket, and any website can try: the controller
// socket takes only our own page (served from one of this computer's addresses), the
// game API socket only origins the user allowed, and only from this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest Origin header looked at; anything longer is refused.
inline constexpr size_t kOriginMaxLength = 255;

// A serialised origin, "scheme://host[:port]", split and normalised: scheme and
// host lower case, the port written out (80 for http, 443 for https when absent).
struct Origin {
  std::string scheme;
  std::string host;  // a name, dotted IPv4, or "[v6]" with its brackets
  int port = 0;

  bool operator==(const Origin &) const = default;
  // "scheme://host:port" with the default port left out.
  std::string text() const;
};

// Parses an Origin header value. Only http and https with a host and no path, query,
// fragment or user part are origins here; "null" and anything else gives nothing.
std::optional<Origin> origin_parse(std::string_view text);

// The controller socket: the page must come from this server, that is http on the
// server's port and a host that is one of own_addresses (dotted IPv4, loopback
// included) or "localhost".
bool origin_controller_allowed(std::string_view origin, const std::vector<std::string> &own_addresses,
                               int port);

// The game API socket: the origin must equal one of allowed (compared in normal form).
// An empty list allows nothing.
bool origin_game_allowed(std::string_view origin, const std::vector<std::string> &allowed);
