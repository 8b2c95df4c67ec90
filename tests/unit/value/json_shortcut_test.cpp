// The decoder's quick conversion of short reals and the encoder's block-wise string
// copy, each checked against the plain way of doing the same thing.
#include "value/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- reals

// What the decoder must give for a real literal: the correctly rounded double
// (std::from_chars), every zero as the shared 0.0.
void expect_real_as_exact(const std::string &literal) {
  // std::from_chars gives the correctly rounded double whatever the locale. The whole literal must
  // be consumed, so the reference value is for exactly the text handed to json_parse.
  double want = 0.0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), want);
  ASSERT_EQ(r.ec, std::errc()) << literal;
  ASSERT_EQ(r.ptr, literal.data() + literal.size()) << literal;
  // The literal is wrapped in an array because json_parse is handed a complete document, and the
  // test reads the real back as the first item.
  std::string doc = "[" + literal + "]";
  Value *out = nullptr;
  ASSERT_EQ(json_parse(doc.data(), doc.size(), &out), VALUE_OK) << literal;
  ValueRef root(out);
  Value *v = value_array_at(out, 0);
  ASSERT_TRUE(value_is_real(v)) << literal;
  double got = value_get_real(v);
  // A literal that reads as zero, including -0 and underflows, must come back as the same object
  // that value_new_real(0.0) returns. The sign of the zero is therefore not compared.
  if (want == 0.0) {
    EXPECT_EQ(v, value_new_real(0.0)) << literal << ": a zero must be the shared 0.0";
    return;
  }
  // Bit patterns are compared rather than doubles, so a result that is one unit in the last place
  // off still fails.
  uint64_t got_bits, want_bits;
  std::memcpy(&got_bits, &got, 8);
  std::memcpy(&want_bits, &want, 8);
  EXPECT_EQ(got_bits, want_bits) << literal << ": got " << got << ", want " << want;
}

// The literals sit just inside and just outside the quick conversion's limits. These are mantissas
// around 2^53, above which not every integer is a double, and decimal exponents around 22, the
// largest exact power of ten. The rest are digit counts on either side of what 64 bits hold, and
// values midway between neighbouring doubles.
TEST(JsonRealConversion, EdgesOfTheQuickWay) {
  const char *cases[] = {
      // Controller readings.
      "0.123456", "-9.80665", "1.5", "0.25", "123.5", "-0.000001", "0.1", "0.2", "0.3", "2.675", "4.35",
      // Mantissa at and past 2^53.
      "9007199254740992.0", "9007199254740993.0", "9007199254740991e-3", "9007199254740993e-3",
      "-9007199254740992e22", "9007199254740992e-22", "9007199254740993e-22",
      // Scale at and past 22 either way.
      "1e22", "1e23", "1e-22", "1e-23", "1.0e22", "10e21", "0.1e23", "123456e17", "123456e-28", "1.7976931348623157e308",
      "4.9e-324", "2.2250738585072014e-308", "5e-324",
      // Leading and trailing zeros.
      "0.0000000000000000000001234", "0.000000000000000000000123", "1.000000000000000000000", "100000000000000000000.0",
      "0.00001e5", "0.5e0", "1.", "1.e5", "1.e-5", "7.E+2", "3E-0",
      // Eighteen, nineteen and twenty significant digits.
      "123456789012345678.0", "1234567890123456789.0", "12345678901234567890.0", "0.123456789012345678",
      "0.1234567890123456789", "0.12345678901234567890", "999999999999999999.9", "18446744073709551615.0",
      "18446744073709551616.5",
      // Halfway cases for the shortest doubles.
      "9007199254740993e0", "9007199254740995e0", "2.2250738585072011e-308", "0.5e-322",
  };
  for (const char *c : cases) expect_real_as_exact(c);
}

