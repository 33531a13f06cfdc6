// Observability on loaded graphs: the op debug dump through the run lists,
// profiles of real runs, the call-interface getters of run traces, run
// events, yield records and performance events.
#include <gtest/gtest.h>

#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <concepts>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "c_interface_observability.h"
#include "crate.h"
#include "dma/dma_manager.h"
#include "graph/graph_registry.h"
#include "graph/perf_events.h"
#include "graph/profiling.h"
#include "nn_os_units.h"
#include "os/nn_rsrc_perf.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "platform/ksv.h"
#include "platform/tolk.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory.h"

namespace {

// A test op: fills its int32 outputs (output k, element i: param + 10 k + i)
// or raises a VTCM release request, then returns its status word.
// Body: {kind, status, param, flag word, number of outputs}, the outputs.
enum Kind : uint32_t { kFill = 0, kRaiseRelease = 1, kRaiseOnFirstRun = 2 };

// The op these tests put into their graphs. Its constructor reads the words in the order obs_op()
// writes them, so the two must change together. It owns its output tensors and has no inputs.
class ObsOp : public Op {
 public:
  ObsOp(Graph& g, kora::Deserializer& d) : Op(g, d) {
    kind_ = d.word();
    status_ = d.simple_deserialize<int32_t>();
    param_ = d.word();
    flags_ = d.word();
    const uint32_t n_out = d.word();
    if (n_out > 4) d.fail_format("too many outputs");
    for (uint32_t i = 0; i < n_out; ++i) outputs_.push_back(kora::deserialize_tensor(this, d, g));
  }
  GraphStatus execute() const override {
    // Raised from inside execute, so each request leaves one yield record behind; kRaiseOnFirstRun
    // lets a second execution yield less often than the first.
    if (kind_ == kRaiseRelease || (kind_ == kRaiseOnFirstRun && runs_ == 0))
      compute_resource_test_raise_release_request(0, 1);
    ++runs_;
    for (size_t k = 0; k < outputs_.size(); ++k) {
      Tensor* t = outputs_[k].get();
      auto* p = static_cast<int32_t*>(t->raw_data());
      // With param 100, element 1 of output 1 becomes 100 + 10 + 1 = 111. Values of neighbouring
      // outputs stay apart for up to 10 elements.
      for (unsigned i = 0; i < t->total_storage_bytes() / 4; ++i) p[i] = int32_t(param_ + 10 * k + i);
    }
    // Comes after the writes, so an op with a failing status has filled its outputs all the same.
    return status_;
  }
  GraphStatus prepare(kora::OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0u, uint32_t(outputs_.size())}; }
  uint32_t get_flag_word() const override { return flags_; }
  void serialize(kora::Serializer&) const override {}
  Tensor const* get_input_output(unsigned i, bool is_input) const override {
    return !is_input && i < outputs_.size() ? outputs_[i].get() : nullptr;
  }

 private:
  uint32_t kind_ = 0;
  int32_t status_ = 0;
  uint32_t param_ = 0;
  uint32_t flags_ = 0;
  mutable uint32_t runs_ = 0;
  std::vector<tensor_uptr> outputs_;
};

// The factory registered for "obs::op". The op is placed in the graph's crate instead of coming
// from new, which is why the pointer gets an explicit deleter.
kora::op_uptr make_obs_op(kora::Deserializer& d, Graph& g) {
  return kora::op_uptr(kora::graph_crate(g).emplace<ObsOp>(g, d), kora::DeleterWithDisable<Op>(true));
}

// The defaults describe an op that signals nothing, returns 0 and has no outputs; tests name just
// the fields that matter to them.
struct OpArgs {
  uint64_t id;
  int wait = 0;
  int signal = -1;
  bool vector = false;
  Kind kind = kFill;
  int32_t status = 0;
  uint32_t param = 0;
  uint32_t flags = 0;
  std::vector<Tensor const*> outputs = {};
};

// The arguments are copied into the lambda, but outputs holds plain pointers, so the composer that
// made the tensors must still exist when the blob is composed.
blobc::OpEntry obs_op(OpArgs a) {
  blobc::OpSpec blob_desc{"obs::op", a.id, a.wait, a.signal, -1, a.vector};
  return blobc::OpEntry{blob_desc, [a](blobc::BlobComposer& c) {
                          c.word(uint32_t(a.kind));
                          c.word(uint32_t(a.status));
                          c.word(a.param);
                          c.word(a.flags);
                          c.word(uint32_t(a.outputs.size()));
                          for (Tensor const* t : a.outputs) c.tensor(t);
                        }};
}

