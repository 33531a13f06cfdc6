#pragma once
// Colour conversion of semi-planar 4:2:0 camera frames (a full-resolution
// luma plane and a half-resolution plane of interleaved chroma pairs, one
// pair per 2 x 2 pixels) into packed RGB888 (three bytes per pixel: R, G, B).
//
// Per pixel, with y the luma byte, u = Cb - 128 and v = Cr - 128 (the chroma
// of the pixel's pair), in 32-bit arithmetic, arithmetic shifts that truncate,
// then saturation to 16 bits and to 0..255:
//   R = (1024 y + 1441 v) >> 10
//   G = (1024 y - 354 u - 734 v) >> 10
//   B = (1024 y + 1822 u) >> 10
#include <cstdint>

#include "kdu_export.h"

extern "C" {

// 128-byte permutation-control tables that the two row kernels take (the
// callers pass vrdelta2 first, then vrdelta1). They describe the packed
// order of one 128-byte output vector: byte i of a packed RGB run is colour
// vrdelta2[i] (0 R, 1 G, 2 B) of pixel vrdelta1[i] of the run's first 43
// pixels. The kernels of this build form the packed order directly and do not
// read them.
KDU_EXPORT extern const uint8_t vrdelta1[128];
KDU_EXPORT extern const uint8_t vrdelta2[128];

// One row of chunks * 128 + remaining pixels: luma bytes Y, chroma pairs
// (Cb, Cr) with pair k serving pixels 2k and 2k + 1, output 3 bytes per pixel.
// Reads exactly the row's luma bytes and its ceil(pixels / 2) chroma pairs,
// writes exactly 3 * pixels bytes. A chunk count of zero or less converts no
// whole chunks. vector_length is 128 and the two tables are not read. Any
// alignment of the three rows.
KDU_EXPORT void YCbCr420PseudoPlanarToRGB888_cwu_asm(const uint8_t* luma, const uint8_t* chroma, uint8_t* out,
                                                     int32_t chunks, uint32_t remaining, uint32_t vector_length,
                                                     const uint8_t* ctl_first, const uint8_t* ctl_second);

// The same with chroma pairs in the order (Cr, Cb).
KDU_EXPORT void YCrCb420PseudoPlanarToRGB888_cwu_asm(const uint8_t* luma, const uint8_t* chroma, uint8_t* out,
                                                     int32_t chunks, uint32_t remaining, uint32_t vector_length,
                                                     const uint8_t* ctl_first, const uint8_t* ctl_second);

// A whole frame, row by row: row r reads luma row r and chroma row r / 2 and
// writes RGB row r (3 * width bytes at dst + r * dst_stride; bytes between the
// rows are not touched). Chroma pairs in the order (Cb, Cr). Returns 0.
// A height of 0, or a width of zero or less, converts nothing.
KDU_EXPORT int convert_ycbcr420_rgb888(int32_t width, uint32_t height, int32_t luma_stride, uint32_t chroma_stride,
                                       const uint8_t* luma, const uint8_t* chroma, uint8_t* dst,
                                       uint32_t dst_stride);

// The same with chroma pairs in the order (Cr, Cb).
KDU_EXPORT int convert_ycrcb420_rgb888(int32_t width, uint32_t height, int32_t luma_stride, uint32_t chroma_stride,
                                       const uint8_t* luma, const uint8_t* chroma, uint8_t* dst,
                                       uint32_t dst_stride);

}  // extern "C"
