// Reproducible small edits for the tests that compare two readers on many altered
// inputs: a fixed-seed generator and one random edit of a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TestRandom {
 public:
  explicit TestRandom(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  uint32_t state_;
};

enum class TestEdits {
  Bytes,        // a byte changed, inserted or erased
  BytesAndCut,  // the same, or the text cut short (a read that ends early)
};

// One edit at a random place; byte edits take their bytes from alphabet.
inline void test_mutate(std::string &text, std::string_view alphabet, TestRandom &random,
                        TestEdits edits = TestEdits::Bytes) {
  if (text.empty()) return;
  size_t at = random.next() % text.size();
  uint32_t kinds = edits == TestEdits::BytesAndCut ? 4 : 3;
  switch (random.next() % kinds) {
    case 0: text[at] = alphabet[random.next() % alphabet.size()]; break;
    case 1: text.insert(text.begin() + static_cast<long>(at), alphabet[random.next() % alphabet.size()]); break;
    case 2: text.erase(at, 1); break;
    default: text.resize(at); break;
  }
}
