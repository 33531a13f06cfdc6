// Byte, halfword and word fills: every form (plain reference, AVX2, exported
// entry) against a model, with guard bytes around the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "asm/movement_internal.h"
#include "guarded_memory.h"
#include "kernels/data_movement.h"

namespace {

using namespace kdu::movement;
using movement_test::GuardedDest;
using movement_test::byte_difference;
using movement_test::model_fill;

// Byte i of the word as laid out in little-endian memory, with i wrapping every four bytes. For
// 0x04030201, index 5 wraps to 1 and gives 0x02.
uint8_t byte_of(uint32_t word, uint32_t i) { return static_cast<uint8_t>(word >> (8 * (i & 3))); }

// ---- vmemset_h ---------------------------------------------------------------------

using SetFn = std::function<void(uint8_t*, uint32_t, int32_t)>;
// Returns name and function pairs for the single-run fill. The AVX2 entry is added only where the
// CPU has it, since the direct call would otherwise fault.
std::vector<std::pair<std::string, SetFn>> set_forms() {
  std::vector<std::pair<std::string, SetFn>> f{
      {"plain", plain::vmemset_h}, {"exported", [](uint8_t* d, uint32_t v, int32_t n) { vmemset_h(d, v, n); }}};
  if (cpu_has_avx2()) f.push_back({"avx2", avx2::vmemset_h});
  return f;
}

TEST(VmemsetH, FillsExactlyTheRunWithTheLowByte) {
  const size_t sizes[] = {1,  2,   3,   4,   5,   7,   8,   9,   15,  16,  17,   31,   32,   33,    63,
                          64, 65,  100, 127, 128, 129, 130, 200, 255, 256, 257,  300,  1000, 4097, 70001};
  for (size_t n : sizes) {
    for (uint32_t off : {0u, 1u, 2u, 3u, 31u, 64u, 127u}) {
      GuardedDest model(n, off);
      model_fill(model.data(), 0xA7, n);
      const auto want = model.snapshot();
      for (const auto& [name, fn] : set_forms()) {
        GuardedDest dst(n, off);
        // The upper three bytes of the value differ from the low one, so a form that spreads the
        // whole word instead of byte 0xA7 fails from a length of two on.
        fn(dst.data(), 0x123456A7u, static_cast<int32_t>(n));
        ASSERT_EQ(byte_difference(dst.snapshot(), want), "") << name << " n=" << n << " offset " << off;
      }
    }
  }
}

TEST(VmemsetH, LargeFillAboveTheStreamingSize) {
  // Above 32 MiB the AVX2 form stores past the cache; the result is the same.
  const size_t n = (32u << 20) + 3;
  // This test works in place instead of comparing snapshots with a model: it saves the guard
  // bytes, fills, counts wrong bytes in the run and compares the guards again. That avoids a
  // second 32 MiB buffer.
  for (const auto& [name, fn] : set_forms()) {
    if (name == "plain") continue;
    GuardedDest dst(n, 1);
    // Signed copies of both sizes are needed because the guard before the run is indexed from -g,
    // which would wrap in an unsigned type.
    const auto g = static_cast<ptrdiff_t>(GuardedDest::kGuard);
    const auto end = static_cast<ptrdiff_t>(n);
    std::vector<uint8_t> guards;
    for (ptrdiff_t i = -g; i < 0; ++i) guards.push_back(dst.at(i));
    for (ptrdiff_t i = end; i < end + g; ++i) guards.push_back(dst.at(i));
    fn(dst.data(), 0x3C, static_cast<int32_t>(n));
    // Mismatches are counted and checked once, so a broken fill gives one failure with a total,
    // not millions of lines.
    size_t wrong = 0;
    for (ptrdiff_t i = 0; i < end; ++i) wrong += dst.at(i) != 0x3C;
    EXPECT_EQ(wrong, 0u) << name;
    std::vector<uint8_t> after;
    for (ptrdiff_t i = -g; i < 0; ++i) after.push_back(dst.at(i));
    for (ptrdiff_t i = end; i < end + g; ++i) after.push_back(dst.at(i));
    EXPECT_EQ(after, guards) << name;
  }
}

// ---- vmemset_2d_h ------------------------------------------------------------------

using Set2dFn = std::function<void(uint8_t*, uint32_t, int32_t, int32_t, int32_t, int32_t)>;
std::vector<std::pair<std::string, Set2dFn>> set2d_forms() {
  std::vector<std::pair<std::string, Set2dFn>> f{
      {"plain", plain::vmemset_2d},
      {"exported", [](uint8_t* d, uint32_t v, int32_t s, int32_t w, int32_t r, int32_t e) {
         vmemset_2d_h(d, v, s, w, r, e);
       }}};
  if (cpu_has_avx2()) f.push_back({"avx2", avx2::vmemset_2d});
  return f;
}

struct Case2dFill {
  // Stride and width count elements, not bytes; the test multiplies both by element_bytes. A
  // stride of -33 with 4-byte elements moves 132 bytes down per row.
  int32_t stride, width, rows, element_bytes;
  uint32_t offset;  // destination offset within a vector (a multiple of the element size here)
};

TEST(Vmemset2dH, FillsEveryElementOfEveryRow) {
  const uint32_t value = 0xA1B2C3D4u;
  const Case2dFill cases[] = {
      {64, 10, 5, 1, 3},   {40, 40, 3, 1, 0},     {100, 33, 4, 2, 2},   {64, 64, 6, 2, 0},  {-50, 20, 4, 2, 6},
      {40, 7, 9, 4, 4},    {96, 96, 3, 4, 0},     {-33, 30, 5, 4, 12},  {100, 50, 3, 3, 1}, {17, 17, 8, 3, 5},
      {1000, 300, 2, 1, 1}, {300, 129, 3, 4, 8}, {70, 65, 4, 2, 126}, {512, 511, 2, 1, 127},
  };
  for (const auto& c : cases) {
    const int32_t eb = c.element_bytes;
    const int64_t last = int64_t{c.rows - 1} * c.stride * eb;
    // The lowest byte relative to row 0. For stride -33, width 30, 5 rows and 4-byte elements it
    // is 4 x -132 = -528, so the destination needs 528 + 120 = 648 bytes and row 0 begins 528
    // bytes in.
    const int64_t lo = std::min<int64_t>(0, last);
    const auto n = static_cast<size_t>(std::max<int64_t>(0, last) - lo + int64_t{c.width} * eb);
    GuardedDest model(n, c.offset);
    for (int32_t r = 0; r < c.rows; ++r) {
      for (int32_t e = 0; e < c.width; ++e) {
        for (int32_t b = 0; b < eb; ++b) {
          // 4-byte elements hold the word, 2-byte ones its low halfword,
          // others the low byte in every byte.
          const uint8_t v = eb == 4 ? byte_of(value, static_cast<uint32_t>(b))
                            : eb == 2 ? byte_of(value, static_cast<uint32_t>(b & 1))
                                      : byte_of(value, 0);
          // With the value 0xA1B2C3D4, a 4-byte element reads D4 C3 B2 A1 in memory, a 2-byte one
          // D4 C3, and elements of 1 or 3 bytes hold D4 throughout.
          model.at(-lo + int64_t{r} * c.stride * eb + int64_t{e} * eb + b) = v;
        }
      }
    }
    for (const auto& [name, fn] : set2d_forms()) {
      GuardedDest dst(n, c.offset);
      fn(dst.data() - lo, value, c.stride, c.width, c.rows, eb);
      ASSERT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "")
          << name << " stride " << c.stride << " width " << c.width << " element bytes " << eb;
    }
  }
}

