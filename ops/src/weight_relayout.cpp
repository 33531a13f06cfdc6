// Matrix-unit weight re-layout: a flat unsigned 8-bit filter (fh, fw, ic, oc)
// into the blocked, packed or shuffled signed layouts of the matrix unit, in
// the tap order its kernels walk (matrix_unit_contract.h), with the
// per-output-channel rescale to signed bytes; and the column min/max scans of
// the scale-from-weights op.
//
// The drivers describe each chunk of filter columns (or stride-2 phase) in
// a coordination record; the core writes every block of that chunk.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "conv_prep.h"

namespace kdu_prep {
namespace {

// Re-orders a flat filter by splitting it into chunks and handing each one to a single copying
// core. For stride 1 a chunk is a run of columns; for stride 2 it is one of four row and column
// phases. Each driver takes the strides common to the filter from base_record, adds the chunk's
// own start, step and tap counts, then calls relayout_weights_u8 once per chunk. Chunks do not
// overlap because each starts after the taps already placed. The tap-position functions compute
// the resulting slot of a kernel tap without moving data, and the column scans stand apart from
// all this.
enum class Form { blocked, packed, shuffled };

// Packed taps hold all input channels rounded up to a multiple of 4, so ic = 6 takes 32 * 8 = 256
// bytes. The other forms spend a full 32 x 32 block per input group.
uint32_t tap_bytes(Form f, uint32_t ic) { return f == Form::packed ? 32u * round_up(ic, 4) : 1024u; }

// The record shared by all chunks of one filter; the drivers set the chunk's
// own fields.
RelayoutRecord base_record(Form f, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc, uint32_t zp) {
  RelayoutRecord r{};
  const uint32_t tb = tap_bytes(f, ic);
  const uint32_t og = (oc + 31) / 32;
  const uint32_t ig = f == Form::packed ? 1u : (ic + 31) / 32;
  const uint32_t region = fh * fw * tb;  // one (output group, input group)
  r.zp = zp;
  r.oc_stride = oc;
  r.dst_tap_stride = tb;
  r.oc_rem = oc % 32;
  r.ic = ic;
  r.oc = oc;
  // Counts whole rows of four padding input channels: ic = 20 gives 12 / 4 = 3, while ic = 30
  // gives 0 because the division rounds down.
  r.zp_pad_rows = (f != Form::packed && ic % 32 != 0) ? (32 - ic % 32) / 4 : 0;
  r.in_groups = ig;
  // Shuffled keeps all output groups of one input group together; the other forms keep all input
  // groups of one output group together.
  if (f == Form::shuffled) {
    r.dst_out_group_stride = region;
    r.dst_in_group_stride = region * og;
  } else {
    r.dst_in_group_stride = region;
    r.dst_out_group_stride = region * ig;
  }
  return r;
}

}  // namespace

void relayout_weights_u8(RelayoutRecord const& r, uint8_t const* src, uint8_t* dst, int32_t const* mult) {
  // The record carries no form, so packed is inferred from its strides. A packed filter with ic
  // from 29 to 32 also has 1024-byte taps and is taken as blocked here, which is harmless since
  // both cases give 8 quads.
  const bool packed = r.in_groups == 1 && r.dst_tap_stride != 1024u;
  const uint32_t groups_out = (r.oc + 31) / 32;
  const uint32_t quads = packed ? (r.ic + 3) / 4 : 8u;
  for (uint32_t og = 0; og < groups_out; ++og) {
    for (uint32_t ig = 0; ig < r.in_groups; ++ig) {
      uint8_t* region = dst + og * r.dst_out_group_stride + ig * r.dst_in_group_stride + r.dst_first;
      for (uint32_t row = 0; row < r.rows; ++row) {
        for (uint32_t t = 0; t < r.taps; ++t) {
          // Signed 64-bit arithmetic is needed because tap_step is negative: the walk starts at
          // the chunk's last tap and moves back.
          const int64_t s_off = int64_t(r.src_first) + int64_t(row) * r.src_row_stride + int64_t(t) * r.tap_step;
          uint8_t const* s = src + s_off;
          uint8_t* d = region + row * r.dst_row_stride + t * r.dst_tap_stride;
          for (uint32_t q = 0; q < quads; ++q) {
            for (uint32_t j = 0; j < 4; ++j) {
              const uint32_t i = ig * 32 + 4 * q + j;
              // Input channel i and output channel o land at q * 128 + o * 4 + j, so i = 5, o = 2
              // goes to byte 128 + 8 + 1 = 137 of the tap.
              uint8_t* dq = d + q * 128 + j;
              // Rows past ic have no live channels and become padding throughout. In the last
              // output group only the remainder is live: oc = 40 leaves 8 live and 24 padded.
              const uint32_t live = i < r.ic ? std::min<uint32_t>(32, r.oc - og * 32) : 0;
              uint8_t const* si = s + size_t(i) * r.oc_stride + og * 32;
              int32_t const* mo = mult == nullptr ? nullptr : mult + og * 32;
              for (uint32_t o = 0; o < live; ++o)
                dq[o * 4] = mo == nullptr ? si[o] : uint8_t(rescale_weight(si[o], r.zp, mo[o]));
              // Without multipliers the source bytes are copied unchanged, so a zero weight has to
              // be stored as zp.
              const uint8_t pad = mult == nullptr ? uint8_t(r.zp) : 0;  // zp rescales to 0
              for (uint32_t o = live; o < 32; ++o) dq[o * 4] = pad;
            }
          }
        }
      }
    }
  }
}

namespace {

// One chunk of columns [c0, c0 + cw) of every row, taps reversed, placed after
// `before` taps of every row.
void chunk(Form f, uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc, uint32_t zp,
           int32_t const* mult, uint32_t c0, uint32_t cw, uint32_t before) {
  RelayoutRecord r = base_record(f, fh, fw, ic, oc, zp);
  const int32_t tap = int32_t(ic * oc);
  r.taps = cw;
  r.rows = fh;
  r.tap_step = -tap;
  // Points at the last column of the chunk; with c0 = 3 and cw = 4 the columns are read 6, 5, 4,
  // 3.
  r.src_first = int32_t(c0 + cw - 1) * tap;
  r.src_row_stride = fw * ic * oc;
  r.dst_row_stride = cw * r.dst_tap_stride;
  // Earlier chunks hold their columns for every row, hence the factor fh.
  r.dst_first = fh * before * r.dst_tap_stride;
  relayout_weights_u8(r, src, dst, mult);
}

// Chunks are taken from the right edge leftwards. With fw = 7 and split = 4, columns 3 to 6 are
// placed first, then 0 to 2. A split of 0, or one not below fw, gives a single chunk.
void driver_s1(Form f, uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
               uint32_t zp, int32_t const* mult, uint32_t split) {
  if (fh == 0 || fw == 0 || ic == 0 || oc == 0) return;
  if (split == 0 || split >= fw) {
    chunk(f, src, dst, fh, fw, ic, oc, zp, mult, 0, fw, 0);
    return;
  }
  uint32_t done = 0;
  while (done < fw) {
    const uint32_t cw = std::min(split, fw - done);
    chunk(f, src, dst, fh, fw, ic, oc, zp, mult, fw - done - cw, cw, done);
    done += cw;
  }
}

}  // namespace

void relayout_weights_u8_s1(uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
                            uint32_t zp, bool packed, int32_t const* mult, uint32_t split) {
  driver_s1(packed ? Form::packed : Form::blocked, src, dst, fh, fw, ic, oc, zp, mult, split);
}

void relayout_weights_u8_shuffled(uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
                                  uint32_t zp, int32_t const* mult) {
  driver_s1(Form::shuffled, src, dst, fh, fw, ic, oc, zp, mult, 0);
}

void relayout_weights_u8_s2x2(uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
                              uint32_t zp, bool packed, int32_t const* mult) {
  if (fh == 0 || fw == 0 || ic == 0 || oc == 0) return;
  const Form f = packed ? Form::packed : Form::blocked;
  const int32_t tap = int32_t(ic * oc);
  uint32_t before = 0;  // taps of the phases already placed
  for (uint32_t rp = 0; rp < 2; ++rp) {
    for (uint32_t cp = 0; cp < 2; ++cp) {
      const uint32_t rows = (fh + 1 - rp) / 2;
      const uint32_t cols = (fw + 1 - cp) / 2;
      // A filter with one row or column has empty odd phases; skipping them also keeps cols - 1
      // from wrapping below.
      if (rows == 0 || cols == 0) continue;
      RelayoutRecord r = base_record(f, fh, fw, ic, oc, zp);
      r.taps = cols;
      r.rows = rows;
      r.tap_step = -2 * tap;
      // Starts at the phase's last column and steps back by two: fw = 5 reads 4, 2, 0 in the even
      // phase and 3, 1 in the odd one.
      r.src_first = int32_t(rp * fw + cp + 2 * (cols - 1)) * tap;
      r.src_row_stride = 2 * fw * ic * oc;
      r.dst_row_stride = cols * r.dst_tap_stride;
      r.dst_first = before * r.dst_tap_stride;
      relayout_weights_u8(r, src, dst, mult);
      before += rows * cols;
    }
  }
}

// Starting the product from the 64-bit og keeps it from wrapping at 32 bits. For a 3x3 filter with
// ic = 20 and oc = 40, packed needs 2 * 9 * 32 * 20 = 11520 bytes and blocked 2 * 9 * 1024 =
// 18432.
uint64_t relayout_bytes(uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc, bool packed) {
  const uint64_t og = (oc + 31) / 32;
  if (packed) return og * fh * fw * 32u * round_up(ic, 4);
  return og * ((ic + 31) / 32) * fh * fw * 1024u;
}

// Writes 128 minima followed by 128 maxima, so out needs 256 bytes. Row 0 seeds both values and is
// read even when rows is 0.
void column_minmax_u8(uint8_t* out, uint8_t const* src, uint32_t, uint32_t rows, uint32_t row_stride) {
  for (uint32_t c = 0; c < 128; ++c) {
    uint8_t lo = src[c], hi = src[c];
    for (uint32_t r = 1; r < rows; ++r) {
      const uint8_t v = src[size_t(r) * row_stride + c];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    out[c] = lo;
    out[128 + c] = hi;
  }
}

// Here row_stride counts 16-bit elements, not bytes, and out receives 64 minima, then 64 maxima.
void column_minmax_u16(uint16_t* out, uint16_t const* src, uint32_t, uint32_t rows, uint32_t row_stride) {
  for (uint32_t c = 0; c < 64; ++c) {
    uint16_t lo = src[c], hi = src[c];
    for (uint32_t r = 1; r < rows; ++r) {
      const uint16_t v = src[size_t(r) * row_stride + c];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    out[c] = lo;
    out[64 + c] = hi;
  }
}

void weights_tap_position_s2x2(uint32_t* out_row, uint32_t* out_col, uint32_t ky, uint32_t kx, uint32_t fh,
                               uint32_t fw) {
  const uint32_t kxo = kx & 1u, kyo = ky & 1u;
  const uint32_t R = kyo ? fh / 2 : (fh + 1) / 2;
  // Adds the taps of the phases placed earlier to the reversed position inside this phase. In a
  // 3x3 filter, ky = kx = 1 gives 2 + 6 - 0 - 1 + 1 = 8, the last slot, as
  // relayout_weights_u8_s2x2 places it.
  const uint32_t n = kxo * ((fw + 1) / 2) * R + kyo * ((fh + 1) / 2) * fw - (kx / 2) - 1 +
                     (kxo ? fw / 2 : (fw + 1) / 2) * (1 + ky / 2);
  *out_row = n / fw;
  *out_col = n % fw;
}

void weights_tap_position(uint32_t* out_row, uint32_t* out_col, uint32_t ky, uint32_t kx, uint32_t fh, uint32_t fw) {
  if (fw <= 4) {
    *out_row = ky;
    *out_col = fw - 1 - kx;
    return;
  }
  // The last four columns come first for all rows, then the other fw - 4 as one reversed chunk.
  // With fh = 3 and fw = 6, kx = 5 in row 0 gets slot 0 and kx = 1 gets 12. This agrees with
  // driver_s1 at split 4 for fw from 5 to 8.
  const uint32_t n = kx + 5 > fw ? fw + 4 * ky - kx - 1 : (fw - 5 - kx) + (fw - 4) * ky + 4 * fh;
  *out_row = n / fw;
  *out_col = n % fw;
}

}  // namespace kdu_prep
