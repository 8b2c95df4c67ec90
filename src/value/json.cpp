// JSON text of values: the compact encoder and the strict decoder.
#include "value/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "value/value_internal.h"

using namespace value_detail;

// ---------------------------------------------------------------------------------
// Output buffer and sinks

TextBuffer::~TextBuffer() { free(); }

void TextBuffer::free() {
  std::free(data);
  data = nullptr;
  capacity = 0;
  length = 0;
  growths = 0;
}

namespace {

// Makes room for n more bytes by the standard sink's rule: when length + n reaches
// the capacity, reallocate to twice (length + n), zero the new bytes, count a growth.
inline int32_t buffer_reserve(TextBuffer *b, size_t n) {
  uint64_t need = static_cast<uint64_t>(b->length) + n;
  if (need < b->capacity) return VALUE_OK;
  uint64_t size = 2 * need;
  if (size > UINT32_MAX) return VALUE_E_ARGUMENT;
  void *grown = std::realloc(b->data, size);
  if (!grown) return VALUE_E_MEMORY;
  b->data = static_cast<char *>(grown);
  std::memset(b->data + b->capacity, 0, size - b->capacity);
  b->capacity = static_cast<uint32_t>(size);
  ++b->growths;
  return VALUE_OK;
}

}  // namespace

int32_t text_buffer_sink(void *context, const char *bytes, size_t count) {
  if (count == 0) return VALUE_OK;
  auto *b = static_cast<TextBuffer *>(context);
  if (!b || !bytes) return VALUE_E_ARGUMENT;
  if (int32_t rc = buffer_reserve(b, count)) return rc;
  std::memcpy(b->data + b->length, bytes, count);
  b->length += static_cast<uint32_t>(count);
  return VALUE_OK;
}

// ---------------------------------------------------------------------------------
// Encoder

namespace {

constexpr int kEncodeMaxDepth = 25;  // depths 0..25: 26 levels of nesting
// "%f" of the largest double has 309 integer digits, a sign, the point and 6 decimals.
constexpr size_t kRealScratch = 400;

// The encoder gathers its output in a stack chunk and hands it to the sink a chunk at
// a time (and whatever it holds when the encoding ends, also on failure, so a failed
// encoding still leaves everything written so far in the buffer). The standard sink is
// called directly, without going through the function pointer.
constexpr size_t kChunk = 1024;

class ChunkOut {
 public:
  ChunkOut(JsonSink sink, void *context) : sink_(sink), context_(context) {}

  int32_t put(const char *s, size_t n) {
    if (n <= kChunk - used_) {
      std::memcpy(chunk_ + used_, s, n);
      used_ += n;
      return VALUE_OK;
    }
    if (int32_t rc = flush()) return rc;
    if (n <= kChunk) {
      std::memcpy(chunk_, s, n);
      used_ = n;
      return VALUE_OK;
    }
    return emit(s, n);
  }
  int32_t put(char c) {
    if (used_ == kChunk) {
      if (int32_t rc = flush()) return rc;
    }
    chunk_[used_++] = c;
    return VALUE_OK;
  }
  // Room for n more bytes at room(), committed with advance(n) or commit(end); n ≤ kChunk.
  int32_t reserve(size_t n) { return n <= kChunk - used_ ? VALUE_OK : flush(); }
  char *room() { return chunk_ + used_; }
  void advance(size_t n) { used_ += n; }
  size_t left(const char *at) const { return static_cast<size_t>(chunk_ + kChunk - at); }
  void commit(const char *end) { used_ = static_cast<size_t>(end - chunk_); }

  int32_t flush() {
    if (used_ == 0) return VALUE_OK;
    int32_t rc = emit(chunk_, used_);
    used_ = 0;
    return rc;
  }

 private:
  int32_t emit(const char *s, size_t n) {
    if (sink_ == text_buffer_sink) return text_buffer_sink(context_, s, n);
    return sink_(context_, s, n);
  }

