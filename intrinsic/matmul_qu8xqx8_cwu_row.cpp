// One output row of an 8-bit matrix multiply: unsigned activations, signed
// weights in groups of 32 output columns, int32 accumulators started from the
// bias.
//
// Two forms behind the exported entry, chosen once at run time: the plain
// one (the reference), and an AVX-512 VNNI one where the CPU has it. The
// VNNI form broadcasts each activation quad and adds, per 32-bit lane, the
// four unsigned x signed byte products of one column (vpdpbusd, wrapping
// like the plain sums; four products of 8-bit values cannot overflow the
// lane before the add). Three column groups are carried at once: six
// accumulators, the broadcast and a spare fill the eight vector registers
// of this ABI, and the three independent chains hide the add latency.
// Both forms read exactly the K activation bytes and the weight rows of the
// groups.
#include <cstring>

#include "kernels/matmul_row.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define KDU_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define KDU_VNNI_INLINE static inline __attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline))
#endif

namespace {

// acc[n] += sum_j a[j] * w[4n + j] for one activation quad and one 128-byte
// weight vector; wraps in 32 bits like a vector lane.
inline void mac_quad(uint32_t* acc, const uint8_t* a, const int8_t* w) {
  for (uint32_t n = 0; n < 32; ++n) {
    int32_t s = 0;
    for (uint32_t j = 0; j < 4; ++j) s += static_cast<int32_t>(a[j]) * static_cast<int32_t>(w[4 * n + j]);
    acc[n] += static_cast<uint32_t>(s);
  }
}

#if defined(KDU_VNNI)

KDU_VNNI_INLINE __m512i quad_at(const uint8_t* a) {
  int32_t q;
  std::memcpy(&q, a, 4);
  return _mm512_set1_epi32(q);
}

// NG (1 to 3) groups at once, their weight rows quads * 128 bytes apart.
template <int NG>
KDU_VNNI_INLINE void groups_vnni(int32_t* out, const uint8_t* act, const int8_t* w, const int32_t* bias,
                                 uint32_t quads) {
  const size_t gstride = size_t(quads) * 128;
  __m512i lo0 = _mm512_loadu_si512(bias), hi0 = _mm512_loadu_si512(bias + 16);
  __m512i lo1 = lo0, hi1 = hi0, lo2 = lo0, hi2 = hi0;
  if constexpr (NG > 1) lo1 = _mm512_loadu_si512(bias + 32), hi1 = _mm512_loadu_si512(bias + 48);
  if constexpr (NG > 2) lo2 = _mm512_loadu_si512(bias + 64), hi2 = _mm512_loadu_si512(bias + 80);
  for (uint32_t t = 0; t < quads; ++t) {
    const __m512i a = quad_at(act + 4 * t);
    const int8_t* p = w + size_t(t) * 128;
    lo0 = _mm512_dpbusd_epi32(lo0, a, _mm512_loadu_si512(p));
    hi0 = _mm512_dpbusd_epi32(hi0, a, _mm512_loadu_si512(p + 64));
    if constexpr (NG > 1) {
      lo1 = _mm512_dpbusd_epi32(lo1, a, _mm512_loadu_si512(p + gstride));
      hi1 = _mm512_dpbusd_epi32(hi1, a, _mm512_loadu_si512(p + gstride + 64));
    }
    if constexpr (NG > 2) {
      lo2 = _mm512_dpbusd_epi32(lo2, a, _mm512_loadu_si512(p + 2 * gstride));
      hi2 = _mm512_dpbusd_epi32(hi2, a, _mm512_loadu_si512(p + 2 * gstride + 64));
    }
  }
  _mm512_storeu_si512(out, lo0);
  _mm512_storeu_si512(out + 16, hi0);
  if constexpr (NG > 1) _mm512_storeu_si512(out + 32, lo1), _mm512_storeu_si512(out + 48, hi1);
  if constexpr (NG > 2) _mm512_storeu_si512(out + 64, lo2), _mm512_storeu_si512(out + 80, hi2);
}

KDU_VNNI void row_vnni(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* bias, uint32_t groups,
                       uint32_t chunks, uint32_t rem_quads) {
  const uint32_t quads = 32 * chunks + rem_quads;
  const size_t gstride = size_t(quads) * 128;
  uint32_t g = 0;
  for (; g + 3 <= groups; g += 3) groups_vnni<3>(out + 32 * g, act, weights + g * gstride, bias + 32 * g, quads);
  if (groups - g == 2) groups_vnni<2>(out + 32 * g, act, weights + g * gstride, bias + 32 * g, quads);
  if (groups - g == 1) groups_vnni<1>(out + 32 * g, act, weights + g * gstride, bias + 32 * g, quads);
}

// NR (1 to 6) rows at once over one half (16 columns) of one group: the
// weight vector is loaded once for all rows; six accumulators, the weight
// and the broadcast fill the eight vector registers.
template <int NR>
KDU_VNNI_INLINE void quad_step(__m512i* acc, const int8_t* w, const uint8_t* act, size_t astride, uint32_t t) {
  __m512i wv = _mm512_loadu_si512(w + size_t(t) * 128);
  __asm__("" : "+v"(wv));  // one load for all rows, kept in a register
  for (int r = 0; r < NR; ++r) acc[r] = _mm512_dpbusd_epi32(acc[r], quad_at(act + r * astride + 4 * t), wv);
}

template <int NR>
KDU_VNNI_INLINE void rows_half_vnni(int32_t* out, size_t ostride, const uint8_t* act, size_t astride,
                                    const int8_t* w, const int32_t* bias, uint32_t quads) {
  __m512i acc[NR];
  const __m512i b = _mm512_loadu_si512(bias);
  for (int r = 0; r < NR; ++r) acc[r] = b;
  uint32_t t = 0;
  for (; t + 2 <= quads; t += 2) {
    quad_step<NR>(acc, w, act, astride, t);
    quad_step<NR>(acc, w, act, astride, t + 1);
  }
  if (t < quads) quad_step<NR>(acc, w, act, astride, t);
  for (int r = 0; r < NR; ++r) _mm512_storeu_si512(out + r * ostride, acc[r]);
}

template <int NR>
KDU_VNNI_INLINE void row_block_vnni(int32_t* out, size_t ostride, const uint8_t* act, size_t astride,
                                    const int8_t* weights, const int32_t* bias, uint32_t groups, uint32_t quads) {
  const size_t gstride = size_t(quads) * 128;
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t h = 0; h < 2; ++h)
      rows_half_vnni<NR>(out + 32 * g + 16 * h, ostride, act, astride, weights + g * gstride + 64 * h,
                         bias + 32 * g + 16 * h, quads);
}

