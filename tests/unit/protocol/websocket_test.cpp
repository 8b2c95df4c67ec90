/*
 * Tests the WebSocket layer. WsReader is a resumable frame reader: it takes client bytes in any
 * split, unmasks them, joins fragments up to a size limit, and checks UTF-8 in text messages and
 * close reasons. It reports each event through a callback and stops at the first WsError. The file
 * also tests the unmasked server-frame and close-payload encoders, the handshake key helpers and
 * the incremental Utf8Check. Most reader cases come from one table, which is replayed at several
 * read sizes so that no event or error may depend on where a read ends.
 */
#include "protocol/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// This masking key is fixed so that masked frames are reproducible; raw() uses the same key.
constexpr uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
// Each reader gets this limit on message size; it applies to the joined message and not to each
// frame.
constexpr size_t kLimit = 64;

// Builds a byte string from integer values, which makes zero bytes and bytes above 0x7F easy to
// write.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Builds a frame the way a client sends it, masked with kMask; passing fin as false makes a
// fragment that does not end its message.
std::string masked(WsOpcode opcode, std::string_view payload, bool fin = true) {
  std::string out;
  ws_frame_encode_masked(opcode, payload, kMask, fin, out);
  return out;
}

// A frame as a client might write it, with any first byte and mask bit.
std::string raw(uint8_t first, std::string_view payload, bool mask = true) {
  std::string out;
  out.push_back(static_cast<char>(first));
  // The second byte holds the mask bit and a 7-bit length, so raw only fits payloads of at most
  // 125 bytes.
  out.push_back(static_cast<char>((mask ? 0x80 : 0) | payload.size()));
  if (!mask) return out + std::string(payload);
  out.append(reinterpret_cast<const char *>(kMask), 4);
  // Each byte is XORed with mask byte i % 4; for example, payload byte 1 uses 0xFA.
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return out;
}

// Holds the first error, or None, together with every event reported before that error.
struct Read {
  WsError error = WsError::None;
  std::vector<std::string> events;  // "kind:payload"
};

// A Piece is a fragment that does not finish its message, so it carries no text; the joined
// payload arrives with the Message event that ends it.
std::string describe(const WsEvent &e) {
  switch (e.kind) {
    case WsEventKind::Piece: return "piece";
    case WsEventKind::Message: return std::string(e.binary ? "binary:" : "text:") + std::string(e.payload);
    case WsEventKind::Ping: return "ping:" + std::string(e.payload);
    case WsEventKind::Pong: return "pong:" + std::string(e.payload);
    case WsEventKind::Close: return "close:" + std::to_string(e.close_code) + ":" + std::string(e.payload);
  }
  return "?";
}

// Reads input in pieces of at most step bytes.
Read read(const std::string &input, size_t step = SIZE_MAX) {
  WsReader reader(kLimit);
  Read r;
  // The loop stops feeding after the first error. With step as SIZE_MAX the whole input goes in at
  // once, and the next value of at is SIZE_MAX, which ends the loop.
  for (size_t at = 0; at < input.size() && r.error == WsError::None; at += step) {
    r.error = reader.feed(std::string_view(input).substr(at, step), [&](const WsEvent &e) {
      r.events.push_back(describe(e));
      // Returning true lets the reader go on to the next event in the same feed.
      return true;
    });
  }
  return r;
}

struct Case {
  const char *name;
  std::string input;
  WsError error;
  std::vector<std::string> events;
};

