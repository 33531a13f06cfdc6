// z::StridedSlice: copies a strided block of the input into a dense output.
// Output dims give the count per axis, begin the first input position and
// stride the step (negative walks backwards, zero repeats). The end tensor is
// carried but never read. Begin and stride come from the blob: every axis
// with a nonzero count must start and end inside the input, checked when the
// op is loaded (the record is refused) and again before it runs (status 2)
// for parameters that are written later.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kernels/data_movement.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "rule_time_reads.h"
#include "saturate.h"
#include "strided_slice_rewrite.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

// Serves strided slices twice: at rule time it normalises, pads, shifts and merges the begin, end,
// stride and mask constants of a graph, and at run time it does the copy. The run-time path turns
// tensor dims and parameter words into one five-axis Slice, validates it, then either walks it
// element by element through the float interfaces or hands it to one raw copy routine chosen by
// element size. The same validation runs at load and before each copy, because parameters may be
// filled in between. The copy routine itself does no bounds checks and relies on that order.
static constexpr char kLogUnit[] = "stridedslice";

// ---- rule-time helpers ----

namespace kora::strided_slice {

namespace {

using rule_time::int_at;

// Values per axis of the helpers that read four axes and a fifth for rank 5.
unsigned axis_count(int rank) {
  // Rank 5 is the limit because the run-time Slice holds five axes. A negative rank is refused
  // before the cast to unsigned would turn it into a huge count.
  if (rank < 0 || rank > 5) throw std::runtime_error("strided slice helpers serve ranks up to 5");
  return unsigned(rank);
}
// Ranks below 4 still read four entries, so the constants handed to the callers need four values
// even when fewer are written back.
unsigned read_count(int rank) { return axis_count(rank) == 5 ? 5 : 4; }

std::vector<int> values(AnyGraphContext ctx, OpRef ref, unsigned n) {
  std::vector<int> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = int_at(ctx, ref, i);
  return v;
}

// count may be smaller than v: callers gather four values for a low rank and store the leading
// ones. It must not exceed v.size(), since the data is read straight from the vector.
OpRef make_const(Replacement& rp, OpDef const& model, std::vector<int> const& v, unsigned count) {
  return rp.gen_Const_1D_array_int32_from_data(model, v.data(), count);
}

int first_element(Tensor const& t) {
  const long zeros[8] = {};
  // The index array has eight zeros, so a higher rank would read past it; an empty tensor has no
  // element at the origin to read.
  if (rule_time::element_count(t) == 0 || t.rank() > 8) throw std::runtime_error("mask constant is empty");
  return sat_trunc<int32_t>(t.interface()->read_float(t.element_addr(t.rank(), zeros)));
}

// Which axes slice 1 takes whole, over the input's rank.
std::vector<bool> whole_axes(Replacement& rp, OpRef input, OpRef begin1, OpRef end1, OpRef stride1) {
  // The choice rests on slice 1 alone, so the begin, end and stride merges, which call this with
  // the same arguments, reach the same answer for an axis.
  OutputDef const& in = *input.output_def(rp.ctx);
  const unsigned r = in.rank < 8 ? in.rank : 8;
  std::vector<bool> w(r);
  for (unsigned i = 0; i < r; ++i) {
    w[i] = stridedslice_axis_whole(int(in.dims[i]), int_at(rp.ctx, begin1, i), int_at(rp.ctx, end1, i),
                                   int_at(rp.ctx, stride1, i));
  }
  return w;
}

// Folds two chained slices into one parameter list: an axis that slice 1 takes whole gets slice
// 2's value, the others keep slice 1's. With begins {0, 2} and {3, 0} and only axis 0 whole in
// slice 1, the result is {3, 2}. Slice 2 must take whole the axes that slice 1 cuts, which is not
// tested here.
OpRef merged(Replacement& rp, std::vector<bool> const& whole, OpRef first, OpRef second) {
  std::vector<int> v(whole.size());
  for (unsigned i = 0; i < whole.size(); ++i) v[i] = int_at(rp.ctx, whole[i] ? second : first, i);
  return make_const(rp, first.dereference(rp.ctx), v, unsigned(v.size()));
}

}  // namespace

// The count is the distance from begin to end divided by the step size, rounded up: begin 1, end
// 8, stride 3 gives (7 + 2) / 3 = 3, for positions 1, 4 and 7. An end at or behind begin in the
// walking direction yields 1, not 0. A zero stride throws here although the run-time copy accepts
// it.
int stridedslice_count(int begin, int end, int stride) {
  if (stride == 0) throw std::invalid_argument("strided slice with a zero stride");
  // Widened before subtracting, and again before negating the stride below, so that extreme 32-bit
  // values do not overflow.
  const int64_t len = stride >= 0 ? int64_t(end) - begin : int64_t(begin) - end;
  if (len <= 0) return 1;
  const uint64_t s = stride < 0 ? uint64_t(-int64_t(stride)) : uint64_t(stride);
  const uint64_t c = (uint64_t(len) + s - 1) / s;
  return int(c);
}

// Wraps a negative end by the axis size, but only where the wrapped end lies ahead of begin in the
// walking direction. With size 10, begin 2 and stride 1, end -3 becomes 7. With begin 9 and stride
// -1, end -1 would wrap to 9, which is not below begin, so it stays -1 and means "through position
// 0", a count of 10.
void stridedslice_fix_end(int dim, int begin, int& end, int stride) {
  if (end >= 0) return;
  const int64_t e = int64_t(end) + dim;
  // Clamping at -1 keeps a backward walk that asks for an end far below the axis stopping just
  // after position 0.
  if (stride == 0 || (stride > 0 && e > begin) || (stride < 0 && e < begin)) end = int(e > -1 ? e : -1);
}

// A literal comparison: an end past the axis or still negative does not count as whole, so ends
// need normalising before this test.
bool stridedslice_axis_whole(int dim, int begin, int end, int stride) {
  return begin == 0 && end == dim && stride == 1;
}

QuickShape stridedslice_shape(AnyGraphContext ctx, OpRef begin, OpRef end, OpRef stride, int rank) {
  const unsigned n = read_count(rank);
  QuickShape q;
  // The shape has rank 4 even when the input rank is lower; only rank 5 gives a fifth dimension.
  q.rank = n;
  for (unsigned i = 0; i < n; ++i) {
    q.dims[i] = uint32_t(stridedslice_count(int_at(ctx, begin, i), int_at(ctx, end, i), int_at(ctx, stride, i)));
  }
  return q;
}

// Takes one parameter out of a table with a row per axis and a column per parameter. The padding
// in stridedslice_param_table shows the column order: 0 is begin, 1 is end, 2 is stride.
OpRef stridedslice_param_column(Replacement& rp, OpRef table, int column, int rank) {
  const unsigned n = read_count(rank);
  if (column < 0) throw std::runtime_error("strided slice table has no such column");
  std::vector<int> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = rule_time::int_at(rp.ctx, table, i, unsigned(column));
  return make_const(rp, rule_time::rule_model(rp), v, n == 5 ? 5 : unsigned(rank));
}

OpRef stridedslice_begin_const(Replacement& rp, OpRef input, OpRef begin, OpRef stride, int begin_mask) {
  OutputDef const& in = *input.output_def(rp.ctx);
  const unsigned n = read_count(int(in.rank));
  std::vector<int> b = values(rp.ctx, begin, n), s = values(rp.ctx, stride, n);
  for (unsigned i = 0; i < n; ++i) {
    const int d = int(in.dims[i]);
    // A masked axis starts at the first position in walking order, which is the last element when
    // the stride is negative. This comes before the wrap, so a given begin on that axis is
    // discarded.
    if ((uint32_t(begin_mask) >> i) & 1u) b[i] = s[i] < 0 ? d - 1 : 0;
    // Negative begins count from the end and stop at 0: on an axis of 10, -3 becomes 7 and -12
    // becomes 0. A begin beyond the axis is left as it is.
    if (b[i] < 0) b[i] = b[i] + d > 0 ? b[i] + d : 0;
  }
  return make_const(rp, rule_time::rule_model(rp), b, n == 5 ? 5 : in.rank);
}

OpRef stridedslice_end_const(Replacement& rp, OpRef input, OpRef begin, OpRef end, OpRef stride, int end_mask,
                             int single_mask) {
  OutputDef const& in = *input.output_def(rp.ctx);
  const unsigned n = read_count(int(in.rank));
  std::vector<int> b = values(rp.ctx, begin, n), e = values(rp.ctx, end, n), s = values(rp.ctx, stride, n);
  for (unsigned i = 0; i < n; ++i) {
    const int d = int(in.dims[i]);
    // For a negative stride the open end is -1, one step before position 0; stridedslice_fix_end
    // leaves that value alone when begin is inside the axis.
    if ((uint32_t(end_mask) >> i) & 1u) e[i] = s[i] >= 0 ? d : -1;
    // Applied after the end mask so that a single-position axis wins when both bits are set. begin
    // is used as passed, without the wrapping that stridedslice_begin_const does.
    if ((uint32_t(single_mask) >> i) & 1u) e[i] = b[i] + 1;
    stridedslice_fix_end(d, b[i], e[i], s[i]);
  }
  return make_const(rp, rule_time::rule_model(rp), e, n == 5 ? 5 : in.rank);
}

// Forces stride 1 on single-position axes, matching the end of begin + 1 from
// stridedslice_end_const: a length of 1 over a stride of 1 counts one element.
OpRef stridedslice_stride_const(Replacement& rp, OpRef stride, int single_mask, int rank) {
  const unsigned n = read_count(rank);
  std::vector<int> s = values(rp.ctx, stride, n);
  for (unsigned i = 0; i < n; ++i)
    if ((uint32_t(single_mask) >> i) & 1u) s[i] = 1;
  return make_const(rp, rule_time::rule_model(rp), s, n == 5 ? 5 : unsigned(rank));
}

// Extends a table of (begin, end, stride) triples to n axes by adding leading axes of size 1; a
// table already long enough is returned unchanged. For n = 4 and nine stored words, 12 are wanted,
// so 0, 1, 1 goes in front and the nine follow. The stored words must be whole triples for the
// columns to stay aligned.
OpRef stridedslice_param_table(Replacement& rp, OpRef table, int n) {
  OpDef const& d = table.dereference(rp.ctx);
  Tensor const* t = d.get_tensor();
  if (t == nullptr) throw std::runtime_error("strided slice table is not a constant");
  if (n < 0 || n > 5) throw std::runtime_error("strided slice table serves at most five axes");
  const unsigned want = 3u * unsigned(n);
  const unsigned k = t->total_storage_elements();
  if (k >= want) return table;
  // The table's own words fill the end of the buffer: they must be its k
  // entries as 32-bit words and no more.
  const std::vector<int32_t> own = rule_time::raw_words(d, k);
  std::vector<int> v(want);
  constexpr int kWhole[3] = {0, 1, 1};
  for (unsigned p = 0; p < want - k; ++p) v[p] = kWhole[p % 3];
  for (unsigned p = 0; p < k; ++p) v[want - k + p] = own[p];
  return rp.gen_Const_2D_array_int32_from_data(d, v.data(), want, unsigned(n));
}

// Mask bit i belongs to axis i, so adding leading axes moves the bits up and dropping them moves
// the bits down. From rank 3 to 4, binary 101 becomes 1010, with the new axis unmasked.
OpRef stridedslice_mask_rerank(Replacement& rp, OpRef mask, int from_rank, int to_rank) {
  OpDef const& d = mask.dereference(rp.ctx);
  Tensor const* t = d.get_tensor();
  if (t == nullptr) throw std::runtime_error("mask node is not a constant");
  const uint32_t m = uint32_t(first_element(*t));
  const int shift = to_rank - from_rank;
  int32_t v;
  if (shift >= 0) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the explicit zero; the shift is
    // done unsigned so that high bits drop out without signed overflow.
    v = shift >= 32 ? 0 : int32_t(m << shift);
  } else {
    // Capped at 31 for the same reason. The right shift is on the signed value, so a mask of -1
    // stays -1 and still covers the remaining axes.
    const int r = -shift >= 32 ? 31 : -shift;
    v = int32_t(m) >> r;
  }
  return rp.gen_Const_1D_array_int32_from_data(d, &v, 1);
}

