#pragma once
// Recoding a scatter with constant indices into z::ScatterInverse: the shape
// analysis of the scatter, the rule constraint, the builders of the inverse
// row table and the row length, and the run encoding of the table
// (scatter_run_encoding.h holds the encoder itself).
//
// Inverse row table: one int32 per row of the output (the product of the K
// indexed data dims); -1 keeps the data row, t >= 0 takes update row t.
//
// Index values are normalised against their dim d: 0 <= i < d stays, a
// negative i with i + d >= 0 becomes i + d. A value outside both ranges
// cannot be expressed as a row of the table (the scatter skips such a
// tuple, a table could only send it to some other row), so a scatter with
// one is not recoded: the constraint is false and the table builder fails.
// Row counts are computed in 64 bits; a table that would not fit a constant
// (more than 2^30 - 1 rows) is not recodable.
#include <cstdint>

#include "kdu_export.h"
#include "op_def.h"
#include "rewrite/optimize.h"

namespace kora {

// Words: 0 K (index depth), 1 batch dims of the indices (0 = degenerate),
// 2 slice dims, 3 rows, 4 index tuples, 5 row length in elements, 6.. the K
// indexed data dims, outermost first.
struct ScatterShapeInfo {
  uint32_t words[14] = {};
  uint32_t depth() const { return words[0]; }
  uint32_t batch_dims() const { return words[1]; }
  uint32_t slice_dims() const { return words[2]; }
  uint32_t rows() const { return words[3]; }
  uint32_t tuples() const { return words[4]; }
  uint32_t row_length() const { return words[5]; }
  uint32_t indexed_dim(unsigned i) const { return words[6 + i]; }
};

// Whether the scatter (data, indices, updates, ...) can be recoded; fills
// the info as far as the analysis got.
KDU_EXPORT bool analyse_scatter_shape(ScatterShapeInfo& info, AnyGraphContext ctx, OpDef const& scatter);
// Fills info.rows words; 0, or 255 for a degenerate scatter, indices
// without their tuples, or an index outside its dim.
KDU_EXPORT int build_inverse_scatter_table(ScatterShapeInfo const& info, int32_t* table, Tensor const& indices);
// The rule constraint.
KDU_EXPORT bool scatter_recode_applies(Replacement& rp, OpRef scatter);
// A new int32 constant: mode 0 the inverse row table, otherwise the row
// length. std::runtime_error "bad scatter" for a scatter the analysis
// refuses and when the table cannot be made.
KDU_EXPORT OpRef scatter_recode(Replacement& rp, OpRef scatter, int mode);
// The run-encoded form of a table constant, or the reference itself when
// encoding changes nothing.
KDU_EXPORT OpRef compress_inverse_scatter_table(Replacement& rp, OpRef table);

// The indices (or any table) as one block of int32 words: the words and
// their count, or null when the node's constant is not stored that way.
KDU_EXPORT int32_t const* single_block_int32(OpDef const& d, uint32_t* bytes);

}  // namespace kora
