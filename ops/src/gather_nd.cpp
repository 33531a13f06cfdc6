// z::GatherNd: for every index tuple of an index tensor [I0, I1, I2, K],
// copies the input block the tuple addresses into the output, in tuple order;
// b leading dims may be shared by input and indices (batch_dims). Index
// tensors can be graph inputs, so every index and batch coordinate is checked
// against the dim it addresses before anything is written: a tuple outside
// the input, an index depth outside 1..4 or an output that cannot hold the
// rows ends the op with status 2 and an untouched output. Negative indices
// are not wrapped; they are out of range.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/data_movement.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "gather_nd";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

}  // namespace

// Index values of one index tensor, read consecutively: int32 words through
// single precision, or 8-bit codes dequantised, truncated toward zero.
struct GatherIndexReader {
  void const* data;
  bool bytes;
  int32_t zero;
  float scale;
  int32_t at(uint32_t i) const {
    if (bytes) return kora::sat_trunc<int32_t>(float(int64_t(static_cast<uint8_t const*>(data)[i]) - zero) * scale);
    return kora::sat_trunc<int32_t>(float(static_cast<int32_t const*>(data)[i]));
  }
};

namespace {

GatherIndexReader reader_of(CT<QuantUint8> const& t) {
  return {t.data_ptr(), true, t.interface_offset(), t.interface_scale()};
}
template <typename T>
GatherIndexReader reader_of(CT<T> const& t) {
  return {t.data_ptr(), false, 0, 1.0f};
}

int32_t batch_dims_value(CT<Int32> const& bd, bool& ok) {
  ok = bd.total_storage_bytes() >= 4 && bd.data_ptr() != nullptr;
  return ok ? kora::sat_trunc<int32_t>(float(bd.data_ptr()[0])) : 0;
}

// ---- the reference ----

void pad_coords_to_rank4(std::vector<int32_t>& c) {
  while (c.size() < 4) c.insert(c.begin(), 0);
}
void pad_coords_to_rank5(std::vector<int32_t>& c) {
  while (c.size() < 5) c.insert(c.begin(), 0);
}

}  // namespace

// The input coordinate list of tuple (i0, i1, i2): batch coordinates, the K
// index values, t zeros, zero-filled at the front to the input's rank.
void gather_nd_index_coords(GatherIndexReader const& ix, std::vector<int32_t>& c, unsigned const* in_dims,
                            unsigned const* idx_dims, int32_t K, int32_t b, uint32_t i0, uint32_t i1, uint32_t i2,
                            int32_t t, bool rank5) {
  c.clear();
  int m = 0;
  while (m < 3 && idx_dims[m] == 1 && in_dims[m] != 1) ++m;
  if (idx_dims[0] != 1) m = 0;
  if (b == 3) {
    c = {int32_t(i0), int32_t(i1), int32_t(i2)};
  } else if (b == 2) {
    if (m == 0) c = {int32_t(i0), int32_t(i1)};
    if (m == 1) c = {int32_t(i1), int32_t(i2)};
  } else if (b == 1) {
    const uint32_t is[3] = {i0, i1, i2};
    if (m <= 2) c = {int32_t(is[m])};
  }
  const uint32_t first = ((i0 * idx_dims[1] + i1) * idx_dims[2] + i2) * idx_dims[3];
  for (int32_t k = 0; k < K; ++k) c.push_back(ix.at(first + uint32_t(k)));
  for (int32_t k = 0; k < t; ++k) c.push_back(0);
  if (rank5)
    pad_coords_to_rank5(c);
  else
    pad_coords_to_rank4(c);
}