// Turns five-axis parameters into four-axis ones by keeping entries 1 to 4. Entry 0 is dropped
// without being looked at, so the caller must know that the first axis needs no slicing.
OpRef stridedslice_drop_first(Replacement& rp, OpRef params) {
  std::vector<int> v(4);
  for (unsigned i = 0; i < 4; ++i) v[i] = int_at(rp.ctx, params, i + 1);
  return make_const(rp, rule_time::rule_model(rp), v, 4);
}

// This and the two merges below must agree on which slice supplies an axis; otherwise a begin from
// one slice could meet an end or stride from the other.
OpRef stridedslice_merge_begin(Replacement& rp, OpRef input, OpRef, OpRef begin1, OpRef begin2, OpRef end1,
                               OpRef stride1) {
  return merged(rp, whole_axes(rp, input, begin1, end1, stride1), begin1, begin2);
}

OpRef stridedslice_merge_end(Replacement& rp, OpRef input, OpRef, OpRef begin1, OpRef end1, OpRef end2,
                             OpRef stride1) {
  return merged(rp, whole_axes(rp, input, begin1, end1, stride1), end1, end2);
}

OpRef stridedslice_merge_stride(Replacement& rp, OpRef input, OpRef, OpRef begin1, OpRef end1, OpRef stride1,
                                OpRef stride2) {
  return merged(rp, whole_axes(rp, input, begin1, end1, stride1), stride1, stride2);
}

