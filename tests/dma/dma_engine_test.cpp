// The host DMA engine: chain order, done bits, several chains, the three modes.
#include "platform/dma_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dma_test_util.h"

namespace {

using dmatest::EngineModeTest;
using dmatest::pattern;
using dmatest::stats;

struct alignas(32) Desc {
  uint32_t w[8];
};

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void fill_linear(Desc& d, void* dst, const void* src, uint32_t len) {
  d = Desc{{0, len, addr(src), addr(dst), 0, 0, 0, 0}};
}

void fill_2d(Desc& d, void* dst, const void* src, uint32_t width, uint32_t height, uint32_t dst_stride,
             uint32_t src_stride) {
  d = Desc{{0, 0x01000000u | ((width * height) & 0xFFFFFFu), addr(src), addr(dst), 0, (height << 16) | width,
            (dst_stride << 16) | src_stride, 0}};
}

bool done(const Desc& d) { return dma_desc_is_done(&d); }

class DmaEngine : public EngineModeTest {};

// A chain of linear and 2-D descriptors: every byte lands, the descriptors
// complete in chain order, and after the wait every done bit is set.
TEST_P(DmaEngine, ChainCopiesInOrder) {
  dmatest::Recorder rec;
  const auto src = pattern(4096, 1);
  std::vector<uint8_t> dst(4096, 0xEE);
  Desc head{}, d[4];
  head.w[1] = DMA_DESC_DONE;  // an idle descriptor to link after
  fill_linear(d[0], &dst[0], &src[0], 100);
  fill_linear(d[1], &dst[100], &src[100], 0);  // empty copy
  // 8 rows of 16 bytes: source rows 40 apart, destination rows 32 apart.
  fill_2d(d[2], &dst[1000], &src[1000], 16, 8, 32, 40);
  fill_linear(d[3], &dst[2000], &src[2000], 2096);
  Desc* tail = &head;
  for (Desc& x : d) {
    dma_engine_barrier();
    dma_engine_link(tail, &x);
    tail = &x;
  }
  EXPECT_EQ(head.w[0], addr(&d[0]));
  EXPECT_EQ(d[0].w[0], addr(&d[1]));
  EXPECT_EQ(dma_engine_wait(), DMA_ENGINE_IDLE);
  for (Desc& x : d) EXPECT_TRUE(done(x));

  std::vector<uint8_t> want(4096, 0xEE);
  std::memcpy(&want[0], &src[0], 100);
  for (int r = 0; r < 8; ++r) std::memcpy(&want[1000 + r * 32], &src[1000 + r * 40], 16);
  std::memcpy(&want[2000], &src[2000], 2096);
  EXPECT_EQ(dst, want);

  const auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].addr, &d[i]) << i;
  // The done bit was not yet set when the bytes had been copied.
  for (const auto& s : seen) EXPECT_EQ(s.w[1] & DMA_DESC_DONE, 0u);
  EXPECT_EQ(stats().descriptors, 4u);
  EXPECT_EQ(stats().links, 4u);
  EXPECT_EQ(dma_engine_live_chains(), 0u);
}

