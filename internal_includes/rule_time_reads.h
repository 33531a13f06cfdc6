#pragma once
// What the rule-time helpers of the op files share: the node a rule is
// rewriting (the model of the constants a helper makes when it names no
// other), and reading the values and raw words of constant nodes.
//
// A helper that cannot do its work on what it is given throws
// std::runtime_error, so that the rule calling it does not apply and the
// graph stays as it was.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "op_def.h"
#include "rewrite/rule_apply.h"
#include "saturate.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora::rule_time {

// The node the rule matched (slot 0 of the match).
inline OpDef const& rule_model(Replacement const& rp) {
  if (rp.defs[0] == nullptr) throw std::runtime_error("rule helper called without a matched node");
  return *rp.defs[0];
}

// The tensor of a constant node; null when the node holds none.
inline Tensor const* const_tensor(AnyGraphContext ctx, OpRef ref) { return ref.dereference(ctx).get_tensor(); }

// The number of elements of a tensor (product of its dims).
inline uint64_t element_count(Tensor const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < t.rank(); ++i) n *= t.dim(i);
  return n;
}

// Element (0, 0, i, j) of a rank-4 tensor (or the one element of a rank-0
// tensor, for i = j = 0) read as a float through its interface; throws when
// the tensor does not hold it.
inline float value_at(Tensor const& t, unsigned i, unsigned j) {
  if (t.rank() == 0 && i == 0 && j == 0) {
    return t.interface()->read_float(t.element_addr(0, nullptr));
  }
  if (t.rank() != 4 || t.dim(0) == 0 || t.dim(1) == 0 || i >= t.dim(2) || j >= t.dim(3)) {
    throw std::runtime_error("constant has no such element");
  }
  const long idx[4] = {0, 0, long(i), long(j)};
  return t.interface()->read_float(t.element_addr(4, idx));
}
inline float value_at(AnyGraphContext ctx, OpRef ref, unsigned i, unsigned j) {
  Tensor const* t = const_tensor(ctx, ref);
  if (t == nullptr) throw std::runtime_error("node is not a constant");
  return value_at(*t, i, j);
}
// The same truncated toward zero.
inline int32_t int_at(AnyGraphContext ctx, OpRef ref, unsigned i, unsigned j) {
  return kora::sat_trunc<int32_t>(value_at(ctx, ref, i, j));
}
inline int32_t int_at(AnyGraphContext ctx, OpRef ref, unsigned j) { return int_at(ctx, ref, 0, j); }

// The raw data of a constant node as 32-bit words; the data must be exactly
// `words` words long (a constant whose storage is not its elements as
// 32-bit words is refused).
inline std::vector<int32_t> raw_words(OpDef const& d, uint64_t words) {
  const unsigned len = d.const_data_len();
  if ((words != 0 && d.const_data_ptr() == nullptr) || uint64_t(len) != 4 * words) {
    throw std::runtime_error("constant data are not its elements as 32-bit words");
  }
  std::vector<int32_t> w(size_t(words), 0);
  if (len != 0) std::memcpy(w.data(), d.const_data_ptr(), len);
  return w;
}

}  // namespace kora::rule_time