bool stridedslice_masks_cover(int, int, int n, int a, int b, int c) {
  // n stays below 32 because 1u << 32 is undefined.
  if (n < 0 || n > 31) return false;
  // The comparison is exact, so a bit at or above n fails as well as a missing one. For n = 4, a =
  // b = 0011 and c = 1100 pass in binary, while c = 0100 leaves bit 3 uncovered.
  return a == b && (uint32_t(a) | uint32_t(c)) == (1u << n) - 1u;
}

// Ranks other than 5 pass at once. At rank 5 one of the two leading axes must be whole, judged
// against the sizes the caller passes, not the input's own dims.
bool stridedslice_5d_reducible(AnyGraphContext ctx, OpRef input, OpRef begin, OpRef end, OpRef stride, int dim0,
                               int dim1) {
  if (input.output_def(ctx)->rank != 5) return true;
  auto whole = [&](unsigned i, int dim) {
    return stridedslice_axis_whole(dim, int_at(ctx, begin, i), int_at(ctx, end, i), int_at(ctx, stride, i));
  };
  return whole(0, dim0) || whole(1, dim1);
}

}  // namespace kora::strided_slice

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// The slice of one op: five axes, rank-4 forms in positions 1..4.
struct Slice {
  int32_t O[5], I[5], B[5], S[5];
};

