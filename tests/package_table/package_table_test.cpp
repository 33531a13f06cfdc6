// The tables op packages receive: the graph entries of pv3_load_functions
// (directly and from a loaded package), the op-package entries of
// pv3_load_op_package_functions, and the log controls.
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <string>

#include "op/op_package.h"
#include "op/op_registry.h"
#include "op/package_function_table.h"
#include "op/package_params.h"

extern "C" {
// With C linkage these declarations are matched to their definitions by name alone, so a changed
// signature would not be caught by the linker.
void SetLogPriorityLevel(int level);
int GetLogPriorityLevel(void);
void* GetLogCallbackFunc(void);
}

namespace {

TEST(LogControls, LevelIsAlwaysTwoAndThereIsNoCallback) {
  EXPECT_EQ(GetLogPriorityLevel(), 2);
  // The values 0 and 7 lie on either side of 2, so neither a lower nor a higher level may stick.
  SetLogPriorityLevel(0);
  EXPECT_EQ(GetLogPriorityLevel(), 2);
  SetLogPriorityLevel(7);
  EXPECT_EQ(GetLogPriorityLevel(), 2);
  EXPECT_EQ(GetLogCallbackFunc(), nullptr);
}

TEST(OpPackageTable, SlotsHoldThePackageMachineryInOrder) {
  // Starting from null makes a slot that the loader leaves unfilled fail its comparison.
  pv3_fn s[pv3::kOpPackageSlots] = {};
  pv3_load_op_package_functions(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]);
  EXPECT_EQ(s[0], reinterpret_cast<pv3_fn>(&kora::combine_pkg_op_name));
  EXPECT_EQ(s[1], reinterpret_cast<pv3_fn>(&kora::default_package_name));
  EXPECT_EQ(s[2], reinterpret_cast<pv3_fn>(&kora::reset_package_registrations));
  EXPECT_EQ(s[3], reinterpret_cast<pv3_fn>(&kora::register_package_name));
  EXPECT_EQ(s[4], reinterpret_cast<pv3_fn>(&kora::register_package_ops));
  EXPECT_EQ(s[5], reinterpret_cast<pv3_fn>(&kora::discard_package_tmp_entries));
  EXPECT_EQ(s[6], reinterpret_cast<pv3_fn>(&kora::clear_package_tmp_maps));
  // The slots share one erased function type. A slot must be cast back to its real signature
  // before the call, since calling through another type is undefined.
  auto name = reinterpret_cast<std::string (*)()>(s[1]);
  EXPECT_EQ(name(), "z");
}

}  // namespace

#ifdef KDU_FULL_GRAPH_OBJECT

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "blob_composer.h"
#include "graph/graph_registry.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"

extern "C" {
// A separately loaded package writes this struct through a pointer, so the field order and types
// must stay the same as those the package was built with.
struct table_user_report {
  int created, set_option, loaded, status, executed, serialized, serialized_opdefs;
  unsigned run_events, yields;
  int profiles;
  unsigned run_events_after;
  unsigned char info[32];
  int zero1, zero13;
};
}

namespace {

// Loads the fifteen graph entries on construction, so a test can call them by slot number as a
// package would.
struct Table {
  pv3_fn s[pv3::kSlots] = {};
  Table() {
    pv3_load_functions(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10], &s[11],
                       &s[12], &s[13], &s[14]);
  }
  template <typename F>
  F at(unsigned i) const {
    // Neither the index nor the type is checked: i must be below pv3::kSlots and F must be the
    // slot's real signature.
    return reinterpret_cast<F>(s[i]);
  }
};

// Composes a small loadable blob whose listed op is a single "@SyncOp". The result is counted in
// words, so callers multiply its size by 4 to get the byte length.
std::vector<uint32_t> empty_blob() {
  blobc::BlobComposer c;
  c.set_tcm_bytes(4096);
  blobc::GraphBlobSpec blob_desc;
  blob_desc.listed = {blobc::OpEntry{blobc::OpSpec{"@SyncOp", 1}, nullptr}};
  return c.compose(blob_desc);
}

