// The element form of the copying reshape (runs of channels walked on both
// sides) against an element model through the tensors' own addressing: every
// blocked layout the op takes, pads inside blocks, partial depth groups,
// depths that differ, more output than input, blocks out of table order; no
// byte outside the output's elements written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "reshape_copy.h"
#include "rs_util.h"

namespace {

using namespace rstest;
using namespace Tdefs;
using kora::reshape_scatter::reshape_copy_by_groups;
using kora::reshape_scatter::reshape_copy_by_groups_applies;
using kora::reshape_scatter::reshape_copy_elements;

struct Geometry {
  std::vector<uint32_t> in, out;
  std::array<unsigned, 4> pin, pout;
};

template <typename T>
CT<T>* make(Chain& c, std::vector<uint32_t> const& dims, std::array<unsigned, 4> pads, int32_t zero, float scale) {
  if constexpr (T::layout::has_change_pad) {
    return c.crouton<T>(dims, pads, zero, scale);
  } else {
    auto t = std::make_unique<CT<T>>(nullptr, layouttest::odef(T::dtype, dims, zero, scale), c.writer());
    t->allocate_func(*c.writer().allocator(), 0);
    return c.own(std::move(t));
  }
}

uint64_t count(std::vector<uint32_t> const& d) { return uint64_t(d[0]) * d[1] * d[2] * d[3]; }

enum class Form { elements, groups };

// Copies in -> out by the element form (or the group form); out's blocks
// first filled with 0xA5 and, when `shuffle`, its table entries permuted.
// Codes are requantised from (3, 0.5) to (zo, so) when quantised.
template <typename T, typename E>
void check(Geometry const& g, bool shuffle, int32_t zo = 3, float so = 0.5f, Form form = Form::elements) {
  SCOPED_TRACE(::testing::Message() << T::code << " in " << ::testing::PrintToString(g.in) << " out "
                                    << ::testing::PrintToString(g.out) << (shuffle ? " shuffled" : ""));
  Chain c;
  auto* in = make<T>(c, g.in, g.pin, 3, 0.5f);
  auto* out = make<T>(c, g.out, g.pout, zo, so);
  const std::vector<unsigned> vi(g.in.begin(), g.in.end()), vo(g.out.begin(), g.out.end());
  const uint64_t n = count(g.in);
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t v = uint32_t(k * 2654435761u) ^ uint32_t(k >> 3);
    if constexpr (std::is_same_v<E, float>) {
      el<E>(*in, coords(vi, k)) = float(int32_t(v)) * 0.125f;
    } else if constexpr (std::is_same_v<E, int32_t>) {
      el<E>(*in, coords(vi, k)) = int32_t(v | (1u << 25));
    } else {
      el<E>(*in, coords(vi, k)) = E(v);
    }
  }
  void** tab = out->blocktab_ptr();
  const unsigned nb = out->blocktab_len(), bb = out->blocktab_blocksize_bytes();
  if (shuffle) std::shuffle(tab, tab + nb, std::mt19937(7));
  for (unsigned i = 0; i < nb; ++i) std::memset(tab[i], 0xA5, bb);

  if (form == Form::groups) {
    ASSERT_TRUE(reshape_copy_by_groups_applies(*out, *in));
    reshape_copy_by_groups(*out, *in);
  } else {
    reshape_copy_elements(*out, *in);
  }

  const bool requantised = kora::reshape_scatter::is_quantised<T> && (zo != 3 || so != 0.5f);
  for (uint64_t k = 0; k < n; ++k) {
    const E x = el<E>(*in, coords(vi, k));
    const E want = requantised ? E(requant(int(x), 3, 0.5f, zo, so, sizeof(E) == 1 ? 255 : 65535)) : x;
    ASSERT_EQ(el<E>(*out, coords(vo, k)), want) << "element " << k;
  }
  // Every byte but the n elements written keeps the fill.
  for (uint64_t k = 0; k < n; ++k) std::memset(&el<E>(*out, coords(vo, k)), 0xA5, sizeof(E));
  for (unsigned i = 0; i < nb; ++i) {
    auto const* b = static_cast<uint8_t const*>(tab[i]);
    ASSERT_EQ(std::count(b, b + bb, uint8_t(0xA5)), long(bb)) << "block " << i;
  }
}

