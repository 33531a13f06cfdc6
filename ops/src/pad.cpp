// The pad op file: plain pad and pad with a value, slice-pad (slice and pad
// in one copy) in its element, flat block and crouton tile forms, the
// in-place slice-pad and generated-pad relabellings of crouton tensors, and
// the pad-zap family. The bodies live in pad_value.cpp, slice_pad_*.cpp and
// padzap.cpp; this file holds the op table.
#include <cstdint>
#include <stdexcept>

#include "layout_ops.h"
#include "pad_bodies.h"
#include "pad_rewrite.h"
#include "rule_time_reads.h"
#include "saturate.h"
#include "util/logging.h"

// Rewrites pad constants while graph rules run, and publishes the pad, slice-pad and pad-zap
// kernels as one table of rows. The rule-time helpers read a constant through its OpRef and build
// a new constant node, or hand back the same OpRef when the shape is not one they convert. The
// aliases below them wrap each kernel body with its flags, a fits predicate, a placement hook or
// both, and the macros turn those wrapped types into rows. The helpers and the table share no
// state; each can change without the other.
static constexpr char kLogUnit[] = "pad";

// ---- rule-time helpers ----

namespace kora::pad_ops {

namespace {

// Limits c to 0..top inclusive; top is assumed non-negative, as with the 255 and 65535 passed
// below.
int32_t clamp_code(int32_t c, int32_t top) { return c < 0 ? 0 : (c > top ? top : c); }

}  // namespace

// Widens a short pads list to eight values by putting zeros in front, so the given values stay
// attached to the trailing dimensions. Four values {1, 2, 3, 4} become {0, 0, 0, 0, 1, 2, 3, 4};
// an empty list becomes eight zeros.
OpRef pads_right_align_4x2(Replacement& rp, OpRef pads) {
  OpDef const& d = pads.dereference(rp.ctx);
  Tensor const* t = d.get_tensor();
  // Without a tensor there are no values to read at rule time, so this throws rather than
  // returning pads, which would look like "nothing to convert".
  if (t == nullptr) throw std::runtime_error("pads node is not a constant");
  const uint64_t n = rule_time::element_count(*t);
  // Eight values or more come back as the original node, eight being full width already. The test
  // also keeps the unsigned 8 - n below from wrapping around.
  if (n > 7) return pads;
  // The data must be the n values and no more: they go into an 8-word table.
  const std::vector<int32_t> v = rule_time::raw_words(d, n);
  int32_t w[8] = {};
  // Value k lands at 8 - n + k: with n = 6, v[0] goes to w[2] and v[5] to w[7], leaving w[0] and
  // w[1] at their zero initialisers.
  for (uint64_t k = 0; k < n; ++k) w[8 - n + k] = v[size_t(k)];
  return rp.gen_Const_2D_array_int32_from_data(d, w, 8, 4);
}

// Turns a ten-value pads list into an eight-value one by removing its first two values: {0, 0, 1,
// 1, 2, 2, 3, 3, 4, 4} gives {1, 1, 2, 2, 3, 3, 4, 4}. The counterpart of pads_right_align_4x2,
// which lengthens short lists.
OpRef pads_drop_first_dim_4x2(Replacement& rp, OpRef pads) {
  OpDef const& d = pads.dereference(rp.ctx);
  Tensor const* t = d.get_tensor();
  if (t == nullptr) throw std::runtime_error("pads node is not a constant");
  // Any other count returns the node untouched, so a caller can tell from an unchanged OpRef that
  // nothing was rewritten.
  if (rule_time::element_count(*t) != 10) return pads;
  const std::vector<int32_t> v = rule_time::raw_words(d, 10);
  // Starting two words in leaves exactly the eight words that the length argument announces; the
  // two numbers must change together.
  return rp.gen_Const_2D_array_int32_from_data(d, v.data() + 2, 8, 4);
}

// Moves a signed pad code into the unsigned range of the same width by adding half that range,
// then stores it as a one-element constant. For QInt8, -128 becomes 0, -3 becomes 125 and 127
// becomes 255; a value of 200 gives 328 and is clamped to 255.
OpRef pad_value_offset_unsigned(Replacement& rp, OpRef model, int dtype, float value) {
  // Every dtype other than QInt8 takes the 16-bit path, with offset 32768 and top code 65535.
  const bool byte = dtype == int(DType::QInt8);
  const float x = value + (byte ? 128.0f : 32768.0f);
  const int32_t c = clamp_code(kora::sat_round_even<int32_t>(x), byte ? 255 : 65535);
  return rp.gen_Const_1D_array_int32_from_data(model.dereference(rp.ctx), &c, 1);
}

OpRef pad_value_quantize(Replacement& rp, OpRef model, OpRef source, float value) {
  OpDef const& m = model.dereference(rp.ctx);
  OutputDef const& o = source.dereference(rp.ctx).output_def;
  const float x = value / o.stepsize + float(o.zero_offset);
  int32_t c = kora::sat_round_even<int32_t>(x);
  // The clamp follows the source's dtype: 300 stays 300 for QUInt16 but becomes 255 for QUInt8.
  if (o.dtype == DType::QUInt16) {
    c = clamp_code(c, 65535);
  } else if (o.dtype == DType::QUInt8) {
    c = clamp_code(c, 255);
  } else {
    // Logged but not fatal: the rounded code goes on unclamped into the constant.
    NN_LOG("%s:224:ERROR:Unsupported dtype for pad value. Casting to int\n");
  }
  return rp.gen_Const_1D_array_int32_from_data(m, &c, 1);
}

}  // namespace kora::pad_ops

