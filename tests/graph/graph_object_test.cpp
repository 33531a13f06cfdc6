// The graph object: construction, options, states, I/O tensors, apertures,
// yield failures and the one-step continue.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "graph/graph_registry.h"
#include "op/op_package.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "rewrite/optimize.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;
using blobc::OpEntry;
using blobc::OpSpec;

// Adds nothing to the shared fixture; the separate name only groups these tests under their own
// suite.
class GraphObjectTest : public GraphTest {};

// The empty name is a placeholder, since test_op overwrites it with "test::op". With the defaults
// the op waits on counter 0, signals nothing (-1) and goes on the main list.
OpEntry op_of(Kind kind, uint64_t id, int wait = 0, int signal = -1, bool vector = false, int32_t status = 0,
              uint32_t param = 0) {
  TestOpArgs a;
  a.kind = kind;
  a.status = status;
  a.param = param;
  return test_op(OpSpec{"", id, wait, signal, -1, vector}, a);
}

TEST_F(GraphObjectTest, ConstructedFromOptions) {
  // A null option array with count 0 leaves the defaults in place, and those are what the checks
  // below pin down.
  Graph g(77, nullptr, 0);
  EXPECT_EQ(g.get_id(), 77u);
  EXPECT_EQ(g.state(), Graph::kConstructing);
  EXPECT_EQ(g.get_status(), 0);
  EXPECT_EQ(g.run_trace().size(), 128u);
  EXPECT_EQ(g.dlbc_handle(), -1);
  EXPECT_EQ(g.next_op_id(), 0x1010u);
  EXPECT_TRUE(g.ztu_implicit_pwr_ctrl());
  EXPECT_EQ(g.yield_queue().size(), 32u);
  EXPECT_EQ(g.yield_queue().first, -1);
  EXPECT_NE(g.barrier(), nullptr);
  // new_id puts the op counter in the upper 32 bits and its argument in the lower 32, then
  // advances the counter. Here 0x1010 and 5 give 0x101000000005, and the next id starts from
  // 0x1011.
  EXPECT_EQ(g.new_id(5), (uint64_t(0x1010) << 32) | 5);
  EXPECT_EQ(g.next_op_id(), 0x1011u);
  // The interface's building operations do nothing.
  EXPECT_EQ(g.append_node("x", 1, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(g.prepare(), 0);
  CortimateOutput co;
  EXPECT_EQ(g.cortimate(co), 0);
}

TEST_F(GraphObjectTest, OptionsAndTheirFinalisation) {
  // The requested trace size of 100 is below the minimum, so 128 stands. The unknown key is passed
  // over without stopping the pair after it, which is why vtcm_mb still becomes 2.
  optionpair pairs[] = {{"run_trace_size", 0, "100", 0}, {"no_such_key", 0, "1", 0}, {"vtcm_mb", 0, "2", 0}};
  Graph g(1, pairs, 3);
  EXPECT_EQ(g.run_trace().size(), 128u);
  EXPECT_EQ(g.options().vtcm_mb, 2);
  optionpair more[] = {{"run_trace_size", 0, "1000", 0}};
  g.set_init_options(more, 1);
  EXPECT_EQ(g.run_trace().size(), 1000u);
  // The trace buffer grows but does not shrink: 128 became 1000 above, and asking for 500 now
  // leaves 1000 records.
  optionpair less[] = {{"run_trace_size", 0, "500", 0}};
  g.set_init_options(less, 1);
  EXPECT_EQ(g.run_trace().size(), 1000u);
}

TEST_F(GraphObjectTest, StatusOfEveryState) {
  Graph g(1, nullptr, 0);
  // Indexed by state number, 0 to 11, so adding or reordering states means editing this table.
  // Several states share 255, so a status alone does not identify the state.
  const int expected[] = {255, 0, 0, 0, 255, 255, 97, 96, 24, 95, 255, 255};
  for (uint32_t s = 0; s < std::size(expected); ++s) {
    g.set_state(s);
    EXPECT_EQ(g.get_status(), expected[s]) << s;
  }
  // A state past the end of the table must fall back to 255 as well.
  g.set_state(0xFFFFFFFFu);
  EXPECT_EQ(g.get_status(), 255);
  // Puts back a real state, so that the destructor does not run with the out-of-range value.
  g.set_state(Graph::kConstructing);
}

TEST_F(GraphObjectTest, ApertureDriverVersion) {
  optionpair on[] = {{"enable_dlbc", 0, "1", 0}};
  // The driver is opened from version 1.0.23 on. With 1.0.22 the option is on, yet no handle is
  // taken and the field keeps its unopened value of -1.
  aperture_test_set_version(1, 0, 22);
  {
    Graph g(1, on, 1);
    EXPECT_EQ(g.dlbc_handle(), -1);
    EXPECT_EQ(aperture_test_open_handles(), 0);
  }
  aperture_test_set_version(1, 0, 23);
  {
    // The inner scope matters: the graph's destructor runs at the closing brace, and only then can
    // the open handle count be seen to drop from 1 to 0.
    Graph g(1, on, 1);
    EXPECT_GT(g.dlbc_handle(), 0);
    EXPECT_EQ(aperture_test_open_handles(), 1);
  }
  EXPECT_EQ(aperture_test_open_handles(), 0);
  // A result of 0 from the driver is stored as it is, which keeps it distinct from the -1 of a
  // driver that was not opened.
  aperture_test_set_next_open_result(0);
  {
    Graph g(1, on, 1);
    EXPECT_EQ(g.dlbc_handle(), 0);
  }
}

TEST_F(GraphObjectTest, InitOnceRegistersTheDefaultPackageForUnpreparedGraphsOnly) {
  // Earlier tests may already have used up the once-only step, so both the process state and the
  // package table are emptied before the first call.
  Graph::reset_process_state_for_test();
  kora::clear_registered_packages();
  // The prepared call must leave the once flag unset; otherwise the unprepared call that follows
  // would find the step done and register nothing.
  Graph::init_once(true);
  EXPECT_EQ(kora::registered_packages().count("z"), 0u);
  EXPECT_FALSE(kora::default_package_once_flag());
  Graph::init_once(false);
  EXPECT_EQ(kora::registered_packages().count("z"), 1u);
  EXPECT_TRUE(kora::default_package_once_flag());
  // Once per process: a second unprepared graph registers nothing again.
  kora::clear_registered_packages();
  // The table was emptied just before, so a second registration would show up here as a count of
  // 1.
  Graph::init_once(false);
  EXPECT_EQ(kora::registered_packages().count("z"), 0u);
  Graph::reset_process_state_for_test();
}

TEST_F(GraphObjectTest, InputAndOutputTensors) {
  BlobComposer c;
  // The block must hold the whole tensor: 224 * 224 * 3 elements of 4 bytes are 602112 bytes.
  Tensor* i0 = c.flat_tensor<Tdefs::Int32>({1, 224, 224, 3}, c.main_block(224 * 224 * 3 * 4));
  Tensor* o0 = c.flat_tensor<Tdefs::Int32>({1, 1, 1, 4}, c.main_block(16));
  Tensor* o1 = c.flat_tensor<Tdefs::PlainFloat>({1, 1, 2, 4}, c.main_block(32));
  GraphBlobSpec blob_desc;
  blob_desc.inputs = {i0};
  blob_desc.outputs = {o0, o1};
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->get_num_inputs(), 1);
  EXPECT_EQ(g->get_num_outputs(), 2);
  // Valid indices run from 0 to the count less one, and others give null. Index 1 is therefore
  // rejected for the single input but accepted for the two outputs.
  EXPECT_EQ(g->get_input_output_tensor(-1, true), nullptr);
  EXPECT_EQ(g->get_input_output_tensor(1, true), nullptr);
  EXPECT_NE(g->get_input_output_tensor(1, false), nullptr);
  // The error lines go to standard output, so it is captured around both calls. A rejected index
  // returns 255, and the null pointer is passed with bad indices only.
  testing::internal::CaptureStdout();
  EXPECT_EQ(g->set_output_ptr_despite_danger(5, nullptr), 255);
  EXPECT_EQ(g->set_input_ptr_despite_danger(-1, nullptr), 255);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("graph:8062:ERROR:bad input to set_output_ptr_despite_danger"), std::string::npos);
  EXPECT_NE(out.find("graph:8046:ERROR:bad input to set_input_ptr_despite_danger"), std::string::npos);
  int32_t buf[4];
  // The call redirects the output tensor's storage to the caller's buffer. The graph is not run
  // here, so only the address is compared and the contents of buf do not matter.
  EXPECT_EQ(g->set_output_ptr_despite_danger(0, buf), 0);
  EXPECT_EQ(g->get_input_output_tensor(0, false)->raw_data(), buf);

  std::vector<OutputDef> defs;
  g->get_defs_for_inputs(defs);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].rank, 4u);
  EXPECT_EQ(defs[0].dtype, DType::Int32);
  EXPECT_EQ(defs[0].dims[1], 224u);
  EXPECT_EQ(defs[0].dims[3], 3u);
  // Emptied first so that the size check below counts output definitions alone.
  defs.clear();
  g->get_defs_for_outputs(defs);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1].dtype, DType::Float32);
  EXPECT_EQ(defs[1].dims[2], 2u);
  // A graph without tensors must leave the caller's vector empty.
  BlobComposer c2;
  auto empty = load(c2.compose(GraphBlobSpec{}));
  std::vector<OutputDef> none;
  empty->get_defs_for_inputs(none);
  EXPECT_TRUE(none.empty());
}