  JsonSink sink_;
  void *context_;
  size_t used_ = 0;
  char chunk_[kChunk];
};

// Bytes 0x01..0x7F that need an escape (or end the string: NUL) are marked; every
// byte of 0x80 and above starts or continues a multi-byte character.
// For the ASCII ones other than NUL, the letter of the two-character escape.
struct EncodeTable {
  uint8_t special[256];
  char letter[128];
  constexpr EncodeTable() : special(), letter() {
    for (int c = 0; c < 256; ++c) special[c] = c >= 0x80;
    for (int c : {0, 0x08, 0x09, 0x0A, 0x0C, 0x0D, int{'"'}, int{'\\'}}) special[c] = 1;
    letter[0x08] = 'b';
    letter[0x09] = 't';
    letter[0x0A] = 'n';
    letter[0x0C] = 'f';
    letter[0x0D] = 'r';
    letter[int{'"'}] = '"';
    letter[int{'\\'}] = '\\';
  }
};
constexpr EncodeTable kEncode;

constexpr char kHex[] = "0123456789abcdef";

// Most bytes one step of the string encoder writes: a 16-byte copy, or a shorter run
// and one escape of up to six bytes; and the closing quote after the last step.
constexpr size_t kStringStep = 32;
static_assert(kStringStep <= kChunk);

// "%f" of x (six digits after the point, correctly rounded, ties to even as glibc
// rounds) with the trailing zeros trimmed to one digit after the point. Written here
// because printf consults the locale for its decimal point. The usual case scales by
// 10^6 in double arithmetic, which is exact enough whenever the scaled value is not
// within its own rounding error of a half; everything else goes to std::to_chars,
// which formats exactly and never uses the locale.
size_t format_real(double x, char *out) {
  char *p = out;
  double ax = std::fabs(x);
  if (ax < 4e9) {
    double y = ax * 1e6;
    double r = std::nearbyint(y);
    double off_half = std::fabs(std::fabs(y - r) - 0.5);
    if (off_half > y * 0x1p-51) {
      auto n = static_cast<uint64_t>(r);
      if (std::signbit(x)) *p++ = '-';
      uint64_t whole = n / 1000000, frac = n % 1000000;
      p = std::to_chars(p, p + 16, whole).ptr;
      *p++ = '.';
      int digits = 6;
      while (digits > 1 && frac % 10 == 0) {
        frac /= 10;
        --digits;
      }
      for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      return static_cast<size_t>(p + digits - out);
    }
  }
  auto r = std::to_chars(out, out + kRealScratch, x, std::chars_format::fixed, 6);
  if (r.ec != std::errc() || r.ptr == out) return 0;
  char *end = r.ptr;
  while (end - out >= 2 && end[-1] == '0' && end[-2] != '.') --end;
  return static_cast<size_t>(end - out);
}

class Encoder {
 public:
  explicit Encoder(ChunkOut &out) : out_(out) {}

  int32_t value(const Value *v, int depth) {
    if (!v || !v->type) return lit("null", 4);
    switch (v->type->kind) {
      case VALUE_INVALID:
      case VALUE_NULL:
        return lit("null", 4);
      case VALUE_BOOLEAN:
        return v->payload ? lit("true", 4) : lit("false", 5);
      case VALUE_INTEGER: {
        if (int32_t rc = out_.reserve(16)) return rc;
        char *at = out_.room();
        auto r = std::to_chars(at, at + 16, *static_cast<const int32_t *>(v->payload));
        out_.advance(static_cast<size_t>(r.ptr - at));
        return VALUE_OK;
      }
      case VALUE_REAL:
        return real(*static_cast<const double *>(v->payload));
      case VALUE_STRING: {
        auto *s = static_cast<const ValueString *>(v->payload);
        return string(s->chars, static_cast<size_t>(s->length));
      }
      case VALUE_ARRAY:
        return array(static_cast<const ValueArray *>(v->payload), depth);
      case VALUE_OBJECT:
        return object(static_cast<const ValueObject *>(v->payload), depth);
      default:
        return VALUE_E_KIND;
    }
  }

 private:
  int32_t lit(const char *s, size_t n) { return out_.put(s, n); }

  // Non-finite reals have no JSON text: code 2 (cannot be written).
  int32_t real(double x) {
    if (!std::isfinite(x)) return VALUE_E_LIMIT;
    if (int32_t rc = out_.reserve(kRealScratch)) return rc;
    size_t n = format_real(x, out_.room());
    if (n == 0) return VALUE_E_LIMIT;
    out_.advance(n);
    return VALUE_OK;
  }

