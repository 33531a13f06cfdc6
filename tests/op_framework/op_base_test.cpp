// The op base class: per-op map entries, the op record header, naming, cost,
// default operations, and the fixed-arity storage of typical ops.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "op/op_info.h"
#include "op/typical_op.h"
#include "op/wrapper_ops.h"
#include "op_test_util.h"

namespace {

// Builds small ops, writes their records into word buffers and checks what comes back, along with
// the ops' names, costs and default answers. ProbeOp is the smallest concrete op: its flag word is
// chosen by the test and its execute counts calls. round_trip sends such an op through a
// serializer and the stream constructor, and the header tests judge the Header it returns. The
// later tests fill the fixed tensor arrays of typical ops by hand, then swap, steal or serialize
// them. Each test makes its own Graph, because the graph holds the per-op map.
class ProbeOp : public kora::MetaOpBase {
 public:
  ProbeOp(Graph& g, unsigned long long id, uint32_t flags = 0) : MetaOpBase(g, id), flags_(flags) {}
  ProbeOp(Graph& g, kora::Deserializer& d) : MetaOpBase(g, d) {}
  GraphStatus execute() const override {
    ++runs;
    return 7;
  }
  uint32_t get_flag_word() const override { return flags_; }
  uint32_t flags_ = 0;
  // Mutable because execute is const yet has to count its calls.
  mutable int runs = 0;
};

struct Header {
  uint32_t type_word;
  uint64_t id;
  int wait, signal;
  uint32_t words;  // words of the record
};

// Writes the op's record header and reads it back through the op base's
// stream constructor.
Header round_trip(Graph& g, ProbeOp const& op) {
  std::vector<uint32_t> buf(64);
  kora::Serializer s(buf.data(), unsigned(buf.size() * 4));
  op.serialize_common(s);
  const unsigned bytes = s.total_bytes();
  kora::Deserializer d(reinterpret_cast<char const*>(buf.data()), bytes, &g);
  Header h{};
  h.type_word = d.word();
  (void)d.deserialize_str();  // the name on the type's first use
  // The low two of these bits say which checkpoint words follow the id, so op_flags must be set
  // before the constructor reads on.
  d.op_flags = h.type_word >> 28;
  ProbeOp back(g, d);
  // The results are taken from the deserializer's scratch fields because an op built from a stream
  // has no map entry to ask.
  h.id = d.cur_op_id;
  h.wait = d.cur_wait_idx;
  h.signal = d.cur_signal_idx;
  h.words = bytes / 4;
  EXPECT_EQ(d.bytes_left(), 0u);
  return h;
}

TEST(OpBase, CheckpointPairsWriteTheirStoreTypeAndReadBack) {
  struct Case {
    std::pair<int, int> chk;
    uint32_t type;
    std::pair<int, int> back;
    uint32_t extra_words;
  };
  // Type 1 stores no checkpoint words and reads back as {0, -1}, so {-1, -1} does not survive the
  // trip. {0, 5} needs just the signal word and {7, -1} just the wait word. In {-1, 5} the wait
  // differs from the implied 0, so both words are written.
  const Case cases[] = {
      {{-1, -1}, 1, {0, -1}, 0}, {{0, -1}, 1, {0, -1}, 0}, {{0, 5}, 2, {0, 5}, 1},
      {{7, -1}, 3, {7, -1}, 1},  {{7, 5}, 0, {7, 5}, 2},   {{-1, 5}, 0, {-1, 5}, 2},
  };
  Graph g;
  // The name takes one extra word plus its characters rounded up to whole words: 9 characters give
  // 1 + (9 + 3) / 4 = 4.
  const uint32_t name_words = 1 + (uint32_t(std::strlen(typeid(ProbeOp).name())) + 3) / 4;
  for (Case const& c : cases) {
    // The two halves of the id differ, so a lost or swapped half would show.
    ProbeOp op(g, 0x1122334455667788ull);
    op.set_chkpts(c.chk);
    EXPECT_EQ(op.get_chkpt_store_type(), c.type);
    const Header h = round_trip(g, op);
    EXPECT_EQ(h.type_word >> 28, c.type);
    EXPECT_EQ(h.id, 0x1122334455667788ull);
    EXPECT_EQ(std::make_pair(h.wait, h.signal), c.back);
    // Type word, name, two id words, then the checkpoint words: {7, 5} adds two, {0, 5} one.
    EXPECT_EQ(h.words, 1 + name_words + 2 + c.extra_words);
  }
}

TEST(OpBase, OnlyFlagBit4ReachesTheTypeWord) {
  Graph g;
  for (uint32_t f : {0x2004u, 0x4u, 0x8u, 0x10u, 0x200u, 0x20004u}) {
    ProbeOp op(g, 9, f);
    // A fresh op has store type 1, so 0x2004 gives 1 | 4 = 5 while 0x8 gives plain 1.
    EXPECT_EQ(round_trip(g, op).type_word >> 28, 1u | (f & 4u)) << f;
    EXPECT_EQ(op.get_serialize_flags(kora::ChkptBoth), f & 4u);
  }
}

TEST(OpBase, StreamScratchIsTakenOnlyWhileItsIdIsZero) {
  Graph g;
  const uint32_t words[] = {5, 0, 6, 0};  // two ids, store type 1
  kora::Deserializer d(reinterpret_cast<char const*>(words), sizeof(words), &g);
  // This stream has no type word to take the flags from, so they are set by hand; 1 means no
  // checkpoint words follow an id.
  d.op_flags = 1;
  ProbeOp first(g, d);
  ProbeOp second(g, d);
  // The second constructor finds the scratch id already at 5, so its own 6 is not stored.
  // load_op_section zeroes cur_op_id after each op so that the next one can be seen.
  EXPECT_EQ(d.cur_op_id, 5u);
  // Ops read from a blob have no per-op map entry.
  try {
    first.get_extra_info();
    ADD_FAILURE();
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "minimap::at");
  }
  EXPECT_EQ(first.get_chkpt_store_type(), kora::ChkptNone);
}

