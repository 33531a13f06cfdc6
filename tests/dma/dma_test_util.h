#pragma once
// Shared pieces of the DMA tests: a fixture run once per engine mode, byte
// patterns, and a recorder of the descriptors the engine processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dma_engine.h"

namespace dmatest {

inline const char* mode_name(int mode) {
  switch (mode) {
    case DMA_ENGINE_IMMEDIATE:
      return "Immediate";
    case DMA_ENGINE_DEFERRED:
      return "Deferred";
    default:
      return "Threaded";
  }
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// One processed descriptor as the engine saw it (after its bytes were copied).
struct Seen {
  const void* addr;
  uint32_t w[8];
};

// Records processed descriptors through the engine's trace hook.
class Recorder {
 public:
  Recorder() { dma_engine_test_set_trace(&Recorder::hook, this); }
  ~Recorder() { dma_engine_test_set_trace(nullptr, nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }

 private:
  static void hook(const void* desc, void* ctx) {
    auto* self = static_cast<Recorder*>(ctx);
    Seen s{desc, {}};
    const uint32_t* w = static_cast<const uint32_t*>(desc);
    // Linear descriptors may be 16 bytes long: read words 4 to 7 only for type 1.
    const unsigned words = ((w[1] >> 24) & 3u) == 1 ? 8 : 4;
    std::memcpy(s.w, w, words * 4);
    std::lock_guard<std::mutex> lk(self->mu_);
    self->seen_.push_back(s);
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

inline dma_engine_stats_t stats() {
  dma_engine_stats_t s;
  dma_engine_get_stats(&s);
  return s;
}

// Runs a test once per engine mode, with fresh statistics.
class EngineModeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dma_engine_set_mode(GetParam());
    dma_engine_test_reset();
  }
  void TearDown() override {
    dma_engine_test_reset();
    dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
  }
  bool deferred() const { return GetParam() == DMA_ENGINE_DEFERRED; }
};

inline std::string mode_param_name(const ::testing::TestParamInfo<int>& info) { return mode_name(info.param); }

}  // namespace dmatest

#define DMA_INSTANTIATE_ALL_MODES(Suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(Modes, Suite,                                                               \
                           ::testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED), \
                           dmatest::mode_param_name)
