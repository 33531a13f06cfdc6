#pragma once
// A blocked rank-4 tensor's elements in its own row-major order (batch,
// height, width, depth; depth fastest), handed out as runs: the channels of
// one pixel that lie in one block at one byte stride, runs that continue one
// another in memory joined into one. Covers the three main crouton layouts
// (leading pads applied, a run ends at each 32-channel group) and the two D32
// layouts of 32-bit floats (the padded form applies its pads, the other
// ignores them).
//
// The block table is walked incrementally: one full block-index computation
// per row of pixels, an entry step per block of columns, one table read per
// run. Also here: the copy of one run (codes copied or requantised) and the
// copy of one pixel's channels between two tensors of such a layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "block_row_copy.h"
#include "reshape_scatter_common.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_flat.h"

namespace kora::reshape_scatter {

// Bytes [0, n) of src to dst: 32-byte moves, then the rest by two moves of
// one size that overlap inside the run (the two sides must not overlap).
inline void copy_run_bytes(uint8_t* dst, uint8_t const* src, uint32_t n) {
  for (; n >= 32; n -= 32, dst += 32, src += 32) std::memcpy(dst, src, 32);
  auto pair = [&](auto chunk) {
    constexpr uint32_t k = sizeof(chunk);
    std::memcpy(&chunk, src, k);
    decltype(chunk) last;
    std::memcpy(&last, src + n - k, k);
    std::memcpy(dst, &chunk, k);
    std::memcpy(dst + n - k, &last, k);
  };
  struct Sixteen {
    uint64_t w[2];
  };
  if (n >= 16) {
    pair(Sixteen{});
  } else if (n >= 8) {
    pair(uint64_t{});
  } else if (n >= 4) {
    pair(uint32_t{});
  } else {
    for (; n != 0; --n) *dst++ = *src++;
  }
}

// m elements of E from src (at SI bytes apart) to dst (at SO bytes apart).
template <typename E, uint32_t SO, uint32_t SI>
void copy_channel_run(uint8_t* dst, uint8_t const* src, uint32_t m, CodeStep<E> const& step) {
  if constexpr (SO == sizeof(E) && SI == sizeof(E)) {
    if (step.raw || !std::is_integral_v<E>) return copy_run_bytes(dst, src, m * uint32_t(sizeof(E)));
  }
  for (uint32_t i = 0; i < m; ++i) step(dst + i * SO, src + i * SI);
}

// The channels of one pixel: the table entry of its first group, the entry
// step between groups and the byte offset of channel 0 in each group's
// block.
template <typename L>
struct PixelChannels {
  uint8_t* const* entry;
  uint32_t group_step, offset;
};

// Where a padded pixel's channels lie: the table entry of its first
// 32-channel group, the entry step from group to group and from one block of
// columns to the next, the byte offset of channel 0 inside the block and the
// byte stride between channels.
template <typename L>
struct ChannelRunGeometry;

template <typename L>
  requires Ldefs::is_main_crouton<L>
struct ChannelRunGeometry<L> {
  static constexpr bool honours_pads = true;
  static constexpr uint32_t block_cols = L::block_cols;
  // 16-bit croutons interleave the channels of a column pair.
  static constexpr uint32_t channel_stride = std::is_same_v<L, Ldefs::Crouton_16> ? 4 : L::elem_bytes;
  static uint32_t entry(Shape<4> const& s, uint32_t pb, uint32_t ph, uint32_t pw) {
    return L::block_index(s, pb, ph, pw, 0);
  }
  static uint32_t group_step(Shape<4> const&) { return 1; }
  static uint32_t column_block_step(Shape<4> const& s) { return s.padded[3] / 32; }
  static uint32_t offset(uint32_t ph, uint32_t pw) { return L::block_offset(ph, pw, 0); }
};

template <typename L>
  requires(std::is_same_v<L, Ldefs::R4Depth32_32> || std::is_same_v<L, Ldefs::R4Depth32_32pad>)
struct ChannelRunGeometry<L> {
  static constexpr bool honours_pads = std::is_same_v<L, Ldefs::R4Depth32_32pad>;
  static constexpr uint32_t block_cols = 4;
  static constexpr uint32_t channel_stride = 4;
  static uint32_t entry(Shape<4> const& s, uint32_t pb, uint32_t ph, uint32_t pw) {
    return ((pb * s.padded[1] + ph) * (s.padded[3] / 32)) * (s.padded[2] / 4) + pw / 4;
  }
  static uint32_t group_step(Shape<4> const& s) { return s.padded[2] / 4; }
  static uint32_t column_block_step(Shape<4> const&) { return 1; }
  static uint32_t offset(uint32_t, uint32_t pw) { return (pw % 4) * 128; }
};

template <typename L>
concept has_channel_runs = requires { ChannelRunGeometry<L>::channel_stride; };

// Pixel (b, h, w) of a tensor, counted from its first element (leading
// pads applied where the layout applies them).
template <typename L>
  requires has_channel_runs<L>
PixelChannels<L> pixel_channels(LayoutTensor<L> const& t, uint32_t b, uint32_t h, uint32_t w) {
  using G = ChannelRunGeometry<L>;
  Shape<4> const& s = *t.shape();
  const uint32_t pb = b + (G::honours_pads ? s.pad[0] : 0), ph = h + (G::honours_pads ? s.pad[1] : 0),
                 pw = w + (G::honours_pads ? s.pad[2] : 0);
  return {reinterpret_cast<uint8_t* const*>(t.blocktab_ptr()) + G::entry(s, pb, ph, pw), G::group_step(s),
          G::offset(ph, pw)};
}

// n channels from padded channel sd of src to padded channel dd of dst, one
// run wherever neither side's group ends; for `cols` pixels side by side in
// one block row on both sides (more than one only where a column's channels
// follow the previous column's), each run for all of them before the next.
template <typename L, typename E>
  requires has_channel_runs<L>
void copy_pixel_channels(PixelChannels<L> const& dst, uint32_t dd, PixelChannels<L> const& src, uint32_t sd,
                         uint32_t n, CodeStep<E> const& step, uint32_t cols = 1) {
  constexpr uint32_t S = ChannelRunGeometry<L>::channel_stride;
  constexpr uint32_t C = 32 * S;  // bytes from one column's channels to the next's
  if (S == sizeof(E) && sd % 32 == 0 && dd % 32 == 0 && dst.group_step == 1 && src.group_step == 1 &&
      (step.raw || !std::is_integral_v<E>)) {
    // Whole groups in consecutive table entries: the columns' part of each
    // block row at once.
    kdu::movement::copy_block_row_parts(reinterpret_cast<void* const*>(dst.entry + dd / 32), dst.offset,
                                        reinterpret_cast<void const* const*>(src.entry + sd / 32), src.offset,
                                        n / 32, cols * C);
    const uint32_t done = n / 32 * 32;
    n -= done, sd += done, dd += done;
  }
  while (n != 0) {
    const uint32_t m = std::min({n, 32 - sd % 32, 32 - dd % 32});
    uint8_t* d = dst.entry[(dd / 32) * dst.group_step] + dst.offset + (dd % 32) * S;
    uint8_t const* s = src.entry[(sd / 32) * src.group_step] + src.offset + (sd % 32) * S;
    if (S == sizeof(E) && m == 32 && (step.raw || !std::is_integral_v<E>)) {
      std::memcpy(d, s, cols * C);  // whole groups of codes: the columns' runs are one
    } else {
      for (uint32_t c = 0; c < cols; ++c, d += C, s += C) copy_channel_run<E, S, S>(d, s, m, step);
    }
    n -= m, sd += m, dd += m;
  }
}

// Columns from padded column pw on that lie in its block row, none past
// `limit` of them (1 where columns do not follow one another).
template <typename L>
  requires has_channel_runs<L>
uint32_t columns_in_block(uint32_t pw, uint32_t limit) {
  using G = ChannelRunGeometry<L>;
  if constexpr (G::channel_stride != L::elem_bytes) return 1;
  return std::min(G::block_cols - pw % G::block_cols, limit);
}

// Padded column of column w of a tensor.
template <typename L>
  requires has_channel_runs<L>
uint32_t padded_column(LayoutTensor<L> const& t, uint32_t w) {
  return w + (ChannelRunGeometry<L>::honours_pads ? t.shape()->pad[2] : 0);
}

template <typename L>
  requires has_channel_runs<L>
class ChannelRuns {
  using G = ChannelRunGeometry<L>;

