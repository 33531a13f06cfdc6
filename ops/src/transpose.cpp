// z::Transpose, z::Transpose_impl and z::Transpose.2D: reorder the dims of a
// tensor. Output dim i is input dim perm[i]; the permutation is a parameter
// tensor whose entry i is element (0, 0, 0, i). Every form checks the
// permutation and that the output already carries the permuted dims before it
// writes anything (255 after a message otherwise). Transpose_impl on flat
// tensors runs a strategy record planned before the graph runs; the record is
// checked against its own code's requirements and against both tensors'
// storage when the op is loaded and again before it runs. Transpose.2D uses
// its block kernels only for tensors without leading pads.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "index_params.h"
#include "kernels/kernel_conventions.h"
#include "kernels/rearrange_kernels.h"
#include "kernels/transpose_nd.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "rewrite/replacement.h"
#include "rewrite/transpose_strategy_constant.h"
#include "rule_time_reads.h"
#include "transpose_rewrite.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

// Handles transposes at two stages: while rules rewrite the graph and while the kernels run. The
// rule-time functions read constant permutations and build new constants from them, including the
// strategy record that the flat Transpose_impl kernels execute later; the match functions look for
// concats whose inputs were all transposed alike. At run time, read_perm validates the order,
// directly for rank 5 and through rank4_perm for rank 4. Elements are then moved by a generic
// walk, a typed walk that converts values with Requant, block kernels, or the record. The table at
// the end binds these paths to three op names.
static constexpr char kLogUnit[] = "transpose";

// ---- rule-time functions ----

