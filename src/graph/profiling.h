#pragma once
// Profiles of a graph's last execution, built from its op trace.
//
// The op trace holds one 16-byte record per run-list entry run
// {start cycle, thread, end cycle, entry address} (low 32 bits of the
// cycle counter) and the time checks {cycles high, microseconds, cycles low,
// 0}. Two analyses turn it into per-op profile objects:
//
//   level 1 (ZelOpDetailedProfileObj): the cycles of every op, summed over
//     its records, one object per low 32 bits of the op id (ids whose low
//     word is 0 are left out), in ascending id order;
//   level 2 (ZelOpLintingProfileObj): a sweep over the begin and end events
//     of all ops in time order. Regular ops (flag word bit 2) run in the
//     background; every special op's begin and end cut the time line, and
//     each cut interval is booked to the special op of the cut as span
//     (or, for a begin without producers, gap) cycles, with the part of it
//     during which regular ops other than its producers were running as
//     overlap cycles and those ops as overlap sets.
//
// The analyses here work on plain records and an op lookup, so they can be
// driven from scripted time stamps; Graph::get_profiles feeds them the
// graph's trace and op lists and adds the yield records of the last
// execution.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "op/graph_status.h"

#ifdef KDU_FULL_GRAPH_OBJECT
#include "graph/graph.h"
#endif

// Profile objects, owned through unique pointers.
struct ZelOpProfileObj {
  ZelOpProfileObj() = default;
  ZelOpProfileObj(ZelOpProfileObj const&) = default;
  ZelOpProfileObj& operator=(ZelOpProfileObj const&) = default;
  virtual ~ZelOpProfileObj();
};

// Level 1: the op's cycles over the last execution.
struct ZelOpDetailedProfileObj : ZelOpProfileObj {
  ~ZelOpDetailedProfileObj() override;
  uint32_t reserved = 0;
  uint64_t op_id = 0;  // low 32 bits of the op's id
  uint64_t cycles = 0;
};

// Level 2: the linting analysis of one op.
struct ZelOpLintingProfileObj : ZelOpProfileObj {
  ~ZelOpLintingProfileObj() override;
  uint32_t reserved = 0;
  uint64_t op_id = 0;  // low 32 bits of the op's id
  uint64_t span_cycles = 0;
  uint64_t gap_cycles = 0;
  uint64_t span_overlap_cycles = 0;
  uint64_t gap_overlap_cycles = 0;
  // 1: flag word bit 2 (4); 2: bit 3 (8); 4: bit 4 or bit 6 (16 or 64).
  uint8_t kind = 0;
  std::unordered_set<uint32_t> span_overlap_ops;
  std::unordered_set<uint32_t> gap_overlap_ops;
};

using ProfileObjects = std::vector<std::unique_ptr<ZelOpProfileObj>>;

namespace kora::profiling {

// One op-trace record.
struct TraceRecord {
  uint32_t start;   // word 0
  uint32_t thread;  // word 1
  uint32_t end;     // word 2
  uint32_t key;     // word 3: the run-list entry's address, 0 for a time check
};
static_assert(sizeof(TraceRecord) == 16, "a trace record is four words");

// The op a record names.
struct OpInfo {
  uint64_t id;
  uint32_t flags;  // the op's flag word
};
// Finds the op of a record's key; false when there is none.
using OpLookup = std::function<bool(uint32_t key, OpInfo& out)>;

// An op of a run list with its checkpoint counter indexes (-1: none).
struct ListOp {
  uint64_t id;
  int wait;
  int signal;
};
// Producers of main-list ops, keyed by the op's full id: the vector-list ops
// that signal the counter the main op waits for. A main op that waits has a
// list (possibly empty); one that does not has none.
using ProducerMap = std::unordered_map<uint64_t, std::vector<uint64_t>>;
ProducerMap build_producers(std::vector<ListOp> const& main_ops, std::vector<ListOp> const& vector_ops);

// The kind bits of a flag word.
uint8_t kind_bits(uint32_t flags);

// Level 1 over n records. 0, or 255 after the message "graph:5215" when
// there are more distinct ops than capacity (out is then left empty).
GraphStatus detailed_profile(TraceRecord const* records, size_t n, OpLookup const& lookup, int capacity,
                             ProfileObjects& out);

// A begin or end event of the level-2 analysis.
struct TraceEvent {
  uint64_t op_id;
  uint64_t time;  // cycles, rebuilt to 64 bits per thread
  uint8_t is_begin;
  uint8_t is_special;  // the op's flag word lacks bit 2
  uint8_t has_producers;
  std::unordered_set<uint64_t> producers;
};

// The events of n records in record order (begin, then end, per record).
// kinds receives the OR of the kind bits per low 32 bits of the op id.
std::vector<TraceEvent> make_trace_events(TraceRecord const* records, size_t n, OpLookup const& lookup,
                                          ProducerMap const& producers, std::unordered_map<uint32_t, uint8_t>& kinds);

// The order of the sweep: earlier time first; at equal times regular ends,
// then special ends, then special begins, then regular begins. A strict
// weak order (events of the same time and class are equivalent).
bool event_before(TraceEvent const& a, TraceEvent const& b);

// Level 2 over n records. 0, or 255 (no message, out left empty) when a
// time runs backwards.
GraphStatus linting_profile(TraceRecord const* records, size_t n, OpLookup const& lookup,
                            ProducerMap const& producers, ProfileObjects& out);

// The yield-queue slots to deliver for the last execution, oldest first:
// the latest min(records of that execution, capacity) slots ending at
// last_slot, going round the queue of queue_size slots when the execution's
// records wrapped past its end.
std::vector<uint32_t> yield_slots(uint32_t first_slot, uint32_t last_slot, uint32_t capacity, uint32_t queue_size);

}  // namespace kora::profiling

#ifdef KDU_FULL_GRAPH_OBJECT
// The caller's container of Graph::get_profiles.
struct ProfileStat {
  uint32_t count = 0;  // profile objects delivered
  uint32_t reserved = 0;
  uint64_t run_cycles = 0;  // the active event's count over the last run
  ProfileObjects objects;
  uint32_t yield_count = 0;
  std::vector<YieldProfileStat> yields;
  uint32_t yield_capacity = 0;  // set by the caller
  uint64_t graph_word0 = 0;     // copied from the graph (nothing writes them)
  uint64_t graph_word1 = 0;
};
#endif
