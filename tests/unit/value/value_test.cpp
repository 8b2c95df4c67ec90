// The value model.
#include "value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<Value *> immortals() {
  return {value_null,           value_new_boolean(true), value_new_boolean(false), value_new_integer(0),
          value_new_real(0.0), value_new_string("", 0)};
}

// Each pass retains once and releases twice, so a counted value would end below where it started;
// an unchanged count after five passes shows that retain and release leave immortal values alone.
TEST(ValueImmortal, ReleaseAndRetainNeverChangeThem) {
  for (Value *v : immortals()) {
    ASSERT_TRUE(value_is_immortal(v));
    // The count is read before the loop so the comparison after it covers all fifteen calls.
    int32_t count = v->count;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(value_retain(v), v);
      value_release(v);
      value_release(v);
    }
    EXPECT_EQ(v->count, count);
  }
  // Still intact after all that.
  EXPECT_EQ(value_kind(value_null), VALUE_NULL);
  // The one-argument form returns the boolean directly; the two-argument form used further down
  // returns a status and writes the result through the pointer.
  EXPECT_TRUE(value_get_boolean(value_new_boolean(true)));
  // Null text with length zero still yields the shared empty string, whose characters read back as
  // an empty C string rather than null.
  EXPECT_STREQ(value_string_chars(value_new_string(nullptr, 0)), "");
}

// Clearing an immortal value fails with some non-OK status and leaves its kind as it was, so
// shared constants cannot be emptied by one caller for all others.
TEST(ValueImmortal, ClearingIsRefused) {
  for (Value *v : immortals()) {
    int32_t kind = value_kind(v);
    EXPECT_NE(value_clear(v), VALUE_OK);
    EXPECT_EQ(value_kind(v), kind);
  }
  // A null pointer and a Value whose type pointer (its first field) is null both count as bad
  // arguments, not as a kind error.
  EXPECT_EQ(value_clear(nullptr), VALUE_E_ARGUMENT);
  Value untyped{nullptr, nullptr, 0};
  EXPECT_EQ(value_clear(&untyped), VALUE_E_ARGUMENT);
}

// Pointer equality shows the constructors hand back one shared instance per zero value; -0.0 maps
// to the same real as 0.0, and any string call with null text or zero length gives the shared
// empty string whatever the pointer or length says.
TEST(ValueImmortal, ZeroConstructorsShareValues) {
  EXPECT_EQ(value_new_integer(0), value_new_integer(0));
  EXPECT_EQ(value_new_real(0.0), value_new_real(0.0));
  EXPECT_EQ(value_new_real(-0.0), value_new_real(0.0));
  EXPECT_EQ(value_new_boolean(true), value_new_boolean(true));
  EXPECT_EQ(value_new_boolean(false), value_new_boolean(false));
  EXPECT_EQ(value_new_string("", 0), value_new_string(nullptr, 5));
  EXPECT_EQ(value_new_string("abc", 0), value_new_string(""));
  EXPECT_EQ(value_kind(value_new_real(0.0)), VALUE_REAL);
  EXPECT_EQ(value_kind(value_new_integer(0)), VALUE_INTEGER);
}

// Only true carries a payload, an int32 holding 1; false and the null value have none.
TEST(ValueImmortal, BooleanPayloads) {
  Value *t = value_new_boolean(true);
  Value *f = value_new_boolean(false);
  ASSERT_NE(t->payload, nullptr);
  EXPECT_EQ(*static_cast<int32_t *>(t->payload), 1);
  EXPECT_EQ(f->payload, nullptr);
  EXPECT_EQ(value_null->payload, nullptr);
}

// Emptiness is judged by the first byte: a leading NUL yields the shared empty string even though
// three bytes were offered.
TEST(ValueString, FirstByteNulGivesEmptyString) {
  const char text[] = {'\0', 'a', 'b'};
  Value *v = value_new_string(text, 3);
  EXPECT_TRUE(value_is_immortal(v));
  EXPECT_EQ(value_string_length(v), 0);
}