namespace kora::transpose_rules {

namespace {

using rule_time::value_at;

// The tag is built on the first call and kept, so matching a node afterwards costs only a tag
// comparison.
string_tag_t concat_tag() {
  static const string_tag_t t = make_opname("Concat", "z");
  return t;
}
string_tag_t transpose_tag() {
  static const string_tag_t t = make_opname("Transpose", "z");
  return t;
}

OpDef const& input_node(AnyGraphContext ctx, OpDef const& d, unsigned k) { return d.inputs.at(k).dereference(ctx); }

// Takes the count from the constant's storage rather than from its last dim. A node that is not
// constant throws here, before a caller tries to read entries from it.
unsigned entry_count(AnyGraphContext ctx, OpRef ref) {
  Tensor const* t = rule_time::const_tensor(ctx, ref);
  if (t == nullptr) throw std::runtime_error("permutation node is not a constant");
  return t->total_storage_elements();
}

int32_t entry(AnyGraphContext ctx, OpRef ref, unsigned i) { return rule_time::int_at(ctx, ref, i); }

// {0 .. r-1} with the n given entries, each raised by r - n, in the last n
// positions.
OpRef extend_perm(Replacement& rp, OpRef perm, unsigned r) {
  const unsigned n = entry_count(rp.ctx, perm);
  // A permutation that already has r entries or more is returned as the same node, with no new
  // constant made.
  if (n >= r) return perm;
  // Five slots are enough because the two callers ask for 4 or 5 dims.
  int v[5];
  for (unsigned i = 0; i < r; ++i) v[i] = int(i);
  // Raising the entries keeps them pointing at the same dims once leading dims are added. With {0,
  // 2, 1} and r = 4, the raise is 1 and the result is {0, 1, 3, 2}.
  for (unsigned i = 0; i < n; ++i) v[r - n + i] = entry(rp.ctx, perm, i) + int(r - n);
  return rp.gen_Const_1D_array_int32_from_data(perm.dereference(rp.ctx), v, r);
}

// The permutation of a transpose node (its input 1), as floats.
std::vector<float> perm_of(AnyGraphContext ctx, OpDef const& transpose) {
  OpRef p = transpose.inputs.at(1);
  // The length comes from the node's declared last dim, so two permutations of different length
  // compare unequal as vectors.
  const unsigned n = p.dereference(ctx).output_def.dims[3];
  std::vector<float> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = value_at(ctx, p, 0, i);
  return v;
}

}  // namespace

// Combines three nodes: a gives the element type and serves as the model for the new constant, b
// gives the four dims, and c gives the permutation. Unsuitable inputs lead to a refused constant
// instead of an exception.
OpRef make_transpose_strategy_const(Replacement& rp, OpRef a, OpRef b, OpRef c) {
  OpDef const& da = a.dereference(rp.ctx);
  OpDef const& db = b.dereference(rp.ctx);
  OpDef const& dc = c.dereference(rp.ctx);
  const uint32_t E = element_size_of(da.output_def.dtype);
  Tensor const* perm = dc.get_tensor();
  // The loop below reads elements (0, 0) to (0, 3) of the last two dims, so both sizes are checked
  // before those reads.
  const bool perm_ok = perm != nullptr && perm->rank() == 4 && perm->dim(2) >= 1 && perm->dim(3) >= 4;
  if (!perm_ok || db.output_def.rank != 4 || E == 0 || db.output_def.dtype != da.output_def.dtype)
    return refused_transpose_strategy_constant(rp, da, kLogUnit, 173, 198);
  uint32_t dims[4];
  int32_t map[4];
  for (unsigned i = 0; i < 4; ++i) {
    dims[i] = db.output_def.dims[i];
    map[i] = sat_trunc<int32_t>(value_at(*perm, 0, i));
  }
  return make_transpose_strategy_constant(rp, da, E, dims, map, kLogUnit, 198);
}

OpRef extend_perm_to_4d(Replacement& rp, OpRef perm) { return extend_perm(rp, perm, 4); }
OpRef extend_perm_to_5d(Replacement& rp, OpRef perm) { return extend_perm(rp, perm, 5); }

OpRef perm_5d_to_4d(Replacement& rp, OpRef perm) {
  const unsigned n = entry_count(rp.ctx, perm);
  if (n > 5) throw std::runtime_error("permutation of more than five entries");
  // Starts from the identity so that leading positions a shorter list does not cover still have a
  // value.
  int x[5] = {0, 1, 2, 3, 4};
  for (unsigned i = 0; i < n; ++i) x[5 - n + i] = entry(rp.ctx, perm, i);
  // Dropping dim 0 shifts the remaining dims down by one: {0, 1, 3, 2, 4} becomes {0, 2, 1, 3}.
  const int v[4] = {x[1] - 1, x[2] - 1, x[3] - 1, x[4] - 1};
  // If the outermost dim had moved, one of the last four entries would be 0 and become -1 here.
  // Such a permutation has no four-dim equivalent, so it throws, and x[0] needs no test of its
  // own.
  for (int e : v)
    if (e < 0 || e > 3) throw std::runtime_error("permutation moves the outermost dimension");
  return rp.gen_Const_1D_array_int32_from_data(perm.dereference(rp.ctx), v, 4);
}

// Moves row i of a four-row table of pairs to row p[i]. Since output dim i of a transpose is input
// dim p[i], a table in output order comes out in input order. With p = {0, 2, 3, 1}, row 1 goes to
// row 2, row 2 to row 3 and row 3 to row 1.
OpRef permute_pair_table(Replacement& rp, OpRef a, OpRef p) {
  int v[8] = {};
  unsigned seen = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const int32_t to = entry(rp.ctx, p, i);
    // The range test comes first so the shift is valid. The mask rejects duplicates, which would
    // overwrite one row and leave another at zero.
    if (to < 0 || to >= 4 || (seen & (1u << to)) != 0) {
      throw std::runtime_error("pair table permutation is not a permutation of 0..3");
    }
    seen |= 1u << to;
    v[2 * to] = rule_time::int_at(rp.ctx, a, i, 0);
    v[2 * to + 1] = rule_time::int_at(rp.ctx, a, i, 1);
  }
  return rp.gen_Const_2D_array_int32_from_data(a.dereference(rp.ctx), v, 8, 4);
}

bool perm_keeps_nonunit_order(Replacement& rp, OpRef transpose) {
  OpDef const& t = transpose.dereference(rp.ctx);
  OutputDef const& in = input_node(rp.ctx, t, 0).output_def;
  OpRef p = t.inputs.at(1);
  std::vector<int32_t> got;
  for (unsigned i = 0; i < 4; ++i)
    if (in.dims[i] != 1) got.push_back(entry(rp.ctx, p, i));
  for (size_t k = 1; k < got.size(); ++k)
    if (got[k] < got[k - 1]) return false;
  return true;
}

