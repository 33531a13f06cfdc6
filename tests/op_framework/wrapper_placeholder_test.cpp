// Constant and shape wrappers, meta op bases, cloning, placeholders and the
// barrier op.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <typeindex>

#include "nn_os.h"
#include "op/op_info.h"
#include "op/placeholder_ops.h"
#include "op/wrapper_ops.h"
#include "op_test_util.h"

namespace {

using optest::OpKey;
using optest::OpSectionWriter;

// Passing false leaves the deleter active, so the returned pointer owns its tensor; a null pointer
// is accepted too.
tensor_uptr heap(Tensor* t) { return tensor_uptr(t, kora::DeleterWithDisable<Tensor>(false)); }

TEST(Wrappers, ConstantWrapperHoldsItsTensorAndRoundTrips) {
  optest::BlockPool pool;
  OpSectionWriter w(pool);
  auto* c = w.flat<Tdefs::PlainFloat>({1, 1, 1, 3}, {5, 6, 7});
  auto wg = optest::make_graph(pool);
  // Passing true switches the deleter off; otherwise the tensor would be released by both the op
  // and the writer.
  tensor_uptr held(c, kora::DeleterWithDisable<Tensor>(true));  // the writer owns it
  kora::ConstWrapperOp op(*wg, 0x55, std::move(held));
  EXPECT_EQ(op.num_inputs_outputs(), std::make_pair(0u, 1u));
  // The wrapper has a single output, yet index 7 still yields it: the output index is not
  // range-checked here, unlike in the placeholder test below.
  EXPECT_EQ(op.get_input_output(7, false), c);
  EXPECT_EQ(op.get_input_output(0, true), nullptr);
  EXPECT_EQ(op.compile().first, &kora::Executable::no_op_function);
  // compile() yields a function and its argument, called here as a pair; for a constant that is
  // the shared no-op, which returns 0.
  EXPECT_EQ(op.compile().first(op.compile().second, wg.get()), 0);
  EXPECT_FALSE(op.set_input(0, c));

  // Written by the op itself, read back through the "Const" entry.
  w.begin(1);
  w.word(0x0217BB12u);
  op.serialize(w.stream());
  const std::vector<uint32_t> blob = w.finish();
  auto g = optest::make_graph(pool);
  std::vector<optest::LoadedOp> ops = optest::load_op_section(*g, blob);
  ASSERT_EQ(ops.size(), 1u);
  // typeid on the dereferenced pointer gives the dynamic type, so this checks the class that the
  // loader really built.
  EXPECT_EQ(typeid(*ops[0].op), typeid(kora::ConstWrapperOp));
  EXPECT_EQ(ops[0].info.id, 0x55u);
  Tensor const* t = ops[0].op->get_input_output(0, false);
  EXPECT_STREQ(t->true_name(), "ff");
  EXPECT_EQ(static_cast<float const*>(const_cast<Tensor*>(t)->raw_data())[2], 7.0f);
}

TEST(Wrappers, ConstantFromDataKeepsAPersistentCopyOfTheFourFlatTypes) {
  optest::BlockPool pool;
  auto g = optest::make_graph(pool);
  const int32_t data[4] = {1, -2, 3, -4};
  OutputDef od = optest::odef(DType::Int32, {1, 1, 2, 2});
  // The shape 1 x 1 x 2 x 2 matches the four values in data, the number of elements the
  // constructor has to copy.
  kora::ConstWrapperOp op(*g, 1, od, data);
  ASSERT_NE(op.tensor(), nullptr);
  EXPECT_STREQ(op.tensor()->true_name(), "fi");
  int32_t const* copy = static_cast<int32_t const*>(const_cast<Tensor*>(op.tensor())->raw_data());
  EXPECT_NE(copy, data);
  EXPECT_EQ(copy[3], -4);
  OutputDef q8 = optest::odef(DType::QInt8, {1, 1, 1, 4});
  // An unsupported type does not throw: the op is still constructed, but its tensor is null, so
  // callers have to test for that.
  kora::ConstWrapperOp none(*g, 2, q8, data);
  EXPECT_EQ(none.tensor(), nullptr);
}

TEST(Wrappers, ShapeWrapperTakesOnlyShapeTensors) {
  Graph g;
  OutputDef od{};
  od.rank = 3;
  od.dims[0] = 4;
  od.dims[1] = 5;
  od.dims[2] = 6;
  kora::ShapeWrapperOp s3(g, 1, od);
  ASSERT_NE(s3.tensor(), nullptr);
  EXPECT_STREQ(s3.tensor()->true_name(), "s3");
  EXPECT_EQ(s3.tensor()->dim(2), 6u);
  od.rank = 6;
  kora::ShapeWrapperOp s6(g, 2, od);
  // A rank without a shape tensor type shows up as a null tensor, as with ConstWrapperOp, not as
  // an exception.
  EXPECT_EQ(s6.tensor(), nullptr);
  // A null tensor and a wrong one fail differently: typeid on a dereferenced null pointer throws
  // std::bad_typeid, which is not a std::runtime_error, so the catch below would not take it.
  EXPECT_THROW(kora::ShapeWrapperOp(g, 3, heap(nullptr)), std::bad_typeid);
  try {
    kora::ShapeWrapperOp bad(g, 4, heap(new TensorSclrDT<DType::Int32>(3)));
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Bad ShapeWrapper");
  }
}

class CloneableMeta : public kora::SpecialPrepOpBase {
 public:
  CloneableMeta(Graph& g, unsigned long long id, bool clones) : SpecialPrepOpBase(g, id), clones_(clones) {}
  GraphStatus execute() const override { return 0; }
  kora::op_uptr clone_meta(unsigned long long id) const override {
    if (!clones_) return MetaOpBase::clone_meta(id);
    // The copy is made with clones_ false, so cloning it in turn falls back to the base class.
    return kora::op_uptr(new CloneableMeta(*graph(), id, false), kora::DeleterWithDisable<Op>(false));
  }
  bool clones_;
};

// Does not override clone_meta, so a successful clone of this class has to come from the factory
// registered for its type.
class FactoryMade : public kora::MetaOpBase {
 public:
  FactoryMade(Graph& g, unsigned long long id) : MetaOpBase(g, id) {}
  GraphStatus execute() const override { return 0; }
  GraphStatus prepare(kora::OpIoPtrs const& io, bool final) override {
    // True only if the last prepare call was both final and made for a clone, which lets the test
    // see how clone() called it.
    prepared_final = final && io.is_clone();
    return 0;
  }
  bool prepared_final = false;
};

// Only constructs the op; prepare is left to the caller, so prepared_final is still false on
// return.
kora::op_uptr make_factory_made(kora::OpIoPtrs const& io, unsigned long long id, kora::simple_op_factory_fn) {
  return kora::op_uptr(new FactoryMade(*io.graph, id), kora::DeleterWithDisable<Op>(false));
}

TEST(MetaOps, DefaultsAndCloning) {
  Graph g;
  CloneableMeta plain(g, 1, false);
  EXPECT_FALSE(plain.is_valid());
  EXPECT_EQ(plain.num_inputs_outputs(), std::make_pair(0u, 0u));
  EXPECT_EQ(plain.allocate(), 0);
  float cost = 3.5f;
  EXPECT_FALSE(plain.get_cost(1, cost));
  // A refused cost query must leave the caller's value alone, hence the odd starting value of 3.5.
  EXPECT_EQ(cost, 3.5f);
  // Neither an op-info factory nor a meta clone: nothing.
  EXPECT_FALSE(plain.clone(2, Op::clone_auto, nullptr));
  CloneableMeta cloning(g, 3, true);
  kora::op_uptr copy = cloning.clone(4, Op::clone_auto, nullptr);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->id(), 4u);
  // An op-info record with an op factory builds and prepares the clone.
  kora::register_op_info(typeid(FactoryMade), kora::cost_func_from_str("FAST"), 0, &make_factory_made, false, "");
  // The record is looked up by type, so it has to be registered before clone() is called on this
  // op.
  FactoryMade src(g, 5);
  kora::op_uptr made = src.clone(6, Op::clone_auto, nullptr);
  ASSERT_TRUE(made);
  EXPECT_TRUE(static_cast<FactoryMade&>(*made).prepared_final);
}

