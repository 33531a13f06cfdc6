#pragma once
// BlobComposer: writes prepared-graph blobs, section by section, in the order
// the graph loader reads them, through a kora::Serializer:
//
//   header                    header()
//   aux records               aux_record() (any number), then
//   allocator section         allocator_section() (begins with 0xFA0000FA)
//   second aux block          second_aux_begin(), aux_record()..., second_aux_end()
//   input tensors             tensors(inputs)
//   output tensors            tensors(outputs)
//   checkpoint counters       counters(values)
//   op counts                 op_counts(T, M, V)
//   op records                op(blob_desc, body) T times (sequence word, record)
//   reference table           references()
//   end                       end() (aux_record() before it, when wanted)
//
// The memory plan comes first: the TCM size of pool 1 and the blocks that
// tensors use (tcm_block, main_block, const_block). Tensors are real tensor
// objects made by the composer (flat_tensor) over such blocks; their records
// are written by the tensors' own serialisers, so the block pointers go out
// in the planner's encoding and shapes and interfaces as shared objects. An
// op record is the type word (the op's registered name on its first use, the
// store type and the vector-list flag), the 64-bit id, the checkpoint words
// of the store type and the body that the caller's function writes with
// word(), ref() and tensor().
//
// compose() writes a whole blob from a GraphBlobSpec in one call. Every
// section start is marked (mark_of), so that tests can truncate or corrupt a
// blob at a chosen place; patch() and truncated() do that on the result.
//
// Example:
//   blobc::BlobComposer c;
//   c.set_tcm_bytes(4096);
//   Tensor* in = c.flat_tensor<Tdefs::Int32>({1, 1, 1, 4}, c.main_block(16));
//   c.header();
//   c.allocator_section();
//   ...
//   std::vector<uint32_t> blob = c.finish();
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "serialize/serializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tensor.h"

class Graph;

namespace blobc {

// One op record.
struct OpSpec {
  std::string name;        // key of the op deserializer registry
  uint64_t id = 0;
  int wait = 0;            // checkpoint counter indices (-1: none)
  int signal = -1;
  int store_type = -1;     // checkpoint words written: -1 from {wait, signal}; else 0 to 3
  bool vector = false;     // the op goes to the vector list
};

class BlobComposer;
// Writes an op record's body.
using BodyFn = std::function<void(BlobComposer&)>;

// One op of a GraphBlobSpec.
struct OpEntry {
  OpSpec blob_desc;
  BodyFn body;  // may be empty (no body words)
};

// One aux record.
struct AuxSpec {
  uint16_t tag;
  std::vector<uint32_t> payload;
};

// A whole blob. Counts T, M and V come from the lists unless overridden.
struct GraphBlobSpec {
  uint32_t vtcm_need_units = 0xFFFFFFFFu;  // header VTCM word (bytes / 256); default: the TCM pool's size
  std::vector<AuxSpec> aux_before;  // records before the allocator section
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  std::vector<uint32_t> counters{0};
  std::vector<OpEntry> unlisted;  // written first: on no run list
  std::vector<OpEntry> listed;    // main or vector ops, in blob order
  int64_t total_override = -1;
  int64_t main_override = -1;
  int64_t vector_override = -1;
};

class BlobComposer {
 public:
  // A composer whose blob may grow to capacity_bytes, with an empty graph of
  // its own for its tensors' shapes and interfaces.
  explicit BlobComposer(unsigned capacity_bytes = 4u << 20);
  // The same, with the caller's graph (which must outlive the composer) in
  // place of its own: for tests that watch what a graph's construction and
  // destruction do to the platform (power votes and clients).
  BlobComposer(unsigned capacity_bytes, Graph& graph);
  ~BlobComposer();
  BlobComposer(BlobComposer const&) = delete;
  BlobComposer& operator=(BlobComposer const&) = delete;

  // ---- memory plan (before allocator_section) ----
  // Bytes of the TCM pool (pool 1) the plan uses.
  void set_tcm_bytes(uint32_t bytes);
  uint32_t tcm_bytes() const { return tcm_bytes_; }
  // A block of the TCM pool (an address in the composer's TCM window; the
  // loaded graph finds it at the same offset of its VTCM).
  void* tcm_block(uint32_t bytes, uint32_t align = 256);
  // A main-memory pool of its own; the loaded graph gets zeroed memory.
  void* main_block(uint32_t bytes);
  // A constant pool holding a copy of data; the blob carries the bytes.
  void* const_block(void const* data, uint32_t bytes);
  // Offset of a TCM block from the TCM base.
  uint32_t tcm_offset(void const* p) const;

