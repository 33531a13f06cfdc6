// AVX2 form of the float-to-8-bit run conversion: 32 floats a step, the
// fused multiply-add of the scalar form, rounding to nearest even whatever
// the rounding mode (the conversion rounds by itself when the mode is to
// nearest even), the clamp in float (the same codes as the saturating
// conversion followed by the clamp) and the NaN lanes told apart after the
// conversion. Where the bounds are the full range of the 8-bit codes, the
// clamp is left to the saturating packs and a step whose lanes all convert
// to values above INT16_MIN (no NaN, nothing past the range of int32) takes
// no float clamp and no NaN blend; any other step is redone by the clamping
// form. Channel groups into croutons move (or are quantised) block column by
// block column, a block row's run in order.
#include "tensor/element_runs_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "tensor/element_runs.h"

namespace kora::element_runs {

#define KDU_AVX2_FMA __attribute__((target("avx2,fma")))

namespace {

// Eight codes as int32: the clamp keeps a NaN a NaN (the maximum and minimum
// return their second operand when one is NaN), whose conversion gives
// INT32_MIN, a value no clamped code has. Clamping to the integral bounds
// before rounding gives the codes of rounding first. kNearestMode: the
// rounding mode is to nearest even, and the conversion itself rounds;
// otherwise the sum is rounded to nearest even on its own and truncated.
template <bool kNearestMode>
KDU_AVX2_FMA inline __m256i codes8(float const* in, __m256 r, __m256 o, __m256 lo, __m256 hi) {
  const __m256 t = _mm256_fmadd_ps(_mm256_loadu_ps(in), r, o);
  if constexpr (kNearestMode) {
    return _mm256_cvtps_epi32(_mm256_min_ps(hi, _mm256_max_ps(lo, t)));
  } else {
    const __m256 rounded = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_cvttps_epi32(_mm256_min_ps(hi, _mm256_max_ps(lo, rounded)));
  }
}

// Eight values rounded to nearest even and converted, unclamped: a NaN and
// a value past the range of int32 give INT32_MIN.
template <bool kNearestMode>
KDU_AVX2_FMA inline __m256i rounded8(float const* in, __m256 r, __m256 o) {
  const __m256 t = _mm256_fmadd_ps(_mm256_loadu_ps(in), r, o);
  if constexpr (kNearestMode) {
    return _mm256_cvtps_epi32(t);
  } else {
    return _mm256_cvttps_epi32(_mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
}

// Sixteen codes as int16, the NaN lanes (INT32_MIN saturated to INT16_MIN)
// replaced by the NaN code.
KDU_AVX2_FMA inline __m256i codes16(__m256i a, __m256i b, __m256i nan_code) {
  const __m256i p = _mm256_packs_epi32(a, b);
  const __m256i nan = _mm256_cmpeq_epi16(p, _mm256_set1_epi16(INT16_MIN));
  return _mm256_blendv_epi8(p, nan_code, nan);
}

}  // namespace

bool avx2_fma_available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

namespace {

// The broadcast operands of one quantising pass.
struct QuantizeVectors {
  __m256 r, o, lo, hi;
  __m256i nan_code, order;
};

KDU_AVX2_FMA inline QuantizeVectors quantize_vectors(float recip, float offset, int32_t lo, int32_t hi,
                                                     int32_t nan_code) {
  return {_mm256_set1_ps(recip),
          _mm256_set1_ps(offset),
          _mm256_set1_ps(float(lo)),
          _mm256_set1_ps(float(hi)),
          _mm256_set1_epi16(int16_t(nan_code)),
          _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)};
}

// 32 codes from 32 floats.
template <bool kNearestMode, bool kSigned>
KDU_AVX2_FMA inline void quantize32(uint8_t* out, float const* in, QuantizeVectors const& v) {
  const __m256i ab = codes16(codes8<kNearestMode>(in, v.r, v.o, v.lo, v.hi),
                             codes8<kNearestMode>(in + 8, v.r, v.o, v.lo, v.hi), v.nan_code);
  const __m256i cd = codes16(codes8<kNearestMode>(in + 16, v.r, v.o, v.lo, v.hi),
                             codes8<kNearestMode>(in + 24, v.r, v.o, v.lo, v.hi), v.nan_code);
  const __m256i bytes = kSigned ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, v.order));
}

// quantize32 out of line: the rare steps the saturating form hands over keep
// the common step's values out of its registers.
template <bool kNearestMode, bool kSigned>
__attribute__((noinline)) KDU_AVX2_FMA void quantize32_apart(uint8_t* out, float const* in, QuantizeVectors const& v) {
  quantize32<kNearestMode, kSigned>(out, in, v);
}

// 32 codes from 32 floats when the bounds are those of the 8-bit codes: the
// packs saturate each rounded value into them, which is the clamp for every
// value above INT16_MIN after the first pack. A step with a lane at
// INT16_MIN (a NaN, a value at or below -32768, or past the range of int32)
// is redone by quantize32, which tells them apart.
template <bool kNearestMode, bool kSigned>
KDU_AVX2_FMA inline void quantize32_saturating(uint8_t* out, float const* in, QuantizeVectors const& v) {
  const __m256i ab = _mm256_packs_epi32(rounded8<kNearestMode>(in, v.r, v.o), rounded8<kNearestMode>(in + 8, v.r, v.o));
  const __m256i cd =
      _mm256_packs_epi32(rounded8<kNearestMode>(in + 16, v.r, v.o), rounded8<kNearestMode>(in + 24, v.r, v.o));
  const __m256i at_min = _mm256_cmpeq_epi16(_mm256_min_epi16(ab, cd), _mm256_set1_epi16(INT16_MIN));
  if (__builtin_expect(_mm256_movemask_epi8(at_min) != 0, 0)) {
    quantize32_apart<kNearestMode, kSigned>(out, in, v);
    return;
  }
  const __m256i bytes = kSigned ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, v.order));
}

