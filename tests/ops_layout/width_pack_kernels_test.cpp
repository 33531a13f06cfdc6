// Crouton width converters, the partial vector store and the short-depth
// packers, against element-by-element models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels_movement/guarded_memory.h"
#include "asm/movement_internal.h"
#include "intrinsic/short_depth_pack_internal.h"
#include "intrinsic/crouton_width_internal.h"
#include "kernels/crouton_packing.h"
#include "kernels/crouton_width.h"

namespace {

using movement_test::FencedBytes;

// Blocks of one batch and a view over them.
struct Blocks {
  // Entries run by block row, then block column, then 32-channel depth block. The view is built
  // from this vector's storage, so the vector must not be resized once the view is set.
  std::vector<uint8_t*> table;
  CroutonView view{};
  // hb, wb and db count blocks; w, h and d are the live dims they have to cover. Nine rows 40 deep
  // need hb = 2 and db = 2. The fill marks bytes a kernel leaves unwritten.
  Blocks(uint32_t hb, uint32_t wb, uint32_t db, uint32_t w, uint32_t h, uint32_t d, uint8_t fill) {
    table.resize(hb * wb * db);
    for (auto& p : table) {
      p = static_cast<uint8_t*>(std::aligned_alloc(128, 2048));
      std::memset(p, fill, 2048);
    }
    // With depth blocks innermost, one block column is db entries on and one block row is wb * db
    // entries on.
    view = CroutonView{kdu::kernels::view_word(table.data()), db, wb * db, w, h, d};
  }
  ~Blocks() {
    for (auto* p : table) std::free(p);
  }
  // The destructor frees the blocks, so a copy would free them twice.
  Blocks(Blocks const&) = delete;
  Blocks& operator=(Blocks const&) = delete;
  // An 8-bit block is 8 rows of 256 bytes, each row 8 columns of 32 channels. Element (9, 10, 35)
  // is in block row 1, column 1, depth block 1, at byte 1 * 256 + 2 * 32 + 3 = 323.
  uint8_t* b8(uint32_t h, uint32_t w, uint32_t k) {
    return table[(h / 8) * view.stride_h + (w / 8) * view.stride_w + k / 32] + (h % 8) * 256 + (w % 8) * 32 + k % 32;
  }
  // A 16-bit block is 4 columns wide, and each pair of columns interleaves its channels. Row 0,
  // column 3, channel 5 sits at halfword 64 + 5 * 2 + 1 = 75: second pair, odd partner.
  uint16_t* h16(uint32_t h, uint32_t w, uint32_t k) {
    auto* b = reinterpret_cast<uint16_t*>(table[(h / 8) * view.stride_h + (w / 4) * view.stride_w + k / 32]);
    return b + (h % 8) * 128 + ((w % 4) / 2) * 64 + (k % 32) * 2 + (w & 1);
  }
};

// Values at the edges of the conversions, read at run time.
volatile uint16_t kEdges[] = {0, 127, 128, 255, 256, 300, 383, 384, 65535, 32768};

TEST(WidthConverters, SixteenToEightSaturatesOrDividesBy256) {
  const uint32_t H = 9, W = 10, D = 40;
  // The same 10 columns take three 4-wide blocks here and two 8-wide blocks on the output side, so
  // the two tables are walked at different rates.
  Blocks in(2, 3, 2, W, H, D, 0);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t k = 0; k < D; ++k) *in.h16(h, w, k) = kEdges[(h * 7 + w * 3 + k) % 10];
  for (int form = 0; form < 2; ++form) {
    // A fresh 0xEE fill for each form: 238 is not a result of either conversion on these inputs,
    // so a skipped element fails the comparison.
    Blocks out(2, 2, 2, W, H, D, 0xEE);
    if (form == 0) {
      convert_same_quant_crouton_u16_to_u8(&out.view, &in.view);
    } else {
      convert_256_crouton_u16_to_u8(&out.view, &in.view);
    }
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t k = 0; k < D; ++k) {
          const uint32_t v = *in.h16(h, w, k);
          // The sum is taken in 32 bits. 65535 + 128 = 65663 shifts down to 256 and needs the
          // clamp to 255; in 16 bits it would wrap and give 0. Rounding is half up: 383 gives 1,
          // 384 gives 2.
          const uint32_t want = form == 0 ? (v < 255 ? v : 255) : ((v + 128) >> 8 < 255 ? (v + 128) >> 8 : 255);
          ASSERT_EQ(*out.b8(h, w, k), want) << form << " " << h << " " << w << " " << k;
        }
  }
  // The table's own edge cases.
  Blocks one(1, 1, 1, 1, 1, 1, 0), o8(1, 1, 1, 1, 1, 1, 0);
  // Each row is the input, the saturated result and the divided result. 300 saturates to 255,
  // while (300 + 128) >> 8 is 1.
  const uint16_t probe[][3] = {{300, 255, 1}, {127, 127, 0}, {128, 128, 1}, {65535, 255, 255}};
  for (auto const& p : probe) {
    *one.h16(0, 0, 0) = p[0];
    convert_same_quant_crouton_u16_to_u8(&o8.view, &one.view);
    EXPECT_EQ(*o8.b8(0, 0, 0), p[1]);
    convert_256_crouton_u16_to_u8(&o8.view, &one.view);
    EXPECT_EQ(*o8.b8(0, 0, 0), p[2]);
  }
}

