// The reference matrix products on float tensors: z::Batch_MatMul (a batched
// product of two 4-D tensors), z::MatMul (a 4-D activation tensor times a
// weight matrix held one output column per row) and z::MatMul_bias (the
// same plus a per-column bias), over any tensor type through the tensors'
// interfaces and over flat float (and, for the bias form, half) tensors
// addressed directly. Every sum is a chain of fused multiply-adds in single
// precision, k ascending, from 0.0 or the bias; half results are clamped to
// +-65504 before the conversion back (a NaN stays NaN).
//
// Shapes ([d0, d1, d2, d3]):
//   Batch_MatMul  a [B0, B1, M, K] x b [B0, B1, K, N] -> out [B0, B1, M, N]
//   MatMul(_bias) a [A0, A1, A2, K], b [., ., >= N, K] (slice (0, 0) read),
//                 bias [1, 1, 1, N] -> out rows (i0 * A1 + i1) * A2 + r of
//                 out [., ., >= A0 * A1 * A2, N]
// Every shape the loops rely on is checked before anything is read (status
// 2 after a message), Batch_MatMul's included.
#include <cmath>
#include <cstdint>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "matmul";

namespace {

using kdu_ref::elem_io;
template <typename T>
using CT = ConcreteTensor<T>;

constexpr int kFail = 2;

bool all_rank4(Tensor const& a, Tensor const& b, Tensor const& c) {
  return a.rank() == 4 && b.rank() == 4 && c.rank() == 4;
}
bool storage_ok(Tensor const& t) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return true;
  return kdu_ref::addressable(t);
}

template <typename TT>
int batch_matmul(TT& out, TT const& a, TT const& b) {
  if (!all_rank4(out, a, b) || !storage_ok(a) || !storage_ok(b) || !storage_ok(out)) {
    NN_LOG("%s:%d:ERROR:invalid matrix shapes\n", __LINE__);
    return kFail;
  }
  const uint32_t B0 = a.dim(0), B1 = a.dim(1), M = a.dim(2), K = a.dim(3), N = b.dim(3);
  const bool work = B0 != 0 && B1 != 0 && M != 0 && N != 0;
  if (work && (b.dim(0) < B0 || b.dim(1) < B1 || (K != 0 && b.dim(2) < K) || out.dim(0) < B0 ||
               out.dim(1) < B1 || out.dim(2) < M || out.dim(3) < N)) {
    NN_LOG("%s:%d:ERROR:invalid matrix shapes\n", __LINE__);
    return kFail;
  }
  // Without output columns (or rows) nothing is written; the outer dims of
  // an empty operand can be of any size.
  if (!work) return 0;
  elem_io<TT> xo(out), xa(a), xb(b);
  for (uint32_t i0 = 0; i0 < B0; ++i0)
    for (uint32_t i1 = 0; i1 < B1; ++i1)
      for (uint32_t r = 0; r < M; ++r)
        for (uint32_t c = 0; c < N; ++c) {
          float acc = 0.0f;
          for (uint32_t k = 0; k < K; ++k) {
            const long ia[4] = {long(i0), long(i1), long(r), long(k)};
            const long ib[4] = {long(i0), long(i1), long(k), long(c)};
            acc = std::fma(xa.get(ia), xb.get(ib), acc);
          }
          const long io[4] = {long(i0), long(i1), long(r), long(c)};
          xo.put(io, acc);
        }
  return 0;
}

// The rows of a and the columns of the output fit b and the output.
bool matmul_fits(Tensor const& out, Tensor const& a, Tensor const& b, uint32_t N) {
  const uint64_t rows = uint64_t(a.dim(0)) * a.dim(1) * a.dim(2);
  if (rows == 0 || N == 0) return true;
  return b.dim(0) != 0 && b.dim(1) != 0 && (a.dim(3) == 0 || b.dim(2) >= N) && out.dim(0) != 0 && out.dim(1) != 0 &&
         out.dim(2) >= rows && out.dim(3) >= N;
}

