// Op definitions: flags, streams, editing, constants, fixups, pointer sets
// and writing graphs built from op definitions.
#include <gtest/gtest.h>

#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_interface.h"
#include "c_interface_opdefs.h"
#include "graph/graph_registry.h"
#include "op_def.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/tensor_factory.h"

namespace {

using kora::string_tag_t;

// One unit of an id's upper 32-bit word. 5 * kHi + 2 is the id with upper word 5 and low word 2,
// which a stream holds as the words 2, 5.
constexpr unsigned long long kHi = 1ull << 32;

// The def starts zeroed, so the dims past the fourth are 0 and two defs made from the same
// arguments compare equal.
OutputDef def4(DType t, unsigned a, unsigned b, unsigned c, unsigned d, int32_t zero = 0, float step = 1.0f) {
  OutputDef o{};
  o.rank = 4;
  o.dtype = t;
  o.dims[0] = a;
  o.dims[1] = b;
  o.dims[2] = c;
  o.dims[3] = d;
  o.zero_offset = zero;
  o.stepsize = step;
  return o;
}

// The graph registry and the call interface are process-wide, so a graph loaded by one test would
// still be registered in the next. Resetting both before and after each test keeps ids and lookups
// independent of the order in which tests run.
class OpDefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_registry::instance().reset_for_test();
    c_interface::reset_for_test();
  }
  void TearDown() override {
    graph_registry::instance().reset_for_test();
    c_interface::reset_for_test();
  }

  // A node named name with the inputs and (when out is set) output def.
  static OpDef* node(Graph& g, char const* name, unsigned long long id, std::vector<OpRef> ins,
                     OutputDef const* out) {
    // op_node_insert takes the unique_ptr by reference and empties it only when it accepts the
    // node, so the raw pointer is read before the call. The graph owns the node from then on;
    // callers may edit it through the returned pointer but must not delete it.
    auto d = std::make_unique<OpDef>(g, id, string_tag_t::map_str(name), std::move(ins), out);
    OpDef* p = d.get();
    EXPECT_EQ(kora::graph_opdefs(g).op_node_insert(d), 0);
    return p;
  }

  // The OpDef stream of g.
  static std::vector<uint32_t> opdef_stream(Graph& g) {
    // Two passes over the same graph: the first only counts bytes, the second writes into a buffer
    // of that size plus one spare word. The graph must not change between them. The vector is then
    // cut to what was written, so its size can be compared and word offsets counted from the end.
    kora::NullSerializer counter;
    kora::graph_serialize_opdefs(g, counter);
    std::vector<uint32_t> buf(counter.total_bytes() / 4 + 1);
    kora::Serializer s(buf.data(), unsigned(buf.size() * 4));
    kora::graph_serialize_opdefs(g, s);
    EXPECT_FALSE(s.has_error());
    buf.resize(s.total_bytes() / 4);
    return buf;
  }
};

TEST_F(OpDefTest, FlagsFromNames) {
  struct Case {
    char const* name;
    int inputs;
    int has_output;
    // How the expected bits come about: '#' gives 0x4, also after "z::", and "#x" stays at 0x4
    // though it has neither inputs nor output. A leading '*' gives 0x8, as does an ordinary name
    // without inputs. "$Out" gives 0x30. An ordinary name without output gives 0x18.
    uint16_t flags;
  } const cases[] = {
      {"z::#Axis", 1, 1, 0x4}, {"z::", 1, 1, 0x0},     {"*Input", 2, 1, 0x8},  {"$Out", 2, 1, 0x30},
      {"z::Conv2d", 2, 0, 0x18}, {"z::Conv2d", 0, 1, 0x8}, {"z::Conv2d", 2, 1, 0x0}, {"#x", 0, 0, 0x4},
  };
  for (Case const& c : cases) {
    const string_tag_t tag = string_tag_t::map_str(c.name);
    const OpDefFlags f(tag, c.inputs, c.has_output);
    EXPECT_EQ(f.flags, c.flags) << c.name;
    // Only the low 16 bits of the tag's hash are kept, so different names can share a name_hash.
    EXPECT_EQ(f.name_hash, uint16_t(tag.hash())) << c.name;
  }
}

TEST_F(OpDefTest, EmptyStreamIsFiveWords) {
  Graph g(1, nullptr, 0);
  const std::vector<uint32_t> s = opdef_stream(g);
  // Two words each for the input and output op ids, then the node count, all zero for a graph
  // without nodes.
  EXPECT_EQ(s, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
}

// A graph made from an op-definition stream gets one input tensor per output
// of its input op and one output tensor per input of its output op; an output
// whose producer asks for the signed form goes through a new cast node, and
// the output op is remade over the new sources.
TEST_F(OpDefTest, IoTensorsOfAGraphFromOpDefinitions) {
  // This graph only serves to produce a stream; the one under test is r, loaded from it further
  // down.
  Graph g(1, nullptr, 0);
  const OutputDef in_def = def4(DType::QUInt8, 1, 4, 4, 32, 3, 0.5f);
  const OutputDef a_def = def4(DType::QUInt8, 1, 2, 2, 32, 128, 0.25f);
  const OutputDef b_def = def4(DType::QUInt16, 1, 2, 2, 16, 40000, 0.125f);
  node(g, "z::Input", 5 * kHi + 1, {}, &in_def);
  OpDef* a = node(g, "z::Conv2d", 5 * kHi + 2, {5 * kHi + 1}, &a_def);
  // Set through the raw pointer after insertion but before the stream is written, so the flag
  // travels to the loaded graph in the node's flags word.
  a->flags_part.flags |= 0x100;  // its output goes to the caller signed
  node(g, "z::Relu", 5 * kHi + 3, {5 * kHi + 1}, &b_def);
  node(g, "z::Output", 5 * kHi + 4, {5 * kHi + 2, 5 * kHi + 3}, nullptr);
  std::vector<uint32_t> blob = opdef_stream(g);
  // The source graph was never told its input and output ops, so the four id words at the head of
  // the stream are filled in by hand: 1, 5 stands for 5 * kHi + 1 and 4, 5 for 5 * kHi + 4.
  blob[0] = 1;  // input op id, low word first
  blob[1] = 5;
  blob[2] = 4;  // output op id
  blob[3] = 5;
  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize_opdefs(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  Graph* r = graph_registry::lookup_graph(id);
  ASSERT_NE(r, nullptr);
  // Read before allocate_io_tensors, which takes new ids from this counter: the cast gets this
  // value as its upper word and the remade output op the next one.
  const uint32_t counter = r->next_op_id();
  ASSERT_EQ(r->allocate_io_tensors(), 0);

  std::vector<OutputDef> ins, outs;
  r->get_defs_for_inputs(ins);
  r->get_defs_for_outputs(outs);
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].dtype, DType::QUInt8);
  EXPECT_EQ(ins[0].zero_offset, 3);
  EXPECT_EQ(ins[0].dims[1], 4u);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].dtype, DType::QInt8);  // signed form: zero offset 128 lower
  EXPECT_EQ(outs[0].zero_offset, 0);
  EXPECT_EQ(outs[0].stepsize, 0.25f);
  EXPECT_EQ(outs[1].dtype, DType::QUInt16);  // unchanged
  EXPECT_EQ(outs[1].zero_offset, 40000);

  kora::GraphOpDefs& defs = *kora::find_graph_opdefs(*r);
  // A new node keeps the low word of the node it stands for: 2 from the producer 5 * kHi + 2 for
  // the cast, 4 from the old output op 5 * kHi + 4 for the new one.
  const unsigned long long cast_id = (uint64_t(counter) << 32) | 2u;
  const unsigned long long new_out = (uint64_t(counter + 1) << 32) | 4u;
  OpDef const* cast = defs.find(cast_id);
  ASSERT_NE(cast, nullptr);
  EXPECT_STREQ(cast->name.c_str(), "z::ZEP_Cast");
  EXPECT_EQ(cast->inputs, (std::vector<OpRef>{5 * kHi + 2}));
  EXPECT_EQ(cast->output_def.dtype, DType::QInt8);
  OpDef const* output = defs.find(new_out);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output->name.c_str(), "z::Output");
  // Only the first source is redirected to the cast. The second producer did not ask for the
  // signed form, so its reference is carried over as it was, in the same position.
  EXPECT_EQ(output->inputs, (std::vector<OpRef>{cast_id, 5 * kHi + 3}));
  // The replaced op may already be gone or may still sit in the map waiting for deletion; both are
  // accepted.
  OpDef const* old_output = defs.find(5 * kHi + 4);
  EXPECT_TRUE(old_output == nullptr || old_output->has_flag(kOpDefDeleted));
  // The producers stay: each still has a consumer.
  EXPECT_NE(defs.find(5 * kHi + 2), nullptr);
  EXPECT_NE(defs.find(5 * kHi + 3), nullptr);
}

