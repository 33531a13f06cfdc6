// AVX-512 (F, BW) and AVX2 forms of the 16-bit add, subtract and multiply
// kernels (flat, whole blocks, broadcast and constant operands) and of the
// int32 add, subtract and multiply. The bodies are written once
// (elementwise_wide_body.inc) over each instruction set's lane helpers; the
// form is picked at each call from kora::ew::vector_level(). The plain forms
// (elementwise_quant.cpp) stay the reference, and each vector form gives
// their codes exactly: products in 32-bit lanes, the fractional multiply and
// the int32 multiply in 64-bit lanes, every saturation done as the plain
// form does it.
// GCC 12 reports the undefined source vectors inside the AVX-512 intrinsic
// headers as (maybe) uninitialised; nothing here reads an uninitialised value.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "elementwise_vec_internal.h"
#include "kernels/elementwise_quant.h"

namespace {

namespace avx2 {

// The target attribute turns the instruction set on per function, so the rest of the file needs no
// AVX2 at compile time. The included body uses both macros under these names, which is why they
// are undefined at the end of the namespace and defined again for AVX-512.
#define KDU_WFN __attribute__((target("avx2")))
#define KDU_WINL static inline __attribute__((target("avx2"), always_inline))

using V = __m256i;
// The 16-bit lanes in one vector. pick_add and pick_mul report the same number as the width for
// level 1, so the two have to change together.
constexpr uint32_t kHalves = 16;

// Loads and stores are the unaligned forms, so operands need no more than their element's own
// alignment.
KDU_WINL V load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
KDU_WINL void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
KDU_WINL V set16(int16_t x) { return _mm256_set1_epi16(x); }
KDU_WINL V set32(int32_t x) { return _mm256_set1_epi32(x); }
KDU_WINL V set64(int64_t x) { return _mm256_set1_epi64x(x); }
KDU_WINL V and_(V a, V b) { return _mm256_and_si256(a, b); }
// The complement falls on the first operand: the result is ~a & b, so the arguments cannot be
// swapped.
KDU_WINL V andnot_(V a, V b) { return _mm256_andnot_si256(a, b); }
KDU_WINL V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
KDU_WINL V add32(V a, V b) { return _mm256_add_epi32(a, b); }
KDU_WINL V sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
KDU_WINL V sub64(V a, V b) { return _mm256_sub_epi64(a, b); }
KDU_WINL V mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
// The unsigned high halves of the 16-bit products. Interleaved with the low halves from mullo16 by
// the two unpacks they make full 32-bit products, for example 40000 * 3 = 120000 as high 1 and low
// 54464.
KDU_WINL V mulhi_epu16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
KDU_WINL V mullo32(V a, V b) { return _mm256_mullo_epi32(a, b); }
// The lanes are taken as signed, and each pair of neighbouring products is summed into one int32
// lane. A factor of 32768 or more would be read as negative.
KDU_WINL V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
KDU_WINL V add64(V a, V b) { return _mm256_add_epi64(a, b); }
KDU_WINL V srav32(V a, V c) { return _mm256_srav_epi32(a, c); }
// 8 bytes or halfwords widened to int32 lanes, and int32 lanes narrowed back
// with unsigned saturation.
KDU_WINL V load_u8_32(const uint8_t* p) {
  // Reads exactly 8 bytes, so the last group of a buffer can be loaded without touching memory
  // past it.
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
KDU_WINL V load_u16_32(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
KDU_WINL void store_u8_32(uint8_t* p, V v) {
  const V h = _mm256_packus_epi32(v, v);  // lanes 0-3, 0-3 | 4-7, 4-7 as u16
  const V b = _mm256_packus_epi16(h, h);
  // The packs work inside each 128-bit half, so the bytes of lanes 0-3 end up in dword 0 and those
  // of lanes 4-7 in dword 4. The two dwords are taken out separately and stored side by side.
  const uint32_t lo = uint32_t(_mm256_cvtsi256_si32(b)), hi = uint32_t(_mm256_extract_epi32(b, 4));
  std::memcpy(p, &lo, 4);
  std::memcpy(p + 4, &hi, 4);
}
KDU_WINL void store_u16_32(uint16_t* p, V v) {
  // The pack leaves lanes 0-3 in quadword 0 and lanes 4-7 in quadword 2. Selector 0x08 brings
  // these two together in the low half, which is then stored as 16 bytes.
  const V h = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(h));
}
// Both widening multiplies read the even 32-bit lanes and give 64-bit products; the odd lanes have
// to be moved down first to be multiplied.
KDU_WINL V mul_epu32(V a, V b) { return _mm256_mul_epu32(a, b); }
KDU_WINL V mul_epi32(V a, V b) { return _mm256_mul_epi32(a, b); }
KDU_WINL V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
KDU_WINL V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
KDU_WINL V packus32(V a, V b) { return _mm256_packus_epi32(a, b); }
KDU_WINL V srli32_1(V a) { return _mm256_srli_epi32(a, 1); }
KDU_WINL V srai32_31(V a) { return _mm256_srai_epi32(a, 31); }
template <int N>
KDU_WINL V srai32(V a) { return _mm256_srai_epi32(a, N); }
// One count for all lanes, taken from the low 64 bits of c, so the shift may be a run-time value;
// srai32 needs it at compile time.
KDU_WINL V sra32(V a, __m128i c) { return _mm256_sra_epi32(a, c); }
KDU_WINL V srli64_31(V a) { return _mm256_srli_epi64(a, 31); }
KDU_WINL V srli64_32(V a) { return _mm256_srli_epi64(a, 32); }
KDU_WINL V slli64_32(V a) { return _mm256_slli_epi64(a, 32); }
KDU_WINL V slli64_1(V a) { return _mm256_slli_epi64(a, 1); }
KDU_WINL V min_epu32(V a, V b) { return _mm256_min_epu32(a, b); }
KDU_WINL V min_epi32(V a, V b) { return _mm256_min_epi32(a, b); }
KDU_WINL V max_epi32(V a, V b) { return _mm256_max_epi32(a, b); }
// Lanes 0 0 2 2 within each 128-bit half; dup_odd gives 1 1 3 3. Both spread one 32-bit lane over
// its 64-bit pair.
KDU_WINL V dup_even(V a) { return _mm256_shuffle_epi32(a, 0xA0); }
KDU_WINL V dup_odd(V a) { return _mm256_shuffle_epi32(a, 0xF5); }
// Mask 0xAA takes lanes 1, 3, 5 and 7 from odd, which joins results computed separately for even
// and odd lanes back into lane order.
KDU_WINL V blend_odd(V even, V odd) { return _mm256_blend_epi32(even, odd, 0xAA); }
// Each 64-bit lane clamped to the int32 range.
KDU_WINL V clamp64(V x) {
  // AVX2 has no 64-bit minimum or maximum, so each bound is a signed compare followed by a byte
  // blend on the compare's all-ones or all-zero lanes.
  const V hi = _mm256_set1_epi64x(INT32_MAX), lo = _mm256_set1_epi64x(INT32_MIN);
  x = _mm256_blendv_epi8(x, hi, _mm256_cmpgt_epi64(x, hi));
  return _mm256_blendv_epi8(x, lo, _mm256_cmpgt_epi64(lo, x));
}
// b where m is negative, else a (per 32-bit lane).
KDU_WINL V select_neg(V m, V a, V b) {
  // The float blend looks at nothing but the top bit of each lane of m, so m can be any int32
  // value and need not be a full mask. The casts change the type and leave the bits alone.
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(m)));
}

#include "elementwise_wide_body.inc"

// ---- 8-bit PReLU in whole 32-byte pixels ----
// With T = 31 + s and R = 2^30 + (s > 0 ? 2^(30+s) : 0), the Q31 multiply
// and the rounding shift are one floor: rs((v M + 2^30) >> 31, s) =
// floor((v M + R) / 2^T). For T >= 32 that is the high word of the 64-bit
// sum shifted right by T - 32; for T = 31 bits 31..62 of the sum.
struct Prelu8Side {
  V m;          // the multiplier in every lane
  V r;          // R in every 64-bit lane
  __m128i sh;   // T - 32 (unused for T = 31)
  int32_t pad;  // keeps the struct's size a multiple of its alignment
};

// Scales eight int32 lanes by k's multiplier with rounding. For s = 1, M = 2^30 and v = 3, T is 32
// and R is 3 * 2^30, so the sum is 6 * 2^30 and its high word is 1; the two-step form gives (4 *
// 2^30) >> 31 = 2, then (2 + 1) >> 1 = 1.
template <bool T31>
KDU_WINL V prelu8_side(V v, Prelu8Side const& k) {
  // The odd lanes are moved into even position for the second multiply. A logical shift is enough,
  // because mul_epi32 reads just the low 32 bits and extends their sign itself.
  const V e = add64(mul_epi32(v, k.m), k.r), o = add64(mul_epi32(srli64_32(v), k.m), k.r);
  if constexpr (T31) {
    // Bits 31..62 are wanted from each sum. Shifting right by 31 puts them in the even lane, and
    // shifting left by 1 puts them in the odd lane, where the blend picks each up.
    return blend_odd(srli64_31(e), slli64_1(o));
  } else {
    // The odd sums already have their high word in the odd lane, so only the even ones move. The
    // shift must be arithmetic to floor negative results.
    return sra32(blend_odd(srli64_32(e), o), k.sh);
  }
}

// n bytes (a multiple of 32) of one slice: fa holds the 32 channels'
// alpha - za in the low halves of int32 lanes (high halves zero), so that
// one multiply-add of the sign-extended d gives d (alpha - za) exactly.
template <bool PosT31, bool NegT31>
KDU_WFN void prelu8_pixels(uint8_t* po, const uint8_t* pi, const int32_t* fa, uint32_t n, int32_t zp,
                           Prelu8Side const& pos, Prelu8Side const& neg, int32_t offset) {
  const V z = set32(zp), off = set32(offset);
  for (uint32_t i = 0; i < n; i += 32) {
    V q[4];
    // Each pass handles 8 of the 32 channels, so group g pairs bytes 8g to 8g + 7 of the pixel
    // with the same entries of fa.
    for (int g = 0; g < 4; ++g) {
      const V d = sub32(load_u8_32(pi + i + 8 * g), z);
      const V yp = prelu8_side<PosT31>(d, pos);
      // For d = -3 the halves are (-3, -1) and for alpha - za = -5 they are (-5, 0), so the
      // multiply-add gives 15 + 0. The zero high half is what cancels the sign extension of d.
      const V yn = prelu8_side<NegT31>(madd16(d, load(fa + 8 * g)), neg);
      // Both sides are computed for every lane and the sign of d picks one, so d = 0 takes the
      // positive side. The offset is added after the choice, already in output units.
      q[g] = add32(select_neg(d, yp, yn), off);
    }
    // int32 to int16 to u8 with saturation; the packs interleave 4-lane
    // groups, which the permute puts back in order.
    const V b = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    // Before the permute the dwords hold the low halves of q[0] to q[3], then their high halves.
    // Taking 0, 4, 1, 5 and so on puts each group's two halves next to each other, so channel
    // order matches the input.
    store(po + i, _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
}

// Builds the constants for one side from its multiplier and shift. s must lie in 0..31, which
// clamp_sh ensures at the entry point: at s = 31 the top term of R is 2^61, which still leaves
// room for the product in a signed 64-bit lane.
KDU_WINL Prelu8Side prelu8_side_of(int32_t m, int s) {
  const int64_t r = (int64_t(1) << 30) + (s > 0 ? int64_t(1) << (30 + s) : 0);
  return {set32(m), set64(r), _mm_cvtsi32_si128(s > 0 ? s - 1 : 0), 0};
}

// The slices' blocks as the plain form walks them.
KDU_WFN void prelu8_blocks(void* const* out, void* const* in, const uint8_t* alpha, uint32_t slices,
                           uint32_t blocks_per_slice, Prelu8W const& w) {
  const Prelu8Side pos = prelu8_side_of(w.pos, w.sp), neg = prelu8_side_of(w.neg, w.sn);
  // A side with shift 0 needs the T = 31 extraction, any other the high-word one. Choosing among
  // the four loops once per call keeps that test out of the pixel loop.
  const auto pixels = w.sp > 0 ? (w.sn > 0 ? &prelu8_pixels<false, false> : &prelu8_pixels<false, true>)
                               : (w.sn > 0 ? &prelu8_pixels<true, false> : &prelu8_pixels<true, true>);
  for (uint32_t c = 0; c < slices; ++c) {
    alignas(32) int32_t fa[32];
    // The difference is cut to 16 bits and then zero-extended, so -5 is stored as 65531.
    // Sign-extending it would set the high half to -1 and spoil the multiply-add in prelu8_pixels.
    for (uint32_t k = 0; k < 32; ++k) fa[k] = int32_t(uint16_t(int32_t(alpha[32 * c + k]) - w.za));
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      // Blocks of the slices alternate in the tables: with 4 slices, slice 1 owns entries 1, 5, 9
      // and so on. fa therefore serves all blocks of the inner loop.
      const uint32_t bi = c + j * slices;
      pixels(static_cast<uint8_t*>(out[bi]), static_cast<const uint8_t*>(in[bi]), fa, 2048, w.zp, pos, neg,
             w.offset);
    }
  }
}

#undef KDU_WFN
#undef KDU_WINL

}  // namespace avx2

namespace avx512 {

// The helpers below repeat the AVX2 names and meanings at twice the width, because the same body
// is compiled against them. A helper added to one namespace for the body is needed in the other
// too.
#define KDU_WFN __attribute__((target("avx512f,avx512bw")))
#define KDU_WINL static inline __attribute__((target("avx512f,avx512bw"), always_inline))

using V = __m512i;
// Matches the width of 32 that pick_add and pick_mul report from level 2 up.
constexpr uint32_t kHalves = 32;

KDU_WINL V load(const void* p) { return _mm512_loadu_si512(p); }
KDU_WINL void store(void* p, V v) { _mm512_storeu_si512(p, v); }
KDU_WINL V set16(int16_t x) { return _mm512_set1_epi16(x); }
KDU_WINL V set32(int32_t x) { return _mm512_set1_epi32(x); }
KDU_WINL V set64(int64_t x) { return _mm512_set1_epi64(x); }
KDU_WINL V and_(V a, V b) { return _mm512_and_si512(a, b); }
KDU_WINL V andnot_(V a, V b) { return _mm512_andnot_si512(a, b); }
KDU_WINL V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
KDU_WINL V add32(V a, V b) { return _mm512_add_epi32(a, b); }
KDU_WINL V sub32(V a, V b) { return _mm512_sub_epi32(a, b); }
KDU_WINL V sub64(V a, V b) { return _mm512_sub_epi64(a, b); }
KDU_WINL V mullo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
KDU_WINL V mulhi_epu16(V a, V b) { return _mm512_mulhi_epu16(a, b); }
KDU_WINL V mullo32(V a, V b) { return _mm512_mullo_epi32(a, b); }
KDU_WINL V madd16(V a, V b) { return _mm512_madd_epi16(a, b); }
KDU_WINL V add64(V a, V b) { return _mm512_add_epi64(a, b); }
KDU_WINL V srav32(V a, V c) { return _mm512_srav_epi32(a, c); }
KDU_WINL V load_u8_32(const uint8_t* p) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
KDU_WINL V load_u16_32(const uint16_t* p) {
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
KDU_WINL void store_u8_32(uint8_t* p, V v) {
  // The narrowing reads its input as unsigned, so -1 would saturate to 255. Raising negative lanes
  // to zero first makes them store as 0.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtusepi32_epi8(_mm512_max_epi32(v, _mm512_setzero_si512())));
}
KDU_WINL void store_u16_32(uint16_t* p, V v) {
  // Negative lanes are raised to zero here for the same reason: taken as unsigned they would store
  // as 65535.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm512_cvtusepi32_epi16(_mm512_max_epi32(v, _mm512_setzero_si512())));
}
KDU_WINL V mul_epu32(V a, V b) { return _mm512_mul_epu32(a, b); }
KDU_WINL V mul_epi32(V a, V b) { return _mm512_mul_epi32(a, b); }
KDU_WINL V unpacklo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
KDU_WINL V unpackhi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
KDU_WINL V packus32(V a, V b) { return _mm512_packus_epi32(a, b); }
KDU_WINL V srli32_1(V a) { return _mm512_srli_epi32(a, 1); }
KDU_WINL V srai32_31(V a) { return _mm512_srai_epi32(a, 31); }
template <int N>
KDU_WINL V srai32(V a) { return _mm512_srai_epi32(a, N); }
KDU_WINL V sra32(V a, __m128i c) { return _mm512_sra_epi32(a, c); }
KDU_WINL V srli64_31(V a) { return _mm512_srli_epi64(a, 31); }
KDU_WINL V srli64_32(V a) { return _mm512_srli_epi64(a, 32); }
KDU_WINL V slli64_32(V a) { return _mm512_slli_epi64(a, 32); }
KDU_WINL V slli64_1(V a) { return _mm512_slli_epi64(a, 1); }
KDU_WINL V min_epu32(V a, V b) { return _mm512_min_epu32(a, b); }
KDU_WINL V min_epi32(V a, V b) { return _mm512_min_epi32(a, b); }
KDU_WINL V max_epi32(V a, V b) { return _mm512_max_epi32(a, b); }
// The intrinsic takes an enumeration for its selector, hence the cast; the lane pattern is the
// AVX2 one.
KDU_WINL V dup_even(V a) { return _mm512_shuffle_epi32(a, _MM_PERM_ENUM(0xA0)); }
KDU_WINL V dup_odd(V a) { return _mm512_shuffle_epi32(a, _MM_PERM_ENUM(0xF5)); }
KDU_WINL V blend_odd(V even, V odd) { return _mm512_mask_blend_epi32(0xAAAA, even, odd); }
KDU_WINL V clamp64(V x) {
  // 64-bit minimum and maximum exist in AVX-512 F, so the clamp needs no compare and blend.
  return _mm512_max_epi64(_mm512_min_epi64(x, _mm512_set1_epi64(INT32_MAX)), _mm512_set1_epi64(INT32_MIN));
}
KDU_WINL V select_neg(V m, V a, V b) {
  // Comparing with zero turns the sign of m into a mask bit, which gives the same choice as the
  // AVX2 sign-bit blend.
  return _mm512_mask_blend_epi32(_mm512_cmplt_epi32_mask(m, _mm512_setzero_si512()), a, b);
}

#include "elementwise_wide_body.inc"

#undef KDU_WFN
#undef KDU_WINL

}  // namespace avx512

// A block is 1024 halfwords, or 2048 bytes. This is a multiple of both vector widths, so the block
// kernels leave no tail for the plain form.
constexpr uint32_t kBlockHalves = 1024;
inline uint16_t* blk16(void* const* t, uint32_t i) { return static_cast<uint16_t*>(t[i]); }

// Whole blocks of three tables, in table order: each run of entries whose
// blocks follow one another in memory in all three tables goes to f as one
// span.
template <typename F>
void for_block_runs(void* const* out, void* const* a, void* const* b, uint32_t count, F&& f) {
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    // One table out of step ends the run, since f advances all three pointers together. With five
    // entries where only the step from 2 to 3 is broken, f gets a span of 3072 halfwords and then
    // one of 2048.
    while (j < count && blk16(out, j) == blk16(out, j - 1) + kBlockHalves &&
           blk16(a, j) == blk16(a, j - 1) + kBlockHalves && blk16(b, j) == blk16(b, j - 1) + kBlockHalves)
      ++j;
    f(blk16(out, i), blk16(a, i), blk16(b, i), (j - i) * kBlockHalves);
    i = j;
  }
}
// Keeps a shift count in the range that is defined for 32-bit values: negative counts become 0 and
// those above 31 become 31.
int clamp_sh(int32_t s) { return s < 0 ? 0 : s > 31 ? 31 : int(s); }

// The forms of one span kind: the AVX-512 and AVX2 functions share their
// word structs' layout, so a call goes through one of two pointers.
struct AddW {
  // The weights are held masked to 16 bits. A mask of 0 in xa or xb leaves that operand as it is,
  // which the callers use when there is no mask or when it is already in the data.
  uint32_t wa, wb, xa, xb;
  int s;
  int32_t bias;
};
struct MulW {
  uint32_t m, za, zb;
  int32_t kz, o;
};

// A span of n halfwords (a multiple of the returned width), b at i & bmask.
using AddFn = void (*)(uint16_t*, const uint16_t*, const uint16_t*, uint32_t, uint32_t, AddW const&);
using MulFn = void (*)(uint16_t*, const uint16_t*, const uint16_t*, uint32_t, uint32_t, MulW const&);

template <bool Sub, bool Madd, bool Fused>
void add2(uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m, AddW const& w) {
  // Each namespace has its own AddW from the included body, so the words are copied across by
  // position. Reordering the fields in either place would silently swap values of like type.
  avx2::addsub16_span<Sub, Madd, Fused>(o, a, b, n, m, avx2::AddW{w.wa, w.wb, w.xa, w.xb, w.s, w.bias});
}
template <bool Sub, bool Madd, bool Fused>
void add5(uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m, AddW const& w) {
  avx512::addsub16_span<Sub, Madd, Fused>(o, a, b, n, m, avx512::AddW{w.wa, w.wb, w.xa, w.xb, w.s, w.bias});
}
template <bool Fused, bool Pos>
void mul2(uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m, MulW const& w) {
  avx2::mul16_span<Fused, Pos>(o, a, b, n, m, avx2::MulW{w.m, w.za, w.zb, w.kz, w.o});
}
template <bool Fused, bool Pos>
void mul5(uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m, MulW const& w) {
  avx512::mul16_span<Fused, Pos>(o, a, b, n, m, avx512::MulW{w.m, w.za, w.zb, w.kz, w.o});
}

template <bool Sub, bool Madd, bool Fused>
AddFn add_form(int level) {
  return level >= 2 ? &add5<Sub, Madd, Fused> : &add2<Sub, Madd, Fused>;
}

// The form for these words (wa, wb already masked to 16 bits).
template <bool Sub>
AddFn pick_add(uint32_t& width, AddW const& w) {
  const int level = kora::ew::vector_level();
  // Set before the early return, so width is defined even when there is no vector form and the
  // callers get a null pointer.
  width = level >= 2 ? 32 : 16;
  if (level == 0) return nullptr;
  // The signed 16-bit multiply-add can be used only when both weights are below 32768; a weight of
  // 40000 would be read as -25536.
  const bool madd = w.wa < 32768 && w.wb < 32768;
  // The bias and the rounding half can be one int32 constant only if their sum fits. At s = 15 the
  // half is 16384, so the largest bias that passes is INT32_MAX - 16384. The sum is formed in 64
  // bits so the test itself cannot overflow, and no lower bound is needed because the half is
  // never negative.
  const bool fused = w.s <= 15 && int64_t(w.bias) + (w.s > 0 ? int64_t(1) << (w.s - 1) : 0) <= INT32_MAX;
  return madd ? (fused ? add_form<Sub, true, true>(level) : add_form<Sub, true, false>(level))
              : (fused ? add_form<Sub, false, true>(level) : add_form<Sub, false, false>(level));
}
template <bool Fused, bool Pos>
MulFn mul_form(int level) {
  return level >= 2 ? &mul5<Fused, Pos> : &mul2<Fused, Pos>;
}
MulFn pick_mul(uint32_t& width, MulW const& w) {
  const int level = kora::ew::vector_level();
  width = level >= 2 ? 32 : 16;
  if (level == 0) return nullptr;
  // The first test asks for room for 4 more above the offset in int32. The second is true when the
  // top bit of m is clear, so that m has the same value read as signed or unsigned.
  const bool fused = w.o <= INT32_MAX - 4, pos = w.m <= uint32_t(INT32_MAX);
  return fused ? (pos ? mul_form<true, true>(level) : mul_form<true, false>(level))
               : (pos ? mul_form<false, true>(level) : mul_form<false, false>(level));
}

// The unpacked arguments of the 8-bit PReLU, independent of the instruction set; they are copied
// by position into each namespace's own Prelu8W at the call.
struct Prelu8 {
  int32_t zp, za, offset, pos, neg, sp, sn;
};

// A broadcast operand's first vector with column 0's value in both column
// slots of every channel, XORed with its mask: 64 halfwords, read with
// bmask 63.
struct Pattern16 {
  // 64 halfwords are two AVX-512 or four AVX2 vectors, so one table serves both widths and a
  // vector load at i & 63 never runs past its end.
  alignas(64) uint16_t h[64];
  Pattern16(const uint16_t* v, uint32_t x) {
    // Clearing the low bit of i makes slots 2 and 3 both take v[2], 4 and 5 both v[4]. The odd
    // entries of v are not used.
    for (uint32_t i = 0; i < 64; ++i) h[i] = uint16_t(v[i & ~1u] ^ x);
  }
  explicit Pattern16(uint32_t k) {
    // For a constant operand; the caller has already applied any mask to k.
    for (auto& e : h) e = uint16_t(k);
  }
};

// A flat add or subtract: whole vectors in the form for its words, the tail
// (or everything, without a vector form) in the plain one.
template <bool Sub>
void addsub_flat(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa, uint32_t wb, int32_t s,
                 int32_t o,
                 void (*plain)(uint16_t*, const uint16_t*, const uint16_t*, uint32_t, uint32_t, uint32_t, int32_t,
                               int32_t)) {
  uint32_t width;
  // The weights are masked here because pick_add compares them as 16-bit values. The plain form
  // below still gets wa, wb and s as they were passed in.
  const AddW w{wa & 0xffff, wb & 0xffff, 0, 0, clamp_sh(s), o};
  const AddFn f = pick_add<Sub>(width, w);
  // The width is a power of two, so the mask rounds n down to whole vectors: n = 50 gives 32 at
  // width 32 and 48 at width 16. An n below the width gives 0 and leaves everything to the plain
  // form.
  const uint32_t k = f ? n & ~(width - 1) : 0;
  // A bmask of all ones leaves the index unchanged, so b is read in step with a.
  if (k) f(out, a, b, k, ~0u, w);
  if (k < n) plain(out + k, a + k, b + k, n - k, wa, wb, s, o);
}

// Op is 0 for add, 1 for subtract and 2 for multiply, as the entry points at the end of the file
// pass it.
template <int Op>
void i32_flat(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n,
              void (*plain)(int32_t*, const int32_t*, const int32_t*, uint32_t)) {
  const int level = kora::ew::vector_level();
  // Lanes are 32 bits here, so a vector holds half as many elements as in the 16-bit kernels.
  const uint32_t width = level >= 2 ? 16 : 8;
  const uint32_t k = level ? n & ~(width - 1) : 0;
  if (k) (level >= 2 ? avx512::i32_span<Op> : avx2::i32_span<Op>)(out, a, b, k);
  if (k < n) plain(out + k, a + k, b + k, n - k);
}

}  // namespace

