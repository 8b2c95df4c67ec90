// Origin headers from any web page: the origin parser must give a normal form that
// parses back to itself. (The messages themselves: websocket_fuzz.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (std::optional<Origin> o = origin_parse(text)) {
    std::optional<Origin> again = origin_parse(o->text());
    if (!again || !(*again == *o)) abort();
    if (o->port < 1 || o->port > 65535) abort();
  }
  origin_controller_allowed(text, {"127.0.0.1", "192.168.1.20"}, 30004);
  origin_game_allowed(text, {"http://localhost:8000"});
  return 0;
}