TEST(WidthConverters, EightToSixteenExtendsOrScales) {
  const uint32_t H = 8, W = 13, D = 33;
  Blocks in(1, 2, 2, W, H, D, 0);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t k = 0; k < D; ++k) *in.b8(h, w, k) = uint8_t(h * 31 + w * 7 + k);
  // Form 0 keeps the value and form 1 multiplies it by 256, so 5 becomes 1280, which the rounding
  // divide above takes back to 5.
  for (int form = 0; form < 2; ++form) {
    Blocks out(1, 4, 2, W, H, D, 0xEE);
    if (form == 0) {
      convert_same_quant_crouton_u8_to_u16(&out.view, &in.view);
    } else {
      convert_256_crouton_u8_to_u16(&out.view, &in.view);
    }
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t k = 0; k < D; ++k)
          ASSERT_EQ(*out.h16(h, w, k), form == 0 ? *in.b8(h, w, k) : uint16_t(*in.b8(h, w, k) << 8));
  }
}

// The vector form against the plain one, bit for bit over whole blocks
// (lanes past the dims included), full-range input with the edge values.
TEST(WidthConverters, VectorFormEqualsThePlainForm) {
  // The fast forms are called directly below, so the CPU check has to be made here; running them
  // without the instructions would kill the whole test program.
  if (!kdu::movement::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512";
  using Fn = void (*)(const CroutonView*, const CroutonView*);
  namespace w = kdu::width;
  // The narrowing flag tells which side has the 4-wide 16-bit blocks, and so which block count
  // goes to the input and which to the outputs.
  struct Form {
    Fn plain, fast;
    bool narrowing;
  };
  const Form forms[] = {{w::plain::same_quant_u16_to_u8, w::avx512::same_quant_u16_to_u8, true},
                        {w::plain::by256_u16_to_u8, w::avx512::by256_u16_to_u8, true},
                        {w::plain::same_quant_u8_to_u16, w::avx512::same_quant_u8_to_u16, false},
                        {w::plain::by256_u8_to_u16, w::avx512::by256_u8_to_u16, false}};
  struct Dims {
    uint32_t h, w, d;
  };
  std::mt19937 rng(13);
  for (Dims dm : {Dims{8, 8, 32}, Dims{9, 13, 40}, Dims{3, 4, 96}, Dims{17, 5, 1}}) {
    // Width 13 gives two 8-bit and four 16-bit block columns. Width 4 gives one of each, so half
    // of the 8-bit block has no 16-bit counterpart.
    const uint32_t hb = (dm.h + 7) / 8, w8 = (dm.w + 7) / 8, w16 = (dm.w + 3) / 4, db = (dm.d + 31) / 32;
    for (Form const& f : forms) {
      Blocks in(hb, f.narrowing ? w16 : w8, db, dm.w, dm.h, dm.d, 0);
      // The counter runs on across blocks. Each fifth halfword is an edge value, and i / 5 steps
      // through the ten of them in turn; the rest are random.
      size_t i = 0;
      for (uint8_t* b : in.table)
        for (uint32_t k = 0; k < 2048; k += 2, ++i) {
          const uint16_t v = i % 5 == 0 ? uint16_t(kEdges[(i / 5) % 10]) : uint16_t(rng());
          std::memcpy(b + k, &v, 2);
        }
      // Both outputs start from the same fill, so bytes that neither form writes compare equal,
      // while a stray write by one of them normally shows.
      Blocks want(hb, f.narrowing ? w8 : w16, db, dm.w, dm.h, dm.d, 0xEE);
      Blocks got(hb, f.narrowing ? w8 : w16, db, dm.w, dm.h, dm.d, 0xEE);
      f.plain(&want.view, &in.view);
      f.fast(&got.view, &in.view);
      for (size_t b = 0; b < want.table.size(); ++b)
        ASSERT_EQ(std::memcmp(want.table[b], got.table[b], 2048), 0)
            << "form " << (&f - forms) << " dims " << dm.h << "x" << dm.w << "x" << dm.d << " block " << b;
    }
  }
}

// Arg-max / arg-min along a strided axis against a direct search; ties
// (many equal values, the extremes of the type) keep the first index.
template <typename T>
void expect_argminmax(uint32_t count, uint32_t positions, uint32_t stride, uint32_t seed) {
  std::mt19937 rng(seed);
  // Room for the last step along the axis, its positions and 3 spare elements: count 7, stride 40
  // and 33 positions give 6 * 40 + 33 + 3 = 276. The test for 0 keeps count - 1 from wrapping.
  std::vector<T> in(size_t(count == 0 ? 0 : count - 1) * stride + positions + 3);
  // ~ promotes to int and yields -1; the outer cast brings it back to 255 or 65535.
  const T top = T(~T(0));
  for (auto& v : in) {
    const uint32_t r = rng() % 8;
    v = r == 0 ? T(0) : r == 1 ? top : r < 4 ? T(7) : T(rng());
  }
  // 5 is there because any nonzero flag, not just 1, has to select the maximum.
  for (uint32_t max_flag : {0u, 1u, 5u}) {
    std::vector<int32_t> out(positions + 1, -7);
    if constexpr (sizeof(T) == 1) {
      argminmax_axis_u8(in.data(), count, positions, stride, out.data(), max_flag);
    } else {
      argminmax_axis_u16(in.data(), count, positions, stride, out.data(), max_flag);
    }
    for (uint32_t p = 0; p < positions; ++p) {
      // The search starts at index 0 and moves on a strict comparison, so an equal later value
      // never displaces an earlier one.
      int32_t want = 0;
      for (uint32_t a = 1; a < count; ++a) {
        const T x = in[size_t(a) * stride + p], b = in[size_t(want) * stride + p];
        if (max_flag != 0 ? x > b : x < b) want = int32_t(a);
      }
      ASSERT_EQ(out[p], want) << "count " << count << " stride " << stride << " p " << p << " max " << max_flag;
    }
    EXPECT_EQ(out[positions], -7) << "wrote past the positions";
  }
}

TEST(ArgMinMaxAxis, FirstExtremeAlongTheAxis) {
  // Rows are count, positions and stride. Counts 257 and 300 give indices that do not fit in 8
  // bits, and strides wider than the positions leave gaps that must not be searched.
  const uint32_t shapes[][3] = {{1, 5, 5}, {2, 1, 1}, {7, 33, 40}, {300, 3, 3}, {257, 64, 70}, {16, 300, 300}};
  uint32_t seed = 1;
  for (auto const& sh : shapes) {
    expect_argminmax<uint8_t>(sh[0], sh[1], sh[2], seed++);
    expect_argminmax<uint16_t>(sh[0], sh[1], sh[2], seed++);
  }
  // All equal: index 0 for both searches.
  const uint8_t same[6] = {9, 9, 9, 9, 9, 9};
  int32_t o[2] = {-1, -1};
  argminmax_axis_u8(same, 3, 2, 2, o, 1);
  EXPECT_EQ(o[0], 0);
  EXPECT_EQ(o[1], 0);
  // No elements along the axis: every output 0 and the input never read.
  int32_t z[3] = {-1, -1, -1};
  // The null input would fault if it were read, and the -1 fill shows that the zeros were really
  // written.
  argminmax_axis_u16(nullptr, 0, 3, 4, z, 0);
  EXPECT_EQ(z[0] | z[1] | z[2], 0);
}

TEST(PartialStore, WritesExactlyTheCountAtEveryAlignment) {
  alignas(128) uint8_t pair[256];
  for (int i = 0; i < 256; ++i) pair[i] = uint8_t(i + 1);
  // The furthest write ends at 128 + 127 + 256 = 511, which leaves at least 128 bytes on both
  // sides to catch a store that spills over.
  alignas(128) uint8_t dst[640];
  for (uint32_t n : {0u, 1u, 127u, 128u, 129u, 255u, 256u}) {
    for (uint32_t a = 0; a < 128; ++a) {
      std::memset(dst, 0, sizeof dst);
      vmemu_partial_store(dst + 128 + a, n, pair);
      for (uint32_t i = 0; i < sizeof dst; ++i) {
        const bool inside = i >= 128 + a && i < 128 + a + n;
        ASSERT_EQ(dst[i], inside ? pair[i - 128 - a] : 0) << n << " " << a << " " << i;
      }
    }
  }
}

// The vector forms against the plain ones, bit for bit over whole blocks:
// patches that overrun 32 channels, rows clamped to the last input row,
// columns past the width reading on, and the input ending at an inaccessible
// page (runs past its end stay zero and are never read).
TEST(ShortDepthPackers, VectorFormsEqualThePlainForms) {
  if (!kdu::movement::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512";
  namespace sd = kdu::short_depth;
  struct Case {
    uint32_t in_h, in_w, d, ph, pw, sh, sw, out_h, out_w;
  };
  // ph * pw * d is the patch's channel count: 3 x 3 x 3 fills 27 of 32, 4 x 4 x 2 exactly 32, and
  // 3 x 3 x 5 would need 45. In the last case output column 2 starts at element 2 * 2^30 * 3,
  // about 6.4 billion.
  const Case cases[] = {{9, 11, 20, 1, 1, 1, 1, 9, 11}, {10, 10, 3, 3, 3, 1, 1, 8, 8},  {10, 10, 3, 3, 3, 2, 2, 5, 5},
                        {12, 12, 1, 3, 3, 2, 2, 6, 6},  {16, 16, 2, 4, 4, 4, 4, 4, 4}, {7, 9, 3, 2, 5, 2, 2, 4, 5},
                        {5, 6, 5, 3, 3, 1, 1, 9, 7},    {4, 4, 31, 1, 2, 1, 1, 4, 4},  {3, 3, 32, 1, 1, 1, 1, 3, 4},
                        // Column steps whose element indices pass 32 bits: past the end, zeros.
                        {2, 3, 3, 2, 1, 1, 1u << 30, 3, 3}};
  for (Case const& c : cases) {
    for (uint32_t e : {1u, 2u}) {
      const uint32_t bw = e == 1 ? 8 : 4;
      const uint32_t hb = (c.out_h + 7) / 8, wb = (c.out_w + bw - 1) / bw;
      FencedBytes src(size_t{c.in_h} * c.in_w * c.d * e, true);
      src.fill_pattern(c.d * 131 + c.ph);
      // The depth is 32 whatever the patch size, since each output pixel gets a single depth
      // block. The prefill makes a channel left unzeroed by one form differ from the other.
      Blocks want(hb, wb, 1, c.out_w, c.out_h, 32, 0xEE), got(hb, wb, 1, c.out_w, c.out_h, 32, 0xEE);
      if (e == 1) {
        sd::plain::im2col_b(&want.view, src.data(), c.in_h, c.in_w, c.d, c.ph, c.pw, c.sh, c.sw);
        sd::avx512::im2col_b(&got.view, src.data(), c.in_h, c.in_w, c.d, c.ph, c.pw, c.sh, c.sw);
      } else {
        const auto* in = reinterpret_cast<const uint16_t*>(src.data());
        sd::plain::im2col_h(&want.view, in, c.in_h, c.in_w, c.d, c.ph, c.pw, c.sh, c.sw);
        sd::avx512::im2col_h(&got.view, in, c.in_h, c.in_w, c.d, c.ph, c.pw, c.sh, c.sw);
      }
      for (size_t b = 0; b < want.table.size(); ++b)
        ASSERT_EQ(std::memcmp(want.table[b], got.table[b], 2048), 0)
            << "e " << e << " case " << (&c - cases) << " block " << b;
    }
  }
  // The depth-3 packer, rows of 3 * width halfwords (and longer ones).
  for (uint32_t w : {1u, 4u, 7u})
    for (uint32_t row_len : {3 * w, 3 * w + 5}) {
      const uint32_t out_h = 9;
      // The last row holds just its 3 * w halfwords, without the gap: w = 4 and row_len = 17 give
      // 8 * 17 + 12 = 148. Reading a full row_len there would run into the fence.
      FencedBytes src(size_t{(out_h - 1) * row_len + 3 * w} * 2, true);
      src.fill_pattern(w + row_len);
      const auto* in = reinterpret_cast<const uint16_t*>(src.data());
      // The packers get no width argument, so the view's w is what separates the 3 * w live
      // halfwords from the rest of a longer row.
      Blocks want(2, (w + 3) / 4, 1, w, out_h, 32, 0xEE), got(2, (w + 3) / 4, 1, w, out_h, 32, 0xEE);
      sd::plain::pack_h_d3(&want.view, in, row_len, out_h);
      sd::avx512::pack_h_d3(&got.view, in, row_len, out_h);
      for (size_t b = 0; b < want.table.size(); ++b)
        ASSERT_EQ(std::memcmp(want.table[b], got.table[b], 2048), 0) << "w " << w << " row " << row_len << " block " << b;
    }
}

TEST(ShortDepthPackers, OneByOnePatchPacksShortDepths) {
  const uint32_t H = 9, W = 11, d = 20;
  std::vector<uint8_t> img(H * W * d);
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 13 + 1);
  Blocks out(2, 2, 1, W, H, 32, 0xEE);
  // With a 1 x 1 patch and steps of 1, output pixels match input pixels: 20 bytes copied, then 12
  // channels that must be overwritten with zero.
  inconv_im2col_general_b(&out.view, 8, img.data(), H, W, d, 1, 1, 1, 1);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t k = 0; k < 32; ++k) ASSERT_EQ(*out.b8(h, w, k), k < d ? img[(h * W + w) * d + k] : 0);
}