// Word k of a parameter tensor, through single precision and truncated.
int32_t param_word(CT<Int32> const& t, unsigned k) {
  // Going through float rounds magnitudes above 2^24: 16777217 is read as 16777216. The check and
  // the copy both use this value, so they see the same slice.
  return kora::sat_trunc<int32_t>(float(t.data_ptr()[k]));
}

bool params_present(CT<Int32> const& begin, CT<Int32> const& stride, unsigned rank) {
  return begin.data_ptr() != nullptr && stride.data_ptr() != nullptr && begin.total_storage_bytes() >= 4 * rank &&
         stride.total_storage_bytes() >= 4 * rank;
}

template <unsigned R>
bool make_slice(Tensor const& out, Tensor const& in, CT<Int32> const& begin, CT<Int32> const& stride, Slice& s) {
  // The rank and size tests come first because the loops below read R dims and R words without
  // further checks.
  if (out.rank() != R || in.rank() != R) {
    NN_LOG("%s:60:ERROR:strided slice of a tensor that is not rank %u\n", R);
    return false;
  }
  if (begin.total_storage_bytes() < 4 * R || stride.total_storage_bytes() < 4 * R) {
    NN_LOG("%s:64:ERROR:strided slice begin or stride has fewer than %u words\n", R);
    return false;
  }
  constexpr unsigned first = 5 - R;
  // An unused leading axis becomes one position at 0 with stride 1, so it adds nothing to the
  // address and passes the range check.
  for (unsigned k = 0; k < first; ++k) s.O[k] = s.I[k] = 1, s.B[k] = 0, s.S[k] = 1;
  for (unsigned k = 0; k < R; ++k) {
    s.O[first + k] = int32_t(out.dim(k));
    s.I[first + k] = int32_t(in.dim(k));
    s.B[first + k] = param_word(begin, k);
    s.S[first + k] = param_word(stride, k);
  }
  for (unsigned k = 0; k < 5; ++k) {
    // A zero count reads nothing, so its begin and stride may hold anything.
    if (s.O[k] <= 0) continue;
    const int64_t lo = s.B[k];
    // Positions move in one direction, so checking the first and last covers those between. On an
    // axis of 10 with begin 1 and stride 3, a count of 3 ends at 7 and fits; a count of 4 would
    // reach 10 and is refused. The 64-bit product cannot overflow.
    const int64_t hi = lo + int64_t(s.O[k] - 1) * s.S[k];
    if (lo < 0 || lo >= s.I[k] || hi < 0 || hi >= s.I[k]) {
      NN_LOG("%s:80:ERROR:strided slice axis %u leaves the input (begin %d, stride %d, count %d, size %d)\n",
             k + R - 5, int(s.B[k]), int(s.S[k]), int(s.O[k]), int(s.I[k]));
      return false;
    }
  }
  return true;
}

}  // namespace

