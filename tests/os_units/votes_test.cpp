// Power and clock votes: the exact 120-byte requests, results and messages.
#include <array>
#include <map>

#include "os_units_fixture.h"

namespace {

using Votes = OsUnits;
using Bytes = std::array<uint8_t, KSV_POWER_REQUEST_BYTES>;

// A zero-filled request of the given type with the listed bytes set.
Bytes request(uint8_t type, const std::map<int, uint8_t>& set) {
  // Value-initialisation zeroes the whole array, and the expected requests below depend on that: a
  // byte not listed must be zero in the real request too.
  Bytes b{};
  b[0] = type;
  for (const auto& [offset, value] : set) b[offset] = value;
  return b;
}

TEST_F(Votes, ZtuClockVoteRequests) {
  int ctx = 0;
  EXPECT_TRUE(os_ztu_clock_vote(&ctx, 0, 0x320, 0x384, 0x3E8, 5));
  EXPECT_TRUE(os_ztu_clock_vote(&ctx, 1, 0x320, 0x384, 0x3E8, 2));
  auto reqs = ksv_test_requests(&ctx, KSV_REQUEST_ZTU);
  ASSERT_EQ(reqs.size(), 2u);
  // The three clock arguments sit at offsets 12, 14 and 16 as little-endian 16-bit values: 0x384
  // becomes 0x84, 0x03. The last argument, 5, is byte 18.
  EXPECT_EQ(reqs[0].bytes, request(14, {{10, 1}, {12, 0x20}, {13, 0x03}, {14, 0x84}, {15, 0x03}, {16, 0xE8},
                                        {17, 0x03}, {18, 5}}));
  // The maximum: no MHz values.
  EXPECT_EQ(reqs[1].bytes, request(14, {{10, 1}, {11, 1}, {18, 2}}));

  // Makes the next power call fail with result 3, the number that ends the first expected message.
  ksv_test_fail_power_set_next(1, 3);
  begin_capture();
  EXPECT_FALSE(os_ztu_clock_vote(&ctx, 0, 0, 0, 0, 0));
  EXPECT_FALSE(os_ztu_clock_vote(nullptr, 0, 0, 0, 0, 0));
  EXPECT_EQ(end_capture(),
            "os_tolk:482:ERROR:Voting for ZTU clocks failed: 3\n"
            "os_tolk:451:ERROR:Voting for DCVS failed due to an invalid parameter: dcvs_context cannot be "
            "nullptr\n");
  // Two accepted votes and the refused one make three, so a request is recorded even when its call
  // fails.
  EXPECT_EQ(ksv_test_all_requests().size(), 3u);  // nothing sent for the null context
}

TEST_F(Votes, DcvsVoteRequestAndCompanionCalls) {
  int ctx = 0;
  EXPECT_EQ(os_dcvs_vote(&ctx, 5, 6), 0);
  auto reqs = ksv_test_requests(&ctx, KSV_REQUEST_DCVS_V3);
  ASSERT_EQ(reqs.size(), 1u);
  // The two vote arguments land at bytes 20 and 40. They differ here (5 and 6), so swapping them
  // would show.
  EXPECT_EQ(reqs[0].bytes, request(12, {{8, 1}, {16, 1}, {20, 5}, {36, 1}, {40, 6}, {84, 1}, {85, 1}}));
  // The default (null-context) client is dropped and the state read back.
  EXPECT_EQ(ksv_test_destroyed_clients(), std::vector<const void*>{nullptr});
  EXPECT_EQ(ksv_test_power_get_calls(), 1);
  // The read-back uses the caller's context, unlike the destroy call, which is given null.
  EXPECT_EQ(ksv_test_last_power_get_client(), &ctx);

  EXPECT_EQ(os_dcvs_vote_turbo(&ctx), 0);
  reqs = ksv_test_requests(&ctx, KSV_REQUEST_DCVS_V3);
  ASSERT_EQ(reqs.size(), 2u);
  // The request record accumulates, so index 0 is still the earlier vote. Turbo puts 7 in both
  // places where 5 and 6 were.
  EXPECT_EQ(reqs[1].bytes[20], 7);
  EXPECT_EQ(reqs[1].bytes[40], 7);
}

TEST_F(Votes, FailedDcvsVoteIsReportedEvenWhenTheQuerySucceeds) {
  int ctx = 0;
  ksv_test_set_power_get_result(0);
  // The failure is bound to the request type and not to a call count, so it stays in force until
  // it is set back to 0 below.
  ksv_test_fail_power_set_type(KSV_REQUEST_DCVS_V3, 17);
  begin_capture();
  // The query answers 0 after the failed vote. The result must still be 17, so the query's answer
  // may not overwrite the vote's.
  EXPECT_EQ(os_dcvs_vote(&ctx, 3, 3), 17);
  EXPECT_EQ(end_capture(), "os_tolk:431:ERROR:Voting for SVS clocks / TURBO bus failed 17\n");
  EXPECT_EQ(ksv_test_power_get_calls(), 1);  // still made

  // A successful vote stays a success whatever the query answers.
  ksv_test_fail_power_set_type(KSV_REQUEST_DCVS_V3, 0);
  ksv_test_set_power_get_result(9);
  EXPECT_EQ(os_dcvs_vote(&ctx, 3, 3), 0);
}

TEST_F(Votes, DcvsVoteMessagesForNullContextAndMissingDestroy) {
  begin_capture();
  EXPECT_NE(os_dcvs_vote(nullptr, 1, 1), 0);
  EXPECT_NE(os_dcvs_vote_turbo(nullptr), 0);
  EXPECT_EQ(end_capture(),
            "os_tolk:407:ERROR:Voting for DCVS failed due to an invalid parameter: dcvs_context cannot be "
            "nullptr\n"
            "os_tolk:506:ERROR:Failed to vote for power due to dcvs context nullptr\n");
  // The null check comes before any request is built and sent, for the plain and the turbo vote
  // alike.
  EXPECT_TRUE(ksv_test_all_requests().empty());

  int ctx = 0;
  ksv_test_set_destroy_client_present(0);
  begin_capture();
  // A client that cannot be destroyed costs a log line but leaves the vote a success.
  EXPECT_EQ(os_dcvs_vote(&ctx, 1, 1), 0);
  EXPECT_EQ(end_capture(), "os_tolk:140:ERROR:error destroying ksv client\n");
}

TEST_F(Votes, DeinitDropsTheVotesAndTheClient) {
  int ctx = 0;
  ASSERT_EQ(os_dcvs_vote(&ctx, 4, 4), 0);
  os_deinit(&ctx);
  auto reqs = ksv_test_requests(&ctx, KSV_REQUEST_DCVS_V3);
  ASSERT_EQ(reqs.size(), 2u);
  // Dropping the votes is a request of the same type with every other byte zero, not a different
  // call.
  EXPECT_EQ(reqs[1].bytes, request(12, {}));
  // The list also holds the null client dropped by the first vote, so the context is looked for at
  // the end.
  EXPECT_EQ(ksv_test_destroyed_clients().back(), &ctx);
  EXPECT_EQ(ksv_test_client_exists(&ctx), 0);

  ksv_test_fail_power_set_next(1, 2);
  ksv_test_set_destroy_client_present(0);
  begin_capture();
  os_deinit(&ctx);
  // Three messages in this order show that a failed vote does not stop os_deinit: it still tries
  // to destroy the client and reports that failure separately.
  EXPECT_EQ(end_capture(),
            "os_tolk:521:ERROR:Voting for SVS clocks / TURBO bus failed 2\n"
            "os_tolk:140:ERROR:error destroying ksv client\n"
            "os_tolk:526:ERROR:Failed to destroy client for DCVS control using dcvs_ctx\n");
}

TEST_F(Votes, DestroyClient) {
  int ctx = 0;
  EXPECT_EQ(nn_os_destroy_client(&ctx), 0);
  ksv_test_fail_destroy_next(1, 12);
  begin_capture();
  EXPECT_EQ(nn_os_destroy_client(&ctx), 12);
  ksv_test_set_destroy_client_present(0);
  // With no destroy function present a fixed code is returned. It exceeds the positive int range,
  // hence the cast to compare it as the negative int the call returns.
  EXPECT_EQ(nn_os_destroy_client(&ctx), static_cast<int>(0x8000046Cu));
  EXPECT_EQ(end_capture(),
            "os_tolk:140:ERROR:error destroying ksv client\n"
            "os_tolk:140:ERROR:error destroying ksv client\n");
}

TEST_F(Votes, ZtuPowerWithoutHysteresisGoesStraightToKsv) {
  int graph = 0;
  EXPECT_EQ(nn_os_init_perf_hysteresis(0), 0);
  EXPECT_EQ(nn_os_ztu_power_on(&graph), 0);
  EXPECT_EQ(nn_os_ztu_power_off(&graph), 0);
  auto reqs = ksv_test_requests(&graph, KSV_REQUEST_ZTU);
  ASSERT_EQ(reqs.size(), 2u);
  // Power-on sets bytes 8 and 9, power-off byte 8 alone, so byte 9 carries the on state.
  EXPECT_EQ(reqs[0].bytes, request(14, {{8, 1}, {9, 1}}));
  EXPECT_EQ(reqs[1].bytes, request(14, {{8, 1}}));
  EXPECT_EQ(ksv_test_destroyed_clients(), std::vector<const void*>{&graph});
  EXPECT_FALSE(rsrc_perf_test_snapshot().started);

  // Two failures, one for the power-on and one for the power-off. The messages print the result in
  // hex, so 0x21 appears as ret=21.
  ksv_test_fail_power_set_next(2, 0x21);
  ksv_test_set_destroy_client_present(0);
  begin_capture();
  EXPECT_EQ(nn_os_ztu_power_on(&graph), 0x21);
  // The client is still destroyed after the failed request, and the request's error is returned
  // although the destroy fails as well.
  EXPECT_EQ(nn_os_ztu_power_off(&graph), 0x21);
  EXPECT_EQ(end_capture(),
            "nn_rsrc_perf:52:ERROR:ZEL_PERF: couldn't power ztu enable 1 ret=21\n\n"
            "os_tolk:125:ERROR:ZEL_PERF: couldn't power off ztu ret=21\n\n"
            "os_tolk:140:ERROR:error destroying ksv client\n"
            "os_tolk:130:ERROR:ZEL_PERF: error destroying context id\n");
}

TEST_F(Votes, ZtuPowerWithHysteresisGoesThroughTheVoter) {
  int graph = 0;
  EXPECT_EQ(nn_os_init_perf_hysteresis(1), 0);  // the add-client event's result
  RsrcPerfSnapshot s = rsrc_perf_test_snapshot();
  EXPECT_EQ(s.clients, 1u);
  EXPECT_TRUE(s.started);

  EXPECT_EQ(nn_os_ztu_power_on(&graph), 0);
  EXPECT_EQ(nn_os_ztu_power_off(&graph), 0);
  // Power-off sends no request of its own and keeps the caller's client.
  EXPECT_TRUE(ksv_test_requests(&graph, KSV_REQUEST_ZTU).empty());
  EXPECT_TRUE(ksv_test_destroyed_clients().empty());
  // The voter sends through its own context, so its request is found under power_ctx and not under
  // the graph.
  auto reqs = ksv_test_requests(s.power_ctx, KSV_REQUEST_ZTU);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].bytes, request(14, {{8, 1}, {9, 1}}));
  // Power-off has taken the vote back, yet the voter has sent no second request at this point.
  EXPECT_EQ(rsrc_perf_test_snapshot().vote_count, 0u);

  nn_os_deinit_perf_hysteresis();  // last client: the voter stops
  // The snapshot is a copy, so it has to be taken again to see the voter stopped.
  s = rsrc_perf_test_snapshot();
  EXPECT_EQ(s.clients, 0u);
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.powered);  // stopping with no vote outstanding powers off
}

}  // namespace
