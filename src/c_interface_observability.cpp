// Call-interface entries that read a graph's performance events, run trace
// and run profiles.
#include "c_interface_observability.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <cstring>
#include <exception>

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "util/logging.h"

// Reads measurements out of a graph for a caller outside the library: cycle totals, performance
// events, the op trace and the two profile rings. The trace entries share two helpers, one giving
// the record count and one turning a raw op-trace record into the caller's six-word form. A caller
// first asks for the counts, sizes its buffers, then fetches; each fetch reads the count again and
// limits itself to the smaller of count and buffer. Profile counts stay in the graph until a fetch
// with reset set clears them.
static constexpr char kLogUnit[] = "c_interface";

namespace {

// Keeps the low 32 bits of the address, since a trace record has one word for it; nothing is lost
// where pointers are 32 bits wide.
uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Number of 16-byte records from the start of the op trace to its cursor.
unsigned trace_count(Graph& g) {
  kora::OpTrace& t = g.op_trace();
  // A trace without storage counts as empty, so the index checks and copy loops built on this
  // count never reach begin()[i] with a null start.
  return t.begin() == nullptr ? 0u : unsigned(t.records());
}

// The run-trace record of op-trace record i (which must exist).
corvane_nn_run_trace_record make_record(Graph& g, unsigned i) {
  OpTraceRecord const& r = g.op_trace().begin()[i];
  // The raw order is start, thread, end, while the caller's record wants start, end, thread, hence
  // w2 before w1. The three zeros remain if no op is found below.
  corvane_nn_run_trace_record out{r.w0, r.w2, r.w1, 0, 0, 0};
  if (r.w3 == 0) {
    out.id_lo = 1;  // a time check
    return out;
  }
  // w3 holds the op's address as a 32-bit word, widened here to a pointer. locate_op looks it up
  // in the graph, and a null result leaves function and id at 0.
  Op const* op = g.locate_op(reinterpret_cast<void const*>(uintptr_t(r.w3)));
  if (op == nullptr) return out;
  const unsigned long long id = op->id();
  out.execute_fn = addr_word(reinterpret_cast<void const*>(kora::Executable::execute_address(op)));
  // The 64-bit id goes out low word first: 0x100000002 becomes id_lo 2 and id_hi 1.
  out.id_lo = uint32_t(id);
  out.id_hi = uint32_t(id >> 32);
  return out;
}

}  // namespace

extern "C" {

int corvane_nn_get_last_execution_cycles(uint32_t graph_id, unsigned* lo, unsigned* hi) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:608:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  const uint64_t v = kora::graph_last_execution_cycles(*g);
  *lo = unsigned(uint32_t(v));
  *hi = unsigned(uint32_t(v >> 32));
  return 0;
}

int corvane_nn_set_active_event(uint32_t graph_id, unsigned event) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:655:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  kora::graph_set_active_event(*g, event);
  return 0;
}

int corvane_nn_set_perfinfo(uint32_t graph_id, void const* enable, perfevent const* events, unsigned count) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:665:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  // enable is only compared with null and never read through, so its target does not matter.
  if (kora::graph_set_perfinfo(*g, enable != nullptr, events, count) != 0) {
    NN_LOG("%s:669:ERROR:Failed to set all performance events.\n");
    return -1;
  }
  return 0;
}

int corvane_nn_get_perfinfo(uint32_t graph_id, perfevent* events, unsigned count) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:680:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  if (kora::graph_get_perfinfo(*g, events, count) != 0) {
    NN_LOG("%s:684:ERROR:Failed to get all performance events.\n");
    return -1;
  }
  return 0;
}

int corvane_nn_get_run_trace_info(uint32_t graph_id, unsigned* count, unsigned* exec_tid,
                                  corvane_nn_run_trace_fetch_fn* fetch) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:695:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  *count = trace_count(*g);
  *exec_tid = g->get_exec_tid();
  *fetch = &corvane_nn_get_run_trace;
  return 0;
}

