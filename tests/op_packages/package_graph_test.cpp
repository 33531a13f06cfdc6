// The process-wide package registry as graphs use it: a graph's "op_pkg"
// option loads the test package, a blob names the package's op by its
// registration string, the op runs; the reset withdraws it and naming the
// package again does not bring it back.
//
// The process-wide registry files a package once per process, so this is
// the only test here that uses it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "graph/graph.h"
#include "op/op_package.h"
#include "op/op_package_registry.h"
#include "op/op_registry.h"
#include "test_package_notes.h"

#ifdef KDU_FULL_GRAPH_OBJECT
#include "blob_composer.h"
#include "serialize/deserializer.h"
#include "tensor/tdefs_flat.h"
#else
void graph_load_op_packages(std::string const& list);
#endif

namespace {

using pkgtest::deserializer_registered;

const std::string kMain = KDU_TEST_OP_PACKAGE_PATH;
constexpr char kAddOne[] = "kdu_test_pkg_AddOne@ff.ff";

#ifdef KDU_FULL_GRAPH_OBJECT

constexpr unsigned kElems = 4;

// Graph input -> the package's AddOne -> graph output (the op's output
// tensor shares the graph output's block).
std::vector<uint32_t> add_one_blob() {
  blobc::BlobComposer c;
  c.set_tcm_bytes(4096);
  void* out_block = c.main_block(kElems * 4);
  Tensor* in = c.flat_tensor<Tdefs::PlainFloat>({1, 1, 1, kElems}, c.main_block(kElems * 4));
  Tensor* out = c.flat_tensor<Tdefs::PlainFloat>({1, 1, 1, kElems}, out_block);
  Tensor* op_out = c.flat_tensor<Tdefs::PlainFloat>({1, 1, 1, kElems}, out_block);
  blobc::GraphBlobSpec blob_desc;
  blob_desc.inputs = {in};
  blob_desc.outputs = {out};
  blob_desc.listed.push_back(blobc::OpEntry{blobc::OpSpec{kAddOne, 0x601, 0, -1, -1, false}, [=](blobc::BlobComposer& b) {
                                         b.word(1u | 1u << 16);  // count word
                                         b.ref(in);
                                         b.tensor(op_out);
                                       }});
  return c.compose(blob_desc);
}

std::unique_ptr<Graph> load(std::vector<uint32_t> const& blob, std::string const& op_pkg) {
  optionpair opt{"op_pkg", 0, op_pkg.c_str(), 0};
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
  return std::make_unique<Graph>(1000ul, d, true, &opt, 1u);
}

#endif

TEST(OpPackageGraph, OptionLoadsTheOpWhichRunsAndTheResetWithdrawsIt) {
  kora::OpPackageRegistry& process = kora::op_package_registry();
  EXPECT_EQ(&process, &kora::op_package_registry());
#ifdef KDU_FULL_GRAPH_OBJECT
  Graph::reset_process_state_for_test();
  const std::vector<uint32_t> blob = add_one_blob();
  {
    std::unique_ptr<Graph> g = load(blob, kMain + ",");
    ASSERT_EQ(g->state(), Graph::kPrepared);
    EXPECT_EQ(g->options().op_pkg, "");  // consumed
    float in[kElems] = {1.5f, -2.0f, 0.0f, 1e6f};
    ASSERT_EQ(g->set_input_ptr_despite_danger(0, in), 0);
    EXPECT_EQ(g->execute(), 0);
    float const* out = static_cast<float const*>(g->get_input_output_tensor(0, false)->raw_data());
    for (unsigned i = 0; i < kElems; ++i) EXPECT_EQ(out[i], in[i] + 1.0f) << i;
  }
#else
  graph_load_op_packages(kMain + ",");
#endif
  ASSERT_EQ(process.packages().count("kdu_test_pkg"), 1u);
  EXPECT_TRUE(process.packages().at("kdu_test_pkg").registered);
  EXPECT_TRUE(process.pending_paths().empty());
  EXPECT_TRUE(deserializer_registered(kAddOne));
  EXPECT_TRUE(kora::is_opname_registered("kdu_test_pkg::AddOne"));

  kora::reset_package_registrations();
  EXPECT_FALSE(deserializer_registered(kAddOne));
  EXPECT_FALSE(kora::is_opname_registered("kdu_test_pkg::AddOne"));
#ifdef KDU_FULL_GRAPH_OBJECT
  {
    testing::internal::CaptureStdout();
    std::unique_ptr<Graph> g = load(blob, kMain);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(g->state(), Graph::kPrepared);  // the blob's op is unknown now
    EXPECT_NE(out.find(kAddOne), std::string::npos) << out;
  }
  Graph::reset_process_state_for_test();
#else
  graph_load_op_packages(kMain);
#endif
  EXPECT_FALSE(deserializer_registered(kAddOne));
  EXPECT_EQ(process.packages().size(), 1u);
}

}  // namespace
