// Reading constant nodes during a rewrite.
#include "rewrite/constant_read.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "graph/graph.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora {

namespace {

// The address of element (i, j) of d's tensor, or null when d holds no
// tensor or the position lies outside it.
void const* const_element(OpDef const& d, int i, int j, Tensor const** out) {
  Tensor const* t = d.get_tensor();
  *out = t;
  if (t == nullptr || i < 0 || j < 0) return nullptr;
  const unsigned rank = t->rank();
  if (!(i == 0 && j == 0 && rank == 0)) {
    if (rank != 4 || unsigned(i) >= t->dim(2) || unsigned(j) >= t->dim(3)) return nullptr;
    // [0, 0, i, j] lies outside a tensor that is empty in its leading dims.
    if (t->dim(0) == 0 || t->dim(1) == 0) return nullptr;
  }
  const long coords[4] = {0, 0, i, j};
  return t->element_addr(rank, coords + (4 - rank));
}

}  // namespace

std::pair<int, bool> getconst_int_impl(Graph&, OpDef const& d, int i, int j) {
  constexpr std::pair<int, bool> kNotFound{INT_MIN, false};
  Tensor const* t = nullptr;
  void const* p = const_element(d, i, j, &t);
  if (p == nullptr) return kNotFound;
  if (t->get_dtype_intfc().dtype == DType::Int32) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return {v, true};
  }
  const float f = t->interface()->read_float(p);
  if (!(f == f)) return kNotFound;
  const float c = f < -2147483648.0f ? -2147483648.0f : (f > 2147483520.0f ? 2147483520.0f : f);
  const int v = int(c);  // c is clamped into the int range: the conversion is defined
  if (float(v) != f) return kNotFound;
  return {v, true};
}

std::pair<int, bool> getconst_int_impl(Graph& g, OpDef const& d, int j) { return getconst_int_impl(g, d, 0, j); }

std::pair<float, bool> getconst_float_impl(Graph&, OpDef const& d, int i, int j) {
  Tensor const* t = nullptr;
  void const* p = const_element(d, i, j, &t);
  if (p == nullptr) {
    float nan;
    const uint32_t bits = 0x7FC00000u;
    std::memcpy(&nan, &bits, 4);
    return {nan, false};
  }
  return {t->interface()->read_float(p), true};
}

std::pair<float, bool> getconst_float_impl(Graph& g, OpDef const& d, int j) {
  return getconst_float_impl(g, d, 0, j);
}

bool producer_for_impl(OpDef const& d, std::string& name) {
  if (d.graph == nullptr) return false;
  GraphOpDefs& defs = graph_opdefs(*d.graph);
  auto pos = defs.op_def_posn(d.id);
  if (pos == defs.opdefs().end()) return false;
  for (unsigned long long c : pos->second.consumers) {
    OpDef const* user = defs.find(c);
    if (user != nullptr && user->name == name) return true;
  }
  return false;
}

}  // namespace kora
