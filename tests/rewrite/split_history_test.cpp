// Split-history words, keys and the expanded history.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rewrite/split_history.h"

namespace {

using namespace kora;

TEST(SplitHistoryWords, OneAndTwoWordForms) {
  std::vector<uint32_t> h;
  const uint32_t k = split_history_append(h, 2, 5, 0, 3, 32, 0);
  ASSERT_EQ(h.size(), 1u);
  // The one-word form keeps the dimension from bit 27, the piece size less one in bits 22 to 26
  // and the origin in the low 22 bits; size 32 is stored as 31.
  EXPECT_EQ(h[0], (2u << 27) | (31u << 22) | 5u);
  // A key holds a one-based word index above its low ten bits and the position in those ten bits.
  // The first word at position 0 gives 1 << 10, and two successors lead to position 2.
  EXPECT_EQ(k, 1u << 10);
  SplitHistEntry e = split_history_decode(h, split_history_successor(split_history_successor(k)));
  EXPECT_EQ(e.position, 2u);
  EXPECT_EQ(e.piece_size, 32u);
  EXPECT_EQ(e.dim, 2u);
  EXPECT_EQ(e.parent, 0u);
  struct Case {
    int dim;
    unsigned long long origin;
    uint32_t parent;
    uint32_t size;
  };
  // Each case breaks one limit of the short form: size 33 does not fit five bits, origin 4194304
  // is 2^22 and does not fit 22, and the last one has a parent.
  for (Case c : {Case{1, 9, 0, 33}, Case{1, 4194304, 0, 4}, Case{7, 0, k, 4}}) {
    // A copy of h keeps the first word in place, which the parent key k refers to, and lets each
    // case start at one word and end at three.
    std::vector<uint32_t> w = h;
    const uint32_t key = split_history_append(w, c.dim, c.origin, c.parent, 2, c.size, 0);
    EXPECT_EQ(w.size(), 3u);
    EXPECT_NE(w[1] & 0x80000000u, 0u);
    SplitHistEntry d = split_history_decode(w, key);
    EXPECT_EQ(d.piece_size, c.size);
    EXPECT_EQ(d.parent, c.parent);
    EXPECT_EQ(split_history_value(w, d.index), c.parent ? c.parent : uint32_t(c.origin));
  }
}

TEST(SplitHistoryWords, ExtensionWordsAndLimits) {
  std::vector<uint32_t> h;
  const uint32_t k0 = split_history_append(h, 0, 1, 0, 1025, 1, 0);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], 0x78000001u);
  // A word's ten position bits cover 1024 pieces, so 1025 pieces need an extension word in front.
  // The entry itself becomes the second word, hence index 2.
  const uint32_t e = 2;
  EXPECT_EQ(k0, e << 10);
  const uint32_t k1023 = (e << 10) | 1023u;
  EXPECT_EQ(split_history_decode(h, k1023).position, 1023u);
  const uint32_t k1024 = split_history_successor(k1023);
  // Stepping past position 1023 moves to the preceding extension word with low bits 0, which
  // decodes as position 1024 of the same entry.
  EXPECT_EQ(k1024, (e - 1) << 10);
  EXPECT_EQ(split_history_decode(h, k1024).position, 1024u);
  EXPECT_EQ(split_history_decode(h, k1024).index, e);
  std::vector<uint32_t> big;
  // The last argument is the first position. One piece at 4194303 ends exactly at 2^22 and fits;
  // two pieces go beyond it, throw and leave the vector empty.
  EXPECT_NO_THROW(split_history_append(big, 0, 1, 0, 1, 1, 4194303));
  std::vector<uint32_t> over;
  EXPECT_THROW(split_history_append(over, 0, 1, 0, 2, 1, 4194303), std::length_error);
  EXPECT_TRUE(over.empty());
  EXPECT_THROW(split_history_decode(h, 9u << 10), std::out_of_range);
}

TEST(SplitHistoryExpanded, LevelsOffsetsAndAncestors) {
  std::vector<uint32_t> h;
  const uint32_t outer = split_history_append(h, 1, 77, 0, 4, 8, 0);
  const uint32_t outer2 = split_history_successor(split_history_successor(outer));  // position 2
  const uint32_t inner = split_history_append(h, 5, 0, outer2, 3, 2, 1);           // position 1
  SplitHistory s(h, inner);
  EXPECT_EQ(s.origin, 77u);
  ASSERT_EQ(s.levels.size(), 2u);
  EXPECT_EQ(s.levels_string(), "<1,8,2>,<5,2,1>,");
  // An offset is position times piece size: 2 x 8 = 16 on dimension 1 and 1 x 2 = 2 on dimension
  // 5. The list grows from four slots to six to reach dimension 5.
  EXPECT_EQ(s.offsets_string(), "(0,16,0,0,0,2,)");
  EXPECT_EQ(SplitHistory(h, 0).levels_string(), "");
  EXPECT_EQ(SplitHistory(h, 0).offsets_string(), "(0,0,0,0,)");
  EXPECT_TRUE(split_history_is_ancestor(h, outer2, inner));
  // The relation is strict: a key is not its own ancestor. Key 0, which has no levels, counts as
  // an ancestor of inner but not the reverse.
  EXPECT_FALSE(split_history_is_ancestor(h, inner, inner));
  EXPECT_TRUE(split_history_is_ancestor(h, 0, inner));
  EXPECT_FALSE(split_history_is_ancestor(h, inner, 0));
  EXPECT_FALSE(split_history_is_ancestor(h, outer, inner));  // another position of the outer split
}

}  // namespace
