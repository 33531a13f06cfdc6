#pragma once
// Internal forms of the colour-conversion row kernels: a plain form (the
// reference, one pixel at a time) and an AVX2 form with the same effect,
// chosen at run time by the exported kernels.
#include <cstdint>

namespace kdu::colour {

// Chroma pair order of a row.
enum class ChromaOrder { CbCr, CrCb };

// True when the CPU runs AVX2 code (decided once per process).
bool cpu_has_avx2();

// Converts `pixels` pixels of one row: reads luma[0 .. pixels) and the
// ceil(pixels / 2) chroma pairs, writes out[0 .. 3 * pixels).
using RowFn = void (*)(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels);

namespace plain {
void row_cbcr(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels);
void row_crcb(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels);
}  // namespace plain

// Only to be called when cpu_has_avx2() is true.
namespace avx2 {
void row_cbcr(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels);
void row_crcb(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t pixels);
}  // namespace avx2

}  // namespace kdu::colour
