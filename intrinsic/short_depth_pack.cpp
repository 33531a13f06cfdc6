// Short-depth flat-to-crouton packers: the general im2col gathers (which with
// a 1 x 1 patch and stride 1 pack depths below 32), the 16-bit depth-3 packer
// and the block-row copy. The gathers and the depth-3 packer have a plain
// form (the reference) and an AVX-512 form, chosen once at run time.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#include "asm/movement_internal.h"
#include "intrinsic/short_depth_pack_internal.h"
#include "kernels/crouton_width.h"

namespace {

inline uint8_t* block(const CroutonView& v, uint32_t hb, uint32_t wb, uint32_t db) {
  return kdu::kernels::view_table(v)[hb * v.stride_h + wb * v.stride_w + db];
}

// Slot of 8-bit pixel (h, w) (32 bytes) and of 16-bit pixel (h, w): channel k
// at slot[k * 2] (halfwords; the two columns of a pair interleave).
inline uint8_t* slot_b(const CroutonView& v, uint32_t h, uint32_t w) {
  return block(v, h / 8, w / 8, 0) + (h % 8) * 256 + (w % 8) * 32;
}
inline uint16_t* slot_h(const CroutonView& v, uint32_t h, uint32_t w) {
  auto* b = reinterpret_cast<uint16_t*>(block(v, h / 8, w / 4, 0));
  return b + (h % 8) * 128 + ((w % 4) >> 1) * 64 + (w & 1);
}

template <typename E, typename Slot>
void im2col(const CroutonView& out, const E* in, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph, uint32_t pw,
            uint32_t sh, uint32_t sw, Slot slot_of) {
  const uint64_t total = uint64_t(in_h) * in_w * d;
  for (uint32_t h = 0; h < out.height; ++h)
    for (uint32_t w = 0; w < out.width; ++w) {
      E vals[32] = {};
      for (uint32_t i = 0; i < ph; ++i) {
        uint32_t row = h * sh + i;
        if (in_h != 0 && row >= in_h) row = in_h - 1;
        for (uint32_t j = 0; j < pw; ++j)
          for (uint32_t c = 0; c < d; ++c) {
            const uint64_t at = (uint64_t(row) * in_w + uint64_t(w) * sw + j) * d + c;
            const uint32_t ch = (i * pw + j) * d + c;
            if (ch < 32) vals[ch] = at < total ? in[at] : E(0);
          }
      }
      slot_of(h, w, vals);
    }
}

// ---- AVX-512 form ----------------------------------------------------------------
//
// A pixel's 32 channels are one vector (32 bytes, or 32 halfwords). Patch row
// i contributes the contiguous run of pw * d input elements that starts at
// (row * in_w + w * sw) * d, to channels from i * pw * d on: one masked load
// into those lanes, through a base moved back by the channel offset (masked
// lanes are never read). Elements at or past the end of the input stay zero.

#define KDU_PACK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KDU_PACK_AVX512_INLINE static inline __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline))

// Lanes [lo, lo + n) of 32, n <= 32 - lo.
KDU_PACK_AVX512_INLINE uint32_t lane_mask(uint32_t lo, uint32_t n) {
  const uint32_t run = n >= 32 ? ~0u : (1u << n) - 1u;
  return run << lo;
}

// One patch row of pixel (h, w): `n` elements from element `at` go to the
// channels from `off` on. Rows past 32 channels or wholly past the end of the
// input add nothing (answers false). Index is 32-bit where every element
// index of the walk fits, 64-bit otherwise.
template <typename Index>
inline bool patch_run(uint32_t i, uint32_t h, uint32_t w, Index total, uint32_t in_h, uint32_t in_w, uint32_t d,
                      uint32_t len, uint32_t sh, uint32_t sw, uint32_t& off, uint32_t& n, Index& at) {
  off = i * len;
  uint32_t row = h * sh + i;
  if (in_h != 0 && row >= in_h) row = in_h - 1;
  at = (Index(row) * in_w + Index(w) * sw) * d;
  if (at >= total) return false;
  Index m = len < 32 - off ? len : 32 - off;
  if (m > total - at) m = total - at;
  n = uint32_t(m);
  return true;
}

// Patch rows that start below channel 32.
inline uint32_t patch_rows(uint32_t ph, uint32_t len) { return len == 0 ? 0 : ph < (31 + len) / len ? ph : (31 + len) / len; }

// Whether every element index an im2col walk computes fits in 32 bits.
inline bool indices_fit_32(uint32_t out_h, uint32_t out_w, uint32_t in_h, uint32_t in_w, uint32_t d, uint32_t ph,
                           uint32_t sh, uint32_t sw) {
  const uint64_t last_row = in_h == 0 ? uint64_t(out_h) * sh + ph : in_h;
  const uint64_t max_at = (last_row * in_w + uint64_t(out_w) * sw) * d + 64;
  return max_at < (uint64_t{1} << 31);
}

template <typename Index>
KDU_PACK_AVX512 void im2col_b_walk(const CroutonView& out, const uint8_t* in, uint32_t in_h, uint32_t in_w,
                                   uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  const Index total = Index(in_h) * in_w * d;
  const uintptr_t base = reinterpret_cast<uintptr_t>(in);
  const uint32_t len = pw * d, rows = patch_rows(ph, len);
  for (uint32_t h = 0; h < out.height; ++h)
    for (uint32_t w = 0; w < out.width; ++w) {
      __m256i vals = _mm256_setzero_si256();
      for (uint32_t i = 0; i < rows; ++i) {
        uint32_t off, n;
        Index at;
        if (!patch_run<Index>(i, h, w, total, in_h, in_w, d, len, sh, sw, off, n, at)) continue;
        const auto* p = reinterpret_cast<const void*>(base + uintptr_t(at) - off);
        vals = _mm256_mask_loadu_epi8(vals, lane_mask(off, n), p);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot_b(out, h, w)), vals);
    }
}

