// z::Split: cuts the input along one axis into any number of outputs; output
// k receives the input block that starts at its start offset along the axis
// and has its own dims. Values pass through float, so outputs may differ from
// the input in type and encoding. The axis and every output's block are
// checked before anything is written: an axis out of range, a negative or
// missing start, or a block that leaves the input ends the op with status 2.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "index_params.h"
#include "nn_axis.h"
#include "op/op_table.h"
#include "rule_time_reads.h"
#include "split_rewrite.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "split";

// ---- rewrite-time helpers ----

namespace kora::ops {

namespace {

// Element (0, 0, 0, i) of a constant node, or a throw when it has none.
float const_entry(AnyGraphContext ctx, OpRef ref, unsigned i) {
  Tensor const* t = ref.dereference(ctx).get_tensor();
  if (t == nullptr || !has_row_entries(*t, i + 1)) throw std::runtime_error("Split constant has no such element");
  const long idx[4] = {0, 0, 0, long(i)};
  return t->interface()->read_float(t->element_addr(4, idx));
}

}  // namespace

void split_offset_dims(SplitOffsetDims& result, AnyGraphContext ctx, OpRef input, OpRef axis, OpRef starts,
                       OpRef index) {
  OutputDef const* in = input.output_def(ctx);
  const unsigned i = index.output_def(ctx)->dims[3];
  const int32_t a = nn_axis_check(kora::sat_trunc<int32_t>(const_entry(ctx, axis, 0), int32_t(-99)), 4);
  if (a < 0) throw std::runtime_error("Axis is out of bounds");
  const int32_t start = kora::sat_trunc<int32_t>(const_entry(ctx, starts, i));
  result.count = in->rank < 8 ? in->rank : 8;
  for (unsigned k = 0; k < 8; ++k) result.values[k] = k < result.count ? int32_t(in->dims[k]) : 0;
  for (unsigned k = 0; k < 4; ++k) result.values[k] = 0;
  result.values[a] = start;
}

OpRef split_starts_const(GraphOpDefs& replacement, OpDef const& model, AnyGraphContext ctx, OpRef ref) {
  const unsigned n = ref.output_def(ctx)->dims[3];
  std::vector<int> v(size_t(n) + 1, 0);
  for (unsigned j = 0; j < n; ++j) v[j + 1] = kora::sat_trunc<int32_t>(const_entry(ctx, ref, j));
  return replacement.gen_Const_1D_array_int32_from_data(model, v.data(), n + 1);
}

OpRef split_starts_const(Replacement& rp, OpRef ref) {
  return split_starts_const(graph_opdefs(rp.graph()), rule_time::rule_model(rp), rp.ctx, ref);
}

}  // namespace kora::ops

namespace {

bool block_fits(Tensor const& out, Tensor const& in, int32_t axis, int32_t start) {
  if (out.rank() != 4) return false;
  for (unsigned i = 0; i < 4; ++i) {
    const uint64_t off = int32_t(i) == axis ? uint64_t(start) : 0;
    if (off + out.dim(i) > in.dim(i)) return false;
  }
  return true;
}

void copy_block(Tensor& out, Tensor const& in, int32_t axis, int32_t start) {
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  long o[4], c[4];
  for (o[0] = 0; o[0] < long(out.dim(0)); ++o[0])
    for (o[1] = 0; o[1] < long(out.dim(1)); ++o[1])
      for (o[2] = 0; o[2] < long(out.dim(2)); ++o[2])
        for (o[3] = 0; o[3] < long(out.dim(3)); ++o[3]) {
          for (int k = 0; k < 4; ++k) c[k] = o[k] + (k == axis ? start : 0);
          oi->write_float(out.element_addr(4, o), ii->read_float(in.element_addr(4, c)));
        }
}

int split_va_impl(Tensor& out0, Vector<Tensor*> const& outs, Tensor const& in, Tensor const& axis_t,
                  Tensor const& starts) {
  const uint32_t n = outs.size() + 1;
  if (in.rank() != 4 || !kora::ops::has_row_entries(axis_t, 1)) {
    NN_LOG("%s:40:ERROR:split needs a rank-4 input and an axis\n");
    return 2;
  }
  const int32_t axis = kora::ops::nn_axis_check(kora::ops::row_entry(axis_t, 0), 4);
  if (axis < 0) return 2;
  if (!kora::ops::has_row_entries(starts, n)) {
    NN_LOG("%s:48:ERROR:split has %u outputs but fewer start offsets\n", unsigned(n));
    return 2;
  }
  // The starts are read once: an output may share its storage with the
  // start tensor, and the copies must use the offsets that were checked.
  std::vector<int32_t> start(n);
  for (uint32_t k = 0; k < n; ++k) {
    Tensor const& o = k == 0 ? out0 : *outs[k - 1];
    start[k] = kora::ops::row_entry(starts, k);
    if (start[k] < 0 || !block_fits(o, in, axis, start[k])) {
      NN_LOG("%s:55:ERROR:split output %u (start %d) leaves the input\n", unsigned(k), int(start[k]));
      return 2;
    }
  }
  for (uint32_t k = 0; k < n; ++k) copy_block(k == 0 ? out0 : *outs[k - 1], in, axis, start[k]);
  return 0;
}

constexpr kora::op_table_row kSplitOps[] = {
    OP_TABLE_ENTRY("z::Split", "Split", split_va_impl),
};

}  // namespace

KDU_OP_TABLE(split, kSplitOps);