// A graph with an aperture pool; the planner places aperture 0 over it.
std::vector<uint32_t> aperture_blob(BlobComposer& c, std::vector<OpEntry> ops) {
  // The pool is 1 << 20 = 1048576 bytes, the size the aperture test later expects to find in the
  // driver's record.
  c.planner().add_pool(256, 1u << 20, 2);
  GraphBlobSpec blob_desc;
  blob_desc.listed = std::move(ops);
  return c.compose(blob_desc);
}

TEST_F(GraphObjectTest, AperturesAreMadeAtLoadKeptAcrossRunsAndReleasedFirstAtDestruction) {
  optionpair on[] = {{"enable_dlbc", 0, "1", 0}};
  BlobComposer c;
  auto g = load(aperture_blob(c, {op_of(kStep, 0x11)}), {on[0]});
  ASSERT_EQ(g->state(), Graph::kPrepared);
  // Checked before any execution, which shows that loading alone made the aperture.
  ASSERT_EQ(aperture_test_created().size(), 1u);
  EXPECT_EQ(aperture_test_created()[0].format, 0);
  EXPECT_EQ(aperture_test_created()[0].size, 1u << 20);
  EXPECT_EQ(aperture_test_created()[0].buffer, g->aperture(0).buffer);
  EXPECT_EQ(g->aperture(0).created, 1);
  // Bit 0 of the mask stands for aperture 0, so one usable aperture gives 1.
  EXPECT_EQ(g->run_memory_context().aperture_mask, 1u);
  EXPECT_EQ(g->execute(), 0);
  EXPECT_EQ(g->execute(), 0);
  // Still one creation after two runs: a run without a yield reuses the aperture made at load.
  EXPECT_EQ(aperture_test_created().size(), 1u);
  EXPECT_EQ(g->run_memory_context().aperture_mask, 1u);
  EXPECT_NE(g->run_memory_context().ddr_base, 0u);
  EXPECT_NE(g->run_memory_context().tcm_base, 0u);
  // The id has to be copied out now, because g.reset() destroys the graph that holds it.
  const uint32_t id = g->aperture(0).id;
  g.reset();
  EXPECT_EQ(aperture_test_released(), (std::vector<uint32_t>{id}));
  EXPECT_EQ(aperture_test_live_apertures(), 0);
  EXPECT_EQ(aperture_test_open_handles(), 0);
}

