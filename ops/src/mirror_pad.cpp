// Mirror pad: a rank-4 tensor enlarged by a border before and after each
// dimension, the border filled with the elements next to the edge in
// mirror order (symmetric: the edge repeated; reflect: not). The reference
// form works element by element through four passes; the flat form moves
// rows, lines and planes; the crouton forms copy raw codes by block
// addressing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "scalar_param.h"
#include "kernels/data_movement.h"
#include "mirror_pad_16.h"
#include "mirror_pad_args.h"
#include "mirror_pad_rewrite.h"
#include "rule_time_reads.h"
#include "op/op_table.h"
#include "pad_block_copy.h"
#include "saturate.h"
#include "tensor/interface.h"
#include "tensor/layout_crouton.h"
#include "util/logging.h"

// Turns the pads and mode tensors into an Args record, checks it against the shapes and fills the
// padded output by one of several copy methods. The entries defined here call read_args, then
// args_ok, and return kBadCounts before writing if either fails. mirrorpad_opt_impl chooses
// between flat copies, block copies and the reference passes. Reference and flat forms read
// borders from output written earlier, so their step order matters; the block form reads only the
// input. A second group of functions works on graph definitions at rule time, computing the slices
// and pad constants for splitting a pad into pieces.
static constexpr char kLogUnit[] = "mirrorpad";

namespace kora::mirror_pad {

// Reads one row per dimension, the count before in column 0 and the count after in column 1. Rows
// lie padded[3] values apart, so the last index used is 3 * stride + 1 and the storage must hold 3
// * stride + 2 values: 8 for a stride of 2, 14 for a stride of 4.
bool read_args(ConcreteTensor<Tdefs::Int32> const& pads, Tensor const& mode, Args& a) {
  Shape<4> const& s = *pads.shape();
  const uint64_t stride = s.padded[3];
  if (stride < 2 || uint64_t(pads.total_storage_elements()) < 3 * stride + 2 || pads.data_ptr() == nullptr) {
    NN_LOG("%s:27:ERROR:mirror pad counts tensor holds %u elements\n", pads.total_storage_elements());
    return false;
  }
  int32_t const* p = pads.data_ptr();
  uint32_t v[8];
  for (unsigned i = 0; i < 4; ++i)
    for (unsigned j = 0; j < 2; ++j) v[2 * i + j] = sat_trunc<uint32_t>(float(p[i * stride + j]));
  // v is ordered before, after for batch, height, width and depth; mode and m are filled in below.
  a = Args{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], 0, 0};
  // A mode tensor without elements reads as 0.
  a.mode = sat_trunc<int32_t>(kora::ops::scalar_float(mode));
  // m is the shift that skips the edge element: 0 for symmetric, 1 for reflect. Any non-zero mode
  // gives 1.
  a.m = a.mode == 0 ? 0u : 1u;
  return true;
}

// Checks the counts against the input and, if out is given, the output dims against input plus
// both borders. A border can be mirrored only if count + m is at most the input size: a size of 4
// allows 4 elements in symmetric mode and 3 in reflect mode.
bool args_ok(Args const& a, Tensor const& in, Tensor const* out, bool all) {
  if (in.rank() != 4 || (out != nullptr && out->rank() != 4)) {
    NN_LOG("%s:45:ERROR:mirror pad of a tensor that is not rank 4\n");
    return false;
  }
  // With all false only height and width counts are tested, which suits callers that handle batch
  // and depth separately.
  for (unsigned k = all ? 0 : 1; k < (all ? 4u : 3u); ++k) {
    if (!count_ok(a.before(k), in.dim(k), a.m) || !count_ok(a.after(k), in.dim(k), a.m)) return false;
  }
  if (out != nullptr) {
    for (unsigned k = 0; k < 4; ++k) {
      // Summed in 64 bits, so huge counts cannot wrap round to a matching dim.
      const uint64_t want = uint64_t(in.dim(k)) + a.before(k) + a.after(k);
      if (want != out->dim(k)) {
        NN_LOG("%s:55:ERROR:mirror pad output dim %u is %u, the padded size %llu\n", k, out->dim(k),
               (unsigned long long)want);
        return false;
      }
    }
  }
  return true;
}