TEST(JsonRealConversion, LongRunsOfZerosAndBigExponents) {
  // The fraction digit count stops at its cap and hands the literal to the exact way.
  std::string zeros(100001, '0');
  // 100001 zeros then a 1 is 1e-100002, and e100005 brings it back to 1e3. The zero count and the
  // exponent must therefore cancel before the value is judged.
  expect_real_as_exact("0." + zeros + "1e100005");
  // An all-zero fraction with a large exponent is still zero.
  expect_real_as_exact("0." + zeros + "e999");
  // 99990 zeros then a 1 is 1e-99991; times 1e99993 that gives 100.
  expect_real_as_exact("0." + std::string(99990, '0') + "1e99993");
  // 30 zeros then a 5 is 5e-31; times 1e25 that gives -5e-6.
  expect_real_as_exact("-0." + std::string(30, '0') + "5e25");
  // An exponent too large for the counter overflows no matter how many zeros precede.
  std::string doc = "[0." + std::string(99990, '0') + "1e1000000]";
  Value *out = nullptr;
  EXPECT_EQ(json_parse(doc.data(), doc.size(), &out), JSON_E_NUMBER);
  // An exponent beyond the 64-bit range with a plus sign is an error.
  doc = "[1e9999999999999999999]";
  EXPECT_EQ(json_parse(doc.data(), doc.size(), &out), JSON_E_NUMBER);
  // The same exponent with a minus sign underflows to the shared zero instead of failing.
  doc = "[1e-9999999999999999999]";
  ASSERT_EQ(json_parse(doc.data(), doc.size(), &out), VALUE_OK);
  ValueRef root(out);
  EXPECT_EQ(value_array_at(out, 0), value_new_real(0.0));
}

// 30000 random literals are checked against from_chars. Each has an optional sign, up to 11 whole
// digits with no leading zero, and up to 20 fraction digits. In a third of cases an exponent from
// 0 to 39 with an optional sign follows.
TEST(JsonRealConversion, RandomLiteralsMatchTheExactConversion) {
  std::mt19937_64 rng(20261213);
  auto digits = [&](int n, bool lead_nonzero) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      int d = static_cast<int>(rng() % 10);
      if (i == 0 && lead_nonzero && d == 0) d = 1 + static_cast<int>(rng() % 9);
      s += static_cast<char>('0' + d);
    }
    return s;
  };
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    if (rng() % 2) s += '-';
    int whole = static_cast<int>(rng() % 12);
    s += whole == 0 ? "0" : digits(whole, true);
    int fraction = static_cast<int>(rng() % 21);
    bool exponent = rng() % 3 == 0;
    // The point is written when there are fraction digits or there is no exponent. With neither,
    // this gives a trailing point such as "12.", which the decoder accepts as a real.
    if (fraction > 0 || !exponent) s += "." + digits(fraction, false);
    if (exponent) {
      if (s == "0" || s == "-0") s += ".0";  // "0e5" is not a number here
      s += (rng() % 2) ? "e" : "E";
      int sign = static_cast<int>(rng() % 3);
      if (sign == 1) s += '-';
      if (sign == 2) s += '+';
      s += std::to_string(rng() % 40);
    }
    expect_real_as_exact(s);
    // The test stops at the first fatal failure, so one bug does not print thousands of messages.
    if (HasFatalFailure()) return;
  }
}

// Integer literals outside the int32 range clamp to INT32_MAX or INT32_MIN and stay integers; they
// never turn into reals. The cases include values at the range ends and well past 64 bits.
TEST(JsonRealConversion, IntegersStillSaturate) {
  struct Case {
    const char *text;
    int32_t want;
  };
  for (const Case &c : {Case{"999999999999999999", INT32_MAX}, {"1000000000000000000", INT32_MAX},
                        {"10000000000000000000", INT32_MAX}, {"18446744073709551617", INT32_MAX},
                        {"-9223372036854775809", INT32_MIN}, {"4294967296", INT32_MAX}, {"-4294967297", INT32_MIN},
                        {"4294967295", INT32_MAX}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
                        {"2147483646", 2147483646}, {"-2147483647", -2147483647}, {"-0", 0}, {"7", 7}}) {
    std::string doc = std::string("[") + c.text + "]";
    Value *out = nullptr;
    ASSERT_EQ(json_parse(doc.data(), doc.size(), &out), VALUE_OK) << c.text;
    ValueRef root(out);
    Value *v = value_array_at(out, 0);
    ASSERT_TRUE(value_is_integer(v)) << c.text;
    EXPECT_EQ(value_get_integer(v), c.want) << c.text;
  }
}

// ---------------------------------------------------------------- strings

