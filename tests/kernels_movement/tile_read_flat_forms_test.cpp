// The 8-bit flat tile gather: the AVX-512 form against the plain form, with
// the source fenced at both ends (a read outside the segments faults) and the
// tile buffer's untouched bytes checked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asm/movement_internal.h"
#include "guarded_memory.h"
#include "intrinsic/tile_read_flat_internal.h"
#include "kernels/tile_read_flat.h"

namespace {

using movement_test::FencedBytes;

using GatherFn = void (*)(uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t);

TEST(TileReadFlatB, FormsMatchThePlainFormAndReadOnlyTheSegments) {
  struct Case {
    uint32_t col_stride, rows, cols, dst_record;
  };
  const Case cases[] = {{32, 8, 8, 0}, {64, 8, 8, 0},  {256, 8, 8, 0}, {33, 5, 7, 1}, {32, 3, 5, 3},
                        {96, 1, 1, 7}, {40, 8, 3, 2},  {32, 8, 1, 0},  {1000, 2, 8, 0}, {64, 7, 6, 2}};
  std::vector<std::pair<const char*, GatherFn>> forms{{"exported", [](uint8_t* d, const uint8_t* s, uint32_t rs,
                                                                     uint32_t cs, uint32_t r, uint32_t c) {
                                                         tile_read_flat_b_vec(d, s, rs, cs, r, c);
                                                       }}};
  if (kdu::movement::cpu_has_avx512()) forms.push_back({"avx512", kdu::tile_gather::avx512::read_flat_b});
  for (const Case& k : cases) {
    const uint32_t row_stride = k.col_stride * k.cols + 17;
    // The run from the first segment's start to the last segment's end.
    const size_t span = size_t(row_stride) * (k.rows - 1) + size_t(k.col_stride) * (k.cols - 1) + 32;
    for (bool at_end : {true, false}) {
      FencedBytes src(span, at_end);
      src.fill_pattern(k.col_stride + k.rows);
      alignas(128) uint8_t want[2048 + 256];
      std::memset(want, 0xEE, sizeof want);
      kdu::tile_gather::plain::read_flat_b(want + 32 * k.dst_record, src.data(), row_stride, k.col_stride, k.rows,
                                           k.cols);
      for (const auto& f : forms) {
        alignas(128) uint8_t got[2048 + 256];
        std::memset(got, 0xEE, sizeof got);
        f.second(got + 32 * k.dst_record, src.data(), row_stride, k.col_stride, k.rows, k.cols);
        ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
            << f.first << " col_stride " << k.col_stride << " rows " << k.rows << " cols " << k.cols;
      }
    }
  }
}

}  // namespace
