#pragma once
// Test harness for the graph I/O ops: each case writes a one-op blob (the
// op's parameter and data tensors as constant and shape records, then the op
// record named by its type signature, with its output tensor), loads it into
// a graph the way the graph's loader reads an op section, attaches caller
// buffers as the graph's inputs and outputs and runs the op's compiled
// run-list function. Tensor storage comes from one block pool shared by the
// writing and the loading graph, so a tensor made for the blob and the tensor
// the op was loaded with share their bytes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "alloc/allocator.h"
#include "block_pool.h"
#include "graph/graph.h"
#include "graph_io_lists.h"
#include "op/op.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace iotest {

using testsupport::BlockPool;

class PoolAllocator : public kora::Allocator {
 public:
  PoolAllocator(Graph* owner, BlockPool& pool) : Allocator(owner), pool_(&pool) {}
  void allocate_n(void** ptrs, unsigned n, unsigned size, unsigned, MemoryClass, unsigned, DType) override {
    for (unsigned i = 0; i < n; ++i)
      if (ptrs[i] == nullptr) ptrs[i] = pool_->get(size);
  }
  void allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned, unsigned) override {
    for (unsigned i = 0; i < n; ++i)
      if (ptrs[i] == nullptr) ptrs[i] = pool_->get(size);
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

 private:
  BlockPool* pool_;
};

inline std::unique_ptr<Graph> make_graph(BlockPool& pool) {
  auto g = std::make_unique<Graph>();
  g->set_allocator(std::make_unique<PoolAllocator>(g.get(), pool));
  return g;
}

inline OutputDef odef(DType t, std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f) {
  OutputDef od{};
  od.rank = uint32_t(dims.size());
  od.dtype = t;
  for (size_t i = 0; i < dims.size(); ++i) od.dims[i] = dims[i];
  od.zero_offset = offset;
  od.stepsize = scale;
  return od;
}

template <int K>
struct OpKey {};

// A caller buffer of exactly the tensor's storage (so that a read or write
// past it is caught by the address sanitizer), attached as its data.
struct CallerBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  unsigned size = 0;
};

// One op blob and the graph it is loaded into.
class OneOp {
 public:
  OneOp() : writer_(make_graph(pool_)), graph_(make_graph(pool_)) {}
  ~OneOp() { kora::graph_io::clear_standin_io_lists(*graph_); }
  OneOp(OneOp const&) = delete;
  OneOp& operator=(OneOp const&) = delete;

