/*
 * Turns trace records into one object per op, either by summing cycles or by sweeping sorted begin
 * and end events. For level 2, build_producers and make_trace_events prepare the input, a sort by
 * event_before orders it, and linting_profile walks it, carrying the last cut, the pending regular
 * events and the running ops from one special event to the next. The analyses keep no state
 * between calls and reach the graph through the lookup they are given. Graph::get_profiles holds
 * the execution mutex, copies the trace, picks the analysis by level and fills the caller's stat,
 * objects first and yields after.
 */
#include "graph/profiling.h"

#include <algorithm>
#include <map>

#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

ZelOpProfileObj::~ZelOpProfileObj() = default;
ZelOpDetailedProfileObj::~ZelOpDetailedProfileObj() = default;
ZelOpLintingProfileObj::~ZelOpLintingProfileObj() = default;

namespace kora::profiling {

namespace {

constexpr uint32_t kFlagRegular = 0x4;        // ops without it cut the time line
constexpr uint32_t kFlagsWithProducers = 320;  // bits 6 and 8 together

// Rank of an event among events of the same time.
int tie_rank(TraceEvent const& e) {
  // Ends rank below begins, so an op ending at 500 is gone before another one beginning at 500
  // counts. Regular ends come before, and regular begins after, the special events of the same
  // time.
  if (e.is_special) return e.is_begin ? 2 : 1;
  return e.is_begin ? 3 : 0;
}

}  // namespace

// The bits add up: flags 0x44 have bits 2 and 6 set and give 1 | 4 = 5.
uint8_t kind_bits(uint32_t flags) {
  uint8_t k = 0;
  if (flags & 4u) k |= 1;
  if (flags & 8u) k |= 2;
  if (flags & (16u | 64u)) k |= 4;
  return k;
}

ProducerMap build_producers(std::vector<ListOp> const& main_ops, std::vector<ListOp> const& vector_ops) {
  std::unordered_map<int, std::vector<uint64_t>> signallers;
  for (ListOp const& v : vector_ops)
    if (v.signal >= 0) signallers[v.signal].push_back(v.id);
  ProducerMap producers;
  for (ListOp const& m : main_ops) {
    if (m.wait < 0) continue;
    // Indexing creates the entry before the lookup, so a waiting op without signallers keeps an
    // empty list. With main op 7 waiting on counter 2 and vector ops 9 and 11 signalling it, the
    // entry is 7: {9, 11}.
    std::vector<uint64_t>& list = producers[m.id];
    auto it = signallers.find(m.wait);
    if (it != signallers.end()) list.insert(list.end(), it->second.begin(), it->second.end());
  }
  return producers;
}

GraphStatus detailed_profile(TraceRecord const* records, size_t n, OpLookup const& lookup, int capacity,
                             ProfileObjects& out) {
  out.clear();
  std::map<uint32_t, std::unique_ptr<ZelOpDetailedProfileObj>> by_key;
  for (size_t i = 0; i < n; ++i) {
    TraceRecord const& r = records[i];
    if (r.key == 0) continue;  // time check
    OpInfo info{};
    if (!lookup(r.key, info)) continue;
    const uint32_t key = uint32_t(info.id);
    if (key == 0) continue;
    // Unsigned subtraction survives one wrap of the counter: start 0xFFFFFFF0 and end 0x10 give
    // 0x20 cycles.
    const uint32_t cycles = r.end - r.start;
    auto& obj = by_key[key];
    if (!obj) {
      obj = std::make_unique<ZelOpDetailedProfileObj>();
      obj->op_id = key;
    }
    obj->cycles += cycles;
  }
  if (int64_t(by_key.size()) > int64_t(capacity)) {
    NN_LOG("%s:5215:ERROR:Incorrect number of op stats were find, more than allocated: %d\n\n", capacity);
    return 255;
  }
  out.reserve(by_key.size());
  for (auto& kv : by_key) out.push_back(std::move(kv.second));
  return 0;
}

std::vector<TraceEvent> make_trace_events(TraceRecord const* records, size_t n, OpLookup const& lookup,
                                          ProducerMap const& producers,
                                          std::unordered_map<uint32_t, uint8_t>& kinds) {
  struct ThreadTime {
    uint32_t last_end = 0;
    uint64_t epoch = 0;
  };
  std::unordered_map<uint32_t, ThreadTime> threads;
  std::vector<TraceEvent> events;
  events.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    TraceRecord const& r = records[i];
    if (r.key == 0) continue;
    OpInfo info{};
    if (!lookup(r.key, info)) continue;

    // 64-bit times per thread: a start below the previous end, or an end
    // below its start, means the 32-bit cycle word wrapped.
    ThreadTime& tt = threads[r.thread];
    // After a last end of 0xFFFFFF00, a record from 0xFFFFFFF0 to 0x10 adds nothing for its start
    // and one for its end. A thread's records must come in time order, since a smaller start
    // counts as a wrap.
    const uint64_t epoch = tt.epoch + (r.start < tt.last_end ? 1u : 0u) + (r.end < r.start ? 1u : 0u);
    tt.last_end = r.end;
    tt.epoch = epoch;
    const uint64_t end_time = (epoch << 32) + r.end;
    // Counted back from the end because the epoch belongs to the end: in epoch 1 an end of 0x10 is
    // 0x100000010, and a length of 0x20 puts the start at 0xFFFFFFF0, before the wrap.
    const uint64_t start_time = end_time - uint32_t(r.end - r.start);

    kinds[uint32_t(info.id)] |= kind_bits(info.flags);
    auto p = producers.find(info.id);
    // An empty list counts as no producers, although the op waits. The flag test below needs bits
    // 6 and 8 both set.
    const bool listed = p != producers.end() && !p->second.empty();
    const uint8_t has = ((info.flags & kFlagsWithProducers) == kFlagsWithProducers || listed) ? 1 : 0;
    const uint8_t special = (info.flags & kFlagRegular) == 0 ? 1 : 0;

    events.push_back(TraceEvent{info.id, start_time, 1, special, has, {}});
    events.push_back(TraceEvent{info.id, end_time, 0, special, has, {}});
    if (p != producers.end()) {
      TraceEvent& b = events[events.size() - 2];
      TraceEvent& e = events.back();
      for (uint64_t id : p->second) {
        b.producers.insert(id);
        e.producers.insert(id);
      }
    }
  }
  return events;
}

