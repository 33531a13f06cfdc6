#pragma once
// 3 x 3 kernels of 8-bit activations and outputs (`bbb`, `bnb`) on AVX2
// machines by integer minimal filtering: F(2 x 2, 3 x 3) for stride 1, and
// for stride 2 the filter's four phases (2 x 2, 2 x 1, 1 x 2 and 1 x 1 taps
// on the input's row and column phases) by F(2, 2) along each side of two
// taps: see ztu_conv_winograd_u8.cpp.
#include <cstddef>
#include <cstdint>

#include "ztu_conv_engine.h"

namespace kdu_mu {

// The transform of one 4 x 4 input tile of 32 channels: the pixel (32
// bytes) at tile row i, column j at d + i row + j col; position 4 i + k
// gets the 32 halfwords of (B^T d B)[i][k] at v + (4 i + k) vstride, B^T =
// [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1].
void winograd_input_tile(int16_t* v, size_t vstride, uint8_t const* d, size_t row, size_t col);
// The transformed weights G' w G'^T (G' = [2 0 0; 1 1 1; 1 -1 1; 0 0 2])
// of eight outputs and a channel pair: the eight outputs' weights (32-bit)
// of the pair's even channel at filter row i, column j at w + (3 i + j)
// tstride, the odd channel's 32 further on; position 4 a + b gets the
// 16-bit pairs (even channel low) at u + (4 a + b) ustride, 32 bytes.
void winograd_weight_pair(int16_t* u, size_t ustride, int32_t const* w, size_t tstride);
// The inverse transform of one tile's 32 outputs: the products' sums at
// position 4 a + b at m + (4 a + b) mstride (32 each, wrapping); output (r,
// s) gets the exact accumulators (A^T m A)[r][s] / 4 at y + 32 (2 r + s),
// A^T = [1 1 1 0; 0 1 -1 -1].
void winograd_output_tile(int32_t* y, int32_t const* m, size_t mstride);

// The same three for stride 2: 25 positions (a 2 x 2 output tile reads a 5 x
// 5 input tile): 0-8 the even rows and columns (3 x 3), 9-14 even rows and
// odd columns (3 x 2), 15-20 odd rows and even columns (2 x 3), 21-24 odd
// rows and columns (2 x 2), each row-major; F(2, 2) takes (d0 - d1, d1,
// d2 - d1), (g0, g0 + g1, g1) and gives (m0 + m1, m1 + m2). The sums are
// the accumulators.
void winograd_s2_weight_pair(int16_t* u, size_t ustride, int32_t const* w, size_t tstride);
// winograd_s2_weight_pair from the 16-bit pairs themselves: tap 3 i + j's
// 16 halfwords (eight outputs' pairs, even channel low, as
// widen_run_words gives them) at t + (3 i + j) tstride; every sum wraps
// in 16 bits as the pairs' halves do.
void winograd_s2_weight_words(int16_t* u, size_t ustride, int16_t const* t, size_t tstride);
void winograd_s2_input_tile(int16_t* v, size_t vstride, uint8_t const* d, size_t row, size_t col);
void winograd_s2_output_tile(int32_t* y, int32_t const* m, size_t mstride);

// Runs the kernel and returns true, or returns false (having written
// nothing) where it does not apply: other kinds, filters and strides, or
// sums that could leave 32 bits.
bool run_winograd_u8(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                     uint8_t const* wts, int32_t const* bias, int32_t const* cvt);
// How many kernel calls this path has taken (tests check which path ran).
uint64_t winograd_u8_calls();

}  // namespace kdu_mu
