// z::Concat and z::ConcatDim: the op table of the concat family and the
// reference concatenation of the generic entry "Concat@t*4".
//
// Rows (in registration order): the generic entry; the typed flat 4-D
// entries (concat_flat.cpp); two fp16 crouton entries; the flat 5-D entries
// and z::ConcatDim (concat_flat.cpp); the int32 crouton entries; the ten
// in-place "Concat_free" entries (concat_inplace.cpp); the remaining crouton
// entries (concat_crouton.cpp); the six single-height "Concat_1h" entries
// (concat_single_height.cpp). Every entry takes (output, axis tensor, first
// data tensor, further data tensors); the axis and shape rules are in
// concat_ops.h.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "concat_ops.h"
#include "concat_rewrite.h"
#include "rewrite/replacement.h"
#include "rewrite/rule_apply.h"
#include "rewrite/rule_predicates.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

// Joins tensors along one axis at run time and reshapes concat nodes while the graph is being
// rewritten. The run-time half checks axis, storage and shape in turn, then copies element by
// element, and the op table binds this and the typed kernels to op names. In the rewrite half,
// predicates inspect the producers of a node's inputs, and builders return new nodes, leaving the
// matched ones as they are. Both halves take the axis as input 0 and data from input 1 on, so
// loops over data start at 1.
static constexpr char kLogUnit[] = "concat";

namespace kora::concat_ops {

// Every data tensor a rank-4 tensor with element storage.
template <unsigned R, typename List>
bool generic_tensors_usable(Tensor const& out, Tensor const& in0, List const& rest) {
  static const long zero[8] = {};
  auto usable = [](Tensor const& t) {
    if (t.rank() != R || t.interface() == nullptr) return false;
    for (unsigned i = 0; i < R; ++i)
      if (t.dim(i) == 0) return true;  // nothing to address
    // Reached once all dimensions are known to be nonzero, so coordinate 0 exists and a null
    // address means the tensor has no storage.
    return t.element_addr(R, zero) != nullptr;
  };
  if (!usable(out) || !usable(in0)) return false;
  for (uint32_t k = 0; k < rest.size(); ++k)
    if (!usable(*rest[k])) return false;
  return true;
}

// Returns 2 for a bad axis or unusable tensors, passes on a nonzero code from concat_dims, and
// returns 0 on success. All checks come before the first write, so a refused call leaves the
// output elements untouched.
template <>
int concat_va_impl<Tensor>(Tensor& out, Tensor const& axis_t, Tensor const& in0, list_t<Tensor> const& rest) {
  int axis = 3;
  if (!read_axis(axis_t, 3, axis)) return 2;
  if (!generic_tensors_usable<4>(out, in0, rest)) {
    NN_LOG("%s:335:ERROR:concat of tensors that are not rank-4 tensors with elements\n");
    return 2;
  }
  uint32_t dims[4];
  // The output keeps its prepared shape whatever set_dims is given; the
  // computed dims are compared with it instead.
  if (const int r = concat_dims<4>(axis, out, in0, rest, dims, 339); r != 0) return r;
  (void)out.set_dims(dims);
  Interface const* oi = out.interface();
  // c addresses the source tensor and oc the output. Joining depths 4 and 6 on axis 3, channel 1
  // of the second input lands in output channel 5. Values travel as floats, so each input is
  // decoded by its own interface and encoded by the output's.
  each_concat_coord<Tensor>(axis, in0, rest, [&](Tensor const& t, long const* c, long const* oc) {
    oi->write_float(out.element_addr(4, oc), t.interface()->read_float(t.element_addr(4, c)));
  });
  return 0;
}

}  // namespace kora::concat_ops

