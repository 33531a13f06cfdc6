// Loading an op section written with the blob writer: typical, variadic,
// constant, shape, placement and placeholder ops over flat, shape-only and
// scalar tensors; forward references; execution; destruction newest first;
// and records that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "op/placeholder_ops.h"
#include "op/typical_op.h"
#include "op/wrapper_ops.h"
#include "op_test_util.h"

namespace {

using optest::OpKey;
using optest::OpSectionWriter;
using PF = Tdefs::PlainFloat;
using I32 = Tdefs::Int32;

// The cast is unchecked, so the caller must know that the tensor holds floats. The const_cast is
// there only to reach raw_data(), and the data is handed out as const.
float const* floats(Tensor const* t) { return static_cast<float const*>(const_cast<Tensor*>(t)->raw_data()); }
int32_t const* ints(Tensor const* t) { return static_cast<int32_t const*>(const_cast<Tensor*>(t)->raw_data()); }

// Compiling gives a function and its argument. The graph is passed at call time, which is how
// TestFill comes to see it.
GraphStatus run(Op const* op, Graph& g) {
  auto [fn, arg] = op->compile();
  return fn(arg, &g);
}

class OpSection : public testing::Test {
 protected:
  // A test's writer and graph take the same pool, so values put into a tensor while writing can be
  // read back through the loaded op. As a fixture member it outlives the graphs and writers local
  // to a test body.
  optest::BlockPool pool;
};

TEST_F(OpSection, LoadsResolvesExecutesAndIsDestroyedNewestFirst) {
  OpSectionWriter w(pool);
  // Tensors that supply data are given values here. The outputs are given only a shape, and
  // running the ops fills those that are checked.
  auto* c_in = w.flat<PF>({1, 1, 1, 4}, {1, 2, 3, 4});
  auto* shp = w.shape4({1, 1, 1, 4});
  auto* kf = w.scalar<DType::Float32>(10.0f);
  auto* vi = w.scalar<DType::Int32>(7);
  auto* ax = w.scalar<DType::Int32>(3);
  auto* d_out = w.flat<PF>({1, 1, 1, 4});
  auto* e_out = w.flat<I32>({1, 1, 1, 4});
  // The last dimension is 12 because three tensors of 4 are joined along it.
  auto* g_out = w.flat<PF>({1, 1, 1, 12});
  auto* h0 = w.flat<PF>({1, 1, 1, 4});
  auto* h1 = w.flat<PF>({1, 1, 1, 4});
  auto* h2 = w.flat<PF>({1, 1, 1, 4});
  auto* p0 = w.flat<PF>({1, 1, 1, 4});
  auto* p1 = w.flat<PF>({1, 1, 1, 2});
  auto* v_out = w.flat<PF>({1, 1, 1, 4});

  // The count must match the number of headers that follow. The checks below address the loaded
  // ops by their position among these records, from 0 to 10.
  w.begin(11);
  // The key number belongs to the signature, not to the record: each further Const in this blob
  // uses 0 again, while a new signature takes a number of its own.
  w.header<OpKey<0>>("Const", 0x100);
  w.tensors({c_in});
  w.header<OpKey<1>>("Shape", 0x101);
  w.tensors({shp});
  // kf is written after this op: a forward reference.
  w.header<OpKey<2>>("TestAddScalar@ff*2.nf", 0x102, 1 | 4);
  // The first list holds the inputs and the second the outputs. Adding kf turns 1, 2, 3, 4 into
  // 11, 12, 13, 14, which the concat and split ops then read.
  w.body({c_in, kf}, {d_out});
  w.header<OpKey<0>>("Const", 0x103);
  w.tensors({kf});
  // The last three arguments are the flags and the two checkpoint numbers. Left out, the
  // checkpoints load as 0 and -1.
  w.header<OpKey<3>>("TestFill@fi.s4.ni.", 0x104, 2, 0, 3);
  w.body({shp, vi}, {e_out});
  w.header<OpKey<0>>("Const", 0x105);
  w.tensors({vi});
  w.header<OpKey<0>>("Const", 0x106);
  w.tensors({ax});
  w.header<OpKey<4>>("TestConcat@ff.ni.ff*2", 0x107, 3 | 4, 2);
  // After ax and c_in, two tensors are left for the variable part, and this is the 2 expected in
  // concat_list. d_out is passed twice to show that a repeated reference is accepted.
  w.body({ax, c_in, d_out, d_out}, {g_out});
  w.header<OpKey<5>>("TestSplit@t.t*.t*3", 0x108, 0 | 4, 4, 5);
  // The inputs reappear in the outputs by position, so h1 receives d_out and h2 receives c_in.
  w.body({c_in, d_out, c_in}, {h0, h1, h2});
  w.header<OpKey<6>>("@DummyOp2", 0x109);
  // A placeholder has no inputs, so its record is a plain run of output tensors, written with
  // tensors() as for the constants.
  w.tensors({p0, p1});
  w.header<OpKey<7>>("TestView@t*2", 0x10A);
  w.body({c_in}, {v_out});
  const std::vector<uint32_t> blob = w.finish();

  // Both logs live outside the test and may hold entries from earlier ones, so they are reset
  // before anything is loaded. The call count and the destruction list below rely on this.
  optest::destroyed_ops().clear();
  optest::call_log() = {};
  // Declared outside the inner scope so that it survives the graph. Once the ops are gone, its
  // pointers are compared but not followed.
  std::vector<Op const*> logged;
  {
    auto g = optest::make_graph(pool);
    // The deserializer takes a length in bytes, hence four times the number of 32-bit words. It is
    // given a pointer to the blob, so the blob must stay alive while loading.
    kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), g.get());
    std::vector<optest::LoadedOp> ops;
    ASSERT_NO_THROW(ops = optest::load_op_section(*g, d)) << (d.error_text() ? d.error_text() : "");
    ASSERT_EQ(ops.size(), 11u);
    // No open reference means the early use of kf was settled, and no bytes left means the records
    // were read to their exact end.
    EXPECT_EQ(d.object_index().unresolved(), 0u);
    EXPECT_EQ(d.bytes_left(), 0u);

