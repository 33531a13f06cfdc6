// AVX2 forms of the window walks of the pooling, decimation and depthwise
// kernels, each equal bit for bit to its plain walk (the reference) for the
// words it is handed (pooling_kernels_internal.h says which). One output
// pixel at a time, its 32 channels in vectors: the window's input records
// are loaded through the block table (any start code, any crossing of
// block edges), combined, and requantised as the plain walks do.
// 8-bit data in 16-bit lanes:
//   d = v - N zin; t = d << k saturated; p = mulhrs(t, M) (the rounding
//   Q15 product, equal to (2 t M + 2^15) >> 16 for M above -32768);
//   w = p + (zout << s) saturated; out = (w + 2^(s-1)) >> s, packed
//   unsigned (saturation of w + 2^(s-1) cannot change a result for s <= 7).
// 32-bit lanes (16-bit data, the 8-bit non-overlapping and global windows):
// see Requant32 below. A pixel whose border-scaled multiplier does not fit
// a signed halfword is requantised by the plain arithmetic; slices of fewer
// than 32 channels store only their live channels.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "intrinsic/pooling_kernels_internal.h"
#include "intrinsic/pooling_max_rows_avx2.h"
#include "intrinsic/pooling_requant16_avx2.h"
#include "intrinsic/pooling_records_avx2.h"

// A loop body handed to a walk: inlined into it, as the loop it stands for.
#define KDU_AVX2_BODY __attribute__((target("avx2"), always_inline))

namespace kdu::poolk {

namespace {

// 32 codes from two vectors of 16 results (channels 0-15, 16-31).
KDU_AVX2 inline __m256i pack32(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}

uint32_t live_channels(CroutonView const& out, uint32_t slice) { return std::min<uint32_t>(32, out.depth - 32 * slice); }
// The slices a kernel works on: all of them, or the first one only.
uint32_t slice_count(CroutonView const& out, bool all_slices) {
  return all_slices ? slices_of(out.depth) : (out.depth == 0 ? 0 : 1);
}

// f(o, iv, nch, y, x) for every output pixel of the first nslices slices: o
// and iv the slice's views, nch its live channels.
template <typename F>
KDU_AVX2 inline void each_pixel(CroutonView const& out, CroutonView const& in, uint32_t nslices, F&& f) {
  for (uint32_t sl = 0; sl < nslices; ++sl) {
    const CroutonView o = slice_view(out, sl);
    const CroutonView iv = slice_view(in, sl);
    const uint32_t nch = live_channels(out, sl);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) f(o, iv, nch, y, x);
  }
}

}  // namespace


KDU_AVX2 void max_window_b_avx2(CroutonView const& out, CroutonView const& in, uint32_t kh, uint32_t kw, uint32_t sh,
                                uint32_t sw, uint32_t start, uint32_t zero_word, uint32_t requant_word, bool copy,
                                bool all_slices) {
  const uint32_t nslices = slice_count(out, all_slices);
  // Every window is read whole (the kernels take the input view's extent
  // from the output's).
  CroutonView reach = in;
  reach.width = out.width == 0 ? 0 : (out.width - 1) * sw + kw;
  reach.height = out.height == 0 ? 0 : (out.height - 1) * sh + kh;
  with_codes(zero_word, requant_word, copy, false, [&](auto const& codes) KDU_AVX2 {
    rows::max_pool_rows(out, 0, reach, start, kh, kw, sh, sw, nslices, 0, codes);
  });
}

