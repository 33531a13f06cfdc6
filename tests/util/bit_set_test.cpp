// The run-time sized bit set.
#include "util/bit_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(BitSet, SetCountResizeAndClear) {
  kora::BitSet b(130);
  EXPECT_EQ(b.size(), 130u);
  EXPECT_EQ(b.words().size(), 3u);
  EXPECT_EQ(b.count(), 0u);
  for (uint32_t i : {0u, 63u, 64u, 127u, 128u, 129u}) b.set(i);
  b.set(130);  // past the end: nothing
  EXPECT_EQ(b.count(), 6u);
  EXPECT_EQ(b.words(), (std::vector<uint64_t>{0x8000000000000001ull, 0x8000000000000001ull, 3u}));
  // Shrinking clears the bits at and above the new count.
  b.resize(64);
  EXPECT_EQ(b.words(), (std::vector<uint64_t>{0x8000000000000001ull}));
  b.resize(64 + 1);
  EXPECT_FALSE(b.test(64));  // the grown word starts clear
  b.resize(10);
  EXPECT_EQ(b.words(), (std::vector<uint64_t>{1u}));
  EXPECT_EQ(b.count(), 1u);
  b.resize(200);
  EXPECT_EQ(b.words().size(), 4u);
  EXPECT_EQ(b.count(), 1u);
  kora::BitSet c(b);
  b.clear_all();
  EXPECT_EQ(b.count(), 0u);
  EXPECT_EQ(b.size(), 200u);
  EXPECT_TRUE(c.test(0));
  swap(b, c);
  EXPECT_TRUE(b.test(0));
  EXPECT_EQ(c.count(), 0u);
  c = b;
  EXPECT_EQ(c.words(), b.words());
}

}  // namespace
