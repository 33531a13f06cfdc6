// The platform stand-ins where other tests rely on their behaviour: the KSV
// request record and failure injection, the compute-resource manager's VTCM
// arena, context states, release requests, scribbling and call log.
#include <sys/mman.h>

#include <cstring>

#include "os_units_fixture.h"

namespace {

using PlatformFakes = OsUnits;

// Sends four requests from two clients, two of them made to fail, and checks that the record keeps
// failures too, while a client comes into being only through a request that succeeds.
TEST_F(PlatformFakes, KsvRecordsRequestsPerClientAndTypeAndInjectsFailures) {
  int a = 0;
  int b = 0;
  uint8_t req[KSV_POWER_REQUEST_BYTES] = {};
  req[0] = KSV_REQUEST_ZTU;
  // A marker far into the block: finding it in the record shows that more than the leading type
  // byte is kept.
  req[119] = 0xAB;
  EXPECT_EQ(KSV_power_set(&a, req), 0);
  req[0] = KSV_REQUEST_DCVS_V3;
  ksv_test_fail_power_set_type(KSV_REQUEST_DCVS_V3, 4);
  EXPECT_EQ(KSV_power_set(&b, req), 4);
  // One request fails with 6 and the one after it succeeds, so the injection is used up by count,
  // unlike the one by type above.
  ksv_test_fail_power_set_next(1, 6);
  req[0] = KSV_REQUEST_ZTU;
  EXPECT_EQ(KSV_power_set(&a, req), 6);
  EXPECT_EQ(KSV_power_set(&a, req), 0);

  auto za = ksv_test_requests(&a, KSV_REQUEST_ZTU);
  // Client a sent three requests with results 0, 6 and 0. Together with the failed one of b that
  // makes the four in the full list.
  ASSERT_EQ(za.size(), 3u);
  EXPECT_EQ(za[0].bytes[119], 0xAB);
  EXPECT_EQ(za[1].result, 6);
  EXPECT_EQ(ksv_test_requests(&b, KSV_REQUEST_DCVS_V3).size(), 1u);
  EXPECT_EQ(ksv_test_all_requests().size(), 4u);
  EXPECT_EQ(ksv_test_client_exists(&a), 1);
  EXPECT_EQ(ksv_test_client_exists(&b), 0);  // its only request failed

  // The destroy function is looked up at run time and may be absent, so the pointer is checked
  // before it is called.
  ASSERT_NE(ksv_find_power_destroy_client(), nullptr);
  EXPECT_EQ(ksv_find_power_destroy_client()(&a), 0);
  EXPECT_EQ(ksv_test_client_exists(&a), 0);
  ksv_test_set_destroy_client_present(0);
  EXPECT_EQ(ksv_find_power_destroy_client(), nullptr);

  KSV_mem_set_grow_size(0x2000000, ~0ull);
  EXPECT_EQ(ksv_test_grow_min(), 0x2000000u);
  EXPECT_EQ(ksv_test_grow_max(), ~0ull);
  void* p = KSV_mmap(nullptr, 8192, 35, 0, -1, 0);
  // This call reports failure as MAP_FAILED rather than null, so a null check would miss it.
  ASSERT_NE(p, MAP_FAILED);
  std::memset(p, 1, 8192);
  EXPECT_EQ(KSV_munmap(p, 8192), 0);
}

TEST_F(PlatformFakes, VtcmArenaIsFixedAlignedAndDescribedByTheQuery) {
  uint8_t* base = compute_resource_test_vtcm_base();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 2048, 0u);
  unsigned total = 0;
  unsigned avail = 0;
  compute_res_vtcm_layout_t tl{};
  compute_res_vtcm_layout_t al{};
  ASSERT_EQ(compute_resource_query_VTCM(0, &total, &tl, &avail, &al), 0);
  EXPECT_EQ(total, 8u << 20);
  EXPECT_EQ(avail, 8u << 20);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(&tl);
  // The entry count has to be at least 1 before the page size in the next word means anything.
  ASSERT_GE(words[1], 1u);
  EXPECT_EQ(words[2], 8u << 20);  // first entry's page size

  // Every reservation gets the same base; more than the arena is refused.
  for (int i = 0; i < 2; ++i) {
    // Each pass releases its context before the next one reserves, and both must land on the arena
    // base.
    compute_res_attr_t attr;
    compute_resource_attr_init(&attr);
    compute_resource_attr_set_vtcm_param_v2(&attr, 4096, 8u << 20, 4096);
    unsigned ctx = compute_resource_acquire(&attr, 200000);
    ASSERT_NE(ctx, 0u);
    void* p = nullptr;
    unsigned size = 0;
    ASSERT_EQ(compute_resource_attr_get_vtcm_ptr_v2(&attr, &p, &size), 0);
    EXPECT_EQ(p, base);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(compute_resource_release(ctx), 0);
  }
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  // One byte more than the 8 MiB arena. The refusal shows as context 0, which is never a valid
  // reservation here.
  compute_resource_attr_set_vtcm_param_v2(&attr, (8u << 20) + 1, 8u << 20, 1);
  EXPECT_EQ(compute_resource_acquire(&attr, 200000), 0u);
}

