// The matrix-unit operand block builders and the two tap maps.
#include "kernels/matrix_unit_conv.h"

using namespace kdu_mu;

namespace {

// Writes operand words in plain order and remembers which ones need the 16-bit reordering. The
// reordering waits for finish so that builders can still patch the low five bits in place; finish
// must therefore come last and run once. Writing a word twice is harmless, since the mask still
// reorders it once.
struct Writer {
  ztu_conv_ctl* c;
  bool h16;
  uint32_t reorder_mask = 0;  // words that the 16-bit form reorders
  void off(unsigned i, uint32_t v) {
    c->w[i] = v;
    reorder_mask |= 1u << i;
  }
  void lim(unsigned i, uint32_t v) { off(i, v); }
  void set(unsigned i, uint32_t v) { c->w[i] = v; }
  void finish() {
    if (!h16) return;
    for (unsigned i = 0; i < 13; ++i)
      if (reorder_mask & (1u << i)) c->w[i] = reorder16(c->w[i]);
  }
};

// Index of the last 4-channel group of an input block, capped at 7: depth 5 gives 1, depth 32 and
// above give 7, and depth 0 counts like depths 1 to 4.
inline uint32_t groups_m(uint32_t in_depth) { return in_depth > 31 ? 7u : (in_depth == 0 ? 0u : (in_depth - 1) / 4); }
// The builders treat a value of 3 or more in this field as a request for a short depth of that
// many channels.
inline uint32_t short_n(uint32_t flags) { return (flags >> 8) & 31u; }
inline uint32_t with_low5(uint32_t w, uint32_t v) { return (w & ~31u) | (v & 31u); }

}  // namespace

