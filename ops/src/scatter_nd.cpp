// z::ScatterNd, z::ScatterNd_add and z::ScatterNd_mul: the output is a copy of
// the data input in which rows (typed entries) or elements (generic entries)
// named by index tuples are replaced by, or combined with, update values.
//
// Typed entries (rank 4 and rank 5): one whole copy of the data, then one
// row copy per tuple, in loop order (a later tuple wins). Rank 4 treats the
// output as a window of a larger tensor (per-dim origins in the parameter
// block) and skips tuples outside it. Entries with the index tensor in TCM
// compute the row offsets of 32 tuples at a time (scatter_lanes.h); the rows
// and their order are those of the scalar path.
//
// Generic entries: element by element through the interfaces, combined in
// the data's value domain: a targeted element starts from the data's value
// (read once), takes every update that names it in tuple order (so the add
// and multiply forms accumulate duplicate tuples), and is encoded into the
// output once, after the last tuple. A failing tuple leaves the output the
// copy of the data.
//
// Index tensors, updates and parameter blocks can arrive at run time, so
// every one is checked at execute before any access: the parameter block's
// length and words, the index and update tensors' sizes against the tuples
// and rows they must supply, and every tuple's row against the output. A bad
// one logs one line and the op returns 255 (rows of earlier tuples are then
// already written). Rank-5 components outside the output fail the same way;
// the generic rank-5 form skips them.
//
// z::ScatterNd.tcm, the node the TCM rewrite of the rules makes
// (scatter_nd_builders.h, at the end of this file), has no op table entry.
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "kernels/data_movement.h"
#include "reshape_scatter_common.h"
#include "scatter_lanes.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "scatternd";

namespace {

using namespace kora::reshape_scatter;
using kora::scatter_lanes::DimRule;
using I32 = CT<Tdefs::Int32>;

constexpr GraphStatus kFail = 255;

struct Params {
  int32_t const* w = nullptr;
  unsigned count = 0;
};

inline bool read_params(I32 const& p, unsigned need, Params& out) {
  out.w = static_cast<int32_t const*>(p.data_ptr());
  out.count = p.total_storage_elements();
  if (out.w == nullptr || out.count < need) {
    NN_LOG("%s:40:ERROR:scatter parameter block of %u words, %u needed\n", out.count, need);
    return false;
  }
  return true;
}

// The geometry a typed scatter writes with, checked against the tensors.
struct RowPlan {
  unsigned rank = 4;
  uint32_t E = 1;
  int32_t k0 = 0, n = 0;
  uint32_t row = 0, spacing = 0;  // row bytes and distance between update rows
  uint64_t loops[4] = {1, 1, 1, 1};
  uint64_t tuples = 0;
  uint64_t out_bytes = 0;
  int64_t stride[5] = {};
  uint32_t extent[5] = {};
  int32_t origin[4] = {};
};

template <typename Out, typename Data, typename Upd>
bool plan_rows(RowPlan& rp, Params const& p, unsigned rank, uint32_t E, Out const& out, Data const& data,
               Upd const& upd) {
  rp.rank = rank;
  rp.E = E;
  rp.k0 = p.w[0];
  rp.n = p.w[1];
  rp.out_bytes = out.total_storage_bytes();
  if (rp.k0 < 0 || rp.n < 0 || rp.k0 + int64_t(rp.n) > int64_t(rank) || p.w[2] < 0) {
    NN_LOG("%s:50:ERROR:scatter of depth %d from dim %d with rows of %d bytes does not fit rank %u\n", rp.n, rp.k0,
           p.w[2], rank);
    return false;
  }
  rp.row = uint32_t(p.w[2]);
  rp.spacing = rp.row / E * E;
  const unsigned first_loop = rank == 4 ? 5 : 4;
  rp.tuples = 1;
  for (unsigned i = 0; i < rank - 1; ++i) {
    const int32_t l = p.w[first_loop + i];
    if (l < 0) {
      NN_LOG("%s:52:ERROR:negative scatter loop count %d\n", l);
      return false;
    }
    rp.loops[i] = uint64_t(l);
    rp.tuples = std::min<uint64_t>(rp.tuples * uint64_t(l), 1ull << 33);  // saturates past any storage
  }
  if (rp.tuples > 0xFFFFFFFFull) {
    NN_LOG("%s:53:ERROR:scatter of %llu tuples\n", (unsigned long long)rp.tuples);
    return false;
  }
  int64_t s = 1;
  for (int k = int(rank) - 1; k >= 0; --k) {
    rp.extent[k] = out.dim(unsigned(k));
    rp.stride[k] = s;
    s *= int64_t(rp.extent[k]);
  }
  if (rank == 4)
    for (unsigned k = 0; k < 4; ++k) rp.origin[k] = p.w[12 + k];
  if (data.total_storage_bytes() < rp.out_bytes) {
    NN_LOG("%s:54:ERROR:scatter data of %u bytes cannot fill an output of %llu\n", data.total_storage_bytes(),
           (unsigned long long)rp.out_bytes);
    return false;
  }
  if (rp.tuples != 0 && rp.row != 0 &&
      (rp.tuples - 1) * uint64_t(rp.spacing) + rp.row > uint64_t(upd.total_storage_bytes())) {
    NN_LOG("%s:56:ERROR:scatter updates of %u bytes cannot supply %llu rows of %u bytes\n", upd.total_storage_bytes(),
           (unsigned long long)rp.tuples, rp.row);
    return false;
  }
  return true;
}

// One row at element offset `off`, checked against the output.
inline bool write_row(RowPlan const& rp, uint8_t* out, uint8_t const* src, int64_t off) {
  if (off < 0 || uint64_t(off) * rp.E + rp.row > rp.out_bytes) {
    NN_LOG("%s:60:ERROR:scatter row at element %lld ends beyond the output\n", (long long)off);
    return false;
  }
  if (rp.row != 0) vmemcpy_h(out + uint64_t(off) * rp.E, src, int32_t(rp.row));
  return true;
}

// Components of the tuples: consecutive Int32 words, or 8-bit codes through
// the index tensor's padded dims and interface.
template <typename IdxT>
struct TupleSource {
  IdxT const& idx;
  unsigned rank;
  int32_t n;
  int32_t const* words = nullptr;
  uint8_t const* codes = nullptr;
  int32_t zero = 0;
  float scale = 1.0f;
  uint32_t padded[5] = {};