// Composes two transposes, a applied first and b second, into one permutation r[i] = a[b[i]]. For
// a = {0, 2, 3, 1} and b = {0, 3, 1, 2} the result is {0, 1, 2, 3}, meaning that the two cancel
// out.
OpRef compose_transpose_perms(Replacement& rp, OpRef a, OpRef b) {
  if (rule_time::const_tensor(rp.ctx, a) == nullptr || rule_time::const_tensor(rp.ctx, b) == nullptr) {
    NN_LOG("%s:737:ERROR:invalid transpose strategies\n");
    const int id[4] = {0, 1, 2, 3};
    return rp.gen_Const_1D_array_int32_from_data(rule_time::rule_model(rp), id, 4);
  }
  int r[4];
  for (unsigned i = 0; i < 4; ++i) {
    const int32_t k = entry(rp.ctx, b, i);
    // Tested before the cast to unsigned, which would turn -1 into a huge index.
    if (k < 0) throw std::runtime_error("permutation entry is negative");
    r[i] = entry(rp.ctx, a, unsigned(k));
  }
  return rp.gen_Const_1D_array_int32_from_data(rule_time::rule_model(rp), r, 4);
}

// Input 0 of a concat is its axis, so the data inputs start at 1. The first one sets the reference
// permutation, and one input that is not a transpose or has a different order ends the match.
bool is_concat_of_same_transposes(Replacement& rp, OpRef node) {
  OpDef const& c = node.dereference(rp.ctx);
  if (!(c.name == concat_tag())) return false;
  OpDef const& first = input_node(rp.ctx, c, 1);
  if (!(first.name == transpose_tag())) return false;
  const std::vector<float> ref = perm_of(rp.ctx, first);
  for (unsigned k = 2; k < c.inputs.size(); ++k) {
    OpDef const& t = input_node(rp.ctx, c, k);
    if (!(t.name == transpose_tag()) || perm_of(rp.ctx, t) != ref) return false;
  }
  return true;
}

// Same test as is_concat_of_same_transposes, but with one node named by the tag between each
// transpose and the concat.
bool is_concat_of_same_transposes_under(Replacement& rp, OpRef node, string_tag_t under) {
  OpDef const& c = node.dereference(rp.ctx);
  if (!(c.name == concat_tag())) return false;
  const int32_t axis = rule_time::int_at(rp.ctx, c.inputs.at(0), 0);
  OpDef const& first = input_node(rp.ctx, c, 1);
  if (!(first.name == under)) return false;
  OpDef const& first_t = input_node(rp.ctx, first, 0);
  if (!(first_t.name == transpose_tag())) return false;
  const std::vector<float> ref = perm_of(rp.ctx, first_t);
  for (unsigned k = 2; k < c.inputs.size(); ++k) {
    OpDef const& x = input_node(rp.ctx, c, k);
    if (!(x.name == under)) return false;
    OpDef const& t = input_node(rp.ctx, x, 0);
    if (!(t.name == transpose_tag()) || perm_of(rp.ctx, t) != ref) return false;
    const int32_t rank = int32_t(x.output_def.rank < 8 ? x.output_def.rank : 8);
    // The intermediate outputs must also agree with the first in the dims ahead of the concat
    // axis. The axis itself and the dims after it are not compared.
    for (int32_t i = 0; i < axis && i < rank; ++i)
      if (x.output_def.dims[i] != first.output_def.dims[i]) return false;
  }
  return true;
}

bool is_concat_of_reshaped_transposes(Replacement& rp, OpRef node) {
  static const string_tag_t t = make_opname("Reshape", "z");
  return is_concat_of_same_transposes_under(rp, node, t);
}

bool is_concat_of_flattened_transposes(Replacement& rp, OpRef node) {
  static const string_tag_t t = make_opname("Flatten", "z");
  return is_concat_of_same_transposes_under(rp, node, t);
}

