// Recoding a constant-index scatter into z::ScatterInverse.
#include "rewrite/scatter_recode.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "graph/graph.h"
#include "rewrite/rule_apply.h"
#include "scatter_run_encoding.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"
#include "util/logging.h"

namespace kora {

namespace {

constexpr char kLogUnit[] = "scatter_recode";
// Rows of a table that a constant can hold (its byte count is 32-bit).
constexpr uint64_t kMaxRows = (uint64_t(1) << 30) - 1;

OpDef const& node(AnyGraphContext ctx, OpRef r) { return r.dereference(ctx); }

}  // namespace

int32_t const* single_block_int32(OpDef const& d, uint32_t* bytes) {
  Tensor const* t = d.get_tensor();
  if (t == nullptr) return nullptr;
  Tensor::tensor_blockinfo bi;
  t->clone_util(nullptr, nullptr, &bi);
  // The words can be read as a flat array only when there is one block of plain int32 without a
  // separate table or layout flag. In every other case null is returned and *bytes is left
  // unwritten.
  if (bi.nblocks != 1 || bi.dtype != DType::Int32 || bi.separate_table != 0 || bi.layout_flag != 0 ||
      bi.blocks == nullptr || bi.blocks[0] == nullptr)
    return nullptr;
  *bytes = bi.blocksize;
  return static_cast<int32_t const*>(bi.blocks[0]);
}

// Words are stored as they become known, also on the way to a false result, so the info is
// complete only after true. Data [1, 2000, 16], indices [1, 1500, 1] and updates [1500, 16] give K
// 1, one batch dim, one slice dim, 2000 rows, 1500 tuples and row length 16.
bool analyse_scatter_shape(ScatterShapeInfo& info, AnyGraphContext ctx, OpDef const& scatter) {
  if (scatter.inputs.size() < 3) return false;
  OutputDef const& d = node(ctx, scatter.inputs[0]).output_def;
  OutputDef const& ix = node(ctx, scatter.inputs[1]).output_def;
  OutputDef const& up = node(ctx, scatter.inputs[2]).output_def;
  const unsigned rd = d.rank < 8 ? d.rank : 8, ri = ix.rank < 8 ? ix.rank : 8, ru = up.rank < 8 ? up.rank : 8;
  auto& w = info.words;
  // Degenerate means that each index dim before the last is below 2, so there is no batch to speak
  // of. The result can still be true, but batch_dims() is 0, which the constraint and the table
  // builder both refuse.
  bool degenerate = ri <= 1;
  if (!degenerate) {
    degenerate = true;
    for (unsigned i = 0; i + 1 < ri; ++i) degenerate &= ix.dims[i] < 2;
  }
  if (degenerate) {
    w[0] = 0;
    w[1] = 0;
    w[2] = 0;
    w[4] = 1;
    w[5] = 1;
    if (rd != ru) return false;
    uint64_t rows = 1;
    for (unsigned i = 0; i < rd; ++i) {
      if (d.dims[i] != up.dims[i]) return false;
      rows *= d.dims[i];
      // Testing after each factor keeps the product in range: at most 2^30 - 1 times a 32-bit dim
      // fits easily in 64 bits.
      if (rows > kMaxRows) return false;
    }
    w[3] = uint32_t(rows);
    return true;
  }
  // Leading index dims of 1 carry no tuples. At least one dim before the last is 2 or more here,
  // so the loop stops at it and B is at least 1.
  unsigned skipped = 0;
  while (skipped + 1 < ri && ix.dims[skipped] < 2) ++skipped;
  const unsigned B = ri - 1 - skipped;
  const uint64_t K = ix.dims[ri - 1];
  w[0] = uint32_t(K);
  w[1] = B;
  // Leading 1s of the updates are skipped too, so that both batch shapes start at their first real
  // dim and can be compared one by one.
  unsigned u = 0;
  while (u < ru && up.dims[u] <= 1) ++u;
  if (u + B > ru) return false;
  uint64_t tuples = 1;
  for (unsigned i = 0; i < B; ++i) {
    if (up.dims[u + i] != ix.dims[skipped + i]) return false;
    tuples *= ix.dims[skipped + i];
    if (tuples > UINT32_MAX) return false;
  }
  const unsigned slices = ru - u - B;
  w[2] = slices;
  // K is 64-bit, so a huge index depth cannot wrap this sum. Passing the test also bounds K by the
  // data rank, at most 8, which keeps words[6 + i] within the 14 words.
  if (slices + K > rd) return false;
  // Data dims in front of the indexed ones are addressed by no index, so they have to be 1.
  const unsigned lead = rd - slices - unsigned(K);
  for (unsigned i = 0; i < lead; ++i)
    if (d.dims[i] != 1) return false;
  uint64_t rows = 1;
  for (unsigned i = 0; i < K; ++i) {
    w[6 + i] = d.dims[lead + i];
    rows *= d.dims[lead + i];
    if (rows > kMaxRows) return false;
  }
  uint64_t row_len = 1;
  for (unsigned i = 0; i < slices; ++i) {
    if (d.dims[lead + K + i] != up.dims[u + B + i]) return false;
    row_len *= d.dims[lead + K + i];
    if (row_len > UINT32_MAX) return false;
  }
  w[3] = uint32_t(rows);
  w[4] = uint32_t(tuples);
  w[5] = uint32_t(row_len);
  // Recoding is accepted from 1000 tuples on; the words are complete even when a smaller scatter
  // is refused.
  return tuples > 999;
}

int build_inverse_scatter_table(ScatterShapeInfo const& info, int32_t* table, Tensor const& indices) {
  if (info.batch_dims() == 0) {
    NN_LOG("%s:158:ERROR:degenerate scatter\n");
    return 255;
  }
  const uint32_t K = info.depth(), T = info.tuples(), rows = info.rows();
  // analyse_scatter_shape stores K before it bounds it, so an info from a refused scatter could
  // hold a depth beyond the stored dims.
  if (K > 8) {
    NN_LOG("%s:159:ERROR:scatter index depth %u\n", K);
    return 255;
  }
  Tensor::tensor_blockinfo bi;
  indices.clone_util(nullptr, nullptr, &bi);
  // The needed word count K * T is computed in 64 bits, so it cannot wrap and slip under the block
  // size.
  if (bi.nblocks != 1 || bi.dtype != DType::Int32 || bi.blocks == nullptr || bi.blocks[0] == nullptr ||
      uint64_t(bi.blocksize) / 4 < uint64_t(K) * T) {
    NN_LOG("%s:160:ERROR:scatter indices hold fewer than %u tuples\n", T);
    return 255;
  }
  auto const* v = static_cast<int32_t const*>(bi.blocks[0]);
  // Rows that no tuple names keep -1, so this has to run before the tuples are entered.
  for (uint32_t r = 0; r < rows; ++r) table[r] = -1;
  for (uint32_t t = 0; t < T; ++t) {
    // Row-major position over the indexed dims. With dims 4 and 5, the tuple (2, -1) becomes (2,
    // 4) and lands in row 2 * 5 + 4 = 14. Each index is below its dim, so the position stays below
    // rows().
    uint64_t row = 0;
    for (uint32_t c = 0; c < K; ++c) {
      const int64_t dim = info.indexed_dim(c);
      int64_t i = v[uint64_t(t) * K + c];
      if (i < 0) i += dim;
      if (i < 0 || i >= dim) {
        NN_LOG("%s:170:ERROR:scatter index %d outside dim %u\n", int(v[uint64_t(t) * K + c]), unsigned(dim));
        // The table is partly filled at this point, so a caller must discard it on 255.
        return 255;
      }
      row = row * uint64_t(dim) + uint64_t(i);
    }
    // When several tuples name the same row, the last one wins.
    table[row] = int32_t(t);
  }
  return 0;
}

bool scatter_recode_applies(Replacement& rp, OpRef scatter) {
  OpDef const& s = node(rp.ctx, scatter);
  if (s.inputs.size() < 4) return false;
  OpDef const& data = node(rp.ctx, s.inputs[0]);
  OutputDef const& o = s.output_def, &dd = data.output_def;
  if (o.rank != dd.rank) return false;
  for (unsigned i = 0; i < o.rank && i < 8; ++i)
    if (o.dims[i] != dd.dims[i]) return false;
  Tensor const* z = node(rp.ctx, s.inputs[3]).get_tensor();
  if (z == nullptr) return false;
  const long zero[8] = {};
  const unsigned zr = z->rank();
  // The coordinate array has eight entries, and a zero dim would leave no first element to read.
  if (zr > 8) return false;
  for (unsigned i = 0; i < zr; ++i)
    if (z->dim(i) == 0) return false;
  // Only the first element is read. NaN compares unequal to 0 and refuses the scatter too.
  if (z->interface()->read_float(z->element_addr(zr, zero)) != 0.0f) return false;
  OpDef const& idx = node(rp.ctx, s.inputs[1]);
  uint32_t bytes = 0;
  // Only the storage form matters here; it is a stricter test than the one in
  // build_inverse_scatter_table.
  if (single_block_int32(idx, &bytes) == nullptr) return false;
  ScatterShapeInfo info;
  if (!analyse_scatter_shape(info, rp.ctx, s) || info.batch_dims() == 0) return false;
  // The table is built and thrown away, because only a full pass shows whether every index is
  // inside its dim. scatter_recode builds it again.
  std::vector<int32_t> table(info.rows());
  return build_inverse_scatter_table(info, table.data(), *idx.get_tensor()) == 0;
}

OpRef scatter_recode(Replacement& rp, OpRef scatter, int mode) {
  OpDef const& s = node(rp.ctx, scatter);
  ScatterShapeInfo info;
  // A scatter the analysis refuses has no table of known size.
  if (!analyse_scatter_shape(info, rp.ctx, s)) throw std::runtime_error("bad scatter");
  if (mode == 0) {
    std::vector<int32_t> table(info.rows(), 0);
    Tensor const* idx = s.inputs.size() > 1 ? node(rp.ctx, s.inputs[1]).get_tensor() : nullptr;
    if (idx == nullptr) {
      NN_LOG("%s:383:ERROR:non-const index!\n");
      throw std::runtime_error("bad scatter");
    }
    if (build_inverse_scatter_table(info, table.data(), *idx) == 255) throw std::runtime_error("bad scatter");
    OutputDef od = s.output_def;
    // Zero offset 0 and step 1 make the stored words the values themselves.
    od.dtype = DType::Int32;
    od.zero_offset = 0;
    od.stepsize = 1.0f;
    const unsigned r = od.rank < 8 ? od.rank : 8;
    // One word stands for a whole update slice, so the slice dims shrink to 1. An output of [1,
    // 2000, 16] with one slice dim becomes [1, 2000, 1], matching 2000 rows.
    for (unsigned i = 0; i < info.slice_dims() && i < r; ++i) od.dims[r - 1 - i] = 1;
    return rp.gen_Const_int32_common(s, od, table.data(), unsigned(table.size() * 4));
  }
  if (s.inputs.size() < 4) throw std::runtime_error("bad scatter");
  OpDef const& z = node(rp.ctx, s.inputs[3]);
  const OpDef model = z.make_output_exemplar(nullptr, nullptr);
  // The row length takes its shape from input 3, and a single word is supplied for it.
  OutputDef od = z.output_def;
  od.dtype = DType::Int32;
  od.zero_offset = 0;
  od.stepsize = 1.0f;
  const int32_t len = int32_t(info.row_length());
  return rp.gen_Const_int32_common(model, od, &len, 4);
}

OpRef compress_inverse_scatter_table(Replacement& rp, OpRef table) {
  OpDef const& t = node(rp.ctx, table);
  uint32_t bytes = 0;
  int32_t const* words = single_block_int32(t, &bytes);
  if (words == nullptr) throw std::runtime_error("bad const for scatter table");
  if (bytes < 4) return table;
  const uint32_t n = bytes / 4;
  // The encoder gets a buffer of the table's own length. A result of 0 words means failure.
  std::vector<int32_t> enc(n);
  const uint32_t m = run_encode_scatter_table(words, n, enc.data());
  if (m == 0) {
    NN_LOG("%s:443:ERROR:Failed to compress inverse scatter table\n");
    throw std::runtime_error("scatter table");
  }
  // Identical output returns the old reference, so no new node is made for it.
  if (m == n && std::memcmp(enc.data(), words, size_t(n) * 4) == 0) return table;
  OutputDef od = t.output_def;
  const unsigned r = od.rank < 8 ? od.rank : 8;
  if (r == 0) {
    od.rank = 1;
    od.dims[0] = m;
  } else {
    // The encoded words no longer follow the table's shape, so they lie along the last dim with
    // the rank kept: [1, 2000, 1] encoded in 40 words becomes [1, 1, 40].
    for (unsigned i = 0; i + 1 < r; ++i) od.dims[i] = 1;
    od.dims[r - 1] = m;
  }
  return rp.gen_Const_int32_common(t, od, enc.data(), m * 4);
}

}  // namespace kora
