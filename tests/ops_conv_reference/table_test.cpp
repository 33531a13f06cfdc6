// The op tables of the reference convolution and matrix-multiply files: every
// row in order, and the signatures that had to be made again from their
// implementations' types, pinned at compile time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "op/op_table.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace sigtypes {

// Shortens the parameter lists below. The functions have no bodies because nothing calls them:
// their addresses are passed as template arguments, and the signature is built from the parameter
// types.
template <typename T>
using CT = ConcreteTensor<T>;
using namespace Tdefs;

// Functions of the parameter types of the rebuilt rows.
int requant_bias_types(CT<QuantInt32>&, CT<PlainFloat> const&, CT<PlainFloat> const&);
// O appears twice, as the output and as the last input, so one template argument fixes both ends
// of the signature and a row cannot be pinned with a bias type that differs from its output.
template <typename O, typename A, typename W>
int matmul_types(CT<O>&, CT<A> const&, CT<W> const&, CT<O> const&);
// The output is Int32 in each row that uses this, so W alone separates them. Weights, gemmsumA and
// bias paddings share the shape.
template <typename W>
int pad_types(CT<Int32>&, CT<W> const&);
// The last parameter is the base class Tensor, which the signature writes as a bare t with no
// storage or element letter.
template <typename O, typename W>
int offset_vec_types(CT<O>&, CT<W> const&, Tensor const&);
// Three independent types, since the pinned row has its middle input outside TCM while the output
// and the last input are in it.
template <typename O, typename S, typename B>
int bias_sum_types(CT<O>&, CT<S> const&, CT<B> const&);
template <typename O, typename I>
int rescale_types(CT<O>&, CT<I> const&);
// The third and fourth inputs are fixed to Int32 and PlainFloat in main memory, also in the row
// whose output and first input are in TCM: that one reads FB.Fs.fi.ff.
template <typename O, typename I>
int rescale_pc_types(CT<O>&, CT<I> const&, CT<Int32> const&, CT<PlainFloat> const&);
// The first input is rank 5, which puts a 5 between the storage and element letters: f5B against
// fB for the second.
int einsum_types(CT<QuantUint8>&, CT<QuantUint8_5D> const&, CT<QuantUint8> const&);
int dense_types(CT<QuantUint8_5D>&, CT<QuantUint8> const&, CT<Int32> const&, CT<Int32> const&, CT<Int32> const&);

}  // namespace sigtypes

namespace {

using namespace sigtypes;

// Evaluates the signature builder at compile time for a name and a function address, so a changed
// type or builder rule stops the build instead of failing at run time. The name goes before the @,
// the parameters after it in declaration order, output first.
template <kora::fixed_string V, auto F>
constexpr std::string_view sig = kora::op_signature<V, F>::view;

// 7.101 row 28
static_assert(sig<"requant_bias", &requant_bias_types> == "requant_bias@fs.ff*2");
// MatMul_u8_x8: output, activations, weights, bias of the output's type.
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32_TCM, QuantUint8_TCM, QuantInt8_TCM>> ==
              "MatMul_u8_x8@Fs.FB.Fb.Fs");
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32, QuantUint8, QuantInt8>> == "MatMul_u8_x8@fs.fB.fb.fs");
// A capital first letter marks a TCM tensor and a small one main memory, so Fb here is the int8
// weight tensor in TCM beside fB activations outside it. The second letter is the element type,
// where case separates unsigned B from signed b.
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32, QuantUint8, QuantInt8_TCM>> ==
              "MatMul_u8_x8@fs.fB.Fb.fs");
// Equal neighbours fold into one entry with a count: Fs, FB, FB, Fs becomes Fs.FB*2.Fs. The two Fs
// entries stay apart because they are not adjacent, so moving a parameter changes the string even
// when the set of types stays the same.
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32_TCM, QuantUint8_TCM, QuantUint8_TCM>> ==
              "MatMul_u8_x8@Fs.FB*2.Fs");
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32, QuantUint8, QuantUint8>> == "MatMul_u8_x8@fs.fB*2.fs");
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32, QuantUint8, QuantUint8_TCM>> ==
              "MatMul_u8_x8@fs.fB.FB.fs");
// Same element types as the FB*2 row, but the weights lie in main memory. FB and fB differ, so
// nothing folds.
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32_TCM, QuantUint8_TCM, QuantUint8>> ==
              "MatMul_u8_x8@Fs.FB.fB.Fs");
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32_TCM, QuantUint8, QuantInt8_TCM>> ==
              "MatMul_u8_x8@Fs.fB.Fb.Fs");
