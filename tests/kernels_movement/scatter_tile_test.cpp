// Tile scatters: every form (plain reference, AVX2, exported entry) against
// the element formula, with fenced tile buffers (only the records written may
// be read) and guard bytes around the destination.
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
using movement_test::byte_difference;
using movement_test::FencedBytes;
using movement_test::GuardedDest;

using ScatterFn = std::function<void(uint8_t*, const uint8_t*, int32_t, int32_t, uint32_t, uint32_t)>;

// Lists every form that can run on this machine for one element size, each with a name for failure
// messages; any size other than 1 or 2 is taken as 4 bytes. The vector forms join only after their
// CPU check passes, since calling them on a processor without those instructions would crash the
// test.
std::vector<std::pair<std::string, ScatterFn>> scatter_forms(int elem_bytes) {
  std::vector<std::pair<std::string, ScatterFn>> f;
  switch (elem_bytes) {
    case 1:
      f.push_back({"plain", plain::scatter_tile_u8});
      f.push_back({"exported", [](uint8_t* d, const uint8_t* t, int32_t rs, int32_t cs, uint32_t cr, uint32_t c) {
                     scatter_tile_u8(d, t, rs, cs, cr, c);
                   }});
      if (cpu_has_avx2()) f.push_back({"avx2", avx2::scatter_tile_u8});
      if (cpu_has_avx512()) f.push_back({"avx512", avx512::scatter_tile_u8});
      break;
    case 2:
      f.push_back({"plain", plain::scatter_tile_u16});
      f.push_back({"exported", [](uint8_t* d, const uint8_t* t, int32_t rs, int32_t cs, uint32_t cr, uint32_t c) {
                     scatter_tile_u16(d, t, rs, cs, cr, c);
                   }});
      if (cpu_has_avx2()) f.push_back({"avx2", avx2::scatter_tile_u16});
      break;
    default:
      f.push_back({"plain", plain::scatter_tile_u32});
      f.push_back({"exported", [](uint8_t* d, const uint8_t* t, int32_t rs, int32_t cs, uint32_t cr, uint32_t c) {
                     scatter_tile_u32(d, t, rs, cs, cr, c);
                   }});
      if (cpu_has_avx2()) f.push_back({"avx2", avx2::scatter_tile_u32});
      break;
  }
  return f;
}

struct TileCase {
  int elem_bytes;
  int32_t rows, cols, channels;
  int32_t row_stride, col_stride;
  bool native;  // 16-bit only: crouton-native tile arrangement
  uint32_t dst_offset;
};

// Byte offset of element (r, c, k) in the tile buffer.
int32_t tile_offset(const TileCase& t, int32_t r, int32_t c, int32_t k) {
  const int32_t e = t.elem_bytes;
  // The columns of a pair share 128 bytes and alternate halfword by halfword: row 0, column 3,
  // channel 5 lies at 128 + 20 + 2 = 150.
  if (t.native) return 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
  // A record holds 32 elements whatever the channel count, so with 2-byte elements column 3,
  // channel 5 lies at 192 + 10 = 202.
  return 256 * r + 32 * e * c + e * k;
}
// Measured from element (0, 0, 0), so the result is negative when a stride walks backwards.
int32_t dst_offset(const TileCase& t, int32_t r, int32_t c, int32_t k) {
  return r * t.row_stride + c * t.col_stride + t.elem_bytes * k;
}

// Sizes both buffers from the offset formulas, builds the expected window one byte at a time, then
// runs each form on a fresh destination and compares windows and guards.
void check_tile(const TileCase& t, bool at_end) {
  // Element (0, 0, 0) sits at offset 0, so starting from 0 keeps dlo at or below zero. Three rows
  // of one byte with row stride -41 give dlo = -82, dhi = 1 and a window of 83 bytes.
  int32_t tile_end = 0, dlo = 0, dhi = 0;
  for (int32_t r = 0; r < t.rows; ++r)
    for (int32_t c = 0; c < t.cols; ++c)
      for (int32_t k = 0; k < t.channels; ++k) {
        // One past the last byte needed, not the full tile: 8 rows and 8 columns of 16 one-byte
        // channels end at 1792 + 224 + 16 = 2032, so with at_end a read of the last record's
        // unused channels faults.
        tile_end = std::max(tile_end, tile_offset(t, r, c, k) + t.elem_bytes);
        dlo = std::min(dlo, dst_offset(t, r, c, k));
        dhi = std::max(dhi, dst_offset(t, r, c, k) + t.elem_bytes);
      }
  FencedBytes tile(static_cast<size_t>(tile_end), at_end);
  tile.fill_pattern(static_cast<uint32_t>(t.channels * 5 + t.cols));
  const auto dn = static_cast<size_t>(dhi - dlo);
  // The model and each destination need the same size, so that their initial patterns agree and
  // the gaps between records compare equal when left alone.
  GuardedDest model(dn, t.dst_offset);
  for (int32_t r = 0; r < t.rows; ++r)
    for (int32_t c = 0; c < t.cols; ++c)
      for (int32_t k = 0; k < t.channels; ++k)
        for (int32_t b = 0; b < t.elem_bytes; ++b)
          model.at(-dlo + dst_offset(t, r, c, k) + b) = tile.data()[tile_offset(t, r, c, k) + b];
  // Channels go in the upper 16 bits and rows in the lower: 32 channels and 8 rows make 0x200008.
  const uint32_t channels_rows = (static_cast<uint32_t>(t.channels) << 16) | static_cast<uint32_t>(t.rows);
  const uint32_t cols = static_cast<uint32_t>(t.cols) | (t.native ? 0x10000u : 0u);
  for (const auto& [name, fn] : scatter_forms(t.elem_bytes)) {
    GuardedDest dst(dn, t.dst_offset);
    // Adding -dlo puts element (0, 0, 0) far enough into the window that backward strides stay
    // inside it.
    fn(dst.data() - dlo, tile.data(), t.row_stride, t.col_stride, channels_rows, cols);
    ASSERT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "")
        << name << " E=" << t.elem_bytes << " rows " << t.rows << " cols " << t.cols << " channels " << t.channels
        << " strides " << t.row_stride << "/" << t.col_stride << " native " << t.native << " at_end " << at_end;
  }
}

