// kora::OverlappedDMA<N>: slot reuse, the destructor's wait, 2-D splitting
// and long copies, in every engine mode.
#include "dma/overlapped_dma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "dma_test_util.h"

namespace {

using dmatest::EngineModeTest;
using dmatest::pattern;
using dmatest::stats;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void copy_2d(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src, size_t width, size_t height,
             size_t dst_stride, size_t src_stride) {
  for (size_t r = 0; r < height; ++r) std::memcpy(&dst[r * dst_stride], &src[r * src_stride], width);
}

// The deferred engine makes every wait visible: each poll completes one
// descriptor of the helper's chain.
class DeferredOverlapped : public ::testing::Test {
 protected:
  void SetUp() override {
    dma_engine_set_mode(DMA_ENGINE_DEFERRED);
    dma_engine_test_reset();
  }
  void TearDown() override {
    dma_engine_test_reset();
    dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
  }
};

TEST(OverlappedDmaLayout, HeaderThenRing) {
  kora::OverlappedDMA<16> dma(0x30000000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&dma) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<char*>(&dma.ring[0]) - reinterpret_cast<char*>(&dma), 32);
  EXPECT_EQ(dma.count, 0u);
  EXPECT_EQ(dma.chain_tail, &dma.ring[15]);
  EXPECT_EQ(dma.flags, 0x30000000u);
}

// Seventeen copies through sixteen slots: the seventeenth first waits for the
// first (one poll, one descriptor done); the destructor waits for the
// seventeenth only, which finishes the rest of the chain.
TEST_F(DeferredOverlapped, SeventeenCopiesThroughSixteenSlots) {
  constexpr int kLen = 32;
  const auto src = pattern(17 * kLen, 31);
  std::vector<uint8_t> dst(17 * kLen, 0);
  {
    kora::OverlappedDMA<16> dma(0);
    for (int i = 0; i < 16; ++i) dma.do_memcpy(&dst[i * kLen], &src[i * kLen], kLen);
    EXPECT_EQ(stats().polls, 0u);
    EXPECT_EQ(dma.count, 16u);
    dma.do_memcpy(&dst[16 * kLen], &src[16 * kLen], kLen);
    EXPECT_EQ(stats().polls, 1u);
    EXPECT_EQ(stats().descriptors, 1u);
    EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], kLen));
    EXPECT_EQ(dst[kLen], 0);
    EXPECT_EQ(dma.ring[0].dst, addr(&dst[16 * kLen]));
    EXPECT_EQ(dma.ring[15].next, addr(&dma.ring[0]));
    EXPECT_EQ(dma.chain_tail, &dma.ring[0]);
  }
  EXPECT_EQ(stats().descriptors, 17u);
  EXPECT_EQ(stats().polls, 17u);
  EXPECT_EQ(dst, src);
}

// A helper that queued nothing returns from its destructor at once.
TEST_F(DeferredOverlapped, EmptyHelper) {
  { kora::OverlappedDMA<16> dma(0); }
  { kora::OverlappedDMA<2> dma(0); }
  EXPECT_EQ(stats().polls, 0u);
  EXPECT_EQ(stats().links, 0u);
}

// With N = 2, from the third copy on each copy first waits for the copy two
// places before it when that one is still running.
TEST_F(DeferredOverlapped, TwoSlots) {
  constexpr int kLen = 8, kCopies = 6;
  const auto src = pattern(kCopies * kLen, 32);
  std::vector<uint8_t> dst(kCopies * kLen, 0);
  {
    kora::OverlappedDMA<2> dma(0);
    dma.do_memcpy(&dst[0], &src[0], kLen);
    dma.do_memcpy(&dst[kLen], &src[kLen], kLen);
    EXPECT_EQ(stats().polls, 0u);
    for (int i = 2; i < kCopies; ++i) {
      dma.do_memcpy(&dst[i * kLen], &src[i * kLen], kLen);
      EXPECT_EQ(stats().polls, uint32_t(i - 1)) << i;
      EXPECT_EQ(0, std::memcmp(&dst[(i - 2) * kLen], &src[(i - 2) * kLen], kLen)) << i;
      EXPECT_EQ(dst[(i - 1) * kLen], 0) << i;
    }
    // Nothing is waited for when the slot's copy has already finished.
    dma_engine_wait();
    const uint32_t polls = stats().polls;
    dma.do_memcpy(&dst[0], &src[0], kLen);
    EXPECT_EQ(stats().polls, polls);
  }
  EXPECT_EQ(dst, src);
}

