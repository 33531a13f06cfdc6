// The first generation's 8-bit path on VNNI machines, channels in the lanes
// (see ztu_conv_fast_u8.h). The seven accumulator chains of a pass wait on
// nothing but themselves, and every load is whole: the weights one aligned
// vector a step, the activations 4-byte broadcasts.
#include "ztu_conv_fast_u8.h"

#include <cstring>

#include "vnni_target.h"

namespace kdu_mu {

KDU_VNNI void pack_pixel_weights_u8(int8_t* packed, int32_t* start, int8_t const* const* wlist, uint32_t nsteps,
                                    int32_t const* bias) {
  const __m512i flip = _mm512_set1_epi8(char(0x80)), ones = _mm512_set1_epi8(1);
  const uint32_t products = 16384u * 4u * nsteps;
  for (uint32_t h = 0; h < 2; ++h) {
    int8_t* d = packed + size_t(h) * nsteps * 64;
    // Lane o: the sum of channel 16 h + o's weights.
    __m512i sum = _mm512_setzero_si512();
    for (uint32_t i = 0; i < nsteps; ++i, d += 64) {
      const __m512i w = _mm512_loadu_si512(wlist[i] + 64 * h);
      _mm512_storeu_si512(d, _mm512_xor_si512(w, flip));
      sum = _mm512_dpbusd_epi32(sum, ones, w);
    }
    // bias + 128 sum + products, wrapping.
    const __m512i b = _mm512_loadu_si512(bias + 16 * h);
    _mm512_storeu_si512(start + 16 * h,
                        _mm512_add_epi32(_mm512_add_epi32(b, _mm512_slli_epi32(sum, 7)), _mm512_set1_epi32(int32_t(products))));
  }
}

namespace {

#define KDU_P8_START(i) "vpbroadcastd " #i "*4(%[a]), %%zmm" #i "\n\t"
#define KDU_P8_BIAS(i) "vpaddd (%[a]), %%zmm" #i ", %%zmm" #i "\n\t"
#define KDU_P8_DOT(i, q) "vpdpbusd " #q "*4+" #i "*32(%[a],%[off])%{1to16%}, %%zmm7, %%zmm" #i "\n\t"
#define KDU_P8_STEP(q)                                                                                       \
  "vmovdqu32 " #q "*64(%[w]), %%zmm7\n\t" KDU_P8_DOT(0, q) KDU_P8_DOT(1, q) KDU_P8_DOT(2, q) KDU_P8_DOT(3, q) \
      KDU_P8_DOT(4, q) KDU_P8_DOT(5, q) KDU_P8_DOT(6, q)
#define KDU_P8_STORE(i) "vmovdqu32 %%zmm" #i ", " #i "*64(%[a])\n\t"

}  // namespace

namespace {

// Eight steps a round: one list entry, the steps' words 4 bytes apart.
KDU_VNNI __attribute__((always_inline)) inline void pixels_pass(int32_t* acc, uint32_t const* list,
                                                               int8_t const* half, uint32_t nsteps, uint32_t off,
                                                               int32_t const* start, int32_t const* pixel) {
  uint32_t const* end = list + nsteps / 8;
  int8_t const* w = half;
  uint32_t a;
  __asm__ volatile(
      "mov %[pixelp], %[a]\n\t" KDU_P8_START(0) KDU_P8_START(1) KDU_P8_START(2) KDU_P8_START(3) KDU_P8_START(4)
          KDU_P8_START(5) KDU_P8_START(6) "mov %[startp], %[a]\n\t" KDU_P8_BIAS(0) KDU_P8_BIAS(1) KDU_P8_BIAS(2)
              KDU_P8_BIAS(3) KDU_P8_BIAS(4) KDU_P8_BIAS(5) KDU_P8_BIAS(6)
      "1:\n\t"
      "mov (%[list]), %[a]\n\t" KDU_P8_STEP(0) KDU_P8_STEP(1) KDU_P8_STEP(2) KDU_P8_STEP(3) KDU_P8_STEP(4)
          KDU_P8_STEP(5) KDU_P8_STEP(6) KDU_P8_STEP(7)
      "add $4, %[list]\n\t"
      "add $512, %[w]\n\t"
      "cmp %[end], %[list]\n\t"
      "jne 1b\n\t"
      "mov %[accp], %[a]\n\t" KDU_P8_STORE(0) KDU_P8_STORE(1) KDU_P8_STORE(2) KDU_P8_STORE(3) KDU_P8_STORE(4)
          KDU_P8_STORE(5) KDU_P8_STORE(6)
      : [list] "+r"(list), [a] "=&r"(a), [w] "+r"(w)
      : [end] "r"(end), [off] "r"(off), [accp] "m"(acc), [startp] "m"(start), [pixelp] "m"(pixel)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", "memory");
}

}  // namespace

KDU_VNNI void accumulate_pixels_u8_vnni(int32_t* acc, uint32_t const* list, int8_t const* half, uint32_t nsteps,
                                        uint32_t off, int32_t const* start, int32_t const* pixel) {
  pixels_pass(acc, list, half, nsteps, off, start, pixel);
}

#undef KDU_P8_START
#undef KDU_P8_BIAS
#undef KDU_P8_DOT
#undef KDU_P8_STEP
#undef KDU_P8_STORE

void pixel_stage_u8(PixelStageU8* st, int32_t const* words) {
  std::memset(st, 0, sizeof *st);
  st->form = PixelStageU8::right_only;
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t w = uint32_t(words[k]);
    const int32_t f = int32_t((w >> 10) & 31u);
    const uint32_t m = 1024 + (w & 0x3FFu);
    // u = ((t << f) >> 20) gives code 255 from u >= 4080 (m >= 1024): for a
    // right shift u = min(t >> s, 4095); for a left shift by l,
    // u = min(t, 4096 >> l) << l, where 4096 saturates as well.
    const bool right = f <= 20;
    st->shift[k] = right ? 20 - f : 0;
    // Where the pack of channels 0-15 (h = 0) and 16-31 puts channel k: in
    // 128-bit lane L, words 0-3 are channels 4L.. of the first half and
    // words 4-7 channels 16 + 4L.. of the second.
    const uint32_t h = k / 16, c = k % 16, j = (c / 4) * 8 + h * 4 + c % 4;
    st->clamp[j] = uint16_t(right ? 4095 : 4096 >> (f - 20));
    st->left[j] = uint16_t(right ? 0 : f - 20);
    st->mult4[j] = uint16_t(4 * m);
    st->mult2[j] = uint16_t(2 * m);
    if (((w >> 22) & 1u) != 0) st->rounded |= uint32_t(1) << j;
    if (!right) st->form = PixelStageU8::general;
  }
  if (st->form != PixelStageU8::general)
    st->form = st->rounded == 0 ? PixelStageU8::right_only : (st->rounded == ~0u ? PixelStageU8::right_rounded
                                                                                   : PixelStageU8::general);
}

namespace {

// The codes (at most 511, before the byte saturation) of one pixel's 32
// channels in the pack's order: the clamp and the shifts, then (u m + R) >>
// 14 as the high half of u * 4m (R = 0) or the rounded high half of u * 2m
// (R = 2^13; u <= 4096, 2m < 4096: no signed overflow).
template <uint32_t kForm>
KDU_VNNI __attribute__((always_inline)) inline __m512i codes_u8(int32_t const* t0, int32_t const* t1,
                                                               PixelStageU8 const& st) {
  const __m512i a = _mm512_srav_epi32(_mm512_loadu_si512(t0), _mm512_load_si512(st.shift));
  const __m512i b = _mm512_srav_epi32(_mm512_loadu_si512(t1), _mm512_load_si512(st.shift + 16));
  // Negative sums go to 0, large ones to 65535, then to the clamp.
  __m512i u = _mm512_min_epu16(_mm512_packus_epi32(a, b), _mm512_load_si512(st.clamp));
  if constexpr (kForm == PixelStageU8::right_only) return _mm512_mulhi_epu16(u, _mm512_load_si512(st.mult4));
  if constexpr (kForm == PixelStageU8::right_rounded) return _mm512_mulhrs_epi16(u, _mm512_load_si512(st.mult2));
  u = _mm512_sllv_epi16(u, _mm512_load_si512(st.left));
  const __m512i lo = _mm512_mulhi_epu16(u, _mm512_load_si512(st.mult4));
  return _mm512_mask_mulhrs_epi16(lo, __mmask32(st.rounded), u, _mm512_load_si512(st.mult2));
}

}  // namespace

namespace {

// One pixel's codes, all 32 channels or those below `live`.
KDU_VNNI __attribute__((always_inline)) inline void put_pixel(uint8_t* d, uint32_t live, __mmask32 m, __m256i v) {
  if (d == nullptr) return;
  if (live >= 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
  else
    _mm256_mask_storeu_epi8(d, m, v);
}

// Two pixels at a time: the byte pack leaves, in 128-bit lane L, 4 bytes of
// channels 4L.. and 16 + 4L.. of the first pixel, then of the second; one
// dword permutation puts each pixel's 32 channels in order.
template <uint32_t kForm>
KDU_VNNI __attribute__((always_inline)) inline void store_form(uint8_t* const* dst, uint32_t live,
                                                                int32_t const* acc0, int32_t const* acc1,
                                                                PixelStageU8 const& st) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __mmask32 m = live >= 32 ? ~__mmask32(0) : __mmask32((1u << live) - 1);
  for (uint32_t k = 0; k < 6; k += 2) {
    const __m512i a = codes_u8<kForm>(acc0 + 16 * k, acc1 + 16 * k, st);
    const __m512i b = codes_u8<kForm>(acc0 + 16 * (k + 1), acc1 + 16 * (k + 1), st);
    const __m512i c = _mm512_permutexvar_epi32(order, _mm512_packus_epi16(a, b));
    put_pixel(dst[k], live, m, _mm512_castsi512_si256(c));
    put_pixel(dst[k + 1], live, m, _mm512_extracti64x4_epi64(c, 1));
  }
  const __m512i a = codes_u8<kForm>(acc0 + 16 * 6, acc1 + 16 * 6, st);
  put_pixel(dst[6], live, m, _mm512_castsi512_si256(_mm512_permutexvar_epi32(order, _mm512_packus_epi16(a, a))));
}

KDU_VNNI __attribute__((always_inline)) inline void store_pixels(uint8_t* const* dst, uint32_t live,
                                                                int32_t const* acc0, int32_t const* acc1,
                                                                PixelStageU8 const& st) {
  switch (st.form) {
    case PixelStageU8::right_only: store_form<PixelStageU8::right_only>(dst, live, acc0, acc1, st); break;
    case PixelStageU8::right_rounded: store_form<PixelStageU8::right_rounded>(dst, live, acc0, acc1, st); break;
    default: store_form<PixelStageU8::general>(dst, live, acc0, acc1, st); break;
  }
}

}  // namespace

KDU_VNNI void store_u8_pixels(uint8_t* const* dst, uint32_t live, int32_t const* acc0, int32_t const* acc1,
                              PixelStageU8 const& st) {
  store_pixels(dst, live, acc0, acc1, st);
}

KDU_VNNI void run_pixel_groups_u8(PixelGroupsU8 const& a) {
  alignas(64) int32_t acc[2][7 * 16] = {};
  const uint32_t halves = a.live > 16 ? 2 : 1;
  for (uint32_t gi = 0; gi < a.ngroups; ++gi) {
    const uint32_t n0 = a.first[gi];
    for (uint32_t h = 0; h < halves; ++h)
      pixels_pass(acc[h], a.list, a.packed + size_t(h) * a.nsteps * 64, a.nsteps, n0 * 32, a.start + 16 * h,
                  a.pixel_start + n0);
    uint8_t* dst[7];
    uint32_t const* e = a.entry + size_t(gi) * 7;
    uint32_t const* o = a.offset + size_t(gi) * 7;
    for (uint32_t p = 0; p < 7; ++p) dst[p] = e[p] == kNoPixel ? nullptr : a.otab[e[p]] + o[p];
    store_pixels(dst, a.live, acc[0], acc[1], *a.stage);
  }
}

}  // namespace kdu_mu
