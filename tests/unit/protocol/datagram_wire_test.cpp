// The datagram line, its words and the wire forms, without sockets.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "protocol/helpers.h"
#include "protocol/datagram_wire.h"

namespace {

std::vector<std::string> words_of(std::string_view bytes, bool *parsed = nullptr) {
  DatagramWords w;
  bool ok = datagram_parse(bytes, w);
  if (parsed) *parsed = ok;
  std::vector<std::string> out;
  for (size_t i = 0; i < w.count; ++i) {
    // Every word is NUL-terminated where it lies.
    EXPECT_EQ(strlen(w.c_str(i)), w.word[i].size());
    out.emplace_back(w.word[i]);
  }
  return out;
}

struct ParseCase {
  std::string bytes;
  std::vector<std::string> words;  // empty: no text remains
};

class DatagramParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DatagramParse, CutsTheLineIntoWords) {
  const ParseCase &c = GetParam();
  bool parsed = false;
  EXPECT_EQ(words_of(c.bytes, &parsed), c.words);
  EXPECT_EQ(parsed, !c.words.empty());
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Lines, DatagramParse,
    ::testing::Values(
        ParseCase{"HELLO V3 1 did x 2.0 srv Pixel%207",
                  V{"HELLO", "V3", "1", "did", "x", "2.0", "srv", "Pixel%207"}},
        ParseCase{"  PING 1 2 \r\n", V{"PING", "1", "2"}},
        // Only a space ends the first word; later words split on runs of separators.
        ParseCase{"A\tB C", V{"A\tB", "C"}},
        ParseCase{"A  B\t\tC\r\nD", V{"A", "B", "C", "D"}},
        // Vertical tab and form feed are trimmed at the ends but do not split words.
        ParseCase{"\vA \vB\f", V{"A", "\vB"}},
        ParseCase{"", V{}},
        ParseCase{" \t\r\n\v\f", V{}},
        // A NUL byte ends the text.
        ParseCase{std::string("AB\0CD", 5), V{"AB"}},
        ParseCase{std::string("\0AB", 3), V{}},
        // The line buffer holds 1023 bytes and starts again when full.
        ParseCase{std::string(1023, 'x'), V{std::string(1023, 'x')}},
        ParseCase{std::string(1023, 'x') + "y", V{"y"}},
        ParseCase{std::string(2046, 'a') + "END now", V{"END", "now"}},
        ParseCase{std::string(1022, 'a') + " B", V{"B"}}));

TEST(DatagramParseLimits, TheFullestLineStillFitsEveryWord) {
  std::string line;
  for (size_t i = 0; i < kDatagramWordLimit; ++i) line += i ? " w" : "w";
  ASSERT_EQ(line.size(), kDatagramTextCapacity);
  DatagramWords w;
  ASSERT_TRUE(datagram_parse(line, w));
  EXPECT_EQ(w.count, kDatagramWordLimit);
  EXPECT_EQ(w.word[kDatagramWordLimit - 1], "w");
}

TEST(DatagramNumbers, UnsignedSequenceWords) {
  struct {
    const char *word;
    uint32_t value;
  } cases[] = {{"0", 0},          {"42", 42},           {"4294967295", 4294967295u},
               {"4294967296", 4294967295u}, {"99999999999999999999", 4294967295u},
               {"12ab", 12},      {"abc", 0},           {"-5", 0},
               {"", 0}};
  for (auto &c : cases) EXPECT_EQ(datagram_number(c.word), c.value) << c.word;
}

TEST(DatagramNumbers, SignedPositions) {
  struct {
    const char *word;
    int32_t value;
  } cases[] = {{"-1", -1},
               {"+7", 7},
               {"15px", 15},
               {"x", 0},
               {"2147483647", 2147483647},
               {"2147483648", 2147483647},
               {"-2147483648", INT32_MIN},
               {"-99999999999", INT32_MIN}};
  for (auto &c : cases) EXPECT_EQ(datagram_integer(c.word), c.value) << c.word;
}