// Resets process-wide state before and after each test, so that what one test leaves behind, even
// after a failed assertion, does not reach the next.
class PackageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    compute_resource_test_reset();
    dma_engine_test_reset();
    Graph::reset_process_state_for_test();
  }
  void TearDown() override {
    compute_resource_test_reset();
    Graph::reset_process_state_for_test();
  }
};

TEST_F(PackageTable, SlotsAreTheSameEveryTimeAndInOrder) {
  Table a, b;
  for (unsigned i = 0; i < pv3::kSlots; ++i) {
    EXPECT_NE(a.s[i], nullptr) << i;
    EXPECT_EQ(a.s[i], b.s[i]) << i;
  }
  EXPECT_EQ(a.s[0], reinterpret_cast<pv3_fn>(&pv3_create_graph));
  EXPECT_EQ(a.s[2], reinterpret_cast<pv3_fn>(&pv3_deserialize_graph));
  EXPECT_EQ(a.s[6], reinterpret_cast<pv3_fn>(&pv3_set_option));
  EXPECT_EQ(a.s[14], reinterpret_cast<pv3_fn>(&pv3_get_global_info));
  // Both slots return zero, but they are separate functions and must not be folded into one.
  EXPECT_NE(a.s[1], a.s[13]);
  EXPECT_EQ(a.at<pv3::return_zero_fn>(1)(), 0);
  EXPECT_EQ(a.at<pv3::return_zero_fn>(13)(), 0);
  unsigned char info[32];
  // The 0xAB fill proves that the entry writes all 32 bytes: an untouched byte would not read as
  // 0.
  std::memset(info, 0xAB, sizeof info);
  a.at<pv3::global_info_fn>(14)(info);
  for (unsigned char b8 : info) EXPECT_EQ(b8, 0);
}

TEST_F(PackageTable, NullHandlesAndEmptyBuffers) {
  Table t;
  EXPECT_EQ(t.at<pv3::serialize_fn>(4)(nullptr, nullptr, 0), 0);
  EXPECT_EQ(t.at<pv3::serialize_fn>(5)(nullptr, nullptr, 0), 0);
  // The same option name is accepted for a real graph in a later test, so the -1 here comes from
  // the null handle.
  EXPECT_EQ(t.at<pv3::set_option_fn>(6)(nullptr, "run_trace_size", "4"), -1);
  t.at<pv3::teardown_fn>(7)(nullptr);
  // The state is compared before and after instead of requiring an empty registry, so graphs
  // registered elsewhere do not disturb the check.
  const bool was_empty = graph_registry::empty();
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.at<pv3::deserialize_fn>(3)(nullptr, 16), nullptr);
  uint32_t word = 0;
  // A valid pointer with length 0 takes the other half of the check; the call above had a length
  // but no buffer.
  EXPECT_EQ(t.at<pv3::deserialize_fn>(3)(&word, 0), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("graph:7971:ERROR:cannot deserialize nullptr or zero length opdefs buffer\n"), std::string::npos);
  EXPECT_EQ(graph_registry::empty(), was_empty);
}

