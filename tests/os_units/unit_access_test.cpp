// Vector and matrix unit access, VTCM reservation and the aperture driver calls.
#include <atomic>
#include <cstring>

#include "os_units_fixture.h"

namespace {

using UnitAccess = OsUnits;

constexpr uint32_t kMiB = 1u << 20;

// Counts the logged calls of one kind since the last reset, whatever their result, so a count of 0
// proves that the call was not even tried.
size_t count_calls(compute_resource_event_t ev) {
  size_t n = 0;
  for (const compute_resource_call_t& c : compute_resource_test_calls())
    if (c.event == ev) ++n;
  return n;
}

TEST_F(UnitAccess, VectorContextIsPerThreadAndFailuresAreLogged) {
  EXPECT_EQ(os_vector_acquire(), 0);
  EXPECT_EQ(tolk_test_cwu_held(tolk_thread_get_id()), 1);
  os_vector_release();
  EXPECT_EQ(tolk_test_cwu_held(tolk_thread_get_id()), 0);

  // The injected code appears only in the log, in hex. The caller gets -1.
  tolk_test_fail_next_cwu_lock(0x1c);
  begin_capture();
  EXPECT_EQ(os_vector_acquire(), -1);
  os_vector_release();  // nothing held: the unlock fails
  EXPECT_EQ(end_capture(),
            "os_tolk:52:ERROR:Can't lock CWU context ret=1c\n"
            "os_tolk:59:ERROR:couldn't unlock cwu\n\n");
}

TEST_F(UnitAccess, ZtuLockAbsentOrRefused) {
  VtcmData d{};
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, 1 * kMiB, nullptr, nullptr), 0);
  uint32_t ctx = d.context_id;
  EXPECT_TRUE(os_ztu_lock(&ctx));
  EXPECT_EQ(compute_resource_test_ztu_owner(), ctx);
  os_ztu_unlock(ctx);
  EXPECT_EQ(compute_resource_test_ztu_owner(), 0u);

  // Clearing the table entries makes the two functions look absent from the platform. The lock
  // then returns false, while the unlock has no result and can only log.
  compute_resource_test_api()->ztu_lock = nullptr;
  compute_resource_test_api()->ztu_unlock = nullptr;
  uint32_t seven = 7;
  begin_capture();
  EXPECT_FALSE(os_ztu_lock(&seven));
  os_ztu_unlock(7);
  // As a signed 32-bit value 0x80000404 is 2147484676 - 4294967296 = -2147482620.
  std::string out = end_capture();
  // 0x80000404 through %d.
  EXPECT_NE(out.find("os_tolk:158:ERROR:os_ztu_lock: Can't lock ZTU context 7 ret=-2147482620\n"),
            std::string::npos)
      << out;
  // Searching from the first newline keeps the line logged by the lock from passing for the one
  // expected from the unlock.
  EXPECT_NE(out.find("ZTU context 7 ret=-2147482620", out.find('\n')), std::string::npos) << out;
}

TEST_F(UnitAccess, AcquireFillsTheRecordWithTheRequestedAttributes) {
  // Look at what the manager is asked for.
  static compute_res_attr_t seen;
  // Static because the lambda below has to convert to a plain function pointer and so cannot
  // capture. They are cleared by hand since statics outlive one run of the test.
  static unsigned seen_timeout;
  seen = {};
  seen_timeout = 0;
  // Copies the attributes, then passes the call on, so the reservation still takes place and the
  // record is filled as usual.
  compute_resource_test_api()->acquire = [](compute_res_attr_t* attr, unsigned timeout) {
    seen = *attr;
    seen_timeout = timeout;
    return compute_resource_acquire(attr, timeout);
  };

  VtcmData d{};
  int arg = 0;
  auto cb = [](unsigned, void*) { return 0; };
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, 3 * kMiB, cb, &arg), 0);
  // The record keeps the address in 32 bits, so only the low half of a 64-bit pointer can be
  // compared.
  EXPECT_EQ(d.base, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(compute_resource_test_vtcm_base())));
  EXPECT_EQ(d.size, 3 * kMiB);
  EXPECT_NE(d.context_id, 0u);
  EXPECT_EQ(seen_timeout, 200000u);
  EXPECT_EQ(seen.ztu, 1u);
  EXPECT_EQ(seen.cache_mode, 1u);
  EXPECT_EQ(seen.vtcm_size, 3 * kMiB);
  EXPECT_EQ(seen.vtcm_page, 8 * kMiB);  // page size 0: the largest page offered
  EXPECT_EQ(seen.vtcm_min, 3 * kMiB);
  // The plus turns the captureless lambda into a function pointer that can be compared with the
  // stored one.
  EXPECT_TRUE(seen.release_cb == +cb);
  EXPECT_EQ(seen.release_arg, &arg);
  EXPECT_EQ(nn_os_vtcm_ztu_release(&d), 0u);

  // A requested page size is passed as it is; no callback, none registered.
  VtcmData e{};
  // The page size is an input that the caller sets in the record before acquiring. Left at 0, as
  // for d above, it selects the largest page.
  e.page_size = 2 * kMiB;
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&e, 1 * kMiB, nullptr, nullptr), 0);
  EXPECT_EQ(seen.vtcm_page, 2 * kMiB);
  EXPECT_TRUE(seen.release_cb == nullptr);
  EXPECT_EQ(nn_os_vtcm_ztu_release(&e), 0u);
}

