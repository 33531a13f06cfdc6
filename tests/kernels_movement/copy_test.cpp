// Byte, 2-D and 3-D copies: every form (plain reference, AVX2, exported entry)
// against a model of the copy, with fenced sources (any read outside the
// source run faults) and guard bytes around the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asm/movement_internal.h"
#include "guarded_memory.h"
#include "kernels/data_movement.h"

namespace {

using namespace kdu::movement;
using movement_test::FencedBytes;
using movement_test::GuardedDest;
using movement_test::byte_difference;
using movement_test::model_copy;

using CopyFn = std::function<void(uint8_t*, const uint8_t*, int32_t)>;
using Copy2dFn = std::function<void(int32_t, int32_t, uint8_t*, int32_t, const uint8_t*, int32_t)>;

// One implementation of the byte copy, with the label that failure messages print. The vmemcpy_h
// tests loop over a list of these and hold the results against one model, so a new implementation
// joins them as soon as copy_forms returns it.
struct Named {
  // The name is also a key: some tests compare it with "plain" to leave the reference out of large
  // runs, so renaming that entry would quietly bring it back in.
  std::string name;
  CopyFn fn;
};
std::vector<Named> copy_forms() {
  std::vector<Named> f{{"plain", plain::vmemcpy_h},
                       {"exported", [](uint8_t* d, const uint8_t* s, int32_t n) { vmemcpy_h(d, s, n); }}};
  // These entries call vector code directly, so they are listed only where the CPU check passes;
  // without the instructions the call would end the test program with an illegal-instruction
  // fault. On a machine lacking AVX-512 the tests can still pass, with that form unexercised.
  if (cpu_has_avx2()) f.push_back({"avx2", avx2::vmemcpy_h});
  if (cpu_has_avx512()) f.push_back({"avx512", avx512::vmemcpy_h});
  return f;
}

struct Named2d {
  std::string name;
  // Arguments run width, rows, destination, destination stride, source, source stride. The four
  // integers share a type, so a swapped pair still compiles.
  Copy2dFn fn;
};
// The in-order row copies: vmemcpy_2d_asm, vmemcpy_2d_short_general and the
// row loop under the general copy.
std::vector<Named2d> in_order_forms() {
  std::vector<Named2d> f{{"plain", plain::copy_rows},
                         {"2d_asm", [](int32_t w, int32_t r, uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
                            vmemcpy_2d_asm(w, r, d, ds, s, ss);
                          }},
                         {"2d_short", [](int32_t w, int32_t r, uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
                            vmemcpy_2d_short_general(w, r, d, ds, s, ss);
                          }}};
  if (cpu_has_avx2()) f.push_back({"avx2", avx2::copy_rows});
  return f;
}
// General forms have a list of their own because they copy rows group by group. The result equals
// an in-order copy while destination rows are disjoint and may differ once they overlap, so the
// overlap test runs this list alone.
std::vector<Named2d> general_forms() {
  std::vector<Named2d> f{{"plain_general", plain::vmemcpy_2d_general},
                         {"2d_general", [](int32_t w, int32_t r, uint8_t* d, int32_t ds, const uint8_t* s,
                                           int32_t ss) { vmemcpy_2d_general_asm(w, r, d, ds, s, ss); }}};
  if (cpu_has_avx2()) f.push_back({"avx2_general", avx2::vmemcpy_2d_general});
  return f;
}

// [lo, hi) of the bytes rows rows of width bytes touch, relative to the first row.
struct Span {
  // lo is zero or negative and hi is at least the width. Subtracting lo from the start of a buffer
  // of hi - lo bytes gives the address of row 0.
  int64_t lo, hi;
};
// Needs at least one row. With width 300, 5 rows and stride -384 the last row starts at -1536, so
// the span is [-1536, 300), 1836 bytes with row 0 at the top.
Span row_span(int32_t width, int32_t rows, int32_t stride) {
  // Widening before the multiply keeps a large row count times a large stride from overflowing 32
  // bits.
  const int64_t last = static_cast<int64_t>(rows - 1) * stride;
  return {std::min<int64_t>(0, last), std::max<int64_t>(0, last) + width};
}

// ---- vmemcpy_h ------------------------------------------------------------------

TEST(VmemcpyH, CopiesExactlyTheRunAtEverySizeAndAlignment) {
  // Most sizes sit on or one either side of a power of two or a multiple of 64, where a copy would
  // move from whole vectors to a partial tail. 65536 + 77 adds a long run with an uneven end.
  const size_t sizes[] = {1,   2,   3,   4,   5,   7,   8,   9,   15,  16,  17,   31,   32,   33,   63,   64,
                           65,  96,  127, 128, 129, 130, 191, 192, 255, 256, 257,  300,  383,  384,  511,  512,
                           513, 640, 1000, 1023, 1024, 1025, 4095, 4096, 4097, 5000, 65536, 65536 + 77};
  const uint32_t dst_offsets[] = {0, 1, 2, 31, 32, 63, 64, 100, 127};
  // The source run either ends against the fence or starts right after it, so reading past the end
  // faults in one pass and reading before the start in the other.
  for (bool at_end : {true, false}) {
    for (size_t n : sizes) {
      FencedBytes src(n, at_end);
      src.fill_pattern(static_cast<uint32_t>(n));
      for (uint32_t off : dst_offsets) {
        GuardedDest model(n, off);
        model_copy(model.data(), src.data(), n);
        const auto want = model.snapshot();
        for (const auto& form : copy_forms()) {
          // A fresh destination per form keeps bytes written by the previous form from hiding a
          // store that this one misses. The comparison relies on destinations of equal size and
          // offset starting out with equal contents.
          GuardedDest dst(n, off);
          form.fn(dst.data(), src.data(), static_cast<int32_t>(n));
          ASSERT_EQ(byte_difference(dst.snapshot(), want), "") << form.name << " n=" << n << " dst offset " << off << " at_end " << at_end;
        }
      }
    }
  }
}

// Source offsets take all 128 values while destination offsets step by 3 from 0 to 126, which
// makes 43 of them and 5504 pairs per size.
TEST(VmemcpyH, EverySourceAlignmentAgainstEveryDestinationAlignment) {
  // Short and medium runs at all 128 x 128 offset pairs within a vector.
  const size_t sizes[] = {1, 3, 17, 40, 100, 129, 200, 300};
  // The longest read starts at offset 127 and takes 300 bytes, ending at 427 of the 428 available.
  // This buffer has no fence, so here a stray read shows up only if it changes the copied bytes.
  std::vector<uint8_t> src_buf(300 + 128);
  // The factor 7 is odd, so 256 consecutive bytes are all different, and a copy that starts a few
  // bytes off gives a visible mismatch.
  for (size_t i = 0; i < src_buf.size(); ++i) src_buf[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n : sizes) {
    for (uint32_t so = 0; so < 128; ++so) {
      const uint8_t* src = src_buf.data() + so;
      for (uint32_t off = 0; off < 128; off += 3) {
        GuardedDest model(n, off);
        model_copy(model.data(), src, n);
        const auto want = model.snapshot();
        for (const auto& form : copy_forms()) {
          GuardedDest dst(n, off);
          form.fn(dst.data(), src, static_cast<int32_t>(n));
          ASSERT_EQ(byte_difference(dst.snapshot(), want), "") << form.name << " n=" << n << " so " << so << " do " << off;
        }
      }
    }
  }
}

// Copies src[0, n) into a destination that starts `ahead` bytes past the
// source modulo 4096, and compares every form with the model, guards included.
void expect_copy_at_page_distance(const uint8_t* src, size_t n, uint32_t ahead, bool with_plain) {
  // The mask keeps the offset within a page, so the distance wraps: a source at page offset 4090
  // with ahead 10 gives 4100 & 4095 = 4. Passing 4096 to GuardedDest below makes this offset count
  // within a page instead of a vector.
  const auto dst_offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src) + ahead) & 4095u;
  GuardedDest model(n, dst_offset, 4096);
  model_copy(model.data(), src, n);
  const auto want = model.snapshot();
  for (const auto& form : copy_forms()) {
    // Callers with runs of about 1 MiB pass false, which leaves the byte-copy reference out and
    // compares the remaining forms with the model.
    if (!with_plain && form.name == "plain") continue;
    GuardedDest dst(n, dst_offset, 4096);
    form.fn(dst.data(), src, static_cast<int32_t>(n));
    ASSERT_EQ(byte_difference(dst.snapshot(), want), "")
        << form.name << " n=" << n << " source page offset " << (reinterpret_cast<uintptr_t>(src) & 4095u)
        << " destination " << ahead << " ahead";
  }
}