TEST_F(PackageTable, GraphsThroughTheEntries) {
  Table t;
  CorvaneNNGraph* made = t.at<pv3::create_graph_fn>(0)();
  ASSERT_NE(made, nullptr);
  const uint32_t made_id = uint32_t(made->get_id());
  EXPECT_EQ(graph_registry::lookup(made_id), made);
  EXPECT_EQ(t.at<pv3::set_option_fn>(6)(made, "run_trace_size", "16"), 0);
  EXPECT_EQ(t.at<pv3::set_option_fn>(6)(made, "no_such_option", "1"), -1);
  EXPECT_EQ(t.at<pv3::set_option_fn>(6)(made, nullptr, "1"), -1);

  const std::vector<uint32_t> blob = empty_blob();
  CorvaneNNGraph* g = t.at<pv3::deserialize_fn>(2)(blob.data(), unsigned(blob.size() * 4));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->execute(), 0);
  ASSERT_EQ(g->execute(), 0);
  unsigned events = 0, yields = 0;
  EXPECT_EQ(t.at<pv3::profile_counts_fn>(12)(g, &events, &yields), 0);
  // One run event is recorded per execute, so the two runs above give 2.
  EXPECT_EQ(events, 2u);
  std::vector<unsigned char> ev(64 * 4), yr(40 * 4);
  // Room for four records of each kind, 64 bytes per event and 40 per yield. Reading the profiles
  // also consumes them, which is why both counts are 0 afterwards.
  t.at<pv3::get_profiles_fn>(11)(g, ev.data(), 4, yr.data(), 4);
  EXPECT_EQ(t.at<pv3::profile_counts_fn>(12)(g, &events, &yields), 0);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(yields, 0u);
  EXPECT_EQ(t.at<pv3::set_active_event_fn>(8)(g, 0), 0);
  (void)t.at<pv3::last_cycles_fn>(9)(g);
  unsigned o[6] = {};
  EXPECT_EQ(t.at<pv3::run_trace_entry_fn>(10)(g, -1, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), 0);

  // The id is taken before the teardown because the handle must not be used after it; the registry
  // is then asked by id.
  const uint32_t g_id = uint32_t(g->get_id());
  t.at<pv3::teardown_fn>(7)(g);
  t.at<pv3::teardown_fn>(7)(made);
  EXPECT_EQ(graph_registry::lookup(g_id), nullptr);
  EXPECT_EQ(graph_registry::lookup(made_id), nullptr);

  // A refused blob gives no handle.
  std::vector<uint32_t> bad = blob;
  // Four words, 16 bytes, cut the blob short while the length passed still matches the buffer.
  bad.resize(4);
  EXPECT_EQ(t.at<pv3::deserialize_fn>(2)(bad.data(), unsigned(bad.size() * 4)), nullptr);
}

TEST_F(PackageTable, APackageDrivesGraphsThroughItsTable) {
  // RTLD_NOW makes an unresolved symbol fail here and not in a later call. RTLD_LOCAL keeps the
  // package's symbols from serving libraries loaded afterwards.
  void* h = dlopen(KDU_TABLE_USER_PACKAGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using exercise_fn = int (*)(void const*, unsigned, table_user_report*);
  auto exercise = reinterpret_cast<exercise_fn>(dlsym(h, "table_user_exercise"));
  ASSERT_NE(exercise, nullptr);
  const std::vector<uint32_t> blob = empty_blob();
  table_user_report r;
  // A field the package forgets to set keeps the pattern 0x5A in each byte, which equals none of
  // the values expected below.
  std::memset(&r, 0x5A, sizeof r);
  const bool was_empty = graph_registry::empty();
  ASSERT_EQ(exercise(blob.data(), unsigned(blob.size() * 4), &r), 0);
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.set_option, 0);
  EXPECT_EQ(r.loaded, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.executed, 0);
  EXPECT_EQ(r.run_events, 1u);
  // The package sees the same draining as the direct test: one event after its run, none once the
  // profiles are read.
  EXPECT_EQ(r.run_events_after, 0u);
  for (unsigned char b : r.info) EXPECT_EQ(b, 0);
  EXPECT_EQ(r.zero1, 0);
  EXPECT_EQ(r.zero13, 0);
  // Serialising a graph loaded from a prepared blob is refused (-95); until
  // the call interface's serialisers are built the entries answer -1.
  EXPECT_TRUE(r.serialized == -95 || r.serialized == -1) << r.serialized;
  // The package has to tear down the graphs it made before it returns; one left behind would show
  // here.
  EXPECT_EQ(graph_registry::empty(), was_empty);
  // The package is unloaded last. The report stays valid because it lives in this function and not
  // in the package.
  dlclose(h);
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
