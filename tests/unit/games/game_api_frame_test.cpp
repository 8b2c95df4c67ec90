// Framing of game input: bytes in, messages out, no sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/game_api.h"

namespace {

using namespace std::string_literals;

// What one read produced: the messages in order and how the read ended.
struct ReadResult {
  std::vector<std::string> messages;
  ConsumerFrameKind last = ConsumerFrameKind::end;
};

ReadResult feed(std::string &pending, std::string_view bytes) {
  ReadResult r;
  ConsumerSplitter splitter(pending, bytes);
  for (;;) {
    ConsumerFrame f = splitter.next();
    if (f.kind != ConsumerFrameKind::message) {
      r.last = f.kind;
      // Once finished, the splitter keeps saying so.
      EXPECT_EQ(splitter.next().kind, ConsumerFrameKind::end);
      return r;
    }
    r.messages.emplace_back(f.message);
  }
}

const std::string kPolicy = "<policy-file-request/>"s + '\0';

struct SplitCase {
  const char *name;
  std::vector<std::string> reads;
  std::vector<std::string> messages;  // across all reads
  ConsumerFrameKind last;             // how the final read ended
  std::string pending_after;
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, MessagesInOrder) {
  const SplitCase &c = GetParam();
  std::string pending;
  std::vector<std::string> all;
  ConsumerFrameKind last = ConsumerFrameKind::end;
  for (const auto &read : c.reads) {
    ReadResult r = feed(pending, read);
    all.insert(all.end(), r.messages.begin(), r.messages.end());
    last = r.last;
  }
  EXPECT_EQ(all, c.messages);
  EXPECT_EQ(last, c.last);
  EXPECT_EQ(pending, c.pending_after);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SplitTable,
    ::testing::Values(
        SplitCase{"one", {"{\"op\":\"info\"}"s + '\0'}, {"{\"op\":\"info\"}"},
                  ConsumerFrameKind::end, ""},
        SplitCase{"two_in_one_read", {"{\"a\":1}"s + '\0' + "{\"b\":2}" + '\0'},
                  {"{\"a\":1}", "{\"b\":2}"}, ConsumerFrameKind::end, ""},
        SplitCase{"three_and_a_tail", {"A"s + '\0' + "BB" + '\0' + "CCC" + '\0' + "DD"},
                  {"A", "BB", "CCC"}, ConsumerFrameKind::end, "DD"},
        SplitCase{"split_over_reads", {"{\"op\"", ":\"in", "fo\"}"s + '\0'},
                  {"{\"op\":\"info\"}"}, ConsumerFrameKind::end, ""},
        SplitCase{"tail_completed_then_more",
                  {"{\"a\":1}"s + '\0' + "{\"b\"", ":2}"s + '\0' + "{\"c\":3}" + '\0'},
                  {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, ConsumerFrameKind::end, ""},
        SplitCase{"lone_nul_is_an_empty_message", {"\0"s}, {""}, ConsumerFrameKind::end, ""},
        SplitCase{"consecutive_nuls", {"x\0\0y\0"s}, {"x", "", "y"}, ConsumerFrameKind::end,
                  ""},
        SplitCase{"no_nul_yet", {"{\"op\":"}, {}, ConsumerFrameKind::end, "{\"op\":"},
        SplitCase{"empty_read_changes_nothing", {"ab", ""}, {}, ConsumerFrameKind::end, "ab"},
        // Followed by more bytes in the same read it is ordinary input.
        SplitCase{"policy_then_more", {kPolicy + "{}" + '\0'},
                  {"<policy-file-request/>", "{}"}, ConsumerFrameKind::end, ""},
        SplitCase{"policy_with_tail", {kPolicy + "x"}, {"<policy-file-request/>"},
                  ConsumerFrameKind::end, "x"},
        // 23 bytes ending in NUL that are not the request: an ordinary message.
        SplitCase{"same_length_not_policy", {"<policy-file-request/X"s + '\0'},
                  {"<policy-file-request/X"}, ConsumerFrameKind::end, ""},
        SplitCase{"policy_without_nul", {"<policy-file-request/>"}, {}, ConsumerFrameKind::end,
                  "<policy-file-request/>"},
        SplitCase{"policy_alone", {kPolicy}, {}, ConsumerFrameKind::policy, ""},
        // The whole buffer counts, also when it came in two reads.
        SplitCase{"policy_over_two_reads", {"<policy-file", "-request/>"s + '\0'}, {},
                  ConsumerFrameKind::policy, ""},
        // After a handled message the buffer is empty again, so a later read holding
        // just the request is the request.
        SplitCase{"policy_after_a_message", {"{}"s + '\0', kPolicy}, {"{}"},
                  ConsumerFrameKind::policy, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConsumerSplitter, LargestMessageFitsExactly) {
  // 32767 characters and the NUL fill the buffer: accepted, in one read or in pieces.
  std::string body(kConsumerBufferCapacity - 1, 'a');
  for (size_t piece : {body.size() + 1, size_t{1000}, size_t{1}}) {
    std::string wire = body + '\0';
    std::string pending;
    std::vector<std::string> got;
    ConsumerFrameKind last = ConsumerFrameKind::end;
    for (size_t at = 0; at < wire.size(); at += piece) {
      ReadResult r = feed(pending, std::string_view(wire).substr(at, piece));
      got.insert(got.end(), r.messages.begin(), r.messages.end());
      last = r.last;
    }
    ASSERT_EQ(got.size(), 1u) << piece;
    EXPECT_EQ(got[0].size(), body.size());
    EXPECT_EQ(last, ConsumerFrameKind::end);
  }
}

TEST(ConsumerSplitter, OverflowPastTheBuffer) {
  struct Case {
    const char *name;
    std::vector<std::string> reads;
    size_t messages_before;  // handled before the overflow
  };
  const std::string full(kConsumerBufferCapacity, 'b');  // no room left for the NUL
  const std::vector<Case> cases = {
      {"message_one_too_long", {full + '\0'}, 0},
      {"unterminated_then_one_byte", {full, "c"}, 0},
      {"unterminated_over_in_one_read", {full + "c"}, 0},
      {"tail_over_after_good_message", {"{}"s + '\0' + full + "c"}, 1},
      {"pending_plus_read", {std::string(20000, 'x'), std::string(12769, 'y')}, 0},
  };
  for (const auto &c : cases) {
    std::string pending;
    size_t handled = 0;
    ConsumerFrameKind last = ConsumerFrameKind::end;
    for (const auto &read : c.reads) {
      ReadResult r = feed(pending, read);
      handled += r.messages.size();
      last = r.last;
    }
    EXPECT_EQ(last, ConsumerFrameKind::overflow) << c.name;
    EXPECT_EQ(handled, c.messages_before) << c.name;
    EXPECT_TRUE(pending.empty()) << c.name;
  }
  // A full unterminated buffer is not yet an overflow: the next byte may be its NUL.
  std::string pending;
  EXPECT_EQ(feed(pending, full).last, ConsumerFrameKind::end);
  EXPECT_EQ(pending.size(), kConsumerBufferCapacity);
  ReadResult r = feed(pending, "\0"s);
  EXPECT_EQ(r.last, ConsumerFrameKind::overflow);
}

TEST(ConsumerSplitter, MessageViewsSurviveUntilNext) {
  // A message completed from pending bytes is handed out from pending itself; it must
  // stay intact while the caller handles it, and pending must be clear afterwards.
  std::string pending = "{\"a\":";
  std::string read = "1}"s + '\0' + "{\"b\":2}" + '\0';
  ConsumerSplitter splitter(pending, read);
  ConsumerFrame first = splitter.next();
  ASSERT_EQ(first.kind, ConsumerFrameKind::message);
  EXPECT_EQ(first.message, "{\"a\":1}");
  ConsumerFrame second = splitter.next();
  ASSERT_EQ(second.kind, ConsumerFrameKind::message);
  EXPECT_EQ(second.message, "{\"b\":2}");
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(splitter.next().kind, ConsumerFrameKind::end);
}

TEST(PolicyAnswer, ExactText) {
  EXPECT_EQ(kPolicyAnswer.substr(0, 21), "<?xml version=\"1.0\"?>");
  std::string_view doctype = kPolicyAnswer.substr(21, 93);
  EXPECT_TRUE(doctype.starts_with("<!DOCTYPE cross-domain-policy SYSTEM \""));
  EXPECT_TRUE(doctype.ends_with("\">"));
  EXPECT_EQ(doctype.size() - 38 - 2, 53u);
  EXPECT_EQ(kPolicyAnswer.substr(114),
            "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"30003\" />"
            "</cross-domain-policy>");
  EXPECT_EQ(kPolicyAnswer.find('\n'), std::string_view::npos);
}

}  // namespace
