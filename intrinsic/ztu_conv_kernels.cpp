// The matrix-unit convolution kernels: every family reads its geometry back
// from the operand block, forms the exact accumulators from the views and the
// prepared weights, and converts them through the output stage of the
// matrix-unit contract.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "ztu_conv_engine.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_lanes_u8.h"
#include "ztu_conv_words_u16.h"
#include "ztu_conv_winograd_u8.h"
#include "ztu_conv_words_u8.h"
#include "ztu_conv_fast_u16.h"

using namespace kdu_mu;
using kdu::kernels::crouton_element_b;
using kdu::kernels::crouton_element_h;
using kdu::kernels::start_code_b;
using kdu::kernels::start_code_h;
using kdu::kernels::start_col_h;

namespace kdu_mu {

namespace {
// An operand word in plain order holds the row in bits 8 to 10, the column in bits 5 to 7 and the
// channel in bits 0 to 4. The 16-bit kernels must undo the reordering before using these readers.
inline uint32_t rowf(uint32_t x) { return (x >> 8) & 7u; }
inline uint32_t colf(uint32_t x) { return (x >> 5) & 7u; }
inline uint32_t chf(uint32_t x) { return x & 31u; }
// A zero divisor comes from operand words that describe no filter. The zero result carries through
// to the final check of decode_geometry, which refuses the block.
inline uint32_t div_or0(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }
}  // namespace

namespace {
// An 8-bit stride-1 filter whose rows all lie in the current block row: the
// operand words give the taps fh * fw and both sizes modulo 8. A width of 8
// or less is the only choice; a wider filter may have companions of the same
// tap count (9 x 1 and 1 x 9), and the one whose window lies inside the input
// view for the output view is taken (the first such, else the narrowest;
// with views, none wider than the input view).
void aligned_filter_u8(uint32_t taps, uint32_t row_field, uint32_t col_field, CroutonView const* in,
                       CroutonView const* out, uint32_t& fh, uint32_t& fw) {
  fh = fw = 0;
  const uint32_t widest = in != nullptr ? std::max(in->width, col_field + 1) : taps;
  // The column field fixes the width modulo 8, so candidates go up in steps of 8. For 9 taps with
  // both fields 0, w = 1 gives 9 x 1 and w = 9 gives 1 x 9, and both pass the test on the row
  // field.
  for (uint32_t w = col_field + 1; w <= taps && w <= widest; w += 8) {
    if (taps % w != 0 || (taps / w - 1) % 8 != row_field) continue;
    const uint32_t h = taps / w;
    // The sizes are widened to 64 bits so that a large view cannot wrap, and the checks for a
    // nonzero output keep the minus one from wrapping.
    const bool inside = in != nullptr && out != nullptr && out->height > 0 && out->width > 0 &&
                        uint64_t(out->height) - 1 + h <= in->height && uint64_t(out->width) - 1 + w <= in->width;
    // The first candidate is kept as a fallback, and a later one replaces it only when its window
    // fits the input.
    if (fw == 0 || inside) fh = h, fw = w;
    if (inside) return;
  }
}
}  // namespace

// Inverts the operand block builders: filter size, start position and tap bytes all come back from
// the words. It returns false when the words give an empty filter or a tap longer than 1024 bytes,
// and g is then only partly filled. The views matter just for the 8-bit stride-1 filter whose rows
// all lie in one block row; they may be null.
bool decode_geometry(KernelKind const& k, ztu_conv_ctl const& ctl, uint32_t in_depth, uint32_t out_depth, Geometry& g,
                     CroutonView const* in, CroutonView const* out) {
  auto const& w = ctl.w;
  const bool h16 = k.act16;
  // Undoes the 16-bit word order for offsets and limits. The length words 6 to 9 were never
  // reordered and are read directly.
  auto u = [&](unsigned i) { return h16 ? unorder16(w[i]) : w[i]; };
  g = Geometry{};
  g.flags = w[12];
  const uint32_t ocol_bytecols = colf(u(0));
  // The output column is stored in byte columns, two per 16-bit pixel.
  g.ocol = h16 ? ocol_bytecols / 2 : ocol_bytecols;
  // Pixels across one block: 4 of 16 bits or 8 of 8 bits.
  const uint32_t K = h16 ? 4 : 8;
  switch (k.family) {
    case Family::s1:
    case Family::wide: {
      g.B = 32 * (chf(u(3)) + 1);
      // Word 4 holds 8 minus the number of rows above, so a field of 5 means 3 rows. The word is
      // meaningful only with the flag set.
      const uint32_t row = (g.flags & kOpfRowOffset) ? 8 - rowf(u(4)) : 0;
      const bool wide = k.family == Family::wide;
      int32_t cur;  // filter rows in the current block row (none or negative: all above)
      if (row != 0) {
        // The rows above have a known count, so their run length gives the width: B = 1024, row =
        // 1 and a stored 3071 make 3072 / 1024 = 3 columns.
        g.fw = wide ? 4 + div_or0(w[9] + 1, g.B * row) : div_or0(w[7] + 1, g.B * row);
        const int32_t per = int32_t(g.B * (wide ? 4 : g.fw));
        // The signed division keeps a negative count. For fh = 3, row = 5, fw = 3 and B = 1024 the
        // word reads as -6144, which over 3072 is -2, and the height becomes 5 - 2 = 3.
        cur = per == 0 ? 0 : int32_t(w[6] + 1) / per;
      } else {
        // Every filter row in the current block row: the taps from the run
        // length, the width from the column field.
        const uint32_t taps = div_or0(w[6] + 1, g.B);
        uint32_t fh = 0;
        if (wide) {
          // Word 6 covers the first four columns only. With B = 1024, a stored 12287 gives 12 taps
          // and 3 rows, and 6143 in word 8 adds 2 columns for a width of 6.
          fh = taps / 4;
          g.fw = 4 + div_or0(w[8] + 1, g.B * fh);
        } else if (h16) {
          // The column field holds 2 * fw - 1, so 5 stands for a width of 3.
          g.fw = (colf(u(2)) + 1) / 2;
          fh = div_or0(taps, g.fw);
        } else {
          aligned_filter_u8(taps, rowf(u(2)), colf(u(2)), in, out, fh, g.fw);
        }
        cur = int32_t(fh);
      }
      if (int32_t(row) + cur < 1) return false;
      g.fh = uint32_t(int32_t(row) + cur);
      // With 3 rows above, the window starts at row 5 of the upper block. The column below is
      // computed in unsigned arithmetic, and since K is a power of two the wrap does not disturb
      // the remainder.
      g.r = (8 - row) % 8;
      // The output column is (1 - fw - c) mod K for an input starting at column c.
      g.c = (1u - g.fw - g.ocol) % K;
      g.stride = 1;
      break;
    }
    case Family::s1x1:
      // Every input block but the last is full here, and only the last one's size comes from the
      // limit word. A channel field of 7 means 8 channels, or 256 bytes.
      g.B = 1024;
      g.B_last = 32 * (chf(u(3)) + 1);
      g.fh = g.fw = 1;
      g.r = rowf(u(2));
      g.c = (K - g.ocol) % K;
      g.stride = 1;
      break;
    case Family::bnb_s1: {
      g.B = 32 * (chf(w[3]) + 1);
      // Word 2 holds the input's column pad: the columns from its first
      // real column to the next block boundary.
      const uint32_t col_pad = colf(w[2]);
      g.r = rowf(w[2]);
      g.c = (8 - col_pad) % 8;
      const uint32_t row = (8 - g.r) % 8;
      // Word 4 holds col + 1 - fw in three bits. For fw = 3 and col = 1 that is -1, read as 7, and
      // (1 + 1 + 8 - 7) % 8 gives 3 again. Only widths 1 to 8 can be told apart, so a remainder of
      // 0 means 8.
      g.fw = (col_pad + 1 + 8 - colf(w[4])) % 8;
      if (g.fw == 0) g.fw = 8;
      // The field holds fh - 1 - row modulo 8; adding the row back limits the height to 1 to 8.
      g.fh = (rowf(w[4]) + row) % 8 + 1;
      g.ocol = 0;
      g.stride = 1;
      break;
    }
    case Family::bnb_1x1:
      g.B = 1024;
      g.B_last = 32 * (chf(w[3]) + 1);
      g.fh = g.fw = 1;
      g.r = rowf(w[2]);
      g.c = (8 - colf(w[2])) % 8;
      g.ocol = 0;
      g.stride = 1;
      break;
    case Family::s2: {
      g.B = 32 * (chf(u(3)) + 1);
      // Rows of the even phase: their field, or, where the two row phases'
      // fields differ (an odd height: one even row more than odd ones), the
      // run lengths, which hold any height.
      uint32_t re = rowf(u(2)) + 1;
      // The two run lengths differ by one row of even columns. For a 3 x 3 filter with B = 1024
      // the words are 4095 and 2047: the difference 2048 gives 2 columns, and 4096 / 2048 gives 2
      // even rows.
      if (rowf(u(2)) != rowf(u(10))) re = div_or0(w[6] + 1, g.B * div_or0(w[6] - w[8], g.B));
      const uint32_t nce = div_or0(w[6] + 1, g.B * re), nco = div_or0(w[7] + 1, g.B * re);
      const uint32_t ro = div_or0(w[8] + 1, g.B * nce);
      // A shaped kernel leaves out the odd phase of its unit dimension whatever the length words
      // say about it.
      g.fh = re + (k.shape == FilterShape::one_by_n ? 0 : ro);
      g.fw = nce + (k.shape == FilterShape::n_by_one ? 0 : nco);
      g.stride = 2;
      g.flags = 0;
      break;
    }
    case Family::bnb_s2: {
      g.B = 32 * (chf(w[3]) + 1);
      const uint32_t re = div_or0(w[8] + 1, g.B), ro = div_or0(w[9] + 1, g.B);
      // Word 6 covers one even column fewer than there are, hence the added 1; a width of 1 or 2
      // stores a zero length and yields e = 1.
      const uint32_t e = div_or0(w[6] + 1, g.B * re) + 1;
      // The column field of word 11 is the parity of the width: e = 3 means 5 when it is odd and 6
      // when it is even.
      g.fw = (colf(w[11]) & 1u) ? 2 * e - 1 : 2 * e;
      g.fh = re + ro;
      g.ocol = 0;
      g.stride = 2;
      g.flags = 0;
      break;
    }
  }
  // Families that set no separate size for the last block use the same tap size throughout.
  if (g.B_last == 0) g.B_last = g.B;
  g.tap_s2x2 = g.stride == 2;
  g.grouped = (g.flags & kOpfGrouped) != 0;
  // A grouped kernel reads one input block per output block, so its weights cover 32 input
  // channels at most.
  g.in_blocks = g.grouped ? 1 : (in_depth + 31) / 32;
  // Output channels that share one weight group. A full tap run of 1024 bytes serves 32 inputs
  // with 16 outputs of two bytes, 32 of one byte or 64 of half a byte.
  const uint32_t per = k.wt == Weights::w16 ? 16 : (k.wt == Weights::w4 ? 64 : 32);
  g.wt_groups = (out_depth + per - 1) / per;
  g.taps = g.fh * g.fw;
  if (g.fh == 0 || g.fw == 0 || g.B == 0 || g.B > 1024 || g.B_last > 1024) return false;
  const bool one = k.family == Family::s1x1 || k.family == Family::bnb_1x1;
  g.block_bytes = g.taps * g.B;
  // One-tap families store every input block but the last as a full 1024 bytes; the others repeat
  // the same block size for each input block.
  g.group_bytes = one ? (g.in_blocks - 1) * 1024 + g.B_last : g.in_blocks * g.block_bytes;
  return true;
}

// Maps a filter tap to its place in the stored weights, by the same tap maps that the packing side
// can call. Dilated kernels number their taps in table order and need no map.
uint32_t tap_slot(Geometry const& g, uint32_t i, uint32_t j) {
  if (g.taps_in_order) return i * g.fw + j;
  uint32_t r = 0, c = 0;
  if (g.tap_s2x2)
    weights_tap_position_s2x2(&r, &c, i, j, g.fh, g.fw);
  else
    weights_tap_position(&r, &c, i, j, g.fh, g.fw);
  return r * g.fw + c;
}

// Valid only where each tap run is a full 1024 bytes, since the slot is scaled by that size. Both
// callers test this before they use the weights in place.
uint8_t const* weight_run(Geometry const& g, uint8_t const* wts, uint32_t ob, uint32_t ib, uint32_t i, uint32_t j) {
  return wts + size_t(ob) * g.group_bytes + (g.taps == 1 ? size_t(ib) * 1024 : size_t(ib) * g.block_bytes) +
         size_t(tap_slot(g, i, j)) * 1024;
}

uint64_t weight_bytes_needed(Geometry const& g) {
  // The last byte of the last group's last run (short depths may use part of
  // a 4-channel group past the runs' nominal end).
  const uint32_t n = g.B_last / 32;
  // Index of the last channel in the last block, counted through all its taps.
  const uint64_t last_k = uint64_t(g.taps) * n - 1;
  const uint64_t last_block = uint64_t(g.group_bytes) - (g.B_last == g.B ? g.block_bytes : g.B_last);
  // Four-channel groups take 128 bytes each and are counted whole. One tap of 5 channels is
  // nominally 160 bytes, but its last channel lies in the second group, so 256 bytes are needed.
  const uint64_t tail = (last_k / 4) * 128 + 128;
  return uint64_t(g.wt_groups - 1) * g.group_bytes + last_block + std::max<uint64_t>(tail, g.B_last == g.B ? g.block_bytes : g.B_last);
}

// Dense weights of one 32-channel output block: w[(t * C + ci) * 32 + k].
void unpack_weights(KernelKind const& k, Geometry const& g, uint8_t const* wts, uint32_t ob, uint32_t C,
                    std::vector<int32_t>& dense) {
  // Zero filling matters: input channels past the stored depth and outputs without a weight group
  // keep weight 0 and add nothing to the sums.
  dense.assign(size_t(g.taps) * C * 32, 0);
  for (uint32_t kk = 0; kk < 32; ++kk) {
    const uint32_t o = ob * 32 + kk;
    uint32_t wg, slot, nib = 0;
    if (k.wt == Weights::w16) {
      wg = o / 16;
      // A 16-bit weight takes two neighbouring 4-byte slots, so output 20 lies in group 1 at slot
      // 8.
      slot = 2 * (o % 16);
    } else if (k.wt == Weights::w4) {
      wg = o / 64;
      slot = o % 32;
      // Outputs 32 apart share a byte, the lower one in the low nibble: output 40 is group 0, slot
      // 8, high nibble.
      nib = (o % 64) / 32;
    } else {
      wg = o / 32;
      slot = o % 32;
    }
    // Reached when the output depth does not fill the block, for example 16 outputs with 16-bit
    // weights, where outputs 16 to 31 have no group.
    if (wg >= g.wt_groups) continue;
    uint8_t const* gbase = wts + size_t(wg) * g.group_bytes;
    for (uint32_t ib = 0; ib < g.in_blocks; ++ib) {
      const bool last = ib + 1 == g.in_blocks;
      const uint32_t Bb = last ? g.B_last : g.B;
      const uint32_t n = Bb / 32;
      const uint32_t chans = std::min<uint32_t>(32, n);
      uint8_t const* bbase = gbase + (g.taps == 1 ? size_t(ib) * 1024 : size_t(ib) * g.block_bytes);
      for (uint32_t i = 0; i < g.fh; ++i)
        for (uint32_t j = 0; j < g.fw; ++j) {
          const uint32_t t = tap_slot(g, i, j);
          const uint32_t tt = i * g.fw + j;
          for (uint32_t c = 0; c < chans; ++c) {
            // Taps follow each other without padding, n channels apiece, and groups of four are
            // cut from that sequence. With n = 6, channel 1 of tap 1 is q = 7, which shares its
            // group with the last two channels of tap 0.
            const uint32_t q = t * n + c;
            uint8_t const* p = bbase + (q / 4) * 128 + 4 * slot + q % 4;
            int32_t v;
            if (k.wt == Weights::w16) {
              // The high byte is signed and the low byte unsigned: 0xFF and 0xFE give -256 + 254 =
              // -2.
              v = int32_t(int8_t(p[4])) * 256 + int32_t(p[0]);
            } else if (k.wt == Weights::w4) {
              const uint32_t nb = nib ? (p[0] >> 4) : (p[0] & 15u);
              // Sign-extends the nibble and scales it by 16, so 15 becomes -16. The range -128 to
              // 112 still fits a signed byte, which lets the fast forms take 4-bit weights.
              v = 16 * (int32_t(nb ^ 8u) - 8);
            } else {
              v = int8_t(p[0]);
            }
            // Stored by filter row and column rather than by storage slot, so callers can walk the
            // taps in natural order.
            dense[(size_t(tt) * C + ib * 32 + c) * 32 + kk] = v;
          }
        }
    }
  }
}

namespace {

// Turns an exact sum into an output code using the record of the channel's 32-channel block. It
// borrows the bias table, which must outlive it, and o is the absolute output channel.
struct Stage {
  KernelKind k;
  Conversion cv;
  int32_t const* bias;
  uint32_t group_words() const { return bias_block_group_words(k.gen2, k.act16, cv); }
  uint32_t convert(int64_t acc, uint32_t o) const {
    const uint32_t g = o / 32, kk = o % 32;
    int32_t const* rec = bias + size_t(g) * group_words();
    // First-generation records hold 32 scale words followed by 32 biases, whatever the activation
    // width.
    if (!k.gen2) {
      const uint32_t w = uint32_t(rec[kk]);
      const int32_t b = rec[32 + kk];
      // The 8-bit conversion takes a 32-bit sum, so the exact value is saturated rather than cut
      // off; the 16-bit one takes all 64 bits.
      if (!k.act16) return apply_scale_word_u8(int32_t(std::clamp<int64_t>(acc, INT32_MIN, INT32_MAX)), b, w);
      return apply_scale_word_u16(acc, b, w);
    }
    if (!k.act16) {
      const int32_t a = int32_t(std::clamp<int64_t>(acc, INT32_MIN, INT32_MAX));
      // The second parameter row exists only when the conversion lists more than one; otherwise
      // both pointers name the first row.
      int32_t const* r1 = rec + (cv.rows > 1 ? kBlockRowWords8 : 0);
      switch (cv.act) {
        case Activation::prelu:
          return convert_prelu_u8(a, rec[32 + kk], r1[32 + kk], uint32_t(rec[kk]), uint32_t(r1[kk]));
        case Activation::hardswish:
          if ((uint32_t(rec[kk]) >> 18) & 1u)
            return convert_hardswish_small_u8(a, rec[32 + kk], r1[32 + kk], uint32_t(rec[kk]), uint32_t(r1[kk]));
          return convert_hardswish_u8(a, rec[32 + kk], uint32_t(rec[kk]), uint32_t(r1[kk]));
        default:
          return convert_gen2_u8(a, rec[32 + kk], uint32_t(rec[kk]));
      }
    }
    const bool hhh = k.wt == Weights::w16;
    // Channels are split between two halves of the record: by blocks of 16 with 16-bit weights, by
    // even and odd otherwise. Channel 5 is half 0, place 5 in the first case and half 1, place 2
    // in the second.
    const uint32_t h = hhh ? kk / 16 : kk % 2, p = hhh ? kk % 16 : kk / 2;
    // Each half has 64 words: 32 words of parameter pairs, then the biases at every second word.
    auto pair = [&](int32_t const* row, uint32_t out[2]) {
      out[0] = uint32_t(row[64 * h + 2 * p]);
      out[1] = uint32_t(row[64 * h + 2 * p + 1]);
      return row[64 * h + 32 + 2 * p];
    };
    uint32_t p0[2], p1[2];
    const int32_t b0 = pair(rec, p0);
    int32_t const* r1 = rec + (cv.rows > 1 ? kBlockRowWords16 : 0);
    const int32_t b1 = pair(r1, p1);
    switch (cv.act) {
      case Activation::prelu:
        return convert_prelu_u16(acc, b0, b1, p0, p1);
      case Activation::hardswish:
        return convert_hardswish_u16(acc, b0, p0, p1);
      default:
        return convert_gen2_u16(acc, b0, p0[0], p0[1], hhh);
    }
  }
};

}  // namespace

// Gives code that holds no Stage the same conversion; bias is the start of the whole table, not of
// the block's record.
uint32_t convert_output(KernelKind const& k, Conversion const& cv, int32_t const* bias, int64_t acc, uint32_t o) {
  return Stage{k, cv, bias}.convert(acc, o);
}

Conversion kernel_conversion(int32_t const* cvt) {
  // Without a list the default conversion applies. Otherwise the first word determines how many
  // words are read.
  if (cvt == nullptr) return {};
  return read_conversion_list(cvt, conversion_list_words(cvt[0]));
}

// Reference form: patch times dense weights for every output pixel.
void run_plain(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
               uint8_t const* wts, int32_t const* bias, int32_t const* cvt) {
  const uint32_t C = g.in_blocks * 32;
  const uint32_t out_blocks = (out.depth + 31) / 32;
  Stage st{k, k.gen2 ? kernel_conversion(cvt) : Conversion{}, bias};
  std::vector<int32_t> dense;
  std::vector<int32_t> patch(size_t(g.taps) * C);
  // Sums are 64 bits wide, so this form also covers the 16-bit weights and large filters that the
  // 32-bit forms must decline.
  std::vector<int64_t> acc(32);
  const uint32_t in_start = k.act16 ? start_code_h(g.r, g.c) : start_code_b(g.r, g.c);
  const uint32_t out_start = k.act16 ? start_code_h(0, g.ocol) : start_code_b(0, g.ocol);
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    unpack_weights(k, g, wts, ob, C, dense);
    // In a grouped kernel, output block ob reads input block ob; otherwise every output block
    // reads all input blocks.
    const uint32_t first_in = g.grouped ? ob : 0;
    // Only the channels the output really has are stored, so the rest of its last block is left
    // untouched.
    const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        for (uint32_t i = 0; i < g.fh; ++i)
          for (uint32_t j = 0; j < g.fw; ++j)
            for (uint32_t ib = 0; ib < g.in_blocks; ++ib) {
              int32_t* p = &patch[(size_t(i * g.fw + j) * C) + ib * 32];
              const uint32_t row = y * g.stride + i, col = x * g.stride + j, ch = (first_in + ib) * 32;
              if (k.act16) {
                uint16_t const* e = crouton_element_h(in, in_start, row, col, ch);
                // In a 16-bit block two neighbouring columns alternate element by element, so the
                // next channel of the same pixel is two elements on.
                for (uint32_t c = 0; c < 32; ++c) p[c] = e[2 * c];
              } else {
                uint8_t const* e = crouton_element_b(in, in_start, row, col, ch);
                for (uint32_t c = 0; c < 32; ++c) p[c] = e[c];
              }
            }
        std::fill(acc.begin(), acc.end(), 0);
        for (size_t q = 0; q < patch.size(); ++q) {
          const int64_t a = patch[q];
          if (a == 0) continue;
          int32_t const* wr = &dense[q * 32];
          for (uint32_t kk = 0; kk < 32; ++kk) acc[kk] += a * wr[kk];
        }
        for (uint32_t kk = 0; kk < live; ++kk) {
          const uint32_t v = st.convert(acc[kk], ob * 32 + kk);
          if (k.act16)
            *crouton_element_h(out, out_start, y, x, ob * 32 + kk) = uint16_t(v);
          else
            *crouton_element_b(out, out_start, y, x, ob * 32 + kk) = uint8_t(v);
        }
      }
  }
}