extern "C" {

// Splits the filter rows into those in the current block row (words 2, 3, 6) and the `row` rows
// above it (words 4, 5, 7). A 16-bit filter wider than 4 columns puts the remaining columns in
// words 8 to 11. Lengths are stored as bytes minus one, and decode_geometry recovers the filter
// size from them, so both sides must change together.
void ztu_conv_ctl_s1(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth, uint32_t col,
                     uint32_t row, uint32_t flags) {
  Writer wr{ctl, (mode & 1u) != 0};
  const uint32_t m = groups_m(in_depth);
  const uint32_t n = short_n(flags);
  const bool sd = n >= 3;
  // Bytes of one tap for 32 outputs: depth 16 gives m = 3 and 512 bytes, while a short depth of 5
  // gives 160.
  const uint32_t B = sd ? 32 * n : (m + 1) * 128;
  // May wrap when the whole filter lies above. The reader takes the product in word 6 as signed,
  // so fh = 3 with row = 5 still comes back as -2 + 5 = 3.
  const uint32_t cur = fh - row;
  uint32_t offs = 0, lims = 0;  // words written, for the short-depth fields
  auto off = [&](unsigned i, uint32_t v) {
    wr.off(i, v);
    offs |= 1u << i;
  };
  auto lim = [&](unsigned i) {
    wr.lim(i, operand_limit(m));
    lims |= 1u << i;
  };
  if (!wr.h16 || fw <= 4) {
    // A 16-bit pixel spans two byte columns, so up to 4 pixels fit the 8 columns of a block.
    const uint32_t fw2 = wr.h16 ? 2 * fw : fw;
    off(2, operand_offset(int(cur) - 1, int(fw2) - 1));
    lim(3);
    wr.set(6, B * cur * fw - 1);
    if (row != 0) {
      off(4, operand_offset(8 - int(row), int(fw2) - 1));
      lim(5);
      wr.set(7, B * row * fw - 1);
    }
  } else {
    off(2, operand_offset(int(cur) - 1, 7));
    lim(3);
    wr.set(6, B * cur * 4 - 1);
    wr.set(8, B * cur * (fw - 4) - 1);
    off(10, operand_offset(int(cur) - 1, 2 * int(fw) - 1));
    if (row != 0) {
      off(4, operand_offset(8 - int(row), 7));
      lim(5);
      wr.set(7, B * row * 4 - 1);
      wr.set(9, B * row * (fw - 4) - 1);
      off(11, operand_offset(8 - int(row), 2 * int(fw) - 1));
    }
  }
  if (sd) {
    for (unsigned i = 0; i < 13; ++i) {
      // A short depth of 5 puts 4 in the low bits of the limits and 27 in those of the offsets.
      // This has to precede finish, which may move these bits.
      if (lims & (1u << i)) ctl->w[i] = with_low5(ctl->w[i], n - 1);
      else if (offs & (1u << i)) ctl->w[i] = with_low5(ctl->w[i], 32 - n);
    }
    flags &= ~kOpfShortDepthMask;
  }
  wr.set(12, flags);
  wr.set(1, 0x700);
  wr.off(0, (col * 32) & 0x7FFu);
  wr.finish();
}

void ztu_conv_ctl_s1_1x1(ztu_conv_ctl* ctl, uint32_t mode, uint32_t in_depth, uint32_t col, uint32_t row,
                         uint32_t flags) {
  Writer wr{ctl, (mode & 1u) != 0};
  // Describes the last input block only, unlike groups_m: depth 40 leaves 8 channels there, so m1
  // = 1 and B1 = 256.
  const uint32_t m1 = (in_depth == 0 ? 0u : (in_depth - 1) / 4) % 8;
  const uint32_t B1 = (m1 + 1) * 128;
  const bool deep8 = (flags & kOpfDeep) != 0 && !wr.h16;
  const uint32_t run = deep8 ? (in_depth > 32 ? 2048u : 2 * B1) : B1;
  wr.set(6, run - 1);
  wr.lim(3, 0x700u | (deep8 && in_depth > 32 ? 28u : m1 * 4) | 3u);
  wr.off(2, operand_offset(-int(row), 0));
  const uint32_t n = short_n(flags);
  if (n >= 3) {
    wr.set(6, 32 * n - 1);
    wr.lim(3, 0x700u | (n - 1));
    // Patches the offset stored just above, so the earlier write of word 2 has to come first.
    wr.off(2, with_low5(ctl->w[2], 32 - n));
    flags &= ~kOpfShortDepthMask;
  }
  wr.set(12, flags);
  wr.set(1, 0x700);
  wr.off(0, (col * 32) & 0x7FFu);
  wr.finish();
}

void ztu_conv_ctl_s1_bnb(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth, uint32_t col,
                         uint32_t row, uint32_t flags) {
  // With an odd mode, words 2 to 7 keep what the caller left in them.
  if ((mode & 1u) == 0) {
    const uint32_t m = groups_m(in_depth);
    const uint32_t B = (m + 1) * 128;
    ctl->w[2] = operand_offset(-int(row), int(col));
    ctl->w[3] = ctl->w[5] = operand_limit(m);
    ctl->w[4] = operand_offset(int(fh) - 1 - int(row), int(col) + 1 - int(fw));
    ctl->w[6] = B * (col + 1) - 1;
    // With col + 1 equal to fw the length is zero and the word wraps to all ones; the flag set in
    // word 12 marks that there is no second part.
    ctl->w[7] = B * (fw - col - 1) - 1;
  }
  ctl->w[0] = 0;
  ctl->w[1] = 0x700;
  ctl->w[12] = flags | (col + 1 >= fw ? kOpfNoSecondPart : 0u);
}

void ztu_conv_ctl_s1_1x1_bnb(ztu_conv_ctl* ctl, uint32_t mode, uint32_t in_depth, uint32_t col, uint32_t row,
                             uint32_t flags) {
  if ((mode & 1u) == 0) {
    const uint32_t m = groups_m(in_depth);
    const uint32_t B = (m + 1) * 128;
    const bool deep = (flags & kOpfDeep) != 0;
    ctl->w[2] = operand_offset(-int(row), int(col));
    ctl->w[3] = 0x700u | (in_depth > 32 && deep ? 28u : m * 4) | 3u;
    ctl->w[6] = (deep ? (in_depth > 32 ? 2048u : 2 * B) : B) - 1;
  }
  ctl->w[0] = 0;
  ctl->w[1] = 0x700;
  ctl->w[12] = flags;
}

// Splits the filter by row and column parity into four parts. A 3 x 3 filter gives 4, 2, 2 and 1
// taps in words 6 to 9. An empty part stores all ones, which reads back as 0 once 1 is added.
void ztu_conv_ctl_s2(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth, uint32_t col) {
  Writer wr{ctl, (mode & 1u) != 0};
  const uint32_t m = groups_m(in_depth);
  const uint32_t B = (m + 1) * 128;
  const int re = int(fh + 1) / 2, ro = int(fh) / 2;
  const int ce = wr.h16 ? int((fw + 1) & ~1u) : int(fw + 1) / 2;
  const int co = wr.h16 ? int(fw & ~1u) : int(fw) / 2;
  wr.off(2, operand_offset(re - 1, ce - 1));
  wr.off(4, operand_offset(re - 1, co - 1));
  wr.off(10, operand_offset(ro - 1, ce - 1));
  wr.off(11, operand_offset(ro - 1, co - 1));
  wr.lim(3, operand_limit(m));
  wr.lim(5, operand_limit(m));
  wr.set(6, B * ((fw + 1) / 2) * uint32_t(re) - 1);
  wr.set(7, B * (fw / 2) * uint32_t(re) - 1);
  wr.set(8, B * ((fw + 1) / 2) * uint32_t(ro) - 1);
  wr.set(9, B * (fw / 2) * uint32_t(ro) - 1);
  wr.off(0, (col * 32) & 0x7FFu);
  wr.set(1, 0x700);
  wr.set(12, 0);
  wr.finish();
}

void ztu_conv_ctl_s2_bnb(ztu_conv_ctl* ctl, uint32_t, uint32_t fh, uint32_t fw, uint32_t in_depth) {
  const uint32_t m = groups_m(in_depth);
  const uint32_t B = (m + 1) * 128;
  const uint32_t e = (fw + 1) / 2, re = (fh + 1) / 2, ro = fh / 2;
  ctl->w[2] = operand_offset(int(re) - 1, 1 - int(e));
  ctl->w[4] = operand_offset(int(ro) - 1, 1 - int(e));
  ctl->w[10] = operand_offset(int(re) - 1, 0);
  // The column field carries the parity of fw, without which widths 5 and 6 (both e = 3) would
  // read back alike.
  ctl->w[11] = operand_offset(int(ro) - 1, int(fw % 2));
  ctl->w[3] = ctl->w[5] = operand_limit(m);
  ctl->w[6] = B * (e - 1) * re - 1;
  ctl->w[7] = B * (e - 1) * ro - 1;
  ctl->w[8] = B * re - 1;
  ctl->w[9] = B * ro - 1;
  ctl->w[0] = 0;
  ctl->w[12] = 0;
  ctl->w[1] = 0x700;
}

void ztu_conv_ctl_dilate(ztu_conv_ctl* ctl, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t in_depth, uint32_t col,
                         uint32_t flags) {
  Writer wr{ctl, (mode & 1u) != 0};
  const uint32_t m = groups_m(in_depth);
  const uint32_t B = (m + 1) * 128;
  wr.off(0, (col * 32) & 0x7E0u);
  wr.set(1, 0x700);
  wr.set(2, 0);
  wr.lim(3, operand_limit(m));
  wr.set(6, B * fh * fw - 1);
  // Word 7 holds the length of one tap and word 6 that of all taps; run_dilated checks both
  // against its tap table.
  wr.set(7, B - 1);
  wr.set(12, flags);
  wr.finish();
}

// Weights are stored phase by phase, in the order even-even, even-odd, odd-even, odd-odd, with
// columns reversed inside a phase. For a 3 x 3 filter, row 1 and column 2: the phases before hold
// 4 + 2 taps, the place inside the phase is 0, so slot 6 is position (2, 0).
void weights_tap_position_s2x2(uint32_t* out_row, uint32_t* out_col, uint32_t row, uint32_t col, uint32_t fh,
                               uint32_t fw) {
  auto count = [](uint32_t n, uint32_t parity) { return parity ? n / 2 : (n + 1) / 2; };
  const uint32_t pr = row & 1u, pc = col & 1u;
  uint32_t base = 0;
  for (uint32_t p = 0; p < pr * 2 + pc; ++p) base += count(fh, p >> 1) * count(fw, p & 1u);
  const uint32_t nc = count(fw, pc);
  const uint32_t slot = base + (row / 2) * nc + (nc - 1 - col / 2);
  *out_row = slot / fw;
  *out_col = slot % fw;
}

// Columns are stored in reverse. Wider filters keep their last four columns first, for all rows,
// then the rest. With fh = 3 and fw = 5, row 1 column 4 is slot 4, and row 1 column 0 is slot 12 +
// 1 = 13, position (2, 3).
void weights_tap_position(uint32_t* out_row, uint32_t* out_col, uint32_t row, uint32_t col, uint32_t fh,
                          uint32_t fw) {
  if (fw <= 4) {
    *out_row = row;
    *out_col = fw - 1 - col;
    return;
  }
  const uint32_t slot = col >= fw - 4 ? 4 * row + fw - 1 - col : 4 * fh + (fw - 4) * row + fw - 5 - col;
  *out_row = slot / fw;
  *out_col = slot % fw;
}

}  // extern "C"
