/*
 * Counts processor events around graph runs, using fixed counters where an event has one and a
 * programmed PMU counter otherwise. One path sets a single active event, which is sampled around
 * the run and reported as one number; the other programs a list of events, turns their start
 * readings into differences at the stop, and copies them out. Both paths write the same PMU
 * selection and configuration registers, so programming a PMU event on one can replace what the
 * other set on logical counter 0. The graph-level functions forward to the graph's PerfEvents and
 * fall back to fixed results when it has none.
 */
#include "graph/perf_events.h"

#include <concepts>

#include "dma/dma_manager.h"
#include "platform/tolk.h"
#include "util/logging.h"

#ifdef KDU_FULL_GRAPH_OBJECT
#include "graph/graph.h"
#endif

static constexpr char kLogUnit[] = "graph";

namespace kora {

namespace {

constexpr uint32_t kRegConfig = 4;
constexpr uint32_t kRegSelectLow = 5;    // counters 0..3
constexpr uint32_t kRegSelectHigh = 10;  // counters 4..7
// Indexed by logical counter; the jump from 3 to 6 steps over the configuration and selection
// registers.
constexpr uint32_t kSingleCounterReg[8] = {0, 1, 2, 3, 6, 7, 8, 9};
constexpr uint32_t kPairLowReg[4] = {0, 2, 6, 8};
constexpr uint32_t kPairHighReg[4] = {1, 3, 7, 9};
constexpr uint32_t kPairOddEvent[4] = {1, 2, 5, 6};

constexpr uint32_t selector(uint32_t event) { return event & 0xFFu; }
constexpr uint32_t event_class(uint32_t event) { return event >> 8; }
constexpr uint32_t counter_limit(bool paired) { return paired ? 3u : 7u; }

bool is_packet_event(uint32_t event) { return event == 2 || event == 5 || event == 6; }

uint64_t read_pair(uint32_t c) {
  const uint64_t lo = tolk_pmu_get(kPairLowReg[c]);
  const uint64_t hi = tolk_pmu_get(kPairHighReg[c]);
  return (hi << 32) | lo;
}

// Counting mode of the packet counter: bits 10..12 of the user status
// register, the other bits kept.
void set_packet_mode(uint32_t event) {
  // Every event other than 2 and 5 falls through to mode 4, so callers check is_packet_event
  // first.
  const uint32_t mode = event == 2 ? 1u : event == 5 ? 2u : 4u;
  const uint32_t usr = tolk_read_usr();
  tolk_write_usr((usr & ~(7u << 10)) | (mode << 10));
}

}  // namespace

uint64_t PerfEvents::read_event(uint32_t event, uint32_t counter, bool paired, uint32_t stall) {
  if (event == kPerfEventStall) return stall;
  // Code 1024 has no live reading; last_execution_cycles supplies the load cycles when it is the
  // active event.
  if (event_class(event) == 4 && selector(event) == 0) return 0;
  // The fixed counters belong to class 0 only: event 0x102 has selector 2 but is read from the
  // PMU.
  if (event_class(event) == 0) {
    if (event == kPerfEventCycles) return tolk_read_pcycles();
    if (event == kPerfEventDmaWait) return dma_wait_cycles();
    if (is_packet_event(event)) return tolk_read_pktcount();
  }
  if (counter > counter_limit(paired)) return 0;
  if (paired) return read_pair(counter);
  return tolk_pmu_get(kSingleCounterReg[counter]);
}

bool PerfEvents::program_event(uint32_t event, uint32_t c, bool paired, bool skip_pmus, bool* took_counter) {
  *took_counter = false;
  // The limit is tested before the kind of event, so it also applies to events that need no PMU
  // counter.
  if (c > counter_limit(paired)) return false;
  if (event == kPerfEventCycles || event == kPerfEventDmaWait || event == kPerfEventStall) return true;
  if (is_packet_event(event)) {
    set_packet_mode(event);
    return true;
  }
  // Success without touching the PMU and without taking a counter, so in set_perfinfo the PMU
  // events that follow keep the same counter index.
  if (skip_pmus) return true;

  const uint32_t config = tolk_pmu_get(kRegConfig);
  const uint32_t sel_reg = paired ? (c < 2 ? kRegSelectLow : kRegSelectHigh) : (c < 4 ? kRegSelectLow : kRegSelectHigh);
  uint32_t sel = tolk_pmu_get(sel_reg);
  if (paired) {
    // Each selection register holds two 16-bit pair fields. Pair 3 with event 0x107 uses the high
    // register, shift 16 and field 0x0607; the neighbouring pair's field is kept.
    const uint32_t shift = 16u * (c % 2u);
    const uint32_t field = selector(event) | (kPairOddEvent[c] << 8);
    sel = (sel & ~(0xFFFFu << shift)) | (field << shift);
  } else {
    const uint32_t shift = 8u * (c % 4u);
    sel = (sel & ~(0xFFu << shift)) | (selector(event) << shift);
  }
  tolk_pmu_set(sel_reg, sel);

  // A pair spans four configuration bits, but only the two of its even counter are written. Event
  // 0x107 on pair 3 puts 1 into bits 12 and 13.
  const uint32_t cfg_shift = paired ? 4u * c : 2u * c;
  const uint32_t cfg_bits = (event >> 8) & 3u;
  tolk_pmu_set(kRegConfig, (config & ~(3u << cfg_shift)) | (cfg_bits << cfg_shift));
  *took_counter = true;
  return true;
}

// Logical counter 0 is within the limit in either mode, so programming cannot fail here and the
// result is not checked.
bool PerfEvents::set_active_event(uint32_t event, bool skip_pmus) {
  active_event_ = event;
  bool took = false;
  program_event(event, 0, true, skip_pmus, &took);
  return true;
}

uint64_t PerfEvents::perfinfo() const {
  const uint32_t e = active_event_;
  if (e == kPerfEventStall || e == kPerfEventLoadCycles) return 0;
  if (e == kPerfEventCycles) return tolk_read_pcycles();
  if (e == kPerfEventDmaWait) return dma_wait_cycles();
  if (is_packet_event(e)) return tolk_read_pktcount();
  // Matches set_active_event, which programs the active event on pair 0 whatever mode the captured
  // events use.
  return read_pair(0);
}

uint64_t PerfEvents::last_execution_cycles(uint32_t load_cycles, uint32_t stall_cycles, uint64_t perf_delta) const {
  if (active_event_ == kPerfEventLoadCycles) return load_cycles;
  if (active_event_ == kPerfEventStall) return stall_cycles;
  return perf_delta;
}

// Counters are handed out in list order, and only events that took one advance c: cycles, a PMU
// event, stall, a PMU event get counters 0, 0, 1, 1. An empty list clears the capture and
// succeeds.
GraphStatus PerfEvents::set_perfinfo(bool paired, perfevent const* events, unsigned n, bool skip_pmus) {
  perf_events_.clear();
  uint32_t c = 0;
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t code = events[i].event;
    bool took = false;
    if (!program_event(code, c, paired, skip_pmus, &took)) {
      NN_LOG("%s:4512:ERROR:Unable to set PMU (index=%d,counter=%d)\n", int(i), int(c));
      return kPerfStatusFailed;
    }
    perf_events_.push_back(PerfInfo{code, c, 0});
    if (took) ++c;
  }
  perf_paired_ = paired;
  return 0;
}

