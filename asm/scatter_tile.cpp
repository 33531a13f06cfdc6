// Tile scatters: store the records of a tile buffer (8 rows of 256 bytes,
// each row a run of 32-channel column records) into a flat tensor.
#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/avx512_primitives.h"
#include "asm/movement_internal.h"
#include "kernels/data_movement.h"

namespace kdu::movement {

namespace {
// Copies the channel values of each tile column to a destination addressed by byte strides, row by
// row and column by column. The exported functions at the end pick a form by CPU feature, and the
// plain loops define the result the vector forms must reproduce. In the AVX2 forms, 8-bit, 32-bit
// and non-native 16-bit tiles share scatter_records, which differs only by element size. Native
// 16-bit tiles interleave two columns per 128 bytes, so they are first dealt apart by
// deal_halfwords. The AVX-512 form handles one 8-bit shape and hands the rest to AVX2.
constexpr int32_t kTileRowBytes = 256;

// The count is the low 16 bits, sign-extended, so 0xFFFF becomes -1 and the column loops store
// nothing.
int32_t u16_cols(uint32_t cols_flags) { return static_cast<int16_t>(cols_flags & 0xFFFFu); }
// Bit 16 sits just above the column count: 0x10004 means four columns in the native layout.
bool u16_native(uint32_t cols_flags) { return (cols_flags & 0x10000u) != 0; }
}  // namespace

// ---- plain forms ---------------------------------------------------------------

void plain::scatter_tile_u8(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                            uint32_t channels_rows, uint32_t cols) {
  const int32_t rows = tile_rows(channels_rows);
  const int32_t channels = tile_channels(channels_rows);
  // All 32 bits are the count here, with no flag bit as in the 16-bit form. A value with the top
  // bit set turns negative and stores nothing.
  const auto ncols = static_cast<int32_t>(cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < ncols; ++c)
      for (int32_t k = 0; k < channels; ++k)
        dst[r * row_stride + c * col_stride + k] = tile[r * kTileRowBytes + c * 32 + k];
}

// Reads one of two tile layouts, chosen by the flag in cols_flags. The destination is laid out the
// same way for both, and both strides count bytes, not halfwords.
void plain::scatter_tile_u16(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                             uint32_t channels_rows, uint32_t cols_flags) {
  const int32_t rows = tile_rows(channels_rows);
  const int32_t channels = tile_channels(channels_rows);
  const int32_t ncols = u16_cols(cols_flags);
  const bool native = u16_native(cols_flags);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < ncols; ++c) {
      for (int32_t k = 0; k < channels; ++k) {
        // Native tiles hold columns in pairs: each 128-byte block alternates a halfword of the
        // even column with one of the odd column. Column 3, channel 5 is at 128 + 20 + 2 = 150
        // within its row. In the other layout each column has its own 64 bytes, so the same
        // element is at 192 + 10 = 202.
        const int32_t from = native ? r * kTileRowBytes + 128 * (c / 2) + 4 * k + 2 * (c % 2)
                                    : r * kTileRowBytes + 64 * c + 2 * k;
        // A two-byte memcpy needs no alignment of either pointer, so odd strides and bases work.
        std::memcpy(dst + r * row_stride + c * col_stride + 2 * k, tile + from, 2);
      }
    }
  }
}

// Same walk as the 8-bit form with 128-byte records of 32 words. Only the channel offset is scaled
// by 4; row_stride and col_stride stay in bytes.
void plain::scatter_tile_u32(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                             uint32_t channels_rows, uint32_t cols) {
  const int32_t rows = tile_rows(channels_rows);
  const int32_t channels = tile_channels(channels_rows);
  const auto ncols = static_cast<int32_t>(cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < ncols; ++c)
      for (int32_t k = 0; k < channels; ++k)
        std::memcpy(dst + r * row_stride + c * col_stride + 4 * k, tile + r * kTileRowBytes + 128 * c + 4 * k, 4);
}

// ---- AVX2 forms ------------------------------------------------------------------

namespace {
// Records of rec_bytes-byte slots (32 channels of E bytes), channels * E bytes
// of each stored. When the records are whole and the destination columns are
// as far apart as the records, a tile row is one contiguous run; whole records
// elsewhere move as whole vectors.
template <int32_t kRecordBytes>
KDU_AVX2_INLINE void scatter_whole_records(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                                           int32_t rows, int32_t ncols) {
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* d = dst;
    const uint8_t* t = tile;
    for (int32_t c = 0; c < ncols; ++c) {
      // The record size is a compile-time constant, so this takes exactly one, two or four vectors
      // for 32, 64 or 128 bytes. It must be a multiple of 32, or the last vector would run past
      // the record.
      for (int32_t v = 0; v < kRecordBytes; v += 32) avx2_detail::store32(d + v, avx2_detail::load32(t + v));
      d += col_stride;
      t += kRecordBytes;
    }
    dst += row_stride;
    tile += kTileRowBytes;
  }
}