// Without the signed flag, the output op stays and no node is added.
TEST_F(OpDefTest, IoTensorsWithoutACastKeepTheOutputOp) {
  Graph g(1, nullptr, 0);
  const OutputDef b_def = def4(DType::QUInt8, 1, 2, 2, 32, 128, 0.25f);
  node(g, "z::Relu", 6 * kHi + 3, {}, &b_def);
  node(g, "z::Output", 6 * kHi + 4, {6 * kHi + 3}, nullptr);
  std::vector<uint32_t> blob = opdef_stream(g);
  blob[0] = 99;  // an input op that does not exist
  blob[1] = 6;
  blob[2] = 4;
  blob[3] = 6;
  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize_opdefs(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  Graph* r = graph_registry::lookup_graph(id);
  ASSERT_NE(r, nullptr);
  // Taken before the tensors are allocated, so that an added cast or a remade output op would show
  // up as a changed count.
  const size_t nodes = kora::find_graph_opdefs(*r)->opdefs().size();
  ASSERT_EQ(r->allocate_io_tensors(), 0);
  EXPECT_EQ(r->get_num_inputs(), 0);
  // An input op id that matches no node is not an error: the call still succeeds, the graph has no
  // inputs and the stored id reads as 0.
  EXPECT_EQ(r->input_op_id(), 0u);
  ASSERT_EQ(r->get_num_outputs(), 1);
  std::vector<OutputDef> outs;
  r->get_defs_for_outputs(outs);
  EXPECT_EQ(outs[0].dtype, DType::QUInt8);
  EXPECT_EQ(outs[0].zero_offset, 128);
  EXPECT_EQ(kora::find_graph_opdefs(*r)->opdefs().size(), nodes);
  // Had the output op been remade, its upper word would come from the id counter instead of
  // staying 6.
  EXPECT_EQ(r->output_op_id(), 6 * kHi + 4);
}

// Input -> Relu -> Output from a stream: the graph gets one input and one
// output tensor, and the call interface takes buffers for them, but the
// graph holds op definitions only (no ops, no run lists, no VTCM
// reservation: it is never prepared here), so executing it fails at the VTCM
// step, before the not-prepared check, and the caller's output buffer is
// left as it was.
TEST_F(OpDefTest, GraphFromAStreamGetsItsTensorsButDoesNotRun) {
  Graph g(1, nullptr, 0);
  const OutputDef io_def = def4(DType::QUInt8, 1, 2, 2, 4, 0, 1.0f);
  node(g, "z::Input", 7 * kHi + 1, {}, &io_def);
  node(g, "z::Relu", 7 * kHi + 2, {7 * kHi + 1}, &io_def);
  node(g, "z::Output", 7 * kHi + 3, {7 * kHi + 2}, nullptr);
  std::vector<uint32_t> blob = opdef_stream(g);
  // Names 7 * kHi + 1 as the input op and 7 * kHi + 3 as the output op, low word first.
  blob[0] = 1;
  blob[1] = 7;
  blob[2] = 3;
  blob[3] = 7;
  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize_opdefs(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  Graph* r = graph_registry::lookup_graph(id);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->allocate_io_tensors(), 0);
  ASSERT_EQ(r->get_num_inputs(), 1);
  ASSERT_EQ(r->get_num_outputs(), 1);

  // 16 bytes is the size of a 1x2x2x4 tensor with one-byte elements. The two fill patterns differ,
  // so both a stray write and a copy of the input into the output would be noticed.
  std::vector<uint8_t> in_data(16, 0x55), out_data(16, 0xA7);
  TensorDef in{}, out{};
  in.data = uint32_t(reinterpret_cast<uintptr_t>(in_data.data()));
  in.buffer_length = 16;
  in.data_length = 16;
  in.rank = 4;
  in.dims[0] = 1;
  in.dims[1] = 2;
  in.dims[2] = 2;
  in.dims[3] = 4;
  out.data = uint32_t(reinterpret_cast<uintptr_t>(out_data.data()));
  out.buffer_length = 16;
  ::testing::internal::CaptureStdout();
  // The reason for the failure is printed to stdout and the caller gets only a status, so the
  // output is captured around the call to check which step refused.
  const int status = corvane_nn_execute(id, &in, 1, &out, 1);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 24);
  EXPECT_NE(log.find("failed to vtcm acquire, cannot execute"), std::string::npos) << log;
  EXPECT_EQ(out_data, std::vector<uint8_t>(16, 0xA7));
  // A run that fails this early is not counted as an execution.
  EXPECT_EQ(r->execution_count(), 0u);
}

// The tag of a stream: the first 64-bit value >> 20, then its string; a
// stream too short for either raises the deserializer's length error.
TEST_F(OpDefTest, StreamTag) {
  // The first two words form the 64-bit value 0x9ABCDEF012345678, low word first. Then come the
  // string length 5 and its bytes packed four to a word, lowest byte first, with the last word
  // padded by zeros.
  const uint32_t words[] = {0x12345678u, 0x9ABCDEF0u, 5, 0x6C6C6568u, 0x0000006Fu};
  const auto [tag, text] = kora::read_stream_tag(words, sizeof words);
  EXPECT_EQ(tag, 0x9ABCDEF012345678ull >> 20);
  EXPECT_EQ(text, "hello");
  // 6 bytes end inside the 64-bit value. 16 bytes cover the value, the length and only four of the
  // five characters, so the string read fails instead.
  EXPECT_THROW(kora::read_stream_tag(words, 6), std::length_error);
  EXPECT_THROW(kora::read_stream_tag(words, 16), std::length_error);
}

// With a rewrite log open, each constant made and each node removed is one
// JSON array line; without one nothing is written.
TEST_F(OpDefTest, RewriteLogLines) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  EXPECT_EQ(defs.rewrite_log(), nullptr);
  char* text = nullptr;
  size_t len = 0;
  // open_memstream sets text and len reliably only after a flush or close, and the buffer belongs
  // to the caller. Hence the order below: close the stream, copy the text, then free it.
  std::FILE* log = open_memstream(&text, &len);
  ASSERT_NE(log, nullptr);
  defs.set_rewrite_log(log);
  const int32_t data[1] = {4};
  OutputDef cdef = def4(DType::Int32, 1, 1, 1, 1, 0, 0.0f);
  // A constant made with data is logged as $Const, one made with null data and length 0 as $Shape.
  ASSERT_EQ(defs.internal_const_node(0x21, &cdef, reinterpret_cast<unsigned char const*>(data), 4), 0);
  ASSERT_EQ(defs.internal_const_node(0x22, &cdef, nullptr, 0), 0);
  OutputDef out = def4(DType::Int32, 1, 1, 1, 1);
  node(g, "z::Add", 0x23, {0x21, 0x22}, &out);
  // The Add node has no consumer, so it is queued here; collecting then removes it and, once it is
  // gone, both of its inputs. The log shows the last input, 0x22, going before 0x21.
  defs.delete_opdef_if_no_refs(0x23);
  ASSERT_EQ(defs.collect_deletable_nodes(), 0);
  // The graph is detached from the log before the file is closed, so it never holds a pointer to a
  // closed FILE.
  defs.set_rewrite_log(nullptr);
  std::fclose(log);
  const std::string lines(text, len);
  std::free(text);
  EXPECT_EQ(lines,
            "[\"constant\", \"0x21\", \"$Const\"],\n"
            "[\"constant\", \"0x22\", \"$Shape\"],\n"
            "[\"dead\", \"0x23\"],\n"
            "[\"dead\", \"0x22\"],\n"
            "[\"dead\", \"0x21\"],\n");
}