TEST(VmemcpyH, DestinationCloseAheadOfTheSourceModuloThePage) {
  // From the string-copy size up, where the destination lies against the
  // source modulo 4096 picks the loop: 1 to 63 bytes ahead the vector loop,
  // elsewhere the string copy. Distances inside, at the edges of and outside
  // that window; 64 consecutive lengths over each base, so the source (whose
  // run ends at a fence, or starts after one) takes every offset within a
  // vector, and with it the destination.
  std::vector<uint32_t> distances;
  // This adds 66 distances, 0 to 65, which cover both edges of the 1 to 63 window. The next line
  // adds seven more; modulo the page, 4095 means one byte behind the source, 4033 means 63 behind
  // and 4032 means 64 behind.
  for (uint32_t a = 0; a <= 65; ++a) distances.push_back(a);
  for (uint32_t a : {127u, 2048u, 4031u, 4032u, 4033u, 4094u, 4095u}) distances.push_back(a);
  // Two bases, 64 lengths, two fence positions and 73 distances make 18688 placements, and each of
  // them runs through the whole list of forms. Additions to the distance list therefore cost 256
  // placements apiece.
  for (size_t base : {size_t{2048}, size_t{4096 + 130}}) {
    for (size_t n = base; n < base + 64; ++n) {
      for (bool at_end : {true, false}) {
        FencedBytes src(n, at_end);
        src.fill_pattern(static_cast<uint32_t>(n));
        // A failed ASSERT inside the helper returns from the helper alone. The wrapper turns that
        // into a return from this test, so one broken form does not produce thousands of failures.
        for (uint32_t ahead : distances) ASSERT_NO_FATAL_FAILURE(expect_copy_at_page_distance(src.data(), n, ahead, true));
      }
    }
  }
  // Around the size from which the string copy is taken whatever the distance.
  for (size_t n : {size_t{1} << 20, (size_t{1} << 20) - 1, (size_t{1} << 20) + 1}) {
    FencedBytes src(n, true);
    src.fill_pattern(5);
    // Distances 2 and 63 lie inside the vector-loop window, 0 and 64 outside it. Running them one
    // byte below, at and above 1 MiB checks both sides of the point where distance stops
    // mattering.
    for (uint32_t ahead : {0u, 2u, 63u, 64u}) ASSERT_NO_FATAL_FAILURE(expect_copy_at_page_distance(src.data(), n, ahead, false));
  }
}