// All length bytes are copied, embedded NUL included, and a terminator is added after them at
// index 4; a fresh value has count 0 and ValueRef adopts it without retaining.
TEST(ValueString, CopiesExactlyLengthBytes) {
  const char text[] = {'a', '\0', 'b', 'c'};
  ValueRef v(value_new_string(text, 4));
  EXPECT_EQ(value_string_length(v.get()), 4);
  EXPECT_EQ(std::memcmp(value_string_chars(v.get()), text, 4), 0);
  EXPECT_EQ(value_string_chars(v.get())[4], '\0');
  EXPECT_EQ(v->count, 0);
  ValueRef w(value_new_string("hello"));
  EXPECT_STREQ(value_string_chars(w.get()), "hello");
  EXPECT_EQ(value_string_length(w.get()), 5);
}

// The Value header and its payload share one allocation: the payload starts right after
// sizeof(Value) for strings, integers and arrays alike.
TEST(ValueString, ValueAndBodyAreOneBlock) {
  ValueRef s(value_new_string("xyz"));
  EXPECT_EQ(static_cast<char *>(s->payload), reinterpret_cast<char *>(s.get()) + sizeof(Value));
  ValueRef n(value_new_integer(7));
  EXPECT_EQ(static_cast<char *>(n->payload), reinterpret_cast<char *>(n.get()) + sizeof(Value));
  ValueRef a(value_new_array());
  EXPECT_EQ(static_cast<char *>(a->payload), reinterpret_cast<char *>(a.get()) + sizeof(Value));
}

// String accessors return null chars and length 0 for a null pointer, the null value and other
// kinds, instead of reporting an error.
TEST(ValueString, AccessorsOnOtherKinds) {
  EXPECT_EQ(value_string_chars(nullptr), nullptr);
  EXPECT_EQ(value_string_chars(value_null), nullptr);
  ValueRef n(value_new_integer(3));
  EXPECT_EQ(value_string_chars(n.get()), nullptr);
  EXPECT_EQ(value_string_length(n.get()), 0);
}

// value_is_number accepts integers and reals; every predicate, value_is_null included, is false
// for a null pointer, so a null pointer is not the null value.
TEST(ValueKinds, TestsAndKindNumbers) {
  ValueRef i(value_new_integer(5)), r(value_new_real(2.5)), s(value_new_string("s")), a(value_new_array()),
      o(value_new_object());
  EXPECT_EQ(value_kind(nullptr), VALUE_INVALID);
  EXPECT_EQ(value_kind(value_null), VALUE_NULL);
  EXPECT_EQ(value_kind(value_new_boolean(true)), VALUE_BOOLEAN);
  EXPECT_EQ(value_kind(i.get()), VALUE_INTEGER);
  EXPECT_EQ(value_kind(r.get()), VALUE_REAL);
  EXPECT_EQ(value_kind(s.get()), VALUE_STRING);
  EXPECT_EQ(value_kind(a.get()), VALUE_ARRAY);
  EXPECT_EQ(value_kind(o.get()), VALUE_OBJECT);
  EXPECT_TRUE(value_is_integer(i.get()) && value_is_number(i.get()) && !value_is_real(i.get()));
  EXPECT_TRUE(value_is_real(r.get()) && value_is_number(r.get()));
  EXPECT_TRUE(value_is_string(s.get()) && value_is_array(a.get()) && value_is_object(o.get()));
  EXPECT_TRUE(value_is_null(value_null));
  EXPECT_FALSE(value_is_null(nullptr));
  for (auto f : {value_is_boolean, value_is_integer, value_is_real, value_is_number, value_is_string,
                 value_is_array, value_is_object, value_is_null})
    EXPECT_FALSE(f(nullptr));
}