// Binary mode keeps the raw dumps byte for byte; a file that can't be opened reads as an empty
// string and so fails the comparison.
std::string read_file(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Graphs come in two ways: load() gives the test a graph it owns, while register_graph() puts one
// into the process-wide registry, where the corvane_nn_ functions find it by id. Both take the
// words that blob() composes, with tensors made by out_tensor() on the same composer c_.
class GraphObservability : public ::testing::Test {
 protected:
  void SetUp() override {
    compute_resource_test_reset();
    dma_engine_test_reset();
    aperture_test_reset();
    ksv_test_reset();
    rsrc_perf_test_reset();
    nn_os_units_test_reset();
    tolk_test_reset_pcycles();
    tolk_test_reset_timer();
    tolk_test_reset_pmu();
    Graph::reset_process_state_for_test();
    graph_registry::instance().reset_for_test();
    // Op registration lasts for the process, while SetUp runs for each test, hence the static
    // flag.
    static bool registered = false;
    if (!registered) {
      kora::deserialize_op_register(&typeid(ObsOp), "obs::op", &make_obs_op, false);
      registered = true;
    }
    c_ = std::make_unique<blobc::BlobComposer>();
    c_->set_tcm_bytes(4096);
  }
  void TearDown() override {
    graph_registry::instance().reset_for_test();
    compute_resource_test_reset();
    Graph::reset_process_state_for_test();
    tolk_test_reset_pcycles();
    tolk_test_reset_pmu();
    // rmdir refuses a directory with files in it, so the dumps are unlinked first. Names starting
    // with a dot are skipped, which leaves out the directory itself and its parent.
    if (!dir_.empty()) {
      DIR* d = opendir(dir_.c_str());
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
      closedir(d);
      rmdir(dir_.c_str());
    }
  }
  Tensor* out_tensor(unsigned elems) {
    return c_->flat_tensor<Tdefs::Int32>({1, 1, 1, elems}, c_->main_block(elems * 4));
  }
  std::vector<uint32_t> blob(std::vector<blobc::OpEntry> ops, std::vector<uint32_t> counters = {0}) {
    blobc::GraphBlobSpec blob_desc;
    blob_desc.counters = std::move(counters);
    blob_desc.listed = std::move(ops);
    return c_->compose(blob_desc);
  }
  std::unique_ptr<Graph> load(std::vector<uint32_t> const& words, std::vector<optionpair> const& options = {}) {
    kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(words.size() * 4), nullptr);
    return std::make_unique<Graph>(1000ul, d, true, options.data(), unsigned(options.size()));
  }
  uint32_t register_graph(std::vector<uint32_t> const& words) {
    return graph_registry::create_from_blob(words.data(), unsigned(words.size() * 4), true, nullptr, 0);
  }
  // mkdtemp overwrites the six X in place, so the template must be a writable array. dir_
  // remembers the result for files() and TearDown.
  std::string make_dir() {
    char tmpl[] = "/tmp/kdu_obs_graph_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    return dir_;
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
    return out;
  }

  std::unique_ptr<blobc::BlobComposer> c_;
  std::string dir_;
};

// ---- op debug dump ------------------------------------------------------------