TEST(VmemcpyH, LargeCopiesAboveTheStreamingSize) {
  // Above 8 MiB the AVX2 form stores past the cache; the result is the same.
  const int32_t n = (8 << 20) + 77;
  // The extra 77 bytes leave an end that is no whole number of vectors, and the fence directly
  // after it catches a bulk loop that reads on past the run.
  FencedBytes src(static_cast<size_t>(n), true);
  src.fill_pattern(3);
  for (uint32_t off : {0u, 5u}) {
    GuardedDest model(static_cast<size_t>(n), off);
    model_copy(model.data(), src.data(), static_cast<size_t>(n));
    // The model is built and captured once per offset, since its 8 MiB of contents are the same
    // for all forms.
    const auto want = model.snapshot();
    for (const auto& form : copy_forms()) {
      if (form.name == "plain") continue;
      GuardedDest dst(static_cast<size_t>(n), off);
      form.fn(dst.data(), src.data(), n);
      ASSERT_EQ(byte_difference(dst.snapshot(), want), "") << form.name << " offset " << off;
    }
  }
}

TEST(VmemcpyH, ZeroOrNegativeCountWritesNothing) {
  FencedBytes src(0, true);  // no accessible source byte at all
  // INT32_MIN is the hard case: it has no positive counterpart in 32 bits, and treated as unsigned
  // it becomes a count of 2 GiB. The other values cover plain zero, minus one and minus one
  // vector.
  for (int32_t n : {0, -1, -128, INT32_MIN}) {
    for (uint32_t off : {0u, 1u, 127u}) {
      for (const auto& form : copy_forms()) {
        GuardedDest dst(0, off);
        // The destination has no bytes of its own, so the snapshot taken before the call serves as
        // the expected result, and a single stored byte shows up as a changed guard.
        const auto before = dst.snapshot();
        form.fn(dst.data(), src.data(), n);
        EXPECT_EQ(byte_difference(dst.snapshot(), before), "") << form.name << " n=" << n;
      }
    }
  }
}

// ---- 2-D copies ---------------------------------------------------------------------

struct Case2d {
  // Width and strides are in bytes, and strides may be negative. dst_offset places the lowest
  // destination byte, not row 0: with width 40, 6 rows, stride -128 and offset 9, row 0 starts 640
  // bytes higher, at 649.
  int32_t width, rows, dst_stride, src_stride;
  uint32_t dst_offset;
};

