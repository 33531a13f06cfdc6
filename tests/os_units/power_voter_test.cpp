// Matrix-unit power voter: vote counting, the delayed power-off on the
// "ZEL_PERF" thread, and the start and stop of that thread.
#include <chrono>
#include <cstring>

#include "os_units_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class PowerVoter : public OsUnits {
 protected:
  static int event(uint32_t ev) { return rsrc_perf_event(rsrc_perf_state(), ev); }
  static void* voter_client() { return rsrc_perf_test_snapshot().power_ctx; }
  // Power requests of the voter's client with byte 9 == on.
  static size_t power_requests(bool on) {
    size_t n = 0;
    for (const KsvRecordedRequest& r : ksv_test_requests(voter_client(), KSV_REQUEST_ZTU))
      if (r.result == 0 && r.bytes[8] == 1 && r.bytes[9] == (on ? 1 : 0)) ++n;
    return n;
  }
  static bool powered() { return rsrc_perf_test_snapshot().powered; }
};

TEST_F(PowerVoter, PowersOffOnceTheDefaultDelayHasPassed) {
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  RsrcPerfSnapshot s = rsrc_perf_test_snapshot();
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.off_delay_us, 300000u);
  EXPECT_EQ(s.power_ctx, static_cast<void*>(rsrc_perf_state()));

  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  EXPECT_TRUE(powered());
  EXPECT_EQ(power_requests(true), 1u);
  Clock::time_point before_off = Clock::now();
  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  ASSERT_TRUE(wait_for([] { return !powered(); }));
  EXPECT_GE(Clock::now() - before_off, std::chrono::microseconds(300000));
  EXPECT_EQ(power_requests(false), 1u);
  // Powering off also drops the voter's power client.
  EXPECT_EQ(ksv_test_destroyed_clients(), std::vector<const void*>{voter_client()});
}

TEST_F(PowerVoter, ThreadIsZelPerfAtTheCreatorsPriority) {
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  tolk_thread_t t = rsrc_perf_state()->thread;
  EXPECT_STREQ(tolk_thread_get_name(t), "ZEL_PERF");
  EXPECT_EQ(tolk_thread_get_priority(t), tolk_thread_get_priority(tolk_thread_get_id()));
  EXPECT_NE(rsrc_perf_state()->stack, nullptr);
  ASSERT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
  EXPECT_EQ(rsrc_perf_state()->stack, nullptr);
}

TEST_F(PowerVoter, AVoteWithinTheDelayKeepsTheUnitOn) {
  set_ztu_power_off_delay(60000);
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well past the delay
  EXPECT_TRUE(powered());
  EXPECT_EQ(rsrc_perf_test_snapshot().vote_count, 1u);
  EXPECT_EQ(power_requests(true), 1u);  // none for the second vote
  EXPECT_EQ(power_requests(false), 0u);

  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  ASSERT_TRUE(wait_for([] { return !powered(); }));
  EXPECT_EQ(power_requests(false), 1u);
}

TEST_F(PowerVoter, ShortDelayPowersOffAfterIt) {
  set_ztu_power_off_delay(1000);
  EXPECT_EQ(rsrc_perf_test_snapshot().off_delay_us, 1000u);
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);  // the first event starts the thread
  EXPECT_TRUE(rsrc_perf_test_snapshot().started);
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  Clock::time_point before_zero = Clock::now();
  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  ASSERT_TRUE(wait_for([] { return !powered(); }));
  EXPECT_GE(Clock::now() - before_zero, std::chrono::microseconds(1000));
  EXPECT_EQ(power_requests(true), 1u);
  EXPECT_EQ(power_requests(false), 1u);
}

TEST_F(PowerVoter, VoteOffWithoutVotesChangesNothing) {
  set_ztu_power_off_delay(1000);
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  // A count-reached-zero signal would make the thread time out after 1 ms
  // and complain that the unit is off.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(end_capture(), "");
  RsrcPerfSnapshot s = rsrc_perf_test_snapshot();
  EXPECT_EQ(s.vote_count, 0u);
  EXPECT_FALSE(s.powered);
  EXPECT_TRUE(ksv_test_all_requests().empty());
}