// Walks one context through held (state 1), parked by a cached release (state 2) and held again,
// then lets a second context compete for the matrix unit, which has one owner at a time.
TEST_F(PlatformFakes, ContextStatesAndMatrixUnitOwnership) {
  VtcmData d{};
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, 1u << 20, nullptr, nullptr), 0);
  uint32_t ctx = d.context_id;
  EXPECT_EQ(compute_resource_test_context_state(ctx), 1);
  EXPECT_EQ(nn_os_vtcm_ztu_cached_release(&d), 0u);
  EXPECT_EQ(compute_resource_test_context_state(ctx), 2);
  EXPECT_NE(nn_os_vtcm_ztu_cached_release(&d), 0u);  // not held
  EXPECT_NE(compute_resource_ztu_lock(ctx), 0);      // the unit needs a held reservation
  EXPECT_EQ(nn_os_vtcm_ztu_cached_acquire(&d), 0u);
  EXPECT_EQ(compute_resource_ztu_lock(ctx), 0);

  VtcmData other{};
  // Both contexts hold VTCM at once, so the refusal that follows comes from the matrix unit being
  // owned, not from the memory.
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&other, 1u << 20, nullptr, nullptr), 0);
  EXPECT_EQ(compute_resource_ztu_lock(other.context_id), COMPUTE_RES_ERR_BUSY);
  // Set before the unlock but used up by the next lock, which therefore fails although the unit is
  // free by then.
  compute_resource_test_fail_ztu_lock(1);
  EXPECT_EQ(compute_resource_ztu_unlock(ctx), 0);
  EXPECT_NE(compute_resource_ztu_lock(ctx), 0);  // injected
  EXPECT_EQ(compute_resource_ztu_lock(other.context_id), 0);
  EXPECT_NE(compute_resource_ztu_unlock(ctx), 0);  // not the owner

  // The log begins with the acquire and goes straight on to the cached release, so queries and
  // address lookups leave no entry. Failed calls do: the last entry is the refused unlock.
  auto calls = compute_resource_test_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].event, CR_EV_ACQUIRE);
  EXPECT_EQ(calls[0].context_id, ctx);
  EXPECT_EQ(calls[1].event, CR_EV_RELEASE_CACHED);
  EXPECT_EQ(calls.back().event, CR_EV_ZTU_UNLOCK);
  EXPECT_NE(calls.back().result, 0);
  // Both contexts are still live at this point, and the reset has to drop them along with the log.
  compute_resource_test_reset();
  EXPECT_TRUE(compute_resource_test_calls().empty());
  EXPECT_EQ(compute_resource_test_live_contexts(), 0u);
}

TEST_F(PlatformFakes, ScribbleHitsTheReservedRangeOnlyWhileParking) {
  uint8_t* base = compute_resource_test_vtcm_base();
  const uint32_t size = 64 * 1024;
  VtcmData d{};
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, size, nullptr, nullptr), 0);
  // Fills 16 bytes more than the reservation, so that base[size] can show that the scribble stops
  // at its end.
  std::memset(base, 0x11, size + 16);
  compute_resource_test_set_scribble(CR_SCRIBBLE_WHEN_PARKED, 0xEE);

  // No release request: the end-of-run cached release leaves VTCM alone.
  ASSERT_EQ(nn_os_vtcm_ztu_cached_release(&d), 0u);
  EXPECT_EQ(base[0], 0x11);
  // Takes the reservation back first, because a context that is already parked cannot be parked
  // again.
  ASSERT_EQ(nn_os_vtcm_ztu_cached_acquire(&d), 0u);

  ASSERT_EQ(compute_resource_test_raise_release_request(d.context_id, 0), d.context_id);
  ASSERT_EQ(nn_os_vtcm_ztu_cached_release(&d), 0u);
  EXPECT_EQ(compute_resource_test_scribbles(), 1u);
  EXPECT_EQ(base[0], 0xEE);
  EXPECT_EQ(base[size - 1], 0xEE);
  EXPECT_EQ(base[size], 0x11);
}

// Records, for each matrix-unit lock, whether the VTCM was held at the time.
struct OrderProbe {
  // Equal to locks only if the VTCM was held at each matrix-unit lock, which is the order being
  // checked.
  int locks_with_vtcm_held = 0;
  int locks = 0;
};

TEST_F(PlatformFakes, ObserverSeesEveryLoggedCall) {
  OrderProbe probe;
  // The observer is a plain function pointer, so the lambda captures nothing and reaches the probe
  // through arg.
  compute_resource_test_set_observer(
      [](const compute_resource_call_t* call, void* arg) {
        auto* p = static_cast<OrderProbe*>(arg);
        if (call->event != CR_EV_ZTU_LOCK) return;
        ++p->locks;
        // Safe: the observer runs outside the manager's lock.
        if (compute_resource_test_context_state(call->context_id) == 1) ++p->locks_with_vtcm_held;
      },
      &probe);
  VtcmData d{};
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, 4096, nullptr, nullptr), 0);
  uint32_t ctx = d.context_id;
  EXPECT_TRUE(os_ztu_lock(&ctx));
  EXPECT_EQ(probe.locks, 1);
  EXPECT_EQ(probe.locks_with_vtcm_held, 1);
}

}  // namespace
