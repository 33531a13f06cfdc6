// AVX2 and AVX-512 (F, BW) forms of the 2x2 stride-2 8-bit max pooling
// slice kernel, the wider one chosen at run time when the CPU has it and the
// pre-shift is at most 7. Each output pixel is the byte maximum of four
// 32-byte input records (two rows, two columns, always inside one input
// block for start code 0); the AVX-512 form makes two output pixels from
// one 128-byte half row of a block pair of rows. The maxima are requantised
// in 16-bit lanes: (x - zin) << k (saturated from k = 8 on), a rounding Q15
// multiply (mulhrs), zout << s added with saturation, a rounding shift by s
// and an unsigned pack. The AVX2 form also takes every whole slice of a view
// pair at once, in the table's order, and so do the AVX2 forms of 3x3
// stride-2 max pooling (column maxima shared by overlapping windows) and of
// 2x2 decimation (the same requantisation, truncating where asked). Slices
// of fewer than 32 channels take the plain or walking forms.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <atomic>
#include <cstdint>

#include "asm/cpu_features.h"
#include "intrinsic/pooling_kernels_internal.h"
#include "intrinsic/pooling_requant16_avx2.h"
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
  // The AVX-512 form shifts without saturation: pre-shifts up to 7 only.
  if (pooling_avx512_available() && (requant_word >> 24) <= 7) {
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

namespace {

// Which neighbours of its input block an output quarter block's windows
// read: none, the next ones (right, below) or the previous ones (left,
// above; the quarter's own block is then the one after it in both
// directions).
enum class Reach { none, after, before };

// The input blocks an output quarter block reads: its own block and the
// blocks beside it, above or below it and at the corner between (null where
// no output window reaches them).
struct QuarterInput {
  const uint8_t* blk;
  const uint8_t* side;
  const uint8_t* vert;
  const uint8_t* corner;
};

// 2x2 stride-2 max pooling: output (rr, xx) of a quarter block is the byte
// maximum of input columns 2 xx, 2 xx + 1 of rows 2 rr, 2 rr + 1.
struct Max2x2Quarter {
  static constexpr Reach kReach = Reach::none;
  template <typename Codes>
  KDU_AVX2 static void pixel(const uint8_t* p, uint8_t* o, Codes const& codes) {
    const __m256i a = _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)),
                                      _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32)));
    const __m256i b = _mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + 256)),
                                      _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 288)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), codes(_mm256_max_epu8(a, b)));
  }
  template <uint32_t Cols, typename Codes>
  KDU_AVX2 static void row(QuarterInput const& in, uint32_t rr, uint32_t cols, uint8_t* o, Codes const& codes) {
    const uint32_t n = Cols != 0 ? Cols : cols;
    for (uint32_t xx = 0; xx < n; ++xx) pixel(in.blk + rr * 512 + xx * 64, o + xx * 32, codes);
  }
};

