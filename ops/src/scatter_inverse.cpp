// z::ScatterInverse: a scatter of whole rows in its inverse form. A
// run-encoded table (scatter_run_encoding.h) names, for every output row in
// order, its source: an update row or the data row at the same position. The
// output is written front to back in one pass; rows the table does not reach
// keep their contents. Elements move as raw bytes.
//
// The table and the row length can arrive at run time, so each step is
// checked before its copy: a malformed word ("Bad run encoding"), a negative
// row length, a count of 0 or less, rows beyond the output or the data, and
// update rows outside the updates all log one line and return 255 (the rows
// of earlier steps are then in the output).
#include <cstdint>

#include "kernels/data_movement.h"
#include "reshape_scatter_common.h"
#include "scatter_run_encoding.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "scatternd";

namespace {

using namespace kora::reshape_scatter;

template <typename Out, typename Idx, typename Upd>
GraphStatus scatter_inverse(CT<Out>& out, CT<Out> const& data, CT<Idx> const& indices, CT<Upd> const& updates,
                            Tensor const& row_length) {
  constexpr int64_t E = elem_bytes<Out>;
  const unsigned lr = row_length.rank();
  bool has_elem = lr > 0 && lr <= 8;
  for (unsigned i = 0; has_elem && i < lr; ++i) has_elem = row_length.dim(i) != 0;
  if (!has_elem) {
    NN_LOG("%s:720:ERROR:scatter row-length tensor has no element\n");
    return 255;
  }
  const long zero[8] = {};
  const int64_t R = int64_t(kora::sat_trunc<int32_t>(row_length.interface()->read_float(row_length.element_addr(lr, zero)))) * E;
  if (R < 0) {
    NN_LOG("%s:722:ERROR:negative scatter row length %lld\n", (long long)R);
    return 255;
  }
  const int64_t n = indices.total_storage_elements();
  if (n <= 0) return 0;
  auto const* tab = reinterpret_cast<int32_t const*>(indices.data_ptr());
  auto* o = reinterpret_cast<uint8_t*>(out.data_ptr());
  auto const* d = reinterpret_cast<uint8_t const*>(data.data_ptr());
  auto const* u = reinterpret_cast<uint8_t const*>(updates.data_ptr());
  const int64_t out_bytes = out.total_storage_bytes(), data_bytes = data.total_storage_bytes(),
                upd_rows = R == 0 ? INT64_MAX : int64_t(updates.total_storage_bytes()) / R;
  const int64_t keep_limit = std::min(out_bytes, data_bytes);
  int64_t p = 0, i = 0;
  auto bad_encoding = [] {
    NN_LOG("%s:734:ERROR:Bad run encoding\n");
    return GraphStatus(255);
  };
  auto bad_rows = [](char const* what) {
    NN_LOG("%s:736:ERROR:scatter table step %s\n", what);
    return GraphStatus(255);
  };
  while (i < n) {
    const int32_t w = tab[i++];
    if (w >= 0) {
      if (int64_t(w) >= upd_rows) return bad_rows("names an update row outside the updates");
      if (p + R > out_bytes) return bad_rows("runs beyond the output");
      vmemcpy_h(o + p, u + int64_t(w) * R, int32_t(R));
      p += R;
      continue;
    }
    if (w >= -256) {
      int64_t rows = -int64_t(w);
      if (w == -256) {
        if (i >= n) return bad_encoding();  // count word missing
        rows = tab[i++];
        if (rows <= 0) return bad_rows("keeps a count of rows of 0 or less");
      }
      // rows * R can pass 2^63: the count is compared with the rows that fit.
      const int64_t room = keep_limit - p;
      if (room < 0 || (R != 0 && rows > room / R)) return bad_rows("keeps rows beyond the output or the data");
      vmemcpy_h(o + p, d + p, int32_t(rows * R));
      p += rows * R;
      continue;
    }
    const uint32_t c = ~uint32_t(w);
    int64_t count, s;
    if (c % 256 == 0) {
      if (c >= 268435456u) return bad_encoding();
      count = int64_t(c / 256) + 1;
      s = 1;
    } else {
      count = int64_t(c % 256) + 2;
      const int64_t f = c / 256;
      s = f <= 4194304 ? f : f - 8388608;
    }
    if (i >= n) return bad_encoding();  // start word missing
    const int64_t u0 = tab[i++], last = u0 + (count - 1) * s;
    if (u0 < 0 || last < 0 || u0 >= upd_rows || last >= upd_rows) return bad_rows("names update rows outside the updates");
    if (p + count * R > out_bytes) return bad_rows("runs beyond the output");
    if (s == 1) {
      vmemcpy_h(o + p, u + u0 * R, int32_t(count * R));
    } else {
      vmemcpy_2d_general_asm(int32_t(R), int32_t(count), o + p, int32_t(R), u + u0 * R, int32_t(s * R));
    }
    p += count * R;
  }
  return 0;
}

using namespace Tdefs;

#define SI(O, U) \
  OP_TABLE_ENTRY_CLASS("z::ScatterInverse", "ScatterInverse", nullptr, kora::TypicalOp<&scatter_inverse<O, Int32, U>, 0x4u>)

constexpr kora::op_table_row kScatterInverseOps[] = {
    SI(QuantUint8, QuantUint8), SI(QuantUint8_TCM, QuantUint8_TCM), SI(QuantUint8_TCM, QuantUint8),
    SI(Int32, Int32),           SI(Int32_TCM, Int32_TCM),
};
static_assert(std::size(kScatterInverseOps) == 5, "five inverse scatters");

#undef SI

}  // namespace

KDU_OP_TABLE(scatter_inverse, kScatterInverseOps);
