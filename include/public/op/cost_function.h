#pragma once
// kora::cost_function_t: the cost that every registered op type carries (in
// its op-info record) and that Op::cost evaluates: a function of (the record
// itself, the op) and a value for that function to use. The runtime's own
// records use simple_cost_function, which returns the value whatever the op;
// a package may supply records with functions of its own.
#include <string_view>

#include "kdu_export.h"

class Op;

namespace kora {

struct KDU_EXPORT cost_function_t {
  using fn_type = float (*)(cost_function_t const& self, Op const* op);

  struct compare_result {
    int result;       // 1 this is greater, -1 the other, 0 neither
    bool comparable;  // both are simple records
  };

  fn_type fn;
  float val;

  // The record's value.
  static float simple_cost_function(cost_function_t const& self, Op const* op);
  // Only two simple records compare; their values are compared as floats
  // (equal values and NaNs give 0).
  compare_result compare(cost_function_t const& other) const;
  float operator()(Op const* op) const { return fn(*this, op); }
};

// The cost of an op type without an op-info record, and of an unknown cost
// name: 2^48.
inline constexpr float kDefaultOpCost = 281474976710656.0f;

// {simple_cost_function, value}: "FREE" 2^-64, "FAST" 256, "SNAIL" 2^32,
// anything else 2^48 (exact, case-sensitive).
KDU_EXPORT cost_function_t cost_func_from_str(std::string_view name);

}  // namespace kora
