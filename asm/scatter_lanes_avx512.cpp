// The vector form of the TCM-index scatter's lane component step (see
// scatter_lanes.h): sixteen tuples' components to a vector.
#include <immintrin.h>

#include "asm/movement_internal.h"
#include "scatter_lanes.h"

namespace kora::scatter_lanes {

__attribute__((target("avx512f,avx512bw,avx512vl"))) void scatter_lane_component_avx512(
    int32_t* offsets, uint32_t& skip_mask, int32_t const* comps, unsigned lanes, DimRule const& r) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(int32_t(uint32_t(r.ext) - 1u));
  const __m512i origin = _mm512_set1_epi32(r.origin);
  const __m512i extent = _mm512_set1_epi32(int32_t(r.extent));
  const __m512i stride = _mm512_set1_epi32(r.stride);
  const bool windowed = uint32_t(r.ext) > r.extent;
  for (unsigned base = 0; base < lanes; base += 16) {
    const unsigned n = lanes - base < 16 ? lanes - base : 16;
    const __mmask16 live = static_cast<__mmask16>((1u << n) - 1u);
    __m512i v = _mm512_maskz_loadu_epi32(live, comps + base);
    __mmask16 bad = _mm512_cmplt_epi32_mask(v, zero) | _mm512_cmpgt_epi32_mask(v, last);
    if (windowed) {
      // With v >= origin, v < origin + extent exactly when v - origin is
      // below extent as an unsigned 32-bit number.
      const __m512i rel = _mm512_sub_epi32(v, origin);
      bad |= _mm512_cmplt_epi32_mask(v, origin) | _mm512_cmpge_epu32_mask(rel, extent);
      v = rel;
    }
    skip_mask |= uint32_t(bad & live) << base;
    const __m512i off = _mm512_maskz_loadu_epi32(live, offsets + base);
    _mm512_mask_storeu_epi32(offsets + base, live, _mm512_add_epi32(off, _mm512_mullo_epi32(v, stride)));
  }
}

LaneComponentFn chosen_lane_component() {
  static const LaneComponentFn fn =
      kdu::movement::cpu_has_avx512() ? &scatter_lane_component_avx512 : &scatter_lane_component;
  return fn;
}

}  // namespace kora::scatter_lanes
