// z::Flatten, z::Flatten5D and z::UnFlatten5D: a tensor's elements as one row
// in row-major order (batch, height, width, depth; all five dims for rank-5
// data), and back.
//
//   Flatten (any tensors)       element by element through the interfaces
//                               into an output (1, 1, 1, N);
//   Flatten5D                   the same from a rank-5 input;
//   UnFlatten5D                 the inverse: a row (any rank) into a rank-5
//                               float output, element by element;
//   Flatten (crouton input)     whole batches by the crouton kernels, then,
//                               when the output's quantisation differs from
//                               the input's, every code requantised;
//   Flatten_free (flat tensor)  the output over the input's memory, no work.
//
// Records are checked at load: the output must hold the N elements written
// (and, for a free flatten, must not need more storage than the input).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "crouton_flat_copy.h"
#include "layout_ops.h"
#include "relabel_hooks.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "flatten";

namespace {

using namespace kora::layout_ops;

// ---- record checks ----

// Output of rank 4 whose last dim holds the input's elements (when there are
// any) at (0, 0, 0, k). Inputs of the wrong rank pass for flatten_5d_impl,
// which refuses them at execute.
template <unsigned InRank>
bool row_output_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (InRank == 5 && (in.rank() != 5 || out.rank() != 4)) return true;
  if (in.rank() != InRank) {
    NN_LOG("%s:50:ERROR:flatten wants a rank-%u input, not rank %u\n", InRank, in.rank());
    return false;
  }
  const uint64_t n = dims_product(in);
  if (n == 0) return true;
  if (out.rank() != 4 || out.dim(0) == 0 || out.dim(1) == 0 || out.dim(2) == 0 || out.dim(3) < n) {
    NN_LOG("%s:52:ERROR:flatten output cannot hold %llu elements in its last dim\n", (unsigned long long)n);
    return false;
  }
  return true;
}

bool unflatten_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (in.rank() == 0 || in.rank() > 8 || dims_product(in) != dims_product(out)) {
    NN_LOG("%s:54:ERROR:unflatten input of rank %u does not hold the output's elements\n", in.rank());
    return false;
  }
  return true;
}

template <unsigned E>
bool dense_output_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (dims_product(in) * E > out.total_storage_bytes()) {
    NN_LOG("%s:56:ERROR:flatten output of %u bytes cannot hold the input\n", out.total_storage_bytes());
    return false;
  }
  return true;
}

bool inplace_fits(Op const& op) {
  const unsigned out = op_out(op).total_storage_bytes(), in = op_in(op).total_storage_bytes();
  if (out > in) {
    NN_LOG("%s:58:ERROR:in-place flatten output of %u bytes over an input of %u bytes\n", out, in);
    return false;
  }
  return true;
}

// ---- implementations ----

void copy_value(Tensor& out, long k, Tensor const& in, unsigned rank, long const* idx) {
  const long o[4] = {0, 0, 0, k};
  out.interface()->write_float(out.element_addr(4, o), in.interface()->read_float(in.element_addr(rank, idx)));
}

int flatten_impl(Tensor& out, Tensor const& in) {
  const unsigned B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  long k = 0;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned w = 0; w < W; ++w)
        for (unsigned d = 0; d < D; ++d) {
          const long idx[4] = {long(b), long(h), long(w), long(d)};
          copy_value(out, k++, in, 4, idx);
        }
  return 0;
}

int flatten_5d_impl(Tensor& out, Tensor const& in) {
  if (in.rank() != 5) {
    NN_LOG("%s:59:ERROR:Oops, 5d flatten wants 5d tensor\n");
    return -1;
  }
  if (out.rank() != 4) {
    NN_LOG("%s:60:ERROR:This flatten wants a 4D output, oddly\n");
    return -1;
  }
  unsigned n[5];
  for (unsigned i = 0; i < 5; ++i) n[i] = in.dim(i);
  long k = 0;
  for (unsigned a = 0; a < n[0]; ++a)
    for (unsigned b = 0; b < n[1]; ++b)
      for (unsigned c = 0; c < n[2]; ++c)
        for (unsigned d = 0; d < n[3]; ++d)
          for (unsigned e = 0; e < n[4]; ++e) {
            const long idx[5] = {long(a), long(b), long(c), long(d), long(e)};
            copy_value(out, k++, in, 5, idx);
          }
  return 0;
}