namespace {

// The running column sums of the average walk, of codes less zin (wrapping
// halfwords, exact once summed over a window): row `row` of the slice view
// added to (Add) or taken from the two vectors of 16 sums of each of the
// view's first W columns, and one row added while another is taken.
template <bool Add>
KDU_AVX2 inline void column_sums_update(CroutonView const& iv, int32_t W, int32_t row, __m256i zin, __m256i* cols) {
  for (int32_t c = 0; c < W;) {
    const uint8_t* p = crouton_element_b(iv, 0, uint32_t(row), uint32_t(c), 0);
    const int32_t end = std::min(W, c + 8);  // one block per 8 columns
    for (; c < end; ++c, p += 32) {
      const __m256i v = load_record(p), z = _mm256_setzero_si256();
      const __m256i lo = _mm256_sub_epi16(_mm256_unpacklo_epi8(v, z), zin);
      const __m256i hi = _mm256_sub_epi16(_mm256_unpackhi_epi8(v, z), zin);
      __m256i* cs = cols + 2 * c;
      cs[0] = Add ? _mm256_add_epi16(cs[0], lo) : _mm256_sub_epi16(cs[0], lo);
      cs[1] = Add ? _mm256_add_epi16(cs[1], hi) : _mm256_sub_epi16(cs[1], hi);
    }
  }
}

KDU_AVX2 inline void column_sums_swap(CroutonView const& iv, int32_t W, int32_t add, int32_t sub, __m256i* cols) {
  for (int32_t c = 0; c < W;) {
    const uint8_t* p = crouton_element_b(iv, 0, uint32_t(add), uint32_t(c), 0);
    const uint8_t* m = crouton_element_b(iv, 0, uint32_t(sub), uint32_t(c), 0);
    const int32_t end = std::min(W, c + 8);
    for (; c < end; ++c, p += 32, m += 32) {
      const __m256i a = load_record(p), b = load_record(m), z = _mm256_setzero_si256();
      const __m256i dlo = _mm256_sub_epi16(_mm256_unpacklo_epi8(a, z), _mm256_unpacklo_epi8(b, z));
      const __m256i dhi = _mm256_sub_epi16(_mm256_unpackhi_epi8(a, z), _mm256_unpackhi_epi8(b, z));
      __m256i* cs = cols + 2 * c;
      cs[0] = _mm256_add_epi16(cs[0], dlo);
      cs[1] = _mm256_add_epi16(cs[1], dhi);
    }
  }
}

// The place of channel c among 32 halfword sums stored lo then hi in the
// lane order of a byte unpack.
inline uint32_t sum_lane(uint32_t c) { return ((c / 8) % 2) * 16 + (c / 16) * 8 + c % 8; }

// The requantisation of 16 window sums less N zin of one cell count and
// one multiplier, the steps of requant16 with zout << s and the rounding
// term added as one (as the short-shift max codes do: zout << s is a
// multiple of 2^s, so the two terms' sum stays inside the lane and a sum
// past it saturates either way). The pre-shift by k is exact for `exact`
// bits (a window's |sum - N zin| is at most 255 N), the other Doublings
// bits saturating doublings (once one saturates the rest keep the limit);
// Doublings -1: compare and blend.
template <int Doublings>
struct SumCodes {
  __m256i m, zr, lim_hi, lim_lo;
  __m128i kc, sc;
  KDU_AVX2 SumCodes(Requant16 const& r, uint32_t exact, int16_t mf) {
    m = _mm256_set1_epi16(mf);
    zr = _mm256_adds_epi16(r.zs, r.rnd);
    lim_hi = r.lim_hi;
    lim_lo = r.lim_lo;
    kc = _mm_cvtsi32_si128(int(Doublings < 0 ? r.k : std::min(exact, r.k)));
    sc = r.sc;
  }
  KDU_AVX2 __m256i lanes(__m256i t) const {
    if constexpr (Doublings < 0) {
      const __m256i over = _mm256_cmpgt_epi16(t, lim_hi), under = _mm256_cmpgt_epi16(lim_lo, t);
      t = _mm256_sll_epi16(t, kc);
      t = _mm256_blendv_epi8(t, _mm256_srli_epi16(over, 1), over);
      t = _mm256_blendv_epi8(t, _mm256_slli_epi16(under, 15), under);
    } else {
      t = _mm256_sll_epi16(t, kc);
      for (int i = 0; i < Doublings; ++i) t = _mm256_adds_epi16(t, t);
    }
    return _mm256_sra_epi16(_mm256_adds_epi16(_mm256_mulhrs_epi16(t, m), zr), sc);
  }
};

// The column sums of a row's windows: the first window's first column at
// first, kw columns a window, windows sw columns apart.
struct WindowSums {
  __m256i const* first;
  uint32_t kw, sw;
};
// Outputs [x0, x1) of output row y of a slice view.
struct RowOutputs {
  CroutonView const& o;
  uint32_t y, x0, x1, nch;
};

// One row's windows summed (Kw: the window width where known here, else
// w.kw; each window's sum taken afresh, so no sum is carried from one
// output to the next) and requantised; Full: all 32 channels are stored.
template <uint32_t Kw, bool Full, typename Codes>
KDU_AVX2 void window_sums_row(WindowSums const& w, RowOutputs const& r, Codes const& codes) {
  const uint32_t kw = Kw != 0 ? Kw : w.kw, step = 2 * w.sw;
  __m256i const* c = w.first;
  for (uint32_t x = r.x0; x < r.x1;) {
    uint8_t* dst = crouton_element_b(r.o, 0, r.y, x, 0);
    const uint32_t end = std::min(r.x1, (x & ~7u) + 8);  // one block per 8 columns
    for (; x < end; ++x, dst += 32, c += step) {
      __m256i lo = c[0], hi = c[1];
      for (uint32_t b = 1; b < kw; ++b) {
        lo = _mm256_add_epi16(lo, c[2 * b]);
        hi = _mm256_add_epi16(hi, c[2 * b + 1]);
      }
      const __m256i v = _mm256_packus_epi16(codes.lanes(lo), codes.lanes(hi));
      if constexpr (Full) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
      } else {
        store_record(dst, v, r.nch);
      }
    }
  }
}

