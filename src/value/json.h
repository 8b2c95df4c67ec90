// JSON text of values: the compact encoder every sender uses and the strict decoder
// for everything received or loaded. Result codes are those of value.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "value/value.h"

// Growable output buffer of the encoder. Zero-initialised means empty.
struct TextBuffer {
  uint32_t capacity = 0;
  uint32_t length = 0;
  uint32_t growths = 0;
  char *data = nullptr;

  TextBuffer() = default;
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;
  ~TextBuffer();
  void free();  // releases the data and resets every field to zero
};

using JsonSink = int32_t (*)(void *context, const char *bytes, size_t count);

// The standard sink: appends to a TextBuffer (context).
int32_t text_buffer_sink(void *context, const char *bytes, size_t count);

// Writes the text of value through sink. 0 or a result code. The sink gets the text
// in pieces of up to 1 KB; a real that is not finite cannot be written (code 2).
int32_t json_encode(const Value *value, JsonSink sink, void *context);

// Encodes into buffer (appending) and stores a NUL after the text (not counted).
int32_t json_encode_to_buffer(const Value *value, TextBuffer *buffer);

// Convenience: the encoding as a std::string ("" on failure, code in *result).
std::string json_encode_string(const Value *value, int32_t *result = nullptr);

// Decodes the first length bytes of text. On success stores the root (count 0,
// owned by the caller) in *out and returns 0; otherwise returns a code and leaves
// *out unchanged. Integers beyond the signed 32-bit range saturate at INT32_MIN or
// INT32_MAX; reals that overflow a double are rejected (15). Code 13 and 7 are never
// returned (every well-formed escape converts; the root must be a container).
int32_t json_parse(const char *text, size_t length, Value **out);

// json_parse that also tells where the decoder stopped: the byte offset of the token
// it was reading when it failed (the end of the document on success).
int32_t json_parse_at(const char *text, size_t length, Value **out, size_t *stop);