namespace {

template <typename IdxT>
int gather_nd_impl(Tensor& out, Tensor const& in, CT<IdxT> const& indices, CT<Int32> const& batch_dims) {
  const unsigned r = in.rank();
  if ((r != 4 && r != 5) || out.rank() != r) {
    NN_LOG("%s:60:ERROR:gather of a rank other than 4 or 5\n");
    return 2;
  }
  unsigned d[5];
  for (unsigned i = 0; i < r; ++i) d[i] = in.dim(i);
  const unsigned id[4] = {indices.dim(0), indices.dim(1), indices.dim(2), indices.dim(3)};
  const int32_t K = int32_t(id[3]);
  bool ok;
  const int32_t b = batch_dims_value(batch_dims, ok);
  if (!ok) return 2;
  // In 64 bits: K and b are blob values of any size.
  const int64_t t64 = int64_t(r) - K - b;
  if (id[0] == 0) return 0;
  if (t64 < 0 || t64 > 4 || b < 0 || b > 3) return 2;
  const int32_t t = int32_t(t64);
  if (id[1] == 0 || id[2] == 0) return 0;
  // Output coordinates: (i0, i1, i2, j0 .. j(t-1)) cut or zero-filled at the
  // front to r entries; every one must lie inside the output.
  const unsigned seq_len = 3 + unsigned(t);
  unsigned seq_bound[7] = {id[0], id[1], id[2]};
  for (int32_t j = 0; j < t; ++j) seq_bound[3 + j] = d[r - unsigned(t) + unsigned(j)];
  for (unsigned a = 0; a < r; ++a) {
    const int pos = int(seq_len) - int(r) + int(a);
    const unsigned need = pos < 0 ? 1u : seq_bound[pos];
    if (need > out.dim(a)) {
      NN_LOG("%s:80:ERROR:gather output too small for the tuples\n");
      return 2;
    }
  }
  const GatherIndexReader ix = reader_of(indices);
  // Without index values (K = 0) the tuples read nothing, and those that
  // differ only in tuple dims cut off the output coordinates write the same
  // elements, the last one standing: of such a dim only its last index is
  // walked (its batch coordinate, the largest, is also the one checked).
  uint32_t first[3] = {0, 0, 0};
  if (K == 0)
    for (unsigned q = 0; q < 3; ++q)
      if (int(q) < int(seq_len) - int(r)) first[q] = id[q] - 1;
  std::vector<int32_t> c;
  // Every tuple is checked before any element is written, and the checked
  // coordinates are the ones gathered from: the output may share its storage
  // with the indices. Without index values the coordinates read nothing and
  // are made again.
  std::vector<int32_t> checked;
  for (uint32_t i0 = first[0]; i0 < id[0]; ++i0)
    for (uint32_t i1 = first[1]; i1 < id[1]; ++i1)
      for (uint32_t i2 = first[2]; i2 < id[2]; ++i2) {
        gather_nd_index_coords(ix, c, d, id, K, b, i0, i1, i2, t, r == 5);
        for (unsigned a = 0; a + unsigned(t) < r; ++a)
          if (c[a] < 0 || uint32_t(c[a]) >= d[a]) {
            NN_LOG("%s:92:ERROR:gather index %d out of range for dim %u of size %u\n", int(c[a]), a, d[a]);
            return 2;
          }
        if (K != 0) checked.insert(checked.end(), c.begin(), c.begin() + r);
      }
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  uint64_t block = 1;
  for (int32_t j = 0; j < t; ++j) block *= d[r - unsigned(t) + unsigned(j)];
  long ic[5], oc[5];
  size_t tuple = 0;
  for (uint32_t i0 = first[0]; i0 < id[0]; ++i0)
    for (uint32_t i1 = first[1]; i1 < id[1]; ++i1)
      for (uint32_t i2 = first[2]; i2 < id[2]; ++i2, ++tuple) {
        if (K != 0)
          c.assign(checked.begin() + tuple * r, checked.begin() + (tuple + 1) * r);
        else
          gather_nd_index_coords(ix, c, d, id, K, b, i0, i1, i2, t, r == 5);
        for (uint64_t e = 0; e < block; ++e) {
          long seq[7] = {long(i0), long(i1), long(i2)};
          uint64_t rest = e;
          for (int32_t j = t - 1; j >= 0; --j) {
            const unsigned dim = d[r - unsigned(t) + unsigned(j)];
            seq[3 + j] = long(rest % dim);
            rest /= dim;
          }
          for (unsigned a = 0; a < r; ++a) {
            ic[a] = a + unsigned(t) < r ? c[a] : seq[3 + (a - (r - unsigned(t)))];
            const int pos = int(seq_len) - int(r) + int(a);
            oc[a] = pos < 0 ? 0 : seq[pos];
          }
          oi->write_float(out.element_addr(r, oc), ii->read_float(in.element_addr(r, ic)));
        }
      }
  return 0;
}

}  // namespace

