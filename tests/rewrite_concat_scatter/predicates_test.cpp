// Rule predicates shared by several op families, and the concat op file's
// rewrite helpers, on synthetic node graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "../ops_layout/layout_harness.h"
#include "concat_rewrite.h"
#include "cs_util.h"
#include "rewrite/rule_predicates.h"
#include "tensor/tdefs_flat.h"

namespace {

using namespace cstest;
namespace cr = kora::concat_rewrite;

// Each name is tried on a node with an input, and the expected flag is true when the name is not
// on the list. The rows fix how exact the match is: a longer name, a shorter one and one without
// its prefix miss, while a single "#" after the package is accepted. A second package level is not
// stripped, so "z::a::ZEP_Cast" misses too.
TEST(RulePredicates, NameFilter) {
  Nodes n;
  const OutputDef o = odef(DType::QUInt8, {1, 1, 1, 4});
  struct Case {
    char const* name;
    bool not_listed;
  };
  for (Case const& k : {Case{"z::ZEP_Cast", false}, Case{"q::ZEP_TopK", false}, Case{"ZEP_ReduceMin", false},
                        Case{"z::ZEP_Casts", true}, Case{"z::Cast", true}, Case{"z::ZEP_Cas", true},
                        Case{"z::a::ZEP_Cast", true}, Case{"z::#ZEP_Cast", false}, Case{"z::Add", true}}) {
    OpDef const& d = n.op(k.name, {}, o);
    // The input matters: a node with no inputs gives false whatever its name, as the "Add" source
    // further down shows, and would hide the result of the name match.
    OpDef const& withinput = n.op(k.name, {d.id}, o);  // no source flag
    EXPECT_EQ(kora::opdef_name_not_listed(withinput), k.not_listed) << k.name;
  }
  // a name without a package is compared whole
  for (auto [name, want] : {std::pair<char const*, bool>{"ZEP_Split", false}, {"ZEP_Splits", true}}) {
    OpDef const& in = n.op("In", {}, o);
    const OpRef ins[] = {in.id};
    // Made directly on defs because op() would put the package "z" in front of a name that has no
    // "::".
    OpDef* d = n.defs.make_op_node(tag(name), n.next++, ins, 1, &o);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kora::opdef_name_not_listed(*d), want) << name;
  }
  OpDef const& src = n.op("Add", {}, o);  // no inputs: a source
  EXPECT_FALSE(kora::opdef_name_not_listed(src));
  OpDef const& c = n.constant<float>(DType::Float32, {1, 1, 1, 1}, {1.0f});
  EXPECT_FALSE(kora::opdef_name_not_listed(c));
}

