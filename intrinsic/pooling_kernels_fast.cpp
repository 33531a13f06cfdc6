// AVX2 and AVX-512 (F, BW) forms of the 2x2 stride-2 8-bit max pooling
// slice kernel, the wider one chosen at run time when the CPU has it. Each
// output pixel is the byte maximum of four 32-byte input records (two rows,
// two columns, always inside one input block for start code 0); the
// AVX-512 form makes two output pixels from one 128-byte half row of a block
// pair of rows. The maxima are requantised in
// 16-bit lanes: (x - zin) << k, a rounding Q15 multiply (mulhrs), zout << s
// added with saturation, a rounding shift by s and an unsigned pack. Slices
// of fewer than 32 channels take the plain form.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <atomic>
#include <cstdint>

#include "asm/cpu_features.h"
#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"

#define KDU_AVX2 __attribute__((target("avx2")))
#define KDU_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

namespace kdu::poolk {

bool pooling_avx2_available() { return kdu::movement::cpu_has_avx2(); }
bool pooling_avx512_available() { return kdu::movement::cpu_has_avx512(); }
namespace {
std::atomic<bool> g_plain_only{false};
}  // namespace
bool pooling_fast_available() { return pooling_avx2_available() && !g_plain_only.load(std::memory_order_relaxed); }
void use_plain_pooling_kernels(bool plain) { g_plain_only.store(plain, std::memory_order_relaxed); }

void maxpoolb2x2_slice_fast(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                            uint32_t requant_word) {
  if (pooling_avx512_available()) {
    maxpoolb2x2_slice_avx512(out, in, zero_word, requant_word);
  } else {
    maxpoolb2x2_slice_avx2(out, in, zero_word, requant_word);
  }
}

KDU_AVX512 void maxpoolb2x2_slice_avx512(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                         uint32_t requant_word) {
  if (out->depth < 32) {
    kdu::kernels::maxpoolb2x2_slice_plain(out, in, zero_word, requant_word);
    return;
  }
  uint8_t* const* it = kdu::kernels::view_table(*in);
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  const uint32_t k = requant_word >> 24, s = (requant_word >> 16) & 0xFFu;
  const __m512i zin = _mm512_set1_epi16(int16_t(zero_word & 0xFFu));
  const __m512i mult = _mm512_set1_epi16(int16_t(requant_word & 0xFFFFu));
  const __m512i zs = _mm512_set1_epi16(int16_t(uint16_t(((zero_word >> 16) << s) & 0xFFFFu)));
  const __m512i rnd = _mm512_set1_epi16(int16_t(s == 0 ? 0 : (1 << (s - 1))));
  const __m128i kc = _mm_cvtsi32_si128(int(k)), sc = _mm_cvtsi32_si128(int(s));
  const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
  auto requant = [&](__m256i half) KDU_AVX512 {
    __m512i t = _mm512_sub_epi16(_mm512_cvtepu8_epi16(half), zin);
    t = _mm512_sll_epi16(t, kc);
    __m512i p = _mm512_adds_epi16(_mm512_mulhrs_epi16(t, mult), zs);
    return _mm512_sra_epi16(_mm512_adds_epi16(p, rnd), sc);
  };
  auto pair = [&](const uint8_t* p) KDU_AVX512 {
    const __m512i a = _mm512_max_epu8(_mm512_load_si512(p), _mm512_load_si512(p + 256));            // pixels 0, 1
    const __m512i b = _mm512_max_epu8(_mm512_load_si512(p + 64), _mm512_load_si512(p + 320));       // pixels 2, 3
    const __m512i even = _mm512_shuffle_i64x2(a, b, 0x44), odd = _mm512_shuffle_i64x2(a, b, 0xEE);
    const __m512i m = _mm512_max_epu8(even, odd);                                                     // outputs 0, 1
    const __m512i lo = requant(_mm512_castsi512_si256(m)), hi = requant(_mm512_extracti64x4_epi64(m, 1));
    return _mm512_permutexvar_epi64(order, _mm512_packus_epi16(lo, hi));
  };
  auto single = [&](const uint8_t* p, uint8_t* o) KDU_AVX512 {
    const __m256i m = _mm256_max_epu8(
        _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32))),
        _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + 256)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 288))));
    const __m512i q = requant(m);
    const __m256i packed =
        _mm512_cvtepi16_epi8(_mm512_max_epi16(_mm512_min_epi16(q, _mm512_set1_epi16(255)), _mm512_setzero_si512()));
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), packed);
  };
  // Block by block: input block (by, bx) makes the output quarter block of
  // rows 4 by .. 4 by + 3 and columns 4 bx .. 4 bx + 3, read in order.
  const uint32_t W = out->width, H = out->height;
  for (uint32_t by = 0; 4 * by < H; ++by)
    for (uint32_t bx = 0; 4 * bx < W; ++bx) {
      const uint8_t* p = it[by * in->stride_h + bx * in->stride_w];
      uint8_t* q = ot[(by / 2) * out->stride_h + (bx / 2) * out->stride_w] + (by % 2) * 1024 + (bx % 2) * 128;
      for (uint32_t rr = 0; rr < 4 && 4 * by + rr < H; ++rr)
        for (uint32_t xx = 0; xx < 4; xx += 2) {
          const uint32_t x = 4 * bx + xx;
          if (x + 2 <= W) {
            _mm512_store_si512(q + rr * 256 + xx * 32, pair(p + rr * 512 + xx * 64));
          } else if (x < W) {
            single(p + rr * 512 + xx * 64, q + rr * 256 + xx * 32);
          }
        }
    }
}

