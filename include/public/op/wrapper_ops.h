#pragma once
// Ops that hold rather than compute, and the adapter for package ops.
//
// kora::ConstWrapperOp holds one constant tensor, kora::ShapeWrapperOp one
// shape-only tensor (TensorShape<1..5>); both do nothing at run time and
// their blob records (a single tensor record after the header) are named
// "Const" and "Shape". kora::SimpleOpWrapper adapts an op package's
// kora::SimpleOpBase into an Op. kora::MetaOpBase is the base of the
// runtime's bookkeeping ops (placeholders, spill and fill, checkpoints,
// multi-core messages); kora::SpecialPrepOpBase adds the queries graph
// preparation asks of special ops.
#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "crate.h"
#include "op/op.h"
#include "op/op_info.h"
#include "op/op_io_ptrs.h"

namespace kora {

struct splithist_t;
struct CostBasedFeatureDesc;

class KDU_EXPORT ConstWrapperOp : public Op {
 public:
  // Takes the tensor and its deleter flag.
  ConstWrapperOp(Graph& g, unsigned long long id, tensor_uptr t);
  // A flat tensor of the definition's element type (1, 2, 4 or 5) over data,
  // of which the op owns a persistent clone made with the graph's allocator;
  // other element types leave the op without a tensor.
  ConstWrapperOp(Graph& g, unsigned long long id, OutputDef const& od, void const* data);
  // The record body: one tensor.
  ConstWrapperOp(Graph& g, Deserializer& d);
  // An owned tensor's persistent blocks go back to the graph's allocator
  // before the tensor is deleted.
  ~ConstWrapperOp() override;

  GraphStatus execute() const override { return 0; }
  ItemType compile() const override { return {&Executable::no_op_function, nullptr}; }
  GraphStatus prepare(OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, 1}; }
  void serialize(Serializer& s) const override;
  // Null for inputs; the tensor for any output index.
  Tensor const* get_input_output(unsigned, bool is_input) const override { return is_input ? nullptr : output_; }

  Tensor const* tensor() const { return tensor_.get(); }

 private:
  tensor_uptr tensor_;
  Tensor const* output_ = nullptr;
};

class KDU_EXPORT ShapeWrapperOp : public Op {
 public:
  // Checks the tensor: null raises std::bad_typeid, a tensor that is not a
  // TensorShape<1..5> std::runtime_error "Bad ShapeWrapper".
  ShapeWrapperOp(Graph& g, unsigned long long id, tensor_uptr t);
  // A new TensorShape<rank> of the definition's dims; ranks outside 1 to 5
  // leave the op without a tensor.
  ShapeWrapperOp(Graph& g, unsigned long long id, OutputDef const& od);
  // The record body: one tensor, checked as above.
  ShapeWrapperOp(Graph& g, Deserializer& d);
  ~ShapeWrapperOp() override;

  GraphStatus execute() const override { return 0; }
  ItemType compile() const override { return {&Executable::no_op_function, nullptr}; }
  GraphStatus prepare(OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, 1}; }
  void serialize(Serializer& s) const override;
  Tensor const* get_input_output(unsigned, bool is_input) const override {
    return is_input ? nullptr : tensor_.get();
  }

  Tensor const* tensor() const { return tensor_.get(); }
  // Whether t is a TensorShape<N>, N from 1 to 5.
  static bool is_shape_tensor(Tensor const& t);

 private:
  tensor_uptr tensor_;
};

// The interface an op package implements for each of its ops.
class KDU_EXPORT SimpleOpBase {
 public:
  virtual ~SimpleOpBase();
  // The implementation's type: the key of its op-info record.
  virtual std::type_info const& get_type() const = 0;
  virtual uint32_t num_inputs() const = 0;
  virtual uint32_t num_outputs(void const* arg) const = 0;  // the runtime passes null
  // Not called by the runtime.
  virtual int reserved_operation() const;
  // One tensor type key (of the tensor-info map) per output.
  virtual uint8_t const* output_type_codes() const = 0;
  virtual bool check(OpIoPtrs const& io, bool final) = 0;
  virtual GraphStatus execute(std::vector<Tensor const*> const* inputs, std::vector<tensor_uptr>* outputs) = 0;
};