TEST_F(OpDefTest, StreamRoundTripKeepsNodesHashesAndOrder) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  const int32_t data[2] = {3, -5};
  OutputDef cdef = def4(DType::Int32, 1, 1, 1, 2, 0, 0.0f);
  // The ids in this test use the upper words 7 and 42, so the copy also has to bring back full
  // 64-bit ids and the order they give.
  ASSERT_EQ(defs.internal_const_node(7 * kHi + 1, &cdef, reinterpret_cast<unsigned char const*>(data), 8), 0);
  OutputDef sdef = def4(DType::Int32, 1, 2, 3, 4, 0, 0.0f);
  ASSERT_EQ(defs.internal_const_node(7 * kHi + 2, &sdef, nullptr, 0), 0);
  OutputDef out = def4(DType::QUInt8, 1, 8, 8, 32, 12, 0.25f);
  OpDef* conv = node(g, "z::Conv2d", 42 * kHi + 3, {7 * kHi + 1, 7 * kHi + 2}, &out);
  conv->flags_part.flags |= kOpDefTransient;  // never written
  node(g, "z::Output", 42 * kHi + 4, {42 * kHi + 3}, nullptr);
  // Makes an interned scalar whose id is derived from its value, next to the constants with chosen
  // ids, so that both kinds pass through the stream.
  const OpRef scalar = defs.gen_Const_scalar_int32(*conv, -9);

  std::vector<uint32_t> blob = opdef_stream(g);
  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize_opdefs(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  ASSERT_NE(id, 0u);
  Graph* r = graph_registry::lookup_graph(id);
  ASSERT_NE(r, nullptr);
  kora::GraphOpDefs* back = kora::find_graph_opdefs(*r);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->opdefs().size(), defs.opdefs().size());
  auto a = defs.opdefs().begin();
  // Both maps are walked in step. The sizes were asserted equal above, so the first iterator
  // cannot run past its end, and equal keys at each step mean equal order.
  for (auto b = back->opdefs().begin(); b != back->opdefs().end(); ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    OpDef const& x = *a->second.def;
    OpDef const& y = *b->second.def;
    // The Conv2d node differs from its copy in the transient bit, which the stream drops, and must
    // still count as the same, so the comparison has to leave that bit out.
    EXPECT_TRUE(x.exact_same_as(y)) << x.name.c_str();
    EXPECT_TRUE(OpDef::compare_eq(x, y)) << x.name.c_str();
    EXPECT_EQ(y.flags() & kOpDefTransient, 0);
    // Consumers have no words of their own in the stream; loading has to rebuild these sets from
    // the nodes' inputs.
    EXPECT_EQ(a->second.consumers, b->second.consumers);
    // The flag marks the nodes that derive from OpDef_ConstBase, which is what makes the static
    // casts below valid.
    if (x.has_flag(kOpDefConstData)) {
      auto const& cx = static_cast<kora::OpDef_ConstBase const&>(x);
      auto const& cy = static_cast<kora::OpDef_ConstBase const&>(y);
      EXPECT_EQ(cx.get_content_hash_func(), cy.get_content_hash_func());
    }
  }
  auto const* c = dynamic_cast<kora::OpDef_Const const*>(back->find(7 * kHi + 1));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->const_data_len(), 8u);
  EXPECT_EQ(std::memcmp(c->const_data_ptr(), data, 8), 0);
  EXPECT_NE(dynamic_cast<kora::OpDef_Shape const*>(back->find(7 * kHi + 2)), nullptr);
  // An interned scalar keeps its value and is found again by it.
  auto const* sc = dynamic_cast<kora::OpDef_Const const*>(back->find(scalar.id));
  ASSERT_NE(sc, nullptr);
  ASSERT_NE(sc->get_tensor(), nullptr);
  EXPECT_EQ(sc->const_data_len(), 4u);
  EXPECT_TRUE(back->check_scalar_already(scalar.id, DType::Int32, -9.0f).found);
  // The id counter moves past the largest upper word.
  EXPECT_GE(r->next_op_id(), 43u);
  // Writing the copy gives the same stream.
  EXPECT_EQ(opdef_stream(*r), blob);
  // The same stream through the call interface.
  std::vector<uint32_t> via(blob.size() + 4);
  // The call interface rounds the byte count up to a multiple of 8: a stream of 5 words, 20 bytes,
  // would be reported as 24. The four spare words of the buffer leave room for that padding.
  EXPECT_EQ(corvane_nn_serialize_opdefs(id, via.data(), uint32_t(via.size() * 4)), int((blob.size() * 4 + 7) & ~7u));
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), via.begin()));
  // A null buffer with length 0 asks for the size only, and the answer is the same rounded count
  // that a real write returns.
  EXPECT_EQ(corvane_nn_serialize_opdefs(id, nullptr, 0), int((blob.size() * 4 + 7) & ~7u));
}

// A refused stream still makes the call return 0; the sign of refusal is that the id is set to 0.
// A caller has to check the id and not just the status.
TEST_F(OpDefTest, MalformedStreamsAreRefused) {
  Graph g(1, nullptr, 0);
  OutputDef out = def4(DType::Int32, 1, 1, 1, 4, 0, 0.0f);
  const int32_t data[4] = {1, 2, 3, 4};
  kora::graph_opdefs(g).internal_const_node(5, &out, reinterpret_cast<unsigned char const*>(data), 16);
  const std::vector<uint32_t> good = opdef_stream(g);
  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize_opdefs(&id, good.data(), uint32_t(good.size() * 4)), 0);
  // A nonzero id here shows that the unedited stream loads and that the zeros expected further
  // down are written by the refusing calls, not left over from the start.
  EXPECT_NE(id, 0u);
  // Words: 2+2 ids, count, kind, flags, hash, id (2), name len + 2 words,
  // k, rank at 14, dtype, 4 dims, zero, step, data len at 22.
  ASSERT_EQ(good[14], 4u);
  // Words 14 and 22 are checked first because the edits below depend on these offsets. The 16
  // bytes are four Int32 elements, held in words 23 to 26.
  ASSERT_EQ(good[22], 16u);

  // Data shorter than the constant's storage.
  std::vector<uint32_t> shortdata(good.begin(), good.begin() + 23);
  // The stream itself stays consistent, with a length of 8 followed by two data words. What is
  // wrong is that the output def, 1x1x1x4 of Int32, needs 16 bytes.
  shortdata[22] = 8;
  shortdata.push_back(1);
  shortdata.push_back(2);
  EXPECT_EQ(corvane_nn_deserialize_opdefs(&id, shortdata.data(), uint32_t(shortdata.size() * 4)), 0);
  EXPECT_EQ(id, 0u);

  // Truncated anywhere.
  for (size_t n = 1; n < good.size(); ++n) {
    // The cut moves one word at a time, from a lone header word up to a stream that lacks only its
    // last data word, so every field takes a turn at being the first one missing.
    EXPECT_EQ(corvane_nn_deserialize_opdefs(&id, good.data(), uint32_t(n * 4)), 0);
    EXPECT_EQ(id, 0u) << n;
  }
  // A data length beyond the stream.
  std::vector<uint32_t> huge = good;
  // The length is a multiple of 4 and still positive as a signed int, so only the comparison with
  // the 16 bytes that remain can catch it.
  huge[22] = 0x7FFFFFF0u;
  EXPECT_EQ(corvane_nn_deserialize_opdefs(&id, huge.data(), uint32_t(huge.size() * 4)), 0);
  EXPECT_EQ(id, 0u);
}

TEST_F(OpDefTest, ConstantFromShortDataKeepsNoTensor) {
  Graph g(1, nullptr, 0);
  OutputDef out = def4(DType::Int32, 1, 1, 1, 4, 0, 0.0f);
  const int32_t data[2] = {1, 2};
  // Built directly, without the graph's insertion checks: 8 bytes are offered where the def needs
  // 16. The constructor does not throw; it leaves the node without a tensor and with a data length
  // of 0, which is how a caller can tell.
  kora::OpDef_Const c(g, 9, out, reinterpret_cast<unsigned char const*>(data), 8);
  EXPECT_EQ(c.get_tensor(), nullptr);
  EXPECT_EQ(c.const_data_len(), 0u);
  EXPECT_NE(c.get_content_hash_func(), 0u);
}

