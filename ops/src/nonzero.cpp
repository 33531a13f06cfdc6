// z::NonZero, z::NonZero.fast and z::NonZero.ref: the coordinates of the
// nonzero elements of a rank-4 input, one row per element in row-major order,
// into an output of N rows (rows after the last nonzero element repeat it).
// No row is written past the output: elements beyond N rows are not listed.
// The vector rows need an output [1, 1, N, k] with k <= 4 whose storage holds
// the rows, checked when the op is loaded.
#include "nonzero_ops.h"

#include <cstdint>
#include <cstring>

#include "dma/overlapped_dma.h"
#include "kernels/data_movement.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "op/wrapper_ops.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "nonzero";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// Product of the input dims after axis a.
uint32_t inner_product(unsigned a, uint32_t const* d) {
  uint32_t p = 1;
  for (unsigned i = a + 1; i < 4; ++i) p *= d[i];
  return p;
}

uint32_t bit_length_minus1(uint32_t p) {  // bit length of p - 1
  uint32_t v = p - 1, n = 0;
  while (v != 0) ++n, v >>= 1;
  return n;
}

bool pow2_or_zero(uint32_t v) { return (v & (v - 1)) == 0; }

}  // namespace

uint32_t nonzero_general_decoder::coord(uint32_t f, unsigned a, uint32_t const* d) {
  if (d[a] <= 1) return 0;
  return (f / inner_product(a, d)) % d[a];
}

uint32_t nonzero_fast_decoder::coord(uint32_t f, unsigned a, uint32_t const* d) {
  if (d[a] <= 1) return 0;
  return (f >> bit_length_minus1(inner_product(a, d))) & (d[a] - 1);
}

namespace {

// The vector form's group of 128 lanes: marked lanes ranked by a running
// prefix count, coordinates stored to rows below the capacity only.
template <typename Decoder>
uint32_t list_nonzero(int32_t* rows, uint32_t N, uint32_t k, uint8_t const* in, uint32_t E, uint8_t z,
                      uint32_t const* d) {
  uint32_t count = 0;
  for (uint32_t f0 = 0; f0 < E; f0 += 128) {
    uint8_t mark[128];
    uint32_t rank[128];
    uint32_t g = 0;
    for (uint32_t lane = 0; lane < 128; ++lane) {
      const uint8_t v = f0 + lane < E ? in[f0 + lane] : z;
      mark[lane] = v != z;
      rank[lane] = g;
      g += mark[lane];
    }
    if (k != 0) {
      for (uint32_t lane = 0; lane < 128; ++lane) {
        if (!mark[lane] || count + rank[lane] >= N) continue;
        int32_t* row = rows + uint64_t(count + rank[lane]) * k;
        for (uint32_t j = 0; j < k; ++j) row[j] = int32_t(Decoder::coord(f0 + lane, 4 - k + j, d));
      }
    }
    count += g;
  }
  return count;
}

}  // namespace

template <typename OutT, typename Decoder>
int nonzero_cwu_impl(CT<OutT>& out, CT<QuantUint8_TCM> const& in) {
  Shape<4> const& os = *out.shape();
  const uint32_t total = os.padded[0] * os.padded[1] * os.padded[2] * os.padded[3];
  auto* rows = reinterpret_cast<int32_t*>(out.data_ptr());
  vmemset_h(rows, 0, int32_t(total * 4));
  uint32_t d[4] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  const uint32_t E = d[0] * d[1] * d[2] * d[3];
  if (E == 0) return 0;
  const uint32_t N = out.dim(2), k = out.dim(3);
  const uint8_t z = uint8_t(in.interface_offset());
  const uint32_t count = list_nonzero<Decoder>(rows, N, k, in.data_ptr(), E, z, d);
  if (count >= N || count == 0 || k == 0) return 0;
  kora::OverlappedDMA<16u> dma(0);
  int32_t const* last = rows + uint64_t(count - 1) * k;
  for (uint32_t r = count; r < N; ++r) dma.do_memcpy(rows + uint64_t(r) * k, last, 4 * k);
  return 0;
}

template int nonzero_cwu_impl<Int32_TCM, nonzero_general_decoder>(CT<Int32_TCM>&, CT<QuantUint8_TCM> const&);
template int nonzero_cwu_impl<Int32_TCM, nonzero_fast_decoder>(CT<Int32_TCM>&, CT<QuantUint8_TCM> const&);
template int nonzero_cwu_impl<QuantInt32_TCM, nonzero_general_decoder>(CT<QuantInt32_TCM>&,
                                                                       CT<QuantUint8_TCM> const&);