// Input elements the leading slice needs so that border plus slice end on a block boundary. It
// rounds 2 * p0 + m up to a multiple of block and takes p0 off again. With p0 = 3, mode 1 and
// block 8, 7 rounds up to 8 and the result is 5, which covers the 4 elements the mirror reads.
int mirror_src_extent_before(int p0, int mode, int block) {
  if (p0 == 0) return 0;
  const int m = mode == 1 ? 1 : 0;
  const int x = block + 2 * p0 + m - 1;
  return x - (x % block) - p0;
}

// Input elements the trailing slice needs so that it starts on a block boundary of the output. r
// is what sticks out past the last boundary; if the p1 + m elements the mirror reads exceed r,
// whole blocks are added. With n = 17, p0 = 0, p1 = 4, mode 1 and block 8, r = 1, v = 4 and the
// result is 9, so the slice starts at 8.
int mirror_src_extent_after(int p0, int p1, int mode, int n, int block) {
  const int m = mode == 1 ? 1 : 0;
  const int r = (n + p0) % block;
  const int v = p1 + m - r;
  const int vv = v > 0 ? v + block - 1 : v;
  return r - (vv % block) + vv;
}

// ---- rule-time helpers ----

namespace {

// True when the leading and trailing slices are each smaller than the input and do not overlap.
// With n = 20, p0 = 3, p1 = 4, mode 1 and block 8 they are 5 and 7, which fits. An op without
// inputs throws instead of giving false.
bool extents_fit(AnyGraphContext ctx, OpRef op, int p0, int p1, int mode, unsigned row, int block) {
  OpDef const& d = op.dereference(ctx);
  if (d.inputs.empty()) throw std::out_of_range("vector");
  const int n = int(d.inputs[0].dereference(ctx).output_def.dims[row]);
  const int l = mirror_src_extent_before(p0, mode, block);
  const int r = mirror_src_extent_after(p0, p1, mode, n, block);
  return n > r && n > l && n >= l + r;
}

// Builds a new constant with one count set to zero and leaves the old one alone. At most 32 bytes
// are copied; words the old data does not supply stay 0.
OpRef pads_with_cleared(Replacement& rp, OpRef pads, unsigned word) {
  OpDef const& d = pads.dereference(rp.ctx);
  int32_t w[8] = {};
  const unsigned len = d.const_data_len();
  if (d.const_data_ptr() != nullptr) std::memcpy(w, d.const_data_ptr(), len < 32 ? len : 32);
  w[word] = 0;
  return rp.gen_Const_2D_array_int32_from_data(d, w, 8, 4);
}

}  // namespace

// False also means that the pads could not be read, because there is no tensor yet or its shape is
// too small, so only true is a statement about the counts.
bool mirrorpad_batch_depth_unpadded(AnyGraphContext ctx, OpRef pads) {
  Tensor const* t = pads.dereference(ctx).get_tensor();
  if (t == nullptr || t->rank() != 4 || t->dim(2) < 4 || t->dim(3) < 2) return false;
  const unsigned at[4][2] = {{0, 0}, {0, 1}, {3, 0}, {3, 1}};
  for (auto const& a : at) {
    if (sat_trunc<int32_t>(rule_time::value_at(*t, a[0], a[1])) != 0) return false;
  }
  return true;
}

// Height slices are cut at multiples of 8.
bool mirrorpad_height_extents_fit(AnyGraphContext ctx, OpRef op, int p0, int p1, int mode) {
  return extents_fit(ctx, op, p0, p1, mode, 1, 8);
}

// Width slices are cut at multiples of 512.
bool mirrorpad_width_extents_fit(AnyGraphContext ctx, OpRef op, int p0, int p1, int mode) {
  return extents_fit(ctx, op, p0, p1, mode, 2, 512);
}

