#pragma once
// The crouton batch-to-width fold, out(b, 0, w, d) = in(b * Wo + w, 0, 0, d),
// in groups of G output columns (4 for 8-bit blocks, 2 for 16-bit ones), the
// columns of the last group beyond the width filled with the group's first
// pixel, every channel of every started 32-channel group moved.
//
//   crouton_b2w_reference  element by element through the block addressing
//                          (the reference);
//   crouton_b2w_vector     whole 32-channel pixel vectors: a 32-byte copy for
//                          8-bit blocks, a masked 16-bit lane move of one
//                          column pair for 16-bit blocks (SSE2). It needs
//                          depth pads on 32-channel boundaries and output
//                          width pads on group boundaries
//                          (`crouton_b2w_vector_applies`).
// Both write the same bytes.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "reshape_scatter_common.h"

namespace kora::reshape_scatter {

template <typename T, unsigned G>
void crouton_b2w_reference(CT<T>& out, CT<T> const& in) {
  using E = typename CT<T>::element_type;
  const uint32_t Bo = out.dim(0), Wo = out.dim(2), Do = out.dim(3);
  const uint32_t dend = (Do + 31) / 32 * 32;
  for (uint32_t d0 = 0; d0 < dend; d0 += 32)
    for (uint32_t b = 0; b < Bo; ++b)
      for (uint32_t w0 = 0; w0 < Wo; w0 += G)
        for (uint32_t k = 0; k < G; ++k) {
          const uint32_t c = w0 + k < Wo ? w0 + k : w0;
          for (uint32_t d = d0; d < d0 + 32; ++d) {
            void* dst = crouton_elem(out.layout_base(), b, 0, w0 + k, d);
            void const* src = crouton_elem(in.layout_base(), b * Wo + c, 0, 0, d);
            if (dst != nullptr && src != nullptr) std::memcpy(dst, src, sizeof(E));
          }
        }
}

template <typename T, unsigned G>
bool crouton_b2w_vector_applies(CT<T> const& out, CT<T> const& in) {
  Shape<4> const &so = *out.shape(), &si = *in.shape();
  return so.pad[3] % 32 == 0 && si.pad[3] % 32 == 0 && so.pad[2] % G == 0;
}

template <typename T, unsigned G>
void crouton_b2w_vector(CT<T>& out, CT<T> const& in) {
  using L = typename T::layout;
  const uint32_t Bo = out.dim(0), Wo = out.dim(2), Do = out.dim(3);
  const uint32_t dend = (Do + 31) / 32 * 32;
  const uint32_t ipad = in.shape()->pad[2], opad = out.shape()->pad[2];
  for (uint32_t d0 = 0; d0 < dend; d0 += 32)
    for (uint32_t b = 0; b < Bo; ++b)
      for (uint32_t w0 = 0; w0 < Wo; w0 += G)
        for (uint32_t k = 0; k < G; ++k) {
          const uint32_t c = w0 + k < Wo ? w0 + k : w0;
          void* dst = crouton_elem(out.layout_base(), b, 0, w0 + k, d0);
          void const* src = crouton_elem(in.layout_base(), b * Wo + c, 0, 0, d0);
          if (dst == nullptr || src == nullptr) continue;
          if constexpr (L::elem_bytes == 1) {
            std::memcpy(dst, src, 32);
          } else {
            // The pixel's 32 channels are one 16-bit lane of the 32-bit
            // words of its column pair's 128-byte vector.
            const bool pi = (ipad & 1) != 0, po = ((w0 + k + opad) & 1) != 0;
            auto const* s = static_cast<uint16_t const*>(src) - (pi ? 1 : 0);
            auto* d = static_cast<uint16_t*>(dst) - (po ? 1 : 0);
            const __m128i lo = _mm_set1_epi32(0xFFFF);
            for (unsigned j = 0; j < 8; ++j) {
              __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 8 * j));
              v = pi ? _mm_srli_epi32(v, 16) : _mm_and_si128(v, lo);
              if (po) v = _mm_slli_epi32(v, 16);
              __m128i* q = reinterpret_cast<__m128i*>(d + 8 * j);
              const __m128i keep = po ? _mm_and_si128(_mm_loadu_si128(q), lo) : _mm_andnot_si128(lo, _mm_loadu_si128(q));
              _mm_storeu_si128(q, _mm_or_si128(keep, v));
            }
          }
        }
}

template <typename T, unsigned G>
void crouton_b2w_run(CT<T>& out, CT<T> const& in) {
  if (out.dim(3) == 0) return;
  if (crouton_b2w_vector_applies<T, G>(out, in)) {
    crouton_b2w_vector<T, G>(out, in);
  } else {
    crouton_b2w_reference<T, G>(out, in);
  }
}

}  // namespace kora::reshape_scatter
