#pragma once
// Plain records of the tensor model in a graph's crate: interface records,
// shape copies and block tables. They need no destructor; each is counted as
// a constructed record of the crate.
#include <cstring>

#include "crate.h"

namespace kora {

// An uninitialised record of size bytes (4-byte aligned).
inline void* crate_plain_record(Crate& c, unsigned size) {
  Crate::recposn pos = c.add_record_slot(size, 4);
  c.mark_constructed(pos);
  return pos.addr;
}
inline void* crate_plain_record(Graph& g, unsigned size) { return crate_plain_record(graph_crate(g), size); }

// A zero-filled table of n block pointers; null for n = 0.
inline void** crate_block_table(Graph& g, unsigned n) {
  if (n == 0) return nullptr;
  void* rec = crate_plain_record(g, n * unsigned(sizeof(void*)));
  std::memset(rec, 0, n * sizeof(void*));
  return static_cast<void**>(rec);
}

}  // namespace kora