// The stall count is cleared through the reference before the loop, so event 9 starts from 0 and
// its difference at the stop is the whole stall count of the run.
void PerfEvents::update_start_perfinfo(uint32_t& stall_cycles) {
  stall_cycles = 0;
  for (PerfInfo& p : perf_events_) p.value = read_event(p.event, p.counter, perf_paired_, stall_cycles);
}

// Needs one preceding update_start_perfinfo, because value is overwritten in place: a start of 100
// and a reading of 250 leave 150.
void PerfEvents::update_stop_perfinfo(uint32_t stall_cycles) {
  for (PerfInfo& p : perf_events_) p.value = read_event(p.event, p.counter, perf_paired_, stall_cycles) - p.value;
}

GraphStatus PerfEvents::get_perfinfo(perfevent* events, unsigned n) const {
  if (n != perf_events_.size()) {
    NN_LOG("%s:4556:ERROR:Number of captured PMUs does not match size of retrieval array.\n");
    return kPerfStatusFailed;
  }
  for (unsigned i = 0; i < n; ++i) {
    // Entries are matched by position. A differing code is only logged; the captured value is
    // still copied and the caller's code stays as it was.
    if (events[i].event != perf_events_[i].event)
      NN_LOG("%s:4565:ERROR:Mismatch at %d:  Expected event %d does not match captured event %d\n", int(i),
             int(events[i].event), int(perf_events_[i].event));
    events[i].value = perf_events_[i].value;
  }
  return 0;
}