    // Run-list placement and the current-op scratch of each record.
    EXPECT_TRUE(ops[2].vector_list);
    EXPECT_FALSE(ops[4].vector_list);
    // Id 0x104 at position 4 confirms that the info is kept per record and is not simply that of
    // the last op loaded.
    EXPECT_EQ(ops[4].info.id, 0x104u);
    EXPECT_EQ(ops[4].info.chkpts, std::make_pair(0, 3));
    EXPECT_EQ(ops[7].info.chkpts, std::make_pair(2, -1));
    EXPECT_EQ(ops[8].info.chkpts, std::make_pair(4, 5));
    EXPECT_EQ(ops[0].info.chkpts, std::make_pair(0, -1));

    // The forward reference was patched to the scalar that the later
    // constant op holds.
    EXPECT_EQ(ops[2].op->get_input_output(1, true), ops[3].op->get_input_output(0, false));
    EXPECT_EQ(ops[4].op->get_input_output(0, true), ops[1].op->get_input_output(0, false));
    EXPECT_EQ(ops[7].op->num_inputs_outputs(), std::make_pair(4u, 1u));
    EXPECT_EQ(ops[8].op->num_inputs_outputs(), std::make_pair(3u, 3u));
    EXPECT_EQ(ops[9].op->num_inputs_outputs(), std::make_pair(0u, 2u));
    // Index 2 is one past the two outputs, and the answer is null rather than an error.
    EXPECT_EQ(ops[9].op->get_input_output(2, false), nullptr);
    // The record was written without flags, so the 0x200 comes from the placeholder op itself.
    EXPECT_EQ(ops[9].op->get_flag_word(), 0x200u);
    // Written as 1 | 4, this op keeps only the 4 in its flag word, while the 1 shows up as its
    // place on the vector list. The fill op was written with 2 and is left with 0.
    EXPECT_EQ(ops[2].op->get_flag_word(), 0x4u);
    EXPECT_EQ(ops[4].op->get_flag_word(), 0u);

    // Running in record order matters: op 2 must fill d_out before ops 7 and 8 read it.
    for (optest::LoadedOp const& lo : ops) EXPECT_EQ(run(lo.op, *g), 0);
    EXPECT_EQ(optest::call_log().calls, 4u);  // the others compile to the no-op function
    // Ops 5 and 6 are constants too. The count of four calls already shows that they ran no
    // kernel.
    for (int i : {0, 1, 3, 9, 10}) EXPECT_EQ(ops[i].op->compile().first, &kora::Executable::no_op_function);