// The same for windows of Kw columns one column apart, all 32 channels
// stored: each window's sum is the last one's with the column it leaves
// taken and the column it enters added (wrapping halfwords, so the sum
// equals the window's own).
template <uint32_t Kw, typename Codes>
KDU_AVX2 void running_sums_row(WindowSums const& w, RowOutputs const& r, Codes const& codes) {
  __m256i const* c = w.first;
  __m256i lo = c[0], hi = c[1];
  for (uint32_t b = 1; b < Kw; ++b) {
    lo = _mm256_add_epi16(lo, c[2 * b]);
    hi = _mm256_add_epi16(hi, c[2 * b + 1]);
  }
  for (uint32_t x = r.x0; x < r.x1;) {
    uint8_t* dst = crouton_element_b(r.o, 0, r.y, x, 0);
    const uint32_t end = std::min(r.x1, (x & ~7u) + 8);  // one block per 8 columns
    for (; x < end; ++x, dst += 32, c += 2) {
      if (x != r.x0) {
        lo = _mm256_add_epi16(_mm256_sub_epi16(lo, c[-2]), c[2 * Kw - 2]);
        hi = _mm256_add_epi16(_mm256_sub_epi16(hi, c[-1]), c[2 * Kw - 1]);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_packus_epi16(codes.lanes(lo), codes.lanes(hi)));
    }
  }
}

template <typename Codes>
KDU_AVX2 void window_sums_row(WindowSums const& w, RowOutputs const& r, Codes const& codes) {
  if (r.nch < 32) {
    window_sums_row<0, false>(w, r, codes);
  } else if (w.kw == 3) {
    window_sums_row<3, true>(w, r, codes);
  } else if (w.kw == 5 && w.sw == 1) {
    running_sums_row<5>(w, r, codes);
  } else if (w.kw == 5) {
    window_sums_row<5, true>(w, r, codes);
  } else {
    window_sums_row<0, true>(w, r, codes);
  }
}

}  // namespace