extern "C" {

void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                              uint32_t wb, int32_t s, int32_t o) {
  addsub_flat<false>(out, a, b, n, wa, wb, s, o, &elementwise_add_flat_u16_plain);
}

void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                              uint32_t wb, int32_t s, int32_t o) {
  addsub_flat<true>(out, a, b, n, wa, wb, s, o, &elementwise_sub_flat_u16_plain);
}

void elementwise_add_crouton_whole_u16(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                       uint32_t wa, uint32_t wb, int32_t s, int32_t o, uint32_t xb) {
  uint32_t width;
  // b is read straight from its blocks, so its mask has to travel in the words; the broadcast and
  // constant forms put it into the pattern instead.
  const AddW w{wa & 0xffff, wb & 0xffff, 0, xb & 0xffff, clamp_sh(s), o};
  const AddFn f = pick_add<false>(width, w);
  if (!f) return elementwise_add_crouton_whole_u16_plain(out, a, b, nblocks, wa, wb, s, o, xb);
  for_block_runs(out, a, b, nblocks,
                 [&](uint16_t* po, const uint16_t* pa, const uint16_t* pb, uint32_t n) { f(po, pa, pb, n, ~0u, w); });
}

// o comes before s in this signature, the reverse of the whole-block and constant forms. Both are
// int32_t, so a swapped call would compile.
void elementwise_add_crouton_bcast_u16(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                       uint32_t chunks, int32_t o, int32_t s, uint32_t wfull, uint32_t wbcast,
                                       uint32_t xfull, uint32_t xbcast) {
  uint32_t width;
  // The mask of the broadcast operand is left at 0 because Pattern16 has already XORed it in;
  // passing it here as well would undo it.
  const AddW w{wfull & 0xffff, wbcast & 0xffff, xfull & 0xffff, 0, clamp_sh(s), o};
  const AddFn f = pick_add<false>(width, w);
  if (!f)
    return elementwise_add_crouton_bcast_u16_plain(out, full, bcast, nblocks, chunks, o, s, wfull, wbcast, xfull,
                                                   xbcast);
  for (uint32_t c = 0; c < chunks; ++c) {
    const Pattern16 pat(blk16(bcast, c), xbcast & 0xffff);
    // Every chunks-th block shares the pattern: with 3 chunks and 8 blocks, chunk 1 covers blocks
    // 1, 4 and 7. The bound is nblocks, so the count need not divide evenly.
    for (uint32_t bi = c; bi < nblocks; bi += chunks) f(blk16(out, bi), blk16(full, bi), pat.h, kBlockHalves, 63, w);
  }
}

