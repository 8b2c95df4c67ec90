// The JSON encoder and decoder.
#include "value/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Parsed {
  int32_t rc;
  ValueRef root;
};

// Runs json_parse over exactly text.size() bytes, so no terminating NUL is relied on. On any
// failure it also checks that out kept its nullptr start value, so every error test checks that
// the decoder writes out only on success. On success, ownership of the tree passes to the
// ValueRef.
Parsed parse(std::string_view text) {
  Value *out = nullptr;
  int32_t rc = json_parse(text.data(), text.size(), &out);
  if (rc != VALUE_OK) {
    EXPECT_EQ(out, nullptr) << "out changed on failure";
  }
  return {rc, ValueRef(rc == VALUE_OK ? out : nullptr)};
}

// The tree goes to a temporary ValueRef that is dropped at once, so a test that only checks the
// code holds on to nothing.
int32_t parse_rc(std::string_view text) { return parse(text).rc; }

// rc starts at -1 so that an encoder which never sets it fails the check. The text is returned
// even on failure, and callers that pass an error code ignore it.
std::string encode(const Value *v, int32_t expect = VALUE_OK) {
  int32_t rc = -1;
  std::string s = json_encode_string(v, &rc);
  EXPECT_EQ(rc, expect);
  return s;
}

// What json_encode leaves in a buffer, also on failure.
std::string encode_partial(const Value *v, int32_t *rc) {
  // Writes through text_buffer_sink directly instead of json_encode_to_buffer, so no NUL is
  // appended and length alone bounds the text. A buffer that got no bytes has null data and yields
  // the empty string.
  TextBuffer b;
  *rc = json_encode(v, text_buffer_sink, &b);
  return std::string(b.data ? b.data : "", b.length);
}

// On a parse failure it records the failing text and returns the empty string, so the caller's
// comparison fails too instead of encoding a null root.
std::string reencode(std::string_view text) {
  Parsed p = parse(text);
  EXPECT_EQ(p.rc, VALUE_OK) << text;
  return p.rc == VALUE_OK ? encode(p.root.get()) : std::string();
}

// Builds n arrays, each holding the one before it. n = 1 gives a lone empty array, and n = 3 gives
// [[[]]]. Each append hands inner to the new outer array, and only the outermost is returned for
// the caller to own.
Value *nested_arrays(int n) {
  Value *inner = value_new_array();
  for (int i = 1; i < n; ++i) {
    Value *outer = value_new_array();
    EXPECT_EQ(value_array_append(outer, inner), VALUE_OK);
    inner = outer;
  }
  return inner;
}

// ---------------------------------------------------------------- encoder

TEST(JsonEncode, ItemsAndMembersAreSeparatedByCommaAndSpace) {
  // Items and members are joined by a comma and a space, but nothing follows the colon, so key "a"
  // becomes "a":[...] with no space.
  ValueRef o(value_new_object());
  Value *a = value_new_array();
  ASSERT_EQ(value_array_append(a, value_new_integer(1)), VALUE_OK);
  ASSERT_EQ(value_array_append(a, value_new_real(2.5)), VALUE_OK);
  ASSERT_EQ(value_array_append(a, value_new_string("x")), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "a", a), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "b", value_null), VALUE_OK);
  EXPECT_EQ(encode(o.get()), R"({"a":[1, 2.5, "x"], "b":null})");
}

TEST(JsonEncode, Scalars) {
  EXPECT_EQ(encode(value_null), "null");
  EXPECT_EQ(encode(value_new_boolean(true)), "true");
  EXPECT_EQ(encode(value_new_boolean(false)), "false");
  EXPECT_EQ(encode(value_new_integer(0)), "0");
  for (int32_t n : {1, -1, 42, INT32_MAX, INT32_MIN}) {
    ValueRef v(value_new_integer(n));
    EXPECT_EQ(encode(v.get()), std::to_string(n));
  }
  EXPECT_EQ(encode(value_new_string("")), "\"\"");
  // A Value whose type pointer is null is written as null rather than rejected.
  Value invalid{nullptr, nullptr, 0};
  EXPECT_EQ(encode(&invalid), "null");
}

// Reals are printed with six decimals and then stripped of trailing zeros down to one digit after
// the point. So 2.0 becomes "2.000000" and then "2.0". 0.1234567 rounds to "0.123457". 1e-7 rounds
// to "0.000000" and then "0.0". -1e-7 is nonzero, so it keeps its sign as "-0.0".
TEST(JsonEncode, Reals) {
  struct Case {
    double x;
    const char *text;
  };
  for (const Case &c : {Case{1.5, "1.5"}, {2.0, "2.0"}, {3.0, "3.0"}, {0.1234567, "0.123457"}, {1e-7, "0.0"},
                        {0.0000001, "0.0"}, {-0.5, "-0.5"}, {0.0, "0.0"}, {100.0, "100.0"}, {-9.81, "-9.81"},
                        {1e15, "1000000000000000.0"}, {0.000001, "0.000001"}, {-1e-7, "-0.0"}}) {
    ValueRef v(value_new_real(c.x));
    EXPECT_EQ(encode(v.get()), c.text) << c.x;
  }
}