KDU_AVX2 void avg_window_b_avx2(CroutonView const& out, CroutonView const& in, AvgWalk const& win, uint32_t zero_word,
                                uint32_t requant_word, bool all_slices) {
  const Requant16 r = make_requant16(zero_word, requant_word, false);
  const Requant q = make_requant(zero_word, requant_word, false, false);
  const uint32_t nslices = slice_count(out, all_slices);
  const int32_t H = int32_t(in.height), W = int32_t(in.width);
  // Multipliers by the number of cells counted.
  int64_t mult_of[64];
  const uint32_t cells = std::min<uint32_t>(63, win.kh * win.kw);
  for (uint32_t n = 0; n <= cells; ++n) mult_of[n] = win.multiplier(q.m, n);
  // Requantises and stores the sums of n cells at output (y, x), in the
  // lane order of a byte unpack (lo: channels 0-7 and 16-23, hi: 8-15 and
  // 24-31), which the unsigned pack restores.
  auto finish = [&](CroutonView const& o, uint32_t y, uint32_t x, uint32_t nch, __m256i lo, __m256i hi,
                    uint32_t n) KDU_AVX2 {
    uint8_t* dst = crouton_element_b(o, 0, y, x, 0);
    const int64_t mf = n <= cells ? mult_of[n] : win.multiplier(q.m, n);
    if (mf < -32767 || mf > 32767) {
      alignas(32) uint16_t sums[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(sums), lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 16), hi);
      for (uint32_t c = 0; c < nch; ++c) dst[c] = uint8_t(requant(q, sums[sum_lane(c)], n, mf));
      return;
    }
    const __m256i nzin = _mm256_set1_epi16(int16_t(int32_t(n) * int32_t(zero_word & 0xFFu)));
    const __m256i m = _mm256_set1_epi16(int16_t(mf));
    store_record(dst, _mm256_packus_epi16(requant16(r, lo, nzin, m), requant16(r, hi, nzin, m)), nch);
  };
  // Windows that count only live cells: running column sums of the rows in
  // the window (two vectors of 16 sums of codes less zin per input column,
  // in the unpack's lane order), updated row by
  // row as the window moves down, then the window's columns added; where
  // whole windows lie inside the input's columns, each window's cell count
  // and multiplier are the row's own.
  // 32 halfword sums per column, in a buffer aligned here (the heap gives
  // no 32-byte alignment on this ABI).
  std::vector<uint8_t> col_store;
  __m256i* cols = nullptr;
  if (!win.repeat) {
    col_store.resize(64 * size_t(W) + 32);
    cols = reinterpret_cast<__m256i*>((reinterpret_cast<uintptr_t>(col_store.data()) + 31) & ~uintptr_t(31));
  }
  // Outputs [xa, xb) of a row have windows wholly inside the columns.
  uint32_t xa = 0, xb = 0;
  if (!win.repeat && win.sw != 0) {
    const int64_t first = win.col0 >= 0 ? 0 : (int64_t(-win.col0) + win.sw - 1) / win.sw;
    const int64_t room = int64_t(W) - int64_t(win.kw) - win.col0;
    const int64_t last = room < 0 ? 0 : room / win.sw + 1;
    xa = uint32_t(std::min<int64_t>(first, out.width));
    xb = uint32_t(std::max<int64_t>(xa, std::min<int64_t>(last, out.width)));
  }
  for (uint32_t s = 0; s < nslices && !win.repeat; ++s) {
    const CroutonView o = slice_view(out, s);
    const CroutonView iv = slice_view(in, s);
    const uint32_t nch = live_channels(out, s);
    for (int32_t c = 0; c < 2 * W; ++c) cols[c] = _mm256_setzero_si256();
    int32_t cur_a = 0, cur_b = 0;  // rows [cur_a, cur_b) are in the sums
    for (uint32_t y = 0; y < out.height; ++y) {
      const int32_t r0 = int32_t(y * win.sh) + win.row0;
      const int32_t ra = std::max(r0, 0), rb = std::max(ra, std::min(r0 + int32_t(win.kh), H));
      int32_t leave = cur_a, leave_end = std::min(ra, cur_b), enter = std::max(cur_b, ra);
      for (; leave < leave_end && enter < rb; ++leave, ++enter) column_sums_swap(iv, W, enter, leave, cols);
      for (; leave < leave_end; ++leave) column_sums_update<false>(iv, W, leave, r.zin, cols);
      for (; enter < rb; ++enter) column_sums_update<true>(iv, W, enter, r.zin, cols);
      cur_a = ra, cur_b = rb;
      const uint32_t nr = uint32_t(rb - ra);
      auto edge = [&](uint32_t x) KDU_AVX2 {
        const int32_t q0 = int32_t(x * win.sw) + win.col0;
        const int32_t ca = std::max(q0, 0), cb = std::max(ca, std::min(q0 + int32_t(win.kw), W));
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (int32_t c = ca; c < cb; ++c) {
          lo = _mm256_add_epi16(lo, cols[2 * c]);
          hi = _mm256_add_epi16(hi, cols[2 * c + 1]);
        }
        const uint32_t count = nr * uint32_t(cb - ca);
        const __m256i nzin = _mm256_set1_epi16(int16_t(int32_t(count) * int32_t(zero_word & 0xFFu)));
        finish(o, y, x, nch, _mm256_add_epi16(lo, nzin), _mm256_add_epi16(hi, nzin), count);
      };
      for (uint32_t x = 0; x < xa; ++x) edge(x);
      const uint32_t n = nr * win.kw;
      const int64_t mf = n <= cells ? mult_of[n] : win.multiplier(q.m, n);
      if (xa < xb && n != 0 && mf >= -32767 && mf <= 32767) {
        const WindowSums sums{cols + 2 * (int32_t(xa * win.sw) + win.col0), win.kw, win.sw};
        const RowOutputs dst{o, y, xa, xb, nch};
        uint32_t exact = 0;
        while (exact < 15 && (int64_t(n) * 255) << (exact + 1) <= 32767) ++exact;
        const uint32_t doublings = r.k > exact ? r.k - exact : 0;
        switch (doublings) {
          case 0: window_sums_row(sums, dst, SumCodes<0>(r, exact, int16_t(mf))); break;
          case 1: window_sums_row(sums, dst, SumCodes<1>(r, exact, int16_t(mf))); break;
          case 2: window_sums_row(sums, dst, SumCodes<2>(r, exact, int16_t(mf))); break;
          case 3: window_sums_row(sums, dst, SumCodes<3>(r, exact, int16_t(mf))); break;
          default: window_sums_row(sums, dst, SumCodes<-1>(r, exact, int16_t(mf))); break;
        }
      } else {
        for (uint32_t x = xa; x < xb; ++x) edge(x);
      }
      for (uint32_t x = xb; x < out.width; ++x) edge(x);
    }
  }
  if (win.repeat)
    each_pixel(out, in, nslices, [&](CroutonView const& o, CroutonView const& iv, uint32_t nch, uint32_t y,
                                      uint32_t x) KDU_AVX2_BODY {
      const int32_t r0 = int32_t(y * win.sh) + win.row0, q0 = int32_t(x * win.sw) + win.col0;
      const int32_t ra = r0, rb = r0 + int32_t(win.kh), ca = q0, cb = q0 + int32_t(win.kw);
      __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
      uint32_t n = 0;
      for (int32_t rr = ra; rr < rb; ++rr)
        for (int32_t cc = ca; cc < cb; ++cc) {
          const uint32_t ir = uint32_t(std::min(rr, H - 1)), ic = uint32_t(std::min(cc, W - 1));
          const __m256i v = load_record(crouton_element_b(iv, 0, ir, ic, 0));
          lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(v, _mm256_setzero_si256()));
          hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(v, _mm256_setzero_si256()));
          ++n;
        }
      finish(o, y, x, nch, lo, hi, n);
    });
}