TEST_F(OpDefTest, WideRankWritesAndReadsBackEightDims) {
  Graph g(1, nullptr, 0);
  OutputDef wide{};
  // The rank is larger than the eight dims that are stored. It is written and read back as 10,
  // while the number of dim words stops at 8.
  wide.rank = 10;
  wide.dtype = DType::Float32;
  for (unsigned i = 0; i < 8; ++i) wide.dims[i] = i + 1;
  wide.zero_offset = -3;
  wide.stepsize = 0.5f;
  node(g, "z::Wide", 3, {}, &wide);
  const std::vector<uint32_t> s = opdef_stream(g);
  // header 5, kind, flags, hash, id 2, name len 1 + 2, k, rank, dtype, 8 dims, zero, step
  ASSERT_EQ(s.size(), 5u + 1 + 2 + 2 + 3 + 1 + 2 + 8 + 2);
  // The rank comes after 5 header words, 3 for kind, flags and hash, 2 for the id, 3 for the name
  // and 1 more: 5 + 3 + 2 + 3 + 1 = 14. The element type follows at 15 and the dims fill words 16
  // to 23.
  EXPECT_EQ(s[14], 10u);
  EXPECT_EQ(std::vector<uint32_t>(s.begin() + 16, s.begin() + 24), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize_opdefs(&id, s.data(), uint32_t(s.size() * 4)), 0);
  ASSERT_NE(id, 0u);
  Graph* r = graph_registry::lookup_graph(id);
  ASSERT_NE(r, nullptr);
  kora::GraphOpDefs* back = kora::find_graph_opdefs(*r);
  ASSERT_NE(back, nullptr);
  OpDef const* d = back->find(3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->output_def.rank, 10u);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(d->output_def.dims[i], i + 1) << i;
  EXPECT_EQ(d->output_def.zero_offset, -3);
  EXPECT_EQ(d->output_def.stepsize, 0.5f);
  // Writing the copy again gives the same words, so neither direction clips the rank or loses a
  // dim.
  EXPECT_EQ(opdef_stream(*r), s);
}

TEST_F(OpDefTest, HashesAndOrdering) {
  Graph g(1, nullptr, 0);
  OutputDef a = def4(DType::QUInt8, 1, 2, 2, 32, 0, 0.5f);
  OutputDef b = a;
  b.stepsize = 0.75f;
  OpDef x(g, 10, string_tag_t::map_str("z::Relu"), {1}, &a);
  OpDef y(g, 11, string_tag_t::map_str("z::Relu"), {1}, &b);
  // x and y share name and inputs, so the order cannot come from those. The next checks make it a
  // strict order: not both ways round, and never a node before itself, as sorting with it
  // requires.
  EXPECT_TRUE(OpDef::compare_less(x, y));
  EXPECT_FALSE(OpDef::compare_less(y, x));
  EXPECT_FALSE(OpDef::compare_less(x, x));
  kora::OpDef_Shape s(g, 12, a);
  // A shape node and an ordinary node built from the same output def are still ordered, with the
  // shape first, and are not equal.
  EXPECT_TRUE(OpDef::compare_less(s, x));
  EXPECT_FALSE(OpDef::compare_less(x, s));
  EXPECT_FALSE(OpDef::compare_eq(s, x));
  // Basic hash of a shape node, spelled out.
  uint32_t h = 4u | (uint32_t(s.flags_part.name_hash) << 16);
  // The dims are folded in from first to last with wrapping 32-bit arithmetic, so the same dims in
  // another order give a different hash in general.
  for (unsigned i = 0; i < 4; ++i) h = a.dims[i] ^ (h * 1060881u);
  uint32_t step;
  // Copies the bit pattern of the float; a conversion would lose the fraction.
  std::memcpy(&step, &a.stepsize, 4);
  // Doubling the step's bits shifts out the sign bit, so 0.0f and -0.0f contribute the same value.
  // For the step 0.5f, 0x3F000000 becomes 0x7E000000.
  const uint32_t want = ((0u * 266753u) ^ (step * 2u)) * 1066001u ^ (1u * 5247545u) ^ h;
  EXPECT_EQ(s.find_content_hash(), want);
  EXPECT_TRUE(kora::compare_eq(a, a));
  EXPECT_FALSE(kora::compare_eq(a, b));

  // Exemplar of a node without output.
  OpDef none(g, 13, string_tag_t::map_str("z::Sink"), {1}, nullptr);
  // The node has no output def of its own, so it needs the second argument as a replacement; with
  // null there the call throws.
  EXPECT_THROW(none.make_output_exemplar(&a, nullptr), std::length_error);
  OpDef e = none.make_output_exemplar(&a, &b);
  EXPECT_EQ(e.id, 13u);
  // The flags are worked out anew for the copy: the source had no output and so 0x18, while the
  // exemplar has an output but no inputs, which gives 0x8.
  EXPECT_EQ(e.flags(), 0x8);
  EXPECT_TRUE(e.inputs.empty());
  // 0.75f is the step of b, so the output def comes from the second argument and not from the
  // first, whose step is 0.5f.
  EXPECT_EQ(e.output_def.stepsize, 0.75f);
  EXPECT_EQ(e.output_def.dims[3], 32u);
}

TEST_F(OpDefTest, OpMapInsertReplaceExtract) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef sd = def4(DType::Int32, 1, 2, 3, 4, 0, 0.0f);
  kora::OpDef_Shape shape(g, 5, sd);
  kora::OpIoPtrs io(g, &shape);
  kora::op_uptr first = shape.generate(io);
  // The raw pointers identify the two ops after ownership has moved, as both are generated from
  // the same node and look alike.
  Op* first_raw = first.get();
  EXPECT_TRUE(defs.insert_op(5, std::move(first), false));
  kora::op_uptr second = shape.generate(io);
  Op* second_raw = second.get();
  // Without the replace argument an occupied id keeps its op, and the refused unique_ptr is not
  // emptied, so the same op can be offered again below.
  EXPECT_FALSE(defs.insert_op(5, std::move(second), false));
  EXPECT_EQ(second.get(), second_raw);  // left with the caller
  EXPECT_EQ(defs.get_op_at(5), first_raw);
  // Replacing succeeds but still returns false: the result tells whether the id was new, not
  // whether the op was stored.
  EXPECT_FALSE(defs.insert_op(5, std::move(second), true));
  EXPECT_EQ(defs.get_op_at(5), second_raw);
  ASSERT_NE(defs.get_tensor(5, 0), nullptr);
  // The two lookups treat an id without an op differently: get_tensor returns null, get_op_at
  // throws.
  EXPECT_EQ(defs.get_tensor(6, 0), nullptr);
  EXPECT_THROW(defs.get_op_at(6), std::out_of_range);
  kora::op_uptr out = defs.extract_op(5);
  EXPECT_EQ(out.get(), second_raw);
  // Extracting hands the op to the caller and removes its entry, so there is nothing left to
  // erase.
  EXPECT_FALSE(defs.erase_op(5));
  // Nothing above took an id from the counter, so this is the upper word a new graph starts with.
  // It is 4112, above the words 4097 to 4101 seen in the ids of interned constants and shapes.
  EXPECT_EQ(g.new_id(7) >> 32, 0x1010u);
}

TEST_F(OpDefTest, InsertPlaceholdersAndHangingRefs) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 32);
  // Node 21 does not exist yet. The insert makes an empty entry for it that already records its
  // consumer: the id is in the map, but find reports no node.
  node(g, "z::Relu", 20, {21}, &o);
  ASSERT_EQ(defs.opdefs().count(21), 1u);
  EXPECT_EQ(defs.find(21), nullptr);
  EXPECT_EQ(defs.num_consumers_of(21), 1u);
  node(g, "z::Src", 21, {}, &o);  // fills the placeholder
  // Filling the placeholder keeps the consumer recorded earlier; starting with an empty set would
  // make node 21 look unused and open to deletion.
  EXPECT_EQ(defs.num_consumers_of(21), 1u);
  auto dup = std::make_unique<OpDef>(g, 21, string_tag_t::map_str("z::Src"), std::vector<OpRef>{}, &o);
  // An id that already has a node is refused with 9, and the new node stays with the caller.
  EXPECT_EQ(defs.op_node_insert(dup), 9);
  EXPECT_NE(dup, nullptr);

  g.set_state(Graph::kPrepared);
  auto hang = std::make_unique<OpDef>(g, 30, string_tag_t::map_str("z::Relu"), std::vector<OpRef>{99}, &o);
  // In the prepared state no placeholder is made for the unknown input 99. The insert reports 255,
  // yet node 30 itself is in the graph afterwards, so a caller must not take the error to mean
  // that nothing changed.
  EXPECT_EQ(defs.op_node_insert(hang), 255);
  EXPECT_NE(defs.find(30), nullptr);
  EXPECT_EQ(defs.opdefs().count(99), 0u);
  EXPECT_THROW(defs.num_consumers_of(99), std::out_of_range);
  EXPECT_THROW(defs.make_op_node(string_tag_t::map_str("z::X"), 0, nullptr, 0, &o), std::runtime_error);
}