TEST(DatagramName, DecodesEscapesOrKeepsTheRawName) {
  struct {
    const char *raw;
    std::string name;
  } cases[] = {{"Pixel%207", "Pixel 7"},
               {"%41%62c", "Abc"},
               {"%e2%82%AC", "\xe2\x82\xac"},
               {"plain", "plain"},
               {"a+b", "a+b"},
               // A "%" without two hex digits: the name stays as it came.
               {"100%", "100%"},
               {"a%2", "a%2"},
               {"a%zz%20", "a%zz%20"},
               {"%%41", "%%41"},
               // A decoded NUL ends the name.
               {"a%00b", "a"}};
  for (auto &c : cases) EXPECT_EQ(datagram_name_decode(c.raw), c.name) << c.raw;
}

TEST(DatagramForms, PlainPutsTimeAndSequenceAfterTheFirstWord) {
  EXPECT_EQ(datagram_plain_form("AUTH nonce 20121120'T'153000", 1700000000, 0),
            "AUTH 1700000000 0 nonce 20121120'T'153000\n");
  EXPECT_EQ(datagram_plain_form("PING", 5, 7), "PING 5 7\n");
  // An empty session key leaves two spaces before the number.
  EXPECT_EQ(datagram_plain_form("CONFIRM  3", 5, 7), "CONFIRM 5 7  3\n");
  EXPECT_EQ(datagram_plain_form("BYE", 18446744073709551615ull, 4294967295u),
            "BYE 18446744073709551615 4294967295\n");
  std::string longest = datagram_plain_form("SPD " + std::string(2000, 'o'), 1, 2);
  EXPECT_EQ(longest.size(), kDatagramTextCapacity);
  EXPECT_EQ(longest.rfind("SPD 1 2 ooo", 0), 0u);
}

TEST(DatagramForms, SignedCarriesTheDigestOfWhatFollowsItAndTheKey) {
  std::string key(64, 'K');
  std::string text = datagram_signed_form("VIB 100", 1700000000, 9, key);
  EXPECT_EQ(text, digest_hex(key, "1700000000 9 VIB 100") + " 1700000000 9 VIB 100\n");
  // What the desktop signs, a phone checks with the same rule it is checked by.
  DatagramWords w;
  ASSERT_TRUE(datagram_parse(text, w));
  EXPECT_TRUE(datagram_signature_valid(w, key));
  EXPECT_FALSE(datagram_signature_valid(w, std::string(64, 'L')));
}

TEST(DatagramForms, AcknowledgementHasNoLineFeed) {
  EXPECT_EQ(datagram_ack_form(1700000000, 3, 41), "1700000000 3 OK 41");
  EXPECT_EQ(datagram_ack_form(0, 4294967295u, 4294967295u), "0 4294967295 OK 4294967295");
}

std::string upper(std::string text) {
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DatagramSignature, IsCheckedOverTheWordsJoinedBySingleSpaces) {
  const std::string key = "session-key";
  const std::string joined = "17 5 PAD fire pressed";
  const std::string good = digest_hex(key, joined);
  struct {
    std::string line;
    bool valid;
  } cases[] = {
      {good + " " + joined, true},
      {good + "  17\t5 PAD\r\nfire   pressed  ", true},
      {digest_hex(key, "17  5 PAD fire pressed") + " 17  5 PAD fire pressed", false},
      {digest_hex("other", joined) + " " + joined, false},
      {digest_hex("", joined) + " " + joined, false},
      {upper(good) + " " + joined, false},
      {good + " " + joined + " extra", false},
      {good, false},
  };
  for (auto &c : cases) {
    DatagramWords w;
    ASSERT_TRUE(datagram_parse(c.line, w));
    EXPECT_EQ(datagram_signature_valid(w, key), c.valid) << c.line;
  }
  // Without a key the digest is over the words alone.
  DatagramWords w;
  ASSERT_TRUE(datagram_parse(digest_hex("", joined) + " " + joined, w));
  EXPECT_TRUE(datagram_signature_valid(w, ""));
}

}  // namespace