std::vector<Case> cases() {
  // 0xFF sets the mask bit with length code 127, so an 8-byte length follows whose first byte 0x80
  // sets the top bit; the four zero bytes after it are the mask.
  std::string long_length = bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}) + std::string(4, '\0');
  // Events seen before a fault are still expected, as the "piece" entries show. Close code bytes
  // 0x03 0xE8 read as 1000, and a close with no body reports code 0. In "ping of 126 bytes", 0xFE
  // is the mask bit with length code 126, which is followed by a 16-bit length. A first byte of
  // 0x09 is a ping without FIN. The UTF-8 check carries across fragments, and a text that ends
  // inside a character fails only when its message ends.
  return {
      {"one text message", masked(WsOpcode::Text, "hello"), WsError::None, {"text:hello"}},
      {"empty text message", masked(WsOpcode::Text, ""), WsError::None, {"text:"}},
      {"binary message", masked(WsOpcode::Binary, bytes({0, 0xFF})), WsError::None,
       {"binary:" + bytes({0, 0xFF})}},
      {"fragments with a ping between",
       masked(WsOpcode::Text, "he", false) + masked(WsOpcode::Ping, "p") +
           masked(WsOpcode::Continuation, "", false) + masked(WsOpcode::Continuation, "llo"),
       WsError::None, {"piece", "ping:p", "piece", "text:hello"}},
      {"a character split between fragments",
       masked(WsOpcode::Text, "\xC3", false) + masked(WsOpcode::Continuation, "\xA9"), WsError::None,
       {"piece", "text:\xC3\xA9"}},
      {"pong", masked(WsOpcode::Pong, "x"), WsError::None, {"pong:x"}},
      {"close with code and reason", masked(WsOpcode::Close, bytes({0x03, 0xE8}) + "bye"), WsError::None,
       {"close:1000:bye"}},
      {"close without a body", masked(WsOpcode::Close, ""), WsError::None, {"close:0:"}},
      {"16-bit length", masked(WsOpcode::Text, std::string(kLimit, 'a')), WsError::None,
       {"text:" + std::string(kLimit, 'a')}},
      {"unmasked text", raw(0x81, "hi", false), WsError::Unmasked, {}},
      {"unmasked ping", raw(0x89, "p", false), WsError::Unmasked, {}},
      {"unmasked pong", raw(0x8A, "p", false), WsError::Unmasked, {}},
      {"unmasked close", raw(0x88, "", false), WsError::Unmasked, {}},
      {"unmasked continuation", masked(WsOpcode::Text, "a", false) + raw(0x80, "b", false), WsError::Unmasked,
       {"piece"}},
      {"RSV1", raw(0xC1, "hi"), WsError::ReservedBits, {}},
      {"RSV2", raw(0xA1, "hi"), WsError::ReservedBits, {}},
      {"RSV3", raw(0x91, "hi"), WsError::ReservedBits, {}},
      {"opcode 3", raw(0x83, ""), WsError::BadOpcode, {}},
      {"opcode 0xB", raw(0x8B, ""), WsError::BadOpcode, {}},
      {"fragmented ping", raw(0x09, "p"), WsError::ControlFragmented, {}},
      {"ping of 126 bytes", bytes({0x89, 0xFE, 0, 126}) + std::string(4, '\0') + std::string(126, 'p'),
       WsError::ControlTooLong, {}},
      {"64-bit length with its top bit", long_length, WsError::LengthTooLong, {}},
      {"message past the limit", masked(WsOpcode::Text, std::string(kLimit + 1, 'a')), WsError::TooBig, {}},
      {"fragments past the limit",
       masked(WsOpcode::Text, std::string(kLimit, 'a'), false) + masked(WsOpcode::Continuation, "b"),
       WsError::TooBig, {"piece"}},
      {"continuation without a start", masked(WsOpcode::Continuation, "x"), WsError::UnexpectedContinuation, {}},
      {"continuation after a whole message",
       masked(WsOpcode::Text, "a") + masked(WsOpcode::Continuation, "x"), WsError::UnexpectedContinuation,
       {"text:a"}},
      {"new message inside a fragmented one",
       masked(WsOpcode::Text, "a", false) + masked(WsOpcode::Text, "b"), WsError::UnfinishedMessage, {"piece"}},
      {"invalid UTF-8 byte", masked(WsOpcode::Text, "a\xFF"), WsError::InvalidUtf8, {}},
      {"overlong form", masked(WsOpcode::Text, "\xC0\xAF"), WsError::InvalidUtf8, {}},
      {"surrogate", masked(WsOpcode::Text, "\xED\xA0\x80"), WsError::InvalidUtf8, {}},
      {"past U+10FFFF", masked(WsOpcode::Text, "\xF4\x90\x80\x80"), WsError::InvalidUtf8, {}},
      {"text ending inside a character", masked(WsOpcode::Text, "a\xE2\x82"), WsError::InvalidUtf8, {}},
      {"invalid UTF-8 in binary is fine", masked(WsOpcode::Binary, "\xFF"), WsError::None, {"binary:\xFF"}},
      {"close of one byte", masked(WsOpcode::Close, "x"), WsError::BadClose, {}},
      {"close with code 1005", masked(WsOpcode::Close, bytes({0x03, 0xED})), WsError::BadClose, {}},
      {"close with code 999", masked(WsOpcode::Close, bytes({0x03, 0xE7})), WsError::BadClose, {}},
      {"close with invalid UTF-8 reason", masked(WsOpcode::Close, bytes({0x03, 0xE8, 0xFF})),
       WsError::InvalidUtf8, {}},
  };
}