// Clearing a stored object turns it into the invalid kind with no payload but keeps its count of
// 1, so the holding array still owns it and frees it on release; an invalid value then tests as
// null.
TEST(ValueClear, ResetsToInvalidKeepingCount) {
  Value *o = value_new_object();
  Value *inner = value_new_string("inner");
  ASSERT_EQ(value_object_set(o, "k", inner), VALUE_OK);
  Value *holder = value_new_array();
  ASSERT_EQ(value_array_append(holder, o), VALUE_OK);
  ASSERT_EQ(o->count, 1);
  EXPECT_EQ(value_clear(o), VALUE_OK);
  EXPECT_EQ(value_kind(o), VALUE_INVALID);
  EXPECT_EQ(o->payload, nullptr);
  EXPECT_EQ(o->count, 1);
  EXPECT_TRUE(value_is_null(o));
  value_release(holder);
}

// Counts destructions through a wrapper that is reachable only via the tree: a string
// value whose memory is reused would read back wrong under ASan; here the check is on
// counts, which the model defines.
TEST(ValueOwnership, NewValueHasCountZeroAndStoringRetains) {
  // A new value starts at count 0, meaning no owner; appending retains it to 1, making the array
  // its only owner.
  Value *a = value_new_array();
  Value *s = value_new_string("x");
  EXPECT_EQ(s->count, 0);
  ASSERT_EQ(value_array_append(a, s), VALUE_OK);
  EXPECT_EQ(s->count, 1);
  value_release(a);  // destroys s as well; s must not be released separately
}

// Storing one value in two containers retains it twice; releasing the first container drops it to
// 1 and it stays readable through the second.
TEST(ValueOwnership, ValueInTwoContainersSurvivesFirstRelease) {
  Value *a = value_new_array();
  Value *o = value_new_object();
  Value *s = value_new_string("shared");
  ASSERT_EQ(value_array_append(a, s), VALUE_OK);
  ASSERT_EQ(value_object_set(o, "k", s), VALUE_OK);
  EXPECT_EQ(s->count, 2);
  value_release(a);
  EXPECT_EQ(s->count, 1);
  EXPECT_STREQ(value_string_chars(value_object_get(o, "k")), "shared");
  value_release(o);
}

// Releasing a null pointer is a no-op, so cleanup paths need not test for null first.
TEST(ValueOwnership, ReleaseOfAbsentIsIgnored) { value_release(nullptr); }

// Two retains from count 0 give 2; release decrements while the count is above 1, and the release
// at count 1 destroys the value rather than leaving it at 0.
TEST(ValueOwnership, ReleaseWithHigherCountOnlyDecrements) {
  Value *s = value_new_string("abc");
  value_retain(s);
  value_retain(s);
  EXPECT_EQ(s->count, 2);
  value_release(s);
  EXPECT_EQ(s->count, 1);
  value_release(s);  // count 1: destroyed
}

// The explicit retain plus the append bring o to 2; when holder goes out of scope the array is
// released and o falls back to the one reference kept here.
TEST(ValueOwnership, ValueRefReleasesOnce) {
  Value *o = value_new_object();
  {
    ValueRef holder(value_new_array());
    value_retain(o);
    ASSERT_EQ(value_array_append(holder.get(), o), VALUE_OK);
    EXPECT_EQ(o->count, 2);
  }
  EXPECT_EQ(o->count, 1);
  // a adopts that last reference; moving leaves the source null, release() hands the raw pointer
  // back without releasing, and reset() adopts it again, so only c's destructor performs the final
  // release.
  ValueRef a(o);
  ValueRef b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), o);
  ValueRef c;
  c = std::move(b);
  EXPECT_TRUE(static_cast<bool>(c));
  Value *raw = c.release();
  EXPECT_EQ(raw, o);
  c.reset(raw);
}

