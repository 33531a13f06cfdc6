// The graph as the op framework sees it (see graph_context.h).
#include "graph/graph_context.h"

#include "alloc/fancy_allocator.h"
#include "op/op_table.h"
#include "serialize/deserializer.h"
#include "tensor/graph_tables.h"

namespace kora {

// Members initialise in declaration order, so self_ is already set when the planner receives it;
// the Graph it points to is still under construction.
GraphContext::GraphContext(Graph* self, unsigned vector_threads)
    : self_(self),
      tables_(std::make_unique<GraphTensorTables>()),
      allocator_(std::make_unique<fa::FancyAllocator>(Allocator::Mode0, self_)),
      vector_threads_(vector_threads) {
  ensure_op_tables_registered();
}

GraphContext::~GraphContext() {
  tables_->crate.clear();  // ops and tensors first, while the planner exists
  // Member destruction alone would destroy the options, DMA manager and counters before the
  // planner; resetting here keeps them alive until it is gone.
  allocator_.reset();
  tables_.reset();
}

Crate& GraphContext::crate() { return tables_->crate; }

Crate& graph_crate(Graph& g) { return g.tensor_tables().crate; }
ShapeTables& graph_shape_tables(Graph& g) { return g.tensor_tables().shapes; }
InterfaceTables& graph_interface_tables(Graph& g) { return g.tensor_tables().interfaces; }
TrackedBlockTable& graph_tracked_blocks(Graph& g) { return g.tensor_tables().tracked; }

void GraphContext::check_deferred_inputs(Deserializer& d) {
  std::vector<std::pair<Op const*, input_check_fn>> checks;
  // Swapping first empties deferred_ even if a check throws, so a second call never reruns old
  // checks. The entries hold plain op addresses, so the ops must still exist here.
  checks.swap(deferred_);
  for (auto const& [op, check] : checks) {
    if (!check(*op)) d.fail_format("op input of the wrong tensor type");
  }
}

void defer_input_check(Graph& g, Op const& op, input_check_fn check) { g.defer_input_check(op, check); }

}  // namespace kora

#ifndef KDU_FULL_GRAPH_OBJECT
// The base destructor is protected, so a graph can only be destroyed as a Graph.
Graph::Graph(unsigned vector_threads) : kora::GraphContext(this, vector_threads) {}

Graph::~Graph() = default;
#endif