bool event_before(TraceEvent const& a, TraceEvent const& b) {
  if (a.time != b.time) return a.time < b.time;
  return tie_rank(a) < tie_rank(b);
}

GraphStatus linting_profile(TraceRecord const* records, size_t n, OpLookup const& lookup,
                            ProducerMap const& producers, ProfileObjects& out) {
  out.clear();
  std::unordered_map<uint32_t, uint8_t> kinds;
  std::vector<TraceEvent> events = make_trace_events(records, n, lookup, producers, kinds);
  // Must happen before the sweep, which keeps pointers into events. Stability leaves events of
  // equal time and rank in record order.
  std::stable_sort(events.begin(), events.end(), event_before);

  std::map<uint32_t, std::unique_ptr<ZelOpLintingProfileObj>> objs;
  if (!events.empty()) {
    uint64_t prev_cut = events.front().time;  // P
    std::vector<TraceEvent const*> pending;   // regular events since the last cut
    std::unordered_set<uint64_t> running;     // R
    bool waiting = false;

    for (TraceEvent const& e : events) {
      const uint32_t key = uint32_t(e.op_id);
      // Made before the regular ops branch off, so these get an object carrying their kind as
      // well.
      auto& obj = objs[key];
      if (!obj) obj = std::make_unique<ZelOpLintingProfileObj>();
      obj->kind = kinds[key];

      if (!e.is_special) {
        pending.push_back(&e);
        continue;
      }
      // A cut at the same time would close an interval of length zero, so nothing is booked and
      // the pending events wait for the next cut.
      if (e.time == prev_cut) continue;

      const bool gap = e.is_begin && !e.has_producers;
      std::unordered_set<uint32_t>& overlap_ops = gap ? obj->gap_overlap_ops : obj->span_overlap_ops;

      // Producers of this op that are still running from the previous interval are taken out, so
      // their time is not booked as overlap.
      if (waiting) {
        for (uint64_t p : e.producers) running.erase(p);
        if (running.empty()) waiting = false;
      }

      uint64_t overlap = 0;  // A
      // If regular ops run on across the last cut, waiting is still true and their overlap starts
      // at that cut. Otherwise the loop sets the start when one begins.
      uint64_t wait_start = prev_cut;  // T
      for (TraceEvent const* a : pending) {
        if (e.producers.count(a->op_id) != 0) {
          // a producer of this op: it is what the op waited for
        } else if (a->is_begin) {
          running.insert(a->op_id);
        } else {
          running.erase(a->op_id);
          overlap_ops.insert(uint32_t(a->op_id));
        }
        // Overlap is the time with at least one op running, not a sum per op. With cuts at 100 and
        // 200 and one regular op running from 120 to 150, wait_start becomes 120 and overlap 30,
        // out of 100 cycles booked.
        if (!waiting && !running.empty()) {
          waiting = true;
          wait_start = a->time;
        } else if (waiting && running.empty()) {
          if (a->time < wait_start) return 255;
          overlap += a->time - wait_start;
          waiting = false;
        }
      }
      // Ops that outlast the cut count up to it and stay in running for the next interval.
      if (!running.empty()) {
        if (e.time < wait_start) return 255;
        overlap += e.time - wait_start;
        for (uint64_t id : running) overlap_ops.insert(uint32_t(id));
      }
      if (e.time < prev_cut) return 255;
      const uint64_t d = e.time - prev_cut;
      if (gap) {
        obj->gap_cycles += d;
        obj->gap_overlap_cycles += overlap;
      } else {
        obj->span_cycles += d;
        obj->span_overlap_cycles += overlap;
      }

      std::vector<TraceEvent const*> kept;
      for (TraceEvent const* a : pending)
        if (a->is_begin && a->time == e.time) kept.push_back(a);
      pending.swap(kept);
      prev_cut = e.time;
    }
  }

  out.reserve(objs.size());
  for (auto& kv : objs) {
    kv.second->op_id = kv.first;
    out.push_back(std::move(kv.second));
  }
  return 0;
}

