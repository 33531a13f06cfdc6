#pragma once
// Matrix-unit power voter. With power hysteresis on, matrix-unit power
// requests become votes: the unit is powered on at the first vote and powered
// off only once the vote count has stayed at 0 for the off delay (300000
// microseconds by default). The "ZEL_PERF" thread waits for that delay; it
// runs while clients (graphs) are registered.
#include <atomic>
#include <cstdint>

#include "nn_sync.h"
#include "platform/tolk.h"

constexpr uint32_t RSRC_PERF_VOTE_ON = 1;
constexpr uint32_t RSRC_PERF_VOTE_OFF = 2;
constexpr uint32_t RSRC_PERF_ADD_CLIENT = 4;
constexpr uint32_t RSRC_PERF_REMOVE_CLIENT = 8;

// Signal bits of the voter thread.
constexpr uint32_t RSRC_PERF_SIG_VOTE_ON = 1;
constexpr uint32_t RSRC_PERF_SIG_COUNT_ZERO = 2;
constexpr uint32_t RSRC_PERF_SIG_EXIT = 8;

constexpr uint32_t RSRC_PERF_DEFAULT_OFF_DELAY_US = 300000;
constexpr uint32_t RSRC_PERF_STACK_BYTES = 8192;

struct RsrcPerfState {
  uint32_t vote_count;       // votes for the unit being on
  uint32_t clients;          // registered users
  bool powered;              // powered on by the voter
  bool started;              // the voter thread runs
  tolk_thread_t thread;
  tolk_signal_t signal;
  void* stack;               // the thread's stack (heap)
  void* power_ctx;           // KSV client context of the power requests: this state
  nn_mutex_t lock;           // guards every field above
  std::atomic<uint32_t> off_delay_us;
};

// The process-wide voter state, built on first use.
RsrcPerfState* rsrc_perf_state();

// Handles one event under the voter's lock: 0, 26 when the unit should
// already be on, or the result of a failed power-on or of stopping the thread.
int rsrc_perf_event(RsrcPerfState* st, uint32_t event);
// Sends the matrix-unit power request for a power client context.
int rsrc_perf_set_ztu_power(void* power_ctx, bool on);
// Powers the unit off and destroys the voter's power client (lock held).
int rsrc_perf_power_off();
// Starts the voter unless votes are outstanding (lock held).
int rsrc_perf_init();
int rsrc_perf_start_voter();
int rsrc_perf_stop_voter();
void set_ztu_power_off_delay(uint32_t microseconds);

// ---- test hooks -------------------------------------------------------------
struct RsrcPerfSnapshot {
  uint32_t vote_count;
  uint32_t clients;
  bool powered;
  bool started;
  uint32_t off_delay_us;
  void* power_ctx;
};
RsrcPerfSnapshot rsrc_perf_test_snapshot();
// Stops the thread if it runs (powering the unit off when no vote is
// outstanding) and restores the state built on first use.
void rsrc_perf_test_reset();
