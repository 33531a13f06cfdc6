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

constexpr uint32_t kRowBytes = 256;  // one row of an 8-bit block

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

// Output group j's columns, each from input groups j and j + 1 of its own
// column: `cols` columns of 32 bytes from a and b into d.
template <int S>
__attribute__((target("avx2"), always_inline)) inline void whole_group(uint8_t* d, uint8_t const* a,
                                                                       uint8_t const* b, uint32_t span) {
  for (uint32_t k = 0; k < span; k += 32)
    avx2_detail::store32(d + k, joined<S>(avx2_detail::load32(a + k), avx2_detail::load32(b + k)));
}

// The last, partial group: the next input group only where it holds copied
// channels, the output's bytes past the tail kept.
template <int S>
__attribute__((target("avx2"), always_inline)) inline void tail_group(uint8_t* d, uint8_t const* const* tab,
                                                                      uint32_t off, uint32_t whole, uint32_t tail,
                                                                      uint32_t span) {
  uint8_t const* a = tab[whole] + off;
  uint8_t const* b = S + tail > 32 ? tab[whole + 1] + off : a;
  for (uint32_t k = 0; k < span; k += 32) {
    alignas(32) uint8_t last[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(last),
                       joined<S>(avx2_detail::load32(a + k), avx2_detail::load32(b + k)));
    avx2_detail::copy_upto32(d + k, last, tail);
  }
}

// Group by group, the rows of each in order and in each row the columns
// (those of run a, then those of run b): the bytes of one block on each side
// taken in order.
template <int S>
__attribute__((target("avx2"))) void shifted(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab,
                                             uint32_t a_off, uint32_t a_cols, uint8_t const* const* b_tab,
                                             uint32_t b_off, uint32_t b_cols, uint32_t n, uint32_t rows) {
  const uint32_t whole = n / 32, tail = n % 32, a_span = 32 * a_cols, b_span = 32 * b_cols;
  const uint32_t height = kRowBytes * rows;
  for (uint32_t j = 0; j < whole; ++j) {
    uint8_t* d = dst_tab[j] + dst_off;
    uint8_t const* a = a_tab[j] + a_off;
    uint8_t const* a_next = a_tab[j + 1] + a_off;
    uint8_t const* b = b_tab[j] + b_off;
    uint8_t const* b_next = b_tab[j + 1] + b_off;
    for (uint32_t row = 0; row < height; row += kRowBytes) {
      whole_group<S>(d + row, a + row, a_next + row, a_span);
      if (b_span != 0) whole_group<S>(d + row + a_span, b + row, b_next + row, b_span);
    }
  }
  if (tail == 0) return;
  for (uint32_t row = 0; row < height; row += kRowBytes) {
    uint8_t* d = dst_tab[whole] + dst_off + row;
    tail_group<S>(d, a_tab, a_off + row, whole, tail, a_span);
    if (b_span != 0) tail_group<S>(d + a_span, b_tab, b_off + row, whole, tail, b_span);
  }
}

template <int... S>
constexpr auto table(std::integer_sequence<int, S...>) {
  using Fn = void (*)(uint8_t* const*, uint32_t, uint8_t const* const*, uint32_t, uint32_t, uint8_t const* const*,
                      uint32_t, uint32_t, uint32_t, uint32_t);
  return std::array<Fn, sizeof...(S)>{&shifted<S + 1>...};
}

}  // namespace

void avx2(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* src_tab, uint32_t src_off,
          uint32_t shift, uint32_t n, uint32_t cols) {
  static constexpr auto forms = table(std::make_integer_sequence<int, 31>{});
  forms[shift - 1](dst_tab, dst_off, src_tab, src_off, cols, src_tab, src_off, 0, n, 1);
}

void joined_plain(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab, uint32_t a_off,
                  uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t shift,
                  uint32_t n, uint32_t rows) {
  for (uint32_t row = 0; row < kRowBytes * rows; row += kRowBytes) {
    plain(dst_tab, dst_off + row, a_tab, a_off + row, shift, n, a_cols);
    plain(dst_tab, dst_off + row + 32 * a_cols, b_tab, b_off + row, shift, n, b_cols);
  }
}

void joined_avx2(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab, uint32_t a_off,
                 uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t shift,
                 uint32_t n, uint32_t rows) {
  static constexpr auto forms = table(std::make_integer_sequence<int, 31>{});
  forms[shift - 1](dst_tab, dst_off, a_tab, a_off, a_cols, b_tab, b_off, b_cols, n, rows);
}

JoinedCopyFn joined_chosen() {
  static const JoinedCopyFn fn = cpu_has_avx2() ? &joined_avx2 : &joined_plain;
  return fn;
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

void copy_shifted_groups_joined(uint8_t* const* dst_tab, uint32_t dst_off, uint8_t const* const* a_tab,
                                uint32_t a_off, uint32_t a_cols, uint8_t const* const* b_tab, uint32_t b_off,
                                uint32_t b_cols, uint32_t shift, uint32_t n, uint32_t rows) {
  shifted_groups::joined_chosen()(dst_tab, dst_off, a_tab, a_off, a_cols, b_tab, b_off, b_cols, shift, n, rows);
}

}  // namespace kdu::movement
