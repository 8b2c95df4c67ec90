// Reference-counted JSON values: eight kinds, six immortal shared values, and
// containers that own what is stored in them.
//
// Ownership in one paragraph: a new value has count 0 and belongs to its maker.
// Storing it into an array or object retains it and hands ownership to the container
// (the maker must not release it afterwards; a failed store hands nothing over).
// Lookups borrow. `value_release` destroys a value whose count is 0 or 1 and only
// decrements a higher count, so a value held by two containers lives until both
// release it. The immortal values are never counted or freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

enum ValueKind : int32_t {
  VALUE_INVALID = 0,
  VALUE_NULL = 1,
  VALUE_BOOLEAN = 2,
  VALUE_INTEGER = 3,
  VALUE_REAL = 4,
  VALUE_STRING = 5,
  VALUE_ARRAY = 6,
  VALUE_OBJECT = 7,
};

// Result codes shared by the value and JSON layers.
enum ValueResult : int32_t {
  VALUE_OK = 0,
  VALUE_E_ARGUMENT = 1,
  VALUE_E_LIMIT = 2,
  VALUE_E_KIND = 3,
  VALUE_E_MEMORY = 5,
  VALUE_E_STRUCTURE = 7,
  VALUE_E_NOT_FOUND = 9,
  VALUE_E_NO_ROOT = 10,
  JSON_E_CHARACTER = 11,
  JSON_E_LITERAL = 12,
  JSON_E_ESCAPE = 13,
  JSON_E_UNICODE = 14,
  JSON_E_NUMBER = 15,
  JSON_E_DEPTH = 16,
  JSON_E_BRACKET = 17,
  JSON_E_KEY = 18,
  JSON_E_COLON = 19,
};

struct Value;
struct ValueType {
  int32_t kind;
  void (*clear)(Value *v);
};

struct Value {
  const ValueType *type;
  void *payload;
  int32_t count;
};

struct ValueString {
  int32_t length;
  char chars[1];  // length bytes and a NUL
};

struct ValueArray {
  Value **items;
  uint32_t count;
  uint32_t capacity;
};

struct ValuePair {
  Value *key;  // a string value
  Value *value;
};

struct ValueObject {
  ValuePair **pairs;
  uint32_t count;
  uint32_t capacity;
};

// Life cycle.
Value *value_retain(Value *v);
void value_release(Value *v);
int32_t value_clear(Value *v);
bool value_is_immortal(const Value *v);

// Constructors: count 0, or nullptr when memory is exhausted.
extern Value *const value_null;
Value *value_new_boolean(bool flag);
Value *value_new_integer(int32_t n);
Value *value_new_real(double x);
Value *value_new_string(const char *bytes, size_t length);
Value *value_new_string(const char *text);  // NUL-terminated convenience form
Value *value_new_array();
Value *value_new_object();

// Kind tests; nullptr gives false (value_kind gives VALUE_INVALID).
int32_t value_kind(const Value *v);
bool value_is_null(const Value *v);  // invalid or null
bool value_is_boolean(const Value *v);
bool value_is_integer(const Value *v);
bool value_is_real(const Value *v);
bool value_is_number(const Value *v);
bool value_is_string(const Value *v);
bool value_is_array(const Value *v);
bool value_is_object(const Value *v);

// Conversions: the out-parameter form returns a result code; the short form returns
// the converted value (0, false or 0.0 on failure).
int32_t value_get_boolean(const Value *v, bool *out);
// A real converts truncated toward zero, saturating at INT32_MIN/INT32_MAX (NaN gives 0).
int32_t value_get_integer(const Value *v, int32_t *out);
int32_t value_get_real(const Value *v, double *out);
bool value_get_boolean(const Value *v);
int32_t value_get_integer(const Value *v);
double value_get_real(const Value *v);
// True only for the boolean true: a number or a text never counts as a switch.
bool value_is_true(const Value *v);

// Strings.
const char *value_string_chars(const Value *v);  // nullptr unless a string
int32_t value_string_length(const Value *v);     // 0 unless a string
// The string's bytes, viewed; empty unless a string. Valid while v lives.
std::string_view value_text(const Value *v);

// Arrays.
uint32_t value_array_count(const Value *a);
Value *value_array_at(const Value *a, uint32_t i);  // borrowed
int32_t value_array_append(Value *a, Value *v);
int32_t value_array_set(Value *a, uint32_t i, Value *v);
uint32_t value_array_capacity(const Value *a);

// Objects (keys are NUL-terminated texts unless stated).
ValuePair *value_object_find(const Value *o, const char *key, uint32_t *out_index);
Value *value_object_get(const Value *o, const char *key);  // borrowed
int32_t value_object_set(Value *o, const char *key, Value *v);
// As value_object_set with a string value as key (3 if it is not a string). On success
// with v present the object holds keyvalue (retained), also when the key was already
// there: the new key value takes the old one's place.
int32_t value_object_set_keyed(Value *o, Value *keyvalue, Value *v);
int32_t value_object_remove(Value *o, const char *key);
uint32_t value_object_count(const Value *o);
ValuePair *value_object_pair_at(const Value *o, uint32_t i);
uint32_t value_object_capacity(const Value *o);
// Appends a member without looking for an existing key, growing as the decoder does
// (5 pairs, then twice the count). Used by the JSON decoder.
int32_t value_object_append_decoded(Value *o, Value *key, Value *v);

// Convenience lookups used all over the message handlers: the member's text
// ("" when missing or not a string), its integer (0) or real (0.0) value.
const char *value_object_text(const Value *o, const char *key);
int32_t value_object_int(const Value *o, const char *key);
double value_object_real(const Value *o, const char *key);

// Owning handle: releases its value once when it goes out of scope.
class ValueRef {
 public:
  ValueRef() = default;
  explicit ValueRef(Value *v) : v_(v) {}
  ValueRef(const ValueRef &) = delete;
  ValueRef &operator=(const ValueRef &) = delete;
  ValueRef(ValueRef &&o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  ValueRef &operator=(ValueRef &&o) noexcept {
    if (this != &o) {
      value_release(v_);
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  ~ValueRef() { value_release(v_); }

  Value *get() const { return v_; }
  Value *release() { return std::exchange(v_, nullptr); }
  void reset(Value *v = nullptr) {
    value_release(v_);
    v_ = v;
  }
  explicit operator bool() const { return v_ != nullptr; }
  Value *operator->() const { return v_; }

 private:
  Value *v_ = nullptr;
};