KDU_PACK_AVX512 void im2col_b_avx512(const CroutonView& out, const uint8_t* in, uint32_t in_h, uint32_t in_w,
                                     uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  if (indices_fit_32(out.height, out.width, in_h, in_w, d, ph, sh, sw)) {
    im2col_b_walk<uint32_t>(out, in, in_h, in_w, d, ph, pw, sh, sw);
  } else {
    im2col_b_walk<uint64_t>(out, in, in_h, in_w, d, ph, pw, sh, sw);
  }
}

// 32 halfwords to the even halfwords of a 128-byte 16-bit half (the pixel's
// lanes; the other pixel's are left as they are).
KDU_PACK_AVX512_INLINE void store_slot_h(uint16_t* s, __m512i vals) {
  // Halfword 2j of the first vector takes element j, of the second 16 + j.
  const __m512i j = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i idx_a = _mm512_or_si512(j, _mm512_slli_epi32(j, 16));
  const __m512i idx_b = _mm512_add_epi16(idx_a, _mm512_set1_epi16(16));
  _mm512_mask_storeu_epi16(s, 0x55555555u, _mm512_permutexvar_epi16(idx_a, vals));
  _mm512_mask_storeu_epi16(s + 32, 0x55555555u, _mm512_permutexvar_epi16(idx_b, vals));
}

template <typename Index>
KDU_PACK_AVX512 void im2col_h_walk(const CroutonView& out, const uint16_t* in, uint32_t in_h, uint32_t in_w,
                                   uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  const Index total = Index(in_h) * in_w * d;
  const uintptr_t base = reinterpret_cast<uintptr_t>(in);
  const uint32_t len = pw * d, rows = patch_rows(ph, len);
  for (uint32_t h = 0; h < out.height; ++h)
    for (uint32_t w = 0; w < out.width; ++w) {
      __m512i vals = _mm512_setzero_si512();
      for (uint32_t i = 0; i < rows; ++i) {
        uint32_t off, n;
        Index at;
        if (!patch_run<Index>(i, h, w, total, in_h, in_w, d, len, sh, sw, off, n, at)) continue;
        const auto* p = reinterpret_cast<const void*>(base + 2 * (uintptr_t(at) - off));
        vals = _mm512_mask_loadu_epi16(vals, lane_mask(off, n), p);
      }
      store_slot_h(slot_h(out, h, w), vals);
    }
}

