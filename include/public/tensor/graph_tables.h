#pragma once
// What the tensor model keeps per graph: the crate (crate.h), the interned
// shapes (shape.h), the interned interfaces (interface.h) and the
// tracked-block table of the graph's allocator (alloc/allocator.h). The graph
// object owns one set (kora::GraphContext::tensor_tables), made with the
// graph and destroyed with it, the crate first; the tensor model reaches it
// through graph_crate, graph_shape_tables, graph_interface_tables and
// graph_tracked_blocks.
#include "alloc/allocator.h"
#include "crate.h"
#include "tensor/interface.h"
#include "tensor/shape.h"

namespace kora {

struct GraphTensorTables {
  TrackedBlockTable tracked;
  ShapeTables shapes;
  InterfaceTables interfaces;
  Crate crate;  // destroyed first: its records may refer to the tables
};

}  // namespace kora