    float const* dv = floats(ops[2].op->get_input_output(0, false));
    EXPECT_EQ(std::vector<float>(dv, dv + 4), (std::vector<float>{11, 12, 13, 14}));
    int32_t const* ev = ints(ops[4].op->get_input_output(0, false));
    EXPECT_EQ(std::vector<int32_t>(ev, ev + 4), (std::vector<int32_t>{7, 7, 7, 7}));
    EXPECT_EQ(optest::call_log().fill_graph, g.get());
    float const* gv = floats(ops[7].op->get_input_output(0, false));
    // The first four values are c_in, followed by d_out twice.
    EXPECT_EQ(std::vector<float>(gv, gv + 12), (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14, 11, 12, 13, 14}));
    EXPECT_EQ(optest::call_log().concat_list, 2u);
    EXPECT_EQ(optest::call_log().split_list, 2u);
    float const* h1v = floats(ops[8].op->get_input_output(1, false));
    EXPECT_EQ(std::vector<float>(h1v, h1v + 4), (std::vector<float>{11, 12, 13, 14}));
    float const* h2v = floats(ops[8].op->get_input_output(2, false));
    EXPECT_EQ(std::vector<float>(h2v, h2v + 4), (std::vector<float>{1, 2, 3, 4}));

    // The placement op puts its output on its input's storage.
    Op* view = ops[10].op;
    // The two pointers are compared only after allocate(), the step that ties the output to the
    // storage of the input.
    EXPECT_EQ(view->allocate(), 0);
    EXPECT_EQ(floats(view->get_input_output(0, false)), floats(view->get_input_output(0, true)));

    // Outputs that own storage allocate through the graph's planner.
    auto* planner = static_cast<optest::PoolAllocator*>(g->allocator());
    // The cast relies on make_graph having installed a PoolAllocator. The count of 2 covers the
    // placeholder's outputs p0 and p1, so the view's allocate() just above added nothing.
    EXPECT_EQ(ops[9].op->allocate(), 0);
    EXPECT_EQ(planner->allocations, 2u);

    // Only the four ops with a kernel of their own are expected in the destruction log. They are
    // noted in load order, which the check after the scope reverses.
    logged = {ops[2].op, ops[4].op, ops[7].op, ops[8].op};
  }
  // The crate destroyed the ops newest first.
  EXPECT_EQ(optest::destroyed_ops(), (std::vector<Op const*>{logged[3], logged[2], logged[1], logged[0]}));
}

// The count word is read and ignored: a (1 output, 2 inputs) op whose word
// says two outputs and one input still takes two references and one tensor.
TEST_F(OpSection, CountWordThatDisagreesWithTheClassIsIgnored) {
  OpSectionWriter w(pool);
  auto* c = w.flat<PF>({1, 1, 1, 4}, {1, 2, 3, 4});
  auto* k = w.scalar<DType::Float32>(0.5f);
  auto* out = w.flat<PF>({1, 1, 1, 4});
  w.begin(3);
  w.header<OpKey<0>>("Const", 1);
  w.tensors({c});
  w.header<OpKey<0>>("Const", 2);
  w.tensors({k});
  w.header<OpKey<1>>("TestAddScalar@ff*2.nf", 3);
  // The word is 0x20001, with the input count 1 in the low half and the output count 2 in the high
  // half.
  w.body({c, k}, {out}, 1 | (2 << 16));
  const std::vector<uint32_t> blob = w.finish();
  auto g = optest::make_graph(pool);
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), g.get());
  std::vector<optest::LoadedOp> ops;
  ASSERT_NO_THROW(ops = optest::load_op_section(*g, d)) << (d.error_text() ? d.error_text() : "");
  ASSERT_EQ(ops.size(), 3u);
  // Had the reader trusted the word, it would have taken one reference too few and read the rest
  // of the record out of step. An exact end of the blob rules that out.
  EXPECT_EQ(d.bytes_left(), 0u);
  EXPECT_EQ(ops[2].op->num_inputs_outputs(), std::make_pair(2u, 1u));
  EXPECT_EQ(run(ops[2].op, *g), 0);
  float const* v = floats(ops[2].op->get_input_output(0, false));
  EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
}

