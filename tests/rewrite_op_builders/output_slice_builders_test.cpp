// The rewrite-time functions of the graph output file: a 5-D output slice
// made one rank lower over a Concat of its producer's inputs, and the
// data-less int32 constant.
#include "builder_graph.h"
#include "output_slice_rewrite.h"

namespace {

using obtest::BuilderGraph;
using rw_test::odef;
using rw_test::tag;

// Exercises two rewrite-time builders on small synthetic graphs. The first turns a rank-5 output
// slice into a rank-4 one by folding the two leading dimensions together in the full shape, the
// origin and the data, and builds a new Concat over the inputs of the old one. The second makes an
// int32 constant that takes only its rank from the node it refers to.
class OutputSliceRewrite : public BuilderGraph {};

// A node without output.
OutputDef no_output() {
  // Value-initialised, so apart from the dtype the fields are zero.
  OutputDef o{};
  o.dtype = DType::None;
  return o;
}

TEST_F(OutputSliceRewrite, LeadingDimsMergedThroughAConcatOfTheProducersInputs) {
  const OpRef x = plain("A", odef(DType::QUInt8, {2, 3, 4, 5, 8}, 3, 0.5f));
  const OpRef y = plain("B", odef(DType::QUInt8, {2, 3, 4, 5, 8}, 3, 0.5f));
  const OpRef data = plain("z::Concat", odef(DType::QUInt8, {2, 3, 4, 10, 8}, 3, 0.5f), {x, y});
  OpDef const& model = at(data);
  // F[1] is 6 while the data's dimension 1 is 3, which shows the factor used for the origin: 1 x 3
  // + 2 = 5, where 6 would give 8.
  const unsigned F[5] = {4, 6, 7, 10, 8}, O[5] = {1, 2, 3, 0, 9};
  const OpRef full = rp.gen_Shape_in_graph(model, 5, F);
  const OpRef origin = rp.gen_Shape_in_graph(model, 5, O);
  const unsigned K[4] = {1, 1, 1, 2};
  const OpRef index = rp.gen_Shape_in_graph(model, 4, K);
  const OpRef slice = plain("z::*OutputSlice", no_output(), {data, full, origin, index});

  const OpRef made = kdu_rewrite::output_slice_merge_leading_dims(rp, at(slice));
  OpDef const& s = at(made);
  EXPECT_NE(made, slice);
  EXPECT_EQ(s.name, tag("z::*OutputSlice"));
  EXPECT_FALSE(s.has_output());
  ASSERT_EQ(s.inputs.size(), 4u);
  // Full (4 x 6, 7, 10, 8); origin (1 x 3 + 2, 3, 0, 9) with d1 = 3, the
  // data's dimension 1.
  EXPECT_EQ(dims_of(s.inputs[1]), (std::vector<unsigned>{24, 7, 10, 8}));
  EXPECT_EQ(dims_of(s.inputs[2]), (std::vector<unsigned>{5, 3, 0, 9}));
  EXPECT_EQ(s.inputs[3], index);
  OpDef const& c = at(s.inputs[0]);
  EXPECT_EQ(c.name, tag("z::Concat"));
  EXPECT_EQ(c.inputs, (std::vector<OpRef>{x, y}));
  // The leading 2 x 3 become 6, while type, zero offset and step size are carried over.
  EXPECT_EQ(dims_of(c.id), (std::vector<unsigned>{6, 4, 10, 8}));
  EXPECT_EQ(c.output_def.dtype, DType::QUInt8);
  EXPECT_EQ(c.output_def.zero_offset, 3);
  EXPECT_EQ(c.output_def.stepsize, 0.5f);

  // A slice short of its index input.
  const OpRef short_slice = plain("z::*OutputSlice", no_output(), {data, full, origin});
  EXPECT_THROW(kdu_rewrite::output_slice_merge_leading_dims(rp, at(short_slice)), std::out_of_range);
}

TEST_F(OutputSliceRewrite, DataLessInt32ConstantOfTheReferencedRank) {
  const OpRef ref = plain("A", odef(DType::QUInt8, {2, 3, 4, 5, 8}, 3, 0.5f));
  const OpRef z = kdu_rewrite::output_slice_zero_int32_like(rp, ref);
  OutputDef const& o = at(z).output_def;
  EXPECT_EQ(o.rank, 5u);
  EXPECT_EQ(o.dtype, DType::Int32);
  // Checks all eight slots, as the rank of 5 comes with no sizes.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(o.dims[i], 0u) << i;
  EXPECT_EQ(o.zero_offset, 0);
  EXPECT_EQ(o.stepsize, 0.0f);
  EXPECT_EQ(at(z).const_data_len(), 0u);
}

}  // namespace
