// WebSocket frames and HTTP request heads from the network: the reader must never
// hold more than its limit, must give the same events however the bytes are split,
// and every text message it yields must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/http_request.h"
#include "protocol/websocket.h"

namespace {

constexpr size_t kLimit = 1024;

std::vector<std::string> read(std::string_view bytes, size_t step, WsError &error) {
  WsReader reader(kLimit);
  std::vector<std::string> events;
  error = WsError::None;
  for (size_t at = 0; at < bytes.size() && error == WsError::None; at += step) {
    error = reader.feed(bytes.substr(at, step), [&](const WsEvent &e) {
      if (e.kind == WsEventKind::Message && e.payload.size() > kLimit) abort();
      if (e.kind == WsEventKind::Message && !e.binary) {
        Utf8Check check;
        if (!check.feed(e.payload) || !check.complete()) abort();
      }
      if (e.kind != WsEventKind::Message && e.payload.size() > kWsControlMax) abort();
      events.push_back(std::to_string(static_cast<int>(e.kind)) + ":" + std::string(e.payload));
      return true;
    });
    if (reader.held() > kLimit) abort();
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  WsError whole_error, split_error;
  std::vector<std::string> whole = read(bytes, SIZE_MAX, whole_error);
  std::vector<std::string> split = read(bytes, 1 + size % 5, split_error);
  if (whole != split || whole_error != split_error) abort();

  HttpHead head = http_head_parse(bytes);
  if (head.status == HttpHeadStatus::Complete && (head.length > size || head.length > kHttpHeadMax)) abort();
  return 0;
}