// wait_inner on the newest slot finishes everything and restarts the ring.
TEST_F(DeferredOverlapped, WaitInnerRestartsRing) {
  const auto src = pattern(96, 33);
  std::vector<uint8_t> dst(96, 0);
  kora::OverlappedDMA<8> dma(0);
  for (int i = 0; i < 3; ++i) dma.do_memcpy(&dst[i * 32], &src[i * 32], 16);
  dma.wait_inner(dma.ring, 8, (dma.count - 1) % 8);
  EXPECT_EQ(dma.count, 0u);
  EXPECT_EQ(dma.chain_tail, &dma.ring[7]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, std::memcmp(&dst[i * 32], &src[i * 32], 16));
  const uint32_t polls = stats().polls;
  dma.wait_inner(dma.ring, 8, 0);  // nothing queued: returns at once
  EXPECT_EQ(stats().polls, polls);
  for (int i = 0; i < 3; ++i) dma.do_memcpy(&dst[i * 32 + 16], &src[i * 32 + 16], 16);
  EXPECT_EQ(dma.ring[0].dst, addr(&dst[16]));
}

// A missing wait shows in deferred mode: until the helper waits, the
// destination keeps its old bytes.
TEST_F(DeferredOverlapped, MissingWaitSeesStaleBytes) {
  const auto src = pattern(128, 34);
  std::vector<uint8_t> dst(128, 0x77);
  {
    kora::OverlappedDMA<8> dma(0);
    dma.do_memcpy(dst.data(), src.data(), 128);
    EXPECT_EQ(dst, std::vector<uint8_t>(128, 0x77));
  }
  EXPECT_EQ(dst, src);
}

class OverlappedDma : public EngineModeTest {};

// Linear copies: one descriptor {flag word | length} each.
TEST_P(OverlappedDma, LinearCopies) {
  const auto src = pattern(10000, 35);
  std::vector<uint8_t> dst(10000, 0);
  {
    kora::OverlappedDMA<8> dma(0x10000000u);
    for (int i = 0; i < 100; ++i) dma.do_memcpy(&dst[i * 100], &src[i * 100], 100);
    EXPECT_EQ(dma_desc_load_word1(&dma.ring[3]) & ~kora::kDmaDone, 0x10000000u | 100u);
  }
  EXPECT_EQ(dst, src);
  EXPECT_EQ(stats().descriptors, 100u);
}