TEST(RulePredicates, EncodingComparisons) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    DType t;
    int32_t zn, zi;
    float sn, si;
    bool differs, beyond;
  };
  // The first flag is an exact comparison, the second allows a small step ratio that depends on
  // the type. For 8 bits, 0.1004 / 0.1 = 1.004 is still within it and 1.006 is not; for 16 bits,
  // 1.00003 is within and 1.0001 is not. A zero offset that is off by one fails both, and so does
  // a NaN step. Float32 passes both although its two fields differ.
  const Case cases[] = {
      {DType::QUInt8, 3, 3, 0.1f, 0.1f, false, false},
      {DType::QUInt8, 3, 3, 0.1f, 0.1004f, true, false},  // ratio 1.004
      {DType::QUInt8, 3, 3, 0.1f, 0.1006f, true, true},
      {DType::QUInt8, 3, 4, 0.1f, 0.1f, true, true},
      {DType::QUInt16, 0, 0, 1.0f, 1.0001f, true, true},  // above 1.00005
      {DType::QUInt16, 0, 0, 1.0f, 1.00003f, true, false},
      {DType::QUInt8, 0, 0, 1.0f, nan, true, true},
      {DType::Float32, 0, 1, 1.0f, 2.0f, false, false},
  };
  for (Case const& k : cases) {
    Nodes n;
    OpDef const& src = n.op("In", {}, odef(k.t, {1, 1, 1, 4}));
    // x reads src so that it is not a source itself; the name filter answers for a source as it
    // does for a listed name. The comparison is between x and the node that reads it.
    OpDef const& x = n.op("Relu", {src.id}, odef(k.t, {1, 1, 1, 4}, k.zi, k.si));
    OpDef const& node = n.op("Add", {x.id}, odef(k.t, {1, 1, 1, 4}, k.zn, k.sn));
    EXPECT_EQ(kora::input_encoding_differs(n.rp, node.id), k.differs) << k.si;
    EXPECT_EQ(kora::input_encoding_differs_beyond_tolerance(n.rp, node.id), k.beyond) << k.si;
    // the same comparison against given values
    EXPECT_EQ(kora::encoding_differs_from(n.rp, node.id, k.si, k.zi), k.t == DType::Float32 || k.beyond) << k.si;
  }
  // a listed or differently typed input is no reason
  Nodes n;
  OpDef const& src = n.op("In", {}, odef(DType::QUInt8, {1, 1, 1, 4}));
  OpDef const& cast = n.op("ZEP_Cast", {src.id}, odef(DType::QUInt8, {1, 1, 1, 4}, 0, 0.5f));
  OpDef const& wide = n.op("Relu", {src.id}, odef(DType::QUInt16, {1, 1, 1, 4}, 0, 0.5f));
  EXPECT_FALSE(kora::input_encoding_differs(n.rp, n.op("Add", {cast.id}, odef(DType::QUInt8, {1, 1, 1, 4})).id));
  EXPECT_FALSE(kora::input_encoding_differs(n.rp, n.op("Add", {wide.id}, odef(DType::QUInt8, {1, 1, 1, 4})).id));
}

TEST(RulePredicates, ConstantsConsumersAndCoordinates) {
  Nodes n;
  OpDef const& low = n.constant<float>(DType::Float32, {1, 1, 2, 2}, {0.9f, 0.9f, 0.9f, 0.9f});
  // Read as two rows of before and after: (2.0, 3.7) for dim 1 and (-1.0, 5.0) for dim 2. Values
  // are truncated, so 3.7 becomes 3, and dims 0 and 3 get 0 in the coordinates below.
  OpDef const& pad = n.constant<float>(DType::Float32, {1, 1, 2, 2}, {2.0f, 3.7f, -1.0f, 5.0f});
  OpDef const& in = n.op("In", {}, odef(DType::Float32, {1, 7, 9, 3}));
  EXPECT_FALSE(kora::pad_constant_has_positive(n.rp, low.id));  // 0.9 truncates to 0
  EXPECT_TRUE(kora::pad_constant_has_positive(n.rp, pad.id));
  // A node without constant data gives false instead of failing.
  EXPECT_FALSE(kora::pad_constant_has_positive(n.rp, in.id));
  // The negative before value is kept and shows up as the wrapped uint32_t(-1); it is not clamped
  // to 0.
  const kora::QuickShape b = kora::pad_before_coords(n.rp, pad.id);
  EXPECT_EQ(b.rank, 4u);
  EXPECT_EQ(std::vector<uint32_t>(b.dims, b.dims + 4), (std::vector<uint32_t>{0, 2, uint32_t(-1), 0}));
  const kora::QuickShape a = kora::pad_after_coords(n.rp, pad.id, in.id);
  EXPECT_EQ(std::vector<uint32_t>(a.dims, a.dims + 4), (std::vector<uint32_t>{0, 3, 5, 0}));
  // This is the first node that reads in. The pad helper above took its id as an argument, which
  // adds no consumer. The second Relu then changes the answer, so the count has to follow the
  // graph as it stands at the call.
  n.op("Relu", {in.id}, odef(DType::Float32, {1, 7, 9, 3}));
  EXPECT_TRUE(kora::has_single_consumer(n.rp, in.id));
  n.op("Relu", {in.id}, odef(DType::Float32, {1, 7, 9, 3}));
  EXPECT_FALSE(kora::has_single_consumer(n.rp, in.id));
  EXPECT_TRUE(kora::consumer_count_is(n.rp, in.id, 2));
  const OpRef s = kora::shape_as_int32_constant(n.rp, in.id);
  EXPECT_EQ(n.words(s), (std::vector<int32_t>{1, 7, 9, 3}));
  EXPECT_EQ(n.dims(s), (std::vector<unsigned>{1, 1, 1, 4}));
}