// Computes the dims of one piece of a split pad. Bit 1 selects height over width, bit 2 the
// leading over the trailing slice, bit 4 the slice itself over the remaining n - e, bit 8 adds
// borders, and bit 16 clears the other dims. For height with n = 20, p0 = 3, p1 = 4 and mode 1,
// flags 7 give 5 and flags 3 give 15; with bit 8 added they give 8 and 19, together the padded 27.
void mirrorpad_edge_slice_dims(QuickShape& record, AnyGraphContext ctx, unsigned flags, OpRef shape, OpRef pads,
                               OpRef mode) {
  OutputDef const o = *shape.output_def(ctx);
  QuickShape r;
  r.rank = o.rank < 8 ? o.rank : 8;
  for (unsigned i = 0; i < 8; ++i) r.dims[i] = o.dims[i];
  const bool height = (flags & 1) != 0;
  const unsigned row = height ? 1 : 2, other = height ? 2 : 1;
  const int block = height ? 8 : 512;
  auto count = [&](unsigned i, unsigned j) { return sat_trunc<uint32_t>(rule_time::value_at(ctx, pads, i, j)); };
  const uint32_t p0 = count(row, 0), p1 = count(row, 1);
  const int m = int(sat_trunc<uint32_t>(rule_time::value_at(ctx, mode, 0, 0)));
  const int n = int(r.dims[row]);
  const int e = (flags & 2) != 0 ? mirror_src_extent_before(int(p0), m, block)
                                 : mirror_src_extent_after(int(p0), int(p1), m, n, block);
  // n - e wraps if the slice is larger than the input, so the extents must have been found to fit
  // beforehand.
  uint32_t value = (flags & 4) != 0 ? uint32_t(e) : uint32_t(n - e);
  if ((flags & 8) != 0) {
    // The piece that holds the front of the input gets p0 and the one that holds its end gets p1.
    // The front piece is either the leading slice itself or what remains beside the trailing
    // slice, hence the comparison of the two bits.
    value += ((flags & 2) != 0) == ((flags & 4) != 0) ? p0 : p1;
    r.dims[other] += count(other, 0) + count(other, 1);
  }
  // Leaves a value in the split dimension alone, the form of a start offset. It must come before
  // the next line, which sets that value.
  if ((flags & 16) != 0) r.dims[0] = r.dims[other] = r.dims[3] = 0;
  r.dims[row] = value;
  record = r;
}

// The word number is 2 * dimension + side, so 2 and 3 are the height counts and 4 and 5 the width
// counts.
OpRef mirrorpad_pads_clear_h0(Replacement& rp, OpRef pads) { return pads_with_cleared(rp, pads, 2); }
OpRef mirrorpad_pads_clear_h1(Replacement& rp, OpRef pads) { return pads_with_cleared(rp, pads, 3); }
OpRef mirrorpad_pads_clear_w0(Replacement& rp, OpRef pads) { return pads_with_cleared(rp, pads, 4); }
OpRef mirrorpad_pads_clear_w1(Replacement& rp, OpRef pads) { return pads_with_cleared(rp, pads, 5); }