// The limit is inclusive: 9 MiB (9437184) is refused against 8388608 without reaching the manager,
// and exactly 8 MiB is granted. The refused record stays empty, so it can be used again.
TEST_F(UnitAccess, SizeAboveTheLargestPageFailsBeforeAnyReservation) {
  VtcmData d{};
  begin_capture();
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 9 * kMiB, nullptr, nullptr), -1);
  EXPECT_EQ(end_capture(), "os_tolk:234:ERROR:Requested vtcm size (9437184) exceeds hardware size (8388608)\n");
  EXPECT_EQ(count_calls(CR_EV_ACQUIRE), 0u);
  EXPECT_EQ(d.context_id, 0u);
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 8 * kMiB, nullptr, nullptr), 0);
  EXPECT_EQ(d.size, 8 * kMiB);
}

TEST_F(UnitAccess, HardwareSizeIsTheLargestPageAndIsRemembered) {
  // The largest page is in the middle, so taking the first or the last entry would give a wrong
  // answer, as would taking the 8 MiB total.
  const uint32_t pages[] = {1 * kMiB, 4 * kMiB, 2 * kMiB};
  compute_resource_test_set_layout(8 * kMiB, 8 * kMiB, pages, 3);
  compute_resource_test_fail_query(1);
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 0u);  // failed query: not remembered
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 4 * kMiB);
  // A larger page offered later changes nothing, since the first successful answer is kept until
  // the reset below.
  const uint32_t bigger[] = {8 * kMiB};
  compute_resource_test_set_layout(8 * kMiB, 8 * kMiB, bigger, 1);
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 4 * kMiB);
  nn_os_units_test_reset();
  compute_resource_test_api()->query_VTCM = nullptr;
  EXPECT_EQ(nn_os_vtcm_get_hardware_size(), 0u);
}

// A held record is reported as success even when a different size is asked for: it keeps its 2
// MiB, not the 4 MiB of the second call. A caller that needs another size has to release first.
TEST_F(UnitAccess, SecondAcquireOnAHeldRecordMakesNoCall) {
  VtcmData d{};
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, 2 * kMiB, nullptr, nullptr), 0);
  VtcmData before = d;
  size_t calls = compute_resource_test_calls().size();
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 4 * kMiB, nullptr, nullptr), 0);
  EXPECT_EQ(compute_resource_test_calls().size(), calls);
  EXPECT_EQ(std::memcmp(&before, &d, sizeof(d)), 0);
  EXPECT_EQ(compute_resource_test_live_contexts(), 1u);
}