 public:
  static constexpr uint32_t stride = G::channel_stride;
  static constexpr bool contiguous = stride == L::elem_bytes;
  // Columns whose groups share one stretch of bytes: one, or a 16-bit pair.
  static constexpr uint32_t unit_columns = contiguous ? 1 : 2;

  // The tensor must have storage and at least one element.
  explicit ChannelRuns(LayoutTensor<L> const& t)
      : s_(*t.shape()),
        table_(reinterpret_cast<uint8_t* const*>(t.blocktab_ptr())),
        pixels_left_(uint64_t(s_.dims[0]) * s_.dims[1] * s_.dims[2]),
        pad_d_(G::honours_pads ? s_.pad[3] : 0),
        group_step_(G::group_step(s_)),
        column_block_step_(G::column_block_step(s_)) {
    start_row();
    take_next();
    fetch();
  }

  // The current run: `left` elements from `p` at `stride` bytes.
  uint8_t* p = nullptr;
  uint32_t left = 0;

  // Moves `m` elements (at most `left`) along; a finished run gives way to
  // the next, when there is one.
  void consume(uint32_t m) {
    left -= m;
    p += m * stride;
    if (left == 0 && has_next_) fetch();
  }

  // Whole 32-channel groups of the current pixel from the current run on,
  // when the current run is one whole group by itself (0 otherwise).
  uint32_t whole_groups() const {
    if (left != 32 || (run_d_ + pad_d_) % 32 != 0) return 0;
    return (s_.dims[3] - run_d_) / 32;
  }
  // Group j of those, counted from the current run.
  uint8_t* group(uint32_t j) const { return table_[run_entry_ + j * group_step_] + run_offset_; }
  uint32_t group_step() const { return group_step_; }
  uint8_t* const* group_entry() const { return table_ + run_entry_; }
  uint32_t group_offset() const { return run_offset_; }
  // Moves on by k of those groups (k from 2 to whole_groups()).
  void skip_groups(uint32_t k) {
    d_ = run_d_ + 32 * k;
    resume();
  }

