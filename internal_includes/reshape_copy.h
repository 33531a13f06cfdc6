#pragma once
// The element copy of the copying reshapes: the input's elements in its
// row-major order written to the output in the output's row-major order
// (element k to element k). Codes of one encoding, and every float, float16
// and int32 element, are copied as they are; quantised codes of differing
// encodings are requantised.
//
// Five forms, all with the same result:
//   by rows     croutons of one encoding whose block grids agree on depth and
//               columns (equal depth, a multiple of 32; both widths whole
//               blocks of columns; pads on block boundaries): a block row
//               holds whole pixels in the same arrangement on both sides, so
//               each is copied as 256 bytes, block to block;
//   in step     other croutons of one encoding and one depth, a multiple of
//               32 with group-aligned depth pads (16-bit: even widths and
//               width pads): the element walk below, whole pixels in step;
//   by groups   8-bit and 32-bit croutons of one encoding whose depths
//               differ, both multiples of 32 with group-aligned depth pads:
//               each output group is one whole input group, moved block to
//               block without a buffer;
//   by blocks   other 8-bit and 16-bit croutons whose pads lie on block
//               boundaries: through a dense row-major buffer with the crouton
//               kernels (two whole-batch conversions);
//   elements    everything else: runs of channels (one pixel's channels in
//               one block) copied run by run, both walks advanced together.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "block_row_copy.h"
#include "channel_runs.h"
#include "crouton_flat_copy.h"
#include "reshape_scatter_common.h"