// Fast form: the weights of an output block as signed bytes per (tap,
// input block) slot; the input rows copied once into a plain [row][column]
// [channel] array (16-bit activations as a low-byte and a high-byte plane,
// acc = low + 256 high, each part exact in 32 bits); runs of pixels through
// the accumulate function of this machine.
void run_fast(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
              uint8_t const* wts, int32_t const* bias, int32_t const* cvt, AccumulateFn accumulate) {
  const uint32_t nb = g.in_blocks, C = nb * 32, nslots = g.taps * nb;
  const uint32_t out_blocks = (out.depth + 31) / 32;
  const bool h16 = k.act16;
  Stage st{k, k.gen2 ? kernel_conversion(cvt) : Conversion{}, bias};
  std::vector<int32_t> dense;
  std::vector<int8_t> wq(size_t(nslots) * 1024);
  std::vector<uint8_t> quads(nslots);
  for (uint32_t ib = 0; ib < nb; ++ib) {
    const uint32_t Bb = ib + 1 == nb ? g.B_last : g.B;
    const uint32_t chans = std::min<uint32_t>(32, Bb / 32);
    // Number of 4-channel groups in use per slot, rounded up: a last block of 256 bytes has 8
    // channels and needs 2 of the 8 groups. The accumulate functions receive this count with the
    // weights.
    for (uint32_t t = 0; t < g.taps; ++t) quads[t * nb + ib] = uint8_t((chans + 3) / 4);
  }
  // Extent of all windows together: a 3 x 3 filter at stride 1 with a 10 x 20 output reads 12 x 22
  // input pixels.
  const uint32_t in_rows = (out.height - 1) * g.stride + g.fh, in_cols = (out.width - 1) * g.stride + g.fw;
  const size_t plane = size_t(in_rows) * in_cols * C;
  std::vector<uint8_t> lin(plane * (h16 ? 2 : 1));
  auto copy_input = [&](uint32_t first_in) {
    for (uint32_t r = 0; r < in_rows; ++r)
      for (uint32_t col = 0; col < in_cols; ++col)
        for (uint32_t ib = 0; ib < nb; ++ib) {
          uint8_t* d = &lin[(size_t(r) * in_cols + col) * C + ib * 32];
          if (h16) {
            uint16_t const* e = crouton_element_h(in, start_code_h(g.r, g.c), r, col, (first_in + ib) * 32);
            for (uint32_t c = 0; c < 32; ++c) {
              d[c] = uint8_t(e[2 * c]);
              d[plane + c] = uint8_t(e[2 * c] >> 8);
            }
          } else {
            std::memcpy(d, crouton_element_b(in, start_code_b(g.r, g.c), r, col, (first_in + ib) * 32), 32);
          }
        }
  };
  // One copy serves all output blocks unless the kernel is grouped, when each output block brings
  // in its own input block.
  if (!g.grouped) copy_input(0);
  constexpr uint32_t kRun = 64;
  std::vector<uint8_t const*> base(nslots);
  alignas(64) int32_t acc[kRun * 32];
  alignas(64) int32_t acc_hi[kRun * 32];
  const uint32_t out_start = h16 ? start_code_h(0, g.ocol) : start_code_b(0, g.ocol);
  // Bytes between the inputs of two neighbouring output pixels in the plain array.
  const uint32_t ps = g.stride * C;
  // Whole 32-channel runs of 8-bit weights are the slots' layout already.
  bool whole = k.wt == Weights::w8;
  // Any input block with shorter runs rules out direct copying, because its taps are packed closer
  // than the 1024-byte slots.
  for (uint32_t ib = 0; ib < nb; ++ib) whole = whole && (ib + 1 == nb ? g.B_last : g.B) == 1024;
  // The AVX2 form widens an output block's weights once for all its runs.
  const bool widen = accumulate == &accumulate_avx2;
  std::vector<uint8_t> widened_mem(widen ? avx2_widened_bytes(nslots) + 32 : 0);
  // Moves the start up to a 32-byte boundary, which is why 32 spare bytes were allocated. The
  // pointer is used only when widen is set.
  uint8_t* const widened =
      widened_mem.data() + (32 - reinterpret_cast<uintptr_t>(widened_mem.data()) % 32) % 32;
  auto run = [&](int32_t* a, uint32_t npx) {
    if (widen)
      accumulate_widened_avx2(a, base.data(), ps, widened, quads.data(), nslots, npx);
    else
      accumulate(a, base.data(), ps, wq.data(), quads.data(), nslots, npx);
  };
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    if (whole) {
      for (uint32_t i = 0; i < g.fh; ++i)
        for (uint32_t j = 0; j < g.fw; ++j)
          for (uint32_t ib = 0; ib < nb; ++ib)
            std::memcpy(&wq[size_t((i * g.fw + j) * nb + ib) * 1024], weight_run(g, wts, ob, ib, i, j), 1024);
    } else {
      // Partial blocks and 4-bit weights go through the dense form and are regrouped into slots:
      // channels in fours, 128 bytes per group, 4 bytes per output. The narrowing loses nothing,
      // as run_kernel keeps 16-bit weights away from this form.
      unpack_weights(k, g, wts, ob, C, dense);
      for (uint32_t t = 0; t < g.taps; ++t)
        for (uint32_t ib = 0; ib < nb; ++ib)
          for (uint32_t c = 0; c < 32; ++c)
            for (uint32_t kk = 0; kk < 32; ++kk)
              wq[size_t(t * nb + ib) * 1024 + (c / 4) * 128 + kk * 4 + c % 4] =
                  int8_t(dense[(size_t(t) * C + ib * 32 + c) * 32 + kk]);
    }
    // Must come before the runs of this output block, since it overwrites the input block of the
    // previous one.
    if (g.grouped) copy_input(ob);
    if (widen) widen_weights_avx2(widened, wq.data(), quads.data(), nslots);
    const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x0 = 0; x0 < out.width; x0 += kRun) {
        const uint32_t npx = std::min(kRun, out.width - x0);
        // One pointer per tap and input block for the first pixel of the run; the others follow at
        // steps of ps. They are set afresh for each run, so moving them to the high plane below
        // does not carry over.
        for (uint32_t i = 0; i < g.fh; ++i)
          for (uint32_t j = 0; j < g.fw; ++j)
            for (uint32_t ib = 0; ib < nb; ++ib)
              base[(i * g.fw + j) * nb + ib] =
                  &lin[(size_t(y * g.stride + i) * in_cols + x0 * g.stride + j) * C + ib * 32];
        run(acc, npx);
        if (h16) {
          for (auto& b : base) b += plane;
          run(acc_hi, npx);
        }
        for (uint32_t p = 0; p < npx; ++p) {
          if (h16) {
            uint16_t* dst = crouton_element_h(out, out_start, y, x0 + p, ob * 32);
            for (uint32_t kk = 0; kk < live; ++kk) {
              // Joins the byte planes: an input of 515 contributes 3 through the low sum and 2
              // through the high sum, and 3 + 256 * 2 = 515. The join is done in 64 bits because
              // the scaled high part may exceed 32.
              const int64_t a = int64_t(acc[p * 32 + kk]) + 256 * int64_t(acc_hi[p * 32 + kk]);
              dst[2 * kk] = uint16_t(st.convert(a, ob * 32 + kk));
            }
            continue;
          }
          uint8_t* dst = crouton_element_b(out, out_start, y, x0 + p, ob * 32);
          for (uint32_t kk = 0; kk < live; ++kk) dst[kk] = uint8_t(st.convert(acc[p * 32 + kk], ob * 32 + kk));
        }
      }
    }
  }
}