// A blob of one refused record: what the writer writes, and the error text
// the load must leave (null: the exception alone).
struct BadCase {
  char const* what;
  std::function<void(OpSectionWriter&)> write;
  char const* error;
};

// The cases share the pool, but each gets a fresh writer, graph and deserializer, so a failed load
// cannot affect the next case.
TEST_F(OpSection, RefusesRecordsThatDoNotMatchTheirSignature) {
  const BadCase cases[] = {
      {"unknown signature",
       [](OpSectionWriter& w) {
         w.begin(1);
         w.header<OpKey<0>>("TestNope@ff", 1);
         w.body({}, {});
       },
       nullptr},
      {"output of another tensor type",
       [](OpSectionWriter& w) {
         auto* c = w.flat<PF>({1, 1, 1, 4});
         auto* k = w.scalar<DType::Float32>(1.0f);
         w.begin(3);
         w.header<OpKey<0>>("Const", 1);
         w.tensors({c});
         w.header<OpKey<0>>("Const", 2);
         w.tensors({k});
         w.header<OpKey<1>>("TestAddScalar@ff*2.nf", 3);
         // Both inputs are right and only the output differs, an Int32 tensor where the PlainFloat
         // one of the signature belongs.
         w.body({c, k}, {w.flat<I32>({1, 1, 1, 4})});
       },
       "op output of the wrong tensor type"},
      {"input of another tensor type",
       [](OpSectionWriter& w) {
         auto* s = w.shape4({1, 1, 1, 4});
         auto* k = w.scalar<DType::Float32>(1.0f);
         w.begin(3);
         w.header<OpKey<0>>("Shape", 1);
         w.tensors({s});
         w.header<OpKey<1>>("Const", 2);
         w.tensors({k});
         w.header<OpKey<2>>("TestAddScalar@ff*2.nf", 3);
         // The shape tensor s is already loaded when this op is read, so the mismatch concerns a
         // reference that can be resolved at once.
         w.body({s, k}, {w.flat<PF>({1, 1, 1, 4})});
       },
       "op input of the wrong tensor type"},
      {"forward reference to another tensor type",
       [](OpSectionWriter& w) {
         auto* c = w.flat<PF>({1, 1, 1, 4});
         auto* k = w.scalar<DType::Int32>(1);
         w.begin(3);
         w.header<OpKey<0>>("Const", 1);
         w.tensors({c});
         w.header<OpKey<1>>("TestAddScalar@ff*2.nf", 2);
         // The tensor k has not been loaded when this op is read, so its type can be checked only
         // once the constant below supplies it. The error text must be the same as for a backward
         // reference.
         w.body({c, k}, {w.flat<PF>({1, 1, 1, 4})});
         w.header<OpKey<0>>("Const", 3);
         w.tensors({k});
       },
       "op input of the wrong tensor type"},
      {"too few inputs for the fixed parameters",
       [](OpSectionWriter& w) {
         auto* c = w.flat<PF>({1, 1, 1, 4});
         w.begin(2);
         w.header<OpKey<0>>("Const", 1);
         w.tensors({c});
         w.header<OpKey<1>>("TestSplit@t.t*.t*3", 2);
         // Two inputs are given where the full load above passes three.
         w.body({c, c}, {w.flat<PF>({1, 1, 1, 4})});
       },
       "op record has too few inputs"},
      {"no output for the fixed output",
       [](OpSectionWriter& w) {
         auto* c = w.flat<PF>({1, 1, 1, 4});
         auto* a = w.scalar<DType::Int32>(3);
         w.begin(3);
         w.header<OpKey<0>>("Const", 1);
         w.tensors({c});
         w.header<OpKey<0>>("Const", 2);
         w.tensors({a});
         w.header<OpKey<1>>("TestConcat@ff.ni.ff*2", 3);
         // The inputs are complete, so the empty output list is the only thing to refuse.
         w.body({a, c, c}, {});
       },
       "op record has too few outputs"},
      {"list element of another tensor type",
       [](OpSectionWriter& w) {
         auto* c = w.flat<PF>({1, 1, 1, 4});
         auto* i = w.flat<I32>({1, 1, 1, 4});
         auto* a = w.scalar<DType::Int32>(3);
         w.begin(4);
         w.header<OpKey<0>>("Const", 1);
         w.tensors({c});
         w.header<OpKey<0>>("Const", 2);
         w.tensors({i});
         w.header<OpKey<0>>("Const", 3);
         w.tensors({a});
         w.header<OpKey<1>>("TestConcat@ff.ni.ff*2", 4);
         // The first three inputs fit, and only the last element of the list is an Int32 tensor.
         // Checking just the first list element would let this through.
         w.body({a, c, c, i}, {w.flat<PF>({1, 1, 1, 12})});
       },
       "op input of the wrong tensor type"},
      {"forward list element of another tensor type",
       [](OpSectionWriter& w) {
         auto* c = w.flat<PF>({1, 1, 1, 4});
         auto* i = w.flat<I32>({1, 1, 1, 4});
         auto* a = w.scalar<DType::Int32>(3);
         w.begin(4);
         w.header<OpKey<0>>("Const", 1);
         w.tensors({c});
         w.header<OpKey<0>>("Const", 3);
         w.tensors({a});
         w.header<OpKey<1>>("TestConcat@ff.ni.ff*2", 4);
         // Here the wrong element is also a forward reference, since the constant holding i is
         // written after this op. List elements need the same late check as fixed inputs.
         w.body({a, c, i}, {w.flat<PF>({1, 1, 1, 8})});
         w.header<OpKey<0>>("Const", 2);
         w.tensors({i});
       },
       "op input of the wrong tensor type"},
      {"shape wrapper over a flat tensor",
       [](OpSectionWriter& w) {
         w.begin(1);
         w.header<OpKey<0>>("Shape", 1);
         // The expected error is null because this refusal is reported through the exception text,
         // which the next test checks.
         w.tensors({w.flat<PF>({1, 1, 1, 4})});
       },
       nullptr},
      {"placeholder record cut short",
       [](OpSectionWriter& w) {
         w.begin(1);
         w.header<OpKey<0>>("@DummyOp3", 1);
         // The signature calls for three tensors and only two are written, so the blob ends before
         // the record is complete.
         w.tensors({w.flat<PF>({1, 1, 1, 4}), w.flat<PF>({1, 1, 1, 4})});
       },
       nullptr},
  };
  for (BadCase const& c : cases) {
    SCOPED_TRACE(c.what);
    OpSectionWriter w(pool);
    c.write(w);
    const std::vector<uint32_t> blob = w.finish();
    auto g = optest::make_graph(pool);
    kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), g.get());
    // Loading can print a message, as it does for an unknown signature. The capture keeps that out
    // of the test output and must be ended in each round, because googletest allows only one
    // stdout capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(optest::load_op_section(*g, d));
    (void)testing::internal::GetCapturedStdout();
    if (c.error != nullptr) {
      // ASSERT leaves the whole test on a null text, so the remaining cases would not run.
      ASSERT_NE(d.error_text(), nullptr);
      EXPECT_STREQ(d.error_text(), c.error);
    }
  }
}

