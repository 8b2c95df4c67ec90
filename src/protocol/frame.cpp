#include "protocol/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

void put_escaped(uint8_t b, std::string &out) {
  if (b == kFrameDelimiter) {
    out.push_back(static_cast<char>(kFrameEscape));
    out.push_back(static_cast<char>(kFrameEscapedDelimiter));
  } else if (b == kFrameEscape) {
    out.push_back(static_cast<char>(kFrameEscape));
    out.push_back(static_cast<char>(kFrameEscapedEscape));
  } else {
    out.push_back(static_cast<char>(b));
  }
}

size_t escaped_size(uint8_t b) { return (b == kFrameDelimiter || b == kFrameEscape) ? 2 : 1; }

// End of the run of ordinary bytes of buffer from `from`, at most `to`.
size_t plain_end(std::string_view buffer, size_t from, size_t to) {
  if (from >= to) return from;
  const char *start = buffer.data() + from;
  size_t stop = to;
  if (const void *d = std::memchr(start, kFrameDelimiter, to - from))
    stop = static_cast<size_t>(static_cast<const char *>(d) - buffer.data());
  if (const void *e = std::memchr(start, kFrameEscape, stop - from))
    stop = static_cast<size_t>(static_cast<const char *>(e) - buffer.data());
  return stop;
}

}  // namespace

bool frame_encode(std::string_view payload, std::string &out) {
  if (payload.size() > 0xFFFF) return false;
  uint8_t hi = static_cast<uint8_t>(payload.size() >> 8);
  uint8_t lo = static_cast<uint8_t>(payload.size() & 0xFF);
  size_t total = 2 + escaped_size(hi) + escaped_size(lo);
  // Most payloads (JSON text) hold neither special byte: one run, copied whole.
  const size_t first_special = plain_end(payload, 0, payload.size());
  total += first_special;
  for (size_t k = first_special; k < payload.size(); ++k)
    total += escaped_size(static_cast<uint8_t>(payload[k]));
  if (total > kFrameBufferSize) return false;
  out.reserve(out.size() + total);
  out.push_back(static_cast<char>(kFrameDelimiter));
  put_escaped(hi, out);
  put_escaped(lo, out);
  // Runs of ordinary bytes are copied at once; only the two special bytes are escaped.
  out.append(payload.data(), first_special);
  for (size_t i = first_special; i < payload.size();) {
    put_escaped(static_cast<uint8_t>(payload[i++]), out);
    size_t run = plain_end(payload, i, payload.size());
    out.append(payload.data() + i, run - i);
    i = run;
  }
  out.push_back(static_cast<char>(kFrameDelimiter));
  return true;
}

FrameScanResult frame_scan(std::string_view buffer,
                           const std::function<bool(std::string_view payload)> &on_frame) {
  FrameScanResult result;
  int state = 0;
  uint8_t high = 0;
  size_t remaining = 0;
  // A payload with no special byte that lies whole in the buffer is handed over
  // where it lies; only an escaped or unfinished one is decoded into `payload`.
  std::string payload;
  std::string_view in_place;  // empty unless the payload lies whole in the buffer
  uint8_t previous = 0;

  for (size_t i = 0; i < buffer.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(buffer[i]);
    if (b == kFrameDelimiter) {
      result.last_delimiter = i;
      previous = b;
      if (state == 0) {
        state = 1;
      } else if (state == 3) {
        state = 0;
        if (remaining == 0) {
          std::string_view frame = in_place.empty() ? std::string_view(payload) : in_place;
          if (!on_frame(frame)) {
            result.end = FrameScanEnd::Stopped;
            return result;
          }
        }
        // else: closing delimiter before the declared length; dropped quietly.
        payload.clear();
        in_place = {};
      }
      continue;
    }
    uint8_t decoded = b;
    if (previous == kFrameEscape) {
      if (b == kFrameEscapedDelimiter) decoded = kFrameDelimiter;
      else if (b == kFrameEscapedEscape) decoded = kFrameEscape;
    }
    bool is_escape_prefix = (b == kFrameEscape && previous != kFrameEscape);
    // An escaped escape byte must not itself start a new escape.
    previous = (b == kFrameEscape && previous == kFrameEscape) ? 0 : b;
    if (is_escape_prefix) continue;
    switch (state) {
      case 0:
        break;
      case 1:
        high = decoded;
        state = 2;
        break;
      case 2: {
        size_t length = static_cast<size_t>(high) * 256 + decoded;
        if (length > kMaxPayload) {
          result.end = FrameScanEnd::Failed;
          return result;
        }
        if (length == 0) {
          state = 0;
        } else {
          payload.clear();
          in_place = {};
          remaining = length;
          state = 3;
        }
        break;
      }
      case 3: {
        if (remaining == 0) {
          result.end = FrameScanEnd::Failed;
          return result;
        }
        size_t limit = i + std::min(remaining, buffer.size() - i);
        if (payload.empty()) {
          size_t run = decoded == b ? plain_end(buffer, i, limit) : i;
          if (run - i == remaining) {
            in_place = buffer.substr(i, remaining);
            remaining = 0;
            previous = static_cast<uint8_t>(buffer[run - 1]);
            i = run - 1;
            break;
          }
          payload.reserve(remaining + 1);
        }
        payload.push_back(static_cast<char>(decoded));
        --remaining;
        // Take the ordinary bytes that follow in one copy.
        size_t run = plain_end(buffer, i + 1, limit);
        if (run > i + 1) {
          payload.append(buffer.data() + i + 1, run - i - 1);
          remaining -= run - i - 1;
          previous = static_cast<uint8_t>(buffer[run - 1]);
          i = run - 1;
        }
        break;
      }
    }
  }
  result.end = (state == 0) ? FrameScanEnd::Complete : FrameScanEnd::Partial;
  return result;
}
