// Requantisation of whole crouton blocks and of flat byte arrays by the two
// quantisation words.
#include "intrinsic/quantize_kernels_internal.h"
#include "kernels/quantize_kernels.h"

using kdu::kernels::requantize_value;

// Requantises 8-bit and 16-bit codes, either through vector lanes or one value at a time. For
// bytes the result depends only on the code and the two words, so a table of 256 results can stand
// in for the arithmetic. The entry points choose a path by CPU support, and the block forms also
// fall back when the AVX2 lanes refuse the words.
void kdu::qkernels::requant_map(uint8_t map[256], uint32_t requant_word, uint32_t zero_word) {
  for (uint32_t v = 0; v < 256; ++v) map[v] = uint8_t(requantize_value(int32_t(v), 1, zero_word, requant_word, false));
}

void kdu::qkernels::plain::requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word,
                                             uint32_t zero_word) {
  // One code maps to one code: build the 256 results once.
  uint8_t map[256];
  // Costs 256 evaluations whatever n is.
  requant_map(map, requant_word, zero_word);
  for (uint32_t i = 0; i < n; ++i) out[i] = map[in[i]];
}

extern "C" {

void requantize_crouton_blocks_b(void* const* out_blocks, void const* const* in_blocks, uint32_t nblocks,
                                 uint32_t requant_word, uint32_t zero_word) {
  constexpr uint32_t kBytes = kdu::kernels::kCroutonBlockBytes;
  // The AVX2 attempt below reads entry 0 of both block lists, which an empty list does not have.
  if (nblocks == 0) return;
  // Block 0 is both the trial and real work: requantize_lanes returns false before writing when k
  // or s is above 7. The CPU check must come before the call, since && stops there on machines
  // without AVX2.
  if (!kdu::qkernels::cpu_has_fast() && kdu::qkernels::cpu_has_avx2() &&
      kdu::qkernels::avx2::requantize_lanes(static_cast<uint8_t*>(out_blocks[0]),
                                            static_cast<uint8_t const*>(in_blocks[0]), kBytes, requant_word,
                                            zero_word)) {
    // Block 0 is already done. The result can be ignored because acceptance depends only on the
    // two words, which are the same for every block.
    for (uint32_t b = 1; b < nblocks; ++b)
      kdu::qkernels::avx2::requantize_lanes(static_cast<uint8_t*>(out_blocks[b]),
                                            static_cast<uint8_t const*>(in_blocks[b]), kBytes, requant_word,
                                            zero_word);
    return;
  }
  // One code maps to one code: the 256 results once, then the byte map.
  uint8_t map[256];
  kdu::qkernels::requant_map(map, requant_word, zero_word);
  // Starts again at block 0, as a refused trial has written nothing.
  for (uint32_t b = 0; b < nblocks; ++b)
    kdu::kernels::map_bytes_u8(static_cast<uint8_t*>(out_blocks[b]), static_cast<uint8_t const*>(in_blocks[b]),
                               map, kBytes);
}

void requantize_crouton_blocks_h(void* const* out_blocks, void const* const* in_blocks, uint32_t nblocks,
                                 uint32_t requant_word, uint32_t zero_word) {
  constexpr uint32_t kHalfwords = kdu::kernels::kCroutonBlockBytes / 2;
  const bool lanes = kdu::qkernels::cpu_has_avx2();
  for (uint32_t b = 0; b < nblocks; ++b) {
    auto* o = static_cast<uint16_t*>(out_blocks[b]);
    auto const* x = static_cast<uint16_t const*>(in_blocks[b]);
    // Refusal, for k or s above 15 or a count that is not a multiple of 16, comes before any
    // store, so the scalar loop then handles the whole block.
    if (lanes && kdu::qkernels::avx2::requantize_lanes_h(o, x, kHalfwords, requant_word, zero_word)) continue;
    for (uint32_t i = 0; i < kHalfwords; ++i) o[i] = uint16_t(requantize_value(int32_t(x[i]), 1, zero_word, requant_word, true));
  }
}

void requantize_flat_b(uint8_t* out, uint8_t const* in, uint32_t n, uint32_t requant_word, uint32_t zero_word) {
  // The first supported form wins, so the plain one runs only when both checks fail.
  if (kdu::qkernels::cpu_has_fast()) {
    kdu::qkernels::fast::requantize_flat_b(out, in, n, requant_word, zero_word);
  } else if (kdu::qkernels::cpu_has_avx2()) {
    kdu::qkernels::avx2::requantize_flat_b(out, in, n, requant_word, zero_word);
  } else {
    kdu::qkernels::plain::requantize_flat_b(out, in, n, requant_word, zero_word);
  }
}

}  // extern "C"
