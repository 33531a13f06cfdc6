#pragma once
// Reading the values of constant nodes while a rule runs, and asking who
// reads a node.
#include <string>
#include <utility>

#include "kdu_export.h"
#include "op_def.h"

class Graph;

namespace kora {

// Element (i, j) of d's constant, at coordinates [0, 0, i, j], as an int.
// Int32 constants give their element; others give the element read as a
// float when it is a whole number in the int range. Not found:
// (INT_MIN, false).
KDU_EXPORT std::pair<int, bool> getconst_int_impl(Graph& g, OpDef const& d, int i, int j);
KDU_EXPORT std::pair<int, bool> getconst_int_impl(Graph& g, OpDef const& d, int j);
// The same element as a float through the tensor's interface. Not found:
// (quiet NaN 0x7FC00000, false).
KDU_EXPORT std::pair<float, bool> getconst_float_impl(Graph& g, OpDef const& d, int i, int j);
KDU_EXPORT std::pair<float, bool> getconst_float_impl(Graph& g, OpDef const& d, int j);

// Whether some node reading d carries the op name `name`.
KDU_EXPORT bool producer_for_impl(OpDef const& d, std::string& name);

}  // namespace kora