static_assert(sig<"MatMul_u8_x8", &matmul_types<QuantInt32_TCM, QuantUint8, QuantUint8_TCM>> ==
              "MatMul_u8_x8@Fs.fB.FB.Fs");
// Matrix-multiply preparation rows 13 to 24 and 27 to 37.
static_assert(sig<"MatMul_CWU_gen_weight_paddings", &pad_types<QuantUint8>> == "MatMul_CWU_gen_weight_paddings@fi.fB");
// These row numbers count on from zero through the nine MatMul_u8_x8 rows and the four repacking
// rows, which makes the first padding row 9 + 4 = 13. Rows 25 and 26, the fs*3 and Fs*3 forms of
// MatMul_add_bias_to_weight_sum, have no pin here.
static_assert(sig<"MatMul_CWU_gen_weight_paddings", &pad_types<QuantUint8_TCM>> ==
              "MatMul_CWU_gen_weight_paddings@fi.FB");
static_assert(sig<"MatMul_CWU_gen_weight_paddings", &pad_types<QuantInt8>> == "MatMul_CWU_gen_weight_paddings@fi.fb");
static_assert(sig<"MatMul_CWU_gen_weight_paddings", &pad_types<QuantInt8_TCM>> ==
              "MatMul_CWU_gen_weight_paddings@fi.Fb");
static_assert(sig<"MatMul_CWU_gen_gemmsumA_paddings", &pad_types<QuantUint8>> ==
              "MatMul_CWU_gen_gemmsumA_paddings@fi.fB");
static_assert(sig<"MatMul_CWU_gen_gemmsumA_paddings", &pad_types<QuantUint8_TCM>> ==
              "MatMul_CWU_gen_gemmsumA_paddings@fi.FB");
static_assert(sig<"MatMul_CWU_gen_gemmsumA_paddings", &pad_types<QuantInt8>> ==
              "MatMul_CWU_gen_gemmsumA_paddings@fi.fb");
static_assert(sig<"MatMul_CWU_gen_gemmsumA_paddings", &pad_types<QuantInt8_TCM>> ==
              "MatMul_CWU_gen_gemmsumA_paddings@fi.Fb");
static_assert(sig<"MatMul_CWU_compute_in_offset_vec", &offset_vec_types<QuantInt32, QuantUint8>> ==
              "MatMul_CWU_compute_in_offset_vec@fs.fB.t");
static_assert(sig<"MatMul_CWU_compute_in_offset_vec", &offset_vec_types<QuantInt32_TCM, QuantUint8_TCM>> ==
              "MatMul_CWU_compute_in_offset_vec@Fs.FB.t");
static_assert(sig<"MatMul_CWU_compute_in_offset_vec", &offset_vec_types<QuantInt32, QuantInt8>> ==
              "MatMul_CWU_compute_in_offset_vec@fs.fb.t");
static_assert(sig<"MatMul_CWU_compute_in_offset_vec", &offset_vec_types<QuantInt32_TCM, QuantInt8_TCM>> ==
              "MatMul_CWU_compute_in_offset_vec@Fs.Fb.t");
// Here output and last input match but the middle one does not, so the string has three entries
// where the uniform rows have a single fs*3 or Fs*3.
static_assert(sig<"MatMul_add_bias_to_weight_sum", &bias_sum_types<QuantInt32_TCM, QuantInt32, QuantInt32_TCM>> ==
              "MatMul_add_bias_to_weight_sum@Fs.fs.Fs");
static_assert(sig<"MatMul_CWU_gen_bias_paddings", &pad_types<QuantInt32>> == "MatMul_CWU_gen_bias_paddings@fi.fs");
static_assert(sig<"MatMul_CWU_gen_bias_paddings", &pad_types<QuantInt32_TCM>> ==
              "MatMul_CWU_gen_bias_paddings@fi.Fs");
static_assert(sig<"MatMul_rescale", &rescale_types<QuantUint8, QuantInt32>> == "MatMul_rescale@fB.fs");
static_assert(sig<"MatMul_rescale", &rescale_types<QuantUint8_TCM, QuantInt32_TCM>> == "MatMul_rescale@FB.Fs");
static_assert(sig<"MatMul_rescale_per_channel", &rescale_pc_types<QuantUint8, QuantInt32>> ==
              "MatMul_rescale_per_channel@fB.fs.fi.ff");
static_assert(sig<"MatMul_rescale_per_channel", &rescale_pc_types<QuantUint8_TCM, QuantInt32_TCM>> ==
              "MatMul_rescale_per_channel@FB.Fs.fi.ff");
