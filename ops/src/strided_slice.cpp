// z::StridedSlice: copies a strided block of the input into a dense output.
// Output dims give the count per axis, begin the first input position and
// stride the step (negative walks backwards, zero repeats). The end tensor is
// carried but never read. Begin and stride come from the blob: every axis
// with a nonzero count must start and end inside the input, checked when the
// op is loaded (the record is refused) and again before it runs (status 2)
// for parameters that are written later.
#include <cstdint>
#include <cstring>

#include "kernels/data_movement.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "stridedslice";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// The slice of one op: five axes, rank-4 forms in positions 1..4.
struct Slice {
  int32_t O[5], I[5], B[5], S[5];
};

// Word k of a parameter tensor, through single precision and truncated.
int32_t param_word(CT<Int32> const& t, unsigned k) {
  return kora::sat_trunc<int32_t>(float(t.data_ptr()[k]));
}

bool params_present(CT<Int32> const& begin, CT<Int32> const& stride, unsigned rank) {
  return begin.data_ptr() != nullptr && stride.data_ptr() != nullptr && begin.total_storage_bytes() >= 4 * rank &&
         stride.total_storage_bytes() >= 4 * rank;
}

template <unsigned R>
bool make_slice(Tensor const& out, Tensor const& in, CT<Int32> const& begin, CT<Int32> const& stride, Slice& s) {
  if (out.rank() != R || in.rank() != R) {
    NN_LOG("%s:60:ERROR:strided slice of a tensor that is not rank %u\n", R);
    return false;
  }
  if (begin.total_storage_bytes() < 4 * R || stride.total_storage_bytes() < 4 * R) {
    NN_LOG("%s:64:ERROR:strided slice begin or stride has fewer than %u words\n", R);
    return false;
  }
  constexpr unsigned first = 5 - R;
  for (unsigned k = 0; k < first; ++k) s.O[k] = s.I[k] = 1, s.B[k] = 0, s.S[k] = 1;
  for (unsigned k = 0; k < R; ++k) {
    s.O[first + k] = int32_t(out.dim(k));
    s.I[first + k] = int32_t(in.dim(k));
    s.B[first + k] = param_word(begin, k);
    s.S[first + k] = param_word(stride, k);
  }
  for (unsigned k = 0; k < 5; ++k) {
    if (s.O[k] <= 0) continue;
    const int64_t lo = s.B[k];
    const int64_t hi = lo + int64_t(s.O[k] - 1) * s.S[k];
    if (lo < 0 || lo >= s.I[k] || hi < 0 || hi >= s.I[k]) {
      NN_LOG("%s:80:ERROR:strided slice axis %u leaves the input (begin %d, stride %d, count %d, size %d)\n",
             k + R - 5, int(s.B[k]), int(s.S[k]), int(s.O[k]), int(s.I[k]));
      return false;
    }
  }
  return true;
}

}  // namespace

// One routine per element size for every flat entry.
template <typename E>
int strided_copy_5d(E* out, E const* in, int32_t O0, int32_t O1, int32_t O2, int32_t O3, int32_t O4, int32_t I0,
                    int32_t I1, int32_t I2, int32_t I3, int32_t I4, int32_t B0, int32_t B1, int32_t B2, int32_t B3,
                    int32_t B4, int32_t S0, int32_t S1, int32_t S2, int32_t S3, int32_t S4) {
  (void)I0;
  // A zero count on any axis stores nothing (with S4 = 1 and O4 = 0 every row
  // copy would be empty).
  if (O0 <= 0 || O1 <= 0 || O2 <= 0 || O3 <= 0 || O4 <= 0) return 0;
  for (int32_t o0 = 0; o0 < O0; ++o0)
    for (int32_t o1 = 0; o1 < O1; ++o1)
      for (int32_t o2 = 0; o2 < O2; ++o2)
        for (int32_t o3 = 0; o3 < O3; ++o3) {
          const int32_t p0 = B0 + o0 * S0, p1 = B1 + o1 * S1, p2 = B2 + o2 * S2, p3 = B3 + o3 * S3;
          E const* row = in + (((p0 * I1 + p1) * I2 + p2) * I3 + p3) * I4 + B4;
          if (S4 == 1) {
            vmemcpy_h(out, row, int32_t(sizeof(E)) * O4);
            out += O4;
          } else if (O4 > 1 && O3 > 1) {
            for (int32_t o4 = 0; o4 < O4; ++o4) *out++ = row[o4 * S4];
          } else {
            for (int32_t o4 = 0; o4 < O4; ++o4) vmemcpy_h(out++, row + o4 * S4, int32_t(sizeof(E)));
          }
        }
  return 0;
}

