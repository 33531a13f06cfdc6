// Flat-to-crouton packers against a model of the block arrangement: every
// element at its place, zeros in the lanes of written vectors that hold no
// element, nothing else of the blocks (or the guards between them) touched,
// and the source read exactly (it ends at an inaccessible page).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels_movement/guarded_memory.h"
#include "asm/crouton_convert_internal.h"
#include "crouton_fixture.h"
#include "kernels/crouton_packing.h"

namespace {

using crouton_test::CroutonTensor;
using crouton_test::round_up;
using movement_test::FencedBytes;

struct Shape {
  uint32_t h, w, d;
};

std::string describe(uint32_t e, Shape s) {
  return "e=" + std::to_string(e) + " h=" + std::to_string(s.h) + " w=" + std::to_string(s.w) +
         " d=" + std::to_string(s.d);
}

// The vectors a packer writes for row r: group g of 128 bytes (4 pixels of
// 8-bit data, 2 of 16-bit data) in every depth block.
uint32_t written_groups(uint32_t e, Shape s) {
  const uint32_t per_vector = e == 1 ? 4 : 2;
  const uint32_t per_block = e == 1 ? 8 : 4;
  if (e == 1 && s.h == 1 && s.w == 1) return 1;
  if (s.d >= 17 && s.d <= 32) return (s.w + per_block - 1) / per_block * 2;  // whole block rows
  return (s.w + per_vector - 1) / per_vector;
}

// The expected storage after packing src (dense, e bytes per element).
std::vector<uint8_t> expected_image(const CroutonTensor& t, uint32_t e, Shape s, const uint8_t* src) {
  std::vector<uint8_t> img = t.image();
  const uint32_t per_vector = e == 1 ? 4 : 2;
  const uint32_t groups = written_groups(e, s);
  for (uint32_t r = 0; r < s.h; ++r)
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t k = 0; k < (s.d + 31) / 32; ++k)
        for (uint32_t c = g * per_vector; c < (g + 1) * per_vector; ++c)
          for (uint32_t d = 32 * k; d < 32 * k + 32; ++d) {
            uint8_t* dst = t.block_in(img, t.block_index(r, c, d)) + crouton_test::in_block_offset(e, r, c, d);
            if (c < s.w && d < s.d) {
              std::memcpy(dst, src + ((r * s.w + c) * s.d + d) * e, e);
            } else {
              std::memset(dst, 0, e);
            }
          }
  return img;
}

using PackB = void (*)(const CroutonView&, uint32_t, const uint8_t*);

void check_pack(uint32_t e, Shape s, uint32_t seed, PackB form = nullptr, const char* form_name = "") {
  const uint32_t bw = e == 1 ? 8 : 4;
  // Padded beyond the data in every direction, so that stray writes land in
  // blocks that must stay untouched.
  CroutonTensor t(e, round_up(s.h, 8) + 8, round_up(s.w, bw) + bw, round_up(s.d, 32) + 32);
  FencedBytes src(size_t{s.h} * s.w * s.d * e, true);
  src.fill_pattern(seed);
  const std::vector<uint8_t> want = expected_image(t, e, s, src.data());
  const CroutonView v = t.view(s.w, s.h, s.d);
  if (form != nullptr) {
    form(v, 8, src.data());
  } else if (e == 1) {
    convert_to_crouton_b(&v, 8, src.data());
  } else {
    convert_to_crouton_h(&v, reinterpret_cast<const uint16_t*>(src.data()));
  }
  EXPECT_EQ(crouton_test::first_difference(t.image(), want), "") << describe(e, s) << " " << form_name;
}

const uint32_t kDepths[] = {1, 2, 3, 4, 5, 7, 15, 16, 17, 20, 31, 32, 33, 48, 63, 64, 65, 96, 100, 127, 128, 129, 160, 200};