  // With whole_groups() of at least 2, from the pixel's channel 0 and
  // covering all its channels: the pixels from this one on that share its
  // blocks (the rest of the block's columns in the row), 1 otherwise.
  uint32_t pixels_in_step() const {
    if (run_d_ != 0 || s_.dims[3] % 32 != 0) return 1;
    return std::min(G::block_cols - pw_ % G::block_cols, s_.dims[2] - w_);
  }
  // The pixel's column within its unit of columns.
  uint32_t column_phase() const { return pw_ % unit_columns; }
  // Moves on by m such pixels (m from 1 to pixels_in_step()).
  void skip_pixels(uint32_t m) {
    for (; m > 1; --m) next_pixel();
    d_ = s_.dims[3];
    resume();
  }

 private:
  uint32_t pad(unsigned i) const { return G::honours_pads ? s_.pad[i] : 0; }

  void start_row() {
    pw_ = w_ + pad(2);
    ph_ = h_ + pad(1);
    entry0_ = G::entry(s_, b_ + pad(0), ph_, pw_);
    offset0_ = G::offset(ph_, pw_);
  }

  void next_pixel() {
    d_ = 0;
    --pixels_left_;
    if (++w_ < s_.dims[2]) {
      if (++pw_ % G::block_cols == 0) entry0_ += column_block_step_;
      offset0_ = G::offset(ph_, pw_);
      return;
    }
    w_ = 0;
    if (++h_ == s_.dims[1]) {
      h_ = 0;
      ++b_;
    }
    start_row();
  }

  // The run at the walk's position into the waiting run, the walk moved past
  // it.
  void take_next() {
    if (d_ == s_.dims[3]) next_pixel();
    const uint32_t pd = d_ + pad_d_;
    next_d_ = d_;
    next_offset_ = offset0_;
    next_entry_ = entry0_ + (pd / 32) * group_step_;
    next_len_ = std::min<uint32_t>(32 - pd % 32, s_.dims[3] - d_);
    next_p_ = table_[next_entry_] + offset0_ + (pd % 32) * stride;
    d_ += next_len_;
  }

  // From the walk's position on.
  void resume() {
    if (d_ == s_.dims[3] && pixels_left_ == 1) {
      left = 0;
      has_next_ = false;
      return;
    }
    take_next();
    fetch();
  }

  bool more() const { return pixels_left_ > 1 || d_ < s_.dims[3]; }

  // The waiting run becomes the current one, joined with those that follow
  // it in memory.
  void fetch() {
    p = next_p_;
    left = next_len_;
    run_d_ = next_d_;
    run_entry_ = next_entry_;
    run_offset_ = next_offset_;
    has_next_ = more();
    while (has_next_) {
      take_next();
      if (!contiguous || next_p_ != p + left * stride || left > (1u << 30)) return;
      left += next_len_;
      has_next_ = more();
    }
  }

  Shape<4> const& s_;
  uint8_t* const* table_;
  uint64_t pixels_left_;  // pixels from the walk's own on
  const uint32_t pad_d_, group_step_, column_block_step_;
  uint32_t b_ = 0, h_ = 0, w_ = 0, d_ = 0;  // the walk's position
  uint32_t ph_ = 0, pw_ = 0, entry0_ = 0, offset0_ = 0;
  uint32_t run_d_ = 0, run_entry_ = 0, run_offset_ = 0;  // the current run's first channel, entry, pixel offset
  uint8_t* next_p_ = nullptr;
  uint32_t next_d_ = 0, next_entry_ = 0, next_offset_ = 0, next_len_ = 0;
  bool has_next_ = false;
};

}  // namespace kora::reshape_scatter
