#pragma once
// Polls a condition that another thread makes true, for at most 20 seconds.
#include <chrono>
#include <cstdint>
#include <thread>

template <typename Pred>
bool wait_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline uint32_t atomic_word(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