// Truthiness: null is false with an OK status, numbers are true when non-zero, strings when their
// first byte is not NUL, and arrays and objects are always true, even empty.
TEST(ValueConversions, Boolean) {
  bool b = true;
  EXPECT_EQ(value_get_boolean(value_null, &b), VALUE_OK);
  EXPECT_FALSE(b);
  EXPECT_TRUE(value_get_boolean(value_new_boolean(true)));
  EXPECT_FALSE(value_get_boolean(value_new_boolean(false)));
  ValueRef i(value_new_integer(-3)), r(value_new_real(0.5)), s0(value_new_string("0")), a(value_new_array()),
      o(value_new_object());
  EXPECT_TRUE(value_get_boolean(i.get()));
  EXPECT_FALSE(value_get_boolean(value_new_integer(0)));
  EXPECT_TRUE(value_get_boolean(r.get()));
  EXPECT_FALSE(value_get_boolean(value_new_real(0.0)));
  EXPECT_TRUE(value_get_boolean(s0.get()));  // first byte '0' is not NUL
  EXPECT_FALSE(value_get_boolean(value_new_string("")));
  EXPECT_TRUE(value_get_boolean(a.get()));
  EXPECT_TRUE(value_get_boolean(o.get()));
  EXPECT_EQ(value_get_boolean(nullptr, &b), VALUE_E_ARGUMENT);
  Value untyped{nullptr, nullptr, 0};
  EXPECT_EQ(value_get_boolean(&untyped, &b), VALUE_E_ARGUMENT);
  // A type descriptor whose kind number is not one of the known kinds gives VALUE_E_KIND, and the
  // one-argument form then returns false.
  ValueType bogus{9, nullptr};
  Value weird{&bogus, nullptr, 0};
  EXPECT_EQ(value_get_boolean(&weird, &b), VALUE_E_KIND);
  EXPECT_FALSE(value_get_boolean(&weird));
}

// Reals are cut toward zero (-2.7 gives -2, 2.7 gives 2) and clamped to INT32_MIN and INT32_MAX,
// NaN gives 0, booleans give 1 and 0, and a string is not parsed: "12" yields 0 with an OK status.
TEST(ValueConversions, Integer) {
  int32_t n = 99;
  ValueRef r(value_new_real(-2.7)), r2(value_new_real(2.7)), s(value_new_string("12")), big(value_new_real(1e12)),
      nan(value_new_real(std::nan(""))), neg(value_new_real(-1e12)), i(value_new_integer(-77));
  EXPECT_EQ(value_get_integer(r.get()), -2);
  EXPECT_EQ(value_get_integer(r2.get()), 2);
  EXPECT_EQ(value_get_integer(s.get(), &n), VALUE_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(value_get_integer(i.get()), -77);
  EXPECT_EQ(value_get_integer(value_new_boolean(true)), 1);
  EXPECT_EQ(value_get_integer(value_new_boolean(false)), 0);
  EXPECT_EQ(value_get_integer(value_null, &n), VALUE_OK);
  EXPECT_EQ(value_get_integer(big.get()), INT32_MAX);
  EXPECT_EQ(value_get_integer(neg.get()), INT32_MIN);
  EXPECT_EQ(value_get_integer(nan.get()), 0);
  EXPECT_EQ(value_get_integer(nullptr, &n), VALUE_E_ARGUMENT);
}

// Unlike the integer conversion, a string is a kind error here, yet the output is still set to
// 0.0; arrays and objects are kind errors too, while null converts with OK.
TEST(ValueConversions, Real) {
  double x = 5;
  ValueRef s(value_new_string("1.5")), i(value_new_integer(-4)), r(value_new_real(3.25)), a(value_new_array()),
      o(value_new_object());
  EXPECT_EQ(value_get_real(s.get(), &x), VALUE_E_KIND);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(value_get_real(s.get()), 0.0);
  EXPECT_EQ(value_get_real(a.get(), &x), VALUE_E_KIND);
  EXPECT_EQ(value_get_real(o.get(), &x), VALUE_E_KIND);
  EXPECT_EQ(value_get_real(value_null, &x), VALUE_OK);
  EXPECT_EQ(value_get_real(i.get()), -4.0);
  EXPECT_EQ(value_get_real(r.get()), 3.25);
  EXPECT_EQ(value_get_real(value_new_boolean(true)), 1.0);
  EXPECT_EQ(value_get_real(nullptr, &x), VALUE_E_ARGUMENT);
}

// Capacity starts at 0, the first append makes it 7, and each later growth fits new = 2 * old - 2:
// 7, 12, 22, 42, 82, so 45 appends end at 82; reading at index count returns null.
TEST(ValueArray, AppendGrowthPolicy) {
  ValueRef a(value_new_array());
  EXPECT_EQ(value_array_capacity(a.get()), 0u);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 45; ++i) {
    ASSERT_EQ(value_array_append(a.get(), value_new_integer(i)), VALUE_OK);
    if (seen.empty() || seen.back() != value_array_capacity(a.get())) seen.push_back(value_array_capacity(a.get()));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{7, 12, 22, 42, 82}));
  EXPECT_EQ(value_array_count(a.get()), 45u);
  for (uint32_t i = 0; i < 45; ++i) EXPECT_EQ(value_get_integer(value_array_at(a.get(), i)), static_cast<int32_t>(i));
  EXPECT_EQ(value_array_at(a.get(), 45), nullptr);
}

