// Row kernels of the 4:2:0 semi-planar to RGB888 conversion.
//
// Per pixel, with u = Cb - 128 and v = Cr - 128 of the pixel's chroma pair:
//   R = (1024 y + 1441 v) >> 10, G = (1024 y - 354 u - 734 v) >> 10,
//   B = (1024 y + 1822 u) >> 10,
// 32-bit sums, arithmetic shifts that truncate, then 16-bit and 0..255
// saturation. The AVX2 form converts 16 pixels per step and leaves the last
// few pixels of a row to the plain form; both read only the row's own bytes.
#include <immintrin.h>

#include <cstdint>

#include "asm/colour_internal.h"
#include "kernels/colour_conversion.h"

namespace {

constexpr int32_t kLumaWeight = 1024;
constexpr int32_t kCrToR = 1441;
constexpr int32_t kCbToG = -354;
constexpr int32_t kCrToG = -734;
constexpr int32_t kCbToB = 1822;

inline uint8_t saturate_colour(int32_t sum) {
  int32_t v = sum >> 10;  // arithmetic: rounds towards minus infinity
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  if (v > 255) v = 255;
  if (v < 0) v = 0;
  return static_cast<uint8_t>(v);
}

template <kdu::colour::ChromaOrder kOrder>
void row_plain(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels) {
  constexpr bool kCbFirst = kOrder == kdu::colour::ChromaOrder::CbCr;
  for (uint32_t p = 0; p < pixels; ++p) {
    const int32_t y = kLumaWeight * luma[p];
    const uint8_t* pair = chroma + (p & ~1u);
    const int32_t u = static_cast<int32_t>(kCbFirst ? pair[0] : pair[1]) - 128;
    const int32_t v = static_cast<int32_t>(kCbFirst ? pair[1] : pair[0]) - 128;
    out[3 * p + 0] = saturate_colour(y + kCrToR * v);
    out[3 * p + 1] = saturate_colour(y + kCbToG * u + kCrToG * v);
    out[3 * p + 2] = saturate_colour(y + kCbToB * u);
  }
}

// ---- AVX2 ---------------------------------------------------------------------

#define KDU_COLOUR_AVX2 __attribute__((target("avx2")))

// Shuffle controls that place 16 R, G or B bytes into the three 16-byte
// parts of 48 packed RGB bytes: control [part][plane], byte i of part j
// takes pixel (16 j + i) / 3 of the plane when (16 j + i) % 3 is that plane.
struct PackControls {
  alignas(16) uint8_t c[3][3][16];
};
constexpr PackControls make_pack_controls() {
  PackControls pc{};
  for (uint32_t part = 0; part < 3; ++part)
    for (uint32_t plane = 0; plane < 3; ++plane)
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t b = 16 * part + i;
        pc.c[part][plane][i] = b % 3 == plane ? static_cast<uint8_t>(b / 3) : 0x80u;
      }
  return pc;
}
constexpr PackControls kPack = make_pack_controls();

constexpr int32_t pair_weights(int32_t low, int32_t high) {
  return static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xFFFFu));
}

template <kdu::colour::ChromaOrder kOrder>
KDU_COLOUR_AVX2 void row_avx2(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels) {
  constexpr bool kCbFirst = kOrder == kdu::colour::ChromaOrder::CbCr;
  // Each 32-bit lane holds one chroma pair as two signed halfwords (first
  // byte low); the weights are paired the same way for the multiply-add.
  const __m256i wr = _mm256_set1_epi32(kCbFirst ? pair_weights(0, kCrToR) : pair_weights(kCrToR, 0));
  const __m256i wg = _mm256_set1_epi32(kCbFirst ? pair_weights(kCbToG, kCrToG) : pair_weights(kCrToG, kCbToG));
  const __m256i wb = _mm256_set1_epi32(kCbFirst ? pair_weights(kCbToB, 0) : pair_weights(0, kCbToB));
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i dup_lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i dup_hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  const __m256i unzip = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m128i ctl[3][3];
  for (int part = 0; part < 3; ++part)
    for (int plane = 0; plane < 3; ++plane)
      ctl[part][plane] = _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.c[part][plane]));

  uint32_t p = 0;
  for (; p + 16 <= pixels; p += 16) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + p));
    const __m128i c8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + p));
    const __m256i pairs = _mm256_sub_epi16(_mm256_cvtepu8_epi16(c8), bias);
    const __m256i uv0 = _mm256_permutevar8x32_epi32(pairs, dup_lo);  // pixels 0..7
    const __m256i uv1 = _mm256_permutevar8x32_epi32(pairs, dup_hi);  // pixels 8..15
    const __m256i y0 = _mm256_slli_epi32(_mm256_cvtepu8_epi32(y8), 10);
    const __m256i y1 = _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(y8, 8)), 10);
    const __m256i r0 = _mm256_srai_epi32(_mm256_add_epi32(y0, _mm256_madd_epi16(uv0, wr)), 10);
    const __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(y1, _mm256_madd_epi16(uv1, wr)), 10);
    const __m256i g0 = _mm256_srai_epi32(_mm256_add_epi32(y0, _mm256_madd_epi16(uv0, wg)), 10);
    const __m256i g1 = _mm256_srai_epi32(_mm256_add_epi32(y1, _mm256_madd_epi16(uv1, wg)), 10);
    const __m256i b0 = _mm256_srai_epi32(_mm256_add_epi32(y0, _mm256_madd_epi16(uv0, wb)), 10);
    const __m256i b1 = _mm256_srai_epi32(_mm256_add_epi32(y1, _mm256_madd_epi16(uv1, wb)), 10);
    // Saturate to 16 bits, then to 0..255; the packs work within 128-bit
    // lanes, so the dwords are put back into pixel order afterwards.
    const __m256i rw = _mm256_packs_epi32(r0, r1);
    const __m256i gw = _mm256_packs_epi32(g0, g1);
    const __m256i bw = _mm256_packs_epi32(b0, b1);
    const __m256i rg = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(rw, gw), unzip);
    const __m256i bb = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(bw, bw), unzip);
    const __m128i r = _mm256_castsi256_si128(rg);
    const __m128i g = _mm256_extracti128_si256(rg, 1);
    const __m128i b = _mm256_castsi256_si128(bb);
    uint8_t* o = out + 3 * p;
    for (int part = 0; part < 3; ++part) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, ctl[part][0]), _mm_shuffle_epi8(g, ctl[part][1])),
                                     _mm_shuffle_epi8(b, ctl[part][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * part), v);
    }
  }
  if (p < pixels) row_plain<kOrder>(luma + p, chroma + p, out + 3 * p, pixels - p);
}