TEST(Placeholders, ThreeTensorRecordAndCost) {
  optest::BlockPool pool;
  OpSectionWriter w(pool);
  w.begin(1);
  w.header<OpKey<0>>("@DummyOp3", 0x77, 0);
  // The last dimensions 1, 2 and 3 tell the tensors apart: index 2 must give the one whose dim(3)
  // is 3, and index 3 is one past the end and gives null.
  w.tensors({w.flat<Tdefs::PlainFloat>({1, 1, 1, 1}), w.flat<Tdefs::PlainFloat>({1, 1, 1, 2}),
             w.flat<Tdefs::PlainFloat>({1, 1, 1, 3})});
  const std::vector<uint32_t> blob = w.finish();
  auto g = optest::make_graph(pool);
  std::vector<optest::LoadedOp> ops = optest::load_op_section(*g, blob);
  ASSERT_EQ(ops.size(), 1u);
  Op* op = ops[0].op;
  // All three tensors of the record count as outputs, so asking for input 0 gives null as well.
  EXPECT_EQ(op->num_inputs_outputs(), std::make_pair(0u, 3u));
  EXPECT_EQ(op->get_input_output(2, false)->dim(3), 3u);
  EXPECT_EQ(op->get_input_output(3, false), nullptr);
  EXPECT_EQ(op->get_input_output(0, true), nullptr);
  EXPECT_EQ(op->cost(), 256.0f);
  EXPECT_STREQ(op->true_name(), "@DummyOp3");
  EXPECT_FALSE(ops[0].vector_list);
  tensor_uptr p = heap(nullptr);
  EXPECT_FALSE(op->swap_output(0, p));
}

