// VTCM acquisition with a DDR cache, save and restore by DMA, the release
// request and the scoped cached re-acquisition.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc/fake_allocator.h"
#include "alloc/vtcm_wrapper.h"
#include "dma/dma_manager.h"
#include "nn_os_units.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "graph/graph.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

// The records keep addresses as 32-bit words. A pointer survives the trip through W and P only if
// its address fits in 32 bits.
inline uint32_t W(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
inline uint8_t* P(uint32_t w) { return reinterpret_cast<uint8_t*>(uintptr_t(w)); }

// The format must consume exactly two unsigned values; text beyond 159 characters is cut off.
std::string fmt(char const* f, unsigned a, unsigned b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// The graph's release callback: sets a yield flag.
int request_yield(unsigned, void* arg) {
  // The argument is the fixture's flags_ word, handed over by acquire(). Using fetch_or sets the
  // bit of value 2 and leaves other bits as they were.
  static_cast<std::atomic<uint32_t>*>(arg)->fetch_or(2);
  return 0;
}

unsigned count_events(compute_resource_event_t ev) {
  auto calls = compute_resource_test_calls();
  return unsigned(std::count_if(calls.begin(), calls.end(), [ev](auto const& c) { return c.event == ev; }));
}

class VtcmTest : public ::testing::Test {
 protected:
  // The engine mode in force is saved so that TearDown can put it back, and the DMA manager is
  // created only after the engine has been reset.
  void SetUp() override {
    compute_resource_test_reset();
    nn_os_units_test_reset();
    old_mode_ = dma_engine_set_mode(DMA_ENGINE_IMMEDIATE);
    dma_engine_test_reset();
    dma_ = std::make_unique<kora::DMA_Manager>();
    rec_ = GraphVtcmData{};
    rec_.allocator = &alloc_;
  }
  void TearDown() override {
    // Releasing with nothing held prints an error, so the release is skipped when the record has
    // neither a context nor a cache. It has to come before the reset of the resource layer that
    // holds the context.
    if (rec_.vtcm.context_id != 0 || rec_.ddr_cache != 0) vtcm_release_with_ddr_cache(rec_);
    dma_engine_set_mode(old_mode_);
    compute_resource_test_reset();
  }
  Graph* graph() { return &graph_; }
  kora::TrackedBlockTable& tracked() { return kora::graph_tracked_blocks(*graph()); }
  // Value initialisation leaves tiling_size at zero, which the acquisition treats as not given and
  // replaces with size.
  static VtcmData request(uint32_t size) {
    VtcmData r{};
    r.size = size;
    return r;
  }
  int acquire(uint32_t size) {
    return vtcm_acquire_with_ddr_cache(rec_, &alloc_, request_yield, &flags_, request(size));
  }
  uint8_t* vtcm() { return P(rec_.vtcm.base); }
  uint8_t* cache() { return P(rec_.ddr_cache); }
  // Adding i >> 8 makes neighbouring 256-byte blocks differ, so a copy displaced by one block is
  // noticed. With seed 7, byte 0 is 7, byte 1 is 20 and byte 256 is 8. vtcm_holds must use the
  // same formula.
  void fill_vtcm(uint8_t seed) {
    for (uint32_t i = 0; i < rec_.vtcm.size; ++i) vtcm()[i] = uint8_t(seed + i * 13 + (i >> 8));
  }
  bool vtcm_holds(uint8_t seed) {
    for (uint32_t i = 0; i < rec_.vtcm.size; ++i)
      if (vtcm()[i] != uint8_t(seed + i * 13 + (i >> 8))) return false;
    return true;
  }

  Graph graph_{0u};
  // The allocator is built from the graph's address, so graph_ has to be declared before it; it is
  // then also destroyed after it.
  kora::FakeAllocator alloc_{graph()};
  GraphVtcmData rec_{};
  std::atomic<uint32_t> flags_{0};
  std::unique_ptr<kora::DMA_Manager> dma_;
  int old_mode_ = DMA_ENGINE_IMMEDIATE;
};

TEST_F(VtcmTest, AcquireGivesVtcmAndZeroedCache) {
  ASSERT_EQ(acquire(MiB), 0);
  EXPECT_EQ(vtcm(), compute_resource_test_vtcm_base());
  EXPECT_EQ(rec_.vtcm.size, MiB);
  EXPECT_EQ(rec_.vtcm.tiling_size, MiB);  // secondary size: the request's size when not given
  EXPECT_NE(rec_.vtcm.context_id, 0u);
  ASSERT_NE(rec_.ddr_cache, 0u);
  EXPECT_EQ(rec_.ddr_cache % 256, 0u);
  EXPECT_EQ(tracked().count(cache()), 1u);
  EXPECT_TRUE(std::all_of(cache(), cache() + MiB, [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(rec_.allocator, &alloc_);

  VtcmData r = request(MiB);
  r.tiling_size = 4096;
  GraphVtcmData other{};
  ASSERT_EQ(vtcm_acquire_with_ddr_cache(other, &alloc_, nullptr, nullptr, r), 0);
  EXPECT_EQ(other.vtcm.tiling_size, 4096u);
  // TearDown knows only rec_, so this second record has to be released here.
  vtcm_release_with_ddr_cache(other);
}

TEST_F(VtcmTest, SecondAcquireReplacesTheCache) {
  ASSERT_EQ(acquire(MiB), 0);
  void* first = cache();
  ASSERT_EQ(acquire(MiB), 0);  // the context is held already: the OS layer keeps it
  // The allocator may hand out the same address again, in which case the old pointer is rightly
  // still tracked. The size check below is what shows that no second cache was left behind.
  EXPECT_EQ(tracked().count(first), first == cache() ? 1u : 0u);
  EXPECT_EQ(tracked().size(), 1u);
  EXPECT_EQ(compute_resource_test_live_contexts(), 1u);
}

TEST_F(VtcmTest, AcquireFailuresPassThrough) {
  // Only one failure is injected, so the second acquisition fails for its own reason, a size one
  // byte over the limit.
  compute_resource_test_fail_acquire(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(acquire(MiB), -1);
  EXPECT_EQ(acquire(COMPUTE_RES_VTCM_BYTES + 1), -1);  // above the hardware size
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec_.ddr_cache, 0u);
  EXPECT_TRUE(tracked().empty());
}

TEST_F(VtcmTest, NoCacheReleasesTheVtcm) {
  testing::internal::CaptureStdout();
  // The null allocator makes the cache impossible. The VTCM obtained before that must be given
  // back, hence no live context and a cleared record.
  EXPECT_EQ(vtcm_acquire_with_ddr_cache(rec_, nullptr, request_yield, &flags_, request(MiB)), kVtcmNoDdrCache);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "vtcm_wrapper.cc:101:ERROR:Failed to allocate DDR cache for vtcm\n");
  EXPECT_EQ(compute_resource_test_live_contexts(), 0u);
  EXPECT_EQ(rec_.vtcm.base, 0u);
  EXPECT_EQ(rec_.vtcm.context_id, 0u);
  EXPECT_EQ(rec_.ddr_cache, 0u);
}

TEST_F(VtcmTest, NoCacheAndFailedReleaseGivesTheReleaseError) {
  ASSERT_EQ(acquire(MiB), 0);  // holds a cache that the failed second acquisition frees
  const uint32_t ctx = rec_.vtcm.context_id;
  // With the release entry missing, giving the VTCM back fails too, and that error is returned in
  // place of kVtcmNoDdrCache.
  compute_resource_test_api()->release = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(vtcm_acquire_with_ddr_cache(rec_, nullptr, request_yield, &flags_, request(MiB)), int(NN_OS_FN_ABSENT));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "vtcm_wrapper.cc:101:ERROR:Failed to allocate DDR cache for vtcm\n" +
                fmt("vtcm_wrapper.cc:104:ERROR:Failed to release context %u, err = 0x%x\n", ctx, NN_OS_FN_ABSENT));
  EXPECT_EQ(rec_.ddr_cache, 0u);
  EXPECT_TRUE(tracked().empty());
  // Resets the resource layer before TearDown, which would call release again if the record still
  // carries a context.
  compute_resource_test_reset();
}

TEST_F(VtcmTest, ReleaseFreesTheCache) {
  ASSERT_EQ(acquire(MiB), 0);
  vtcm_release_with_ddr_cache(rec_);
  EXPECT_EQ(rec_.ddr_cache, 0u);
  EXPECT_EQ(rec_.vtcm.base, 0u);
  EXPECT_EQ(rec_.vtcm.context_id, 0u);
  EXPECT_TRUE(tracked().empty());
  EXPECT_EQ(compute_resource_test_live_contexts(), 0u);

  // Nothing held: the release fails and only prints.
  testing::internal::CaptureStdout();
  vtcm_release_with_ddr_cache(rec_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            fmt("vtcm_wrapper.cc:117:ERROR:Failed to release context %u, err = 0x%x\n", 0,
                unsigned(COMPUTE_RES_ERR_BAD_CONTEXT)));
}

TEST_F(VtcmTest, SaveAndRestoreWithoutVtcmDoNothing) {
  dma_engine_stats_t before, after;
  dma_engine_get_stats(&before);
  // The record is still zeroed here. Both calls must report success without queueing a descriptor,
  // so callers need not check for VTCM first.
  EXPECT_EQ(vtcm_save_to_ddr_cache(rec_, *dma_), 0);
  EXPECT_EQ(vtcm_restore_from_ddr_cache(rec_, *dma_), 0);
  dma_engine_get_stats(&after);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(dma_->next_id, 0u);
}

class VtcmModesTest : public VtcmTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    VtcmTest::SetUp();
    // This must follow the base SetUp, which selects the immediate mode itself. old_mode_ still
    // holds the mode from before the test, so TearDown restores the right one.
    dma_engine_set_mode(GetParam());
  }
};

TEST_P(VtcmModesTest, SaveAndRestoreByDma) {
  ASSERT_EQ(acquire(2 * MiB), 0);
  fill_vtcm(7);
  ASSERT_EQ(vtcm_save_to_ddr_cache(rec_, *dma_), 0);
  EXPECT_EQ(std::memcmp(cache(), vtcm(), rec_.vtcm.size), 0);
  // Without this overwrite the pattern would still be in place and the check would pass even if
  // the restore copied nothing.
  std::memset(vtcm(), 0xEE, rec_.vtcm.size);
  ASSERT_EQ(vtcm_restore_from_ddr_cache(rec_, *dma_), 0);
  EXPECT_TRUE(vtcm_holds(7));
  EXPECT_EQ(dma_->next_id, 2u);  // one descriptor each way
}

TEST_P(VtcmModesTest, LargeVtcmIsCopiedInSeveralDescriptors) {
  // A record over plain buffers larger than one descriptor can carry.
  const uint32_t size = 0xFFFF00u + 4096;
  std::vector<uint8_t> area(size), ddr(size);
  for (uint32_t i = 0; i < size; ++i) area[i] = uint8_t(i * 31 + (i >> 12));
  // Save and restore need only the base, size and cache address, so this record has no context or
  // allocator. It was never acquired and must not go through the release function; the vectors
  // keep ownership and must not be resized.
  GraphVtcmData big{};
  big.vtcm.base = W(area.data());
  big.vtcm.size = size;
  big.ddr_cache = W(ddr.data());
  ASSERT_EQ(vtcm_save_to_ddr_cache(big, *dma_), 0);
  // The size exceeds 0xFFFF00 by 4096 bytes, so the copy takes two descriptors.
  EXPECT_EQ(dma_->next_id, 2u);
  EXPECT_EQ(ddr, area);  // the wait covered the last descriptor
  std::fill(area.begin(), area.end(), 0);
  ASSERT_EQ(vtcm_restore_from_ddr_cache(big, *dma_), 0);
  EXPECT_EQ(area, ddr);
}

TEST_P(VtcmModesTest, ReleaseRequestSavesAndRestoresByteForByte) {
  ASSERT_EQ(acquire(4 * MiB), 0);
  VtcmCacheInstance running(rec_);
  ASSERT_EQ(running.error(), 0);
  fill_vtcm(42);
  EXPECT_FALSE(vtcm_release_requested(rec_));

  // Another client wants the VTCM and uses it while the graph is parked.
  compute_resource_test_set_scribble(CR_SCRIBBLE_WHEN_PARKED, 0xA5);
  // The callback has already run when this returns, since the flag is read straight afterwards.
  ASSERT_EQ(compute_resource_test_raise_release_request(rec_.vtcm.context_id, 1), rec_.vtcm.context_id);
  EXPECT_EQ(flags_.load() & 2, 2u);
  ASSERT_TRUE(vtcm_release_requested(rec_));

  // The yield: save, release, re-acquire, restore.
  dma_->wait_all();
  // The save has to come before the release: once the context is parked, the test layer overwrites
  // the VTCM with 0xA5.
  ASSERT_EQ(vtcm_save_to_ddr_cache(rec_, *dma_), 0);
  running.release();
  EXPECT_EQ(compute_resource_test_scribbles(), 1u);
  EXPECT_EQ(compute_resource_test_context_state(rec_.vtcm.context_id), 2);
  // Shows that the contents really were lost, so the later match can only come from the cache.
  EXPECT_FALSE(vtcm_holds(42));
  // The temporary re-acquires the context first and is then moved into running, which has already
  // released its own hold.
  running = VtcmCacheInstance(rec_);
  ASSERT_EQ(running.error(), 0);
  EXPECT_EQ(compute_resource_test_context_state(rec_.vtcm.context_id), 1);
  // Restoring is valid only after the re-acquisition has succeeded; earlier, the memory would
  // still belong to the other client.
  ASSERT_EQ(vtcm_restore_from_ddr_cache(rec_, *dma_), 0);
  EXPECT_TRUE(vtcm_holds(42));
  EXPECT_FALSE(vtcm_release_requested(rec_));
}

INSTANTIATE_TEST_SUITE_P(EngineModes, VtcmModesTest,
                         ::testing::Values(int(DMA_ENGINE_IMMEDIATE), int(DMA_ENGINE_DEFERRED),
                                           int(DMA_ENGINE_THREADED)),
                         [](auto const& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within the suite.
                           return std::string(info.param == DMA_ENGINE_IMMEDIATE  ? "immediate"
                                              : info.param == DMA_ENGINE_DEFERRED ? "deferred"
                                                                                  : "threaded");
                         });

// ---- VtcmCacheInstance ----

TEST_F(VtcmTest, InstanceReleasesOnceAndMovedFromDoesNot) {
  ASSERT_EQ(acquire(MiB), 0);
  {
    VtcmCacheInstance a(rec_);
    EXPECT_EQ(a.error(), 0);
    EXPECT_EQ(a.data().context_id, rec_.vtcm.context_id);
    EXPECT_EQ(a.vtcm_base(), vtcm());
    // The move hands over the duty to release. At the end of the scope both destructors run but
    // only b releases, so the count after the block is one.
    VtcmCacheInstance b(std::move(a));
    EXPECT_TRUE(a.released());
    EXPECT_FALSE(b.released());
  }
  EXPECT_EQ(count_events(CR_EV_RELEASE_CACHED), 1u);
  EXPECT_EQ(count_events(CR_EV_ACQUIRE_CACHED), 1u);
}

TEST_F(VtcmTest, FailedInstanceNeverReleases) {
  ASSERT_EQ(acquire(MiB), 0);
  compute_resource_test_refuse_cached_acquire(1);
  testing::internal::CaptureStdout();
  {
    VtcmCacheInstance a(rec_);
    EXPECT_EQ(a.error(), COMPUTE_RES_ERR_TIMEOUT);
    // Neither this call nor the destructor may release, because the acquisition was refused.
    a.release();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(fmt("Failed to acquire cache, ctx = 0x%x, err = 0x%x\n", rec_.vtcm.context_id,
                         unsigned(COMPUTE_RES_ERR_TIMEOUT))),
            std::string::npos);
  // The text between this prefix and the message is not fixed by the test, so start and message
  // are checked separately; rfind with position 0 means "starts with".
  EXPECT_EQ(out.rfind("vtcm_wrapper.cc:186:ERROR:0x", 0), 0u);
  EXPECT_EQ(count_events(CR_EV_RELEASE_CACHED), 0u);
}

TEST_F(VtcmTest, FailedCachedReleaseOnlyPrints) {
  ASSERT_EQ(acquire(MiB), 0);
  VtcmCacheInstance a(rec_);
  compute_resource_test_api()->release_cached = nullptr;
  testing::internal::CaptureStdout();
  // The instance counts as released even though the call fails, so the second call is silent and
  // the expected output holds a single message.
  a.release();
  a.release();  // released already: nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            fmt("vtcm_wrapper.cc:206:ERROR:Failed to release cache for context %u, err = 0x%x\n",
                rec_.vtcm.context_id, NN_OS_FN_ABSENT));
  EXPECT_TRUE(a.released());
}

}  // namespace
