// Performance events: programming the emulated PMU, captured events over a
// run, the active event and retrieval.
#include "graph/perf_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dma/dma_manager.h"
#include "platform/tolk.h"

namespace {

using kora::PerfEvents;

// The emulated registers are reached through free functions and outlive the fixture, so they are
// reset on both sides of a test to keep values from leaking into the next one.
class Perf : public ::testing::Test {
 protected:
  void SetUp() override {
    tolk_test_reset_pmu();
    tolk_test_set_usr(0);
    tolk_test_set_pktcount(0);
  }
  void TearDown() override {
    tolk_test_reset_pmu();
    tolk_test_reset_pcycles();
    tolk_test_set_usr(0);
  }
  // The second member is a marker in the reserved field, which lets a test see that retrieval
  // leaves it alone; value starts at 0.
  static std::vector<perfevent> events(std::vector<uint32_t> const& codes) {
    std::vector<perfevent> v;
    for (uint32_t c : codes) v.push_back(perfevent{c, 0xEEEEEEEEu, 0});
    return v;
  }
  PerfEvents p;
};

TEST_F(Perf, SkipPmusCapturesEverythingOnCounterZeroAndProgramsNothing) {
  auto ev = events({3, 0x107, 0x2AB});
  EXPECT_EQ(p.set_perfinfo(false, ev.data(), 3, /*skip_pmus=*/true), 0);
  ASSERT_EQ(p.events().size(), 3u);
  for (PerfInfo const& i : p.events()) EXPECT_EQ(i.counter, 0u);
  // Registers 0 to 10 take in the counters, the selectors (5 and 10) and the configuration
  // register 4. All were zeroed in SetUp, so any programming would show.
  for (uint32_t r = 0; r < 11; ++r) EXPECT_EQ(tolk_test_get_pmu(r), 0u) << "register " << r;
  EXPECT_FALSE(p.paired());
}

TEST_F(Perf, SingleModeProgramsOneByteSelectorsAndTwoBitConfigs) {
  tolk_test_set_pmu(4, 0xFFFF0000u);  // bits above the eight fields are kept
  // PMU events 0x10..0x17 with configuration fields 0,1,2,3,0,1,2,3; the
  // software events in between take no counter.
  std::vector<uint32_t> codes;
  for (uint32_t c = 0; c < 8; ++c) {
    // The low byte is the selector and bits 8 and 9 the configuration. For c = 5 the code is
    // 0x115: selector 0x15 goes to byte 1 of register 10 and configuration 1 to bits 10 and 11 of
    // register 4.
    codes.push_back((c % 4) << 8 | (0x10 + c));
    if (c == 1) codes.insert(codes.end(), {0, 1, 2, 9});
  }
  auto ev = events(codes);
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.set_perfinfo(false, ev.data(), unsigned(ev.size()), false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(tolk_test_get_pmu(5), 0x13121110u);
  EXPECT_EQ(tolk_test_get_pmu(10), 0x17161514u);
  EXPECT_EQ(tolk_test_get_pmu(4), 0xFFFF0000u | 0xE4E4u);
  std::vector<uint32_t> counters;
  for (PerfInfo const& i : p.events()) counters.push_back(i.counter);
  // A software event records the next free counter without using it up. The four inserted after
  // the second PMU event show 2, and so does the PMU event after them, which really takes counter
  // 2.
  EXPECT_EQ(counters, (std::vector<uint32_t>{0, 1, 2, 2, 2, 2, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(p.paired());
}

TEST_F(Perf, PairedModeProgramsSixteenBitFieldsOnEvenCounters) {
  // The registers start with other bits set, to show that both selector registers are fully
  // replaced while register 4 changes only in the fields of the even counters.
  tolk_test_set_pmu(5, 0xAAAAAAAAu);
  tolk_test_set_pmu(10, 0xAAAAAAAAu);
  tolk_test_set_pmu(4, 0xFFFFFFFFu);
  auto ev = events({0x121, 0x022, 0x323, 0x224});
  EXPECT_EQ(p.set_perfinfo(true, ev.data(), 4, false), 0);
  // Each 16-bit field has the event's low byte at the bottom. The high bytes 01, 02, 05 and 06 go
  // with the position; the event's own bits 8 and 9 land in register 4 instead.
  EXPECT_EQ(tolk_test_get_pmu(5), 0x02220121u);
  EXPECT_EQ(tolk_test_get_pmu(10), 0x06240523u);
  // Config fields at bits 4c: 1, 0, 3, 2; the odd counters' fields kept.
  EXPECT_EQ(tolk_test_get_pmu(4), 0xFFFFEFCDu);
  EXPECT_TRUE(p.paired());
}

TEST_F(Perf, TooManyPmuEventsFailAtTheFirstBeyondTheCounters) {
  // The eight PMU events use up the counters by index 13. The entry at index 14 then fails
  // although code 0 needs no counter, so running out is checked before the kind of event.
  std::vector<uint32_t> codes = {0, 3, 1, 4, 2, 7, 5, 8, 6, 0x30, 9, 0x31, 0x32, 0x33, 0 /* fails */, 0x34};
  auto ev = events(codes);
  p.set_perfinfo(true, nullptr, 0, false);  // paired by default; stays so after a failure
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.set_perfinfo(false, ev.data(), unsigned(ev.size()), false), 27);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph:4512:ERROR:Unable to set PMU (index=14,counter=8)\n");
  // The events accepted before the failure stay in the list.
  EXPECT_EQ(p.events().size(), 14u);
  EXPECT_TRUE(p.paired());

  // Nine PMU events only: the ninth fails with index 8, counter 8.
  auto nine = events({3, 4, 7, 8, 0x30, 0x31, 0x32, 0x33, 0x34});
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.set_perfinfo(false, nine.data(), 9, false), 27);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph:4512:ERROR:Unable to set PMU (index=8,counter=8)\n");

  // Paired mode has four counters; the load-cycles code takes one.
  auto five = events({1024, 3, 4, 7, 8});
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.set_perfinfo(true, five.data(), 5, false), 27);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph:4512:ERROR:Unable to set PMU (index=4,counter=4)\n");
}

TEST_F(Perf, PacketEventsSetTheCountingModeKeepingOtherBits) {
  const struct {
    uint32_t code, mode;
  } cases[] = {{2, 1}, {5, 2}, {6, 4}};
  for (auto const& c : cases) {
    // The mode is the three-bit field at bits 10 to 12. It starts as 3, so merely OR-ing in the
    // new mode would give 3, 3 and 7 instead of 1, 2 and 4.
    tolk_test_set_usr(0xFFFFE3FFu | (3u << 10));
    auto ev = events({c.code});
    EXPECT_EQ(p.set_perfinfo(true, ev.data(), 1, false), 0);
    EXPECT_EQ(tolk_test_get_usr(), 0xFFFFE3FFu | (c.mode << 10)) << c.code;
    EXPECT_EQ(p.events()[0].counter, 0u);
  }
  // The active event programs the mode too.
  tolk_test_set_usr(0);
  EXPECT_TRUE(p.set_active_event(5, false));
  EXPECT_EQ(tolk_test_get_usr(), 2u << 10);
}

TEST_F(Perf, CapturedEventsOverARunGiveDifferences) {
  // Codes 0, 2 and 9 take no counter, so 0x40 and 0x41 get counters 0 and 1, the two registers set
  // below.
  auto ev = events({0, 2, 9, 0x40, 0x41, 1});
  ASSERT_EQ(p.set_perfinfo(false, ev.data(), unsigned(ev.size()), false), 0);
  uint32_t stall = 777;
  tolk_test_set_pcycles(1000, 0);
  tolk_test_set_pktcount(50);
  tolk_test_set_pmu(0, 0xFFFFFFF0u);  // counter 0 wraps during the run
  tolk_test_set_pmu(1, 100);
  // Takes the start readings and clears the caller's stall count through the reference, so the
  // registers must be set before this call.
  p.update_start_perfinfo(stall);
  EXPECT_EQ(stall, 0u);
  // The run.
  stall = 42;
  // An advance of 2^33 does not fit in 32 bits, so a cycle difference cut to 32 bits would come
  // out as 0.
  tolk_test_set_pcycles(1000 + (1ull << 33), 0);
  tolk_test_set_pktcount(80);
  // Subtracting the widened readings gives 0x10 - 0xFFFFFFF0 = 0xFFFFFFFF00000020 in 64 bits; a
  // 32-bit subtraction would give 0x20.
  tolk_test_set_pmu(0, 0x10);
  tolk_test_set_pmu(1, 130);
  p.update_stop_perfinfo(stall);

  std::vector<perfevent> out = events({0, 2, 9, 0x40, 0x41, 1});
  EXPECT_EQ(p.get_perfinfo(out.data(), unsigned(out.size())), 0);
  EXPECT_EQ(out[0].value, 1ull << 33);
  EXPECT_EQ(out[1].value, 30u);
  EXPECT_EQ(out[2].value, 42u);  // stall cycles of this run only
  // Single mode: the difference of two zero-extended 32-bit readings.
  EXPECT_EQ(out[3].value, 0x10ull - 0xFFFFFFF0ull);
  EXPECT_EQ(out[4].value, 30u);
  EXPECT_EQ(out[5].value, 0u);  // no DMA waited in between
  EXPECT_EQ(out[0].reserved, 0xEEEEEEEEu);

  // Current readings, no difference.
  EXPECT_EQ(p.get_perfinfo_event(p.events()[1], 0), 80u);
  // For code 9 the reading is simply the stall count passed as the second argument.
  EXPECT_EQ(p.get_perfinfo_event(p.events()[2], 5), 5u);
  EXPECT_EQ(p.get_perfinfo_event(p.events()[4], 0), 130u);
  EXPECT_EQ(p.get_perfinfo_event(PerfInfo{1, 0, 0}, 0), kora::dma_wait_cycles());
  EXPECT_EQ(p.get_perfinfo_event(PerfInfo{1024, 0, 0}, 0), 0u);
  EXPECT_EQ(p.get_perfinfo_event(PerfInfo{0x40, 8, 0}, 0), 0u);  // beyond single mode
}

TEST_F(Perf, PairedReadingsAreSixtyFourBits) {
  auto ev = events({0x40, 0x41, 0x42, 0x43});
  ASSERT_EQ(p.set_perfinfo(true, ev.data(), 4, false), 0);
  // Registers 4 and 5 hold configuration and selectors, so counters 4 to 7 sit in registers 6 to
  // 9. Event 2 reads register 6 as its low half and 7 as its high half: 0x22 and 0x1002 give
  // 0x2200001002.
  const uint32_t lo[4] = {0, 2, 6, 8}, hi[4] = {1, 3, 7, 9};
  for (uint32_t c = 0; c < 4; ++c) {
    tolk_test_set_pmu(lo[c], 0x1000u + c);
    tolk_test_set_pmu(hi[c], 0x20u + c);
  }
  for (uint32_t c = 0; c < 4; ++c)
    EXPECT_EQ(p.get_perfinfo_event(p.events()[c], 0), (uint64_t(0x20u + c) << 32) | (0x1000u + c));
  EXPECT_EQ(p.get_perfinfo_event(PerfInfo{0x40, 4, 0}, 0), 0u);  // beyond paired mode
}

TEST_F(Perf, RetrievalChecksCountAndReportsMismatchesPositionByPosition) {
  auto ev = events({0, 2, 9});
  ASSERT_EQ(p.set_perfinfo(true, ev.data(), 3, false), 0);
  uint32_t stall = 0;
  // Both calls are needed before retrieval, which returns the difference between the two readings.
  p.update_start_perfinfo(stall);
  p.update_stop_perfinfo(stall);

  std::vector<perfevent> two = events({0, 2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.get_perfinfo(two.data(), 2), 27);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:4556:ERROR:Number of captured PMUs does not match size of retrieval array.\n");

  std::vector<perfevent> swapped = events({9, 2, 0});
  // The 12345 must be overwritten: values are copied by position even where the codes differ, and
  // the call still returns 0.
  for (auto& e : swapped) e.value = 12345;
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.get_perfinfo(swapped.data(), 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:4565:ERROR:Mismatch at 0:  Expected event 9 does not match captured event 0\n"
            "graph:4565:ERROR:Mismatch at 2:  Expected event 0 does not match captured event 9\n");
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(swapped[i].value, p.events()[i].value);

  // A count of 0 empties the list and stores the mode.
  EXPECT_EQ(p.set_perfinfo(false, nullptr, 0, false), 0);
  EXPECT_TRUE(p.events().empty());
  EXPECT_FALSE(p.paired());
  EXPECT_EQ(p.get_perfinfo(nullptr, 0), 0);
}

TEST_F(Perf, ActiveEventReadingAndLastExecutionCycles) {
  // Default: the cycle counter.
  EXPECT_EQ(p.active_event(), 0u);
  tolk_test_set_pcycles(5555, 0);
  EXPECT_EQ(p.perfinfo(), 5555u);
  // Three different arguments show which one is picked: the third by default, the first for event
  // 1024 and the second for event 9.
  EXPECT_EQ(p.last_execution_cycles(11, 22, 333), 333u);

  EXPECT_TRUE(p.set_active_event(1024, false));
  // Codes 1024 and 9 have no live reading here, so perfinfo() gives 0 and their figures come only
  // through last_execution_cycles.
  EXPECT_EQ(p.perfinfo(), 0u);
  EXPECT_EQ(p.last_execution_cycles(11, 22, 333), 11u);

  EXPECT_TRUE(p.set_active_event(9, false));
  EXPECT_EQ(p.perfinfo(), 0u);
  EXPECT_EQ(p.last_execution_cycles(11, 22, 333), 22u);

  tolk_test_set_pktcount(99);
  EXPECT_TRUE(p.set_active_event(6, false));
  EXPECT_EQ(p.perfinfo(), 99u);

  // A PMU event goes on the pair of counters 0 and 1.
  tolk_test_reset_pmu();
  EXPECT_TRUE(p.set_active_event(0x355, false));
  // The layout is that of the first event in paired mode: low byte 0x55 under the high byte 01,
  // with bits 8 and 9 of 0x355 giving the 3 in register 4.
  EXPECT_EQ(tolk_test_get_pmu(5), 0x0155u);
  EXPECT_EQ(tolk_test_get_pmu(4), 3u);
  tolk_test_set_pmu(0, 7);
  tolk_test_set_pmu(1, 1);
  // Counter 1 is the high half and counter 0 the low half, so 1 and 7 read as 4294967303.
  EXPECT_EQ(p.perfinfo(), (1ull << 32) | 7u);
  EXPECT_EQ(p.last_execution_cycles(11, 22, 333), 333u);

  // With skip_pmus nothing is programmed, the event is still active.
  tolk_test_reset_pmu();
  EXPECT_TRUE(p.set_active_event(0x356, true));
  EXPECT_EQ(p.active_event(), 0x356u);
  // Register 5 was just reset and must stay 0, even though the new event was stored.
  EXPECT_EQ(tolk_test_get_pmu(5), 0u);
}

}  // namespace