TEST(ToCrouton, EveryDepthPathOverOddShapes) {
  const Shape spatial[] = {{1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {1, 5, 0}, {3, 3, 0}, {8, 8, 0},
                           {9, 4, 0}, {5, 13, 0}, {17, 6, 0}, {2, 9, 0}, {7, 16, 0}};
  uint32_t seed = 1;
  for (uint32_t e : {1u, 2u})
    for (Shape sp : spatial)
      for (uint32_t d : kDepths) check_pack(e, Shape{sp.h, sp.w, d}, seed++);
}

// The vector forms for whole channel blocks, each called directly (the
// dispatcher takes only the widest one the CPU has).
TEST(ToCrouton, EveryVectorFormOfDeepTensors) {
  const Shape spatial[] = {{1, 2, 0}, {3, 3, 0}, {8, 8, 0}, {9, 5, 0}, {2, 13, 0}, {3, 16, 0}, {2, 7, 0}};
  uint32_t seed = 500;
  for (Shape sp : spatial)
    for (uint32_t d : {32u, 64u, 96u, 128u, 160u}) {
      if (kdu::movement::cpu_has_avx2())
        check_pack(1, Shape{sp.h, sp.w, d}, seed++, kdu::movement::avx2::to_crouton_b_deep, "avx2");
      if (kdu::movement::cpu_has_avx512())
        check_pack(1, Shape{sp.h, sp.w, d}, seed++, kdu::movement::avx512::to_crouton_b_deep, "avx512");
    }
}

TEST(ToCrouton, EmptyShapesWriteNothing) {
  for (uint32_t e : {1u, 2u})
    for (Shape s : {Shape{0, 5, 32}, Shape{4, 0, 32}, Shape{4, 5, 0}}) {
      CroutonTensor t(e, 16, 16, 64);
      const std::vector<uint8_t> before = t.image();
      uint8_t src[1] = {0};
      const CroutonView v = t.view(s.w, s.h, s.d);
      if (e == 1) {
        convert_to_crouton_b(&v, 8, src);
      } else {
        convert_to_crouton_h(&v, reinterpret_cast<const uint16_t*>(src));
      }
      EXPECT_EQ(crouton_test::first_difference(t.image(), before), "") << describe(e, s);
    }
}

TEST(ToCrouton, Depth32Width8RowsAreVerbatimBlockRows) {
  CroutonTensor t(1, 8, 8, 32);
  FencedBytes src(4 * 8 * 32, true);
  src.fill_pattern(7);
  const CroutonView v = t.view(8, 4, 32);
  convert_to_crouton_b(&v, 8, src.data());
  for (uint32_t r = 0; r < 4; ++r)
    EXPECT_EQ(std::memcmp(t.block_storage(0) + 256 * r, src.data() + 256 * r, 256), 0) << r;
  // Rows 4 to 7 of the block are not written.
  for (uint32_t i = 4 * 256; i < 2048; ++i) ASSERT_EQ(t.block_storage(0)[i], crouton_test::kSentinel) << i;
}

TEST(ToCrouton, Width5Depth64ZerosTheMissingPixels) {
  CroutonTensor t(1, 8, 8, 64);
  FencedBytes src(5 * 64, true);
  src.fill_pattern(3);
  const CroutonView v = t.view(5, 1, 64);
  convert_to_crouton_b(&v, 8, src.data());
  for (uint32_t k = 0; k < 2; ++k) {
    const uint8_t* block = t.block_storage(k);
    EXPECT_EQ(std::memcmp(block + 4 * 32, src.data() + 4 * 64 + 32 * k, 32), 0);
    for (uint32_t i = 5 * 32; i < 8 * 32; ++i) ASSERT_EQ(block[i], 0) << k << " " << i;
  }
}

TEST(ToCrouton, Depth16ZerosChannels16To31) {
  for (uint32_t e : {1u, 2u}) {
    CroutonTensor t(e, 8, 8, 32);
    FencedBytes src(3 * 4 * 16 * e, true);
    src.fill_pattern(11);
    const CroutonView v = t.view(4, 3, 16);
    if (e == 1) {
      convert_to_crouton_b(&v, 8, src.data());
    } else {
      convert_to_crouton_h(&v, reinterpret_cast<const uint16_t*>(src.data()));
    }
    for (uint32_t r = 0; r < 3; ++r)
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t d = 16; d < 32; ++d) ASSERT_EQ(t.get(r, c, d), 0u) << e << " " << r << " " << c << " " << d;
  }
}

