// Transpose-strategy constants of rewrite rules.
#include "rewrite/transpose_strategy_constant.h"

#include "kernels/transpose_nd.h"
#include "rewrite/constant_read.h"
#include "rewrite/rule_apply.h"
#include "saturate.h"
#include "tensor/tensor.h"
#include "util/logging.h"

namespace kora {

// Reads block sizes out of constant nodes and turns transpose plans into int32 constants.
// make_transpose_strategy_constant runs the planner, while the refused variant logs its own line
// and then goes through the unplanned one, which emits a zero record. Word 0 of the record is the
// strategy code, and 0 there means no usable plan, so callers get a constant on each of these
// paths rather than an error.
uint32_t element_size_of(DType t) { return DType_info(t) & kDTypeSizeMask; }

bool read_block_values(Graph& g, OpDef const& block, uint32_t& bh, uint32_t& bw) {
  Tensor const* t = block.get_tensor();
  if (t == nullptr) return false;
  const auto h = getconst_float_impl(g, block, 0, 0);
  if (!h.second) return false;
  bh = sat_trunc<uint32_t>(h.first);
  // Rank 0 is tested first, since rank - 1 would not be a valid dim index for a scalar.
  const bool single = t->rank() == 0 || t->dim(t->rank() - 1) == 1;
  if (single) {
    bw = bh;
    return true;
  }
  const auto w = getconst_float_impl(g, block, 0, 1);
  // bh is already written when this fails, so the outputs count only when the result is true.
  if (!w.second) return false;
  bw = sat_trunc<uint32_t>(w.first);
  return true;
}

namespace {

void log_invalid_strategy(char const* unit, int invalid_line) {
  log_message("%s:%d:ERROR:making invalid transpose strategy\n", unit, invalid_line);
}

}  // namespace

OpRef unplanned_transpose_strategy_constant(Replacement& rp, OpDef const& model, char const* unit, int invalid_line) {
  log_invalid_strategy(unit, invalid_line);
  const int32_t record[kTransposeRecordWords] = {};
  return rp.gen_Const_1D_array_int32_from_data(model, record, kTransposeRecordWords);
}

OpRef refused_transpose_strategy_constant(Replacement& rp, OpDef const& model, char const* unit, int bad_line,
                                          int invalid_line) {
  log_message("%s:%d:ERROR:bad transpose configuration\n", unit, bad_line);
  return unplanned_transpose_strategy_constant(rp, model, unit, invalid_line);
}

OpRef make_transpose_strategy_constant(Replacement& rp, OpDef const& model, uint32_t element_bytes,
                                       uint32_t const* dims, int32_t const* map, char const* unit,
                                       int invalid_line) {
  int32_t record[kTransposeRecordWords] = {};
  uint32_t out_dims[4] = {};
  // Only the low byte of the planner's result is tested for failure.
  if ((setup_transpose(record, element_bytes, 4, dims, map, out_dims) & 0xFF) != 0) {
    // The planner may have filled part of the record before failing, so the code is cleared
    // explicitly.
    record[0] = 0;
  } else {
    for (unsigned i = 0; i < 4; ++i) record[21 + i] = int32_t(out_dims[i]);
  }
  if (record[0] == 0) log_invalid_strategy(unit, invalid_line);
  return rp.gen_Const_1D_array_int32_from_data(model, record, kTransposeRecordWords);
}

}  // namespace kora
