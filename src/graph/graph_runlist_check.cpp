// The compile-time check that a blob's run lists can run to their end: both
// lists are walked on paper from the pristine counter values, with the
// executors' rules (an entry starts when its wait counter is 0; a main entry
// then stores 0 into its signal counter, a vector entry decrements its own),
// the main list in order and the vector list strictly in claim order. A list
// that stops before its end would leave an executor spinning for ever.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

namespace {

unsigned index_of(uint32_t volatile const* p, std::vector<uint32_t> const& live) {
  return unsigned(const_cast<uint32_t const*>(p) - live.data());
}

}  // namespace

bool Graph::run_lists_reach_their_end() {
  std::vector<uint32_t> const& live = chkpt_counters();
  if (live.empty() || main_list_.size() < 3) return false;
  std::vector<uint32_t> c(live.size(), 0u);
  for (size_t i = 0; i < c.size() && i < pristine_counters_.size(); ++i) c[i] = pristine_counters_[i];

  // The main list ends when its end-of-list entry has run (the guard after
  // it never runs); the vector list when its last claimable entry has run.
  const size_t main_end = main_list_.size() - 1;
  const size_t vector_end = es_.vec_list_count;
  size_t m = 0;
  size_t v = 0;
  for (;;) {
    bool moved = false;
    while (m < main_end && c[index_of(main_list_[m].wait, live)] == 0) {
      if (main_list_[m].signal != nullptr) c[index_of(main_list_[m].signal, live)] = 0;
      ++m;
      moved = true;
    }
    while (v < vector_end && c[index_of(vector_list_[v].wait, live)] == 0) {
      --c[index_of(vector_list_[v].signal, live)];
      ++v;
      moved = true;
    }
    if (!moved) break;
  }
  return m == main_end && v == vector_end;
}

#endif  // KDU_FULL_GRAPH_OBJECT