TEST_F(UnitAccess, WithoutTheManagerNothingIsHeld) {
  ASSERT_EQ(nn_os_vtcm_get_hardware_size(), 8 * kMiB);  // known from before
  *compute_resource_test_api() = compute_resource_api_t{};
  VtcmData d{};
  // With the whole manager absent the acquire returns 0 but leaves the record all zero, so a
  // result of 0 alone does not prove that VTCM is held.
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 4 * kMiB, nullptr, nullptr), 0);
  VtcmData empty{};
  EXPECT_EQ(std::memcmp(&d, &empty, sizeof(d)), 0);

  // Filled by hand so that the release has something to clear. It reports 0x80000404 and still
  // empties base, size and context_id, leaving the caller's other fields alone.
  d = VtcmData{0x1000, 0x2000, 0, 0x3000, 9, 0x55};
  EXPECT_EQ(nn_os_vtcm_ztu_release(&d), 0x80000404u);
  EXPECT_EQ(d.base, 0u);
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(d.context_id, 0u);
  EXPECT_EQ(d.tiling_size, 0x3000u);  // untouched
  EXPECT_EQ(d.passthrough, 0x55u);
  EXPECT_EQ(nn_os_vtcm_ztu_cached_acquire(&d), 0x80000404u);
  EXPECT_EQ(nn_os_vtcm_ztu_cached_release(&d), 0x80000404u);
  // Unlike the calls above, the status query and the window call answer 0 when the manager is
  // absent.
  EXPECT_EQ(nn_os_vtcm_ztu_release_status(&d), 0);
  EXPECT_EQ(nn_os_vtcm_set_window(5), 0);

  // A present query with the acquire missing is a failed acquisition.
  compute_resource_test_reset();
  // Only the acquire is taken away here, and the result is -1 instead of the quiet 0 above.
  compute_resource_test_api()->acquire = nullptr;
  begin_capture();
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 4 * kMiB, nullptr, nullptr), -1);
  EXPECT_EQ(end_capture(), "os_tolk:292:ERROR:VTCM compute_res_acquire failed after timeout 200000\n");
}

TEST_F(UnitAccess, FailedReservationsReturnMinusOne) {
  VtcmData d{};
  compute_resource_test_fail_acquire(1);
  begin_capture();
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 1 * kMiB, nullptr, nullptr), -1);
  EXPECT_EQ(end_capture(), "os_tolk:292:ERROR:VTCM compute_res_acquire failed after timeout 200000\n");

  // No address for the reservation: it is given back.
  compute_resource_test_fail_get_vtcm_ptr(1);
  begin_capture();
  EXPECT_EQ(nn_os_vtcm_ztu_acquire(&d, 1 * kMiB, nullptr, nullptr), -1);
  EXPECT_EQ(end_capture(), "os_tolk:286:ERROR:VTCM cannot allocate at RV1. Clean up and error out\n");
  // The reservation had succeeded before its address lookup failed. Without this release the
  // context would stay live with no record pointing to it.
  EXPECT_EQ(count_calls(CR_EV_RELEASE), 1u);
  EXPECT_EQ(compute_resource_test_live_contexts(), 0u);
  EXPECT_EQ(d.context_id, 0u);
  EXPECT_EQ(d.base, 0u);
}

// Filled in by the callback on another thread, hence the atomics. The caller field is plain
// because it is set before the callback is registered and only read afterwards.
struct CallbackSeen {
  std::atomic<int> calls{0};
  std::atomic<unsigned> ctx{0};
  std::atomic<bool> other_thread{false};
  tolk_thread_t caller = 0;
};