  TupleSource(IdxT const& t, unsigned r, int32_t depth) : idx(t), rank(r), n(depth) {
    if constexpr (std::is_same_v<typename IdxT::element_type, uint8_t>) {
      codes = reinterpret_cast<uint8_t const*>(t.data_ptr());
      zero = t.interface()->get_offset();
      scale = t.interface()->get_scale();
      for (unsigned i = 0; i < r; ++i) padded[i] = t.shape()->padded[i];
    } else {
      words = reinterpret_cast<int32_t const*>(t.data_ptr());
    }
  }
  bool fits(RowPlan const& rp) const {
    if (rp.tuples == 0 || n == 0) return true;
    if (words != nullptr) {
      if (rp.tuples * uint64_t(n) > idx.total_storage_elements()) {
        NN_LOG("%s:62:ERROR:scatter indices of %u words cannot hold %llu tuples of %d\n", idx.total_storage_elements(),
               (unsigned long long)rp.tuples, n);
        return false;
      }
      return true;
    }
    bool ok = uint32_t(n) <= padded[rank - 1];
    for (unsigned i = 0; i + 1 < rank; ++i) ok = ok && rp.loops[i] <= padded[i];
    if (!ok) NN_LOG("%s:64:ERROR:scatter index tensor does not hold the loops' tuples\n");
    return ok;
  }
  // Component c of tuple number t with loop counters ctr.
  int32_t get(uint64_t t, uint64_t const* ctr, int32_t c) const {
    if (words != nullptr) return words[t * uint64_t(n) + uint64_t(c)];
    uint64_t e = 0;
    for (unsigned i = 0; i + 1 < rank; ++i) e = e * (i == 0 ? 1 : padded[i]) + ctr[i];
    e *= padded[rank - 1];
    const float v = float(int64_t(codes[e + uint64_t(c)]) - zero) * scale;
    return kora::sat_trunc<int32_t>(v);
  }
};

template <typename Out, typename Data, typename IdxT, typename Upd>
GraphStatus scalar_rows(Out& out, RowPlan const& rp, TupleSource<IdxT> const& src, Upd const& upd) {
  auto* o = reinterpret_cast<uint8_t*>(out.data_ptr());
  auto const* u = reinterpret_cast<uint8_t const*>(upd.data_ptr());
  const unsigned nl = rp.rank - 1;
  uint64_t ctr[4] = {0, 0, 0, 0};
  for (uint64_t t = 0; t < rp.tuples; ++t) {
    int64_t off = 0;
    bool skip = false;
    for (int32_t c = 0; c < rp.n && !skip; ++c) {
      const unsigned k = unsigned(rp.k0 + c);
      const int32_t v = src.get(t, ctr, c);
      if (rp.rank == 4) {
        if (int64_t(v) < rp.origin[k] || int64_t(v) >= int64_t(rp.origin[k]) + int64_t(rp.extent[k])) skip = true;
        off += (int64_t(v) - rp.origin[k]) * rp.stride[k];
      } else {
        if (v < 0 || uint32_t(v) >= rp.extent[k]) {
          NN_LOG("%s:66:ERROR:scatter index %d outside dim %u of %u\n", v, k, rp.extent[k]);
          return kFail;
        }
        off += int64_t(v) * rp.stride[k];
      }
    }
    if (!skip && !write_row(rp, o, u + t * rp.spacing, off)) return kFail;
    for (int i = int(nl) - 1; i >= 0 && ++ctr[i] == rp.loops[i]; --i) ctr[i] = 0;
  }
  return 0;
}

// The lane path of the TCM-index entries; false when the parameter block's
// gather words disagree with the scalar path's (the caller then takes it).
template <typename Out, typename Upd>
bool lane_rows_apply(RowPlan const& rp, Params const& p, DimRule* rules) {
  const int32_t T = p.w[3];
  if (T < 0 || rp.n + int64_t(T) > 4 || p.w[0] != 4 - rp.n - T) return false;
  for (unsigned k = 0; k < 4; ++k) {
    rules[k] = DimRule{p.w[8 + k], rp.extent[k], rp.origin[k], int32_t(uint32_t(rp.stride[k]))};
    if (int32_t(k) < rp.k0 || int32_t(k) >= rp.k0 + rp.n) continue;  // not addressed by a tuple
    const bool windowed = uint32_t(rules[k].ext) > rules[k].extent;
    if (!windowed && (rp.origin[k] != 0 || uint32_t(rules[k].ext) != rules[k].extent)) return false;
    if (windowed && (rp.origin[k] < 0 || int64_t(rp.origin[k]) + rp.extent[k] > int64_t(rules[k].ext))) return false;
    if (rules[k].ext < 0) return false;
  }
  return true;
}

template <typename Out, typename Upd>
GraphStatus lane_rows(Out& out, RowPlan const& rp, int32_t const* idx, Upd const& upd, DimRule const* rules) {
  auto* o = reinterpret_cast<uint8_t*>(out.data_ptr());
  auto const* u = reinterpret_cast<uint8_t const*>(upd.data_ptr());
  int32_t offs[kora::scatter_lanes::kLanes];
  const unsigned n = unsigned(rp.n);
  for (uint64_t g = 0; g < rp.tuples; g += kora::scatter_lanes::kLanes) {
    const unsigned lanes = unsigned(std::min<uint64_t>(kora::scatter_lanes::kLanes, rp.tuples - g));
    kora::scatter_lanes::scatter_group_offsets(offs, idx + g * n, lanes, n, unsigned(rp.k0), rules);
    for (unsigned i = 0; i < lanes; ++i)
      if (offs[i] != -1 && !write_row(rp, o, u + (g + i) * rp.spacing, offs[i])) return kFail;
  }
  return 0;
}

template <typename Out, typename Idx, typename Upd, typename Data>
GraphStatus scatternd_copy_generic_impl_4D(CT<Out>& out, CT<Data> const& data, CT<Idx> const& indices,
                                           CT<Upd> const& updates, I32 const& parameters) {
  constexpr uint32_t E = elem_bytes<Out>;
  Params p;
  RowPlan rp;
  if (!read_params(parameters, 16, p) || !plan_rows(rp, p, 4, E, out, data, updates)) return kFail;
  const TupleSource<CT<Idx>> src(indices, 4, rp.n);
  if (!src.fits(rp)) return kFail;
  vmemcpy_h(out.data_ptr(), data.data_ptr(), int32_t(rp.out_bytes));
  if constexpr (Idx::dtype == DType::Int32 && Idx::memclass == MemoryClass::TCM) {
    DimRule rules[4];
    if (p.w[4] == 0 && lane_rows_apply<CT<Out>, CT<Upd>>(rp, p, rules))
      return lane_rows(out, rp, static_cast<int32_t const*>(indices.data_ptr()), updates, rules);
  }
  return scalar_rows<CT<Out>, CT<Data>>(out, rp, src, updates);
}

template <typename Out, typename Idx, typename Upd>
GraphStatus scatternd_copy_generic_impl_5D(CT<Out>& out, CT<Out> const& data, CT<Idx> const& indices,
                                           CT<Upd> const& updates, I32 const& parameters) {
  constexpr uint32_t E = elem_bytes<Out>;
  Params p;
  RowPlan rp;
  if (!read_params(parameters, 8, p) || !plan_rows(rp, p, 5, E, out, data, updates)) return kFail;
  const TupleSource<CT<Idx>> src(indices, 5, rp.n);
  if (!src.fits(rp)) return kFail;
  vmemcpy_h(out.data_ptr(), data.data_ptr(), int32_t(rp.out_bytes));
  return scalar_rows<CT<Out>, CT<Out>>(out, rp, src, updates);
}

// ---- generic reference form ----

template <typename F>
struct scatter_update {
  static F combine(F, F u) { return u; }
};
template <typename F>
struct scatter_add_reduction {
  static F combine(F o, F u) { return o + u; }
};
template <typename F>
struct scatter_mul_reduction {
  static F combine(F o, F u) { return o * u; }
};

template <typename Out, typename Idx, typename Upd, typename Red>
GraphStatus scatternd_ref_impl(Out& out, Tensor const& data, Idx const& indices, Upd const& updates,
                               I32 const& parameters) {
  const unsigned R = data.rank() == 5 ? 5 : 4;
  Params p;
  if (!read_params(parameters, R == 4 ? 16 : 8, p)) return kFail;
  if (data.rank() != R || out.rank() != R || updates.rank() != R || indices.rank() != R) {
    NN_LOG("%s:70:ERROR:reference scatter wants tensors of one rank 4 or 5\n");
    return kFail;
  }
  uint64_t D[5], U[5];
  for (unsigned k = 0; k < R; ++k) {
    D[k] = data.dim(k);
    U[k] = updates.dim(k);
    if (out.dim(k) < D[k]) {
      NN_LOG("%s:72:ERROR:reference scatter output smaller than its data\n");
      return kFail;
    }
  }
  const int32_t k0 = p.w[0], n = p.w[1], T = p.w[3];
  const int64_t w2 = p.w[2];
  if (k0 < 0 || n < 0 || T < 0 || k0 + int64_t(n) > R || w2 < 0) {
    NN_LOG("%s:74:ERROR:reference scatter parameter words out of range\n");
    return kFail;
  }
  uint64_t L[4] = {1, 1, 1, 1};
  const unsigned nl = R - 1, first_loop = R == 4 ? 5 : 4;
  uint64_t tuples = 1;
  for (unsigned i = 0; i < nl; ++i) {
    if (p.w[first_loop + i] < 0) return kFail;
    L[i] = uint64_t(p.w[first_loop + i]);
    tuples = std::min<uint64_t>(tuples * L[i], 1ull << 33);
  }
  if (tuples > 0xFFFFFFFFull) return kFail;
  if (tuples != 0) {
    bool ok = indices.dim(R - 1) >= uint64_t(n);
    for (unsigned i = 0; i < nl; ++i) ok = ok && indices.dim(i) >= L[i];
    if (!ok) {
      NN_LOG("%s:76:ERROR:reference scatter indices do not hold the loops' tuples\n");
      return kFail;
    }
  }
  Interface const &qo = *out.interface(), &qd = *data.interface(), &qu = *updates.interface(),
                  &qi = *indices.interface();
  // Copy.
  {
    uint64_t total = 1;
    for (unsigned k = 0; k < R; ++k) total *= D[k];
    long c[5] = {};
    for (uint64_t e = 0; e < total; ++e) {
      qo.write_float(out.element_addr(R, c), qd.read_float(data.element_addr(R, c)));
      for (int i = int(R) - 1; i >= 0 && ++c[i] == long(D[i]); --i) c[i] = 0;
    }
  }
  uint64_t P[5], Q[5];
  P[R - 1] = Q[R - 1] = 1;
  for (int k = int(R) - 2; k >= 0; --k) {
    P[k] = P[k + 1] * D[k + 1];
    Q[k] = Q[k + 1] * U[k + 1];
  }
  bool empty_dims = false;
  for (unsigned k = 0; k < R; ++k) empty_dims = empty_dims || D[k] == 0 || U[k] == 0;
  if (empty_dims || w2 == 0) return 0;
  // Combined values by element number (row-major over the data's dims).
  std::unordered_map<uint64_t, float> combined;
  uint64_t ctr[4] = {0, 0, 0, 0};
  for (uint64_t t = 0; t < tuples; ++t) {
    long tgt[5];
    bool set[5] = {};
    bool skip = false;
    for (int k = 0; k < k0; ++k) {
      tgt[k] = 0;
      set[k] = true;
    }
    for (int32_t c = 0; c < n && !skip; ++c) {
      long ic[5];
      for (unsigned i = 0; i < nl; ++i) ic[i] = long(ctr[i]);
      ic[R - 1] = c;
      const int32_t v = kora::sat_trunc<int32_t>(qi.read_float(indices.element_addr(R, ic)));
      const unsigned k = unsigned(k0 + c);
      const int64_t org = R == 4 ? p.w[12 + k] : 0;
      if (int64_t(v) < org || int64_t(v) >= org + int64_t(D[k])) {
        skip = true;  // outside the window (rank 4) or the data (rank 5)
      } else {
        tgt[k] = long(int64_t(v) - org);
        set[k] = true;
      }
    }
    // Loop counters right-aligned in front of the slice: (0, i, j, l[, m]).
    uint64_t lead[5] = {0, ctr[0], ctr[1], ctr[2], ctr[3]};
    // The unset coordinates repeat with a period of the slice's element
    // count, and of each target the last write stands: only the last
    // period of the word-2 steps is walked.
    uint64_t slice = 1;
    for (unsigned k = 0; k < R; ++k)
      if (!set[k]) slice = std::min<uint64_t>(slice * D[k], 1ull << 32);
    const int64_t first_step = uint64_t(w2) > slice ? w2 - int64_t(slice) : 0;
    for (int64_t s = first_step; !skip && s < w2; ++s) {
      long o[5], u[5];
      for (unsigned k = 0; k < R; ++k) o[k] = set[k] ? tgt[k] : long((uint64_t(s) / P[k]) % D[k]);
      for (unsigned k = 0; k < R; ++k) {
        if (int64_t(k) < int64_t(R) - T) {
          const uint64_t v = lead[k + unsigned(T)];
          if (v >= U[k]) {
            NN_LOG("%s:78:ERROR:reference scatter update position outside the updates\n");
            return kFail;
          }
          u[k] = long(v);
        } else {
          u[k] = long((uint64_t(s) / Q[k]) % U[k]);
        }
      }
      uint64_t element = 0;
      for (unsigned k = 0; k < R; ++k) element += uint64_t(o[k]) * P[k];
      auto [at, first] = combined.try_emplace(element, 0.0f);
      if (first) at->second = qd.read_float(data.element_addr(R, o));
      at->second = Red::combine(at->second, qu.read_float(updates.element_addr(R, u)));
    }
    for (int i = int(nl) - 1; i >= 0 && ++ctr[i] == L[i]; --i) ctr[i] = 0;
  }
  for (auto const& [element, value] : combined) {
    long o[5];
    for (unsigned k = 0; k < R; ++k) o[k] = long((element / P[k]) % D[k]);
    qo.write_float(out.element_addr(R, o), value);
  }
  return 0;
}

using namespace Tdefs;

template <typename O, typename I, typename U, typename D>
using Row4 = kora::TypicalOp<&scatternd_copy_generic_impl_4D<O, I, U, D>, 0x4u>;
template <typename O, typename I, typename U>
using Row5 = kora::TypicalOp<&scatternd_copy_generic_impl_5D<O, I, U>, 0x4u>;
template <typename R>
using Ref = kora::TypicalOp<&scatternd_ref_impl<Tensor, Tensor, Tensor, R>, 0x0u>;

#define S4(O, D, I, U) OP_TABLE_ENTRY_CLASS("z::ScatterNd", "ScatterNd", nullptr, Row4<O, I, U, D>)
#define S5(O, I, U) OP_TABLE_ENTRY_CLASS("z::ScatterNd", "ScatterNd", nullptr, Row5<O, I, U>)

constexpr kora::op_table_row kScatterNdOps[] = {
    S4(QuantUint8, QuantUint8, QuantUint8, QuantUint8),                // 0
    S4(QuantUint8, QuantUint8, Int32, QuantUint8),                     // 1
    S4(Int32, Int32, Int32, Int32),                                    // 2
    S4(QuantUint8_TCM, QuantUint8_TCM, Int32, QuantUint8),             // 3
    S4(QuantUint8_TCM, QuantUint8_TCM, Int32, QuantUint8_TCM),         // 4
    S4(QuantUint8_TCM, QuantUint8_TCM, Int32_TCM, QuantUint8_TCM),     // 5
    S4(QuantUint8, QuantUint8, Int32, QuantUint8_TCM),                 // 6
    S4(QuantUint8_TCM, QuantUint8, Int32_TCM, QuantUint8_TCM),         // 7
    S4(QuantUint8, QuantUint8, Int32_TCM, QuantUint8),                 // 8
    S4(QuantUint16, QuantUint16, Int32, QuantUint16),                  // 9
    S4(QuantUint16_TCM, QuantUint16_TCM, Int32, QuantUint16),          // 10
    S4(QuantUint16_TCM, QuantUint16_TCM, Int32_TCM, QuantUint16_TCM),  // 11
    S4(QuantUint16_TCM, QuantUint16, Int32_TCM, QuantUint16_TCM),      // 12
    S4(QuantUint16_TCM, QuantUint16, Int32, QuantUint16_TCM),          // 13
    S4(PlainFloat16, PlainFloat16, Int32, PlainFloat16),               // 14
    S4(PlainFloat16_TCM, PlainFloat16_TCM, Int32, PlainFloat16),       // 15
    S4(PlainFloat16_TCM, PlainFloat16, Int32_TCM, PlainFloat16_TCM),   // 16
    S5(QuantUint8_5D, QuantUint8_5D, QuantUint8_5D),                   // 17
    S5(QuantUint8_5D, Int32_5D, QuantUint8_5D),                        // 18
    S5(QuantUint8_5D, Int32_5D, QuantUint8_5D_TCM),                    // 19
    S5(Int32_5D, Int32_5D, Int32_5D),                                  // 20
    S5(QuantUint8_5D_TCM, Int32_5D, QuantUint8_5D),                    // 21
    S5(QuantUint16_5D, Int32_5D, QuantUint16_5D),                      // 22
    S5(QuantUint16_5D_TCM, Int32_5D, QuantUint16_5D),                  // 23
    S5(PlainFloat16_5D, Int32_5D, PlainFloat16_5D),                    // 24
    OP_TABLE_ENTRY_CLASS("z::ScatterNd", "ScatterNd", &kora::register_tensor_types<ConcreteTensor<PlainFloat16_5D_TCM>>,
                         Row5<PlainFloat16_5D_TCM, Int32_5D, PlainFloat16_5D>),  // 25
    OP_TABLE_ENTRY_CLASS("z::ScatterNd", "ScatterNd", nullptr, Ref<scatter_update<float>>),
    OP_TABLE_ENTRY_CLASS("z::ScatterNd_add", "ScatterNd_add", nullptr, Ref<scatter_add_reduction<float>>),
    OP_TABLE_ENTRY_CLASS("z::ScatterNd_mul", "ScatterNd_mul", nullptr, Ref<scatter_mul_reduction<float>>),
};
static_assert(std::size(kScatterNdOps) == 29, "26 typed and 3 generic scatters");

#undef S4
#undef S5

}  // namespace