TEST_F(GraphObservability, OpDebugDumpsEveryOutputOfEveryOpOnBothLists) {
  const std::string dir = make_dir();
  Tensor* a0 = out_tensor(3);
  Tensor* a1 = out_tensor(2);
  Tensor* v0 = out_tensor(4);
  // Three outputs in all, each giving a meta and a data file, so six files; the op without outputs
  // adds none. The vector op signals counter 1, on which the third op waits.
  auto words = blob({obs_op({.id = 0x500000001ull, .param = 100, .outputs = {a0, a1}}),
                     obs_op({.id = 0x600000002ull, .wait = 0, .signal = 1, .vector = true, .param = 7, .outputs = {v0}}),
                     obs_op({.id = 0x700000003ull, .wait = 1, .param = 1, .outputs = {}})},
                    {0, 1});
  const std::vector<optionpair> opts = {{"op_debug", 0, "1", 0}, {"op_debug_dumpdir", 0, dir.c_str(), 0}};
  auto g = load(words, opts);
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(g->execute(), 0);
  // File names carry the id as 16 hex digits and the output index as two digits.
  EXPECT_EQ(files(), (std::set<std::string>{"meta_0000000500000001_00.py", "data_0000000500000001_00.raw",
                                            "meta_0000000500000001_01.py", "data_0000000500000001_01.raw",
                                            "meta_0000000600000002_00.py", "data_0000000600000002_00.raw"}));
  EXPECT_EQ(read_file(dir + "/meta_0000000500000001_01.py"),
            "{\t'id':0x0000000500000001, 'out_idx':1,\n\t'dims':[1,1,1,2],\n}\n");
  // The tensors hold int32, yet the raw files hold floats, so the dump converts: 100 is read back
  // as 100.0f.
  auto floats = [&](char const* name) {
    const std::string s = read_file(dir + "/" + name);
    std::vector<float> v(s.size() / 4);
    std::memcpy(v.data(), s.data(), v.size() * 4);
    return v;
  };
  EXPECT_EQ(floats("data_0000000500000001_00.raw"), (std::vector<float>{100, 101, 102}));
  EXPECT_EQ(floats("data_0000000500000001_01.raw"), (std::vector<float>{110, 111}));
  EXPECT_EQ(floats("data_0000000600000002_00.raw"), (std::vector<float>{7, 8, 9, 10}));

  // A failing op is not dumped and its status comes back.
  dir_.clear();
  const std::string dir2 = make_dir();
  c_ = std::make_unique<blobc::BlobComposer>();
  c_->set_tcm_bytes(4096);
  Tensor* b0 = out_tensor(1);
  // The op writes b0 before it returns 2, so the missing files come from the status and not from
  // missing data.
  auto failing = blob({obs_op({.id = 0x800000004ull, .status = 2, .outputs = {b0}})});
  const std::vector<optionpair> opts2 = {{"op_debug", 0, "1", 0}, {"op_debug_dumpdir", 0, dir2.c_str(), 0}};
  auto g2 = load(failing, opts2);
  ASSERT_EQ(g2->state(), Graph::kPrepared);
  EXPECT_EQ(g2->execute(), 2);
  EXPECT_TRUE(files().empty());
  rmdir(dir.c_str());
}

TEST_F(GraphObservability, OpDebugWithoutDumpDirRunsEveryOpAndWritesNothing) {
  Tensor* a0 = out_tensor(2);
  auto words = blob({obs_op({.id = 0x900000001ull, .param = 40, .outputs = {a0}})});
  auto g = load(words, {{"op_debug", 0, "1", 0}});
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_FALSE(g->op_debug_records().empty());
  EXPECT_EQ(g->execute(), 0);
  Op const* op = nullptr;
  for (Op const* o : g->main_ops())
    if (o->id() == 0x900000001ull) op = o;
  ASSERT_NE(op, nullptr);
  Tensor const* t = op->get_input_output(0, false);
  auto const* p = static_cast<int32_t const*>(const_cast<Tensor*>(t)->raw_data());
  EXPECT_EQ(p[0], 40);
  EXPECT_EQ(p[1], 41);
}

// ---- profiles ---------------------------------------------------------------------

