// Malformed records per op family, one field changed from an op's plain
// recipe: each graph loads and its run ends in the status given here (under
// the sanitizer build also without a read or write outside a tensor, and
// without undefined arithmetic). A parameter tensor without elements reads
// as 0; work is bounded by what the tensors hold, not by a parameter value
// or the outer dims of an empty operand; blob offsets and scales of any size
// are computed without overflow.
#include "recipe_util.h"

#include "kernels/kernel_conventions.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <climits>
#include <functional>
#include <string>

namespace damaged {
namespace {

using blobc::OpRecipe;
using blobc::RecipeTensor;

OpRecipe plain(std::string const& key, unsigned outputs = 1) {
  return blobc::default_recipe(key, outputs, {1, 8, 8, 32});
}

void empty(RecipeTensor& t) { t.dims = {1, 1, 1, 0, 1, 1}; }
void empty_under_large_outer_dims(RecipeTensor& t) { t.dims = {0x20000000u, 1, 1, 0, 1, 1}; }
void empty_under_large_rows(RecipeTensor& t) { t.dims = {1, 0x20000000u, 1, 0, 1, 1}; }
void no_rows_under_large_batches(RecipeTensor& t) { t.dims = {0x20000000u, 0, 1, 1, 1, 1}; }
void empty_of_huge_depth(RecipeTensor& t) { t.dims = {1, 0, 1, 0x40000000u, 1, 1}; }
void empty_filter_of_many_rows(RecipeTensor& t) { t.dims = {1, 0x20000000u, 0, 1, 4, 1}; }
void offset_int_min(RecipeTensor& t) { t.offset = INT_MIN; }
void empty_row_of_2_to_the_28_channels(RecipeTensor& t) { t.dims = {1, 8, 0, 0x10000000u, 1, 1}; }
void empty_at_the_marker_address(RecipeTensor& t) {
  t.dims = {1, 1, 1, 0, 1, 1};
  t.storage = blobc::Storage::kMarker;
}
void empty_crouton(RecipeTensor& t) {
  t.code = "cH";
  t.dims = {1, 8, 8, 0, 1, 1};
}
void crouton_without_blocks(RecipeTensor& t) {
  t.code = "ct";
  t.dims = {0, 0, 0, 0, 1, 1};
}
void no_depth(RecipeTensor& t) { t.dims = {1, 8, 8, 0, 1, 1}; }
void rank5_half(RecipeTensor& t) {
  t.code = "f5e";
  t.dims = {1, 8, 8, 32, 1, 1};
}
void scale_huge(RecipeTensor& t) { t.scale = 1.5e29f; }
void shape_only_of_huge_dims(RecipeTensor& t) {
  t.code = "s4";
  t.dims = {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 1, 1};
}
void rank5_zero_flag(RecipeTensor& t) {
  t.code = "f5f";
  t.dims = {1, 1, 1, 1, 1, 1};
  t.contents.clear();
}

struct Case {
  char const* key;
  unsigned tensor;
  std::function<void(RecipeTensor&)> change;
  GraphStatus status;
  std::function<void(OpRecipe&)> setup = nullptr;  // the plain recipe made valid first, where needed
};

// A row length of 2^31 - 1 int32 elements (rows of about 2^33 bytes).
void row_length_int32_max(RecipeTensor& t) {
  t.code = "fi";
  t.dims = {1, 1, 1, 1, 1, 1};
  t.contents = words({INT32_MAX});
}

// IndiceConv with its features, filters and pair table in the output's
// storage (zeros at the start: every pair maps point 0 to point 0), pair
// counts 0, 1, 2, 3 and 8 output points; zeroing the output writes its
// zero point over the pairs.
void indice_pairs_in_the_output(OpRecipe& r) {
  for (unsigned i = 1; i <= 3; ++i) r.tensors[i].storage = blobc::Storage::kPrevious;
  r.tensors[3].dims = {1, 2, 8, 4, 1, 1};
  r.tensors[5].contents = words({8});
}
void offset_100(RecipeTensor& t) { t.offset = 100; }

// GatherNd of two tuples with its input and index tensor in the storage of
// a [2, 8, 8, 32] output (zeros at the start: both tuples index 0); the
// first tuple's block, requantised to the output's zero point, overwrites
// the index codes.
void gather_indices_in_the_output(OpRecipe& r) {
  r.tensors[0].dims = {2, 8, 8, 32, 1, 1};
  for (unsigned i = 1; i <= 2; ++i) r.tensors[i].storage = blobc::Storage::kPrevious;
  r.tensors[2].dims = {1, 1, 2, 1, 1, 1};
}

void in_the_outputs_storage(RecipeTensor& t) { t.storage = blobc::Storage::kFirst; }

// GatherNd's row copier, two tuples of one index each into rows of 1024
// codes: the first row copied (the input's codes) overwrites the second
// tuple's index in the output's storage.
void gather_rows_over_the_indices(OpRecipe& r) {
  r.tensors[1].dims = {2, 4, 8, 32, 1, 1};
  r.tensors[2].dims = {1, 1, 2, 1, 1, 1};
}

// Dense: two points of 32 channels filling a [1, 1, 1, 1] extent, their
// coordinates in the grid's storage (zeros at the start: both points at the
// origin, and the grid's zero point is 0). The first point's codes overwrite
// the second point's coordinates with (0x1100000, 0, 0, 0): far past the grid.
void dense_points(OpRecipe& r) {
  r.tensors[0].offset = 0;
  r.tensors[1].dims = {1, 1, 2, 32, 1, 1};
  r.tensors[1].offset = 0;
  r.tensors[1].contents = std::vector<uint8_t>(32, 0);
  r.tensors[1].contents[18] = 0x10;
  r.tensors[1].contents[19] = 0x01;
  r.tensors[2].dims = {1, 1, 2, 4, 1, 1};
  r.tensors[3] = int32_tensor({1, 1, 1, 3}, {1, 1, 1});
  r.tensors[4] = int32_tensor({1, 1, 1, 1}, {1});
}
// Dense: one point without channels into an empty grid whose fill extent
// is 2^31 positions.
void dense_no_channels(OpRecipe& r) {
  r.tensors[0].dims = {512, 2048, 2048, 1, 0, 1};
  r.tensors[1].dims = {1, 1, 1, 0, 1, 1};
  r.tensors[2] = int32_tensor({1, 1, 1, 4}, {0, 0, 0, 0});
  r.tensors[3] = int32_tensor({1, 1, 1, 3}, {2048, 2048, 1});
}

// MaskingMul's vector form: depth 4, mask channel 3, multiplier 1/16.
void masking_vector_form(OpRecipe& r) {
  for (unsigned i = 0; i < 2; ++i) r.tensors[i].dims = {1, 2, 2, 4, 1, 1};
  r.tensors[2].dims = {1, 1, 1, 3, 1, 1};
}

// Pad amounts [1, 1, 4, 2] of zeros.
void zero_pads(OpRecipe& r) {
  r.tensors[2].dims = {1, 1, 4, 2, 1, 1};
  r.tensors[2].contents = {0};
}

// The output (tensor 0) also empty under outer dims of 2^29.
void output_empty_under_large_outer_dims(OpRecipe& r) { empty_under_large_outer_dims(r.tensors[0]); }

// Mirror-pad counts [1, 1, 4, 2] of zeros: a valid count tensor.
void zero_mirror_pads(OpRecipe& r) {
  r.tensors[2].dims = {1, 1, 4, 2, 1, 1};
  r.tensors[2].contents = words({0});
}

TEST(DamagedBlobFamilies, OneChangedFieldEndsInItsStatus) {
  const Case cases[] = {
      // pooling: a channel-wise maximum into an output without depth blocks
      {"Maxpool_ub_Channel@cB*2", 0, empty, -1},
      {"Maxpool_ub_Channel.tcm@CB*2", 0, empty, -1},
      // resize: an align-corners tensor without elements reads as false
      {"ResizeNearestNeighbor@t*4", 2, empty_under_large_outer_dims, 0},
      {"ResizeBilinear@t*4", 2, empty, 0},
      {"ResizeBilinear@t*4", 3, rank5_zero_flag, 0},
      // pad: a fill tensor or a pad-value tensor without elements is 0
      {"FillCrouton_w@ci.t", 1, empty_at_the_marker_address, 0},
      {"SlicePad_shape_inplace@CB*2.s4*3.CB", 5, empty, 0},
      {"MirrorPad.opt@cH*2.fi.t", 3, empty_crouton, 0, zero_mirror_pads},
      {"MirrorPad.ref@fB*2.fi.t", 1, offset_int_min, 0, zero_mirror_pads},
      {"SlicePad_shape_inplace@FB*2.s4*3.CB", 5, empty, 0},
      {"SlicePad_shape_inplace@fi*2.s4*3.Ci", 5, empty, 0},
      // elementwise: an empty operand under outer dims of 2^29
      {"And@fB*3", 1, empty_under_large_outer_dims, 0},
      {"And@FB*3", 1, empty_under_large_outer_dims, 0},
      // gather: an index tensor without elements under 2^29 tuples
      {"GatherNd@t*2.fi*2", 2, empty_under_large_outer_dims, 0},
      {"GatherNd@t*2.Fi.fi", 2, empty_under_large_outer_dims, 0},
      // layout: a crouton flattened from an input offset of INT_MIN
      {"Flatten@fH.cH", 1, offset_int_min, 0},
      // reshape: croutons of no depth
      {"Reshape.hw@CB*2", 1, no_depth, 0, [](OpRecipe& r) { no_depth(r.tensors[0]); }},
      // reference element loops: an empty input and output under outer dims of 2^29
      {"Log_16@t*2", 1, empty_under_large_outer_dims, 0, [](OpRecipe& r) { empty_under_large_outer_dims(r.tensors[0]); }},
      // reference 16-bit log over rank-5 tensors
      {"Log_16@t*2", 0, rank5_half, 0},
      // 16-bit activations: an output scale whose rounding shift saturates
      {"Log_16@FH*2", 0, scale_huge, 0},
      // convolution weights: a block count of 2^31 from the parameter's offset
      {"TransposeConv3D.rearrange_weights@fe.f5e.t*3", 4, offset_int_min, 0},
      {"Conv3D.rearrange_weights@fe.f5e.t*3", 4, offset_int_min, 0},
      // a batched 3-D transposed convolution whose every operand is its rank-5 output
      {"ZEP_Transpose_Conv3d_w_scale_batch@t*8", 0, [](RecipeTensor& t) { t.code = "F5f", t.dims = {55809, 0, 0, 0, 0, 0}; }, 0,
       [](OpRecipe& r) {
         for (size_t i = 1; i < r.tensors.size(); ++i) r.tensors[i].ref = 0;
       }},
      // convolution weights: an empty filter of 2^29 kernel rows
      {"Conv3D.rearrange_weights@fe.f5e.t*3", 1, empty_filter_of_many_rows, 0},
      {"TransposeConv3D.rearrange_weights@fe.f5e.t*3", 1, empty_filter_of_many_rows, 0},
      // convolution scales: a filter zero point of INT_MIN
      {"ConvLayer.opt.conv_scale_from_weights@ff.FH", 1, offset_int_min, 0},
      {"ConvLayer.opt.conv_scale_from_weights@ff.fB", 1, offset_int_min, 0},
      // quantisation: a 16-bit output offset and an 8-bit input offset of INT_MIN
      {"Quantize@fh.Ff", 0, offset_int_min, 0},
      {"Quantize@fB*2", 1, offset_int_min, 0},
      {"Quantize@ff.fh", 1, [](RecipeTensor& t) { t.offset = INT_MAX; }, 0},
      // softmax reference: an input zero point of INT_MIN
      {"Softmax@fB*2.t", 1, offset_int_min, 0},
      // softmax reference over an empty input of depth 2^30
      {"Softmax@ff*2.t", 1, empty_of_huge_depth, 0, [](OpRecipe& r) { empty_of_huge_depth(r.tensors[0]); }},
      {"MaxPool_valid@cB*2.s4*2", 1, offset_int_min, 0},
      {"SlicingWeights@t*3", 0, empty_under_large_outer_dims, 0},
      {"ConvLayer.bcast_replicate@t*2", 0, empty_under_large_outer_dims, 0},
      {"Softmax@t*3", 1, empty_row_of_2_to_the_28_channels, 0,
       [](OpRecipe& r) { empty_row_of_2_to_the_28_channels(r.tensors[0]); }},
      // nonzero coordinates of a shape-only input of 2^31 in every dim, and of
      // an empty input under 2^29 batches
      {"NonZero.ref@t*2", 1, shape_only_of_huge_dims, 0},
      {"NonZero.ref@t*2", 1, empty_under_large_outer_dims, 0},
      {"MaskingMul@fB*2.s4", 1, offset_int_min, 0, masking_vector_form},
      {"Pad@cB*2.t", 1, offset_int_min, 0, zero_pads},
      {"SlicePad_shape@cB*2.s4*3.t", 1, offset_int_min, 0},
      {"SlicePad_shape@cs*2.s4*3.t", 1, offset_int_min, 0},
      // slice-pad into an empty output under outer dims of 2^29
      {"SlicePad_shape@t*2.s4*3.t", 4, empty_under_large_outer_dims, 0,
       [](OpRecipe& r) { empty_under_large_outer_dims(r.tensors[0]); }},
      {"MaskingMul@FB*2.s4", 1, [](RecipeTensor& t) { t.offset = -(1 << 30); }, 0, masking_vector_form},
      // inverse scatter: a kept-rows count of 2^31 - 1 times a row length of 2^33 bytes
      {"ScatterInverse@fi*4.t", 4, row_length_int32_max, 255,
       [](OpRecipe& r) { r.tensors[2] = int32_tensor({1, 1, 1, 2}, {-256, INT32_MAX}); }},
      // parameters sharing the output's storage: the checked values are the ones used
      {"IndiceConv@t*3.fi*4", 0, offset_100, 0, indice_pairs_in_the_output},
      {"GatherNd@t*2.fi*2", 0, offset_100, 0, gather_indices_in_the_output},
      {"GatherNd@fB*2.fi*2", 2, in_the_outputs_storage, 0, gather_rows_over_the_indices},
      {"Dense@f5B.fB.fi*3", 2, in_the_outputs_storage, 0, dense_points},
      {"Dense@f5B.fB.fi*3", 4, [](RecipeTensor& t) { t = int32_tensor({1, 1, 1, 1}, {512}); }, 0, dense_no_channels},
      // reference pooling, zero padding and replication into empty outputs under outer dims of 2^29
      {"AvgPool_same@t*2.s4*2", 0, empty_under_large_rows, 0},
      {"Padzap@t*3", 1, empty_under_large_outer_dims, 0,
       [](OpRecipe& r) { empty_under_large_outer_dims(r.tensors[0]); }},
      // element walks over an empty input and output under outer dims of 2^29
      {"Quantize@fB*2", 1, empty_under_large_outer_dims, 0, output_empty_under_large_outer_dims},
      {"Dequantize@ff.t", 1, empty_under_large_outer_dims, 0, output_empty_under_large_outer_dims},
      {"Decimate@t*2.s4", 1, empty_under_large_outer_dims, 0, output_empty_under_large_outer_dims},
      {"RotateHW180@t*2", 1, empty_under_large_outer_dims, 0, output_empty_under_large_outer_dims},
      // resize into an empty output under 2^29 batches or rows (align corners and half pixels off)
      {"ResizeBilinear@t*4", 1, empty_under_large_outer_dims, 0,
       [](OpRecipe& r) { output_empty_under_large_outer_dims(r), empty(r.tensors[2]), empty(r.tensors[3]); }},
      {"ResizeNearestNeighbor@t*4", 0, empty_under_large_rows, 0,
       [](OpRecipe& r) { empty_under_large_rows(r.tensors[1]), empty(r.tensors[2]), empty(r.tensors[3]); }},
      {"MaxPool_valid@t*2.s4*2", 0, empty_under_large_rows, 0},
      {"ConvLayer_SpaceToDepth_stride2@ff*2.s4", 1, empty_under_large_outer_dims, 0,
       output_empty_under_large_outer_dims},
      {"AvgPool3d_valid@t*2.s4*2.t", 0, empty_under_large_outer_dims, 0},
      {"StridedSlice@t*2.fi*3", 0, empty_under_large_outer_dims, 0},
      // a dilated convolution into an empty output with a dilation tensor without elements
      {"ConvLayer_valid.dilated@ff*3.t*4", 6, empty, 0, output_empty_under_large_outer_dims},
      // matrix products without output columns under 2^29 rows of a
      {"MatMul@ff*3", 1, empty_under_large_outer_dims, 0,
       [](OpRecipe& r) { empty(r.tensors[0]), empty(r.tensors[2]); }},
      {"MatMul_bias@ff*4", 1, empty_under_large_outer_dims, 0,
       [](OpRecipe& r) { empty(r.tensors[0]), empty(r.tensors[2]), empty(r.tensors[3]); }},
      {"Batch_MatMul@ff*3", 1, empty_under_large_outer_dims, 0, [](OpRecipe& r) { empty(r.tensors[2]); }},
      // a matrix product of no rows of a under 2^29 batches
      {"MatMul@t*3", 1, no_rows_under_large_batches, 0,
       [](OpRecipe& r) { no_rows_under_large_batches(r.tensors[0]), no_rows_under_large_batches(r.tensors[2]); }},
  };
  for (Case const& c : cases) {
    OpRecipe r = plain(c.key);
    ASSERT_FALSE(r.key.empty()) << c.key;
    ASSERT_LT(c.tensor, r.tensors.size()) << c.key;
    if (c.setup) c.setup(r);
    c.change(r.tensors[c.tensor]);
    auto g = load(r);
    ASSERT_EQ(g->state(), Graph::kPrepared) << c.key;
    EXPECT_EQ(g->execute(), c.status) << c.key;
  }
}

// Load checks that look for element storage in a chunked tensor without a
// single block (an empty crouton output beside empty inputs) find none,
// without reading its block table: the op does not fit its tensors.
TEST(DamagedBlobFamilies, ACroutonWithoutBlocksHasNoElementToAddress) {
  for (char const* key : {"Einsum@t*3"}) {
    OpRecipe r = plain(key);
    ASSERT_FALSE(r.key.empty()) << key;
    for (RecipeTensor& t : r.tensors) t.dims = {0, 0, 0, 0, 1, 1};
    crouton_without_blocks(r.tensors[0]);
    auto g = load(r);
    EXPECT_EQ(g->state(), Graph::kError) << key;
  }
}

// Split's start offsets shared with its first output: the copy into output
// 0 rewrites them (with the input's codes), and the later copies still take
// the offsets that were checked, never the rewritten ones.
TEST(DamagedBlobFamilies, SplitStartsSharedWithAnOutputAreReadOnce) {
  OpRecipe r = plain("Split@t.t*.t*3", 3);
  ASSERT_EQ(r.tensors.size(), 4u);
  r.tensors[3].contents = std::vector<uint8_t>(32, 0x77);
  // The axis and start inputs: references to output 0.
  for (int i = 0; i < 5; ++i) {
    RecipeTensor t;
    t.code = "ff";
    t.dims = {0, 0, 0, 0, 0, 0};
    t.ref = 0;
    r.tensors.push_back(t);
  }
  auto g = load(r);
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->execute(), 0);
}

// A requantisation word made from scales of any size (an infinite input
// scale) can carry shifts far past the 64-bit width: the steps still give
// the saturated codes. M = 0.5; a value 10 above the zero point pre-shifted
// by 200 saturates the 16-bit lane (32767), the Q15 step halves it (16383),
// and a final shift of 0 saturates to 255, of 40 leaves 0; a value below the
// zero point saturates low and gives 0.
TEST(DamagedBlobFamilies, RequantisationShiftsBeyondTheWordWidthSaturate) {
  using kdu::kernels::make_requant_word_fields;
  using kdu::kernels::requantize_value;
  EXPECT_EQ(requantize_value(10, 1, 0u, make_requant_word_fields(0x4000, 0, 200), false), 255u);
  EXPECT_EQ(requantize_value(10, 1, 0u, make_requant_word_fields(0x4000, 40, 200), false), 0u);
  EXPECT_EQ(requantize_value(0, 1, 5u, make_requant_word_fields(0x4000, 0, 200), false), 0u);
  EXPECT_EQ(requantize_value(5, 1, 5u | (7u << 16), make_requant_word_fields(0x4000, 255, 255), true), 0u);
}

}  // namespace
}  // namespace damaged

#endif  // KDU_FULL_GRAPH_OBJECT
