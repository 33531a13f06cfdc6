// z::Dense: scatters the feature rows of a point list into a dense 5-D grid
// [B, D, H, W, Ch] at each point's (b, z, y, x); every other grid element is
// the quantised zero. Features are requantised from their quantisation to
// the grid's; when two points share coordinates the later one wins.
//
// The coordinates, the spatial shape and the batch size can be graph
// inputs: before anything is written the fill extent is checked against the
// grid and every coordinate against the fill extent; a violation ends the op
// with 255 after a message, nothing written.
#include <array>
#include <cstdint>
#include <vector>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "dense";

namespace {

using kdu_ref::elem_io;
template <typename T>
using CT = ConcreteTensor<T>;
using I32 = CT<Tdefs::Int32>;

constexpr int kFail = 255;

inline int64_t through_float(int32_t v) { return kora::sat_trunc<int64_t>(float(v)); }

int dense_impl(CT<Tdefs::QuantUint8_5D>& out, CT<Tdefs::QuantUint8> const& feat, I32 const& coords,
               I32 const& spatial, I32 const& batch) {
  if (feat.dim(0) != 1 || feat.dim(1) != 1) {
    NN_LOG("%s:49:ERROR:Dense: input feature dimension check failed!\n");
    return kFail;
  }
  const uint32_t N = feat.dim(2), Ch = feat.dim(3);
  if (coords.dim(0) != 1 || coords.dim(1) != 1 || coords.dim(2) != N || coords.dim(3) != 4) {
    NN_LOG("%s:52:ERROR:Dense: input indices dimension check failed!\n");
    return kFail;
  }
  if (spatial.dim(0) != 1 || spatial.dim(1) != 1 || spatial.dim(2) != 1 || spatial.dim(3) != 3) {
    NN_LOG("%s:56:ERROR:Dense: spatial shape dimension check failed!\n");
    return kFail;
  }
  if (batch.total_storage_elements() == 0) {
    NN_LOG("%s:%d:ERROR:Dense: no batch size\n", __LINE__);
    return kFail;
  }
  int32_t const* sp = spatial.data_ptr();
  const int64_t D = through_float(sp[0]), H = through_float(sp[1]), W = through_float(sp[2]);
  const int64_t B = through_float(batch.data_ptr()[0]);
  if (B < 0 || D < 0 || H < 0 || W < 0 || B > out.dim(0) || D > out.dim(1) || H > out.dim(2) || W > out.dim(3) ||
      Ch > out.dim(4)) {
    NN_LOG("%s:%d:ERROR:Dense: grid [%lld,%lld,%lld,%lld,%u] does not fit the output [%u,%u,%u,%u,%u]\n", __LINE__,
           (long long)B, (long long)D, (long long)H, (long long)W, Ch, out.dim(0), out.dim(1), out.dim(2),
           out.dim(3), out.dim(4));
    return kFail;
  }
  // The checked coordinates are the ones scattered to: the grid may share its
  // storage with the coordinate tensor.
  int32_t const* cd = coords.data_ptr();
  std::vector<std::array<long, 4>> points(N);
  for (uint32_t i = 0; i < N; ++i) {
    const int64_t b = through_float(cd[4 * i]), z = through_float(cd[4 * i + 1]);
    const int64_t y = through_float(cd[4 * i + 2]), x = through_float(cd[4 * i + 3]);
    points[i] = {long(b), long(z), long(y), long(x)};
    if (b < 0 || b >= B || z < 0 || z >= D || y < 0 || y >= H || x < 0 || x >= W) {
      NN_LOG("%s:%d:ERROR:Dense: point %u at (%lld,%lld,%lld,%lld) lies outside [%lld,%lld,%lld,%lld]\n", __LINE__,
             i, (long long)b, (long long)z, (long long)y, (long long)x, (long long)B, (long long)D, (long long)H,
             (long long)W);
      return kFail;
    }
  }
  // Without channels nothing is written; the fill extent can then be of any size.
  if (Ch == 0) return 0;
  elem_io<CT<Tdefs::QuantUint8_5D>> xo(out);
  elem_io<CT<Tdefs::QuantUint8>> xf(feat);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t z = 0; z < D; ++z)
      for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x)
          for (uint32_t c = 0; c < Ch; ++c) {
            const long io[5] = {long(b), long(z), long(y), long(x), long(c)};
            xo.put(io, 0.0f);
          }
  for (uint32_t i = 0; i < N; ++i) {
    auto const& [b, z, y, x] = points[i];
    for (uint32_t c = 0; c < Ch; ++c) {
      const long io[5] = {b, z, y, x, long(c)};
      const long ii[4] = {0, 0, long(i), long(c)};
      xo.put(io, xf.get(ii));
    }
  }
  return 0;
}

constexpr kora::op_table_row kDenseOps[] = {
    OP_TABLE_ENTRY("z::Dense", "Dense", dense_impl),
};

}  // namespace

KDU_OP_TABLE(dense, kDenseOps);
