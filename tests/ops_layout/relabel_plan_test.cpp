// A crouton relabel inside a whole prepared graph: the memory plan gives the
// relabel's output the input's blocks, the relabel does no run-list work, and
// the op after it reads the input's data through the relabelled tensor (here
// a copy into TCM, read back by a probe op at its turn in the run list).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "tcm_probe.h"
#include "graph/graph.h"
#include "op/meta_ops_common.h"
#include "op/typical_op.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"

namespace {

using tcmprobe::probes;
constexpr auto def = tcmprobe::rank4_def;

TEST(RelabelInAGraph, OutputSharesTheInputsPlannedBlocksAndDoesNoWork) {
  compute_resource_test_reset();
  Graph::reset_process_state_for_test();
  tcmprobe::register_tcm_probe("layouttest::vtcm");

  blobc::BlobComposer c;
  c.set_tcm_bytes(4 * 2048);
  using In = ConcreteTensor<Tdefs::QUint8Crouton>;
  using Tcm = ConcreteTensor<Tdefs::QUint8Crouton_TCM>;
  const std::array<uint32_t, 4> dims{1, 9, 9, 32};  // 2 x 2 blocks
  std::vector<std::vector<uint8_t>> data(4, std::vector<uint8_t>(2048));
  for (unsigned b = 0; b < 4; ++b)
    for (unsigned i = 0; i < 2048; ++i) data[b][i] = uint8_t(i * 7 + b * 61 + 1);
  auto src = std::make_unique<In>(nullptr, def(DType::QUInt8, dims), *c.graph());
  auto relabelled = std::make_unique<In>(nullptr, def(DType::QUInt8, dims), *c.graph());
  auto tcm = std::make_unique<Tcm>(nullptr, def(DType::QUInt8, dims), *c.graph());
  ASSERT_EQ(src->blocktab_len(), 4u);
  std::vector<uint32_t> tcm_offsets;
  for (unsigned b = 0; b < 4; ++b) {
    void* block = c.const_block(data[b].data(), 2048);
    src->blocktab_ptr()[b] = block;
    relabelled->blocktab_ptr()[b] = block;  // the plan: the input's blocks
    void* t = c.tcm_block(2048, 2048);
    tcm->blocktab_ptr()[b] = t;
    tcm_offsets.push_back(c.tcm_offset(t));
  }

  blobc::GraphBlobSpec blob;
  blob.unlisted = {{blobc::OpSpec{"Const", 1}, [&](blobc::BlobComposer& b) { b.tensor(src.get()); }}};
  blob.listed = {
      {blobc::OpSpec{"ForceFormat_Crouton_free@cB*2", 2},
       [&](blobc::BlobComposer& b) {
         b.word(1u | (1u << 16));
         b.ref(src.get());
         b.tensor(relabelled.get());
       }},
      {blobc::OpSpec{"ConvLayer.opt.activations_to_vtcm@CB.cB.", 3},
       [&](blobc::BlobComposer& b) {
         b.word(1u | (1u << 16));
         b.ref(relabelled.get());
         b.tensor(tcm.get());
       }},
  };
  for (unsigned b = 0; b < 4; ++b)
    blob.listed.push_back({blobc::OpSpec{"layouttest::vtcm", 10 + b},
                           [&, b](blobc::BlobComposer& bc) { bc.words({tcm_offsets[b], 2048}); }});
  const std::vector<uint32_t> words = c.compose(blob);

  kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(words.size() * 4), nullptr);
  auto g = std::make_unique<Graph>(1000ul, d, true, nullptr, 0u);
  ASSERT_EQ(g->state(), Graph::kPrepared) << (d.error_text() != nullptr ? d.error_text() : "");
  for (int run = 0; run < 2; ++run) {
    probes().clear();
    ASSERT_EQ(g->execute(), 0);
    ASSERT_EQ(probes().size(), 4u);
    for (unsigned b = 0; b < 4; ++b) EXPECT_EQ(probes()[b], data[b]) << "block " << b;
  }
  g.reset();
  Graph::reset_process_state_for_test();
  compute_resource_test_reset();
}

}  // namespace