// ---- the row copy ----

// Leading input dims skipped before the batch dims, found by size.
int32_t gather_nd_skip_dims(uint64_t total, uint64_t tuples, unsigned const* D, int32_t K, int32_t b) {
  if (int64_t(K) + b > 3) return 0;
  for (int32_t s = 0; s <= 3 - (K + b); ++s) {
    uint64_t p = tuples;
    for (int32_t q = K + b + s; q < 4; ++q) p *= D[q];
    if (p == total) return s;
  }
  return 4 - (K + b);
}

namespace {

// Leading-ones count of the index dims, less the shared batch positions of 1.
int leading_ones(unsigned const* I, unsigned const* D, int32_t b) {
  int n = 0;
  while (n < 4 && I[n] == 1) ++n;
  for (int32_t p = 0; p < b && p < 4; ++p)
    if (D[p] == 1 && I[p] == 1) --n;
  return n;
}

// One pass of the row copier of index depth K: with out null, checks every
// tuple's coordinates (false at the first outside the input); else copies.
template <int K>
bool gather_rows(uint8_t* out, uint8_t const* in, GatherIndexReader const& ix, unsigned const* D,
                 unsigned const* I, int32_t s, int32_t b, uint32_t R, uint32_t e) {
  int32_t c[4] = {0, 0, 0, 0};
  const int n = leading_ones(I, D, b);
  uint32_t next = 0;
  const int32_t lim = b + s + K;  // coordinates below lim address the input
  for (uint32_t i0 = 0; i0 < I[0]; ++i0)
    for (uint32_t i1 = 0; i1 < I[1]; ++i1)
      for (uint32_t i2 = 0; i2 < I[2]; ++i2) {
        const int32_t li[3] = {int32_t(i0), int32_t(i1), int32_t(i2)};
        if constexpr (K == 1) {
          for (int32_t p = 0; p < b + s && p <= 2; ++p) c[p] = li[p];
        } else if constexpr (K == 2) {
          if (n == 0) c[0] = li[0], c[1] = li[1];
          if (n == 1) c[0] = li[1], c[1] = li[2];
        } else if constexpr (K == 3) {
          if (n >= 0 && n <= 2) c[0] = li[n];
        }
        for (int32_t k = 0; k < K; ++k) c[b + s + k] = ix.at(next++);
        for (int32_t p = 0; p < s; ++p) c[p] = 0;
        if (out == nullptr) {
          for (int32_t p = 0; p < lim; ++p)
            if (c[p] < 0 || uint32_t(c[p]) >= D[p]) {
              NN_LOG("%s:240:ERROR:gather index %d out of range for dim %d of size %u\n", int(c[p]), int(p), D[p]);
              return false;
            }
          continue;
        }
        const uint32_t off = ((uint32_t(c[0]) * D[1] + uint32_t(c[1])) * D[2] + uint32_t(c[2])) * D[3] + uint32_t(c[3]);
        vmemcpy_h(out, in + uint64_t(e) * off, int32_t(R));
        out += R;
      }
  return true;
}

}  // namespace

#define GATHER_ROWS_FN(K)                                                                                        \
  bool gather_nd_rows_k##K(uint8_t* out, uint8_t const* in, GatherIndexReader const& ix, unsigned const* D,     \
                           unsigned const* I, int32_t s, int32_t b, uint32_t R, uint32_t e) {                   \
    return gather_rows<K>(out, in, ix, D, I, s, b, R, e);                                                       \
  }
GATHER_ROWS_FN(1)
GATHER_ROWS_FN(2)
GATHER_ROWS_FN(3)
GATHER_ROWS_FN(4)
#undef GATHER_ROWS_FN