  // ---- tensors for the blob (storage from the pool) ----
  template <typename T>
  ConcreteTensor<T>* flat(std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), *writer_);
    t->set_raw_data_despite_danger(pool_.get(t->total_storage_bytes()));
    ConcreteTensor<T>* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  template <typename T>
  ConcreteTensor<T>* crouton(std::vector<uint32_t> const& dims, std::array<unsigned, 4> pads = {0, 0, 0, 0},
                             int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), *writer_);
    if (pads != std::array<unsigned, 4>{0, 0, 0, 0}) t->change_pad(pads, *writer_->allocator());
    t->allocate_func(*writer_->allocator(), 0);
    ConcreteTensor<T>* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  template <unsigned N>
  TensorShape<N>* shape(std::array<uint32_t, N> const& dims) {
    auto t = std::make_unique<TensorShape<N>>(dims.data());
    TensorShape<N>* raw = t.get();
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

  // ---- caller tensors (graph inputs and outputs, made in the loading graph) ----
  template <typename T>
  ConcreteTensor<T>* caller(std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), *graph_);
    CallerBuffer b;
    b.size = t->total_storage_bytes();
    b.bytes.reset(new unsigned char[b.size == 0 ? 1 : b.size]());
    t->set_raw_data_despite_danger(b.bytes.get());
    buffers_.push_back(std::move(b));
    ConcreteTensor<T>* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  // The caller tensors as the graph's input and output lists: in the graph's
  // own lists (entries not owned) once it keeps them, else in the stand-in
  // lists of the graph object the op framework provides.
  void attach(std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
    attach_to(*graph_, std::move(inputs), std::move(outputs));
  }
  template <typename G>
  static void attach_to(G& g, std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
    if constexpr (kora::graph_io::keeps_io_tensor_lists<G>) {
      static_assert(requires { g.inputs.emplace_back(tensor_uptr(nullptr, kora::DeleterWithDisable<Tensor>(true))); },
                    "attach the caller tensors through the graph's own input and output lists here");
      g.inputs.clear();
      g.outputs.clear();
      for (Tensor* p : inputs) g.inputs.emplace_back(tensor_uptr(p, kora::DeleterWithDisable<Tensor>(true)));
      for (Tensor* p : outputs) g.outputs.emplace_back(tensor_uptr(p, kora::DeleterWithDisable<Tensor>(true)));
    } else {
      kora::graph_io::set_standin_io_lists(g, std::move(inputs), std::move(outputs));
    }
  }

  // ---- the blob ----
  // Writes the constant records of the inputs and the op record, and loads
  // it. Returns the loaded op (owned by the graph's crate), or null after a
  // test failure.
  // With expect_loaded false a refused blob is no test failure: load returns
  // null and refused() tells.
  Op* load(std::string const& signature, std::vector<Tensor const*> const& inputs,
           std::vector<Tensor const*> const& outputs, bool expect_loaded = true) {
    std::vector<uint32_t> buf(1u << 16);
    kora::Serializer s(buf.data(), unsigned(buf.size() * 4), writer_->allocator());
    s.word(uint32_t(inputs.size() + 1));
    uint32_t seq = 0;
    for (Tensor const* t : inputs) {
      s.word(seq++ ^ 0x0217BB12u);
      const bool is_shape = dynamic_cast<TensorShape<4> const*>(t) != nullptr ||
                            dynamic_cast<TensorShape<5> const*>(t) != nullptr;
      if (is_shape) {
        s.serialize_X_type(s.op_type_map(), typeid(OpKey<1>), "Shape", 1);
      } else {
        s.serialize_X_type(s.op_type_map(), typeid(OpKey<0>), "Const", 1);
      }
      s.simple_serialize<uint64_t>(0x100 + seq);
      t->serialize(s);
    }
    s.word(seq++ ^ 0x0217BB12u);
    s.serialize_X_type(s.op_type_map(), typeid(OpKey<2>), signature.c_str(), 1);
    s.simple_serialize<uint64_t>(0x200);
    s.word(uint32_t(inputs.size() | (outputs.size() << 16)));
    if (!inputs.empty()) s.tensor_index().write_refs(s, inputs.data(), unsigned(inputs.size()));
    for (Tensor const* t : outputs) t->serialize(s);
    s.tensor_index().write_fixups(s);
    EXPECT_FALSE(s.overflowed());
    if (s.error_text() != nullptr) ADD_FAILURE() << s.error_text();
    buf.resize(s.total_bytes() / 4);

    kora::Deserializer d(reinterpret_cast<char const*>(buf.data()), unsigned(buf.size() * 4), graph_.get());
    d.allocator = graph_->allocator();
    Op* op = nullptr;
    try {
      const uint32_t n = d.word();
      for (uint32_t i = 0; i < n; ++i) {
        (void)d.word();
        bool flag = false;
        kora::op_uptr o = kora::deserialize_op(d, *graph_, &flag);
        op = o.release();
        d.cur_op_id = 0;
      }
      if (d.object_index().read_ref(d) != 0) d.fail_format("reference table not closed");
      graph_->check_deferred_inputs(d);
    } catch (std::exception const& e) {
      refused_ = true;
      if (!expect_loaded) return nullptr;
      ADD_FAILURE() << "loading " << signature << ": " << e.what() << " " << (d.error_text() ? d.error_text() : "");
      return nullptr;
    }
    return op;
  }

  // Runs the op's run-list function.
  GraphStatus run(Op const* op) {
    auto [fn, arg] = op->compile();
    return fn(arg, graph_.get());
  }
  // What the graph does at the end of every run: wait for every transfer
  // queued on its DMA manager.
  void finish_run() { graph_->dma_manager().wait_all(); }

  Graph& graph() { return *graph_; }
  bool refused() const { return refused_; }

 private:
  BlockPool pool_;
  std::unique_ptr<Graph> writer_;
  std::unique_ptr<Graph> graph_;
  std::vector<std::unique_ptr<Tensor>> owned_;
  std::vector<CallerBuffer> buffers_;
  bool refused_ = false;
};

// Bytes of a flat tensor's storage.
inline unsigned char* bytes_of(Tensor* t) { return static_cast<unsigned char*>(t->raw_data()); }

// Deterministic byte pattern (seeded so that inputs and outputs differ).
inline void fill_pattern(Tensor* t, unsigned seed) {
  unsigned char* p = bytes_of(t);
  const unsigned n = t->total_storage_bytes();
  for (unsigned i = 0; i < n; ++i) p[i] = (unsigned char)((i * 37u + seed * 101u + 11u) ^ (i >> 8));
}

// Every DMA engine mode, for table-driven cases; the fixture restores the
// mode afterwards.
inline char const* mode_name(int m) {
  return m == DMA_ENGINE_IMMEDIATE ? "immediate" : m == DMA_ENGINE_DEFERRED ? "deferred" : "threaded";
}

class ModeGuard {
 public:
  explicit ModeGuard(int mode) : previous_(dma_engine_set_mode(mode)) {}
  ~ModeGuard() { dma_engine_set_mode(previous_); }
  ModeGuard(ModeGuard const&) = delete;
  ModeGuard& operator=(ModeGuard const&) = delete;

 private:
  int previous_;
};

// Captures what the ops print on standard output during a scope.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  std::string text() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  ~LogCapture() { (void)text(); }

 private:
  bool done_ = false;
  std::string text_;
};

struct Quant {
  int32_t off;
  float scale;
};

// The element arithmetic, written out: a quantised code reads as
// scale * (code - offset); a value is written as the nearest integer (ties to
// even) of fma(v, 1/scale, offset), clamped to the code range.
template <typename T>
float decode(typename ConcreteTensor<T>::element_type c, int32_t off, float scale) {
  if constexpr (T::dtype == DType::Float32) {
    return c;
  } else {
    return float(int32_t(c) - off) * scale;
  }
}
template <typename T>
typename ConcreteTensor<T>::element_type encode(float v, int32_t off, float scale) {
  using E = typename ConcreteTensor<T>::element_type;
  if constexpr (T::dtype == DType::Float32) {
    return v;
  } else {
    const double r = std::nearbyint(double(std::fma(v, 1.0f / scale, float(off))));
    const double lo = double(std::numeric_limits<E>::min()), hi = double(std::numeric_limits<E>::max());
    return E(r < lo ? lo : r > hi ? hi : r);
  }
}

}  // namespace iotest
