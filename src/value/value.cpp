// The value model: kinds, storage, immortal values, ownership and the
// operations over them.
#include "value/value.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "value/value_internal.h"

namespace value_detail {
namespace {

// Scalar kinds own no separate storage: block_size counts an integer, real or string body inside
// the value's own block, so clearing has nothing extra to drop.
void clear_scalar(Value *) {}

// Drops one reference from each element, then frees the slot buffer, and zeroes count and capacity
// so the body reads as an empty array; the container block itself stays allocated, which
// value_clear depends on.
void clear_array(Value *v) {
  auto *a = static_cast<ValueArray *>(v->payload);
  for (uint32_t i = 0; i < a->count; ++i) release(a->items[i]);
  free_slots(a->items, a->capacity);
  a->items = nullptr;
  a->count = 0;
  a->capacity = 0;
}

// Slots may hold null pairs, which are skipped; each present pair releases its key and value
// before the pair is freed, and the ValueObject is left with zeroed fields like clear_array leaves
// its array.
void clear_object(Value *v) {
  auto *o = static_cast<ValueObject *>(v->payload);
  for (uint32_t i = 0; i < o->count; ++i) {
    ValuePair *p = o->pairs[i];
    if (!p) continue;
    release(p->key);
    release(p->value);
    free_pair(p);
  }
  free_slots(o->pairs, o->capacity);
  o->pairs = nullptr;
  o->count = 0;
  o->capacity = 0;
}

}  // namespace

// Kinds are told apart by the address of their record (v->type == &kTypeString), so each kind is
// identified by this one record and the kind field is read only by value_kind and the switches.
constinit const ValueType kTypeInvalid = {VALUE_INVALID, clear_scalar};
constinit const ValueType kTypeNull = {VALUE_NULL, clear_scalar};
constinit const ValueType kTypeBoolean = {VALUE_BOOLEAN, clear_scalar};
constinit const ValueType kTypeInteger = {VALUE_INTEGER, clear_scalar};
constinit const ValueType kTypeReal = {VALUE_REAL, clear_scalar};
constinit const ValueType kTypeString = {VALUE_STRING, clear_scalar};
constinit const ValueType kTypeArray = {VALUE_ARRAY, clear_array};
constinit const ValueType kTypeObject = {VALUE_OBJECT, clear_object};
// Records for values emptied by value_clear: every entry reports VALUE_INVALID, and the entry's
// index stores the block's pool size class, with the last entry for blocks outside the classes.
constinit const ValueType kTypeCleared[kPoolClasses + 1] = {
    {VALUE_INVALID, clear_scalar}, {VALUE_INVALID, clear_scalar}, {VALUE_INVALID, clear_scalar},
    {VALUE_INVALID, clear_scalar}, {VALUE_INVALID, clear_scalar}, {VALUE_INVALID, clear_scalar},
    {VALUE_INVALID, clear_scalar}, {VALUE_INVALID, clear_scalar}, {VALUE_INVALID, clear_scalar},
};

// Read-only: a stray write to an immortal value faults instead of corrupting it.
constinit const ImmortalBlock kImmortal = {
    {&kTypeNull, nullptr, 0},
    {&kTypeBoolean, const_cast<int32_t *>(&kImmortal.one), 0},
    {&kTypeBoolean, nullptr, 0},
    {&kTypeInteger, const_cast<int32_t *>(&kImmortal.zero_int_body), 0},
    {&kTypeReal, const_cast<double *>(&kImmortal.zero_real_body), 0},
    {&kTypeString, const_cast<ValueString *>(&kImmortal.empty_body), 0},
    1,
    0,
    0.0,
    {0, {'\0'}},
};

namespace {

// Bytes of the block holding v (value and body), from its kind; 0 when unknown.
size_t block_size(const Value *v) {
  const ValueType *t = v->type;
  // A string block is the fixed overhead plus its byte length, so a 5-byte string takes
  // kStringOverhead + 5 bytes.
  if (t == &kTypeString) return kStringOverhead + static_cast<size_t>(static_cast<const ValueString *>(v->payload)->length);
  if (t == &kTypeInteger) return kHeaderSize + sizeof(int32_t);
  if (t == &kTypeReal) return kHeaderSize + sizeof(double);
  if (t == &kTypeArray || t == &kTypeObject) return kContainerSize;
  // A cleared value's record index is its size class: &kTypeCleared[2] gives pool_class_size(2).
  // The last entry, index kPoolClasses, fails this test and yields 0.
  if (t >= kTypeCleared && t < kTypeCleared + kPoolClasses) return pool_class_size(static_cast<size_t>(t - kTypeCleared));
  return 0;  // above the classes, or not made here: plain free()
}

// Drains the thread's cached blocks when the thread ends, and leaves the lists full so
// that later frees on this thread go straight to free().
struct PoolDrain {
  // Runs at thread exit for threads that called pool_register; pool_refill obtains blocks with
  // std::malloc, so std::free is the matching release.
  ~PoolDrain() {
    for (PoolList &l : tls_pool.lists) {
      while (PoolBlock *b = l.head) {
        l.head = b->next;
        std::free(b);
      }
      l.count = kPoolDepth;
    }
    tls_pool.bytes = kPoolBudget;
  }
};

}  // namespace

// The thread_local is constructed on the first call in each thread only, so repeated calls set the
// flag again but never add a second drain.
void pool_register() {
  tls_pool.reaper = true;
  thread_local PoolDrain drain;
  (void)drain;
}

// A fresh block for class cls; null when malloc fails, which callers must handle as an allocation
// failure.
void *pool_refill(size_t cls) { return std::malloc(pool_class_size(cls)); }

namespace {

// release() for the members of a container being destroyed: strings and numbers, most
// of what a message holds, are freed right here instead of through another call.
inline void release_member(Value *v) {
  // Null slots and immortal members are skipped; a shared member only loses one reference, and its
  // block is freed only when this was the last one.
  if (!v || is_immortal(v)) return;
  if (v->count > 1) {
    --v->count;
    return;
  }
  // Strings, integers and reals are freed with the same sizes block_size would compute; containers
  // and any other kind go through destroy, which recurses for nested containers.
  const ValueType *t = v->type;
  if (t == &kTypeString) {
    block_free(v, kStringOverhead + static_cast<size_t>(static_cast<const ValueString *>(v->payload)->length));
  } else if (t == &kTypeInteger) {
    block_free(v, kHeaderSize + sizeof(int32_t));
  } else if (t == &kTypeReal) {
    block_free(v, kHeaderSize + sizeof(double));
  } else {
    destroy(v);
  }
}

}  // namespace

// The kinds made here are told apart by their records directly (no call through the
// record): freeing a decoded message is a walk over a few dozen such blocks.
void destroy(Value *v) {
  // Frees v's block; for containers it first drops one reference from every key, value and element
  // through release_member, freeing pairs and the slot buffer before the container block.
  const ValueType *t = v->type;
  if (t == &kTypeString) {
    block_free(v, kStringOverhead + static_cast<size_t>(static_cast<const ValueString *>(v->payload)->length));
  } else if (t == &kTypeObject) {
    auto *o = static_cast<ValueObject *>(v->payload);
    for (uint32_t i = 0; i < o->count; ++i) {
      if (ValuePair *p = o->pairs[i]) {
        release_member(p->key);
        release_member(p->value);
        free_pair(p);
      }
    }
    free_slots(o->pairs, o->capacity);
    block_free(v, kContainerSize);
  } else if (t == &kTypeArray) {
    auto *a = static_cast<ValueArray *>(v->payload);
    for (uint32_t i = 0; i < a->count; ++i) release_member(a->items[i]);
    free_slots(a->items, a->capacity);
    block_free(v, kContainerSize);
  } else if (t == &kTypeInteger) {
    block_free(v, kHeaderSize + sizeof(int32_t));
  } else if (t == &kTypeReal) {
    block_free(v, kHeaderSize + sizeof(double));
  } else {
    // Remaining records (null, boolean, cleared or foreign) run their clear hook if present, then
    // free block_size bytes, where 0 means plain free() per block_size.
    if (t && t->clear) t->clear(v);
    block_free(v, block_size(v));
  }
}

// Grows the slot buffer by the grown_size policy starting from kArrayFirstSlots, then stores at
// index count through value_array_set, which retains v and raises count by one.
int32_t array_append(Value *a, Value *v) {
  auto *arr = static_cast<ValueArray *>(a->payload);
  // The next index would be UINT32_MAX, which value_array_set refuses because i + 1 would wrap to
  // 0.
  if (arr->count == UINT32_MAX) return VALUE_E_LIMIT;
  if (needs_growth(arr->count, arr->capacity)) {
    if (resize_slots(arr->items, arr->count, arr->capacity, grown_size(arr->count, kArrayFirstSlots)) != VALUE_OK)
      return VALUE_E_MEMORY;
  }
  return value_array_set(a, arr->count, v);
}

// Appends without searching for the key, so a document with a repeated key keeps one pair per
// occurrence, in order, and find_pair later returns the first of them.
int32_t object_append_decoded(Value *o, Value *key, Value *v) {
  auto *obj = static_cast<ValueObject *>(o->payload);
  if (obj->count == UINT32_MAX) return VALUE_E_LIMIT;
  if (needs_growth(obj->count, obj->capacity)) {
    if (resize_slots(obj->pairs, obj->count, obj->capacity, grown_size(obj->count, kObjectFirstSlots)) != VALUE_OK)
      return VALUE_E_MEMORY;
  }
  if (obj->count >= obj->capacity) {
    // Not reached under the growth policies (growth comes one slot early), but a
    // store must never write past the buffer.
    if (resize_slots(obj->pairs, obj->count, obj->capacity, obj->count + 1) != VALUE_OK)
      return VALUE_E_MEMORY;
  }
  ValuePair *pair = new_pair();
  if (!pair) return VALUE_E_MEMORY;
  retain(key);
  retain(v);
  pair->key = key;
  pair->value = v;
  obj->pairs[obj->count++] = pair;
  return VALUE_OK;
}

}  // namespace value_detail

