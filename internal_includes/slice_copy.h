#pragma once
// The element copies of z::Slice_shape and z::Slice_reduce_batch: a box cut
// out of a tensor, its start corner and extent given as shape tensors, output
// element (b, h, w, d) the input element at the box's corner plus (b, h, w,
// d). The generic instance requantises through the interfaces; the typed ones
// copy codes (requantised when the encodings differ) by runs: a crouton
// pixel's channels split where either side's 32-channel group ends, flat
// rows whole or pixel by pixel. 8-bit crouton codes copied as they stand go
// output block by output block: the rows of one block row together, each
// output block row from the one or two input blocks that hold its columns,
// whole groups at once (each from two input groups where the groups of the
// two sides are out of step).
#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "channel_runs.h"
#include "reshape_scatter_common.h"
#include "block_row_copy.h"
#include "shifted_group_copy.h"
#include "tensor/tensor_shape.h"

namespace kora::reshape_scatter {

using S4 = TensorShape<4>;
using S5 = TensorShape<5>;

// Start and extent of a rank-4 box, sizes of 0 resolved to the input's end
// (a start beyond the end leaves 0).
struct Box4 {
  std::array<uint64_t, 4> s{}, n{};
};
inline Box4 box_of(Tensor const& in, Tensor const& start, Tensor const& size) {
  Box4 b;
  for (unsigned i = 0; i < 4; ++i) {
    b.s[i] = start.dim(i);
    b.n[i] = size.dim(i);
    if (b.n[i] == 0) b.n[i] = in.dim(i) > b.s[i] ? in.dim(i) - b.s[i] : 0;
  }
  return b;
}

// 8-bit codes copied as they stand, for `rows` rows that follow one another
// in one block row on both sides: n channels from padded channel sd of the
// input to padded channel dd of the output, for an output run of columns in
// one block row that two input runs hold (a_cols columns from a, the next
// b_cols, 0 allowed, from b). The output's channels up to its first whole
// group and after its last one run by run, the rest each output group's rows
// whole, from one or (out of step) two input groups.
template <typename L>
void copy_block_row_channels(PixelChannels<L> const& dst, uint32_t dd, PixelChannels<L> const& a, uint32_t a_cols,
                             PixelChannels<L> const& b, uint32_t b_cols, uint32_t sd, uint32_t n,
                             CodeStep<uint8_t> const& step, uint32_t rows) {
  constexpr uint32_t kRow = kdu::movement::kBlockRowBytes;
  auto run_by_run = [&](uint32_t to, uint32_t from, uint32_t m) {
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t row = r * kRow;
      copy_pixel_channels(PixelChannels<L>{dst.entry, 1, dst.offset + row}, to,
                          PixelChannels<L>{a.entry, 1, a.offset + row}, from, m, step, a_cols);
      if (b_cols != 0)
        copy_pixel_channels(PixelChannels<L>{dst.entry, 1, dst.offset + row + 32 * a_cols}, to,
                            PixelChannels<L>{b.entry, 1, b.offset + row}, from, m, step, b_cols);
    }
  };
  const uint32_t head = std::min((32 - dd % 32) % 32, n);
  if (head != 0) run_by_run(dd, sd, head);
  n -= head, sd += head, dd += head;
  if (n == 0) return;
  if (sd % 32 != 0)
    return kdu::movement::copy_shifted_groups_joined(dst.entry + dd / 32, dst.offset, a.entry + sd / 32, a.offset,
                                                     a_cols, b.entry + sd / 32, b.offset, b_cols, sd % 32, n, rows);
  const uint32_t whole = n / 32;
  if (whole != 0) {
    using Tab = void const* const*;
    kdu::movement::copy_block_row_parts_joined(reinterpret_cast<void* const*>(dst.entry + dd / 32), dst.offset,
                                               reinterpret_cast<Tab>(a.entry + sd / 32), a.offset, a_cols,
                                               reinterpret_cast<Tab>(b.entry + sd / 32), b.offset, b_cols,
                                               whole, rows);
  }
  if (n % 32 != 0) run_by_run(dd + 32 * whole, sd + 32 * whole, n % 32);
}

// Rows from padded row ph on that lie in its block row, none past `limit`.
template <typename L>
uint32_t rows_in_block(uint32_t ph, uint32_t limit) {
  return std::min(L::block_rows - ph % L::block_rows, limit);
}