// The locale-free formatting must give exactly what "%f" gives (in the C locale).
TEST(JsonEncode, RealsMatchPrintfF) {
  // A fixed seed keeps the random inputs the same on every run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 40);
  // Hand-picked cases: halves and near-halves at the rounding digit, values near 2^32, magnitudes
  // up to 1e308 where %f prints over 300 digits (hence the 512-byte buffer), subnormals, and -0.0.
  std::vector<double> xs = {0.5e-6, 1.5e-6, 2.5e-6, 0.0078125, 123456789012345.678901, 1e300, -1e308, 4.35, 2.675,
                            4e9, 3999999999.9999995, 4294967296.0000005, 9007199254.740993, 0x1p-20, 0x1p-21,
                            1.0000005, 0.0000015, 2.0000025, -7.1234565, 1e-300, 5e-324, -0.0};
  // Random mantissas in [-1, 1) scaled by 2 to an even power between -24 and 80, covering tiny,
  // ordinary and very large magnitudes.
  for (int i = 0; i < 20000; ++i) xs.push_back(std::ldexp(mant(rng), expo(rng) * 2));
  // Values at or next to a half in the seventh decimal: the rounding cases. Dyadic
  // fractions k / 2^n with n up to 20 have exact halves there.
  std::uniform_int_distribution<int64_t> big_int(0, 1LL << 40);
  for (int i = 0; i < 20000; ++i) {
    // n cycles through 7..20, so x = k / 2^n is an exact binary fraction. Its next value toward
    // zero, and the negated value just above it, test the inputs on both sides of each rounding
    // point and for both signs.
    int n = 7 + i % 14;
    double x = std::ldexp(static_cast<double>(big_int(rng)), -n);
    xs.push_back(x);
    xs.push_back(std::nextafter(x, 0.0));
    xs.push_back(-std::nextafter(x, 1e300));
  }
  for (int i = 0; i < 20000; ++i) {
    // Builds decimal text whose seventh decimal is 5, such as "12345.0678905". strtod returns the
    // nearest double, which lies just above or just below that half, so the rounding direction
    // depends on exact binary digits.
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%06lld5", static_cast<long long>(big_int(rng) % 100000),
                  static_cast<long long>(big_int(rng) % 1000000));
    xs.push_back(std::strtod(text, nullptr));
  }
  for (double x : xs) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", x);
    std::string expected = buf;
    while (expected.size() >= 2 && expected.back() == '0' && expected[expected.size() - 2] != '.') expected.pop_back();
    ValueRef v(value_new_real(x));
    if (x == 0.0) expected = "0.0";  // every zero is the shared +0.0
    ASSERT_EQ(encode(v.get()), expected) << x;
  }
}

// Infinity and NaN have no JSON text, so the encoder returns VALUE_E_LIMIT. The partial text is
// ignored.
TEST(JsonEncode, NonFiniteRealsFail) {
  ValueRef inf(value_new_real(INFINITY)), nan(value_new_real(NAN));
  encode(inf.get(), VALUE_E_LIMIT);
  encode(nan.get(), VALUE_E_LIMIT);
}

TEST(JsonEncode, AbsentMembersAndEmptySlotsAreNull) {
  ValueRef a(value_new_array());
  // Setting index 2 on an empty array also creates slots 0 and 1 with no value, and those encode
  // as null.
  ASSERT_EQ(value_array_set(a.get(), 2, value_new_integer(7)), VALUE_OK);
  EXPECT_EQ(encode(a.get()), "[null, null, 7]");
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "k", value_null), VALUE_OK);
  value_object_pair_at(o.get(), 0)->value = nullptr;  // an absent value, as the model allows
  EXPECT_EQ(encode(o.get()), R"({"k":null})");
}

TEST(JsonEncode, EmptyContainers) {
  ValueRef a(value_new_array()), o(value_new_object());
  EXPECT_EQ(encode(a.get()), "[]");
  EXPECT_EQ(encode(o.get()), "{}");
}

TEST(JsonEncode, StringEscapes) {
  const char bytes[] = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f";
  ValueRef v(value_new_string(bytes, sizeof bytes - 1));
  EXPECT_EQ(encode(v.get()), std::string("\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\x01\x1f\x7f\""));
}

TEST(JsonEncode, MultiByteCharacters) {
  auto enc = [](std::string bytes) {
    ValueRef v(value_new_string(bytes.data(), bytes.size()));
    return encode(v.get());
  };
  EXPECT_EQ(enc("\xC3\xA9"), "\"\\u00e9\"");
  EXPECT_EQ(enc("caf\xC3\xA9!"), "\"caf\\u00e9!\"");
  EXPECT_EQ(enc("\xE2\x82\xAC"), "\"\\u20ac\"");
  EXPECT_EQ(enc("\xEF\xBF\xBD"), "\"\\ufffd\"");
  // Overlong forms, surrogates and U+FFFE/U+FFFF become U+FFFD.
  EXPECT_EQ(enc("\xC0\x80"), "\"\\ufffd\"");
  EXPECT_EQ(enc("\xC1\xBF"), "\"\\ufffd\"");
  EXPECT_EQ(enc("\xED\xA0\x80"), "\"\\ufffd\"");
  EXPECT_EQ(enc("\xEF\xBF\xBE"), "\"\\ufffd\"");
  EXPECT_EQ(enc("\xEF\xBF\xBF"), "\"\\ufffd\"");
  // Stray continuation bytes and lone lead bytes pass through unchanged.
  EXPECT_EQ(enc("a\x80z"), "\"a\x80z\"");
  EXPECT_EQ(enc("a\xC3z"), "\"a\xC3z\"");
  EXPECT_EQ(enc("\xFF"), "\"\xFF\"");
  // Every following continuation byte is shifted in, however many there are.
  EXPECT_EQ(enc("\xC3\xA9\xA9"), "\"\\u3a69\"");
}