// Setting past the end makes the count index + 1 and the capacity exactly that (6 here), not the
// next step of the append sequence; the skipped slots 0 to 4 hold null.
TEST(ValueArray, SetBeyondCountLeavesEmptySlots) {
  ValueRef a(value_new_array());
  ASSERT_EQ(value_array_set(a.get(), 5, value_new_string("v")), VALUE_OK);
  EXPECT_EQ(value_array_count(a.get()), 6u);
  EXPECT_EQ(value_array_capacity(a.get()), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(value_array_at(a.get(), i), nullptr);
  EXPECT_STREQ(value_string_chars(value_array_at(a.get(), 5)), "v");
}

// Storing a value into the slot that already holds it does not retain it again (count stays 1);
// replacing it releases the old value and keeps the count of elements at 1.
TEST(ValueArray, SetSameValueAndReplace) {
  ValueRef a(value_new_array());
  Value *s = value_new_string("one");
  ASSERT_EQ(value_array_append(a.get(), s), VALUE_OK);
  ASSERT_EQ(value_array_set(a.get(), 0, s), VALUE_OK);
  EXPECT_EQ(s->count, 1);
  ASSERT_EQ(value_array_set(a.get(), 0, value_new_string("two")), VALUE_OK);
  EXPECT_STREQ(value_string_chars(value_array_at(a.get(), 0)), "two");
  EXPECT_EQ(value_array_count(a.get()), 1u);
}

// Every failed store leaves s at count 0, so the caller keeps ownership and must release it; an
// index of UINT32_MAX is a limit error, and array count on an object just reads 0.
TEST(ValueArray, Errors) {
  ValueRef a(value_new_array());
  ValueRef o(value_new_object());
  Value *s = value_new_string("keep");
  EXPECT_EQ(value_array_append(nullptr, s), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_array_append(a.get(), nullptr), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_array_append(o.get(), s), VALUE_E_KIND);
  EXPECT_EQ(value_array_set(a.get(), UINT32_MAX, s), VALUE_E_LIMIT);
  EXPECT_EQ(value_array_set(nullptr, 0, s), VALUE_E_ARGUMENT);
  EXPECT_EQ(s->count, 0);  // a failed store hands nothing over
  value_release(s);
  EXPECT_EQ(value_array_count(o.get()), 0u);
  EXPECT_EQ(value_array_at(nullptr, 0), nullptr);
}

// Object capacity goes 6, 10, 18, 34, 66 over 40 distinct keys, again fitting new = 2 * old - 2.
TEST(ValueObject, SetGrowthPolicy) {
  ValueRef o(value_new_object());
  std::vector<uint32_t> seen;
  for (int i = 0; i < 40; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(value_object_set(o.get(), key.c_str(), value_new_integer(i)), VALUE_OK);
    if (seen.empty() || seen.back() != value_object_capacity(o.get())) seen.push_back(value_object_capacity(o.get()));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{6, 10, 18, 34, 66}));
}

