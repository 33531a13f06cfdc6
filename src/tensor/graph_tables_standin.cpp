// Stand-ins for the per-graph tables of the tensor model, used by builds
// that do not link the graph object: each graph address gets a crate, shape
// and interface tables and a tracked-block table in a side table. The graph
// object's own (strong) definitions replace them.
#include <map>
#include <memory>
#include <mutex>

#include "alloc/allocator.h"
#include "crate.h"
#include "tensor/graph_tables.h"
#include "tensor/interface.h"
#include "tensor/shape.h"

namespace kora {
namespace {

struct StandinTables {
  TrackedBlockTable tracked;
  ShapeTables shapes;
  InterfaceTables interfaces;
  Crate crate;  // destroyed first: its records may refer to the tables
};

struct StandinRegistry {
  std::mutex mu;
  std::map<Graph const*, std::unique_ptr<StandinTables>> graphs;
};

StandinRegistry& registry() {
  static StandinRegistry r;
  return r;
}

StandinTables& tables_of(Graph& g) {
  StandinRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::unique_ptr<StandinTables>& t = r.graphs[&g];
  if (!t) t = std::make_unique<StandinTables>();
  return *t;
}

}  // namespace

__attribute__((weak)) Crate& graph_crate(Graph& g) { return tables_of(g).crate; }
__attribute__((weak)) ShapeTables& graph_shape_tables(Graph& g) { return tables_of(g).shapes; }
__attribute__((weak)) InterfaceTables& graph_interface_tables(Graph& g) { return tables_of(g).interfaces; }
__attribute__((weak)) TrackedBlockTable& graph_tracked_blocks(Graph& g) { return tables_of(g).tracked; }

void release_graph_standin(Graph& g) {
  std::unique_ptr<StandinTables> t;
  {
    StandinRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.graphs.find(&g);
    if (it == r.graphs.end()) return;
    t = std::move(it->second);
    r.graphs.erase(it);
  }
  t.reset();
}

}  // namespace kora
