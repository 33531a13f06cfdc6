#pragma once
// The graph's input and output tensors and its DMA manager, as the graph I/O
// ops (input, output) see them.
//
// A graph keeps its inputs and outputs as two ordered lists of tensors; entry
// i of the input list is graph input i, entry k of the output list graph
// output k, and an entry may hold no tensor. Before a run the call interface
// attaches the caller's buffers to these tensors (their raw data is the
// caller's memory) and leaves the lists alone until the run ends. The ops
// read the number of entries and one entry, nothing else.
//
// The graph answers through its graph-interface operations get_num_inputs,
// get_num_outputs and get_input_output_tensor(i, is_input). A build whose
// Graph does not keep input and output tensors yet (the op framework's
// stand-in graph object) answers from a side table keyed by the graph's
// address instead, which tools and tests fill with set_standin_io_lists; the
// choice is made at compile time, so the side table is never consulted once
// the graph keeps its own lists.
//
// The ops receive their graph as Graph const&; queueing on the graph's DMA
// manager and writing through an output tensor change graph-owned state, as
// every op of the run list does, so the accessors hand out non-const objects.
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "dma/dma_manager.h"
#include "graph/graph.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora::graph_io {

// (Checked on the complete Graph type only: the accessors below insist on it,
// so a graph object that is merely declared cannot select the side table.)
template <typename G>
concept keeps_io_tensor_lists = requires(G& g, int i) {
  g.get_num_inputs();
  g.get_num_outputs();
  g.get_input_output_tensor(i, true);
};

struct io_tensor_lists {
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
};

// Side table of the stand-in graph object (see the header comment).
struct standin_io_table {
  std::mutex mutex;
  std::map<void const*, io_tensor_lists> lists;
};
inline standin_io_table& standin_io() {
  static standin_io_table t;
  return t;
}

// Replaces the stand-in lists of g (tools and tests; the tensors are not owned).
inline void set_standin_io_lists(Graph const& g, std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
  standin_io_table& t = standin_io();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.lists[&g] = io_tensor_lists{std::move(inputs), std::move(outputs)};
}
// Forgets the stand-in lists of g.
inline void clear_standin_io_lists(Graph const& g) {
  standin_io_table& t = standin_io();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.lists.erase(&g);
}

namespace detail {
inline std::pair<uint32_t, Tensor*> standin_entry(Graph const& g, bool input, uint32_t i) {
  standin_io_table& t = standin_io();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.lists.find(&g);
  if (it == t.lists.end()) return {0u, nullptr};
  std::vector<Tensor*> const& v = input ? it->second.inputs : it->second.outputs;
  return {uint32_t(v.size()), i < v.size() ? v[i] : nullptr};
}
}  // namespace detail

// Number of entries of the graph's input (output) list.
template <typename G = Graph>
inline uint32_t num_graph_inputs(G const& g) {
  static_assert(sizeof(G) > 0, "the graph object must be complete here");
  if constexpr (keeps_io_tensor_lists<G>) {
    const int n = const_cast<G&>(g).get_num_inputs();
    return n < 0 ? 0u : uint32_t(n);
  } else {
    return detail::standin_entry(g, true, 0).first;
  }
}
template <typename G = Graph>
inline uint32_t num_graph_outputs(G const& g) {
  static_assert(sizeof(G) > 0, "the graph object must be complete here");
  if constexpr (keeps_io_tensor_lists<G>) {
    const int n = const_cast<G&>(g).get_num_outputs();
    return n < 0 ? 0u : uint32_t(n);
  } else {
    return detail::standin_entry(g, false, 0).first;
  }
}

// Entry i of the input (output) list: the tensor, or null for an entry that
// holds none. i must be below the number of entries.
template <typename G = Graph>
inline Tensor* graph_input_entry(G const& g, uint32_t i) {
  static_assert(sizeof(G) > 0, "the graph object must be complete here");
  if constexpr (keeps_io_tensor_lists<G>) {
    return const_cast<G&>(g).get_input_output_tensor(int(i), true);
  } else {
    return detail::standin_entry(g, true, i).second;
  }
}
template <typename G = Graph>
inline Tensor* graph_output_entry(G const& g, uint32_t k) {
  static_assert(sizeof(G) > 0, "the graph object must be complete here");
  if constexpr (keeps_io_tensor_lists<G>) {
    return const_cast<G&>(g).get_input_output_tensor(int(k), false);
  } else {
    return detail::standin_entry(g, false, k).second;
  }
}

// Whether a copy may touch bytes [offset, offset + len) of the tensor's
// storage: the tensor has storage and the range lies inside it. An op checks
// both ends of every copy with it before it queues or makes the copy (a blob
// may point an op at a tensor that was given no memory, or at a graph input
// or output the caller left without a buffer).
inline bool storage_holds(Tensor const& t, uint64_t offset, uint64_t len) {
  return const_cast<Tensor&>(t).raw_data() != nullptr && offset + len <= uint64_t(t.total_storage_bytes());
}
// The same for an element-by-element copy of the whole tensor.
inline bool storage_holds_elements(Tensor const& t) {
  uint64_t n = t.interface()->element_size();
  for (unsigned i = 0; i < t.rank(); ++i) n *= t.dim(i);
  return n == 0 || storage_holds(t, 0, n);
}

// The graph's DMA manager, on which the ops queue transfers during a run.
inline DMA_Manager& graph_dma_manager(Graph const& g) { return const_cast<Graph&>(g).dma_manager(); }

}  // namespace kora::graph_io