int corvane_nn_get_run_trace_entry(uint32_t graph_id, int index, unsigned* out1, unsigned* out2, unsigned* out3,
                                   unsigned* out4, unsigned* out5, unsigned* out6) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:770:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  const unsigned count = trace_count(*g);
  // A negative index turns the call into a query, so that one entry can serve for both count and
  // records; out5 and out6 are left unwritten. Returning here also makes the unsigned cast of
  // index below sound.
  if (index < 0) {
    *out1 = count;
    *out2 = count;
    *out3 = g->get_exec_tid();
    *out4 = addr_word(reinterpret_cast<void const*>(&corvane_nn_get_run_trace));
    return 0;
  }
  if (unsigned(index) >= count) {
    NN_LOG("%s:710:ERROR:Oops, index %d out of bounds\n", index);
    return -1;
  }
  const corvane_nn_run_trace_record r = make_record(*g, unsigned(index));
  *out1 = r.start;
  *out2 = r.end;
  *out3 = r.thread;
  *out4 = r.execute_fn;
  *out5 = r.id_hi;
  *out6 = r.id_lo;
  return 0;
}

int corvane_nn_get_run_trace(uint32_t graph_id, corvane_nn_run_trace_record* out, unsigned max) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:744:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  const unsigned count = trace_count(*g);
  // With 5 records and max 3, the first 3 are copied. The result is still 0, so the caller learns
  // the number from the count query, not from here.
  const unsigned n = count < max ? count : max;
  // Keeps an exception from crossing the C interface. Records made before the failing one have
  // already been stored in out.
  try {
    for (unsigned i = 0; i < n; ++i) out[i] = make_record(*g, i);
  } catch (std::exception const&) {
    return -1;
  }
  return 0;
}

int corvane_nn_get_profile_counts(uint32_t graph_id, unsigned* run_events, unsigned* yield_records) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:795:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  *run_events = g->run_trace().next;
  *yield_records = g->yield_queue().next;
  return 0;
}

int corvane_nn_get_profiles(uint32_t graph_id, void* run_events, unsigned run_max, void* yield_records,
                            unsigned yield_max, int reset) {
  Graph* g = graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    NN_LOG("%s:812:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  kora::RunTrace& rt = g->run_trace();
  kora::ExtendedCircularQueue<YieldProfileStat>& yq = g->yield_queue();

  // The counts are the rings' next indexes, which stay below their sizes.
  unsigned n = rt.next < run_max ? rt.next : run_max;
  if (n > rt.size()) n = rt.size();
  // Skipping the copy for n == 0 lets a caller that wants no run events pass run_max 0 without a
  // buffer.
  if (n != 0) std::memcpy(run_events, rt.storage.data(), size_t(n) * sizeof(runevent));

  // Leaves out the first 24 bytes of each 64-byte record. Output records are packed 40 bytes
  // apart, so record 2 starts at byte 80 of the caller's buffer.
  constexpr size_t kYieldSkip = offsetof(YieldProfileStat, yield_start);
  constexpr size_t kYieldBytes = sizeof(YieldProfileStat) - kYieldSkip;
  static_assert(kYieldSkip == 24 && kYieldBytes == 40, "the five cycle stamps of a yield record");
  unsigned m = yq.next < yield_max ? yq.next : yield_max;
  if (m > yq.size()) m = yq.size();
  auto* dst = static_cast<unsigned char*>(yield_records);
  for (unsigned i = 0; i < m; ++i)
    std::memcpy(dst + size_t(i) * kYieldBytes, reinterpret_cast<unsigned char const*>(&yq.storage[i]) + kYieldSkip,
                kYieldBytes);

  // Must follow both copies, which take their lengths from these indexes. The reset covers the
  // whole ring even when the buffer was shorter: with next at 10 and run_max 4, the 6 uncopied
  // events are no longer reported either.
  if (reset != 0) {
    rt.next = 0;
    yq.next = 0;
  }
  return 0;
}

}  // extern "C"

#endif  // KDU_FULL_GRAPH_OBJECT
