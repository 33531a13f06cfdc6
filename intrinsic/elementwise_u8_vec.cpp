// AVX-512 (BW) and AVX2 forms of the 8-bit add and multiply kernels: flat,
// whole blocks, per-channel and broadcast operands. Each call picks the
// form once from the CPU (detected once), the switch and its words; the
// plain forms (elementwise_quant.cpp) stay the reference. The vector forms
// work in 16-bit lanes and give the plain forms' codes exactly: the
// multiply takes them only when every (a - za)(b - zb) + Kz - za zb fits 16
// bits and the multiplier is not -32768 (every block the builder makes),
// the AVX-512 add only under the condition at add_split64_ok, the split-word
// adds only when both low parts are below 128; otherwise the next form down.
//
// A span function combines `bytes` bytes (a multiple of its width) of a and
// b into out; b is read at offset i & bmask, so a 64-byte pattern with
// bmask 63 stands for an operand repeating every 32 bytes. The AVX2 forms
// also have a blocks function that walks whole blocks of three tables itself,
// fetching each next block ahead.
#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "asm/cpu_features.h"
#include "elementwise_vec_internal.h"
#include "kernels/elementwise_quant.h"

namespace {

#define KDU_AVX2_FN __attribute__((target("avx2")))
#define KDU_AVX2_INL static inline __attribute__((target("avx2"), always_inline))
// A loop body handed to a span loop: inlined into it.
#define KDU_AVX2_BODY __attribute__((target("avx2"), always_inline))
#define KDU_AVX512_FN __attribute__((target("avx512f,avx512bw")))
#define KDU_AVX512_INL static inline __attribute__((target("avx512f,avx512bw"), always_inline))

std::atomic<int> g_force_plain{0};

int clamp_sh(int32_t s) { return s < 0 ? 0 : s > 31 ? 31 : int(s); }

struct AddArgs {
  int32_t wa, wb, o;
  int s;
};
struct MulArgs {
  int32_t m, za, zb, kz, o;
  int s;
};
using AddSpan = void (*)(uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t, AddArgs const&);
using MulSpan = void (*)(uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t, MulArgs const&);
// A blocks function combines whole 2048-byte blocks of three tables.
using AddBlocks = void (*)(void* const*, void* const*, void* const*, uint32_t, AddArgs const&);
using MulBlocks = void (*)(void* const*, void* const*, void* const*, uint32_t, MulArgs const&);
// A repeated-operand blocks function: blocks first, first + step, ... of
// two tables with a 32-byte pattern (repeat_blocks256).
using AddRepeat = void (*)(void* const*, void* const*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                           AddArgs const&);
using MulRepeat = void (*)(void* const*, void* const*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                           MulArgs const&);

// ---- AVX2 ----

// (u + 2^(s-1)) >> s on int16 lanes (no intermediate overflow), s >= 1.
KDU_AVX2_INL __m256i round_shift(__m256i u, __m128i cs, __m128i cs1, __m256i one) {
  return _mm256_add_epi16(_mm256_sra_epi16(u, cs), _mm256_and_si256(_mm256_sra_epi16(u, cs1), one));
}

KDU_AVX2_INL __m256i add_half(__m256i la, __m256i lb, __m256i ha, __m256i hb, __m256i bias, __m256i one, int s,
                              __m128i cs, __m128i cs1, __m128i av, __m128i bv) {
  const __m256i a16 = _mm256_cvtepu8_epi16(av), b16 = _mm256_cvtepu8_epi16(bv);
  const __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(a16, la), _mm256_mullo_epi16(b16, lb));
  const __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(a16, ha), _mm256_mullo_epi16(b16, hb));
  const __m256i l7 = _mm256_srli_epi16(lo, 7);
  const __m256i t = _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(hi, 1), _mm256_srli_epi16(l7, 1)),
                                     _mm256_and_si256(_mm256_and_si256(hi, l7), one));
  const __m256i u = _mm256_adds_epi16(t, bias);
  return s == 0 ? u : round_shift(u, cs, cs1, one);
}

KDU_AVX2_INL __m256i mul_half(__m256i vza, __m256i vzb, __m256i vk, __m256i vm, __m256i vo, __m256i one, int s,
                              __m128i cs, __m128i cs1, __m128i av, __m128i bv) {
  const __m256i a16 = _mm256_cvtepu8_epi16(av), b16 = _mm256_cvtepu8_epi16(bv);
  const __m256i p = _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a16, b16), vk),
                                     _mm256_add_epi16(_mm256_mullo_epi16(a16, vzb), _mm256_mullo_epi16(b16, vza)));
  const __m256i hi = _mm256_mulhi_epi16(p, vm), lo = _mm256_mullo_epi16(p, vm);
  const __m256i y = _mm256_or_si256(_mm256_slli_epi16(hi, 1), _mm256_srli_epi16(lo, 15));
  const __m256i z = _mm256_adds_epi16(y, vo);
  return s == 0 ? z : round_shift(z, cs, cs1, one);
}