TEST(ToCrouton, SinglePixelDepth100FillsTheFirstVectorOfFourBlocks) {
  CroutonTensor t(1, 8, 8, 128);
  FencedBytes src(100, true);
  src.fill_pattern(5);
  const CroutonView v = t.view(1, 1, 100);
  convert_to_crouton_b(&v, 8, src.data());
  for (uint32_t k = 0; k < 4; ++k) {
    const uint8_t* block = t.block_storage(k);
    const uint32_t n = k < 3 ? 32 : 4;
    EXPECT_EQ(std::memcmp(block, src.data() + 32 * k, n), 0) << k;
    for (uint32_t i = n; i < 128; ++i) ASSERT_EQ(block[i], 0) << k << " " << i;
    for (uint32_t i = 128; i < 2048; ++i) ASSERT_EQ(block[i], crouton_test::kSentinel) << k << " " << i;
  }
}

TEST(ToCrouton, SubKernelsMatchTheirDispatcher) {
  // Each shape-specific packer writes what the dispatcher writes for its shape.
  struct Case {
    uint32_t e;
    Shape s;
  };
  const Case cases[] = {{1, {1, 1, 70}}, {1, {3, 7, 20}}, {1, {3, 7, 9}}, {1, {5, 6, 64}}, {2, {3, 5, 30}},
                        {2, {3, 5, 11}}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    const Shape s = c.s;
    const uint32_t bw = c.e == 1 ? 8 : 4;
    CroutonTensor a(c.e, round_up(s.h, 8), round_up(s.w, bw), round_up(s.d, 32));
    CroutonTensor b(c.e, round_up(s.h, 8), round_up(s.w, bw), round_up(s.d, 32));
    FencedBytes src(size_t{s.h} * s.w * s.d * c.e, true);
    src.fill_pattern(seed++);
    const CroutonView va = a.view(s.w, s.h, s.d);
    const CroutonView vb = b.view(s.w, s.h, s.d);
    const auto* s16 = reinterpret_cast<const uint16_t*>(src.data());
    if (c.e == 1) {
      convert_to_crouton_b(&va, 8, src.data());
      if (s.h == 1 && s.w == 1) {
        convert_to_crouton_b_1x1(&vb, src.data());
      } else if (s.d == 64) {
        convert_to_crouton_b_d64(&vb, 8, src.data());
      } else if (s.d <= 16) {
        convert_to_crouton_b_d16(&vb, 8, src.data(), s.h, s.w, s.d, 1, 1);
      } else {
        convert_to_crouton_b_short(&vb, 8, src.data());
      }
    } else {
      convert_to_crouton_h(&va, s16);
      if (s.d <= 16) {
        convert_to_crouton_h_d16(&vb, s16, s.h, s.w, s.d, 1, 1);
      } else {
        convert_to_crouton_h_short(&vb, s16);
      }
    }
    // Both tensors were laid out alike; compare block contents.
    for (uint32_t i = 0; i < a.blocks(); ++i)
      ASSERT_EQ(std::memcmp(a.block_storage(i), b.block_storage(i), crouton_test::kBlock), 0)
          << describe(c.e, s) << " block " << i;
  }
}

TEST(ToCrouton, BatchesThroughAdvancedViews) {
  // Two batches of 8-bit data in one tensor: the caller advances the view by
  // one batch plane of entries and the source by one batch.
  const Shape s{6, 10, 40};
  CroutonTensor t(1, 2 * 8, 16, 64);  // two batch planes of one block row each
  FencedBytes src(2 * size_t{s.h} * s.w * s.d, true);
  src.fill_pattern(9);
  CroutonView v = t.view(s.w, s.h, s.d);
  const uint32_t plane = kdu::kernels::view_batch_entries(8, v.stride_h);
  for (uint32_t b = 0; b < 2; ++b) {
    convert_to_crouton_b(&v, 8, src.data() + b * s.h * s.w * s.d);
    v.base += plane * 4;
  }
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t r = 0; r < s.h; ++r)
      for (uint32_t c = 0; c < s.w; ++c)
        for (uint32_t d = 0; d < s.d; ++d)
          ASSERT_EQ(t.get(8 * b + r, c, d), src.data()[((b * s.h + r) * s.w + c) * s.d + d]) << b << r << c << d;
}

}  // namespace
