// z::Softmax_Crouton_smalld: softmax over depths of 3 to 16 of 8-bit crouton
// tensors from a prepared block of exponential tables (the block:
// softmax_smalld_params.h). Every pixel's values sit in the first bytes of
// its one 32-deep chunk.
//
// Per pixel: m = the largest of its D codes; e = rq15(E_lo[d & 15],
// E_hi[d >> 4]) for d = m - x (rq15(a, b) = (2ab + 0x8000) >> 16, saturated);
// the output code is out_offset + round(e x P / (64 x sum of e)), P = the
// block's 64 / out_scale, saturated to 0..255; channels D..31 are written 0.
// Against the exact softmax of the block's own exponentials this is within
// half a code; against exp(-beta x in_scale x d) within one code (the Q15
// tables; tested).
//
// Failure code 255 after a message: a depth outside 3..16 ("bad depth for
// small_d"), input and output dimensions that differ, or a parameter block
// smaller than 128 bytes. Inputs without leading height or width pads and
// blocked like the output take the block path; any other geometry goes
// through tiles.
// GCC 12 reports the undefined registers of its own intrinsic headers.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "asm/cpu_features.h"
#include "op/op_table.h"
#include "saturate.h"
#include "scalar_param.h"
#include "softmax_smalld_params.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "softmax_smalld";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

struct Tables {
  int32_t hi[16];
  int32_t lo[16];
  int32_t P;
};

inline int32_t rq15(int32_t a, int32_t b) {
  const int64_t v = (2 * int64_t(a) * b + 0x8000) >> 16;
  return v > 32767 ? 32767 : v < -32768 ? -32768 : int32_t(v);
}

// One pixel: D codes at px; writes the span bytes from po (the lanes from
// the pixel's first channel to the end of its 32-byte row), channels D and
// above 0.
void pixel_plain(uint8_t* po, uint8_t const* px, uint32_t D, uint32_t span, Tables const& t, int32_t out_offset) {
  uint32_t m = 0;
  for (uint32_t k = 0; k < D; ++k) m = px[k] > m ? px[k] : m;
  int32_t e[16];
  int64_t S = 0;
  for (uint32_t k = 0; k < D; ++k) {
    const uint32_t d = m - px[k];
    e[k] = rq15(t.lo[d & 15], t.hi[d >> 4]);
    S += e[k];
  }
  for (uint32_t k = 0; k < span; ++k) {
    int64_t c = 0;
    if (k < D) {
      c = out_offset;
      if (S != 0) c += kora::sat_round_even<int32_t>(double(e[k]) * t.P / (64.0 * double(S)));
      c = c < 0 ? 0 : c > 255 ? 255 : c;
    }
    po[k] = uint8_t(c);
  }
}

#define KDU_AVX512_FN __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

// The same with the D channels in one vector: the table products, the sum
// and the quotients in double precision are the element form's, so the codes
// are equal. Offsets within 2^30 of 0 (the code sum stays in 32 bits).
KDU_AVX512_FN void pixel_avx512(uint8_t* po, uint8_t const* px, uint32_t D, uint32_t span, Tables const& t,
                                int32_t out_offset) {
  const __mmask16 live = __mmask16((1u << D) - 1u);
  const __m512i x = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(live, px));
  const int32_t m = _mm512_reduce_max_epi32(x);
  const __m512i d = _mm512_sub_epi32(_mm512_set1_epi32(m), x);
  const __m512i lo = _mm512_permutexvar_epi32(_mm512_and_si512(d, _mm512_set1_epi32(15)), _mm512_loadu_si512(t.lo));
  const __m512i hi = _mm512_permutexvar_epi32(_mm512_srli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(255)), 4),
                                              _mm512_loadu_si512(t.hi));
  // (2ab + 0x8000) >> 16 as (ab + 0x4000) >> 15: the same floor, without overflow.
  __m512i e = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(lo, hi), _mm512_set1_epi32(0x4000)), 15);
  e = _mm512_maskz_mov_epi32(live, _mm512_min_epi32(_mm512_max_epi32(e, _mm512_set1_epi32(-32768)), _mm512_set1_epi32(32767)));
  const int32_t S = _mm512_reduce_add_epi32(e);
  __m512i c = _mm512_set1_epi32(out_offset);
  if (S != 0) {
    const __m512d num = _mm512_set1_pd(double(t.P));
    const __m512d den = _mm512_set1_pd(64.0 * double(S));
    auto q = [&](__m256i e8) KDU_AVX512_FN {
      const __m512d v = _mm512_div_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(e8), num), den);
      return _mm512_cvtpd_epi32(_mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    };
    const __m512i qs = _mm512_inserti64x4(_mm512_castsi256_si512(q(_mm512_castsi512_si256(e))),
                                          q(_mm512_extracti64x4_epi64(e, 1)), 1);
    c = _mm512_add_epi32(c, qs);
  }
  c = _mm512_maskz_mov_epi32(live, _mm512_min_epi32(_mm512_max_epi32(c, _mm512_setzero_si512()), _mm512_set1_epi32(255)));
  const __m128i bytes = _mm512_cvtepi32_epi8(c);
  if (span >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(po), bytes);
    std::memset(po + 16, 0, span - 16);
  } else {
    _mm_mask_storeu_epi8(po, __mmask16((1u << span) - 1u), bytes);
  }
}