// The AVX2 span loop: half(a, b) gives the 16 halfword results of 16 bytes
// of a and of b; each 32 bytes are two halves packed back to bytes.
template <typename Half>
KDU_AVX2_INL void span_avx2(uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t bytes, uint32_t bmask,
                            Half const& half) {
  for (uint32_t i = 0; i < bytes; i += 32) {
    const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i));
    const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + (i & bmask)));
    const __m256i r0 = half(_mm256_castsi256_si128(av), _mm256_castsi256_si128(bv));
    const __m256i r1 = half(_mm256_extracti128_si256(av, 1), _mm256_extracti128_si256(bv, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(po + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8));
  }
}

KDU_AVX2_FN void add_span_avx2(uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t bytes, uint32_t bmask,
                               AddArgs const& w) {
  const __m256i la = _mm256_set1_epi16(int16_t(w.wa & 0x7f)), lb = _mm256_set1_epi16(int16_t(w.wb & 0x7f));
  const __m256i ha = _mm256_set1_epi16(int8_t(uint8_t(w.wa >> 7))), hb = _mm256_set1_epi16(int8_t(uint8_t(w.wb >> 7)));
  const __m256i bias = _mm256_set1_epi16(int16_t(w.o)), one = _mm256_set1_epi16(1);
  const int s = w.s;
  const __m128i cs = _mm_cvtsi32_si128(s), cs1 = _mm_cvtsi32_si128(s == 0 ? 0 : s - 1);
  span_avx2(po, pa, pb, bytes, bmask, [&](__m128i av, __m128i bv) KDU_AVX2_BODY {
    return add_half(la, lb, ha, hb, bias, one, s, cs, cs1, av, bv);
  });
}

KDU_AVX2_FN void mul_span_avx2(uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t bytes, uint32_t bmask,
                               MulArgs const& w) {
  const __m256i vza = _mm256_set1_epi16(int16_t(w.za)), vzb = _mm256_set1_epi16(int16_t(w.zb));
  const __m256i vk = _mm256_set1_epi16(int16_t(w.kz)), vm = _mm256_set1_epi16(int16_t(w.m));
  const __m256i vo = _mm256_set1_epi16(int16_t(w.o)), one = _mm256_set1_epi16(1);
  const int s = w.s;
  const __m128i cs = _mm_cvtsi32_si128(s), cs1 = _mm_cvtsi32_si128(s == 0 ? 0 : s - 1);
  span_avx2(po, pa, pb, bytes, bmask, [&](__m128i av, __m128i bv) KDU_AVX2_BODY {
    return mul_half(vza, vzb, vk, vm, vo, one, s, cs, cs1, av, bv);
  });
}

// ---- AVX-512 ----

// The AVX-512 add splits each weight as w = 64 h + l (h a signed byte, l
// in 0..63) so that both byte-pair multiply-adds are exact in 16 bits:
// H = a h_a + b h_b, L = a l_a + b l_b <= 32130, and
// t = floor((64 H + L) / 256) = floor((a wa + b wb) / 256), which is the
// kernel's t whenever its 16-bit H = a hi_a + b hi_b does not wrap. Taken
// only when that holds and H stays inside int16; otherwise the AVX2 form.
// The positive bound of H = a h_a + b h_b over a, b in 0..255.
int32_t add_split64_hmax(int32_t wa, int32_t wb) {
  const int32_t ha = wa >> 6, hb = wb >> 6;
  return 255 * ((ha > 0 ? ha : 0) + (hb > 0 ? hb : 0));
}
bool add_split64_ok(int32_t wa, int32_t wb) {
  auto ok = [](int32_t w) { return w >= -8192 && w <= 8191; };
  if (!ok(wa) || !ok(wb)) return false;
  const int32_t ha = wa >> 6, hb = wb >> 6;
  const int32_t pos = add_split64_hmax(wa, wb);
  const int32_t neg = 255 * ((ha < 0 ? ha : 0) + (hb < 0 ? hb : 0));
  const int32_t h7a = int8_t(uint8_t(wa >> 7)), h7b = int8_t(uint8_t(wb >> 7));
  const int32_t pos7 = 255 * ((h7a > 0 ? h7a : 0) + (h7b > 0 ? h7b : 0));
  const int32_t neg7 = 255 * ((h7a < 0 ? h7a : 0) + (h7b < 0 ? h7b : 0));
  return pos <= 32767 && neg >= -32768 && pos7 <= 32767 && neg7 >= -32768;
}

// rs(u, S) on int16 lanes with immediate shifts and no overflow:
// S = 1: u - (u >> 1); S >= 2: ((u >> (S - 1)) + 1) >> 1.
template <int S>
KDU_AVX512_INL __m512i round_shift_imm(__m512i u) {
  if constexpr (S == 0) {
    return u;
  } else if constexpr (S == 1) {
    return _mm512_sub_epi16(u, _mm512_srai_epi16(u, 1));
  } else {
    return _mm512_srai_epi16(_mm512_add_epi16(_mm512_srai_epi16(u, S - 1), _mm512_set1_epi16(1)), 1);
  }
}

