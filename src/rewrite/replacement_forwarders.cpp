// The constant and shape makers a replacement uses: each hands its node to
// the graph's own constant builders.
#include "graph/graph.h"
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kora {

// Finds the node table of the context's own graph and passes the arguments on unchanged, returning
// the reference that comes back. The graph is taken from graph() and not from d, so d should
// belong to the graph being rewritten. No state is kept here and no length or pointer is checked.
OpRef GraphOptContext::gen_Shape_in_graph(OpDef const& d, int rank, unsigned const* dims) {
  return graph_opdefs(graph()).gen_Shape(d, rank, dims);
}
OpRef GraphOptContext::gen_Const_scalar_int32(OpDef const& d, int value) {
  return graph_opdefs(graph()).gen_Const_scalar_int32(d, value);
}
OpRef GraphOptContext::gen_Const_scalar_float(OpDef const& d, float value) {
  return graph_opdefs(graph()).gen_Const_scalar_float(d, value);
}
OpRef GraphOptContext::gen_Const_1D_array_int32_from_data(OpDef const& d, int const* data, unsigned n) {
  return graph_opdefs(graph()).gen_Const_1D_array_int32_from_data(d, data, n);
}
OpRef GraphOptContext::gen_Const_1D_array_float_from_data(OpDef const& d, float const* data, unsigned n) {
  return graph_opdefs(graph()).gen_Const_1D_array_float_from_data(d, data, n);
}
// n comes before rows; both are unsigned, so swapping them would compile without complaint.
OpRef GraphOptContext::gen_Const_2D_array_int32_from_data(OpDef const& d, int const* data, unsigned n, unsigned rows) {
  return graph_opdefs(graph()).gen_Const_2D_array_int32_from_data(d, data, n, rows);
}
// data is untyped here, so the caller must make odef, data and len agree.
OpRef GraphOptContext::gen_Const_int32_common(OpDef const& d, OutputDef const& odef, void const* data, unsigned len) {
  return graph_opdefs(graph()).gen_Const_int32_common(d, odef, data, len);
}
OpRef GraphOptContext::gen_Const_float_common(OpDef const& d, OutputDef const& odef, void const* data, unsigned len) {
  return graph_opdefs(graph()).gen_Const_float_common(d, odef, data, len);
}

}  // namespace kora