TEST(ShortDepthPackers, ThreeByThreePatchOrder) {
  const uint32_t H = 10, W = 10, d = 3;
  std::vector<uint8_t> img(H * W * d);
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7 + 3);
  Blocks out(1, 1, 1, 8, 8, 32, 0xEE);
  inconv_im2col_general_b(&out.view, 8, img.data(), H, W, d, 3, 3, 1, 1);
  for (uint32_t h = 0; h < 8; ++h)
    for (uint32_t w = 0; w < 8; ++w) {
      // Channels run by patch row, patch column, then depth, so 13 = (1 * 3 + 1) * 3 + 1 is
      // channel 1 of the patch's centre pixel.
      EXPECT_EQ(*out.b8(h, w, 13), img[((h + 1) * W + w + 1) * d + 1]);
      for (uint32_t k = 27; k < 32; ++k) EXPECT_EQ(*out.b8(h, w, k), 0);
    }
  // 16-bit: a 2 x 5 patch of depth 3 (30 channels), stride 2.
  std::vector<uint16_t> img16(H * W * d);
  for (size_t i = 0; i < img16.size(); ++i) img16[i] = uint16_t(i * 1009 + 5);
  // Output column 3 would start at input column 6 and need columns up to 10, past the width of 10,
  // so the loop below compares columns 0 and 1, whose patches lie inside.
  Blocks o16(1, 2, 1, 4, 4, 32, 0xEE);
  inconv_im2col_general_h(&o16.view, img16.data(), H, W, d, 2, 5, 2, 2);
  for (uint32_t h = 0; h < 4; ++h)
    for (uint32_t w = 0; w < 2; ++w)
      for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t j = 0; j < 5; ++j)
          for (uint32_t c = 0; c < d; ++c)
            ASSERT_EQ(*o16.h16(h, w, (i * 5 + j) * d + c), img16[((h * 2 + i) * W + w * 2 + j) * d + c]);
}

