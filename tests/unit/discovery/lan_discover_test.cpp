// The DISCOVER request: its words, the answer rules, the reply line and the rate limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "discovery/lan_discover.h"

namespace {

constexpr const char *kDesktop = "11111111-2222-3333-4444-555555555555";

struct Case {
  const char *what;
  std::string datagram;
  size_t connections;
  bool asker_connected;
  std::optional<DiscoverVerdict> verdict;  // nothing: not even parsed
};

TEST(LanDiscover, TheGridOfRequests) {
  std::string excluded_list = std::string("DISCOVER P1 aaaa|bbbb|") + kDesktop;
  const Case cases[] = {
      {"idle desktop, new phone", "DISCOVER P1", 0, false, DISCOVER_ANSWER},
      {"line ending and extra words", "DISCOVER P1 other-desktop extra words\r\n", 0, false, DISCOVER_ANSWER},
      {"tabs and repeated spaces", "DISCOVER\t  P1", 0, false, DISCOVER_ANSWER},
      {"no device identifier", "DISCOVER", 0, false, DISCOVER_NOT_A_REQUEST},
      {"no device identifier but spaces", "DISCOVER   \n", 0, false, DISCOVER_NOT_A_REQUEST},
      {"another word", "DISCOVERY P1", 0, false, DISCOVER_NOT_A_REQUEST},
      {"lower case", "discover P1", 0, false, DISCOVER_NOT_A_REQUEST},
      {"this desktop excluded", excluded_list, 0, false, DISCOVER_EXCLUDED},
      {"others excluded", "DISCOVER P1 aaaa|bbbb", 0, false, DISCOVER_ANSWER},
      {"a prefix of this desktop is not this desktop", "DISCOVER P1 11111111", 0, false, DISCOVER_ANSWER},
      {"in use by others", "DISCOVER P1", 1, false, DISCOVER_IN_USE},
      {"in use by the asker", "DISCOVER P2", 2, true, DISCOVER_ANSWER},
      {"a NUL ends the text", std::string("DISCOVER\0P1", 11), 0, false, DISCOVER_NOT_A_REQUEST},
      {"empty", "", 0, false, std::nullopt},
      {"1022 bytes", "DISCOVER P1 " + std::string(1010, 'x'), 0, false, DISCOVER_ANSWER},
      {"1023 bytes may have been cut", "DISCOVER P1 " + std::string(1011, 'x'), 0, false, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<DiscoverRequest> r = discover_parse(c.datagram);
    ASSERT_EQ(r.has_value(), c.verdict.has_value());
    if (r) {
      EXPECT_EQ(discover_decide(*r, kDesktop, c.connections, c.asker_connected), *c.verdict);
    }
  }
}

TEST(LanDiscover, WordsAndTheExclusionList) {
  auto r = discover_parse("DISCOVER phone-7 a|b||c ignored");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->word, "DISCOVER");
  EXPECT_EQ(r->device_id, "phone-7");
  EXPECT_EQ(r->excluded, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LanDiscover, TheReplyLine) {
  EXPECT_EQ(discover_reply(kDesktop, "Living%20room", true),
            std::string("CLIENT ") + kDesktop + " Living%20room T\n");
  EXPECT_EQ(discover_reply("id", "pc", false), "CLIENT id pc F\n");
}

TEST(LanDiscover, RepliesPerSourceAreLimitedAndTheTableIsBounded) {
  DiscoverLimiter limiter;
  in_addr a{}, b{};
  inet_pton(AF_INET, "10.0.0.2", &a);
  inet_pton(AF_INET, "10.0.0.3", &b);
  for (int i = 0; i < kDiscoverRepliesPerSecond; ++i) EXPECT_TRUE(limiter.allow(a, 100.0 + i * 0.01));
  EXPECT_FALSE(limiter.allow(a, 100.5));
  EXPECT_TRUE(limiter.allow(b, 100.5));  // another source has its own budget
  EXPECT_TRUE(limiter.allow(a, 101.0));  // a new second
  // A flood of sources fills the table only up to its bound.
  for (uint32_t i = 0; i < 2 * kDiscoverSourcesMax; ++i) {
    in_addr s{};
    s.s_addr = htonl(0x0A010000 + i);
    limiter.allow(s, 101.2);
  }
  EXPECT_LE(limiter.remembered(), kDiscoverSourcesMax);
  // A new phone is answered all the same: the flood degrades per source.
  in_addr late{};
  late.s_addr = htonl(0x0A020000);
  EXPECT_TRUE(limiter.allow(late, 101.3));
  EXPECT_LE(limiter.remembered(), kDiscoverSourcesMax);
  // And a flooding source still gets no more than its own budget.
  in_addr flooder{};
  flooder.s_addr = htonl(0x0A010000 + 2 * kDiscoverSourcesMax - 1);
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += limiter.allow(flooder, 101.4) ? 1 : 0;
  // (It may have been forgotten to make room for the new phone: then its budget is whole.)
  EXPECT_GE(allowed, kDiscoverRepliesPerSecond - 1);
  EXPECT_LE(allowed, kDiscoverRepliesPerSecond);
  EXPECT_TRUE(limiter.allow(late, 102.5));
}

}  // namespace
