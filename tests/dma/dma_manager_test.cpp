// kora::DMA_Manager: ids, the ring of 256 slots, linear and 2-D splitting,
// waits, in every engine mode.
#include "dma/dma_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dma_test_util.h"
#include "platform/tolk.h"

namespace {

using dmatest::EngineModeTest;
using dmatest::pattern;
using dmatest::stats;
using kora::DMA_Manager;
using kora::PortableDMA;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t word1(const PortableDMA& d) { return dma_desc_load_word1(&d) & ~kora::kDmaDone; }

// Expected result of a strided copy onto dst.
void copy_2d(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src, size_t width, size_t height,
             size_t dst_stride, size_t src_stride) {
  for (size_t r = 0; r < height; ++r) std::memcpy(&dst[r * dst_stride], &src[r * src_stride], width);
}

class DmaManager : public EngineModeTest {
 protected:
  std::unique_ptr<DMA_Manager> m = std::make_unique<DMA_Manager>();
};

TEST(DmaManagerLayout, ResetState) {
  auto m = std::make_unique<DMA_Manager>();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.get()) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<char*>(&m->ring[0]) - reinterpret_cast<char*>(m.get()), 32);
  EXPECT_EQ(m->next_id, 0u);
  EXPECT_EQ(m->chain_tail, &m->ring[255]);
  for (const PortableDMA& s : m->ring) EXPECT_EQ(s.desc, 0x80000000u);
}

// 0xFFFF00 bytes are one descriptor; one byte more is two (0xFFFF00 and 1),
// and the id returned is the second's. The slow path keeps only flag bits
// 26 to 30.
TEST_P(DmaManager, LinearPieceBoundary) {
  const unsigned n = 0xFFFF00;
  const auto src = pattern(n + 1, 11);
  std::vector<uint8_t> a(n, 0), b(n + 1, 0);
  EXPECT_EQ(m->do_memcpy(a.data(), src.data(), n, 0x10000000), 0u);
  EXPECT_EQ(m->next_id, 1u);
  EXPECT_EQ(word1(m->ring[0]), 0x10000000u | n);
  EXPECT_EQ(m->ring[0].src, addr(src.data()));
  EXPECT_EQ(m->ring[0].dst, addr(a.data()));

  EXPECT_EQ(m->do_memcpy(b.data(), src.data(), n + 1, 0xFC000003u), 2u);
  EXPECT_EQ(m->next_id, 3u);
  EXPECT_EQ(word1(m->ring[1]), 0x7C000000u | n);
  EXPECT_EQ(word1(m->ring[2]), 0x7C000000u | 1u);
  EXPECT_EQ(m->ring[2].src, addr(src.data() + n));
  EXPECT_EQ(m->ring[2].dst, addr(b.data() + n));
  EXPECT_EQ(m->chain_tail, &m->ring[2]);
  m->wait_all();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), src.begin()));
  EXPECT_TRUE(b == src);
  EXPECT_EQ(stats().descriptors, 3u);

  // Length 0 through the slow path queues nothing and returns 0.
  EXPECT_EQ(m->do_memcpy_slowpath(a.data(), src.data(), 0, 0), 0u);
  EXPECT_EQ(m->next_id, 3u);
}

// wait_for on the newest id returns only once it is done; ids never issued
// or more than 255 behind count as done and cost no poll.
TEST_P(DmaManager, WaitForNewestAndNotIssued) {
  const auto src = pattern(4096, 12);
  std::vector<uint8_t> dst(4096, 0);
  const DMA_Manager::dma_id id = m->do_memcpy(dst.data(), src.data(), 4096, 0);
  const uint32_t polls = stats().polls;
  m->wait_for(id + 1);  // not yet issued
  m->wait_for(id + 1000);
  EXPECT_EQ(stats().polls, polls);
  if (deferred()) {
    EXPECT_EQ(dst[0], 0);
  }
  m->wait_for(id);
  EXPECT_TRUE(dma_desc_is_done(&m->ring[id]));
  EXPECT_EQ(dst, src);
}

