// Stream framing: 0xC0-delimited frames with a 16-bit length, SLIP-escaped.
// Pure byte functions shared by the desktop and corvane-phone; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr uint8_t kFrameDelimiter = 0xC0;
inline constexpr uint8_t kFrameEscape = 0xDB;
inline constexpr uint8_t kFrameEscapedDelimiter = 0xDC;
inline constexpr uint8_t kFrameEscapedEscape = 0xDD;
inline constexpr size_t kMaxPayload = 8192;       // largest payload accepted
inline constexpr size_t kFrameBufferSize = 16384;  // receive buffer and largest frame sent

// Appends the framed, escaped form of payload to out. Returns false (and appends
// nothing) when the frame would not fit the 16384-byte frame buffer.
bool frame_encode(std::string_view payload, std::string &out);

enum class FrameScanEnd {
  Complete,  // every byte walked; the buffer ended between frames
  Partial,   // every byte walked; the buffer ended inside a frame
  Failed,    // a protocol violation: the connection must be closed
  Stopped,   // the callback asked to stop
};

struct FrameScanResult {
  FrameScanEnd end = FrameScanEnd::Complete;
  // Position of the last delimiter seen, or npos when none: the bytes from there
  // on are kept for the next read.
  size_t last_delimiter = std::string_view::npos;
};

// Walks buffer with the four-state parser, calling on_frame with each complete
// payload (decoded; the view lasts until on_frame returns). on_frame returns false to stop.
// A frame whose closing delimiter arrives early is dropped silently; a length
// above kMaxPayload or a payload byte past the declared length fails the scan.
FrameScanResult frame_scan(std::string_view buffer,
                           const std::function<bool(std::string_view payload)> &on_frame);
