// z::Reshape "Reshape": the input's elements, in row-major order, written into
// an output of other dims with memory of its own.
//
//   copy_op        blocked layouts (crouton, depth-32): element k of the input
//                  in its row-major order to element k of the output in its
//                  own (block row to block row where the block grids agree
//                  on depth and columns, see reshape_copy.h); codes of one encoding (and every float, float16 and
//                  int32 element) are copied as integers, quantised codes of
//                  differing encodings are requantised;
//   copy_op_flat   (and the rank-changing forms) one raw copy of the input's
//                  storage;
//   crouton to flat: whole batches by the crouton kernels, then, when the
//                  two encodings differ, every code requantised.
//
// Records are checked at load: the output must hold every element (for the
// raw copies, every byte) the op writes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "crouton_flat_copy.h"
#include "kernels/data_movement.h"
#include "reshape_copy.h"
#include "reshape_scatter_common.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "reshape";

namespace {

using namespace kora::reshape_scatter;

template <typename T>
struct copy_op {
  static void run(CT<T>& out, CT<T> const& in) {
    if (reshape_copy_by_rows_applies(out, in)) {
      reshape_copy_by_rows(out, in);
    } else if (reshape_walk_in_step(out, in)) {
      reshape_copy_elements(out, in);
    } else if (reshape_copy_by_groups_applies(out, in)) {
      reshape_copy_by_groups(out, in);
    } else if (reshape_copy_by_blocks_applies(out, in)) {
      std::vector<uint8_t> scratch;
      reshape_copy_by_blocks(out, in, scratch);
    } else {
      reshape_copy_elements(out, in);
    }
  }
};

template <typename T>
struct copy_op_flat {
  static void run(CT<T>& out, CT<T> const& in) { vmemcpy_h(out.data_ptr(), in.data_ptr(), int32_t(in.total_storage_bytes())); }
};

struct copy_op_flat_5D_to_4D {
  template <typename O, typename I>
  static void run(O& out, I const& in) {
    vmemcpy_h(out.data_ptr(), in.data_ptr(), int32_t(in.total_storage_bytes()));
  }
};
using copy_op_flat_4D_to_5D = copy_op_flat_5D_to_4D;

template <typename T, typename Copy>
int reshape_impl(CT<T>& out, CT<T> const& in) {
  Copy::run(out, in);
  return 0;
}

template <typename O, typename I, typename Copy>
int reshape_impl_5D(CT<O>& out, CT<I> const& in) {
  Copy::run(out, in);
  return 0;
}

template <typename O, typename I>
int crouton_to_flat_reshape_impl(CT<O>& out, CT<I> const& in) {
  using E = typename CT<O>::element_type;
  if (in.dim(0) == 0) return 0;
  crouton_to_dense(out.data_ptr(), in.layout_base());
  if constexpr (is_quantised<O>) {
    if (!same_encoding(out, in)) {
      const int32_t zi = in.interface()->get_offset(), zo = out.interface()->get_offset();
      const float si = in.interface()->get_scale(), ro = out.interface()->get_scale_recip();
      E* p = static_cast<E*>(out.data_ptr());
      const uint64_t n = elems(in);
      for (uint64_t i = 0; i < n; ++i) p[i] = requantize_code<E>(int32_t(p[i]), zi, si, zo, ro);
    }
  }
  return 0;
}

// ---- record checks ----

bool holds_every_element(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (elems(out) < elems(in)) {
    NN_LOG("%s:60:ERROR:reshape output of %llu elements cannot hold %llu\n", (unsigned long long)elems(out),
           (unsigned long long)elems(in));
    return false;
  }
  return true;
}

bool holds_input_storage(Op const& op) {
  const unsigned out = op_out(op).total_storage_bytes(), in = op_in(op).total_storage_bytes();
  if (out < in) {
    NN_LOG("%s:62:ERROR:reshape output of %u bytes cannot hold an input of %u bytes\n", out, in);
    return false;
  }
  return true;
}

template <unsigned E>
bool holds_dense_input(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (elems(in) * E > out.total_storage_bytes()) {
    NN_LOG("%s:64:ERROR:reshape output of %u bytes cannot hold the input's %llu elements\n",
           out.total_storage_bytes(), (unsigned long long)elems(in));
    return false;
  }
  return true;
}

using namespace Tdefs;

#define COPY(T) \
  OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape", nullptr, CheckedOp<kora::TypicalOp<&reshape_impl<T, copy_op<T>>, 0x4u>, &holds_every_element>)
#define RAW(T)                                          \
  OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape", nullptr, \
                       CheckedOp<kora::TypicalOp<&reshape_impl<T, copy_op_flat<T>>, 0x4u>, &holds_input_storage>)
#define RAW5(O, I, C)                                   \
  OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape", nullptr, \
                       CheckedOp<kora::TypicalOp<&reshape_impl_5D<O, I, C>, 0x4u>, &holds_input_storage>)
#define C2F(O, I)                                                                                  \
  OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape", nullptr,                                           \
                       CheckedOp<kora::TypicalOp<&crouton_to_flat_reshape_impl<O, I>, 0x4u>, \
                                 &holds_dense_input<elem_bytes<O>>>)

constexpr kora::op_table_row kReshapeCopyOps[] = {
    COPY(D32Float),
    COPY(D32PaddedFloat),
    COPY(QUint8Crouton),
    COPY(QUint8Crouton_TCM),
    COPY(QUint16Crouton_TCM),
    RAW(PlainFloat_TCM),
    COPY(F16Crouton_TCM),
    COPY(Int32Crouton_TCM),
    RAW5(QuantUint8, QuantUint8_5D, copy_op_flat_5D_to_4D),
    RAW5(QuantUint8_5D, QuantUint8, copy_op_flat_4D_to_5D),
    RAW5(PlainFloat, PlainFloat5D, copy_op_flat_5D_to_4D),
    C2F(QuantUint8_TCM, QUint8Crouton_TCM),
    C2F(QuantUint8, QUint8Crouton),
    C2F(QuantUint16_TCM, QUint16Crouton_TCM),
    C2F(QuantUint16, QUint16Crouton),
    C2F(PlainFloat16, F16Crouton),
    C2F(PlainFloat16_TCM, F16Crouton_TCM),
};
static_assert(std::size(kReshapeCopyOps) == 17, "17 copying reshapes");

#undef COPY
#undef RAW
#undef RAW5
#undef C2F

}  // namespace

KDU_OP_TABLE(reshape_copy, kReshapeCopyOps);
