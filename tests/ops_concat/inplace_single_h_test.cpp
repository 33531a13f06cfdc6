// In-place concat ("Concat_free"): no run-list entry in a whole prepared
// graph, the consumer reading what the producers wrote into the shared
// blocks; the allocation hook by allocator mode. Single-height concat
// ("Concat_1h"): block rows stacked per block, and the records it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "tcm_probe.h"
#include "concat_test_util.h"
#include "graph/graph.h"
#include "op/meta_ops_common.h"
#include "op/typical_op.h"
#include "platform/compute_resource.h"
#include "serialize/deserializer_registry.h"

namespace {

using namespace concattest;
using namespace Tdefs;

using tcmprobe::probes;
// Used as a plain function below: an element type and four sizes give the shape description each
// hand-built tensor is constructed from.
constexpr auto def = tcmprobe::rank4_def;

// The graph is composed by hand: two producers copy constants into TCM blocks, Concat_free joins
// them, and two probe ops record the blocks. The data can only be right if the output's table
// names the blocks the producers filled, as the concat is shown to have no entry in either run
// list.
TEST(ConcatFree, ProducersWriteTheSharedBlocksAndTheOpHasNoRunListEntry) {
  compute_resource_test_reset();
  Graph::reset_process_state_for_test();
  // The blob names this op twice, so it is registered before the Graph is built from it.
  tcmprobe::register_tcm_probe("concattest::vtcm");

  blobc::BlobComposer c;
  c.set_tcm_bytes(4 * 2048);
  using Main = ConcreteTensor<QUint8Crouton>;
  using Tcm = ConcreteTensor<QUint8Crouton_TCM>;
  // Two depth-32 producers' outputs are the two depth blocks of the depth-64 output.
  std::vector<std::vector<uint8_t>> data(2, std::vector<uint8_t>(2048));
  // The two patterns differ at every index by 101 (data[0][0] is 3, data[1][0] is 104), so swapped
  // blocks cannot compare equal.
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned i = 0; i < 2048; ++i) data[b][i] = uint8_t(i * 13 + b * 101 + 3);
  float axis_value = 3.0f;
  Tensor* axis = c.flat_tensor<PlainFloat>({1, 1, 1, 1}, c.const_block(&axis_value, 4));
  auto src0 = std::make_unique<Main>(nullptr, def(DType::QUInt8, {1, 8, 8, 32}), *c.graph());
  auto src1 = std::make_unique<Main>(nullptr, def(DType::QUInt8, {1, 8, 8, 32}), *c.graph());
  auto part0 = std::make_unique<Tcm>(nullptr, def(DType::QUInt8, {1, 8, 8, 32}), *c.graph());
  auto part1 = std::make_unique<Tcm>(nullptr, def(DType::QUInt8, {1, 8, 8, 32}), *c.graph());
  auto out = std::make_unique<Tcm>(nullptr, def(DType::QUInt8, {1, 8, 8, 64}), *c.graph());
  // One block holds 8 rows x 8 columns x 32 channels = 2048 bytes, so depth 64 at this size needs
  // two table entries, one per producer.
  ASSERT_EQ(out->blocktab_len(), 2u);
  src0->blocktab_ptr()[0] = c.const_block(data[0].data(), 2048);
  src1->blocktab_ptr()[0] = c.const_block(data[1].data(), 2048);
  std::vector<uint32_t> tcm_offsets;
  for (unsigned b = 0; b < 2; ++b) {
    void* t = c.tcm_block(2048, 2048);
    out->blocktab_ptr()[b] = t;  // the plan: the output's blocks are the parts'
    (b == 0 ? part0 : part1)->blocktab_ptr()[0] = t;
    // The probes are given a place in TCM as an offset, not as a pointer, so the offset of each
    // shared block is kept for their records.
    tcm_offsets.push_back(c.tcm_offset(t));
  }

  blobc::GraphBlobSpec blob;
  blob.unlisted = {{blobc::OpSpec{"Const", 1}, [&](blobc::BlobComposer& b) { b.tensor(axis); }},
                   {blobc::OpSpec{"Const", 2}, [&](blobc::BlobComposer& b) { b.tensor(src0.get()); }},
                   {blobc::OpSpec{"Const", 3}, [&](blobc::BlobComposer& b) { b.tensor(src1.get()); }}};
  // The first word packs the operand counts, inputs in the low half and outputs in the high half:
  // 1 and 1 here, matching the one ref and one tensor that follow.
  auto stage = [](Tensor const* from, Tensor const* to) {
    return [from, to](blobc::BlobComposer& b) {
      b.word(1u | (1u << 16));
      b.ref(from);
      b.tensor(to);
    };
  };
  blob.listed = {
      {blobc::OpSpec{"ConvLayer.opt.activations_to_vtcm@CB.cB.", 4}, stage(src0.get(), part0.get())},
      {blobc::OpSpec{"ConvLayer.opt.activations_to_vtcm@CB.cB.", 5}, stage(src1.get(), part1.get())},
      {blobc::OpSpec{"Concat_free@CB.t.CB*2", 6},
       [&](blobc::BlobComposer& b) {
         // Three inputs (axis and both parts) and one output. The refs must stay in this order,
         // since the part order decides which depth block each one stands for.
         b.word(3u | (1u << 16));
         b.ref(axis);
         b.ref(part0.get());
         b.ref(part1.get());
         b.tensor(out.get());
       }},
  };
  // The probes come after the concat in the list and read through the raw offsets. The loop index
  // is captured by value because the lambda outlives the iteration; tcm_offsets is captured by
  // reference and must live until compose has run.
  for (unsigned b = 0; b < 2; ++b)
    blob.listed.push_back({blobc::OpSpec{"concattest::vtcm", 10 + b},
                           [&, b](blobc::BlobComposer& bc) { bc.words({tcm_offsets[b], 2048}); }});
  const std::vector<uint32_t> words = c.compose(blob);