TEST_F(OpDefTest, DeletionCascadesThroughProducers) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef o = def4(DType::Int32, 1, 1, 1, 1, 0, 0.0f);
  const int32_t v = 4;
  defs.internal_const_node(1, &o, reinterpret_cast<unsigned char const*>(&v), 4);
  node(g, "z::A", 2, {1}, &o);
  node(g, "z::B", 3, {2}, &o);
  node(g, "z::Keep", 4, {1}, &o);  // keeps the constant alive
  // Gives node 2 an op, so that the removal of the op along with its node can be checked below. It
  // is generated from the constant's definition only because that needs no inputs.
  defs.insert_op(2, kora::op_uptr(defs.find(1)->generate(kora::OpIoPtrs(g, defs.find(1)))), false);
  defs.delete_opdef_if_no_refs(2);  // has a consumer: nothing
  EXPECT_TRUE(defs.pending_deletions().empty());
  defs.delete_opdef_if_no_refs(3);
  // Asking for deletion only marks the node, by setting both low flag bits, and queues it. It can
  // still be found until the queue is worked off.
  EXPECT_EQ(defs.find(3)->flags() & 3, 3);
  // Removing 3 takes the last consumer from 2, which then goes as well together with its op. Node
  // 1 loses one of its two consumers and stays because node 4 still reads it.
  EXPECT_EQ(defs.collect_deletable_nodes(), 0);
  EXPECT_EQ(defs.find(3), nullptr);
  EXPECT_EQ(defs.find(2), nullptr);
  EXPECT_EQ(defs.op_map().count(2), 0u);
  ASSERT_NE(defs.find(1), nullptr);
  EXPECT_EQ(defs.num_consumers_of(1), 1u);
  EXPECT_NE(defs.find(4), nullptr);
}

// A memo type with nothing added, set against ConcatOptMemo: it is the one a remap is expected to
// throw away.
struct PlainMemo : OpDefMemoBase {};

TEST_F(OpDefTest, RemapMovesConsumersAndFiltersMemos) {
  optionpair opts[] = {{"python_out", 0, "x", 0}};
  Graph g(1, opts, 1);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 32);
  node(g, "z::Src", 1, {}, &o);
  node(g, "z::Src", 2, {}, &o);
  // Node 3 reads node 2 through both inputs. Consumers are counted as nodes, not as inputs, which
  // is why node 1 ends up with two of them after the remap: 3 and 4.
  node(g, "z::Use", 3, {2, 2}, &o);
  node(g, "z::Use", 4, {1}, &o);
  auto memo = std::make_unique<ConcatOptMemo>();
  memo->state = 1;
  // Kept to identify the memo later, since the node's memo list owns it after add_memo.
  ConcatOptMemo* cm = memo.get();
  defs.add_memo(defs.op_def_posn(3), std::move(memo));
  defs.add_memo(defs.op_def_posn(3), std::make_unique<PlainMemo>());
  ASSERT_NE(defs.opdefs().at(3).memos->find_memo(typeid(ConcatOptMemo)), nullptr);

  // keep_smaller with new id > old id moves 2's consumers onto 1.
  EXPECT_TRUE(defs.remap_id(1, 2, true));
  EXPECT_EQ(defs.num_consumers_of(2), 0u);
  EXPECT_EQ(defs.num_consumers_of(1), 2u);
  EXPECT_EQ(defs.find(3)->inputs[0].id, 1u);
  EXPECT_EQ(defs.find(3)->inputs[1].id, 1u);
  OpDefMemoBase* head = defs.opdefs().at(3).memos.get();
  // Changing node 3's inputs filters its memos: the plain one is dropped, and the ConcatOptMemo
  // survives as the same object with its state set back from 1 to 0.
  ASSERT_EQ(head, cm);
  EXPECT_EQ(cm->state, 0);
  EXPECT_EQ(head->next, nullptr);
  // The old id stays usable as an alias, so references still holding 2 resolve to 1.
  EXPECT_EQ(defs.real_id(2), 1u);

  // Renaming back makes an alias loop.
  EXPECT_FALSE(defs.remap_id(1, 2, false));
  // With 2 standing for 1 and 1 for 2, following the aliases would never end; the lookup detects
  // this and throws.
  EXPECT_THROW(defs.real_id_slowpath(1), std::runtime_error);
  defs.remove_memo(3, cm);
  // Removing the last memo leaves a null list head.
  EXPECT_EQ(defs.opdefs().at(3).memos, nullptr);
}

TEST_F(OpDefTest, OrderingLevelsAndLoops) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 32);
  node(g, "z::Src", 1, {}, &o);
  node(g, "z::A", 2, {1}, &o);
  node(g, "z::B", 3, {1, 2}, &o);
  ASSERT_EQ(defs.order_nodes(true), 0);
  // A node's level follows its longest path from a source. Node 3 reads 1 directly but also
  // through 2, so it lands on the third level and not on the second.
  EXPECT_EQ(defs.ordering().levels, 3);
  EXPECT_EQ(defs.ordering().sorted_records.front()->id, 1u);
  EXPECT_EQ(defs.ordering().sorted_records.back()->id, 3u);

  Graph h(2, nullptr, 0);
  node(h, "z::Src", 1, {}, &o);
  // Node 2 names node 3 before that exists, which a placeholder allows, and node 3 then reads node
  // 2. This closes a loop that only the ordering step reports, not the inserts.
  node(h, "z::A", 2, {1, 3}, &o);
  node(h, "z::B", 3, {2}, &o);
  node(h, "z::Sink", 4, {3}, &o);
  EXPECT_EQ(kora::graph_opdefs(h).order_nodes(false), 255);
}

TEST_F(OpDefTest, SeveralOutputsThroughSelectors) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef multi{};
  multi.dtype = DType::Multi;
  // For a Multi def, zero_offset holds the number of outputs, here 3, and not a quantization
  // offset.
  multi.zero_offset = 3;
  node(g, "z::Split", 1, {}, &multi);
  OutputDef outs[3] = {def4(DType::QUInt8, 1, 1, 1, 10), def4(DType::QUInt8, 1, 1, 1, 11),
                       def4(DType::QUInt8, 1, 1, 1, 12)};
  // The selectors are added out of order on purpose: node 10 picks output 2, node 11 output 0 and
  // node 12 output 1. Results must follow the output index, not the order of the ids.
  const unsigned order[3] = {2, 0, 1};
  for (unsigned i = 0; i < 3; ++i) {
    OutputDef idx = def4(DType::Int32, 1, 1, 3, order[i], 0, 0.0f);
    // The index is carried by a shape constant in its last two dims: the number of outputs, 3, and
    // the output picked. No data is attached.
    defs.internal_const_node(100 + i, &idx, nullptr, 0);
    node(g, "$Out", 10 + i, {1, 100 + i}, &outs[order[i]]);
  }
  std::vector<OutputDef const*> got;
  std::vector<kora::GraphOpDefs::cposn> sel;
  // Collects the selectors' output defs by index and also fills the graph's output map and, on
  // request, the selectors' positions in the node map.
  ASSERT_EQ(defs.collect_multi_outputdef(defs.find(1), got, &defs.output_map(), &sel), 0);
  ASSERT_EQ(got.size(), 3u);
  for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(got[k]->dims[3], 10u + k);
  // Output 0 is picked by node 11, the second selector added.
  EXPECT_EQ(sel[0]->first, 11u);
  EXPECT_EQ(defs.output_map().find(10)->value.index, 2u);
  EXPECT_EQ(defs.output_map().size(), 3u);
  // Node 12 is itself the selector for output 1, so it is returned. Asked for output 0, the lookup
  // goes from 12 back to its source, node 1, and finds the sibling selector 11.
  EXPECT_EQ(defs.implement_OUTPUT_OF(12, 1, false)->id, 12u);
  EXPECT_EQ(defs.implement_OUTPUT_OF(12, 0, false)->id, 11u);
  // The last argument decides what an index without a selector leads to: null for false, an
  // exception for true.
  EXPECT_EQ(defs.implement_OUTPUT_OF(1, 5, false), nullptr);
  EXPECT_THROW(defs.implement_OUTPUT_OF(1, 5, true), std::runtime_error);
  // A selector is resolved to the node behind it and its output index: node 10 stands for output 2
  // of node 1.
  EXPECT_EQ(defs.truegraph_source_id(10), (std::pair<unsigned long long, uint32_t>(1, 2)));
  EXPECT_EQ(defs.truegraph_n_outputs(defs.find(1)), 3u);
  // Selectors and their small index shapes only describe how outputs are wired, so neither is
  // counted as needed.
  EXPECT_FALSE(defs.truegraph_is_needed(defs.find(100)));
  EXPECT_FALSE(defs.truegraph_is_needed(defs.find(10)));

  // A fourth selector.
  OutputDef idx = def4(DType::Int32, 1, 1, 3, 0, 0, 0.0f);
  defs.internal_const_node(103, &idx, nullptr, 0);
  node(g, "$Out", 13, {1, 103}, &outs[0]);
  // Four selectors now hang on a node that declares three outputs, and the new one repeats index
  // 0, so the collection fails.
  EXPECT_EQ(defs.collect_multi_outputdef(defs.find(1), got, nullptr, nullptr), 255);
  // A big shape node is always needed.
  OutputDef big = def4(DType::Int32, 1, 1, 4097, 0, 0, 0.0f);
  defs.internal_const_node(200, &big, nullptr, 0);
  EXPECT_TRUE(defs.truegraph_is_needed(defs.find(200)));
}

