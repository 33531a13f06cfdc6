// The concat rewrite functions: the Concat memo, offsets of split pieces,
// slices pushed through Concats, and the rule builders and constraints. The
// Concats of a graph before and after a rewrite run through the concat op on
// random inputs and give the same values.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

#include "../ops_layout/layout_harness.h"
#include "concat_opt.h"
#include "cs_util.h"
#include "rewrite/split_history.h"
#include "tensor/tdefs_flat.h"

namespace {

using namespace cstest;
namespace co = kora::concat_opt;
using Float = ConcreteTensor<Tdefs::PlainFloat>;

struct CNodes : Nodes {
  std::map<int, unsigned long long> axes;
  OpRef axis(int a) {
    // One constant is kept for each axis, so Concats on the same axis share its id and the tests
    // can compare input lists by id. The axis is stored as a float.
    if (!axes.count(a)) axes[a] = constant<float>(DType::Float32, {1, 1, 1, 1}, {float(a)}).id;
    return axes[a];
  }
  // Data of extent e on axis ax of the base shape [1, 2, 5, 3].
  OpDef const& in(unsigned e, int ax = 2) {
    std::vector<unsigned> d = {1, 2, 5, 3};
    d[size_t(ax)] = e;
    return op("In", {}, odef(DType::Float32, d));
  }
  OpDef const& concat(std::vector<OpRef> data, int ax = 2, int extra = 0) {
    // Shape and rank come from the first data input; the others add only their extent on the axis,
    // and their remaining dimensions are not compared.
    std::vector<unsigned> d = dims(data[0]);
    d[size_t(ax)] = 0;
    for (OpRef r : data) d[size_t(ax)] += at(r).output_def.dims[ax];
    // A nonzero extra makes the output size disagree with the sum of the inputs, for testing the
    // check of the extents.
    d[size_t(ax)] += unsigned(extra);
    // The axis goes in front only after the sum, so that the loop above sees nothing but data
    // inputs.
    data.insert(data.begin(), axis(ax));
    return op("Concat", data, odef(DType::Float32, d));
  }
};

// Runs the Concat nodes under the given roots through the concat op, over
// random data for every other node; the outputs of the roots.
class Runner {
 public:
  explicit Runner(CNodes& n) : n_(n) {}
  std::vector<std::vector<float>> run(std::vector<OpRef> roots) {
    std::vector<Float*> outs;
    // The whole graph is laid out as tensors and op specs first; nothing is computed until the
    // chain runs below. Roots that share nodes share their tensors, so a graph and its rewrite
    // must be passed in one call to be comparable. The specs are not cleared afterwards, so a
    // Runner is meant for a single run.
    for (OpRef r : roots) outs.push_back(eval(r));
    auto ops = c_.load(specs_);
    EXPECT_EQ(ops.size(), specs_.size());
    EXPECT_EQ(c_.run(ops), 0);
    std::vector<std::vector<float>> v;
    for (Float* t : outs) {
      const float* p = t->data_ptr();
      v.emplace_back(p, p + t->total_storage_bytes() / 4);
    }
    return v;
  }

