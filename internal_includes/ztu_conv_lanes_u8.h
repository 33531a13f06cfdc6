#pragma once
// The first generation's 8-bit kernels (`bbb`, stride 1, 1x1 and stride 2)
// on VNNI machines: see ztu_conv_lanes_u8.cpp.
#include "ztu_conv_engine.h"

namespace kdu_mu {

// Runs the kernel and returns true, or returns false (having written
// nothing) where it does not apply: other kinds, grouped filters, partial
// weight runs, or a bias whose sum with the accumulators could leave 32 bits.
bool run_lanes_u8(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                  uint8_t const* wts, int32_t const* bias);
// How many kernel calls this path has taken (tests check which path ran).
uint64_t lanes_u8_calls();

}  // namespace kdu_mu