  // Writes straight into the chunk: each step copies a run of plain bytes (sixteen at
  // a time where the input has them) and then at most one byte that needs a look,
  // with room for the step's worst case checked once before it.
  int32_t string(const char *chars, size_t n) {
    if (!chars || n == 0 || chars[0] == '\0') return lit("\"\"", 2);
    if (int32_t rc = out_.reserve(kStringStep)) return rc;
    auto *s = reinterpret_cast<const uint8_t *>(chars);
    char *o = out_.room();
    *o++ = '"';
    size_t i = 0;
    while (i < n) {
      if (out_.left(o) < kStringStep) {
        out_.commit(o);
        if (int32_t rc = out_.flush()) return rc;
        o = out_.room();
      }
#if defined(__SSE2__)
      if (n - i >= 16) {
        // Candidates: bytes below 0x20 or from 0x80 (both below 0x20 as signed bytes),
        // quote and backslash. The table decides for each candidate.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
        __m128i candidates = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(candidates));
        if (mask == 0) {
          i += 16;
          o += 16;
          continue;
        }
        unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        i += k;
        o += k;
      } else
#endif
      {
        size_t stop = n - i > 16 ? i + 16 : n;
        while (i < stop && !kEncode.special[s[i]]) *o++ = static_cast<char>(s[i++]);
        if (i == n) break;
        if (i == stop) continue;
      }
      uint8_t c = s[i];
      if (!kEncode.special[c]) {  // a control byte that is written as it is
        *o++ = static_cast<char>(c);
        ++i;
        continue;
      }
      if (c < 0x80) {
        if (c == 0) {
          *o++ = '"';  // a NUL byte ends the string early
          out_.commit(o);
          return VALUE_OK;
        }
        o[0] = '\\';
        o[1] = kEncode.letter[c];
        o += 2;
        ++i;
        continue;
      }
      if (c < 0xC0) {  // stray continuation byte: a one-byte character, as it is
        *o++ = static_cast<char>(c);
        ++i;
        continue;
      }
      // A lead byte: its value bits, then every following 10xxxxxx byte.
      uint32_t cp = c < 0xE0 ? (c & 0x1Fu) : c < 0xF0 ? (c & 0x0Fu) : c < 0xF8 ? (c & 0x07u)
                    : c < 0xFC ? (c & 0x03u) : c < 0xFE ? (c & 0x01u) : 0u;
      size_t j = i + 1;
      while (j < n && (s[j] & 0xC0) == 0x80) cp = (cp << 6) | (s[j++] & 0x3Fu);
      if (j == i + 1) {  // a lone lead byte without continuation bytes: unchanged
        *o++ = static_cast<char>(c);
        ++i;
        continue;
      }
      if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) cp = 0xFFFD;
      if (cp > 0xFFFF) {  // "\u%04x" would not be six characters
        out_.commit(o);
        return VALUE_E_LIMIT;
      }
      o[0] = '\\';
      o[1] = 'u';
      o[2] = kHex[cp >> 12];
      o[3] = kHex[(cp >> 8) & 15];
      o[4] = kHex[(cp >> 4) & 15];
      o[5] = kHex[cp & 15];
      o += 6;
      i = j;
    }
    *o++ = '"';
    out_.commit(o);
    return VALUE_OK;
  }

  int32_t array(const ValueArray *a, int depth) {
    if (depth > kEncodeMaxDepth) return VALUE_E_LIMIT;
    if (a->count == 0) return lit("[]", 2);
    if (int32_t rc = out_.put('[')) return rc;
    for (uint32_t i = 0; i < a->count; ++i) {
      if (i > 0) {
        if (int32_t rc = out_.put(", ", 2)) return rc;
      }
      if (int32_t rc = value(a->items[i], depth + 1)) return rc;
    }
    return out_.put(']');
  }

  int32_t object(const ValueObject *o, int depth) {
    if (depth > kEncodeMaxDepth) return VALUE_E_LIMIT;
    if (o->count == 0) return lit("{}", 2);
    if (int32_t rc = out_.put('{')) return rc;
    for (uint32_t i = 0; i < o->count; ++i) {
      if (i > 0) {
        if (int32_t rc = out_.put(", ", 2)) return rc;
      }
      const ValuePair *p = o->pairs[i];
      const Value *key = p ? p->key : nullptr;
      if (!key || key->type != &kTypeString) return VALUE_E_KIND;
      auto *ks = static_cast<const ValueString *>(key->payload);
      if (int32_t rc = string(ks->chars, static_cast<size_t>(ks->length))) return rc;
      if (int32_t rc = out_.put(':')) return rc;
      if (int32_t rc = value(p->value, depth + 1)) return rc;
    }
    return out_.put('}');
  }

  ChunkOut &out_;
};

int32_t encode_chunked(const Value *value, JsonSink sink, void *context) {
  ChunkOut out(sink, context);
  int32_t rc = Encoder(out).value(value, 0);
  int32_t flushed = out.flush();
  return rc != VALUE_OK ? rc : flushed;
}

}  // namespace

int32_t json_encode(const Value *value, JsonSink sink, void *context) {
  if (!value || !sink) return VALUE_E_ARGUMENT;
  if (sink == text_buffer_sink && !context) return VALUE_E_ARGUMENT;
  return encode_chunked(value, sink, context);
}

int32_t json_encode_to_buffer(const Value *value, TextBuffer *buffer) {
  if (!value || !buffer) return VALUE_E_ARGUMENT;
  int32_t rc = encode_chunked(value, text_buffer_sink, buffer);
  if (rc != VALUE_OK) return rc;
  if (buffer->length >= buffer->capacity) {
    if (int32_t grow = buffer_reserve(buffer, 1)) return grow;
  }
  buffer->data[buffer->length] = '\0';
  return VALUE_OK;
}

std::string json_encode_string(const Value *value, int32_t *result) {
  TextBuffer buffer;
  int32_t rc = json_encode(value, text_buffer_sink, &buffer);
  if (result) *result = rc;
  if (rc != VALUE_OK) return std::string();
  return std::string(buffer.data, buffer.length);
}