TEST(RulePredicates, RequantizeFirstInputMovesTheEncodingIntoTheProducer) {
  Nodes n;
  // The inputs, the producer and the subject carry four different encodings, so the 7 and 0.125
  // found on the new producer can come from the subject s and nowhere else.
  OpDef const& a = n.op("In", {}, odef(DType::QUInt8, {1, 2, 2, 4}, 1, 0.5f));
  OpDef const& b = n.op("In", {}, odef(DType::QUInt8, {1, 2, 2, 4}, 2, 0.25f));
  OpDef const& p = n.op("Add", {a.id, b.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 9, 1.0f));
  OpDef const& x1 = n.op("In", {}, odef(DType::QUInt8, {1, 1, 1, 1}));
  OpDef const& s = n.op("Relu", {p.id, x1.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 7, 0.125f));
  const OpRef r = kora::requantize_first_input(n.rp, s);
  EXPECT_EQ(n.at(r).name, tag("z::Relu"));
  EXPECT_EQ(n.at(r).output_def.zero_offset, 7);
  // The subject is made again with its second input untouched; its first input now names a new
  // Add, which reads the same a and b as the old producer p did.
  ASSERT_EQ(n.ins(r).size(), 2u);
  EXPECT_EQ(n.ins(r)[1], x1.id);
  OpDef const& q = n.at(n.ins(r)[0]);
  EXPECT_EQ(q.name, tag("z::Add"));
  EXPECT_EQ(n.ins(q.id), (std::vector<unsigned long long>{a.id, b.id}));
  EXPECT_EQ(q.output_def.zero_offset, 7);
  EXPECT_EQ(q.output_def.stepsize, 0.125f);
  // The comparison is on the low 32 bits, because the new producer and the subject are separate
  // nodes and their full ids need not match.
  EXPECT_EQ(uint32_t(q.id), uint32_t(s.id));  // the subject's identity
}

// ---- the concat op file's helpers ----

struct ConcatNodes : Nodes {
  // The base part is ready before this member is built, so the axis takes the first id of the
  // graph. Its value 3 names the depth dim, the one that concat() adds up.
  OpDef const& axis = constant<float>(DType::Float32, {1, 1, 1, 1}, {3.0f});
  OpDef const& in(unsigned depth, int32_t zero = 0, float step = 1.0f, DType t = DType::QUInt8) {
    return op("In", {}, odef(t, {1, 2, 2, depth}, zero, step));
  }
  OpDef const& concat(std::vector<OpRef> data, int32_t zero = 0, float step = 1.0f) {
    unsigned depth = 0;
    for (OpRef r : data) depth += at(r).output_def.dims[3];
    // The axis goes in front after the depths are summed; put in earlier, its own depth of 1 would
    // be counted as data. The list was passed by value, so the caller's copy stays as it was.
    data.insert(data.begin(), axis.id);
    return op("Concat", data, odef(DType::QUInt8, {1, 2, 2, depth}, zero, step));
  }
};