TEST_F(OpSection, UnknownSignatureAndBadShapeWrapperGiveTheirMessages) {
  OpSectionWriter w(pool);
  w.begin(1);
  // No body follows the header, so the load has to fail on the signature alone.
  w.header<OpKey<0>>("TestNope@ff", 1);
  const std::vector<uint32_t> blob = w.finish();
  auto g = optest::make_graph(pool);
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), g.get());
  testing::internal::CaptureStdout();
  // A try block is used because the text of the exception is checked as well as its type.
  // ADD_FAILURE catches a load that returns normally.
  try {
    optest::load_op_section(*g, d);
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Op deserialization failed");
  }
  // The signature's name appears in the printed line and not in the exception, so both places are
  // checked.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("op [[TestNope@ff]] not found"), std::string::npos);

  OpSectionWriter w2(pool);
  w2.begin(1);
  w2.header<OpKey<0>>("Shape", 1);
  w2.tensors({w2.flat<PF>({1, 1, 1, 4})});
  const std::vector<uint32_t> blob2 = w2.finish();
  // The second blob is loaded into the same graph, which must still be usable after the failed
  // load.
  kora::Deserializer d2(reinterpret_cast<char const*>(blob2.data()), unsigned(blob2.size() * 4), g.get());
  try {
    optest::load_op_section(*g, d2);
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Bad ShapeWrapper");
  }
}

}  // namespace