// F0 9F 98 80 decodes to U+1F600. That does not fit one four-digit escape, so encoding fails only
// when that character is reached, after the opening quote is already out.
TEST(JsonEncode, AboveBmpFailsWithLimit) {
  const char smile[] = "\xF0\x9F\x98\x80";
  ValueRef v(value_new_string(smile, 4));
  int32_t rc = 0;
  std::string partial = encode_partial(v.get(), &rc);
  EXPECT_EQ(rc, VALUE_E_LIMIT);
  EXPECT_EQ(partial, "\"");  // what was written stays in the buffer
}

// Although the string's length is 5, the encoder stops at the first NUL, so "cd" is never written.
TEST(JsonEncode, NulEndsString) {
  const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
  ValueRef v(value_new_string(bytes, 5));
  EXPECT_EQ(encode(v.get()), "\"ab\"");
}

// 26 nested arrays is the deepest the encoder writes. At 27 it fails before writing the 27th
// bracket, which leaves exactly 26 '[' behind.
TEST(JsonEncode, DepthLimit) {
  ValueRef ok(nested_arrays(26));
  EXPECT_EQ(encode(ok.get()), std::string(26, '[') + std::string(26, ']'));
  ValueRef deep(nested_arrays(27));
  int32_t rc = 0;
  std::string partial = encode_partial(deep.get(), &rc);
  EXPECT_EQ(rc, VALUE_E_LIMIT);
  EXPECT_EQ(partial, std::string(26, '['));
}

TEST(JsonEncode, UnknownKindAndArguments) {
  // A type record with a kind number the encoder does not handle gives VALUE_E_KIND. It does not
  // fall back to null the way a null type pointer does.
  ValueType bogus{12, nullptr};
  Value weird{&bogus, nullptr, 0};
  encode(&weird, VALUE_E_KIND);
  TextBuffer b;
  // A null value, a null sink and a null buffer are each rejected with VALUE_E_ARGUMENT.
  EXPECT_EQ(json_encode(nullptr, text_buffer_sink, &b), VALUE_E_ARGUMENT);
  EXPECT_EQ(json_encode(value_null, nullptr, &b), VALUE_E_ARGUMENT);
  EXPECT_EQ(json_encode_to_buffer(value_null, nullptr), VALUE_E_ARGUMENT);
}

TEST(JsonEncode, ObjectWithNonStringKeyFails) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "k", value_null), VALUE_OK);
  ValuePair *p = value_object_pair_at(o.get(), 0);
  Value *key = p->key;
  // Object keys must be strings. Swapping in value_null makes the whole encode fail with
  // VALUE_E_KIND. The original key is put back afterwards so the object is released in its normal
  // state.
  p->key = value_null;
  encode(o.get(), VALUE_E_KIND);
  p->key = key;
}

TEST(JsonEncode, CustomSinkGetsTheTextAndItsErrorStops) {
  struct Ctx {
    std::string text;
    int calls = 0;
    int fail_at = -1;
  };
  // The sink gets the context, a pointer to bytes and their count. Any nonzero return stops
  // encoding and becomes json_encode's own result. calls is counted before the check, so fail_at =
  // 0 fails the very first call.
  auto sink = [](void *context, const char *bytes, size_t n) -> int32_t {
    auto *c = static_cast<Ctx *>(context);
    if (c->calls++ == c->fail_at) return 42;
    c->text.append(bytes, n);
    return 0;
  };
  Parsed p = parse(R"({"a": [1, true, "x\n"], "b": {"c": null}})");
  ASSERT_EQ(p.rc, VALUE_OK);
  Ctx all;
  ASSERT_EQ(json_encode(p.root.get(), sink, &all), VALUE_OK);
  // The input has spaces after its colons, but the output has none, because spacing comes from the
  // encoder and not from the source text.
  EXPECT_EQ(all.text, R"({"a":[1, true, "x\n"], "b":{"c":null}})");
  Ctx failing;
  failing.fail_at = 0;
  EXPECT_EQ(json_encode(p.root.get(), sink, &failing), 42);
  // A long text reaches the sink in several pieces; an error on a later one stops it.
  ValueRef big(value_new_array());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(value_array_append(big.get(), value_new_string("abcdefghij")), VALUE_OK);
  Ctx pieces;
  ASSERT_EQ(json_encode(big.get(), sink, &pieces), VALUE_OK);
  EXPECT_GT(pieces.calls, 1);
  EXPECT_EQ(pieces.text, encode(big.get()));
  Ctx late;
  late.fail_at = 2;
  EXPECT_EQ(json_encode(big.get(), sink, &late), 42);
  // The third call fails and is counted, and no fourth call happens, so the encoder stops at the
  // first sink error.
  EXPECT_EQ(late.calls, 3);
}