// One step of 32 codes: the saturating form where the bounds allow it.
template <bool kNearestMode, bool kSigned, bool kSaturating>
KDU_AVX2_FMA inline void quantize_step(uint8_t* out, float const* in, QuantizeVectors const& v) {
  if constexpr (kSaturating) {
    quantize32_saturating<kNearestMode, kSigned>(out, in, v);
  } else {
    quantize32<kNearestMode, kSigned>(out, in, v);
  }
}

// The passes, each a class template over the step's forms.
template <bool kNearestMode, bool kSigned, bool kSaturating>
struct QuantizeRun {
  KDU_AVX2_FMA static uint32_t run(uint8_t* out, float const* in, uint32_t n, QuantizeVectors const& v) {
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) quantize_step<kNearestMode, kSigned, kSaturating>(out + i, in + i, v);
    return i;
  }
};

// One block column's pixels of a row quantised into their depth blocks.
// kNk depth blocks of pixels kNk * 128 bytes apart in src (0: both taken at
// run time): with both known at compile time every source pixel's address
// is an immediate offset from one pointer, and a whole block column (8
// pixels) is one straight run of steps, pixel by pixel (the floats read in
// order); otherwise depth block by depth block.
template <bool kNearestMode, bool kSigned, bool kSaturating, uint32_t kNk>
KDU_AVX2_FMA inline void quantize_column(char* const* column, uint32_t depth_blocks, uint32_t at, char const* src,
                                         uint32_t stride, uint32_t n, QuantizeVectors const& v) {
  const uint32_t nk = kNk != 0 ? kNk : depth_blocks, pitch = kNk != 0 ? kNk * 128 : stride;
  if (kNk != 0 && n == 8) {
    // The block pointers held apart from the table, which the stores could
    // otherwise be taken to change.
    uint8_t* d[kNk != 0 ? kNk : 1];
    for (uint32_t k = 0; k < kNk; ++k) d[k] = reinterpret_cast<uint8_t*>(column[k]) + at;
    for (uint32_t p = 0; p < 8; ++p) {
      for (uint32_t k = 0; k < kNk; ++k) {
        quantize_step<kNearestMode, kSigned, kSaturating>(d[k] + p * 32,
                                                          reinterpret_cast<float const*>(src + p * pitch + k * 128), v);
      }
    }
    return;
  }
  for (uint32_t k = 0; k < nk; ++k, src += 128) {
    uint8_t* d = reinterpret_cast<uint8_t*>(column[k]) + at;
    for (uint32_t p = 0; p < n; ++p) {
      quantize_step<kNearestMode, kSigned, kSaturating>(d + p * 32, reinterpret_cast<float const*>(src + p * pitch), v);
    }
  }
}