// Decoded append skips the duplicate check: 30 pairs share the key "dup" and lookup finds the
// first; its capacity runs 5, 8, 14, 26, 50, a different start from value_object_set.
TEST(ValueObject, DecodedAppendGrowthPolicy) {
  ValueRef o(value_new_object());
  std::vector<uint32_t> seen;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(value_object_append_decoded(o.get(), value_new_string("dup"), value_new_integer(i)), VALUE_OK);
    if (seen.empty() || seen.back() != value_object_capacity(o.get())) seen.push_back(value_object_capacity(o.get()));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{5, 8, 14, 26, 50}));
  EXPECT_EQ(value_object_count(o.get()), 30u);
  EXPECT_EQ(value_object_int(o.get(), "dup"), 0);  // the first of the duplicates
}

// Replacing a key keeps its position (b stays at index 1); storing the value already held changes
// no count, and find reports the pair index through its out parameter.
TEST(ValueObject, SetReplacesInPlace) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "a", value_new_integer(1)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "b", value_new_integer(2)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "c", value_new_integer(3)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "b", value_new_string("two")), VALUE_OK);
  ASSERT_EQ(value_object_count(o.get()), 3u);
  EXPECT_STREQ(value_string_chars(value_object_pair_at(o.get(), 0)->key), "a");
  EXPECT_STREQ(value_string_chars(value_object_pair_at(o.get(), 1)->key), "b");
  EXPECT_STREQ(value_string_chars(value_object_pair_at(o.get(), 1)->value), "two");
  EXPECT_STREQ(value_string_chars(value_object_pair_at(o.get(), 2)->key), "c");
  // Setting the same value again changes nothing.
  Value *same = value_object_get(o.get(), "b");
  ASSERT_EQ(value_object_set(o.get(), "b", same), VALUE_OK);
  EXPECT_EQ(same->count, 1);
  EXPECT_EQ(value_object_get(o.get(), "b"), same);
  uint32_t index = 99;
  EXPECT_NE(value_object_find(o.get(), "c", &index), nullptr);
  EXPECT_EQ(index, 2u);
}

// Setting null removes the pair and shifts later pairs down (c moves to index 1); removing a
// missing key reports VALUE_E_NOT_FOUND, and an empty or null key is an argument error.
TEST(ValueObject, SetAbsentRemoves) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "a", value_new_integer(1)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "b", value_new_integer(2)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "c", value_new_integer(3)), VALUE_OK);
  EXPECT_EQ(value_object_set(o.get(), "b", nullptr), VALUE_OK);
  EXPECT_EQ(value_object_count(o.get()), 2u);
  EXPECT_EQ(value_object_get(o.get(), "b"), nullptr);
  EXPECT_STREQ(value_string_chars(value_object_pair_at(o.get(), 1)->key), "c");
  EXPECT_EQ(value_object_pair_at(o.get(), 2), nullptr);
  EXPECT_EQ(value_object_set(o.get(), "b", nullptr), VALUE_E_NOT_FOUND);
  EXPECT_EQ(value_object_remove(o.get(), "zz"), VALUE_E_NOT_FOUND);
  EXPECT_EQ(value_object_remove(o.get(), "a"), VALUE_OK);
  EXPECT_EQ(value_object_int(o.get(), "c"), 3);
  EXPECT_EQ(value_object_remove(nullptr, "a"), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_object_remove(o.get(), ""), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_object_remove(o.get(), nullptr), VALUE_E_ARGUMENT);
}