KDU_AVX2 void decimate_b_avx2(CroutonView const& out, CroutonView const& in, uint32_t fr, uint32_t fc, bool copy,
                              uint32_t zero_word, uint32_t requant_word, bool truncate) {
  const Requant16 r = make_requant16(zero_word, requant_word, truncate);
  const __m256i m = _mm256_set1_epi16(int16_t(requant_word & 0xFFFFu));
  each_pixel(out, in, slices_of(out.depth), [&](CroutonView const& o, CroutonView const& iv, uint32_t nch, uint32_t y,
                                    uint32_t x) KDU_AVX2_BODY {
    __m256i v = load_record(crouton_element_b(iv, 0, fr * y, fc * x, 0));
    if (!copy) {
      const __m256i lo = requant16(r, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)), r.zin, m);
      const __m256i hi = requant16(r, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)), r.zin, m);
      v = pack32(lo, hi);
    }
    store_record(crouton_element_b(o, 0, y, x, 0), v, nch);
  });
}

}  // namespace kdu::poolk

// ---- depthwise convolution, 8-bit activations ----
// Per output pixel the 32 channels' products of input code and tap weight
// (both fit a halfword) are widened to four vectors of eight 32-bit sums;
// the bias is added (wrapping), the left shift saturates, the Q15 product
// is formed in 64-bit lanes (its low 32 bits after the rounding shift are
// the result: no saturation is possible for multipliers above -32768), the
// final shift rounds as (a >> f) + bit f - 1 of a, and the 16-bit and 8-bit
// saturations are the signed and unsigned packs.
namespace kdu::poolk {

namespace {

KDU_AVX2 inline __m256i q15_product(__m256i a, __m256i m) {
  const __m256i half = _mm256_set1_epi64x(1 << 14);
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(a, m), half), 15);
  const __m256i odd = _mm256_srli_epi64(
      _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(m, 32)), half), 15);
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

}  // namespace

bool dwconv_b_avx2_fits(const void* bias_block, uint32_t depth, uint32_t final_shift) {
  if (final_shift > 30) return false;
  const uint8_t* bb = static_cast<const uint8_t*>(bias_block);
  for (uint32_t g = 0; g < slices_of(depth); ++g)
    for (uint32_t c = 0; c < 32; ++c) {
      uint32_t word;
      std::memcpy(&word, bb + 256 * g + 4 * c, 4);
      if ((word & 0xFFFFu) > 30 || uint16_t(word >> 16) == 0x8000u) return false;
    }
  return true;
}

KDU_AVX2 void dwconv_b_avx2(CroutonView const& out, CroutonView const& in, const int8_t* weights,
                            const void* bias_block, uint32_t final_shift, uint32_t start, uint32_t k) {
  const uint8_t* bb = static_cast<const uint8_t*>(bias_block);
  alignas(32) int16_t wt[25][32];
  const __m128i fc = _mm_cvtsi32_si128(int(final_shift));
  const __m128i fc1 = _mm_cvtsi32_si128(int(final_shift == 0 ? 0 : final_shift - 1));
  const __m256i one = _mm256_set1_epi32(final_shift == 0 ? 0 : 1);
  for (uint32_t g = 0; g < slices_of(out.depth); ++g) {
    const CroutonView o = slice_view(out, g);
    const CroutonView iv = slice_view(in, g);
    const uint32_t nch = live_channels(out, g);
    for (uint32_t i = 0; i < k; ++i)
      for (uint32_t j = 0; j < k; ++j)
        for (uint32_t c = 0; c < 32; ++c)
          wt[i * k + j][c] = k == 3 ? weights[384 * g + 128 * i + 4 * c + j]
                                    : (j < 4 ? weights[1280 * g + 256 * i + 4 * c + j]
                                             : weights[1280 * g + 256 * i + 128 + 4 * c]);
    const __m256i* words = reinterpret_cast<const __m256i*>(bb + 256 * g);
    const __m256i* biases = reinterpret_cast<const __m256i*>(bb + 256 * g + 128);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        __m256i acc[4];
        for (int q = 0; q < 4; ++q) acc[q] = _mm256_loadu_si256(biases + q);
        for (uint32_t i = 0; i < k; ++i)
          for (uint32_t j = 0; j < k; ++j) {
            const __m256i v = load_record(crouton_element_b(iv, start, 2 * y + i, 2 * x + j, 0));
            const __m256i* w = reinterpret_cast<const __m256i*>(wt[i * k + j]);
            const __m256i plo = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)), w[0]);
            const __m256i phi = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)), w[1]);
            acc[0] = _mm256_add_epi32(acc[0], _mm256_cvtepi16_epi32(_mm256_castsi256_si128(plo)));
            acc[1] = _mm256_add_epi32(acc[1], _mm256_cvtepi16_epi32(_mm256_extracti128_si256(plo, 1)));
            acc[2] = _mm256_add_epi32(acc[2], _mm256_cvtepi16_epi32(_mm256_castsi256_si128(phi)));
            acc[3] = _mm256_add_epi32(acc[3], _mm256_cvtepi16_epi32(_mm256_extracti128_si256(phi, 1)));
          }
        for (int q = 0; q < 4; ++q) {
          const __m256i word = _mm256_loadu_si256(words + q);
          const __m256i sh = _mm256_and_si256(word, _mm256_set1_epi32(0xFFFF));
          const __m256i lim = _mm256_srav_epi32(_mm256_set1_epi32(INT32_MAX), sh);
          __m256i a = acc[q];
          const __m256i over = _mm256_cmpgt_epi32(a, lim);
          const __m256i under = _mm256_cmpgt_epi32(_mm256_xor_si256(lim, _mm256_set1_epi32(-1)), a);
          a = _mm256_sllv_epi32(a, sh);
          a = _mm256_blendv_epi8(a, _mm256_set1_epi32(INT32_MAX), over);
          a = _mm256_blendv_epi8(a, _mm256_set1_epi32(INT32_MIN), under);
          a = q15_product(a, _mm256_srai_epi32(word, 16));
          acc[q] = _mm256_add_epi32(_mm256_sra_epi32(a, fc), _mm256_and_si256(_mm256_sra_epi32(a, fc1), one));
        }
        const __m256i lo = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc[0], acc[1]), 0xD8);
        const __m256i hi = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc[2], acc[3]), 0xD8);
        store_record(crouton_element_b(o, 0, y, x, 0), pack32(lo, hi), nch);
      }
  }
}

}  // namespace kdu::poolk