using namespace value_detail;

namespace {

// Each body accessor gives nullptr for a null value or another kind, which the public getters turn
// into their defaults.
const ValueString *string_body(const Value *v) {
  return v && v->type == &kTypeString ? static_cast<const ValueString *>(v->payload) : nullptr;
}
ValueArray *array_body(const Value *v) {
  return v && v->type == &kTypeArray ? static_cast<ValueArray *>(v->payload) : nullptr;
}
ValueObject *object_body(const Value *v) {
  return v && v->type == &kTypeObject ? static_cast<ValueObject *>(v->payload) : nullptr;
}

// First pair whose key has exactly these bytes; length compared before the bytes.
ValuePair *find_pair(const ValueObject *o, const char *key, size_t length, uint32_t *out_index) {
  for (uint32_t i = 0; i < o->count; ++i) {
    ValuePair *p = o->pairs[i];
    if (!p) continue;
    const ValueString *k = string_body(p->key);
    if (!k || static_cast<size_t>(k->length) != length) continue;
    if (std::memcmp(k->chars, key, length) != 0) continue;
    if (out_index) *out_index = i;
    return p;
  }
  return nullptr;
}

// Keeps the order of the remaining members: with count 4 and i 1, slots 2 and 3 move to 1 and 2,
// slot 3 is nulled and count becomes 3.
int32_t remove_at(ValueObject *o, uint32_t i) {
  ValuePair *p = o->pairs[i];
  release(p->key);
  release(p->value);
  free_pair(p);
  std::memmove(o->pairs + i, o->pairs + i + 1, static_cast<size_t>(o->count - i - 1) * sizeof(ValuePair *));
  o->pairs[o->count - 1] = nullptr;
  --o->count;
  return VALUE_OK;
}

// A non-object gives VALUE_E_KIND and an absent key VALUE_E_NOT_FOUND, with the object unchanged
// in both cases.
int32_t remove_key(Value *o, const char *key, size_t length) {
  ValueObject *obj = object_body(o);
  if (!obj) return VALUE_E_KIND;
  uint32_t index = 0;
  if (!find_pair(obj, key, length, &index)) return VALUE_E_NOT_FOUND;
  return remove_at(obj, index);
}

// Grows the pair buffer for one more member by the value_object_set policy and appends
// a fresh pair holding (key, v), retaining both.
int32_t insert_pair(ValueObject *obj, Value *key, Value *v) {
  // Unlike object_append_decoded, growth here starts from kObjectSetFirstSlots.
  if (obj->count == UINT32_MAX) return VALUE_E_LIMIT;
  if (needs_growth(obj->count, obj->capacity)) {
    if (resize_slots(obj->pairs, obj->count, obj->capacity, grown_size(obj->count, kObjectSetFirstSlots)) != VALUE_OK)
      return VALUE_E_MEMORY;
  }
  if (obj->count >= obj->capacity) {  // see object_append_decoded
    if (resize_slots(obj->pairs, obj->count, obj->capacity, obj->count + 1) != VALUE_OK)
      return VALUE_E_MEMORY;
  }
  ValuePair *pair = new_pair();
  if (!pair) return VALUE_E_MEMORY;
  retain(key);
  retain(v);
  pair->key = key;
  pair->value = v;
  obj->pairs[obj->count++] = pair;
  return VALUE_OK;
}

void replace_value(ValuePair *p, Value *v) {
  // Storing the value already held is a no-op, so its reference count is unchanged.
  if (p->value == v) return;
  // Retain first: the old value may be what still holds v.
  retain(v);
  release(p->value);
  p->value = v;
}

// Truncation toward zero, saturating at the 32-bit range; NaN gives 0 (C++ leaves an
// out-of-range conversion undefined, so it is never attempted).
int32_t real_to_integer(double x) {
  // Examples: 3.9 gives 3, -3.9 gives -3, 3e10 gives INT32_MAX and -1e300 gives INT32_MIN.
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

}  // namespace

// Shared immortal null; value_clear refuses it with VALUE_E_ARGUMENT.
Value *const value_null = immortal(kImmortal.null_value);

// Returns its argument so it can wrap an expression; a null pointer passes through untouched.
Value *value_retain(Value *v) {
  if (v) retain(v);
  return v;
}

void value_release(Value *v) { release(v); }

// Empties v in place but keeps its block, so holders of v still point at valid memory that now
// reads as null.
int32_t value_clear(Value *v) {
  if (!v || !v->type || is_immortal(v)) return VALUE_E_ARGUMENT;
  // Measured before clearing because a string's size comes from its payload length, and the
  // payload is dropped below.
  size_t size = block_size(v);
  if (v->type->clear) v->type->clear(v);
  // Kind 0 from now on; the record also remembers the block's size class.
  v->type = pooled(size) ? &kTypeCleared[pool_class(size)] : &kTypeCleared[kPoolClasses];
  v->payload = nullptr;
  return VALUE_OK;
}

bool value_is_immortal(const Value *v) { return v && is_immortal(v); }

// Booleans are never allocated; both come from the immortal block, and the getters tell true from
// false by a non-null payload.
Value *value_new_boolean(bool flag) {
  return immortal(flag ? kImmortal.true_value : kImmortal.false_value);
}

Value *value_new_integer(int32_t n) { return new_integer(n); }

Value *value_new_real(double x) { return new_real(x); }

Value *value_new_string(const char *bytes, size_t length) {
  if (bytes && length > 0 && bytes[0] != '\0' && length > static_cast<size_t>(INT32_MAX)) return nullptr;
  return new_string(bytes, length);
}

Value *value_new_string(const char *text) { return new_string(text, text ? std::strlen(text) : 0); }

Value *value_new_array() { return new_container(&kTypeArray); }

Value *value_new_object() { return new_container(&kTypeObject); }

// A null pointer or a missing type record reports VALUE_INVALID, the same kind as a cleared value.
int32_t value_kind(const Value *v) { return v && v->type ? v->type->kind : VALUE_INVALID; }

// True for a missing record, a cleared value and the null kind, but false for a null pointer.
bool value_is_null(const Value *v) { return v && (!v->type || v->type->kind == VALUE_INVALID || v->type == &kTypeNull); }
bool value_is_boolean(const Value *v) { return v && v->type == &kTypeBoolean; }
bool value_is_integer(const Value *v) { return v && v->type == &kTypeInteger; }
bool value_is_real(const Value *v) { return v && v->type == &kTypeReal; }
bool value_is_number(const Value *v) { return v && (v->type == &kTypeInteger || v->type == &kTypeReal); }
bool value_is_string(const Value *v) { return v && v->type == &kTypeString; }
bool value_is_array(const Value *v) { return v && v->type == &kTypeArray; }
bool value_is_object(const Value *v) { return v && v->type == &kTypeObject; }

// Truthiness: null and cleared are false, numbers are true when non-zero, a string is true when
// its first byte is not NUL (so "" is false), and containers are true even when empty.
int32_t value_get_boolean(const Value *v, bool *out) {
  if (!out) return VALUE_E_ARGUMENT;
  *out = false;
  if (!v || !v->type) return VALUE_E_ARGUMENT;
  switch (v->type->kind) {
    case VALUE_INVALID:
    case VALUE_NULL:
      return VALUE_OK;
    case VALUE_BOOLEAN:
      *out = v->payload != nullptr;
      return VALUE_OK;
    case VALUE_INTEGER:
      *out = *static_cast<const int32_t *>(v->payload) != 0;
      return VALUE_OK;
    case VALUE_REAL:
      *out = *static_cast<const double *>(v->payload) != 0.0;
      return VALUE_OK;
    case VALUE_STRING:
      *out = static_cast<const ValueString *>(v->payload)->chars[0] != '\0';
      return VALUE_OK;
    case VALUE_ARRAY:
    case VALUE_OBJECT:
      *out = true;
      return VALUE_OK;
    default:
      return VALUE_E_KIND;
  }
}

// Strings, containers and null all succeed with 0; reals go through the saturating conversion, so
// 2.5e9 yields INT32_MAX.
int32_t value_get_integer(const Value *v, int32_t *out) {
  if (!out) return VALUE_E_ARGUMENT;
  *out = 0;
  if (!v || !v->type) return VALUE_E_ARGUMENT;
  switch (v->type->kind) {
    case VALUE_BOOLEAN:
      *out = v->payload != nullptr ? 1 : 0;
      break;
    case VALUE_INTEGER:
      *out = *static_cast<const int32_t *>(v->payload);
      break;
    case VALUE_REAL:
      *out = real_to_integer(*static_cast<const double *>(v->payload));
      break;
    default:
      break;
  }
  return VALUE_OK;
}

// Strings and containers fail with VALUE_E_KIND and leave *out at 0.0; an integer -2 yields -2.0.
int32_t value_get_real(const Value *v, double *out) {
  if (!out) return VALUE_E_ARGUMENT;
  *out = 0.0;
  if (!v || !v->type) return VALUE_E_ARGUMENT;
  switch (v->type->kind) {
    case VALUE_INVALID:
    case VALUE_NULL:
      return VALUE_OK;
    case VALUE_BOOLEAN:
      *out = v->payload != nullptr ? 1.0 : 0.0;
      return VALUE_OK;
    case VALUE_INTEGER:
      *out = *static_cast<const int32_t *>(v->payload);
      return VALUE_OK;
    case VALUE_REAL:
      *out = *static_cast<const double *>(v->payload);
      return VALUE_OK;
    default:
      return VALUE_E_KIND;
  }
}

// These forms fold every failure into false, 0 or 0.0, so a missing value reads the same as a zero
// one.
bool value_get_boolean(const Value *v) {
  bool b = false;
  return value_get_boolean(v, &b) == VALUE_OK && b;
}

int32_t value_get_integer(const Value *v) {
  int32_t n = 0;
  return value_get_integer(v, &n) == VALUE_OK ? n : 0;
}

double value_get_real(const Value *v) {
  double x = 0.0;
  return value_get_real(v, &x) == VALUE_OK ? x : 0.0;
}

// Non-strings give nullptr here, 0 from value_string_length and an empty view from value_text.
const char *value_string_chars(const Value *v) {
  const ValueString *s = string_body(v);
  return s ? s->chars : nullptr;
}

int32_t value_string_length(const Value *v) {
  const ValueString *s = string_body(v);
  return s ? s->length : 0;
}

std::string_view value_text(const Value *v) {
  const ValueString *s = string_body(v);
  return s ? std::string_view(s->chars, static_cast<size_t>(s->length)) : std::string_view();
}

// Only a boolean true counts; an integer 1 is false here although value_get_boolean reports it
// true.
bool value_is_true(const Value *v) { return value_is_boolean(v) && value_get_boolean(v); }

uint32_t value_array_count(const Value *a) {
  const ValueArray *arr = array_body(a);
  return arr ? arr->count : 0;
}

// Out-of-range indexes give nullptr; no reference is added to the returned element.
Value *value_array_at(const Value *a, uint32_t i) {
  const ValueArray *arr = array_body(a);
  return arr && i < arr->count ? arr->items[i] : nullptr;
}

int32_t value_array_append(Value *a, Value *v) {
  if (!a || !v) return VALUE_E_ARGUMENT;
  if (!array_body(a)) return VALUE_E_KIND;
  return array_append(a, v);
}

// Accepts an index at or past count: capacity grows to exactly i + 1 with no growth policy, and
// setting index 9 on an empty array leaves count 10.
int32_t value_array_set(Value *a, uint32_t i, Value *v) {
  if (!a || !v) return VALUE_E_ARGUMENT;
  ValueArray *arr = array_body(a);
  if (!arr) return VALUE_E_KIND;
  // i + 1 would wrap to 0 and bypass the capacity check.
  if (i == UINT32_MAX) return VALUE_E_LIMIT;
  if (arr->capacity < i + 1 && resize_slots(arr->items, arr->count, arr->capacity, i + 1) != VALUE_OK)
    return VALUE_E_MEMORY;
  Value *old = arr->items[i];
  if (old == v) return VALUE_OK;
  // Retain first: the old element may be what still holds v.
  retain(v);
  arr->items[i] = v;
  release(old);
  // Only a store at or beyond the end raises count; overwriting an existing element leaves it
  // unchanged.
  if (i >= arr->count) arr->count = i + 1;
  return VALUE_OK;
}

uint32_t value_array_capacity(const Value *a) {
  const ValueArray *arr = array_body(a);
  return arr ? arr->capacity : 0;
}

// A null or empty key never matches, consistent with value_object_set refusing empty keys.
ValuePair *value_object_find(const Value *o, const char *key, uint32_t *out_index) {
  const ValueObject *obj = object_body(o);
  if (!obj || !key || key[0] == '\0') return nullptr;
  return find_pair(obj, key, std::strlen(key), out_index);
}

// Borrowed pointer: no reference is added, so it is valid only while the object holds the member.
Value *value_object_get(const Value *o, const char *key) {
  ValuePair *p = value_object_find(o, key, nullptr);
  return p ? p->value : nullptr;
}

// A null v removes the key; an existing key has its value replaced in place; otherwise a new key
// string is made and the pair appended at the end.
int32_t value_object_set(Value *o, const char *key, Value *v) {
  if (!o || !key || key[0] == '\0') return VALUE_E_ARGUMENT;
  ValueObject *obj = object_body(o);
  if (!obj) return VALUE_E_KIND;
  size_t length = std::strlen(key);
  if (!v) return remove_key(o, key, length);
  if (ValuePair *p = find_pair(obj, key, length, nullptr)) {
    // The member keeps its position and its key value (equal bytes), so no key
    // string is made for an update.
    replace_value(p, v);
    return VALUE_OK;
  }
  // A ValueString length is a signed 32-bit count, so longer keys cannot be stored.
  if (length > static_cast<size_t>(INT32_MAX)) return VALUE_E_LIMIT;
  Value *k = new_string(key, length);
  if (!k) return VALUE_E_MEMORY;
  int32_t rc = insert_pair(obj, k, v);
  // insert_pair did not take the key, so the string made above is released here instead.
  if (rc != VALUE_OK) release(k);
  return rc;
}

// Like value_object_set, but the caller's string value becomes the key itself, also replacing the
// key of an existing pair with equal bytes.
int32_t value_object_set_keyed(Value *o, Value *keyvalue, Value *v) {
  if (!o || !keyvalue) return VALUE_E_ARGUMENT;
  ValueObject *obj = object_body(o);
  if (!obj) return VALUE_E_KIND;
  const ValueString *k = string_body(keyvalue);
  if (!k) return VALUE_E_KIND;
  // An empty key, or one whose first byte is NUL, is refused just as the C-string forms refuse it.
  if (k->length == 0 || k->chars[0] == '\0') return VALUE_E_ARGUMENT;
  size_t length = static_cast<size_t>(k->length);
  if (!v) return remove_key(o, k->chars, length);
  if (ValuePair *p = find_pair(obj, k->chars, length, nullptr)) {
    if (p->key != keyvalue) {
      retain(keyvalue);
      release(p->key);
      p->key = keyvalue;
    }
    replace_value(p, v);
    return VALUE_OK;
  }
  return insert_pair(obj, keyvalue, v);
}

int32_t value_object_remove(Value *o, const char *key) {
  if (!o || !key || key[0] == '\0') return VALUE_E_ARGUMENT;
  return remove_key(o, key, std::strlen(key));
}

uint32_t value_object_count(const Value *o) {
  const ValueObject *obj = object_body(o);
  return obj ? obj->count : 0;
}

// Indexes follow insertion order, since removal shifts later pairs down; the pair is borrowed.
ValuePair *value_object_pair_at(const Value *o, uint32_t i) {
  const ValueObject *obj = object_body(o);
  return obj && i < obj->count ? obj->pairs[i] : nullptr;
}

uint32_t value_object_capacity(const Value *o) {
  const ValueObject *obj = object_body(o);
  return obj ? obj->capacity : 0;
}

// Checks kinds, then appends even when the key already exists; see object_append_decoded.
int32_t value_object_append_decoded(Value *o, Value *key, Value *v) {
  if (!o || !key || !v) return VALUE_E_ARGUMENT;
  if (!object_body(o)) return VALUE_E_KIND;
  if (!string_body(key)) return VALUE_E_KIND;
  return object_append_decoded(o, key, v);
}

// A missing or non-string member yields "" rather than null, so the result can be passed on
// without a check.
const char *value_object_text(const Value *o, const char *key) {
  const char *s = value_string_chars(value_object_get(o, key));
  return s ? s : "";
}

// A missing member reads as 0 here and as 0.0 in value_object_real, indistinguishable from a
// stored zero.
int32_t value_object_int(const Value *o, const char *key) { return value_get_integer(value_object_get(o, key)); }

double value_object_real(const Value *o, const char *key) { return value_get_real(value_object_get(o, key)); }
