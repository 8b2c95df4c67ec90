/*
 * Implements RFC 6455 framing for a server. ws_accept_key and ws_key_valid serve the opening
 * handshake, ws_frame_encode writes unmasked frames, and ws_frame_encode_masked writes masked
 * ones. WsReader takes bytes split anywhere: feed gathers the header a byte at a time,
 * check_header judges each part as it arrives, and payload bytes are unmasked into control_ or
 * message_. finish_frame then reports each control frame, piece or whole message to the callback.
 * Text is checked by Utf8Check as it streams, and once error_ is set, later feed calls return it
 * without reading.
 */
#include "protocol/websocket.h"

// SHA1() is deprecated in OpenSSL 3 like the other low-level digests; see helpers.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr size_t kMaskSize = 4;
// A key is 16 random bytes, in base64 24 characters ending in "==".
constexpr size_t kKeyBytes = 16;
constexpr size_t kKeyText = 24;

// RFC 6455 puts the control opcodes at 0x8 and above, so bit 3 alone marks them.
bool is_control(uint8_t opcode) { return opcode & 0x8; }

bool opcode_known(uint8_t opcode) {
  // Any 4-bit value is cast and switched on; values with no case fall through to false.
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::Continuation:
    case WsOpcode::Text:
    case WsOpcode::Binary:
    case WsOpcode::Close:
    case WsOpcode::Ping:
    case WsOpcode::Pong:
      return true;
  }
  return false;
}

// Codes a peer may put in a close frame: 1004-1006 and 1015 are reserved for what the
// endpoints report locally, and nothing below 3000 is assigned past 1014.
bool close_code_valid(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A 7-bit length of 126 means two bytes of length follow and 127 means eight follow; any other
// value is the length itself.
size_t extended_length_size(uint8_t length7) {
  return length7 == kLength16 ? 2 : length7 == kLength64 ? 8 : 0;
}

void append_header(uint8_t first, bool masked, size_t length, std::string &out) {
  out.push_back(static_cast<char>(first));
  uint8_t mask = masked ? kMaskBit : 0;
  // The shortest form is always used. 125 fits the second byte, 126 to 65535 take 126 and two
  // bytes, and 70000 takes 127 and eight bytes, each big-endian.
  if (length < kLength16) {
    out.push_back(static_cast<char>(mask | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(mask | kLength16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask | kLength64));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t{length} >> shift) & 0xFF));
  }
}

}  // namespace

const char *ws_error_name(WsError error) {
  switch (error) {
    case WsError::None: return "none";
    case WsError::Unmasked: return "unmasked frame";
    case WsError::ReservedBits: return "reserved bits set";
    case WsError::BadOpcode: return "unknown opcode";
    case WsError::ControlFragmented: return "fragmented control frame";
    case WsError::ControlTooLong: return "control frame too long";
    case WsError::LengthTooLong: return "length with its top bit set";
    case WsError::UnexpectedContinuation: return "continuation without a message";
    case WsError::UnfinishedMessage: return "new message inside a fragmented one";
    case WsError::TooBig: return "message too big";
    case WsError::InvalidUtf8: return "invalid UTF-8";
    case WsError::BadClose: return "bad close frame";
  }
  return "?";
}

// Only size and UTF-8 faults get their own close codes; every other fault closes as a protocol
// error.
WsCloseCode ws_error_close_code(WsError error) {
  switch (error) {
    case WsError::TooBig: return WsCloseCode::TooBig;
    case WsError::InvalidUtf8: return WsCloseCode::InvalidData;
    default: return WsCloseCode::ProtocolError;
  }
}

std::string ws_accept_key(std::string_view key) {
  std::string text(key);
  text.append(kWsGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  // 20 digest bytes encode to 4*((20+2)/3) = 28 base64 characters, plus the NUL that
  // EVP_EncodeBlock writes after them; n does not count the NUL.
  char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded), digest, SHA_DIGEST_LENGTH);
  return std::string(encoded, static_cast<size_t>(n));
}

bool ws_key_valid(std::string_view key) {
  // Sixteen bytes make five full groups of three, which give 20 characters; the last byte gives 2
  // more and "==".
  if (key.size() != kKeyText || key.substr(kKeyText - 2) != "==") return false;
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (!std::all_of(key.begin(), key.end() - 2, base64)) return false;
  // The last character before the padding carries 4 bits of the 16th byte; the other
  // two must be zero for the text to be the canonical form of 16 bytes.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t last = kAlphabet.find(key[kKeyText - 3]);
  static_assert(kKeyText == 4 * ((kKeyBytes + 2) / 3));
  // all_of has already proved the character is in the alphabet, so find succeeds. 'A' (index 0)
  // and 'Q' (16) pass, while 'B' (1) fails.
  return (last & 0x0F) == 0;
}