// ---- windows requantised in 32-bit lanes ----
// Requantisation of eight 32-bit sums: t = (S - N zin) << k saturated;
// p = (t M + 2^14) >> 15 (the Q15 product, exact in 64-bit lanes for M above
// -32768); then either p + (zout << s) saturated, rounded-shifted by s, or
// (for the global kernels) p rounded-shifted by s, plus zout saturated. The
// rounding shift is (p >> s) + bit s - 1 of p, which cannot overflow; the
// caller's packs saturate to the output's range.
namespace kdu::poolk {

namespace {

struct Requant32 {
  __m256i m, lim, nlim, one, after, before;
  __m128i kc, sc, sc1;
};

KDU_AVX2 Requant32 make_requant32(uint32_t zero_word, uint32_t requant_word, bool global) {
  const uint32_t k = requant_word >> 24, s = (requant_word >> 16) & 0xFFu;
  const int32_t zout = int32_t(zero_word >> 16);
  Requant32 r;
  r.m = _mm256_set1_epi32(int16_t(requant_word & 0xFFFFu));
  r.lim = _mm256_set1_epi32(INT32_MAX >> k);
  r.nlim = _mm256_set1_epi32(~(INT32_MAX >> k));
  r.kc = _mm_cvtsi32_si128(int(k));
  r.sc = _mm_cvtsi32_si128(int(s));
  r.sc1 = _mm_cvtsi32_si128(int(s == 0 ? 0 : s - 1));
  r.one = _mm256_set1_epi32(s == 0 ? 0 : 1);
  r.after = _mm256_set1_epi32(global ? zout : 0);
  r.before = _mm256_set1_epi32(global ? 0 : int32_t(uint32_t(zout) << s));
  return r;
}

// a + b saturated to the int32 range.
KDU_AVX2 inline __m256i adds32(__m256i a, __m256i b) {
  const __m256i r = _mm256_add_epi32(a, b);
  const __m256i overflow = _mm256_and_si256(_mm256_xor_si256(a, r), _mm256_xor_si256(b, r));
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(INT32_MAX));
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(r), _mm256_castsi256_ps(limit), _mm256_castsi256_ps(overflow)));
}

KDU_AVX2 inline __m256i requant32(Requant32 const& r, __m256i sum, __m256i nzin, __m256i m) {
  __m256i t = _mm256_sub_epi32(sum, nzin);
  const __m256i over = _mm256_cmpgt_epi32(t, r.lim), under = _mm256_cmpgt_epi32(r.nlim, t);
  t = _mm256_sll_epi32(t, r.kc);
  t = _mm256_blendv_epi8(t, _mm256_set1_epi32(INT32_MAX), over);
  t = _mm256_blendv_epi8(t, _mm256_set1_epi32(INT32_MIN), under);
  __m256i p = adds32(q15_product(t, m), r.before);
  p = _mm256_add_epi32(_mm256_sra_epi32(p, r.sc), _mm256_and_si256(_mm256_sra_epi32(p, r.sc1), r.one));
  return adds32(p, r.after);
}

