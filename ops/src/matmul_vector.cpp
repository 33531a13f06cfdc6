// z::MatMul_u8_x8: unsigned 8-bit activations times 8-bit weights on the
// vector unit, int32 sums started from an int32 bias.
//
// Weights W are (G, R, 32, 4): W[g][r][j][t] is the weight of output column
// 32g + j for reduction index 4r + t, one 128-byte row per four reduction
// elements. The bias and every output row hold 32G int32 values.
//
// Rows: every activation row of A, that is A's dims 0 to 2 together, for
// both weight kinds.
// Signed weights: the row kernel (matmul_qu8xqx8_cwu_row) over 4R
//   activation bytes per row; no zero point is applied (the bias carries any
//   correction). Activation rows are A's dims[3] bytes apart, output rows
//   out's dims[3] values apart.
// Unsigned weights: sums of A[k] * W[..][k] over K = A's dims[3] (the last,
//   partial chunk reads only the existing activation bytes), plus
//   a_zp * K * w_zp, minus w_zp * sum(A); output rows follow each other
//   without gaps (32G values each). All sums wrap in 32 bits.
//
// Checked before anything is read (status 2 after a message): the weight
// shape (dims 2 and 3 must be 32 and 4), and that the activations, the
// weights, the bias and the output really hold what the loops touch.
#include <cstdint>
#include <cstring>

#include "kernels/matmul_row.h"
#include "op/op_table.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "matmul_opt";

namespace {

template <typename T>
using CT = ConcreteTensor<T>;

constexpr int kFail = 2;

template <typename TO, typename TA, typename TW>
bool matmul_shapes_ok(CT<TO> const& out, CT<TA> const& a, CT<TW> const& w, CT<TO> const& bias, bool is_signed) {
  const uint64_t G = w.dim(0), R = w.dim(1);
  const uint64_t rows = uint64_t(a.dim(0)) * a.dim(1) * a.dim(2);
  const uint64_t K = a.dim(3);
  if (rows == 0 || G == 0) return true;
  bool ok = bias.total_storage_elements() >= 32 * G;
  if (is_signed) {
    // Reads 4R bytes of every activation row, writes 32G values of every
    // output row.
    ok = ok && 4 * R <= K && out.dim(3) >= 32 * G &&
         uint64_t(out.total_storage_elements()) >= (rows - 1) * out.dim(3) + 32 * G;
  } else {
    ok = ok && uint64_t(w.total_storage_elements()) >= G * ((K + 3) / 4) * 128 &&
         uint64_t(out.total_storage_elements()) >= rows * 32 * G;
  }
  if (!ok) {
    NN_LOG("%s:%d:ERROR:matmul_qu8xqx8_cwu_impl: activations [%u,%u,%u,%u], weights [%u,%u,32,4], bias %u and "
           "output [%u,%u,%u,%u] do not fit together\n",
           __LINE__, a.dim(0), a.dim(1), a.dim(2), a.dim(3), w.dim(0), w.dim(1), bias.total_storage_elements(),
           out.dim(0), out.dim(1), out.dim(2), out.dim(3));
  }
  return ok;
}

template <typename TO, typename TA, typename TW>
int matmul_qu8xqx8_32_cwu_wrapper(CT<TO>& out, CT<TA> const& a, CT<TW> const& w, CT<TO> const& bias) {
  constexpr bool is_signed = TW::dtype == DType::QInt8;
  if (w.dim(2) != 32 || w.dim(3) != 4) {
    NN_LOG("%s:473:ERROR:matmul_qu8xqx8_cwu_impl got invalid weight shape: [%zu,%zu,%zu,%zu]\n", size_t(w.dim(0)),
           size_t(w.dim(1)), size_t(w.dim(2)), size_t(w.dim(3)));
    return kFail;
  }
  if (!matmul_shapes_ok(out, a, w, bias, is_signed)) return kFail;
  const uint32_t G = w.dim(0);
  const uint32_t rows = a.dim(0) * a.dim(1) * a.dim(2);
  const uint32_t K = a.dim(3);
  uint8_t const* A = a.data_ptr();
  int32_t const* b = bias.data_ptr();
  int32_t* o = out.data_ptr();
  if (rows == 0 || G == 0) return 0;
  if constexpr (is_signed) {
    const uint32_t R = w.dim(1);
    int8_t const* W = reinterpret_cast<int8_t const*>(w.data_ptr());
    const uint32_t ostride = out.dim(3);
    // The row kernel once per row; its many-row entry reads each weight
    // vector once for several rows.
    matmul_qu8xqx8_cwu_rows(o, ostride, A, K, rows, W, b, G, R / 32, R % 32);
  } else {
    uint8_t const* W = w.data_ptr();
    const uint32_t a_zp = uint32_t(a.interface_offset());
    const uint32_t w_zp = uint32_t(w.interface_offset());
    const uint32_t c = a_zp * K * w_zp;
    const uint32_t chunks = (K + 3) / 4;
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t const* arow = A + size_t(r) * K;
      uint32_t s = 0;
      for (uint32_t k = 0; k < K; ++k) s += arow[k];
      uint8_t const* wp = W;
      for (uint32_t g = 0; g < G; ++g) {
        uint32_t sums[32];
        for (uint32_t j = 0; j < 32; ++j) sums[j] = uint32_t(b[32 * g + j]) + c;
        for (uint32_t q = 0; q < chunks; ++q, wp += 128) {
          const uint32_t n = K - 4 * q < 4 ? K - 4 * q : 4;
          for (uint32_t t = 0; t < n; ++t) {
            const uint32_t x = arow[4 * q + t];
            for (uint32_t j = 0; j < 32; ++j) sums[j] += x * uint32_t(wp[4 * j + t]);
          }
        }
        int32_t* orow = o + (size_t(r) * G + g) * 32;
        for (uint32_t j = 0; j < 32; ++j) orow[j] = int32_t(sums[j] - w_zp * s);
      }
    }
  }
  return 0;
}

using namespace Tdefs;

#define MATMUL_ROW(TO, TA, TW) \
  OP_TABLE_ENTRY("z::MatMul_u8_x8", "MatMul_u8_x8", matmul_qu8xqx8_32_cwu_wrapper<TO, TA, TW>)

constexpr kora::op_table_row kMatmulVectorOps[] = {
    MATMUL_ROW(QuantInt32_TCM, QuantUint8_TCM, QuantInt8_TCM),
    MATMUL_ROW(QuantInt32, QuantUint8, QuantInt8),
    MATMUL_ROW(QuantInt32, QuantUint8, QuantInt8_TCM),
    MATMUL_ROW(QuantInt32_TCM, QuantUint8_TCM, QuantUint8_TCM),
    MATMUL_ROW(QuantInt32, QuantUint8, QuantUint8),
    MATMUL_ROW(QuantInt32, QuantUint8, QuantUint8_TCM),
    MATMUL_ROW(QuantInt32_TCM, QuantUint8_TCM, QuantUint8),
    MATMUL_ROW(QuantInt32_TCM, QuantUint8, QuantInt8_TCM),
    MATMUL_ROW(QuantInt32_TCM, QuantUint8, QuantUint8_TCM),
};

#undef MATMUL_ROW

}  // namespace

KDU_OP_TABLE(matmul_vector, kMatmulVectorOps);