bool ws_frame_encode(WsOpcode opcode, std::string_view payload, std::string &out) {
  // An oversized control frame is refused and nothing is appended; data frames have no limit here.
  if (is_control(static_cast<uint8_t>(opcode)) && payload.size() > kWsControlMax) return false;
  append_header(kFin | static_cast<uint8_t>(opcode), false, payload.size(), out);
  out.append(payload);
  return true;
}

void ws_frame_encode_masked(WsOpcode opcode, std::string_view payload, const uint8_t (&mask)[4], bool fin,
                            std::string &out) {
  append_header((fin ? kFin : 0) | static_cast<uint8_t>(opcode), true, payload.size(), out);
  out.append(reinterpret_cast<const char *>(mask), kMaskSize);
  // Byte i of the payload is XORed with mask[i % 4].
  for (size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ mask[i % kMaskSize]));
}

std::string ws_close_payload(WsCloseCode code, std::string_view reason) {
  std::string out;
  auto value = static_cast<uint16_t>(code);
  // The code goes out big-endian; the reason is cut so that code and reason together fit
  // kWsControlMax.
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
  out.append(reason.substr(0, kWsControlMax - 2));
  return out;
}

// State persists across calls. need_ counts the continuation bytes still due, and low_ and high_
// bound the next one; after one continuation the range returns to 80-BF. E0 sets low_ to A0, so
// the overlong E0 80 80 fails at its second byte, while E0 A0 80 passes.
bool Utf8Check::feed(std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    if (need_ > 0) {
      if (b < low_ || b > high_) return false;
      --need_;
      low_ = 0x80;
      high_ = 0xBF;
      continue;
    }
    if (b < 0x80) continue;
    // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and
    // code points past U+10FFFF (F4).
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b == 0xE0) {
      need_ = 2;
      low_ = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need_ = 2;
    } else if (b == 0xED) {
      need_ = 2;
      high_ = 0x9F;
    } else if (b == 0xF0) {
      need_ = 3;
      low_ = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need_ = 3;
    } else if (b == 0xF4) {
      need_ = 3;
      high_ = 0x8F;
    } else {
      // Lead bytes 80-C1 (stray continuations and the overlong C0 and C1) and F5-FF are refused.
      return false;
    }
  }
  return true;
}