// Fused: bias holds K = 2 o + (S > 0 ? 2^S : 0) and the bias add, the
// halving and the rounding shift are one saturating add and one shift
// (exact for S <= 6 with K inside int16: a value that saturates lands past
// 255 either way).
// Short: h + y cannot overflow (the positive bound of H at least 502 below
// 2^15), so floor((h + y) / 4) is one add and one shift.
template <int S, bool Fused, bool Short>
KDU_AVX512_INL __m512i add_lane512(__m512i pairs, __m512i wh, __m512i wl, __m512i bias) {
  const __m512i h = _mm512_maddubs_epi16(pairs, wh);
  const __m512i y = _mm512_srli_epi16(_mm512_maddubs_epi16(pairs, wl), 6);
  // floor((h + y) / 4) without overflow: the halving average, halved again.
  const __m512i q =
      Short ? _mm512_srai_epi16(_mm512_add_epi16(h, y), 1)
            : _mm512_add_epi16(_mm512_add_epi16(_mm512_srai_epi16(h, 1), _mm512_srli_epi16(y, 1)),
                               _mm512_and_si512(_mm512_and_si512(h, y), _mm512_set1_epi16(1)));
  if constexpr (Fused) {
    return _mm512_srai_epi16(_mm512_adds_epi16(q, bias), S + 1);
  } else {
    return round_shift_imm<S>(_mm512_adds_epi16(_mm512_srai_epi16(q, 1), bias));
  }
}

template <int S, bool Fused, bool Short>
KDU_AVX512_FN void add_span512(uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t bytes, uint32_t bmask,
                               AddArgs const& w) {
  const uint32_t hpair = uint32_t(uint8_t(w.wa >> 6)) | uint32_t(uint8_t(w.wb >> 6)) << 8;
  const uint32_t lpair = uint32_t(w.wa & 63) | uint32_t(w.wb & 63) << 8;
  const __m512i wh = _mm512_set1_epi32(int32_t(hpair * 0x10001u)), wl = _mm512_set1_epi32(int32_t(lpair * 0x10001u));
  const int32_t k = Fused ? 2 * int32_t(int16_t(w.o)) + (S > 0 ? 1 << S : 0) : int32_t(int16_t(w.o));
  const __m512i bias = _mm512_set1_epi16(int16_t(k));
  for (uint32_t i = 0; i < bytes; i += 64) {
    const __m512i av = _mm512_loadu_si512(pa + i), bv = _mm512_loadu_si512(pb + (i & bmask));
    const __m512i r0 = add_lane512<S, Fused, Short>(_mm512_unpacklo_epi8(av, bv), wh, wl, bias);
    const __m512i r1 = add_lane512<S, Fused, Short>(_mm512_unpackhi_epi8(av, bv), wh, wl, bias);
    _mm512_storeu_si512(po + i, _mm512_packus_epi16(r0, r1));
  }
}

// Fused: vo holds O + (S > 0 ? 2^(S-1) : 0) and the offset add and the
// rounding shift are one saturating add and one shift (exact for S <= 7).
template <int S, bool Fused>
KDU_AVX512_INL __m512i mul_lane512(__m512i a16, __m512i b16, __m512i vza, __m512i vzb, __m512i vk, __m512i vm,
                                   __m512i vo) {
  const __m512i p = _mm512_add_epi16(_mm512_mullo_epi16(_mm512_sub_epi16(a16, vza), _mm512_sub_epi16(b16, vzb)), vk);
  // floor(P M / 2^15) = floor(P (2 M) / 2^16) with 2 M taken unsigned (M >= 0):
  // the unsigned high product, less 2 M where P is negative.
  const __m512i y = _mm512_sub_epi16(_mm512_mulhi_epu16(p, vm), _mm512_and_si512(_mm512_srai_epi16(p, 15), vm));
  if constexpr (Fused) {
    return _mm512_srai_epi16(_mm512_adds_epi16(y, vo), S);
  } else {
    return round_shift_imm<S>(_mm512_adds_epi16(y, vo));
  }
}

template <int S, bool Fused>
KDU_AVX512_FN void mul_span512(uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t bytes, uint32_t bmask,
                               MulArgs const& w) {
  // P = (a - za)(b - zb) + (kz - za zb), exact modulo 2^16 and so exact.
  const __m512i vza = _mm512_set1_epi16(int16_t(w.za)), vzb = _mm512_set1_epi16(int16_t(w.zb));
  const __m512i vk = _mm512_set1_epi16(int16_t(w.kz - w.za * w.zb)), vm = _mm512_set1_epi16(int16_t(uint16_t(2 * w.m)));
  const __m512i vo = _mm512_set1_epi16(int16_t(Fused ? int32_t(int16_t(w.o)) + (S > 0 ? 1 << (S - 1) : 0) : w.o));
  const __m512i zero = _mm512_setzero_si512();
  for (uint32_t i = 0; i < bytes; i += 64) {
    const __m512i av = _mm512_loadu_si512(pa + i), bv = _mm512_loadu_si512(pb + (i & bmask));
    const __m512i r0 = mul_lane512<S, Fused>(_mm512_unpacklo_epi8(av, zero), _mm512_unpacklo_epi8(bv, zero), vza, vzb,
                                             vk, vm, vo);
    const __m512i r1 = mul_lane512<S, Fused>(_mm512_unpackhi_epi8(av, zero), _mm512_unpackhi_epi8(bv, zero), vza, vzb,
                                             vk, vm, vo);
    _mm512_storeu_si512(po + i, _mm512_packus_epi16(r0, r1));
  }
}

