// A graph whose copy op writes a tensor without storage is refused at load
// instead of reaching the DMA engine with a null address at execute, and the
// runtime goes on running good graphs.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <memory>

#include "tensor/tensor_shape.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;
using blobc::OpEntry;
using blobc::OpSpec;

constexpr std::array<unsigned, 4> kDims{1, 2, 4, 16};
constexpr unsigned kBytes = 128;

// Graph input 0 -> TCM by *InputSlice -> graph output 0 by *Output; the TCM
// tensor gets no storage when damaged is set.
struct IoGraph {
  BlobComposer c;
  GraphBlobSpec s;
  std::vector<std::unique_ptr<Tensor>> shapes;
  uint64_t id = 1;

  Tensor* shape(std::array<uint32_t, 4> const& d) {
    shapes.push_back(std::make_unique<TensorShape<4>>(d.data()));
    Tensor* raw = shapes.back().get();
    s.unlisted.push_back(OpEntry{OpSpec{"Shape", id++}, [raw](BlobComposer& b) { b.tensor(raw); }});
    return raw;
  }
  void op(char const* sig, std::vector<Tensor const*> in, std::vector<Tensor const*> out) {
    s.listed.push_back(OpEntry{OpSpec{sig, id++}, [in, out](BlobComposer& b) {
                                 b.word(uint32_t(in.size() | out.size() << 16));
                                 for (Tensor const* t : in) b.ref(t);
                                 for (Tensor const* t : out) b.tensor(t);
                               }});
  }
  std::vector<uint32_t> blob(bool damaged) {
    c.set_tcm_bytes(4096);
    s.inputs = {c.flat_tensor<Tdefs::QuantUint8>(kDims, c.main_block(kBytes))};
    s.outputs = {c.flat_tensor<Tdefs::QuantUint8>(kDims, c.main_block(kBytes))};
    Tensor* tcm = c.flat_tensor<Tdefs::QuantUint8_TCM>(kDims, damaged ? nullptr : c.tcm_block(kBytes, 2048));
    Tensor* zero = shape({0, 0, 0, 0});
    Tensor* unused = shape({1, 1, 1, 1});
    Tensor* geometry = shape({kDims[0], kDims[1], kDims[2], kDims[3]});
    op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, geometry}, {tcm});
    op("*Output@FB.s4*2.", {tcm, geometry, zero}, {});
    return c.compose(s);
  }
};

class NullStorageTest : public GraphTest {
 protected:
  GraphStatus run(Graph& g) {
    for (unsigned i = 0; i < kBytes; ++i) in_[i] = uint8_t(i * 7u + 1u);
    out_.fill(0);
    EXPECT_EQ(g.set_input_ptr_despite_danger(0, in_.data()), 0);
    EXPECT_EQ(g.set_output_ptr_despite_danger(0, out_.data()), 0);
    return g.execute();
  }
  std::array<uint8_t, kBytes> in_{};
  std::array<uint8_t, kBytes> out_{};
};

TEST_F(NullStorageTest, AnOpTensorWithoutStorageIsRefusedAtLoad) {
  IoGraph bad;
  auto g = load(bad.blob(true));
  EXPECT_EQ(g->state(), Graph::kBadBlob);
  g.reset();

  IoGraph good;
  auto h = load(good.blob(false));
  ASSERT_EQ(h->state(), Graph::kPrepared);
  EXPECT_EQ(run(*h), 0);
  EXPECT_EQ(out_, in_);
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