TEST(Vmemset2dH, PatternIsLaidFromVectorOffsetZero) {
  // A destination off the element alignment gets the pattern by address: byte
  // a of memory holds byte a mod 4 of the pattern.
  const uint32_t value = 0x11223344u;
  for (int32_t eb : {2, 4}) {
    for (uint32_t off : {1u, 3u, 5u}) {
      const int32_t stride = 37, width = 20, rows = 4;
      const auto n = static_cast<size_t>((rows - 1) * stride * eb + width * eb);
      GuardedDest model(n, off);
      // The multiply copies the low halfword into both halves, 0x3344 becoming 0x33443344, so both
      // element sizes can be indexed modulo 4 in the same way.
      const uint32_t pattern = eb == 4 ? value : (value & 0xFFFF) * 0x10001u;
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t i = 0; i < width * eb; ++i) {
          const int32_t at = r * stride * eb + i;
          // Adding off turns an index in the run into a position within the vector. With 4-byte
          // elements and offset 1 the run therefore starts at pattern byte 1 and reads 33 22 11
          // 44, not 44 33 22 11.
          model.at(at) = byte_of(pattern, static_cast<uint32_t>(at) + off);
        }
      for (const auto& [name, fn] : set2d_forms()) {
        GuardedDest dst(n, off);
        fn(dst.data(), value, stride, width, rows, eb);
        ASSERT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "") << name << " eb " << eb << " offset " << off;
      }
    }
  }
}