// The 16-bit outputs follow the same case rule as the 8-bit ones: h for signed, H for unsigned.
static_assert(sig<"MatMul_rescale", &rescale_types<QuantInt16, QuantInt32>> == "MatMul_rescale@fh.fs");
static_assert(sig<"MatMul_rescale", &rescale_types<QuantInt16_TCM, QuantInt32_TCM>> == "MatMul_rescale@Fh.Fs");
static_assert(sig<"MatMul_rescale", &rescale_types<QuantUint16, QuantInt32>> == "MatMul_rescale@fH.fs");
static_assert(sig<"MatMul_rescale", &rescale_types<QuantUint16_TCM, QuantInt32_TCM>> == "MatMul_rescale@FH.Fs");
// Einsum's typed rank-5 row and Dense.
static_assert(sig<"Einsum", &einsum_types> == "Einsum@fB.f5B.fB");
// The three Int32 inputs fold to fi*3, while f5B and fB stay separate because rank is part of the
// type.
static_assert(sig<"Dense", &dense_types> == "Dense@f5B.fB.fi*3");

// Collects the signatures of the linked tables whose source path ends in the given name, in table
// order. With no match the result is empty, so an op file that was not linked fails the comparison
// instead of being skipped.
std::vector<std::string> table_of(std::string_view file) {
  std::vector<std::string> sigs;
  for (kora::op_registration_record const* r : kora::linked_op_tables()) {
    // The path is taken with its stored length, and matching on the suffix ignores the directory
    // the build ran in.
    if (!std::string_view(r->path, r->path_length).ends_with(file)) continue;
    // The upper 16 bits of offsets are where a row's signature starts in the record's text block:
    // 0x00120003 would mean byte 18. The string is copied up to its terminating zero.
    for (uint32_t i = 0; i < r->count; ++i) sigs.emplace_back(r->signatures + (r->table[i].offsets >> 16));
  }
  return sigs;
}

// The expected rows of one source file. Their order counts, because the whole vector is compared.
struct FileTable {
  char const* file;
  std::vector<std::string> sigs;
};