KDU_OP_TABLE(scatter_nd, kScatterNdOps);

// ---- rule-time builders ----

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "rewrite/replacement.h"
#include "rewrite/rule_apply.h"
#include "scatter_nd_builders.h"
#include "tensor/dtype.h"

namespace kdu_rewrite {

namespace {

OpDef const& node_of(Replacement& rp, OpRef const& r) { return r.dereference(AnyGraphContext{&rp.graph()}); }

uint32_t rank_of(OutputDef const& d) { return d.rank < 8 ? d.rank : 8; }

// a * b, held at 2^40 (past any count a scatter can take).
uint64_t held_product(uint64_t a, uint32_t b) {
  constexpr uint64_t kCap = 1ull << 40;
  const uint64_t p = a * b;  // a <= 2^40, b < 2^32: no wrap
  return p > kCap ? kCap : p;
}

// K and N of an index tensor.
void index_geometry(OutputDef const& idx, uint32_t& k, uint64_t& n) {
  const uint32_t r = rank_of(idx);
  if (r == 0 || idx.dims[r - 1] == 0) throw std::invalid_argument("scatter index tensor without tuples");
  k = idx.dims[r - 1];
  n = 1;
  for (uint32_t i = 0; i + 1 < r; ++i) n = held_product(n, idx.dims[i]);
}

// The update dims from the first at which the running product (outermost
// first) exceeds n, to the last; 0 when it never does.
uint32_t row_dims(OutputDef const& upd, uint64_t n) {
  const uint32_t r = rank_of(upd);
  uint64_t p = 1;
  for (uint32_t i = 0; i < r; ++i) {
    p = held_product(p, upd.dims[i]);
    if (p > n) return r - i;
  }
  return 0;
}

uint32_t rank_without_leading_ones(OutputDef const& d) {
  const uint32_t r = rank_of(d);
  uint32_t i = 0;
  while (i < r && d.dims[i] == 1) ++i;
  return r - i;
}

// Words 0 to 3 of the parameter block.
void param_head(OutputDef const& data, OutputDef const& idx, OutputDef const& upd, unsigned rank, int32_t* w) {
  uint32_t k = 0;
  uint64_t n = 0;
  index_geometry(idx, k, n);
  const uint32_t e = DType_info(data.dtype) & kDTypeSizeMask;
  if (e == 0) throw std::invalid_argument("scatter data of unknown element size");
  const uint32_t rd = rank_without_leading_ones(data);
  const uint32_t s = std::min(row_dims(upd, n), rd);
  uint64_t row = e;
  for (uint32_t i = rank_of(upd) - s; i < rank_of(upd); ++i) row = held_product(row, upd.dims[i]);
  if (row > 0x7FFFFFFFull) throw std::invalid_argument("scatter rows beyond 2^31 bytes");
  w[0] = int32_t(int64_t(rank) - int64_t(std::max<uint64_t>(rd, uint64_t(k) + s)));
  w[1] = int32_t(k);
  w[2] = int32_t(uint32_t(row));
  w[3] = int32_t(s);
}

// The first four words of an Int32 constant.
void four_words(OpDef const& c, int32_t* w) {
  if (c.output_def.dtype != DType::Int32 || c.const_data_ptr() == nullptr || c.const_data_len() < 16)
    throw std::invalid_argument("expected an Int32 constant of four words");
  std::memcpy(w, c.const_data_ptr(), 16);
}

}  // namespace

OpRef scatternd_params_rank5(Replacement& rp, OpRef const& data, OpRef const& indices, OpRef const& updates) {
  OpDef const& d = node_of(rp, data);
  OutputDef const& idx = node_of(rp, indices).output_def;
  int32_t w[8] = {};
  param_head(d.output_def, idx, node_of(rp, updates).output_def, 5, w);
  for (unsigned i = 0; i < 4; ++i) w[4 + i] = int32_t(idx.dims[i]);
  return rp.gen_Const_1D_array_int32_from_data(d, w, 8);
}

OpRef scatternd_params_rank4(Replacement& rp, OpRef const& data, OpRef const& indices, OpRef const& updates,
                             int32_t word4, OpRef const& extents, OpRef const& origins) {
  OpDef const& d = node_of(rp, data);
  OutputDef const& idx = node_of(rp, indices).output_def;
  int32_t w[16] = {};
  param_head(d.output_def, idx, node_of(rp, updates).output_def, 4, w);
  w[4] = word4;
  for (unsigned i = 0; i < 3; ++i) w[5 + i] = int32_t(idx.dims[i]);
  four_words(node_of(rp, extents), w + 8);
  four_words(node_of(rp, origins), w + 12);
  return rp.gen_Const_1D_array_int32_from_data(d, w, 16);
}

QuickShape scatternd_update_shape(Replacement& rp, OpRef const& indices, OpRef const& updates, unsigned rank) {
  if (rank != 4 && rank != 5) throw std::invalid_argument("canonical update shape of rank 4 or 5");
  uint32_t k = 0;
  uint64_t n = 0;
  index_geometry(node_of(rp, indices).output_def, k, n);
  OutputDef const& upd = node_of(rp, updates).output_def;
  const uint32_t s = row_dims(upd, n);
  if (s + 1 > rank || n > 0xFFFFFFFFull) throw std::invalid_argument("update rows do not fit the canonical shape");
  QuickShape q;
  q.rank = rank;
  for (unsigned i = 0; i < rank; ++i) q.dims[i] = 1;
  for (uint32_t i = 0; i < s; ++i) q.dims[rank - s + i] = upd.dims[rank_of(upd) - s + i];
  q.dims[rank - s - 1] = uint32_t(n);
  return q;
}

OpRef scatternd_index_matrix(Replacement& rp, OpRef const& indices) {
  OpDef const& c = node_of(rp, indices);
  OutputDef const& o = c.output_def;
  const uint32_t r = rank_of(o);
  uint64_t count = 1;
  for (uint32_t i = 0; i < r; ++i) count *= o.dims[i];
  const uint32_t last = r == 0 ? 1u : o.dims[r - 1];
  if (o.dtype != DType::Int32 || c.const_data_ptr() == nullptr || last == 0 || count > 0xFFFFFFFFull / 4 ||
      c.const_data_len() < count * 4)
    throw std::invalid_argument("expected an Int32 constant of whole rows");
  std::vector<int> v(static_cast<size_t>(count));
  if (count != 0) std::memcpy(v.data(), c.const_data_ptr(), size_t(count) * 4);
  return rp.gen_Const_2D_array_int32_from_data(c, v.data(), unsigned(count), unsigned(count / last));
}

OpRef scatternd_replace_word(Replacement& rp, OpRef const& constant, unsigned word, int32_t value) {
  OpDef const& c = node_of(rp, constant);
  if (word >= 4) throw std::invalid_argument("word of a four-word constant");
  int32_t w[4];
  four_words(c, w);
  w[word] = value;
  return rp.gen_Const_1D_array_int32_from_data(c, w, 4);
}

bool scatternd_constant_operand(Replacement& rp, OpDef const& node) {
  static const kora::string_tag_t cst = kora::string_tag_t::map_str("$Const");
  for (size_t i = 1; i < node.inputs.size(); ++i)
    if (node_of(rp, node.inputs[i]).name == cst) return true;
  return false;
}

namespace {

kora::string_tag_t from_tcm_name() {
  static const kora::string_tag_t t = kora::make_opname("flat_from_vtcm", "z");
  return t;
}

}  // namespace

bool scatternd_operand_from_tcm(Replacement& rp, OpDef const& node) {
  for (OpRef const& r : node.inputs)
    if (node_of(rp, r).name == from_tcm_name()) return true;
  return false;
}

OpRef scatternd_to_tcm(Replacement& rp, OpDef const& node) {
  static const kora::string_tag_t tcm = kora::make_opname("ScatterNd.tcm", "z");
  std::vector<OpRef> ins;
  ins.reserve(node.inputs.size());
  for (OpRef const& r : node.inputs) {
    OpDef const& p = node_of(rp, r);
    ins.push_back(p.name == from_tcm_name() ? p.inputs.at(0) : r);
  }
  const unsigned long long made = kora::repl::gen_node(tcm, ins, node, "z");
  if (node.name == tcm) return made;
  return kora::repl::gen_node(from_tcm_name(), {OpRef(made)}, node, "z");
}

bool scatternd_outside_window(int32_t& v, int32_t origin, int32_t extent) {
  if (int64_t(v) >= int64_t(origin) && int64_t(v) < int64_t(origin) + int64_t(extent)) {
    v -= origin;
    return false;
  }
  return true;
}

}  // namespace kdu_rewrite
