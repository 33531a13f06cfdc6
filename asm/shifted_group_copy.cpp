// Channel copies between out-of-step crouton groups (see shifted_group_copy.h).
#include "shifted_group_copy.h"

#include <immintrin.h>

#include <array>
#include <utility>

#include "asm/avx2_primitives.h"
#include "asm/movement_internal.h"

namespace kdu::movement::shifted_groups {

void plain(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab, uint32_t src_off,
           uint32_t shift, uint32_t n, uint32_t cols) {
  for (uint32_t c = 0; c < cols; ++c)
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t i = shift + k;
      dst_tab[k / 32][dst_off + 32 * c + k % 32] = src_tab[i / 32][src_off + 32 * c + i % 32];
    }
}

namespace {

// Bytes [S, 32) of a followed by bytes [0, S) of b.
template <int S>
__attribute__((target("avx2"), always_inline)) inline __m256i joined(__m256i a, __m256i b) {
  const __m256i mid = _mm256_permute2x128_si256(a, b, 0x21);  // a's high half, b's low half
  if constexpr (S < 16) {
    return _mm256_alignr_epi8(mid, a, S);
  } else {
    return _mm256_alignr_epi8(b, mid, S - 16);
  }
}

template <int S>
__attribute__((target("avx2"))) void shifted(uint8_t* const* dst_tab, uint32_t dst_off,
                                             uint8_t const* const* src_tab, uint32_t src_off, uint32_t n,
                                             uint32_t cols) {
  // Group by group, the columns of each together: the bytes of one block
  // row part on each side taken in order.
  const uint32_t whole = n / 32, tail = n % 32, span = 32 * cols;
  for (uint32_t j = 0; j < whole; ++j) {
    uint8_t const* a = src_tab[j] + src_off;
    uint8_t const* b = src_tab[j + 1] + src_off;
    uint8_t* d = dst_tab[j] + dst_off;
    for (uint32_t k = 0; k < span; k += 32)
      avx2_detail::store32(d + k, joined<S>(avx2_detail::load32(a + k), avx2_detail::load32(b + k)));
  }
  if (tail == 0) return;
  // The last group: the next input group only where it holds copied
  // channels, the output's bytes past the tail kept.
  uint8_t const* a = src_tab[whole] + src_off;
  uint8_t const* b = S + tail > 32 ? src_tab[whole + 1] + src_off : a;
  uint8_t* d = dst_tab[whole] + dst_off;
  for (uint32_t k = 0; k < span; k += 32) {
    alignas(32) uint8_t last[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(last),
                       joined<S>(avx2_detail::load32(a + k), avx2_detail::load32(b + k)));
    avx2_detail::copy_upto32(d + k, last, tail);
  }
}

template <int... S>
constexpr auto table(std::integer_sequence<int, S...>) {
  using Fn = void (*)(uint8_t* const*, uint32_t, uint8_t const* const*, uint32_t, uint32_t, uint32_t);
  return std::array<Fn, sizeof...(S)>{&shifted<S + 1>...};
}

}  // namespace

void avx2(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab, uint32_t src_off,
          uint32_t shift, uint32_t n, uint32_t cols) {
  static constexpr auto forms = table(std::make_integer_sequence<int, 31>{});
  forms[shift - 1](dst_tab, dst_off, src_tab, src_off, n, cols);
}

CopyFn chosen() {
  static const CopyFn fn = cpu_has_avx2() ? &avx2 : &plain;
  return fn;
}

}  // namespace kdu::movement::shifted_groups

namespace kdu::movement {

void copy_shifted_groups(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab,
                         uint32_t src_off, uint32_t shift, uint32_t n, uint32_t cols) {
  shifted_groups::chosen()(dst_tab, dst_off, src_tab, src_off, shift, n, cols);
}

}  // namespace kdu::movement