TEST_F(GraphObjectTest, AperturesAreMadeAgainAfterAYield) {
  optionpair on[] = {{"enable_dlbc", 0, "1", 0}};
  BlobComposer c;
  // The first op raises a release request, so the graph yields before the second op runs.
  auto g = load(aperture_blob(c, {op_of(kRaiseRelease, 0x11), op_of(kStep, 0x12)}), {on[0]});
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->execute(), 0);
  // One creation belongs to the load and one to the return from the yield; the single release is
  // the one made for yielding. The graph is still alive, so its second aperture is not yet
  // released.
  EXPECT_EQ(aperture_test_created().size(), 2u);
  EXPECT_EQ(aperture_test_released().size(), 1u);
  EXPECT_EQ(g->aperture(0).created, 1);
  EXPECT_EQ(g->run_memory_context().aperture_mask, 1u);
}

TEST_F(GraphObjectTest, FailedAperturesAreLeftOut) {
  optionpair on[] = {{"enable_dlbc", 0, "1", 0}};
  // Scripted before the load, because that is where the first creation takes place. Only that
  // attempt fails; the one made by execute below succeeds.
  aperture_test_script_result(APERTURE_METHOD_CREATE, -5);
  BlobComposer c;
  testing::internal::CaptureStdout();
  auto g = load(aperture_blob(c, {op_of(kStep, 0x11)}), {on[0]});
  const std::string out = testing::internal::GetCapturedStdout();
  // An aperture that cannot be made is not fatal: the graph still becomes ready to run.
  EXPECT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->aperture(0).created, 0);
  // Searching for both lines as one string also checks their order and that nothing is printed
  // between them.
  EXPECT_NE(out.find("graph:4920:ERROR:Error with creating aperture\ngraph:7564:ERROR:Error with creating aperture"),
            std::string::npos)
      << out;
  // The execution tries again.
  EXPECT_EQ(g->execute(), 0);
  EXPECT_EQ(g->aperture(0).created, 1);
}