 private:
  Float* eval(OpRef r) {
    // A node reached twice gives the same tensor. Without this, a leaf used before and after a
    // rewrite would get two different sets of random values.
    if (made_.count(r.id)) return made_[r.id];
    OpDef const& d = n_.at(r);
    // The first four dims are taken as they are, so nodes given to the Runner must have rank 4.
    auto* t = c_.flat<Tdefs::PlainFloat>(std::vector<uint32_t>(d.output_def.dims, d.output_def.dims + 4));
    made_[r.id] = t;
    // Only the first element of a constant is copied, which is enough for the one-element axis
    // inputs.
    if (d.get_tensor() != nullptr) {
      *t->data_ptr() = d.get_tensor()->interface()->read_float(d.const_data_ptr());
    } else if (d.name == tag("z::Concat")) {
      std::vector<Tensor const*> ins;
      // The inputs are evaluated before the spec is added, so a nested Concat stands ahead of the
      // one that reads it and the list is in running order.
      for (OpRef i : d.inputs) ins.push_back(eval(i));
      specs_.push_back({"Concat@ff.t.ff*2", ins, {t}, {}});
    } else {
      std::uniform_real_distribution<float> u(-10.0f, 10.0f);
      for (unsigned i = 0; i < t->total_storage_bytes() / 4; ++i) t->data_ptr()[i] = u(rng_);
    }
    return t;
  }
  CNodes& n_;
  layouttest::Chain c_;
  std::map<unsigned long long, Float*> made_;
  std::vector<layouttest::OpSpec> specs_;
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng_{11};
};

// The window of a rank-4 row-major tensor.
std::vector<float> crop(std::vector<float> const& v, std::vector<unsigned> const& d, co::SliceWindow const& w) {
  std::vector<float> r;
  // Element (a, b, c, e) lies at ((a x d1 + b) x d2 + c) x d3 + e. For dims {1, 2, 12, 3}, element
  // (0, 1, 3, 2) is at (12 + 3) x 3 + 2 = 47. The window is not checked against the shape and has
  // to lie inside it.
  for (unsigned a = w.start[0]; a < w.start[0] + w.size[0]; ++a)
    for (unsigned b = w.start[1]; b < w.start[1] + w.size[1]; ++b)
      for (unsigned c = w.start[2]; c < w.start[2] + w.size[2]; ++c)
        for (unsigned e = w.start[3]; e < w.start[3] + w.size[3]; ++e)
          r.push_back(v[((size_t(a) * d[1] + b) * d[2] + c) * d[3] + e]);
  return r;
}

co::SliceWindow window(unsigned start, unsigned size) {
  co::SliceWindow w;
  w.rank = 4;
  // The window covers the base shape completely except on axis 2, where the zero is replaced
  // below. It therefore suits only Concats along axis 2.
  const unsigned full[4] = {1, 2, 0, 3};
  for (unsigned i = 0; i < 4; ++i) w.size[i] = full[i];
  w.start[2] = start;
  w.size[2] = size;
  return w;
}

kora::QuickShape shape_of(CNodes& n, OpRef r) {
  // A fresh copy is taken for each slice, because slice_through_concat changes the shape and the
  // window it is given.
  kora::QuickShape q;
  q.rank = 4;
  for (unsigned i = 0; i < 4; ++i) q.dims[i] = n.at(r).output_def.dims[i];
  return q;
}

TEST(ConcatOpt, MemoOffsetsRangesAndPiecePlacement) {
  CNodes n;
  OpDef const& k = n.concat({n.in(4).id, n.in(6).id, n.in(2).id});
  ConcatOptMemo const* m = co::get_concat_info(n.g, k);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->axis, 2u);
  // The offsets are running sums of 4, 6 and 2 with the total at the end, so input i covers
  // offsets[i] up to but not including offsets[i + 1].
  EXPECT_EQ(m->offsets, (std::vector<uint32_t>{0, 4, 10, 12}));
  EXPECT_EQ(m->nested, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(co::get_concat_info(n.g, k), m);  // kept with the node
  using R = std::pair<uint32_t, uint32_t>;
  // The result is a half-open range of data inputs. The window [5, 8) lies within [4, 10) and
  // selects input 1, while [3, 7) touches inputs 0 and 1.
  EXPECT_EQ(co::concat_inputs_for_range(*m, 5, 3), (R{1, 2}));
  EXPECT_EQ(co::concat_inputs_for_range(*m, 3, 4), (R{0, 2}));
  // An empty window at 4 still selects the input that begins there, whereas a window starting at
  // the total of 12 gives the empty range (3, 3).
  EXPECT_EQ(co::concat_inputs_for_range(*m, 4, 0), (R{1, 2}));
  EXPECT_EQ(co::concat_inputs_for_range(*m, 0, 12), (R{0, 3}));
  EXPECT_EQ(co::concat_inputs_for_range(*m, 12, 1), (R{3, 3}));

  OpDef const& coords = n.shape({0, 1, 2, 0});
  kora::Split_Context sc;
  // The split start counts Concat inputs with the axis at 0, so 3 means the third data input. Its
  // offset 10 is added to the coordinate 2 on the concat axis, giving 12, and the other
  // coordinates stay as they are.
  sc.start = 3;
  kora::QuickShape q = optim_extfunc::offset_into_concat(n.rp, sc, k.id, coords.id);
  EXPECT_EQ(std::vector<uint32_t>(q.dims, q.dims + 4), (std::vector<uint32_t>{0, 1, 12, 0}));
  sc.start = 1;
  q = optim_extfunc::offset_into_concat(n.rp, sc, k.id, coords.id);
  EXPECT_EQ(q.dims[2], 2u);
  // Start 5 is data index 4 once the axis is taken off, beyond the three inputs.
  sc.start = 5;
  {
    iotest::LogCapture log;
    EXPECT_THROW(optim_extfunc::offset_into_concat(n.rp, sc, k.id, coords.id), std::runtime_error);
    EXPECT_NE(log.text().find("index 4 out of range for 3 inputs"), std::string::npos);
  }
  sc.start = 2;
  OpDef const& plain = n.in(3);
  {
    iotest::LogCapture log;
    EXPECT_THROW(optim_extfunc::offset_into_concat(n.rp, sc, plain.id, coords.id), std::runtime_error);
  }

  // extents that do not add up; an axis input that is no constant; an axis
  // beyond the rank
  OpDef const& bad = n.concat({n.in(4).id, n.in(6).id, n.in(1).id}, 2, 1);
  {
    iotest::LogCapture log;
    EXPECT_THROW(co::get_concat_info(n.g, bad), std::runtime_error);
    EXPECT_NE(log.text().find("add up to 11, output size is 12"), std::string::npos);
  }
  OpDef const& var_axis = n.op("In", {}, odef(DType::Float32, {1, 1, 1, 1}));
  OpDef const& a = n.in(4);
  EXPECT_EQ(co::get_concat_info(n.g, n.op("Concat", {var_axis.id, a.id}, a.output_def)), nullptr);
  OpDef const& ax9 = n.constant<float>(DType::Float32, {1, 1, 1, 1}, {9.0f});
  iotest::LogCapture log;
  EXPECT_EQ(co::get_concat_info(n.g, n.op("Concat", {ax9.id, a.id}, a.output_def)), nullptr);
  // The axis is reported as an unsigned number, so -1 appears in the log as 4294967295.
  OpDef const& neg = n.constant<float>(DType::Float32, {1, 1, 1, 1}, {-1.0f});
  EXPECT_EQ(co::get_concat_info(n.g, n.op("Concat", {neg.id, a.id}, a.output_def)), nullptr);
  EXPECT_NE(log.text().find("bad concat_dim=9 for rank=4"), std::string::npos);
  EXPECT_NE(log.text().find("bad concat_dim=4294967295 for rank=4"), std::string::npos);
}

TEST(ConcatOpt, SlicesThroughConcatsGiveTheSameWindow) {
  CNodes n;
  OpDef const& a = n.in(4);
  OpDef const& b = n.in(6);
  OpDef const& c = n.in(2);
  OpDef const& k = n.concat({a.id, b.id, c.id});
  // one input selected: that input with the window rebased
  kora::QuickShape s = shape_of(n, k.id);
  co::SliceWindow w = window(5, 3);
  // The window [5, 8) lies in b, which covers [4, 10). The start becomes 5 - 4 = 1, and the shape
  // becomes that of b, with 6 on the axis.
  EXPECT_EQ(co::slice_through_concat(n.rp, k, s, w, 0, nullptr).id, b.id);
  EXPECT_EQ(w.start[2], 1u);
  EXPECT_EQ(w.size[2], 3u);
  EXPECT_EQ(s.dims[2], 6u);
  // two inputs: a new Concat over them
  s = shape_of(n, k.id);
  co::SliceWindow w2 = window(3, 4);
  const OpRef r = co::slice_through_concat(n.rp, k, s, w2, 0, nullptr);
  EXPECT_EQ(n.ins(r), (std::vector<unsigned long long>{n.axis(2).id, a.id, b.id}));
  EXPECT_EQ(n.dims(r), (std::vector<unsigned>{1, 2, 10, 3}));
  // The new Concat begins with the first input of the old one, so there is nothing to subtract and
  // the start stays 3.
  EXPECT_EQ(w2.start[2], 3u);
  EXPECT_EQ(w2.size[2], 4u);
  // nothing selected
  {
    s = shape_of(n, k.id);
    co::SliceWindow w3 = window(12, 1);
    iotest::LogCapture log;
    // The window begins at the end of the data. The call reports this and returns the Concat as it
    // was, without throwing.
    EXPECT_EQ(co::slice_through_concat(n.rp, k, s, w3, 0, nullptr).id, k.id);
    EXPECT_NE(log.text().find("What? slice selects no concat inputs"), std::string::npos);
  }
  // every input selected: the Concat itself
  s = shape_of(n, k.id);
  // The window [2, 11) reaches into the first and the last input, so a smaller Concat would save
  // nothing.
  co::SliceWindow w4 = window(2, 9);
  EXPECT_EQ(co::slice_through_concat(n.rp, k, s, w4, 0, nullptr).id, k.id);

  // nested Concats on both sides of the window: their pieces joined
  OpDef const& p = n.concat({n.in(4).id, n.in(6).id});
  OpDef const& q = n.concat({n.in(4).id, n.in(6).id});
  OpDef const& outer = n.concat({p.id, q.id});
  s = shape_of(n, outer.id);
  // Each inner Concat is 10 long, so [6, 14) needs the second piece of p, covering [4, 10), and
  // the first of q, covering [10, 14). The joined pieces are 6 + 4 = 10 long and the start becomes
  // 6 - 4 = 2.
  co::SliceWindow wn = window(6, 8);
  const OpRef rn = co::slice_through_concat(n.rp, outer, s, wn, 0, nullptr);
  EXPECT_EQ(n.ins(rn), (std::vector<unsigned long long>{n.axis(2).id, p.inputs[2].id, q.inputs[1].id}));
  EXPECT_EQ(n.dims(rn), (std::vector<unsigned>{1, 2, 10, 3}));
  EXPECT_EQ(s.dims[2], 10u);
  EXPECT_EQ(wn.start[2], 2u);
  EXPECT_EQ(wn.size[2], 8u);

  Runner run(n);
  // Originals and rewrites run together so that they read the same leaf data.
  auto v = run.run({k.id, r, outer.id, rn});
  // The rewritten Concat holds more than the window, so both sides are cropped: the old one by the
  // original window, the new one by the window that the call updated.
  EXPECT_EQ(crop(v[0], {1, 2, 12, 3}, window(3, 4)), crop(v[1], {1, 2, 10, 3}, w2));
  EXPECT_EQ(crop(v[2], {1, 2, 20, 3}, window(6, 8)), crop(v[3], {1, 2, 10, 3}, wn));
}

TEST(ConcatOpt, FlatteningAndGroupingKeepTheValues) {
  CNodes n;
  OpDef const& inner = n.concat({n.in(2).id, n.in(3).id});
  // The extents 1 and 2 on axis 3 add up to 3, the base shape, so this Concat fits beside a plain
  // input in a Concat on axis 2.
  OpDef const& other_axis = n.concat({n.in(1, 3).id, n.in(2, 3).id}, 3);
  OpDef const& nested = n.concat({n.in(1).id, inner.id, n.in(4).id});
  ASSERT_TRUE(co::concat_has_nested_concat_on_axis(n.rp, nested.id));
  const OpRef flat = co::flatten_nested_concat(n.rp, nested);
  // The five inputs are the axis, the single input, the two pieces of the inner Concat and the
  // last input. The inner pieces take the place of their Concat, so index 2 is the first of them.
  EXPECT_EQ(n.ins(flat).size(), 5u);
  EXPECT_EQ(n.ins(flat)[2], inner.inputs[1].id);
  // a Concat on another axis is not flattened
  OpDef const& mixed = n.concat({n.in(5).id, other_axis.id});
  EXPECT_FALSE(co::concat_has_nested_concat_on_axis(n.rp, mixed.id));
  EXPECT_EQ(co::flatten_nested_concat(n.rp, mixed).id, mixed.id);

  std::vector<OpRef> seven;
  // Groups of three split these extents as 1 + 2 + 3, 1 + 2 + 3 and a last group with only the 4,
  // which is still a Concat with one data input.
  for (unsigned e : {1u, 2u, 3u, 1u, 2u, 3u, 4u}) seven.push_back(n.in(e).id);
  OpDef const& wide = n.concat(seven);
  const OpRef grouped = co::split_concat_into_groups(n.rp, wide, 3);
  auto groups = n.ins(grouped);
  ASSERT_EQ(groups.size(), 4u);
  std::vector<size_t> sizes;
  // One is taken off because each group has its own axis input.
  for (size_t i = 1; i < 4; ++i) sizes.push_back(n.ins(groups[i]).size() - 1);
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(n.dims(groups[1])[2], 6u);
  EXPECT_EQ(n.dims(groups[3])[2], 4u);
  auto const& words = n.defs.split_history_words();
  const uint32_t k1 = n.at(groups[1]).split_history;
  // The groups are numbered as pieces of one split, so the keys of neighbours are successors. The
  // piece size recorded is 6, the extent of the first group.
  EXPECT_EQ(n.at(groups[2]).split_history, kora::split_history_successor(k1));
  const kora::SplitHistEntry e = kora::split_history_decode(words, k1);
  EXPECT_EQ(e.dim, 2u);
  EXPECT_EQ(e.piece_size, 6u);
  EXPECT_EQ(e.position, 0u);
  OpDef const& narrow = n.concat({n.in(2).id, n.in(2).id});
  EXPECT_EQ(co::split_concat_into_groups(n.rp, narrow, 3).id, narrow.id);  // not wider than a group

  Runner run(n);
  auto v = run.run({nested.id, flat, wide.id, grouped});
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[2], v[3]);
}

