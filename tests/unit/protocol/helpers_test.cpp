// Shared helpers: digest_hex, random_text, url_escape, device_key.
#include "protocol/helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ne_alloc.h>
#include <ne_uri.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

// The key as it was first written: the dotted address from inet_ntop and the port
// field as stored.
std::string key_by_printf(const sockaddr_in &peer) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  char key[64];
  snprintf(key, sizeof key, "%s:%d", address, static_cast<int>(peer.sin_port));
  return key;
}

TEST(DeviceKey, MatchesThePrintedFormForEveryShapeOfAddressAndPort) {
  const char *addresses[] = {"0.0.0.0", "127.0.0.1", "10.0.0.9", "192.168.100.200",
                             "255.255.255.255", "1.20.255.3"};
  const uint16_t ports[] = {0, 1, 9, 10, 99, 100, 30001, 50000, 65535};
  for (const char *address : addresses) {
    for (uint16_t port : ports) {
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, address, &peer.sin_addr), 1);
      peer.sin_port = htons(port);
      char out[kDeviceKeyCapacity];
      size_t length = device_key_write(peer.sin_addr.s_addr, peer.sin_port, out);
      EXPECT_EQ(std::string(out, length), key_by_printf(peer)) << address << " " << port;
      EXPECT_EQ(device_key(peer.sin_addr.s_addr, peer.sin_port), key_by_printf(peer));
    }
  }
  // The longest key fills the buffer exactly.
  sockaddr_in widest{};
  widest.sin_addr.s_addr = 0xffffffffu;
  widest.sin_port = 65535;
  char out[kDeviceKeyCapacity];
  EXPECT_EQ(device_key_write(widest.sin_addr.s_addr, widest.sin_port, out), kDeviceKeyCapacity);
  EXPECT_EQ(std::string(out, kDeviceKeyCapacity), "255.255.255.255:65535");
}