// A zero-byte write allocates nothing. The first real write allocates twice the needed length (3
// becomes 6). After that, growth happens when the new length would reach capacity: 3 + 2 = 5 fits,
// but 5 + 1 = 6 grows to 12. This always leaves a spare byte after the text. free() resets every
// field.
TEST(JsonEncode, TextBufferSinkGrowthRule) {
  TextBuffer b;
  EXPECT_EQ(text_buffer_sink(&b, "abc", 0), VALUE_OK);
  EXPECT_EQ(b.capacity, 0u);
  ASSERT_EQ(text_buffer_sink(&b, "abc", 3), VALUE_OK);
  EXPECT_EQ(b.capacity, 6u);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.growths, 1u);
  ASSERT_EQ(text_buffer_sink(&b, "de", 2), VALUE_OK);  // 5 < 6: no growth
  EXPECT_EQ(b.capacity, 6u);
  ASSERT_EQ(text_buffer_sink(&b, "f", 1), VALUE_OK);  // 6 >= 6: grows to 12
  EXPECT_EQ(b.capacity, 12u);
  EXPECT_EQ(b.growths, 2u);
  EXPECT_EQ(std::string(b.data, b.length), "abcdef");
  EXPECT_EQ(b.data[6], '\0');  // new bytes are zeroed
  b.free();
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.growths, 0u);
  EXPECT_EQ(b.data, nullptr);
}

// json_encode_to_buffer adds a NUL that length does not count: ["abcdef"] is 10 bytes, and
// data[10] is '\0'. A second call writes from the current length onward and moves the NUL to the
// new end.
TEST(JsonEncode, ToBufferAddsNul) {
  Parsed p = parse(R"(["abcdef"])");
  ASSERT_EQ(p.rc, VALUE_OK);
  TextBuffer b;
  ASSERT_EQ(json_encode_to_buffer(p.root.get(), &b), VALUE_OK);
  EXPECT_EQ(b.length, 10u);
  EXPECT_STREQ(b.data, R"(["abcdef"])");
  // Appends to what the buffer already holds.
  ASSERT_EQ(json_encode_to_buffer(value_null, &b), VALUE_OK);
  EXPECT_STREQ(b.data, R"(["abcdef"]null)");
}

// ---------------------------------------------------------------- decoder

TEST(JsonParse, Arguments) {
  Value *out = nullptr;
  EXPECT_EQ(json_parse(nullptr, 4, &out), VALUE_E_ARGUMENT);
  EXPECT_EQ(json_parse("[]", 2, nullptr), VALUE_E_ARGUMENT);
  // One byte: 2 without reading it.
  EXPECT_EQ(json_parse(reinterpret_cast<const char *>(0x1), 1, &out), VALUE_E_LIMIT);
  EXPECT_EQ(json_parse("[]", 0, &out), VALUE_E_LIMIT);
  EXPECT_EQ(json_parse("\0[]", 3, &out), VALUE_E_LIMIT);
  EXPECT_EQ(out, nullptr);
}

TEST(JsonParse, SuccessOverwritesOut) {
  // out starts as value_null and is replaced on success. On failure keep is left pointing at
  // value_null.
  Value *out = value_null;
  ASSERT_EQ(json_parse("[]", 2, &out), VALUE_OK);
  EXPECT_TRUE(value_is_array(out));
  EXPECT_EQ(out->count, 0);
  value_release(out);
  Value *keep = value_null;
  EXPECT_EQ(json_parse("[1,]", 4, &keep), JSON_E_CHARACTER);
  EXPECT_EQ(keep, value_null);
}

// A trailing dot makes a real, leading zeros and trailing commas fail, and the root must be an
// array or object, so a bare string fails. Duplicate keys are all stored, and lookup finds the
// first. A surrogate pair becomes 4-byte UTF-8, and a lone low surrogate fails. A second root
// fails, and an object cut off after its colon is a bracket error.
TEST(JsonParse, TrailingDotsLeadingZerosTrailingCommasDuplicateKeysAndSurrogates) {
  {
    Parsed p = parse("[1.]");
    ASSERT_EQ(p.rc, VALUE_OK);
    ASSERT_EQ(value_array_count(p.root.get()), 1u);
    EXPECT_TRUE(value_is_real(value_array_at(p.root.get(), 0)));
    EXPECT_EQ(value_get_real(value_array_at(p.root.get(), 0)), 1.0);
  }
  EXPECT_EQ(parse_rc("[01]"), JSON_E_NUMBER);
  EXPECT_EQ(parse_rc("[1,]"), JSON_E_CHARACTER);
  {
    Parsed p = parse("[]");
    ASSERT_EQ(p.rc, VALUE_OK);
    EXPECT_TRUE(value_is_array(p.root.get()));
    EXPECT_EQ(value_array_count(p.root.get()), 0u);
  }
  EXPECT_EQ(parse_rc(R"("lone")"), JSON_E_CHARACTER);
  {
    // Both "k" pairs are kept, so the count is 2. value_object_int returns the first one, 1.
    Parsed p = parse(R"({"k":1,"k":2})");
    ASSERT_EQ(p.rc, VALUE_OK);
    EXPECT_EQ(value_object_count(p.root.get()), 2u);
    EXPECT_EQ(value_object_int(p.root.get(), "k"), 1);
  }
  {
    Parsed p = parse(R"(["\uD83D\uDE00"])");
    ASSERT_EQ(p.rc, VALUE_OK);
    Value *s = value_array_at(p.root.get(), 0);
    ASSERT_EQ(value_string_length(s), 4);
    EXPECT_EQ(std::string(value_string_chars(s), 4), "\xF0\x9F\x98\x80");
  }
  EXPECT_EQ(parse_rc(R"(["\uDE00"])"), JSON_E_UNICODE);
  EXPECT_EQ(parse_rc("{}{}"), JSON_E_CHARACTER);
  EXPECT_EQ(parse_rc(R"({"k":)"), JSON_E_BRACKET);
  EXPECT_EQ(parse_rc(R"({"k": )"), JSON_E_BRACKET);
}