void elementwise_add_crouton_bconst_u16(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t wa,
                                        uint32_t wk, int32_t s, int32_t o, uint32_t xk) {
  uint32_t width;
  const AddW w{wa & 0xffff, wk & 0xffff, 0, 0, clamp_sh(s), o};
  const AddFn f = pick_add<false>(width, w);
  if (!f) return elementwise_add_crouton_bconst_u16_plain(out, a, k, nblocks, wa, wk, s, o, xk);
  // Constant and mask are folded once, for example 0x00ff with 0xffff gives 0xff00, so both masks
  // in w stay 0.
  const Pattern16 pat((k ^ xk) & 0xffff);
  for (uint32_t bi = 0; bi < nblocks; ++bi) f(blk16(out, bi), blk16(a, bi), pat.h, kBlockHalves, 63, w);
}

void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m,
                              uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o) {
  uint32_t width;
  // The vector forms need just the low 16 bits of each pair word; the plain form is handed the
  // words whole.
  const MulW w{m, za_pair & 0xffff, zb_pair & 0xffff, kz, o};
  const MulFn f = pick_mul(width, w);
  const uint32_t k = f ? n & ~(width - 1) : 0;
  if (k) f(out, a, b, k, ~0u, w);
  if (k < n) elementwise_mul_flat_u16_plain(out + k, a + k, b + k, n - k, m, za_pair, zb_pair, kz, o);
}