// The VNNI form with 16 pixels in the lanes. The input is copied once into
// phase planes: word (Q, row parity, column parity, row / s, column / s)
// holds the 4-channel group Q of that input pixel, rows of L = ceil(columns
// / s) words. Output pixel (y, x) then reads, under tap (i, j), the word at
// n + (i / s) L + j / s of plane (i mod s, j mod s) with n = y L + x: the
// step list is the same for every output pixel, and 16 consecutive n are
// one vector. Runs of 16 take either one output row at a time (a row's last
// 8 or fewer pixels on 8 lanes) or, where it wastes fewer lanes, the flat
// sequence of n across rows, dropping the lanes whose x is past the row.
void run_lanes(KernelKind const& k, Geometry const& g, CroutonView const& out, CroutonView const& in,
               uint8_t const* wts, int32_t const* bias, int32_t const* cvt) {
  const uint32_t nb = g.in_blocks, C = nb * 32, NQ = C / 4, nslots = g.taps * nb, s = g.stride;
  const uint32_t out_blocks = (out.depth + 31) / 32;
  const bool h16 = k.act16;
  Stage st{k, k.gen2 ? kernel_conversion(cvt) : Conversion{}, bias};
  std::vector<uint8_t> quads(nslots);
  // The caller's weights can be used where they lie only if they are bytes and every input block
  // has full 1024-byte runs.
  bool in_place = k.wt == Weights::w8;
  for (uint32_t ib = 0; ib < nb; ++ib) {
    const uint32_t Bb = ib + 1 == nb ? g.B_last : g.B;
    in_place = in_place && Bb == 1024;
    for (uint32_t t = 0; t < g.taps; ++t) quads[t * nb + ib] = uint8_t((std::min<uint32_t>(32, Bb / 32) + 3) / 4);
  }
  const uint32_t W = out.width, H = out.height;
  const uint32_t in_rows = (H - 1) * s + g.fh, in_cols = (W - 1) * s + g.fw;
  // Words per phase row and phase rows, rounded up so that all phases share one shape even when
  // the last column or row falls in only some of them.
  const uint32_t L = (in_cols + s - 1) / s, Hp = (in_rows + s - 1) / s;
  // Words of one plane: the rows and the reach of a run's last lanes past them.
  const size_t PL = size_t(Hp) * L + 16 + g.fw;
  // The phases of one 4-channel group lie together, so consecutive groups are s * s planes apart.
  const size_t qstride = size_t(s) * s * PL * 4;  // bytes from one 4-channel group to the next
  const size_t plane = size_t(NQ) * qstride;
  // Words never written are read only by lanes that are dropped.
  const PlaneBuffer buf(plane * (h16 ? 2 : 1) + 64);
  uint8_t* const lin = buf.data();
  auto word_at = [&](uint32_t r, uint32_t Q, uint32_t col) {
    // At stride 2, row 3 and column 5 fall in phase (1, 1), at row 1 and column 2 of that plane.
    return &lin[((size_t(Q * s + r % s) * s + col % s) * PL + size_t(r / s) * L + col / s) * 4];
  };
  auto copy_input = [&](uint32_t first_in) {
    // Eight columns of one phase at a time through a word transpose; the
    // last columns of a phase one by one.
    uint8_t const* src[8];
    alignas(32) uint8_t split[2][8][32];
    uint8_t const* lo_src[8] = {split[0][0], split[0][1], split[0][2], split[0][3],
                                split[0][4], split[0][5], split[0][6], split[0][7]};
    uint8_t const* hi_src[8] = {split[1][0], split[1][1], split[1][2], split[1][3],
                                split[1][4], split[1][5], split[1][6], split[1][7]};
    for (uint32_t r = 0; r < in_rows; ++r)
      for (uint32_t ph = 0; ph < s && ph < in_cols; ++ph) {
        // Columns of this phase: with 7 input columns at stride 2, phase 0 has 4 and phase 1 has
        // 3.
        const uint32_t ncol = (in_cols - ph + s - 1) / s;
        for (uint32_t j = 0; j + 8 <= ncol; j += 8)
          for (uint32_t ib = 0; ib < nb; ++ib) {
            uint8_t* d = word_at(r, ib * 8, ph + s * j);
            if (h16) {
              for (uint32_t jj = 0; jj < 8; ++jj) {
                // The pixel's pair: reads stay inside its 128 bytes.
                const uint32_t col = ph + s * (j + jj);
                // The element pointer of an odd column is one past the start of its pair, so the
                // flag is subtracted to reach the start and then passed on to choose the column.
                const bool odd = (start_col_h(start_code_h(g.r, g.c)) + col) % 2 != 0;
                split_pixel_u16(split[0][jj], split[1][jj],
                                crouton_element_h(in, start_code_h(g.r, g.c), r, col, (first_in + ib) * 32) - odd, odd);
              }
              transpose_columns_8(d, qstride, lo_src);
              transpose_columns_8(d + plane, qstride, hi_src);
            } else {
              // Columns of one block lie 32 bytes apart: two lookups where
              // the eight fall into whole blocks.
              uint8_t const* first = crouton_element_b(in, start_code_b(g.r, g.c), r, ph + s * j, (first_in + ib) * 32);
              uint8_t const* fourth = crouton_element_b(in, start_code_b(g.r, g.c), r, ph + s * (j + 4), (first_in + ib) * 32);
              const uint32_t step = 32 * s;
              const uint32_t at = (g.c + ph + s * j) % 8;
              // True when the first four columns lie in one block and the last four lie together
              // in the same block or the next. At stride 2 a start at 0 or 1 takes every second
              // column to the block's end; any other start would cross a boundary inside a group
              // of four.
              const bool whole = s == 1 ? at == 0 : (s == 2 && at < 2);
              for (uint32_t jj = 0; jj < 8; ++jj)
                src[jj] = whole ? (jj < 4 ? first : fourth) + (jj % 4) * step
                                : crouton_element_b(in, start_code_b(g.r, g.c), r, ph + s * (j + jj), (first_in + ib) * 32);
              transpose_columns_8(d, qstride, src);
            }
          }
      }
    for (uint32_t r = 0; r < in_rows; ++r)
      for (uint32_t col = 0; col < in_cols; ++col) {
        // Each phase had its columns copied in whole eights. With 22 columns at stride 1 that
        // covers 0 to 15, and 16 to 21 are copied here.
        if (col / s < (in_cols - col % s + s - 1) / s / 8 * 8) continue;  // copied above
        for (uint32_t ib = 0; ib < nb; ++ib) {
          uint8_t* d = word_at(r, ib * 8, col);
          if (h16) {
            uint16_t const* e = crouton_element_h(in, start_code_h(g.r, g.c), r, col, (first_in + ib) * 32);
            for (uint32_t q = 0; q < 8; ++q, d += qstride)
              for (uint32_t c = 0; c < 4; ++c) {
                d[c] = uint8_t(e[8 * q + 2 * c]);
                d[plane + c] = uint8_t(e[8 * q + 2 * c] >> 8);
              }
          } else {
            uint8_t const* e = crouton_element_b(in, start_code_b(g.r, g.c), r, col, (first_in + ib) * 32);
            for (uint32_t q = 0; q < 8; ++q, d += qstride) std::memcpy(d, e + 4 * q, 4);
          }
        }
      }
  };
  if (!g.grouped) copy_input(0);

  // The runs: (first n, pixels). Row by row costs a full vector per 16
  // pixels and half of one for a last run of 8 or fewer; flat costs
  // ceil(H L / 16) vectors.
  struct Run {
    uint32_t n0, npx;
  };
  std::vector<Run> runs;
  {
    // Costs are counted in half vectors. For a 10 x 20 output with L = 22, row by row costs 3 per
    // row, 30 in all. Flat covers 9 * 22 + 20 = 218 positions: 13 full vectors and a rest of 10,
    // or 28, so flat is taken.
    const uint64_t row_cost = uint64_t(H) * (2 * (W / 16) + (W % 16 == 0 ? 0 : (W % 16 <= 8 ? 1 : 2)));
    const uint64_t flat_n = uint64_t(H - 1) * L + W;
    const uint64_t flat_cost = 2 * (flat_n / 16) + (flat_n % 16 == 0 ? 0 : (flat_n % 16 <= 8 ? 1 : 2));
    if (flat_cost < row_cost) {
      for (uint32_t n0 = 0; n0 < flat_n; n0 += 16) runs.push_back({n0, uint32_t(std::min<uint64_t>(16, flat_n - n0))});
    } else {
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x0 = 0; x0 < W; x0 += 16) runs.push_back({y * L + x0, std::min<uint32_t>(16, W - x0)});
    }
  }

  std::vector<int32_t> dense;
  // Stays empty when the weights are used in place; wslot then points straight into the caller's
  // weights.
  std::vector<int8_t> wq(in_place ? 0 : size_t(nslots) * 1024);
  std::vector<int8_t const*> wslot(nslots);
  std::vector<uint32_t> list;
  std::vector<int8_t const*> wlist;
  std::vector<int8_t> packed;
  // Lanes past a short run's pixels are converted but never stored.
  alignas(64) int32_t acc_t[32 * 16] = {};
  alignas(64) int32_t acc_t_hi[32 * 16] = {};
  const uint32_t out_start = h16 ? start_code_h(0, g.ocol) : start_code_b(0, g.ocol);
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    if (in_place) {
      for (uint32_t i = 0; i < g.fh; ++i)
        for (uint32_t j = 0; j < g.fw; ++j)
          for (uint32_t ib = 0; ib < nb; ++ib)
            wslot[(i * g.fw + j) * nb + ib] = reinterpret_cast<int8_t const*>(weight_run(g, wts, ob, ib, i, j));
    } else {
      unpack_weights(k, g, wts, ob, C, dense);
      for (uint32_t t = 0; t < g.taps; ++t)
        for (uint32_t ib = 0; ib < nb; ++ib) {
          int8_t* d = &wq[size_t(t * nb + ib) * 1024];
          wslot[t * nb + ib] = d;
          for (uint32_t c = 0; c < 32; ++c)
            for (uint32_t kk = 0; kk < 32; ++kk)
              d[(c / 4) * 128 + kk * 4 + c % 4] = int8_t(dense[(size_t(t) * C + ib * 32 + c) * 32 + kk]);
        }
    }
    if (g.grouped) copy_input(ob);
    const uint32_t live = std::min<uint32_t>(32, out.depth - ob * 32);
    int32_t const* rec = bias + size_t(ob) * st.group_words();
    // The vector stores cover 8-bit output without a second-generation activation. Prelu and
    // hardswish go through Stage one value at a time further down.
    const bool vec_out = !h16 && (!k.gen2 || st.cv.act == Activation::none);
    alignas(64) int64_t prm[5 * 32];
    alignas(64) int32_t prm32[8 * 32];
    if (vec_out) lane_params_u8(prm, rec, rec + 32, k.gen2);
    if (vec_out && !k.gen2) {
      // |acc| <= steps * 4 * 255 * 128 (the fast forms keep it below 2^31).
      const uint64_t steps = std::accumulate(quads.begin(), quads.end(), uint64_t(0));
      lane_params32_u8(prm32, rec, rec + 32, uint32_t(std::min<uint64_t>(steps * 4 * 255 * 128, INT32_MAX)));
    }
    else if (h16 && !k.gen2) lane_params_u16(prm, rec, rec + 32);
    list.clear();
    wlist.clear();
    for (uint32_t i = 0; i < g.fh; ++i)
      for (uint32_t j = 0; j < g.fw; ++j)
        for (uint32_t ib = 0; ib < nb; ++ib) {
          const uint32_t sl = (i * g.fw + j) * nb + ib;
          // Only groups that hold channels become steps, so a shallow last block costs less. The
          // two lists must grow together, as step n pairs one input word with one weight group.
          for (uint32_t q = 0; q < quads[sl]; ++q) {
            list.push_back(uint32_t(reinterpret_cast<uintptr_t>(word_at(i, ib * 8 + q, j))));
            wlist.push_back(wslot[sl] + q * 128);
          }
        }
    const uint32_t nsteps = uint32_t(list.size());
    packed.resize(size_t(nsteps) * 128);
    pack_lane_weights(packed.data(), wlist.data(), nsteps);
    for (Run const& run : runs) {
      const uint32_t npx = run.npx;
      // The run's position is a byte offset added to every step, which is why one step list serves
      // the whole output block. The high bytes use the same list with the plane size added.
      accumulate_lanes_vnni(acc_t, list.data(), packed.data(), nsteps, run.n0 * 4, npx);
      if (h16) accumulate_lanes_vnni(acc_t_hi, list.data(), packed.data(), nsteps, uint32_t(run.n0 * 4 + plane), npx);
      // Output position of each lane, or none for a dropped lane.
      uint32_t py[16], px[16];
      bool ok[16];
      // Walks the flat positions back to pixels. With L = 22, W = 20 and n0 = 16, lanes 0 to 3 are
      // columns 16 to 19, lanes 4 and 5 fall past the row and are dropped, and lane 6 starts the
      // next row.
      for (uint32_t p = 0, y = run.n0 / L, x = run.n0 % L; p < 16; ++p) {
        py[p] = y;
        px[p] = x;
        ok[p] = p < npx && x < W;
        if (++x == L) x = 0, ++y;
      }
      // The second test is needed because a flat run may stay in one row yet reach past its last
      // output column.
      const bool one_row = py[0] == py[npx - 1] && px[0] + npx <= W;
      if (h16 && !k.gen2 && one_row && (g.ocol + px[0]) % 2 == 0) {
        // Pixel pairs start at even columns: all channels at once.
        uint16_t* dst[8];
        // One pointer per column pair, which works because the run starts on an even column and a
        // pair shares its storage.
        for (uint32_t p = 0; p < npx; p += 2) dst[p / 2] = crouton_element_h(out, out_start, py[p], px[p], ob * 32);
        store_u16_lanes_vnni(dst, npx, live, acc_t, acc_t_hi, prm);
        continue;
      }
      if (h16 && !k.gen2) {
        // First-generation scale words, 16 pixels of a channel at a time.
        uint16_t* dst[16];
        for (uint32_t p = 0; p < 16; ++p)
          dst[p] = ok[p] ? crouton_element_h(out, out_start, py[p], px[p], ob * 32) : nullptr;
        alignas(64) uint16_t codes[16];
        for (uint32_t kk = 0; kk < live; ++kk) {
          convert_u16_lanes_vnni(codes, acc_t + kk * 16, acc_t_hi + kk * 16, &prm[4 * kk]);
          for (uint32_t p = 0; p < 16; ++p)
            if (dst[p]) dst[p][2 * kk] = codes[p];
        }
        continue;
      }
      if (vec_out) {
        uint8_t* dst[16];
        for (uint32_t p = 0; p < 16; ++p)
          dst[p] = ok[p] ? crouton_element_b(out, out_start, py[p], px[p], ob * 32) : nullptr;
        // Dropped lanes are passed as null destinations. The 32-bit parameters exist only for the
        // first generation.
        store_u8_lanes_vnni(dst, live, acc_t, prm, k.gen2 ? nullptr : prm32, k.gen2);
        continue;
      }
      // What is left is second-generation 16-bit output and 8-bit output with an activation,
      // converted one value at a time.
      for (uint32_t p = 0; p < 16; ++p) {
        if (!ok[p]) continue;
        if (h16) {
          uint16_t* dst = crouton_element_h(out, out_start, py[p], px[p], ob * 32);
          for (uint32_t kk = 0; kk < live; ++kk) {
            const int64_t a = int64_t(acc_t[kk * 16 + p]) + 256 * int64_t(acc_t_hi[kk * 16 + p]);
            dst[2 * kk] = uint16_t(st.convert(a, ob * 32 + kk));
          }
          continue;
        }
        uint8_t* dst = crouton_element_b(out, out_start, py[p], px[p], ob * 32);
        for (uint32_t kk = 0; kk < live; ++kk) dst[kk] = uint8_t(st.convert(acc_t[kk * 16 + p], ob * 32 + kk));
      }
    }
  }
}