// Builds a concat that bypasses one node on each data input, so a concat of transposes becomes a
// concat of the tensors before transposing. The axis input is reused as it stands; its number is
// not remapped here. The old concat serves as the model for the new node.
OpRef gen_concat_of_transpose_inputs(Replacement& rp, OpDef const& concat) {
  std::vector<OpRef> inputs;
  inputs.push_back(concat.inputs.at(0));
  for (unsigned k = 1; k < concat.inputs.size(); ++k) inputs.push_back(input_node(rp.ctx, concat, k).inputs.at(0));
  return repl::gen_node(string_tag_t::map_str("Concat"), inputs, concat, "z", nullptr);
}

}  // namespace kora::transpose_rules

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// Reads and checks n permutation entries; out_dims[i] = in_dims[perm[i]].
bool read_perm(Tensor const& perm, unsigned n, unsigned const* in_dims, int32_t* p, unsigned* out_dims) {
  // The entry count is confirmed before an entry is read.
  if (!kora::ops::has_row_entries(perm, n)) return false;
  unsigned seen = 0;
  for (unsigned i = 0; i < n; ++i) {
    const int32_t e = kora::ops::row_entry(perm, i);
    // The unsigned cast lets one comparison reject both negative and too large entries, and it
    // runs before the shift. For {0, 2, 2, 1} the third entry finds bit 2 already set and fails.
    // On failure p and out_dims may be partly filled, so callers return without using them.
    if (uint32_t(e) >= n || (seen & (1u << e)) != 0) return false;
    seen |= 1u << e;
    p[i] = e;
    out_dims[i] = in_dims[e];
  }
  return true;
}

// Shared gate of the rank-4 kernels that take a permutation. On success p holds a true permutation
// of 0..3 and the output dims match it: input dims {1, 8, 16, 32} with {0, 3, 1, 2} require an
// output of {1, 32, 8, 16}.
bool rank4_perm(Tensor const& out, Tensor const& in, Tensor const& perm, int32_t* p) {
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:40:ERROR:transpose of a tensor that is not rank 4\n");
    return false;
  }
  const unsigned in_dims[4] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  unsigned od[4];
  if (!read_perm(perm, 4, in_dims, p, od)) {
    NN_LOG("%s:44:ERROR:bad transpose order in transposeImpl\n");
    return false;
  }
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) != od[i]) {
      NN_LOG("%s:47:ERROR:transpose output dims do not match the permuted input\n");
      return false;
    }
  return true;
}

// ---- the generic transpose ----

template <typename TT>
int transposeImpl(TT& out, TT const& in, Tensor const& perm) {
  int32_t p[4];
  if (!rank4_perm(out, in, perm, p)) return 255;
  const unsigned od[4] = {out.dim(0), out.dim(1), out.dim(2), out.dim(3)};
  (void)out.set_dims(od);
  // Values pass through float using each tensor's own interface, which lets this form work on the
  // base Tensor type without knowing the storage type or layout.
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  long o[4], c[4];
  for (o[0] = 0; o[0] < long(od[0]); ++o[0])
    for (o[1] = 0; o[1] < long(od[1]); ++o[1])
      for (o[2] = 0; o[2] < long(od[2]); ++o[2])
        for (o[3] = 0; o[3] < long(od[3]); ++o[3]) {
          // Turns the output coordinate into the input coordinate. With p = {0, 2, 3, 1} and o =
          // {0, 5, 6, 7}, c becomes {0, 7, 5, 6}. Because p is a permutation, all four entries of
          // c are set.
          for (unsigned k = 0; k < 4; ++k) c[p[k]] = o[k];
          oi->write_float(out.element_addr(4, o), ii->read_float(in.element_addr(4, c)));
        }
  return 0;
}

// ---- value conversion of the typed forms ----

template <typename T>
struct Requant {
  using E = typename CT<T>::element_type;
  // The scale and offset fields are filled in and used only for types with scale_offset;
  // half-precision types leave them at these defaults.
  float sin = 1, rout = 1;
  int32_t zin = 0, zout = 0;
  // The code range starts at zero, so this conversion suits unsigned 8-bit and 16-bit codes.
  static constexpr int32_t qmax = sizeof(E) == 1 ? 255 : 65535;
  Requant(CT<T> const& out, CT<T> const& in) {
    if constexpr (T::scale_offset) {
      sin = in.interface_scale();
      zin = in.interface_offset();
      rout = out.interface_scale_recip();
      zout = out.interface_offset();
    }
  }
  E operator()(E v) const {
    if constexpr (T::scale_offset) {
      // Subtracting in 64 bits keeps the difference from overflowing whatever the offset. With v =
      // 130, offset 128 and scale 0.5, x is 1.0.
      const float x = float(int64_t(v) - zin) * sin;
      // The fused multiply-add rounds once, before the rounding to an integer. Continuing with x =
      // 1.0, an output scale of 0.25 (rout = 4) and an output offset of 10 give 14.
      int32_t q = kora::sat_round_even<int32_t>(std::fma(x, rout, float(zout)));
      // Codes outside the range are clamped, not wrapped: in 8 bits, 300 becomes 255 and -3
      // becomes 0.
      return E(q < 0 ? 0 : (q > qmax ? qmax : q));
    } else {
      // Half precision: infinities saturate to +-65504, NaNs and finite values
      // keep their bits.
      const uint16_t b = v.bits();
      // Masking off the sign catches both infinities, and the sign bit is then put back: 0xFC00
      // becomes 0xFBFF. A NaN has a nonzero fraction and so does not match.
      if ((b & 0x7FFFu) == 0x7C00u) return E::from_bits(uint16_t((b & 0x8000u) | 0x7BFFu));
      return v;
    }
  }
};