// ---- vmemset_32_2d -------------------------------------------------------------------

using Fill32Fn = std::function<void(uint8_t*, uint32_t, int32_t, int32_t, int32_t)>;
// The flag picks between two families with one signature: the in-order row fills, and the general
// fills that work through rows in groups. Width and stride are in bytes here, unlike in the 2-D
// fill above.
std::vector<std::pair<std::string, Fill32Fn>> fill32_forms(bool general) {
  std::vector<std::pair<std::string, Fill32Fn>> f;
  if (general) {
    f.push_back({"plain_general", plain::vmemset_32_2d_general});
    f.push_back({"exported_general", [](uint8_t* d, uint32_t v, int32_t w, int32_t r, int32_t s) {
                   vmemset_32_2d_general_asm(d, v, w, r, s);
                 }});
    if (cpu_has_avx2()) f.push_back({"avx2_general", avx2::vmemset_32_2d_general});
  } else {
    f.push_back({"plain", plain::fill32_rows});
    f.push_back({"exported", [](uint8_t* d, uint32_t v, int32_t w, int32_t r, int32_t s) {
                   vmemset_32_2d_asm(d, v, w, r, s);
                 }});
    if (cpu_has_avx2()) f.push_back({"avx2", avx2::fill32_rows});
  }
  return f;
}

struct Case32 {
  int32_t width, rows, stride;
  uint32_t offset;
};

// Expects disjoint rows, because the model writes them in order. The pattern index restarts at
// zero in each row, so the phase follows the row start and not the address; the value 0x04030201
// makes byte i of a row (i mod 4) + 1.
void check_fill32(const std::string& name, const Fill32Fn& fn, const Case32& c) {
  const uint32_t value = 0x04030201u;
  const int64_t last = int64_t{c.rows - 1} * c.stride;
  const int64_t lo = std::min<int64_t>(0, last);
  const auto n = static_cast<size_t>(std::max<int64_t>(0, last) - lo + c.width);
  GuardedDest model(n, c.offset);
  for (int32_t r = 0; r < c.rows; ++r)
    for (int32_t i = 0; i < c.width; ++i) model.at(-lo + int64_t{r} * c.stride + i) = byte_of(value, static_cast<uint32_t>(i));
  GuardedDest dst(n, c.offset);
  fn(dst.data() - lo, value, c.width, c.rows, c.stride);
  ASSERT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "")
      << name << " width " << c.width << " rows " << c.rows << " stride " << c.stride << " offset " << c.offset;
}

TEST(Vmemset32_2d, EveryRowStartsWithByteZeroOfTheValue) {
  // Strides are multiples of 128, or 0 for the single row, so both families can run the whole
  // table. Widths need not be multiples of 4: a row of 3 bytes holds 01 02 03.
  const Case32 cases[] = {
      {1, 1, 0, 2},     {3, 4, 128, 2},    {10, 3, 128, 2},   {126, 2, 128, 2},   {127, 5, 256, 1},
      {128, 3, 128, 0}, {129, 3, 256, 127}, {300, 4, 384, 5}, {1000, 3, -1024, 77}, {64, 8, -128, 64},
      {5000, 2, 5120, 3},
  };
  for (const auto& c : cases) {
    for (const auto& [name, fn] : fill32_forms(false)) check_fill32(name, fn, c);
    for (const auto& [name, fn] : fill32_forms(true)) check_fill32(name, fn, c);
  }
}

