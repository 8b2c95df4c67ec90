// Origin headers and WebSocket message pieces from any web page: the origin parser
// must give a normal form that parses back to itself, and the message assembler
// must never hold more than its limit, however the pieces come.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/message.h"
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

  // The same bytes as message pieces: each byte below 8 cuts a piece and says how.
  MessageAssembler assembler(64);
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] >= 8) continue;
    uint8_t how = i < size ? data[i] : 1;
    bool last = how & 1, binary = how & 2;
    AssembleResult r = assembler.feed(text.substr(start, i - start), first, last, binary);
    if (assembler.held() > 64) abort();
    if (r == AssembleResult::Message && assembler.message().size() > 64) abort();
    first = last || r == AssembleResult::TooBig || r == AssembleResult::Binary;
    start = i + 1;
  }
  return 0;
}