// Shared body of the AVX2 forms for tiles whose columns are separate records. elem_bytes is 1, 2
// or 4 from the callers here. Bytes between the stored channels and the next destination column
// are not part of any copy.
KDU_AVX2_INLINE void scatter_records(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                                     int32_t rows, int32_t ncols, int32_t channels, int32_t elem_bytes) {
  // The counts are cast to unsigned lengths below, where a negative one would become a huge copy,
  // so they are ruled out first.
  if (rows <= 0 || ncols <= 0 || channels <= 0) return;
  const int32_t rec_bytes = 32 * elem_bytes;
  if (channels == 32) {
    if (col_stride == rec_bytes) {
      // The columns touch on both sides, so one copy covers the row: 8 columns of 32-byte records
      // give a single run of 256 bytes, and 2 columns of 128-byte records give the same.
      const auto run = static_cast<uint32_t>(ncols * rec_bytes);
      for (int32_t r = 0; r < rows; ++r) {
        avx2_detail::copy_bytes(dst, tile, run);
        dst += row_stride;
        tile += kTileRowBytes;
      }
    } else if (elem_bytes == 1) {
      scatter_whole_records<32>(dst, tile, row_stride, col_stride, rows, ncols);
    } else if (elem_bytes == 2) {
      scatter_whole_records<64>(dst, tile, row_stride, col_stride, rows, ncols);
    } else {
      // Only the 4-byte element size is left here, hence 128-byte records.
      scatter_whole_records<128>(dst, tile, row_stride, col_stride, rows, ncols);
    }
    return;
  }
  // Partial records store just the leading channels: 20 channels of 2 bytes copy 40 bytes, while
  // the tile pointer still advances by the full 64.
  const auto bytes = static_cast<uint32_t>(channels * elem_bytes);
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* d = dst;
    const uint8_t* t = tile;
    for (int32_t c = 0; c < ncols; ++c) {
      avx2_detail::copy_bytes(d, t, bytes);
      d += col_stride;
      t += rec_bytes;
    }
    dst += row_stride;
    tile += kTileRowBytes;
  }
}

// Splits 128 bytes of halfword pairs into the even halfwords (64 bytes) and
// the odd halfwords (64 bytes).
KDU_AVX2_INLINE void deal_halfwords(const uint8_t* in, uint8_t* even, uint8_t* odd) {
  // Within each 128-bit lane this gathers halfwords 0, 2, 4, 6 into the low eight bytes and 1, 3,
  // 5, 7 into the high eight. The byte shuffle cannot cross lanes, which is why a permute has to
  // follow.
  const __m256i ctl = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                       0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  __m256i q[4];
  for (int i = 0; i < 4; ++i) {
    // Per 128-bit lane: even halfwords low, odd high; then lanes regrouped so
    // that the low half holds all eight even halfwords.
    const __m256i x = _mm256_shuffle_epi8(avx2_detail::load32(in + 32 * i), ctl);
    q[i] = _mm256_permute4x64_epi64(x, _MM_SHUFFLE(3, 1, 2, 0));
  }
  // Each q now has its even halfwords in the low 128 bits and its odd ones in the high 128 bits.
  // Selector 0x20 joins two low halves and 0x31 two high halves, keeping the channels in order.
  avx2_detail::store32(even, _mm256_permute2x128_si256(q[0], q[1], 0x20));
  avx2_detail::store32(even + 32, _mm256_permute2x128_si256(q[2], q[3], 0x20));
  avx2_detail::store32(odd, _mm256_permute2x128_si256(q[0], q[1], 0x31));
  avx2_detail::store32(odd + 32, _mm256_permute2x128_si256(q[2], q[3], 0x31));
}
}  // namespace

KDU_AVX2 void avx2::scatter_tile_u8(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                                    uint32_t channels_rows, uint32_t cols) {
  scatter_records(dst, tile, row_stride, col_stride, tile_rows(channels_rows), static_cast<int32_t>(cols),
                  tile_channels(channels_rows), 1);
}