// A row's channel groups of 32 floats into their blocks, block column by
// block column.
template <bool kNearestMode, bool kSigned, bool kSaturating, uint32_t kNk>
KDU_AVX2_FMA void quantize_group_row_as(GroupRow const& r, QuantizeVectors const& v) {
  char* const* column = r.column;
  for (uint32_t p = 0, c = r.first_col; p < r.pixels; c = 0, column += r.column_entries) {
    const uint32_t n = std::min(r.pixels - p, r.cols - c);
    quantize_column<kNearestMode, kSigned, kSaturating, kNk>(column, r.depth_blocks, r.row_offset + c * 32,
                                                             r.src + size_t(p) * r.src_pixel_bytes,
                                                             r.src_pixel_bytes, n, v);
    p += n;
  }
}

template <bool kNearestMode, bool kSigned, bool kSaturating>
struct QuantizeGroupRow {
  KDU_AVX2_FMA static void run(GroupRow const& r, QuantizeVectors const& v) {
    // Dense pixels of one or two depth blocks take their fixed-offset forms.
    const bool dense = r.src_pixel_bytes == r.depth_blocks * 128;
    if (dense && r.depth_blocks == 1) return quantize_group_row_as<kNearestMode, kSigned, kSaturating, 1>(r, v);
    if (dense && r.depth_blocks == 2) return quantize_group_row_as<kNearestMode, kSigned, kSaturating, 2>(r, v);
    quantize_group_row_as<kNearestMode, kSigned, kSaturating, 0>(r, v);
  }
};

// The rounding-control field of MXCSR: 0 is to nearest even.
inline bool nearest_mode() { return (_mm_getcsr() & 0x6000u) == 0; }

// Pass<kNearestMode, kSigned, kSaturating>::run(args...) for the caller's
// rounding mode and bounds: signed codes when lo is negative, the saturating
// step when [lo, hi] is the full range of the codes.
template <template <bool, bool, bool> class Pass, typename... Args>
KDU_AVX2_FMA auto run_pass(int32_t lo, int32_t hi, Args const&... args) {
  const bool is_signed = lo < 0;
  const bool saturating = is_signed ? lo == -128 && hi == 127 : lo == 0 && hi == 255;
  if (nearest_mode()) {
    if (is_signed) return saturating ? Pass<true, true, true>::run(args...) : Pass<true, true, false>::run(args...);
    return saturating ? Pass<true, false, true>::run(args...) : Pass<true, false, false>::run(args...);
  }
  if (is_signed) return saturating ? Pass<false, true, true>::run(args...) : Pass<false, true, false>::run(args...);
  return saturating ? Pass<false, false, true>::run(args...) : Pass<false, false, false>::run(args...);
}

}  // namespace

KDU_AVX2_FMA uint32_t quantize8_avx2(uint8_t* out, float const* in, uint32_t n, float recip, float offset, int32_t lo,
                                     int32_t hi, int32_t nan_code) {
  const QuantizeVectors v = quantize_vectors(recip, offset, lo, hi, nan_code);
  return run_pass<QuantizeRun>(lo, hi, out, in, n, v);
}

KDU_AVX2_FMA void quantize8_group_row_avx2(GroupRow const& r, float recip, float offset, int32_t lo, int32_t hi,
                                           int32_t nan_code) {
  const QuantizeVectors v = quantize_vectors(recip, offset, lo, hi, nan_code);
  run_pass<QuantizeGroupRow>(lo, hi, r, v);
}

namespace {

KDU_AVX2_FMA inline void move32(char* d, char const* s) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s)));
}

// One block column's pixels, depth block by depth block: each block row's
// run is written in order. kNk depth blocks of pixels kNk * P bytes apart in
// src (0: both taken at run time): with both known at compile time every
// source pixel's address is an immediate offset from one pointer, which the
// eight general registers of this ABI otherwise cannot hold.
template <uint32_t P, uint32_t kNk>
KDU_AVX2_FMA inline void move_groups(char* const* column, uint32_t depth_blocks, uint32_t at, char const* src,
                                     uint32_t stride, uint32_t n) {
  const uint32_t nk = kNk != 0 ? kNk : depth_blocks, pitch = kNk != 0 ? kNk * P : stride;
  for (uint32_t k = 0; k < nk; ++k, src += P) {
    char* d = column[k] + at;
    if (n == 256 / P) {
      for (uint32_t p = 0; p < 256 / P; ++p) {
        for (uint32_t i = 0; i < P; i += 32) move32(d + p * P + i, src + p * pitch + i);
      }
      continue;
    }
    for (uint32_t p = 0; p < n; ++p) {
      for (uint32_t i = 0; i < P; i += 32) move32(d + p * P + i, src + p * pitch + i);
    }
  }
}