namespace {

// The tensor works out the address from its own layout, so the same loops serve flat and crouton
// storage.
inline void* addr4(Tensor const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const long c[4] = {long(b), long(h), long(w), long(d)};
  return t.element_addr(4, c);
}

// One element moved from src to dst (the reference's transfer).
template <typename T>
struct Transfer {
  using E = typename ConcreteTensor<T>::element_type;
  // Floats are copied bit for bit. Codes are turned into real values with the source's scale and
  // offset and coded again with the destination's, rounding to even and clamping to the element
  // type's range.
  static void move(ConcreteTensor<T> const& dt, void* d, ConcreteTensor<T> const& st, void const* s) {
    if constexpr (std::is_same_v<E, float>) {
      std::memcpy(d, s, 4);
    } else {
      const float x = st.interface_scale() * float(int64_t(*static_cast<E const*>(s)) - st.interface_offset());
      const int32_t q = sat_round_even<int32_t>(std::fma(x, dt.interface_scale_recip(), float(dt.interface_offset())));
      *static_cast<E*>(d) = E(std::clamp<int32_t>(q, 0, int32_t(std::numeric_limits<E>::max())));
    }
  }
  // Real zero is stored as the offset, clamped in case it lies outside the code range.
  static void zero(ConcreteTensor<T> const& dt, void* d) {
    if constexpr (std::is_same_v<E, float>) {
      *static_cast<float*>(d) = 0.0f;
    } else {
      *static_cast<E*>(d) = E(std::clamp<int32_t>(dt.interface_offset(), 0, int32_t(std::numeric_limits<E>::max())));
    }
  }
};
// Offers the same two operations as Transfer for tensors whose element type is known only at run
// time, going through float.
struct TransferAny {
  static void move(Tensor const& dt, void* d, Tensor const& st, void const* s) {
    dt.interface()->write_float(d, st.interface()->read_float(s));
  }
  static void zero(Tensor const& dt, void* d) { dt.interface()->write_float(d, 0.0f); }
};

// Fills the output in four passes. The first copies the input with its depth borders and writes
// zero elsewhere; the next three fill the width, height and batch borders from the output itself.
// Each pass copies full extents of the dimensions done before it, which is how the corners get
// their values, so the passes cannot be swapped.
template <typename X, typename TT>
int reference(TT& out, TT const& in, Args const& a) {
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const uint32_t B2 = out.dim(0), H2 = out.dim(1), W2 = out.dim(2), D2 = out.dim(3);
  const unsigned m = a.m;
  if (B2 == 0) return 0;
  // The first comparison keeps the unsigned subtraction from wrapping for indices in the leading
  // border.
  auto in_b = [&](uint32_t b) { return b >= a.b0 && b - a.b0 < B; };
  auto in_h = [&](uint32_t h) { return h >= a.h0 && h - a.h0 < H; };
  auto in_w = [&](uint32_t w) { return w >= a.w0 && w - a.w0 < W; };
  for (uint32_t b = 0; b < B2; ++b)
    for (uint32_t h = 0; h < H2; ++h)
      for (uint32_t w = 0; w < W2; ++w)
        for (uint32_t d = 0; d < D2; ++d) {
          void* o = addr4(out, b, h, w, d);
          if (in_b(b) && in_h(h) && in_w(w)) {
            X::move(out, o, in, addr4(in, b - a.b0, h - a.h0, w - a.w0, mirror_index(d, a.d0, D, m)));
          } else {
            X::zero(out, o);
          }
        }
  // Mirrors an output index into the copied part. With p0 = 2 and n = 4 that part is 2 to 5: in
  // symmetric mode index 1 maps to 2 and 6 to 5, in reflect mode 1 maps to 3 and 6 to 4.
  auto src = [m](uint32_t o, uint32_t p0, uint32_t n) {
    return o < p0 ? 2 * p0 - 1 + m - o : 2 * (p0 + n) - 1 - m - o;
  };
  for (uint32_t b = 0; b < B2; ++b)
    for (uint32_t h = 0; h < H2; ++h)
      for (uint32_t w = 0; w < W2; ++w)
        if (in_b(b) && in_h(h) && !in_w(w))
          for (uint32_t d = 0; d < D2; ++d)
            X::move(out, addr4(out, b, h, w, d), out, addr4(out, b, h, src(w, a.w0, W), d));
  for (uint32_t b = 0; b < B2; ++b)
    for (uint32_t h = 0; h < H2; ++h)
      if (in_b(b) && !in_h(h))
        for (uint32_t w = 0; w < W2; ++w)
          for (uint32_t d = 0; d < D2; ++d)
            X::move(out, addr4(out, b, h, w, d), out, addr4(out, b, src(h, a.h0, H), w, d));
  for (uint32_t b = 0; b < B2; ++b)
    if (!in_b(b))
      for (uint32_t h = 0; h < H2; ++h)
        for (uint32_t w = 0; w < W2; ++w)
          for (uint32_t d = 0; d < D2; ++d)
            X::move(out, addr4(out, b, h, w, d), out, addr4(out, src(b, a.b0, B), h, w, d));
  return 0;
}

}  // namespace