// One routine per element size for every flat entry.
template <typename E>
int strided_copy_5d(E* out, E const* in, int32_t O0, int32_t O1, int32_t O2, int32_t O3, int32_t O4, int32_t I0,
                    int32_t I1, int32_t I2, int32_t I3, int32_t I4, int32_t B0, int32_t B1, int32_t B2, int32_t B3,
                    int32_t B4, int32_t S0, int32_t S1, int32_t S2, int32_t S3, int32_t S4) {
  (void)I0;
  // A zero count on any axis stores nothing (with S4 = 1 and O4 = 0 every row
  // copy would be empty).
  if (O0 <= 0 || O1 <= 0 || O2 <= 0 || O3 <= 0 || O4 <= 0) return 0;
  for (int32_t o0 = 0; o0 < O0; ++o0)
    for (int32_t o1 = 0; o1 < O1; ++o1)
      for (int32_t o2 = 0; o2 < O2; ++o2)
        for (int32_t o3 = 0; o3 < O3; ++o3) {
          const int32_t p0 = B0 + o0 * S0, p1 = B1 + o1 * S1, p2 = B2 + o2 * S2, p3 = B3 + o3 * S3;
          // Row-major element index built outermost first, which is why I0 is not needed. With
          // I1..I4 = 2, 3, 4, 5, position (0, 0, 1, 0) and B4 = 2 it gives (1 * 4 + 0) * 5 + 2 =
          // 22.
          E const* row = in + (((p0 * I1 + p1) * I2 + p2) * I3 + p3) * I4 + B4;
          // Only a stride of 1 makes the row contiguous, so it can go as one copy of O4 elements.
          // Other strides step from B4: B4 = 4, S4 = -2, O4 = 3 reads positions 4, 2, 0, and a
          // stride of 0 repeats one element.
          if (S4 == 1) {
            vmemcpy_h(out, row, int32_t(sizeof(E)) * O4);
            out += O4;
          } else if (O4 > 1 && O3 > 1) {
            for (int32_t o4 = 0; o4 < O4; ++o4) *out++ = row[o4 * S4];
          } else {
            for (int32_t o4 = 0; o4 < O4; ++o4) vmemcpy_h(out++, row + o4 * S4, int32_t(sizeof(E)));
          }
        }
  return 0;
}

namespace {

template <typename E>
int run_slice(E* out, E const* in, Slice const& s) {
  return strided_copy_5d<E>(out, in, s.O[0], s.O[1], s.O[2], s.O[3], s.O[4], s.I[0], s.I[1], s.I[2], s.I[3], s.I[4],
                            s.B[0], s.B[1], s.B[2], s.B[3], s.B[4], s.S[0], s.S[1], s.S[2], s.S[3], s.S[4]);
}

template <unsigned R, typename TT>
int slice_impl(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const& stride) {
  Slice s;
  // Checked on each run, since parameters that had no data at load time were let through then.
  if (!make_slice<R>(out, in, begin, stride, s)) return 2;
  if constexpr (std::is_same_v<TT, Tensor>) {
    if (s.O[1] <= 0 || s.O[2] <= 0 || s.O[3] <= 0 || s.O[4] <= 0) return 0;  // an empty output, of any other dims
    Interface const* ii = in.interface();
    Interface const* oi = out.interface();
    long o[4], c[4];
    for (o[0] = 0; o[0] < s.O[1]; ++o[0])
      for (o[1] = 0; o[1] < s.O[2]; ++o[1])
        for (o[2] = 0; o[2] < s.O[3]; ++o[2])
          for (o[3] = 0; o[3] < s.O[4]; ++o[3]) {
            // The Slice index is shifted by one because axis 0 is the filler of a rank-4 slice;
            // the generic tensor type is registered for rank 4 only.
            for (unsigned k = 0; k < 4; ++k) c[k] = s.B[k + 1] + o[k] * s.S[k + 1];
            // Decoding and encoding through float lets input and output differ in type or
            // quantisation, unlike the typed branch, which moves raw bits.
            oi->write_float(out.element_addr(4, o), ii->read_float(in.element_addr(4, c)));
          }
    return 0;
  } else {
    using E = typename TT::element_type;
    using W = std::conditional_t<sizeof(E) == 1, uint8_t, std::conditional_t<sizeof(E) == 2, uint16_t, uint32_t>>;
    // Elements are treated as unsigned words of equal size, so float and quantised types share a
    // routine and keep their bit patterns. Addresses come from the dims alone, which requires flat
    // storage without padding.
    return run_slice<W>(reinterpret_cast<W*>(out.data_ptr()), reinterpret_cast<W const*>(in.data_ptr()), s);
  }
}

}  // namespace