// The same split-weight add and 16-bit multiply in 256-bit registers, for
// CPUs without AVX-512. Each body turns 32 bytes of a and of b into the 32
// output bytes; a span function runs one over a span, a blocks function over
// whole 2048-byte blocks of three tables.
template <int S>
KDU_AVX2_INL __m256i round_shift_imm256(__m256i u) {
  if constexpr (S == 0) {
    return u;
  } else if constexpr (S == 1) {
    return _mm256_sub_epi16(u, _mm256_srai_epi16(u, 1));
  } else {
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_srai_epi16(u, S - 1), _mm256_set1_epi16(1)), 1);
  }
}

// The split-weight multiply-adds of 16 interleaved (a, b) pairs: H and
// floor(L / 64).
struct SplitWeights256 {
  __m256i wh, wl;
  KDU_AVX2_FN explicit SplitWeights256(AddArgs const& w) {
    const uint32_t hpair = uint32_t(uint8_t(w.wa >> 6)) | uint32_t(uint8_t(w.wb >> 6)) << 8;
    const uint32_t lpair = uint32_t(w.wa & 63) | uint32_t(w.wb & 63) << 8;
    wh = _mm256_set1_epi32(int32_t(hpair * 0x10001u));
    wl = _mm256_set1_epi32(int32_t(lpair * 0x10001u));
  }
  KDU_AVX2_BODY __m256i h(__m256i pairs) const { return _mm256_maddubs_epi16(pairs, wh); }
  KDU_AVX2_BODY __m256i y(__m256i pairs) const { return _mm256_srli_epi16(_mm256_maddubs_epi16(pairs, wl), 6); }
};

// Lane for lane the arithmetic of the AVX-512 add.
template <int S, bool Fused, bool Short>
struct AddBody256 {
  SplitWeights256 sw;
  __m256i bias;
  KDU_AVX2_FN explicit AddBody256(AddArgs const& w) : sw(w) {
    const int32_t k = Fused ? 2 * int32_t(int16_t(w.o)) + (S > 0 ? 1 << S : 0) : int32_t(int16_t(w.o));
    bias = _mm256_set1_epi16(int16_t(k));
  }
  KDU_AVX2_BODY __m256i lane(__m256i pairs) const {
    const __m256i h = sw.h(pairs), y = sw.y(pairs);
    const __m256i q =
        Short ? _mm256_srai_epi16(_mm256_add_epi16(h, y), 1)
              : _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(h, 1), _mm256_srli_epi16(y, 1)),
                                 _mm256_and_si256(_mm256_and_si256(h, y), _mm256_set1_epi16(1)));
    if constexpr (Fused) {
      return _mm256_srai_epi16(_mm256_adds_epi16(q, bias), S + 1);
    } else {
      return round_shift_imm256<S>(_mm256_adds_epi16(_mm256_srai_epi16(q, 1), bias));
    }
  }
  KDU_AVX2_BODY __m256i operator()(__m256i av, __m256i bv) const {
    return _mm256_packus_epi16(lane(_mm256_unpacklo_epi8(av, bv)), lane(_mm256_unpackhi_epi8(av, bv)));
  }
};

// The add for shifts up to 5 with C = 4 o + (S > 0 ? 2^(S+1) : 0) inside
// int16: with t = floor((H + floor(L / 64)) / 4),
// rs(t + o, S) = floor((H + C + floor(L / 64)) / 2^(S+2)), and two
// saturating adds give that sum. A sum that saturates upward is at least
// 32767, past 256 2^(S+2) - 1 for S <= 5 and so 255 either way; one that
// saturates downward stays below zero (floor(L / 64) <= 502), 0 either way.
// The 16-bit saturation of t + o is met the same way: for S <= 7 a
// saturated sum gives 0 or 255 after the rounding shift.
template <int S>
struct AddDirectBody256 {
  SplitWeights256 sw;
  __m256i c;
  static int32_t bias(AddArgs const& w) { return 4 * int32_t(int16_t(w.o)) + (S > 0 ? 2 << S : 0); }
  KDU_AVX2_FN explicit AddDirectBody256(AddArgs const& w) : sw(w), c(_mm256_set1_epi16(int16_t(bias(w)))) {}
  KDU_AVX2_BODY __m256i lane(__m256i pairs) const {
    return _mm256_srai_epi16(_mm256_adds_epi16(_mm256_adds_epi16(sw.h(pairs), c), sw.y(pairs)), S + 2);
  }
  KDU_AVX2_BODY __m256i operator()(__m256i av, __m256i bv) const {
    return _mm256_packus_epi16(lane(_mm256_unpacklo_epi8(av, bv)), lane(_mm256_unpackhi_epi8(av, bv)));
  }
};

// The operands' bytes less their zero points, as int16 lanes: 16 bytes of
// each operand from the low or high half of each 128-bit lane.
struct Centred256 {
  __m256i za, zb;
  KDU_AVX2_FN explicit Centred256(MulArgs const& w)
      : za(_mm256_set1_epi16(int16_t(w.za))), zb(_mm256_set1_epi16(int16_t(w.zb))) {}
  // P = (a - za)(b - zb) + (kz - za zb), exact modulo 2^16 and so exact;
  // k holds that constant (plus any offset the caller folds in).
  template <bool High>
  KDU_AVX2_BODY __m256i product(__m256i av, __m256i bv, __m256i k) const {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a16 = High ? _mm256_unpackhi_epi8(av, zero) : _mm256_unpacklo_epi8(av, zero);
    const __m256i b16 = High ? _mm256_unpackhi_epi8(bv, zero) : _mm256_unpacklo_epi8(bv, zero);
    return _mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(a16, za), _mm256_sub_epi16(b16, zb)), k);
  }
};

