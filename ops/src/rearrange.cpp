// z::space_rearrange: a one-dimensional spatial extent folded into dense 8 x 8
// tiles, or unfolded back. The direction comes from the shapes:
//
//   1 column to rows  in width 1, in height > 1    out (b, h/8, h%8, d) = in (b, h, 0, d)
//   2 rows to column  out width 1, out height > 1  out (b, h, 0, d) = in (b, h/8, h%8, d)
//   3 row to tiles    in height 1, in width > 8    out (b, (w/8)%8, 8 (w/64) + w%8, d) = in (b, 0, w, d)
//   4 tiles to row    out height 1, out width > 8  out (b, 0, w, d) = in (b, (w/8)%8, 8 (w/64) + w%8, d)
//
// The generic form moves values through the interfaces; the 8-bit crouton
// form copies codes. Both refuse shapes that fit no case, and a tensor the
// case does not loop over that cannot hold every position the mapping
// reaches (-1, logged).
#include <algorithm>
#include <cstdint>

#include "space_depth_common.h"

static constexpr char kLogUnit[] = "rearrange";

namespace {

using namespace kdu_sd;

struct Pos {
  uint32_t h, w;
};
// Case 1 / 2 position of spatial index h, case 3 / 4 of w.
inline Pos fold_column(uint32_t h) { return {h / 8, h % 8}; }
inline Pos fold_row(uint32_t w) { return {(w / 8) % 8, 8 * (w / 64) + w % 8}; }

// Extent (rows, columns) the folded positions of indices 0 .. n-1 reach.
template <Pos (*F)(uint32_t)>
Pos reach(uint32_t n) {
  Pos r{0, 0};
  for (uint32_t x = 0; x < n; ++x) {
    const Pos p = F(x);
    r.h = std::max(r.h, p.h + 1);
    r.w = std::max(r.w, p.w + 1);
  }
  return r;
}

// The case of the shapes (0: none), with the extents checked.
int choose_case(Dims4 i, Dims4 o) {
  int c = 0;
  if (i.w == 1 && i.h > 1)
    c = 1;
  else if (o.w == 1 && o.h > 1)
    c = 2;
  else if (i.h == 1 && i.w > 8)
    c = 3;
  else if (o.h == 1 && o.w > 8)
    c = 4;
  if (c == 0) return NN_LOG("%s:72:ERROR:spcae rearrange: Weird in/out dimension!\n"), 0;
  bool ok = true;
  if (c == 1) {
    const Pos r = reach<fold_column>(i.h);
    ok = o.b >= i.b && o.d >= i.d && o.h >= r.h && o.w >= r.w;
  } else if (c == 2) {
    const Pos r = reach<fold_column>(o.h);
    ok = i.b >= o.b && i.d >= o.d && i.h >= r.h && i.w >= r.w;
  } else if (c == 3) {
    const Pos r = reach<fold_row>(i.w);
    ok = o.b >= i.b && o.d >= i.d && o.h >= r.h && o.w >= r.w;
  } else {
    const Pos r = reach<fold_row>(o.w);
    ok = i.b >= o.b && i.d >= o.d && i.h >= r.h && i.w >= r.w;
  }
  if (!ok) return NN_LOG("%s:80:ERROR:space rearrange: tensor too small for case %d\n", c), 0;
  return c;
}

template <typename TT, typename S>
void rearrange(TT& out, TT const& in, int c, S const& step) {
  const Dims4 i = dims4(in), o = dims4(out);
  const Elems<TT> src(in), dst(out);
  if (c == 1 || c == 3) {
    const uint32_t n = c == 1 ? i.h : i.w;
    for (uint32_t b = 0; b < i.b; ++b)
      for (uint32_t x = 0; x < n; ++x) {
        const Pos p = c == 1 ? fold_column(x) : fold_row(x);
        for (uint32_t d = 0; d < i.d; ++d)
          step(dst.at(b, p.h, p.w, d), c == 1 ? src.at(b, x, 0, d) : src.at(b, 0, x, d));
      }
  } else {
    const uint32_t n = c == 2 ? o.h : o.w;
    for (uint32_t b = 0; b < o.b; ++b)
      for (uint32_t x = 0; x < n; ++x) {
        const Pos p = c == 2 ? fold_column(x) : fold_row(x);
        for (uint32_t d = 0; d < o.d; ++d)
          step(c == 2 ? dst.at(b, x, 0, d) : dst.at(b, 0, x, d), src.at(b, p.h, p.w, d));
      }
  }
}

template <typename T>
int space_rearrange_impl(T& out, T const& in) {
  if (!rank4_data(out) || !rank4_data(in)) return NN_LOG("%s:60:ERROR:Expected rank-4 tensors\n"), -1;
  const int c = choose_case(dims4(in), dims4(out));
  if (c == 0) return -1;
  rearrange(out, in, c, Step<Tensor, Tensor>(out, in));
  return 0;
}

template <typename T>
int space_rearrange_cwu_impl(T& out, T const& in) {
  const int c = choose_case(dims4(in), dims4(out));
  if (c == 0) return -1;
  if (slot_copies(out, in)) {
    // Whole pixels (every 32-channel slot at once).
    const Dims4 i = dims4(in), o = dims4(out);
    const Elems<T> src(in), dst(out);
    const bool fold = c == 1 || c == 3;
    const uint32_t batches = fold ? i.b : o.b, n = c == 1 ? i.h : c == 2 ? o.h : c == 3 ? i.w : o.w;
    const uint32_t depth = fold ? i.d : o.d;
    for (uint32_t b = 0; b < batches; ++b)
      for (uint32_t x = 0; x < n; ++x) {
        const Pos p = (c == 1 || c == 2) ? fold_column(x) : fold_row(x);
        const Coord4 lin = (c == 1 || c == 2) ? Coord4{b, x, 0, 0} : Coord4{b, 0, x, 0};
        const Coord4 tile{b, p.h, p.w, 0};
        if (fold)
          copy_pixel(dst, tile, src, lin, depth);
        else
          copy_pixel(dst, lin, src, tile, depth);
      }
    return 0;
  }
  rearrange(out, in, c, CopyStep<T>{});
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kRearrangeOps[] = {
    OP_TABLE_ENTRY("z::space_rearrange", "space_rearrange", space_rearrange_cwu_impl<CT<QUint8Crouton>>),
    OP_TABLE_ENTRY("z::space_rearrange", "space_rearrange", space_rearrange_cwu_impl<CT<QUint8Crouton_TCM>>),
    OP_TABLE_ENTRY("z::space_rearrange", "space_rearrange", space_rearrange_impl<Tensor>),
};

}  // namespace

KDU_OP_TABLE(rearrange, kRearrangeOps);