class KDU_EXPORT SimpleOpWrapper : public Op {
 public:
  // Reads the record body (count word ignored; as many input references and
  // output tensors as the wrapped object says).
  SimpleOpWrapper(Graph& g, Deserializer& d, std::unique_ptr<SimpleOpBase> impl);
  // Graph building: the inputs of io (a null one: message 96; init_status()
  // 255), the pre_output_prep hook, then outputs from the tensor-info map's
  // generators for the wrapped object's output type codes.
  SimpleOpWrapper(OpIoPtrs const& io, std::unique_ptr<SimpleOpBase> impl);
  ~SimpleOpWrapper() override;

  GraphStatus execute() const override;
  // check(io, final): true and not final -> 5; else the inputs from io, the
  // pre_allocate hook, then allocate().
  GraphStatus prepare(OpIoPtrs const& io, bool final) override;
  GraphStatus allocate() override;
  bool set_input(unsigned i, Tensor const* t) const override;  // out_of_range "vector" past the end
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {n_inputs_, n_outputs_}; }
  uint32_t get_flag_word() const override;
  void enumerate_blocks(MemBlockEnumerator& e, bool inputs) const override;
  void serialize(Serializer& s) const override;
  Tensor const* get_input_output(unsigned i, bool is_input) const override;
  bool swap_output(unsigned i, tensor_uptr& p) override;

  SimpleOpBase const& wrapped() const { return *impl_; }
  GraphStatus init_status() const { return init_status_; }

 private:
  GraphStatus copy_inputs(OpIoPtrs const& io);

  std::unique_ptr<SimpleOpBase> impl_;
  uint32_t n_inputs_;
  uint32_t n_outputs_;
  std::vector<Tensor const*> inputs_;
  std::vector<tensor_uptr> outputs_;
  GraphStatus init_status_ = 0;
};

// An op package's deserializer calls this after making its SimpleOpBase:
// the wrapper is built in the crate (deleter disabled) or, without a crate,
// on the heap (deleter enabled).
KDU_EXPORT op_uptr deserialize_simple_op_wrapper(Graph& g, Deserializer& d, std::unique_ptr<SimpleOpBase> impl,
                                                 Crate* crate);
// The op factory of package ops (op type registry): the simple-op factory
// for the node; a wrapper on the heap when it makes an object, else empty.
KDU_EXPORT op_uptr simple_op_wrapper_factory(OpIoPtrs const& io, unsigned long long id, simple_op_factory_fn simple);

class KDU_EXPORT MetaOpBase : public Op {
 public:
  using Op::Op;
  ~MetaOpBase() override;

  GraphStatus prepare(OpIoPtrs const&, bool) override { return 0; }
  // allocate_func(graph allocator, 0) on every output.
  GraphStatus allocate() override;
  bool is_valid() const override { return false; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, 0}; }
  void serialize(Serializer&) const override {}
  Tensor const* get_input_output(unsigned, bool) const override { return nullptr; }
  // ---- after Op's slots ----
  virtual op_uptr clone_meta(unsigned long long id) const;  // empty
};

class KDU_EXPORT SpecialPrepOpBase : public MetaOpBase {
 public:
  using MetaOpBase::MetaOpBase;
  ~SpecialPrepOpBase() override;
  // Each answers false: no answer, the out-parameter is left alone.
  virtual bool get_opdef_name(unsigned long long, string_tag_t&) const { return false; }
  virtual bool get_splithist(unsigned long long, splithist_t&) const { return false; }
  virtual bool get_is_volatile(unsigned long long, bool&) const { return false; }
  virtual bool get_cost(unsigned long long, float&) const { return false; }
  virtual bool get_flags_word(unsigned long long, unsigned long&) const { return false; }
  virtual bool get_costbased_feature(unsigned long long, CostBasedFeatureDesc&) const { return false; }
};

}  // namespace kora
