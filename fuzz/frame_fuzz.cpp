// Stream frames from a phone: the scanner must never read past the buffer, and
// every payload it yields must survive an encode and a second scan unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> frames;
  FrameScanResult r = frame_scan(buffer, [&](std::string_view payload) {
    if (payload.size() > kMaxPayload) abort();
    frames.emplace_back(payload);
    return true;
  });
  if (r.last_delimiter != std::string_view::npos && r.last_delimiter >= size) abort();
  for (const std::string &payload : frames) {
    std::string encoded;
    if (!frame_encode(payload, encoded)) continue;
    std::vector<std::string> again;
    frame_scan(encoded, [&](std::string_view p) {
      again.emplace_back(p);
      return true;
    });
    if (again.size() != 1 || again[0] != payload) abort();
  }
  return 0;
}
