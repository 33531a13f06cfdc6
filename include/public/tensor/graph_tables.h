#pragma once
// What the tensor model keeps per graph and reaches through the graph: the
// crate (crate.h), the interned shapes (shape.h), the interned interfaces
// (interface.h) and the tracked-block table of the graph's allocator
// (alloc/allocator.h). The graph defines the accessors over its own members.
//
// Until a build links the graph object itself, stand-ins keep these tables
// in a side table keyed by the graph's address (the address is never
// dereferenced), so tensors can be made for any Graph& the caller names.
// release_graph_standin destroys one graph's side tables (its crate first).
#include "kdu_export.h"

class Graph;

namespace kora {
KDU_EXPORT void release_graph_standin(Graph& g);
}  // namespace kora
