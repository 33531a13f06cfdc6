#pragma once
// Rule-time builders of the linear-clip parameter constant, over graph nodes
// (no path that loads and runs a prepared graph calls them).
//
//   linearclip_param_const: the 12 words of linearclip_param_words from the
//     DType, zero offset and step size of the output and input nodes' output
//     definitions, made as a [1, 1, 1, 12] int32 constant modelled on the node
//     the rule matched. An unsupported pair of types or an empty clip range
//     logs "unsupported situation" with the input and output type codes; the
//     constant is made in every case.
//   The three wrappers clip nothing (lo = -infinity, hi = +infinity): a and b
//     given; a read from a constant node (its first element) and b given;
//     both read from constant nodes.
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kdu::linearclip {

KDU_EXPORT OpRef linearclip_param_const(kora::Replacement& rp, OpRef out, OpRef in, float a, float b, float lo,
                                        float hi);
KDU_EXPORT OpRef linearclip_param_const_ab(kora::Replacement& rp, OpRef out, OpRef in, float a, float b);
KDU_EXPORT OpRef linearclip_param_const_aref(kora::Replacement& rp, OpRef out, OpRef in, OpRef a, float b);
KDU_EXPORT OpRef linearclip_param_const_refs(kora::Replacement& rp, OpRef out, OpRef in, OpRef a, OpRef b);

}  // namespace kdu::linearclip
