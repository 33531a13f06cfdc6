// Window sums over block-table entries, requantised per lane. The ten
// entries share one walk; they differ in the width of the accumulation and
// in whether the pixel slots of the vector are added together.
#include <type_traits>
#include <cstdint>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"

namespace {

using kdu::poolk::sat;

// Reads a 128-byte vector at the same byte offset in each table block: 4 pixel slots of 32
// channels as bytes, or 2 slots as 16-bit words. Sums are kept per lane and requantised at the
// end. The out buffer has to hold the same 128 bytes, and a count of 0 requantises a sum of zero.
template <bool Wide, bool Acc16, bool FoldSlots>
void window_sum(void* out, void const* const* table, uint32_t count, uint32_t offset, uint32_t depth,
                uint32_t requant_word, uint64_t zero_term) {
  constexpr uint32_t lanes = Wide ? 64 : 128;
  constexpr uint32_t slots = lanes / 32;
  using E = std::conditional_t<Wide, uint16_t, uint8_t>;
  uint32_t acc[lanes] = {};
  // Two entries per step, the odd last one alone.
  uint32_t e = 0;
  auto add = [&](void const* blk) {
    E const* v = reinterpret_cast<E const*>(static_cast<uint8_t const*>(blk) + offset);
    for (uint32_t l = 0; l < lanes; ++l) {
      acc[l] += v[l];
      // Wraps the lane modulo 65536 after each addition: 258 entries of 255 make 65790 and leave
      // 254.
      if constexpr (Acc16) acc[l] &= 0xFFFFu;
    }
  };
  for (; e + 2 <= count; e += 2) {
    add(table[e]);
    add(table[e + 1]);
  }
  if (e < count) add(table[e]);
  if constexpr (FoldSlots) {
    // Every slot gets its channel's total over all slots, so the pixel slots of the result are
    // equal.
    for (uint32_t c = 0; c < 32; ++c) {
      uint32_t t = 0;
      for (uint32_t j = 0; j < slots; ++j) t += acc[32 * j + c];
      if constexpr (Acc16) t &= 0xFFFFu;
      for (uint32_t j = 0; j < slots; ++j) acc[32 * j + c] = t;
    }
  }
  // The low half of zero_term is the signed input offset, and bits 32 to 47 are the unsigned
  // output offset.
  const int64_t z = int32_t(uint32_t(zero_term));
  const uint32_t zout = uint32_t(zero_term >> 32) & 0xFFFFu;
  const int64_t m = int16_t(requant_word & 0xFFFFu);
  // The final shift s must stay below 32, because zout is shifted left by it in 32 bits.
  const uint32_t s = (requant_word >> 16) & 0xFFu, k = requant_word >> 24;
  const int64_t hi = Wide ? 65535 : 255;
  E* o = static_cast<E*>(out);
  for (uint32_t l = 0; l < lanes; ++l) {
    // Channels at or past depth are skipped, so their output lanes keep their old contents.
    if (l % 32 >= depth) continue;
    const int64_t t = sat((int64_t(int32_t(acc[l])) - z) * (int64_t(1) << k), INT32_MIN, INT32_MAX);
    // A rounded multiply by m / 32768. The most negative t with m = -32768 gives 2^31, which the
    // saturation brings back into range.
    const int64_t p = sat((2 * t * m + 32768) >> 16, INT32_MIN, INT32_MAX);
    // The output offset joins before the last shift, so one rounding covers both. With a sum of
    // 1000, z = 0, k = 0, m = 16384, s = 2 and zout = 10: p = 500, w = 540, and (540 + 2) >> 2 =
    // 135.
    const int64_t w = sat(p + int64_t(int32_t(zout << s)), INT32_MIN, INT32_MAX);
    const int64_t rnd = s == 0 ? 0 : (int64_t(1) << (s - 1));
    o[l] = E(sat((w + rnd) >> s, 0, hi));
  }
}

}  // namespace

extern "C" {

#define KDU_WINDOW_SUM_ENTRY(name, wide, acc16, fold)                                                           \
  void name(void* out, void const* const* table, uint32_t count, uint32_t offset, uint32_t depth,               \
            uint32_t requant_word, uint64_t zero_term) {                                                        \
    window_sum<wide, acc16, fold>(out, table, count, offset, depth, requant_word, zero_term);                   \
  }
// The byte entries wrap at 16 bits except v5, while the 16-bit entries keep full 32-bit sums. In
// both widths v3 alone folds the slots.
KDU_WINDOW_SUM_ENTRY(window_sum_b_v1, false, true, false)
KDU_WINDOW_SUM_ENTRY(window_sum_b_v2, false, true, false)
KDU_WINDOW_SUM_ENTRY(window_sum_b_v3, false, true, true)
KDU_WINDOW_SUM_ENTRY(window_sum_b_v4, false, true, false)
KDU_WINDOW_SUM_ENTRY(window_sum_b_v5, false, false, false)
KDU_WINDOW_SUM_ENTRY(window_sum_h_v1, true, false, false)
KDU_WINDOW_SUM_ENTRY(window_sum_h_v2, true, false, false)
KDU_WINDOW_SUM_ENTRY(window_sum_h_v3, true, false, true)
KDU_WINDOW_SUM_ENTRY(window_sum_h_v4, true, false, false)
KDU_WINDOW_SUM_ENTRY(window_sum_h_v5, true, false, false)
#undef KDU_WINDOW_SUM_ENTRY

}  // extern "C"