TEST(ConcatRewriteHelpers, ReorderAndRequantizeBuilders) {
  ConcatNodes n;
  OpDef const& a = n.in(4);
  OpDef const& b = n.in(4);
  OpDef const& c = n.in(4);
  OpDef const& k = n.concat({a.id, b.id, c.id});
  // The last input moves to the front and the others keep their order: (axis, a, b, c) becomes (c,
  // axis, a, b).
  const OpRef t = cr::concat_tmp_from_axis_last(n.rp, k);
  EXPECT_EQ(n.at(t).name, tag("z::Concat.tmp"));
  EXPECT_EQ(n.ins(t), (std::vector<unsigned long long>{c.id, n.axis.id, a.id, b.id}));

  // same encoding: kept; a producer not listed: made again; a listed one,
  // or a zero offset of 0 moved elsewhere: a Requantize in front
  OpDef const& same = n.op("Relu", {a.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 5, 0.5f));
  OpDef const& other = n.op("Relu", {b.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 3, 0.25f));
  OpDef const& listed = n.op("ZEP_Cast", {c.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 3, 0.25f));
  OpDef const& zero = n.op("Relu", {c.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 0, 0.25f));
  OpDef const& q = n.concat({same.id, other.id, listed.id, zero.id}, 5, 0.5f);
  const OpRef r = cr::concat_requantize_inputs(n.rp, q);
  EXPECT_EQ(n.at(r).name, tag("z::Concat"));
  auto ins = n.ins(r);
  // The axis and four data inputs, in their old order. Order has to survive, since it decides
  // where each input's depth range lands in the output.
  ASSERT_EQ(ins.size(), 5u);
  EXPECT_EQ(ins[0], n.axis.id);
  EXPECT_EQ(ins[1], same.id);
  EXPECT_EQ(n.at(ins[2]).name, tag("z::Relu"));
  // The remade Relu reads b directly, so the old one with offset 3 is bypassed and not requantized
  // a second time.
  EXPECT_EQ(n.ins(ins[2]), std::vector<unsigned long long>{b.id});
  EXPECT_EQ(n.at(ins[3]).name, tag("z::Requantize"));
  EXPECT_EQ(n.ins(ins[3]), std::vector<unsigned long long>{listed.id});
  EXPECT_EQ(n.at(ins[4]).name, tag("z::Requantize"));
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(n.at(ins[i]).output_def.zero_offset, 5);
    EXPECT_EQ(n.at(ins[i]).output_def.stepsize, 0.5f);
  }
  // This Concat lacks even the axis input, and the helper reports that by throwing instead of
  // building a node.
  OpDef const& empty = n.op("Concat", {}, odef(DType::QUInt8, {1, 2, 2, 4}));
  EXPECT_THROW(cr::concat_requantize_inputs(n.rp, empty), std::out_of_range);
}

