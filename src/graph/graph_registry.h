#pragma once
// GraphRegistry: owns every graph of the process and hands out the 32-bit
// graph ids by which the graph call interface names them.
//
// Ids are never 0; they are issued in increasing order from 256, wrap around
// at 2^32 (skipping 0) and never repeat an id still in the map. An id is
// reserved in the map (without a graph) from new_id until remove; a creation
// that fails after taking its id leaves it reserved, so lookups of it find
// nothing and removing it succeeds.
//
// One nn_mutex guards the map and the id counter. It is held for short map
// operations and, in create, across the graph's construction; reading a blob
// runs without it, so several blobs can be read at once. lookup returns a
// plain pointer: a graph must not be removed while another thread uses it.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "nn_sync.h"

class Graph;
class CorvaneNNGraph;
struct optionpair;
namespace kora {
class Deserializer;
}

// How a registry makes, inspects and destroys graphs. The graph unit supplies
// the table for the process (graph_registry_ops); tests give a registry a table
// of their own.
struct GraphRegistryOps {
  // Graph::init_once with the prepared flag.
  void (*init_once)(bool prepared);
  // A new graph (32-byte aligned) built with the id and the options; throws
  // what the constructor throws (the storage is freed first).
  CorvaneNNGraph* (*make)(uint32_t id, optionpair const* options, unsigned n);
  // A new graph built from the stream: a prepared graph when prepared is set,
  // op definitions otherwise.
  CorvaneNNGraph* (*make_from_stream)(uint32_t id, kora::Deserializer& d, bool prepared, optionpair const* options,
                                      unsigned n);
  // The graph's status (Graph::get_status); the registry keeps a loaded graph
  // only when its low byte is 0.
  int (*get_status)(CorvaneNNGraph* g);
  // Destroys the graph through its virtual destructor.
  void (*destroy)(CorvaneNNGraph* g);
  // The graph as a Graph, or null when it is none.
  Graph* (*as_graph)(CorvaneNNGraph* g);
};

// The table of the process-wide registry, defined by the graph unit.
GraphRegistryOps const& graph_registry_ops();

class GraphRegistry {
 public:
  static constexpr uint32_t kFirstId = 256;

  // A registry over ops (the process table when null).
  explicit GraphRegistry(GraphRegistryOps const* ops = nullptr);
  // Destroys every graph it still holds.
  ~GraphRegistry();
  GraphRegistry(GraphRegistry const&) = delete;
  GraphRegistry& operator=(GraphRegistry const&) = delete;

  // An empty graph with the options; its id. The constructor's exception
  // passes through (the id stays reserved).
  uint32_t create(optionpair const* options, unsigned n);
  // A graph read from a blob (a multi-core container is read from this core's
  // sub-blob when prepared is set); its id, or 0 when no graph was kept.
  uint32_t create_from_blob(void const* blob, unsigned length, bool prepared, optionpair const* options, unsigned n);
  // The graph of the id, or null.
  CorvaneNNGraph* lookup(uint32_t id);
  // The same as a Graph (null when the graph is none).
  Graph* lookup_graph(uint32_t id);
  // 0 when the id was in the map (its graph, if any, is destroyed), else -1.
  int remove(uint32_t id);
  // A fresh id, already reserved in the map.
  uint32_t new_id();
  // Appends every registered graph as a Graph, in map order; reserved ids
  // without a graph are skipped.
  void all_graphs(std::vector<Graph*>& out);
  // True when the map holds no entry (reserved ids count).
  bool empty();

  // Test hooks. reset: destroys every graph, empties the map, next id 256,
  // lock released. The ops hook swaps the table (null: the process table).
  void reset_for_test();
  void set_next_id_for_test(uint32_t id);
  uint32_t next_id_for_test();
  void set_ops_for_test(GraphRegistryOps const* ops);

 private:
  // Stores g into the id's entry (lock held); a graph already there is
  // destroyed.
  void store_locked(uint32_t id, CorvaneNNGraph* g);
  uint32_t take_id_locked();

  GraphRegistryOps const* ops_;
  std::unordered_map<uint32_t, CorvaneNNGraph*> graphs_;
  uint32_t next_id_ = kFirstId;
  nn_mutex_t lock_ = 0;
};

// The process-wide registry and its operations; the graph call interface uses
// these forms only.
namespace graph_registry {
GraphRegistry& instance();
uint32_t create(optionpair const* options, unsigned n);
uint32_t create_from_blob(void const* blob, unsigned length, bool prepared, optionpair const* options, unsigned n);
CorvaneNNGraph* lookup(uint32_t id);
Graph* lookup_graph(uint32_t id);
int remove(uint32_t id);
uint32_t new_id();
void all_graphs(std::vector<Graph*>& out);
bool empty();
}  // namespace graph_registry