TEST_F(GraphObjectTest, YieldThatCannotGetTheVtcmBackEndsWith24AndFreesTheMutex) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.listed = {op_of(kRaiseRelease, 0x11), op_of(kStep, 0x12)};
  auto g = load(c.compose(blob_desc));
  // The first cached acquisition is the run's; the second, after the yield, fails.
  compute_resource_api_t* api = compute_resource_test_api();
  // The replacement must convert to a plain function pointer, so the lambda cannot capture and its
  // counter and saved function have to be static. The counter is zeroed by hand because a static
  // keeps its value if the test is repeated in one process.
  static int calls;
  calls = 0;
  static int (*real)(unsigned int, unsigned int);
  real = api->acquire_cached;
  api->acquire_cached = [](unsigned int ctx, unsigned int t) -> int {
    // Only the second call fails; the others go through to the saved function.
    if (++calls == 2) return int(0x80000402u);
    return real(ctx, t);
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(g->execute(), 24);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("graph:5039:ERROR:VTCM cached re-acquire failed. Error = 0x80000402"), std::string::npos) << out;
  EXPECT_NE(out.find("graph:5117:ERROR:Graph did not yield"), std::string::npos);
  // A failed return from a yield must leave the mutex word at 0, or a later execution could not
  // take it.
  EXPECT_EQ(__atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(compute_resource_test_ztu_owner(), 0u);
  // The one entry is the op that raised the request; op 0x12 was not reached.
  EXPECT_EQ(exec_log().take().size(), 1u);
  compute_resource_test_reset();
}

TEST_F(GraphObjectTest, YieldThatCannotLockTheMatrixUnitEndsWith25AndFreesTheMutex) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.listed = {op_of(kRaiseRelease, 0x11), op_of(kStep, 0x12)};
  auto g = load(c.compose(blob_desc));
  compute_resource_api_t* api = compute_resource_test_api();
  static int calls;
  calls = 0;
  static int (*real)(unsigned int);
  real = api->ztu_lock;
  // The first lock is the one taken at the start of the run and must succeed, so that the failure
  // falls on the lock taken after the yield.
  api->ztu_lock = [](unsigned int ctx) -> int { return ++calls == 2 ? int(0x80000403u) : real(ctx); };
  testing::internal::CaptureStdout();
  EXPECT_EQ(g->execute(), 25);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("graph:5059:ERROR:failed to ztu acquire after yield, cannot execute"), std::string::npos);
  EXPECT_EQ(__atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE), 0u);
  // The failed run leaves one context live while the graph itself still exists.
  EXPECT_EQ(compute_resource_test_live_contexts(), 1u);
  compute_resource_test_reset();
}

