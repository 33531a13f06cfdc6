#pragma once
// Ops that compute nothing: the placeholders "@DummyOp1", "@DummyOp2" and
// "@DummyOp3", which own one, two or three tensors that no computing op
// produces (record body: the tensor records, no count word; flag word 0x200;
// cost 256), and the barrier op with which the graph makes its main thread
// and every vector worker thread meet.
#include <array>
#include <cstdint>
#include <memory>

#include "nn_sync.h"
#include "op/wrapper_ops.h"

namespace kora {

class KDU_EXPORT DummyOpBase : public MetaOpBase {
 public:
  // Enters the op into the per-op map and takes the tensor.
  DummyOpBase(Graph& g, unsigned long long id, tensor_uptr out0);
  // The record body: output 0.
  DummyOpBase(Graph& g, Deserializer& d);
  ~DummyOpBase() override;

  GraphStatus execute() const override { return 0; }
  ItemType compile() const override { return {&Executable::no_op_function, nullptr}; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, 1}; }
  uint32_t get_flag_word() const override { return 0x200; }
  void serialize(Serializer& s) const override;
  Tensor const* get_input_output(unsigned i, bool is_input) const override;
  bool swap_output(unsigned, tensor_uptr&) override { return false; }

 protected:
  tensor_uptr out0_;
};

template <unsigned N>
class KDU_EXPORT DummyOp : public DummyOpBase {
  static_assert(N == 2 || N == 3, "placeholders own one to three tensors");

 public:
  // The record body: outputs 0 to N-1.
  DummyOp(Graph& g, Deserializer& d);
  ~DummyOp() override;

  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, N}; }
  void serialize(Serializer& s) const override;
  Tensor const* get_input_output(unsigned i, bool is_input) const override;

 private:
  std::array<tensor_uptr, N - 1> more_;
};

extern template class DummyOp<2>;
extern template class DummyOp<3>;

// Registers the three placeholders (op-info records and blob factories);
// runs at start-up, and again harmlessly.
KDU_EXPORT void register_placeholder_ops();

}  // namespace kora

// The graph's barrier: execute waits until every participant (the vector
// worker threads and the main thread) has arrived, then returns 0. It owns
// its barrier block {remaining | generation << 16, participants} and has no
// entry in the per-op map.
class KDU_EXPORT BarrierOp : public Op {
 public:
  BarrierOp(Graph& g, unsigned participants);
  ~BarrierOp() override;

  GraphStatus execute() const override;
  GraphStatus prepare(kora::OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return false; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, 0}; }
  void serialize(kora::Serializer&) const override {}
  Tensor const* get_input_output(unsigned, bool) const override { return nullptr; }

  nn_barrier_t* block() const { return block_; }

 private:
  nn_barrier_t* block_;
};

namespace kora {
// A barrier op for the current vector worker threads plus the calling
// thread.
KDU_EXPORT std::unique_ptr<BarrierOp> make_barrier_op(Graph& g);
// The barrier block of an op that must be a BarrierOp (std::bad_cast
// otherwise).
KDU_EXPORT nn_barrier_t* barrier_block_of(Op& op);
}  // namespace kora