// Deferred engine, so every poll and every completion is counted: the 257th
// descriptor after a reset waits for the first before reusing slot 0, and
// only for it; an id 256 behind then counts as done.
TEST(DmaManagerDeferred, RingOf256Wraps) {
  dma_engine_set_mode(DMA_ENGINE_DEFERRED);
  dma_engine_test_reset();
  auto m = std::make_unique<DMA_Manager>();
  constexpr int kLen = 16;
  const auto src = pattern(300 * kLen, 13);
  std::vector<uint8_t> dst(300 * kLen, 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(m->do_memcpy(&dst[i * kLen], &src[i * kLen], kLen, 0), uint32_t(i));
  EXPECT_EQ(stats().polls, 0u);
  EXPECT_EQ(stats().descriptors, 0u);

  // The wait for slot 0 is timed: it adds its cycles to the process-wide count.
  const uint64_t cycles0 = kora::dma_wait_cycles();
  const uint64_t script[2] = {1000, 1600};
  tolk_test_script_pcycles(script, 2);
  EXPECT_EQ(m->do_memcpy(&dst[256 * kLen], &src[256 * kLen], kLen, 0), 256u);
  tolk_test_reset_pcycles();
  EXPECT_EQ(kora::dma_wait_cycles() - cycles0, 600u);
  EXPECT_EQ(stats().polls, 1u);
  EXPECT_EQ(stats().descriptors, 1u);
  EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], kLen));
  EXPECT_EQ(dst[kLen], 0);  // the second copy has not run
  EXPECT_EQ(m->ring[0].dst, addr(&dst[256 * kLen]));

  m->wait_for(0);  // 256 behind: its slot was reused, counts as done
  EXPECT_EQ(stats().polls, 1u);
  m->wait_for(1);  // 255 behind: still in its slot, waited for
  EXPECT_EQ(stats().polls, 2u);
  EXPECT_EQ(0, std::memcmp(&dst[kLen], &src[kLen], kLen));
  EXPECT_EQ(dst[2 * kLen], 0);
  EXPECT_GT(kora::dma_wait_cycles(), cycles0 + 600u);

  m->wait_all();
  EXPECT_TRUE(std::equal(&dst[0], &dst[257 * kLen], &src[0]));
  EXPECT_EQ(stats().descriptors, 257u);
  dma_engine_test_reset();
  dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
}

// check_for: true when done; otherwise one poll and false.
TEST(DmaManagerDeferred, CheckForPollsOnce) {
  dma_engine_set_mode(DMA_ENGINE_DEFERRED);
  dma_engine_test_reset();
  auto m = std::make_unique<DMA_Manager>();
  const auto src = pattern(64, 14);
  std::vector<uint8_t> dst(64, 0);
  const auto a = m->do_memcpy(&dst[0], &src[0], 32, 0);
  const auto b = m->do_memcpy(&dst[32], &src[32], 32, 0);
  EXPECT_FALSE(m->check_for(b));
  EXPECT_EQ(stats().polls, 1u);  // that poll completed a, not b
  EXPECT_TRUE(m->check_for(a));
  EXPECT_EQ(stats().polls, 1u);
  EXPECT_FALSE(m->check_for(b));
  EXPECT_EQ(stats().polls, 2u);
  EXPECT_TRUE(m->check_for(b));
  EXPECT_TRUE(m->check_for(b + 1));  // not yet issued
  EXPECT_EQ(stats().polls, 2u);
  EXPECT_EQ(dst, src);
  dma_engine_test_reset();
  dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
}

// Ids keep working across the 2^32 wrap; the chain runs on from slot 255 to
// slot 0.
TEST_P(DmaManager, IdsAcrossWrap) {
  constexpr int kLen = 24, kCopies = 32;
  const auto src = pattern(kCopies * kLen, 15);
  std::vector<uint8_t> dst(kCopies * kLen, 0);
  m->set_next_id_for_test(0xFFFFFFF0u);
  std::vector<DMA_Manager::dma_id> ids;
  for (int i = 0; i < kCopies; ++i) ids.push_back(m->do_memcpy(&dst[i * kLen], &src[i * kLen], kLen, 0));
  EXPECT_EQ(ids.front(), 0xFFFFFFF0u);
  EXPECT_EQ(ids[15], 0xFFFFFFFFu);
  EXPECT_EQ(ids[16], 0u);
  EXPECT_EQ(ids.back(), 15u);
  EXPECT_EQ(m->ring[255].next, addr(&m->ring[0]));
  if (deferred()) {
    m->wait_for(0xFFFFFFFAu);  // before the wrap: waits
    EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], 11 * kLen));
    EXPECT_EQ(dst[11 * kLen], 0);
    EXPECT_FALSE(m->check_for(3));
  }
  m->wait_for(3);  // after the wrap
  EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], 20 * kLen));
  EXPECT_TRUE(m->check_for(0xFFFFFFF0u));
  m->wait_all();
  EXPECT_EQ(dst, src);
  // Ids from before the wrap that are more than 255 behind count as done.
  m->set_next_id_for_test(300);
  const uint32_t polls = stats().polls;
  EXPECT_TRUE(m->check_for(0xFFFFFFF0u));
  EXPECT_EQ(stats().polls, polls);
}

