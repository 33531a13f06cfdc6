#pragma once
// Helpers for the op framework tests: a memory planner that restores block
// pointers from indexes into a shared pool, a writer that composes op
// sections of prepared blobs, a small op-section loader, and the test ops
// (test_ops.cpp), registered through an op table like any op file.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "alloc/allocator.h"
#include "block_pool.h"
#include "graph/graph_context.h"
#include "op/op.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace optest {

using testsupport::BlockPool;

class PoolAllocator : public kora::Allocator {
 public:
  PoolAllocator(Graph* owner, BlockPool& pool) : Allocator(owner), pool_(&pool) {}
  void allocate_n(void** ptrs, unsigned n, unsigned size, unsigned, MemoryClass, unsigned, DType) override {
    for (unsigned i = 0; i < n; ++i)
      if (ptrs[i] == nullptr) ptrs[i] = pool_->get(size);
    ++allocations;
  }
  // Flag 1: a new block even where the slot holds one; reference counts
  // are not kept (the pool frees everything at the end).
  void allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned, unsigned flags) override {
    if ((flags & 1u) == 0) return;
    for (unsigned i = 0; i < n; ++i) ptrs[i] = pool_->get(size);
  }
  void set_tcm_pool(void*, unsigned) override {}
  void set_largest_memory_alloc_size(unsigned) override {}
  void serialize(kora::Serializer&) const override {}
  void deserialize(kora::Deserializer&) override {}
  void serialize_block(kora::Serializer& s, void const* block, unsigned) const override {
    s.word(pool_->index_of(block));
  }
  void const* deserialize_block(kora::Deserializer& d) override {
    const uint32_t i = d.word();
    if (i != 0 && pool_->at(i) == nullptr) d.fail_format("bad test block index");
    return pool_->at(i);
  }
  unsigned allocations = 0;

 private:
  BlockPool* pool_;
};

// A graph whose planner is a PoolAllocator over the given pool.
inline std::unique_ptr<Graph> make_graph(BlockPool& pool) {
  auto g = std::make_unique<Graph>();
  g->set_allocator(std::make_unique<PoolAllocator>(g.get(), pool));
  return g;
}

inline OutputDef odef(DType t, std::array<uint32_t, 4> dims) {
  OutputDef od{};
  od.rank = 4;
  od.dtype = t;
  for (unsigned i = 0; i < 4; ++i) od.dims[i] = dims[i];
  od.stepsize = 1.0f;
  return od;
}

// Distinct type-table keys for op records written by hand.
template <int K>
struct OpKey {};

// Composes a blob op section: count word, then per op the sequence word,
// the op record header and its body, then the tensor-reference table.
// Tensors are made in the writer's own graph with storage from the pool.
class OpSectionWriter {
 public:
  explicit OpSectionWriter(BlockPool& pool)
      : pool_(pool), graph_(make_graph(pool)), buf_(16384), s_(buf_.data(), unsigned(buf_.size() * 4), graph_->allocator()) {}

  template <typename T>
  ConcreteTensor<T>* flat(std::array<uint32_t, 4> dims, std::vector<float> const& values = {}) {
    OutputDef od = odef(T::dtype, dims);
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, od, *graph_);
    t->set_raw_data_despite_danger(pool_.get(t->total_storage_bytes()));
    using E = typename ConcreteTensor<T>::element_type;
    E* p = static_cast<E*>(t->raw_data());
    for (size_t i = 0; i < values.size(); ++i) p[i] = E(values[i]);
    ConcreteTensor<T>* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  TensorShape<4>* shape4(std::array<uint32_t, 4> dims) {
    auto t = std::make_unique<TensorShape<4>>(dims.data());
    TensorShape<4>* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  template <DType D>
  TensorSclrDT<D>* scalar(typename TensorSclrDT<D>::value_type v) {
    auto t = std::make_unique<TensorSclrDT<D>>(v);
    TensorSclrDT<D>* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }

  void begin(uint32_t n_ops) { s_.word(n_ops); }
  // Sequence word, type word (name on first use), id, checkpoint words.
  template <typename Key>
  void header(char const* name, uint64_t id, uint32_t flags = 1, int wait = 0, int signal = -1) {
    s_.word(seq_++ ^ 0x0217BB12u);
    s_.serialize_X_type(s_.op_type_map(), typeid(Key), name, flags);
    s_.simple_serialize<uint64_t>(id);
    switch (flags & 3u) {
      case 0:
        s_.simple_serialize<int>(wait);
        s_.simple_serialize<int>(signal);
        break;
      case 2:
        s_.simple_serialize<int>(signal);
        break;
      case 3:
        s_.simple_serialize<int>(wait);
        break;
      default:
        break;
    }
  }
  // Count word, input references, output records (a typical or variadic body).
  void body(std::vector<Tensor const*> const& ins, std::vector<Tensor const*> const& outs, int count_word = -1) {
    s_.word(count_word >= 0 ? uint32_t(count_word) : uint32_t(ins.size() | (outs.size() << 16)));
    if (!ins.empty()) s_.tensor_index().write_refs(s_, ins.data(), unsigned(ins.size()));
    for (Tensor const* t : outs) t->serialize(s_);
  }
  // Tensor records only (wrapper and placeholder bodies).
  void tensors(std::vector<Tensor const*> const& outs) {
    for (Tensor const* t : outs) t->serialize(s_);
  }
  void word(uint32_t w) { s_.word(w); }
  std::vector<uint32_t> finish() {
    s_.tensor_index().write_fixups(s_);
    EXPECT_FALSE(s_.overflowed());
    std::vector<uint32_t> out(buf_.begin(), buf_.begin() + s_.total_bytes() / 4);
    return out;
  }
  kora::Serializer& stream() { return s_; }

 private:
  BlockPool& pool_;
  std::unique_ptr<Graph> graph_;
  std::vector<uint32_t> buf_;
  kora::Serializer s_;
  std::vector<std::unique_ptr<Tensor>> owned_;
  uint32_t seq_ = 0;
};

struct LoadedOp {
  Op* op;
  bool vector_list;
  kora::OpExtraInfo info;
};

// Reads an op section the way the graph's loader does: the op count, per op
// the sequence word and the record, the current-op scratch after each op,
// then the tensor-reference table and the deferred input checks.
inline std::vector<LoadedOp> load_op_section(Graph& g, kora::Deserializer& d) {
  d.allocator = g.allocator();
  std::vector<LoadedOp> ops;
  const uint32_t n = d.word();
  for (uint32_t i = 0; i < n; ++i) {
    (void)d.word();
    bool flag = false;
    kora::op_uptr op = kora::deserialize_op(d, g, &flag);
    ops.push_back(LoadedOp{op.release(), flag, kora::OpExtraInfo{d.cur_op_id, {d.cur_wait_idx, d.cur_signal_idx}}});
    d.cur_op_id = 0;
  }
  const uint32_t end = d.object_index().read_ref(d);
  if (end != 0) d.fail_format("reference table not closed");
  g.check_deferred_inputs(d);
  return ops;
}

inline std::vector<LoadedOp> load_op_section(Graph& g, std::vector<uint32_t> const& blob) {
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), &g);
  return load_op_section(g, d);
}

// ---- the test ops (test_ops.cpp) ----

// Destructor log of the logged test ops, in destruction order.
std::vector<Op const*>& destroyed_ops();

// What the test implementations saw on their last call.
struct CallLog {
  Graph const* fill_graph = nullptr;
  unsigned concat_list = 0;
  unsigned split_list = 0;
  unsigned calls = 0;
};
CallLog& call_log();

}  // namespace optest
