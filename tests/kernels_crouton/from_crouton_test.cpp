// Crouton-to-flat conversions against an element-by-element model: every
// element of the rows written once, the bytes between and around the rows
// untouched, and no block outside the data read (such blocks are unreadable).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../kernels_movement/guarded_memory.h"
#include "asm/crouton_convert_internal.h"
#include "crouton_fixture.h"
#include "kernels/crouton_packing.h"

namespace {

using crouton_test::CroutonTensor;
using crouton_test::Region;
using crouton_test::round_up;
using movement_test::byte_difference;
using movement_test::GuardedDest;

struct Shape {
  uint32_t h, w, d;
};

std::string describe(uint32_t e, Shape s, int32_t gap) {
  return "e=" + std::to_string(e) + " h=" + std::to_string(s.h) + " w=" + std::to_string(s.w) +
         " d=" + std::to_string(s.d) + " gap=" + std::to_string(gap);
}

// Converts one batch with rows (w * d + gap) elements apart and checks the
// whole destination window with its guards.
using FlattenB = void (*)(uint8_t*, const CroutonView&, uint32_t, int32_t);

// A non-null form is called directly and must take 8-bit data, so it is passed only with e = 1.
// Otherwise the element size selects the public entry point.
void check_flatten(uint32_t e, Shape s, int32_t gap, size_t dst_offset, uint32_t seed, FlattenB form = nullptr,
                   const char* form_name = "") {
  const uint32_t bw = e == 1 ? 8 : 4;
  // One spare block is added in each direction beyond the rounded size: 9 x 6 x 33 with e = 1
  // gives a tensor of 24 x 16 x 96. The spare blocks are the ones that fence_outside makes
  // unreadable.
  CroutonTensor t(e, round_up(s.h, 8) + 8, round_up(s.w, bw) + bw, round_up(s.d, 32) + 32);
  t.fill_random(seed);
  // Fencing changes only the block table, which the kernel goes through. The model reads with
  // t.get, which addresses the storage directly and is not affected.
  t.fence_outside(Region{s.h, s.w, s.d});
  const int32_t stride = static_cast<int32_t>(s.w * s.d) + gap;  // elements
  // The last row is counted without its gap: h = 3, w = 5, d = 16, gap = 7, e = 1 gives a stride
  // of 87 and 2 * 87 + 80 = 254 bytes. The test for h = 0 keeps the unsigned h - 1 from wrapping
  // to a huge size.
  const size_t bytes = s.h == 0 ? 0 : (size_t(s.h - 1) * stride + s.w * s.d) * e;
  GuardedDest got(bytes, dst_offset);
  GuardedDest want(bytes, dst_offset);
  for (uint32_t r = 0; r < s.h; ++r)
    for (uint32_t c = 0; c < s.w; ++c)
      for (uint32_t d = 0; d < s.d; ++d) {
        const uint32_t v = t.get(r, c, d);
        // Gap bytes are never assigned here, so they keep the initial fill in want, and a kernel
        // that writes into them makes the snapshots differ.
        std::memcpy(want.data() + (size_t(r) * stride + c * s.d + d) * e, &v, e);
      }
  const CroutonView view = t.view(s.w, s.h, s.d);
  if (form != nullptr) {
    form(got.data(), view, 8, stride);
  } else if (e == 1) {
    convert_from_crouton_b(got.data(), &view, 8, stride);
  } else {
    // This entry point counts its stride in 16-bit elements, the unit stride already has, so it is
    // not multiplied by e.
    convert_from_crouton_h(reinterpret_cast<uint16_t*>(got.data()), &view, stride);
  }
  EXPECT_EQ(byte_difference(got.snapshot(), want.snapshot()), "") << describe(e, s, gap) << " " << form_name;
}

// The depths lie on, just below and just above 16, 32, 64 and 128, where the choice of kernel or
// the number of depth blocks can change.
const uint32_t kDepths[] = {1, 2, 3, 5, 15, 16, 17, 24, 31, 32, 33, 40, 63, 64, 65, 100, 127, 128, 129, 130, 200, 256};

TEST(FromCrouton, EveryDepthPathOverOddShapes) {
  // The zero depths are placeholders; the loop below combines each height and width with every
  // entry of kDepths.
  const Shape spatial[] = {{1, 1, 0}, {1, 3, 0}, {2, 5, 0}, {3, 4, 0}, {8, 8, 0}, {9, 6, 0}, {5, 13, 0}, {17, 2, 0}};
  uint32_t seed = 1;
  for (uint32_t e : {1u, 2u})
    for (Shape sp : spatial)
      for (uint32_t d : kDepths)
        for (int32_t gap : {0, 3}) {
          // Since 37 is odd, 128 consecutive seeds produce every offset from 0 to 127 once, and
          // the 704 calls of this test go round more than five times.
          check_flatten(e, Shape{sp.h, sp.w, d}, gap, (seed * 37) % 128, seed);
          ++seed;
        }
}

// The vector forms for whole channel blocks, each called directly.
TEST(FromCrouton, EveryVectorFormOfDeepTensors) {
  const Shape spatial[] = {{1, 1, 0}, {2, 3, 0}, {8, 8, 0}, {9, 6, 0}, {3, 13, 0}, {2, 16, 0}};
  uint32_t seed = 700;
  for (Shape sp : spatial)
    for (uint32_t d : {32u, 64u, 96u, 128u, 160u})
      for (int32_t gap : {0, 5}) {
        // The offset is taken before seed advances, so both vector forms write at the same
        // alignment but convert different random data.
        const size_t offset = seed % 67;
        // Each form runs only where the CPU supports it; on a machine with neither, this test
        // makes no conversions.
        if (kdu::movement::cpu_has_avx2())
          check_flatten(1, Shape{sp.h, sp.w, d}, gap, offset, seed++, kdu::movement::avx2::from_crouton_b_deep, "avx2");
        if (kdu::movement::cpu_has_avx512())
          check_flatten(1, Shape{sp.h, sp.w, d}, gap, offset, seed++, kdu::movement::avx512::from_crouton_b_deep,
                        "avx512");
      }
}

TEST(FromCrouton, AlignedDeepTensorsAndOtherAlignments) {
  // Depth and stride multiples of 128, width a multiple of 4, aligned output:
  // the shape of the aligned path; then the same shape at other offsets.
  for (uint32_t d : {128u, 256u})
    for (size_t offset : {size_t{0}, size_t{1}, size_t{64}}) {
      check_flatten(1, Shape{3, 8, d}, 0, offset, d + static_cast<uint32_t>(offset));
      // With d = 128 the gap moves the row stride from 1024 to 1152 bytes, still a multiple of
      // 128, so only the offset decides whether the output is aligned.
      check_flatten(1, Shape{3, 8, d}, 128, offset, d + static_cast<uint32_t>(offset) + 1);
    }
}

TEST(FromCrouton, Depth16Width5RowsOf80Bytes) {
  check_flatten(1, Shape{3, 5, 16}, 0, 0, 5);
  // The same 80-byte rows, now 87 bytes apart and starting at offset 3, so neither the first row
  // nor the spacing is a multiple of 16.
  check_flatten(1, Shape{3, 5, 16}, 7, 3, 6);
}

// Depth 130 is four whole depth blocks plus 2 channels, and width 6 fills only part of an 8-column
// block, so both remainders occur in the same call.
TEST(FromCrouton, Depth130Width6LeftOverColumnsAndChannels) { check_flatten(1, Shape{2, 6, 130}, 0, 5, 8); }

TEST(FromCrouton, EmptyShapesWriteNothing) {
  // With any dimension zero the region is empty and every block gets fenced, so even a single read
  // through the table faults. The destination has no bytes of its own, and the comparison covers
  // just the guards.
  for (uint32_t e : {1u, 2u})
    for (Shape s : {Shape{0, 5, 32}, Shape{4, 0, 32}, Shape{4, 5, 0}}) check_flatten(e, s, 0, 0, 3);
}

TEST(FromCrouton, SubKernelsWriteTheirDepthRanges) {
  struct Case {
    uint32_t d;
    void (*fn)(uint8_t*, const CroutonView*, uint32_t, int32_t);
  };
  // Each kernel is tried at the largest depth of its range and at a smaller one. The expected
  // output comes from the general entry point, which the tests above compare with the model.
  const Case cases[] = {{16, convert_from_crouton_b_d16}, {3, convert_from_crouton_b_d16},
                        {17, convert_from_crouton_b_d32}, {32, convert_from_crouton_b_d32},
                        {33, convert_from_crouton_b_d64}, {64, convert_from_crouton_b_d64}};
  for (const Case& c : cases) {
    const Shape s{4, 7, c.d};
    CroutonTensor t(1, 8, 8, 64);
    t.fill_random(c.d);
    std::vector<uint8_t> got(s.h * s.w * s.d, 0), want(s.h * s.w * s.d, 0);
    const CroutonView view = t.view(s.w, s.h, s.d);
    c.fn(got.data(), &view, 8, static_cast<int32_t>(s.w * s.d));
    convert_from_crouton_b(want.data(), &view, 8, static_cast<int32_t>(s.w * s.d));
    EXPECT_EQ(got, want) << c.d;
  }
  for (uint32_t d : {1u, 16u, 32u}) {
    const Shape s{3, 5, d};
    CroutonTensor t(2, 8, 8, 32);
    t.fill_random(d + 100);
    std::vector<uint16_t> a(s.h * s.w * s.d), b(a.size()), c(a.size());
    const CroutonView view = t.view(s.w, s.h, s.d);
    const auto stride = static_cast<int32_t>(s.w * s.d);
    convert_from_crouton_h(a.data(), &view, stride);
    convert_from_crouton_h_d32(b.data(), &view, stride);
    EXPECT_EQ(a, b) << d;
    // The depth-16 entry is limited to shallow tensors, so at depth 32 only the other 16-bit
    // kernel is compared.
    if (d <= 16) {
      convert_from_crouton_h_d16_entry(c.data(), &view, stride);
      EXPECT_EQ(a, c) << d;
    }
  }
}

TEST(FromCrouton, Depth16KernelRefusesDeeperTensors) {
  CroutonTensor t(1, 8, 8, 32);
  t.fill_random(2);
  GuardedDest got(2 * 3 * 17), want(2 * 3 * 17);
  const CroutonView view = t.view(3, 2, 17);
  // Capturing has to start before the call, because the refusal is reported on standard output.
  // The kernel must print exactly this message and leave all 102 destination bytes as they were.
  testing::internal::CaptureStdout();
  convert_from_crouton_b_d16(got.data(), &view, 8, 3 * 17);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "from_crouton_i:89:ERROR:Convert from crouton implementation for depth <= 16 called for depth > 16\n");
  EXPECT_EQ(byte_difference(got.snapshot(), want.snapshot()), "");
}

