// Crouton realignment against a model: output (h, w, d) = input (h + r, w + c,
// d); whole rows of every output block column and depth block are written,
// lanes past the view taking input bytes from input blocks that hold data and
// zeros otherwise; rows past the height untouched; input blocks without data
// never read (they are unreadable here).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crouton_fixture.h"
#include "kernels/crouton_packing.h"

namespace {

using crouton_test::CroutonTensor;
using crouton_test::Region;
using crouton_test::round_up;

struct Shape {
  uint32_t h, w, d;
};

void check_realign(uint32_t e, Shape s, uint32_t row_off, uint32_t col_off, uint32_t seed) {
  const uint32_t bw = e == 1 ? 8 : 4;
  // The input holds the data from (row_off, col_off) on, plus one more block
  // in every direction that holds none of it and must not be read.
  CroutonTensor in(e, round_up(row_off + s.h, 8) + 8, round_up(col_off + s.w, bw) + bw, round_up(s.d, 32) + 32);
  in.fill_random(seed);
  in.fence_outside(Region{row_off + s.h, col_off + s.w, s.d});
  CroutonTensor out(e, round_up(s.h, 8) + 8, round_up(s.w, bw) + bw, round_up(s.d, 32) + 32);

  std::vector<uint8_t> want = out.image();
  const uint32_t last_in_block_col = s.w == 0 ? 0 : (col_off + s.w - 1) / bw;
  if (s.w != 0 && s.d != 0)
    for (uint32_t h = 0; h < s.h; ++h)
      for (uint32_t w = 0; w < round_up(s.w, bw); ++w)
        for (uint32_t d = 0; d < round_up(s.d, 32); ++d) {
          const uint32_t ic = w + col_off;
          const uint32_t v = ic / bw <= last_in_block_col ? in.get(h + row_off, ic, d) : 0;
          std::memcpy(out.block_in(want, out.block_index(h, w, d)) + crouton_test::in_block_offset(e, h, w, d), &v, e);
        }

  const CroutonView ov = out.view(s.w, s.h, s.d);
  const CroutonView iv = in.view(0, 0, 0);
  if (e == 1) {
    crouton_realign_hw_b(&ov, &iv, kdu::kernels::start_code_b(row_off, col_off));
  } else {
    crouton_realign_hw_h(&ov, &iv, col_off, row_off);
  }
  EXPECT_EQ(crouton_test::first_difference(out.image(), want), "")
      << "e=" << e << " h=" << s.h << " w=" << s.w << " d=" << s.d << " r=" << row_off << " c=" << col_off;
}

TEST(CroutonRealign, EveryStartOverOddShapes) {
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 20}, {8, 8, 32}, {9, 13, 40}, {5, 3, 64}, {12, 4, 100}};
  uint32_t seed = 1;
  for (Shape s : shapes) {
    for (uint32_t code = 0; code < 64; ++code) check_realign(1, s, code >> 3, code & 7, seed++);
    for (uint32_t code = 0; code < 32; ++code) check_realign(2, s, code >> 2, code & 3, seed++);
  }
}

TEST(CroutonRealign, StartZeroCopiesRowsUnchanged) {
  CroutonTensor in(1, 16, 16, 64);
  in.fill_random(3);
  CroutonTensor out(1, 16, 16, 64);
  const CroutonView ov = out.view(16, 16, 64);
  const CroutonView iv = in.view(0, 0, 0);
  crouton_realign_hw_b(&ov, &iv, 0);
  for (uint32_t i = 0; i < in.blocks(); ++i)
    ASSERT_EQ(std::memcmp(out.block_storage(i), in.block_storage(i), crouton_test::kBlock), 0) << i;
}

TEST(CroutonRealign, ColumnOffset7TakesAllButColumn0FromTheNextBlock) {
  CroutonTensor in(1, 8, 24, 32);
  for (uint32_t c = 0; c < 24; ++c)
    for (uint32_t d = 0; d < 32; ++d) in.set(0, c, d, c);  // every byte names its column
  CroutonTensor out(1, 8, 16, 32);
  const CroutonView ov = out.view(16, 1, 32);
  const CroutonView iv = in.view(0, 0, 0);
  crouton_realign_hw_b(&ov, &iv, kdu::kernels::start_code_b(0, 7));
  for (uint32_t w = 0; w < 16; ++w) EXPECT_EQ(out.get(0, w, 5), w + 7) << w;
}

TEST(CroutonRealign, EmptyViewsWriteNothing) {
  for (Shape s : {Shape{0, 5, 32}, Shape{3, 0, 32}, Shape{3, 5, 0}}) {
    CroutonTensor in(1, 16, 16, 64);
    CroutonTensor out(1, 16, 16, 64);
    const std::vector<uint8_t> before = out.image();
    const CroutonView ov = out.view(s.w, s.h, s.d);
    const CroutonView iv = in.view(0, 0, 0);
    crouton_realign_hw_b(&ov, &iv, 9);
    crouton_realign_hw_h(&ov, &iv, 1, 1);
    EXPECT_EQ(crouton_test::first_difference(out.image(), before), "");
  }
}

}  // namespace
