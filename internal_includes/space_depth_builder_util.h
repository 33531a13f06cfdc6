#pragma once
// Shared pieces of the space/depth/frame rule-time builders.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "op_def.h"
#include "rewrite/constant_read.h"
#include "rewrite/quick_shape.h"
#include "rewrite/replacement.h"
#include "rewrite/rule_apply.h"
#include "rewrite/transpose_strategy_constant.h"
#include "saturate.h"

namespace kdu_rewrite::builder_util {

inline OpDef const& node_of(kora::Replacement& rp, OpRef const& r) {
  return r.dereference(AnyGraphContext{&rp.graph()});
}

// The shape of d's output: its rank (at most 8) and dims.
inline kora::QuickShape shape_of(OutputDef const& d) {
  kora::QuickShape s;
  s.rank = d.rank < 8 ? d.rank : 8;
  for (uint32_t i = 0; i < s.rank; ++i) s.dims[i] = d.dims[i];
  return s;
}

// Element (0, 0, 0, 0) of a constant, truncated to unsigned; false when the
// node holds no such element.
inline bool first_value(kora::Replacement& rp, OpDef const& c, uint32_t& v) {
  const auto r = kora::getconst_float_impl(rp.graph(), c, 0, 0);
  if (!r.second) return false;
  v = kora::sat_trunc<uint32_t>(r.first);
  return true;
}

// The checks every strategy builder makes before planning.
inline bool strategy_inputs_fit(OpDef const& out, OpDef const& in, OpDef const& constant) {
  return constant.get_tensor() != nullptr && in.output_def.rank == 4 && in.output_def.dtype == out.output_def.dtype &&
         kora::element_size_of(out.output_def.dtype) != 0;
}

}  // namespace kdu_rewrite::builder_util
