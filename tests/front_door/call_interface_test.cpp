// The graph call interface: execute's matching of the callers' definitions
// against the graph's tensors (counts, short buffers, the statuses it passes
// on and what it writes back), the relative and timed variants, teardown,
// the power and clock votes, and the entries for unknown graph ids.
#include "front_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "graph/graph_registry.h"

namespace {

using namespace fronttest;

// A definition holds the address in 32 bits and borrows the buffer, so buf must lie in the low 4
// GB, outlive the definition and not be resized afterwards. Every other field starts at zero.
TensorDef def_for(std::vector<uint8_t>& buf) {
  TensorDef d{};
  d.data = uint32_t(reinterpret_cast<uintptr_t>(buf.data()));
  d.buffer_length = uint32_t(buf.size());
  return d;
}

// The size is passed in bytes, hence words * 4. EXPECT is used because ASSERT cannot return from a
// function with a result; after a failed load the caller goes on with the id as written, 0 for a
// refused blob.
uint32_t load(std::vector<uint32_t> const& blob) {
  uint32_t id = 0;
  EXPECT_EQ(corvane_nn_deserialize(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  return id;
}

// The lookup result is dereferenced unchecked, so id must name a live graph: call this before
// teardown.
uint32_t runs_of(uint32_t id) { return graph_registry::lookup_graph(id)->execution_count(); }

class CallInterface : public FrontDoorTest {};

TEST_F(CallInterface, ExecuteAttachesRunsAndDescribesTheOutputs) {
  const uint32_t id = load(multi_blob(2, 2));
  ASSERT_NE(id, 0u);
  std::vector<uint8_t> a = pattern(16, 1), b = pattern(16, 2), x(16), y(16);
  TensorDef in[2] = {def_for(a), def_for(b)};
  TensorDef out[2] = {def_for(x), def_for(y)};
  // The filler 0x77 differs from every expected dimension, so a write beyond the rank shows up in
  // the check of dims 4 to 7 below.
  for (TensorDef& d : out)
    for (uint32_t& w : d.dims) w = 0x77;
  // Each output ends up as a copy of the input with the same index, which shows both that the
  // buffers are matched in order and that the graph really ran.
  ASSERT_EQ(corvane_nn_execute(id, in, 2, out, 2), 0);
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, b);
  for (TensorDef const& d : out) {
    EXPECT_EQ(d.rank, 4u);
    EXPECT_EQ(d.dims[0], 1u);
    EXPECT_EQ(d.dims[1], 1u);
    EXPECT_EQ(d.dims[2], 4u);
    EXPECT_EQ(d.dims[3], 4u);
    for (int k = 4; k < 8; ++k) EXPECT_EQ(d.dims[k], 0x77u) << "a dimension beyond the rank was written";
    EXPECT_EQ(d.data_length, 16u);
    EXPECT_EQ(d.element_type, 1u);
  }
  // The relative form: word 9 is an offset from the definition itself.
  std::vector<uint8_t> z(16);
  TensorDef rin[2] = {def_for(b), def_for(a)};
  TensorDef rout[2] = {def_for(z), def_for(x)};
  // The subtraction wraps modulo 2^32, so a buffer below its definition works too: definition at
  // 0x1000, buffer at 0x0F00 gives 0xFFFFFF00, and adding 0x1000 gives 0x0F00 again. The offset
  // holds only while the definition stays at this address; a copy elsewhere would point to other
  // memory.
  for (TensorDef& d : rin) d.data -= uint32_t(reinterpret_cast<uintptr_t>(&d));
  for (TensorDef& d : rout) d.data -= uint32_t(reinterpret_cast<uintptr_t>(&d));
  ASSERT_EQ(corvane_nn_execute_relative(id, rin, 2, rout, 2), 0);
  EXPECT_EQ(z, b);
  EXPECT_EQ(x, a);
  EXPECT_EQ(corvane_nn_teardown(id), 0);
  // The first teardown removed the id, so the second finds nothing and fails.
  EXPECT_EQ(corvane_nn_teardown(id), -1);
}

TEST_F(CallInterface, CountsMustMatchTheGraph) {
  const uint32_t id = load(multi_blob(1, 1));
  std::vector<uint8_t> a = pattern(16, 1), x(16), y(16);
  TensorDef in[1] = {def_for(a)};
  TensorDef out[2] = {def_for(x), def_for(y)};
  // A marker in both outputs: if a call wrote any data length before comparing the counts, 0x99
  // would be gone.
  out[0].data_length = out[1].data_length = 0x99;
  LogCapture log;
  // One count is wrong in each call: too many outputs here, too few inputs in the next. Either
  // mismatch alone must give -1.
  EXPECT_EQ(corvane_nn_execute(id, in, 1, out, 2), -1);
  EXPECT_EQ(corvane_nn_execute(id, in, 0, out, 1), -1);
  EXPECT_NE(log.text().find("c_interface:497:ERROR:Execute with 1 in, 2 out; graph expects 1 in and 1 out\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(out[0].data_length, 0x99u) << "a tensor was touched";
  EXPECT_EQ(runs_of(id), 0u);
}

TEST_F(CallInterface, ShortBuffers) {
  const uint32_t id = load(multi_blob(2, 2));
  // The graph wants 16 bytes per tensor. The outputs are short by different amounts, 15 and 14, so
  // each log line can be tied to its own buffer.
  std::vector<uint8_t> a = pattern(16, 1), short_in(15), x(15), y(14);
  // A short input: 6 before any output is looked at.
  {
    TensorDef in[2] = {def_for(a), def_for(short_in)};
    TensorDef out[2] = {def_for(x), def_for(y)};
    out[0].data_length = 0x99;
    LogCapture log;
    // Output 0 is short as well, yet only the input may be reported: its marker must survive,
    // which fixes the order of the checks.
    EXPECT_EQ(corvane_nn_execute(id, in, 2, out, 2), 6);
    EXPECT_NE(log.text().find("c_interface:506:ERROR:Expected 16 bytes of data for input 1, but only found 15 bytes\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(out[0].data_length, 0x99u);
  }
  // Two short outputs: both logged, both data lengths written, no run.
  {
    std::vector<uint8_t> b = pattern(16, 2);
    TensorDef in[2] = {def_for(a), def_for(b)};
    TensorDef out[2] = {def_for(x), def_for(y)};
    LogCapture log;
    // The check goes on past the first short output. Each data length receives the 16 bytes
    // needed, not the 15 or 14 available, so a caller can learn the required sizes from one failed
    // call.
    EXPECT_EQ(corvane_nn_execute(id, in, 2, out, 2), 6);
    EXPECT_NE(log.text().find("c_interface:534:ERROR:Need 16 bytes of data for output 0, but only found 15 bytes\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("c_interface:534:ERROR:Need 16 bytes of data for output 1, but only found 14 bytes\n"),
              std::string::npos);
    EXPECT_EQ(out[0].data_length, 16u);
    EXPECT_EQ(out[1].data_length, 16u);
    EXPECT_EQ(runs_of(id), 0u);
  }
}

TEST_F(CallInterface, GraphStatusesComeBackAsSignedBytesButNeverAsFalseSuccess) {
  struct Case {
    int32_t status;
    int expected;
  };
  // The low byte is read as signed, so 255 (0xFF) becomes -1. For 256 and 0x300 that byte is 0,
  // which would look like success, so the whole status is returned instead.
  const Case cases[] = {{0, 0}, {2, 2}, {255, -1}, {-1, -1}, {10, 10}, {256, 256}, {0x300, 0x300}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.status);
    const uint32_t id = load(status_blob(c.status));
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> a(16), x(16);
    TensorDef in = def_for(a), out = def_for(x);
    EXPECT_EQ(corvane_nn_execute(id, &in, 1, &out, 1), c.expected);
    // The outputs are described whatever the status.
    EXPECT_EQ(out.rank, 4u);
    EXPECT_EQ(out.data_length, 16u);
    EXPECT_EQ(corvane_nn_teardown(id), 0);
  }
}

TEST_F(CallInterface, TimedExecute) {
  const uint32_t id = load(multi_blob(1, 1));
  std::vector<uint8_t> a = pattern(16, 3), x(16);
  TensorDef in = def_for(a), out = def_for(x);
  // The timed call takes relative definitions. They are converted once and reused by every call
  // below, the one on the second graph included, which works because in and out never move.
  in.data -= uint32_t(reinterpret_cast<uintptr_t>(&in));
  out.data -= uint32_t(reinterpret_cast<uintptr_t>(&out));
  // With a nonzero count the time plays no part in how many runs are made: usec is 0 and all three
  // still happen.
  uint32_t repeats = 3;
  uint64_t usec = 0;
  EXPECT_EQ(corvane_nn_execute_timed(id, &in, 1, &out, 1, &repeats, &usec), 0);
  EXPECT_EQ(runs_of(id), 3u);
  EXPECT_EQ(repeats, 3u);
  // Repeat count 0: as many runs as fit in the time; their number comes back.
  repeats = 0;
  // usec goes in as the time to fill and comes back as the time spent, so it must be at least 2000
  // afterwards. The graph's run counter keeps the earlier three runs, hence 3 + repeats below.
  usec = 2000;
  EXPECT_EQ(corvane_nn_execute_timed(id, &in, 1, &out, 1, &repeats, &usec), 0);
  EXPECT_GE(repeats, 1u);
  EXPECT_EQ(runs_of(id), 3u + repeats);
  EXPECT_GE(usec, 2000u);
  EXPECT_EQ(x, a);
  // The first failure stops the runs and is returned.
  const uint32_t bad = load(status_blob(2));
  repeats = 5;
  // Five runs are asked for, but the first returns 2, so the counter stops at 1.
  EXPECT_EQ(corvane_nn_execute_timed(bad, &in, 1, &out, 1, &repeats, &usec), 2);
  EXPECT_EQ(runs_of(bad), 1u);
}

TEST_F(CallInterface, UnknownGraphIds) {
  struct Case {
    char const* message;
    std::function<int()> call;
  };
  std::vector<uint8_t> a(16);
  TensorDef d = def_for(a);
  const Case cases[] = {
      {"c_interface:574:ERROR:oops, can't find graph id 1234\n", [&] { return corvane_nn_execute(0x1234, &d, 1, &d, 1); }},
      {"c_interface:628:ERROR:Oops, can't find graph id 1234\n", [] { return corvane_nn_ztu_power(0x1234, 1); }},
      {"c_interface:644:ERROR:Oops, can't find graph id 1234\n",
       [] { return corvane_nn_set_ztu_implicit_pwr_ctrl(0x1234, 0); }},
      {"c_interface:254:ERROR:oops, can't find graph id 1234\n",
       [] { return corvane_nn_set_option(0x1234, "cwu_threads", "1"); }},
      {"c_interface:237:ERROR:oops, can't find graph id 1234\n", [] { return corvane_nn_prepare(0x1234); }},
      {"c_interface:384:ERROR:can't find graph id 1234\n", [] { return corvane_nn_load_apirec(0x1234, 0, 0); }},
      {"", [] { return corvane_nn_teardown(0x1234); }},
  };
  for (Case const& c : cases) {
    // A fresh capture per case lets the whole text be compared, so an extra line fails too, and
    // the empty message for teardown means it must log nothing. Ids are printed in hex without a
    // prefix: 0x1234 appears as 1234.
    LogCapture log;
    EXPECT_EQ(c.call(), -1) << c.message;
    EXPECT_EQ(log.text(), c.message);
  }
}

TEST_F(CallInterface, GraphEntries) {
  const uint32_t id = load(multi_blob(1, 1));
  EXPECT_EQ(corvane_nn_prepare(id), 0);
  EXPECT_EQ(corvane_nn_set_option(id, "cwu_threads", "1"), 0);
  EXPECT_EQ(corvane_nn_set_option(id, "no_such_option", "1"), -1);
  // This option succeeds although no graph has the id, whereas "cwu_threads" with an unknown id
  // gives -1: it does not depend on finding a graph.
  EXPECT_EQ(corvane_nn_set_option(0x4321, "debug_level", "3"), 0);
  EXPECT_EQ(corvane_nn_set_ztu_implicit_pwr_ctrl(id, 0), 0);
  EXPECT_FALSE(graph_registry::lookup_graph(id)->ztu_implicit_pwr_ctrl());
  // Any nonzero argument counts as on; 5 must read back as plain true.
  EXPECT_EQ(corvane_nn_set_ztu_implicit_pwr_ctrl(id, 5), 0);
  EXPECT_TRUE(graph_registry::lookup_graph(id)->ztu_implicit_pwr_ctrl());
  // Matrix-unit power for the graph's own client (the graph's address).
  EXPECT_EQ(corvane_nn_ztu_power(id, 1), 0);
  std::vector<KsvRecordedRequest> z = ksv_test_requests(graph_registry::lookup_graph(id), 14);
  ASSERT_FALSE(z.empty());
  EXPECT_EQ(z.back().bytes[8], 1);
  EXPECT_EQ(z.back().bytes[9], 1);
  EXPECT_EQ(corvane_nn_ztu_power(id, 0), 0);
  uint32_t v = 0;
  EXPECT_EQ(corvane_nn_version(&v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(corvane_nn_version(nullptr), -1);
  EXPECT_EQ(corvane_nn_apirec_unavailable(), -1);
  uint32_t made = 0;
  EXPECT_EQ(corvane_nn_init(&made), 0);
  EXPECT_NE(made, 0u);
  EXPECT_NE(graph_registry::lookup(made), nullptr);
  uint32_t rec = 0;
  // The call fails yet still hands out a nonzero id, which the caller has to release; the lookup
  // after the teardown checks that the entry is gone.
  EXPECT_EQ(corvane_nn_init_with_apirec(&rec, 0, 0, nullptr, 0), -1);
  EXPECT_NE(rec, 0u);
  EXPECT_EQ(corvane_nn_teardown_and_close(rec, -1), 0);
  EXPECT_EQ(graph_registry::lookup(rec), nullptr);
  // A failed creation leaves its id reserved: removing it succeeds.
  const uint32_t next = graph_registry::instance().next_id_for_test();
  uint32_t none = 77;
  std::vector<uint32_t> bad = multi_blob(1, 1);
  bad[0] ^= 1;
  EXPECT_EQ(corvane_nn_deserialize(&none, bad.data(), uint32_t(bad.size() * 4)), -1);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(corvane_nn_teardown(next), 0);
}

TEST_F(CallInterface, PowerVoteRequests) {
  int client = 0;
  struct Case {
    uint32_t l1, l2, l3;
    int session;
  };
  const Case cases[] = {{9, 9, 9, 0}, {0, 5, 5, 0}, {0, 5, 5, 1}, {2, 10, 3, 0}, {6, 4, 8, 1}, {5, 5, 5, 0}};
  for (Case const& c : cases) {
    // All cases share one client, so without the reset the requests of earlier cases would pile up
    // and the count of one would fail.
    ksv_test_reset();
    EXPECT_EQ(corvane_nn_power_vote(&client, c.l1, c.l2, c.l3, c.session), 0);
    std::vector<KsvRecordedRequest> r = ksv_test_requests(&client, 12);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, expected_k7(c.l1, c.l2, c.l3, c.session != 0)) << c.l1 << c.l2 << c.l3 << c.session;
  }
  // Levels 9, 9, 9, written out.
  ksv_test_reset();
  corvane_nn_power_vote(&client, 9, 9, 9, 0);
  // These bytes are checked as literals, independently of expected_k7, so an error shared by that
  // helper and the code would still be caught.
  std::array<uint8_t, 120> b = ksv_test_requests(&client, 12)[0].bytes;
  for (int off : {20, 21, 22, 40, 41, 42}) EXPECT_EQ(b[off], 7) << off;
  EXPECT_EQ(b[10], 16);
  EXPECT_EQ(b[12], 100);
  EXPECT_EQ(b[13], 0);
  // The access library's result comes back.
  ksv_test_fail_power_set_next(1, 123);
  EXPECT_EQ(corvane_nn_power_vote(&client, 5, 5, 5, 0), 123);
}

TEST_F(CallInterface, ZtuClockVote) {
  int client = 0;
  EXPECT_EQ(corvane_nn_ztu_clock_vote(&client, 0, 384, 384, 384, 0), 0);
  EXPECT_EQ(ksv_test_requests(&client, 14).back().bytes, expected_ztu_clock(384));
  ksv_test_fail_power_set_next(1, 0x1234);
  // Unlike the power vote, which passes 123 through, this call replaces the library's 0x1234 with
  // its own 10, the same result as for a null client.
  EXPECT_EQ(corvane_nn_ztu_clock_vote(&client, 0, 384, 384, 384, 0), 10);
  EXPECT_EQ(corvane_nn_ztu_clock_vote(nullptr, 0, 1, 1, 1, 0), 10);
}

TEST_F(CallInterface, RemoveDefaultVote) {
  EXPECT_EQ(corvane_nn_remove_default_vote(), 0);
  ksv_test_set_destroy_client_present(0);
  // The cast turns the code into the negative int that the function returns; comparing with the
  // unsigned constant would mix signedness.
  EXPECT_EQ(corvane_nn_remove_default_vote(), int(0x8000046Cu));
  // The entry is made present again so that the next call gets past this error and meets the armed
  // power failure, which is logged but still returns 0.
  ksv_test_set_destroy_client_present(1);
  ksv_test_fail_power_set_next(1, 4);
  LogCapture log;
  EXPECT_EQ(corvane_nn_remove_default_vote(), 0);
  EXPECT_NE(log.text().find("c_interface:1034:ERROR:Release power failure after domains_open, 4\n"), std::string::npos);
  std::vector<KsvRecordedRequest> all = ksv_test_all_requests();
  // Nothing is reset between the three calls, so this counts their requests together; all carry
  // levels of zero.
  ASSERT_EQ(all.size(), 3u);
  for (KsvRecordedRequest const& r : all) EXPECT_EQ(r.bytes, expected_k7(0, 0, 0, false));
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