TEST(ShortDepthPackers, SixteenBitDepthThree) {
  const uint32_t H = 9, W = 6;
  std::vector<uint16_t> img(H * W * 3);
  // An odd multiplier keeps the 162 halfwords distinct modulo 65536, so a misplaced element cannot
  // match by chance.
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint16_t(i * 4099 + 17);
  Blocks out(2, 2, 1, W, H, 3, 0xEE);
  pack_flat_to_crouton_h_d3(&out.view, img.data(), W * 3, H);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t k = 0; k < 32; ++k) ASSERT_EQ(*out.h16(h, w, k), k < 3 ? img[(h * W + w) * 3 + k] : 0);
}

TEST(ShortDepthPackers, BlockRowCopy) {
  Blocks in(1, 4, 1, 32, 8, 32, 0), out(1, 6, 1, 48, 8, 32, 0);
  for (int i = 0; i < 4; ++i) std::memset(in.table[i], i + 1, 2048);
  // Two rows of two blocks, with output rows 3 table entries apart and input rows 2 apart. Input
  // blocks 2 and 3 land in entries 3 and 4, and entry 2 is skipped and keeps its 0.
  crouton_copy_blocks_b(out.table.data(), in.table.data(), 2, 2, 3, 2);
  EXPECT_EQ(out.table[0][0], 1);
  EXPECT_EQ(out.table[1][2047], 2);
  EXPECT_EQ(out.table[2][0], 0);
  EXPECT_EQ(out.table[3][0], 3);
  EXPECT_EQ(out.table[4][0], 4);
}

}  // namespace