TEST(DigestHex, Sha1KnownAnswers) {
  EXPECT_EQ(digest_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digest_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  std::string million(1000000, 'a');
  EXPECT_EQ(digest_hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(DigestHex, KeyIsAppendedToText) {
  // SHA-1 of text followed by key equals SHA-1 of the concatenation.
  EXPECT_EQ(digest_hex("c", "ab"), digest_hex("abc"));
  EXPECT_EQ(digest_hex("c", "ab"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string packet = R"({"op":"PAD", "type":0, "seq":12, "tstamp":"1", "value":"+a"})";
  std::string key(64, 'K');
  EXPECT_EQ(digest_hex(key, packet), digest_hex(packet + key));
  EXPECT_NE(digest_hex(key, packet), digest_hex(key + packet));
}

TEST(DigestHex, EmptyKeyEqualsNoKey) {
  EXPECT_EQ(digest_hex("", "hello"), digest_hex("hello"));
  EXPECT_EQ(digest_hex(std::string_view(), "hello"), digest_hex("hello"));
}

TEST(DigestHex, FormatIsFortyLowerCaseHexDigits) {
  std::string d = digest_hex("key", "some text");
  ASSERT_EQ(d.size(), kDigestHexLength);
  for (char c : d) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << d;
  char buf[kDigestHexLength + 1];
  digest_hex_to("key", "some text", buf);
  EXPECT_EQ(std::string(buf), d);
}

TEST(DigestHex, Matches) {
  std::string d = digest_hex("key", "text");
  EXPECT_TRUE(digest_matches("key", "text", d));
  EXPECT_FALSE(digest_matches("key", "text!", d));
  EXPECT_FALSE(digest_matches("kez", "text", d));
  std::string upper = d;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != d) {
    EXPECT_FALSE(digest_matches("key", "text", upper));
  }
  EXPECT_FALSE(digest_matches("key", "text", d.substr(0, 39)));
  EXPECT_FALSE(digest_matches("key", "text", ""));
}

TEST(DigestHex, BinaryBytesCount) {
  std::string with_nul("a\0b", 3);
  EXPECT_NE(digest_hex(with_nul), digest_hex("a"));
  EXPECT_EQ(digest_hex(std::string_view("\0", 1), "a"), digest_hex(std::string_view("a\0", 2)));
}

TEST(RandomText, LengthAndAlphabet) {
  for (size_t length : {0u, 1u, 4u, 64u, 1000u}) {
    std::string t = random_text(length, kNonceAlphabet);
    EXPECT_EQ(t.size(), length);
    for (char c : t) EXPECT_NE(kNonceAlphabet.find(c), std::string_view::npos);
  }
  std::string code = random_text(4, kDigitAlphabet);
  ASSERT_EQ(code.size(), 4u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_EQ(random_text(10, ""), "");
  EXPECT_EQ(random_text(5, "z"), "zzzzz");
}

TEST(RandomText, NoncesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_text(64, kNonceAlphabet));
  EXPECT_EQ(seen.size(), 100u);
}

// Chi-squared over the 62 symbols (61 degrees of freedom): a modulo-biased generator
// over 256 would favour the first 8 symbols by 5/4 and fail clearly. The bound is the
// 99.999th percentile, so a correct generator fails about once in 100,000 runs.
TEST(RandomText, RoughlyUniform) {
  const size_t n = 62 * 4000;
  std::string t = random_text(n, kNonceAlphabet);
  std::map<char, size_t> counts;
  for (char c : t) ++counts[c];
  ASSERT_EQ(counts.size(), kNonceAlphabet.size());
  double expected = static_cast<double>(n) / 62.0, chi2 = 0;
  for (auto &[c, k] : counts) chi2 += (k - expected) * (k - expected) / expected;
  EXPECT_LT(chi2, 125.0);
  // Digits: 10 symbols, 9 degrees of freedom.
  std::string d = random_text(100000, kDigitAlphabet);
  std::map<char, size_t> dc;
  for (char c : d) ++dc[c];
  double e10 = 10000.0, chi10 = 0;
  for (auto &[c, k] : dc) chi10 += (k - e10) * (k - e10) / e10;
  EXPECT_LT(chi10, 42.0);
}

TEST(UrlEscape, Examples) {
  EXPECT_EQ(url_escape("My PC"), "My%20PC");
  EXPECT_EQ(url_escape("a b/c?d=\xC3\xA9"), "a%20b/c%3fd%3d%c3%a9");
  EXPECT_EQ(url_escape("NO IDENTIFIER"), "NO%20IDENTIFIER");
  EXPECT_EQ(url_escape("NO URL"), "NO%20URL");
  EXPECT_EQ(url_escape(""), "");
  EXPECT_EQ(url_escape("AZaz09-._~/"), "AZaz09-._~/");
  EXPECT_EQ(url_escape("100%"), "100%25");
  EXPECT_EQ(url_escape(std::string_view("a\0b", 3)), "a%00b");
  EXPECT_EQ(url_escape(std::string_view("\0", 1)), "%00");
}

// Every byte against the rule of the Overview: letters, digits, "-", ".", "_", "~"
// and "/" stay; every other byte is "%" and two lower-case hex digits.
TEST(UrlEscape, EveryByteFollowsTheRule) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    std::string expected;
    if (std::isalnum(b) && b < 0x80) {
      expected = std::string(1, c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      expected = std::string(1, c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", b);
      expected = buf;
    }
    EXPECT_EQ(url_escape(std::string_view(&c, 1)), expected) << "byte " << b;
  }
}

}  // namespace

// Web addresses are built with this escaping on one side and neon's on the other
// (the HTTP worker's paths): every byte other than NUL must escape the same way.
TEST(UrlEscape, MatchesNeonForEveryByte) {
  for (int b = 1; b < 256; ++b) {
    char text[3] = {'a', static_cast<char>(b), '\0'};
    char *theirs = ne_path_escape(text);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(url_escape(std::string_view(text, 2)), theirs) << "byte " << b;
    ne_free(theirs);
  }
}