TEST(JsonParse, DepthLimit) {
  // The decoder accepts 25 levels, one fewer than the encoder. Object levels count the same as
  // array levels: 24 objects around [] make 25 and pass, while 24 around {"b":[]} make 26 and
  // fail.
  EXPECT_EQ(parse_rc(std::string(25, '[') + std::string(25, ']')), VALUE_OK);
  EXPECT_EQ(parse_rc(std::string(26, '[') + std::string(26, ']')), JSON_E_DEPTH);
  std::string objects;
  for (int i = 0; i < 24; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_rc(objects + "[]" + std::string(24, '}')), VALUE_OK);
  EXPECT_EQ(parse_rc(objects + "{\"b\":[]}" + std::string(24, '}')), JSON_E_DEPTH);
}

TEST(JsonParse, Whitespace) {
  // Only space, tab, CR and LF count as whitespace. Input made only of those gives
  // VALUE_E_NO_ROOT. \v, \f and a NUL inside the given length are bad characters, not ends of
  // text.
  EXPECT_EQ(parse_rc(" \t\r\n[ 1 , 2 ]\n\t "), VALUE_OK);
  EXPECT_EQ(parse_rc("     "), VALUE_E_NO_ROOT);
  EXPECT_EQ(parse_rc(" \n"), VALUE_E_NO_ROOT);
  EXPECT_EQ(parse_rc("\v[]"), JSON_E_CHARACTER);
  EXPECT_EQ(parse_rc("[]\f"), JSON_E_CHARACTER);
  EXPECT_EQ(parse_rc(std::string("[]\0", 3)), JSON_E_CHARACTER);
  EXPECT_EQ(parse_rc(std::string("[1,\0 2]", 7)), JSON_E_CHARACTER);
}

struct ErrorCase {
  const char *text;
  int32_t rc;
};

// gtest finds this PrintTo through argument-dependent lookup, so a failing row prints its text
// quoted together with the expected code, instead of raw struct bytes.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << ::testing::PrintToString(std::string(c.text)) << " -> " << c.rc; }

class JsonParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonParseErrors, Code) {
  const ErrorCase &c = GetParam();
  EXPECT_EQ(parse_rc(c.text), c.rc) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonParseErrors,
    ::testing::Values(
        // 11: bytes not allowed where none of the specific codes applies.
        ErrorCase{"xx", 11}, ErrorCase{"12", 11}, ErrorCase{"true", 11}, ErrorCase{"[1 2]", 11},
        ErrorCase{"[1]x", 11}, ErrorCase{"[] []", 11}, ErrorCase{"[1,,2]", 11}, ErrorCase{"[\"a\tb\"]", 11},
        ErrorCase{"[\"a\nb\"]", 11}, ErrorCase{"[\"\\x\"]", 11}, ErrorCase{"[\"\\U0041\"]", 11},
        ErrorCase{"// c\n[]", 11}, ErrorCase{"[]//", 11}, ErrorCase{"[/*c*/1]", 17}, ErrorCase{"[1,/*c*/2]", 11},
        ErrorCase{"{\"a\":}", 11}, ErrorCase{"{\"a\":1 \"b\":2}", 11}, ErrorCase{"[true false]", 11},
        ErrorCase{"[truex]", 11}, ErrorCase{"{\"a\":1,}", 18}, ErrorCase{"[\"a\"\"b\"]", 11},
        ErrorCase{"\xEF\xBB\xBF[]", 11}, ErrorCase{"[\x01]", 11}, ErrorCase{"[1\x01]", 11},
        // 12: malformed literals.
        ErrorCase{"[tru]", 12}, ErrorCase{"[True]", 17}, ErrorCase{"[nul]", 12}, ErrorCase{"[fals]", 12},
        ErrorCase{"[nulL]", 12}, ErrorCase{"[t rue]", 12}, ErrorCase{"[1,True]", 11}, ErrorCase{"[f]", 12},
        // 14: \u escapes.
        ErrorCase{"[\"\\u12\"]", 14}, ErrorCase{"[\"\\u12G4\"]", 14}, ErrorCase{"[\"\\uD83D\"]", 14},
        ErrorCase{"[\"\\uD83Dx\"]", 14}, ErrorCase{"[\"\\uD83D\\n\"]", 14}, ErrorCase{"[\"\\uD83D\\u0041\"]", 14},
        ErrorCase{"[\"\\uD83D\\uD83D\"]", 14}, ErrorCase{"[\"\\uDFFF\"]", 14}, ErrorCase{"[\"\\u-123\"]", 14},
        // 15: malformed numbers.
        ErrorCase{"[01]", 15}, ErrorCase{"[-01]", 15}, ErrorCase{"[0e1]", 15}, ErrorCase{"[0E1]", 15},
        ErrorCase{"[-]", 15}, ErrorCase{"[-a]", 15}, ErrorCase{"[1e]", 15}, ErrorCase{"[1e+]", 15},
        ErrorCase{"[1.e]", 15}, ErrorCase{"[1x]", 15}, ErrorCase{"[1.5.2]", 15}, ErrorCase{"[0x10]", 15},
        ErrorCase{"[1-2]", 15}, ErrorCase{"[1e400]", 15}, ErrorCase{"[-1e999]", 15}, ErrorCase{"[00]", 15},
        // Too large, however the digits and the exponent share the size.
        ErrorCase{"[1234567890123456789012e300]", 15}, ErrorCase{"[0.00001e315]", 15},
        ErrorCase{"[1e+400]", 15}, ErrorCase{"[1e99999999999999999999]", 15},
        // 16: nesting.
        // 17: brackets and truncated input.
        ErrorCase{"] ", 17}, ErrorCase{"  }", 17}, ErrorCase{"[}", 17}, ErrorCase{"[1}", 17}, ErrorCase{"{\"a\":1]", 17},
        ErrorCase{"[[1}]", 17}, ErrorCase{"[,1]", 17}, ErrorCase{"[:]", 17}, ErrorCase{"[.5]", 17},
        ErrorCase{"[+1]", 17}, ErrorCase{"[ ", 17}, ErrorCase{"[1", 17}, ErrorCase{"[1,", 17}, ErrorCase{"[\"abc", 17},
        ErrorCase{"[\"a\\", 17}, ErrorCase{"[\"\\u12", 17}, ErrorCase{"[\"\\uD83D", 17}, ErrorCase{"[\"\\uD83D\\", 17},
        ErrorCase{"[tr", 17}, ErrorCase{"[-", 17}, ErrorCase{"[1e", 17}, ErrorCase{"[1e-", 17}, ErrorCase{"{\"a\"", 17},
        ErrorCase{"{\"a", 17}, ErrorCase{"{ ", 17}, ErrorCase{"[", 2}, ErrorCase{"[[]", 17}, ErrorCase{"{\"a\":[", 17},
        // 18: keys.
        ErrorCase{"{1:2}", 18}, ErrorCase{"{]", 18}, ErrorCase{"{a:1}", 18}, ErrorCase{"{\"a\":1,}", 18},
        ErrorCase{"{\"a\":1, 2}", 18}, ErrorCase{"{'a':1}", 18},
        // 19: colon.
        ErrorCase{"{\"a\" 1}", 19}, ErrorCase{"{\"a\",1}", 19}, ErrorCase{"{\"a\"}", 19}, ErrorCase{"{\"a\"=1}", 19}));

TEST(JsonParse, Literals) {
  Parsed p = parse("[true, false, null]");
  ASSERT_EQ(p.rc, VALUE_OK);
  // true, false and null are shared values, so pointer comparison with the constructors' results
  // is enough.
  EXPECT_EQ(value_array_at(p.root.get(), 0), value_new_boolean(true));
  EXPECT_EQ(value_array_at(p.root.get(), 1), value_new_boolean(false));
  EXPECT_EQ(value_array_at(p.root.get(), 2), value_null);
}

TEST(JsonParse, Numbers) {
  // Numbers without '.', 'e' or 'E' become integers, and -0 gives the same integer 0. Any fraction
  // or exponent makes a real, even 1E3. -0.0 and 0.e1 both become the shared real zero, equal in
  // pointer to value_new_real(0.0).
  Parsed p = parse("[0, -0, 7, -12, 2147483647, -2147483648, 0.0, -0.0, 1.5, -2.25e2, 1E3, 1.e2, 5e-1, 0.e1, 1e+2]");
  ASSERT_EQ(p.rc, VALUE_OK);
  Value *r = p.root.get();
  EXPECT_EQ(value_array_at(r, 0), value_new_integer(0));
  EXPECT_EQ(value_array_at(r, 1), value_new_integer(0));
  EXPECT_EQ(value_get_integer(value_array_at(r, 2)), 7);
  EXPECT_EQ(value_get_integer(value_array_at(r, 3)), -12);
  EXPECT_EQ(value_get_integer(value_array_at(r, 4)), INT32_MAX);
  EXPECT_EQ(value_get_integer(value_array_at(r, 5)), INT32_MIN);
  EXPECT_EQ(value_array_at(r, 6), value_new_real(0.0));
  EXPECT_EQ(value_array_at(r, 7), value_new_real(0.0));
  EXPECT_EQ(value_get_real(value_array_at(r, 8)), 1.5);
  EXPECT_EQ(value_get_real(value_array_at(r, 9)), -225.0);
  EXPECT_TRUE(value_is_real(value_array_at(r, 10)));
  EXPECT_EQ(value_get_real(value_array_at(r, 10)), 1000.0);
  EXPECT_EQ(value_get_real(value_array_at(r, 11)), 100.0);
  EXPECT_EQ(value_get_real(value_array_at(r, 12)), 0.5);
  EXPECT_EQ(value_array_at(r, 13), value_new_real(0.0));
  EXPECT_EQ(value_get_real(value_array_at(r, 14)), 100.0);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(value_is_integer(value_array_at(r, i))) << i;
  for (uint32_t i = 6; i < 15; ++i) EXPECT_TRUE(value_is_real(value_array_at(r, i))) << i;
}

