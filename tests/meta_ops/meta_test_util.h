#pragma once
// Helpers for the meta-op tests: op records written word by word, a graph
// whose planner has a host buffer as its VTCM and pools of chosen memory
// classes, and the steps the loader and the run lists take with an op.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "blob_composer.h"
#include "graph/graph.h"
#include "op/meta_ops_common.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"

namespace metatest {

// Op records of one blob's op section: type word (name on the type's first
// use), id, checkpoint words of the store type, then the body.
class RecordWriter {
 public:
  void op(std::string const& name, uint64_t id, std::vector<uint32_t> const& body, uint32_t flags = 1) {
    auto it = types_.find(name);
    if (it == types_.end()) {
      const uint32_t index = uint32_t(types_.size());
      types_[name] = index;
      words_.push_back(index | (flags << 28));
      words_.push_back(uint32_t(name.size()));
      std::vector<uint32_t> text((name.size() + 3) / 4, 0u);
      std::memcpy(text.data(), name.data(), name.size());
      words_.insert(words_.end(), text.begin(), text.end());
    } else {
      words_.push_back(it->second | (flags << 28));
    }
    words_.push_back(uint32_t(id));
    words_.push_back(uint32_t(id >> 32));
    if ((flags & 3u) == 0) {
      words_.push_back(0);
      words_.push_back(uint32_t(-1));
    } else if ((flags & 3u) == 2 || (flags & 3u) == 3) {
      words_.push_back(0);
    }
    words_.insert(words_.end(), body.begin(), body.end());
  }
  std::vector<uint32_t> const& words() const { return words_; }

 private:
  std::map<std::string, uint32_t> types_;
  std::vector<uint32_t> words_;
};

// A length-prefixed block: {bytes of the words, the words}.
inline std::vector<uint32_t> with_len(std::vector<uint32_t> const& w) {
  std::vector<uint32_t> out{uint32_t(4 * w.size())};
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

// A graph with a host VTCM of tcm_bytes and the default planner.
class MetaGraph {
 public:
  explicit MetaGraph(unsigned tcm_bytes = 65536) : g_(std::make_unique<Graph>()), tcm_bytes_(tcm_bytes) {
    planner_ = dynamic_cast<fa::FancyAllocator*>(g_->allocator());
    tcm_ = static_cast<uint8_t*>(std::aligned_alloc(2048, tcm_bytes == 0 ? 2048 : tcm_bytes));
    std::memset(tcm_, 0, tcm_bytes == 0 ? 2048 : tcm_bytes);
    if (planner_ != nullptr) planner_->set_tcm_pool(tcm_bytes == 0 ? nullptr : tcm_, tcm_bytes);
  }
  ~MetaGraph() {
    g_->dma_manager().wait_all();
    g_.reset();
    std::free(tcm_);
  }
  MetaGraph(MetaGraph const&) = delete;
  MetaGraph& operator=(MetaGraph const&) = delete;

  Graph& graph() { return *g_; }
  fa::FancyAllocator& planner() { return *planner_; }
  uint8_t* tcm() { return tcm_; }
  unsigned tcm_bytes() const { return tcm_bytes_; }

  // A pool of main memory of that class (zeroed); its 1-based number.
  unsigned add_pool(unsigned bytes, unsigned mem_class) { return planner_->add_pool(256, bytes, mem_class).second; }
  uint8_t* pool_mem(unsigned number) {
    return reinterpret_cast<uint8_t*>(uintptr_t(planner_->pool_table()[number - 1].base));
  }

  // Restores the plan that the composer's planner holds, through its
  // allocator section (so pools get memory and apertures their bases as in a
  // loaded graph).
  void restore_plan(blobc::BlobComposer& c) {
    c.allocator_section();
    std::vector<uint32_t> words = c.finish();
    kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(4 * words.size()), g_.get());
    ASSERT_EQ(d.word(), 0xFA0000FAu);
    planner_->deserialize(d);
    ASSERT_FALSE(d.has_error()) << d.error_text();
  }

  // Reads the records as the loader does; the ops stay in the crate. A
  // refused record leaves the stream's error text in *error.
  std::vector<Op*> load(RecordWriter const& w, char const** error = nullptr) {
    std::vector<uint32_t> const& words = w.words();
    kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(4 * words.size()), g_.get());
    d.allocator = g_->allocator();
    std::vector<Op*> ops;
    try {
      while (d.bytes_left() != 0) {
        kora::op_uptr op = kora::deserialize_op(d, *g_, nullptr);
        ops.push_back(op.release());
        d.cur_op_id = 0;
      }
    } catch (...) {
      if (error != nullptr) *error = d.error_text();
      throw;
    }
    return ops;
  }
  Op* load_one(std::string const& name, std::vector<uint32_t> const& body) {
    RecordWriter w;
    w.op(name, 0x100000001ull, body);
    std::vector<Op*> ops = load(w);
    return ops.empty() ? nullptr : ops.front();
  }

  // What the graph's compile does for these ops: slots sized to the
  // checkpoint count, then each op's run-list item.
  std::vector<kora::Executable::ItemType> compile(std::vector<Op*> const& ops) {
    if (g_->chkpt_slots().size() < g_->chkpt_count()) g_->chkpt_slots().resize(g_->chkpt_count(), 0u);
    std::vector<kora::Executable::ItemType> items;
    for (Op* op : ops) items.push_back(op->compile());
    return items;
  }
  // The memory map the test's planner gives (no apertures created).
  kora::ScfdMemoryMap memory_map() {
    kora::ScfdMemoryMap mm;
    mm.tcm_base = tcm_bytes_ == 0 ? nullptr : tcm_;
    mm.aperture_base = planner_->first_aperture_base();
    mm.pools = planner_->pool_table();
    mm.pool_count = planner_->pool_count();
    return mm;
  }
  // Runs an item as the run list would. The graph keeps the memory map of a
  // running execution only while one runs: spills, fills and zaps run here
  // under the planner's map.
  GraphStatus run(kora::Executable::ItemType const& item) {
    auto const* op = static_cast<Op const*>(item.second);
    if (auto const* f = dynamic_cast<kora::FillOp const*>(op)) return f->walk<true>(memory_map());
    if (auto const* s = dynamic_cast<kora::SpillOp const*>(op)) return s->walk<false>(memory_map());
    if (auto const* z = dynamic_cast<kora::BlockZapOp const*>(op)) {
      kora::BlockZapOp::run_program(z->record() + 1, tcm_);
      return 0;
    }
    return item.first(item.second, g_.get());
  }

 private:
  std::unique_ptr<Graph> g_;
  fa::FancyAllocator* planner_ = nullptr;
  uint8_t* tcm_ = nullptr;
  unsigned tcm_bytes_;
};

// Runs a test body once per DMA engine mode.
class EngineModes : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dma_engine_test_reset();
    previous_ = dma_engine_set_mode(GetParam());
  }
  void TearDown() override {
    dma_engine_set_mode(previous_);
    dma_engine_test_reset();
  }
  bool deferred() const { return GetParam() == DMA_ENGINE_DEFERRED; }

 private:
  int previous_ = DMA_ENGINE_IMMEDIATE;
};

inline std::string mode_name(::testing::TestParamInfo<int> const& info) {
  switch (info.param) {
    case DMA_ENGINE_IMMEDIATE:
      return "Immediate";
    case DMA_ENGINE_DEFERRED:
      return "Deferred";
    default:
      return "Threaded";
  }
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = uint8_t(x >> 16);
  }
  return v;
}

}  // namespace metatest