// Writes nothing unless all four pairs of counts and the output dims have passed.
template <typename T>
int mirrorpad_ref_impl(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, ConcreteTensor<Tdefs::Int32> const& pads,
                       Tensor const& mode) {
  Args a;
  if (!read_args(pads, mode, a) || !args_ok(a, in, &out, true)) return kBadCounts;
  return reference<Transfer<T>>(out, in, a);
}

int mirrorpad_ref_impl_generic(Tensor& out, Tensor const& in, ConcreteTensor<Tdefs::Int32> const& pads,
                               Tensor const& mode) {
  Args a;
  if (!read_args(pads, mode, a) || !args_ok(a, in, &out, true)) return kBadCounts;
  return reference<TransferAny>(out, in, a);
}

// Flat tensors by row copies: raw bytes, the border rows, lines and planes
// copied in mirror order from the parts already written.
template <typename T>
int mirrorpad_flatten_impl(ConcreteTensor<T>& out, ConcreteTensor<T> const& in,
                           ConcreteTensor<Tdefs::Int32> const& pads, Tensor const& mode) {
  using E = typename ConcreteTensor<T>::element_type;
  constexpr uint64_t e = sizeof(E);
  Args a;
  if (!read_args(pads, mode, a) || !args_ok(a, in, &out, true)) return kBadCounts;
  Shape<4> const& si = *in.shape();
  Shape<4> const& so = *out.shape();
  const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2], D = si.dims[3];
  const unsigned m = a.m;
  // Byte distances between rows, lines and planes, taken from the padded dims. Input and output
  // have their own sets because their storage sizes differ.
  const uint64_t R = uint64_t(so.padded[3]) * e, L = R * so.padded[2], P = L * so.padded[1];
  const uint64_t iR = uint64_t(si.padded[3]) * e, iL = iR * si.padded[2], iP = iL * si.padded[1];
  auto* O = reinterpret_cast<uint8_t*>(out.data_ptr());
  auto const* I = reinterpret_cast<uint8_t const*>(in.data_ptr());
  if (B != 0 && H != 0 && W != 0) {
    for (uint32_t b = 0; b < B; ++b) {
      uint8_t* Pb = O + (a.b0 + b) * P;
      for (uint32_t h = 0; h < H; ++h) {
        uint8_t* Lh = Pb + (a.h0 + h) * L;
        uint8_t const* src = I + b * iP + h * iL;
        // Without depth borders and with equal row sizes the W rows are contiguous in both tensors
        // and go over in one copy.
        if (a.d0 == 0 && a.d1 == 0 && R == iR) {
          std::memcpy(Lh + a.w0 * R, src, size_t(W * R));
        } else {
          for (uint32_t w = 0; w < W; ++w) {
            uint8_t* dst = Lh + (a.w0 + w) * R;
            uint8_t const* row = src + w * iR;
            // With d0 = 2 in symmetric mode, output elements 0 and 1 come from input elements 1
            // and 0; reflect mode takes 2 and 1.
            for (uint32_t k = 0; k < a.d0; ++k) std::memcpy(dst + k * e, row + (a.d0 - 1 + m - k) * e, e);
            std::memcpy(dst + a.d0 * e, row, size_t(D * e));
            for (uint32_t k = 0; k < a.d1; ++k) std::memcpy(dst + (a.d0 + D + k) * e, row + (D - 1 - m - k) * e, e);
          }
        }
        // Sources start at w0 or later and targets end before it, so the two never overlap, as
        // memcpy requires.
        for (uint32_t k = 0; k < a.w0; ++k) std::memcpy(Lh + k * R, Lh + (2 * a.w0 - 1 + m - k) * R, size_t(R));
        uint8_t* wa = Lh + (a.w0 + W) * R;
        // wa is the first row after the copied part. Counting back 1 + m + k rows starts at the
        // last row for symmetric and at the one before it for reflect.
        for (uint32_t k = 0; k < a.w1; ++k) std::memcpy(wa + k * R, wa - (1 + m + k) * R, size_t(R));
      }
      // Runs after all H lines of the batch element are complete. Whole lines are copied, width
      // borders included, which fills the corners.
      for (uint32_t k = 0; k < a.h0; ++k) std::memcpy(Pb + k * L, Pb + (2 * a.h0 - 1 + m - k) * L, size_t(L));
      uint8_t* ha = Pb + (a.h0 + H) * L;
      for (uint32_t k = 0; k < a.h1; ++k) std::memcpy(ha + k * L, ha - (1 + m + k) * L, size_t(L));
    }
    // Needs each plane finished, height borders included, so it follows the loop over b.
    for (uint32_t k = 0; k < a.b0; ++k) std::memcpy(O + k * P, O + (2 * a.b0 - 1 + m - k) * P, size_t(P));
    uint8_t* ba = O + (a.b0 + B) * P;
    for (uint32_t k = 0; k < a.b1; ++k) std::memcpy(ba + k * P, ba - (1 + m + k) * P, size_t(P));
  }
  return 0;
}