  // The deserializer takes a length in bytes, hence four per word.
  kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(words.size() * 4), nullptr);
  auto g = std::make_unique<Graph>(1000ul, d, true, nullptr, 0u);
  ASSERT_EQ(g->state(), Graph::kPrepared) << (d.error_text() != nullptr ? d.error_text() : "");
  // The op is recognised by its flag word 0x200, the value the next test pins for Concat_free.
  Op const* concat = nullptr;
  for (Op const* op : g->main_ops())
    if (op->get_flag_word() == 0x200u) concat = op;
  ASSERT_NE(concat, nullptr);
  for (RunListEntry const& e : g->main_list()) EXPECT_NE(e.argument, concat);
  for (RunListEntry const& e : g->vector_list()) EXPECT_NE(e.argument, concat);
  // Clearing the records before each run makes the second run prove itself, with exactly two new
  // records in block order.
  for (int run = 0; run < 2; ++run) {
    probes().clear();
    ASSERT_EQ(g->execute(), 0);
    ASSERT_EQ(probes().size(), 2u);
    for (unsigned b = 0; b < 2; ++b) EXPECT_EQ(probes()[b], data[b]) << "block " << b;
  }
  // The graph is destroyed first, while the process-wide state it was built on is still in place.
  g.reset();
  Graph::reset_process_state_for_test();
  compute_resource_test_reset();
}

