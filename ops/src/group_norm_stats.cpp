// z::GroupNorm_group_collect: per-channel 64-bit statistics into per-group
// totals. For every batch element rows 0 and 1 (low, high word) hold one
// 64-bit value per channel and rows 2 and 3 a second; each group of G
// consecutive channels gets the wrap-around sums of both written back to
// every channel of the group, in the same layout. Rows past 3 are untouched.
//
// Row k of batch b, channel c sits at flat index (b P1 P2 + k) P3 + c (P the
// padded dims). Refused when the record is read (and again at execute, for
// a group size that arrives later): tensors not rank 4, input and output of
// different dims, fewer than four rows per batch element (P1 P2 < 4), a group
// size of 0, or a depth that is not a multiple of the group size. A negative
// group size writes nothing.
#include <cstdint>

#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "group_norm";

namespace {

using namespace Tdefs;
using I32 = ConcreteTensor<Int32>;
using Scalar = TensorSclrDT<DType::Int32>;

int32_t group_size(Scalar const& g) { return kora::sat_trunc<int32_t>(float(g.value)); }

bool group_collect_fits(I32 const& out, I32 const& in, Scalar const&, Scalar const& g) {
  if (out.rank() != 4 || in.rank() != 4) {
    NN_LOG("%s:35:ERROR:group statistics need rank-4 tensors\n");
    return false;
  }
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) != in.dim(i)) {
      NN_LOG("%s:40:ERROR:group statistics input and output differ in dim %u\n", i);
      return false;
    }
  const auto* so = out.shape();
  const auto* si = in.shape();
  if (out.dim(0) != 0 && out.dim(3) != 0 &&
      (uint64_t(so->padded[1]) * so->padded[2] < 4 || uint64_t(si->padded[1]) * si->padded[2] < 4)) {
    NN_LOG("%s:47:ERROR:group statistics need four rows per batch element\n");
    return false;
  }
  const int32_t G = group_size(g);
  if (G == 0 || (G > 0 && out.dim(3) % uint32_t(G) != 0)) {
    NN_LOG("%s:52:ERROR:group size %d does not divide depth %u\n", int(G), out.dim(3));
    return false;
  }
  return true;
}

GraphStatus GroupNorm_group_collect(I32& out, I32 const& in, Scalar const& first, Scalar const& g) {
  if (!group_collect_fits(out, in, first, g)) return GraphStatus(-1);
  const int32_t G = group_size(g);
  const uint32_t B = out.dim(0), D = out.dim(3);
  if (G < 0) return GraphStatus(0);
  auto const* si = in.shape();
  auto const* so = out.shape();
  int32_t const* src = in.data_ptr();
  int32_t* dst = out.data_ptr();
  auto idx = [](auto const* s, uint32_t b, uint32_t k, uint32_t c) {
    return (size_t(b) * s->padded[1] * s->padded[2] + k) * s->padded[3] + c;
  };
  auto wide = [&](uint32_t b, uint32_t k, uint32_t c) {
    return uint64_t(uint32_t(src[idx(si, b, k, c)])) | (uint64_t(uint32_t(src[idx(si, b, k + 1, c)])) << 32);
  };
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t g0 = 0; g0 < D; g0 += uint32_t(G)) {
      uint64_t s1 = 0, s2 = 0;
      for (uint32_t c = g0; c < g0 + uint32_t(G); ++c) {
        s1 += wide(b, 0, c);
        s2 += wide(b, 2, c);
      }
      for (uint32_t c = g0; c < g0 + uint32_t(G); ++c) {
        dst[idx(so, b, 0, c)] = int32_t(uint32_t(s1));
        dst[idx(so, b, 1, c)] = int32_t(uint32_t(s1 >> 32));
        dst[idx(so, b, 2, c)] = int32_t(uint32_t(s2));
        dst[idx(so, b, 3, c)] = int32_t(uint32_t(s2 >> 32));
      }
    }
  return GraphStatus(0);
}

constexpr kora::op_table_row kGroupNormOps[] = {
    OP_TABLE_ENTRY_CLASS("z::GroupNorm_group_collect", "GroupNorm_group_collect", nullptr,
                         kora::TypedCheckedOp<&GroupNorm_group_collect, 0x4u, &group_collect_fits>),
};

}  // namespace

KDU_OP_TABLE(group_norm, kGroupNormOps);
