#pragma once
// Test harness of the layout and staging ops: a blob of several op records
// (op outputs referenced as later ops' inputs, meta-op records with raw
// bodies) loaded into a graph the way the loader reads an op section, then
// run entry by entry through the ops' compiled run-list functions. Tensor
// storage comes from a block pool shared by the writing and the loading
// graph (iotest::PoolAllocator), so a tensor made for the blob and the tensor
// an op was loaded with share their bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../ops_graph_io/io_test_util.h"
#include "alloc/allocator.h"

namespace layouttest {

using iotest::BlockPool;
using iotest::odef;

struct OpSpec {
  std::string signature;
  std::vector<Tensor const*> inputs;
  std::vector<Tensor const*> outputs;
  std::vector<uint32_t> meta_body;  // meta ops ("@..."): the record body
};

// The test pool allocator with a mode that tests choose.
class ModeAllocator : public iotest::PoolAllocator {
 public:
  using iotest::PoolAllocator::PoolAllocator;
  void force_mode(Mode m) { mode_ = m; }
};

class Chain {
 public:
  Chain() : writer_(iotest::make_graph(pool_)), graph_(std::make_unique<Graph>()) {
    auto a = std::make_unique<ModeAllocator>(graph_.get(), pool_);
    alloc_ = a.get();
    graph_->set_allocator(std::move(a));
  }
  // The loading graph's allocator mode.
  void set_alloc_mode(kora::Allocator::Mode m) { alloc_->force_mode(m); }
  ~Chain() {
    graph_->dma_manager().wait_all();
    kora::graph_io::clear_standin_io_lists(*graph_);
  }
  Chain(Chain const&) = delete;
  Chain& operator=(Chain const&) = delete;

