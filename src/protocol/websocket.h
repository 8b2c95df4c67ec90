// WebSocket framing (RFC 6455) as a server reads and writes it: the handshake's
// accept key, the frames a server sends, and a reader of what clients send that
// refuses anything a browser never sends (an unmasked frame, reserved bits, unknown
// opcodes, long or fragmented control frames, a continuation of nothing, text that is
// not UTF-8) and bounds the message it assembles. Pure byte functions; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Appended to a client's key before hashing it into the accept key.
inline constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Largest payload of a control frame (close, ping, pong).
inline constexpr size_t kWsControlMax = 125;
// Longest frame header: two bytes, eight of length, four of mask.
inline constexpr size_t kWsHeaderMax = 14;

enum class WsOpcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Status codes of a close frame this server sends.
enum class WsCloseCode : uint16_t {
  Normal = 1000,
  ProtocolError = 1002,
  Unsupported = 1003,  // a binary message: this protocol has none
  InvalidData = 1007,  // text that is not UTF-8
  Policy = 1008,       // too fast
  TooBig = 1009,
};

// Why the reader refused a client's bytes. The connection is then closed.
enum class WsError : uint8_t {
  None,
  Unmasked,                // a client frame without a mask
  ReservedBits,            // RSV1-3 set: no extension was agreed
  BadOpcode,               // an opcode RFC 6455 does not define
  ControlFragmented,       // a control frame without FIN
  ControlTooLong,          // a control frame over kWsControlMax
  LengthTooLong,           // a 64-bit length with its top bit set
  UnexpectedContinuation,  // a continuation with no message begun
  UnfinishedMessage,       // a new text or binary frame inside a fragmented message
  TooBig,                  // the message passes the reader's limit
  InvalidUtf8,             // text or a close reason that is not UTF-8
  BadClose,                // a close payload of one byte, or a code not to be sent
};

// A short name for log lines.
const char *ws_error_name(WsError error);
// The status the server closes with for a fault.
WsCloseCode ws_error_close_code(WsError error);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key:
// base64(SHA-1(key + kWsGuid)).
std::string ws_accept_key(std::string_view key);
// True when key is what a client must send: the base64 form of 16 bytes.
bool ws_key_valid(std::string_view key);

// Appends one whole frame as a server sends it (FIN set, no mask). False, and nothing
// appended, for a control frame whose payload passes kWsControlMax.
bool ws_frame_encode(WsOpcode opcode, std::string_view payload, std::string &out);
// Appends one frame as a client sends it: masked with mask, FIN as given. For tests,
// the fuzz target and test clients.
void ws_frame_encode_masked(WsOpcode opcode, std::string_view payload, const uint8_t (&mask)[4], bool fin,
                            std::string &out);
// The payload of a close frame: the code, then the reason (cut to fit a control frame).
std::string ws_close_payload(WsCloseCode code, std::string_view reason = {});

enum class WsEventKind : uint8_t {
  Piece,    // a frame of a message not yet finished (a fragment)
  Message,  // the last frame of a message: payload holds all of it
  Ping,
  Pong,
  Close,
};

// One frame read whole. Every frame gives exactly one event, so a caller that counts
// events counts every frame (empty fragments and pings too).
struct WsEvent {
  WsEventKind kind = WsEventKind::Piece;
  bool binary = false;       // Message: a binary message
  std::string_view payload;  // Message: the whole message; Ping/Pong: their payload;
                             // Close: the reason. Valid until the callback returns.
  uint16_t close_code = 0;   // Close: the status, or 0 when the frame had none
};

// Incremental UTF-8 check (RFC 3629: no overlong forms, surrogates or code points
// past U+10FFFF), across as many pieces as a message comes in.
class Utf8Check {
 public:
  // False at the first byte that cannot belong to valid text.
  bool feed(std::string_view bytes);
  // True when the text so far does not end inside a character.
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  uint8_t need_ = 0;  // continuation bytes still due
  uint8_t low_ = 0x80, high_ = 0xBF;  // range of the next continuation byte
};

// Reads a client's frames from the bytes as they arrive, in pieces of any size; the
// events do not depend on where the reads split. Holds at most message_max bytes of
// a message and one control frame's payload.
class WsReader {
 public:
  explicit WsReader(size_t message_max) : message_max_(message_max) {}

  using EventFn = std::function<bool(const WsEvent &event)>;
  // Reads bytes, calling on_event for each frame completed; on_event returns false to
  // stop reading (the rest of bytes is then ignored). Returns the first fault, after
  // which the reader takes nothing more.
  WsError feed(std::string_view bytes, const EventFn &on_event);
  // Bytes of an unfinished message held.
  size_t held() const { return message_.size(); }
  WsError error() const { return error_; }

 private:
  // Checks the header as far as it has come; None while it may still be good.
  WsError check_header();
  // The payload of the current frame is complete.
  bool finish_frame(const EventFn &on_event);

  size_t message_max_;
  WsError error_ = WsError::None;
  // Current frame.
  uint8_t header_[kWsHeaderMax] = {};
  size_t header_have_ = 0;
  size_t header_need_ = 2;
  uint64_t payload_length_ = 0;
  uint64_t payload_have_ = 0;
  bool in_payload_ = false;
  // Message being assembled across fragments.
  bool in_message_ = false;
  bool message_binary_ = false;
  std::string message_;
  Utf8Check utf8_;
  std::string control_;
};