// ---------------------------------------------------------------------------------
// Decoder

namespace {

constexpr int kDecodeMaxDepth = 25;
constexpr size_t kScratchInitial = 3500;  // the decoder's string buffer; doubles as needed

// Byte classes of the decoder.
enum : uint8_t {
  C_OTHER = 0,
  C_WS,       // space, tab, line feed, carriage return
  C_CONTROL,  // every other byte below 0x20: invalid anywhere
};

struct DecodeTable {
  uint8_t cls[256];
  uint8_t plain[256];        // stands for itself inside a string
  uint8_t value_start[256];  // can begin a value
  int8_t hex[256];
  constexpr DecodeTable() : cls(), plain(), value_start(), hex() {
    for (int c = 0; c < 256; ++c) {
      cls[c] = c < 0x20 ? C_CONTROL : C_OTHER;
      plain[c] = c >= 0x20 && c != '"' && c != '\\';
      hex[c] = -1;
    }
    for (int c : {0x20, 0x09, 0x0A, 0x0D}) cls[c] = C_WS;
    for (int c : {'"', '{', '[', 't', 'f', 'n', '-', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'})
      value_start[c] = 1;
    for (int c = '0'; c <= '9'; ++c) hex[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) hex[c] = static_cast<int8_t>(c - 'A' + 10);
  }
};
constexpr DecodeTable kDecode;

inline bool is_digit(uint8_t c) { return static_cast<unsigned>(c - '0') < 10; }

// The first byte at or after p that does not stand for itself inside a string (a
// quote, a backslash or a control byte), or end. Sixteen bytes at a time where the
// input has them.
inline const uint8_t *scan_plain(const uint8_t *p, const uint8_t *end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kDecode.plain[*p]) ++p;
  return p;
}

// Growable byte buffer for strings with escapes: 3500 bytes on the stack first.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() {
    if (data_ != inline_) std::free(data_);
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  const char *data() const { return data_; }
  bool append(const void *bytes, size_t n) {
    if (!reserve(n)) return false;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }
  bool push(char c) {
    if (size_ == capacity_ && !reserve(1)) return false;
    data_[size_++] = c;
    return true;
  }

 private:
  bool reserve(size_t n) {
    if (capacity_ - size_ >= n) return true;
    size_t cap = capacity_;
    while (cap - size_ < n) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    char *grown;
    if (data_ == inline_) {
      grown = static_cast<char *>(std::malloc(cap));
      if (grown) std::memcpy(grown, data_, size_);
    } else {
      grown = static_cast<char *>(std::realloc(data_, cap));
    }
    if (!grown) return false;
    data_ = grown;
    capacity_ = cap;
    return true;
  }

  char inline_[kScratchInitial];
  char *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kScratchInitial;
};

// Values read but not yet stored in their container: a container's items (or its
// keys and values in turn) wait here until it closes, so that it is built once with
// its final size. 512 entries on the stack first (a directory document of a few
// hundred games), then doubling on the heap.
constexpr size_t kPendingInitial = 512;

class Pending {
 public:
  Pending() = default;
  Pending(const Pending &) = delete;
  Pending &operator=(const Pending &) = delete;
  ~Pending() {
    for (size_t i = 0; i < size_; ++i) release(data_[i]);
    if (data_ != inline_) std::free(data_);
  }
  size_t size() const { return size_; }
  Value **at(size_t i) { return data_ + i; }
  // Takes v; releases it when there is no room for it.
  bool push(Value *v) {
    if (size_ == capacity_ && !grow()) {
      release(v);
      return false;
    }
    data_[size_++] = v;
    return true;
  }
  // Forgets the entries from base on (their ownership has moved on).
  void drop(size_t base) { size_ = base; }

 private:
  bool grow() {
    if (capacity_ > SIZE_MAX / (2 * sizeof(Value *))) return false;
    size_t cap = capacity_ * 2;
    Value **grown;
    if (data_ == inline_) {
      grown = static_cast<Value **>(std::malloc(cap * sizeof(Value *)));
      if (grown) std::memcpy(grown, data_, size_ * sizeof(Value *));
    } else {
      grown = static_cast<Value **>(std::realloc(data_, cap * sizeof(Value *)));
    }
    if (!grown) return false;
    data_ = grown;
    capacity_ = cap;
    return true;
  }

