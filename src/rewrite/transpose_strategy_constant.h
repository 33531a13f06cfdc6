#pragma once
// Transpose-strategy constants made while a rule runs: the 25-word record
// that the generic transpose planner fills for a 4-d view and dimension map,
// with the planner's output dims in words 21 to 24, as an Int32 constant
// [1, 1, 1, 25]. The op files of the space/depth/frame families each make one
// from their own view; they share the planning and the block reading here.
//
// The builders never fail: a configuration that does not hold, a plan that
// fails or a strategy code of 0 is logged and still gives the constant, its
// strategy code 0 (which the transpose op refuses when the blob is loaded).
#include <cstdint>

#include "kdu_export.h"
#include "op_def.h"
#include "rewrite/optimize.h"

namespace kora {

// Element bytes of a type: the low byte of DType_info (0 for an unknown type).
KDU_EXPORT uint32_t element_size_of(DType t);

// The block values of a block constant: elements (0, 0, 0, 0) and
// (0, 0, 0, 1) read as floats and truncated (saturating; NaN and negative
// values give 0); one value for both when the tensor's last dim is 1 (or it
// is a scalar). False when the node holds no tensor or lacks an element read.
KDU_EXPORT bool read_block_values(Graph& g, OpDef const& block, uint32_t& bh, uint32_t& bw);

// The all-zero record as the constant modelled on `model`, after
// "<unit>:<invalid_line>:ERROR:making invalid transpose strategy".
KDU_EXPORT OpRef unplanned_transpose_strategy_constant(Replacement& rp, OpDef const& model, char const* unit,
                                                       int invalid_line);

// The same after "<unit>:<bad_line>:ERROR:bad transpose configuration": the
// builder's requirements do not hold.
KDU_EXPORT OpRef refused_transpose_strategy_constant(Replacement& rp, OpDef const& model, char const* unit,
                                                     int bad_line, int invalid_line);

// Plans the transpose of `dims` (4 dims) by `map` for elements of `element_bytes`
// and returns the constant modelled on `model`, the planner's output dims in
// words 21 to 24. A planner failure sets the strategy code to 0 and leaves
// words 21 to 24 at 0; it, or a plan whose strategy code is 0, logs
// "<unit>:<invalid_line>:ERROR:making invalid transpose strategy".
KDU_EXPORT OpRef make_transpose_strategy_constant(Replacement& rp, OpDef const& model, uint32_t element_bytes,
                                                  uint32_t const* dims, int32_t const* map, char const* unit,
                                                  int invalid_line);

}  // namespace kora