template <uint32_t P, uint32_t kNk>
KDU_AVX2_FMA void move_group_row_as(GroupRow const& r) {
  char* const* column = r.column;
  for (uint32_t p = 0, c = r.first_col; p < r.pixels; c = 0, column += r.column_entries) {
    const uint32_t n = std::min(r.pixels - p, r.cols - c);
    move_groups<P, kNk>(column, r.depth_blocks, r.row_offset + c * P, r.src + size_t(p) * r.src_pixel_bytes,
                        r.src_pixel_bytes, n);
    p += n;
  }
}

}  // namespace

namespace {

using RowMover = void (*)(GroupRow const&);

// The form of move_group_row_avx2 for rows like r: dense pixels of up to
// four depth blocks (8-bit) or two (32-bit) take their fixed-offset forms.
RowMover row_mover(GroupRow const& r) {
  const bool dense = r.src_pixel_bytes == r.depth_blocks * r.group_bytes;
  if (r.group_bytes == 32) {
    if (dense && r.depth_blocks == 1) return &move_group_row_as<32, 1>;
    if (dense && r.depth_blocks == 2) return &move_group_row_as<32, 2>;
    if (dense && r.depth_blocks == 3) return &move_group_row_as<32, 3>;
    if (dense && r.depth_blocks == 4) return &move_group_row_as<32, 4>;
    return &move_group_row_as<32, 0>;
  }
  if (r.group_bytes == 128) {
    if (dense && r.depth_blocks == 1) return &move_group_row_as<128, 1>;
    if (dense && r.depth_blocks == 2) return &move_group_row_as<128, 2>;
    return &move_group_row_as<128, 0>;
  }
  return &move_group_row;
}

}  // namespace

void move_group_row_avx2(GroupRow const& r) { row_mover(r)(r); }

void move_group_rows_avx2(GroupRows const& g) { for_each_group_row(g, row_mover(g.first)); }

template <bool kSigned>
KDU_AVX2_FMA uint32_t dequantize8_run(uint32_t* out, uint8_t const* in, uint32_t n, int32_t offset, float scale) {
  const __m256i o = _mm256_set1_epi32(offset);
  const __m256 s = _mm256_set1_ps(scale);
  auto eight = [&](uint8_t const* p) KDU_AVX2_FMA {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p));
    const __m256i c = kSigned ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    return _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(c, o)), s));
  };
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (uint32_t k = 0; k < 32; k += 8)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + k), eight(in + i + k));
  for (; i + 8 <= n; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), eight(in + i));
  return i;
}

uint32_t dequantize8_avx2(uint32_t* out, uint8_t const* in, uint32_t n, int32_t offset, float scale, bool is_signed) {
  return is_signed ? dequantize8_run<true>(out, in, n, offset, scale) : dequantize8_run<false>(out, in, n, offset, scale);
}

// The copy's arithmetic on eight 8-bit codes: their int32 results.
template <bool kInSigned>
struct Requantize8 {
  __m256i oi;
  __m256 si, r, oo;
  KDU_AVX2_FMA Requantize8(int32_t in_offset, float in_scale, float recip, float out_offset)
      : oi(_mm256_set1_epi32(in_offset)),
        si(_mm256_set1_ps(in_scale)),
        r(_mm256_set1_ps(recip)),
        oo(_mm256_set1_ps(out_offset)) {}
  KDU_AVX2_FMA __m256i operator()(uint8_t const* p) const {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p));
    const __m256i c = kInSigned ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(c, oi)), si);
    return _mm256_cvtps_epi32(_mm256_fmadd_ps(x, r, oo));
  }
};