// Runs `fn` on a fenced source and a guarded destination and compares with
// rows copied in order.
void check_in_order(const std::string& name, const Copy2dFn& fn, const Case2d& c, bool at_end) {
  const Span ss = row_span(c.width, c.rows, c.src_stride);
  const Span ds = row_span(c.width, c.rows, c.dst_stride);
  // The buffer covers the whole span including the gaps between rows. A read faults when it leaves
  // the span on the fenced side, while one that strays into a gap does not.
  FencedBytes src(static_cast<size_t>(ss.hi - ss.lo), at_end);
  src.fill_pattern(static_cast<uint32_t>(c.width * 3 + c.rows));
  // Row 0 of the source. With 5 rows at stride -512 this is 2048 bytes into the buffer, and the
  // last row lands exactly on its first byte.
  const uint8_t* s0 = src.data() - ss.lo;
  const auto dn = static_cast<size_t>(ds.hi - ds.lo);
  GuardedDest model(dn, c.dst_offset);
  for (int32_t r = 0; r < c.rows; ++r) {
    model_copy(model.data() - ds.lo + r * c.dst_stride, s0 + r * c.src_stride, static_cast<size_t>(c.width));
  }
  GuardedDest dst(dn, c.dst_offset);
  fn(c.width, c.rows, dst.data() - ds.lo, c.dst_stride, s0, c.src_stride);
  ASSERT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "")
      << name << " width " << c.width << " rows " << c.rows << " strides " << c.dst_stride << "/" << c.src_stride
      << " offset " << c.dst_offset << " at_end " << at_end;
}

// In every case with more than one row the destination stride is at least the width in magnitude,
// so destination rows stay disjoint. Keep that true for new entries: the general forms share this
// table and write rows in another order, which would no longer match the in-order model if rows
// overlapped.
const Case2d kRowCases[] = {
    {1, 1, 0, 0, 0},          {5, 3, 128, 128, 3},        {32, 8, 256, 256, 0},     {64, 8, 256, 256, 64},
    {100, 4, 128, 256, 27},   {127, 5, 256, 128, 1},      {128, 6, 128, 128, 0},    {129, 3, 256, 384, 127},
    {200, 7, 256, 256, 70},   {256, 8, 256, 256, 0},      {300, 9, 384, 512, 5},    {1000, 5, 1024, 1152, 24},
    {4096, 3, 4096, 4224, 1}, {40, 6, -128, 256, 9},      {40, 6, 256, -128, 9},    {300, 5, -384, -512, 77},
    {8, 4, -128, -128, 120},  {2000, 3, -2048, 2048, 0},  {77, 10, 101, 93, 11},    {33, 9, -35, 47, 2},
    {256, 4, 257, -300, 100}, {129, 12, 130, 131, 126},   {1000, 3, 1000, 1000, 5}, {7, 50, 7, 7, 1},
};

TEST(Vmemcpy2d, InOrderFormsCopyEveryRowAndNothingElse) {
  for (const auto& c : kRowCases)
    for (bool at_end : {true, false})
      for (const auto& form : in_order_forms()) check_in_order(form.name, form.fn, c, at_end);
}

TEST(Vmemcpy2d, GeneralFormsMatchInOrderCopiesWhenRowsAreDisjoint) {
  for (const auto& c : kRowCases)
    for (bool at_end : {true, false})
      for (const auto& form : general_forms()) check_in_order(form.name, form.fn, c, at_end);
}

TEST(Vmemcpy2d, GeneralSplitsStrides129And1Over300Rows) {
  // 128 groups of 2 or 3 rows; every row lands where an in-order copy puts it.
  const Case2d c{100, 300, 129, 1, 7};
  for (bool at_end : {true, false})
    for (const auto& form : general_forms()) check_in_order(form.name, form.fn, c, at_end);
}