TEST(ConcatOpt, SliceBuildersOverConcats) {
  CNodes n;
  OpDef const& a = n.in(4);
  OpDef const& b = n.in(6);
  OpDef const& k = n.concat({a.id, b.id, n.in(2).id});
  OpDef const& A = n.shape({0, 0, 1, 0});
  // The window starts at B minus A on the axis, 5 - 1 = 4, and L makes it 3 long.
  OpDef const& B = n.shape({0, 0, 5, 0});
  OpDef const& L = n.shape({1, 2, 3, 3});
  OpDef const& D = n.shape({1, 1, 1, 1});
  OpDef const& sp = n.op("SlicePad_shape", {k.id, A.id, B.id, L.id, D.id}, odef(DType::Float32, {1, 2, 4, 3}));
  const OpRef r = co::rewrite_slicepad_over_concat(n.rp, sp);
  EXPECT_EQ(n.at(r).name, tag("z::SlicePad_shape_tmp"));
  auto ins = n.ins(r);
  ASSERT_EQ(ins.size(), 5u);
  EXPECT_EQ(ins[0], b.id);  // window [4, 7) lies in the second input
  // After cancelling A against B the start is 4. Rebased to the second input, which also starts at
  // 4, it is 0, so both shapes come out as zeros.
  EXPECT_EQ(n.dims(ins[1]), (std::vector<unsigned>{0, 0, 0, 0}));
  EXPECT_EQ(n.dims(ins[2]), (std::vector<unsigned>{0, 0, 0, 0}));
  EXPECT_EQ(ins[3], L.id);
  EXPECT_EQ(ins[4], D.id);
  // nothing to cancel and no Concat: unchanged
  OpDef const& Z = n.shape({0, 0, 0, 0});
  OpDef const& plain = n.op("SlicePad_shape", {a.id, Z.id, Z.id, L.id, D.id}, odef(DType::Float32, {1, 2, 3, 3}));
  EXPECT_EQ(co::rewrite_slicepad_over_concat(n.rp, plain).id, plain.id);
  // a window starting outside the data: the Concat part is skipped
  OpDef const& far = n.shape({0, 0, 13, 0});
  OpDef const& out = n.op("SlicePad_shape", {k.id, Z.id, far.id, L.id, D.id}, odef(DType::Float32, {1, 2, 3, 3}));
  {
    iotest::LogCapture log;
    // The start 13 is past the 12 of the Concat. The call logs this and gives the node back
    // without throwing.
    EXPECT_EQ(co::rewrite_slicepad_over_concat(n.rp, out).id, out.id);
    EXPECT_NE(log.text().find("slice shape outside of input"), std::string::npos);
  }

  OpDef const& batch = n.shape({1, 0, 0, 0});
  // A first coordinate of 1 leads to b, the second data input, and the output has b's extent of 6.
  // The coordinates are passed on unchanged.
  OpDef const& srb = n.op("Slice_reduce_batch", {k.id, batch.id}, odef(DType::Float32, {1, 2, 6, 3}));
  const OpRef rb = co::rewrite_slice_reduce_batch_over_concat(n.rp, srb);
  EXPECT_EQ(n.at(rb).name, tag("z::Slice_reduce_batch_tmp"));
  EXPECT_EQ(n.ins(rb), (std::vector<unsigned long long>{b.id, batch.id}));
}