// 2-D copies: short ones are one descriptor (flag bits 28 to 30 only); more
// than 0xFFFF rows are split into 0xFFFF-row blocks; a stride beyond 16 bits
// makes one linear descriptor per row; height 0 queues nothing.
TEST_P(OverlappedDma, TwoDimensional) {
  dmatest::Recorder rec;
  {
    const size_t w = 20, h = 30, ss = 33, ds = 40;
    const auto src = pattern(ss * h, 36);
    std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
    {
      kora::OverlappedDMA<16> dma(0x7C000000u);
      dma.do_memcpy2d_short(dst.data(), src.data(), w, h, ds, ss);
      EXPECT_EQ(dma_desc_load_word1(&dma.ring[0]) & ~kora::kDmaDone, 0x70000000u | 0x01000000u | (w * h));
      EXPECT_EQ(dma.ring[0].roi, (h << 16) | w);
      EXPECT_EQ(dma.ring[0].stride, (ds << 16) | ss);
      EXPECT_EQ(dma.ring[0].word4 | dma.ring[0].woffset, 0u);
    }
    copy_2d(want, src, w, h, ds, ss);
    EXPECT_EQ(dst, want);
  }
  {
    const size_t w = 3, h = 70000, ss = 4, ds = 5;
    const auto src = pattern(ss * h, 37);
    std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
    rec.clear();
    {
      kora::OverlappedDMA<16> dma(0);
      dma.do_memcpy2d_slowpath(dst.data(), src.data(), w, h, ds, ss);
      EXPECT_EQ(dma.count, 2u);
    }
    const auto seen = rec.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].w[5] >> 16, 0xFFFFu);
    EXPECT_EQ(seen[1].w[5] >> 16, 4465u);
    EXPECT_EQ(seen[1].w[2], addr(src.data() + ss * 0xFFFF));
    copy_2d(want, src, w, h, ds, ss);
    EXPECT_EQ(dst, want);
  }
  {
    const size_t w = 50, h = 4, ss = 70000, ds = 64;
    const auto src = pattern(ss * h, 38);
    std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
    rec.clear();
    {
      kora::OverlappedDMA<2> dma(0x20000000u);
      dma.do_memcpy2d_slowpath(dst.data(), src.data(), w, 0, ds, ss);
      EXPECT_EQ(dma.count, 0u);
      dma.do_memcpy2d_slowpath(dst.data(), src.data(), w, h, ds, ss);
    }
    const auto seen = rec.seen();
    ASSERT_EQ(seen.size(), h);
    for (size_t r = 0; r < h; ++r) {
      EXPECT_EQ(seen[r].w[1] & ~kora::kDmaDone, 0x20000000u | w) << r;
      EXPECT_EQ(seen[r].w[2], addr(src.data() + r * ss)) << r;
      EXPECT_EQ(seen[r].w[3], addr(dst.data() + r * ds)) << r;
    }
    copy_2d(want, src, w, h, ds, ss);
    EXPECT_EQ(dst, want);
  }
}

// Copies of 2^24 bytes or more, linear or as 2-D rows, are cut into
// 0xFFFF00-byte pieces instead of being truncated to the 24-bit length field;
// 0xFFFFFF bytes still fit one descriptor.
TEST_P(OverlappedDma, LongCopiesAreSplit) {
  dmatest::Recorder rec;
  const size_t n = (1u << 24) + 0x40;
  const auto src = pattern(2 * n + 64, 39);
  {
    std::vector<uint8_t> dst(n, 0);
    {
      kora::OverlappedDMA<8> dma(0);
      dma.do_memcpy(dst.data(), src.data(), static_cast<unsigned>(n));
      dma.do_memcpy(dst.data(), src.data(), 0xFFFFFF);
    }
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), src.begin()));
    const auto seen = rec.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].w[1] & 0xFFFFFFu, 0xFFFF00u);
    EXPECT_EQ(seen[1].w[1] & 0xFFFFFFu, n - 0xFFFF00u);
    EXPECT_EQ(seen[1].w[2], addr(src.data() + 0xFFFF00));
    EXPECT_EQ(seen[2].w[1] & 0xFFFFFFu, 0xFFFFFFu);
  }
  {
    // Two rows of n bytes, source rows n + 64 apart, destination rows n apart.
    const size_t w = n, h = 2, ss = n + 64, ds = n;
    std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
    rec.clear();
    {
      kora::OverlappedDMA<2> dma(0);
      dma.do_memcpy2d_slowpath(dst.data(), src.data(), w, h, ds, ss);
    }
    EXPECT_EQ(rec.seen().size(), 4u);
    copy_2d(want, src, w, h, ds, ss);
    EXPECT_TRUE(dst == want);
  }
}