TEST(ScatterTile, WritesEveryElementOfTheTileAndNothingElse) {
  std::vector<TileCase> cases;
  for (int e : {1, 2, 4}) {
    // A tile row is 256 bytes and a column takes 32 elements, which leaves room for 8, 4 or 2
    // columns.
    const int32_t max_cols = 8 / e;
    for (int32_t channels : {1, 2, 5, 16, 31, 32}) {
      for (int32_t rows : {1, 3, 8}) {
        for (int32_t cols : {1, max_cols / 2 + 1, max_cols}) {
          if (cols > max_cols) continue;
          for (bool native : {false, true}) {
            if (native && e != 2) continue;
            const int32_t packed = e * channels;
            // Packed rows, a 64-channel tensor's first half, odd padding, and
            // rows or columns walked backwards.
            const std::pair<int32_t, int32_t> strides[] = {{cols * packed, packed},
                                                           {9 * 64 * e, 64 * e},
                                                           {cols * (packed + 7) + 3, packed + 7},
                                                           {-(cols * packed + 40), packed},
                                                           {cols * packed * 2, -packed * 2}};
            // In none of these layouts do two elements share a destination byte, so the order in
            // which a form writes cannot change the result. The window starts 3 to 96 bytes past a
            // 128-byte boundary, depending on the channel count.
            for (auto [rs, cs] : strides)
              cases.push_back({e, rows, cols, channels, rs, cs, native, static_cast<uint32_t>(channels * 3 % 128)});
          }
        }
      }
    }
  }
  // Fencing the end catches reads past the last record; fencing the start catches reads before the
  // first.
  for (const auto& t : cases)
    for (bool at_end : {true, false}) check_tile(t, at_end);
}

TEST(ScatterTile, ClippedTileWritesOnlyItsRecords) {
  // A tile clipped to 3 rows and 5 columns at the top-left: the caller hands
  // in the pointer of the first record kept (row 2, column 1 of a full tile).
  std::vector<uint8_t> full(2048);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 3 + 1);
  // Byte 544. The tile row pitch stays 256 after clipping, so the kernel still steps over the
  // dropped columns.
  const uint8_t* first = full.data() + 2 * 256 + 1 * 32;
  const int32_t depth = 32, width = 5, row_stride = width * depth;
  const size_t n = 3 * static_cast<size_t>(row_stride);
  GuardedDest model(n, 0);
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 5; ++c)
      for (int32_t k = 0; k < depth; ++k) model.at(r * row_stride + c * depth + k) = first[256 * r + 32 * c + k];
  for (const auto& [name, fn] : scatter_forms(1)) {
    GuardedDest dst(n, 0);
    fn(dst.data(), first, row_stride, depth, (32u << 16) | 3u, 5u);
    EXPECT_EQ(byte_difference(dst.snapshot(), model.snapshot()), "") << name;
  }
}

TEST(ScatterTile, ZeroOrNegativeCountsWriteNothing) {
  // With zero bytes no page is made readable, so even one read of the tile faults.
  FencedBytes tile(0, true);
  for (int e : {1, 2, 4}) {
    for (auto [channels, rows, cols] : {std::tuple{0, 8, 2}, {32, 0, 2}, {32, 8, 0}, {-1, 8, 2}, {32, -3, 2}}) {
      // The mask keeps a negative row count out of the channel half: -3 becomes 0xFFFD. A channel
      // count of -1 becomes 0xFFFF in the upper half.
      const uint32_t cr = (static_cast<uint32_t>(channels) << 16) | (static_cast<uint32_t>(rows) & 0xFFFFu);
      for (const auto& [name, fn] : scatter_forms(e)) {
        // The snapshot of an empty window is its two guards back to back, so a write within 256
        // bytes either side of the pointer shows.
        GuardedDest dst(0, 5);
        const auto before = dst.snapshot();
        fn(dst.data(), tile.data(), 256, 64, cr, static_cast<uint32_t>(cols));
        EXPECT_EQ(byte_difference(dst.snapshot(), before), "") << name << " E=" << e;
      }
    }
  }
}

}  // namespace