  Value *inline_[kPendingInitial];
  Value **data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kPendingInitial;
};

// Whether a real that std::from_chars reports out of range is too large (rather than
// too small): out of range means a decimal order of magnitude of at least 308 or at
// most -324, so the sign of the order tells the two apart. The text is a valid JSON
// number: optional "-", digits, optional fraction, optional exponent.
bool real_overflows(const char *first, const char *last) {
  const char *p = first;
  if (p < last && *p == '-') ++p;
  long order = 0;
  bool seen = false;  // a non-zero digit
  long integer_digits = 0;
  for (; p < last && *p >= '0' && *p <= '9'; ++p) {
    if (*p != '0') seen = true;
    if (seen) ++integer_digits;
  }
  if (seen) {
    order = integer_digits - 1;
  } else if (p < last && *p == '.') {
    long zeros = 0;
    for (++p; p < last && *p == '0'; ++p) ++zeros;
    order = -(zeros + 1);
  }
  while (p < last && *p != 'e' && *p != 'E') ++p;
  if (p < last) {
    const char *digits = p + 1 + (p[1] == '+' || p[1] == '-');
    long exponent = 0;
    if (std::from_chars(digits, last, exponent).ec != std::errc()) exponent = 1L << 30;
    order += p[1] == '-' ? -exponent : exponent;
  }
  return order > 0;
}

class Decoder {
 public:
  Decoder(const char *text, size_t length)
      : p_(reinterpret_cast<const uint8_t *>(text)), end_(p_ + length), begin_(p_) {}

  int32_t run(Value **out);
  // Offset of the token the decoder was at when it stopped.
  size_t position() const { return static_cast<size_t>(p_ - begin_); }

 private:
  enum State {
    kArrayFirst,   // after "["
    kArrayNext,    // after "," in an array
    kObjectFirst,  // after "{"
    kObjectNext,   // after "," in an object
    kColon,        // after a key
    kMemberValue,  // after ":"
    kAfterValue,   // after a value inside a container
    kDone,         // after the root closed
  };

  int32_t parse_value(Value **out);
  int32_t parse_string(Value **out);
  int32_t parse_escape();
  int32_t parse_hex4(uint32_t *out);
  int32_t parse_number(Value **out);
  int32_t parse_literal(const char *word, size_t n, Value *v, Value **out);
  int32_t open(bool object);
  int32_t close();

  struct Frame {
    size_t base;  // its first entry in pending_
    bool object;
  };