TEST(Vmemcpy2d, GeneralFollowsItsRowGroupsWhereDestinationRowsOverlap) {
  // Destination rows 3 bytes apart overlap: the bytes that survive are those
  // of the last group that writes them. Model: groups g = 0..k-1, each
  // copying rows g, g + k, ... in order.
  for (const auto& c : {Case2d{10, 100, 3, 16, 0}, Case2d{20, 50, -6, 24, 5}, Case2d{300, 9, 130, 300, 1}}) {
    const Span ss = row_span(c.width, c.rows, c.src_stride);
    const Span ds = row_span(c.width, c.rows, c.dst_stride);
    std::vector<uint8_t> src(static_cast<size_t>(ss.hi - ss.lo));
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + 5);
    const uint8_t* s0 = src.data() - ss.lo;
    const auto dn = static_cast<size_t>(ds.hi - ds.lo);
    GuardedDest model(dn, c.dst_offset);
    // A bit set in either stride is set in the OR, so the result is only as well aligned as the
    // worse of the two: 130 | 300 = 430, a multiple of 2 but not of 4. The count comes from the
    // movement code's own helper, so this test checks the write order for a given k, not k itself.
    const int32_t k = alignment_group_count(static_cast<uint32_t>(c.dst_stride | c.src_stride));
    // Where k exceeds the row count, the later groups start past the last row and copy nothing.
    for (int32_t g = 0; g < k; ++g)
      for (int32_t r = g; r < c.rows; r += k)
        model_copy(model.data() - ds.lo + r * c.dst_stride, s0 + r * c.src_stride, static_cast<size_t>(c.width));
    for (const auto& form : general_forms()) {
      GuardedDest dst(dn, c.dst_offset);
      form.fn(c.width, c.rows, dst.data() - ds.lo, c.dst_stride, s0, c.src_stride);
      EXPECT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "") << form.name << " stride " << c.dst_stride;
    }
  }
}

TEST(Vmemcpy2d, ShortRowsOf128To256BytesAtEveryOffset) {
  const int32_t rows = 3;
  const int32_t src_stride = 389;  // every row at a new alignment
  const int32_t dst_stride = 517;
  // The furthest read is at offset 127, row 2, width 256: 127 + 778 + 256 = 1161 of 1162 bytes.
  // Both strides leave 5 modulo 128, so successive rows move on by 5 bytes within a vector on
  // either side.
  std::vector<uint8_t> src_buf(static_cast<size_t>(2 * src_stride + 256 + 128));
  for (size_t i = 0; i < src_buf.size(); ++i) src_buf[i] = static_cast<uint8_t>(i * 11 + 3);
  // Built once outside the loops, because the body runs for 3 x 128 x 128 = 49152 placements.
  auto short_forms = in_order_forms();
  for (size_t wbytes : {size_t{128}, size_t{129}, size_t{256}}) {
    const auto width = static_cast<int32_t>(wbytes);
    const auto dn = static_cast<size_t>(2 * dst_stride) + wbytes;
    for (uint32_t so = 0; so < 128; ++so) {
      const uint8_t* s0 = src_buf.data() + so;
      for (uint32_t off = 0; off < 128; ++off) {
        GuardedDest model(dn, off);
        for (int32_t r = 0; r < rows; ++r)
          model_copy(model.data() + r * dst_stride, s0 + r * src_stride, wbytes);
        const auto want = model.snapshot();
        for (const auto& form : short_forms) {
          if (form.name == "2d_asm") continue;  // its strides must be multiples of 128
          GuardedDest dst(dn, off);
          form.fn(width, rows, dst.data(), dst_stride, s0, src_stride);
          ASSERT_EQ(byte_difference(dst.snapshot(), want), "") << form.name << " width " << width << " so " << so << " do " << off;
        }
      }
    }
  }
}

TEST(Vmemcpy2d, ZeroOrNegativeWidthOrRowsWritesNothing) {
  FencedBytes src(0, true);
  // Pairs such as 5 rows with width 0, or width 5 with 0 rows, leave one count valid. A form that
  // tests just one of them, or copies a first row before testing, would touch the inaccessible
  // source.
  for (auto [w, r] : {std::pair{0, 5}, {-3, 5}, {5, 0}, {5, -1}, {0, 0}, {-128, -128}}) {
    for (uint32_t off : {0u, 1u, 127u}) {
      auto forms = in_order_forms();
      for (auto& g : general_forms()) forms.push_back(g);
      for (const auto& form : forms) {
        GuardedDest dst(0, off);
        const auto before = dst.snapshot();
        form.fn(w, r, dst.data(), 128, src.data(), 128);
        EXPECT_EQ(byte_difference(dst.snapshot(), before), "") << form.name << " w " << w << " r " << r;
      }
    }
  }
}

// ---- 3-D short copies -------------------------------------------------------------