TEST_F(PowerVoter, RemovingAClientWhenThereIsNoneLogsAndStops) {
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_EQ(end_capture(), "nn_rsrc_perf:259:ERROR:ZEL_PERF: number of clients is less than 0 (0)\n");
  RsrcPerfSnapshot s = rsrc_perf_test_snapshot();
  EXPECT_EQ(s.clients, 0u);
  EXPECT_FALSE(s.started);

  // Two clients: only the last removal stops the thread; a later event restarts it.
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  ASSERT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_TRUE(rsrc_perf_test_snapshot().started);
  ASSERT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  EXPECT_TRUE(rsrc_perf_test_snapshot().started);
  EXPECT_EQ(event(99), 0);  // unknown events do nothing
}

TEST_F(PowerVoter, FailedPowerUpKeepsTheCount) {
  ksv_test_fail_power_set_next(1, 0x44);
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_VOTE_ON), 0x44);
  EXPECT_EQ(end_capture(), "nn_rsrc_perf:282:ERROR:ZEL_PERF: error power on ztu\n");
  RsrcPerfSnapshot s = rsrc_perf_test_snapshot();
  EXPECT_EQ(s.vote_count, 0u);
  EXPECT_FALSE(s.powered);
  EXPECT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  EXPECT_EQ(rsrc_perf_test_snapshot().vote_count, 1u);
  EXPECT_TRUE(powered());
}

TEST_F(PowerVoter, StopPowersOffWhenNoVoteIsOutstanding) {
  set_ztu_power_off_delay(10u * 1000 * 1000);  // the thread never gets there
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  ASSERT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_FALSE(powered());
  EXPECT_EQ(power_requests(false), 1u);
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
}

// A start that fails or is skipped leaves the voter not started, so that
// removing the last client does not join a thread that was never made.
TEST_F(PowerVoter, FailedStartIsNotMarkedStarted) {
  tolk_test_fail_next_thread_create(5);
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  EXPECT_EQ(end_capture(), "nn_rsrc_perf:183:ERROR:ZEL_PERF:Could not create voter thread:: 5\n");
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
  EXPECT_EQ(rsrc_perf_state()->stack, nullptr);  // given back

  tolk_test_fail_next_malloc(1);
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  EXPECT_EQ(end_capture(), "nn_rsrc_perf:166:ERROR:ZEL_PERF:Could not allocate thread stack\n");
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
  EXPECT_EQ(rsrc_perf_test_snapshot().clients, 2u);

  // The next event starts it; removing both clients stops it cleanly.
  EXPECT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_TRUE(rsrc_perf_test_snapshot().started);
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_EQ(end_capture(), "");
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
}

TEST_F(PowerVoter, SkippedStartWhileVotesAreOutstanding) {
  ASSERT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  // Stopping with a vote outstanding leaves the unit on and the count as it is.
  ASSERT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  RsrcPerfSnapshot s = rsrc_perf_test_snapshot();
  EXPECT_FALSE(s.started);
  EXPECT_TRUE(s.powered);
  EXPECT_EQ(s.vote_count, 1u);

  // Further events cannot start the thread while the vote is outstanding and
  // must not touch its signal or join it.
  begin_capture();
  EXPECT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);
  EXPECT_EQ(event(RSRC_PERF_REMOVE_CLIENT), 0);
  EXPECT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  EXPECT_EQ(end_capture(), "");
  EXPECT_EQ(rsrc_perf_test_snapshot().vote_count, 0u);
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);

  // With the count at 0 the next event starts it again.
  EXPECT_EQ(event(RSRC_PERF_ADD_CLIENT), 0);
  EXPECT_TRUE(rsrc_perf_test_snapshot().started);
}

TEST_F(PowerVoter, FailedPowerOffOnTheThreadKeepsTheUnitOn) {
  set_ztu_power_off_delay(1000);
  ASSERT_EQ(event(RSRC_PERF_VOTE_ON), 0);
  ksv_test_fail_power_set_type(KSV_REQUEST_ZTU, 9);
  begin_capture();
  ASSERT_EQ(event(RSRC_PERF_VOTE_OFF), 0);
  ASSERT_TRUE(wait_for([] {
    for (const KsvRecordedRequest& r : ksv_test_all_requests())
      if (r.result == 9) return true;
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread logs after the request
  ksv_test_fail_power_set_type(KSV_REQUEST_ZTU, 0);
  std::string out = end_capture();
  EXPECT_EQ(out,
            "nn_rsrc_perf:65:ERROR:ZEL_PERF: couldn't power off ztu ret=9\n\n"
            "nn_rsrc_perf:122:ERROR:ZEL_PERF: Unable to turn off ZTU\n");
  EXPECT_TRUE(powered());
  EXPECT_TRUE(ksv_test_destroyed_clients().empty());
}

}  // namespace