// Element k of the input in its row-major order goes to element k of the
// output in its row-major order.
int unflatten(ConcreteTensor<Tdefs::PlainFloat5D>& out, Tensor const& in) {
  const unsigned r = in.rank();
  const uint64_t n = dims_product(out);
  long ii[8] = {}, oi[5] = {};
  for (uint64_t k = 0; k < n; ++k) {
    out.interface()->write_float(out.element_addr(5, oi), in.interface()->read_float(in.element_addr(r, ii)));
    for (int i = int(r) - 1; i >= 0 && ++ii[i] == long(in.dim(unsigned(i))); --i) ii[i] = 0;
    for (int i = 4; i >= 0 && ++oi[i] == long(out.dim(unsigned(i))); --i) oi[i] = 0;
  }
  return 0;
}

// Whether two interfaces give every code the same value.
bool same_quant(Interface const& a, Interface const& b) {
  return a.get_scale() == b.get_scale() && a.get_offset() == b.get_offset();
}

template <typename OutT, typename InT>
int flatten_crouton_impl(CT<OutT>& out, CT<InT> const& in) {
  using E = typename CT<OutT>::element_type;
  crouton_to_dense(out.data_ptr(), in.layout_base());
  if constexpr (OutT::dtype != DType::Float16) {
    Interface const &qi = *in.interface(), &qo = *out.interface();
    if (!same_quant(qi, qo)) {
      // Codes of the input's interface re-expressed in the output's.
      const int32_t zi = qi.get_offset(), zo = qo.get_offset();
      const float si = qi.get_scale(), ro = qo.get_scale_recip();
      E* p = static_cast<E*>(out.data_ptr());
      const uint64_t n = dims_product(in);
      for (uint64_t i = 0; i < n; ++i) p[i] = requantize_code<E>(int32_t(p[i]), zi, si, zo, ro);
    }
  }
  return 0;
}

template <typename T>
int flatten_inplace_impl(CT<T>&, CT<T> const&) {
  return 0;
}

// ---- op classes ----

template <auto F, bool (*Fits)(Op const&)>
using Checked = CheckedOp<kora::TypicalOp<F, 0x4u>, Fits>;

template <typename T>
using FreeBase = CheckedOp<kora::TypicalOp<&flatten_inplace_impl<T>, 0x200u>, &inplace_fits>;
template <typename T>
using FreeFlatten = PlacementOp<FreeBase<T>, &no_translate_inplace_alloc<FreeBase<T>>>;

using namespace Tdefs;

#define CROUTON(O, I) \
  OP_TABLE_ENTRY_CLASS("z::Flatten", "Flatten", nullptr, Checked<&flatten_crouton_impl<O, I>, &dense_output_fits<elem_bytes<O>>>)
#define FREE(T) OP_TABLE_ENTRY_CLASS("z::Flatten", "Flatten_free", nullptr, FreeFlatten<T>)

constexpr kora::op_table_row kFlattenOps[] = {
    OP_TABLE_ENTRY_CLASS("z::Flatten", "Flatten", nullptr, Checked<&flatten_impl, &row_output_fits<4>>),
    OP_TABLE_ENTRY_CLASS("z::Flatten5D", "Flatten5D", nullptr, Checked<&flatten_5d_impl, &row_output_fits<5>>),
    OP_TABLE_ENTRY_CLASS("z::UnFlatten5D", "UnFlatten5D", nullptr, Checked<&unflatten, &unflatten_fits>),
    CROUTON(QuantUint8, QUint8Crouton),
    CROUTON(QuantUint8_TCM, QUint8Crouton_TCM),
    CROUTON(QuantUint16_TCM, QUint16Crouton_TCM),
    CROUTON(QuantUint16, QUint16Crouton),
    CROUTON(PlainFloat16_TCM, F16Crouton_TCM),
    CROUTON(PlainFloat16, F16Crouton),
    FREE(QuantUint8_TCM),
    FREE(QuantUint8_5D_TCM),
    FREE(QuantUint8),
    FREE(QuantUint8_5D),
    FREE(QuantUint16_TCM),
    FREE(QuantUint16_5D_TCM),
    FREE(QuantUint16),
    FREE(QuantUint16_5D),
    FREE(PlainFloat),
    FREE(PlainFloat5D),
    FREE(PlainFloat_TCM),
    FREE(PlainFloat16_TCM),
    OP_TABLE_ENTRY_CLASS("z::Flatten", "Flatten_free",
                         &kora::register_tensor_types<ConcreteTensor<Tdefs::PlainFloat16_5D_TCM>>,
                         FreeFlatten<PlainFloat16_5D_TCM>),
    FREE(PlainFloat16),
    FREE(Int32),
    FREE(Int32_TCM),
};
static_assert(std::size(kFlattenOps) == 25, "the flatten op table has 25 entries");

#undef CROUTON
#undef FREE

}  // namespace

KDU_OP_TABLE(flatten, kFlattenOps);
