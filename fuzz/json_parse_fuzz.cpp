// Fuzz target for the JSON decoder and the encoder's round trip.
//
// For every input: json_parse either fails with a decoder code or gives an object or
// array root. A root encodes unless a string holds a character above U+FFFF (code 2).
// What encodes parses back to a tree of the same shape: the same kinds, counts, key
// order, integers, and strings wherever the encoder keeps bytes as they are; reals
// within the "%f" rounding (and "-0.0", a tiny negative real, reads back as the shared
// 0.0). One designed exception: the encoder writes control bytes
// other than \b \t \n \f \r raw, and the decoder rejects raw control bytes,
// so a tree holding one (before any NUL) re-parses with code 11. Encoding that tree again gives the same text (the "%f"
// rounding and the string normalisation settle after one cycle). The custom-sink path
// must write the same bytes as the TextBuffer path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "value/json.h"
#include "value/value.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "json_parse_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char *what) {
  if (!ok) fail(what);
}

// True when the encoder writes these bytes back unchanged after a parse: no NUL, and
// every multi-byte character well-formed UTF-8 of at most three bytes that maps to a
// code point other than a surrogate, U+FFFE or U+FFFF. Single bytes 0x80..0xFF that do
// not start a sequence also pass through, but only when no continuation byte follows
// them, so the easiest honest test is strict UTF-8 for the BMP.
bool survives_encoding(const char *s, size_t n) {
  auto *b = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < n;) {
    unsigned c = b[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (i + len < n && (b[i + len] & 0xC0) == 0x80) return false;
    if (cp < 0x80 || (len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    i += len;
  }
  return true;
}

void same_string(const Value *a, const Value *b) {
  check(value_is_string(a) && value_is_string(b), "string became another kind");
  const char *sa = value_string_chars(a);
  size_t na = static_cast<size_t>(value_string_length(a));
  if (survives_encoding(sa, na)) {
    check(static_cast<size_t>(value_string_length(b)) == na && std::memcmp(sa, value_string_chars(b), na) == 0,
          "string changed in the round trip");
  }
}

void same_shape(const Value *a, const Value *b, int depth) {
  check(depth <= 26, "tree deeper than the decoder allows");
  // An empty array slot or absent member would encode as null; the decoder never
  // makes either.
  check(a != nullptr && b != nullptr, "absent value in a decoded tree");
  int32_t ka = value_kind(a), kb = value_kind(b);
  check(ka == kb, "kind changed in the round trip");
  switch (ka) {
    case VALUE_NULL:
      check(a == value_null && b == value_null, "null is not the shared null");
      break;
    case VALUE_BOOLEAN:
      check(a == b && value_is_immortal(a), "boolean changed or not shared");
      break;
    case VALUE_INTEGER:
      check(value_get_integer(a) == value_get_integer(b), "integer changed");
      if (value_get_integer(a) == 0) check(value_is_immortal(a) && a == b, "zero not shared");
      break;
    case VALUE_REAL: {
      double x = value_get_real(a), y = value_get_real(b);
      check(std::isfinite(x) && std::isfinite(y), "non-finite real decoded");
      double tolerance = 0.5e-6 + std::fabs(x) * 4e-16;
      check(std::fabs(x - y) <= tolerance, "real moved more than the %f rounding");
      if (x == 0.0) check(value_is_immortal(a), "zero real not shared");
      break;
    }
    case VALUE_STRING:
      same_string(a, b);
      if (value_string_length(a) == 0) check(value_is_immortal(a), "empty string not shared");
      break;
    case VALUE_ARRAY: {
      uint32_t n = value_array_count(a);
      check(n == value_array_count(b), "array count changed");
      for (uint32_t i = 0; i < n; ++i) same_shape(value_array_at(a, i), value_array_at(b, i), depth + 1);
      break;
    }
    case VALUE_OBJECT: {
      uint32_t n = value_object_count(a);
      check(n == value_object_count(b), "member count changed");
      for (uint32_t i = 0; i < n; ++i) {
        const ValuePair *pa = value_object_pair_at(a, i);
        const ValuePair *pb = value_object_pair_at(b, i);
        check(pa && pb, "missing pair");
        same_string(pa->key, pb->key);
        same_shape(pa->value, pb->value, depth + 1);
      }
      break;
    }
    default:
      fail("unexpected kind in a decoded tree");
  }
}

// A control byte the encoder writes raw, in the part of a string it writes (up to the
// first NUL byte).
bool string_has_raw_control(const Value *s) {
  const char *p = value_string_chars(s);
  size_t n = static_cast<size_t>(value_string_length(s));
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == 0) return false;
    if (c < 0x20 && c != 0x08 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) return true;
  }
  return false;
}