TEST(WsReader, GoodAndBadFramesGiveTheSameEventsAndFaultWhereverTheReadsSplit) {
  for (const Case &c : cases()) {
    // Read sizes of 1, 2, 3 and 7 split headers, masks and payloads at many different points;
    // SIZE_MAX feeds each input whole.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, SIZE_MAX}) {
      Read r = read(c.input, step);
      EXPECT_EQ(r.error, c.error) << c.name << ", reads of " << step << ": " << ws_error_name(r.error);
      EXPECT_EQ(r.events, c.events) << c.name << ", reads of " << step;
    }
  }
}

// The six events are text, ping, piece, pong, the joined text "abcé" and close; a control frame
// between fragments must not break the join.
TEST(WsReader, EverySplitPointOfAStreamGivesTheSameEvents) {
  std::string stream = masked(WsOpcode::Text, "{\"op\":\"HELLO\"}") + masked(WsOpcode::Ping, "here") +
                       masked(WsOpcode::Text, "ab", false) + masked(WsOpcode::Pong, "") +
                       masked(WsOpcode::Continuation, "c\xC3\xA9") + masked(WsOpcode::Close, bytes({0x03, 0xE8}));
  Read whole = read(stream);
  ASSERT_EQ(whole.error, WsError::None);
  ASSERT_EQ(whole.events.size(), 6u);
  // Each cut leaves both feeds non-empty, so every boundary inside a header, mask or payload is
  // tried.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    WsReader reader(kLimit);
    Read r;
    auto on = [&](const WsEvent &e) {
      r.events.push_back(describe(e));
      return true;
    };
    EXPECT_EQ(reader.feed(std::string_view(stream).substr(0, cut), on), WsError::None) << cut;
    EXPECT_EQ(reader.feed(std::string_view(stream).substr(cut), on), WsError::None) << cut;
    EXPECT_EQ(r.events, whole.events) << "cut at " << cut;
  }
}

// 0x81 and then 0x7E: the mask bit is clear, so the reader fails at the second byte, before any
// length bytes or payload arrive.
TEST(WsReader, UnmaskedFrameFailsAtItsSecondByteBeforeAnyPayload) {
  WsReader reader(kLimit);
  int events = 0;
  auto on = [&](const WsEvent &) { return ++events, true; };
  EXPECT_EQ(reader.feed(bytes({0x81}), on), WsError::None);
  EXPECT_EQ(reader.feed(bytes({0x7E}), on), WsError::Unmasked);
  // Spent: nothing more is taken.
  EXPECT_EQ(reader.feed(masked(WsOpcode::Text, "a"), on), WsError::Unmasked);
  // No event is ever reported, even for the masked frame fed after the error.
  EXPECT_EQ(events, 0);
}

