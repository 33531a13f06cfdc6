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
// run.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tensor/layout_crouton.h"
#include "tensor/layout_flat.h"

namespace kora::reshape_scatter {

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