TEST(Vmemset32_2d, GeneralTakesAnyStride) {
  // None of these strides is a multiple of 128, so rows start at changing positions within a
  // vector and the pattern has to be realigned to each start. The magnitudes still reach the
  // width, which keeps rows disjoint as check_fill32 needs.
  const Case32 cases[] = {{100, 7, 100, 3}, {50, 9, 129, 0}, {20, 300, 33, 1}, {31, 6, -36, 9}, {257, 5, 260, 126}};
  for (const auto& c : cases)
    for (const auto& [name, fn] : fill32_forms(true)) check_fill32(name, fn, c);
}

TEST(Vmemset32_2d, GeneralFollowsItsRowGroupsWhereRowsOverlap) {
  // Rows 2 bytes apart overlap with different pattern phases: the bytes that
  // survive are those of the last group that writes them.
  const uint32_t value = 0x04030201u;
  // In the last case row 1 starts on byte 130 of row 0. That byte has phase 2 and holds 03 from
  // row 0 but 01 from row 1, so the 70 shared bytes show which row was written last.
  for (auto [width, rows, stride] : {std::tuple{10, 100, 2}, {9, 40, -3}, {200, 5, 130}}) {
    const int64_t last = int64_t{rows - 1} * stride;
    const int64_t lo = std::min<int64_t>(0, last);
    const auto n = static_cast<size_t>(std::max<int64_t>(0, last) - lo + width);
    GuardedDest model(n, 0);
    // The model takes its group count from the movement code's helper, so it tests the order of
    // writes for that count and not the count itself.
    const int32_t k = alignment_group_count(static_cast<uint32_t>(stride));
    for (int32_t g = 0; g < k; ++g)
      for (int32_t r = g; r < rows; r += k)
        for (int32_t i = 0; i < width; ++i) model.at(-lo + int64_t{r} * stride + i) = byte_of(value, static_cast<uint32_t>(i));
    for (const auto& [name, fn] : fill32_forms(true)) {
      GuardedDest dst(n, 0);
      fn(dst.data() - lo, value, width, rows, stride);
      EXPECT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "") << name << " stride " << stride;
    }
  }
}

TEST(Fills, ZeroOrNegativeCountsWriteNothing) {
  for (uint32_t off : {0u, 1u, 127u}) {
    for (auto [w, r] : {std::pair{0, 3}, {-1, 3}, {3, 0}, {3, -4}}) {
      // The destination has no bytes of its own, so one stored byte changes a guard. Taking the
      // call as a function of the pointer lets fills with different signatures share this check.
      auto check = [&](const std::string& name, const std::function<void(uint8_t*)>& call) {
        GuardedDest dst(0, off);
        const auto before = dst.snapshot();
        call(dst.data());
        EXPECT_EQ(byte_difference(dst.snapshot(), before), "") << name << " w " << w << " r " << r;
      };
      // This fill has a single count, so the pair is reduced to its smaller member, which gives 0,
      // -1, 0 and -4.
      for (const auto& [name, fn] : set_forms()) check(name, [&](uint8_t* d) { fn(d, 7, std::min(w, r)); });
      for (const auto& [name, fn] : set2d_forms())
        for (int32_t eb : {1, 2, 3, 4}) check(name, [&](uint8_t* d) { fn(d, 7, 64, w, r, eb); });
      // A stride of 128 is used since the in-order family runs here too, and its cases above keep
      // to multiples of 128.
      for (bool general : {false, true})
        for (const auto& [name, fn] : fill32_forms(general)) check(name, [&](uint8_t* d) { fn(d, 7, w, r, 128); });
    }
  }
}

}  // namespace