// 3x3 stride-2 max pooling: the maximum of the window's three rows per
// column, each column's taken once and shared by the two windows that
// overlap on it, then the maximum of the window's three columns. From
// start code 0 (Reach::after) the window of output (rr, xx) covers rows
// 2 rr .. 2 rr + 2 and columns 2 xx .. 2 xx + 2 of the block, row 8 and
// column 8 being row 0 of the block below and column 0 of the block to the
// right; from start code 63 (Reach::before) rows 2 rr - 1 .. 2 rr + 1 and
// columns 2 xx - 1 .. 2 xx + 1, row -1 and column -1 being row 7 of the
// block above and column 7 of the block to the left.
template <Reach R>
struct Max3x3Quarter {
  static constexpr Reach kReach = R;
  KDU_AVX2 static __m256i column(const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    return _mm256_max_epu8(_mm256_max_epu8(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)),
                                           _mm256_load_si256(reinterpret_cast<const __m256i*>(b))),
                           _mm256_load_si256(reinterpret_cast<const __m256i*>(c)));
  }
  template <uint32_t Cols, typename Codes>
  KDU_AVX2 static void row(QuarterInput const& in, uint32_t rr, uint32_t cols, uint8_t* o, Codes const& codes) {
    const uint32_t n = Cols != 0 ? Cols : cols;
    if constexpr (R == Reach::after) {
      const uint8_t* r0 = in.blk + rr * 512;
      const uint8_t* r2 = rr < 3 ? r0 + 512 : in.vert;
      __m256i left = column(r0, r0 + 256, r2);
      for (uint32_t xx = 0; xx < n; ++xx) {
        const uint32_t c = 64 * xx;
        const __m256i mid = column(r0 + c + 32, r0 + c + 288, r2 + c + 32);
        __m256i next;
        if (xx < 3) {
          next = column(r0 + c + 64, r0 + c + 320, r2 + c + 64);
        } else {
          const uint8_t* e0 = in.side + rr * 512;
          next = column(e0, e0 + 256, rr < 3 ? e0 + 512 : in.corner);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(o + 32 * xx),
                           codes(_mm256_max_epu8(_mm256_max_epu8(left, mid), next)));
        left = next;
      }
    } else {
      // Rows 2 rr - 1 (of the block above for rr 0), 2 rr, 2 rr + 1.
      const uint8_t* r1 = in.blk + rr * 512;
      const uint8_t* r0 = rr > 0 ? r1 - 256 : in.vert + 7 * 256;
      const uint8_t* l1 = in.side + rr * 512 + 7 * 32;
      const uint8_t* l0 = rr > 0 ? l1 - 256 : in.corner + 7 * 256 + 7 * 32;
      __m256i left = column(l0, l1, l1 + 256);
      for (uint32_t xx = 0; xx < n; ++xx) {
        const uint32_t c = 64 * xx;
        const __m256i mid = column(r0 + c, r1 + c, r1 + c + 256);
        const __m256i next = column(r0 + c + 32, r1 + c + 32, r1 + c + 288);
        _mm256_store_si256(reinterpret_cast<__m256i*>(o + 32 * xx),
                           codes(_mm256_max_epu8(_mm256_max_epu8(left, mid), next)));
        left = next;
      }
    }
  }
};

// 2x2 decimation: output (rr, xx) of a quarter block is input pixel
// (2 rr, 2 xx).
struct Decimate2x2Quarter {
  static constexpr Reach kReach = Reach::none;
  template <uint32_t Cols, typename Codes>
  KDU_AVX2 static void row(QuarterInput const& in, uint32_t rr, uint32_t cols, uint8_t* o, Codes const& codes) {
    const uint32_t n = Cols != 0 ? Cols : cols;
    for (uint32_t xx = 0; xx < n; ++xx)
      _mm256_store_si256(reinterpret_cast<__m256i*>(o + 32 * xx),
                         codes(_mm256_load_si256(reinterpret_cast<const __m256i*>(in.blk + rr * 512 + xx * 64))));
  }
};

// Block by block, the slices of one block position one after another (the
// table's order): input block (by, bx) makes the output quarter block of
// rows 4 by .. 4 by + 3 and columns 4 bx .. 4 bx + 3. The block after next
// in this order is fetched a row pair (eight lines) per output row while
// this one is read; whole quarter blocks take an unrolled loop.
template <typename Quarter, typename Codes>
KDU_AVX2 void quarter_blocks(const CroutonView* out, const CroutonView* in, uint32_t slices, Codes const& codes) {
  uint8_t* const* it = kdu::kernels::view_table(*in);
  uint8_t* const* ot = kdu::kernels::view_table(*out);
  const uint32_t W = out->width, H = out->height, sh = in->stride_h, sw = in->stride_w;
  const uint32_t bw = (W + 3) / 4, bh = (H + 3) / 4;
  uint32_t ay = 0, ax = 0, ad = 0;  // the block two ahead
  auto advance = [&] {
    if (++ad < slices) return;
    ad = 0;
    if (++ax == bw) ax = 0, ++ay;
  };
  advance();
  advance();
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx)
      for (uint32_t d = 0; d < slices; ++d) {
        // Reach::before: the quarter's own block is the one after it.
        const uint32_t lead = Quarter::kReach == Reach::before ? sh + sw : 0;
        const uint32_t at = by * sh + bx * sw + d + lead;
        QuarterInput q{it[at], nullptr, nullptr, nullptr};
        const char* next = reinterpret_cast<const char*>(ay < bh ? it[ay * sh + ax * sw + ad + lead] : q.blk);
        advance();
        uint8_t* o = ot[(by / 2) * out->stride_h + (bx / 2) * out->stride_w + d] + (by % 2) * 1024 + (bx % 2) * 128;
        const uint32_t rows = H - 4 * by < 4 ? H - 4 * by : 4, cols = W - 4 * bx < 4 ? W - 4 * bx : 4;
        if constexpr (Quarter::kReach == Reach::after) {
          // Only windows of a whole quarter's last row or column reach the
          // next block, and the valid size of the output puts it inside the
          // input.
          if (cols == 4) q.side = it[at + sw];
          if (rows == 4) q.vert = it[at + sh];
          if (rows == 4 && cols == 4) q.corner = it[at + sh + sw];
        } else if constexpr (Quarter::kReach == Reach::before) {
          // Every first row and column of a quarter reads the previous block.
          q.side = it[at - sw];
          q.vert = it[at - sh];
          q.corner = it[at - sh - sw];
        }
        for (uint32_t rr = 0; rr < rows; ++rr) {
          for (uint32_t line = 0; line < 8; ++line) _mm_prefetch(next + rr * 512 + line * 64, _MM_HINT_T0);
          if (cols == 4) {
            Quarter::template row<4>(q, rr, 4, o + rr * 256, codes);
          } else {
            Quarter::template row<0>(q, rr, cols, o + rr * 256, codes);
          }
        }
      }
}