TEST(ConcatOpt, ConversionAndRequantizationBuilders) {
  CNodes n;
  OpDef const& x = n.in(4);
  OpDef const& y = n.in(4);
  const char* from = "z::flat_from_vtcm";
  OpDef const& fx = n.op(from, {x.id}, x.output_def);
  OpDef const& fy = n.op(from, {y.id}, y.output_def);
  OpDef const& k = n.concat({fx.id, fy.id});
  n.rp.tcm_size = 2 * 2 * 8 * 3 * 4;  // twice the output
  // The limit is inclusive: the output of 192 bytes is exactly half of the 384 set above, and one
  // byte less of memory fails. The inputs must also come from the named op, so another name gives
  // false at the same size.
  EXPECT_TRUE(co::concat_of_op_fits_half_tcm(n.rp, k.id, from));
  EXPECT_FALSE(co::concat_of_op_fits_half_tcm(n.rp, k.id, "z::ConvLayer.opt.activations_from_vtcm"));
  n.rp.tcm_size -= 1;
  EXPECT_FALSE(co::concat_of_op_fits_half_tcm(n.rp, k.id, from));
  const OpRef h = co::hoist_op_out_of_concat(n.rp, k, from);
  EXPECT_EQ(n.at(h).name, tag(from));
  // The conversion now stands once behind a Concat of x and y, which are the inputs of the two
  // conversions it replaces.
  EXPECT_EQ(n.ins(n.ins(h)[0]), (std::vector<unsigned long long>{n.axis(2).id, x.id, y.id}));

  OpDef const& tv = n.op("ConvLayer.opt.activations_to_vtcm", {k.id}, k.output_def);
  const OpRef v = co::concat_inputs_to_vtcm(n.rp, tv);
  auto vi = n.ins(v);
  ASSERT_EQ(vi.size(), 3u);
  EXPECT_EQ(n.at(vi[1]).name, tag("z::ConvLayer.opt.activations_to_vtcm"));
  // This goes the other way: the conversion behind the Concat is repeated for each data input and
  // reads what the Concat read before.
  EXPECT_EQ(n.ins(vi[2]), std::vector<unsigned long long>{fy.id});

  OpDef const& qa = n.op("In", {}, odef(DType::QUInt8, {1, 2, 2, 4}, 3, 0.5f));
  OpDef const& qb = n.op("In", {}, odef(DType::QUInt8, {1, 2, 2, 4}, 3, 0.5f));
  OpDef const& ra = n.op("Relu", {qa.id}, qa.output_def);
  // The offset 4 differs from the 3 of the Concat output at an equal step, which alone is enough
  // to need requantization.
  OpDef const& rb = n.op("Relu", {qb.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 4, 0.5f));
  OpDef const& qk = n.op("Concat", {n.axis(3), ra.id, rb.id}, odef(DType::QUInt8, {1, 2, 2, 8}, 3, 0.5f));
  EXPECT_TRUE(co::concat_inputs_need_requant(n.rp, qk.id));
  OpDef const& same = n.op("Concat", {n.axis(3), ra.id, ra.id}, odef(DType::QUInt8, {1, 2, 2, 8}, 3, 0.5f));
  EXPECT_FALSE(co::concat_inputs_need_requant(n.rp, same.id));
  // Its offset differs from the output just as that of rb does, so the false result below depends
  // on the op that made the input.
  OpDef const& cast = n.op("ZEP_Cast", {qb.id}, odef(DType::QUInt8, {1, 2, 2, 4}, 4, 0.5f));
  OpDef const& listed = n.op("Concat", {n.axis(3), ra.id, cast.id}, odef(DType::QUInt8, {1, 2, 2, 8}, 3, 0.5f));
  EXPECT_FALSE(co::concat_inputs_need_requant(n.rp, listed.id));
  const OpRef rq = co::requantize_concat_inputs(n.rp, qk);
  for (size_t i = 1; i < 3; ++i) {
    OpDef const& m = n.at(n.ins(rq)[i]);
    // The producer is made again with the output encoding of the Concat. The low half of its id
    // shows that the Concat was the template, not the old Relu.
    EXPECT_EQ(m.name, tag("z::Relu"));
    EXPECT_EQ(m.output_def.zero_offset, 3);
    EXPECT_EQ(uint32_t(m.id), uint32_t(qk.id));
  }
}