// Integers outside the signed 32-bit range saturate (see json.cpp).
TEST(JsonParse, OutOfRangeIntegersSaturate) {
  // The last two literals exceed even 64-bit range, so saturation holds whatever the digit count.
  Parsed p = parse("[2147483648, -2147483649, 99999999999999999999999999, -99999999999999999999999]");
  ASSERT_EQ(p.rc, VALUE_OK);
  EXPECT_EQ(value_get_integer(value_array_at(p.root.get(), 0)), INT32_MAX);
  EXPECT_EQ(value_get_integer(value_array_at(p.root.get(), 1)), INT32_MIN);
  EXPECT_EQ(value_get_integer(value_array_at(p.root.get(), 2)), INT32_MAX);
  EXPECT_EQ(value_get_integer(value_array_at(p.root.get(), 3)), INT32_MIN);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(value_is_integer(value_array_at(p.root.get(), i)));
}

TEST(JsonParse, TinyRealsUnderflow) {
  // Unlike overflow, underflow is not an error: values below the smallest subnormal become 0.0.
  // 4.9e-324 rounds to the smallest subnormal and stays positive. An exponent of 20 digits is read
  // without failing.
  Parsed p = parse("[1e-400, 4.9e-324, -1e-999, 123456789e-340, 0.000000001e-320, 1e-99999999999999999999]");
  ASSERT_EQ(p.rc, VALUE_OK);
  EXPECT_EQ(value_get_real(value_array_at(p.root.get(), 0)), 0.0);
  EXPECT_GT(value_get_real(value_array_at(p.root.get(), 1)), 0.0);
  EXPECT_EQ(value_get_real(value_array_at(p.root.get(), 2)), 0.0);
  for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(value_get_real(value_array_at(p.root.get(), i)), 0.0) << i;
}

TEST(JsonParse, Strings) {
  Parsed p = parse(R"(["", "plain", "q\"b\\s\/\b\f\n\r\t", "\u0041\u00e9\u20AC", "\u0000abc", "a\u0000b", "é€"])");
  ASSERT_EQ(p.rc, VALUE_OK);
  Value *r = p.root.get();
  EXPECT_EQ(value_array_at(r, 0), value_new_string(""));
  EXPECT_STREQ(value_string_chars(value_array_at(r, 1)), "plain");
  EXPECT_STREQ(value_string_chars(value_array_at(r, 2)), "q\"b\\s/\b\f\n\r\t");
  EXPECT_STREQ(value_string_chars(value_array_at(r, 3)), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(value_array_at(r, 4), value_new_string(""));  // begins with NUL: the empty string
  Value *s5 = value_array_at(r, 5);
  ASSERT_EQ(value_string_length(s5), 3);  // the NUL still counts
  EXPECT_EQ(std::string(value_string_chars(s5), 3), std::string("a\0b", 3));
  EXPECT_STREQ(value_string_chars(value_array_at(r, 6)), "é€");
}

TEST(JsonParse, RawBytesAreKeptUnchecked) {
  // Invalid UTF-8 (FF, then C3 80 followed by a stray 80) is copied byte for byte with no check or
  // replacement.
  std::string text = "[\"\xFF\xC3\x80\x80\"]";
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, VALUE_OK);
  EXPECT_EQ(std::string(value_string_chars(value_array_at(p.root.get(), 0))), "\xFF\xC3\x80\x80");
}

// The string scan looks at 16 bytes at a time: a special byte must be found at every
// position of a block, also with high bytes around it.
TEST(JsonParse, SpecialBytesAtEveryOffset) {
  // at runs from 0 to 39, so the special byte lands at every offset within the 16-byte blocks and
  // across their boundaries. Every third body byte is 0xE9.
  for (size_t at = 0; at < 40; ++at) {
    std::string body(at, 'a');
    for (size_t i = 0; i < at; i += 3) body[i] = static_cast<char>(0xE9);
    Parsed quote = parse("[\"" + body + "\", 1]");
    ASSERT_EQ(quote.rc, VALUE_OK) << at;
    EXPECT_EQ(std::string(value_string_chars(value_array_at(quote.root.get(), 0))), body);
    Parsed esc = parse("[\"" + body + "\\n" + body + "\"]");
    ASSERT_EQ(esc.rc, VALUE_OK) << at;
    EXPECT_EQ(std::string(value_string_chars(value_array_at(esc.root.get(), 0))), body + "\n" + body);
    // Every byte below 0x20, including tab and NUL, is rejected inside a string, while 0x7f, space
    // and 0xff are accepted.
    for (char bad : {'\x01', '\x1f', '\t', '\0'}) {
      EXPECT_EQ(parse_rc("[\"" + body + bad + body + "\"]"), JSON_E_CHARACTER) << at << " " << int(bad);
    }
    EXPECT_EQ(parse_rc("[\"" + body + "\x7f\x20\xff" + body + "\"]"), VALUE_OK) << at;
    // A string that runs to the end of the input is reported as truncated (JSON_E_BRACKET), not as
    // a bad character.
    EXPECT_EQ(parse_rc("[\"" + body), JSON_E_BRACKET) << at;
  }
}