TEST(ConcatRewriteHelpers, DepthAndProducerTests) {
  ConcatNodes n;
  // A depth of 20 counts as unaligned and 64 as aligned, but the last input is exempt: (64, 20) is
  // accepted, (20, 64) is not, and a single input is itself the last.
  EXPECT_FALSE(cr::concat_depth_unaligned_before_last(n.rp, n.concat({n.in(64).id, n.in(20).id}).id));
  EXPECT_TRUE(cr::concat_depth_unaligned_before_last(n.rp, n.concat({n.in(20).id, n.in(64).id}).id));
  EXPECT_FALSE(cr::concat_depth_unaligned_before_last(n.rp, n.concat({n.in(20).id}).id));
  OpDef const& gin = n.op("*Input", {}, odef(DType::QUInt8, {1, 2, 2, 4}));
  // Neither node has inputs, so having none is not what marks a graph input; the name "*Input"
  // does.
  EXPECT_FALSE(cr::concat_input_not_graph_input(n.rp, gin.id));
  EXPECT_TRUE(cr::concat_input_not_graph_input(n.rp, n.in(4).id));

  OpDef const& t1 = n.in(4);
  OpDef const& flat = n.op("flat_from_vtcm", {t1.id}, odef(DType::QUInt8, {1, 2, 2, 4}));
  OpDef const& t2 = n.in(4);
  OpDef const& conv = n.op("ConvLayer.opt.activations_from_vtcm", {t2.id}, odef(DType::QUInt8, {1, 2, 2, 4}));
  OpDef const& t3 = n.in(8);
  OpDef const& conv8 = n.op("ConvLayer.opt.activations_from_vtcm", {t3.id}, odef(DType::QUInt8, {1, 2, 2, 8}));
  // The slice takes 4 of the 8 channels of conv8. It stands for the case where the conversion out
  // of vtcm is one node further back, behind an AlignedSlice.
  OpDef const& slice = n.op("AlignedSlice", {conv8.id}, odef(DType::QUInt8, {1, 2, 2, 4}));
  OpDef const& plain = n.in(4);
  // True needs two things: each data input comes out of vtcm, and both kinds are present, a
  // flat_from_vtcm and a convolution conversion, taken directly or through a slice. The three
  // calls after this one each break one of these conditions.
  EXPECT_TRUE(cr::concat_inputs_from_vtcm(n.rp, n.concat({flat.id, conv.id, slice.id}).id));
  EXPECT_FALSE(cr::concat_inputs_from_vtcm(n.rp, n.concat({flat.id, flat.id}).id));  // no second kind
  EXPECT_FALSE(cr::concat_inputs_from_vtcm(n.rp, n.concat({conv.id, slice.id}).id));  // no first kind
  EXPECT_FALSE(cr::concat_inputs_from_vtcm(n.rp, n.concat({flat.id, conv.id, plain.id}).id));
  EXPECT_TRUE(cr::concat_has_flat_from_vtcm_input(n.rp, n.concat({plain.id, flat.id}).id));
  EXPECT_FALSE(cr::concat_has_flat_from_vtcm_input(n.rp, n.concat({plain.id, conv.id}).id));

  // The move out of vtcm goes from the inputs to the output: the new Concat reads what the
  // conversions used to read, and one flat_from_vtcm follows it. The flat input is simply replaced
  // by its source t1, while the convolution's source t2 first needs a ForceFormat_Flat.
  OpDef const& k = n.concat({flat.id, conv.id, slice.id});
  const OpRef v = cr::concat_into_vtcm(n.rp, k);
  EXPECT_EQ(n.at(v).name, tag("z::flat_from_vtcm"));
  const OpRef inner = n.ins(v)[0];
  EXPECT_EQ(n.at(inner).name, tag("z::Concat"));
  auto ins = n.ins(inner);
  ASSERT_EQ(ins.size(), 4u);
  EXPECT_EQ(ins[1], t1.id);
  EXPECT_EQ(n.at(ins[2]).name, tag("z::ForceFormat_Flat"));
  EXPECT_EQ(n.ins(ins[2]), std::vector<unsigned long long>{t2.id});
  // For the slice, the search goes back through both the AlignedSlice and the conversion behind
  // it, and ends at t3.
  EXPECT_EQ(n.ins(ins[3]), std::vector<unsigned long long>{t3.id});
  EXPECT_EQ(n.dims(ins[3]), (std::vector<unsigned>{1, 2, 2, 8}));  // the conversion's own output

  OpDef const& f32 = n.in(4, 0, 1.0f, DType::Float32);
  OpDef const& cast = n.op("Cast_fp32_to_fp16_plain", {f32.id}, odef(DType::Float16, {1, 2, 2, 4}));
  OpDef const& h = n.in(4, 0, 1.0f, DType::Float16);
  OpDef const& kc = n.concat({h.id, cast.id});
  EXPECT_TRUE(cr::concat_has_fp16_cast_input(n.rp, kc.id));
  EXPECT_FALSE(cr::concat_has_fp16_cast_input(n.rp, n.concat({h.id}).id));
  // The input that is already Float16 keeps its id. Read from the Concat inwards, the cast input
  // becomes flat_from_vtcm, then flat_to_vtcm, then the cast itself, so the cast node is reused
  // and not made again.
  const OpRef rc = cr::concat_route_fp16_casts_through_vtcm(n.rp, kc);
  auto rins = n.ins(rc);
  ASSERT_EQ(rins.size(), 3u);
  EXPECT_EQ(rins[1], h.id);
  EXPECT_EQ(n.at(rins[2]).name, tag("z::flat_from_vtcm"));
  const OpRef to = n.ins(rins[2])[0];
  EXPECT_EQ(n.at(to).name, tag("z::flat_to_vtcm"));
  EXPECT_EQ(n.ins(to), std::vector<unsigned long long>{cast.id});
}

}  // namespace