// Lane for lane the AVX-512 multiply without the fold (shifts from 8 up).
template <int S>
struct MulBody256 {
  Centred256 z;
  __m256i k, m, o;
  KDU_AVX2_FN explicit MulBody256(MulArgs const& w)
      : z(w),
        k(_mm256_set1_epi16(int16_t(w.kz - w.za * w.zb))),
        m(_mm256_set1_epi16(int16_t(uint16_t(2 * w.m)))),
        o(_mm256_set1_epi16(int16_t(w.o))) {}
  KDU_AVX2_BODY __m256i lane(__m256i p) const {
    const __m256i y = _mm256_sub_epi16(_mm256_mulhi_epu16(p, m), _mm256_and_si256(_mm256_srai_epi16(p, 15), m));
    return round_shift_imm256<S>(_mm256_adds_epi16(y, o));
  }
  KDU_AVX2_BODY __m256i operator()(__m256i av, __m256i bv) const {
    return _mm256_packus_epi16(lane(z.product<false>(av, bv, k)), lane(z.product<true>(av, bv, k)));
  }
};

// The multiply for shifts up to 7 (M >= 0): P + 2^15 taken unsigned gives
// u = floor((P + 2^15) 2M / 2^16) = floor(P M / 2^15) + M, and with
// c = o - M + (S > 0 ? 2^(S-1) : 0) the output is floor((u + c) / 2^S)
// clamped to 0..255: one unsigned saturating add (Neg: subtract -c) and a
// shift. A sum that saturates at 65535 is 255 either way, one at 0 is 0;
// the 16-bit saturation of Y + o likewise gives 0 or 255 for S <= 7.
template <int S, bool Neg>
struct MulDirectBody256 {
  Centred256 z;
  __m256i k, m, c;
  static int32_t offset(MulArgs const& w) { return int32_t(int16_t(w.o)) - w.m + (S > 0 ? 1 << (S - 1) : 0); }
  KDU_AVX2_FN explicit MulDirectBody256(MulArgs const& w)
      : z(w),
        k(_mm256_set1_epi16(int16_t(uint16_t(w.kz - w.za * w.zb + 32768)))),
        m(_mm256_set1_epi16(int16_t(uint16_t(2 * w.m)))),
        c(_mm256_set1_epi16(int16_t(uint16_t(Neg ? -offset(w) : offset(w))))) {}
  KDU_AVX2_BODY __m256i lane(__m256i p) const {
    const __m256i u = _mm256_mulhi_epu16(p, m);
    const __m256i v = Neg ? _mm256_subs_epu16(u, c) : _mm256_adds_epu16(u, c);
    // packus takes its lanes as signed: below 2^15 after a shift, clamped
    // to 255 without one.
    return S > 0 ? _mm256_srli_epi16(v, S) : _mm256_min_epu16(v, _mm256_set1_epi16(255));
  }
  KDU_AVX2_BODY __m256i operator()(__m256i av, __m256i bv) const {
    return _mm256_packus_epi16(lane(z.product<false>(av, bv, k)), lane(z.product<true>(av, bv, k)));
  }
};

template <typename Body, typename Args>
KDU_AVX2_FN void span256(uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t bytes, uint32_t bmask,
                         Args const& w) {
  const Body body(w);
  for (uint32_t i = 0; i < bytes; i += 32) {
    const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i));
    const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + (i & bmask)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(po + i), body(av, bv));
  }
}

// Whole blocks in table order. The blocks of a table need not follow one
// another in memory, so the lines 1024 bytes ahead in the walk (the second
// half of this block, then the first half of the next) of all three tables
// are fetched while a line of each is combined.
template <typename Body, typename Args>
KDU_AVX2_FN void blocks256(void* const* out, void* const* a, void* const* b, uint32_t count, Args const& w) {
  const Body body(w);
  for (uint32_t bi = 0; bi < count; ++bi) {
    uint8_t* po = static_cast<uint8_t*>(out[bi]);
    const uint8_t* pa = static_cast<const uint8_t*>(a[bi]);
    const uint8_t* pb = static_cast<const uint8_t*>(b[bi]);
    const uint32_t nx = bi + 1 < count ? bi + 1 : bi;
    const auto line = [&](uint32_t i, const void* fo, const void* fa, const void* fb) KDU_AVX2_BODY {
      _mm_prefetch(static_cast<const char*>(fa), _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(fb), _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(fo), _MM_HINT_T0);
      const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i));
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(po + i), body(a0, b0));
      const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i + 32));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + i + 32));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(po + i + 32), body(a1, b1));
    };
    for (uint32_t i = 0; i < 1024; i += 64) line(i, po + 1024 + i, pa + 1024 + i, pb + 1024 + i);
    const uint8_t* no = static_cast<const uint8_t*>(out[nx]);
    const uint8_t* na = static_cast<const uint8_t*>(a[nx]);
    const uint8_t* nb = static_cast<const uint8_t*>(b[nx]);
    for (uint32_t i = 1024; i < 2048; i += 64) line(i, no + i - 1024, na + i - 1024, nb + i - 1024);
  }
}