// Buffers of up to 4 MiB reuse one vector per thread; larger ones belong to the object and go with
// it. Two small buffers alive on one thread would share their bytes, so a second must not be made
// while the first is in use. Reused memory is not cleared, and callers may rely only on what they
// wrote.
PlaneBuffer::PlaneBuffer(size_t bytes) {
  thread_local std::vector<uint8_t> kept;
  std::vector<uint8_t>& v = bytes <= (size_t(4) << 20) ? kept : own_;
  if (v.size() < bytes) v.resize(bytes);
  data_ = v.data();
}

namespace {
// Shared by all threads without synchronisation, so the form should be chosen while no kernel is
// running.
KernelForm g_form = KernelForm::best;
}
void force_kernel_form(KernelForm f) { g_form = f; }

// Decodes the operand block, then offers the work to the specialised forms in order and falls back
// to more general ones. A form that returns false has declined and the next is tried. The result
// is 0 on success and -1 when the geometry cannot be decoded, in which case nothing is written.
int run_kernel(KernelKind const& k, CroutonView const* out, CroutonView const* in, uint8_t const* wts,
               int32_t const* bias, ztu_conv_ctl const* ctl, int32_t const* cvt) {
  // An empty output succeeds before any other argument is looked at.
  if (out->depth == 0) return 0;
  Geometry g;
  if (!decode_geometry(k, *ctl, in->depth, out->depth, g, in, out)) return -1;
  // Forms on 8-bit weights whose 32-bit partial sums cannot overflow.
  const bool fast_ok = k.wt != Weights::w16 && uint64_t(g.taps) * g.in_blocks <= 2048;
  AccumulateFn acc = nullptr;
  bool lanes = false, lanes_u8 = false;
  switch (g_form) {
    case KernelForm::best:
      lanes = lanes_u8 = cpu_has_vnni();
      acc = accumulate_best();
      break;
    // Leaves every fast choice unset, so the last branch runs. A forced form that the processor
    // lacks ends there too.
    case KernelForm::reference: break;
    case KernelForm::plain_blocks: acc = &accumulate_plain; break;
    case KernelForm::avx2: acc = cpu_has_avx2_form() ? &accumulate_avx2 : nullptr; break;
    case KernelForm::vnni:
    case KernelForm::vnni_byte_planes: lanes = lanes_u8 = cpu_has_vnni(); break;
    // Leaves lanes_u8 unset, so 8-bit work goes to the common lane form instead of the first
    // generation's own path.
    case KernelForm::vnni_common: lanes = cpu_has_vnni(); break;
  }
  // 16-bit activations: the two-channel word form where it applies, on
  // VNNI or else on AVX2.
  const bool pairs_vnni = lanes && g_form != KernelForm::vnni_byte_planes;
  const bool pairs_avx2 = !lanes && k.act16 && (g_form == KernelForm::best || g_form == KernelForm::avx2) &&
                          cpu_has_avx2_form();
  // The second generation's 16-bit activations on AVX2: the six-pixel word
  // form.
  if (pairs_avx2 && run_words_u16w(k, g, *out, *in, wts, bias, cvt)) return 0;
  // The pair form also accepts 16-bit weights, which fast_ok excludes, so they are let through
  // here by name.
  if ((fast_ok || k.wt == Weights::w16) && (pairs_vnni || pairs_avx2) &&
      run_pairs_u16(k, g, *out, *in, wts, bias, cvt, pairs_vnni))
    return 0;
  // 8-bit activations on AVX2 machines: 3 x 3 filters by minimal filtering,
  // the others in the word form.
  const bool words_avx2 = !lanes && (g_form == KernelForm::best || g_form == KernelForm::avx2) && cpu_has_avx2_form();
  // The order matters: the narrower forms are asked first, and run_lanes and run_fast take
  // whatever they decline.
  if (fast_ok && lanes_u8 && run_lanes_u8(k, g, *out, *in, wts, bias)) {
    // The first generation's 8-bit path took it.
  } else if (fast_ok && words_avx2 && run_winograd_u8(k, g, *out, *in, wts, bias, cvt)) {
  } else if (fast_ok && words_avx2 && run_words_u8(k, g, *out, *in, wts, bias, cvt)) {
  } else if (fast_ok && lanes)
    run_lanes(k, g, *out, *in, wts, bias, cvt);
  else if (fast_ok && acc != nullptr)
    run_fast(k, g, *out, *in, wts, bias, cvt, acc);
  else
    run_plain(k, g, *out, *in, wts, bias, cvt);
  return 0;
}