// None of these failed calls retains v, so its count stays 0 and it is released here.
TEST(ValueObject, KeyArguments) {
  ValueRef o(value_new_object());
  Value *v = value_new_integer(1);
  EXPECT_EQ(value_object_set(nullptr, "k", v), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_object_set(o.get(), nullptr, v), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_object_set(o.get(), "", v), VALUE_E_ARGUMENT);
  ValueRef a(value_new_array());
  EXPECT_EQ(value_object_set(a.get(), "k", v), VALUE_E_KIND);
  EXPECT_EQ(v->count, 0);
  value_release(v);
}

// An empty key can only enter through decoded append; lookups with an empty or null key never
// match it and return null.
TEST(ValueObject, EmptyKeyLookupIsAbsent) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_append_decoded(o.get(), value_new_string(""), value_new_integer(5)), VALUE_OK);
  EXPECT_EQ(value_object_count(o.get()), 1u);
  EXPECT_EQ(value_object_get(o.get(), ""), nullptr);
  EXPECT_EQ(value_object_get(o.get(), nullptr), nullptr);
}

// Keys match only on equal length and equal bytes: the match is case-sensitive and neither a
// prefix ("a") nor a longer key matches.
TEST(ValueObject, LookupComparesLengthAndBytes) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "ab", value_new_integer(1)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "abc", value_new_integer(2)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "Abc", value_new_integer(3)), VALUE_OK);
  EXPECT_EQ(value_object_int(o.get(), "abc"), 2);
  EXPECT_EQ(value_object_int(o.get(), "ab"), 1);
  EXPECT_EQ(value_object_int(o.get(), "Abc"), 3);
  EXPECT_EQ(value_object_get(o.get(), "a"), nullptr);
  EXPECT_EQ(value_object_get(o.get(), "ABC"), nullptr);
  // A key with an embedded NUL is never equal to a shorter text key.
  const char nul_key[] = {'a', 'b', '\0', 'c'};
  // The four-byte key a, b, NUL, c has length 4, so it cannot shadow the two-byte key "ab".
  ASSERT_EQ(value_object_append_decoded(o.get(), value_new_string(nul_key, 4), value_new_integer(9)), VALUE_OK);
  EXPECT_EQ(value_object_int(o.get(), "ab"), 1);
}

// set_keyed retains the key value itself; a second key with equal text replaces both key and value
// in place, so the pair now holds k2 and the count stays 1.
TEST(ValueObject, SetKeyed) {
  ValueRef o(value_new_object());
  Value *k1 = value_new_string("name");
  ASSERT_EQ(value_object_set_keyed(o.get(), k1, value_new_string("first")), VALUE_OK);
  EXPECT_EQ(k1->count, 1);
  Value *k2 = value_new_string("name");
  ASSERT_EQ(value_object_set_keyed(o.get(), k2, value_new_string("second")), VALUE_OK);
  EXPECT_EQ(value_object_count(o.get()), 1u);
  EXPECT_EQ(value_object_pair_at(o.get(), 0)->key, k2);  // the new key took the old one's place
  EXPECT_STREQ(value_object_text(o.get(), "name"), "second");
  ValueRef i(value_new_integer(4));
  // A non-string key is a kind error; an empty string key or a null key is an argument error.
  EXPECT_EQ(value_object_set_keyed(o.get(), i.get(), value_null), VALUE_E_KIND);
  EXPECT_EQ(value_object_set_keyed(o.get(), value_new_string(""), value_null), VALUE_E_ARGUMENT);
  EXPECT_EQ(value_object_set_keyed(o.get(), nullptr, value_null), VALUE_E_ARGUMENT);
  ValueRef k3(value_new_string("name"));
  // A null value removes the pair; the lookup key k3 is not retained, so its ValueRef still owns
  // it.
  EXPECT_EQ(value_object_set_keyed(o.get(), k3.get(), nullptr), VALUE_OK);  // removes; k3 still ours
  EXPECT_EQ(value_object_count(o.get()), 0u);
}

// A fresh value stored in an object has the object as its only owner, so releasing the object must
// free it as well.
TEST(ValueObject, StoreFreshValueThenReleaseObject) {
  Value *o = value_new_object();
  ASSERT_EQ(value_object_set(o, "v", value_new_string("owned by o")), VALUE_OK);
  value_release(o);  // must free the string too; LeakSanitizer checks this in CI
}