template <bool kInSigned, bool kOutSigned>
KDU_AVX2_FMA uint32_t requantize8_to16_run(uint16_t* out, uint8_t const* in, uint32_t n, int32_t in_offset,
                                           float in_scale, float recip, float out_offset) {
  const Requantize8<kInSigned> eight(in_offset, in_scale, recip, out_offset);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = eight(in + i), b = eight(in + i + 8);
    const __m256i packed = kOutSigned ? _mm256_packs_epi32(a, b) : _mm256_packus_epi32(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return i;
}

// The same arithmetic on sixteen codes widened to 16 bits in order, whose
// words the unpacks put under the exponent of 2^23: each 32-bit lane is the
// float 2^23 + u for the unsigned code u (a signed code's top bit flipped),
// and subtracting 2^23 plus the offset (exact for offsets up to 2^22 in
// magnitude) gives float(code - offset) exactly. The packs undo the unpacks'
// interleaving, so that the sixteen results leave in order.
template <bool kInSigned, bool kOutSigned>
KDU_AVX2_FMA uint32_t requantize8_to16_near_run(uint16_t* out, uint8_t const* in, uint32_t n, int32_t in_offset,
                                                float in_scale, float recip, float out_offset) {
  const __m256i exponent = _mm256_set1_epi16(0x4B00);
  const __m256 zero_point = _mm256_set1_ps(8388608.0f + float(in_offset + (kInSigned ? 128 : 0)));
  const __m256 s = _mm256_set1_ps(in_scale), r = _mm256_set1_ps(recip), o = _mm256_set1_ps(out_offset);
  auto results = [&](__m256i lanes) KDU_AVX2_FMA {
    const __m256 x = _mm256_mul_ps(_mm256_sub_ps(_mm256_castsi256_ps(lanes), zero_point), s);
    return _mm256_cvtps_epi32(_mm256_fmadd_ps(x, r, o));
  };
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i)));
    if constexpr (kInSigned) w = _mm256_xor_si256(w, _mm256_set1_epi16(0x80));
    const __m256i a = results(_mm256_unpacklo_epi16(w, exponent));
    const __m256i b = results(_mm256_unpackhi_epi16(w, exponent));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        kOutSigned ? _mm256_packs_epi32(a, b) : _mm256_packus_epi32(a, b));
  }
  return i;
}

uint32_t requantize8_to16_avx2(uint16_t* out, uint8_t const* in, uint32_t n, int32_t in_offset, float in_scale,
                               bool in_signed, float recip, float out_offset, bool out_signed) {
  using Run = uint32_t (*)(uint16_t*, uint8_t const*, uint32_t, int32_t, float, float, float);
  Run run;
  if (in_offset >= -(1 << 22) && in_offset <= (1 << 22)) {
    run = in_signed ? (out_signed ? &requantize8_to16_near_run<true, true> : &requantize8_to16_near_run<true, false>)
                    : (out_signed ? &requantize8_to16_near_run<false, true> : &requantize8_to16_near_run<false, false>);
  } else {
    run = in_signed ? (out_signed ? &requantize8_to16_run<true, true> : &requantize8_to16_run<true, false>)
                    : (out_signed ? &requantize8_to16_run<false, true> : &requantize8_to16_run<false, false>);
  }
  return run(out, in, n, in_offset, in_scale, recip, out_offset);
}

template <bool kInSigned, bool kOutSigned>
KDU_AVX2_FMA uint32_t requantize8_run(uint8_t* out, uint8_t const* in, uint32_t n, int32_t in_offset, float in_scale,
                                      float recip, float out_offset) {
  const Requantize8<kInSigned> eight(in_offset, in_scale, recip, out_offset);
  // The packs leave the four groups of eight interleaved by 4-byte pieces.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i ab = _mm256_packs_epi32(eight(in + i), eight(in + i + 8));
    const __m256i cd = _mm256_packs_epi32(eight(in + i + 16), eight(in + i + 24));
    const __m256i packed = kOutSigned ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(packed, order));
  }
  return i;
}

uint32_t requantize8_avx2(uint8_t* out, uint8_t const* in, uint32_t n, int32_t in_offset, float in_scale,
                          bool in_signed, float recip, float out_offset, bool out_signed) {
  auto run = in_signed ? (out_signed ? &requantize8_run<true, true> : &requantize8_run<true, false>)
                       : (out_signed ? &requantize8_run<false, true> : &requantize8_run<false, false>);
  return run(out, in, n, in_offset, in_scale, recip, out_offset);
}

}  // namespace kora::element_runs