// The 64-bit length here is 0x7FFFFFFF, far above kLimit. It is refused from the header alone,
// before any mask or payload arrives, and the reader holds nothing toward it.
TEST(WsReader, OversizedMessageIsRefusedFromItsHeaderWithoutHoldingItsBytes) {
  WsReader reader(kLimit);
  std::string header = bytes({0x81, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(reader.feed(header, [](const WsEvent &) { return true; }), WsError::TooBig);
  EXPECT_EQ(reader.held(), 0u);
}

// A callback returning false stops the feed without an error, and the second frame in the same
// input is never reported.
TEST(WsReader, StoppingInTheCallbackLeavesTheRestUnread) {
  WsReader reader(kLimit);
  std::vector<std::string> seen;
  std::string two = masked(WsOpcode::Text, "a") + masked(WsOpcode::Text, "b");
  EXPECT_EQ(reader.feed(two, [&](const WsEvent &e) {
    seen.push_back(describe(e));
    return false;
  }), WsError::None);
  EXPECT_EQ(seen, std::vector<std::string>{"text:a"});
}

// held() counts the bytes of the message still being joined: 3 after "abc", and 0 once the
// continuation finishes and delivers the message.
TEST(WsReader, HeldCountsTheUnfinishedMessage) {
  WsReader reader(kLimit);
  auto on = [](const WsEvent &) { return true; };
  reader.feed(masked(WsOpcode::Text, "abc", false), on);
  EXPECT_EQ(reader.held(), 3u);
  reader.feed(masked(WsOpcode::Continuation, "d"), on);
  EXPECT_EQ(reader.held(), 0u);
}

// Server frames never set the mask bit. Lengths of 126 and above use code 126 with a 16-bit
// length, and 70000 (0x11170) needs code 127 with an 8-byte length ending 0x01 0x11 0x70.
TEST(WsFrameEncode, ServerFramesAreUnmaskedWithTheShortestLength) {
  std::string out;
  ASSERT_TRUE(ws_frame_encode(WsOpcode::Text, "hi", out));
  EXPECT_EQ(out, bytes({0x81, 0x02, 'h', 'i'}));
  out.clear();
  ASSERT_TRUE(ws_frame_encode(WsOpcode::Text, std::string(126, 'x'), out));
  EXPECT_EQ(out.substr(0, 4), bytes({0x81, 126, 0, 126}));
  EXPECT_EQ(out.size(), 4u + 126);
  out.clear();
  ASSERT_TRUE(ws_frame_encode(WsOpcode::Binary, std::string(70000, 'x'), out));
  EXPECT_EQ(out.substr(0, 10), bytes({0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
  out.clear();
  ASSERT_TRUE(ws_frame_encode(WsOpcode::Ping, "here", out));
  EXPECT_EQ(out, bytes({0x89, 0x04, 'h', 'e', 'r', 'e'}));
  // A pong of 126 bytes is over the control-frame limit, so encoding fails and out keeps only the
  // 6 bytes of the earlier ping, with nothing appended.
  EXPECT_FALSE(ws_frame_encode(WsOpcode::Pong, std::string(126, 'p'), out));
  EXPECT_EQ(out.size(), 6u);
}

TEST(WsFrameEncode, ClosePayloadCarriesTheCodeAndACutReason) {
  // 0x03 0xEA is close code 1002.
  EXPECT_EQ(ws_close_payload(WsCloseCode::ProtocolError), bytes({0x03, 0xEA}));
  // A 200-byte reason is cut so that the code plus the reason exactly fill kWsControlMax bytes.
  EXPECT_EQ(ws_close_payload(WsCloseCode::Normal, std::string(200, 'r')).size(), kWsControlMax);
}

TEST(WsHandshake, AcceptKeyIsTheOneOfRfc6455) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The bad keys are: empty, no padding, one '=', nonzero bits in the padding ('R'), a character
// outside base64, an extra character, and a string that decodes to 17 bytes.
TEST(WsHandshake, KeyMustBeSixteenBytesInBase64) {
  EXPECT_TRUE(ws_key_valid("dGhlIHNhbXBsZSBub25jZQ=="));
  for (std::string_view bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZR==",
                               "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQ==x", "dGhlIHNhbXBsZSBub25jZSE="})
    EXPECT_FALSE(ws_key_valid(bad)) << bad;
}

TEST(Utf8Check, AcceptsEveryFormAndRefusesTheRest) {
  // The good strings are the lowest and highest 2-byte forms, the lowest 3-byte form, the last
  // code point before the surrogates, the highest 3-byte form, the lowest 4-byte form and
  // U+10FFFF.
  for (std::string_view good : {"", "a", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",
                                "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    Utf8Check check;
    EXPECT_TRUE(check.feed(good) && check.complete()) << good;
  }
  // The bad strings are a lone continuation byte, overlong 2-, 3- and 4-byte forms, a surrogate, a
  // code point past U+10FFFF, lead byte F5, and a lead byte followed by a non-continuation byte.
  for (std::string_view bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC2\x41"}) {
    Utf8Check check;
    EXPECT_FALSE(check.feed(bad)) << bad;
  }
  // A valid prefix passes feed, but complete() stays false while a character is still open, so
  // callers must check both.
  Utf8Check partial;
  EXPECT_TRUE(partial.feed("\xF0\x90"));
  EXPECT_FALSE(partial.complete());
}

}  // namespace