// 16-bit pixels: the 32 channels of the pixel whose first halfword is at p
// (every second halfword of the 128 bytes of its column pair) as four
// vectors of eight 32-bit values, and the store of four such vectors
// (clamped to 0..65535 here) into the pixel's halfwords, channels past nch
// and the other column of the pair kept.
KDU_AVX2 inline void load_pixel_h(const uint16_t* p, __m256i v[4]) {
  const bool odd = (reinterpret_cast<uintptr_t>(p) & 2u) != 0;
  const __m256i* base = reinterpret_cast<const __m256i*>(p - (odd ? 1 : 0));
  for (int q = 0; q < 4; ++q) {
    const __m256i x = _mm256_loadu_si256(base + q);
    v[q] = odd ? _mm256_srli_epi32(x, 16) : _mm256_and_si256(x, _mm256_set1_epi32(0xFFFF));
  }
}

KDU_AVX2 inline void store_pixel_h(uint16_t* p, __m256i const v[4], uint32_t nch) {
  const bool odd = (reinterpret_cast<uintptr_t>(p) & 2u) != 0;
  __m256i* base = reinterpret_cast<__m256i*>(p - (odd ? 1 : 0));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i keep = odd ? _mm256_set1_epi32(0xFFFF) : _mm256_set1_epi32(int32_t(0xFFFF0000u));
  for (int q = 0; q < 4; ++q) {
    const __m256i c = _mm256_max_epi32(_mm256_min_epi32(v[q], _mm256_set1_epi32(65535)), _mm256_setzero_si256());
    const __m256i old = _mm256_loadu_si256(base + q);
    const __m256i merged = _mm256_or_si256(_mm256_and_si256(old, keep), odd ? _mm256_slli_epi32(c, 16) : c);
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(nch) - 8 * q), lane);
    _mm256_storeu_si256(base + q, _mm256_blendv_epi8(old, merged, live));
  }
}

}  // namespace

// ---- average windows requantised in 32-bit lanes (8-bit data) ----
// The window's records are summed in halfword lanes and widened into four
// vectors of eight 32-bit sums every 128 cells.
KDU_AVX2 void avg_window32_b_avx2(CroutonView const& out, CroutonView const& in, AvgWalk const& win, bool global,
                                  uint32_t zero_word, uint32_t requant_word, bool all_slices) {
  const Requant32 r = make_requant32(zero_word, requant_word, global);
  const int32_t zin = int32_t(zero_word & 0xFFu);
  const uint32_t nslices = slice_count(out, all_slices);
  const int32_t H = int32_t(in.height), W = int32_t(in.width);
  for (uint32_t sl = 0; sl < nslices; ++sl) {
    const CroutonView o = slice_view(out, sl);
    const CroutonView iv = slice_view(in, sl);
    const uint32_t nch = live_channels(out, sl);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        const int32_t r0 = int32_t(y * win.sh) + win.row0, q0 = int32_t(x * win.sw) + win.col0;
        const int32_t ra = std::max(r0, 0), rb = std::min(r0 + int32_t(win.kh), H);
        const int32_t ca = std::max(q0, 0), cb = std::min(q0 + int32_t(win.kw), W);
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        const uint32_t n = ra < rb && ca < cb ? uint32_t(rb - ra) * uint32_t(cb - ca) : 0;
        uint32_t pending = 0;  // cells in the halfword sums: at most 128
        auto flush = [&]() KDU_AVX2 {
          acc[0] = _mm256_add_epi32(acc[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(lo)));
          acc[1] = _mm256_add_epi32(acc[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(lo, 1)));
          acc[2] = _mm256_add_epi32(acc[2], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(hi)));
          acc[3] = _mm256_add_epi32(acc[3], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(hi, 1)));
          lo = hi = _mm256_setzero_si256();
          pending = 0;
        };
        // Block by block (integer sums, in any order), each block's rows in
        // turn, a row's run of at most 8 columns at once.
        for (int32_t br = ra; br < rb; br = (br & ~7) + 8)
          for (int32_t bc = ca; bc < cb; bc = (bc & ~7) + 8) {
            const int32_t rend = std::min(rb, (br & ~7) + 8), cend = std::min(cb, (bc & ~7) + 8);
            const uint32_t run = uint32_t(cend - bc);
            for (int32_t rr = br; rr < rend; ++rr) {
              if (pending + run > 128) flush();
              pending += run;
              const uint8_t* p = crouton_element_b(iv, 0, uint32_t(rr), uint32_t(bc), 0);
              const uint8_t* end = p + 32 * run;
              for (; p < end; p += 32) {
                lo = _mm256_add_epi16(lo, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
                hi = _mm256_add_epi16(
                    hi, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))));
              }
            }
          }
        flush();
        const __m256i nzin = _mm256_set1_epi32(int32_t(n) * zin);
        for (int q = 0; q < 4; ++q) acc[q] = requant32(r, acc[q], nzin, r.m);
        const __m256i l16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc[0], acc[1]), 0xD8);
        const __m256i h16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc[2], acc[3]), 0xD8);
        store_record(crouton_element_b(o, 0, y, x, 0), pack32(l16, h16), nch);
      }
  }
}