// After reset, wait_all returns at once (slot 255 is marked done), also
// after a run that left descriptors in the ring.
TEST_P(DmaManager, WaitAllAfterReset) {
  m->wait_all();
  EXPECT_EQ(stats().polls, 0u);
  const auto src = pattern(1000, 16);
  std::vector<uint8_t> dst(1000, 0);
  for (int i = 0; i < 10; ++i) m->do_memcpy(&dst[i * 100], &src[i * 100], 100, 0);
  m->wait_all();
  EXPECT_EQ(dst, src);
  m->reset();
  EXPECT_EQ(m->next_id, 0u);
  EXPECT_EQ(m->chain_tail, &m->ring[255]);
  const uint32_t polls = stats().polls;
  m->wait_all();
  EXPECT_TRUE(m->check_for(0));
  EXPECT_EQ(stats().polls, polls);
  // The ring works again from slot 0.
  std::vector<uint8_t> again(1000, 0);
  EXPECT_EQ(m->do_memcpy(again.data(), src.data(), 1000, 0), 0u);
  m->wait_all();
  EXPECT_EQ(again, src);
}

// A 2-D copy within the 16-bit fields is one type-1 descriptor.
TEST_P(DmaManager, TwoDimensionalShort) {
  const size_t w = 20, h = 30, ss = 33, ds = 40;
  const auto src = pattern(ss * h, 17);
  std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
  EXPECT_EQ(m->do_memcpy2d(dst.data(), src.data(), w, h, ds, ss, 0x40000000u), 0u);
  const PortableDMA& d = m->ring[0];
  EXPECT_EQ(word1(d), 0x40000000u | 0x01000000u | (w * h));
  EXPECT_EQ(d.word4, 0u);
  EXPECT_EQ(d.roi, (h << 16) | w);
  EXPECT_EQ(d.stride, (ds << 16) | ss);
  EXPECT_EQ(d.woffset, 0u);
  m->wait_all();
  copy_2d(want, src, w, h, ds, ss);
  EXPECT_EQ(dst, want);

  // do_memcpy2d_short writes the same descriptor.
  std::vector<uint8_t> dst2(ds * h, 0);
  EXPECT_EQ(m->do_memcpy2d_short(dst2.data(), src.data(), w, h, ds, ss, 0x40000000u), 1u);
  EXPECT_EQ(word1(m->ring[1]), word1(d));
  EXPECT_EQ(m->ring[1].roi, d.roi);
  m->wait_all();
  EXPECT_EQ(dst2, want);
}

// 70000 rows with 16-bit width and strides: one 65535-row descriptor and one
// 4465-row descriptor, the second starting 65535 strides further on.
TEST_P(DmaManager, TwoDimensionalManyRows) {
  const size_t w = 3, h = 70000, ss = 4, ds = 5;
  const auto src = pattern(ss * h, 18);
  std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
  EXPECT_EQ(m->do_memcpy2d(dst.data(), src.data(), w, h, ds, ss, 0x08000000u), 1u);
  EXPECT_EQ(m->next_id, 2u);
  EXPECT_EQ(word1(m->ring[0]), 0x08000000u | 0x01000000u | ((w * 0xFFFF) & 0xFFFFFF));
  EXPECT_EQ(m->ring[0].roi, (0xFFFFu << 16) | w);
  EXPECT_EQ(m->ring[1].roi, (4465u << 16) | w);
  EXPECT_EQ(word1(m->ring[1]), 0x08000000u | 0x01000000u | (w * 4465));
  EXPECT_EQ(m->ring[1].src, addr(src.data() + ss * 0xFFFF));
  EXPECT_EQ(m->ring[1].dst, addr(dst.data() + ds * 0xFFFF));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(m->ring[i].stride, (ds << 16) | ss);
  m->wait_all();
  copy_2d(want, src, w, h, ds, ss);
  EXPECT_EQ(dst, want);
}