KDU_PACK_AVX512 void im2col_h_avx512(const CroutonView& out, const uint16_t* in, uint32_t in_h, uint32_t in_w,
                                     uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  if (indices_fit_32(out.height, out.width, in_h, in_w, d, ph, sh, sw)) {
    im2col_h_walk<uint32_t>(out, in, in_h, in_w, d, ph, pw, sh, sw);
  } else {
    im2col_h_walk<uint64_t>(out, in, in_h, in_w, d, ph, pw, sh, sw);
  }
}

KDU_PACK_AVX512 void pack_h_d3_avx512(const CroutonView& out, const uint16_t* in, uint32_t row_len, uint32_t out_h) {
  for (uint32_t h = 0; h < out_h; ++h)
    for (uint32_t w = 0; w < out.width; ++w) {
      const uint16_t* p = in + uint64_t(h) * row_len + uint64_t(w) * 3;
      store_slot_h(slot_h(out, h, w), _mm512_maskz_loadu_epi16(0x7u, p));
    }
}

}  // namespace

namespace kdu::short_depth {

void plain::im2col_b(const CroutonView* out, const uint8_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                     uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  im2col<uint8_t>(*out, in, in_h, in_w, d, ph, pw, sh, sw,
                  [&](uint32_t h, uint32_t w, const uint8_t* vals) { std::memcpy(slot_b(*out, h, w), vals, 32); });
}
void plain::im2col_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                     uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  im2col<uint16_t>(*out, in, in_h, in_w, d, ph, pw, sh, sw, [&](uint32_t h, uint32_t w, const uint16_t* vals) {
    uint16_t* s = slot_h(*out, h, w);
    for (uint32_t k = 0; k < 32; ++k) s[k * 2] = vals[k];
  });
}
void plain::pack_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h) {
  for (uint32_t h = 0; h < out_h; ++h)
    for (uint32_t w = 0; w < out->width; ++w) {
      uint16_t* s = slot_h(*out, h, w);
      const uint16_t* p = in + uint64_t(h) * row_len + uint64_t(w) * 3;
      for (uint32_t k = 0; k < 32; ++k) s[k * 2] = k < 3 ? p[k] : uint16_t(0);
    }
}

void avx512::im2col_b(const CroutonView* out, const uint8_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                      uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  im2col_b_avx512(*out, in, in_h, in_w, d, ph, pw, sh, sw);
}
void avx512::im2col_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                      uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  im2col_h_avx512(*out, in, in_h, in_w, d, ph, pw, sh, sw);
}
void avx512::pack_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h) {
  pack_h_d3_avx512(*out, in, row_len, out_h);
}

}  // namespace kdu::short_depth

extern "C" {

void inconv_im2col_general_b(const CroutonView* out, uint32_t, const uint8_t* in, uint32_t in_h, uint32_t in_w,
                             uint32_t d, uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  using namespace kdu::short_depth;
  (kdu::movement::cpu_has_avx512() ? avx512::im2col_b : plain::im2col_b)(out, in, in_h, in_w, d, ph, pw, sh, sw);
}

void inconv_im2col_general_h(const CroutonView* out, const uint16_t* in, uint32_t in_h, uint32_t in_w, uint32_t d,
                             uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  using namespace kdu::short_depth;
  (kdu::movement::cpu_has_avx512() ? avx512::im2col_h : plain::im2col_h)(out, in, in_h, in_w, d, ph, pw, sh, sw);
}

void pack_flat_to_crouton_h_d3(const CroutonView* out, const uint16_t* in, uint32_t row_len, uint32_t out_h) {
  using namespace kdu::short_depth;
  (kdu::movement::cpu_has_avx512() ? avx512::pack_h_d3 : plain::pack_h_d3)(out, in, row_len, out_h);
}

void crouton_copy_blocks_b(uint8_t* const* out_table, uint8_t* const* in_table, uint32_t n, uint32_t rows,
                           uint32_t out_row_entries, uint32_t in_row_entries) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(out_table[r * out_row_entries + i], in_table[r * in_row_entries + i], 2048);
}

}  // extern "C"