  const uint8_t *p_;
  const uint8_t *end_;
  const uint8_t *begin_;
  State state_ = kDone;
  Frame frames_[kDecodeMaxDepth];
  int depth_ = 0;
  Pending pending_;  // owns what it holds until a container takes it
  Scratch scratch_;
};

int32_t Decoder::run(Value **out) {
  const uint8_t *p = p_;
  // Before the root: whitespace, then "{" or "[".
  while (p < end_ && kDecode.cls[*p] == C_WS) ++p;
  if (p == end_) return VALUE_E_NO_ROOT;
  if (*p == '{' || *p == '[') {
    p_ = p + 1;
    open(*p == '{');  // the first level always fits
  } else if (*p == ']' || *p == '}') {
    return JSON_E_BRACKET;
  } else {
    return JSON_E_CHARACTER;
  }

  int32_t rc = VALUE_OK;
  for (;;) {
    p = p_;
    while (p < end_ && kDecode.cls[*p] == C_WS) ++p;
    p_ = p;
    if (p == end_) {
      rc = state_ == kDone ? VALUE_OK : JSON_E_BRACKET;
      break;
    }
    uint8_t c = *p;
    if (kDecode.cls[c] == C_CONTROL) {
      rc = JSON_E_CHARACTER;
      break;
    }
    switch (state_) {
      case kArrayFirst:
        if (c == ']') {
          ++p_;
          rc = close();
          if (rc != VALUE_OK) break;
          continue;
        }
        [[fallthrough]];
      case kArrayNext:
      case kMemberValue: {
        if (!kDecode.value_start[c]) {
          // Right after "[" this is a bracket error; after "," or ":" a stray byte.
          rc = state_ == kArrayFirst ? JSON_E_BRACKET : JSON_E_CHARACTER;
          break;
        }
        Value *v = nullptr;
        rc = parse_value(&v);
        if (rc != VALUE_OK) break;
        if (v) {  // a container opened instead leaves v empty
          if (!pending_.push(v)) {
            rc = VALUE_E_MEMORY;
            break;
          }
          state_ = kAfterValue;
        }
        continue;
      }
      case kObjectFirst:
        if (c == '}') {
          ++p_;
          rc = close();
          if (rc != VALUE_OK) break;
          continue;
        }
        [[fallthrough]];
      case kObjectNext: {
        if (c != '"') {
          rc = JSON_E_KEY;
          break;
        }
        ++p_;
        Value *key = nullptr;
        rc = parse_string(&key);
        if (rc != VALUE_OK) break;
        if (!pending_.push(key)) {
          rc = VALUE_E_MEMORY;
          break;
        }
        state_ = kColon;
        continue;
      }
      case kColon:
        if (c != ':') {
          rc = JSON_E_COLON;
          break;
        }
        ++p_;
        state_ = kMemberValue;
        continue;
      case kAfterValue: {
        bool in_object = frames_[depth_ - 1].object;
        if (c == ',') {
          ++p_;
          state_ = in_object ? kObjectNext : kArrayNext;
          continue;
        }
        if (c == ']' || c == '}') {
          if ((c == '}') != in_object) {
            rc = JSON_E_BRACKET;
            break;
          }
          ++p_;
          rc = close();
          if (rc != VALUE_OK) break;
          continue;
        }
        rc = JSON_E_CHARACTER;  // a missing ","
        break;
      }
      case kDone:
        rc = JSON_E_CHARACTER;  // a second root or anything after the root
        break;
    }
    break;
  }
  if (rc != VALUE_OK) return rc;  // pending_ releases what was read
  *out = *pending_.at(0);
  pending_.drop(0);
  return VALUE_OK;
}

int32_t Decoder::open(bool object) {
  if (depth_ == kDecodeMaxDepth) return JSON_E_DEPTH;
  frames_[depth_] = Frame{pending_.size(), object};
  ++depth_;
  state_ = object ? kObjectFirst : kArrayFirst;
  return VALUE_OK;
}

// Builds the innermost container from its pending entries, with the size its growth
// policy would have reached by appending them one at a time, and puts it in their
// place.
int32_t Decoder::close() {
  const Frame frame = frames_[depth_ - 1];
  Value **entries = pending_.at(frame.base);
  size_t n = pending_.size() - frame.base;
  Value *v = new_container(frame.object ? &kTypeObject : &kTypeArray);
  if (!v) return VALUE_E_MEMORY;
  if (frame.object) n /= 2;  // key and value each
  if (n > UINT32_MAX) {
    release(v);
    return VALUE_E_LIMIT;
  }
  if (n > 0) {
    auto count = static_cast<uint32_t>(n);
    uint32_t capacity = decoded_capacity(count, frame.object ? kObjectFirstSlots : kArrayFirstSlots);
    void *slots = block_alloc(static_cast<size_t>(capacity) * sizeof(void *));
    if (!slots) {
      release(v);
      return VALUE_E_MEMORY;
    }
    std::memset(static_cast<void **>(slots) + count, 0, static_cast<size_t>(capacity - count) * sizeof(void *));
    if (frame.object) {
      auto *pairs = static_cast<ValuePair **>(slots);
      for (uint32_t i = 0; i < count; ++i) {
        ValuePair *pair = new_pair();
        if (!pair) {
          for (uint32_t k = 0; k < i; ++k) free_pair(pairs[k]);
          free_slots(pairs, capacity);
          release(v);
          return VALUE_E_MEMORY;
        }
        pair->key = entries[2 * i];
        pair->value = entries[2 * i + 1];
        retain(pair->key);
        retain(pair->value);
        pairs[i] = pair;
      }
      *static_cast<ValueObject *>(v->payload) = ValueObject{pairs, count, capacity};
    } else {
      auto *items = static_cast<Value **>(slots);
      for (uint32_t i = 0; i < count; ++i) {
        items[i] = entries[i];
        retain(items[i]);
      }
      *static_cast<ValueArray *>(v->payload) = ValueArray{items, count, capacity};
    }
  }
  pending_.drop(frame.base);
  if (!pending_.push(v)) return VALUE_E_MEMORY;
  --depth_;
  state_ = depth_ == 0 ? kDone : kAfterValue;
  return VALUE_OK;
}

// A value at p_. Scalars come back in *out; containers open and leave *out empty.
int32_t Decoder::parse_value(Value **out) {
  uint8_t c = *p_;
  switch (c) {
    case '"':
      ++p_;
      return parse_string(out);
    case '{':
    case '[':
      ++p_;
      return open(c == '{');
    case 't':
      return parse_literal("true", 4, immortal(kImmortal.true_value), out);
    case 'f':
      return parse_literal("false", 5, immortal(kImmortal.false_value), out);
    case 'n':
      return parse_literal("null", 4, immortal(kImmortal.null_value), out);
    default:
      return parse_number(out);  // '-' or a digit: the caller checked value_start
  }
}

int32_t Decoder::parse_literal(const char *word, size_t n, Value *v, Value **out) {
  const uint8_t *p = p_;
  for (size_t i = 1; i < n; ++i) {
    if (p + i == end_) return JSON_E_BRACKET;  // input ends inside the document
    uint8_t c = p[i];
    if (c == static_cast<uint8_t>(word[i])) continue;
    return kDecode.cls[c] == C_CONTROL ? JSON_E_CHARACTER : JSON_E_LITERAL;
  }
  p_ = p + n;
  *out = v;
  return VALUE_OK;
}

// Powers of ten a double holds exactly: 10^22 is the largest.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kExactPowerMax = 22;
constexpr uint64_t kExactMantissaMax = 1ull << 53;  // every integer up to here is a double
// Digits gathered into the mantissa while it stays below this (so ten times it plus a
// digit still fits in 64 bits); a longer mantissa takes the exact conversion.
constexpr uint64_t kMantissaGatherMax = 1000000000000000000ull;
// Fraction digits counted for the fast way; more (only leading zeros can get there)
// take the exact conversion. The exponent saturates far above both, so a saturated
// exponent can never bring the scale back into the fast range.
constexpr int kFractionDigitsMax = 100000;
constexpr int kExponentSaturate = 100000000;

// Strict grammar with the two leniencies ("1." and "1.e5"). Integers saturate at the
// signed 32-bit range: an out-of-range literal reads as INT32_MAX or INT32_MIN, the
// way strtol clamps, instead of failing the whole document (directory documents may
// carry large ids or time stamps that nobody reads as integers).
//
// Reals whose digits fit 53 bits and whose decimal exponent is at most 22 either way
// convert with one multiplication or division of two exact doubles, which IEEE
// arithmetic rounds correctly: the same double the exact conversion gives. Controller
// readings ("0.123456", "-9.80665") all take that way.
int32_t Decoder::parse_number(Value **out) {
  const uint8_t *start = p_;
  const uint8_t *p = start;
  const uint8_t *end = end_;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    if (++p == end) return JSON_E_BRACKET;
  }
  uint64_t magnitude = 0;
  bool is_real = false;
  if (*p == '0') {
    ++p;
    if (p < end && (is_digit(*p) || *p == 'e' || *p == 'E')) return JSON_E_NUMBER;
  } else if (is_digit(*p)) {
    do {
      if (magnitude < kMantissaGatherMax) magnitude = magnitude * 10 + (*p - '0');
      else magnitude = UINT64_MAX;  // too many digits: saturated, and no fast real
      ++p;
    } while (p < end && is_digit(*p));
  } else {
    return kDecode.cls[*p] == C_CONTROL ? JSON_E_CHARACTER : JSON_E_NUMBER;
  }
  uint64_t mantissa = magnitude;
  int fraction_digits = 0;
  if (p < end && *p == '.') {
    is_real = true;
    ++p;
    while (p < end && is_digit(*p)) {
      if (mantissa < kMantissaGatherMax && fraction_digits < kFractionDigitsMax) {
        mantissa = mantissa * 10 + (*p - '0');
        ++fraction_digits;
      } else {
        mantissa = UINT64_MAX;
      }
      ++p;
    }
  }
  int exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_real = true;
    if (++p == end) return JSON_E_BRACKET;
    bool exponent_negative = false;
    if (*p == '+' || *p == '-') {
      exponent_negative = *p == '-';
      if (++p == end) return JSON_E_BRACKET;
    }
    if (!is_digit(*p)) return kDecode.cls[*p] == C_CONTROL ? JSON_E_CHARACTER : JSON_E_NUMBER;
    do {
      if (exponent < kExponentSaturate) exponent = exponent * 10 + (*p - '0');
      ++p;
    } while (p < end && is_digit(*p));
    if (exponent_negative) exponent = -exponent;
  }
  // A number must be followed by whitespace, "," or a closing bracket (or the end,
  // which the caller reports).
  if (p < end) {
    uint8_t c = *p;
    if (kDecode.cls[c] == C_CONTROL) return JSON_E_CHARACTER;
    if (kDecode.cls[c] != C_WS && c != ',' && c != ']' && c != '}') return JSON_E_NUMBER;
  }
  p_ = p;

  Value *v;
  if (!is_real) {
    int64_t n = magnitude > (1ull << 32) ? (1ll << 32) : static_cast<int64_t>(magnitude);
    if (negative) n = -n;
    if (n > INT32_MAX) n = INT32_MAX;
    if (n < INT32_MIN) n = INT32_MIN;
    v = new_integer(static_cast<int32_t>(n));
  } else {
    double x;
    int scale = exponent - fraction_digits;
    if (mantissa == 0) {
      x = 0.0;  // every zero is the shared 0.0, whatever its exponent or sign
    } else if (mantissa <= kExactMantissaMax && scale >= -kExactPowerMax && scale <= kExactPowerMax) {
      x = static_cast<double>(mantissa);
      x = scale < 0 ? x / kExactPowers[-scale] : x * kExactPowers[scale];
      if (negative) x = -x;
    } else {
      // from_chars never consults the locale: "." is the point whatever LC_NUMERIC says.
      const char *first = reinterpret_cast<const char *>(start);
      const char *last = reinterpret_cast<const char *>(p);
      x = 0.0;
      auto r = std::from_chars(first, last, x);
      if (r.ec == std::errc::result_out_of_range) {
        // Too large is refused below; too small is a zero, as strtod gives it.
        x = real_overflows(first, last) ? HUGE_VAL : (negative ? -0.0 : 0.0);
      } else if (r.ec != std::errc() || r.ptr != last) {
        return JSON_E_NUMBER;
      }
      if (!std::isfinite(x)) return JSON_E_NUMBER;  // the decoder never makes inf or nan
    }
    v = new_real(x);
  }
  if (!v) return VALUE_E_MEMORY;
  *out = v;
  return VALUE_OK;
}

