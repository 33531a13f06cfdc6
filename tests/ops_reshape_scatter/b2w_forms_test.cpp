// The two forms of the crouton batch-to-width fold write the same bytes: the
// pixel-vector form against the element-by-element reference, over the whole
// output storage (pads and unwritten rows included).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "reshape_b2w.h"
#include "rs_util.h"

namespace {

using namespace kora::reshape_scatter;
using namespace Tdefs;

// G is the column group that the output's width pad has to line up with: 4 for the 8-bit types
// below, 2 for the 16-bit ones. The shapes must fold exactly, input batch = output batch * output
// width, as in 22 = 2 * 11.
template <typename T, unsigned G>
void compare_forms(std::vector<uint32_t> const& di, std::array<unsigned, 4> pi, std::vector<uint32_t> const& dout,
                   std::array<unsigned, 4> po) {
  rstest::Chain c;
  auto* in = c.crouton<T>(di, pi);
  auto* a = c.crouton<T>(dout, po);
  auto* b = c.crouton<T>(dout, po);
  ASSERT_TRUE((crouton_b2w_vector_applies<T, G>(*a, *in)));
  // Seeding from the shape gives a case the same input on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(di[0] * 131 + dout[2]);
  auto fill = [&](auto* t, bool random) {
    const unsigned n = t->blocktab_len();
    for (unsigned i = 0; i < n; ++i) {
      auto* p = static_cast<uint8_t*>(t->blocktab_ptr()[i]);
      // Both outputs get the same fill, so a byte that neither form writes compares equal and a
      // stray write by one form shows up. Adding i makes neighbouring blocks differ.
      for (unsigned k = 0; k < 2048; ++k) p[k] = random ? uint8_t(rng()) : uint8_t(0xC3 + i);
    }
  };
  fill(in, true);
  fill(a, false);
  fill(b, false);
  crouton_b2w_reference<T, G>(*a, *in);
  crouton_b2w_vector<T, G>(*b, *in);
  ASSERT_EQ(a->blocktab_len(), b->blocktab_len());
  for (unsigned i = 0; i < a->blocktab_len(); ++i)
    ASSERT_EQ(std::memcmp(a->blocktab_ptr()[i], b->blocktab_ptr()[i], 2048), 0) << "block " << i;
}

TEST(ReshapeB2WForms, VectorFormMatchesTheReference) {
  compare_forms<QUint8Crouton, 4>({6, 1, 1, 32}, {0, 0, 0, 0}, {2, 1, 3, 32}, {0, 0, 0, 0});
  // Depth 70 leaves 6 channels after two groups of 32, and the input's width pad of 3 is no
  // multiple of 4; the vector form must still apply.
  compare_forms<QUint8Crouton_TCM, 4>({22, 1, 1, 70}, {1, 0, 3, 32}, {2, 1, 11, 70}, {0, 0, 4, 0});
  compare_forms<QUint16Crouton, 2>({5, 1, 1, 40}, {0, 0, 1, 0}, {1, 1, 5, 40}, {0, 0, 0, 0});
  compare_forms<QUint16Crouton_TCM, 2>({14, 1, 1, 64}, {0, 0, 0, 32}, {2, 1, 7, 64}, {0, 0, 2, 32});
  compare_forms<F16Crouton_TCM, 2>({9, 1, 1, 32}, {0, 0, 3, 0}, {3, 1, 3, 32}, {1, 0, 0, 0});
}

TEST(ReshapeB2WForms, VectorFormOnlyOnWholeChannelGroupsAndGroupAlignedWidthPads) {
  rstest::Chain c;
  auto* in = c.crouton<QUint8Crouton>({6, 1, 1, 32});
  auto* ok = c.crouton<QUint8Crouton>({2, 1, 3, 32}, {0, 0, 4, 0});
  // A width pad of 2 starts inside a group of 4 columns.
  auto* wpad = c.crouton<QUint8Crouton>({2, 1, 3, 32}, {0, 0, 2, 0});
  auto* dpad = c.crouton<QUint8Crouton>({2, 1, 3, 32}, {0, 0, 0, 5});
  EXPECT_TRUE((crouton_b2w_vector_applies<QUint8Crouton, 4>(*ok, *in)));
  EXPECT_FALSE((crouton_b2w_vector_applies<QUint8Crouton, 4>(*wpad, *in)));
  EXPECT_FALSE((crouton_b2w_vector_applies<QUint8Crouton, 4>(*dpad, *in)));
}

}  // namespace