// ---- the typed crouton transpose ----

template <typename T>
int transpose_crouton_typed(CT<T>& out, CT<T> const& in, Tensor const& perm) {
  using L = typename T::layout;
  int32_t p[4];
  if (!rank4_perm(out, in, perm, p)) return 255;
  // Built once, after the checks, so that scales and offsets are not fetched again for each
  // element.
  const Requant<T> conv(out, in);
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  void* itab = in.blocktab_ptr();
  void* otab = out.blocktab_ptr();
  long o[4], c[4];
  for (o[0] = 0; o[0] < long(os.dims[0]); ++o[0])
    for (o[1] = 0; o[1] < long(os.dims[1]); ++o[1])
      for (o[2] = 0; o[2] < long(os.dims[2]); ++o[2])
        for (o[3] = 0; o[3] < long(os.dims[3]); ++o[3]) {
          for (unsigned k = 0; k < 4; ++k) c[p[k]] = o[k];
          // Both sides are addressed with their own block table and shape, so the input and output
          // may be padded differently.
          auto const* src = static_cast<typename CT<T>::element_type const*>(L::address(itab, is, c));
          auto* dst = static_cast<typename CT<T>::element_type*>(L::address(otab, os, o));
          *dst = conv(*src);
        }
  return 0;
}

// ---- the rank-5 transpose of flat 8-bit tensors ----

template <typename TT>
int transposeImpl_5D(TT& out, TT const& in, Tensor const& perm) {
  Shape<5> const& is = *in.shape();
  Shape<5> const& os = *out.shape();
  int32_t p[5];
  unsigned od[5];
  if (!read_perm(perm, 5, is.dims, p, od)) {
    NN_LOG("%s:93:ERROR:bad transpose order in transposeImpl\n");
    return 255;
  }
  for (unsigned i = 0; i < 5; ++i)
    if (os.dims[i] != od[i]) {
      NN_LOG("%s:96:ERROR:transpose output dims do not match the permuted input\n");
      return 255;
    }
  const Requant<QuantUint8_5D> conv(out, in);
  uint8_t const* src = in.data_ptr();
  uint8_t* dst = out.data_ptr();
  uint32_t o[5], c[5];
  for (o[0] = 0; o[0] < od[0]; ++o[0])
    for (o[1] = 0; o[1] < od[1]; ++o[1])
      for (o[2] = 0; o[2] < od[2]; ++o[2])
        for (o[3] = 0; o[3] < od[3]; ++o[3])
          for (o[4] = 0; o[4] < od[4]; ++o[4]) {
            for (unsigned k = 0; k < 5; ++k) c[p[k]] = o[k];
            // Row-major offsets over the padded dims, computed separately for each side. With
            // padded dims {1, 2, 3, 4, 5} and c = {0, 1, 2, 3, 4}, si goes 0, 1, 5, 23, 119. The
            // padded size of dim 0 does not enter the result.
            uint32_t si = c[0], di = o[0];
            for (unsigned k = 1; k < 5; ++k) {
              si = si * is.padded[k] + c[k];
              di = di * os.padded[k] + o[k];
            }
            dst[di] = conv(src[si]);
          }
  return 0;
}

// ---- by strategy record ----

// The record of a strategy tensor, or null when it holds fewer than 25 words.
int32_t const* strategy_words(CT<Int32> const& s) {
  if (s.total_storage_bytes() < kora::kTransposeRecordWords * 4) return nullptr;
  return reinterpret_cast<int32_t const*>(s.data_ptr());
}

