// Graph::allocate_for_reschedule_grdep: memory planning of a prepared op list.
#include <cstdint>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "graph/graph.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

// The planner is found by downcasting the graph's allocator. With an allocator of another type
// nothing is planned and the caller gets kPlanDoesNotFit; otherwise the result is whatever
// allocate_oplist returns.
int Graph::allocate_for_reschedule_grdep(VtcmCacheInstance const& tcm, std::vector<Op*> const& ops) {
  auto* planner = dynamic_cast<fa::FancyAllocator*>(allocator());
  if (planner == nullptr) {
    NN_LOG("%s:7210:ERROR:graph has no memory planner\n");
    return fa::FancyAllocator::kPlanDoesNotFit;
  }
  // The pool must be set before allocate_oplist, which does not receive it as an argument.
  planner->set_tcm_pool(tcm.vtcm_base(), tcm.data().size);
  planner->set_largest_memory_alloc_size(unsigned(options().largest_memory_alloc_size));
  return planner->allocate_oplist(&prepare_deps_, ops, &options());
}