TEST(Barrier, AllParticipantsMeetAndTheGenerationAdvances) {
  Graph g;
  BarrierOp barrier(g, 3);
  nn_barrier_t* b = barrier.block();
  EXPECT_EQ(b->remaining, 3);
  EXPECT_EQ(b->participants, 3);
  // The second cycle reuses the same block, which works only if the last arrival has put the count
  // back to 3.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    std::atomic<int> done{0};
    // Each thread adds 1 only after execute() has returned 0, so done stays 0 while both are held
    // at the barrier.
    std::thread t1([&] { done += barrier.execute() == 0; });
    std::thread t2([&] { done += barrier.execute() == 0; });
    // Two of three have arrived once the count is down to one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count is changed by other threads, so it is polled with an atomic load. The deadline
    // stops this loop from spinning forever if a thread never arrives.
    while (__atomic_load_n(&b->remaining, __ATOMIC_ACQUIRE) != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(b->remaining, 1);
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(barrier.execute(), 0);  // the last arrival releases the others
    // Both joins must come before done is read: release alone does not mean that the threads have
    // finished their additions.
    t1.join();
    t2.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(b->remaining, 3);
    // The generation goes up by one per completed cycle, so it equals 1 and then 2 here.
    EXPECT_EQ(b->generation, cycle);
  }
  EXPECT_EQ(barrier.get_input_output(0, false), nullptr);
  EXPECT_EQ(kora::barrier_block_of(barrier), b);
  kora::ConstWrapperOp not_barrier(g, 1, heap(nullptr));
  // An op of another class is refused with std::bad_cast, the exception of a failed dynamic_cast
  // to a reference.
  EXPECT_THROW(kora::barrier_block_of(not_barrier), std::bad_cast);
  std::unique_ptr<BarrierOp> made = kora::make_barrier_op(g);
  // The default barrier waits for one participant more than the reported number of threads.
  EXPECT_EQ(made->block()->participants, nn_os_num_cwu_threads() + 1);
  // Alone, the barrier returns at once.
  BarrierOp alone(g, 1);
  // With one participant the caller is also the last arrival, so nobody waits and the generation
  // still moves to 1.
  EXPECT_EQ(alone.execute(), 0);
  EXPECT_EQ(alone.block()->generation, 1);
}

}  // namespace