// ---- the op table ----

namespace {

using namespace kora::pad_ops;
using kora::layout_ops::CheckedOp;

// Rows that are listed but cannot be built (no factory: a blob naming them
// is refused as naming an unknown op). Their signatures come from these
// parameter types.
template <typename T>
int fill_crouton_unbuilt(CT<T>&, Tensor const&) {
  return 0;
}

// Makes a row with a name and a signature but null in its first two fields. The variant is a
// template parameter because the signature is computed at compile time from V and F.
template <kora::fixed_string V, auto F>
constexpr kora::op_table_row unbuilt(char const* name) {
  // The signature text is a static member of op_signature, so the pointer stays valid after this
  // function returns.
  return kora::op_table_row{nullptr, nullptr, name, kora::op_signature<V, F>::value.data()};
}

template <auto F, uint32_t Flags>
using Typical = kora::TypicalOp<F, Flags>;

// The typed, generic, 5-D and two-type slice-pad wrappers all use slicepad_fits, so a change to
// that predicate reaches every SP, SP_G, SP5 and VA row.
template <typename T>
using SliceOp = CheckedOp<Typical<&slicepad_shape_impl<T>, 0x4u>, &slicepad_fits>;
using SliceOpGeneric = CheckedOp<Typical<&slicepad_shape_impl_generic, 0x4u>, &slicepad_fits>;
template <typename T>
using Slice5Op = CheckedOp<Typical<&slicepad_shape_5d_impl<T>, 0x4u>, &slicepad_fits>;
// Takes two tensor types because it covers mixed pairs, such as flat with crouton; the order of T
// and U selects the instantiation.
template <typename T, typename U>
using VaOp = CheckedOp<Typical<&slicepad_shape_va_impl<T, U>, 0x4u>, &slicepad_fits>;

template <typename T>
using SliceFreeBase = Typical<&slicepad_croutons_inplace_tcm<T>, 0x200u>;
// The base op appears twice, as the op being wrapped and as the hook's template argument; both
// must name the same type. GenPadOp, PzInOp and PzFreeOp follow the same pattern.
template <typename T>
using SliceFreeOp = PlacementOp<SliceFreeBase<T>, &slicepad_inplace_alloc_notreally<SliceFreeBase<T>>>;
template <typename T>
using GenPadBase = Typical<&genpad_croutons_inplace_tcm<T>, 0x200u>;
template <typename T>
using GenPadOp = PlacementOp<GenPadBase<T>, &genpad_inplace_alloc_notreally<GenPadBase<T>>>;

template <typename T>
using PzInBase = CheckedOp<Typical<&padzap_inplace_impl<T>, 0x20004u>, &padzap_fits>;
template <typename T>
using PzInOp = PlacementOp<PzInBase<T>, &padzap_inplace_alloc<layout_of<T>, PzInBase<T>>>;
// Shares the predicate and placement hook of the PzIn pair but runs padzap_do_nothing, with
// different flags.
template <typename T>
using PzFreeBase = CheckedOp<Typical<&padzap_do_nothing<T>, 0x1200u>, &padzap_fits>;
template <typename T>
using PzFreeOp = PlacementOp<PzFreeBase<T>, &padzap_inplace_alloc<layout_of<T>, PzFreeBase<T>>>;
template <typename T>
using CompatOp = CheckedOp<Typical<&compat_padzap<T>, 0x4u>, &padzap_fits>;
template <typename T>
using MaxPoolOp = CheckedOp<Typical<&compat_maxpool_padzap<T>, 0x4u>, &padzap_fits>;
// The one pad-zap wrapper here with neither a fits predicate nor a placement hook, and with no
// flags set.
template <typename T>
using FreeCompatOp = Typical<&compat_free_padzap<T>, 0x0u>;
using PzGeneric3 = CheckedOp<Typical<&padzap_generic, 0x4u>, &padzap_generic_fits>;
using PzGeneric2 = CheckedOp<Typical<&compat_padzap_generic, 0x4u>, &padzap_generic_fits>;

using namespace Tdefs;

#define PAD_G() OP_TABLE_ENTRY("z::Pad", "Pad", pad_impl_generic)
#define PAD(T) OP_TABLE_ENTRY("z::Pad", "Pad", pad_impl<T>)
#define PADV_G() OP_TABLE_ENTRY("z::Pad_value", "Pad_value", pad_value_impl_generic)
#define PADV(T) OP_TABLE_ENTRY("z::Pad_value", "Pad_value", pad_value_impl<T>)
#define SP_G() OP_TABLE_ENTRY_CLASS("z::SlicePad_shape", "SlicePad_shape", nullptr, SliceOpGeneric)
#define SP(T) OP_TABLE_ENTRY_CLASS("z::SlicePad_shape", "SlicePad_shape", nullptr, SliceOp<T>)
#define SP5(T) OP_TABLE_ENTRY_CLASS("z::SlicePad_shape", "SlicePad_shape", nullptr, Slice5Op<T>)
// Shares its op name with VA; the _free suffix in the variant separates the two.
#define SPFREE(T) \
  OP_TABLE_ENTRY_CLASS("z::SlicePad_shape_inplace", "SlicePad_shape_inplace_free", nullptr, SliceFreeOp<T>)
#define VA(T, U) OP_TABLE_ENTRY_CLASS("z::SlicePad_shape_inplace", "SlicePad_shape_inplace", nullptr, VaOp<T, U>)
#define GENPAD_TCM(T) \
  OP_TABLE_ENTRY_CLASS("z::GenPad_inplace.tcm", "GenPad_inplace.tcm_free", nullptr, GenPadOp<T>)
// Uses the same GenPadOp as GENPAD_TCM, so only the registered names differ; the table gives this
// one the types without _TCM.
#define GENPAD(T) OP_TABLE_ENTRY_CLASS("z::GenPad_inplace", "GenPad_inplace_free", nullptr, GenPadOp<T>)
#define PZ_IN(T) OP_TABLE_ENTRY_CLASS("z::Padzap", "Padzap_inplace", nullptr, PzInOp<T>)
#define PZ_IN_TCM(T) OP_TABLE_ENTRY_CLASS("z::Padzap.tcm", "Padzap.tcm_inplace", nullptr, PzInOp<T>)
#define PZ_FREE(T) OP_TABLE_ENTRY_CLASS("z::Padzap", "Padzap_free", nullptr, PzFreeOp<T>)
#define PZ_FREE_TCM(T) OP_TABLE_ENTRY_CLASS("z::Padzap.tcm", "Padzap.tcm_free", nullptr, PzFreeOp<T>)
#define PZ_GEN3() OP_TABLE_ENTRY_CLASS("z::Padzap", "Padzap", nullptr, PzGeneric3)
#define PZ_GEN2() OP_TABLE_ENTRY_CLASS("z::Padzap", "Padzap", nullptr, PzGeneric2)
// Registers under the same name and variant as PZ_IN but with the compat body, so those strings
// alone do not identify a row.
#define CPZ(T) OP_TABLE_ENTRY_CLASS("z::Padzap", "Padzap_inplace", nullptr, CompatOp<T>)
#define CPZ_TCM(T) OP_TABLE_ENTRY_CLASS("z::Padzap.tcm", "Padzap.tcm_inplace", nullptr, CompatOp<T>)
#define MPZ(name, variant, T) OP_TABLE_ENTRY_CLASS(name, variant, nullptr, MaxPoolOp<T>)
#define FPZ(name, variant, T) OP_TABLE_ENTRY_CLASS(name, variant, nullptr, FreeCompatOp<T>)
// Gives FillCrouton_w a real body; the NOFAC row of the same name and variant, for QInt32Crouton,
// has none.
#define FILL_W() OP_TABLE_ENTRY("z::FillCrouton_w", "FillCrouton_w", crouton_of_zero)
// The variant becomes a template argument and must be a compile-time string, while the name is an
// ordinary function argument.
#define NOFAC(name, variant, T) unbuilt<variant, &fill_crouton_unbuilt<T>>(name)
#define NOFAC_CFP() unbuilt<"ConvertFp16Padding", &convert_fp16_padding_impl>("z::ConvertFp16Padding")

// Rows are grouped roughly by element type, then by the compat families. Coverage is not uniform:
// PZ_FREE has no QInt32Crouton row, for instance, while FPZ does.
constexpr kora::op_table_row kPadOps[] = {
    PAD_G(),
    PAD(PlainFloat),
    PAD(PlainFloat16),
    PAD(F16Crouton),
    PAD(QUint8Crouton),
    PAD(QUint16Crouton),
    PAD(QuantInt32),
    PAD(QInt32Crouton),
    PADV(QUint8Crouton),
    PADV_G(),
    PADV(PlainFloat),
    PADV(PlainFloat16),
    PADV(F16Crouton),
    SP_G(),
    SP(PlainFloat),
    SP5(QuantUint8_5D),
    SP5(PlainFloat5D),
    SP5(PlainFloat16_5D),
    NOFAC("z::FillCrouton", "FillCrouton", QUint8Crouton),
    NOFAC("z::FillCrouton_h", "FillCrouton_h", QUint16Crouton),
    SP(QUint8Crouton),
    SPFREE(QUint8Crouton_TCM),
    VA(QUint8Crouton, QUint8Crouton),
    VA(QUint8Crouton_TCM, QUint8Crouton),
    VA(QUint8Crouton_TCM, QUint8Crouton_TCM),
    VA(QuantUint8, QUint8Crouton_TCM),
    VA(QuantUint8, QUint8Crouton),
    VA(QuantUint8_TCM, QUint8Crouton),
    VA(QuantUint8_TCM, QUint8Crouton_TCM),
    GENPAD_TCM(QUint8Crouton_TCM),
    GENPAD(QUint8Crouton),
    PZ_IN(QUint8Crouton),
    PZ_IN_TCM(QUint8Crouton_TCM),
    PZ_FREE(QUint8Crouton),
    PZ_FREE_TCM(QUint8Crouton_TCM),
    PZ_GEN3(),
    SP(QUint16Crouton),
    SPFREE(QUint16Crouton_TCM),
    GENPAD_TCM(QUint16Crouton_TCM),
    GENPAD(QUint16Crouton),
    VA(QuantUint16, QUint16Crouton_TCM),
    VA(QUint16Crouton, QUint16Crouton),
    VA(QUint16Crouton_TCM, QUint16Crouton),
    VA(QuantUint16, QUint16Crouton),
    VA(QuantUint16_TCM, QUint16Crouton),
    VA(QuantUint16_TCM, QUint16Crouton_TCM),
    PZ_IN(QUint16Crouton),
    PZ_IN_TCM(QUint16Crouton_TCM),
    PZ_FREE(QUint16Crouton),
    PZ_FREE_TCM(QUint16Crouton_TCM),
    SP(QInt32Crouton),
    SPFREE(QInt32Crouton_TCM),
    GENPAD_TCM(QInt32Crouton_TCM),
    GENPAD(QInt32Crouton),
    VA(QInt32Crouton_TCM, QInt32Crouton),
    VA(QInt32Crouton, QInt32Crouton),
    VA(QuantInt32, QInt32Crouton),
    VA(QuantInt32_TCM, QInt32Crouton),
    NOFAC("z::FillCrouton_w", "FillCrouton_w", QInt32Crouton),
    PZ_IN(QInt32Crouton),
    PZ_IN_TCM(QInt32Crouton_TCM),
    SP(Int32Crouton),
    SPFREE(Int32Crouton_TCM),
    GENPAD_TCM(Int32Crouton_TCM),
    GENPAD(Int32Crouton),
    VA(Int32Crouton_TCM, Int32Crouton),
    VA(Int32Crouton, Int32Crouton),
    VA(Int32, Int32Crouton),
    VA(Int32_TCM, Int32Crouton),
    VA(Int32, Int32Crouton_TCM),
    VA(Int32_TCM, Int32Crouton_TCM),
    FILL_W(),
    PZ_IN(Int32Crouton),
    PZ_IN_TCM(Int32Crouton_TCM),
    PZ_FREE(Int32Crouton),
    PZ_FREE_TCM(Int32Crouton_TCM),
    SP(F16Crouton),
    SPFREE(F16Crouton_TCM),
    VA(F16Crouton, F16Crouton),
    VA(F16Crouton_TCM, F16Crouton),
    VA(PlainFloat16, F16Crouton),
    VA(PlainFloat16_TCM, F16Crouton),
    VA(PlainFloat16_TCM, F16Crouton_TCM),
    VA(F16Crouton, F16Crouton_TCM),
    NOFAC("z::FillCrouton_f16", "FillCrouton_f16", F16Crouton),
    GENPAD_TCM(F16Crouton_TCM),
    GENPAD(F16Crouton),
    PZ_IN(F16Crouton),
    PZ_IN_TCM(F16Crouton_TCM),
    PZ_FREE(F16Crouton),
    PZ_FREE_TCM(F16Crouton_TCM),
    PZ_GEN2(),
    CPZ(QUint8Crouton),
    CPZ_TCM(QUint8Crouton_TCM),
    CPZ(QUint16Crouton),
    CPZ_TCM(QUint16Crouton_TCM),
    CPZ(F16Crouton),
    CPZ_TCM(F16Crouton_TCM),
    CPZ(QInt32Crouton),
    CPZ_TCM(QInt32Crouton_TCM),
    CPZ(Int32Crouton),
    CPZ_TCM(Int32Crouton_TCM),
    MPZ("z::MaxPool_ZapPad", "MaxPool_ZapPad_inplace", QUint8Crouton),
    MPZ("z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_inplace", QUint8Crouton_TCM),
    MPZ("z::MaxPool_ZapPad", "MaxPool_ZapPad_inplace", QUint16Crouton),
    MPZ("z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_inplace", QUint16Crouton_TCM),
    MPZ("z::MaxPool_fp16_ZapPad", "MaxPool_fp16_ZapPad_inplace", F16Crouton),
    MPZ("z::MaxPool_fp16_ZapPad.tcm", "MaxPool_fp16_ZapPad.tcm_inplace", F16Crouton_TCM),
    FPZ("z::Padzap", "Padzap_free", QUint8Crouton),
    FPZ("z::Padzap.tcm", "Padzap.tcm_free", QUint8Crouton_TCM),
    FPZ("z::Padzap", "Padzap_free", QUint16Crouton),
    FPZ("z::Padzap.tcm", "Padzap.tcm_free", QUint16Crouton_TCM),
    FPZ("z::Padzap", "Padzap_free", F16Crouton),
    FPZ("z::Padzap.tcm", "Padzap.tcm_free", F16Crouton_TCM),
    FPZ("z::Padzap", "Padzap_free", QInt32Crouton),
    FPZ("z::Padzap.tcm", "Padzap.tcm_free", QInt32Crouton_TCM),
    FPZ("z::Padzap", "Padzap_free", Int32Crouton),
    FPZ("z::Padzap.tcm", "Padzap.tcm_free", Int32Crouton_TCM),
    FPZ("z::MaxPool_ZapPad", "MaxPool_ZapPad_free", QUint8Crouton),
    FPZ("z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_free", QUint8Crouton_TCM),
    FPZ("z::MaxPool_ZapPad", "MaxPool_ZapPad_free", QUint16Crouton),
    FPZ("z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_free", QUint16Crouton_TCM),
    FPZ("z::MaxPool_fp16_ZapPad", "MaxPool_fp16_ZapPad_free", F16Crouton),
    FPZ("z::MaxPool_fp16_ZapPad.tcm", "MaxPool_fp16_ZapPad.tcm_free", F16Crouton_TCM),
    NOFAC_CFP()

};
// Adding or dropping a row stops the build until this count is updated; the NOFAC rows count too.
static_assert(std::size(kPadOps) == 125, "the pad op table has 125 rows");

}  // namespace

KDU_OP_TABLE(pad, kPadOps);