// Called after every header byte, so each part is judged as soon as it is whole: first the flags
// and opcode, then the mask bit and 7-bit length, then the extended length. It returns None while
// bytes are still missing.
WsError WsReader::check_header() {
  const uint8_t first = header_[0];
  const uint8_t opcode = first & kOpcodeBits;
  if (first & kReservedBits) return WsError::ReservedBits;
  if (!opcode_known(opcode)) return WsError::BadOpcode;
  if (is_control(opcode)) {
    if (!(first & kFin)) return WsError::ControlFragmented;
  } else if (opcode == static_cast<uint8_t>(WsOpcode::Continuation)) {
    if (!in_message_) return WsError::UnexpectedContinuation;
  } else if (in_message_) {
    return WsError::UnfinishedMessage;
  }
  if (header_have_ < 2) return WsError::None;
  const uint8_t length7 = header_[1] & kLengthBits;
  if (!(header_[1] & kMaskBit)) return WsError::Unmasked;
  // A control frame must fit the 7-bit length, so 126 and 127 fail here too.
  if (is_control(opcode) && length7 > kWsControlMax) return WsError::ControlTooLong;
  const size_t extended = extended_length_size(length7);
  if (header_have_ < 2 + extended) return WsError::None;
  uint64_t length = length7;
  if (extended > 0) {
    length = 0;
    for (size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
    if (length >> 63) return WsError::LengthTooLong;
  }
  // The room left is message_max_ minus the bytes already buffered; the min keeps this from
  // wrapping below zero. With a maximum of 1000 and 900 buffered, a 200-byte fragment fails.
  if (!is_control(opcode) && length > message_max_ - std::min(message_max_, message_.size()))
    return WsError::TooBig;
  payload_length_ = length;
  return WsError::None;
}

bool WsReader::finish_frame(const EventFn &on_event) {
  const uint8_t first = header_[0];
  const auto opcode = static_cast<WsOpcode>(first & kOpcodeBits);
  const bool fin = first & kFin;
  // The header state is reset first, so the next byte starts a new header whatever the callback
  // returns.
  in_payload_ = false;
  header_have_ = 0;
  header_need_ = 2;
  WsEvent event;
  switch (opcode) {
    case WsOpcode::Ping:
    case WsOpcode::Pong: {
      event.kind = opcode == WsOpcode::Ping ? WsEventKind::Ping : WsEventKind::Pong;
      // control_ is cleared only after the callback, so its bytes stay intact while the callback
      // reads them.
      event.payload = control_;
      bool go_on = on_event(event);
      control_.clear();
      return go_on;
    }
    case WsOpcode::Close: {
      event.kind = WsEventKind::Close;
      // A one-byte body cannot hold a code. An empty body is allowed and gives a Close event with
      // no code read.
      if (control_.size() == 1) {
        error_ = WsError::BadClose;
        return false;
      }
      if (control_.size() >= 2) {
        event.close_code = static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) |
                                                 static_cast<uint8_t>(control_[1]));
        event.payload = std::string_view(control_).substr(2);
        Utf8Check reason;
        if (!close_code_valid(event.close_code)) {
          error_ = WsError::BadClose;
          return false;
        }
        if (!reason.feed(event.payload) || !reason.complete()) {
          error_ = WsError::InvalidUtf8;
          return false;
        }
      }
      bool go_on = on_event(event);
      control_.clear();
      return go_on;
    }
    default:
      break;
  }
  // A non-final data frame reports a Piece; its bytes stay in message_ to be joined with the rest.
  if (!fin) {
    event.kind = WsEventKind::Piece;
    return on_event(event);
  }
  // utf8_ has seen every piece; here the last sequence must also be complete.
  if (!message_binary_ && !utf8_.complete()) {
    error_ = WsError::InvalidUtf8;
    return false;
  }
  event.kind = WsEventKind::Message;
  event.binary = message_binary_;
  event.payload = message_;
  bool go_on = on_event(event);
  // Cleared after the callback, so the next Text or Binary frame opens a new message.
  message_.clear();
  in_message_ = false;
  utf8_.reset();
  return go_on;
}

WsError WsReader::feed(std::string_view bytes, const EventFn &on_event) {
  size_t i = 0;
  while (error_ == WsError::None && i < bytes.size()) {
    if (!in_payload_) {
      header_[header_have_++] = static_cast<uint8_t>(bytes[i++]);
      // The second byte fixes the header size: 2, plus 0, 2 or 8 bytes of length, plus 4 of mask.
      // A length of 127 gives 14.
      if (header_have_ == 2) header_need_ = 2 + extended_length_size(header_[1] & kLengthBits) + kMaskSize;
      error_ = check_header();
      if (error_ != WsError::None || header_have_ < header_need_) continue;
      // The header is whole and good.
      const uint8_t opcode = header_[0] & kOpcodeBits;
      if (opcode == static_cast<uint8_t>(WsOpcode::Text) || opcode == static_cast<uint8_t>(WsOpcode::Binary)) {
        in_message_ = true;
        message_binary_ = opcode == static_cast<uint8_t>(WsOpcode::Binary);
      }
      in_payload_ = true;
      payload_have_ = 0;
      // A zero-length frame has no payload to wait for, so it is finished at once. A false from
      // the callback stops the loop with error_ still None.
      if (payload_length_ == 0 && !finish_frame(on_event)) break;
      continue;
    }
    const uint8_t opcode = header_[0] & kOpcodeBits;
    std::string &into = is_control(opcode) ? control_ : message_;
    // The mask is the last four bytes of the header.
    const uint8_t *mask = header_ + header_need_ - kMaskSize;
    // Takes what the frame still needs or what the input holds, whichever is less; any bytes left
    // start the next header.
    size_t take = static_cast<size_t>(std::min<uint64_t>(payload_length_ - payload_have_, bytes.size() - i));
    size_t start = into.size();
    into.resize(start + take);
    for (size_t k = 0; k < take; ++k)
      into[start + k] = static_cast<char>(static_cast<uint8_t>(bytes[i + k]) ^ mask[(payload_have_ + k) % kMaskSize]);
    i += take;
    payload_have_ += take;
    // Only the new bytes go to utf8_, which carries its state across frames and calls.
    if (!is_control(opcode) && !message_binary_ &&
        !utf8_.feed(std::string_view(into).substr(start, take))) {
      error_ = WsError::InvalidUtf8;
      break;
    }
    if (payload_have_ == payload_length_ && !finish_frame(on_event)) break;
  }
  return error_;
}