kdu::colour::RowFn pick_row(kdu::colour::ChromaOrder order) {
  using namespace kdu::colour;
  if (cpu_has_avx2()) return order == ChromaOrder::CbCr ? avx2::row_cbcr : avx2::row_crcb;
  return order == ChromaOrder::CbCr ? plain::row_cbcr : plain::row_crcb;
}

inline uint32_t row_pixels(int32_t chunks, uint32_t remaining) {
  const uint32_t whole = chunks > 0 ? static_cast<uint32_t>(chunks) * 128u : 0u;
  return whole + remaining;
}

}  // namespace

namespace kdu::colour {

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

void plain::row_cbcr(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels) {
  row_plain<ChromaOrder::CbCr>(luma, chroma, out, pixels);
}
void plain::row_crcb(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels) {
  row_plain<ChromaOrder::CrCb>(luma, chroma, out, pixels);
}
void avx2::row_cbcr(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels) {
  row_avx2<ChromaOrder::CbCr>(luma, chroma, out, pixels);
}
void avx2::row_crcb(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels) {
  row_avx2<ChromaOrder::CrCb>(luma, chroma, out, pixels);
}

}  // namespace kdu::colour

extern "C" {

// Pixel and colour of every byte of a packed 128-byte RGB run.
const uint8_t vrdelta1[128] = {
    0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5,
    5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10,
    10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,
    16, 16, 16, 17, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20, 20, 21,
    21, 21, 22, 22, 22, 23, 23, 23, 24, 24, 24, 25, 25, 25, 26, 26,
    26, 27, 27, 27, 28, 28, 28, 29, 29, 29, 30, 30, 30, 31, 31, 31,
    32, 32, 32, 33, 33, 33, 34, 34, 34, 35, 35, 35, 36, 36, 36, 37,
    37, 37, 38, 38, 38, 39, 39, 39, 40, 40, 40, 41, 41, 41, 42, 42,
};
const uint8_t vrdelta2[128] = {
    0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0,
    1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1,
    2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
    0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0,
    1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1,
    2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
    0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0,
    1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1,
};

KDU_EXPORT void YCbCr420PseudoPlanarToRGB888_cwu_asm(const uint8_t* luma, const uint8_t* chroma, uint8_t* out,
                                                     int32_t chunks, uint32_t remaining, uint32_t /*vector_length*/,
                                                     const uint8_t* /*ctl_first*/, const uint8_t* /*ctl_second*/) {
  static const kdu::colour::RowFn row = pick_row(kdu::colour::ChromaOrder::CbCr);
  row(luma, chroma, out, row_pixels(chunks, remaining));
}

KDU_EXPORT void YCrCb420PseudoPlanarToRGB888_cwu_asm(const uint8_t* luma, const uint8_t* chroma, uint8_t* out,
                                                     int32_t chunks, uint32_t remaining, uint32_t /*vector_length*/,
                                                     const uint8_t* /*ctl_first*/, const uint8_t* /*ctl_second*/) {
  static const kdu::colour::RowFn row = pick_row(kdu::colour::ChromaOrder::CrCb);
  row(luma, chroma, out, row_pixels(chunks, remaining));
}

}  // extern "C"