namespace {

// The 8-bit conversions on depths that are whole channel blocks (the vector
// forms where the CPU has them) against the layout written out: every pixel
// in place, lanes past the width zero, flat bytes outside the rows untouched.
TEST(DeepConversions, EightBitToAndFromCroutonOnWholeChannelBlocks) {
  for (uint32_t D : {32u, 64u, 96u}) {
    for (uint32_t W : {1u, 4u, 8u, 13u}) {
      const uint32_t H = 11;
      std::vector<uint8_t> flat(H * W * D);
      for (size_t i = 0; i < flat.size(); ++i) flat[i] = uint8_t(i * 29 + D + W);
      Blocks c(2, (W + 7) / 8, D / 32, W, H, D, 0xEE);
      convert_to_crouton_b(&c.view, 8, flat.data());
      // Columns are checked up to the next multiple of four: width 13 covers columns 13 to 15 as
      // zeros, width 1 covers 1 to 3.
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < (W + 3) / 4 * 4; ++w)
          for (uint32_t k = 0; k < D; ++k)
            ASSERT_EQ(*c.b8(h, w, k), w < W ? flat[(h * W + w) * D + k] : 0) << D << " " << W << " " << h << " " << w;
      // Seven spare bytes end each flat row; they must still read 0x77 after the conversion back.
      const uint32_t stride = W * D + 7;
      std::vector<uint8_t> back(H * stride, 0x77);
      convert_from_crouton_b(back.data(), &c.view, 8, int32_t(stride));
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t i = 0; i < stride; ++i)
          ASSERT_EQ(back[h * stride + i], i < W * D ? flat[h * W * D + i] : 0x77) << D << " " << W << " " << h;
    }
  }
}

}  // namespace