namespace {

using namespace kora::concat_ops;

template <typename T>
using InplaceOp = PlacementOp<InplaceBase<T>, &concat_inplace_alloc<T>>;

// Fits is the check tied to the kernel; the rows below pair 8-bit, 16-bit and 32-bit element types
// with the matching single_h_fits function.
template <typename T, bool (*Fits)(Op const&)>
using SingleHOp = kora::LoadCheckedOp<kora::VariadicOp<&concat_crouton_single_h<T>, 0x4u>, Fits>;

#define CONCAT_ROW(T) OP_TABLE_ENTRY("z::Concat", "Concat", concat_va_impl<Tdefs::T>)
#define CONCAT5_ROW(T) OP_TABLE_ENTRY("z::Concat", "Concat", concat_va_impl_5D<Tdefs::T>)
#define FREE_ROW(T) OP_TABLE_ENTRY_CLASS("z::Concat", "Concat_free", nullptr, InplaceOp<Tdefs::T>)
#define SINGLE_H_ROW(T, F) OP_TABLE_ENTRY_CLASS("z::Concat", "Concat_1h", nullptr, SingleHOp<Tdefs::T, &F>)

// Many rows share the name "Concat" and differ in the tensor type of their implementation, so a
// new type needs its own row.
constexpr kora::op_table_row kConcatOps[] = {
    OP_TABLE_ENTRY("z::Concat", "Concat", concat_va_impl<Tensor>),
    CONCAT_ROW(PlainFloat),
    CONCAT_ROW(PlainFloat_TCM),
    CONCAT_ROW(Int32),
    CONCAT_ROW(Int32_TCM),
    CONCAT_ROW(PlainFloat16),
    CONCAT_ROW(PlainFloat16_TCM),
    CONCAT_ROW(F16Crouton_TCM),
    CONCAT_ROW(F16Crouton),
    CONCAT_ROW(QuantUint8),
    CONCAT_ROW(QuantUint8_TCM),
    CONCAT_ROW(QuantInt8),
    CONCAT_ROW(QuantInt8_TCM),
    CONCAT_ROW(QuantUint16),
    CONCAT_ROW(QuantUint16_TCM),
    CONCAT_ROW(QuantInt32),
    CONCAT_ROW(QuantInt32_TCM),
    CONCAT5_ROW(QuantUint8_5D),
    CONCAT5_ROW(QuantUint8_5D_TCM),
    CONCAT5_ROW(QuantUint16_5D),
    CONCAT5_ROW(QuantUint16_5D_TCM),
    CONCAT5_ROW(PlainFloat16_5D),
    CONCAT5_ROW(PlainFloat16_5D_TCM),
    OP_TABLE_ENTRY("z::ConcatDim", "ConcatDim", concat_batch_va_impl<Tensor>),
    CONCAT_ROW(Int32Crouton),
    CONCAT_ROW(Int32Crouton_TCM),
    FREE_ROW(QUint8Crouton_TCM),
    FREE_ROW(QUint8Crouton),
    FREE_ROW(QInt8Crouton_TCM),
    FREE_ROW(QInt8Crouton),
    FREE_ROW(QUint16Crouton_TCM),
    FREE_ROW(QUint16Crouton),
    FREE_ROW(F16Crouton_TCM),
    FREE_ROW(F16Crouton),
    FREE_ROW(Int32Crouton_TCM),
    FREE_ROW(Int32Crouton),
    CONCAT_ROW(QUint8Crouton),
    CONCAT_ROW(QUint8Crouton_TCM),
    CONCAT_ROW(QInt8Crouton),
    CONCAT_ROW(QInt8Crouton_TCM),
    CONCAT_ROW(QUint16Crouton_TCM),
    SINGLE_H_ROW(QUint8Crouton_TCM, single_h_fits_8),
    SINGLE_H_ROW(QUint8Crouton, single_h_fits_8),
    SINGLE_H_ROW(QUint16Crouton_TCM, single_h_fits_16),
    SINGLE_H_ROW(QUint16Crouton, single_h_fits_16),
    SINGLE_H_ROW(Int32Crouton_TCM, single_h_fits_32),
    SINGLE_H_ROW(Int32Crouton, single_h_fits_32),
};
// 1 generic, 16 typed 4-D, 6 flat 5-D, 1 ConcatDim, 2 int32 crouton, 10 in-place, 5 further
// crouton and 6 single-height rows make 47. Adding or removing a row means changing this number
// too.
static_assert(std::size(kConcatOps) == 47, "the concat table has 47 entries");

#undef CONCAT_ROW
#undef CONCAT5_ROW
#undef FREE_ROW
#undef SINGLE_H_ROW

}  // namespace