// Shared by the load-time check and the run. The record is first tested against the byte sizes of
// both tensors, then its words 21 to 24 must equal the output dims.
template <typename T>
bool record_fits(CT<T> const& out, CT<T> const& in, int32_t const* rec) {
  char const* why = "";
  if (!kora::transpose_record_fits(rec, in.total_storage_bytes(), out.total_storage_bytes(), &why)) {
    NN_LOG("%s:300:ERROR:bad transpose strategy record: %s\n", why);
    return false;
  }
  for (unsigned i = 0; i < 4; ++i)
    if (rec[21 + i] != int32_t(out.dim(i))) {
      NN_LOG("%s:305:ERROR:transpose strategy output dims do not match the output\n");
      return false;
    }
  return true;
}

// One signature serves both layouts, so a single row macro can register them. Crouton types use
// the permutation and ignore the record; flat types do the reverse.
template <typename T>
int transpose_ctl_impl(CT<T>& out, CT<T> const& in, CT<Int32> const& strategy, Tensor const& perm) {
  if constexpr (Ldefs::is_main_crouton<typename T::layout>) {
    (void)strategy;
    return transpose_crouton_typed<T>(out, in, perm);
  } else {
    (void)perm;
    int32_t const* words = strategy_words(strategy);
    if (words == nullptr) {
      NN_LOG("%s:298:ERROR:transpose strategy record too short\n");
      return 255;
    }
    // The record is read once: the output may share its storage with the
    // strategy tensor, and the moves must follow the record that was checked.
    int32_t rec[kora::kTransposeRecordWords];
    std::memcpy(rec, words, sizeof rec);
    if (!record_fits(out, in, rec)) return 255;
    const unsigned od[4] = {unsigned(rec[21]), unsigned(rec[22]), unsigned(rec[23]), unsigned(rec[24])};
    (void)out.set_dims(od);
    // The copied record drives the moves, and the executor's status becomes the op's result.
    return execute_transpose(rec, out.data_ptr(), in.data_ptr());
  }
}

// Load-time check of the flat rows: a record that is present is checked.
template <typename T>
bool transpose_ctl_fits(CT<T>& out, CT<T> const& in, CT<Int32> const& strategy, Tensor const&) {
  if constexpr (Ldefs::is_main_crouton<typename T::layout>) {
    // Crouton types do not use the record, and their permutation is checked by rank4_perm at run
    // time, so there is nothing to test at load.
    return true;
  } else {
    if (strategy.total_storage_bytes() < kora::kTransposeRecordWords * 4) {
      NN_LOG("%s:298:ERROR:transpose strategy record too short\n");
      return false;
    }
    // With no data pointer at load, only the size can be checked. The contents are still tested in
    // transpose_ctl_impl before elements move.
    if (strategy.data_ptr() == nullptr) return true;
    return record_fits(out, in, reinterpret_cast<int32_t const*>(strategy.data_ptr()));
  }
}

// ---- crouton transpose through block kernels ----

template <typename T>
CroutonView batch_view(CT<T> const& t, unsigned bw) {
  Shape<4> const& s = *t.shape();
  CroutonView v;
  v.base = kdu::kernels::view_word(t.blocktab_ptr());
  // Strides count block-table entries, with 32 depth elements to a block. For padded dims {1, 16,
  // 24, 64} and bw = 8, stride_w is 2 and stride_h is 3 * 2 = 6.
  v.stride_w = s.padded[3] / 32;
  v.stride_h = (s.padded[2] / bw) * (s.padded[3] / 32);
  // The extents are the logical dims, while the strides above come from the padded ones.
  v.width = s.dims[2];
  v.height = s.dims[1];
  v.depth = s.dims[3];
  return v;
}

// The kernel views start at each batch's first block-table entry and carry no
// start offset, so both tensors must have no leading pads at all (a pad of
// whole blocks would otherwise be read or written as data).
template <typename T>
bool no_leading_pads(CT<T> const& t) {
  Shape<4> const& s = *t.shape();
  return s.pad[0] == 0 && s.pad[1] == 0 && s.pad[2] == 0 && s.pad[3] == 0;
}