  // A flat tensor with pool storage (zeroed).
  template <typename T>
  ConcreteTensor<T>* flat(std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), *writer_);
    t->set_raw_data_despite_danger(pool_.get(t->total_storage_bytes()));
    return keep(std::move(t));
  }
  // A crouton tensor with leading pads and pool blocks (zeroed).
  template <typename T>
  ConcreteTensor<T>* crouton(std::vector<uint32_t> const& dims, std::array<unsigned, 4> pads = {0, 0, 0, 0},
                             int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), *writer_);
    if (pads != std::array<unsigned, 4>{0, 0, 0, 0}) t->change_pad(pads, *writer_->allocator());
    t->allocate_func(*writer_->allocator(), 0);
    return keep(std::move(t));
  }
  // A tensor of another kind (shapes), owned here.
  template <typename T>
  T* own(std::unique_ptr<T> t) {
    return keep(std::move(t));
  }
  // A caller buffer of exactly the tensor's storage, in the loading graph.
  template <typename T>
  ConcreteTensor<T>* caller(std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), *graph_);
    auto bytes = std::make_unique<unsigned char[]>(t->total_storage_bytes() + 1);
    t->set_raw_data_despite_danger(bytes.get());
    buffers_.push_back(std::move(bytes));
    return keep(std::move(t));
  }
  void attach(std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
    iotest::OneOp::attach_to(*graph_, std::move(inputs), std::move(outputs));
  }

  // Writes and loads the ops; the loaded ops in order, or an empty list with
  // *error set when the blob is refused (expect_refusal: without a test
  // failure).
  std::vector<Op*> load(std::vector<OpSpec> const& ops, bool expect_refusal = false, std::string* error = nullptr) {
    std::vector<uint32_t> buf(1u << 18);
    kora::Serializer s(buf.data(), unsigned(buf.size() * 4), writer_->allocator());
    // Inputs that no earlier op makes are written first, as constant (or
    // shape) records.
    std::vector<Tensor const*> made, sources;
    auto known = [](std::vector<Tensor const*> const& v, Tensor const* t) {
      for (Tensor const* x : v)
        if (x == t) return true;
      return false;
    };
    for (OpSpec const& o : ops) {
      for (Tensor const* t : o.inputs)
        if (!known(made, t) && !known(sources, t)) sources.push_back(t);
      for (Tensor const* t : o.outputs) made.push_back(t);
    }
    s.word(uint32_t(sources.size() + ops.size()));
    uint32_t seq = 0;
    for (Tensor const* t : sources) {
      s.word(seq++ ^ 0x0217BB12u);
      const bool is_shape = dynamic_cast<TensorShape<4> const*>(t) != nullptr ||
                            dynamic_cast<TensorShape<5> const*>(t) != nullptr;
      s.serialize_X_type(s.op_type_map(), is_shape ? typeid(iotest::OpKey<1>) : typeid(iotest::OpKey<0>),
                         is_shape ? "Shape" : "Const", 1);
      s.simple_serialize<uint64_t>(0x100 + seq);
      t->serialize(s);
    }
    std::vector<std::string> names;
    for (OpSpec const& o : ops) {
      s.word(seq++ ^ 0x0217BB12u);
      size_t k = 0;
      while (k < names.size() && names[k] != o.signature) ++k;
      if (k == names.size()) names.push_back(o.signature);
      EXPECT_LT(k, 8u) << "at most 8 distinct op types per blob";
      s.serialize_X_type(s.op_type_map(), type_key(uint32_t(k)), o.signature.c_str(), 1);
      s.simple_serialize<uint64_t>(0x200 + seq);
      if (!o.signature.empty() && o.signature[0] == '@') {
        for (uint32_t w : o.meta_body) s.word(w);
        continue;
      }
      s.word(uint32_t(o.inputs.size() | (o.outputs.size() << 16)));
      if (!o.inputs.empty()) s.tensor_index().write_refs(s, o.inputs.data(), unsigned(o.inputs.size()));
      for (Tensor const* t : o.outputs) t->serialize(s);
    }
    s.tensor_index().write_fixups(s);
    EXPECT_FALSE(s.overflowed());
    buf.resize(s.total_bytes() / 4);

    kora::Deserializer d(reinterpret_cast<char const*>(buf.data()), unsigned(buf.size() * 4), graph_.get());
    d.allocator = graph_->allocator();
    std::vector<Op*> loaded;
    try {
      const uint32_t n = d.word();
      for (uint32_t i = 0; i < n; ++i) {
        (void)d.word();
        bool flag = false;
        kora::op_uptr op = kora::deserialize_op(d, *graph_, &flag);
        if (i >= sources.size()) loaded.push_back(op.get());
        (void)op.release();
        d.cur_op_id = 0;
      }
      if (d.object_index().read_ref(d) != 0) d.fail_format("reference table not closed");
      graph_->check_deferred_inputs(d);
    } catch (std::exception const& e) {
      if (error != nullptr) *error = e.what();
      if (!expect_refusal) ADD_FAILURE() << "loading: " << e.what() << " " << (d.error_text() ? d.error_text() : "");
      return {};
    }
    if (expect_refusal) ADD_FAILURE() << "the blob was accepted";
    if (graph_->chkpt_slots().size() < graph_->chkpt_count()) graph_->chkpt_slots().resize(graph_->chkpt_count(), 0u);
    return loaded;
  }

  // The graph's allocation pass over the ops (their allocate operations).
  void allocate(std::vector<Op*> const& ops) {
    for (Op* op : ops) ASSERT_EQ(op->allocate(), 0);
  }
  // Runs the ops' run-list functions in order; the first failure ends it.
  GraphStatus run(std::vector<Op*> const& ops) {
    for (Op* op : ops) {
      auto [fn, arg] = op->compile();
      const GraphStatus r = fn(arg, graph_.get());
      if (r != 0) return r;
    }
    return 0;
  }
  void finish_run() { graph_->dma_manager().wait_all(); }
  Graph& graph() { return *graph_; }
  Graph& writer() { return *writer_; }

 private:
  template <typename T>
  T* keep(std::unique_ptr<T> t) {
    T* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  // A distinct type key per record (so that each record names its type).
  static std::type_info const& type_key(uint32_t i) {
    static std::type_info const* const keys[] = {
        &typeid(iotest::OpKey<100>), &typeid(iotest::OpKey<101>), &typeid(iotest::OpKey<102>),
        &typeid(iotest::OpKey<103>), &typeid(iotest::OpKey<104>), &typeid(iotest::OpKey<105>),
        &typeid(iotest::OpKey<106>), &typeid(iotest::OpKey<107>)};
    return *keys[i < 8 ? i : 7];
  }

  BlockPool pool_;
  ModeAllocator* alloc_ = nullptr;
  std::unique_ptr<Graph> writer_;
  std::unique_ptr<Graph> graph_;
  std::vector<std::unique_ptr<Tensor>> owned_;
  std::vector<std::unique_ptr<unsigned char[]>> buffers_;
};

// Deterministic bytes of a tensor's whole storage (flat) or of every block
// (crouton), seeded.
inline void fill_bytes(void* p, unsigned n, unsigned seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (unsigned i = 0; i < n; ++i) b[i] = (unsigned char)((i * 37u + seed * 101u + 11u) ^ (i >> 8));
}

}  // namespace layouttest