// Non-native tiles are ordinary 64-byte records and go to scatter_records. Native tiles are taken
// two columns at a time: each 128-byte block is split into the even and the odd column, then the
// wanted channels of each are copied out.
KDU_AVX2 void avx2::scatter_tile_u16(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                                     uint32_t channels_rows, uint32_t cols_flags) {
  const int32_t rows = tile_rows(channels_rows);
  const int32_t channels = tile_channels(channels_rows);
  const int32_t ncols = u16_cols(cols_flags);
  if (!u16_native(cols_flags)) {
    scatter_records(dst, tile, row_stride, col_stride, rows, ncols, channels, 2);
    return;
  }
  if (rows <= 0 || ncols <= 0 || channels <= 0) return;
  // The even and odd buffers hold 32 halfwords each, so a larger channel count would read past
  // them; the plain loop has no such limit.
  if (channels > 32) {
    plain::scatter_tile_u16(dst, tile, row_stride, col_stride, channels_rows, cols_flags);
    return;
  }
  const auto bytes = static_cast<uint32_t>(2 * channels);
  alignas(32) uint8_t even[64];
  alignas(32) uint8_t odd[64];
  alignas(32) uint8_t half[128];
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* t = tile + r * kTileRowBytes;
    uint8_t* d = dst + r * row_stride;
    for (int32_t c = 0; c < ncols; c += 2) {
      // With an odd column count the last block has only its even column to store. For ncols 3, c
      // = 2 is unpaired and the odd half is dropped.
      const bool pair = c + 1 < ncols;
      const uint8_t* in = t + 64 * c;
      if (!pair || channels < 32) {
        // Read only the halfwords of the columns written: the span of the
        // interleaved elements, copied into a zeroed half row.
        std::memset(half, 0, sizeof half);
        // The last halfword needed lies at 4 * (channels - 1), plus 2 for the odd column. Three
        // channels therefore span 12 bytes for a pair and 10 for a single column, whose last
        // element ends two bytes earlier.
        avx2_detail::copy_bytes(half, in, static_cast<uint32_t>(pair ? 4 * channels : 4 * channels - 2));
        in = half;
      }
      deal_halfwords(in, even, odd);
      // The even column goes out before the odd one, matching the column order of the plain form.
      avx2_detail::copy_bytes(d + c * col_stride, even, bytes);
      if (pair) avx2_detail::copy_bytes(d + (c + 1) * col_stride, odd, bytes);
    }
  }
}

KDU_AVX2 void avx2::scatter_tile_u32(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                                     uint32_t channels_rows, uint32_t cols) {
  scatter_records(dst, tile, row_stride, col_stride, tile_rows(channels_rows), static_cast<int32_t>(cols),
                  tile_channels(channels_rows), 4);
}

// ---- AVX-512 form ---------------------------------------------------------------

// Whole 32-byte records to columns apart, straight stores row by row. (Asking
// for the next rows' lines ahead with intent to write measured slower here:
// 0.53 against 1.0 times memcpy on a cache-resident 64-channel tensor, and no
// gain on one past the caches.) Other shapes take the AVX2 form.
KDU_AVX512 void avx512::scatter_tile_u8(uint8_t* dst, const uint8_t* tile, int32_t row_stride, int32_t col_stride,
                                        uint32_t channels_rows, uint32_t cols) {
  const int32_t rows = tile_rows(channels_rows);
  const auto ncols = static_cast<int32_t>(cols);
  // A column stride of 32 makes each row one run, which the AVX2 form copies in a single call.
  // Eight records of 32 bytes fill a 256-byte tile row, so larger counts are left to the AVX2 form
  // as well.
  if (tile_channels(channels_rows) != 32 || col_stride == 32 || ncols > 8) {
    avx2::scatter_tile_u8(dst, tile, row_stride, col_stride, channels_rows, cols);
    return;
  }
  // No check for empty shapes is needed: zero or negative counts simply skip the loops, and no
  // count is cast to unsigned here.
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* d = dst + r * row_stride;
    const uint8_t* t = tile + r * kTileRowBytes;
    for (int32_t c = 0; c < ncols; ++c) avx2_detail::store32(d + c * col_stride, avx2_detail::load32(t + 32 * c));
  }
}

}  // namespace kdu::movement

// ---- exported kernels ----------------------------------------------------------------

using namespace kdu::movement;

extern "C" KDU_EXPORT void scatter_tile_u8(void* dst, const void* tile, int32_t row_stride, int32_t col_stride,
                                           uint32_t channels_rows, uint32_t cols) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* t = static_cast<const uint8_t*>(tile);
  // AVX-512 is tested first because such CPUs also report AVX2, which would otherwise be chosen
  // every time.
  if (cpu_has_avx512()) {
    avx512::scatter_tile_u8(d, t, row_stride, col_stride, channels_rows, cols);
  } else if (cpu_has_avx2()) {
    avx2::scatter_tile_u8(d, t, row_stride, col_stride, channels_rows, cols);
  } else {
    plain::scatter_tile_u8(d, t, row_stride, col_stride, channels_rows, cols);
  }
}

extern "C" KDU_EXPORT void scatter_tile_u16(void* dst, const void* tile, int32_t row_stride, int32_t col_stride,
                                            uint32_t channels_rows, uint32_t cols_flags) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* t = static_cast<const uint8_t*>(tile);
  // There is no AVX-512 form for halfwords, so the choice is between AVX2 and the plain loop.
  if (cpu_has_avx2()) {
    avx2::scatter_tile_u16(d, t, row_stride, col_stride, channels_rows, cols_flags);
  } else {
    plain::scatter_tile_u16(d, t, row_stride, col_stride, channels_rows, cols_flags);
  }
}

extern "C" KDU_EXPORT void scatter_tile_u32(void* dst, const void* tile, int32_t row_stride, int32_t col_stride,
                                            uint32_t channels_rows, uint32_t cols) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* t = static_cast<const uint8_t*>(tile);
  // As for halfwords, only two forms exist for words.
  if (cpu_has_avx2()) {
    avx2::scatter_tile_u32(d, t, row_stride, col_stride, channels_rows, cols);
  } else {
    plain::scatter_tile_u32(d, t, row_stride, col_stride, channels_rows, cols);
  }
}