// The string encoding one byte at a time, as the encoder's rules state it.
int32_t reference_string(const std::string &bytes, std::string *out) {
  static const char hex[] = "0123456789abcdef";
  auto *s = reinterpret_cast<const uint8_t *>(bytes.data());
  size_t n = bytes.size();
  // An empty string, or one starting with NUL, encodes as "". A later NUL also ends the text, so
  // the bytes are treated as a C string.
  if (n == 0 || s[0] == 0) {
    *out += "\"\"";
    return VALUE_OK;
  }
  *out += '"';
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    if (c == 0) break;
    // ASCII bytes pass through except the seven with short escapes. Other control bytes, 0x7F and
    // "/" are written raw.
    if (c < 0x80) {
      switch (c) {
        case '\b': *out += "\\b"; break;
        case '\t': *out += "\\t"; break;
        case '\n': *out += "\\n"; break;
        case '\f': *out += "\\f"; break;
        case '\r': *out += "\\r"; break;
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        default: *out += static_cast<char>(c); break;
      }
      ++i;
      continue;
    }
    // A continuation byte with no lead byte before it is copied raw.
    if (c < 0xC0) {
      *out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte keeps 5 payload bits for 110xxxxx, then 4, 3, 2 and 1 for the longer forms,
    // and none for 0xFE and 0xFF.
    uint32_t cp = c < 0xE0 ? (c & 0x1Fu) : c < 0xF0 ? (c & 0x0Fu) : c < 0xF8 ? (c & 0x07u)
                  : c < 0xFC ? (c & 0x03u) : c < 0xFE ? (c & 0x01u) : 0u;
    // j takes every following continuation byte, however many the lead byte calls for, so a long
    // run folds into one code point.
    size_t j = i + 1;
    while (j < n && (s[j] & 0xC0) == 0x80) cp = (cp << 6) | (s[j++] & 0x3Fu);
    // A lead byte with no continuation byte after it is copied raw. In a run of C3 bytes, each is
    // copied raw until the last one meets a continuation.
    if (j == i + 1) {
      *out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) cp = 0xFFFD;
    // A code point above FFFF ends the encoding with VALUE_E_LIMIT and keeps the text written so
    // far. Four-byte sequences reach this case.
    if (cp > 0xFFFF) return VALUE_E_LIMIT;
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) *out += hex[(cp >> shift) & 15];
    i = j;
  }
  *out += '"';
  return VALUE_OK;
}

// Encodes ["<bytes>"] through the buffer and through a sink that keeps every piece,
// and compares text, pieces and result with the reference (the text written before
// a failure included).
void expect_string_as_reference(const std::string &bytes) {
  std::string want = "[";
  int32_t want_rc = reference_string(bytes, &want);
  // On failure the closing bracket is left off, matching the text the encoder wrote before it
  // stopped.
  if (want_rc == VALUE_OK) want += "]";
  ValueRef a(value_new_array());
  ASSERT_EQ(value_array_append(a.get(), value_new_string(bytes.data(), bytes.size())), VALUE_OK);

  TextBuffer b;
  EXPECT_EQ(json_encode(a.get(), text_buffer_sink, &b), want_rc);
  // The guard covers a buffer whose data pointer is still null.
  EXPECT_EQ(std::string(b.data ? b.data : "", b.length), want);

  struct Pieces {
    std::string text;
    size_t largest = 0;
  } pieces;
  // The second sink records its largest piece, so the encoder must never hand a sink more than
  // 1024 bytes at once.
  auto sink = [](void *context, const char *p, size_t count) -> int32_t {
    auto *c = static_cast<Pieces *>(context);
    c->text.append(p, count);
    if (count > c->largest) c->largest = count;
    return VALUE_OK;
  };
  EXPECT_EQ(json_encode(a.get(), sink, &pieces), want_rc);
  EXPECT_EQ(pieces.text, want);
  EXPECT_LE(pieces.largest, 1024u);
}