  // ---- tensors (owned by the composer) ----
  // A flat tensor of type T with the dims over storage.
  template <typename T>
  Tensor* flat_tensor(std::array<unsigned, 4> dims, void* storage) {
    OutputDef od{};
    od.rank = 4;
    od.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = dims[i];
    od.stepsize = 1.0f;
    return concrete_tensor<T>(od, storage);
  }
  // A tensor of type T as od describes it, over storage (a flat layout's
  // data; a chunked layout gets a block table of null entries instead).
  template <typename T>
  Tensor* concrete_tensor(OutputDef const& od, void* storage) {
    auto* t = new ConcreteTensor<T>(nullptr, od, *graph(),
                                    static_cast<typename ConcreteTensor<T>::element_type*>(storage));
    tensors_.emplace_back(t);
    return t;
  }

  // ---- sections ----
  // The header: magic, content type 1, identification, the VTCM word (set to
  // vtcm_need_units at finish; by default the TCM pool's size), build tag,
  // options record.
  void header(uint32_t vtcm_need_units = 0xFFFFFFFFu);
  // One aux record {(tag << 16) | ~tag, payload length, payload}.
  void aux_record(uint16_t tag, std::vector<uint32_t> const& payload);
  // The three aperture sizes (tag 0xD341).
  void aux_aperture_sizes(uint32_t a0, uint32_t a1, uint32_t a2) { aux_record(0xD341, {a0, a1, a2}); }
  // The allocator section: 0xFA0000FA, then the planner's section.
  void allocator_section();
  // The optional second aux block: 0xFA0000FE, records, 0xFA0000FA.
  void second_aux_begin() { word(0xFA0000FEu); }
  void second_aux_end() { word(0xFA0000FAu); }
  // A tensor list: the count, then each tensor's record.
  void tensors(std::vector<Tensor*> const& list);
  // The checkpoint counters: the count, then the values.
  void counters(std::vector<uint32_t> const& values);
  void op_counts(uint32_t total, uint32_t main, uint32_t vector) { s_->serialize_uint32(total, main, vector); }
  // One op: its sequence word (its index XOR 0x0217BB12), the record header,
  // then the body.
  void op(OpSpec const& blob_desc, BodyFn const& body = nullptr);
  // The reference table: pending fix-ups, then 0.
  void references();
  // 0xBEEFF00D.
  void end() { word(0xBEEFF00Du); }

  // ---- body writers ----
  void word(uint32_t w) { s_->word(w); }
  void words(std::vector<uint32_t> const& ws) {
    for (uint32_t w : ws) s_->word(w);
  }
  // A tensor reference (a forward one when the tensor has not been written).
  void ref(Tensor const* t);
  // A tensor's record.
  void tensor(Tensor const* t);

  // ---- result ----
  // Names the current position (in words) for mark_of.
  void mark(std::string const& name) { marks_[name] = position(); }
  uint32_t mark_of(std::string const& name) const { return marks_.at(name); }
  std::map<std::string, uint32_t> const& marks() const { return marks_; }
  uint32_t position() const { return s_->total_bytes() / 4; }
  // The blob's words (the header's VTCM word filled in).
  std::vector<uint32_t> finish();

  // Writes a whole blob as the GraphBlobSpec describes it (header to end marker), marking
  // "header", "aux", "allocator", "inputs", "outputs", "counters", "op_counts",
  // "op0", "op1", ..., "references", "end".
  std::vector<uint32_t> compose(GraphBlobSpec const& blob_desc);

  kora::Serializer& serializer() { return *s_; }
  fa::FancyAllocator& planner() { return *fa_; }
  // The (empty) graph the composer's tensors, shapes and interfaces belong to.
  Graph* graph() { return graph_; }

 private:
  BlobComposer(unsigned capacity_bytes, std::unique_ptr<Graph> own, Graph* graph);

  std::unique_ptr<Graph> own_graph_;  // first: everything below refers to the graph
  Graph* graph_;
  std::vector<uint32_t> buf_;
  std::unique_ptr<uint8_t[]> tcm_storage_;
  uint8_t* tcm_base_ = nullptr;
  uint32_t tcm_bytes_ = 0;
  uint32_t tcm_used_ = 0;
  uint32_t vtcm_need_units_ = 0xFFFFFFFFu;
  std::unique_ptr<fa::FancyAllocator> fa_;
  std::unique_ptr<kora::Serializer> s_;
  std::vector<std::unique_ptr<Tensor>> tensors_;
  std::map<std::string, uint32_t> op_types_;
  uint32_t op_index_ = 0;
  std::map<std::string, uint32_t> marks_;
};

// ---- editing finished blobs ----
// The blob cut to its first n words.
std::vector<uint32_t> truncated(std::vector<uint32_t> const& blob, uint32_t n);
// The blob with word i replaced.
std::vector<uint32_t> patched(std::vector<uint32_t> const& blob, uint32_t i, uint32_t value);

}  // namespace blobc