TEST(FromCrouton, NegativeRowStrideWritesRowsUpwards) {
  const Shape s{3, 4, 20};
  CroutonTensor t(1, 8, 8, 32);
  t.fill_random(4);
  // The product is converted to a signed type before it is negated, which gives -80 here.
  const int32_t stride = -static_cast<int32_t>(s.w * s.d);
  GuardedDest got(s.h * s.w * s.d);
  const CroutonView view = t.view(s.w, s.h, s.d);
  // Row 0 goes to the last row's place at byte 160, then each row is written 80 bytes lower: 80
  // for row 1 and 0 for row 2.
  convert_from_crouton_b(got.data() + 2 * s.w * s.d, &view, 8, stride);
  for (uint32_t r = 0; r < s.h; ++r)
    for (uint32_t c = 0; c < s.w; ++c)
      for (uint32_t d = 0; d < s.d; ++d) ASSERT_EQ(got.at((2 - r) * s.w * s.d + c * s.d + d), t.get(r, c, d));
}

TEST(FromCrouton, SinglePixelTensorsOfManyBatches) {
  // Depth 200 in three batches: 600 contiguous bytes, batch b from table
  // entries 7b .. 7b + 6.
  const uint32_t depth = 200, batches = 3;
  // A padded depth of 224 gives 7 depth blocks per pixel. Six of them supply 192 channels and the
  // seventh the remaining 8, and the other 24 bytes of its depth row must not reach the output.
  CroutonTensor t(1, 8 * batches, 8, 224);
  t.fill_random(12);
  GuardedDest got(depth * batches, 9);
  GuardedDest want(depth * batches, 9);
  // One block row per batch; batch b's pixel (0, 0) is tensor row 8b.
  for (uint32_t b = 0; b < batches; ++b)
    for (uint32_t d = 0; d < depth; ++d) want.at(b * depth + d) = static_cast<uint8_t>(t.get(8 * b, 0, d));
  // The kernel walks the entries of consecutive batches; lay them out so.
  std::vector<uint8_t*> table;
  // The kernel takes a bare list of block pointers, not a view, and finds each batch by position,
  // so the order of these pushes matters: all 7 blocks of one batch come before the next batch.
  for (uint32_t b = 0; b < batches; ++b)
    for (uint32_t k = 0; k < 7; ++k) table.push_back(t.block_storage(t.block_index(8 * b, 0, 32 * k)));
  convert_from_crouton_b_1x1(got.data(), table.data(), depth, batches);
  EXPECT_EQ(byte_difference(got.snapshot(), want.snapshot()), "");
  GuardedDest none(depth), untouched(depth);
  // Zero batches must write nothing even though the table and the depth are valid.
  convert_from_crouton_b_1x1(none.data(), table.data(), depth, 0);
  EXPECT_EQ(byte_difference(none.snapshot(), untouched.snapshot()), "");
}