// Each special sequence follows 0 to 39 plain bytes and precedes 0, 1, 15, 16, 17 or 33 more. This
// places it at every offset near the start and ends the string on either side of lengths near 16
// and 32. The "\0x" case ends the string at the NUL, so its tail is never written.
TEST(JsonStringEncoding, EveryKindOfByteAtEveryOffset) {
  const std::vector<std::string> specials = {
      "\"", "\\", "\n", "\b", "\t", "\f", "\r", std::string("\0x", 2), "\x01", "\x1f", "\x7f", "/", "\x80",
      "\xBF", "\xC3\xA9", "\xE2\x82\xAC", "\xEF\xBF\xBF", "\xED\xA0\x80", "\xC0\x80", "\xC3", "\xFF", "\xFE\x80",
      "\xC3\xA9\xA9", "\xF0\x9F\x98\x80", "\xC3\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"};
  for (const std::string &special : specials) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
        std::string s = std::string(before, 'a') + special + std::string(after, 'z');
        expect_string_as_reference(s);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(JsonStringEncoding, LongStringsCrossTheChunks) {
  std::mt19937 rng(7);
  const char pool[] = "abcdefgh\"\\\n\x01\xC3\xA9\xE2\x82\xAC\x80 ";
  // The lengths sit on either side of 1024, the largest piece a sink may receive, so escapes land
  // at and across piece edges.
  for (size_t length : {size_t{1000}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{3000}, size_t{20000}}) {
    for (int round = 0; round < 4; ++round) {
      std::string s;
      while (s.size() < length) {
        // Mostly long plain runs, sometimes dense special bytes.
        if (rng() % 4 == 0) {
          s += pool[rng() % (sizeof pool - 1)];
        } else {
          s.append(rng() % 40, static_cast<char>('a' + rng() % 26));
        }
      }
      expect_string_as_reference(s);
      if (HasFatalFailure()) return;
    }
    // A string of only quotes doubles in size when escaped, so nearly every piece boundary splits
    // an escape.
    expect_string_as_reference(std::string(length, '"'));
    expect_string_as_reference(std::string(length, '\xC3') + "\xA9");
    expect_string_as_reference(std::string(length, 'x') + "\xF0\x9F\x98\x80");  // fails after a long run
  }
}

// The members' keys take the same way as string values.
TEST(JsonStringEncoding, KeysToo) {
  ValueRef o(value_new_object());
  // The key puts a quote, a two-byte sequence and a line feed between plain runs, so it takes both
  // the block copy and the escapes.
  std::string key = std::string(20, 'k') + "\"\xC3\xA9\n" + std::string(20, 'k');
  ASSERT_EQ(value_object_set(o.get(), key.c_str(), value_new_integer(1)), VALUE_OK);
  std::string want = "{";
  // The expected member text is built by reference_string from the same key bytes.
  ASSERT_EQ(reference_string(key, &want), VALUE_OK);
  want += ":1}";
  EXPECT_EQ(json_encode_string(o.get()), want);
}

}  // namespace

// ---------------------------------------------------------------- containers

