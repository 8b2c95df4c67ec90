// The direct reader of signed envelopes against the JSON decoder: whatever the reader
// takes must decode to an object of exactly "sig" and "packet" with the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "value/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view payload(reinterpret_cast<const char *>(data), size);
  std::string_view sig;
  std::string packet;
  if (!envelope_read(payload, &sig, packet)) return 0;
  Value *root = nullptr;
  if (json_parse(payload.data(), payload.size(), &root) != 0 || !root) abort();
  ValueRef owner(root);
  if (!value_is_object(root) || value_object_count(root) != 2) abort();
  Value *s = value_object_get(root, "sig");
  Value *p = value_object_get(root, "packet");
  if (!value_is_string(s) || !value_is_string(p)) abort();
  if (std::string_view(value_string_chars(s), static_cast<size_t>(value_string_length(s))) != sig)
    abort();
  if (std::string_view(value_string_chars(p), static_cast<size_t>(value_string_length(p))) != packet)
    abort();
  return 0;
}