KDU_VNNI void rows_vnni(int32_t* out, uint32_t ostride, const uint8_t* act, uint32_t astride, uint32_t rows,
                        const int8_t* weights, const int32_t* bias, uint32_t groups, uint32_t chunks,
                        uint32_t rem_quads) {
  const uint32_t quads = 32 * chunks + rem_quads;
  if (size_t(groups) * quads * 128 <= 32768) {
    // Weights that stay in the first-level cache: one row at a time, three
    // groups per pass, is faster than sharing each weight load.
    for (uint32_t r = 0; r < rows; ++r)
      row_vnni(out + size_t(r) * ostride, act + size_t(r) * astride, weights, bias, groups, chunks, rem_quads);
    return;
  }
  uint32_t r = 0;
  for (; r + 4 <= rows; r += 4)
    row_block_vnni<4>(out + size_t(r) * ostride, ostride, act + size_t(r) * astride, astride, weights, bias, groups,
                      quads);
  int32_t* o = out + size_t(r) * ostride;
  const uint8_t* a = act + size_t(r) * astride;
  switch (rows - r) {
    case 3: row_block_vnni<3>(o, ostride, a, astride, weights, bias, groups, quads); break;
    case 2: row_block_vnni<2>(o, ostride, a, astride, weights, bias, groups, quads); break;
    case 1: row_block_vnni<1>(o, ostride, a, astride, weights, bias, groups, quads); break;
    default: break;
  }
}

bool cpu_has_vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vnni");
}

#endif

using row_fn = void (*)(int32_t*, const uint8_t*, const int8_t*, const int32_t*, uint32_t, uint32_t, uint32_t);

row_fn choose_row() {
#if defined(KDU_VNNI)
  if (cpu_has_vnni()) return &row_vnni;
#endif
  return &matmul_qu8xqx8_cwu_row_plain;
}

}  // namespace

extern "C" void matmul_qu8xqx8_cwu_row_plain(int32_t* out, const uint8_t* act, const int8_t* weights,
                                             const int32_t* bias, uint32_t groups, uint32_t chunks,
                                             uint32_t rem_quads) {
  const int8_t* w = weights;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t acc[32];
    std::memcpy(acc, bias + 32 * g, sizeof acc);
    for (uint32_t c = 0; c < chunks; ++c) {
      for (uint32_t t = 0; t < 32; ++t) {
        mac_quad(acc, act + 128 * c + 4 * t, w);
        w += 128;
      }
    }
    for (uint32_t t = 0; t < rem_quads; ++t) {
      mac_quad(acc, act + 128 * chunks + 4 * t, w);
      w += 128;
    }
    std::memcpy(out + 32 * g, acc, sizeof acc);
  }
}

extern "C" void matmul_qu8xqx8_cwu_rows_plain(int32_t* out, uint32_t out_stride, const uint8_t* act,
                                              uint32_t act_stride, uint32_t rows, const int8_t* weights,
                                              const int32_t* bias, uint32_t groups, uint32_t chunks,
                                              uint32_t rem_quads) {
  for (uint32_t r = 0; r < rows; ++r)
    matmul_qu8xqx8_cwu_row_plain(out + size_t(r) * out_stride, act + size_t(r) * act_stride, weights, bias, groups,
                                 chunks, rem_quads);
}

extern "C" void matmul_qu8xqx8_cwu_rows(int32_t* out, uint32_t out_stride, const uint8_t* act, uint32_t act_stride,
                                        uint32_t rows, const int8_t* weights, const int32_t* bias, uint32_t groups,
                                        uint32_t chunks, uint32_t rem_quads) {
  using rows_fn = void (*)(int32_t*, uint32_t, const uint8_t*, uint32_t, uint32_t, const int8_t*, const int32_t*,
                           uint32_t, uint32_t, uint32_t);
  static const rows_fn fn = [] {
#if defined(KDU_VNNI)
    if (cpu_has_vnni()) return static_cast<rows_fn>(&rows_vnni);
#endif
    return static_cast<rows_fn>(&matmul_qu8xqx8_cwu_rows_plain);
  }();
  fn(out, out_stride, act, act_stride, rows, weights, bias, groups, chunks, rem_quads);
}

extern "C" int matmul_qu8xqx8_cwu_row_form() {
  return choose_row() == &matmul_qu8xqx8_cwu_row_plain ? 0 : 1;
}

extern "C" void matmul_qu8xqx8_cwu_row(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* bias,
                                       uint32_t groups, uint32_t chunks, uint32_t rem_quads) {
  static const row_fn fn = choose_row();
  fn(out, act, weights, bias, groups, chunks, rem_quads);
}