// The block path's fast form: rectangles of rows x columns that are in
// order in both tensors and inside one block of each, one 2-D copy of
// block rows (256 bytes apart) per 32-channel group.
template <typename T>
void block_rectangles(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Args const& a) {
  using L = typename ConcreteTensor<T>::layout;
  // The constants below depend on this: 8 columns of 32 one-byte channels make a block row of 256
  // bytes.
  static_assert(L::block_rows == 8 && L::block_cols == 8 && L::elem_bytes == 1);
  Shape<4> const& si = *in.shape();
  Shape<4> const& so = *out.shape();
  // Order is reversed inside a border, so spans there have length 1. With an input height of 8, h0
  // = 2 and no storage padding, output rows 0 and 1 stand alone, rows 2 to 7 form one span and
  // rows 8 and 9, in the next block, another.
  const std::vector<Span> rows = mirror_spans(so.dims[1], a.h0, si.dims[1], a.m, so.pad[1], si.pad[1]);
  const std::vector<Span> cols = mirror_spans(so.dims[2], a.w0, si.dims[2], a.m, so.pad[2], si.pad[2]);
  auto addr = [](auto const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    const long idx[4] = {long(b), long(h), long(w), long(d)};
    return static_cast<uint8_t*>(L::address(t.blocktab_ptr(), *t.shape(), idx));
  };
  for (uint32_t b = 0; b < si.dims[0]; ++b)
    for (Span const& r : rows)
      for (Span const& c : cols)
        for (uint32_t k = 0; k < so.dims[3]; k += 32)
          vmemcpy_2d_asm(int32_t(c.len * 32), int32_t(r.len), addr(out, b, r.o, c.o, k), 256,
                         addr(in, b, r.i, c.i, k), 256);
}