namespace kora::reshape_scatter {

// k groups of m runs of B bytes, one after another: group j from
// src_tab[j * src_step] + src_off to dst_tab[j * dst_step] + dst_off.
template <uint32_t B>
void copy_channel_groups(uint8_t* const* dst_tab, uint32_t dst_step, uint32_t dst_off, uint8_t* const* src_tab,
                         uint32_t src_step, uint32_t src_off, uint32_t k, uint32_t m) {
  if (dst_step == 1 && src_step == 1) {
    // Consecutive table entries: the columns' part of each block row at once.
    kdu::movement::copy_block_row_parts(reinterpret_cast<void* const*>(dst_tab), dst_off,
                                        reinterpret_cast<void const* const*>(src_tab), src_off, k, m * B);
    return;
  }
  for (uint32_t j = 0; j < k; ++j, dst_tab += dst_step, src_tab += src_step) {
    uint8_t* d = *dst_tab + dst_off;
    uint8_t const* s = *src_tab + src_off;
    for (uint32_t c = 0; c < m; ++c, d += B, s += B) std::memcpy(d, s, B);
  }
}

// The element copy. Blocked layouts walk both tensors by runs of channels;
// any other layout goes element by element through the tensors' addressing.
template <typename T>
void reshape_copy_elements(CT<T>& out, CT<T> const& in) {
  using L = typename T::layout;
  using E = typename CT<T>::element_type;
  const CodeStep<E> step(out, in, is_quantised<T>);
  const uint64_t n = elems(in);
  if constexpr (has_channel_runs<L>) {
    if (n == 0 || in.layout_base().data_ptr() == nullptr || out.layout_base().data_ptr() == nullptr) return;
    using Runs = ChannelRuns<L>;
    Runs ri(in), ro(out);
    for (uint64_t left = n;;) {
      // Whole groups of channels in step on both sides: one group at a time
      // by the two block tables. Whole pixels of one depth: as many columns
      // of a block row at once as both sides hold in step (16-bit: whole
      // column pairs, both sides starting at a pair's first column).
      if (step.raw || !std::is_integral_v<E>) {
        constexpr uint32_t U = Runs::unit_columns;
        const uint32_t k = std::min(ri.whole_groups(), ro.whole_groups());
        if (k >= 2) {
          const bool whole = k == ri.whole_groups() && k == ro.whole_groups() && k * 32 == in.dim(3);
          uint32_t m = whole ? std::min(ri.pixels_in_step(), ro.pixels_in_step()) : 1;
          if constexpr (U > 1) m = !whole || ri.column_phase() || ro.column_phase() ? 0 : m - m % U;
          if (m != 0) {
            copy_channel_groups<32 * sizeof(E) * U>(ro.group_entry(), ro.group_step(), ro.group_offset(),
                                                    ri.group_entry(), ri.group_step(), ri.group_offset(), k, m / U);
            if ((left -= uint64_t{32} * k * m) == 0) return;
            if (whole) {
              ri.skip_pixels(m);
              ro.skip_pixels(m);
            } else {
              ri.skip_groups(k);
              ro.skip_groups(k);
            }
            continue;
          }
        }
      }
      const uint32_t m = std::min(ri.left, ro.left);
      if (m == 0) return;  // an output of fewer elements than the input
      copy_channel_run<E, ChannelRuns<L>::stride, ChannelRuns<L>::stride>(ro.p, ri.p, m, step);
      if ((left -= m) == 0) return;
      ri.consume(m);
      ro.consume(m);
    }
  } else {
    long ii[4] = {0, 0, 0, 0}, oi[4] = {0, 0, 0, 0};
    for (uint64_t k = 0; k < n; ++k) {
      step(out.element_addr(4, oi), in.element_addr(4, ii));
      for (int i = 3; i >= 0 && ++ii[i] == long(in.dim(unsigned(i))); --i) ii[i] = 0;
      for (int i = 3; i >= 0 && ++oi[i] == long(out.dim(unsigned(i))); --i) oi[i] = 0;
    }
  }
}

// Layouts whose block rows (one per padded row of the block) are 256 bytes
// each, holding the block's columns and 32 channels.
template <typename L>
constexpr bool whole_block_rows = std::is_same_v<L, Ldefs::Crouton_8> || std::is_same_v<L, Ldefs::Crouton_16> ||
                                  std::is_same_v<L, Ldefs::Crouton_32> || std::is_same_v<L, Ldefs::Crouton4x1_8>;

// Whether the block-row form applies to the pair.
template <typename T>
bool reshape_copy_by_rows_applies(CT<T> const& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (whole_block_rows<L>) {
    Shape<4> const& so = *out.shape();
    Shape<4> const& si = *in.shape();
    constexpr uint32_t bw = L::block_cols;
    if (elems(out) != elems(in) || so.dims[3] != si.dims[3] || si.dims[3] % 32 != 0) return false;
    if (si.dims[2] % bw != 0 || so.dims[2] % bw != 0) return false;
    if (!block_aligned<L>(so) || !block_aligned<L>(si)) return false;
    if constexpr (is_quantised<T>) return same_encoding(out, in);
    return true;
  } else {
    return false;
  }
}

// The block-row form: the pixels walked in row-major order on both sides,
// one block's columns at a time, every depth block of those columns copied
// row to row.
template <typename T>
void reshape_copy_by_rows(CT<T>& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (whole_block_rows<L>) {
    constexpr uint32_t bw = L::block_cols;
    struct Walk {
      Shape<4> const& s;
      uint32_t b = 0, h = 0, w = 0;
      uint32_t entry() const { return L::block_index(s, b + s.pad[0], h + s.pad[1], w + s.pad[2], s.pad[3]); }
      uint32_t row_offset() const { return kdu::movement::kBlockRowBytes * ((h + s.pad[1]) % L::block_rows); }
      void next() {
        if ((w += bw) < s.dims[2]) return;
        w = 0;
        if (++h < s.dims[1]) return;
        h = 0;
        ++b;
      }
    };
    Walk wi{*in.shape()}, wo{*out.shape()};
    const uint32_t depth_blocks = in.shape()->dims[3] / 32;
    if (depth_blocks == 0) return;  // no depth: no elements to copy
    const uint64_t groups = elems(in) / (uint64_t{bw} * 32 * depth_blocks);
    void* const* it = in.blocktab_ptr();
    void* const* ot = out.blocktab_ptr();
    for (uint64_t g = 0; g < groups; ++g, wi.next(), wo.next()) {
      kdu::movement::copy_block_rows(ot + wo.entry(), wo.row_offset(), it + wi.entry(), wi.row_offset(),
                                     depth_blocks);
    }
  }
}

// Whether the element walk keeps whole pixels in step on both sides (one
// depth, a multiple of 32, group-aligned depth pads, codes copied; 16-bit:
// widths and width pads even, so that column pairs stay in step), where it
// beats the dense-buffer form.
template <typename T>
bool reshape_walk_in_step(CT<T> const& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (Ldefs::is_main_crouton<L>) {
    Shape<4> const& so = *out.shape();
    Shape<4> const& si = *in.shape();
    if (so.dims[3] != si.dims[3] || si.dims[3] % 32 != 0 || so.pad[3] % 32 != 0 || si.pad[3] % 32 != 0) return false;
    if constexpr (ChannelRuns<L>::unit_columns > 1) {
      if ((so.dims[2] | si.dims[2] | so.pad[2] | si.pad[2]) % 2 != 0) return false;
    }
    if constexpr (is_quantised<T>) return same_encoding(out, in);
    return true;
  } else {
    return false;
  }
}

// Input pixels one output pixel of the group form takes its groups from.
inline constexpr uint32_t kMaxGroupSources = 4;

// Whether the group form applies: croutons whose 32-channel groups are one
// stretch of bytes each (8-bit and 32-bit), of one encoding, depths that
// are multiples of 32 with group-aligned depth pads, the input's a whole
// multiple of the output's or the output's one of up to `kMaxGroupSources`
// times the input's. Each output pixel then takes whole runs of groups from
// one input pixel each.
template <typename T>
bool reshape_copy_by_groups_applies(CT<T> const& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (Ldefs::is_main_crouton<L> && ChannelRuns<L>::contiguous) {
    Shape<4> const& so = *out.shape();
    Shape<4> const& si = *in.shape();
    if (elems(out) != elems(in) || so.dims[3] % 32 != 0 || si.dims[3] % 32 != 0) return false;
    if (so.pad[3] % 32 != 0 || si.pad[3] % 32 != 0) return false;
    if (so.dims[3] == 0 || si.dims[3] == 0) return false;
    if (si.dims[3] % so.dims[3] != 0 &&
        (so.dims[3] % si.dims[3] != 0 || so.dims[3] / si.dims[3] > kMaxGroupSources))
      return false;
    if constexpr (is_quantised<T>) return same_encoding(out, in);
    return true;
  } else {
    return false;
  }
}

// One side of the group form: the pixels in row-major order, each as the
// table entry of its first group (the rest follow it in the table) and the
// byte offset of its channels inside their blocks.
template <typename L>
class PixelGroupWalk {
 public:
  // From pixel `first` (counted in row-major order) on.
  explicit PixelGroupWalk(LayoutTensor<L> const& t, uint64_t first = 0)
      : s_(*t.shape()), table_(t.blocktab_ptr()), column_block_step_(s_.padded[3] / 32) {
    const uint64_t row = first / s_.dims[2];
    w_ = uint32_t(first % s_.dims[2]);
    h_ = uint32_t(row % s_.dims[1]);
    b_ = uint32_t(row / s_.dims[1]);
    start_row();
  }
  void* const* entry() const { return table_ + entry_; }
  uint32_t offset() const { return offset_; }
  void next() {
    if (++w_ < s_.dims[2]) {
      if (++pw_ % L::block_cols == 0) entry_ += column_block_step_;
      offset_ = L::block_offset(ph_, pw_, 0);
      return;
    }
    w_ = 0;
    if (++h_ == s_.dims[1]) {
      h_ = 0;
      ++b_;
    }
    if (b_ < s_.dims[0]) start_row();
  }