// ---- 16-bit average windows (32-bit lanes) ----
KDU_AVX2 void avg_window_h_avx2(CroutonView const& out, CroutonView const& in, AvgWalk const& win, bool global,
                                uint32_t zero_word, uint32_t requant_word, bool all_slices) {
  const Requant32 r = make_requant32(zero_word, requant_word, global);
  const Requant q = make_requant(zero_word, requant_word, true, true);
  const int32_t zin = int32_t(zero_word & 0xFFFFu);
  const uint32_t nslices = slice_count(out, all_slices);
  const int32_t H = int32_t(in.height), W = int32_t(in.width);
  each_pixel(out, in, nslices, [&](CroutonView const& o, CroutonView const& iv, uint32_t nch, uint32_t y,
                                    uint32_t x) KDU_AVX2_BODY {
    const int32_t r0 = int32_t(y * win.sh) + win.row0, q0 = int32_t(x * win.sw) + win.col0;
    int32_t ra = r0, rb = r0 + int32_t(win.kh), ca = q0, cb = q0 + int32_t(win.kw);
    if (!win.repeat) {
      ra = std::max(r0, 0), rb = std::min(rb, H);
      ca = std::max(q0, 0), cb = std::min(cb, W);
    }
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    uint32_t n = 0;
    for (int32_t rr = ra; rr < rb; ++rr)
      for (int32_t cc = ca; cc < cb; ++cc) {
        __m256i v[4];
        load_pixel_h(crouton_element_h(iv, 0, uint32_t(std::min(rr, H - 1)), uint32_t(std::min(cc, W - 1)), 0), v);
        for (int k = 0; k < 4; ++k) acc[k] = _mm256_add_epi32(acc[k], v[k]);
        ++n;
      }
    uint16_t* dst = crouton_element_h(o, 0, y, x, 0);
    const int64_t mf = win.multiplier(q.m, n);
    if (mf < -32767 || mf > 32767) {
      alignas(32) uint32_t sums[32];
      for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 8 * k), acc[k]);
      for (uint32_t c = 0; c < nch; ++c) *crouton_element_h(o, 0, y, x, c) = uint16_t(requant(q, sums[c], n, mf, global));
      return;
    }
    const __m256i nzin = _mm256_set1_epi32(int32_t(n) * zin), m = _mm256_set1_epi32(int32_t(mf));
    for (int k = 0; k < 4; ++k) acc[k] = requant32(r, acc[k], nzin, m);
    store_pixel_h(dst, acc, nch);
  });
}

// ---- 16-bit max windows (32-bit lanes) ----
KDU_AVX2 void max_window_h_avx2(CroutonView const& out, CroutonView const& in, uint32_t kh, uint32_t kw, uint32_t sh,
                                uint32_t sw, uint32_t start, uint32_t zero_word, uint32_t requant_word, bool copy,
                                bool all_slices) {
  const Requant32 r = make_requant32(zero_word, requant_word, false);
  const __m256i zin = _mm256_set1_epi32(int32_t(zero_word & 0xFFFFu));
  const uint32_t nslices = slice_count(out, all_slices);
  each_pixel(out, in, nslices, [&](CroutonView const& o, CroutonView const& iv, uint32_t nch, uint32_t y,
                                    uint32_t x) KDU_AVX2_BODY {
    __m256i mx[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                     _mm256_setzero_si256()};
    for (uint32_t a = 0; a < kh; ++a)
      for (uint32_t b = 0; b < kw; ++b) {
        __m256i v[4];
        load_pixel_h(crouton_element_h(iv, start, sh * y + a, sw * x + b, 0), v);
        for (int k = 0; k < 4; ++k) mx[k] = _mm256_max_epi32(mx[k], v[k]);
      }
    if (!copy)
      for (int k = 0; k < 4; ++k) mx[k] = requant32(r, mx[k], zin, r.m);
    store_pixel_h(crouton_element_h(o, 0, y, x, 0), mx, nch);
  });
}

// ---- 16-bit decimation (copy) ----
KDU_AVX2 void decimate_h_avx2(CroutonView const& out, CroutonView const& in, uint32_t fr, uint32_t fc) {
  each_pixel(out, in, slices_of(out.depth), [&](CroutonView const& o, CroutonView const& iv, uint32_t nch, uint32_t y,
                                    uint32_t x) KDU_AVX2_BODY {
    __m256i v[4];
    load_pixel_h(crouton_element_h(iv, 0, fr * y, fc * x, 0), v);
    store_pixel_h(crouton_element_h(o, 0, y, x, 0), v, nch);
  });
}

}  // namespace kdu::poolk
