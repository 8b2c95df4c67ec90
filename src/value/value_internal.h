// Private to src/value: the type records, the immortal block and the allocation
// helpers, shared by the value operations and the JSON decoder so the decoder's hot
// path builds values without going through the checked public entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "value/value.h"

namespace value_detail {

extern const ValueType kTypeInvalid;
extern const ValueType kTypeNull;
extern const ValueType kTypeBoolean;
extern const ValueType kTypeInteger;
extern const ValueType kTypeReal;
extern const ValueType kTypeString;
extern const ValueType kTypeArray;
extern const ValueType kTypeObject;

// The six immortal values and the shared words they point to, in one static block so
// that retain and release recognise them by address.
struct ImmortalBlock {
  Value null_value;
  Value true_value;
  Value false_value;
  Value zero_integer;
  Value zero_real;
  Value empty_string;
  int32_t one;
  int32_t zero_int_body;
  double zero_real_body;
  ValueString empty_body;
};
extern const ImmortalBlock kImmortal;

inline bool is_immortal(const Value *v) {
  auto a = reinterpret_cast<uintptr_t>(v);
  auto lo = reinterpret_cast<uintptr_t>(&kImmortal);
  return a >= lo && a < lo + sizeof(ImmortalBlock);
}

inline Value *immortal(const Value &v) { return const_cast<Value *>(&v); }

// Small-block cache. Every message decodes into a dozen or more small blocks (values,
// pairs, short slot buffers) that are freed a moment later, and a directory document
// into some ten thousand; glibc keeps only seven free blocks per size in its per-thread
// cache, so those frees spill into its slower bins, where a later large request
// consolidates them and the next document is carved out of them again. Each thread
// keeps its free blocks here instead, in lists per 16-byte size class: always up to
// kPoolDepth blocks per class (a message's worth), and beyond that while all its
// lists together hold at most kPoolBudget bytes (a directory document's tree, about
// 450 KB for 100 KB of text, in whatever mix of classes). Every block is an ordinary
// malloc block of its class size, so any thread may cache or free() any block. Off
// under AddressSanitizer, so that use-after-free and leaks stay visible.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_VALUE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define CORVANE_VALUE_POOL 0
#endif
#endif
#ifndef CORVANE_VALUE_POOL
#define CORVANE_VALUE_POOL 1
#endif

constexpr size_t kPoolGranule = 16;
constexpr size_t kPoolClasses = 8;  // blocks of 16, 32, ..., 128 bytes
constexpr size_t kPoolMax = kPoolGranule * kPoolClasses;
constexpr uint32_t kPoolDepth = 256;          // free blocks a class may always keep
constexpr size_t kPoolBudget = 512 * 1024;  // bytes of free blocks kept beyond that

struct PoolBlock {
  PoolBlock *next;
};
struct PoolList {
  PoolBlock *head;
  uint32_t count;
};
struct Pool {
  PoolList lists[kPoolClasses];
  size_t bytes;  // in all lists
  bool reaper;   // the thread-exit drain is registered
};
inline constinit thread_local Pool tls_pool __attribute__((tls_model("initial-exec"))) = {};

inline constexpr bool pooled(size_t size) { return CORVANE_VALUE_POOL && size > 0 && size <= kPoolMax; }
inline constexpr size_t pool_class(size_t size) { return (size - 1) / kPoolGranule; }
inline constexpr size_t pool_class_size(size_t cls) { return (cls + 1) * kPoolGranule; }

void *pool_refill(size_t cls);  // empty list: malloc a block of the class
void pool_register();           // arms the drain of this thread's lists at thread exit

inline void *block_alloc(size_t size) {
  if (pooled(size)) {
    size_t cls = pool_class(size);
    PoolList &l = tls_pool.lists[cls];
    if (PoolBlock *b = l.head) {
      l.head = b->next;
      --l.count;
      tls_pool.bytes -= pool_class_size(cls);
      return b;
    }
    return pool_refill(cls);
  }
  return std::malloc(size);
}

// size must be the size the block was allocated with (any size in its class).
inline void block_free(void *p, size_t size) {
  if (p && pooled(size)) {
    size_t cls = pool_class(size);
    PoolList &l = tls_pool.lists[cls];
    if (l.count < kPoolDepth || tls_pool.bytes + pool_class_size(cls) <= kPoolBudget) {
      if (!tls_pool.reaper) pool_register();
      auto *b = static_cast<PoolBlock *>(p);
      b->next = l.head;
      l.head = b;
      ++l.count;
      tls_pool.bytes += pool_class_size(cls);
      return;
    }
  }
  std::free(p);
}

// Bytes of a value header; the body follows directly in the same block.
constexpr size_t kHeaderSize = sizeof(Value);
static_assert(kHeaderSize % alignof(double) == 0);
constexpr size_t kStringOverhead = kHeaderSize + offsetof(ValueString, chars) + 1;
constexpr size_t kContainerSize = kHeaderSize + sizeof(ValueArray);

// Records of cleared values (kind 0): one per size class of the block and one for
// blocks above the classes, so that the block can still be freed into its class.
extern const ValueType kTypeCleared[kPoolClasses + 1];

inline Value *allocate(const ValueType *type, size_t body_size) {
  void *mem = block_alloc(kHeaderSize + body_size);
  if (!mem) return nullptr;
  auto *v = static_cast<Value *>(mem);
  v->type = type;
  v->payload = static_cast<char *>(mem) + kHeaderSize;
  v->count = 0;
  return v;
}

inline Value *new_integer(int32_t n) {
  if (n == 0) return immortal(kImmortal.zero_integer);
  Value *v = allocate(&kTypeInteger, sizeof(int32_t));
  if (v) *static_cast<int32_t *>(v->payload) = n;
  return v;
}

inline Value *new_real(double x) {
  if (x == 0.0) return immortal(kImmortal.zero_real);
  Value *v = allocate(&kTypeReal, sizeof(double));
  if (v) *static_cast<double *>(v->payload) = x;
  return v;
}

// Copies exactly length bytes (length ≤ INT32_MAX checked by the caller).
inline Value *new_string(const char *bytes, size_t length) {
  if (!bytes || length == 0 || bytes[0] == '\0') return immortal(kImmortal.empty_string);
  Value *v = allocate(&kTypeString, kStringOverhead - kHeaderSize + length);
  if (!v) return nullptr;
  auto *s = static_cast<ValueString *>(v->payload);
  s->length = static_cast<int32_t>(length);
  std::memcpy(s->chars, bytes, length);
  s->chars[length] = '\0';
  return v;
}

inline Value *new_container(const ValueType *type) {
  static_assert(sizeof(ValueArray) == sizeof(ValueObject));
  Value *v = allocate(type, sizeof(ValueArray));
  if (v) *static_cast<ValueArray *>(v->payload) = ValueArray{nullptr, 0, 0};
  return v;
}

inline void retain(Value *v) {
  if (!is_immortal(v)) ++v->count;
}

void destroy(Value *v);  // clear operation, then free the block

inline void release(Value *v) {
  if (!v || is_immortal(v)) return;
  if (v->count <= 1) {
    destroy(v);
  } else {
    --v->count;
  }
}

// Resizes a slot buffer to exactly n slots (the growth policy): 0 frees it, a size
// no larger than the capacity does nothing, new slots are zero-filled.
template <class T>
int32_t resize_slots(T **&buffer, uint32_t &count, uint32_t &capacity, uint32_t n) {
  const size_t old_bytes = static_cast<size_t>(capacity) * sizeof(T *);
  if (n == 0) {
    block_free(buffer, old_bytes);
    buffer = nullptr;
    count = 0;
    capacity = 0;
    return VALUE_OK;
  }
  if (n <= capacity) return VALUE_OK;
  const size_t new_bytes = static_cast<size_t>(n) * sizeof(T *);
  void *grown;
  if (buffer && !pooled(old_bytes) && !pooled(new_bytes)) {
    grown = std::realloc(buffer, new_bytes);
    if (!grown) return VALUE_E_MEMORY;
  } else {
    grown = block_alloc(new_bytes);
    if (!grown) return VALUE_E_MEMORY;
    if (buffer) {
      std::memcpy(grown, buffer, old_bytes);
      block_free(buffer, old_bytes);
    }
  }
  buffer = static_cast<T **>(grown);
  std::memset(buffer + capacity, 0, new_bytes - old_bytes);
  capacity = n;
  return VALUE_OK;
}

// Frees a slot buffer of capacity slots.
template <class T>
void free_slots(T **buffer, uint32_t capacity) {
  block_free(buffer, static_cast<size_t>(capacity) * sizeof(T *));
}

inline ValuePair *new_pair() { return static_cast<ValuePair *>(block_alloc(sizeof(ValuePair))); }
inline void free_pair(ValuePair *p) { block_free(p, sizeof(ValuePair)); }

// The size a buffer grows to before an append: `first` slots when empty, else twice
// the count. Growth happens when the capacity is 0 or exactly one slot is still free.
inline bool needs_growth(uint32_t count, uint32_t capacity) {
  return capacity == 0 || capacity == count + 1;
}
inline uint32_t grown_size(uint32_t count, uint32_t first) {
  if (count == 0) return first;
  uint64_t n = 2ull * count;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// First sizes of the slot buffers: arrays, decoded objects, objects built by
// value_object_set.
constexpr uint32_t kArrayFirstSlots = 7;
constexpr uint32_t kObjectFirstSlots = 5;
constexpr uint32_t kObjectSetFirstSlots = 6;

// The capacity a buffer has after count appends one at a time (count > 0), growing by
// needs_growth and grown_size: the decoder sizes a finished container at once.
inline uint32_t decoded_capacity(uint32_t count, uint32_t first) {
  uint32_t capacity = first;
  while (count >= capacity && capacity < UINT32_MAX) capacity = grown_size(capacity - 1, first);
  return capacity;
}

// Appends a member as the decoder does (5 pairs, then twice the count); retains key
// and value on success.
int32_t object_append_decoded(Value *o, Value *key, Value *v);

// Appends to an array with the array growth policy; retains v on success.
int32_t array_append(Value *a, Value *v);

}  // namespace value_detail