namespace {

// The requantised Concat and the original, both run through the ops (the
// Concat requantises a differently encoded input itself): the same bytes.
TEST(ConcatRewriteHelpers, RequantizedInputsGiveTheSameConcatThroughTheOps) {
  ConcatNodes n;
  OpDef const& a = n.in(4, 128, 0.1f);
  OpDef const& b = n.in(5, 7, 1.0f / 3.0f);
  OpDef const& c = n.in(3, 0, 0.05f);
  // The output has the encoding of a, so a needs no Requantize while b and c do. The depths 4, 5
  // and 3 give 12, which puts the joins at places that are not multiples of 4 throughout.
  OpDef const& k = n.concat({a.id, b.id, c.id}, 128, 0.1f);
  const OpRef r = cr::concat_requantize_inputs(n.rp, k);
  ASSERT_EQ(n.at(n.ins(r)[2]).name, tag("z::Requantize"));  // b's producer is a graph source
  ASSERT_EQ(n.at(n.ins(r)[3]).name, tag("z::Requantize"));

  layouttest::Chain ch;
  // Tensors are remembered by node id because the two graphs share a, b, c and the axis. Without
  // this, the second walk would fill new tensors with other random bytes and the outputs could not
  // be compared.
  std::map<unsigned long long, Tensor*> made;
  std::vector<layouttest::OpSpec> specs;
  std::mt19937 rng(5);
  // Walks back from a node to its sources. A node's inputs are evaluated before its own spec is
  // added, so specs ends up in an order in which each op runs after those that feed it. It is a
  // std::function because the lambda has to call itself.
  std::function<Tensor*(OpRef)> eval = [&](OpRef x) -> Tensor* {
    if (made.count(x.id)) return made[x.id];
    OpDef const& d = n.at(x);
    Tensor* t;
    // The axis is the one constant in these graphs, so a single float is enough here.
    if (d.get_tensor() != nullptr) {
      auto* f = ch.flat<Tdefs::PlainFloat>({1, 1, 1, 1});
      *f->data_ptr() = d.get_tensor()->interface()->read_float(d.const_data_ptr());
      t = f;
    } else {
      OutputDef const& o = d.output_def;
      auto* q = ch.flat<Tdefs::QuantUint8>({o.dims[0], o.dims[1], o.dims[2], o.dims[3]}, o.zero_offset, o.stepsize);
      t = q;
      std::vector<Tensor const*> ins;
      for (OpRef i : d.inputs) ins.push_back(eval(i));
      if (d.name == tag("z::Concat")) {
        specs.push_back({"Concat@fB.t.fB*2", ins, {t}, {}});
      } else if (d.name == tag("z::Requantize")) {
        specs.push_back({"Requantize@t*2", ins, {t}, {}});
      } else {
        for (unsigned i = 0; i < q->total_storage_bytes(); ++i) q->data_ptr()[i] = uint8_t(rng());
      }
    }
    made[x.id] = t;
    return t;
  };
  auto* before = static_cast<ConcreteTensor<Tdefs::QuantUint8>*>(eval(k.id));
  // This walk reuses the shared tensors and adds the Requantize ops and the second Concat to the
  // same specs, so one run computes both outputs.
  auto* after = static_cast<ConcreteTensor<Tdefs::QuantUint8>*>(eval(r));
  auto ops = ch.load(specs);
  ASSERT_EQ(ops.size(), specs.size());
  ASSERT_EQ(ch.run(ops), 0);
  // One size serves both outputs, since the rewritten Concat keeps the shape of the original.
  const unsigned bytes = before->total_storage_bytes();
  EXPECT_EQ(std::vector<uint8_t>(before->data_ptr(), before->data_ptr() + bytes),
            std::vector<uint8_t>(after->data_ptr(), after->data_ptr() + bytes));
}

}  // namespace