namespace {

int nonZero_reference_impl(Tensor& out, Tensor const& in) {
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:90:ERROR:NonZero of a tensor that is not rank 4\n");
    return 2;
  }
  const uint32_t d[4] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  const uint32_t k = d[0] != 1 ? 4 : d[1] != 1 ? 3 : d[2] != 1 ? 2 : 1;
  const uint32_t N = out.dim(2);
  // Rows (0, 0, r, j) exist only with output dims 0 and 1 nonzero and k
  // columns.
  const bool rows_exist = out.dim(0) != 0 && out.dim(1) != 0 && out.dim(3) >= k;
  if (!rows_exist) {
    if (N != 0 && uint64_t(d[0]) * d[1] * d[2] * d[3] != 0) {
      NN_LOG("%s:100:ERROR:NonZero output cannot hold rows of %u coordinates\n", unsigned(k));
      return 2;
    }
    return 0;
  }
  // An empty input, or a shape-only one (every element reads as 0), lists no
  // row, whatever the size of its dims: the walk is not made.
  if (uint64_t(d[0]) * d[1] * d[2] * d[3] == 0 || kora::ShapeWrapperOp::is_shape_tensor(in)) return 0;
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  uint32_t count = 0;
  long c[4];
  for (c[0] = 0; c[0] < long(d[0]); ++c[0])
    for (c[1] = 0; c[1] < long(d[1]); ++c[1])
      for (c[2] = 0; c[2] < long(d[2]); ++c[2])
        for (c[3] = 0; c[3] < long(d[3]); ++c[3]) {
          const float v = ii->read_float(in.element_addr(4, c));
          if (v == 0.0f || v != v) continue;
          if (count < N)
            for (uint32_t j = 0; j < k; ++j) {
              const long oc[4] = {0, 0, long(count), long(j)};
              oi->write_float(out.element_addr(4, oc), float(c[4 - k + j]));
            }
          ++count;
        }
  if (count >= N || count == 0) return 0;
  for (uint32_t r = count; r < N; ++r)
    for (uint32_t j = 0; j < k; ++j) {
      const long src[4] = {0, 0, long(count - 1), long(j)};
      const long dst[4] = {0, 0, long(r), long(j)};
      oi->write_float(out.element_addr(4, dst), oi->read_float(out.element_addr(4, src)));
    }
  return 0;
}

// The vector rows: an output [1, 1, N, k], k <= 4, and for the fast decoder
// input dims that are powers of two.
template <bool Fast, typename OutT>
bool nonzero_fits(CT<OutT>& out, CT<QuantUint8_TCM> const& in) {
  if (out.dim(0) != 1 || out.dim(1) != 1 || out.dim(3) > 4) {
    NN_LOG("%s:130:ERROR:NonZero output must be [1, 1, N, k <= 4]\n");
    return false;
  }
  if constexpr (Fast) {
    for (unsigned i = 0; i < 4; ++i)
      if (!pow2_or_zero(in.dim(i))) {
        NN_LOG("%s:136:ERROR:NonZero.fast needs input dims that are powers of two\n");
        return false;
      }
  }
  return true;
}

template <typename OutT, typename Dec, bool Fast>
using NzOp = kora::LoadCheckedOp<kora::TypicalOp<&nonzero_cwu_impl<OutT, Dec>, 0x4u>,
                                 &kora::typed_fits<&nonzero_cwu_impl<OutT, Dec>, &nonzero_fits<Fast, OutT>>>;

constexpr kora::op_table_row kNonZeroOps[] = {
    OP_TABLE_ENTRY("z::NonZero.ref", "NonZero.ref", nonZero_reference_impl),
    OP_TABLE_ENTRY_CLASS("z::NonZero", "NonZero", nullptr, NzOp<Int32_TCM, nonzero_general_decoder, false>),
    OP_TABLE_ENTRY_CLASS("z::NonZero.fast", "NonZero.fast", nullptr, NzOp<Int32_TCM, nonzero_fast_decoder, true>),
    OP_TABLE_ENTRY_CLASS("z::NonZero", "NonZero", nullptr, NzOp<QuantInt32_TCM, nonzero_general_decoder, false>),
};

}  // namespace

KDU_OP_TABLE(nonzero, kNonZeroOps);