void elementwise_mul_crouton_whole_u16(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                       uint32_t m, uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o) {
  uint32_t width;
  const MulW w{m, za_pair & 0xffff, zb_pair & 0xffff, kz, o};
  const MulFn f = pick_mul(width, w);
  if (!f) return elementwise_mul_crouton_whole_u16_plain(out, a, b, nblocks, m, za_pair, zb_pair, kz, o);
  // Spans are whole blocks, so the vector form covers them completely and no plain call follows.
  for_block_runs(out, a, b, nblocks,
                 [&](uint16_t* po, const uint16_t* pa, const uint16_t* pb, uint32_t n) { f(po, pa, pb, n, ~0u, w); });
}

void elementwise_mul_crouton_bcast_u16(void* const* out, void* const* full, void* const* bcast,
                                       uint32_t blocks_per_chunk, uint32_t m, uint32_t zfull_pair,
                                       uint32_t zbcast_pair, int32_t kz, int32_t o, uint32_t chunks, uint32_t rows) {
  uint32_t width;
  const MulW w{m, zfull_pair & 0xffff, zbcast_pair & 0xffff, kz, o};
  const MulFn f = pick_mul(width, w);
  if (!f)
    return elementwise_mul_crouton_bcast_u16_plain(out, full, bcast, blocks_per_chunk, m, zfull_pair, zbcast_pair,
                                                   kz, o, chunks, rows);
  for (uint32_t c = 0; c < chunks; ++c) {
    // No mask is XORed in for a multiply; the operand's zero point goes to the kernel in w.
    const Pattern16 pat(blk16(bcast, c), 0);
    for (uint32_t j = 0; j < blocks_per_chunk; ++j) {
      // The tables hold blocks_per_chunk rows of chunks entries, so the block count is their
      // product here and is not passed separately as it is for the add.
      const uint32_t bi = c + j * chunks;
      f(blk16(out, bi), blk16(full, bi), pat.h, kBlockHalves, 63, w);
    }
  }
}

