// The graph's debug dump state: made at the first execute with
// "nn_debug_graphs" set, destroyed with the graph.
#include "graph/graph.h"
#include "nn_debug.h"

void Graph::DebugGraphsDeleter::operator()(nn_debug::FrozenGraphList* list) const { delete list; }

void Graph::make_debug_graphs_once() {
  if (!options().nn_debug_graphs || debug_graphs_) return;
  debug_graphs_.reset(new nn_debug::FrozenGraphList("#"));
}