// Deferred mode: nothing moves until the engine is polled; each poll completes
// the next descriptor of every live chain; two chains progress independently.
TEST(DmaEngineDeferred, PollAdvancesEveryChainByOne) {
  dma_engine_set_mode(DMA_ENGINE_DEFERRED);
  dma_engine_test_reset();
  const auto src = pattern(64, 2);
  std::vector<uint8_t> dst(64, 0);
  Desc a0{}, b0{}, a[3], b[2];
  a0.w[1] = b0.w[1] = DMA_DESC_DONE;
  for (int i = 0; i < 3; ++i) fill_linear(a[i], &dst[i * 8], &src[i * 8], 8);
  for (int i = 0; i < 2; ++i) fill_linear(b[i], &dst[32 + i * 8], &src[32 + i * 8], 8);
  dma_engine_link(&a0, &a[0]);
  dma_engine_link(&b0, &b[0]);
  dma_engine_link(&a[0], &a[1]);
  dma_engine_link(&b[0], &b[1]);
  dma_engine_link(&a[1], &a[2]);
  EXPECT_EQ(dma_engine_live_chains(), 2u);
  EXPECT_FALSE(done(a[0]));
  EXPECT_EQ(dst[0], 0);  // stale until polled

  EXPECT_EQ(dma_engine_poll(), DMA_ENGINE_RUNNING);
  EXPECT_TRUE(done(a[0]) && done(b[0]));
  EXPECT_FALSE(done(a[1]) || done(b[1]));
  EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], 8));
  EXPECT_EQ(0, std::memcmp(&dst[32], &src[32], 8));
  EXPECT_EQ(dst[8], 0);

  EXPECT_EQ(dma_engine_poll(), DMA_ENGINE_RUNNING);  // chain b ends here
  EXPECT_TRUE(done(a[1]) && done(b[1]));
  EXPECT_EQ(dma_engine_live_chains(), 1u);
  EXPECT_FALSE(done(a[2]));
  EXPECT_EQ(dma_engine_poll(), DMA_ENGINE_IDLE);
  EXPECT_TRUE(done(a[2]));
  EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], 24));
  EXPECT_EQ(0, std::memcmp(&dst[32], &src[32], 16));

  // Linking after a finished descriptor starts a new chain.
  Desc c;
  fill_linear(c, &dst[56], &src[56], 8);
  dma_engine_link(&a[2], &c);
  EXPECT_EQ(dma_engine_live_chains(), 1u);
  EXPECT_EQ(dma_engine_poll(), DMA_ENGINE_IDLE);
  EXPECT_TRUE(done(c));
  EXPECT_EQ(stats().polls, 4u);
  dma_engine_test_reset();
  dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
}

// Start begins a chain of its own; wait completes everything.
TEST_P(DmaEngine, StartAndWait) {
  const auto src = pattern(300, 3);
  std::vector<uint8_t> dst(300, 0);
  Desc d[2];
  fill_linear(d[0], &dst[0], &src[0], 150);
  fill_linear(d[1], &dst[150], &src[150], 150);
  dma_engine_start(&d[0]);
  dma_engine_link(&d[0], &d[1]);
  if (deferred()) {
    EXPECT_EQ(dst[0], 0);
  }
  EXPECT_EQ(dma_engine_wait(), DMA_ENGINE_IDLE);
  EXPECT_TRUE(done(d[0]) && done(d[1]));
  EXPECT_EQ(dst, src);
  EXPECT_EQ(stats().starts, 1u);
  EXPECT_EQ(stats().waits, 1u);
}

// Slots reused while the chain runs on (the pattern of a descriptor ring):
// a slot is refilled only after its done bit is seen, and nothing is lost.
TEST_P(DmaEngine, RingReuseKeepsChain) {
  constexpr int kSlots = 4, kCopies = 200, kLen = 64;
  const auto src = pattern(kCopies * kLen, 4);
  std::vector<uint8_t> dst(kCopies * kLen, 0);
  Desc ring[kSlots];
  for (Desc& r : ring) r.w[1] = DMA_DESC_DONE;
  Desc* tail = &ring[kSlots - 1];
  for (int i = 0; i < kCopies; ++i) {
    Desc& s = ring[i % kSlots];
    while (!done(s)) dma_engine_poll();
    fill_linear(s, &dst[i * kLen], &src[i * kLen], kLen);
    dma_engine_barrier();
    dma_engine_link(tail, &s);
    tail = &s;
  }
  while (!done(*tail)) dma_engine_poll();
  EXPECT_EQ(dst, src);
  EXPECT_EQ(stats().descriptors, static_cast<uint32_t>(kCopies));
}

// Changing the mode completes what is in flight.
TEST(DmaEngineModes, SetModeDrains) {
  for (int from : {DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    dma_engine_set_mode(from);
    const auto src = pattern(1000, 5);
    std::vector<uint8_t> dst(1000, 0);
    Desc idle{}, d;
    idle.w[1] = DMA_DESC_DONE;
    fill_linear(d, dst.data(), src.data(), 1000);
    dma_engine_link(&idle, &d);
    EXPECT_EQ(dma_engine_set_mode(DMA_ENGINE_IMMEDIATE), from);
    EXPECT_TRUE(done(d));
    EXPECT_EQ(dst, src);
    EXPECT_EQ(dma_engine_live_chains(), 0u);
  }
  EXPECT_EQ(dma_engine_set_mode(7), -1);
  EXPECT_EQ(dma_engine_get_mode(), DMA_ENGINE_IMMEDIATE);
}

DMA_INSTANTIATE_ALL_MODES(DmaEngine);

}  // namespace
