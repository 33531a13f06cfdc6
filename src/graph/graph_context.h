#pragma once
// The graph as the op framework sees it.
//
// kora::GraphContext holds exactly what ops and op loading need of the graph
// they belong to:
//   - the record arena (crate): every op and tensor a blob's factories build
//     lives there and is destroyed, newest first, with the graph;
//   - the memory planner (kora::Allocator), through which outputs are
//     allocated and constant tensors cloned; an fa::FancyAllocator by default;
//   - the graph options;
//   - the DMA manager;
//   - the checkpoint-counter array, the checkpoint slots and the checkpoint
//     count (spill, fill and checkpoint ops);
//   - the per-op map: op address -> kora::OpExtraInfo {id, {wait, signal}};
//   - the number of vector worker threads (the barrier);
//   - the input checks that op factories defer until the blob's
//     tensor-reference table has been read (kora::defer_input_check).
//
// Class Graph at the bottom of this header is the graph object until the
// full one exists: a GraphContext and nothing more. The full graph object
// takes over the name: it derives from kora::GraphContext (or absorbs its
// members), replaces that definition, and keeps these accessors, through
// which the op framework reaches the graph.
//
// Construction runs the op tables' start-up registration unless it has run
// (kora::ensure_op_tables_registered); that call is also what links the
// registration, and with it every listed op table, into any program that
// makes graphs, so the full graph object must keep it.
//
// Loading, as far as the op framework is concerned (the graph's loader owns
// the order of a blob's sections): create the Deserializer over the blob
// with this graph, set its allocator to the graph's planner, read each op
// record with kora::deserialize_op, read the tensor-reference table
// (DeserializeIndex::read_ref), then call check_deferred_inputs(d), which
// refuses the blob when an op input that was a forward reference turned out
// null or of the wrong tensor type.
//
// The crate, the interned shapes and interfaces and the tracked-block table
// are the tensor model's per-graph tables (kora::GraphTensorTables). The
// context owns them, so they live exactly as long as the graph; the tensor
// model reaches them through graph_crate, graph_shape_tables,
// graph_interface_tables and graph_tracked_blocks. They are made before the
// planner; the destructor clears the crate first (running every record's
// destructor while the planner still exists), then destroys the planner,
// then the tables.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "alloc/allocator.h"
#include "crate.h"
#include "dma/dma_manager.h"
#include "graph/graph_options.h"
#include "minobj_hashmap.h"
#include "op/op.h"

namespace kora {

class Deserializer;
struct GraphTensorTables;

class KDU_EXPORT GraphContext {
 public:
  using op_map_t = minObj::hashmap<Op const*, OpExtraInfo, false>;

  GraphContext(GraphContext const&) = delete;
  GraphContext& operator=(GraphContext const&) = delete;

  Crate& crate();
  GraphTensorTables& tensor_tables() { return *tables_; }
  Allocator* allocator() const { return allocator_.get(); }
  // Replaces the planner (tools and tests that restore blocks their own way).
  void set_allocator(std::unique_ptr<Allocator> a) { allocator_ = std::move(a); }
  GraphOptions& options() { return options_; }
  GraphOptions const& options() const { return options_; }
  DMA_Manager& dma_manager() { return dma_; }

  std::vector<uint32_t>& chkpt_counters() { return chkpt_counters_; }
  std::vector<uint32_t>& chkpt_slots() { return chkpt_slots_; }
  uint32_t chkpt_count() const { return chkpt_count_; }
  void set_chkpt_count(uint32_t n) { chkpt_count_ = n; }

  op_map_t& op_map() { return op_map_; }
  op_map_t const& op_map() const { return op_map_; }

  unsigned vector_threads() const { return vector_threads_; }

  // Deferred input checks (see the header comment).
  void defer_input_check(Op const& op, input_check_fn check) { deferred_.emplace_back(&op, check); }
  size_t deferred_input_checks() const { return deferred_.size(); }
  // Runs and forgets every deferred check; the first that fails stores
  // "op input of the wrong tensor type" as the stream's error and throws.
  void check_deferred_inputs(Deserializer& d);

 protected:
  // self: the graph object this context is part of (the planner's owner).
  GraphContext(Graph* self, unsigned vector_threads);
  ~GraphContext();

 private:
  Graph* self_;
  std::unique_ptr<GraphTensorTables> tables_;  // before the planner: it outlives it
  std::unique_ptr<Allocator> allocator_;
  GraphOptions options_;
  DMA_Manager dma_;
  op_map_t op_map_;
  std::vector<uint32_t> chkpt_counters_;
  std::vector<uint32_t> chkpt_slots_;
  uint32_t chkpt_count_ = 0;
  unsigned vector_threads_;
  std::vector<std::pair<Op const*, input_check_fn>> deferred_;
};

}  // namespace kora

#ifndef KDU_FULL_GRAPH_OBJECT
// The graph object until the full one exists (see the header comment); a
// build that defines KDU_FULL_GRAPH_OBJECT has the full one instead.
class KDU_EXPORT Graph : public kora::GraphContext {
 public:
  explicit Graph(unsigned vector_threads = 0);
  ~Graph();
};
#endif

#ifdef KDU_FULL_GRAPH_OBJECT
// Code that sees the graph through this header sees the whole graph object.
#include "graph/graph.h"
#endif