 private:
  void start_row() {
    ph_ = h_ + s_.pad[1];
    pw_ = w_ + s_.pad[2];
    entry_ = L::block_index(s_, b_ + s_.pad[0], ph_, pw_, s_.pad[3]);
    offset_ = L::block_offset(ph_, pw_, 0);
  }

  Shape<4> const& s_;
  void* const* table_;
  const uint32_t column_block_step_;
  uint32_t b_ = 0, h_ = 0, w_ = 0, ph_ = 0, pw_ = 0, entry_ = 0, offset_ = 0;
};

// The group form: the output goes by block rows of two blocks of columns,
// group by group, each block's pixels in memory order (whole cache lines
// written one after another), each pixel's groups read through its sources
// in the input (table entry and offset, found once per block row by a walk):
// one source where the input is the deeper, one per input pixel it takes
// where the output is. Blocks at 2048-byte steps
// share few cache sets: taking two blocks of columns together reads the
// input's lines whole while they are still cached.
template <typename T>
void reshape_copy_by_groups(CT<T>& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (Ldefs::is_main_crouton<L> && ChannelRuns<L>::contiguous) {
    constexpr uint32_t group_bytes = 32 * L::elem_bytes;
    constexpr uint32_t bh = L::block_rows, bw = L::block_cols;
    constexpr uint32_t span_blocks = 2;  // blocks of columns taken together
    const uint32_t gi = in.shape()->dims[3] / 32, go = out.shape()->dims[3] / 32;
    if (gi == 0 || go == 0 || in.layout_base().data_ptr() == nullptr || out.layout_base().data_ptr() == nullptr)
      return;
    // An output pixel's groups: `sources` runs of `run` groups, each from
    // one input pixel.
    const uint32_t sources = go > gi ? go / gi : 1, run = go / sources;
    Shape<4> const& so = *out.shape();
    void* const* ot = out.blocktab_ptr();
    struct Source {
      void* const* entry;  // the table entry of the run's first group
      uint32_t offset;
    } src[bh][span_blocks * bw][kMaxGroupSources];
    const uint32_t column_block_step = so.padded[3] / 32;
    for (uint32_t b = 0; b < so.dims[0]; ++b)
      for (uint32_t h0 = 0; h0 < so.dims[1];) {
        const uint32_t ph0 = h0 + so.pad[1], rows = std::min(bh - ph0 % bh, so.dims[1] - h0);
        for (uint32_t w0 = 0; w0 < so.dims[2];) {
          const uint32_t pw0 = w0 + so.pad[2];
          const uint32_t cols = std::min(span_blocks * bw - pw0 % bw, so.dims[2] - w0);
          for (uint32_t i = 0; i < rows; ++i) {
            const uint64_t first = ((uint64_t{b} * so.dims[1] + h0 + i) * so.dims[2] + w0) * go;
            PixelGroupWalk<L> walk(in.layout_base(), first / gi);
            uint32_t d = uint32_t(first % gi);
            for (uint32_t c = 0; c < cols; ++c)
              for (uint32_t k = 0; k < sources; ++k) {
                src[i][c][k] = {walk.entry() + d, walk.offset()};
                if ((d += run) == gi) d = 0, walk.next();
              }
          }
          void* const* blocks = ot + L::block_index(so, b + so.pad[0], ph0, pw0, so.pad[3]);
          for (uint32_t k = 0; k < sources; ++k)
            for (uint32_t g = 0; g < run; ++g)
              for (uint32_t c0 = 0, n = 0; c0 < cols; ++n) {
                const uint32_t c1 = std::min(cols, (n + 1) * bw - pw0 % bw);
                uint8_t* block = static_cast<uint8_t*>(blocks[n * column_block_step + k * run + g]);
                for (uint32_t i = 0; i < rows; ++i)
                  for (uint32_t c = c0; c < c1; ++c) {
                    Source const& from = src[i][c][k];
                    std::memcpy(block + L::block_offset(ph0 + i, pw0 + c, 0),
                                static_cast<uint8_t const*>(from.entry[g]) + from.offset, group_bytes);
                  }
                c0 = c1;
              }
          w0 += cols;
        }
        h0 += rows;
      }
  }
}

// Whether the dense-buffer form applies to the pair.
template <typename T>
bool reshape_copy_by_blocks_applies(CT<T> const& out, CT<T> const& in) {
  using L = typename T::layout;
  if constexpr (L::chunked && (L::elem_bytes == 1 || L::elem_bytes == 2)) {
    return elems(out) == elems(in) && block_aligned<L>(*out.shape()) && block_aligned<L>(*in.shape());
  } else {
    return false;
  }
}

// The dense-buffer form; `scratch` holds the row-major elements.
template <typename T>
void reshape_copy_by_blocks(CT<T>& out, CT<T> const& in, std::vector<uint8_t>& scratch) {
  using L = typename T::layout;
  using E = typename CT<T>::element_type;
  if constexpr (L::chunked && (L::elem_bytes == 1 || L::elem_bytes == 2)) {
    const uint64_t n = elems(in);
    scratch.resize(size_t(n * sizeof(E)));
    crouton_to_dense(scratch.data(), in.layout_base());
    if constexpr (is_quantised<T>) {
      if (!same_encoding(out, in)) {
        const int32_t zi = in.interface()->get_offset(), zo = out.interface()->get_offset();
        const float si = in.interface()->get_scale(), ro = out.interface()->get_scale_recip();
        E* p = reinterpret_cast<E*>(scratch.data());
        for (uint64_t i = 0; i < n; ++i) p[i] = requantize_code<E>(int32_t(p[i]), zi, si, zo, ro);
      }
    }
    Shape<4> const& s = *out.shape();
    dense_to_crouton(out.layout_base(), scratch.data(), s.dims[0], s.dims[1], s.dims[2], s.dims[3],
                     uint64_t(s.dims[1]) * s.dims[2] * s.dims[3]);
  }
}

}  // namespace kora::reshape_scatter