int32_t Decoder::parse_hex4(uint32_t *out) {
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return JSON_E_BRACKET;
    uint8_t c = *p_;
    int8_t h = kDecode.hex[c];
    if (h < 0) return c < 0x20 ? JSON_E_CHARACTER : JSON_E_UNICODE;
    cp = (cp << 4) | static_cast<uint32_t>(h);
    ++p_;
  }
  *out = cp;
  return VALUE_OK;
}

// One escape after its backslash (p_ at the letter), appended to the scratch buffer.
int32_t Decoder::parse_escape() {
  if (p_ == end_) return JSON_E_BRACKET;
  char c = static_cast<char>(*p_++);
  char byte;
  switch (c) {
    case '"': byte = '"'; break;
    case '\\': byte = '\\'; break;
    case '/': byte = '/'; break;
    case 'b': byte = '\b'; break;
    case 'f': byte = '\f'; break;
    case 'n': byte = '\n'; break;
    case 'r': byte = '\r'; break;
    case 't': byte = '\t'; break;
    case 'u': {
      uint32_t cp;
      if (int32_t rc = parse_hex4(&cp)) return rc;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return JSON_E_UNICODE;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Must be followed at once by the escape of a low surrogate.
        for (char want : {'\\', 'u'}) {
          if (p_ == end_) return JSON_E_BRACKET;
          uint8_t n = *p_;
          if (n != static_cast<uint8_t>(want)) return n < 0x20 ? JSON_E_CHARACTER : JSON_E_UNICODE;
          ++p_;
        }
        uint32_t low;
        if (int32_t rc = parse_hex4(&low)) return rc;
        if (low < 0xDC00 || low > 0xDFFF) return JSON_E_UNICODE;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      char u[4];
      size_t n;
      if (cp < 0x80) {
        u[0] = static_cast<char>(cp);
        n = 1;
      } else if (cp < 0x800) {
        u[0] = static_cast<char>(0xC0 | (cp >> 6));
        u[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
      } else if (cp < 0x10000) {
        u[0] = static_cast<char>(0xE0 | (cp >> 12));
        u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
      } else {
        u[0] = static_cast<char>(0xF0 | (cp >> 18));
        u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
      }
      return scratch_.append(u, n) ? VALUE_OK : VALUE_E_MEMORY;
    }
    default:
      return JSON_E_CHARACTER;  // an unknown escape letter
  }
  return scratch_.push(byte) ? VALUE_OK : VALUE_E_MEMORY;
}

// A string after its opening quote. Without escapes the value is made straight from
// the input; otherwise the bytes gather in the scratch buffer.
int32_t Decoder::parse_string(Value **out) {
  const uint8_t *start = p_;
  const uint8_t *end = end_;
  const uint8_t *p = scan_plain(start, end);
  if (p == end) return JSON_E_BRACKET;
  if (*p == '"') {
    size_t n = static_cast<size_t>(p - start);
    if (n > static_cast<size_t>(INT32_MAX)) return VALUE_E_LIMIT;
    Value *v = new_string(reinterpret_cast<const char *>(start), n);
    if (!v) return VALUE_E_MEMORY;
    p_ = p + 1;
    *out = v;
    return VALUE_OK;
  }
  scratch_.clear();
  for (;;) {
    if (p > start && !scratch_.append(start, static_cast<size_t>(p - start))) return VALUE_E_MEMORY;
    if (p == end) return JSON_E_BRACKET;
    uint8_t c = *p;
    if (c == '"') {
      p_ = p + 1;
      break;
    }
    if (c != '\\') return JSON_E_CHARACTER;  // a raw control character
    p_ = p + 1;
    if (int32_t rc = parse_escape()) return rc;
    start = p_;
    p = scan_plain(start, end);
  }
  if (scratch_.size() > static_cast<size_t>(INT32_MAX)) return VALUE_E_LIMIT;
  Value *v = new_string(scratch_.data(), scratch_.size());
  if (!v) return VALUE_E_MEMORY;
  *out = v;
  return VALUE_OK;
}

}  // namespace

int32_t json_parse(const char *text, size_t length, Value **out) {
  if (!text || !out) return VALUE_E_ARGUMENT;
  if (length < 2 || text[0] == '\0') return VALUE_E_LIMIT;
  Decoder decoder(text, length);
  return decoder.run(out);
}

int32_t json_parse_at(const char *text, size_t length, Value **out, size_t *stop) {
  if (stop) *stop = 0;
  if (!text || !out) return VALUE_E_ARGUMENT;
  if (length < 2 || text[0] == '\0') return VALUE_E_LIMIT;
  Decoder decoder(text, length);
  int32_t rc = decoder.run(out);
  if (stop) *stop = decoder.position();
  return rc;
}