// Exactly 2^24 bytes no longer fits the length field (it would read 0): a
// copy of that length, a long copy whose rest after one piece is exactly
// 2^24, and 2-D rows of that width are all cut, and no descriptor has length 0.
TEST_P(OverlappedDma, CopiesOfExactly2To24BytesAreSplit) {
  dmatest::Recorder rec;
  const size_t n = size_t(1) << 24;
  const size_t longer = n + 0xFFFF00;
  const auto src = pattern(2 * n + 64, 41);  // enough for two rows n + 32 apart
  auto lengths = [&] {
    std::vector<uint32_t> l;
    for (auto const& s : rec.seen()) l.push_back(s.w[1] & 0xFFFFFFu);
    return l;
  };
  {
    std::vector<uint8_t> dst(n, 0);
    {
      kora::OverlappedDMA<4> dma(0);
      dma.do_memcpy(dst.data(), src.data(), static_cast<unsigned>(n));
    }
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), src.begin()));
    EXPECT_EQ(lengths(), (std::vector<uint32_t>{0xFFFF00u, 0x100u}));
  }
  {
    rec.clear();
    std::vector<uint8_t> dst(longer, 0);
    {
      kora::OverlappedDMA<4> dma(0);
      dma.do_memcpy(dst.data(), src.data(), static_cast<unsigned>(longer));
    }
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), src.begin()));
    EXPECT_EQ(lengths(), (std::vector<uint32_t>{0xFFFF00u, 0xFFFF00u, 0x100u}));
  }
  {
    // Two rows of exactly 2^24 bytes, source rows 32 bytes further apart.
    rec.clear();
    const size_t h = 2, ss = n + 32, ds = n;
    std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
    {
      kora::OverlappedDMA<2> dma(0);
      dma.do_memcpy2d_slowpath(dst.data(), src.data(), static_cast<unsigned>(n), h, ds, ss);
    }
    copy_2d(want, src, n, h, ds, ss);
    EXPECT_TRUE(dst == want);
    EXPECT_EQ(lengths(), (std::vector<uint32_t>{0xFFFF00u, 0x100u, 0xFFFF00u, 0x100u}));
  }
}

// The deserializer's bulk-read pattern: several large pieces through an
// eight-slot helper, all finished when it goes out of scope.
TEST_P(OverlappedDma, BulkPiecesThroughEightSlots) {
  const size_t n = 0x200000 * 10 + 12345;
  const auto src = pattern(n, 40);
  std::vector<uint8_t> dst(n, 0);
  {
    kora::OverlappedDMA<8> dma(0);
    size_t off = 0;
    while (n - off > 0x20FFFF) {
      dma.do_memcpy(&dst[off], &src[off], 0x200000);
      off += 0x200000;
    }
    dma.do_memcpy(&dst[off], &src[off], static_cast<unsigned>(n - off));
  }
  EXPECT_TRUE(dst == src);
  EXPECT_EQ(dma_engine_live_chains(), 0u);
}

// Several threads, each with its own helper (as the vector workers do): every
// chain completes in order and no copy is lost.
TEST_P(OverlappedDma, ConcurrentHelpers) {
  constexpr int kThreads = 4, kCopies = 300, kLen = 48;
  std::vector<std::vector<uint8_t>> src, dst;
  for (int t = 0; t < kThreads; ++t) {
    src.push_back(pattern(kCopies * kLen, 50 + t));
    dst.emplace_back(kCopies * kLen, 0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      kora::OverlappedDMA<4> dma(0);
      for (int i = 0; i < kCopies; ++i) dma.do_memcpy(&dst[t][i * kLen], &src[t][i * kLen], kLen);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(dst[t], src[t]) << t;
  EXPECT_EQ(stats().descriptors, static_cast<uint32_t>(kThreads * kCopies));
}

DMA_INSTANTIATE_ALL_MODES(OverlappedDma);

}  // namespace