const Geometry kEightBit[] = {
    {{1, 3, 5, 96}, {1, 5, 3, 96}, {0, 0, 0, 0}, {0, 0, 0, 0}},      // whole pixels in step
    {{1, 2, 16, 32}, {1, 4, 8, 32}, {0, 0, 3, 0}, {0, 1, 0, 0}},     // one group per pixel, runs joined
    {{1, 4, 6, 70}, {2, 3, 4, 70}, {0, 1, 3, 5}, {1, 2, 1, 0}},      // pads inside blocks, partial groups
    {{1, 3, 4, 40}, {1, 2, 10, 24}, {0, 0, 0, 0}, {0, 0, 7, 9}},     // depths differ
    {{2, 2, 9, 64}, {1, 4, 9, 64}, {0, 0, 0, 31}, {0, 0, 0, 0}},     // group phases differ
    {{1, 1, 12, 128}, {1, 3, 4, 128}, {0, 7, 6, 0}, {0, 0, 1, 0}},   // column steps end at block edges
    {{1, 2, 3, 33}, {1, 1, 6, 34}, {0, 0, 0, 0}, {0, 0, 0, 0}},      // more output than input
    {{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 7, 7, 31}, {0, 0, 0, 0}},       // one element at the last lane
};

TEST(ReshapeElementWalk, EightBitCroutonsMatchTheElementModel) {
  for (Geometry const& g : kEightBit)
    for (bool shuffle : {false, true}) {
      check<QUint8Crouton_TCM, uint8_t>(g, shuffle);
      check<QUint8Crouton, uint8_t>(g, shuffle, 7, 0.75f);
    }
}