namespace {

template <typename T, typename IdxT>
int gather_nd_opt(CT<T>& out, CT<T> const& in, CT<IdxT> const& indices, CT<Int32> const& batch_dims) {
  bool ok;
  const int32_t b = batch_dims_value(batch_dims, ok);
  const unsigned D[4] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  const unsigned I[4] = {indices.dim(0), indices.dim(1), indices.dim(2), indices.dim(3)};
  const int32_t K = int32_t(I[3]);
  const uint64_t tuples = uint64_t(I[0]) * I[1] * I[2];
  Shape<4> const& os = *out.shape();
  const uint64_t total = uint64_t(os.padded[0]) * os.padded[1] * os.padded[2] * os.padded[3];
  const uint32_t e = DType_info(out.get_dtype_intfc().dtype) & 0xFFu;
  if (!ok || b < 0 || K < 1 || K > 4) {
    NN_LOG("%s:215:ERROR:index depth %d or batch dims %d not supported\n", int(K), int(b));
    return 2;
  }
  const int32_t s = gather_nd_skip_dims(total, tuples, D, K, b);
  const int64_t t = 4 - (int64_t(K) + b + s);
  if (t < 0 || t > 3) {
    NN_LOG("%s:223:ERROR:invalid combination of indices and input rank! Exiting...\n");
    return 2;
  }
  uint64_t R = e;
  for (int32_t q = K + b + s; q < 4; ++q) R *= D[q];
  if (tuples * R > out.total_storage_bytes()) {
    NN_LOG("%s:230:ERROR:gather writes %llu bytes into an output of %u\n", (unsigned long long)(tuples * R),
           out.total_storage_bytes());
    return 2;
  }
  if (I[0] == 0 || I[1] == 0 || I[2] == 0) return 0;
  // Where the output shares storage with the indices, the index values are
  // copied first: the copy pass must read the values the check accepted.
  GatherIndexReader ix = reader_of(indices);
  const uint64_t index_bytes = tuples * uint64_t(K) * (ix.bytes ? 1u : 4u);
  if (index_bytes > indices.total_storage_bytes()) {
    NN_LOG("%s:232:ERROR:gather indices of %u bytes cannot hold %llu tuples of %d\n", indices.total_storage_bytes(),
           (unsigned long long)tuples, int(K));
    return 2;
  }
  auto* op = reinterpret_cast<uint8_t*>(out.data_ptr());
  auto const* ip = reinterpret_cast<uint8_t const*>(in.data_ptr());
  std::vector<uint8_t> index_copy;
  const uintptr_t out_at = reinterpret_cast<uintptr_t>(op), ix_at = reinterpret_cast<uintptr_t>(ix.data);
  if (out_at < ix_at + index_bytes && ix_at < out_at + tuples * R) {
    index_copy.assign(static_cast<uint8_t const*>(ix.data), static_cast<uint8_t const*>(ix.data) + index_bytes);
    ix.data = index_copy.data();
  }
  bool (*rows)(uint8_t*, uint8_t const*, GatherIndexReader const&, unsigned const*, unsigned const*, int32_t,
               int32_t, uint32_t, uint32_t) = nullptr;
  switch (K) {
    case 1: rows = gather_nd_rows_k1; break;
    case 2: rows = gather_nd_rows_k2; break;
    case 3: rows = gather_nd_rows_k3; break;
    default: rows = gather_nd_rows_k4; break;
  }
  if (!rows(nullptr, ip, ix, D, I, s, b, uint32_t(R), e)) return 2;
  rows(op, ip, ix, D, I, s, b, uint32_t(R), e);
  return 0;
}

#define REF_ROW(IX) OP_TABLE_ENTRY("z::GatherNd", "GatherNd", gather_nd_impl<IX>)
#define OPT_ROW(T, IX) OP_TABLE_ENTRY("z::GatherNd", "GatherNd", gather_nd_opt<T, IX>)

constexpr kora::op_table_row kGatherNdOps[] = {
    REF_ROW(QuantUint8),
    REF_ROW(Int32),
    REF_ROW(Int32_TCM),
    OPT_ROW(QuantUint8, QuantUint8),
    OPT_ROW(QuantUint8_TCM, QuantUint8),
    OPT_ROW(QuantUint8, Int32),
    OPT_ROW(QuantUint8, Int32_TCM),
    OPT_ROW(QuantUint8_TCM, Int32),
    OPT_ROW(QuantUint8_TCM, Int32_TCM),
    OPT_ROW(Int32, Int32),
    OPT_ROW(Int32, Int32_TCM),
    OPT_ROW(Int32_TCM, Int32),
    OPT_ROW(Int32_TCM, Int32_TCM),
};

#undef REF_ROW
#undef OPT_ROW

}  // namespace

KDU_OP_TABLE(gather_nd, kGatherNdOps);
