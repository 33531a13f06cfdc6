#pragma once
// Mirror pad: the arguments every implementation shares and the block
// arithmetic of the mirrored borders.
//
// Contract decided here: the pads tensor must hold its four rows of two
// counts (3 S + 2 elements, S its padded innermost dim >= 2); a count past
// the bound of the mode (reflect: the dimension minus 1, symmetric: the
// dimension; an empty dimension takes no count at all) and an output whose
// dims are not the input's plus the counts end the op with status 2 before
// anything is written.
#include <cstdint>
#include <vector>

#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"

namespace kora::mirror_pad {

constexpr int kBadCounts = 2;
constexpr int kRefused = 7;

struct Args {
  uint32_t b0, b1, h0, h1, w0, w1, d0, d1;
  int mode;   // the mode operand truncated toward zero
  unsigned m; // 0 symmetric (mode 0), 1 reflect
  uint32_t before(unsigned k) const { return k == 0 ? b0 : k == 1 ? h0 : k == 2 ? w0 : d0; }
  uint32_t after(unsigned k) const { return k == 0 ? b1 : k == 1 ? h1 : k == 2 ? w1 : d1; }
};

// Reads the counts and the mode; false when the pads tensor is too small.
bool read_args(ConcreteTensor<Tdefs::Int32> const& pads, Tensor const& mode, Args& a);
// The bound test of one count against its dimension.
inline bool count_ok(uint32_t count, uint32_t dim, unsigned m) {
  if (dim == 0) return count == 0;
  return count <= dim - m;
}
// The bound test of the height and width counts (with all == true, of all
// eight), then the output dims against the input's plus the counts (when
// check_out). Logs why and returns false on a failure.
bool args_ok(Args const& a, Tensor const& in, Tensor const* out, bool all);

// Input coordinate of output coordinate o along a dimension of n input
// cells with p0 cells before.
inline uint32_t mirror_index(uint32_t o, uint32_t p0, uint32_t n, unsigned m) {
  if (o < p0) return p0 - 1 + m - o;
  if (o < p0 + n) return o - p0;
  return 2 * n + p0 - 1 - m - o;
}

// Runs of output positions [o, o + len) that read input positions
// [i, i + len) in order, inside one 8-wide block of each (pads o_pad and
// i_pad before them).
struct Span {
  uint32_t o, i, len;
};
inline std::vector<Span> mirror_spans(uint32_t n_out, uint32_t p0, uint32_t n_in, unsigned m, uint32_t o_pad,
                                      uint32_t i_pad) {
  std::vector<Span> v;
  for (uint32_t x = 0; x < n_out;) {
    const uint32_t i0 = mirror_index(x, p0, n_in, m);
    uint32_t len = 1;
    while (x + len < n_out && mirror_index(x + len, p0, n_in, m) == i0 + len && (x + len + o_pad) % 8 != 0 &&
           (i0 + len + i_pad) % 8 != 0)
      ++len;
    v.push_back({x, i0, len});
    x += len;
  }
  return v;
}

// Block-rounded extents of the strips of input that the mirrored borders
// read (block: 8 rows in height, 512 columns in width); m is 1 for mode 1
// and 0 for every other mode.
int mirror_src_extent_before(int p0, int mode, int block);
int mirror_src_extent_after(int p0, int p1, int mode, int n, int block);

}  // namespace kora::mirror_pad
