/*
 * Checks the thin OS layer through test controls that script its clocks and record what it passes
 * down, covering time points, cycle counts, cache operations, library loading, vector units, DMA
 * mapping and the multi-core queries. A clock test sets the values to be read, builds the object
 * that reads them, then hands the clock back to live time. There is no fixture here, so a test
 * that changes process-wide state has to undo it itself, or compare a counter with its earlier
 * value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "nn_os.h"
#include "os/time_point.h"
#include "platform/ksv.h"
#include "platform/tolk.h"

namespace {

// ---- time ------------------------------------------------------------------------

TEST(TimePoint, TicksToMicroseconds) {
  // The timer runs at 19.2 ticks per microsecond and the result is cut, not rounded: 191 / 19.2 is
  // 9.9 and gives 9. The last case would overflow 64 bits if the ticks were multiplied by 1000000
  // before dividing.
  const struct {
    uint64_t ticks, usec;
  } cases[] = {{0, 0}, {191, 9}, {192, 10}, {193, 10}, {19200000, 1000000}, {192000000000000ull, 10000000000000ull}};
  for (const auto& c : cases) {
    tolk_test_script_timer(&c.ticks, 1);
    EXPECT_EQ(TimePoint().usec, c.usec) << c.ticks;
  }
  tolk_test_reset_timer();
}

TEST(TimePoint, UsecAfterIsZeroForTheSamePointAndForALaterArgument) {
  const uint64_t ticks[] = {1920, 3840};
  tolk_test_script_timer(ticks, 2);
  // Declarators are initialised left to right, so a takes 1920 ticks (100 us) and b takes 3840
  // (200 us).
  const TimePoint a, b;
  tolk_test_reset_timer();
  EXPECT_EQ(b.usec_after(a), 100u);
  EXPECT_EQ(a.usec_after(a), 0u);
  EXPECT_EQ(a.usec_after(b), 0u);
}

TEST(TimePoint, LiveTimerAdvances) {
  const TimePoint a;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const TimePoint b;
  EXPECT_GE(b.usec_after(a), 2000u);
}

TEST(PcyclePoint, StartAndStop) {
  PcyclePoint idle(false);
  // A point built with false stays at 0 through stop(), although the cycle clock is live here.
  idle.stop();
  EXPECT_EQ(idle.start, 0u);
  EXPECT_EQ(idle.end, 0u);

  // The first read gives 1000 and the next one 250 more, so stop() stores 1250.
  tolk_test_set_pcycles(1000, 250);
  PcyclePoint p(true);
  EXPECT_EQ(p.start, 1000u);
  EXPECT_EQ(p.end, 0u);
  p.stop();
  EXPECT_EQ(p.end, 1250u);
  tolk_test_reset_pcycles();
}

TEST(TolkClocks, ScriptsComeFirstThenTheSteppedValueThenTheLiveClock) {
  // The scripted reads do not advance the stepped value: it is still 50 once 7 and 8 are used up.
  tolk_test_set_pcycles(50, 5);
  const uint64_t script[] = {7, 8};
  tolk_test_script_pcycles(script, 2);
  EXPECT_EQ(tolk_read_pcycles(), 7u);
  EXPECT_EQ(tolk_read_pcycles(), 8u);
  EXPECT_EQ(tolk_read_pcycles(), 50u);
  EXPECT_EQ(tolk_read_pcycles(), 55u);
  tolk_test_reset_pcycles();
  const uint64_t a = tolk_read_pcycles();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(tolk_read_pcycles() - a, 1000000u);  // nanosecond cycles

  tolk_test_set_timer(192, 0);
  EXPECT_EQ(tolk_read_timer(), 192u);
  EXPECT_EQ(tolk_read_timer(), 192u);
  tolk_test_reset_timer();
  const uint64_t t = tolk_read_timer();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(tolk_read_timer() - t, 19200u);
}

// ---- caches, mapping, loading, units -------------------------------------------------

TEST(OsCache, OperationsReachTheRtosWithTheirFixedArguments) {
  tolk_test_reset_cache_ops();
  char buf[256];
  EXPECT_EQ(os_dcache_cleaninv(buf, sizeof(buf)), 0);
  tolk_test_cache_ops ops;
  tolk_test_get_cache_ops(&ops);
  EXPECT_EQ(ops.clean_calls, 1u);
  EXPECT_EQ(ops.clean_addr, buf);
  EXPECT_EQ(ops.clean_size, sizeof(buf));
  EXPECT_EQ(ops.clean_op, 2);
  EXPECT_EQ(ops.clean_cache, 1);
  EXPECT_EQ(os_dcache_inv(buf + 128, 64), 0);
  tolk_test_get_cache_ops(&ops);
  EXPECT_EQ(ops.clean_calls, 2u);
  EXPECT_EQ(ops.clean_addr, buf + 128);
  EXPECT_EQ(ops.clean_op, 1);
  EXPECT_EQ(ops.clean_cache, 1);
  // These three calls together add one physical clean and nothing to clean_calls, which stays at
  // 2.
  EXPECT_EQ(os_cleang(), 0);
  os_cleana();
  reset_dma();
  tolk_test_get_cache_ops(&ops);
  EXPECT_EQ(ops.phys_clean_calls, 1u);
  EXPECT_EQ(ops.phys_a, 0u);
  EXPECT_EQ(ops.phys_b, 0u);
  EXPECT_EQ(ops.phys_op, 2);
  EXPECT_EQ(ops.clean_calls, 2u);
  tolk_test_reset_cache_ops();
}

TEST(OsLoader, FailedOpenLogsThePathAndTheLoaderError) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(os_dlopen("/nonexistent/libnothing.so"), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string head = "os_tolk:617:ERROR:Error attempting to load dynamic library /nonexistent/libnothing.so: ";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // The search starts past the head because the path inside it would match as well.
  EXPECT_NE(out.find("libnothing.so", head.size()), std::string::npos);  // the loader's own text
  EXPECT_EQ(out.back(), '\n');
}

TEST(OsLoader, OpenLookUpClose) {
  void* h = os_dlopen("libc.so.6");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(os_dlsym(h, "strlen"), nullptr);
  EXPECT_EQ(os_dlsym(h, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(os_dlclose(h), 0);
}

TEST(OsUnits, VectorUnitsSetTheHeapGrowthAndReadBits15To8) {
  const uint32_t saved = (tolk_cwu_get_units() >> 8) & 0xff;
  const int calls = ksv_test_grow_size_calls();
  // The setter takes a plain count, but the units are read back in bits 15 to 8, so 6 comes back
  // as 0x600. The saved value is shifted down for the same reason.
  tolk_test_set_cwu_units(6);
  uint32_t count = 0;
  EXPECT_EQ(os_get_vector_units(&count), 0x600u);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(ksv_test_grow_size_calls(), calls + 1);
  EXPECT_EQ(ksv_test_grow_min(), 0x2000000u);
  EXPECT_EQ(ksv_test_grow_max(), ~0ull);
  tolk_test_set_cwu_units(saved);
}

TEST(OsDma, MapAndUnmapGoThroughKsv) {
  const int calls = ksv_test_mmap_calls();
  void* p = nn_dma_mmap(-1, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ksv_test_mmap_calls(), calls + 1);
  EXPECT_EQ(nn_dma_munmap(p, 4096), 0);
}

TEST(OsMultiCore, SingleCoreAnswers) {
  EXPECT_FALSE(nn_os_mc_active());
  EXPECT_FALSE(nn_os_mc_supported());
  EXPECT_FALSE(nn_os_mc_check_metadata(nullptr));
  EXPECT_EQ(nn_os_mc_core_index(), 0u);
  EXPECT_EQ(nn_os_mc_sync_slot(3), nullptr);
  EXPECT_EQ(nn_os_mc_core_base(1), nullptr);
  EXPECT_EQ(nn_os_mc_attach_core(1), -1);
  uint32_t word = 42;
  EXPECT_EQ(nn_os_mc_sync_read(&word), 0u);
  // With a single core the write is dropped, and the read above gives 0 although the word holds
  // 42.
  nn_os_mc_sync_write(&word, 7);
  EXPECT_EQ(word, 42u);
  EXPECT_EQ(nn_os_mc_counter_base(), nullptr);
  EXPECT_EQ(nn_os_get_shared_pool_memory(), nullptr);
}

}  // namespace
