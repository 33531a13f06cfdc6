#pragma once
// The depth table of the gather form of grid sampling (160 int32 words,
// prepared with the graph for the input depth D and element size es).
//
// The gather form fills 64-lane vectors with the channels of several grid
// points at once: for D up to 64 a vector holds P = 64 / D points (P = 1 for
// D above 32), lane i being channel i mod D of point slot i / D; for D above
// 64 a vector holds one point and runs of 64 channels. The table says how:
//
//   words  0..31   slot control: 64 little-endian uint16 lanes, lane i the
//                  point slot whose pixel offset lane i takes (i / D for a
//                  live lane, 0 otherwise; 0 everywhere for D above 64)
//   words 32..63   live-lane mask: 64 uint16 lanes, 0xFFFF where lane i
//                  carries a channel (i < P x D; all lanes for D above 64),
//                  else 0
//   words 64..95   narrowing control: 128 bytes, byte k the byte of the
//                  gathered 16-bit lanes that packs into output byte k:
//                  2k for k < 64 and 0xFF (zero) above for 8-bit data, the
//                  identity k for 16-bit data
//   words 96..127  (i mod D) x es for lanes i = 0..31
//   words 128..159 ((i + 32) mod D) x es for lanes i = 0..31
//                  (for D above 32: i x es and (i + 32) x es)
//
// A table comes from a blob. Words 0 to 95 are this implementation's own
// choice (another preparer may fill them otherwise): the gather form makes
// its lane controls itself and ignores those words. Words 96 to 159 are
// fixed by the format; the gather form uses the table only when they are
// word for word those of its input's depth and element size.
#include <cstdint>
#include <cstring>

namespace kdu::gridsample {

inline constexpr unsigned kDepthTableWords = 160;
// First word of the per-lane channel byte offsets (words 96..159).
inline constexpr unsigned kChannelOffsetWords = 96;

// Grid points per 64-lane vector for depth D (at least 1).
inline uint32_t points_per_vector(uint32_t D) { return D == 0 || D > 32 ? 1u : 64u / D; }

// Writes the depth table for depth D (> 0) and element size es (1 or 2).
inline void fill_depth_table(int32_t* t, uint32_t D, uint32_t es) {
  std::memset(t, 0, kDepthTableWords * sizeof(int32_t));
  const uint32_t P = points_per_vector(D);
  uint16_t slot[64], live[64];
  uint8_t narrow[128];
  for (uint32_t i = 0; i < 64; ++i) {
    const bool on = D > 64 || i < P * D;
    slot[i] = uint16_t(on && D <= 64 ? i / D : 0);
    live[i] = on ? 0xFFFFu : 0u;
  }
  for (uint32_t k = 0; k < 128; ++k) narrow[k] = es == 1 ? uint8_t(k < 64 ? 2 * k : 0xFF) : uint8_t(k);
  std::memcpy(t, slot, 128);
  std::memcpy(t + 32, live, 128);
  std::memcpy(t + 64, narrow, 128);
  for (uint32_t i = 0; i < 32; ++i) {
    t[96 + i] = int32_t((D > 32 ? i : i % D) * es);
    t[128 + i] = int32_t((D > 32 ? i + 32 : (i + 32) % D) * es);
  }
}

}  // namespace kdu::gridsample