TEST(OpBase, EnteringAnAddressAgainKeepsItsEntry) {
  Graph g;
  alignas(ProbeOp) unsigned char storage[sizeof(ProbeOp)];
  auto* a = new (storage) ProbeOp(g, 11);
  a->set_chkpts({3, 4});
  const uint32_t count = g.op_map().count();
  a->~ProbeOp();  // the destructor leaves the map alone
  // The map is keyed by address, so this op lands on the entry left by the first. The count stays
  // the same, but id and checkpoints are set afresh; otherwise the new op would inherit {3, 4}.
  auto* b = new (storage) ProbeOp(g, 12);
  EXPECT_EQ(g.op_map().count(), count);
  EXPECT_EQ(b->id(), 12u);
  EXPECT_EQ(b->get_extra_info().chkpts, std::make_pair(-1, -1));
  b->~ProbeOp();
}

TEST(OpBase, DefaultsNamesAndCosts) {
  Graph g;
  ProbeOp op(g, 1);
  tensor_uptr none(nullptr, kora::DeleterWithDisable<Tensor>(false));
  EXPECT_FALSE(op.set_input(0, nullptr));
  EXPECT_FALSE(op.swap_output(0, none));
  EXPECT_EQ(op.cost(), std::ldexp(1.0f, 48));  // no op-info record
  EXPECT_STREQ(op.true_name(), typeid(ProbeOp).name());
  EXPECT_FALSE(op.is_const());

  // A record with a name names the type, even a wrapper type; the cost comes
  // from the record's function.
  struct NamedOp : ProbeOp {
    using ProbeOp::ProbeOp;
  };
  kora::register_op_info(typeid(NamedOp), kora::cost_func_from_str("FAST"), 0x4,
                         static_cast<kora::simple_op_factory_fn>(nullptr), false, "z::Named");
  NamedOp named(g, 2);
  EXPECT_STREQ(named.true_name(), "z::Named");
  EXPECT_EQ(named.cost(), 256.0f);

  tensor_uptr shape(new TensorShape<4>(std::array<unsigned, 4>{1, 2, 3, 4}.data()), kora::DeleterWithDisable<Tensor>(false));
  kora::ConstWrapperOp c(g, 3, std::move(shape));
  EXPECT_STREQ(c.true_name(), "Const");
  EXPECT_TRUE(c.is_const());
  tensor_uptr shape2(new TensorShape<2>(std::array<unsigned, 2>{5, 6}.data()), kora::DeleterWithDisable<Tensor>(false));
  kora::ShapeWrapperOp s(g, 4, std::move(shape2));
  EXPECT_STREQ(s.true_name(), "Shape");
  EXPECT_STREQ(kora::get_op_true_name(nullptr), "op nullptr");
  EXPECT_STREQ(kora::get_op_true_name(&c), "Const");
}