// value_object_text returns an empty string, never null, for missing keys, other kinds and a null
// object; the numeric lookups convert as value_get_integer and value_get_real do, so -1.25 reads
// as -1 and a string as 0.0.
TEST(ValueObject, ConvenienceLookups) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "s", value_new_string("text")), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "i", value_new_integer(42)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "r", value_new_real(-1.25)), VALUE_OK);
  EXPECT_STREQ(value_object_text(o.get(), "s"), "text");
  EXPECT_STREQ(value_object_text(o.get(), "i"), "");
  EXPECT_STREQ(value_object_text(o.get(), "missing"), "");
  EXPECT_STREQ(value_object_text(nullptr, "s"), "");
  EXPECT_EQ(value_object_int(o.get(), "i"), 42);
  EXPECT_EQ(value_object_int(o.get(), "r"), -1);
  EXPECT_EQ(value_object_int(o.get(), "missing"), 0);
  EXPECT_EQ(value_object_real(o.get(), "r"), -1.25);
  EXPECT_EQ(value_object_real(o.get(), "i"), 42.0);
  EXPECT_EQ(value_object_real(o.get(), "s"), 0.0);
}

// Clearing releases each member once (2 to 1 here) and leaves the object with no pairs; it and the
// string kept here are then released separately.
TEST(ValueObject, ClearReleasesMembers) {
  Value *o = value_new_object();
  Value *shared = value_new_string("shared");
  value_retain(shared);  // we keep a reference of our own
  ASSERT_EQ(value_object_set(o, "k", shared), VALUE_OK);
  EXPECT_EQ(shared->count, 2);
  ASSERT_EQ(value_clear(o), VALUE_OK);
  EXPECT_EQ(shared->count, 1);
  EXPECT_EQ(value_object_count(o), 0u);
  value_release(o);
  value_release(shared);
}

}  // namespace

namespace {

// Trees may be built on one thread and released on another (the model only forbids
// sharing a tree while in use); the per-thread block cache must cope, also when the
// building thread has ended.
TEST(ValueThreads, BuildOnOneThreadReleaseOnAnother) {
  // Every tree is allocated on the builder thread and later released on another, so blocks cross
  // from one thread's cache to another's.
  std::vector<Value *> trees;
  std::thread builder([&] {
    // ASSERT in a lambda returns only from the lambda, so a failure ends the building early but
    // the rest of the test still runs on what was built.
    for (int i = 0; i < 2000; ++i) {
      Value *o = value_new_object();
      ASSERT_EQ(value_object_set(o, "name", value_new_string("some controller")), VALUE_OK);
      ASSERT_EQ(value_object_set(o, "n", value_new_integer(i + 1)), VALUE_OK);
      ASSERT_EQ(value_object_set(o, "x", value_new_real(0.25 * (i + 1))), VALUE_OK);
      Value *a = value_new_array();
      for (int k = 0; k < 20; ++k) ASSERT_EQ(value_array_append(a, value_new_integer(k + 1)), VALUE_OK);
      ASSERT_EQ(value_object_set(o, "list", a), VALUE_OK);
      trees.push_back(o);
    }
  });
  // Joining before the releaser starts ensures the building thread, and its per-thread cache, has
  // ended before any tree is freed.
  builder.join();
  std::thread releaser([&] {
    for (Value *o : trees) {
      // Reading n before each release checks that the tree survived its building thread's exit.
      EXPECT_EQ(value_object_int(o, "n") > 0, true);
      value_release(o);
    }
  });
  releaser.join();
  // This thread builds and releases again with whatever the others left behind.
  for (int i = 0; i < 100; ++i) {
    ValueRef o(value_new_object());
    ASSERT_EQ(value_object_set(o.get(), "k", value_new_string("v")), VALUE_OK);
  }
}

}  // namespace
