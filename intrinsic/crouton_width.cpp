// Crouton width converters and the partial store of a vector pair. The
// converters have a plain form (the reference) and an AVX-512 form, chosen
// once at run time.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "kernels/crouton_width.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "asm/movement_internal.h"
#include "intrinsic/crouton_width_internal.h"

namespace {

inline uint8_t* block(const CroutonView& v, uint32_t hb, uint32_t wb, uint32_t db) {
  return kdu::kernels::view_table(v)[hb * v.stride_h + wb * v.stride_w + db];
}

inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Halfword of pixel p (0..3) of a 16-bit block row, channel k.
inline uint32_t h_index(uint32_t row, uint32_t p, uint32_t k) { return row * 128 + (p >> 1) * 64 + k * 2 + (p & 1); }

// Walks every (8-bit half row, 16-bit row) pair the views name.
template <typename Fn>
void for_each_half_row(const CroutonView& v8, const CroutonView& v16, const CroutonView& dims, Fn fn) {
  const uint32_t nd = ceil_div(dims.depth, 32), nh = ceil_div(dims.height, 8), nj = ceil_div(dims.width, 4);
  for (uint32_t db = 0; db < nd; ++db)
    for (uint32_t hb = 0; hb < nh; ++hb)
      for (uint32_t j = 0; j < nj; ++j) {
        uint8_t* b8 = block(v8, hb, j / 2, db) + (j & 1) * 128;
        auto* b16 = reinterpret_cast<uint16_t*>(block(v16, hb, j, db));
        for (uint32_t r = 0; r < 8; ++r) fn(b8 + r * 256, b16, r);
      }
}

template <typename Narrow>
void u16_to_u8(const CroutonView* out, const CroutonView* in, Narrow narrow) {
  for_each_half_row(*out, *in, *out, [&](uint8_t* row8, const uint16_t* b16, uint32_t r) {
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t k = 0; k < 32; ++k) row8[p * 32 + k] = narrow(b16[h_index(r, p, k)]);
  });
}

template <typename Widen>
void u8_to_u16(const CroutonView* out, const CroutonView* in, Widen widen) {
  for_each_half_row(*in, *out, *out, [&](const uint8_t* row8, uint16_t* b16, uint32_t r) {
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t k = 0; k < 32; ++k) b16[h_index(r, p, k)] = widen(row8[p * 32 + k]);
  });
}

// ---- AVX-512 form ----------------------------------------------------------------
//
// A 16-bit block row is two 128-byte halves (pixels 0 and 1, then 2 and 3),
// each two 64-byte vectors of channels 0-15 and 16-31 with the pixels'
// halfwords interleaved; the matching 8-bit half row is two 64-byte vectors
// (pixel 0 then 1 of channels 0-31, then pixels 2 and 3). Within each 16-byte
// lane a byte shuffle separates (or interleaves) the pixels of four channels,
// and one dword permute across the vector places the lanes.

#define KDU_WIDTH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KDU_WIDTH_AVX512_INLINE static inline __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline))

// Narrowed halfwords (each at most 255) of one 128-byte 16-bit half into the
// 64 bytes of its two pixels.
KDU_WIDTH_AVX512_INLINE void store_pixel_pair(uint8_t* out8, __m512i lo, __m512i hi, __m512i ctl, __m512i idx) {
  const __m512i a = _mm512_shuffle_epi8(lo, ctl);
  const __m512i b = _mm512_shuffle_epi8(hi, ctl);
  _mm512_storeu_si512(out8, _mm512_permutex2var_epi32(a, idx, b));
}

template <bool kBy256>
KDU_WIDTH_AVX512_INLINE __m512i narrow16(__m512i v) {
  if constexpr (kBy256) {
    // Saturating add: (65535 + 128) >> 8 would be 256, which saturates to 255 anyway.
    return _mm512_srli_epi16(_mm512_adds_epu16(v, _mm512_set1_epi16(128)), 8);
  } else {
    return _mm512_min_epu16(v, _mm512_set1_epi16(255));
  }
}

template <bool kBy256>
KDU_WIDTH_AVX512 void u16_to_u8_avx512(const CroutonView& v8, const CroutonView& v16) {
  // Per lane: the low bytes of pixel 0's four halfwords, then pixel 1's.
  const __m512i ctl = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, -128, -128, -128, -128, -128,
                                                           -128, -128, -128));
  const __m512i idx = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
  const uint32_t nd = ceil_div(v8.depth, 32), nh = ceil_div(v8.height, 8), nj = ceil_div(v8.width, 4);
  for (uint32_t db = 0; db < nd; ++db)
    for (uint32_t hb = 0; hb < nh; ++hb)
      for (uint32_t j = 0; j < nj; ++j) {
        uint8_t* b8 = block(v8, hb, j / 2, db) + (j & 1) * 128;
        const uint8_t* b16 = block(v16, hb, j, db);
        for (uint32_t r = 0; r < 8; ++r) {
          const uint8_t* in = b16 + 256 * r;
          uint8_t* out = b8 + 256 * r;
          store_pixel_pair(out, narrow16<kBy256>(_mm512_loadu_si512(in)),
                           narrow16<kBy256>(_mm512_loadu_si512(in + 64)), ctl, idx);
          store_pixel_pair(out + 64, narrow16<kBy256>(_mm512_loadu_si512(in + 128)),
                           narrow16<kBy256>(_mm512_loadu_si512(in + 192)), ctl, idx);
        }
      }
}