// Blocks first, first + step, ... (count of them), `bytes` bytes of each (a
// multiple of 64), with an operand repeating every 32 bytes (pattern): the
// pattern stays in a register and the next block's lines are fetched ahead.
template <typename Body, typename Args>
KDU_AVX2_FN void repeat_blocks256(void* const* out, void* const* full, const uint8_t* pattern, uint32_t first,
                                  uint32_t step, uint32_t count, uint32_t bytes, Args const& w) {
  const Body body(w);
  const __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern));
  for (uint32_t j = 0, bi = first; j < count; ++j, bi += step) {
    uint8_t* po = static_cast<uint8_t*>(out[bi]);
    const uint8_t* pa = static_cast<const uint8_t*>(full[bi]);
    const uint32_t nx = j + 1 < count ? bi + step : bi;
    const char* na = static_cast<const char*>(full[nx]);
    const char* no = static_cast<const char*>(out[nx]);
    for (uint32_t i = 0; i < bytes; i += 64) {
      _mm_prefetch(na + i, _MM_HINT_T0);
      _mm_prefetch(no + i, _MM_HINT_T0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(po + i),
                          body(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i)), pv));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(po + i + 32),
                          body(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i + 32)), pv));
    }
  }
}

// A form: its span function and, where it has them, its blocks and
// repeated-operand block functions.
struct AddForm {
  AddSpan span;
  AddBlocks blocks;
  AddRepeat repeat;
};
struct MulForm {
  MulSpan span;
  MulBlocks blocks;
  MulRepeat repeat;
};
template <typename Body>
constexpr AddForm add_form256() {
  return {&span256<Body, AddArgs>, &blocks256<Body, AddArgs>, &repeat_blocks256<Body, AddArgs>};
}
template <typename Body>
constexpr MulForm mul_form256() {
  return {&span256<Body, MulArgs>, &blocks256<Body, MulArgs>, &repeat_blocks256<Body, MulArgs>};
}

// One of the form templates for shift s (0..15) and its flags, or null.
template <template <int, bool, bool> class Form, int... S>
AddForm add_pick(std::integer_sequence<int, S...>, int s, bool fused, bool shrt) {
  AddForm r{};
  ((s == S ? (r = fused ? (shrt ? Form<S, true, true>::form : Form<S, true, false>::form)
                        : (shrt ? Form<S, false, true>::form : Form<S, false, false>::form),
              0)
           : 0),
   ...);
  return r;
}
template <int S, bool F, bool H>
struct Add512 {
  static constexpr AddForm form{&add_span512<S, F, H>, nullptr, nullptr};
};
template <int S, bool F, bool H>
struct Add256 {
  static constexpr AddForm form = add_form256<AddBody256<S, F, H>>();
};
template <int... S>
AddForm add_direct_pick(std::integer_sequence<int, S...>, int s) {
  AddForm r{};
  ((s == S ? (r = add_form256<AddDirectBody256<S>>(), 0) : 0), ...);
  return r;
}
template <int... S>
MulSpan mul512_pick(std::integer_sequence<int, S...>, int s, bool fused) {
  MulSpan r = nullptr;
  ((s == S ? (r = fused ? &mul_span512<S, true> : &mul_span512<S, false>, 0) : 0), ...);
  return r;
}
// Shifts 0..7 in the offset-binary form, 8..15 in the other.
template <int... S>
MulForm mul256_pick(std::integer_sequence<int, S...>, int s, bool neg) {
  MulForm r{};
  ((s == S ? (r = S > 7 ? mul_form256<MulBody256<S>>()
                        : neg ? mul_form256<MulDirectBody256<S, true>>() : mul_form256<MulDirectBody256<S, false>>(),
              0)
           : 0),
   ...);
  return r;
}

// Every P = (a - za)(b - zb) + (kz - za zb) over a, b in 0..255 fits int16.
bool mul_fits16(int32_t za, int32_t zb, int32_t kz, int32_t m) {
  if (int16_t(m) != m || m == -32768 || int16_t(kz) != kz) return false;
  const int64_t c = int64_t(kz) - int64_t(za) * zb;
  const int64_t xa[2] = {-za, 255 - za}, xb[2] = {-zb, 255 - zb};
  for (int64_t x : xa)
    for (int64_t y : xb) {
      const int64_t v = x * y + c;
      if (v < -32768 || v > 32767) return false;
    }
  return true;
}