namespace {

template <typename E>
int run_slice(E* out, E const* in, Slice const& s) {
  return strided_copy_5d<E>(out, in, s.O[0], s.O[1], s.O[2], s.O[3], s.O[4], s.I[0], s.I[1], s.I[2], s.I[3], s.I[4],
                            s.B[0], s.B[1], s.B[2], s.B[3], s.B[4], s.S[0], s.S[1], s.S[2], s.S[3], s.S[4]);
}

template <unsigned R, typename TT>
int slice_impl(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const& stride) {
  Slice s;
  if (!make_slice<R>(out, in, begin, stride, s)) return 2;
  if constexpr (std::is_same_v<TT, Tensor>) {
    Interface const* ii = in.interface();
    Interface const* oi = out.interface();
    long o[4], c[4];
    for (o[0] = 0; o[0] < s.O[1]; ++o[0])
      for (o[1] = 0; o[1] < s.O[2]; ++o[1])
        for (o[2] = 0; o[2] < s.O[3]; ++o[2])
          for (o[3] = 0; o[3] < s.O[4]; ++o[3]) {
            for (unsigned k = 0; k < 4; ++k) c[k] = s.B[k + 1] + o[k] * s.S[k + 1];
            oi->write_float(out.element_addr(4, o), ii->read_float(in.element_addr(4, c)));
          }
    return 0;
  } else {
    using E = typename TT::element_type;
    using W = std::conditional_t<sizeof(E) == 1, uint8_t, std::conditional_t<sizeof(E) == 2, uint16_t, uint32_t>>;
    return run_slice<W>(reinterpret_cast<W*>(out.data_ptr()), reinterpret_cast<W const*>(in.data_ptr()), s);
  }
}

}  // namespace

template <typename TT>
int stridedslice_4D_impl(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const& end,
                         CT<Int32> const& stride) {
  (void)end;
  return slice_impl<4>(out, in, begin, stride);
}

template <typename TT>
int stridedslice_5D_impl(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const& end,
                         CT<Int32> const& stride) {
  (void)end;
  return slice_impl<5>(out, in, begin, stride);
}

namespace {

// Load-time check: parameters already in the blob must keep the slice
// inside the input.
template <unsigned R, typename TT>
bool slice_fits(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const&, CT<Int32> const& stride) {
  if (begin.total_storage_bytes() < 4 * R || stride.total_storage_bytes() < 4 * R) {
    NN_LOG("%s:64:ERROR:strided slice begin or stride has fewer than %u words\n", R);
    return false;
  }
  if (!params_present(begin, stride, R)) return true;
  Slice s;
  return make_slice<R>(out, in, begin, stride, s);
}

template <typename TT>
using Slice4Op = kora::LoadCheckedOp<kora::TypicalOp<&stridedslice_4D_impl<TT>, 0x4u>,
                                     &kora::typed_fits<&stridedslice_4D_impl<TT>, &slice_fits<4, TT>>>;
template <typename TT>
using Slice5Op = kora::LoadCheckedOp<kora::TypicalOp<&stridedslice_5D_impl<TT>, 0x4u>,
                                     &kora::typed_fits<&stridedslice_5D_impl<TT>, &slice_fits<5, TT>>>;

#define S4_ROW(T) OP_TABLE_ENTRY_CLASS("z::StridedSlice", "StridedSlice", nullptr, Slice4Op<T>)
#define S5_ROW(T, CB) OP_TABLE_ENTRY_CLASS("z::StridedSlice", "StridedSlice", CB, Slice5Op<CT<T>>)

constexpr kora::op_table_row kStridedSliceOps[] = {
    S4_ROW(CT<PlainFloat16_TCM>),
    S4_ROW(CT<PlainFloat16>),
    S4_ROW(CT<QuantUint8_TCM>),
    S4_ROW(CT<QuantUint8>),
    S4_ROW(CT<QuantUint16_TCM>),
    S4_ROW(CT<QuantUint16>),
    S4_ROW(CT<PlainFloat_TCM>),
    S4_ROW(CT<PlainFloat>),
    S4_ROW(CT<Int32_TCM>),
    S4_ROW(CT<Int32>),
    S4_ROW(Tensor),
    S5_ROW(PlainFloat16_5D_TCM, &kora::register_tensor_types<CT<PlainFloat16_5D_TCM>>),
    S5_ROW(PlainFloat16_5D, nullptr),
    S5_ROW(QuantUint8_5D_TCM, nullptr),
    S5_ROW(QuantUint8_5D, nullptr),
    S5_ROW(QuantUint16_5D_TCM, nullptr),
    S5_ROW(QuantUint16_5D, nullptr),
    S5_ROW(PlainFloat5D, nullptr),
    S5_ROW(Int32_5D, nullptr),
};

#undef S4_ROW
#undef S5_ROW

}  // namespace

KDU_OP_TABLE(stridedslice, kStridedSliceOps);