TEST(ConcatOpt, SizeAndAlignmentConstraints) {
  CNodes n;  // tile height 8, float: 2 columns per tile
  OpDef const& a = n.op("In", {}, odef(DType::Float32, {1, 3, 5, 20}));
  OpDef const& b = n.op("In", {}, odef(DType::Float32, {1, 3, 5, 64}));
  // The second input starts at depth 20, which is no multiple of 32. In the other order it starts
  // at 64, which is one.
  OpDef const& ab = n.op("Concat", {n.axis(3), a.id, b.id}, odef(DType::Float32, {1, 3, 5, 84}));
  OpDef const& ba = n.op("Concat", {n.axis(3), b.id, a.id}, odef(DType::Float32, {1, 3, 5, 84}));
  OpDef const& one = n.op("Concat", {n.axis(3), a.id}, a.output_def);
  EXPECT_FALSE(co::concat_inputs_depth_aligned(n.rp, ab.id));
  EXPECT_TRUE(co::concat_inputs_depth_aligned(n.rp, ba.id));  // the last input's depth does not count
  EXPECT_TRUE(co::concat_inputs_depth_aligned(n.rp, one.id));
  EXPECT_TRUE(co::concat_misaligned_on_axis(n.rp, ab.id, 3));
  EXPECT_FALSE(co::concat_misaligned_on_axis(n.rp, ba.id, 3));
  // The question is asked for axis 0 while the Concat runs along axis 3, so the answer is false in
  // spite of the misalignment.
  EXPECT_FALSE(co::concat_misaligned_on_axis(n.rp, ab.id, 0));
  EXPECT_FALSE(co::concat_misaligned_on_axis(n.rp, one.id, 3));
  // totals: (300 + 960 + 1260) x 4 bytes
  n.rp.tcm_size = 2520 * 4;
  // Inputs and output are counted together, and reaching the size exactly is enough; one more byte
  // of memory turns the answer.
  EXPECT_TRUE(co::concat_total_size_reaches_tcm(n.rp, ab.id));
  n.rp.tcm_size += 1;
  EXPECT_FALSE(co::concat_total_size_reaches_tcm(n.rp, ab.id));
  // padded: each of 8 rows x 6 columns x depth rounded to 32
  const uint64_t pa = 8 * 6 * 32, pb = 8 * 6 * 64, po = 8 * 6 * 96;
  // The height goes from 3 to 8, the width from 5 to 6 and the depths from 20, 64 and 84 to 32, 64
  // and 96. That is 48 x 192 floats, or 36864 bytes.
  n.rp.tcm_size = unsigned((pa + pb + po) * 4);
  EXPECT_TRUE(co::concat_padded_size_reaches_tcm(n.rp, ab.id, 3));
  n.rp.tcm_size += 1;
  EXPECT_FALSE(co::concat_padded_size_reaches_tcm(n.rp, ab.id, 3));
  n.rp.tcm_size = unsigned(po * 4);  // aligned inputs: only the output counts
  EXPECT_TRUE(co::concat_padded_size_reaches_tcm(n.rp, ba.id, 3));
  n.rp.tcm_size += 1;
  EXPECT_FALSE(co::concat_padded_size_reaches_tcm(n.rp, ba.id, 3));
  iotest::LogCapture log;
  // An axis beyond the rank is an error here and throws; it is not answered with false.
  EXPECT_THROW(co::concat_padded_size_reaches_tcm(n.rp, ab.id, 4), std::runtime_error);
  EXPECT_NE(log.text().find("Bad concat axis=4"), std::string::npos);
}

}  // namespace