KDU_AVX2 void maxpoolb2x2_slice_avx2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word) {
  if (out->depth < 32) {
    kdu::kernels::maxpoolb2x2_slice_plain(out, in, zero_word, requant_word);
    return;
  }
  uint8_t* const* it = kdu::kernels::view_table(*in);
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  const uint32_t k = requant_word >> 24, s = (requant_word >> 16) & 0xFFu;
  const __m256i zin = _mm256_set1_epi16(int16_t(zero_word & 0xFFu));
  const __m256i mult = _mm256_set1_epi16(int16_t(requant_word & 0xFFFFu));
  const __m256i zs = _mm256_set1_epi16(int16_t(uint16_t(((zero_word >> 16) << s) & 0xFFFFu)));
  const __m256i rnd = _mm256_set1_epi16(int16_t(s == 0 ? 0 : (1 << (s - 1))));
  const __m128i kc = _mm_cvtsi32_si128(int(k)), sc = _mm_cvtsi32_si128(int(s));
  // 16 maxima widened in lane order (unpacked with zeros: bytes 0-7 and
  // 16-23, or 8-15 and 24-31), which the unsigned pack restores.
  auto requant = [&](__m256i wide) KDU_AVX2 {
    __m256i t = _mm256_sub_epi16(wide, zin);
    t = _mm256_sll_epi16(t, kc);
    __m256i p = _mm256_mulhrs_epi16(t, mult);
    p = _mm256_adds_epi16(p, zs);
    return _mm256_sra_epi16(_mm256_adds_epi16(p, rnd), sc);
  };
  // Block by block, as the AVX-512 form; the block after next in this
  // order is fetched while this one is read, two lines per output pixel.
  const uint32_t W = out->width, H = out->height;
  const uint32_t bw = (W + 3) / 4, bh = (H + 3) / 4;
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint8_t* blk = it[by * in->stride_h + bx * in->stride_w];
      const uint32_t ahead = by * bw + bx + 2;
      const char* next = reinterpret_cast<const char*>(blk);
      if (ahead < bw * bh) next = reinterpret_cast<const char*>(it[(ahead / bw) * in->stride_h + (ahead % bw) * in->stride_w]);
      uint8_t* q = ot[(by / 2) * out->stride_h + (bx / 2) * out->stride_w] + (by % 2) * 1024 + (bx % 2) * 128;
      for (uint32_t rr = 0; rr < 4 && 4 * by + rr < H; ++rr)
        for (uint32_t xx = 0; xx < 4 && 4 * bx + xx < W; ++xx) {
          _mm_prefetch(next + rr * 512 + xx * 128, _MM_HINT_T0);
          _mm_prefetch(next + rr * 512 + xx * 128 + 64, _MM_HINT_T0);
          const uint8_t* p = blk + rr * 512 + xx * 64;
          const __m256i a = _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)),
                                            _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32)));
          const __m256i b = _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + 256)),
                                            _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 288)));
          const __m256i m = _mm256_max_epu8(a, b);
          const __m256i lo = requant(_mm256_unpacklo_epi8(m, _mm256_setzero_si256()));
          const __m256i hi = requant(_mm256_unpackhi_epi8(m, _mm256_setzero_si256()));
          const __m256i packed = _mm256_packus_epi16(lo, hi);
          _mm256_store_si256(reinterpret_cast<__m256i*>(q + rr * 256 + xx * 32), packed);
        }
    }
}

}  // namespace kdu::poolk
