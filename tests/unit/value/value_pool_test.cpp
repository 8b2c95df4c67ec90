// The per-thread cache of free value blocks keeps its byte count right and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "value/json.h"
#include "value/value_internal.h"

namespace {

using namespace value_detail;

size_t cached_bytes_by_walking() {
  size_t bytes = 0;
  for (size_t cls = 0; cls < kPoolClasses; ++cls) {
    uint32_t n = 0;
    for (PoolBlock *b = tls_pool.lists[cls].head; b; b = b->next) ++n;
    EXPECT_EQ(n, tls_pool.lists[cls].count) << cls;
    bytes += n * pool_class_size(cls);
  }
  return bytes;
}

// A large document: far more small blocks than the cache may keep.
std::string big_document() {
  std::string s = "[";
  for (int i = 0; i < 20000; ++i) s += (i ? ", {\"k\": \"v" : "{\"k\": \"v") + std::to_string(i) + "\", \"n\": 1.5}";
  return s + "]";
}

TEST(ValuePool, CountsAndBoundsHoldAcrossABigDocument) {
  if (!CORVANE_VALUE_POOL) GTEST_SKIP() << "the cache is off in this build";
  // Each thread has its own cache: a fresh thread starts from nothing.
  std::thread([] {
    EXPECT_EQ(tls_pool.bytes, 0u);
    std::string text = big_document();
    for (int round = 0; round < 3; ++round) {
      Value *v = nullptr;
      ASSERT_EQ(json_parse(text.data(), text.size(), &v), VALUE_OK);
      value_release(v);
      EXPECT_EQ(tls_pool.bytes, cached_bytes_by_walking());
      // Within the budget, plus at most the depth every class may always keep.
      EXPECT_LE(tls_pool.bytes, kPoolBudget + kPoolDepth * kPoolMax * kPoolClasses);
      EXPECT_GT(tls_pool.bytes, kPoolBudget - kPoolMax);  // a big document fills it
    }
    // Taking blocks back out empties the lists and the count with them.
    std::vector<void *> taken;
    for (size_t cls = 0; cls < kPoolClasses; ++cls) {
      while (tls_pool.lists[cls].head) taken.push_back(block_alloc(pool_class_size(cls)));
    }
    EXPECT_EQ(tls_pool.bytes, 0u);
    for (void *p : taken) std::free(p);
  }).join();
}

// Blocks of one class can use the whole budget, past the per-class depth.
TEST(ValuePool, OneClassMayUseTheWholeBudget) {
  if (!CORVANE_VALUE_POOL) GTEST_SKIP() << "the cache is off in this build";
  std::thread([] {
    const size_t size = 48;
    const size_t cls = pool_class(size);
    const size_t fit = kPoolBudget / pool_class_size(cls);
    std::vector<void *> blocks;
    for (size_t i = 0; i < fit + 100; ++i) blocks.push_back(std::malloc(pool_class_size(cls)));
    for (void *p : blocks) block_free(p, size);
    EXPECT_EQ(tls_pool.lists[cls].count, fit);
    EXPECT_EQ(tls_pool.bytes, fit * pool_class_size(cls));
    // Another class still keeps its depth's worth.
    std::vector<void *> small;
    for (uint32_t i = 0; i < kPoolDepth + 10; ++i) small.push_back(std::malloc(16));
    for (void *p : small) block_free(p, 16);
    EXPECT_EQ(tls_pool.lists[0].count, kPoolDepth);
  }).join();  // the thread's exit drains both lists (a leak shows under the leak checker)
}

}  // namespace