// A stride beyond 16 bits: one linear descriptor per row; height 0 queues
// nothing and returns 0.
TEST_P(DmaManager, TwoDimensionalWideStride) {
  const size_t w = 50, h = 3, ss = 70000, ds = 100;
  const auto src = pattern(ss * h, 19);
  std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
  m->do_memcpy(dst.data(), src.data(), 0, 0);  // ids no longer start at 0
  EXPECT_EQ(m->do_memcpy2d(dst.data(), src.data(), w, 0, ds, ss, 0), 0u);
  EXPECT_EQ(m->next_id, 1u);
  EXPECT_EQ(m->do_memcpy2d(dst.data(), src.data(), w, h, ds, ss, 0xFC000000u), 3u);
  for (unsigned i = 1; i <= 3; ++i) {
    EXPECT_EQ(word1(m->ring[i]), 0x7C000000u | w) << i;
    EXPECT_EQ(m->ring[i].src, addr(src.data() + (i - 1) * ss));
    EXPECT_EQ(m->ring[i].dst, addr(dst.data() + (i - 1) * ds));
  }
  m->wait_all();
  copy_2d(want, src, w, h, ds, ss);
  EXPECT_EQ(dst, want);
}

// Rows longer than 0xFFFF00 bytes are cut into pieces like a linear copy.
TEST_P(DmaManager, TwoDimensionalLongRows) {
  const size_t w = 0xFFFF00 + 8, h = 2, ss = w, ds = w + 16;
  const auto src = pattern(ss * h, 20);
  std::vector<uint8_t> dst(ds * h, 0), want(ds * h, 0);
  EXPECT_EQ(m->do_memcpy2d(dst.data(), src.data(), w, h, ds, ss, 0), 3u);
  EXPECT_EQ(word1(m->ring[0]), 0xFFFF00u);
  EXPECT_EQ(word1(m->ring[1]), 8u);
  EXPECT_EQ(m->ring[2].dst, addr(dst.data() + ds));
  m->wait_all();
  copy_2d(want, src, w, h, ds, ss);
  EXPECT_TRUE(dst == want);
}

// A missing wait shows in deferred mode: the destination stays stale until
// the transfer is waited for.
TEST(DmaManagerDeferred, MissingWaitSeesStaleBytes) {
  dma_engine_set_mode(DMA_ENGINE_DEFERRED);
  dma_engine_test_reset();
  auto m = std::make_unique<DMA_Manager>();
  const auto src = pattern(256, 21);
  std::vector<uint8_t> dst(256, 0xAB);
  const auto id = m->do_memcpy(dst.data(), src.data(), 256, 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(256, 0xAB));
  EXPECT_FALSE(dma_desc_is_done(&m->ring[id]));
  m->wait_for(id);
  EXPECT_EQ(dst, src);
  dma_engine_test_reset();
  dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
}

// Many descriptors through the ring with waits by id in between, several
// times around it.
TEST_P(DmaManager, ManyCopiesThroughTheRing) {
  constexpr int kCopies = 1000, kLen = 40;
  const auto src = pattern(kCopies * kLen, 22);
  std::vector<uint8_t> dst(kCopies * kLen, 0);
  DMA_Manager::dma_id half = 0;
  for (int i = 0; i < kCopies; ++i) {
    const auto id = m->do_memcpy(&dst[i * kLen], &src[i * kLen], kLen, 0);
    if (i == kCopies / 2) half = id;
    if (i == kCopies / 2 + 100) {
      m->wait_for(half);
      EXPECT_EQ(0, std::memcmp(&dst[0], &src[0], (kCopies / 2 + 1) * kLen));
    }
  }
  m->wait_all();
  EXPECT_EQ(dst, src);
  EXPECT_EQ(stats().descriptors, static_cast<uint32_t>(kCopies));
}

DMA_INSTANTIATE_ALL_MODES(DmaManager);

}  // namespace
