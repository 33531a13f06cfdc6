#pragma once
// Time stamps: microseconds from the 19.2 MHz timer, and start and end
// readings of the 64-bit processor cycle counter.
#include <cstdint>

#include "platform/tolk.h"

struct TimePoint {
  uint64_t usec;  // microseconds since the timer started

  TimePoint() : usec(ticks_to_usec(tolk_read_timer())) {}

  // 192 ticks are 10 microseconds; the full 64-bit count is converted.
  static uint64_t ticks_to_usec(uint64_t ticks) { return ticks * 10 / 192; }

  // Microseconds from `earlier` to this point; 0 when `earlier` is later.
  uint64_t usec_after(const TimePoint& earlier) const { return usec > earlier.usec ? usec - earlier.usec : 0; }
};

struct PcyclePoint {
  uint64_t start = 0;
  uint64_t end = 0;

  explicit PcyclePoint(bool start_now) {
    if (start_now) start = tolk_read_pcycles();
  }
  // Takes the end reading; nothing when the point was never started.
  void stop() {
    if (start != 0) end = tolk_read_pcycles();
  }
};
