#pragma once
// Rewrite-rule helpers of the concat op file (ops/src/concat.cpp): tests on
// a z::Concat node (input 0 the axis, inputs 1.. the data) and its data
// inputs' producers, and builders of replacement subgraphs. New nodes are
// made in package "z" with the Concat's output unless said otherwise.
//
// A Concat without inputs, and a z::AlignedSlice or z::flat_from_vtcm
// producer without inputs, throw std::out_of_range "vector".
#include "kdu_export.h"
#include "op_def.h"
#include "rewrite/optimize.h"

namespace kora::concat_rewrite {

// "Concat.tmp" over (last input, the others in order).
KDU_EXPORT OpRef concat_tmp_from_axis_last(Replacement& rp, OpDef const& concat);
// "Concat" whose data inputs all carry the Concat's zero offset and step:
// an input already in that encoding stays; otherwise its producer is made
// again in that encoding when its name is not listed and it does not move a
// zero offset of 0 to another one, else a "Requantize" is put in front.
KDU_EXPORT OpRef concat_requantize_inputs(Replacement& rp, OpDef const& concat);
// The node is not the graph input op ("z::*Input").
KDU_EXPORT bool concat_input_not_graph_input(Replacement& rp, OpRef r);
// Some data input but the last has a depth (dims[3]) that is not a multiple
// of 32; false below three inputs.
KDU_EXPORT bool concat_depth_unaligned_before_last(Replacement& rp, OpRef r);
// Every data input comes from z::flat_from_vtcm, from
// z::ConvLayer.opt.activations_from_vtcm or from a z::AlignedSlice of the
// latter, with at least one of the first kind and one of the others.
KDU_EXPORT bool concat_inputs_from_vtcm(Replacement& rp, OpRef r);
// flat_from_vtcm(Concat(the inputs' TCM tensors)).
KDU_EXPORT OpRef concat_into_vtcm(Replacement& rp, OpDef const& concat);
KDU_EXPORT bool concat_has_flat_from_vtcm_input(Replacement& rp, OpRef r);
KDU_EXPORT bool concat_has_fp16_cast_input(Replacement& rp, OpRef r);
// "Concat" in which each input made by z::Cast_fp32_to_fp16_plain passes
// through flat_to_vtcm and flat_from_vtcm.
KDU_EXPORT OpRef concat_route_fp16_casts_through_vtcm(Replacement& rp, OpDef const& concat);

}  // namespace kora::concat_rewrite