// The first `slices` slices of a view pair, every one of 32 channels.
KDU_AVX2 void max2x2_slices_avx2(const CroutonView* out, const CroutonView* in, uint32_t slices,
                                 uint32_t zero_word, uint32_t requant_word) {
  with_codes(zero_word, requant_word, false, false,
             [&](auto const& codes) KDU_AVX2 { quarter_blocks<Max2x2Quarter>(out, in, slices, codes); });
}

}  // namespace

KDU_AVX2 void maxpoolb3x3_slices_avx2(const CroutonView* out, const CroutonView* in, uint32_t slices,
                                      uint32_t start_code, uint32_t zero_word, uint32_t requant_word) {
  with_codes(zero_word, requant_word, false, false, [&](auto const& codes) KDU_AVX2 {
    if (start_code == 63) {
      quarter_blocks<Max3x3Quarter<Reach::before>>(out, in, slices, codes);
    } else {
      quarter_blocks<Max3x3Quarter<Reach::after>>(out, in, slices, codes);
    }
  });
}

KDU_AVX2 void decimate2x2_slices_avx2(const CroutonView* out, const CroutonView* in, uint32_t slices, bool copy,
                                      uint32_t zero_word, uint32_t requant_word, bool truncate) {
  with_codes(zero_word, requant_word, copy, truncate,
             [&](auto const& codes) KDU_AVX2 { quarter_blocks<Decimate2x2Quarter>(out, in, slices, codes); });
}

KDU_AVX2 void maxpoolb2x2_slice_avx2(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                                     uint32_t requant_word) {
  if (out->depth < 32) {
    kdu::kernels::maxpoolb2x2_slice_plain(out, in, zero_word, requant_word);
    return;
  }
  max2x2_slices_avx2(out, in, 1, zero_word, requant_word);
}

void maxpoolb2x2_slices_fast(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                             uint32_t requant_word) {
  const uint32_t whole = out->depth / 32;
  if (pooling_avx512_available() && (requant_word >> 24) <= 7) {
    for (uint32_t s = 0; s < whole; ++s) {
      CroutonView o = slice_view(*out, s), i = slice_view(*in, s);
      o.depth = i.depth = 32;
      maxpoolb2x2_slice_avx512(&o, &i, zero_word, requant_word);
    }
  } else if (whole > 0) {
    max2x2_slices_avx2(out, in, whole, zero_word, requant_word);
  }
  if (out->depth % 32 != 0) {
    CroutonView o = slice_view(*out, whole), i = slice_view(*in, whole);
    o.depth = i.depth = out->depth % 32;
    kdu::kernels::maxpoolb2x2_slice_plain(&o, &i, zero_word, requant_word);
  }
}

}  // namespace kdu::poolk