std::vector<uint32_t> yield_slots(uint32_t first_slot, uint32_t last_slot, uint32_t capacity, uint32_t queue_size) {
  std::vector<uint32_t> slots;
  if (queue_size == 0 || first_slot >= queue_size || last_slot >= queue_size) return slots;
  // The second case is a range that wrapped: slots 6 to 1 in a queue of 8 are 8 - 6 + 1 + 1 = 4
  // records.
  const uint32_t n = first_slot <= last_slot ? last_slot - first_slot + 1 : queue_size - first_slot + last_slot + 1;
  const uint32_t take = std::min(n, capacity);
  // Counts back from last_slot, adding queue_size first so the unsigned value cannot drop below
  // zero. With last_slot 1, a queue of 8 and take 3 it starts at 7 and delivers 7, 0, 1.
  uint32_t s = (last_slot + 1 + queue_size - take) % queue_size;
  slots.reserve(take);
  for (uint32_t i = 0; i < take; ++i) {
    slots.push_back(s);
    s = s + 1 == queue_size ? 0 : s + 1;
  }
  return slots;
}

}  // namespace kora::profiling

#ifdef KDU_FULL_GRAPH_OBJECT

namespace {

// Holds the execution mutex for the rest of a scope.
class ExecMutexHold {
 public:
  ExecMutexHold() { nn_mutex_lock(&Graph::exec_mutex()); }
  ~ExecMutexHold() { nn_mutex_unlock(&Graph::exec_mutex()); }
  ExecMutexHold(ExecMutexHold const&) = delete;
  ExecMutexHold& operator=(ExecMutexHold const&) = delete;
};

}  // namespace

GraphStatus Graph::get_profiles(ProfileStat* stat, int capacity, ProfileLevel level) {
  using namespace kora::profiling;
  if (stat == nullptr) {
    NN_LOG("%s:5162:ERROR:Profile Stats wasn't allocated correctly, aborting profiling\n");
    return 255;
  }
  // Held until the function returns, so the trace, the op map and the yield queue are read under
  // one lock, and the early returns release it too.
  ExecMutexHold hold;
  stat->objects.clear();
  stat->yields.clear();

  if (level == 1 || level == 2) {
    stat->run_cycles = perf_delta_;
    stat->graph_word0 = 0;
    stat->graph_word1 = 0;

    std::vector<TraceRecord> records;
    for (OpTraceRecord const* r = optrace_.begin(); r != nullptr && r < optrace_.current(); ++r)
      records.push_back(TraceRecord{r->w0, r->w1, r->w2, r->w3});
    const OpLookup lookup = [this](uint32_t key, OpInfo& info) {
      Op const* op = locate_op(reinterpret_cast<void const*>(uintptr_t(key)));
      if (op == nullptr) return false;
      info.id = op->id();
      info.flags = op->get_flag_word();
      return true;
    };

    ProfileObjects objects;
    if (level == 1) {
      if (detailed_profile(records.data(), records.size(), lookup, capacity, objects) != 0) return 255;
    } else {
      // list_ops reads ids and checkpoint indexes from this map, so it has to be filled first; ops
      // it lacks are skipped.
      if (op_map().empty()) update_extra_info_map();
      auto list_ops = [this](std::vector<Op*> const& ops) {
        std::vector<ListOp> out;
        for (Op* op : ops) {
          auto* slot = op_map().find(op);
          if (slot == op_map().end_marker()) continue;
          out.push_back(ListOp{slot->value.id, slot->value.chkpts.first, slot->value.chkpts.second});
        }
        return out;
      };
      const ProducerMap producers = build_producers(list_ops(main_ops_), list_ops(vector_ops_));
      if (linting_profile(records.data(), records.size(), lookup, producers, objects) != 0) return 255;
    }
    // Reached on success only, so a failed analysis leaves stat with the list emptied above.
    stat->objects = std::move(objects);
    stat->count = uint32_t(stat->objects.size());
  }

  // The level 2 result meets the capacity limit here for the first time; detailed_profile has
  // checked its own.
  if (int64_t(stat->objects.size()) > int64_t(capacity)) {
    NN_LOG("%s:5468:ERROR:Incorrect number of op stats were find, more than allocated: %d\n\n", capacity);
    return 255;
  }

  // Yields are delivered only when the newest record carries the number execution_count_ - 1; an
  // older record gives a yield count of zero.
  if (yield_exec_records_.empty() || yield_exec_records_.back().execution_number != execution_count_ - 1) {
    stat->yield_count = 0;
  } else {
    YieldExecRecord const& y = yield_exec_records_.back();
    const std::vector<uint32_t> slots =
        yield_slots(y.first_slot, y.last_slot, stat->yield_capacity, yield_queue_.size());
    for (uint32_t s : slots) stat->yields.push_back(yield_queue_.storage[s]);
    stat->yield_count = uint32_t(slots.size());
  }
  return 0;
}

#endif  // KDU_FULL_GRAPH_OBJECT
