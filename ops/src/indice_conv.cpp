// z::IndiceConv: a reference convolution over point lists driven by
// precomputed index pairs. For every kernel offset k, pairs (input point,
// output point) say which input feature row contributes, through filter
// slice k, to which output feature row. In submanifold mode the centre
// offset maps the Nin input points to themselves first, and the offsets
// after the centre take the pair counts of the offsets mirrored before it.
//
// Tensors: output [1, 1, Nout, Cout]; features [1, 1, Nin, Cin']; filters
// [1, K, Cin, Cout]; pairs int32 [1, 2, K, P] (element [0, 0, k, p] the input
// point, [0, 1, k, p] the output point); pair counts int32 (dims[3] = M
// entries); output point count and submanifold flag int32 (element 0).
// Integer values are taken through float and truncated, as the producing
// graph writes them.
//
// The pair and count tensors can be graph inputs: before anything is
// written every pass is walked once and every index checked (offsets within
// the filters and the pair table, counts within the pair table, input
// points within [0, Nin), output points within [0, Nout) and the output,
// channels within the features and the output); any violation ends the op
// with 255 after a message and nothing written.
#include <cmath>
#include <cstdint>
#include <vector>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "indice_conv";

namespace {

using kdu_ref::elem_io;
using I32 = ConcreteTensor<Tdefs::Int32>;

constexpr int kFail = 255;

// An int32 value through float, truncated.
inline int64_t through_float(int32_t v) { return kora::sat_trunc<int64_t>(float(v)); }

struct pair_table {
  I32 const* t;
  uint32_t d1, d2, d3;
  explicit pair_table(I32 const& x) : t(&x), d1(x.dim(1)), d2(x.dim(2)), d3(x.dim(3)) {}
  int64_t at(uint32_t j, uint32_t k, uint32_t p) const {
    return through_float(t->data_ptr()[(size_t(j) * d2 + k) * d3 + p]);
  }
};

// Walks the passes in their order: fn(k, n) for each pass with offset k and
// count n; stops with false as soon as fn or the walk itself finds an
// index out of range.
template <typename Fn>
bool for_each_pass(uint32_t K, uint32_t Nin, I32 const& counts, bool sub, Fn&& fn) {
  const uint32_t M = counts.dim(3);
  int32_t const* c = counts.data_ptr();
  const uint32_t centre = K / 2;
  if (sub && !fn(int64_t(centre), int64_t(Nin))) return false;
  if (M == 0) return true;
  int64_t mx = through_float(c[0]);
  for (uint32_t i = 1; i < M; ++i) mx = std::max(mx, through_float(c[i]));
  if (sub && (mx == 0 || K == 1)) return true;
  for (uint32_t i = 0; i < M; ++i) {
    int64_t count = through_float(c[i]);
    if (sub) {
      if (i == centre) continue;
      if (i > centre) {
        const int64_t j = int64_t(K) - 1 - i;
        if (j < 0 || j >= int64_t(M)) {
          NN_LOG("%s:%d:ERROR:IndiceConv: offset %u mirrors to %lld, outside %u pair counts\n", __LINE__, i,
                 (long long)j, M);
          return false;
        }
        count = through_float(c[j]);
      }
    }
    if (count > 0 && !fn(int64_t(i), count)) return false;
  }
  return true;
}

int indice_conv_ref(Tensor& out, Tensor const& feat, Tensor const& filt, I32 const& pairs, I32 const& counts,
                    I32 const& nout_t, I32 const& flag_t) {
  if (out.rank() != 4 || feat.rank() != 4 || filt.rank() != 4 || nout_t.total_storage_elements() == 0 ||
      flag_t.total_storage_elements() == 0 || counts.total_storage_elements() < counts.dim(3) ||
      !kdu_ref::addressable(out) || !kdu_ref::addressable(feat) || !kdu_ref::addressable(filt)) {
    NN_LOG("%s:%d:ERROR:IndiceConv: tensors of the wrong rank or without values\n", __LINE__);
    return kFail;
  }
  const uint32_t Nin = feat.dim(2);
  const uint32_t K = filt.dim(1), Cin = filt.dim(2), Cout = filt.dim(3);
  const int64_t Nout = through_float(nout_t.data_ptr()[0]);
  const bool sub = flag_t.data_ptr()[0] != 0;
  const bool out_rows = out.dim(0) != 0 && out.dim(1) != 0;
  const pair_table P(pairs);

  // The checked passes and pairs are kept: the output may share its storage
  // with the count or pair tensor, and the writes must not move them.
  struct Pair {
    long k, ri, ro;
  };
  std::vector<Pair> checked;
  auto check = [&](int64_t k, int64_t n) {
    if (k < 0 || k >= int64_t(K) || k >= int64_t(P.d2) || P.d1 < 2 || pairs.dim(0) == 0 || filt.dim(0) == 0 ||
        n > int64_t(P.d3)) {
      NN_LOG("%s:%d:ERROR:IndiceConv: pass at offset %lld of %lld pairs outside %u offsets, pair table "
             "[%u,%u,%u,%u]\n",
             __LINE__, (long long)k, (long long)n, K, pairs.dim(0), P.d1, P.d2, P.d3);
      return false;
    }
    if (n > 0 && (!out_rows || Cout > out.dim(3) || Cin > feat.dim(3) || feat.dim(0) == 0 || feat.dim(1) == 0)) {
      NN_LOG("%s:%d:ERROR:IndiceConv: %u input and %u output channels do not fit the features and the output\n",
             __LINE__, Cin, Cout);
      return false;
    }
    for (int64_t p = 0; p < n; ++p) {
      const int64_t ri = P.at(0, uint32_t(k), uint32_t(p)), ro = P.at(1, uint32_t(k), uint32_t(p));
      if (ri < 0 || ri >= int64_t(Nin) || ro < 0 || ro >= Nout || ro >= int64_t(out.dim(2))) {
        NN_LOG("%s:%d:ERROR:IndiceConv: pair %lld of offset %lld maps point %lld to %lld, outside %u inputs and "
               "%lld outputs\n",
               __LINE__, (long long)p, (long long)k, (long long)ri, (long long)ro, Nin, (long long)Nout);
        return false;
      }
      checked.push_back(Pair{long(k), long(ri), long(ro)});
    }
    return true;
  };
  if (!for_each_pass(K, Nin, counts, sub, check)) return kFail;

  elem_io<Tensor> xo(out), xf(feat), xw(filt);
  if (out_rows)
    for (uint32_t r = 0; r < out.dim(2); ++r)
      for (uint32_t oc = 0; oc < out.dim(3); ++oc) {
        const long io[4] = {0, 0, long(r), long(oc)};
        xo.put(io, 0.0f);
      }
  for (Pair const& q : checked)
    for (uint32_t oc = 0; oc < Cout; ++oc) {
      float acc = 0.0f;
      for (uint32_t ic = 0; ic < Cin; ++ic) {
        const long ifx[4] = {0, 0, q.ri, long(ic)};
        const long iw[4] = {0, q.k, long(ic), long(oc)};
        acc = std::fma(xf.get(ifx), xw.get(iw), acc);
      }
      const long io[4] = {0, 0, q.ro, long(oc)};
      xo.put(io, xo.get(io) + acc);
    }
  return 0;
}

constexpr kora::op_table_row kIndiceConvOps[] = {
    OP_TABLE_ENTRY("z::IndiceConv", "IndiceConv", indice_conv_ref),
};

}  // namespace

KDU_OP_TABLE(indice_conv, kIndiceConvOps);