TEST_F(OpDefTest, OutputMapOfFiveSelectorsHasCapacity64) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef multi{};
  multi.dtype = DType::Multi;
  multi.zero_offset = 5;
  node(g, "z::Split", 1, {}, &multi);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 10);
  for (unsigned i = 0; i < 5; ++i) {
    OutputDef idx = def4(DType::Int32, 1, 1, 5, i, 0, 0.0f);
    defs.internal_const_node(100 + i, &idx, nullptr, 0);
    node(g, "$Out", 10 + i, {1, 100 + i}, &o);
  }
  std::vector<OutputDef const*> got;
  ASSERT_EQ(defs.collect_multi_outputdef(defs.find(1), got, &defs.output_map(), nullptr), 0);
  // Collecting again keeps the entries.
  ASSERT_EQ(defs.collect_multi_outputdef(defs.find(1), got, &defs.output_map(), nullptr), 0);
  // The second collection must find the keys it added the first time; the size would grow past 5
  // otherwise.
  EXPECT_EQ(defs.output_map().size(), 5u);
  EXPECT_EQ(defs.output_map().capacity(), 64u);
}

TEST_F(OpDefTest, DuplicateSelectorIndexIsABadShape) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef multi{};
  multi.dtype = DType::Multi;
  multi.zero_offset = 2;
  node(g, "z::Split", 1, {}, &multi);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 10);
  // Both selectors below share this one shape, output 0 of 2. Their number matches the declared
  // two outputs, so counting alone would accept them; the repeated index, with output 1 left
  // unpicked, is what has to be caught.
  OutputDef idx = def4(DType::Int32, 1, 1, 2, 0, 0, 0.0f);
  defs.internal_const_node(100, &idx, nullptr, 0);
  node(g, "$Out", 10, {1, 100}, &o);
  node(g, "$Out", 11, {1, 100}, &o);
  std::vector<OutputDef const*> got;
  EXPECT_EQ(defs.collect_multi_outputdef(defs.find(1), got, nullptr, nullptr), 255);
}

TEST_F(OpDefTest, ConstantsAreInternedByValue) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 32);
  // Both halves of this id are chosen to be recognizable, as constants made on behalf of a model
  // node can take over its low word, 0x77.
  OpDef const* model = node(g, "z::Model", 0x55 * kHi + 0x77, {}, &o);

  const OpRef a = defs.gen_Const_scalar_int32(*model, 7);
  const OpRef b = defs.gen_Const_scalar_int32(*model, 7);
  // An interned integer has the fixed upper word 4098 and its value as the low word. The second
  // request finds this id and adds nothing, which leaves two nodes in the graph: the model and one
  // constant.
  EXPECT_EQ(a.id, (4098ull << 32) | 7);
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(defs.opdefs().size(), 2u);
  // Floats are interned under 4097 with their bit pattern as the low word; 1.0f is 0x3F800000.
  EXPECT_EQ(defs.gen_Const_scalar_float(*model, 1.0f).id, (4097ull << 32) | 0x3F800000u);

  // Arrays get fresh ids: the counter in the high word, the model's low word.
  const uint32_t counter = g.next_op_id();
  const int vals[3] = {1, 2, 3};
  const OpRef arr = defs.gen_Const_1D_array_int32_from_data(*model, vals, 3);
  EXPECT_EQ(arr.id, (uint64_t(counter) << 32) | 0x77);
  auto const* c = dynamic_cast<kora::OpDef_Const const*>(defs.find(arr.id));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->flags(), 0x44);
  EXPECT_EQ(c->name, "$Const");
  EXPECT_EQ(std::memcmp(c->const_data_ptr(), vals, 12), 0);

  // Shapes: the same dims give the same node; a clash moves to the next word.
  const unsigned dims[4] = {1, 2, 3, 4};
  const OpRef s1 = defs.gen_Shape(*model, 4, dims);
  EXPECT_EQ(defs.gen_Shape(*model, 4, dims).id, s1.id);
  EXPECT_EQ(s1.id >> 32, 4099u);
  uint32_t h = 11111111u;
  for (unsigned d : dims) h = h * 16789795u + d;
  // The low word of a shape's id is a hash of its dims, folded from 11111111 with wrapping 32-bit
  // arithmetic. Equal dims therefore lead straight to the existing node.
  EXPECT_EQ(uint32_t(s1.id), h);
  // Occupy 4100 with a different node: the next request with a shape of
  // the same hash but other rank skips 4099 and 4100.
  const unsigned d3[3] = {1, 2, 3};
  uint32_t h3 = 11111111u;
  for (unsigned d : d3) h3 = h3 * 16789795u + d;
  node(g, "z::Other", (4099ull << 32) | h3, {}, &o);
  node(g, "z::Other", (4100ull << 32) | h3, {}, &o);
  // The words 4099 and 4100 are taken under this hash by nodes that are not this shape, so the
  // search moves on to 4101.
  EXPECT_EQ(defs.gen_Shape(*model, 3, d3).id >> 32, 4101u);
  // The hash is built from left to right, so the one for {1, 2, 3, 9} is the one for {1, 2, 3}
  // with a further step for 9. All three upper words are occupied under it.
  node(g, "z::Other", (4101ull << 32) | (h3 * 16789795u + 9u), {}, &o);
  node(g, "z::Other", (4099ull << 32) | (h3 * 16789795u + 9u), {}, &o);
  node(g, "z::Other", (4100ull << 32) | (h3 * 16789795u + 9u), {}, &o);
  const unsigned d4[4] = {1, 2, 3, 9};
  // With 4099, 4100 and 4101 all taken, the shape gets a fresh id instead. The low word is then
  // the model's 0x77 and no longer the hash.
  EXPECT_EQ(uint32_t(defs.gen_Shape(*model, 4, d4).id), 0x77u);

  const unsigned wide[9] = {5, 1, 1, 1, 1, 1, 1, 1, 1};
  const OpRef w = defs.gen_Shape(*model, 9, wide);
  // Nine dims are more than an output def holds. Here all but the first are 1, and the node ends
  // up with rank 1 and the dim 5.
  EXPECT_EQ(defs.find(w.id)->output_def.rank, 1u);
  EXPECT_EQ(defs.find(w.id)->output_def.dims[0], 5u);
  // Id 0 is refused with 9, the same result as for an id that is already in use.
  EXPECT_EQ(defs.internal_const_node(0, &o, nullptr, 0), 9);
  EXPECT_EQ(defs.internal_const_node(w.id, &o, nullptr, 0), 9);
}