using Copy3dFn = std::function<void(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    int32_t)>;
// Strides follow the two pointers as outer destination, outer source, inner destination, inner
// source; then come the outer count, the inner count and the width. The wrapper passes them
// straight through in that order.
std::vector<std::pair<std::string, Copy3dFn>> copy3d_forms() {
  std::vector<std::pair<std::string, Copy3dFn>> f{
      {"plain", plain::vmemcpy_3d},
      {"exported", [](uint8_t* d, const uint8_t* s, int32_t a, int32_t b, int32_t c, int32_t e, int32_t no,
                      int32_t ni, int32_t w) { vmemcpy_3d_short_general(d, s, a, b, c, e, no, ni, w); }}};
  if (cpu_has_avx2()) f.push_back({"avx2", avx2::vmemcpy_3d});
  return f;
}

TEST(Vmemcpy3dShort, CopiesEveryRunOfTheGrid) {
  struct Case3d {
    int32_t dso, sso, dsi, ssi, n_outer, n_inner, width;
    uint32_t off;
  };
  // Destination runs are disjoint within each case, so the order in which a form visits the grid
  // cannot change the result. The fourth case packs them without a gap: 8 runs of 32 bytes fill
  // the outer stride of 256.
  const Case3d cases[] = {
      {1024, 768, 64, 96, 5, 6, 32, 0},   {-1024, 768, 64, -96, 4, 3, 60, 3},  {300, 256, 0, 0, 7, 1, 256, 9},
      {256, 512, 32, 64, 8, 8, 32, 127},  {2000, 2100, 130, 129, 3, 9, 129, 1}, {-700, -900, -70, -90, 5, 4, 17, 60},
      {512, 512, 128, 128, 1, 4, 1, 0},   {4096, 5000, 256, 260, 2, 16, 255, 33},
  };
  for (const auto& c : cases) {
    // Offsets of every run relative to the first, to size and fence the buffers.
    int64_t slo = 0, shi = 0, dlo = 0, dhi = 0;
    // Strides of mixed sign put the extremes at different corners, so the whole grid is walked. In
    // the second case the destination reaches from 3 x -1024 = -3072 to 2 x 64 + 60 = 188, and the
    // source from -192 to 2364.
    for (int32_t i = 0; i < c.n_outer; ++i)
      for (int32_t j = 0; j < c.n_inner; ++j) {
        const int64_t so = int64_t{i} * c.sso + int64_t{j} * c.ssi;
        const int64_t dof = int64_t{i} * c.dso + int64_t{j} * c.dsi;
        slo = std::min(slo, so);
        shi = std::max(shi, so + c.width);
        dlo = std::min(dlo, dof);
        dhi = std::max(dhi, dof + c.width);
      }
    for (bool at_end : {true, false}) {
      FencedBytes src(static_cast<size_t>(shi - slo), at_end);
      src.fill_pattern(static_cast<uint32_t>(c.width));
      const uint8_t* s0 = src.data() - slo;
      GuardedDest model(static_cast<size_t>(dhi - dlo), c.off);
      for (int32_t i = 0; i < c.n_outer; ++i)
        for (int32_t j = 0; j < c.n_inner; ++j)
          model_copy(model.data() - dlo + i * c.dso + j * c.dsi, s0 + i * c.sso + j * c.ssi,
                      static_cast<size_t>(c.width));
      for (const auto& [name, fn] : copy3d_forms()) {
        GuardedDest dst(static_cast<size_t>(dhi - dlo), c.off);
        fn(dst.data() - dlo, s0, c.dso, c.sso, c.dsi, c.ssi, c.n_outer, c.n_inner, c.width);
        ASSERT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "") << name << " width " << c.width << " counts " << c.n_outer
                                                    << "x" << c.n_inner << " at_end " << at_end;
      }
    }
  }
}

TEST(Vmemcpy3dShort, ZeroOrNegativeCountsWriteNothing) {
  FencedBytes src(0, true);
  // Each triple spoils one count and leaves the other two positive, so a missing check on that
  // count cannot be masked by another.
  for (auto [no, ni, w] : {std::tuple{0, 4, 8}, {4, 0, 8}, {4, 4, 0}, {-1, 4, 8}, {4, -2, 8}, {4, 4, -8}}) {
    for (const auto& [name, fn] : copy3d_forms()) {
      GuardedDest dst(0, 3);
      const auto before = dst.snapshot();
      fn(dst.data(), src.data(), 256, 256, 32, 32, no, ni, w);
      EXPECT_EQ(byte_difference(dst.snapshot(), before), "") << name;
    }
  }
}

}  // namespace