TEST(OpBase, CompileRunsExecuteAndNoOpReturnsZero) {
  Graph g;
  ProbeOp op(g, 1);
  auto [fn, arg] = op.compile();
  EXPECT_EQ(arg, &op);
  EXPECT_EQ(fn, kora::Executable::execute_address(&op));
  // The pair can be called without knowing the op's type: it ends in ProbeOp::execute, which
  // returns 7 and raises runs to 1.
  EXPECT_EQ(fn(arg, &g), 7);
  EXPECT_EQ(op.runs, 1);
  EXPECT_EQ(kora::Executable::no_op_function(nullptr, &g), 0);
  EXPECT_NE(kora::Executable::vtable(&op), nullptr);

  auto* heap = new ProbeOp(g, 2);
  { kora::op_uptr kept(heap, kora::DeleterWithDisable<Op>(true)); }  // disabled: not deleted
  // Reading through heap is valid because the first owner's deleter was disabled; the next owner
  // deletes the op.
  EXPECT_EQ(heap->runs, 0);
  { kora::op_uptr owned(heap, kora::DeleterWithDisable<Op>(false)); }
}

// Fixed-arity storage, built the way graph building does.
int two_out(Tensor&, Tensor&, Tensor const&) { return 0; }
// TypicalOp takes its arity from the parameter list: non-const references are outputs, const ones
// inputs. This one has one output and no input.
int one_out(Tensor&) { return 0; }
int ten_in(Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
           Tensor const&, Tensor const&, Tensor const&) {
  return 0;
}

// The first dimension serves as a mark to tell tensors apart. Deletion is enabled, so whoever
// holds the pointer last frees the tensor.
tensor_uptr heap_shape(unsigned d0) {
  const unsigned dims[4] = {d0, 1, 1, 1};
  return tensor_uptr(new TensorShape<4>(dims), kora::DeleterWithDisable<Tensor>(false));
}

TEST(TypicalOpStorage, SwapGetAndSetFollowTheFixedArrays) {
  Graph g;
  kora::OpIoPtrs io(g, 21, {}, {}, {});
  kora::TypicalOp<&two_out> op(io);
  EXPECT_EQ(op.num_inputs_outputs(), std::make_pair(1u, 2u));
  tensor_uptr t0 = heap_shape(1);
  Tensor* raw0 = t0.get();
  EXPECT_TRUE(op.swap_output(0, t0));  // moved in
  EXPECT_FALSE(t0);
  tensor_uptr t1 = heap_shape(2);
  EXPECT_FALSE(op.swap_output(0, t1));  // both hold a tensor: nothing changes
  EXPECT_TRUE(t1);
  EXPECT_TRUE(op.install_output(1, std::move(t1)));
  // An output index past the end is refused with false, whereas set_input throws for one.
  EXPECT_FALSE(op.swap_output(2, t0));
  EXPECT_TRUE(op.set_input(0, raw0));
  EXPECT_THROW(op.set_input(1, raw0), std::out_of_range);
  EXPECT_EQ(op.get_input_output(0, true), raw0);
  EXPECT_EQ(op.get_input_output(0, false), raw0);
  EXPECT_EQ(op.get_input_output(1, false)->dim(0), 2u);
  tensor_uptr back = op.steal_output(0);  // swapping an empty pointer out returns the op's tensor
  EXPECT_EQ(back.get(), raw0);
  EXPECT_EQ(op.get_input_output(0, false), nullptr);

  kora::TypicalOp<&one_out> none_in(io);
  try {
    // raw0 is still alive here because back owns it since the steal. With no inputs even index 0
    // is out of range.
    none_in.set_input(0, raw0);
    ADD_FAILURE();
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "array<T, 0>::at");
  }
}

TEST(TypicalOpStorage, CountWordOfNoInputsAndOfTenInputs) {
  Graph g;
  kora::OpIoPtrs io(g, 22, {}, {}, {});
  kora::TypicalOp<&one_out> producer(io);
  ASSERT_TRUE(producer.install_output(0, heap_shape(3)));
  std::vector<uint32_t> buf(64);
  kora::Serializer s(buf.data(), unsigned(buf.size() * 4));
  producer.serialize(s);
  const uint32_t name_words = 1 + (uint32_t(std::strlen(producer.true_name())) + 3) / 4;
  // The count word follows the type word, name and id. Outputs are counted in the high half and
  // inputs in the low half, so one output and no input give 1 << 16.
  EXPECT_EQ(buf[1 + name_words + 2], 1u << 16);

  kora::TypicalOp<&ten_in> consumer(io);
  for (unsigned i = 0; i < 10; ++i) consumer.set_input(i, producer.get_input_output(0, false));
  // A new serializer starts again at buf[0] and has seen no types, so the name is written in full
  // and the offset is worked out as before.
  kora::Serializer s2(buf.data(), unsigned(buf.size() * 4));
  consumer.serialize(s2);
  const uint32_t name_words2 = 1 + (uint32_t(std::strlen(consumer.true_name())) + 3) / 4;
  EXPECT_EQ(buf[1 + name_words2 + 2], 10u);
}

}  // namespace