// Picks a block kernel for two permutations, {0, 1, 3, 2} and {0, 2, 1, 3}, in a byte or halfword
// version according to element size. Both leave the batch dim in place, which is what allows the
// batch-by-batch loop below.
template <typename T>
int transpose_2D_impl(CT<T>& out, CT<T> const& in, Tensor const& perm) {
  using L = typename T::layout;
  constexpr unsigned bw = L::block_cols;
  constexpr bool eight = sizeof(typename CT<T>::element_type) == 1;
  int32_t p[4];
  if (!rank4_perm(out, in, perm, p)) return 255;
  void (*kernel)(CroutonView const*, CroutonView const*, int32_t) = nullptr;
  int32_t flag = 0;
  if (p[0] == 0 && p[1] == 1 && p[2] == 3 && p[3] == 2) {
    kernel = eight ? transpose_wd_crouton_b : transpose_wd_crouton_h;
    flag = 255;
  } else if (p[0] == 0 && p[1] == 2 && p[2] == 1 && p[3] == 3) {
    kernel = eight ? transpose_hw_crouton_b : transpose_hw_crouton_h;
  }
  // Other permutations and tensors with leading pads take the element walk, which accepts all
  // valid orders and addresses elements through the shape.
  if (kernel == nullptr || !no_leading_pads(in) || !no_leading_pads(out))
    return transpose_crouton_typed<T>(out, in, perm);
  CroutonView iv = batch_view(in, bw);
  CroutonView ov = batch_view(out, bw);
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  // Bytes of block table per batch: rows of blocks, 8 high, times entries per row, times 4 bytes
  // per entry. Padded height 16 with stride_h = 6 gives 2 * 6 * 4 = 48. The output gets its own
  // step because its padded dims can differ.
  const uint32_t istep = (is.padded[1] / 8) * iv.stride_h * 4u;
  const uint32_t ostep = (os.padded[1] / 8) * ov.stride_h * 4u;
  // Batch b of the input corresponds to batch b of the output, so both views advance together.
  for (unsigned b = 0; b < is.dims[0]; ++b) {
    kernel(&ov, &iv, flag);
    iv.base += istep;
    ov.base += ostep;
  }
  return 0;
}

// Pairs the run function with transpose_ctl_fits, so an unusable flat record is refused when the
// op is loaded.
template <typename T>
using CtlOp = kora::LoadCheckedOp<kora::TypicalOp<&transpose_ctl_impl<T>, 0x4u>,
                                  &kora::typed_fits<&transpose_ctl_impl<T>, &transpose_ctl_fits<T>>>;

#define CTL_ROW(T) OP_TABLE_ENTRY_CLASS("z::Transpose_impl", "Transpose_impl", nullptr, CtlOp<T>)
#define T2D_ROW(T) OP_TABLE_ENTRY("z::Transpose.2D", "Transpose.2D", transpose_2D_impl<T>)

// Two rows share the name z::Transpose and differ in their tensor types: one takes the base
// Tensor, the other the rank-5 8-bit type. The Transpose.2D rows cover crouton types only, since
// its views are built from block tables.
constexpr kora::op_table_row kTransposeOps[] = {
    OP_TABLE_ENTRY("z::Transpose", "Transpose", transposeImpl<Tensor>),
    OP_TABLE_ENTRY("z::Transpose", "Transpose", transposeImpl_5D<CT<QuantUint8_5D>>),
    CTL_ROW(PlainFloat),
    CTL_ROW(PlainFloat_TCM),
    CTL_ROW(QuantUint8),
    CTL_ROW(QuantUint16),
    CTL_ROW(QuantInt16),
    CTL_ROW(QuantInt16_TCM),
    CTL_ROW(QuantInt32),
    CTL_ROW(Int32),
    CTL_ROW(Int32_TCM),
    CTL_ROW(QuantUint8_TCM),
    CTL_ROW(QuantUint16_TCM),
    CTL_ROW(QuantInt8),
    CTL_ROW(QuantInt8_TCM),
    CTL_ROW(QUint8Crouton),
    CTL_ROW(QUint8Crouton_TCM),
    CTL_ROW(QUint16Crouton),
    CTL_ROW(QUint16Crouton_TCM),
    CTL_ROW(F16Crouton),
    CTL_ROW(F16Crouton_TCM),
    CTL_ROW(PlainFloat16_TCM),
    CTL_ROW(PlainFloat16),
    T2D_ROW(QUint8Crouton),
    T2D_ROW(QUint8Crouton_TCM),
    T2D_ROW(QUint16Crouton),
    T2D_ROW(QUint16Crouton_TCM),
    T2D_ROW(F16Crouton),
    T2D_ROW(F16Crouton_TCM),
};

#undef CTL_ROW
#undef T2D_ROW

}  // namespace

KDU_OP_TABLE(transpose, kTransposeOps);