template <typename T>
int slice_shape_impl(T& out, T const& in, S4 const& start, S4 const& size) {
  const Box4 x = box_of(in, start, size);
  if constexpr (std::is_same_v<T, Tensor>) {
    const unsigned d[4] = {unsigned(x.n[0]), unsigned(x.n[1]), unsigned(x.n[2]), unsigned(x.n[3])};
    out.set_dims(d);
  }
  if (x.n[0] == 0) return 0;
  if constexpr (std::is_same_v<T, Tensor>) {
    for (uint64_t b = 0; b < x.n[0]; ++b)
      for (uint64_t h = 0; h < x.n[1]; ++h)
        for (uint64_t w = 0; w < x.n[2]; ++w)
          for (uint64_t d = 0; d < x.n[3]; ++d) {
            void const* src = at4(in, x.s[0] + b, x.s[1] + h, x.s[2] + w, x.s[3] + d);
            out.interface()->write_float(at4(out, b, h, w, d), in.interface()->read_float(src));
          }
  } else {
    using Ty = typename T::tdef;
    using L = typename Ty::layout;
    using E = typename T::element_type;
    const CodeStep<E> step(out, in, is_quantised<Ty>);
    if (x.n[1] == 0 || x.n[2] == 0 || x.n[3] == 0) return 0;
    const uint32_t nd = uint32_t(x.n[3]);
    if constexpr (L::chunked) {
      if (in.layout_base().data_ptr() == nullptr || out.layout_base().data_ptr() == nullptr) return 0;
      const uint32_t sd = uint32_t(x.s[3]) + in.shape()->pad[3], dd = out.shape()->pad[3];
      auto const &lo = out.layout_base(), &li = in.layout_base();
      const uint32_t nw = uint32_t(x.n[2]), w0 = uint32_t(x.s[2]), nh = uint32_t(x.n[1]), h0 = uint32_t(x.s[1]);
      if constexpr (ChannelRunGeometry<L>::channel_stride == 1 && sizeof(E) == 1) {
        if (step.raw) {
          // 8-bit codes as they stand: block by block on the output side,
          // the rows and columns each output block row takes from the
          // input's blocks at once.
          for (uint32_t b = 0; b < x.n[0]; ++b)
            for (uint32_t h = 0, rows = 1; h < nh; h += rows) {
              rows = rows_in_block<L>(lo.shape()->pad[1] + h, rows_in_block<L>(li.shape()->pad[1] + h0 + h, nh - h));
              for (uint32_t w = 0, cols = 1; w < nw; w += cols) {
                const uint32_t out_cols = columns_in_block<L>(padded_column(lo, w), nw - w);
                cols = std::min(out_cols, columns_in_block<L>(padded_column(li, w0 + w), nw - w));
                const uint32_t more =
                    cols == out_cols ? 0 : columns_in_block<L>(padded_column(li, w0 + w + cols), out_cols - cols);
                const uint32_t bi = uint32_t(x.s[0]) + b;
                auto const a = pixel_channels(li, bi, h0 + h, w0 + w);
                copy_block_row_channels(pixel_channels(lo, b, h, w), dd, a, cols,
                                        more == 0 ? a : pixel_channels(li, bi, h0 + h, w0 + w + cols), more, sd, nd,
                                        step, rows);
                cols += more;
              }
            }
          return 0;
        }
      }
      // Pixel by pixel, the channels in runs inside both sides' groups.
      for (uint32_t b = 0; b < x.n[0]; ++b)
        for (uint32_t h = 0; h < nh; ++h)
          for (uint32_t w = 0, cols = 1; w < nw; w += cols) {
            // The columns that stay in one block row on both sides together.
            cols = columns_in_block<L>(padded_column(lo, w),
                                       columns_in_block<L>(padded_column(li, w0 + w), nw - w));
            copy_pixel_channels(pixel_channels(lo, b, h, w), dd, pixel_channels(li, uint32_t(x.s[0]) + b, h0 + h, w0 + w),
                                sd, nd, step, cols);
          }
    } else {
      // Row by row (whole rows of pixels at once when both depths are the
      // box's).
      const bool whole = in.dim(3) == nd && out.dim(3) == nd;
      for (uint32_t b = 0; b < x.n[0]; ++b)
        for (uint32_t h = 0; h < x.n[1]; ++h)
          for (uint32_t w = 0; w < x.n[2]; w += whole ? uint32_t(x.n[2]) : 1) {
            const long si[4] = {long(x.s[0] + b), long(x.s[1] + h), long(x.s[2] + w), long(x.s[3])};
            const long di[4] = {long(b), long(h), long(w), 0};
            copy_channel_run<E, sizeof(E), sizeof(E)>(
                static_cast<uint8_t*>(L::address(out.layout_base().data_ptr(), *out.shape(), di)),
                static_cast<uint8_t const*>(L::address(in.layout_base().data_ptr(), *in.shape(), si)),
                whole ? uint32_t(x.n[2]) * nd : nd, step);
          }
    }
  }
  return 0;
}

template <typename In, typename Out>
int slice_shape_reduce_batch_impl(CT<Out>& out, CT<In> const& in, S5 const& start, S4 const& size) {
  using E = typename CT<Out>::element_type;
  const CodeStep<E> step(out, in, is_quantised<Out>);
  const uint64_t a0 = start.dim(0), a1 = start.dim(1), a2 = start.dim(2), a3 = start.dim(3), a4 = start.dim(4);
  const uint64_t nb = size.dim(0), nh = size.dim(1), nw = size.dim(2), nd = size.dim(3);
  if (nb == 0 || nh == 0 || nw == 0 || nd == 0) return 0;
  // Row by row of nd elements through the two flat layouts' addressing.
  using LI = typename In::layout;
  using LO = typename Out::layout;
  for (uint64_t b = 0; b < nb; ++b)
    for (uint64_t h = 0; h < nh; ++h)
      for (uint64_t w = 0; w < nw; ++w) {
        const long ii[5] = {long(a0), long(a1 + b), long(a2 + h), long(a3 + w), long(a4)};
        const long oi[4] = {long(b), long(h), long(w), 0};
        copy_channel_run<E, sizeof(E), sizeof(E)>(
            static_cast<uint8_t*>(LO::address(out.layout_base().data_ptr(), *out.shape(), oi)),
            static_cast<uint8_t const*>(LI::address(in.layout_base().data_ptr(), *in.shape(), ii)), uint32_t(nd),
            step);
      }
  return 0;
}

}  // namespace kora::reshape_scatter
