// Test ops over flat, shape-only and scalar tensors, registered through an op
// table like the ops of any op source file.
#include <cstring>

#include "op/op_table.h"
#include "op_test_util.h"

namespace optest {

// Built on first use and shared by the whole process, so entries pile up from test to test until a
// caller clears them. Each pointer was stored while its op was being destroyed: compare it, but
// don't dereference it.
std::vector<Op const*>& destroyed_ops() {
  static std::vector<Op const*> v;
  return v;
}

CallLog& call_log() {
  static CallLog c;
  return c;
}

namespace {

using FF = ConcreteTensor<Tdefs::PlainFloat>;
using FI = ConcreteTensor<Tdefs::Int32>;

// The product starts at 1, so a rank 0 tensor counts as one element, while a zero dimension makes
// the count 0.
unsigned elements(Tensor const& t) {
  unsigned n = 1;
  for (unsigned i = 0; i < t.rank(); ++i) n *= t.dim(i);
  return n;
}

// out = in + k
int add_scalar_impl(FF& out, FF const& in, TensorSclrDT<DType::Float32> const& k) {
  ++call_log().calls;
  // The count comes from the input alone, so the output must have room for at least that many
  // floats.
  const unsigned n = elements(in);
  for (unsigned i = 0; i < n; ++i) out.data_ptr()[i] = in.data_ptr()[i] + k.value;
  return 0;
}

// out[0 .. product(shape)) = v
int fill_impl(FI& out, TensorShape<4> const& shape, TensorSclrDT<DType::Int32> const& v, Graph const& g) {
  ++call_log().calls;
  // Only the address is kept, so a test can check which graph was passed in; it dangles once that
  // graph is gone.
  call_log().fill_graph = &g;
  const unsigned n = shape.dims[0] * shape.dims[1] * shape.dims[2] * shape.dims[3];
  for (unsigned i = 0; i < n; ++i) out.data_ptr()[i] = v.value;
  return 0;
}

// out = first, then each of rest, one after another
int concat_impl(FF& out, TensorSclrDT<DType::Int32> const& axis, FF const& first, Vector<FF const*> rest) {
  ++call_log().calls;
  call_log().concat_list = rest.size();
  // Whole blocks laid end to end match a join along axis 3 when the leading dimensions are 1:
  // {1,1,1,2} and {1,1,1,3} give five floats. Another axis returns 2 with the output untouched,
  // though the call and list size are already logged.
  if (axis.value != 3) return 2;
  float* dst = out.data_ptr();
  const unsigned n = elements(first);
  std::memcpy(dst, first.data_ptr(), n * 4);
  dst += n;
  for (FF const* t : rest) {
    const unsigned m = elements(*t);
    std::memcpy(dst, t->data_ptr(), m * 4);
    dst += m;
  }
  return 0;
}

// The byte count is the source's, so the destination must be at least as large and must not
// overlap it.
void copy_bytes(Tensor& dst, Tensor const& src) {
  std::memcpy(dst.raw_data(), const_cast<Tensor&>(src).raw_data(), src.total_storage_bytes());
}

// out0 = a, outs[0] = b, outs[1] = c (as far as there are outputs)
int split_impl(Tensor& out0, Vector<Tensor*> outs, Tensor const& a, Tensor const& b, Tensor const& c) {
  ++call_log().calls;
  call_log().split_list = outs.size();
  copy_bytes(out0, a);
  if (outs.size() > 0) copy_bytes(*outs[0], b);
  if (outs.size() > 1) copy_bytes(*outs[1], c);
  return 0;
}

int fail_impl(Tensor&, Tensor const&) { return 2; }

// A placement op: the output shares the input's storage.
int view_impl(Tensor&, Tensor const&) { return 0; }

// Inherits the constructors of the wrapped op, so it can stand in for that op in a table row. The
// destructor body runs before the base's, so the op is still whole when its address is logged.
template <typename Base>
class Logged : public Base {
 public:
  using Base::Base;
  ~Logged() override { destroyed_ops().push_back(this); }
};

using ViewBase = kora::TypicalOp<&view_impl, 0x200u>;
// Hands the input's pointer to the output, which is why view_impl has nothing to copy. The input
// must have its storage by then, since a later change of its pointer would not reach the output.
GraphStatus view_alloc(ViewBase& op) {
  op.output(0)->set_raw_data_despite_danger(const_cast<Tensor*>(op.input(0))->raw_data());
  return 0;
}

int f5e_impl(ConcreteTensor<Tdefs::PlainFloat16_5D_TCM>&, ConcreteTensor<Tdefs::PlainFloat16_5D> const&,
             Graph const&) {
  return 0;
}

// TestFail has two rows with one function and one op name; they differ in the second string and in
// the explicit flags of 0.
constexpr kora::op_table_row kTestOps[] = {
    OP_TABLE_ENTRY_CLASS("z::TestAddScalar", "TestAddScalar", nullptr, Logged<kora::TypicalOp<&add_scalar_impl>>),
    OP_TABLE_ENTRY_CLASS("z::TestFill", "TestFill", nullptr, Logged<kora::TypicalOp<&fill_impl, 0u>>),
    OP_TABLE_ENTRY_CLASS("z::TestConcat", "TestConcat", nullptr, Logged<kora::VariadicOp<&concat_impl>>),
    OP_TABLE_ENTRY_CLASS("z::TestSplit", "TestSplit", nullptr, Logged<kora::VariadicOp<&split_impl>>),
    OP_TABLE_ENTRY("z::TestFail", "TestFail", fail_impl),
    OP_TABLE_ENTRY_FLAGS("z::TestFail", "TestFail_main", 0x0u, fail_impl),
    OP_TABLE_ENTRY_CLASS("z::TestView", "TestView", nullptr, PlacementOp<ViewBase, &view_alloc>),
    OP_TABLE_ENTRY_CLASS("z::TestFlatToVtcm", "TestFlatToVtcm",
                         &kora::register_tensor_types<ConcreteTensor<Tdefs::PlainFloat16_5D_TCM>>,
                         kora::TypicalOp<&f5e_impl>),
};

}  // namespace

}  // namespace optest

KDU_OP_TABLE(op_framework_test_ops, optest::kTestOps);
