/*
 * Tests how origin_parse splits and normalises an origin text, and how the two admission checks
 * use it. origin_controller_allowed admits our own page on our port, and origin_game_allowed
 * admits a configured list. Both compare parsed origins, so letter case and a spelled-out default
 * port never change the verdict.
 */
#include <gtest/gtest.h>

#include "browser/origin.h"

namespace {

struct ParseCase {
  const char *text;
  bool ok;
  const char *scheme;
  const char *host;
  int port;
};

TEST(OriginParse, Table) {
  // Scheme and host are lowercased, a missing port becomes 80 or 443, and bracketed IPv6 hosts
  // keep their brackets. Anything beyond scheme, host and port is refused, including a trailing
  // slash, user part, query or empty port, and so are ports 0 and 65536.
  const ParseCase cases[] = {
      {"http://192.168.1.20:30004", true, "http", "192.168.1.20", 30004},
      {"http://localhost", true, "http", "localhost", 80},
      {"HTTPS://Games.Example", true, "https", "games.example", 443},
      {"http://[::1]:8000", true, "http", "[::1]", 8000},
      {"http://host:65535", true, "http", "host", 65535},
      {"null", false, "", "", 0},
      {"", false, "", "", 0},
      {"file://", false, "", "", 0},
      {"ftp://host", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http://host/", false, "", "", 0},
      {"http://host:80/path", false, "", "", 0},
      {"http://user@host", false, "", "", 0},
      {"http://host:", false, "", "", 0},
      {"http://host:0", false, "", "", 0},
      {"http://host:65536", false, "", "", 0},
      {"http://host:8x", false, "", "", 0},
      {"http://host?x=1", false, "", "", 0},
      {"http://[::1", false, "", "", 0},
      {"http://[zz]:80", false, "", "", 0},
  };
  for (const ParseCase &c : cases) {
    std::optional<Origin> o = origin_parse(c.text);
    ASSERT_EQ(o.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(o->scheme, c.scheme) << c.text;
    EXPECT_EQ(o->host, c.host) << c.text;
    EXPECT_EQ(o->port, c.port) << c.text;
  }
}

TEST(OriginParse, TooLongIsRefused) {
  // The scheme prefix pushes this past kOriginMaxLength.
  std::string text = "http://" + std::string(kOriginMaxLength, 'a');
  EXPECT_FALSE(origin_parse(text));
}

TEST(OriginParse, TextLeavesTheDefaultPortOut) {
  EXPECT_EQ(origin_parse("HTTP://LocalHost:80")->text(), "http://localhost");
  EXPECT_EQ(origin_parse("https://a.example:443")->text(), "https://a.example");
  EXPECT_EQ(origin_parse("http://a.example:8000")->text(), "http://a.example:8000");
}

struct AllowCase {
  const char *origin;
  bool allowed;
};

TEST(OriginController, OnlyOurOwnPageOnOurPort) {
  const std::vector<std::string> own = {"127.0.0.1", "192.168.1.20"};
  // Only http on our port passes, with a host that is localhost or one of our own addresses. A
  // missing port means 80, so the bare address fails.
  const AllowCase cases[] = {
      {"http://192.168.1.20:30004", true},
      {"http://127.0.0.1:30004", true},
      {"http://localhost:30004", true},
      {"http://192.168.1.20:8080", false},   // another server on this computer
      {"https://192.168.1.20:30004", false},  // we serve plain http only
      {"http://192.168.1.21:30004", false},   // another machine
      {"http://evil.example:30004", false},   // a rebound name
      {"http://192.168.1.20", false},
      {"null", false},
      {"", false},
  };
  for (const AllowCase &c : cases)
    EXPECT_EQ(origin_controller_allowed(c.origin, own, 30004), c.allowed) << c.origin;
}

TEST(OriginGame, OnlyListedOrigins) {
  const std::vector<std::string> allowed = {"http://localhost:8000", "https://Games.Example"};
  const AllowCase cases[] = {
      {"http://localhost:8000", true},
      {"http://LOCALHOST:8000", true},
      {"https://games.example", true},
      {"https://games.example:443", true},
      {"http://games.example", false},
      {"http://localhost:8001", false},
      {"http://localhost", false},
      {"http://127.0.0.1:8000", false},
      {"null", false},
      {"", false},
  };
  for (const AllowCase &c : cases) EXPECT_EQ(origin_game_allowed(c.origin, allowed), c.allowed) << c.origin;
}

TEST(OriginGame, EmptyListAllowsNothing) {
  EXPECT_FALSE(origin_game_allowed("http://localhost:8000", {}));
  // A list entry that does not parse matches nothing.
  EXPECT_FALSE(origin_game_allowed("http://localhost:8000", {"not an origin"}));
}

}  // namespace