KDU_OP_TABLE(concat, kConcatOps);

// ---- rewrite-rule helpers (concat_rewrite.h) ----

namespace kora::concat_rewrite {

namespace {

// Name comparisons use the full "z::" form, whereas made() takes the bare name and passes "z"
// separately.
string_tag_t tag(char const* s) { return string_tag_t::map_str(s); }

OpDef const& producer(Replacement& rp, OpRef r) { return r.dereference(rp.ctx); }

// Throws on a node without inputs, which is what makes in[0], back() and end() - 1 valid in the
// builders.
std::vector<OpRef> const& checked_inputs(OpDef const& d) {
  if (d.inputs.empty()) throw std::out_of_range("vector");
  return d.inputs;
}

// like is the model for the new node's output, so callers choose the node whose output description
// should carry over.
OpRef made(Replacement&, char const* name, std::vector<OpRef> const& ins, OpDef const& like) {
  return repl::gen_node(tag(name), ins, like, "z");
}

bool produced_by(Replacement& rp, OpRef r, char const* name) { return producer(rp, r).name == tag(name); }

}  // namespace

// Rotates the last input to the front and keeps the order of the rest: (a, b, axis) becomes (axis,
// a, b).
OpRef concat_tmp_from_axis_last(Replacement& rp, OpDef const& concat) {
  auto const& in = checked_inputs(concat);
  std::vector<OpRef> ins;
  ins.push_back(in.back());
  ins.insert(ins.end(), in.begin(), in.end() - 1);
  return made(rp, "Concat.tmp", ins, concat);
}

// Brings the data inputs to the concat's own step size and zero offset. Inputs that already match
// are reused; the others get a regenerated producer or a Requantize node.
OpRef concat_requantize_inputs(Replacement& rp, OpDef const& concat) {
  auto const& in = checked_inputs(concat);
  const int32_t Z = concat.output_def.zero_offset;
  const float S = concat.output_def.stepsize;
  std::vector<OpRef> ins{in[0]};
  for (size_t k = 1; k < in.size(); ++k) {
    OpDef const& p = producer(rp, in[k]);
    // A copy, so changing its quantisation below does not touch the producer in the graph.
    OpDef e = p.make_output_exemplar(nullptr, nullptr);
    if (e.output_def.stepsize == S && e.output_def.zero_offset == Z) {
      ins.push_back(in[k]);
      continue;
    }
    // Saved before the overwrite because the test below needs the producer's former offset.
    const int32_t old_zero = e.output_def.zero_offset;
    e.output_def.stepsize = S;
    e.output_def.zero_offset = Z;
    // Regenerating the producer with the new quantisation avoids an extra node, but not when its
    // offset goes from zero to nonzero. Offsets 0 to 128 give a Requantize; 3 to 128 may
    // regenerate.
    if (opdef_name_not_listed(p) && !(old_zero == 0 && Z != 0)) {
      ins.push_back(repl::gen_node(p.name, p.inputs, e, "z"));
    } else {
      ins.push_back(made(rp, "Requantize", {in[k]}, e));
    }
  }
  return made(rp, "Concat", ins, concat);
}

bool concat_input_not_graph_input(Replacement& rp, OpRef r) {
  static const string_tag_t input_name = make_opname("*Input", "z");
  return producer(rp, r).name != input_name;
}

// The last input is exempt, since nothing is placed after it. Depths 32, 40, 16 give true because
// 40 % 32 is 8; depths 32, 64, 10 give false. Fewer than two data inputs give false.
bool concat_depth_unaligned_before_last(Replacement& rp, OpRef r) {
  OpDef const& c = producer(rp, r);
  if (c.inputs.size() < 3) return false;
  for (size_t k = 1; k + 1 < c.inputs.size(); ++k)
    if (producer(rp, c.inputs[k]).output_def.dims[3] % 32 != 0) return true;
  return false;
}

// One input of another kind fails the whole match, and both kinds must occur: a concat fed by
// flat_from_vtcm alone gives false.
bool concat_inputs_from_vtcm(Replacement& rp, OpRef r) {
  OpDef const& c = producer(rp, r);
  bool flat = false, conv = false;
  for (size_t k = 1; k < c.inputs.size(); ++k) {
    OpDef const& p = producer(rp, c.inputs[k]);
    if (p.name == tag("z::flat_from_vtcm")) {
      flat = true;
    } else if (p.name == tag("z::ConvLayer.opt.activations_from_vtcm")) {
      conv = true;
    } else if (p.name == tag("z::AlignedSlice") && !p.inputs.empty() &&
               produced_by(rp, p.inputs[0], "z::ConvLayer.opt.activations_from_vtcm")) {
      conv = true;
    } else {
      return false;
    }
  }
  return flat && conv;
}

// Expects concat_inputs_from_vtcm to have held, because an input of another kind is not appended
// to the new node. Taking the inputs of the from_vtcm nodes moves the concat ahead of the copy
// out.
OpRef concat_into_vtcm(Replacement& rp, OpDef const& concat) {
  auto const& in = checked_inputs(concat);
  std::vector<OpRef> ins{in[0]};
  for (size_t k = 1; k < in.size(); ++k) {
    OpDef const* p = &producer(rp, in[k]);
    if (p->name == tag("z::AlignedSlice")) p = &producer(rp, checked_inputs(*p)[0]);
    if (p->name == tag("z::flat_from_vtcm")) {
      ins.push_back(checked_inputs(*p)[0]);
    } else if (p->name == tag("z::ConvLayer.opt.activations_from_vtcm")) {
      ins.push_back(made(rp, "ForceFormat_Flat", {checked_inputs(*p)[0]}, *p));
    }
  }
  const OpRef k = made(rp, "Concat", ins, concat);
  // One copy out after the concat replaces those on the inputs; it is modelled on the original
  // concat, as its output stands in for that node's.
  return made(rp, "flat_from_vtcm", {k}, concat);
}

bool concat_has_flat_from_vtcm_input(Replacement& rp, OpRef r) {
  OpDef const& c = producer(rp, r);
  for (size_t k = 1; k < c.inputs.size(); ++k)
    if (produced_by(rp, c.inputs[k], "z::flat_from_vtcm")) return true;
  return false;
}

bool concat_has_fp16_cast_input(Replacement& rp, OpRef r) {
  OpDef const& c = producer(rp, r);
  for (size_t k = 1; k < c.inputs.size(); ++k)
    if (produced_by(rp, c.inputs[k], "z::Cast_fp32_to_fp16_plain")) return true;
  return false;
}

// Places a flat_to_vtcm and flat_from_vtcm pair behind each cast and passes other inputs through.
// The new concat no longer has a cast as a direct input, so concat_has_fp16_cast_input does not
// match it again, while concat_has_flat_from_vtcm_input now does.
OpRef concat_route_fp16_casts_through_vtcm(Replacement& rp, OpDef const& concat) {
  auto const& in = checked_inputs(concat);
  std::vector<OpRef> ins{in[0]};
  for (size_t k = 1; k < in.size(); ++k) {
    OpDef const& p = producer(rp, in[k]);
    if (p.name == tag("z::Cast_fp32_to_fp16_plain")) {
      const OpRef t = made(rp, "flat_to_vtcm", {in[k]}, p);
      ins.push_back(made(rp, "flat_from_vtcm", {t}, p));
    } else {
      ins.push_back(in[k]);
    }
  }
  return made(rp, "Concat", ins, concat);
}

}  // namespace kora::concat_rewrite