TEST_F(GraphObjectTest, YieldQueueWrapsAfter32Records) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  // One yield more than the queue's 32 slots: the first 32 fill slots 0 to 31 and the last goes
  // back to slot 0.
  for (int i = 0; i < 33; ++i) blob_desc.listed.push_back(op_of(kRaiseRelease, 0x100 + i));
  auto g = load(c.compose(blob_desc));
  EXPECT_EQ(g->execute(), 0);
  // After the 33rd record the last slot is 32 % 32 = 0 and the next free one is 1.
  EXPECT_EQ(g->yield_queue().next, 1u);
  EXPECT_EQ(g->yield_queue().last, 0);
  ASSERT_EQ(g->yield_exec_records().size(), 1u);
  // The execution record stores slot numbers, not running counts. The first yield used slot 0 and
  // so did the 33rd, hence both ends are 0 although 33 yields took place.
  EXPECT_EQ(g->yield_exec_records()[0].first_slot, 0u);
  EXPECT_EQ(g->yield_exec_records()[0].last_slot, 0u);
  EXPECT_GT(g->get_yield_time() + 1, 0u);
}

TEST_F(GraphObjectTest, ContinueRunsTheMainListOnce) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.listed = {op_of(kStep, 0x11), op_of(kStep, 0x12)};
  auto g = load(c.compose(blob_desc));
  // A single call carries the list through to the end, with no call to execute. Taking the log
  // below empties it, so the later count covers the second call alone.
  EXPECT_EQ(g->do_continue(), 0);
  // Masked, because other flag bits may be set at the same time.
  EXPECT_EQ(g->exec_flags() & Graph::kFlagDone, Graph::kFlagDone);
  EXPECT_EQ(exec_log().take().size(), 2u);
  // The abort flag is raised before the call, so the list stops early and the result is 102.
  g->trigger_abort();
  EXPECT_EQ(g->do_continue(), 102);
  EXPECT_EQ(exec_log().take().size(), 0u);  // only the start entry ran before the flag was seen
}

TEST_F(GraphObjectTest, ImplicitMatrixUnitPower) {
  Graph g(1, nullptr, 0);
  // The setter returns the previous setting: true from the default, then false on the second call.
  // Toggling the power must succeed under either setting.
  EXPECT_TRUE(g.set_ztu_implicit_pwr_ctrl(false));
  EXPECT_TRUE(g.toggle_ztu_power(true));
  EXPECT_FALSE(g.set_ztu_implicit_pwr_ctrl(true));
  EXPECT_TRUE(g.toggle_ztu_power(true));
  EXPECT_TRUE(g.toggle_ztu_power(false));
}

TEST_F(GraphObjectTest, RegistryMakesAndKeepsLoadedGraphs) {
  GraphRegistry r;
  BlobComposer c;
  auto blob = c.compose(GraphBlobSpec{});
  // The blob is a vector of 32-bit words while the size argument is in bytes, hence the factor of
  // 4.
  const uint32_t id = r.create_from_blob(blob.data(), unsigned(blob.size() * 4), true, nullptr, 0);
  ASSERT_NE(id, 0u);
  Graph* g = r.lookup_graph(id);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->get_id(), id);
  EXPECT_EQ(g->state(), Graph::kPrepared);
  // The registry must place graph objects on 32-byte boundaries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % 32, 0u);
  auto bad = blobc::patched(blob, 0, 1);
  testing::internal::CaptureStdout();
  // A blob that fails to load gives id 0, which is why 0 can't be a valid graph id. The capture
  // around the call only keeps the expected error output out of the test log.
  EXPECT_EQ(r.create_from_blob(bad.data(), unsigned(bad.size() * 4), true, nullptr, 0), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.remove(id), 0);
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
