#pragma once
// Rule-time helper of the average-pool partial-sum op file (no path that
// loads and runs a prepared graph calls it).
//
//   avgpool_partials_shape: the rank-2 shape node {a0 x a1, b0 x b1} from the
//     first two dims of the shapes (output definitions) of nodes a and b,
//     modelled on the node the rule matched. A node of rank below 2, or a
//     product past 32 bits, throws std::runtime_error.
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kora::avgpool_rules {

KDU_EXPORT OpRef avgpool_partials_shape(Replacement& rp, OpRef a, OpRef b);

}  // namespace kora::avgpool_rules