// The form for these words and its width in bytes; a null span for the
// plain form.
AddForm pick_add(AddArgs const& w, uint32_t& width) {
  const int level = kora::ew::vector_level();
  if (level >= 1 && add_split64_ok(w.wa, w.wb)) {
    const int32_t k = 2 * int32_t(int16_t(w.o)) + (w.s > 0 ? 1 << w.s : 0);
    const bool fused = w.s <= 6 && k >= -32768 && k <= 32767;
    const bool shrt = add_split64_hmax(w.wa, w.wb) <= 32767 - 502;
    const auto shifts = std::make_integer_sequence<int, 16>{};
    width = level >= 2 ? 64 : 32;
    if (level == 1 && w.s <= 5) {
      const int32_t c = 4 * int32_t(int16_t(w.o)) + (w.s > 0 ? 2 << w.s : 0);
      if (c >= -32768 && c <= 32767) return add_direct_pick(std::make_integer_sequence<int, 6>{}, w.s);
    }
    const AddForm f = level >= 2 ? add_pick<Add512>(shifts, w.s, fused, shrt) : add_pick<Add256>(shifts, w.s, fused, shrt);
    if (f.span) return f;
  }
  width = 32;
  return {level >= 1 ? &add_span_avx2 : nullptr, nullptr, nullptr};
}
MulForm pick_mul(MulArgs const& w, uint32_t& width) {
  const int level = kora::ew::vector_level();
  if (level == 0 || !mul_fits16(w.za, w.zb, w.kz, w.m)) return {nullptr, nullptr, nullptr};
  if (w.m >= 0) {
    const auto shifts = std::make_integer_sequence<int, 16>{};
    width = level >= 2 ? 64 : 32;
    if (level >= 2) {
      const int32_t k = int32_t(int16_t(w.o)) + (w.s > 0 ? 1 << (w.s - 1) : 0);
      if (MulSpan f = mul512_pick(shifts, w.s, w.s <= 7 && k <= 32767)) return {f, nullptr, nullptr};
    } else {
      const int32_t c = int32_t(int16_t(w.o)) - w.m + (w.s > 0 ? 1 << (w.s - 1) : 0);
      const MulForm f = mul256_pick(shifts, w.s, c < 0);
      if (f.span) return f;
    }
  }
  width = 32;
  return {&mul_span_avx2, nullptr, nullptr};
}

// Split weight words (byte 0 the full operand's part, byte 1 the other's)
// as whole weights, when both low parts are below 128.
bool join_split(uint32_t lo_word, uint32_t hi_word, int32_t& wf, int32_t& wo) {
  const int32_t lf = int32_t(lo_word & 0xff), lb = int32_t((lo_word >> 8) & 0xff);
  if (lf > 127 || lb > 127) return false;
  wf = int32_t(int8_t(uint8_t(hi_word))) * 128 + lf;
  wo = int32_t(int8_t(uint8_t(hi_word >> 8))) * 128 + lb;
  return true;
}

// 32 bytes twice: an operand repeating every 32 bytes, read with bmask 63.
struct Pattern {
  alignas(64) uint8_t b[64];
  explicit Pattern(const void* p) {
    std::memcpy(b, p, 32);
    std::memcpy(b + 32, p, 32);
  }
};

inline uint8_t* blk(void* const* t, uint32_t i) { return static_cast<uint8_t*>(t[i]); }

// Whole 2048-byte blocks of three tables, in table order: each run of
// entries whose blocks follow one another in memory in all three tables
// (as a planned tensor's do) goes to f as one span.
template <typename F>
void for_block_runs(void* const* out, void* const* a, void* const* b, uint32_t count, F&& f) {
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    while (j < count && blk(out, j) == blk(out, j - 1) + 2048 && blk(a, j) == blk(a, j - 1) + 2048 &&
           blk(b, j) == blk(b, j - 1) + 2048)
      ++j;
    f(blk(out, i), blk(a, i), blk(b, i), (j - i) * 2048u);
    i = j;
  }
}

}  // namespace

namespace kora::ew {
int vector_level() {
  const int force = g_force_plain.load(std::memory_order_relaxed);
  if (force == 1) return 0;
  if (force != 2 && kdu::movement::cpu_has_avx512()) return 2;
  return kdu::movement::cpu_has_avx2() ? 1 : 0;
}
}  // namespace kora::ew

extern "C" {

void elementwise_kernels_use_plain(int plain) { g_force_plain.store(plain); }

void elementwise_add_crouton_u8(void* const* out, void* const* a, void* const* b, uint32_t count, int32_t wa,
                                int32_t wb, int32_t shift, int32_t o, uint32_t unit_mode) {
  const AddArgs w{wa, wb, o, clamp_sh(shift)};
  uint32_t width;
  const AddForm form = pick_add(w, width);
  const AddSpan f = form.span;
  if (!f) return elementwise_add_crouton_u8_plain(out, a, b, count, wa, wb, shift, o, unit_mode);
  if (unit_mode == 1) {
    for (uint32_t bi = 0; bi < count; ++bi) f(blk(out, bi), blk(a, bi), blk(b, bi), 256, ~0u, w);
  } else if (form.blocks) {
    form.blocks(out, a, b, count, w);
  } else {
    for_block_runs(out, a, b, count,
                   [&](uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t n) { f(po, pa, pb, n, ~0u, w); });
  }
}

void elementwise_addsub_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t wa,
                                int32_t wb, int32_t s, int32_t o) {
  const AddArgs w{wa, wb, o, clamp_sh(s)};
  uint32_t width;
  const AddSpan f = pick_add(w, width).span;
  const uint32_t k = f ? n & ~(width - 1) : 0;
  if (k) f(out, a, b, k, ~0u, w);
  if (k < n) elementwise_addsub_flat_u8_plain(out + k, a + k, b + k, n - k, wa, wb, s, o);
}