TEST(ConvReferenceTables, EveryRowInOrderAndRegistered) {
  const std::vector<FileTable> files = {
      {"ops/src/conv_reference.cpp",
       {"Conv2d_valid@t*5", "Conv2d_valid@ff*3.t*2", "Conv2d_valid@cB*2.fB.t*2", "Conv2d_valid@cH*2.fB.t*2",
        "ConvLayer@t*8", "ConvLayer@ff*3.t*5", "ConvLayer@ce*3.t*5", "ConvLayer@fB*3.t*5", "ConvLayer@cB*2.fB.t*5",
        "ConvLayer@fH*2.fB.t*5", "ConvLayer@fH*3.t*5", "ConvLayer@ce*2.fe.t*5", "ConvLayer_valid.dilated@t*7",
        "ConvLayer_valid.dilated@ff*3.t*4", "ConvLayer_valid.dilated@fB*3.t*4",
        "ConvLayer_valid.dilated@fH*2.fB.t*4", "ConvLayer_valid.dilated@cB*2.fB.t*4",
        "ConvLayer_valid.dilated@fe*3.t*4", "ConvLayer_stride2@t*6", "ConvLayer_stride2@ff*3.t*3",
        "ConvLayer_stride2@fB*3.t*3", "ConvLayer_stride2@fH*2.fB.t*3", "ConvLayer_stride2@cB*2.fB.t*3",
        "ConvLayer_valid_relu@t*8", "ConvLayer_valid_relu6@t*8", "ConvLayer_valid_relu@ff*3.t*5",
        "ConvLayer_valid_relu6@ff*3.t*5", "scale_normalizing@ff*3", "requant_bias@fs.ff*2",
        "ConvLayer_SpaceToDepth_stride2@t*2.s4", "ConvLayer_SpaceToDepth_stride2@ff*2.s4",
        "ConvLayer_SpaceToDepth_stride2@fB*2.s4", "ConvLayer_SpaceToDepth_stride2@fH*2.s4", "SlicingWeights@t*3",
        "ConvLayer.bcast_replicate@t*2"}},
      {"ops/src/matmul_vector.cpp",
       {"MatMul_u8_x8@Fs.FB.Fb.Fs", "MatMul_u8_x8@fs.fB.fb.fs", "MatMul_u8_x8@fs.fB.Fb.fs", "MatMul_u8_x8@Fs.FB*2.Fs",
        "MatMul_u8_x8@fs.fB*2.fs", "MatMul_u8_x8@fs.fB.FB.fs", "MatMul_u8_x8@Fs.FB.fB.Fs", "MatMul_u8_x8@Fs.fB.Fb.Fs",
        "MatMul_u8_x8@Fs.fB.FB.Fs"}},
      {"ops/src/matmul_prep.cpp",
       {"MatMul_CWU_weight_repacking@fB*2", "MatMul_CWU_weight_repacking@FB*2", "MatMul_CWU_weight_repacking@fb*2",
        "MatMul_CWU_weight_repacking@Fb*2", "MatMul_CWU_gen_weight_paddings@fi.fB",
        "MatMul_CWU_gen_weight_paddings@fi.FB", "MatMul_CWU_gen_weight_paddings@fi.fb",
        "MatMul_CWU_gen_weight_paddings@fi.Fb", "MatMul_CWU_gen_gemmsumA_paddings@fi.fB",
        "MatMul_CWU_gen_gemmsumA_paddings@fi.FB", "MatMul_CWU_gen_gemmsumA_paddings@fi.fb",
        "MatMul_CWU_gen_gemmsumA_paddings@fi.Fb", "MatMul_CWU_compute_in_offset_vec@fs.fB.t",
        "MatMul_CWU_compute_in_offset_vec@Fs.FB.t", "MatMul_CWU_compute_in_offset_vec@fs.fb.t",
        "MatMul_CWU_compute_in_offset_vec@Fs.Fb.t", "MatMul_add_bias_to_weight_sum@fs*3",
        "MatMul_add_bias_to_weight_sum@Fs*3", "MatMul_add_bias_to_weight_sum@Fs.fs.Fs",
        "MatMul_CWU_gen_bias_paddings@fi.fs", "MatMul_CWU_gen_bias_paddings@fi.Fs", "MatMul_rescale@fB.fs",
        "MatMul_rescale@FB.Fs", "MatMul_rescale_per_channel@fB.fs.fi.ff", "MatMul_rescale_per_channel@FB.Fs.fi.ff",
        "MatMul_rescale@fh.fs", "MatMul_rescale@Fh.Fs", "MatMul_rescale@fH.fs", "MatMul_rescale@FH.Fs"}},
      {"ops/src/einsum.cpp", {"Einsum@fB.f5B.fB", "Einsum@fB*3", "Einsum@t*3"}},
      {"ops/src/conv3d.cpp",
       {"Conv3D.weightsF2D@f5B*2.fi", "Conv3D.weightsF2D@f5e*2.fi", "Conv3D.rearrange_weights@fB.f5B.t*3",
        "Conv3D.rearrange_weights@fe.f5e.t*3", "ZEP_Conv3d_w_scale_batch@t*9", "ZEP_Conv3d_w_scale@t*9"}},
      {"ops/src/transpose_conv3d.cpp",
       {"TransposeConv3D.weightsF2D@f5B*2.fi", "TransposeConv3D.weightsF2D@f5e*2.fi",
        "TransposeConv3D.rearrange_weights@fB.f5B.t*3", "TransposeConv3D.rearrange_weights@fe.f5e.t*3",
        "ZEP_Transpose_Conv3d_w_scale_batch@t*8", "ZEP_Transpose_Conv3d_w_scale@t*8"}},
      {"ops/src/transpose_conv2d.cpp", {"RotateHW180@t*2", "TransposeConv2D@t*6"}},
      {"ops/src/indice_conv.cpp", {"IndiceConv@t*3.fi*4"}},
      {"ops/src/dense.cpp", {"Dense@f5B.fB.fi*3"}},
      {"ops/src/matmul_float.cpp",
       {"Batch_MatMul@t*3", "Batch_MatMul@ff*3", "MatMul@t*3", "MatMul@ff*3", "MatMul_bias@t*4", "MatMul_bias@ff*4",
        "MatMul_bias@fe*4"}},
  };
  auto& reg = kora::op_deserializer_registry();
  for (FileTable const& f : files) {
    SCOPED_TRACE(f.file);
    // Vector equality catches a missing, extra or moved row. EXPECT lets the loop go on, so one
    // wrong file does not hide the others, and the trace names the file.
    EXPECT_EQ(table_of(f.file), f.sigs);
    // Being in a table and being registered are separate facts: the first check reads the linked
    // records, this one asks the registry that loading a blob depends on.
    for (std::string const& s : f.sigs) {
      // The one row without a factory is registered with nothing.
      EXPECT_EQ(reg.count(s), s == "scale_normalizing@ff*3" ? 0u : 1u) << s;
    }
  }
}

}  // namespace