void elementwise_mul_crouton_bconst_u16(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t m,
                                        uint32_t za_pair, uint32_t zk_pair, int32_t kz, int32_t o) {
  uint32_t width;
  const MulW w{m, za_pair & 0xffff, zk_pair & 0xffff, kz, o};
  const MulFn f = pick_mul(width, w);
  if (!f) return elementwise_mul_crouton_bconst_u16_plain(out, a, k, nblocks, m, za_pair, zk_pair, kz, o);
  const Pattern16 pat(k & 0xffff);
  for (uint32_t bi = 0; bi < nblocks; ++bi) f(blk16(out, bi), blk16(a, bi), pat.h, kBlockHalves, 63, w);
}

void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  i32_flat<0>(out, a, b, n, &elementwise_add_flat_i32_plain);
}
void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  i32_flat<1>(out, a, b, n, &elementwise_sub_flat_i32_plain);
}
void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  i32_flat<2>(out, a, b, n, &elementwise_mul_flat_i32_plain);
}

void cwu_prelu_u8(void* const* out, void* const* in, const uint8_t* alpha, uint32_t slices, uint32_t blocks_per_slice,
                  uint32_t zero_word, int32_t pos_mult, int32_t neg_mult, uint32_t shift_word) {
  const int level = kora::ew::vector_level();
  if (level == 0)
    return cwu_prelu_u8_plain(out, in, alpha, slices, blocks_per_slice, zero_word, pos_mult, neg_mult, shift_word);
  // zero_word packs the input zero point in bits 0-7, za in bits 8-15 and a signed offset in the
  // top half: 0xfff68005 gives 5, 128 and -10. shift_word has the positive side's shift in its low
  // half and the negative side's in its high half.
  const Prelu8 w{int32_t(zero_word & 0xff), int32_t((zero_word >> 8) & 0xff), int16_t(uint16_t(zero_word >> 16)),
                 pos_mult, neg_mult, clamp_sh(int32_t(shift_word & 0xffff)), clamp_sh(int32_t(shift_word >> 16))};
  if (level == 1) return avx2::prelu8_blocks(out, in, alpha, slices, blocks_per_slice, avx2::Prelu8W{w.zp, w.za, w.offset, w.pos, w.neg, w.sp, w.sn});
  for (uint32_t c = 0; c < slices; ++c) {
    // The slice's 32 alphas are laid out twice, so a 64-byte stretch covers two whole pixels and
    // byte i of it always meets the alpha of channel i mod 32.
    uint8_t al[64];
    std::memcpy(al, alpha + 32 * c, 32);
    std::memcpy(al + 32, alpha + 32 * c, 32);
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      const uint32_t bi = c + j * slices;
      uint8_t* po = static_cast<uint8_t*>(out[bi]);
      const uint8_t* pi = static_cast<const uint8_t*>(in[bi]);
      if (level >= 2) {
        avx512::prelu8_span(po, pi, al, 2048, avx512::Prelu8W{w.zp, w.za, w.offset, w.pos, w.neg, w.sp, w.sn});
      } else {
        avx2::prelu8_span(po, pi, al, 2048, avx2::Prelu8W{w.zp, w.za, w.offset, w.pos, w.neg, w.sp, w.sn});
      }
    }
  }
}