void elementwise_add_crouton_bcast_u8(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                      uint32_t chunks, int32_t o, int32_t s, uint32_t lo_word, uint32_t hi_word,
                                      uint32_t vectors) {
  AddArgs w{0, 0, o, clamp_sh(s)};
  uint32_t width;
  const AddForm form = join_split(lo_word, hi_word, w.wa, w.wb) ? pick_add(w, width) : AddForm{};
  const AddSpan f = form.span;
  if (!f)
    return elementwise_add_crouton_bcast_u8_plain(out, full, bcast, nblocks, chunks, o, s, lo_word, hi_word, vectors);
  const uint32_t bytes = (vectors > 16 ? 16 : vectors) * 128;
  for (uint32_t c = 0; c < chunks; ++c) {
    const Pattern pat(bcast[c]);
    if (form.repeat) {
      if (c < nblocks) form.repeat(out, full, pat.b, c, chunks, (nblocks - c + chunks - 1) / chunks, bytes, w);
    } else {
      for (uint32_t bi = c; bi < nblocks; bi += chunks) f(blk(out, bi), blk(full, bi), pat.b, bytes, 63, w);
    }
  }
}

void elementwise_addflat111d_crouton_u8(void* const* out, void* const* a, const uint8_t* per_channel,
                                        uint32_t blocks_per_slice, uint32_t slices, int32_t o, int32_t shift,
                                        uint32_t lo_pair, uint32_t hi_pair, uint32_t height, uint32_t width) {
  AddArgs w{0, 0, o, clamp_sh(shift)};
  uint32_t vw;
  const AddSpan f = join_split(lo_pair, hi_pair, w.wa, w.wb) ? pick_add(w, vw).span : nullptr;
  if (!f)
    return elementwise_addflat111d_crouton_u8_plain(out, a, per_channel, blocks_per_slice, slices, o, shift, lo_pair,
                                                    hi_pair, height, width);
  const uint32_t rows = height > 8 ? 8 : height;
  const uint32_t row_bytes = width <= 4 ? 128 : 256;
  for (uint32_t c = 0; c < slices; ++c) {
    const Pattern pat(per_channel + 32 * c);
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      const uint32_t bi = c + j * slices;
      for (uint32_t r = 0; r < rows; ++r) f(blk(out, bi) + r * 256, blk(a, bi) + r * 256, pat.b, row_bytes, 63, w);
    }
  }
}

void elementwise_mul_crouton_u8(void* const* out, void* const* a, void* const* b, uint32_t blocks, int32_t m,
                                uint32_t zpair, int32_t kz, int32_t o, int32_t shift) {
  const MulArgs w{m, int32_t((zpair >> 8) & 0xff), int32_t(zpair & 0xff), kz, o, clamp_sh(shift)};
  uint32_t width;
  const MulForm form = pick_mul(w, width);
  const MulSpan f = form.span;
  if (!f) return elementwise_mul_crouton_u8_plain(out, a, b, blocks, m, zpair, kz, o, shift);
  if (form.blocks) return form.blocks(out, a, b, blocks, w);
  for_block_runs(out, a, b, blocks,
                 [&](uint8_t* po, const uint8_t* pa, const uint8_t* pb, uint32_t n) { f(po, pa, pb, n, ~0u, w); });
}

void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t m,
                             uint32_t zpair, int32_t kz, int32_t o, int32_t s) {
  const MulArgs w{m, int32_t((zpair >> 8) & 0xff), int32_t(zpair & 0xff), kz, o, clamp_sh(s)};
  uint32_t width;
  const MulSpan f = pick_mul(w, width).span;
  const uint32_t k = f ? n & ~(width - 1) : 0;
  if (k) f(out, a, b, k, ~0u, w);
  if (k < n) elementwise_mul_flat_u8_plain(out + k, a + k, b + k, n - k, m, zpair, kz, o, s);
}

void elementwise_mul111d_crouton_u8(void* const* out, void* const* full, void* const* per_channel,
                                    uint32_t blocks_per_slice, int32_t m, uint32_t zpair, int32_t kz, int32_t o,
                                    int32_t shift, uint32_t slices, uint32_t vectors) {
  // byte 0: the per-channel operand's zero point, byte 1: the full operand's.
  const MulArgs w{m, int32_t((zpair >> 8) & 0xff), int32_t(zpair & 0xff), kz, o, clamp_sh(shift)};
  uint32_t width;
  const MulForm form = pick_mul(w, width);
  const MulSpan f = form.span;
  if (!f)
    return elementwise_mul111d_crouton_u8_plain(out, full, per_channel, blocks_per_slice, m, zpair, kz, o, shift,
                                                slices, vectors);
  const uint32_t bytes = (vectors > 16 ? 16 : vectors) * 128;
  for (uint32_t c = 0; c < slices; ++c) {
    const Pattern pat(per_channel[c]);
    if (form.repeat) {
      form.repeat(out, full, pat.b, c, slices, blocks_per_slice, bytes, w);
      continue;
    }
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      const uint32_t bi = c + j * slices;
      f(blk(out, bi), blk(full, bi), pat.b, bytes, 63, w);
    }
  }
}

}  // extern "C"