uint64_t PerfEvents::get_perfinfo_event(PerfInfo const& info, uint32_t stall_cycles) const {
  return read_event(info.event, info.counter, perf_paired_, stall_cycles);
}

}  // namespace kora

#ifdef KDU_FULL_GRAPH_OBJECT

namespace {

// The graph's PerfEvents, or null for a graph object that does not hold one
// (its runs are then measured in cycles and nothing is captured).
template <typename G>
kora::PerfEvents* perf_of(G& g) {
  // The check depends on G, so the branch not taken is never instantiated and a graph type without
  // perf_events() still compiles.
  if constexpr (requires { { g.perf_events() } -> std::same_as<kora::PerfEvents&>; })
    return &g.perf_events();
  else
    return nullptr;
}

}  // namespace

void Graph::update_start_perfinfo() {
  if (kora::PerfEvents* p = perf_of(*this))
    p->update_start_perfinfo(stall_cycles_);
  else
    stall_cycles_ = 0;
}

void Graph::update_stop_perfinfo() {
  if (kora::PerfEvents* p = perf_of(*this)) p->update_stop_perfinfo(stall_cycles_);
}

uint64_t Graph::perfinfo() {
  if (kora::PerfEvents* p = perf_of(*this)) return p->perfinfo();
  // Same source as the default active event, so both kinds of graph measure cycles unless another
  // event is set.
  return tolk_read_pcycles();
}

namespace kora {

bool graph_set_active_event(Graph& g, uint32_t event) {
  PerfEvents* p = perf_of(g);
  // False means only that the graph has no PerfEvents.
  return p != nullptr && p->set_active_event(event, g.options().skip_pmus);
}

uint64_t graph_last_execution_cycles(Graph& g) {
  PerfEvents* p = perf_of(g);
  if (p == nullptr) return g.perf_delta();
  return p->last_execution_cycles(g.load_cycles(), g.stall_cycles(), g.perf_delta());
}

GraphStatus graph_set_perfinfo(Graph& g, bool paired, perfevent const* events, unsigned n) {
  PerfEvents* p = perf_of(g);
  if (p == nullptr) return kPerfStatusFailed;
  return p->set_perfinfo(paired, events, n, g.options().skip_pmus);
}

GraphStatus graph_get_perfinfo(Graph& g, perfevent* events, unsigned n) {
  PerfEvents* p = perf_of(g);
  if (p == nullptr) return kPerfStatusFailed;
  return p->get_perfinfo(events, n);
}

uint64_t graph_get_perfinfo_event(Graph& g, PerfInfo const& info) {
  PerfEvents* p = perf_of(g);
  if (p == nullptr) return 0;
  return p->get_perfinfo_event(info, g.stall_cycles());
}

}  // namespace kora

#endif  // KDU_FULL_GRAPH_OBJECT