TEST_F(OpDefTest, FixupsValidate) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  const int32_t axis[2] = {0, 2};
  OutputDef ao = def4(DType::Int32, 1, 1, 1, 2, 0, 0.0f);
  defs.internal_const_node(50, &ao, reinterpret_cast<unsigned char const*>(axis), 8);
  OutputDef o = def4(DType::QUInt8, 2, 4, 4, 32);
  node(g, "z::Node", 60, {}, &o);

  // Results of the fixup calls in this test: 0 for done, 10 for a node or argument that does not
  // fit, 8 once the graph is prepared.
  EXPECT_EQ(g.fixup_axis_const_node(50, 51, 1), 0);
  EXPECT_EQ(g.fixup_axis_const_node(50, 51, 4), 10);
  EXPECT_EQ(g.fixup_axis_const_node(77, 51, 1), 10);
  EXPECT_EQ(g.fixup_axis_const_node(60, 51, 1), 10);  // no data
  // With 0 as the second argument there is nothing to do, so the call succeeds even though node
  // 999 does not exist. With 1, further down, the same id is refused.
  EXPECT_EQ(g.fixup_batch_axis(999, 0), 0);
  EXPECT_EQ(g.fixup_batch_axis(60, 3), 10);
  EXPECT_EQ(g.fixup_batch_axis(60, 1), 10);  // dims[0] is 2
  EXPECT_EQ(g.fixup_batch_axis(999, 1), 10);
  const unsigned shape[4] = {1, 8, 8, 64};
  // The three refusals each break one condition: a rank of 3 for a node of rank 4, a node that
  // does not exist, and a null shape. The call after them meets all three.
  EXPECT_EQ(g.fixup_node_shape(InputDef{60, 0}, shape, 3), 10);
  EXPECT_EQ(g.fixup_node_shape(InputDef{61, 0}, shape, 4), 10);
  EXPECT_EQ(g.fixup_node_shape(InputDef{60, 0}, nullptr, 4), 10);
  EXPECT_EQ(g.fixup_node_shape(InputDef{60, 0}, shape, 4), 0);
  EXPECT_EQ(defs.find(60)->output_def.dims[3], 64u);
  // The same call failed above while dims[0] was 2. The new shape has set it to 1, so it now
  // passes.
  EXPECT_EQ(g.fixup_batch_axis(60, 1), 0);

  g.set_state(Graph::kPrepared);
  // Both calls succeeded a few lines earlier with the same arguments, so only the prepared state
  // can cause the 8.
  EXPECT_EQ(g.fixup_axis_const_node(50, 51, 1), 8);
  EXPECT_EQ(g.fixup_batch_axis(60, 1), 8);
}

TEST_F(OpDefTest, SignedElementTypes) {
  using D = kora::GraphOpDefs;
  EXPECT_TRUE(D::needs_activation_fixup(DType::QInt8));
  EXPECT_TRUE(D::needs_activation_fixup(DType::QInt16));
  EXPECT_FALSE(D::needs_activation_fixup(DType::QUInt8));
  // The fixup flips the top bit of each element, which adds 128 modulo 256. The signed range -128
  // to 127 becomes 0 to 255 in the same order: 0x80, which is -128, becomes 0.
  unsigned char bytes[3] = {0x80, 0x00, 0x7F};
  D::fixup_signed_data(DType::QInt8, bytes, 3);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(bytes[2], 0xFF);
  uint16_t halves[2] = {0x0001, 0x8000};
  // The length is given in bytes, 4 for two 16-bit elements, and the top bit of each half word is
  // flipped.
  D::fixup_signed_data(DType::QInt16, reinterpret_cast<unsigned char*>(halves), 4);
  EXPECT_EQ(halves[0], 0x8001);
  EXPECT_EQ(halves[1], 0x0000);
  for (DType t : {DType::QInt8, DType::QInt16, DType::Float32}) {
    OutputDef d = def4(t, 1, 1, 1, 1, -3, 0.5f);
    D::fixup_signed_activations(d);
    // The zero offset moves with the data: -3 + 128 = 125 for 8 bits and -3 + 32768 = 32765 for 16
    // bits. Float32 is not a signed quantized type and stays at -3.
    const int32_t want = t == DType::QInt8 ? 125 : t == DType::QInt16 ? 32765 : -3;
    EXPECT_EQ(d.zero_offset, want);
    // Undoes the step before, so a def that went through both calls has its element type and zero
    // offset back.
    D::reapply_signed_activations(d);
    EXPECT_EQ(d.dtype, t);
    EXPECT_EQ(d.zero_offset, -3);
  }
}

TEST_F(OpDefTest, PointerSetFindsInputTensorsOfGeneratedOps) {
  Graph g(1, nullptr, 0);
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  const int32_t data[2] = {9, 8};
  OutputDef co = def4(DType::Int32, 1, 1, 1, 2, 0, 0.0f);
  defs.internal_const_node(1, &co, reinterpret_cast<unsigned char const*>(data), 8);
  OutputDef o = def4(DType::QUInt8, 1, 1, 1, 32);
  node(g, "z::Use", 2, {1}, &o);
  node(g, "z::Use", 3, {2}, &o);

  // The constant's op has to be generated and inserted first: the pointer set of node 2 looks up
  // its input tensor in the graph's op map. The constant itself has no inputs, so its set is
  // complete from the start.
  kora::OpIoPtrs cio(g, defs.find(1));
  EXPECT_EQ(cio.status, 0);
  kora::op_uptr cop = defs.find(1)->generate(cio);
  ASSERT_NE(cop, nullptr);
  ASSERT_TRUE(defs.insert_op(1, std::move(cop), false));
  kora::OpIoPtrs io(g, defs.find(2));
  EXPECT_EQ(io.status, 0);
  ASSERT_EQ(io.inputs.size(), 1u);
  EXPECT_EQ(io.inputs[0], defs.get_tensor(1, 0));
  ASSERT_EQ(io.output_defs.size(), 1u);
  // The set points at the def inside the node and does not copy it, so the node has to outlive the
  // set.
  EXPECT_EQ(io.output_defs[0], &defs.find(2)->output_def);
  EXPECT_EQ(io.name, "z::Use");
  // Node 2 has no op yet.
  kora::OpIoPtrs missing(g, defs.find(3));
  // A status of -1 tells the caller that an input's op has not been generated yet; the constructor
  // does not throw.
  EXPECT_EQ(missing.status, -1);
}

TEST_F(OpDefTest, SplitHistoryDecodes) {
  // One entry: one-word form, dimension 1, piece size 4, origin 0x123, no
  // parent; key of position 2 at word index 1.
  std::vector<uint32_t> words = {(1u << 27) | (3u << 22) | 0x123u};
  // The key holds the position in its low 10 bits and the word index above them. Indices count
  // from 1, so index 1 is the only element of words.
  kora::splithist_t h(words, (1u << 10) | 2u);
  EXPECT_EQ(h.origin, 0x123u);
  EXPECT_EQ(h.index, 1u);
  ASSERT_EQ(h.levels.size(), 1u);
  EXPECT_EQ(h.levels[0].dim, 1u);
  EXPECT_EQ(h.levels[0].piece_size, 4u);
  EXPECT_EQ(h.levels[0].position, 2u);
  // A key of 0 means no split history and gives no levels; index 5 lies beyond the single word and
  // throws.
  EXPECT_TRUE(kora::splithist_t(words, 0).levels.empty());
  EXPECT_THROW(kora::splithist_t(words, 5u << 10), std::out_of_range);
}

// ---- writing a graph built from op definitions ---------------------------------

class GraphWriteTest : public OpDefTest {
 protected:
  // Returns the id of a one-node graph that lives in the registry. The local graph only supplies
  // the stream and is gone on return. The id is 0 if the stream was refused.
  uint32_t opdef_graph() {
    Graph g(1, nullptr, 0);
    OutputDef o = def4(DType::QUInt8, 1, 1, 1, 32);
    node(g, "z::Src", 5, {}, &o);
    std::vector<uint32_t> s = opdef_stream(g);
    uint32_t id = 0;
    EXPECT_EQ(corvane_nn_deserialize_opdefs(&id, s.data(), uint32_t(s.size() * 4)), 0);
    return id;
  }
};