TEST(JsonParse, LongStringsGrowTheBuffer) {
  std::string big(20000, 'x');
  // A 'y' every 97 bytes marks positions, so a chunk copied to the wrong place while the buffer
  // grows changes the result.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = 'y';
  std::string escaped_doc = "[\"" + big + "\\n" + big + "\"]";
  Parsed p = parse(escaped_doc);
  ASSERT_EQ(p.rc, VALUE_OK);
  EXPECT_EQ(std::string(value_string_chars(value_array_at(p.root.get(), 0))), big + "\n" + big);
  Parsed q = parse("[\"" + big + "\"]");
  ASSERT_EQ(q.rc, VALUE_OK);
  EXPECT_EQ(value_string_length(value_array_at(q.root.get(), 0)), 20000);
}

TEST(JsonParse, ObjectsKeepOrderAndUseDecoderGrowth) {
  Parsed p = parse(R"({"a":1, "b":[true], "c":{"d":"e"}, "e":null, "f":2, "g":3})");
  ASSERT_EQ(p.rc, VALUE_OK);
  Value *o = p.root.get();
  ASSERT_EQ(value_object_count(o), 6u);
  // Keys come back in source order.
  EXPECT_EQ(value_object_capacity(o), 8u);  // 5, then twice the count
  const char *keys[] = {"a", "b", "c", "e", "f", "g"};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_STREQ(value_string_chars(value_object_pair_at(o, i)->key), keys[i]);
  EXPECT_STREQ(value_object_text(value_object_get(o, "c"), "d"), "e");
  // The count field reads 0 on the root but 1 on a member object.
  EXPECT_EQ(o->count, 0);
  EXPECT_EQ(value_object_get(o, "c")->count, 1);
}

TEST(JsonParse, EmptyKeyIsKept) {
  // The empty key is stored, since the count is 1, but looking up "" finds nothing.
  Parsed p = parse(R"({"":1})");
  ASSERT_EQ(p.rc, VALUE_OK);
  EXPECT_EQ(value_object_count(p.root.get()), 1u);
  EXPECT_EQ(value_object_get(p.root.get(), ""), nullptr);
}

TEST(JsonParse, OnlyLengthBytesAreRead) {
  const char text[] = "[1, 2]garbage";
  Value *out = nullptr;
  // Length 6 covers exactly "[1, 2]", so the garbage after it is never read and causes no
  // trailing-character error.
  ASSERT_EQ(json_parse(text, 6, &out), VALUE_OK);
  EXPECT_EQ(value_array_count(out), 2u);
  value_release(out);
}

// ---------------------------------------------------------------- round trips

TEST(JsonRoundTrip, Messages) {
  EXPECT_EQ(reencode(R"({"op":"PAD","type":0,"seq":12,"tstamp":"1712","value":["+a","-left"]})"),
            R"({"op":"PAD", "type":0, "seq":12, "tstamp":"1712", "value":["+a", "-left"]})");
  EXPECT_EQ(reencode(R"({"x":0.123456,"y":-9.81,"z":1.5})"), R"({"x":0.123456, "y":-9.81, "z":1.5})");
  EXPECT_EQ(reencode(R"(["\u00e9", "\u00E9x"])"), R"(["\u00e9", "\u00e9x"])");
  Parsed smile = parse(R"(["\ud83d\ude00"])");
  ASSERT_EQ(smile.rc, VALUE_OK);
  encode(smile.root.get(), VALUE_E_LIMIT);  // U+1F600 cannot be written
  EXPECT_EQ(reencode(R"(["a/b", "\/", "\u0001"])"), "[\"a/b\", \"/\", \"\x01\"]");
  EXPECT_EQ(reencode("[1e2, 1.e0, -0.0, 12345678.9]"), "[100.0, 1.0, 0.0, 12345678.9]");
}

TEST(JsonRoundTrip, EncodedSignedEnvelopeParsesBack) {
  ValueRef packet(value_new_object());
  ASSERT_EQ(value_object_set(packet.get(), "op", value_new_string("PAD")), VALUE_OK);
  ASSERT_EQ(value_object_set(packet.get(), "value", value_new_string("+a")), VALUE_OK);
  // The encoded packet becomes a string member, so its quotes come out as \" in the outer text.
  // Parsing removes those escapes and gives back exactly t.
  std::string t = encode(packet.get());
  ValueRef env(value_new_object());
  ASSERT_EQ(value_object_set(env.get(), "sig", value_new_string("0123456789abcdef0123456789abcdef01234567")), VALUE_OK);
  ASSERT_EQ(value_object_set(env.get(), "packet", value_new_string(t.c_str())), VALUE_OK);
  std::string e = encode(env.get());
  EXPECT_EQ(e, R"({"sig":"0123456789abcdef0123456789abcdef01234567", "packet":"{\"op\":\"PAD\", \"value\":\"+a\"}"})");
  Parsed back = parse(e);
  ASSERT_EQ(back.rc, VALUE_OK);
  EXPECT_EQ(std::string(value_object_text(back.root.get(), "packet")), t);
}

}  // namespace