TEST(ReshapeElementWalk, SixteenAndThirtyTwoBitCroutonsMatchTheElementModel) {
  const Geometry cases[] = {
      {{1, 3, 5, 40}, {1, 5, 3, 40}, {0, 1, 1, 3}, {0, 0, 2, 0}},
      {{1, 2, 6, 64}, {1, 4, 3, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{2, 3, 3, 64}, {1, 9, 2, 64}, {0, 0, 1, 0}, {0, 3, 0, 16}},
      {{1, 1, 7, 32}, {1, 7, 1, 32}, {0, 0, 1, 0}, {0, 0, 0, 0}},
      {{1, 3, 6, 64}, {1, 9, 2, 64}, {0, 1, 2, 0}, {0, 0, 4, 32}},   // column pairs in step
      {{1, 2, 6, 96}, {1, 3, 4, 96}, {0, 0, 1, 0}, {0, 0, 0, 0}},    // pair phases differ
  };
  for (Geometry const& g : cases)
    for (bool shuffle : {false, true}) {
      check<QUint16Crouton_TCM, uint16_t>(g, shuffle);
      check<QUint16Crouton_TCM, uint16_t>(g, shuffle, 100, 0.25f);
      check<F16Crouton_TCM, uint16_t>(g, shuffle);
      check<Int32Crouton_TCM, int32_t>(g, shuffle);
    }
}

TEST(ReshapeElementWalk, D32FloatsMatchTheElementModel) {
  const Geometry cases[] = {
      {{1, 3, 5, 40}, {1, 5, 3, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{1, 2, 6, 64}, {1, 4, 3, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}},   // whole pixels, columns in step
      {{2, 1, 8, 32}, {1, 4, 4, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}},   // one group per pixel
      {{1, 2, 3, 50}, {1, 1, 10, 30}, {0, 0, 0, 0}, {0, 0, 0, 0}},  // depths differ
  };
  for (Geometry const& g : cases)
    for (bool shuffle : {false, true}) {
      check<D32Float, float>(g, shuffle);
      check<D32PaddedFloat, float>(g, shuffle);
    }
}

// Depths that differ, both multiples of 32: every output group one whole
// input group, by the group form.
TEST(ReshapeElementWalk, GroupFormMatchesTheElementModel) {
  const Geometry cases[] = {
      {{1, 4, 8, 128}, {1, 4, 16, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}},     // depth halved
      {{1, 4, 16, 64}, {1, 4, 8, 128}, {0, 0, 0, 0}, {0, 0, 0, 0}},     // depth doubled
      {{1, 3, 7, 64}, {1, 3, 14, 32}, {0, 1, 3, 32}, {0, 5, 1, 0}},     // padded rows, columns, depth
      {{2, 5, 9, 32}, {1, 5, 6, 96}, {1, 2, 5, 0}, {0, 7, 7, 64}},      // depth tripled, odd widths
      {{1, 1, 1, 256}, {1, 1, 8, 32}, {0, 7, 7, 0}, {0, 0, 0, 0}},      // one pixel to a block row
      {{1, 1, 1, 864}, {1, 9, 3, 32}, {0, 3, 0, 32}, {0, 0, 0, 0}},     // one pixel to 27
      {{1, 3, 12, 32}, {1, 3, 3, 128}, {0, 0, 5, 0}, {0, 1, 7, 0}},     // depth four times: most sources
  };
  for (Geometry const& g : cases)
    for (bool shuffle : {false, true}) {
      check<QUint8Crouton_TCM, uint8_t>(g, shuffle, 3, 0.5f, Form::groups);
      check<QUint8Crouton, uint8_t>(g, shuffle, 3, 0.5f, Form::groups);
      check<Int32Crouton_TCM, int32_t>(g, shuffle, 3, 0.5f, Form::groups);
    }
}

// The group form takes only whole groups of codes copied as they are, the
// input's depth a whole multiple of the output's or the output's up to four
// times the input's.
TEST(ReshapeElementWalk, GroupFormTakesWholeGroupsOfOneEncoding) {
  Chain c;
  auto* in = c.crouton<QUint8Crouton_TCM>({1, 2, 8, 64}, {0, 0, 0, 0}, 3, 0.5f);
  auto* half = c.crouton<QUint8Crouton_TCM>({1, 2, 16, 32}, {0, 0, 0, 0}, 3, 0.5f);
  auto* requantised = c.crouton<QUint8Crouton_TCM>({1, 2, 16, 32}, {0, 0, 0, 0}, 4, 0.5f);
  auto* depth_pad = c.crouton<QUint8Crouton_TCM>({1, 2, 16, 32}, {0, 0, 0, 16}, 3, 0.5f);
  auto* partial = c.crouton<QUint8Crouton_TCM>({1, 2, 32, 16}, {0, 0, 0, 0}, 3, 0.5f);
  auto* two_thirds = c.crouton<QUint8Crouton_TCM>({1, 2, 12, 96}, {0, 0, 0, 0}, 3, 0.5f);
  auto* narrow = c.crouton<QUint8Crouton_TCM>({1, 2, 40, 32}, {0, 0, 0, 0}, 3, 0.5f);
  auto* five_times = c.crouton<QUint8Crouton_TCM>({1, 2, 8, 160}, {0, 0, 0, 0}, 3, 0.5f);
  EXPECT_TRUE(reshape_copy_by_groups_applies(*half, *in));
  EXPECT_FALSE(reshape_copy_by_groups_applies(*requantised, *in));
  EXPECT_FALSE(reshape_copy_by_groups_applies(*depth_pad, *in));
  EXPECT_FALSE(reshape_copy_by_groups_applies(*partial, *in));
  EXPECT_FALSE(reshape_copy_by_groups_applies(*two_thirds, *in));  // 96 not a multiple of 64
  EXPECT_TRUE(reshape_copy_by_groups_applies(*narrow, *five_times));
  EXPECT_FALSE(reshape_copy_by_groups_applies(*five_times, *narrow));  // five input pixels to each
  auto* in16 = c.crouton<QUint16Crouton_TCM>({1, 2, 8, 64}, {0, 0, 0, 0}, 3, 0.5f);
  auto* half16 = c.crouton<QUint16Crouton_TCM>({1, 2, 16, 32}, {0, 0, 0, 0}, 3, 0.5f);
  EXPECT_FALSE(reshape_copy_by_groups_applies(*half16, *in16));  // channels interleaved by column pairs
}

}  // namespace