template <typename TT>
int stridedslice_4D_impl(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const& end,
                         CT<Int32> const& stride) {
  (void)end;
  return slice_impl<4>(out, in, begin, stride);
}

template <typename TT>
int stridedslice_5D_impl(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const& end,
                         CT<Int32> const& stride) {
  (void)end;
  return slice_impl<5>(out, in, begin, stride);
}

namespace {

// Load-time check: parameters already in the blob must keep the slice
// inside the input.
template <unsigned R, typename TT>
bool slice_fits(TT& out, TT const& in, CT<Int32> const& begin, CT<Int32> const&, CT<Int32> const& stride) {
  // Storage that is too small is refused even when the data is not there yet, because filling it
  // later cannot make it large enough.
  if (begin.total_storage_bytes() < 4 * R || stride.total_storage_bytes() < 4 * R) {
    NN_LOG("%s:64:ERROR:strided slice begin or stride has fewer than %u words\n", R);
    return false;
  }
  // make_slice dereferences the parameter data, so this test must come before it. Absent data is
  // accepted here and left to the check in slice_impl.
  if (!params_present(begin, stride, R)) return true;
  Slice s;
  return make_slice<R>(out, in, begin, stride, s);
}

// Binds the run function and its load check to the same tensor type, so both validate with the
// same rank and argument types.
template <typename TT>
using Slice4Op = kora::LoadCheckedOp<kora::TypicalOp<&stridedslice_4D_impl<TT>, 0x4u>,
                                     &kora::typed_fits<&stridedslice_4D_impl<TT>, &slice_fits<4, TT>>>;
template <typename TT>
using Slice5Op = kora::LoadCheckedOp<kora::TypicalOp<&stridedslice_5D_impl<TT>, 0x4u>,
                                     &kora::typed_fits<&stridedslice_5D_impl<TT>, &slice_fits<5, TT>>>;

// Takes the full tensor type, unlike S5_ROW, which adds the CT wrapper itself, because the rank-4
// rows include the generic Tensor.
#define S4_ROW(T) OP_TABLE_ENTRY_CLASS("z::StridedSlice", "StridedSlice", nullptr, Slice4Op<T>)
#define S5_ROW(T, CB) OP_TABLE_ENTRY_CLASS("z::StridedSlice", "StridedSlice", CB, Slice5Op<CT<T>>)

constexpr kora::op_table_row kStridedSliceOps[] = {
    S4_ROW(CT<PlainFloat16_TCM>),
    S4_ROW(CT<PlainFloat16>),
    S4_ROW(CT<QuantUint8_TCM>),
    S4_ROW(CT<QuantUint8>),
    S4_ROW(CT<QuantUint16_TCM>),
    S4_ROW(CT<QuantUint16>),
    S4_ROW(CT<PlainFloat_TCM>),
    S4_ROW(CT<PlainFloat>),
    S4_ROW(CT<Int32_TCM>),
    S4_ROW(CT<Int32>),
    S4_ROW(Tensor),
    S5_ROW(PlainFloat16_5D_TCM, &kora::register_tensor_types<CT<PlainFloat16_5D_TCM>>),
    S5_ROW(PlainFloat16_5D, nullptr),
    S5_ROW(QuantUint8_5D_TCM, nullptr),
    S5_ROW(QuantUint8_5D, nullptr),
    S5_ROW(QuantUint16_5D_TCM, nullptr),
    S5_ROW(QuantUint16_5D, nullptr),
    S5_ROW(PlainFloat5D, nullptr),
    S5_ROW(Int32_5D, nullptr),
};

#undef S4_ROW
#undef S5_ROW

}  // namespace

KDU_OP_TABLE(stridedslice, kStridedSliceOps);