TEST_F(UnitAccess, ReleaseRequestCallsBackOnTheManagersThreadAndIsReported) {
  CallbackSeen seen;
  seen.caller = tolk_thread_get_id();
  auto cb = [](unsigned ctx, void* arg) {
    auto* s = static_cast<CallbackSeen*>(arg);
    s->ctx = ctx;
    s->other_thread = tolk_thread_get_id() != s->caller;
    // Counted last, so a reader that sees the new count also sees the context and thread results
    // stored before it.
    ++s->calls;
    return 0;
  };
  VtcmData d{};
  ASSERT_EQ(nn_os_vtcm_ztu_acquire(&d, 1 * kMiB, cb, &seen), 0);
  EXPECT_EQ(nn_os_vtcm_ztu_release_status(&d), 0);
  // Context 0 names no particular reservation, and the call returns the id of the one it picked,
  // here the only one held.
  EXPECT_EQ(compute_resource_test_raise_release_request(0, 1), d.context_id);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.ctx.load(), d.context_id);
  EXPECT_TRUE(seen.other_thread.load());
  EXPECT_EQ(nn_os_vtcm_ztu_release_status(&d), 1);

  // Parking gives the resources back; taking them again clears the request.
  EXPECT_EQ(nn_os_vtcm_ztu_cached_release(&d), 0u);
  EXPECT_EQ(nn_os_vtcm_ztu_release_status(&d), 0);
  EXPECT_EQ(nn_os_vtcm_ztu_cached_acquire(&d), 0u);
  // Refuses one cached acquire. The context stays parked after the timeout, so the same call can
  // be repeated and then succeeds.
  compute_resource_test_refuse_cached_acquire(1);
  EXPECT_EQ(nn_os_vtcm_ztu_cached_release(&d), 0u);
  EXPECT_EQ(nn_os_vtcm_ztu_cached_acquire(&d), static_cast<unsigned>(COMPUTE_RES_ERR_TIMEOUT));
  EXPECT_EQ(nn_os_vtcm_ztu_cached_acquire(&d), 0u);
  EXPECT_EQ(nn_os_vtcm_ztu_release(&d), 0u);
  EXPECT_EQ(compute_resource_test_live_contexts(), 0u);
}

// Support starts at version 1.0.23, compared word by word from the left: 3.0.22 passes on its
// first word although 22 is below 23, and 0.9.99 fails on its first word however large the rest
// is.
TEST_F(UnitAccess, DlbcSupportedFollowsTheDriverVersion) {
  int h = nn_os_dlbc_open();
  ASSERT_GT(h, 0);
  struct Case {
    uint32_t w[3];
    bool supported;
  };
  const Case cases[] = {
      {{1, 0, 23}, true}, {{1, 0, 22}, false}, {{1, 1, 0}, true},  {{2, 0, 0}, true},
      {{0, 9, 99}, false}, {{1, 0, 0}, false}, {{3, 0, 22}, true},
  };
  for (const Case& c : cases) {
    aperture_test_set_version(c.w[0], c.w[1], c.w[2]);
    EXPECT_EQ(nn_os_dlbc_supported(h), c.supported) << c.w[0] << "." << c.w[1] << "." << c.w[2];
  }
  // Sets a version that would pass, so that the false results below can only come from the failed
  // query and the unknown handle.
  aperture_test_set_version(1, 0, 23);
  aperture_test_script_result(APERTURE_METHOD_SUPPORTED, -22);
  EXPECT_FALSE(nn_os_dlbc_supported(h));
  EXPECT_FALSE(nn_os_dlbc_supported(h + 100));  // not an open handle
  EXPECT_EQ(nn_os_dlbc_close(h), 0);
  EXPECT_EQ(aperture_test_open_handles(), 0);
}

TEST_F(UnitAccess, ApertureCreationPassesTheBlockAndReturnsTheDriversResult) {
  int h = nn_os_dlbc_open();
  uint32_t id = 0;
  // The arguments all differ, so two of them swapped on the way to the driver would show up in the
  // recorded block.
  EXPECT_EQ(nn_os_dlbc_create_aperture(h, 3, 0x40000000u, 0x100000u, 0x12345600u, &id), 0);
  EXPECT_NE(id, 0u);
  auto created = aperture_test_created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].handle, h);
  EXPECT_EQ(created[0].format, 3);
  EXPECT_EQ(created[0].base, 0x40000000u);
  EXPECT_EQ(created[0].size, 0x100000u);
  EXPECT_EQ(created[0].buffer, 0x12345600u);
  EXPECT_EQ(created[0].id, id);
  EXPECT_EQ(aperture_test_live_apertures(), 1);
  EXPECT_GE(nn_os_dlbc_release_aperture(h, id), 0);
  EXPECT_EQ(aperture_test_live_apertures(), 0);
  EXPECT_EQ(aperture_test_released(), std::vector<uint32_t>{id});

  // A failed creation hands back the driver's own code and must leave the caller's id as it was.
  aperture_test_script_result(APERTURE_METHOD_CREATE, -5);
  uint32_t untouched = 77;
  EXPECT_EQ(nn_os_dlbc_create_aperture(h, 0, 1, 2, 3, &untouched), -5);
  EXPECT_EQ(untouched, 77u);
  nn_os_dlbc_close(h);
}

}  // namespace
