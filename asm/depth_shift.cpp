// Depth shift of one crouton block (see depth_shift.h).
#include "depth_shift.h"

#include <immintrin.h>

#include "asm/movement_internal.h"

namespace kdu::movement::depth_shift {

void plain(uint8_t* out, uint8_t const* in, uint32_t group, uint32_t keep, uint32_t shift) {
  for (uint32_t g = 0; g < 2048; g += group)
    for (uint32_t k = 0; k < group; ++k) out[g + k] = k < keep ? in[g + k + shift] : 0;
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void avx512(uint8_t* out, uint8_t const* in, uint32_t group,
                                                                  uint32_t keep, uint32_t shift) {
  // Bytes of each 64-byte chunk whose place in its group is below keep: for
  // 32-byte groups the same mask for every chunk, for 128-byte groups one
  // mask for the first and one for the second half of each group.
  auto first = [](uint32_t n) -> uint64_t { return n >= 64 ? ~0ULL : (1ULL << n) - 1ULL; };
  __mmask64 m0, m1;
  if (group == 32) {
    const uint64_t m = first(keep);
    m0 = m1 = static_cast<__mmask64>(m | (m << 32));
  } else {
    m0 = static_cast<__mmask64>(first(keep));
    m1 = static_cast<__mmask64>(keep > 64 ? first(keep - 64) : 0);
  }
  uint8_t const* s = in + shift;
  for (uint32_t c = 0; c < 2048; c += 128) {
    const __m512i a = _mm512_maskz_loadu_epi8(m0, s + c);
    const __m512i b = _mm512_maskz_loadu_epi8(m1, s + c + 64);
    _mm512_storeu_si512(out + c, a);
    _mm512_storeu_si512(out + c + 64, b);
  }
}

DepthShiftFn chosen() {
  static const DepthShiftFn fn = cpu_has_avx512() ? &avx512 : &plain;
  return fn;
}

}  // namespace kdu::movement::depth_shift