TEST_F(GraphWriteTest, SizingWritingAndLoadingBack) {
  const uint32_t id = opdef_graph();
  ASSERT_NE(id, 0u);
  // A null buffer with length 0 asks for the number of bytes a write needs.
  const int need = corvane_nn_serialize(id, nullptr, 0);
  ASSERT_GT(need, 0);
  EXPECT_EQ(need % 8, 0);
  std::vector<uint32_t> small(10, 0xAAAAAAAAu);
  // 40 bytes are too few: the call returns 0 and, as the next check shows, leaves the start of the
  // buffer alone. The call after that fails because its pointer is not word-aligned.
  EXPECT_EQ(corvane_nn_serialize(id, small.data(), 40), 0);
  EXPECT_EQ(small[0], 0xAAAAAAAAu);
  EXPECT_EQ(corvane_nn_serialize(id, reinterpret_cast<char*>(small.data()) + 1, 64), 0);

  // Four words more than needed, so that the fill behind the end marker can be checked. The return
  // value must still be the size asked for, not the size of the buffer.
  std::vector<uint32_t> blob(size_t(need) / 4 + 4, 0);
  const int got = corvane_nn_serialize(id, blob.data(), uint32_t(blob.size() * 4));
  EXPECT_EQ(got, need);
  // The tail: 0 inputs, 0 outputs, one counter 0, op counts 0, 0, 0, the
  // reference section's 0 and the end marker, then 0x55 fill.
  size_t end = 0;
  for (size_t i = 0; i < blob.size(); ++i) {
    // Keeps the last match, in case an earlier word happens to have the marker's value. With no
    // match end stays 0, which the assertion below catches.
    if (blob[i] == 0xBEEFF00Du) end = i;
  }
  ASSERT_GE(end, 8u);
  EXPECT_EQ(std::vector<uint32_t>(blob.begin() + long(end) - 8, blob.begin() + long(end)),
            (std::vector<uint32_t>{0, 0, 1, 0, 0, 0, 0, 0}));
  // The fill runs to the end of the buffer that was passed in, beyond the returned byte count.
  for (size_t i = end + 1; i < blob.size(); ++i) EXPECT_EQ(blob[i], 0x55555555u) << i;

  uint32_t loaded = 0;
  // The length stops right after the end marker, so loading does not depend on the fill.
  ASSERT_EQ(corvane_nn_deserialize(&loaded, blob.data(), uint32_t((end + 1) * 4)), 0);
  ASSERT_NE(loaded, 0u);
  Graph* lg = graph_registry::lookup_graph(loaded);
  ASSERT_NE(lg, nullptr);
  // A graph loaded from a written blob is already in the prepared state.
  EXPECT_EQ(lg->state(), Graph::kPrepared);
  EXPECT_EQ(lg->get_num_inputs(), 0);
  // A loaded graph cannot be written again, and -95 sets that case apart from the -1 given for an
  // unknown id.
  EXPECT_EQ(corvane_nn_serialize(loaded, nullptr, 0), -95);
  EXPECT_EQ(corvane_nn_serialize(0xDEAD, nullptr, 0), -1);
  EXPECT_EQ(corvane_nn_serialize_opdefs(0xDEAD, nullptr, 0), -1);
}

TEST_F(GraphWriteTest, WriterRefusesALoadedGraph) {
  const uint32_t id = opdef_graph();
  std::vector<uint32_t> blob(size_t(corvane_nn_serialize(id, nullptr, 0)) / 4, 0);
  ASSERT_GT(corvane_nn_serialize(id, blob.data(), uint32_t(blob.size() * 4)), 0);
  uint32_t loaded = 0;
  ASSERT_EQ(corvane_nn_deserialize(&loaded, blob.data(), uint32_t(blob.size() * 4)), 0);
  Graph* lg = graph_registry::lookup_graph(loaded);
  ASSERT_NE(lg, nullptr);
  std::vector<uint32_t> out(64, 0);
  // The writer is called directly here because the serializer keeps the error text, while the call
  // interface returns only a number.
  kora::Serializer s(out.data(), 256);
  EXPECT_EQ(kora::graph_serialize(*lg, s), 0u);
  EXPECT_STREQ(s.error_text(), "Cannot serialize graph loaded from serialization!");
  EXPECT_EQ(s.total_bytes(), 0u);
}

// A graph that preparation split over several cores: the whole-graph writer
// (sub-blob 0) refuses it; a sub-blob carries the outputs only when it is the
// one of the core "output_kdu_id" names (a negative id: every sub-blob).
TEST_F(GraphWriteTest, GraphOverSeveralCoresWritesSubBlobsWithOutputsOnTheOwningCore) {
  Graph g(1, nullptr, 0);
  g.outputs.push_back(kora::tensor_generator_lookup<Tensor>::make(nullptr, def4(DType::QUInt8, 1, 1, 1, 4), g));
  ASSERT_TRUE(g.outputs.back());
  // Writes just the input and output section for one sub-blob id and returns the words used, so
  // that sections for different ids can be compared as a whole.
  auto io_words = [&](int32_t blob_id) {
    std::vector<uint32_t> out(256, 0);
    kora::Serializer s(out.data(), unsigned(4 * out.size()), g.allocator());
    s.blob_id = blob_id;
    EXPECT_TRUE(kora::graph_serialize_io(g, s));
    out.resize(s.total_bytes() / 4);
    return out;
  };
  // The reference for the comparisons below, taken before the graph is marked as spanning cores.
  // Word 0 is the number of inputs and word 1 the number of outputs.
  const std::vector<uint32_t> with_outputs = io_words(0);
  ASSERT_GT(with_outputs.size(), 2u);
  EXPECT_EQ(with_outputs[1], 1u);

  g.prepare_deps().spans_cores = true;
  {
    std::vector<uint32_t> out(256, 0);
    kora::Serializer s(out.data(), unsigned(4 * out.size()), g.allocator());
    // The refusal is reported twice, as a line on stdout and in the serializer's error text, and
    // nothing is written.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kora::graph_serialize(g, s), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "graph:7620:ERROR:cannot use serialize method on multi-kdu graph\n");
    EXPECT_STREQ(s.error_text(), "cannot use serialize method on multi-kdu graph");
    EXPECT_EQ(s.total_bytes(), 0u);
  }
  // Sub-blob ids are one higher than core ids, since 0 stands for the whole graph. Core 1 thus
  // owns sub-blob 2, and the sub-blobs 1 and 3 carry two zero counts only.
  g.options().output_kdu_id = 1;
  EXPECT_EQ(io_words(1), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(io_words(3), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(io_words(2), with_outputs);
  g.options().output_kdu_id = -1;
  EXPECT_EQ(io_words(1), with_outputs);
  std::vector<uint32_t> blob(1024, 0);
  kora::Serializer s(blob.data(), unsigned(4 * blob.size()), g.allocator());
  // With a sub-blob id other than 0 the writer accepts the same graph it refused above.
  s.blob_id = 1;
  EXPECT_GT(kora::graph_serialize(g, s), 0u);
}

TEST_F(GraphWriteTest, NodeBuildingEntries) {
  const uint32_t id = opdef_graph();
  NodeOutputDef out{};
  out.rank = 4;
  // Element type 9 is refused. The next call differs only in using type 1 and succeeds, so the
  // type is what the -1 is about.
  out.element_type = 9;
  EXPECT_EQ(corvane_nn_append_node(id, 1, 3, 1, nullptr, 0, &out, 1), -1);
  out.element_type = 1;
  EXPECT_EQ(corvane_nn_append_node(id, 1, 3, 1, nullptr, 0, &out, 1), 0);
  EXPECT_EQ(corvane_nn_append_node_by_name(id, 1, "z::Relu", nullptr, 0, &out, 1), 0);
  EXPECT_EQ(corvane_nn_append_const_node(id, 1, &out, nullptr, 0), 0);
  EXPECT_EQ(corvane_nn_append_node(0xDEAD, 1, 3, 1, nullptr, 0, &out, 1), -1);
  int code = 0;
  EXPECT_EQ(op_type_from_name("Add", &code), 0);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(op_type_from_name("Softmax", &code), 0);
  EXPECT_EQ(code, 11);
  // An unknown name returns 1 and also overwrites the result with -1, so a code left from an
  // earlier lookup cannot be mistaken for an answer.
  EXPECT_EQ(op_type_from_name("Nope", &code), 1);
  EXPECT_EQ(code, -1);
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
