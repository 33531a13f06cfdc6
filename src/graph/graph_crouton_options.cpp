// The layout-policy answers that op packages ask of a graph: whether its
// options turn the wide or the tall crouton layouts off.
#include "graph/graph.h"
#include "tensor/tensor_factory.h"

namespace kora {

bool tensor_wide_crouton_disabled(Graph const& g) { return g.options().disable_wide_croutons; }

bool tensor_tall_crouton_disabled(Graph const& g) { return g.options().disable_tall_croutons; }

}  // namespace kora