// 8-bit croutons: raw 32-channel runs copied by block addressing when both
// tensors start on block corners and only height and width are padded;
// anything else takes the reference path (requantising, all counts).
template <typename T>
int mirrorpad_opt_impl(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, ConcreteTensor<Tdefs::Int32> const& pads,
                       Tensor const& mode) {
  if constexpr (!ConcreteTensor<T>::layout::chunked) {
    return mirrorpad_flatten_impl<T>(out, in, pads, mode);
  } else {
    Args a;
    // The output is left out and only height and width are tested, as the path is not chosen yet.
    // Both branches below check the output before writing.
    if (!read_args(pads, mode, a) || !args_ok(a, in, nullptr, false)) return kBadCounts;
    auto aligned = [](Shape<4> const& s) { return s.pad[1] % 8 == 0 && s.pad[2] % 8 == 0 && s.pad[3] % 32 == 0; };
    Shape<4> const& si = *in.shape();
    Shape<4> const& so = *out.shape();
    // Block copies move whole 32-channel groups, which works only if both tensors start on block
    // corners and depth is not shifted.
    if (!aligned(si) || !aligned(so) || a.b0 != 0 || a.b1 != 0 || a.d0 != 0 || a.d1 != 0) {
      if (!args_ok(a, in, &out, true)) return kBadCounts;
      return reference<Transfer<T>>(out, in, a);
    }
    if (!args_ok(a, in, &out, false)) return kBadCounts;
    const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2];
    const uint32_t H2 = so.dims[1], W2 = so.dims[2], D2 = so.dims[3];
    if (B == 0 || H == 0 || W == 0) return 0;
    // Both ways read only the input and give each element the same source; the loops below do it
    // one 32-byte run at a time.
    if (!pad_ops::pad_reference_paths()) {
      block_rectangles<T>(out, in, a);
      return 0;
    }
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < H2; ++h) {
        const uint32_t r = mirror_index(h, a.h0, H, a.m);
        for (uint32_t w = 0; w < W2; ++w) {
          const uint32_t c = mirror_index(w, a.w0, W, a.m);
          for (uint32_t k = 0; k < D2; k += 32) std::memcpy(addr4(out, b, h, w, k), addr4(in, b, r, c, k), 32);
        }
      }
    return 0;
  }
}

}  // namespace kora::mirror_pad

namespace {

using namespace kora::mirror_pad;
using namespace Tdefs;

#define REF(name, variant, T) OP_TABLE_ENTRY(name, variant, mirrorpad_ref_impl<T>)
#define REF_G(name, variant) OP_TABLE_ENTRY(name, variant, mirrorpad_ref_impl_generic)
#define FREE(T) OP_TABLE_ENTRY("z::MirrorPad", "MirrorPad_free", mirrorpad_flatten_impl<T>)
#define OPT(T) OP_TABLE_ENTRY("z::MirrorPad.opt", "MirrorPad.opt", mirrorpad_opt_impl<T>)
#define OPT16(T) OP_TABLE_ENTRY("z::MirrorPad.opt", "MirrorPad.opt", mirror_pad_cwu_16b<T>)

// The generic reference row accepts tensors of other types, while the typed rows bind one element
// type and memory each. 16-bit croutons go to mirror_pad_cwu_16b instead of mirrorpad_opt_impl.
constexpr kora::op_table_row kMirrorPadOps[] = {
#define REF_ROWS(name, variant)                                                                    \
  REF_G(name, variant), REF(name, variant, PlainFloat), REF(name, variant, QuantUint8),            \
      REF(name, variant, QuantUint8_TCM), REF(name, variant, QuantUint16), REF(name, variant, QuantUint16_TCM)
    REF_ROWS("z::MirrorPad", "MirrorPad_ref"),
    REF_ROWS("z::MirrorPad.ref", "MirrorPad.ref"),
    FREE(PlainFloat), FREE(QuantUint8), FREE(QuantUint8_TCM), FREE(QuantUint16), FREE(QuantUint16_TCM),
    OPT(QuantUint8), OPT(QuantUint8_TCM), OPT(QuantUint16), OPT(QuantUint16_TCM),
    OPT(QUint8Crouton), OPT(QUint8Crouton_TCM),
    OPT16(QUint16Crouton), OPT16(QUint16Crouton_TCM),
};
// Two reference groups of 6, 5 free rows, 6 opt rows and 2 for 16-bit croutons make 25. Change the
// number together with the table.
static_assert(std::size(kMirrorPadOps) == 25, "the mirror pad op table has 25 rows");

#undef REF
#undef REF_ROWS
#undef REF_G
#undef FREE
#undef OPT
#undef OPT16

}  // namespace

KDU_OP_TABLE(mirror_pad, kMirrorPadOps);