// Dilated kernels: the tap table walk of matrix_unit_conv.h, one output
// pixel at a time with the exact accumulators; table entries outside the
// input read as zero.
int run_dilated(KernelKind const& k, CroutonView const* out, CroutonView const* in, uint8_t const* wts,
                int32_t const* bias, ztu_conv_ctl const* ctl, int32_t const* taps) {
  if (out->depth == 0) return 0;
  // The table starts with the number of tap pairs T and of part pairs P. Both must be positive
  // before they are used as sizes.
  if (taps == nullptr || taps[0] <= 0 || taps[1] <= 0) return -1;
  auto const& w = ctl->w;
  const bool h16 = k.act16;
  const uint32_t K = h16 ? 4 : 8;
  const uint32_t lim = h16 ? unorder16(w[3]) : w[3];
  const uint32_t T = uint32_t(taps[0]), P = uint32_t(taps[1]);
  Geometry g{};
  g.flags = w[12];
  g.B = g.B_last = 32 * (chf(lim) + 1);
  const uint64_t ntaps = uint64_t(T) * P;
  // The table and the operand block must agree: T = 3, P = 3 and 1024-byte taps need 9215 in word
  // 6 and 1023 in word 7. The cap on the tap count is tested first and bounds the weight array.
  if (ntaps > 4096 || ntaps * g.B != uint64_t(w[6]) + 1 || uint64_t(w[7]) + 1 != g.B) return -1;
  g.ocol = h16 ? colf(unorder16(w[0])) / 2 : colf(w[0]);
  // The taps are treated as a single row in table order, so unpack_weights numbers them as part *
  // T + tap without a tap map.
  g.fh = 1;
  g.fw = g.taps = uint32_t(ntaps);
  g.taps_in_order = true;
  g.grouped = (g.flags & kOpfGrouped) != 0;
  g.in_blocks = g.grouped ? 1 : (in->depth + 31) / 32;
  const uint32_t per = k.wt == Weights::w16 ? 16 : (k.wt == Weights::w4 ? 64 : 32);
  g.wt_groups = (out->depth + per - 1) / per;
  g.block_bytes = g.taps * g.B;
  g.group_bytes = g.in_blocks * g.block_bytes;
  // The T tap pairs follow the two counts, and the P part pairs follow them; each pair is a table
  // step and a position word.
  int32_t const* tap_pairs = taps + 2;
  int32_t const* part_pairs = taps + 2 + 2 * size_t(T);

  const uint32_t C = g.in_blocks * 32;
  const uint32_t out_blocks = (out->depth + 31) / 32;
  const int64_t sh = in->stride_h, sw = in->stride_w;
  // Number of entries in the input's block table; it bounds every lookup below.
  const int64_t entries = int64_t((in->height + 7) / 8) * sh;
  uint8_t* const* table = kdu::kernels::view_table(*in);
  Stage st{k, Conversion{}, bias};
  std::vector<int32_t> dense;
  std::vector<int64_t> acc(32);
  const uint32_t out_start = h16 ? start_code_h(0, g.ocol) : start_code_b(0, g.ocol);
  const uint32_t pos_mask = h16 ? 0x700u : 0x7E0u;
  for (uint32_t ob = 0; ob < out_blocks; ++ob) {
    unpack_weights(k, g, wts, ob, C, dense);
    const uint32_t live = std::min<uint32_t>(32, out->depth - ob * 32);
    for (uint32_t y = 0; y < out->height; ++y)
      for (uint32_t x = 0; x < out->width; ++x) {
        const uint32_t R = y / 8, yy = y % 8, c = (x + g.ocol) / K, xx = (x + g.ocol) % K;
        std::fill(acc.begin(), acc.end(), 0);
        // Starts one block column to the left of the output's, and the column carry below brings
        // the position back.
        int64_t pos = int64_t(R) * sh + (int64_t(c) - 1) * sw;
        uint32_t word = w[2];
        for (uint32_t p = 0; p < P; ++p) {
          pos += part_pairs[2 * p];
          const uint32_t pv = uint32_t(part_pairs[2 * p + 1]);
          // Each part replaces the position bits, while the bits outside the mask keep what the
          // XORs of earlier taps left in them.
          word = (word & ~pos_mask) | (h16 ? (pv & 7u) << 8 : (pv & 63u) << 5);
          for (uint32_t t = 0; t < T; ++t) {
            // The change accumulates from tap to tap, so the taps must be visited in table order
            // and none may be skipped before this line.
            word ^= uint32_t(tap_pairs[2 * t + 1]);
            const uint32_t tr = rowf(word);
            const uint32_t tc = h16 ? (((word >> 1) & 1u) | (((word >> 7) & 1u) << 1)) : colf(word);
            // The base is then one block column before the first, and a tap column of 0 cannot
            // carry out of it because xx is below K. The tap reads as zero.
            if (c == 0 && tc == 0) continue;
            const uint32_t rr = tr + yy, cc = tc + xx;
            // Rows past 7 and columns past K - 1 move on to the next block. The part step has
            // accumulated in pos, while the tap step applies to this tap alone.
            const int64_t at = pos + tap_pairs[2 * t] + int64_t(rr / 8) * sh + int64_t(cc / K) * sw;
            const size_t kidx = size_t(p) * T + t;
            for (uint32_t ib = 0; ib < g.in_blocks; ++ib) {
              const int64_t e = at + (g.grouped ? ob : ib);
              // Outside the table the input counts as zero, so the tap adds nothing.
              if (e < 0 || e >= entries) continue;
              uint8_t const* blk = table[e];
              int32_t const* wr = &dense[(kidx * C + ib * 32) * 32];
              for (uint32_t ch = 0; ch < 32; ++ch) {
                // An 8-bit block has 256 bytes per row and 32 per column: row 9, column 10,
                // channel 5 is byte 256 + 64 + 5 = 325 of its block. A 16-bit block has 128
                // elements per row, with the two columns of a pair interleaved by channel.
                const int64_t a = h16 ? int64_t(reinterpret_cast<uint16_t const*>(blk)[(rr % 8) * 128 + ((cc / 2) % 2) * 64 + ch * 2 + cc % 2])
                                      : int64_t(blk[(rr % 8) * 256 + (cc % 8) * 32 + ch]);
                if (a == 0) continue;
                for (uint32_t kk = 0; kk < 32; ++kk) acc[kk] += a * wr[ch * 32 + kk];
              }
            }
          }
        }
        for (uint32_t kk = 0; kk < live; ++kk) {
          const uint32_t v = st.convert(acc[kk], ob * 32 + kk);
          if (h16)
            *crouton_element_h(*out, out_start, y, x, ob * 32 + kk) = uint16_t(v);
          else
            *crouton_element_b(*out, out_start, y, x, ob * 32 + kk) = uint8_t(v);
        }
      }
  }
  return 0;
}

}  // namespace kdu_mu