// Execution and compilation both come out as no work in each mode; what varies is whether
// allocate() fills an empty entry of the output's block table.
TEST(ConcatFree, OperationsAndTheAllocationHookByMode) {
  for (auto mode : {kora::Allocator::Mode0, kora::Allocator::Mode1, kora::Allocator::AllocComplete}) {
    Chain c;
    auto* a = c.crouton<F16Crouton>({1, 8, 4, 32});
    auto* b = c.crouton<F16Crouton>({1, 8, 4, 32});
    auto* out = c.crouton<F16Crouton>({1, 8, 4, 64});
    auto ops = c.load({{"Concat_free@ce.t.ce*2", {axis_tensor(c, 3), a, b}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    Op* op = ops[0];
    EXPECT_EQ(op->get_flag_word(), 0x200u);
    auto item = op->compile();
    EXPECT_EQ(item.first, &kora::Executable::no_op_function);
    EXPECT_EQ(item.second, nullptr);
    EXPECT_EQ(op->execute(), 0);
    // The table is taken from the tensor the loaded op holds, since that is the one its allocate()
    // works on.
    auto const* loaded_out = static_cast<ConcreteTensor<F16Crouton> const*>(op->get_input_output(0, false));
    void** table = loaded_out->blocktab_ptr();
    // Depth 64 gives entries 0 and 1. Emptying the second makes an allocation visible: it is
    // filled again in Mode1 and stays null in the other two modes, though allocate() returns 0 in
    // all three.
    table[1] = nullptr;
    c.set_alloc_mode(mode);
    EXPECT_EQ(op->allocate(), 0);
    EXPECT_EQ(table[1] != nullptr, mode == kora::Allocator::Mode1) << int(mode);
  }
}

// ---- single height ----

template <typename T>
void single_h_case(char const* code, std::vector<uint32_t> heights, std::vector<unsigned> hpads) {
  // Batch 2, width 9 and depth 40 each go past one block, so the stacking is checked over several
  // blocks; for the 8-bit types that is 2 x 2 x 2 = 8.
  Chain c;
  std::vector<Tensor const*> inputs{axis_tensor(c, 77.0f)};  // the axis is not read
  std::vector<CT<T>*> ins;
  uint32_t total = 0;
  for (size_t i = 0; i < heights.size(); ++i) {
    auto* t = c.crouton<T>({2, heights[i], 9, 40}, {0, hpads[i], 0, 0});
    // Each input gets its own seed and the output gets 50, so a row taken from the wrong tensor
    // shows up.
    fill_storage<T>(*t, uint32_t(i + 1));
    ins.push_back(t);
    inputs.push_back(t);
    total += heights[i];
  }
  auto* out = c.crouton<T>({2, total, 9, 40});
  fill_storage<T>(*out, 50);
  // The old output contents are saved because rows below the stacked heights must survive the op.
  std::vector<std::vector<uint8_t>> before;
  for (unsigned j = 0; j < out->blocktab_len(); ++j) {
    auto* p = static_cast<uint8_t*>(out->blocktab_ptr()[j]);
    before.emplace_back(p, p + 2048);
  }
  auto ops = c.load({{sig("Concat_1h", code, code), inputs, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), 0);
  // Heights {2, 3, 1} with pads {0, 4, 2} put stored rows 0-1 of the first input in output rows
  // 0-1, rows 4-6 of the second in 2-4 and row 2 of the third in 5; rows 6-7 are kept. A stored
  // row is 2048 / 8 = 256 bytes for every element type, and is compared whole, padding included.
  for (unsigned j = 0; j < out->blocktab_len(); ++j) {
    auto* o = static_cast<uint8_t*>(out->blocktab_ptr()[j]);
    uint32_t row = 0;
    for (size_t i = 0; i < ins.size(); ++i)
      for (uint32_t r = 0; r < heights[i]; ++r, ++row)
        ASSERT_EQ(std::memcmp(o + 256 * row, static_cast<uint8_t*>(ins[i]->blocktab_ptr()[j]) + 256 * (hpads[i] + r),
                              256),
                  0)
            << code << " block " << j << " row " << row;
    for (; row < 8; ++row) ASSERT_EQ(std::memcmp(o + 256 * row, before[j].data() + 256 * row, 256), 0) << row;
  }
}

// Pad plus height reaches exactly 8 in several cases (7 + 1, 3 + 5, 6 + 2, 4 + 4), the largest
// that fits a block. The last case also fills all 8 output rows, leaving none to keep.
TEST(ConcatSingleHeight, StacksBlockRowsFromEachInputsHeightPad) {
  single_h_case<QUint8Crouton>("cB", {1, 1}, {0, 0});
  single_h_case<QUint8Crouton_TCM>("CB", {1, 1}, {4, 7});
  single_h_case<QUint16Crouton>("cH", {2, 3, 1}, {0, 4, 2});
  single_h_case<QUint16Crouton_TCM>("CH", {5}, {3});
  single_h_case<Int32Crouton>("ci", {2, 2}, {6, 1});
  single_h_case<Int32Crouton_TCM>("Ci", {4, 4}, {0, 4});
}

TEST(ConcatSingleHeight, RecordsThatBreakTheLayoutAreRefusedAtLoad) {
  struct In {
    std::vector<uint32_t> dims;
    std::array<unsigned, 4> pads;
  };
  struct Bad {
    char const* what;
    std::vector<In> ins;
    std::vector<uint32_t> out;
    std::array<unsigned, 4> out_pads;
  };
  // Sizes and pads run batch, height, width, depth, and an empty pad list means zeros. The limits
  // are crossed narrowly: 4 + 5 = 9 rows in total, or pad 7 + height 2 = 9 in one input.
  const std::vector<Bad> cases = {
      {"total height 9", {{{1, 4, 8, 32}, {}}, {{1, 5, 8, 32}, {}}}, {1, 9, 8, 32}, {}},
      {"height pad plus height past 8", {{{1, 2, 8, 32}, {0, 7, 0, 0}}, {{1, 2, 8, 32}, {}}}, {1, 4, 8, 32}, {}},
      {"output with a height pad", {{{1, 2, 8, 32}, {}}, {{1, 2, 8, 32}, {}}}, {1, 4, 8, 32}, {0, 1, 0, 0}},
      {"width differs", {{{1, 2, 8, 32}, {}}, {{1, 2, 16, 32}, {}}}, {1, 4, 8, 32}, {}},
      {"depth blocks differ", {{{1, 2, 8, 32}, {}}, {{1, 2, 8, 64}, {}}}, {1, 4, 8, 32}, {}},
      {"width pad differs", {{{1, 2, 8, 32}, {0, 0, 8, 0}}, {{1, 2, 8, 32}, {}}}, {1, 4, 8, 32}, {}},
      {"heights do not add up", {{{1, 2, 8, 32}, {}}, {{1, 2, 8, 32}, {}}}, {1, 5, 8, 32}, {}},
  };
  // A fresh Chain per record keeps the cases independent, and refusal means that load returns no
  // ops.
  for (Bad const& k : cases) {
    Chain c;
    std::vector<Tensor const*> inputs{axis_tensor(c, 1)};
    for (In const& i : k.ins) inputs.push_back(c.crouton<QUint8Crouton>(i.dims, i.pads));
    auto* out = c.crouton<QUint8Crouton>(k.out, k.out_pads);
    std::string error;
    auto ops = c.load({{"Concat_1h@cB.t.cB*2", inputs, {out}, {}}}, true, &error);
    EXPECT_TRUE(ops.empty()) << k.what;
  }
}

}  // namespace