void prelu_h_111d(void* const* out, void* const* in, const int16_t* coef, uint32_t shift, uint32_t ignored,
                  uint32_t slices, uint32_t zp, int32_t offset, uint32_t blocks_per_slice, uint32_t table_stride) {
  const int level = kora::ew::vector_level();
  if (level == 0)
    return prelu_h_111d_plain(out, in, coef, shift, ignored, slices, zp, offset, blocks_per_slice, table_stride);
  const int s = clamp_sh(int32_t(shift));
  for (uint32_t c = 0; c < slices; ++c) {
    alignas(64) int32_t pos[64], neg[64];
    // Coefficients come in pairs. The even entry of a pair fills both of its slots in pos and the
    // odd entry both in neg: slots 2 and 3 get coef[64c + 2] and coef[64c + 3]. They are widened
    // to int32 here, once per slice.
    for (uint32_t i = 0; i < 64; ++i) pos[i] = coef[64 * c + (i & ~1u)], neg[i] = coef[64 * c + (i | 1u)];
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      // Rows of the tables are table_stride entries apart, which may differ from slices: with 3
      // slices and a stride of 4, slice 0 uses entries 0, 4, 8 and entry 3 is passed over.
      const uint32_t bi = c + j * table_stride;
      uint16_t* po = blk16(out, bi);
      const uint16_t* pi = blk16(in, bi);
      if (level >= 2) {
        avx512::prelu16_span(po, pi, pos, neg, kBlockHalves, int32_t(zp & 0xffff), s, offset);
      } else {
        avx2::prelu16_span(po, pi, pos, neg, kBlockHalves, int32_t(zp & 0xffff), s, offset);
      }
    }
  }
}

}  // extern "C"