bool use_avx512() { return kdu::movement::cpu_has_avx512(); }

void pixel(uint8_t* po, uint8_t const* px, uint32_t D, uint32_t span, Tables const& t, int32_t out_offset) {
  if (out_offset >= -(1 << 30) && out_offset <= (1 << 30) && use_avx512()) {
    pixel_avx512(po, px, D, span, t, out_offset);
  } else {
    pixel_plain(po, px, D, span, t, out_offset);
  }
}

Tables tables_of(int32_t const* words) {
  Tables t;
  int16_t hw[33];
  std::memcpy(hw, words, 66);
  for (unsigned j = 0; j < 16; ++j) {
    t.hi[j] = hw[2 * j];
    t.lo[j] = hw[2 * j + 1];
  }
  t.P = hw[32];
  return t;
}

template <typename TT>
int softmax_small_d_crouton_impl(TT& out, TT const& in, CT<Int32> const& params) {
  const uint32_t D = in.dim(3);
  if (D < 3 || D > 16) {
    NN_LOG("%s:60:ERROR:bad depth for small_d\n");
    return 255;
  }
  if (!kora::ops::same_dims4(in, out) || params.total_storage_bytes() < 128) {
    NN_LOG("%s:64:ERROR:softmax_smalld: bad dims or parameter block\n");
    return 255;
  }
  const Tables t = tables_of(params.data_ptr());
  const int32_t off = out.interface_offset();
  auto const& si = *in.shape();
  auto const& so = *out.shape();
  const bool same_blocks = std::memcmp(si.padded, so.padded, sizeof si.padded) == 0 &&
                           std::memcmp(si.pad, so.pad, sizeof si.pad) == 0;
  if (si.pad[1] == 0 && si.pad[2] == 0 && same_blocks) {
    const uint32_t N = out.blocktab_len();
    uint8_t* const* itab = reinterpret_cast<uint8_t* const*>(in.blocktab_ptr());
    uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
    // Every pixel of a chunk holding depth 0 (the first chunk of its column block).
    const uint32_t dc = si.padded[3] / 32;
    const uint32_t first = si.pad[3] / 32;
    const uint32_t lane0 = si.pad[3] % 32;
    if (lane0 + D > 32) {
      NN_LOG("%s:64:ERROR:softmax_smalld: bad dims or parameter block\n");
      return 255;
    }
    for (uint32_t i = 0; i < N; ++i) {
      if (i % dc != first) continue;
      for (uint32_t p = 0; p < 64; ++p)
        pixel(otab[i] + 32 * p + lane0, itab[i] + 32 * p + lane0, D, 32 - lane0, t, off);
    }
    return 0;
  }
  alignas(128) uint8_t src[2048];
  alignas(128) uint8_t dst[2048];
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += 8)
      for (uint32_t w = 0; w < W; w += 8) {
        const uint32_t rows = H - h < 8 ? H - h : 8;
        uint8_t const* s = in.read_tile(rows, src, b, int(h), int(w), 0);
        if (s == nullptr) continue;
        std::memset(dst, 0, sizeof dst);
        for (uint32_t p = 0; p < 8 * rows; ++p) pixel(dst + 32 * p, s + 32 * p, D, 32, t, off);
        out.write_tile(rows, dst, b, int(h), int(w), 0);
      }
  return 0;
}

constexpr kora::op_table_row kSmallDOps[] = {
    OP_TABLE_ENTRY("z::Softmax_Crouton_smalld", "Softmax_Crouton_smalld",
                   softmax_small_d_crouton_impl<CT<QUint8Crouton_TCM>>),
    OP_TABLE_ENTRY("z::Softmax_Crouton_smalld", "Softmax_Crouton_smalld",
                   softmax_small_d_crouton_impl<CT<QUint8Crouton>>),
};

}  // namespace

namespace kora::ops {

void softmax_smalld_params(float beta, float in_scale, float out_scale, int32_t words[32]) {
  if (beta < 0.0f) {
    NN_LOG("%s:120:ERROR:softmax_smalld: bad beta input\n");
    throw std::runtime_error("softmax beta");
  }
  const float k = beta * in_scale;
  int16_t hw[64] = {};
  auto q15 = [](float v) { return kora::sat_round_even<int16_t>(32767.0f * v); };
  for (int j = 0; j < 16; ++j) {
    hw[2 * j] = q15(std::exp(-16.0f * float(j) * k));
    hw[2 * j + 1] = q15(std::exp(-float(j) * k));
  }
  hw[32] = kora::sat_round_even<int16_t>(64.0f / out_scale);
  std::memcpy(words, hw, 128);
}

void softmax_smalld_pixel(uint8_t* po, uint8_t const* px, uint32_t D, uint32_t span, int32_t const words[32],
                          int32_t out_offset, bool plain) {
  const Tables t = tables_of(words);
  if (plain) {
    pixel_plain(po, px, D, span, t, out_offset);
  } else {
    pixel(po, px, D, span, t, out_offset);
  }
}
}  // namespace kora::ops

KDU_OP_TABLE(softmax_smalld, kSmallDOps);