namespace {
constexpr KernelKind kind(bool act16, Weights wt, bool gen2, Family f, FilterShape s = FilterShape::general) {
  return KernelKind{act16, wt, gen2, f, s};
}
}  // namespace

// Each entry fixes its kind at compile time and passes no conversion list, which Stage does not
// need for the first generation.
#define GEN1(name, ...)                                                                                     \
  int name(const CroutonView* out, const CroutonView* in, const uint8_t* weights, const int32_t* bias,      \
           const ztu_conv_ctl* ctl) {                                                                        \
    static constexpr KernelKind k = kind(__VA_ARGS__);                                                       \
    return run_kernel(k, out, in, weights, bias, ctl, nullptr);                                              \
  }
// As above, but the sixth argument is the conversion list; a null one selects the default
// conversion.
#define GEN2(name, ...)                                                                                     \
  int name(const CroutonView* out, const CroutonView* in, const uint8_t* weights, const int32_t* bias,      \
           const ztu_conv_ctl* ctl, const int32_t* cvt) {                                                    \
    static constexpr KernelKind k = kind(__VA_ARGS__);                                                       \
    return run_kernel(k, out, in, weights, bias, ctl, cvt);                                                  \
  }

constexpr bool B8 = false, H16 = true;
constexpr Weights WB = Weights::w8, WH = Weights::w16, WN = Weights::w4;