template <typename TT>
int matmul_rows(TT& out, TT const& a, TT const& b, Tensor const* bias, uint32_t N) {
  // No output columns or no rows of a: nothing is written, whatever the other dims.
  if (N == 0 || a.dim(0) == 0 || a.dim(1) == 0 || a.dim(2) == 0) return 0;
  elem_io<TT> xo(out), xa(a), xb(b);
  const uint32_t K = a.dim(3);
  uint32_t row = 0;
  for (uint32_t i0 = 0; i0 < a.dim(0); ++i0)
    for (uint32_t i1 = 0; i1 < a.dim(1); ++i1)
      for (uint32_t r = 0; r < a.dim(2); ++r, ++row)
        for (uint32_t c = 0; c < N; ++c) {
          float acc = 0.0f;
          if (bias != nullptr) {
            const long ib[4] = {0, 0, 0, long(c)};
            acc = elem_io<TT>(static_cast<TT const&>(*bias)).get(ib);
          }
          for (uint32_t k = 0; k < K; ++k) {
            const long ia[4] = {long(i0), long(i1), long(r), long(k)};
            const long ib[4] = {0, 0, long(c), long(k)};
            acc = std::fma(xa.get(ia), xb.get(ib), acc);
          }
          const long io[4] = {0, 0, long(row), long(c)};
          xo.put(io, acc);
        }
  return 0;
}

template <typename TT>
int matmul_impl(TT& out, TT const& a, TT const& b) {
  if (!all_rank4(out, a, b) || !storage_ok(a) || !storage_ok(b) || !storage_ok(out) || b.dim(3) != a.dim(3)) {
    NN_LOG("%s:%d:ERROR:invalid matrix shapes\n", __LINE__);
    return kFail;
  }
  if (a.dim(0) == 0) return 0;
  if (!matmul_fits(out, a, b, out.dim(3))) {
    NN_LOG("%s:%d:ERROR:invalid matrix shapes\n", __LINE__);
    return kFail;
  }
  return matmul_rows(out, a, b, nullptr, out.dim(3));
}

template <typename TT>
int matmul_bias_impl(TT& out, TT const& a, TT const& b, TT const& bias) {
  if (!all_rank4(out, a, b) || bias.rank() != 4 || !storage_ok(a) || !storage_ok(b) || !storage_ok(out) ||
      b.dim(3) != a.dim(3)) {
    NN_LOG("%s:%d:ERROR:invalid matrix shapes\n", __LINE__);
    return kFail;
  }
  const uint32_t N = bias.dim(3);
  if (bias.dim(0) != 1 || bias.dim(1) != 1 || bias.dim(2) != 1 || N != out.dim(3) || !storage_ok(bias)) {
    NN_LOG("%s:%d:ERROR:invalid bias depth %zu\n", __LINE__, size_t(N));
    return kFail;
  }
  if (a.dim(0) == 0) return 0;
  if (!matmul_fits(out, a, b, N)) {
    NN_LOG("%s:%d:ERROR:invalid matrix shapes\n", __LINE__);
    return kFail;
  }
  return matmul_rows(out, a, b, &bias, N);
}

using namespace Tdefs;
using FF = CT<PlainFloat>;
using FE = CT<PlainFloat16>;

constexpr kora::op_table_row kMatmulOps[] = {
    OP_TABLE_ENTRY("z::Batch_MatMul", "Batch_MatMul", batch_matmul<Tensor>),
    OP_TABLE_ENTRY("z::Batch_MatMul", "Batch_MatMul", batch_matmul<FF>),
    OP_TABLE_ENTRY("z::MatMul", "MatMul", matmul_impl<Tensor>),
    OP_TABLE_ENTRY("z::MatMul", "MatMul", matmul_impl<FF>),
    OP_TABLE_ENTRY("z::MatMul_bias", "MatMul_bias", matmul_bias_impl<Tensor>),
    OP_TABLE_ENTRY("z::MatMul_bias", "MatMul_bias", matmul_bias_impl<FF>),
    OP_TABLE_ENTRY("z::MatMul_bias", "MatMul_bias", matmul_bias_impl<FE>),
};

}  // namespace

KDU_OP_TABLE(matmul, kMatmulOps);