// The 64 bytes of two pixels into the 128-byte 16-bit half: channels 0-15,
// then 16-31.
KDU_WIDTH_AVX512_INLINE void store_interleaved(uint8_t* out16, __m512i px, __m512i ctl, __m512i idx_lo,
                                               __m512i idx_hi) {
  _mm512_storeu_si512(out16, _mm512_shuffle_epi8(_mm512_permutexvar_epi32(idx_lo, px), ctl));
  _mm512_storeu_si512(out16 + 64, _mm512_shuffle_epi8(_mm512_permutexvar_epi32(idx_hi, px), ctl));
}

template <bool kBy256>
KDU_WIDTH_AVX512 void u8_to_u16_avx512(const CroutonView& v16, const CroutonView& v8) {
  // Per lane: pixel 0's four channels in dword 0, pixel 1's in dword 1; each
  // byte becomes the low (or high) byte of its halfword.
  const __m512i ctl = kBy256 ? _mm512_broadcast_i32x4(_mm_setr_epi8(-128, 0, -128, 4, -128, 1, -128, 5, -128, 2, -128,
                                                                    6, -128, 3, -128, 7))
                             : _mm512_broadcast_i32x4(_mm_setr_epi8(0, -128, 4, -128, 1, -128, 5, -128, 2, -128, 6,
                                                                    -128, 3, -128, 7, -128));
  const __m512i idx_lo = _mm512_setr_epi32(0, 8, 0, 8, 1, 9, 1, 9, 2, 10, 2, 10, 3, 11, 3, 11);
  const __m512i idx_hi = _mm512_setr_epi32(4, 12, 4, 12, 5, 13, 5, 13, 6, 14, 6, 14, 7, 15, 7, 15);
  const uint32_t nd = ceil_div(v16.depth, 32), nh = ceil_div(v16.height, 8), nj = ceil_div(v16.width, 4);
  for (uint32_t db = 0; db < nd; ++db)
    for (uint32_t hb = 0; hb < nh; ++hb)
      for (uint32_t j = 0; j < nj; ++j) {
        const uint8_t* b8 = block(v8, hb, j / 2, db) + (j & 1) * 128;
        uint8_t* b16 = block(v16, hb, j, db);
        for (uint32_t r = 0; r < 8; ++r) {
          const uint8_t* in = b8 + 256 * r;
          uint8_t* out = b16 + 256 * r;
          store_interleaved(out, _mm512_loadu_si512(in), ctl, idx_lo, idx_hi);
          store_interleaved(out + 128, _mm512_loadu_si512(in + 64), ctl, idx_lo, idx_hi);
        }
      }
}

}  // namespace

namespace kdu::width {

void plain::same_quant_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  u16_to_u8(out, in, [](uint16_t v) { return uint8_t(std::min<uint32_t>(v, 255u)); });
}
void plain::by256_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  u16_to_u8(out, in, [](uint16_t v) { return uint8_t(std::min<uint32_t>((uint32_t(v) + 128u) >> 8, 255u)); });
}
void plain::same_quant_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  u8_to_u16(out, in, [](uint8_t v) { return uint16_t(v); });
}
void plain::by256_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  u8_to_u16(out, in, [](uint8_t v) { return uint16_t(uint32_t(v) << 8); });
}

void avx512::same_quant_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  u16_to_u8_avx512<false>(*out, *in);
}
void avx512::by256_u16_to_u8(const CroutonView* out, const CroutonView* in) { u16_to_u8_avx512<true>(*out, *in); }
void avx512::same_quant_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  u8_to_u16_avx512<false>(*out, *in);
}
void avx512::by256_u8_to_u16(const CroutonView* out, const CroutonView* in) { u8_to_u16_avx512<true>(*out, *in); }

}  // namespace kdu::width

extern "C" {

void convert_same_quant_crouton_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  using namespace kdu::width;
  (kdu::movement::cpu_has_avx512() ? avx512::same_quant_u16_to_u8 : plain::same_quant_u16_to_u8)(out, in);
}
void convert_256_crouton_u16_to_u8(const CroutonView* out, const CroutonView* in) {
  using namespace kdu::width;
  (kdu::movement::cpu_has_avx512() ? avx512::by256_u16_to_u8 : plain::by256_u16_to_u8)(out, in);
}
void convert_same_quant_crouton_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  using namespace kdu::width;
  (kdu::movement::cpu_has_avx512() ? avx512::same_quant_u8_to_u16 : plain::same_quant_u8_to_u16)(out, in);
}
void convert_256_crouton_u8_to_u16(const CroutonView* out, const CroutonView* in) {
  using namespace kdu::width;
  (kdu::movement::cpu_has_avx512() ? avx512::by256_u8_to_u16 : plain::by256_u8_to_u16)(out, in);
}

void vmemu_partial_store(void* dst, uint32_t n, const void* pair) {
  std::memcpy(dst, pair, std::min<uint32_t>(n, 256u));
}

}  // extern "C"