extern "C" {
// First generation.
GEN1(ztu_convbbb_stride1, B8, WB, false, Family::s1)
GEN1(ztu_convbbb_stride1_aligned, B8, WB, false, Family::s1)
GEN1(ztu_convbbb1x1_stride1, B8, WB, false, Family::s1x1)
GEN1(ztu_convbbb1x1_stride1_unaligned, B8, WB, false, Family::s1x1)
GEN1(ztu_convbbb_stride2, B8, WB, false, Family::s2)
GEN1(ztu_convbbb1xN_stride2, B8, WB, false, Family::s2, FilterShape::one_by_n)
GEN1(ztu_convbbbNx1_stride2, B8, WB, false, Family::s2, FilterShape::n_by_one)
GEN1(ztu_convhbh_stride1, H16, WB, false, Family::s1)
GEN1(ztu_convhbh_stride1_aligned, H16, WB, false, Family::s1)
GEN1(ztu_convhbh1x1_stride1, H16, WB, false, Family::s1x1)
GEN1(ztu_convhbh1x1_stride1_unaligned, H16, WB, false, Family::s1x1)
GEN1(ztu_convhbh_stride2, H16, WB, false, Family::s2)
GEN1(ztu_convhbh1xN_stride2, H16, WB, false, Family::s2, FilterShape::one_by_n)
GEN1(ztu_convhbhNx1_stride2, H16, WB, false, Family::s2, FilterShape::n_by_one)
GEN1(ztu_convhbh_w5_stride1, H16, WB, false, Family::wide)
GEN1(ztu_convhbh_wide_stride1, H16, WB, false, Family::wide)
GEN1(ztu_convhbh_wide_stride1_above, H16, WB, false, Family::wide)
// Second generation.
GEN2(ztu_gen2_convbbb_stride1, B8, WB, true, Family::s1)
GEN2(ztu_gen2_convbbb_stride1_aligned, B8, WB, true, Family::s1)
GEN2(ztu_gen2_convbbb1x1_stride1, B8, WB, true, Family::s1x1)
GEN2(ztu_gen2_convbbb1x1_stride1_unaligned, B8, WB, true, Family::s1x1)
GEN2(ztu_gen2_convbbb1x1deep_stride1, B8, WB, true, Family::s1x1)
GEN2(ztu_gen2_convbbb_stride2, B8, WB, true, Family::s2)
GEN2(ztu_gen2_convbbb1xN_stride2, B8, WB, true, Family::s2, FilterShape::one_by_n)
GEN2(ztu_gen2_convbbbNx1_stride2, B8, WB, true, Family::s2, FilterShape::n_by_one)
GEN2(ztu_gen2_convbnb_stride1, B8, WN, true, Family::bnb_s1)
GEN2(ztu_gen2_convbnb1x1_stride1, B8, WN, true, Family::bnb_1x1)
GEN2(ztu_gen2_convbnb1x1_stride1_unaligned, B8, WN, true, Family::bnb_1x1)
GEN2(ztu_gen2_convbnb1x1deep_stride1, B8, WN, true, Family::bnb_1x1)
GEN2(ztu_gen2_convbnb_stride2, B8, WN, true, Family::bnb_s2)
GEN2(ztu_gen2_convhbh_stride1, H16, WB, true, Family::s1)
GEN2(ztu_gen2_convhbh_stride1_aligned, H16, WB, true, Family::s1)
GEN2(ztu_gen2_convhhh_stride1, H16, WH, true, Family::s1)
GEN2(ztu_gen2_convhhh_stride1_aligned, H16, WH, true, Family::s1)
GEN2(ztu_gen2_convhbh1x1_stride1, H16, WB, true, Family::s1x1)
GEN2(ztu_gen2_convhbh1x1_stride1_unaligned, H16, WB, true, Family::s1x1)
GEN2(ztu_gen2_convhhh1x1_stride1, H16, WH, true, Family::s1x1)
GEN2(ztu_gen2_convhhh1x1_stride1_unaligned, H16, WH, true, Family::s1x1)
GEN2(ztu_gen2_convhbh_stride2, H16, WB, true, Family::s2)
GEN2(ztu_gen2_convhbh1xN_stride2, H16, WB, true, Family::s2, FilterShape::one_by_n)
GEN2(ztu_gen2_convhbhNx1_stride2, H16, WB, true, Family::s2, FilterShape::n_by_one)
GEN2(ztu_gen2_convhhh_stride2, H16, WH, true, Family::s2)
GEN2(ztu_gen2_convhhh1xN_stride2, H16, WH, true, Family::s2, FilterShape::one_by_n)
GEN2(ztu_gen2_convhhhNx1_stride2, H16, WH, true, Family::s2, FilterShape::n_by_one)
GEN2(ztu_gen2_convhbh_w5_stride1, H16, WB, true, Family::wide)
GEN2(ztu_gen2_convhbh_wide_stride1, H16, WB, true, Family::wide)
GEN2(ztu_gen2_convhbh_wide_stride1_above, H16, WB, true, Family::wide)
GEN2(ztu_gen2_convhhh_w5_stride1, H16, WH, true, Family::wide)
GEN2(ztu_gen2_convhhh_wide_stride1, H16, WH, true, Family::wide)
GEN2(ztu_gen2_convhhh_wide_stride1_above, H16, WH, true, Family::wide)

// Dilated kernels (no caller in the runtime): the sixth argument is the tap table.
#define DILATE(name, ...)                                                                                   \
  int name(const CroutonView* out, const CroutonView* in, const uint8_t* weights, const int32_t* bias,      \
           const ztu_conv_ctl* ctl, const int32_t* taps) {                                                   \
    static constexpr KernelKind k = kind(__VA_ARGS__);                                                       \
    return run_dilated(k, out, in, weights, bias, ctl, taps);                                                \
  }
DILATE(ztu_convbbb_dilate_stride1, B8, WB, false, Family::s1)
DILATE(ztu_convhbh_dilate_stride1, H16, WB, false, Family::s1)
DILATE(ztu_gen2_convbbb_dilate_stride1, B8, WB, true, Family::s1)
DILATE(ztu_gen2_convbnb_dilate_stride1, B8, WN, true, Family::s1)
DILATE(ztu_gen2_convhbh_dilate_stride1, H16, WB, true, Family::s1)
DILATE(ztu_gen2_convhhh_dilate_stride1, H16, WH, true, Family::s1)

// The 4-bit stride-1 kernel handles both alignments itself; its aligned
// entry does nothing.
int ztu_gen2_convbnb_stride1_aligned(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*,
                                     const ztu_conv_ctl*, const int32_t*) {
  // The same value that run_kernel returns for a block it cannot decode; no output is written.
  return -1;
}
}  // extern "C"
