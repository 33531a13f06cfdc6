#pragma once
// Mirror pad of 16-bit crouton tensors in height and width: output element
// (b, h, w, d) is input element (b, r(h), c(w), d), codes copied unchanged;
// when the output width is odd, the column after the last one (the other
// half of its column pair) is written as 0. Batch and depth padding are
// refused (status 7 with a message). Both tensors are addressed through
// their own leading pads and block tables, whatever their alignment.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mirror_pad_args.h"
#include "op/op.h"
#include "pad_block_copy.h"
#include "tensor/layout_crouton.h"
#include "util/logging.h"

namespace kora::mirror_pad {

template <typename T>
GraphStatus mirror_pad_cwu_16b(ConcreteTensor<T>& out, ConcreteTensor<T> const& in,
                               ConcreteTensor<Tdefs::Int32> const& pads, Tensor const& mode) {
  static constexpr char kLogUnit[] = "mirror_pad_16";
  static_assert(sizeof(typename ConcreteTensor<T>::element_type) == 2);
  Args a;
  if (!read_args(pads, mode, a)) return kBadCounts;
  if (a.b0 != 0 || a.b1 != 0 || a.d0 != 0 || a.d1 != 0) {
    NN_LOG("%s:705:ERROR:mirror_pad_cwu_16b batch/depth padding not supported\n");
    return kRefused;
  }
  if (!args_ok(a, in, &out, false)) return kBadCounts;
  Shape<4> const& si = *in.shape();
  Shape<4> const& so = *out.shape();
  const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2];
  const uint32_t H2 = so.dims[1], W2 = so.dims[2], D2 = so.dims[3];
  if (B == 0 || H2 == 0 || H == 0 || W == 0) return 0;
  auto at = [](Tensor const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    const long c[4] = {long(b), long(h), long(w), long(d)};
    return static_cast<uint16_t*>(t.element_addr(4, c));
  };
  const bool zero_partner = so.pad[2] + W2 < so.padded[2] && ((so.pad[2] + W2) % 2) != 0;
  if (!pad_ops::pad_reference_paths()) {
    // Typed block addressing: rows in order inside one block of each
    // tensor go together (256 bytes apart), channels 4 bytes apart.
    using L = typename ConcreteTensor<T>::layout;
    static_assert(L::block_rows == 8 && L::block_cols == 4);
    const std::vector<Span> rows = mirror_spans(H2, a.h0, H, a.m, so.pad[1], si.pad[1]);
    auto addr = [](auto const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
      const long idx[4] = {long(b), long(h), long(w), long(d)};
      return static_cast<uint16_t*>(L::address(t.blocktab_ptr(), *t.shape(), idx));
    };
    for (uint32_t b = 0; b < B; ++b)
      for (Span const& r : rows)
        for (uint32_t w = 0; w <= W2; ++w) {
          if (w == W2 && !zero_partner) break;
          const uint32_t c = w < W2 ? mirror_index(w, a.w0, W, a.m) : 0;
          for (uint32_t k = 0; k < D2; k += 32) {
            const uint32_t nd = std::min<uint32_t>(32, D2 - k);
            uint16_t* o = addr(out, b, r.o, w, k);
            uint16_t const* x = addr(in, b, r.i, c, k);
            for (uint32_t y = 0; y < r.len; ++y)
              for (uint32_t d = 0; d < nd; ++d) o[y * 128 + 2 * d] = w < W2 ? x[y * 128 + 2 * d] : uint16_t{0};
          }
        }
    return 0;
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H2; ++h) {
      const uint32_t r = mirror_index(h, a.h0, H, a.m);
      for (uint32_t w = 0; w < W2; ++w) {
        const uint32_t c = mirror_index(w, a.w0, W, a.m);
        for (uint32_t d = 0; d < D2; ++d) *at(out, b, h, w, d) = *at(in, b, r, c, d);
      }
      if (zero_partner)
        for (uint32_t d = 0; d < D2; ++d) *at(out, b, h, W2, d) = 0;
    }
  return 0;
}

}  // namespace kora::mirror_pad
