#pragma once
// The graph call interface's entries for performance events, run traces and
// run profiles. Every entry finds the graph by its id; an id that is not
// registered logs "Oops, can't find graph id" with the entry's line and
// gives -1.
#include <cstdint>

#include "graph/perf_events.h"
#include "kdu_export.h"

extern "C" {

// A run-trace record as the call interface hands it out: start cycle, end
// cycle, thread id, address of the op's execute function, the op's 64-bit
// id (low word first). For a time check the function word is 0 and the id
// is 1; for an entry that names no op of the graph the last three words
// are 0.
struct corvane_nn_run_trace_record {
  uint32_t start;
  uint32_t end;
  uint32_t thread;
  uint32_t execute_fn;
  uint32_t id_lo;
  uint32_t id_hi;
};
static_assert(sizeof(corvane_nn_run_trace_record) == 24, "a run-trace record is six words");

typedef int (*corvane_nn_run_trace_fetch_fn)(uint32_t graph_id, corvane_nn_run_trace_record* out, unsigned max);

// Graph::get_last_execution_cycles, split into two words.
KDU_EXPORT int corvane_nn_get_last_execution_cycles(uint32_t graph_id, unsigned* lo, unsigned* hi);
// Graph::set_active_event; 0.
int corvane_nn_set_active_event(uint32_t graph_id, unsigned event);
// Graph::set_perfinfo with the paired mode when enable is not null; -1 when
// the events could not all be set.
int corvane_nn_set_perfinfo(uint32_t graph_id, void const* enable, perfevent const* events, unsigned count);
// Graph::get_perfinfo; -1 when the events could not all be read back.
int corvane_nn_get_perfinfo(uint32_t graph_id, perfevent* events, unsigned count);

// Number of records in the graph's op trace, the thread that executed it
// last, and the fetch function (corvane_nn_get_run_trace).
int corvane_nn_get_run_trace_info(uint32_t graph_id, unsigned* count, unsigned* exec_tid,
                                  corvane_nn_run_trace_fetch_fn* fetch);
// index < 0: out1 = count, out2 = count, out3 = thread, out4 = fetch
// function address. index >= 0: out1..out4 = start, end, thread, execute
// function of record index, out5 = the op id's high word, out6 its low word;
// -1 for an index at or beyond the count.
KDU_EXPORT int corvane_nn_get_run_trace_entry(uint32_t graph_id, int index, unsigned* out1, unsigned* out2,
                                              unsigned* out3, unsigned* out4, unsigned* out5, unsigned* out6);
// min(count, max) run-trace records; -1 when one cannot be made.
int corvane_nn_get_run_trace(uint32_t graph_id, corvane_nn_run_trace_record* out, unsigned max);

// The number of run events and of yield records the graph holds.
int corvane_nn_get_profile_counts(uint32_t graph_id, unsigned* run_events, unsigned* yield_records);
// Copies min(count, max) run events (64 bytes each) and min(count, max)
// yield records (their last 40 bytes each: the five cycle stamps); with
// reset set both counts become 0.
int corvane_nn_get_profiles(uint32_t graph_id, void* run_events, unsigned run_max, void* yield_records,
                            unsigned yield_max, int reset);

}  // extern "C"
