#pragma once
// Performance events of a graph: the active event counted around every run,
// and the captured events read at the start and at the end of every run.
//
// Event codes: the low 8 bits are the selector, bits 8 and up the class.
//   0            processor cycle counter (64 bits)
//   1            process-wide cycles spent waiting for DMA (kora::dma_wait_cycles)
//   2, 5, 6      packet counter (64 bits); programming sets the counting mode
//                in bits 10..12 of the user status register to 1, 2 or 4
//   9            the graph's main-executor stall cycles
//   1024         (class 4, selector 0) reads as 0; takes a PMU counter
//   every other  PMU event: the selector is the PMU event number, bits 8 and 9
//                the counter's two-bit configuration field
//
// PMU registers (RTOS numbering): 0..3 counters 0..3, 4 configuration (two
// bits per counter), 5 event selection of counters 0..3 (one byte each),
// 6..9 counters 4..7, 10 event selection of counters 4..7.
// Single mode: logical counter c (0..7) is PMU counter c (32 bits). Paired
// mode: logical counter c (0..3) is the pair {2c, 2c+1} read as 64 bits; its
// selection is a 16-bit field {selector, odd-counter event {1,2,5,6}[c]}.
//
// The PMU is process-wide hardware: graphs that program it overwrite each
// other's settings. Configuration and retrieval are not synchronised with a
// run; callers configure and read between runs.
#include <cstdint>
#include <vector>

#include "op/graph_status.h"

class Graph;

// The caller's record of one event: code, a word not read, the value.
struct perfevent {
  uint32_t event;
  uint32_t reserved;
  uint64_t value;
};
static_assert(sizeof(perfevent) == 16, "perfevent is 16 bytes");

// The graph's record of one captured event: code, logical counter, value
// (the start reading during a run, the difference after it).
struct PerfInfo {
  uint32_t event;
  uint32_t counter;
  uint64_t value;
};
static_assert(sizeof(PerfInfo) == 16, "PerfInfo is 16 bytes");

namespace kora {

// Event codes and limits.
inline constexpr uint32_t kPerfEventCycles = 0;
inline constexpr uint32_t kPerfEventDmaWait = 1;
inline constexpr uint32_t kPerfEventStall = 9;
inline constexpr uint32_t kPerfEventLoadCycles = 1024;
inline constexpr GraphStatus kPerfStatusFailed = 27;

// The per-graph state: active event, captured events and their mode.
class PerfEvents {
 public:
  // Reads event on logical counter c in the given mode; stall is the
  // graph's current stall-cycle count (event 9).
  static uint64_t read_event(uint32_t event, uint32_t counter, bool paired, uint32_t stall);
  // Programs event on logical counter c. False when c is beyond the mode's
  // counters; otherwise true, and *took_counter tells whether a PMU counter
  // was programmed (the next event then takes c + 1).
  static bool program_event(uint32_t event, uint32_t counter, bool paired, bool skip_pmus, bool* took_counter);

  // Stores the active event and programs it on logical counter 0, paired.
  bool set_active_event(uint32_t event, bool skip_pmus);
  // The current reading of the active event (a PMU event from counters 0
  // and 1; event 9 and code 1024 read as 0).
  uint64_t perfinfo() const;
  // The count of the last run: load cycles for code 1024, the stall cycles
  // for event 9, else perf_delta (the active event over the main-list loop).
  uint64_t last_execution_cycles(uint32_t load_cycles, uint32_t stall_cycles, uint64_t perf_delta) const;

  // Replaces the captured events (see the log messages "graph:4512");
  // 0, or 27 when there are more PMU events than counters of the mode.
  GraphStatus set_perfinfo(bool paired, perfevent const* events, unsigned n, bool skip_pmus);
  // Start readings: stall cycles set to 0, then every captured event read.
  void update_start_perfinfo(uint32_t& stall_cycles);
  // Stop readings: every value becomes (now - start) modulo 2^64.
  void update_stop_perfinfo(uint32_t stall_cycles);
  // Copies the captured values; 27 when n differs from their number.
  GraphStatus get_perfinfo(perfevent* events, unsigned n) const;
  // The current reading of one captured event (no difference).
  uint64_t get_perfinfo_event(PerfInfo const& info, uint32_t stall_cycles) const;

  uint32_t active_event() const { return active_event_; }
  bool paired() const { return perf_paired_; }
  std::vector<PerfInfo> const& events() const { return perf_events_; }

 private:
  uint32_t active_event_ = kPerfEventCycles;
  std::vector<PerfInfo> perf_events_;
  bool perf_paired_ = true;
};

// The graph's performance-event operations. The graph holds a PerfEvents
// (reached through Graph::perf_events()); its run path calls
// Graph::update_start_perfinfo before the vector workers start,
// Graph::perfinfo just before and just after the main-list loop, and
// Graph::update_stop_perfinfo after the run.
bool graph_set_active_event(Graph& g, uint32_t event);
uint64_t graph_last_execution_cycles(Graph& g);
GraphStatus graph_set_perfinfo(Graph& g, bool paired, perfevent const* events, unsigned n);
GraphStatus graph_get_perfinfo(Graph& g, perfevent* events, unsigned n);
uint64_t graph_get_perfinfo_event(Graph& g, PerfInfo const& info);

}  // namespace kora