bool has_raw_control(const Value *v) {
  if (value_is_string(v)) return string_has_raw_control(v);
  if (value_is_array(v)) {
    for (uint32_t i = 0; i < value_array_count(v); ++i)
      if (has_raw_control(value_array_at(v, i))) return true;
  }
  if (value_is_object(v)) {
    for (uint32_t i = 0; i < value_object_count(v); ++i) {
      const ValuePair *p = value_object_pair_at(v, i);
      if (string_has_raw_control(p->key) || has_raw_control(p->value)) return true;
    }
  }
  return false;
}

// The texts are equal, except that a real written "-0.0" in the first (a tiny negative
// real: "%f" keeps the sign) may be "0.0" in the second (the decoder makes every zero
// the shared 0.0).
bool same_text_but_negative_zero(const TextBuffer &a, const TextBuffer &b) {
  size_t i = 0, j = 0;
  bool in_string = false;
  while (i < a.length && j < b.length) {
    char c = a.data[i];
    if (!in_string && c == '-' && b.data[j] == '0' && a.length - i >= 4 && std::memcmp(a.data + i, "-0.0", 4) == 0 &&
        (i + 4 == a.length || a.data[i + 4] < '0' || a.data[i + 4] > '9')) {
      ++i;
      continue;
    }
    if (c != b.data[j]) return false;
    if (in_string && c == '\\') {
      if (i + 1 >= a.length || j + 1 >= b.length || a.data[i + 1] != b.data[j + 1]) return false;
      i += 2;
      j += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    ++i;
    ++j;
  }
  return i == a.length && j == b.length;
}

int32_t append_sink(void *context, const char *bytes, size_t n) {
  static_cast<std::string *>(context)->append(bytes, n);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  Value *root = nullptr;
  int32_t rc = json_parse(text, size, &root);
  if (rc != VALUE_OK) {
    check(root == nullptr, "out changed on failure");
    bool tiny = size < 2 || text[0] == '\0';
    if (tiny) {
      check(rc == VALUE_E_LIMIT, "short input must give 2");
    } else {
      check(rc == VALUE_E_NO_ROOT || (rc >= JSON_E_CHARACTER && rc <= JSON_E_COLON && rc != JSON_E_ESCAPE),
            "unexpected decoder code");
    }
    return 0;
  }
  ValueRef tree(root);
  check(value_is_array(root) || value_is_object(root), "root is not a container");
  check(root->count == 0, "root count is not 0");

  TextBuffer first;
  rc = json_encode_to_buffer(root, &first);
  if (rc != VALUE_OK) {
    check(rc == VALUE_E_LIMIT, "encode failed with a code other than 2");
    return 0;
  }
  check(first.length < first.capacity && first.data[first.length] == '\0', "no NUL after the text");

  std::string via_sink;
  check(json_encode(root, append_sink, &via_sink) == VALUE_OK, "custom sink encode failed");
  check(via_sink == std::string(first.data, first.length), "sink and buffer encodings differ");

  Value *again = nullptr;
  rc = json_parse(first.data, first.length, &again);
  if (has_raw_control(root)) {
    check(rc == JSON_E_CHARACTER, "raw control byte in the encoding did not give 11");
    return 0;
  }
  check(rc == VALUE_OK, "encoder output does not parse");
  ValueRef second_tree(again);
  same_shape(root, again, 0);

  TextBuffer second;
  check(json_encode_to_buffer(again, &second) == VALUE_OK, "re-encode failed");
  if (!same_text_but_negative_zero(first, second)) {
    size_t at = 0;
    while (at < first.length && at < second.length && first.data[at] == second.data[at]) ++at;
    size_t from = at > 40 ? at - 40 : 0;
    std::fprintf(stderr, "first:  ...%.*s\nsecond: ...%.*s\n", static_cast<int>(std::min<size_t>(first.length - from, 80)),
                 first.data + from, static_cast<int>(std::min<size_t>(second.length - from, 80)), second.data + from);
    fail("encode(parse(encode(x))) differs from encode(x)");
  }

  // After one cycle the text is settled for good.
  Value *third = nullptr;
  check(json_parse(second.data, second.length, &third) == VALUE_OK, "second encoding does not parse");
  ValueRef third_tree(third);
  TextBuffer last;
  check(json_encode_to_buffer(third, &last) == VALUE_OK, "third encode failed");
  check(last.length == second.length && std::memcmp(last.data, second.data, last.length) == 0,
        "encoding not settled after one cycle");
  return 0;
}
