#pragma once
// Rule-time helpers of the pad op file, over graph nodes (no path that loads
// and runs a prepared graph calls them). Each returns a node reference.
//
//   pads_right_align_4x2: pads given as before/after pairs for fewer than
//     four dimensions (n <= 7 values) become the [1, 1, 4, 2] pads table with
//     zero pads for the missing leading dimensions (the values end at the
//     last word); more than 7 values come back unchanged. A constant whose
//     data are not its n values as 32-bit words is refused (throw).
//   pads_drop_first_dim_4x2: a ten-value pads constant (five dimensions)
//     gives the [1, 1, 4, 2] table of its last eight values (refused, like
//     the above, when its data are not the ten values as 32-bit words); any
//     other count comes back unchanged.
//   pad_value_offset_unsigned: value + 128 (dtype 7, QInt8) or + 32768,
//     rounded to nearest (ties to even) and clamped to 0..255 or 0..65535,
//     as a one-value int32 constant modelled on `model`.
//   pad_value_quantize: value / step + zero offset of the source's output,
//     rounded to nearest, clamped to 0..255 (QUInt8) or 0..65535 (QUInt16);
//     any other type logs a warning and keeps the value unclamped.
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kora::pad_ops {

KDU_EXPORT OpRef pads_right_align_4x2(Replacement& rp, OpRef pads);
KDU_EXPORT OpRef pads_drop_first_dim_4x2(Replacement& rp, OpRef pads);
KDU_EXPORT OpRef pad_value_offset_unsigned(Replacement& rp, OpRef model, int dtype, float value);
KDU_EXPORT OpRef pad_value_quantize(Replacement& rp, OpRef model, OpRef source, float value);

}  // namespace kora::pad_ops
