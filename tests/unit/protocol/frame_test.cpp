/*
 * Checks a framing format in which frame_encode writes a 0xC0 delimiter, a two-byte big-endian
 * length, the payload and a closing 0xC0, with any 0xC0 or 0xDB in the length or payload written
 * as 0xDB 0xDC or 0xDB 0xDD. frame_scan walks a buffer and hands each complete payload to a
 * handler, which can end the scan by returning false. It reports how the buffer ended and the
 * offset of its last delimiter, so a caller can keep an unfinished tail for the next read. Fixed
 * tables pin the edge cases, and a byte-at-a-time reference parser is compared with frame_scan
 * over randomly mutated streams.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutation.h"

namespace {

// Builds a string from byte values, so tables can spell out 0xC0, 0xDB and other bytes above 0x7F
// directly.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

struct Scan {
  FrameScanResult result;
  std::vector<std::string> frames;
};

// The handler always returns true, so every frame in the buffer is collected and the scan runs to
// the buffer's end.
Scan scan(const std::string &buffer) {
  Scan s;
  s.result = frame_scan(buffer, [&](std::string_view p) {
    s.frames.emplace_back(p);
    return true;
  });
  return s;
}

// Encodes into an empty string and fails the test if encoding is refused.
std::string framed(const std::string &payload) {
  std::string out;
  EXPECT_TRUE(frame_encode(payload, out));
  return out;
}

TEST(FrameEncode, EscapesDelimiterAndEscapeBytesInLengthAndPayload) {
  std::string payload = bytes({'a', 0xC0, 'b', 0xDB});
  // The length 0x0004 needs no escaping; 0xC0 becomes 0xDB 0xDC and 0xDB becomes 0xDB 0xDD.
  EXPECT_EQ(framed(payload), bytes({0xC0, 0x00, 0x04, 'a', 0xDB, 0xDC, 'b', 0xDB, 0xDD, 0xC0}));
  // A length whose low byte is 0xC0 is escaped too.
  std::string big(0xC0, 'x');
  std::string f = framed(big);
  EXPECT_EQ(f.substr(0, 4), bytes({0xC0, 0x00, 0xDB, 0xDC}));
}

TEST(FrameEncode, APlainPayloadIsAppendedWholeAfterWhatTheOutputHolds) {
  // frame_encode appends to what out already holds instead of clearing it.
  std::string out = "keep";
  EXPECT_TRUE(frame_encode("abc", out));
  EXPECT_EQ(out, "keep" + bytes({0xC0, 0x00, 0x03, 'a', 'b', 'c', 0xC0}));
  out.clear();
  EXPECT_TRUE(frame_encode("", out));
  // An empty payload still gets a header and closing delimiter: four bytes in all.
  EXPECT_EQ(out, bytes({0xC0, 0x00, 0x00, 0xC0}));
  // One special byte anywhere takes the escaping route, at the end too.
  out.clear();
  EXPECT_TRUE(frame_encode(std::string("ab") + static_cast<char>(0xDB), out));
  EXPECT_EQ(out, bytes({0xC0, 0x00, 0x03, 'a', 'b', 0xDB, 0xDD, 0xC0}));
}

TEST(FrameEncode, RefusesFramesBeyondTheFrameBuffer) {
  std::string out = "keep";
  EXPECT_FALSE(frame_encode(std::string(kFrameBufferSize, 'x'), out));
  // A refused frame leaves the output exactly as it was.
  EXPECT_EQ(out, "keep");
  // Escaping counts: 8000 delimiter bytes need 16000 bytes plus the header.
  EXPECT_FALSE(frame_encode(std::string(8200, static_cast<char>(0xC0)), out));
  // 8200 delimiter bytes would escape to 16400 bytes and are refused; 8000 escape to 16000 and
  // fit.
  EXPECT_TRUE(frame_encode(std::string(8000, static_cast<char>(0xC0)), out));
}

TEST(FrameScan, RoundTripsWhatTheEncoderWrites) {
  std::string payload;
  // Every byte value 0 to 255 must survive the round trip, the special ones included.
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  Scan s = scan(framed(payload) + framed("{}"));
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0], payload);
  EXPECT_EQ(s.frames[1], "{}");
  EXPECT_EQ(s.result.end, FrameScanEnd::Complete);
}

struct ScanCase {
  const char *name;
  std::string buffer;
  std::vector<std::string> frames;
  FrameScanEnd end;
};

class FrameScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FrameScanTable, Matches) {
  const ScanCase &c = GetParam();
  Scan s = scan(c.buffer);
  EXPECT_EQ(s.frames, c.frames);
  EXPECT_EQ(s.result.end, c.end);
}

// In "between", the 0xC0 that closes "world" is read as an opening delimiter, which is why that
// case ends Partial. A length of 0x2001 (8193) fails as soon as its low byte is read, while 0x2000
// (8192) is still accepted and only waits for more bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameScanTable,
    ::testing::Values(
        // Bytes between a closing delimiter and the next opening one are ignored, so
        // a frame without its own opening delimiter is lost.
        ScanCase{"between", bytes({0xC0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0xC0, 0, 5, 'w', 'o', 'r', 'l', 'd', 0xC0}),
                 {"hello"}, FrameScanEnd::Partial},
        // Doubled delimiters between frames are skipped.
        ScanCase{"doubled", bytes({0xC0, 0, 1, 'a', 0xC0, 0xC0, 0, 1, 'b', 0xC0}), {"a", "b"},
                 FrameScanEnd::Complete},
        ScanCase{"leading delimiters", bytes({0xC0, 0xC0, 0xC0, 0, 1, 'z', 0xC0}), {"z"},
                 FrameScanEnd::Complete},
        // A closing delimiter before the declared length drops the frame quietly.
        ScanCase{"short", bytes({0xC0, 0, 4, 'a', 'b', 0xC0, 0xC0, 0, 1, 'c', 0xC0}), {"c"},
                 FrameScanEnd::Complete},
        // A payload byte past the declared length is a violation.
        ScanCase{"long", bytes({0xC0, 0, 1, 'a', 'b', 0xC0}), {}, FrameScanEnd::Failed},
        ScanCase{"length 0x2001", bytes({0xC0, 0x20, 0x01, 'a'}), {}, FrameScanEnd::Failed},
        ScanCase{"length 0x2000", bytes({0xC0, 0x20, 0x00, 'a'}), {}, FrameScanEnd::Partial},
        // An empty frame carries nothing; the parser is between frames again.
        ScanCase{"zero length", bytes({0xC0, 0, 0, 0xC0, 0, 1, 'q', 0xC0}), {"q"},
                 FrameScanEnd::Complete},
        ScanCase{"escaped payload", bytes({0xC0, 0, 2, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}),
                 {bytes({0xC0, 0xDB})}, FrameScanEnd::Complete},
        ScanCase{"ends inside", bytes({0xC0, 0, 9, 'p', 'a'}), {}, FrameScanEnd::Partial},
        ScanCase{"garbage only", "xyz", {}, FrameScanEnd::Complete}),
    [](const auto &info) {
      // The case name becomes the test-name suffix, so every character that is not alphanumeric
      // becomes an underscore, as googletest allows only those in names.
      std::string n = info.param.name;
      for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(FrameScan, ReportsTheLastDelimiterSoAnUnfinishedFrameIsKept) {
  std::string first = framed("{\"a\":1}");
  std::string buffer = first + bytes({0xC0, 0x00});
  Scan s = scan(buffer);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.result.end, FrameScanEnd::Partial);
  // last_delimiter is the offset of the opening 0xC0 of the cut frame, which is where the kept
  // tail must start.
  EXPECT_EQ(s.result.last_delimiter, first.size());
  // Completing the kept tail yields the second frame on the next scan.
  std::string rest = buffer.substr(s.result.last_delimiter) + bytes({0x02, '{', '}', 0xC0});
  Scan again = scan(rest);
  ASSERT_EQ(again.frames.size(), 1u);
  EXPECT_EQ(again.frames[0], "{}");
}

TEST(FrameScan, StopsWhenTheHandlerSaysSo) {
  int calls = 0;
  // Returning false after the first frame means the second is never delivered, and the end is
  // Stopped.
  FrameScanResult r = frame_scan(framed("a") + framed("b"), [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.end, FrameScanEnd::Stopped);
}

// The four-state parser one byte at a time, as phones describe it: the scanner's
// runs and in-place payloads must give the same frames, end and last delimiter.
Scan scan_bytewise(std::string_view buffer, size_t stop_after) {
  // States: 0 between frames, 1 waiting for the high length byte, 2 waiting for the low byte, 3
  // reading payload; stop_after is the frame count at which it reports Stopped, matching what the
  // test handler does.
  Scan s;
  int state = 0;
  size_t high = 0, remaining = 0;
  std::string payload;
  bool escaped = false;
  for (size_t i = 0; i < buffer.size(); ++i) {
    auto b = static_cast<uint8_t>(buffer[i]);
    // A delimiter ends any pending escape and is always recorded, and in states 1 and 2 it changes
    // nothing else. In state 3 it closes the frame, which is kept only if the declared length was
    // fully read; a short frame is dropped quietly.
    if (b == kFrameDelimiter) {
      s.result.last_delimiter = i;
      escaped = false;
      if (state == 0) {
        state = 1;
      } else if (state == 3) {
        state = 0;
        if (remaining == 0) {
          s.frames.push_back(payload);
          if (s.frames.size() == stop_after) {
            s.result.end = FrameScanEnd::Stopped;
            return s;
          }
        }
        payload.clear();
      }
      continue;
    }
    // An escape byte is only a prefix. An escape followed by a byte other than 0xDC or 0xDD passes
    // that byte through unchanged.
    if (b == kFrameEscape && !escaped) {
      escaped = true;
      continue;
    }
    uint8_t decoded = b;
    if (escaped && b == kFrameEscapedDelimiter) decoded = kFrameDelimiter;
    if (escaped && b == kFrameEscapedEscape) decoded = kFrameEscape;
    escaped = false;
    if (state == 1) {
      high = decoded;
      state = 2;
    } else if (state == 2) {
      // The length is big-endian and is checked before any payload byte is read, so 0x20 0x01
      // gives 8193 and fails at once.
      size_t length = high * 256 + decoded;
      if (length > kMaxPayload) {
        s.result.end = FrameScanEnd::Failed;
        return s;
      }
      // An empty frame goes straight back to state 0, so the 0xC0 that follows it is taken as the
      // next opening delimiter and nothing is delivered.
      state = length == 0 ? 0 : 3;
      remaining = length;
      payload.clear();
    } else if (state == 3) {
      // A payload byte after the declared length is used up is the "long" violation.
      if (remaining == 0) {
        s.result.end = FrameScanEnd::Failed;
        return s;
      }
      payload.push_back(static_cast<char>(decoded));
      --remaining;
    }
  }
  // Bytes outside any frame leave state 0 alone, so a buffer of garbage alone still ends Complete.
  s.result.end = state == 0 ? FrameScanEnd::Complete : FrameScanEnd::Partial;
  return s;
}

// Each round frames one to three random payloads of the special bytes and letters, mostly under 12
// bytes but one in three up to 299. It then applies zero to three mutations, and in about a
// quarter of rounds stops after the first frame.
TEST(FrameScan, AgreesWithTheBytewiseParserOnMutatedStreams) {
  const char alphabet[] = {'a', 'b', '{', '"', '\0', '\x01', '\x02', '\xC0', '\xDB', '\xDC', '\xDD'};
  const std::string_view letters(alphabet, sizeof alphabet);
  TestRandom random(4242);
  size_t frames_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string buffer;
    for (int f = 1 + static_cast<int>(random.next() % 3); f > 0; --f) {
      std::string payload;
      size_t length = random.next() % 3 == 0 ? random.next() % 300 : random.next() % 12;
      for (size_t k = 0; k < length; ++k) payload.push_back(letters[random.next() % letters.size()]);
      buffer += framed(payload);
    }
    for (int e = static_cast<int>(random.next() % 4); e > 0; --e)
      test_mutate(buffer, letters, random, TestEdits::BytesAndCut);
    // SIZE_MAX is never reached, so in the other rounds the handler never stops the scan.
    size_t stop_after = random.next() % 4 == 0 ? 1 : SIZE_MAX;
    Scan expected = scan_bytewise(buffer, stop_after);
    Scan got;
    got.result = frame_scan(buffer, [&](std::string_view p) {
      got.frames.emplace_back(p);
      return got.frames.size() != stop_after;
    });
    // ASSERT ends the test at the first disagreeing round, which the message names.
    ASSERT_EQ(got.frames, expected.frames) << "round " << round;
    ASSERT_EQ(got.result.end, expected.result.end) << "round " << round;
    ASSERT_EQ(got.result.last_delimiter, expected.result.last_delimiter) << "round " << round;
    frames_seen += got.frames.size();
  }
  // Most streams keep some whole frames, plain and escaped alike.
  EXPECT_GT(frames_seen, 10000u);
}

}  // namespace
