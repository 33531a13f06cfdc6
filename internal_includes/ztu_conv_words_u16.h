#pragma once
// The second generation's 16-bit-activation kernels (`hhh` and `hbh`) on
// AVX2 machines in the word form: see ztu_conv_words_u16.cpp.
#include <cstdint>

#include "ztu_conv_engine.h"
#include "ztu_conv_stage_gen2.h"

namespace kdu_mu {

// Runs the kernel and returns true, or returns false (having written
// nothing) where it does not apply (other kinds).
bool run_words_u16w(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
                    uint8_t const* wts, int32_t const* bias, int32_t const* cvt);
// How many kernel calls this path has taken (tests check which path ran).
uint64_t words_u16w_calls();

}  // namespace kdu_mu
