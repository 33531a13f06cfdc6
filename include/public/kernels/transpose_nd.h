#pragma once
// The generic N-d transpose: a planner that reduces the permutation of a
// dense row-major array (2 to 6 dims, any element size) to one of six copy
// strategies and writes it as a 25-word strategy record, and the executor
// that carries a record out. Records are stored in prepared blobs, so their
// layout is a stored format:
//
//   word 0       strategy code 1..6 (0 until planned)
//   word 1       n, the number of row records (1, 3, 4 or 5)
//   word 2       outer count (1 without an outer loop)
//   word 3       total bytes without an outer loop, else the outer stride
//   words 4, 5   input / output bytes per outer repetition (0 without one)
//   words 6+3k   row record k: {size, input byte stride, output byte stride};
//                row 0 is the contiguous run {E bytes, 1, 1}, rows 1.. the
//                remaining dims from the innermost output dim outward
//   words 21-24  the output dims, stored by the record's maker
//
// Codes: 1 one copy; 2 3-D short copies (E <= 256); 3 2-D copies; 4 bulk
// tile transpose of rows 1 and 2 (E in 1, 2, 4, 8, 16); 5 de-interleave of
// B = 2..4 planes; 6 interleave of A = 2..4 planes.
//
// transpose_record_fits is the check the transpose ops run on a record from a
// blob before executing it: the record's own requirements for its code and
// every byte it reads or writes inside the given sizes.
#include <cstdint>

#include "kdu_export.h"

namespace kora {

constexpr unsigned kTransposeRecordWords = 25;

// element (a, b) of repetition r: read at in + r*in_rep + a*in_row + b*E,
// written at out + r*out_rep + b*out_row + a*E.
struct TileTransposeParams {
  int32_t P, A, B, E, in_row, in_rep, out_row, out_rep;
};

// With a null buffer: the scratch bytes needed (-1 for E not 1, 2, 4, 8, 16).
// With a buffer: -1 without work for such an E, else 0.
// transpose_2d_by_tiles_buffered is the same tile walk with plain row copies
// and the element-swap tile transpose: the reference of the vector form.
KDU_EXPORT int32_t transpose_2d_by_tiles(void* out, void const* in, void* buffer, int32_t const* params);
KDU_EXPORT int32_t transpose_2d_by_tiles_buffered(void* out, void const* in, void* buffer, int32_t const* params);
// Transposes in place the square of s rows of 128 bytes (s = max(rows, cols,
// 8) rounded up to a power of two) as rows of 128 / E elements.
// 8 vector registers: the blocks are L x L elements (L = 16 / E), one
// 16-byte row each. transpose_tile_plain is the element-swap form.
KDU_EXPORT void transpose_tile_cwu(void* buffer, int32_t E, int32_t rows, int32_t cols);
KDU_EXPORT void transpose_tile_plain(void* buffer, int32_t E, int32_t rows, int32_t cols);
// Strategy 4 over a record.
KDU_EXPORT int transpose_bulk(int32_t const* record, void* out, void const* in);

// Whether a record may be executed from in_bytes of input into out_bytes of
// output; why not is written to *why (a static text).
KDU_EXPORT bool transpose_record_fits(int32_t const* record, uint64_t in_bytes, uint64_t out_bytes,
                                      char const** why);

}  // namespace kora

extern "C" {
// Plans a transpose: output dim i is input dim dim_map[i]. out_dims, when not
// null, receives the output dims. 0, or 255 after a logged error (word 0
// stays 0).
KDU_EXPORT int setup_transpose(int32_t* record, uint32_t element_bytes, uint32_t ndims, uint32_t const* in_dims,
                               int32_t const* dim_map, uint32_t* out_dims);
// Runs a record from in to out (no overlap). 0, or 255 for a bad code.
KDU_EXPORT int execute_transpose(int32_t const* record, void* out, void const* in);
}
