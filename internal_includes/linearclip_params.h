#pragma once
// The 12-word parameter tensor of the linear clip ops: out = min(max(a * in +
// b, lo), hi) in real values, with the input and output quantisations folded
// in. Prepared graphs carry it as a constant flat Int32 tensor (the last
// input of every z::linearclip entry); the ops read the words with these
// meanings:
//
//   word 0   bits 0-7 output DType code, bits 8-15 input DType code
//   word 1   multiplier m (signed; the 8-bit-input and 8-bit-output forms
//            use its low 16 bits)
//   word 2   accumulator or offset term K
//   word 3   bits 0-15 output offset term c (8-to-8), bits 16-31 pre-scale f
//            (-2^p for 8-to-8, +-2^p for 8-to-16; the ops use its low byte)
//   word 4   right shift s of the final narrowing
//   word 5   bits 0-15 lowest, bits 16-31 highest output code
//   word 6   float g (8-to-8, 16-to-16) or a (the other forms)
//   words 7-9  floats b, lo, hi
//   word 10  packed gain of the simple requantize form: bits 0-14 mantissa
//            (bit 14 set), bits 16-23 right shift R, bits 24-31 left shift L
//   word 11  bits 0-15 input zero offset, bits 16-31 round(b')
//
// g = a * s_in / s_out, b' = b / s_out + o_out, lo' and hi' the output codes
// of lo and hi (+-2^31 for infinite bounds). linearclip_param_words computes
// the words from (DType, zero offset, step size) of both sides; it logs what
// it cannot represent, replaces or clamps it and always returns the words;
// ok is false for an unsupported pair of types or an empty clip range.
#include <array>
#include <cstdint>

#include "tensor/dtype.h"

namespace kdu::linearclip {

struct Quantisation {
  DType dtype;
  int32_t offset;
  float scale;
};

struct ParamWords {
  std::array<uint32_t, 12> words;
  bool ok;
};

ParamWords linearclip_param_words(Quantisation out, Quantisation in, float a, float b, float lo, float hi);

// Cost of a linear clip op: 256 x the element count of its first output.
float linearclip_cost(uint64_t output_elements);

}  // namespace kdu::linearclip
