// Cost functions of op types.
#include <cstdint>
#include <cstring>

#include "op/cost_function.h"

namespace kora {

// Ignores the op and returns the stored constant; compare also uses this function's address to
// recognise constant costs.
float cost_function_t::simple_cost_function(cost_function_t const& self, Op const*) { return self.val; }

// Only two constant costs can be ordered; if either side uses another function the result is {0,
// false}, where false means that no order is known.
cost_function_t::compare_result cost_function_t::compare(cost_function_t const& other) const {
  if (fn != &simple_cost_function || other.fn != &simple_cost_function) return {0, false};
  if (val > other.val) return {1, true};
  if (other.val > val) return {-1, true};
  return {0, true};
}

cost_function_t cost_func_from_str(std::string_view name) {
  constexpr float kFree = 5.42101086242752217e-20f;  // 2^-64
  constexpr float kFast = 256.0f;                    // 2^8
  constexpr float kSnail = 4294967296.0f;            // 2^32
  float v = kDefaultOpCost;
  if (name.size() == 4) {
    // Both sides are loaded with memcpy, so the word comparison works for either byte order and an
    // unaligned name.
    uint32_t w, fast, free_;
    std::memcpy(&w, name.data(), 4);
    std::memcpy(&fast, "FAST", 4);
    std::memcpy(&free_, "FREE", 4);
    if (w == fast) v = kFast;
    if (w == free_) v = kFree;
  } else if (name.size() == 5 && std::memcmp(name.data(), "SNAIL", 5) == 0) {
    v = kSnail;
  }
  return cost_function_t{&cost_function_t::simple_cost_function, v};
}

}  // namespace kora