// A decoded container is sized once when it closes: its capacity must be what
// appending the same members one at a time gives.
TEST(JsonContainerSizing, SameCapacityAsAppendingOneAtATime) {
  // n runs from 0 to 40 one at a time, then through 43, 49, 61, 85, 133 and 229 before stopping
  // past 400. Small sizes are covered densely and larger ones sparsely.
  for (uint32_t n = 0; n <= 400; n = n < 40 ? n + 1 : n * 2 - 37) {
    std::string array_text = "[", object_text = "{";
    ValueRef array(value_new_array()), object(value_new_object());
    for (uint32_t i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(i);
      array_text += (i ? ", " : "") + std::to_string(i + 1);
      object_text += (i ? ", \"" : "\"") + key + "\": [" + std::to_string(i) + "]";
      ASSERT_EQ(value_array_append(array.get(), value_new_integer(static_cast<int32_t>(i + 1))), VALUE_OK);
      Value *inner = value_new_array();
      ASSERT_EQ(value_array_append(inner, value_new_integer(static_cast<int32_t>(i))), VALUE_OK);
      Value *k = value_new_string(key.c_str());
      // The expected object is built one member at a time with value_object_append_decoded,
      // alongside the parsed text.
      ASSERT_EQ(value_object_append_decoded(object.get(), k, inner), VALUE_OK);
    }
    array_text += "]";
    object_text += "}";
    Value *a = nullptr, *o = nullptr;
    ASSERT_EQ(json_parse(array_text.data(), array_text.size(), &a), VALUE_OK) << n;
    ValueRef decoded_array(a);
    ASSERT_EQ(json_parse(object_text.data(), object_text.size(), &o), VALUE_OK) << n;
    ValueRef decoded_object(o);
    EXPECT_EQ(value_array_count(a), n);
    // The parsed array and object must end with the same capacity as the containers grown step by
    // step.
    EXPECT_EQ(value_array_capacity(a), value_array_capacity(array.get())) << n;
    EXPECT_EQ(value_object_count(o), n);
    EXPECT_EQ(value_object_capacity(o), value_object_capacity(object.get())) << n;
    EXPECT_EQ(json_encode_string(a), json_encode_string(array.get()));
    EXPECT_EQ(json_encode_string(o), json_encode_string(object.get()));
    // Slots past the count are empty, and every member is held once.
    for (uint32_t i = n; i < value_array_capacity(a); ++i) EXPECT_EQ(static_cast<ValueArray *>(a->payload)->items[i], nullptr);
    for (uint32_t i = n; i < value_object_capacity(o); ++i) EXPECT_EQ(static_cast<ValueObject *>(o->payload)->pairs[i], nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      // A count of 1 means the parsed tree holds the only reference to each member and key.
      EXPECT_EQ(value_array_at(a, i)->count, 1);
      const ValuePair *p = value_object_pair_at(o, i);
      EXPECT_EQ(p->key->count, 1);
      EXPECT_EQ(p->value->count, 1);
      if (i > 0) {
        EXPECT_EQ(value_array_at(p->value, 0)->count, 1);  // 0 is the shared zero
      }
    }
    // The decoded containers grow on from there as any other.
    ASSERT_EQ(value_array_append(a, value_new_integer(9)), VALUE_OK);
    ASSERT_EQ(value_array_append(array.get(), value_new_integer(9)), VALUE_OK);
    EXPECT_EQ(value_array_capacity(a), value_array_capacity(array.get())) << n;
    ASSERT_EQ(value_object_set(o, "extra", value_new_integer(9)), VALUE_OK);
    ASSERT_EQ(value_object_set(object.get(), "extra", value_new_integer(9)), VALUE_OK);
    EXPECT_EQ(value_object_capacity(o), value_object_capacity(object.get())) << n;
  }
}

// A failure anywhere releases every value read so far (the sanitizer build sees a leak
// or a double release), and leaves out alone.
TEST(JsonContainerSizing, FailuresInsideNestedContainers) {
  // The cases are truncated input, a bad token deep inside nesting, a mismatched closing bracket,
  // and a missing comma between members.
  const char *cases[] = {
      R"({"a": [1, "x", {"b": [2.5, "y"]}, [], {}], "c": "z", "d": [1, 2,)",
      R"({"a": [1, "x", {"b": [2.5, "y"]}, [], {}], "c": "z", "d": [1, 2, x]})",
      R"([[[[["deep", 1, 2.0, {"k": "v"}]]]], {"k": 1}})",
      R"({"k": 1, "k2": {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6} "k3": 1})",
  };
  for (const char *c : cases) {
    // out starts as value_null so the test can see that a failed parse leaves it untouched.
    Value *out = value_null;
    EXPECT_NE(json_parse(c, std::strlen(c), &out), VALUE_OK) << c;
    EXPECT_EQ(out, value_null);
  }
  // Many items pending at once: more than fit on the decoder's own stack.
  std::string big = "[";
  // Each of the 3000 items is an array holding a string and an object, so thousands of decoded
  // values are pending before the outer array closes.
  for (int i = 0; i < 3000; ++i) big += (i ? ", [\"" : "[\"") + std::to_string(i) + "\", {\"n\": " + std::to_string(i) + "}]";
  // The truncated copy ends inside an open inner array, with nothing closed after it.
  std::string truncated = big + ", [\"last\"";
  big += "]";
  Value *out = nullptr;
  ASSERT_EQ(json_parse(big.data(), big.size(), &out), VALUE_OK);
  ValueRef root(out);
  ASSERT_EQ(value_array_count(out), 3000u);
  EXPECT_STREQ(value_string_chars(value_array_at(value_array_at(out, 2999), 0)), "2999");
  EXPECT_EQ(value_object_int(value_array_at(value_array_at(out, 1234), 1), "n"), 1234);
  Value *none = value_null;
  // The missing close bracket is reported as JSON_E_BRACKET, and none is left as it was before the
  // call.
  EXPECT_EQ(json_parse(truncated.data(), truncated.size(), &none), JSON_E_BRACKET);
  EXPECT_EQ(none, value_null);
}