TEST(FromCrouton, RoundTripThroughThePackers) {
  for (uint32_t e : {1u, 2u})
    for (Shape s : {Shape{5, 7, 3}, Shape{9, 10, 45}, Shape{2, 3, 64}, Shape{1, 1, 90}, Shape{3, 6, 32}}) {
      const uint32_t bw = e == 1 ? 8 : 4;
      CroutonTensor t(e, round_up(s.h, 8), round_up(s.w, bw), round_up(s.d, 32));
      std::vector<uint8_t> flat(size_t{s.h} * s.w * s.d * e), back(flat.size(), 0);
      // Because 7 is odd, any 256 consecutive bytes of this pattern are all different, so elements
      // that land in a neighbour's place are noticed.
      for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i * 7 + 3);
      // One view serves both directions: the packer fills the blocks through it and the unpacker
      // reads them back. The packing call must come first, since the blocks hold only the sentinel
      // until then.
      const CroutonView v = t.view(s.w, s.h, s.d);
      if (e == 1) {
        convert_to_crouton_b(&v, 8, flat.data());
        convert_from_crouton_b(back.data(), &v, 8, static_cast<int32_t>(s.w * s.d));
      } else {
        convert_to_crouton_h(&v, reinterpret_cast<const uint16_t*>(flat.data()));
        convert_from_crouton_h(reinterpret_cast<uint16_t*>(back.data()), &v, static_cast<int32_t>(s.w * s.d));
      }
      EXPECT_EQ(flat, back) << e << " " << s.h << "x" << s.w << "x" << s.d;
    }
}

}  // namespace