TEST_F(GraphObservability, ProfilesOfARealRun) {
  // Five ops run, the loader's preload among them. Ids 0x100000011 and 0x200000011 share the low
  // word 0x11, so level 1 reports three objects and level 2, which keeps the preload under id 0,
  // four.
  auto words = blob({obs_op({.id = 0x100000011ull}),
                     obs_op({.id = 0x100000012ull, .wait = 0, .signal = 1, .vector = true, .flags = 4}),
                     obs_op({.id = 0x100000013ull, .wait = 1, .flags = 16}),
                     obs_op({.id = 0x100000011ull + (1ull << 32)})},  // same low word as the first
                    {0, 1});
  auto g = load(words);
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(g->execute(), 0);

  // Level 1: one object per low id word, cycles as the trace recorded them.
  // The loader's chunk-preload op (low id word 0) runs too but is left out.
  std::map<uint32_t, uint64_t> want;
  unsigned preloads = 0;
  // Rebuilds the expected sums from the trace. Records with w3 == 0 belong to no op, and others
  // whose w3 can't be resolved are passed over.
  for (OpTraceRecord const* r = g->op_trace().begin(); r < g->op_trace().current(); ++r) {
    if (r->w3 == 0) continue;
    Op* op = g->locate_op(reinterpret_cast<void const*>(uintptr_t(r->w3)));
    if (op == nullptr) continue;
    // The 32-bit difference of end and start stays right when the counter wraps: 0x10 - 0xFFFFFFF0
    // gives 0x20. Adding up joins the ops with the same low word.
    if (uint32_t(op->id()) == 0)
      ++preloads;
    else
      want[uint32_t(op->id())] += uint32_t(r->w2 - r->w0);
  }
  ASSERT_EQ(want.size(), 3u);
  ASSERT_EQ(preloads, 1u);
  ProfileStat stat;
  stat.count = 77;
  ASSERT_EQ(g->get_profiles(&stat, 3, 1), 0);
  EXPECT_EQ(stat.count, 3u);
  EXPECT_EQ(stat.run_cycles, g->perf_delta());
  std::map<uint32_t, uint64_t> got;
  for (auto const& o : stat.objects) {
    auto const* d = dynamic_cast<ZelOpDetailedProfileObj const*>(o.get());
    ASSERT_NE(d, nullptr);
    got[uint32_t(d->op_id)] = d->cycles;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(stat.yield_count, 0u);

  // Level 2: every op that ran (the preload op too), kinds from their flag
  // words, in id order.
  ASSERT_EQ(g->get_profiles(&stat, 4, 2), 0);
  ASSERT_EQ(stat.objects.size(), 4u);
  EXPECT_EQ(stat.count, 4u);
  std::vector<std::pair<uint64_t, int>> kinds;
  for (auto const& o : stat.objects) {
    auto const& l = dynamic_cast<ZelOpLintingProfileObj const&>(*o);
    kinds.emplace_back(l.op_id, l.kind);
  }
  // Flag words 0, 4 and 16 come out as kinds 0, 1 and 4. The objects of the earlier level 1 call
  // were replaced, not added to.
  EXPECT_EQ(kinds, (std::vector<std::pair<uint64_t, int>>{{0, 0}, {0x11, 0}, {0x12, 1}, {0x13, 4}}));

  // Capacity errors: level 1 delivers nothing, level 2 keeps its objects.
  testing::internal::CaptureStdout();
  EXPECT_EQ(g->get_profiles(&stat, 2, 1), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:5215:ERROR:Incorrect number of op stats were find, more than allocated: 2\n\n");
  EXPECT_TRUE(stat.objects.empty());
  testing::internal::CaptureStdout();
  // Level 1 has just emptied the list, so the four objects found after this failing call were put
  // there by it.
  EXPECT_EQ(g->get_profiles(&stat, 2, 2), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:5468:ERROR:Incorrect number of op stats were find, more than allocated: 2\n\n");
  EXPECT_EQ(stat.objects.size(), 4u);

  // Other levels: no objects, count and run cycles kept.
  stat.count = 9;
  stat.run_cycles = 1234;
  EXPECT_EQ(g->get_profiles(&stat, 0, 3), 0);
  EXPECT_TRUE(stat.objects.empty());
  EXPECT_EQ(stat.count, 9u);
  EXPECT_EQ(stat.run_cycles, 1234u);

  testing::internal::CaptureStdout();
  EXPECT_EQ(g->get_profiles(nullptr, 3, 1), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:5162:ERROR:Profile Stats wasn't allocated correctly, aborting profiling\n");
  // The lock word shared by all graphs reads 0 again, so neither the successful nor the failing
  // calls left it held.
  EXPECT_EQ(__atomic_load_n(&Graph::exec_mutex(), __ATOMIC_ACQUIRE), 0u);
}

// Three ops yield, filling slots 0 to 2. With room for two, Graph::get_profiles gives the newest,
// slots 1 and 2, whereas corvane_nn_get_profiles copies from the oldest, slots 0 and 1.
TEST_F(GraphObservability, YieldRecordsOfTheLastExecutionOnly) {
  auto words = blob({obs_op({.id = 0x21, .kind = kRaiseRelease}), obs_op({.id = 0x22, .kind = kRaiseRelease}),
                     obs_op({.id = 0x23, .kind = kRaiseRelease})});
  auto g = load(words);
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(g->execute(), 0);
  ASSERT_EQ(g->yield_queue().next, 3u);

  ProfileStat stat;
  stat.yield_capacity = 2;
  ASSERT_EQ(g->get_profiles(&stat, 10, 0), 0);
  EXPECT_EQ(stat.yield_count, 2u);
  ASSERT_EQ(stat.yields.size(), 2u);
  EXPECT_EQ(std::memcmp(&stat.yields[0], &g->yield_queue().storage[1], sizeof(YieldProfileStat)), 0);
  EXPECT_EQ(std::memcmp(&stat.yields[1], &g->yield_queue().storage[2], sizeof(YieldProfileStat)), 0);

  // The call interface counts and copies the same records.
  const uint32_t id = register_graph(words);
  ASSERT_NE(id, 0u);
  Graph* rg = graph_registry::lookup_graph(id);
  ASSERT_EQ(rg->execute(), 0);
  unsigned runs = 0, yields = 0;
  ASSERT_EQ(corvane_nn_get_profile_counts(id, &runs, &yields), 0);
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(yields, 3u);
  // Four records of 40 bytes fit, two are asked for; the 0xCC fill shows where copying stopped, at
  // byte 80.
  unsigned char ybuf[4 * 40];
  std::memset(ybuf, 0xCC, sizeof ybuf);
  runevent rbuf[2];
  ASSERT_EQ(corvane_nn_get_profiles(id, rbuf, 2, ybuf, 2, 0), 0);
  EXPECT_EQ(std::memcmp(&rbuf[0], &rg->run_trace().storage[0], sizeof(runevent)), 0);
  // Each record is copied from its yield_start member on, for 40 bytes, rather than from the start
  // of the struct.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::memcmp(ybuf + 40 * i, &rg->yield_queue().storage[i].yield_start, 40), 0) << i;
  EXPECT_EQ(ybuf[80], 0xCC);  // only two copied
}

// The second execution's records wrap the 32-slot queue: slots 30, 31, 0, 1.
TEST_F(GraphObservability, YieldWindowAcrossTheEndOfTheQueue) {
  // In the first run all 30 ops yield and fill slots 0 to 29. In the second just the first four
  // do, so they take 30, 31, 0 and 1, and next ends at 2.
  std::vector<blobc::OpEntry> ops;
  for (uint64_t i = 0; i < 30; ++i)
    ops.push_back(obs_op({.id = 0x100 + i, .kind = i < 4 ? kRaiseRelease : kRaiseOnFirstRun}));
  auto g = load(blob(std::move(ops)));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_EQ(g->execute(), 0);
  ASSERT_EQ(g->yield_queue().next, 30u);
  ASSERT_EQ(g->execute(), 0);
  ASSERT_EQ(g->yield_queue().next, 2u);
  ASSERT_EQ(g->yield_exec_records().size(), 2u);
  // A last_slot below first_slot marks a window that wrapped, so its length must be counted modulo
  // 32: 1 - 30 + 1 + 32 = 4 records.
  EXPECT_EQ(g->yield_exec_records()[1].first_slot, 30u);
  EXPECT_EQ(g->yield_exec_records()[1].last_slot, 1u);

  ProfileStat stat;
  stat.yield_capacity = 10;
  ASSERT_EQ(g->get_profiles(&stat, 0, 0), 0);
  ASSERT_EQ(stat.yield_count, 4u);
  ASSERT_EQ(stat.yields.size(), 4u);
  const unsigned slots[4] = {30, 31, 0, 1};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::memcmp(&stat.yields[i], &g->yield_queue().storage[slots[i]], sizeof(YieldProfileStat)), 0) << i;
  // The records of one execution follow each other in time.
  for (int i = 1; i < 4; ++i) EXPECT_LT(stat.yields[i - 1].restored, stat.yields[i].yield_start);

  // One record too many for the room: the oldest, in slot 30, is dropped and the copy begins at
  // slot 31.
  stat.yield_capacity = 3;
  ASSERT_EQ(g->get_profiles(&stat, 0, 0), 0);
  ASSERT_EQ(stat.yields.size(), 3u);
  EXPECT_EQ(stat.yield_count, 3u);
  EXPECT_EQ(std::memcmp(&stat.yields[0], &g->yield_queue().storage[31], sizeof(YieldProfileStat)), 0);
}

// 130 runs in 128 slots bring next round to 130 - 128 = 2. That index is what the counts getter
// reports, so runs reads 2 and not 130 after a wrap, and the newest event sits one before it, in
// slot 1.
TEST_F(GraphObservability, RunEventRingWrapsAtItsSize) {
  auto words = blob({obs_op({.id = 0x51})});
  const uint32_t id = register_graph(words);
  ASSERT_NE(id, 0u);
  Graph* g = graph_registry::lookup_graph(id);
  ASSERT_EQ(g->run_trace().size(), 128u);
  for (int i = 0; i < 130; ++i) ASSERT_EQ(g->execute(), 0);
  unsigned runs = 0, yields = 0;
  ASSERT_EQ(corvane_nn_get_profile_counts(id, &runs, &yields), 0);
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(g->current_run_event(), 1u);
  // Slot 1 holds the newest run, slot 2 the oldest still kept.
  EXPECT_GT(g->run_trace().storage[1].execute_entry, g->run_trace().storage[2].execute_entry);

  auto big = load(words, {{"run_trace_size", 0, "200", 0}});
  ASSERT_EQ(big->run_trace().size(), 200u);
  for (int i = 0; i < 130; ++i) ASSERT_EQ(big->execute(), 0);
  EXPECT_EQ(big->run_trace().next, 130u);
}

// ---- call-interface getters ----------------------------------------------------------

TEST_F(GraphObservability, RunTraceReadsBackThroughTheGetters) {
  auto words = blob({obs_op({.id = 0x500000031ull}), obs_op({.id = 0x500000032ull, .flags = 4})});
  const uint32_t id = register_graph(words);
  ASSERT_NE(id, 0u);
  Graph* g = graph_registry::lookup_graph(id);
  ASSERT_EQ(g->execute(), 0);

  unsigned count = 0, tid = 0;
  corvane_nn_run_trace_fetch_fn fetch = nullptr;
  ASSERT_EQ(corvane_nn_get_run_trace_info(id, &count, &tid, &fetch), 0);
  EXPECT_EQ(count, unsigned(g->op_trace().records()));
  EXPECT_GE(count, 4u);  // two time checks and two ops at least
  EXPECT_EQ(tid, g->get_exec_tid());
  EXPECT_EQ(fetch, &corvane_nn_get_run_trace);

  std::vector<corvane_nn_run_trace_record> recs(count + 2);
  ASSERT_EQ(fetch(id, recs.data(), count + 2), 0);
  std::set<uint64_t> ids;
  for (unsigned i = 0; i < count; ++i) {
    OpTraceRecord const& r = g->op_trace().begin()[i];
    corvane_nn_run_trace_record const& x = recs[i];
    EXPECT_EQ(x.start, r.w0);
    EXPECT_EQ(x.end, r.w2);
    EXPECT_EQ(x.thread, r.w1);
    const uint64_t xid = uint64_t(x.id_hi) << 32 | x.id_lo;
    // Three kinds of record: w3 == 0 is a time check and reads as id 1 without a function, a
    // resolvable w3 gives the op's 64-bit id in two halves and its execute address cut to 32 bits,
    // and an unresolvable one gives zeros.
    if (r.w3 == 0) {
      EXPECT_EQ(x.execute_fn, 0u);
      EXPECT_EQ(xid, 1u);
    } else if (Op* op = g->locate_op(reinterpret_cast<void const*>(uintptr_t(r.w3)))) {
      EXPECT_EQ(xid, op->id());
      EXPECT_EQ(x.execute_fn, uint32_t(reinterpret_cast<uintptr_t>(kora::Executable::execute_address(op))));
      ids.insert(xid);
    } else {
      EXPECT_EQ(x.execute_fn | x.id_lo | x.id_hi, 0u);
    }

    // The single-entry getter must agree with the bulk fetch. Mind its order: the high half of the
    // id comes before the low half.
    unsigned o[6] = {};
    ASSERT_EQ(corvane_nn_get_run_trace_entry(id, int(i), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), 0);
    EXPECT_EQ(o[0], x.start);
    EXPECT_EQ(o[1], x.end);
    EXPECT_EQ(o[2], x.thread);
    EXPECT_EQ(o[3], x.execute_fn);
    EXPECT_EQ(o[4], x.id_hi);
    EXPECT_EQ(o[5], x.id_lo);
  }
  EXPECT_EQ(ids.count(0x500000031ull), 1u);
  EXPECT_EQ(ids.count(0x500000032ull), 1u);
  EXPECT_EQ(g->op_trace().begin()[0].w3, 0u);  // the run starts with a time check

  // Index -1 asks for the summary in place of a record: the count twice, the thread id and the low
  // 32 bits of the fetch function's address.
  unsigned o[6] = {};
  ASSERT_EQ(corvane_nn_get_run_trace_entry(id, -1, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), 0);
  EXPECT_EQ(o[0], count);
  EXPECT_EQ(o[1], count);
  EXPECT_EQ(o[2], tid);
  EXPECT_EQ(o[3], uint32_t(reinterpret_cast<uintptr_t>(&corvane_nn_get_run_trace)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(corvane_nn_get_run_trace_entry(id, int(count), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "c_interface:710:ERROR:Oops, index " + std::to_string(count) + " out of bounds\n");

  // A shorter buffer gets the first records only.
  std::vector<corvane_nn_run_trace_record> two(3);
  // The third record lies past the length of 2 passed in, so its 0xAB bytes must survive.
  std::memset(two.data(), 0xAB, sizeof(two[0]) * 3);
  ASSERT_EQ(corvane_nn_get_run_trace(id, two.data(), 2), 0);
  EXPECT_EQ(std::memcmp(&two[0], &recs[0], 2 * sizeof(two[0])), 0);
  EXPECT_EQ(two[2].start, 0xABABABABu);

  // Run events: one per execution; the reset flag starts the count again.
  ASSERT_EQ(g->execute(), 0);
  unsigned runs = 0, yields = 0;
  ASSERT_EQ(corvane_nn_get_profile_counts(id, &runs, &yields), 0);
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(yields, 0u);
  // Zeroed, so the third event, beyond the two runs, can be seen to stay untouched.
  runevent ev[3] = {};
  // The last argument, 1, is the reset flag; this call still delivers both events, and the count
  // reads 0 afterwards. Null with length 0 is accepted for the yields.
  ASSERT_EQ(corvane_nn_get_profiles(id, ev, 3, nullptr, 0, 1), 0);
  EXPECT_EQ(std::memcmp(ev, g->run_trace().storage.data(), 2 * sizeof(runevent)), 0);
  EXPECT_LE(ev[1].execute_entry, ev[1].execute_exit);
  EXPECT_EQ(ev[2].execute_entry, 0u);
  ASSERT_EQ(corvane_nn_get_profile_counts(id, &runs, &yields), 0);
  EXPECT_EQ(runs, 0u);
}

// SetUp reset the registry, so 0x77 names no graph. Each of the ten calls returns -1 and prints
// one message, in call order; the entry getter is tried twice because index -1 means the summary
// and must be refused for an unknown id as well.
TEST_F(GraphObservability, GettersRefuseUnknownGraphIds) {
  unsigned a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  corvane_nn_run_trace_fetch_fn fn = nullptr;
  perfevent pe{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(corvane_nn_get_last_execution_cycles(0x77, &a, &b), -1);
  EXPECT_EQ(corvane_nn_set_active_event(0x77, 0), -1);
  EXPECT_EQ(corvane_nn_set_perfinfo(0x77, &a, &pe, 1), -1);
  EXPECT_EQ(corvane_nn_get_perfinfo(0x77, &pe, 1), -1);
  EXPECT_EQ(corvane_nn_get_run_trace_info(0x77, &a, &b, &fn), -1);
  EXPECT_EQ(corvane_nn_get_run_trace_entry(0x77, 0, &a, &b, &c, &d, &e, &f), -1);
  EXPECT_EQ(corvane_nn_get_run_trace_entry(0x77, -1, &a, &b, &c, &d, &e, &f), -1);
  EXPECT_EQ(corvane_nn_get_run_trace(0x77, nullptr, 0), -1);
  EXPECT_EQ(corvane_nn_get_profile_counts(0x77, &a, &b), -1);
  EXPECT_EQ(corvane_nn_get_profiles(0x77, nullptr, 0, nullptr, 0, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "c_interface:608:ERROR:Oops, can't find graph id 77\n"
            "c_interface:655:ERROR:Oops, can't find graph id 77\n"
            "c_interface:665:ERROR:Oops, can't find graph id 77\n"
            "c_interface:680:ERROR:Oops, can't find graph id 77\n"
            "c_interface:695:ERROR:Oops, can't find graph id 77\n"
            "c_interface:770:ERROR:Oops, can't find graph id 77\n"
            "c_interface:770:ERROR:Oops, can't find graph id 77\n"
            "c_interface:744:ERROR:Oops, can't find graph id 77\n"
            "c_interface:795:ERROR:Oops, can't find graph id 77\n"
            "c_interface:812:ERROR:Oops, can't find graph id 77\n");
}

// ---- performance events on a graph ------------------------------------------------------

template <typename G>
constexpr bool graph_holds_perf_events() {
  // G must be a template parameter: inside a template a missing perf_events() makes the
  // requires-expression false, while written for Graph directly it would be a compile error.
  return requires(G& g) {
    { g.perf_events() } -> std::same_as<kora::PerfEvents&>;
  };
}

TEST_F(GraphObservability, PerformanceEventsOverARun) {
  // The test body is not a template, so the branch not taken must compile as well; the code below
  // goes through the call interface and does not name perf_events().
  if constexpr (!graph_holds_perf_events<Graph>()) {
    GTEST_SKIP() << "the graph object holds no PerfEvents yet";
  } else {
    auto words = blob({obs_op({.id = 0x41}), obs_op({.id = 0x42, .wait = 0, .signal = 1, .vector = true}),
                       obs_op({.id = 0x43, .wait = 1})},
                      {0, 1});
    const uint32_t id = register_graph(words);
    ASSERT_NE(id, 0u);
    Graph* g = graph_registry::lookup_graph(id);

    // Event 0 reads cycles, event 9 the graph's stall cycles, and 0x30 goes to a PMU counter; the
    // checks after the run tell the three apart.
    perfevent ev[3] = {{0, 0, 0}, {9, 0, 0}, {0x30, 0, 0}};
    int enable = 1;
    ASSERT_EQ(corvane_nn_set_perfinfo(id, &enable, ev, 3), 0);
    // The test clock starts at 1000 and steps by 10, so a cycle difference is a multiple of 10
    // whatever the number of reads.
    tolk_test_set_pcycles(1000, 10);
    // Set before the run and left alone during it, so the difference is 0 although the counter was
    // given a 5.
    tolk_test_set_pmu(0, 5);
    ASSERT_EQ(g->execute(), 0);
    perfevent back[3] = {{0, 0, 0}, {9, 0, 0}, {0x30, 0, 0}};
    ASSERT_EQ(corvane_nn_get_perfinfo(id, back, 3), 0);
    EXPECT_GT(back[0].value, 0u);
    EXPECT_EQ(back[0].value % 10, 0u);
    EXPECT_EQ(back[1].value, g->stall_cycles());
    EXPECT_EQ(back[2].value, 0u);  // the PMU counter did not move

    // The default active event: the cycles of the main-list loop.
    unsigned lo = 0, hi = 0;
    ASSERT_EQ(corvane_nn_get_last_execution_cycles(id, &lo, &hi), 0);
    EXPECT_EQ(uint64_t(hi) << 32 | lo, g->perf_delta());
    // Selects another source for the same getter: with event 1024 it returns the cycles of
    // loading.
    ASSERT_EQ(corvane_nn_set_active_event(id, 1024), 0);
    ASSERT_EQ(corvane_nn_get_last_execution_cycles(id, &lo, &hi), 0);
    EXPECT_EQ(lo, g->load_cycles());
    EXPECT_EQ(hi, 0u);

    // One event more than the eight counters 0 to 7, so index 8 is refused. That also leaves the
    // captured set out of step with back, and the retrieval of three fails next.
    perfevent nine[9] = {};
    for (unsigned i = 0; i < 9; ++i) nine[i].event = 0x30 + i;
    testing::internal::CaptureStdout();
    EXPECT_EQ(corvane_nn_set_perfinfo(id, nullptr, nine, 9), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "graph:4512:ERROR:Unable to set PMU (index=8,counter=8)\n"
              "c_interface:669:ERROR:Failed to set all performance events.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(corvane_nn_get_perfinfo(id, back, 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "graph:4556:ERROR:Number of captured PMUs does not match size of retrieval array.\n"
              "c_interface:684:ERROR:Failed to get all performance events.\n");
    tolk_test_reset_pcycles();
  }
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
