// Slice-pad of crouton tensors (z::SlicePad_shape_inplace with crouton
// output and input): elements are copied as stored; a pad cell (h, w, d) of
// the output takes the element of the pad vector P at the same position in
// a 128-byte vector: pad_value(0, 0, w mod 4, d mod 32) for 1-byte elements,
// (0, 0, w mod 2, d mod 32) for 2-byte and (0, 0, 0, d mod 32) for 4-byte
// ones, so a pad-value tensor whose first row varies by channel gives a
// per-channel pad. Windows that miss the input give an all-pad output.
#include <immintrin.h>

#include <vector>

#include "mirror_pad_16_rows.h"
#include "pad_block_copy.h"
#include "pad_code_map.h"
#include "pad_requant_avx2.h"
#include "pad_bodies.h"
#include "vector_form.h"

namespace kora::pad_ops {

namespace {

// P: the 32-channel, 4/2/1-column pad vector of a pad-value crouton tensor,
// taken from the tile at its logical origin; positions past its padded
// extent repeat its first element.
template <typename U>
struct PadVector {
  using E = elem_t<U>;
  static constexpr unsigned cols = 4 / sizeof(E);
  E v[cols][32];
  explicit PadVector(CT<U> const& p) {
    Shape<4> const& s = *p.shape();
    // A pad tensor without elements has no value to read: the pad is zero.
    if (s.dims[0] == 0 || s.dims[1] == 0 || s.dims[2] == 0 || s.dims[3] == 0) {
      std::memset(v, 0, sizeof v);
      return;
    }
    // Typed addresses: the block once per 32 channels, offsets inside it.
    using LU = typename CT<U>::layout;
    auto at = [&p](long w, long d) {
      const long idx[4] = {0, 0, w, d};
      return static_cast<char const*>(LU::address(p.blocktab_ptr(), *p.shape(), idx));
    };
    E const first = *reinterpret_cast<E const*>(at(0, 0));
    for (unsigned c = 0; c < cols; ++c) {
      char const* base = nullptr;
      for (unsigned d = 0; d < 32; ++d) {
        const bool reach = s.pad[2] + c < s.padded[2] && s.pad[3] + d < s.padded[3] && s.padded[1] > s.pad[1];
        if (!reach) {
          v[c][d] = first;
          continue;
        }
        const uint32_t wp = s.pad[2] + c, dp = s.pad[3] + d;
        if (base == nullptr || dp % 32 == 0) base = at(long(c), long(d)) - LU::block_offset(s.pad[1], wp, dp);
        std::memcpy(&v[c][d], base + LU::block_offset(s.pad[1], wp, dp), sizeof(E));
      }
    }
  }
  E get(uint32_t w, uint32_t d) const { return v[w % cols][d % 32]; }
};

inline bool inside(int64_t i, int64_t s, uint32_t n) { return i + s >= 0 && i + s < int64_t(n); }

// The conversions of the copied codes in the block-row form, by rectangles
// (as pad_rects_copy) and by runs of bytes: 8-bit codes mapped, 32-bit
// codes requantised (AVX2 and FMA); CopyCodes: none, codes copied as
// stored.
struct CopyCodes {};
struct ByteCodes {
  ByteCodeMap const& map;
  void rects(PadRect const* r, uint32_t n, int32_t row_step, uint32_t rows) const {
    map_code_rects(r, n, row_step, rows, map);
  }
  void run(uint8_t* o, uint8_t const* x, uint32_t bytes) const { map_codes(o, x, bytes, map); }
};
struct Int32Codes {
  Requant32 q;
  void run(uint8_t* o, uint8_t const* x, uint32_t bytes) const {
    requantise_i32_run(reinterpret_cast<int32_t*>(o), reinterpret_cast<int32_t const*>(x), bytes / 4, q);
  }
  void rects(PadRect const* r, uint32_t n, int32_t row_step, uint32_t rows) const {
    requantise_i32_rects(r, n, row_step, rows, q);
  }
};

// A run of channels inside one 32-channel group of the output and of the
// input, all copied or all pad (the same for every pixel).
struct Run {
  uint32_t d, len;
  int64_t id;
  bool live;
};

// The fast form for layouts whose 32 channels of a column are contiguous
// (8- and 32-bit croutons): the output is walked in rectangles of rows and
// columns that lie inside one output block and, where copied, one input
// block; each rectangle is one strided copy of block rows (a whole-group
// run) or a copy of channel runs per column. Pad rectangles copy from a
// line of pad columns laid out as in a block row. codes: the copied codes
// are converted by it; null copies them as stored.
template <typename T, typename PV, typename Codes>
void block_slicepad(CT<T>& out, CT<T> const& in, PV const& pv, std::vector<Run> const& runs,
                    uint32_t const* z, uint32_t const* n, int64_t const* s, uint32_t wlo, uint32_t whi,
                    Codes const* codes) {
  using L = typename CT<T>::layout;
  using E = elem_t<T>;
  constexpr uint32_t eb = uint32_t(sizeof(E)), cb = 32 * eb, bh = L::block_rows, bw = L::block_cols;
  constexpr uint32_t cols = PV::cols;
  const int32_t row_step = int32_t(L::block_offset(1, 0, 0) - L::block_offset(0, 0, 0));
  alignas(32) uint8_t pad_line[(bw + cols) * cb];
  for (uint32_t c = 0; c < bw + cols; ++c) std::memcpy(pad_line + c * cb, pv.v[c % cols], cb);
  Shape<4> const& os = *out.shape();
  Shape<4> const& is = *in.shape();
  // Column rectangles, the same for every row: of a row that reads the
  // input (live) and of an all-pad row. ob / ib: block index steps from the
  // row's first block; oo / io: byte offsets inside the block row (io: into
  // the pad line where the rectangle is pad).
  struct Cols {
    uint32_t w, k, ob, oo;
    bool live;
    uint32_t ib, io;
  };
  const uint32_t odb = os.padded[3] / 32, idb = is.padded[3] / 32;
  std::vector<Cols> segs[2];
  for (unsigned kind = 0; kind < 2; ++kind)
    for (uint32_t w = 0; w < z[2];) {
      const uint32_t ow = w + os.pad[2];
      uint32_t wend = std::min<uint32_t>(z[2], w + bw - ow % bw);
      const bool col_live = kind == 1 && w >= wlo && w < whi;
      if (kind == 1) wend = std::min(wend, w < wlo ? wlo : w < whi ? whi : z[2]);
      Cols c{w, 0, ow / bw * odb, L::block_offset(0, ow, 0), col_live, 0, (w % cols) * cb};
      if (col_live) {
        const uint32_t iw = uint32_t(int64_t(w) + s[2]) + is.pad[2];
        wend = std::min<uint32_t>(wend, w + bw - iw % bw);
        c.ib = iw / bw * idb;
        c.io = L::block_offset(0, iw, 0);
      }
      c.k = wend - w;
      segs[kind].push_back(c);
      w = wend;
    }
  // The rectangles of every run of a row band, copied (and mapped) together.
  const size_t per_run = std::max(segs[0].size(), segs[1].size());
  std::vector<PadRect> rects(per_run * runs.size()), mapped(codes != nullptr ? segs[1].size() * runs.size() : 0);
  uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
  uint8_t* const* itab = reinterpret_cast<uint8_t* const*>(in.blocktab_ptr());
  const uint32_t ohb = os.padded[1] / bh, owb = os.padded[2] / bw;
  const uint32_t ihb = is.padded[1] / bh, iwb = is.padded[2] / bw;
  for (uint32_t b = 0; b < z[0]; ++b) {
    const bool b_in = inside(b, s[0], n[0]);
    for (uint32_t h = 0; h < z[1];) {
      uint32_t end = std::min<uint32_t>(z[1], h + bh - (h + os.pad[1]) % bh);
      const int64_t ih = int64_t(h) + s[1];
      const bool row_in = b_in && ih >= 0 && ih < int64_t(n[1]);
      if (b_in && ih < 0) {
        end = std::min<uint32_t>(end, uint32_t(-s[1]));
      } else if (row_in) {
        end = std::min<uint32_t>(end, h + bh - uint32_t(ih + is.pad[1]) % bh);
        end = std::min<uint32_t>(end, uint32_t(int64_t(n[1]) - s[1]));
      }
      const uint32_t rows = end - h;
      const uint32_t oh = h + os.pad[1], ob0 = ((b + os.pad[0]) * ohb + oh / bh) * owb * odb;
      uint32_t ib0 = 0, ihp = 0;
      if (row_in) {
        ihp = uint32_t(ih) + is.pad[1];
        ib0 = ((uint32_t(int64_t(b) + s[0]) + is.pad[0]) * ihb + ihp / bh) * iwb * idb;
      }
      uint32_t nr = 0, nm = 0;
      for (Run const& r : runs) {
        const bool live = row_in && r.live;
        const uint32_t bytes = r.len * eb;
        const uint32_t od = r.d + os.pad[3];
        uint8_t* const* ot = otab + ob0 + od / 32;
        const uint32_t orow = L::block_offset(oh, 0, od);
        uint8_t const* const* it = nullptr;
        uint32_t irow = 0;
        if (live) {
          const uint32_t id = uint32_t(r.id) + is.pad[3];
          it = itab + ib0 + id / 32;
          irow = L::block_offset(ihp, 0, id);
        }
        std::vector<Cols> const& list = segs[live ? 1 : 0];
        const uint32_t pad_off = (r.d % 32) * eb;
        for (Cols const& c : list) {
          uint8_t* o = ot[c.ob] + orow + c.oo;
          uint8_t const* x;
          int32_t x_step;
          if (c.live) {
            x = it[c.ib] + irow + c.io;
            x_step = row_step;
          } else {
            x = pad_line + c.io + pad_off;
            x_step = 0;
          }
          constexpr bool converts = !std::is_same_v<Codes, CopyCodes>;
          const bool map = converts && codes != nullptr && c.live;
          if (bytes == cb) {
            (map ? mapped[nm++] : rects[nr++]) = PadRect{o, x, x_step, c.k * cb};
          } else if (map) {
            if constexpr (converts)
              for (uint32_t y = 0; y < rows; ++y)
                for (uint32_t k = 0; k < c.k; ++k)
                  codes->run(o + y * row_step + k * cb, x + y * x_step + k * cb, bytes);
          } else {
            for (uint32_t y = 0; y < rows; ++y)
              for (uint32_t k = 0; k < c.k; ++k)
                std::memcpy(o + y * row_step + k * cb, x + y * x_step + k * cb, bytes);
          }
        }
      }
      if (nr != 0) pad_rects_copy(rects.data(), nr, row_step, rows);
      if constexpr (!std::is_same_v<Codes, CopyCodes>) {
        if (nm != 0) codes->rects(mapped.data(), nm, row_step, rows);
      }
      h = end;
    }
  }
}

// One channel run of a row of 16-bit crouton columns: len codes 4 bytes
// apart from the output's and the input's channel d (block index bases
// obase / ibase, in-block offsets ooff / ioff), each column by its entries
// in cols (as crouton16_runs); columns in [wlo, whi) copied where live,
// the others taking pad codes (d + k) mod 32 of their pad row. The AVX2
// form of that column loop: eight codes at a time (the run's whole dwords
// read and written back, the other column's halfwords kept), the rest one
// by one.
struct CodeRunRow {
  uint8_t* const* otab;
  uint8_t const* const* itab;
  uint32_t const* cols;
  uint32_t obase, ooff, ibase, ioff, d, len, wlo, whi, width;
  bool live;
  uint16_t const* pad[2];
};

template <bool OddOut, bool OddIn>
__attribute__((target("avx2"), always_inline)) inline void copy_codes_avx2(uint8_t* o, uint8_t const* x,
                                                                          uint32_t len) {
  uint8_t* od = o - (OddOut ? 2 : 0);
  uint8_t const* xd = x - (OddIn ? 2 : 0);
  uint32_t k = 0;
  for (; k + 8 <= len; k += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(xd + 4 * k));
    if constexpr (OddIn && !OddOut) v = _mm256_srli_epi32(v, 16);
    if constexpr (!OddIn && OddOut) v = _mm256_slli_epi32(v, 16);
    __m256i* dst = reinterpret_cast<__m256i*>(od + 4 * k);
    _mm256_storeu_si256(dst, _mm256_blend_epi16(_mm256_loadu_si256(dst), v, OddOut ? 0xAA : 0x55));
  }
  for (; k < len; ++k) std::memcpy(o + 4 * k, x + 4 * k, 2);
}

template <bool OddOut>
__attribute__((target("avx2"), always_inline)) inline void pad_codes_avx2(uint8_t* o, uint16_t const* p,
                                                                         uint32_t len) {
  uint8_t* od = o - (OddOut ? 2 : 0);
  uint32_t k = 0;
  for (; k + 8 <= len; k += 8) {
    __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + k)));
    if constexpr (OddOut) v = _mm256_slli_epi32(v, 16);
    __m256i* dst = reinterpret_cast<__m256i*>(od + 4 * k);
    _mm256_storeu_si256(dst, _mm256_blend_epi16(_mm256_loadu_si256(dst), v, OddOut ? 0xAA : 0x55));
  }
  for (; k < len; ++k) std::memcpy(o + 4 * k, p + k, 2);
}

__attribute__((target("avx2"))) void code_run_row_avx2(CodeRunRow const& r) {
  // Pad code (d + k) mod 32: contiguous up to the pad row's end, then from
  // its start.
  const uint32_t p0 = r.d % 32, first = std::min(r.len, 32 - p0);
  for (uint32_t w = 0; w < r.width; ++w) {
    const uint32_t oo = r.ooff + r.cols[4 * w + 1];
    uint8_t* o = r.otab[r.obase + r.cols[4 * w]] + oo;
    const bool odd_out = (oo & 2) != 0;
    if (r.live && w >= r.wlo && w < r.whi) {
      const uint32_t xo = r.ioff + r.cols[4 * w + 3];
      uint8_t const* x = r.itab[r.ibase + r.cols[4 * w + 2]] + xo;
      const bool odd_in = (xo & 2) != 0;
      if (odd_out) {
        odd_in ? copy_codes_avx2<true, true>(o, x, r.len) : copy_codes_avx2<true, false>(o, x, r.len);
      } else {
        odd_in ? copy_codes_avx2<false, true>(o, x, r.len) : copy_codes_avx2<false, false>(o, x, r.len);
      }
    } else {
      uint16_t const* p = r.pad[w % 2];
      if (odd_out) {
        pad_codes_avx2<true>(o, p + p0, first);
        if (first < r.len) pad_codes_avx2<true>(o + 4 * first, p, r.len - first);
      } else {
        pad_codes_avx2<false>(o, p + p0, first);
        if (first < r.len) pad_codes_avx2<false>(o + 4 * first, p, r.len - first);
      }
    }
  }
}

// 16-bit croutons where the column-pair form does not run (channel groups
// out of step with the input's, or no AVX2): each channel run of a pixel
// copied or padded code by code, as the element form does, with every
// column's block and in-block offset worked out once for all rows.
template <typename T, typename PV>
void crouton16_runs(CT<T>& out, CT<T> const& in, PV const& pv, std::vector<Run> const& runs, uint32_t const* z,
                    uint32_t const* n, int64_t const* s, uint32_t wlo, uint32_t whi) {
  using L = typename CT<T>::layout;
  using E = elem_t<T>;
  static_assert(L::elem_bytes == 2 && sizeof(E) == 2);
  constexpr uint32_t bh = L::block_rows, bw = L::block_cols;
  Shape<4> const& os = *out.shape();
  Shape<4> const& is = *in.shape();
  const uint32_t odb = os.padded[3] / 32, idb = is.padded[3] / 32;
  const uint32_t ohb = os.padded[1] / bh, owb = os.padded[2] / bw;
  const uint32_t ihb = is.padded[1] / bh, iwb = is.padded[2] / bw;
  uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
  uint8_t const* const* itab = reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr());
  const bool avx2 = use_avx2() && PV::cols == 2;
  // Per output column: its block step from the row's first block and its
  // offset in a block row; the same for the input column it reads.
  std::vector<uint32_t> cols(4 * size_t(z[2]), 0);
  for (uint32_t w = 0; w < z[2]; ++w) {
    const uint32_t ow = w + os.pad[2];
    cols[4 * w] = ow / bw * odb;
    cols[4 * w + 1] = L::block_offset(0, ow, 0);
    if (w >= wlo && w < whi) {
      const uint32_t iw = uint32_t(int64_t(w) + s[2]) + is.pad[2];
      cols[4 * w + 2] = iw / bw * idb;
      cols[4 * w + 3] = L::block_offset(0, iw, 0);
    }
  }
  for (uint32_t b = 0; b < z[0]; ++b)
    for (uint32_t h = 0; h < z[1]; ++h) {
      const bool row_in = inside(b, s[0], n[0]) && inside(h, s[1], n[1]);
      const uint32_t oh = h + os.pad[1];
      const uint32_t orow = ((b + os.pad[0]) * ohb + oh / bh) * owb * odb;
      uint32_t irow = 0, ih = 0;
      if (row_in) {
        ih = uint32_t(int64_t(h) + s[1]) + is.pad[1];
        irow = (uint32_t(int64_t(b) + s[0] + is.pad[0]) * ihb + ih / bh) * iwb * idb;
      }
      for (Run const& r : runs) {
        const uint32_t od = r.d + os.pad[3];
        const uint32_t obase = orow + od / 32, ooff = L::block_offset(oh, 0, od);
        const bool live = row_in && r.live;
        uint32_t ibase = 0, ioff = 0;
        if (live) {
          const uint32_t id = uint32_t(r.id) + is.pad[3];
          ibase = irow + id / 32;
          ioff = L::block_offset(ih, 0, id);
        }
        if (avx2) {
          code_run_row_avx2(CodeRunRow{otab, itab, cols.data(), obase, ooff, ibase, ioff, r.d, r.len, wlo, whi, z[2],
                                       live,
                                       {reinterpret_cast<uint16_t const*>(pv.v[0]),
                                        reinterpret_cast<uint16_t const*>(pv.v[1 % PV::cols])}});
          continue;
        }
        for (uint32_t w = 0; w < z[2]; ++w) {
          uint8_t* o = otab[obase + cols[4 * w]] + ooff + cols[4 * w + 1];
          if (live && w >= wlo && w < whi) {
            uint8_t const* x = itab[ibase + cols[4 * w + 2]] + ioff + cols[4 * w + 3];
            for (uint32_t k = 0; k < r.len; ++k) std::memcpy(o + 4 * k, x + 4 * k, 2);
          } else {
            E const* pad_row = pv.v[w % PV::cols];
            for (uint32_t k = 0; k < r.len; ++k) std::memcpy(o + 4 * k, &pad_row[(r.d + k) % 32], 2);
          }
        }
      }
    }
}

// Output positions [x0, x0 + n) of one block along a dimension: those in
// [lo, hi) read the input (s the window's offset, N the input's extent).
struct Live {
  uint32_t lo, hi;
};
inline Live live_range(int64_t x0, uint32_t n, int64_t s, uint32_t N) {
  const int64_t lo = std::clamp<int64_t>(-s, x0, x0 + n);
  const int64_t hi = std::clamp<int64_t>(int64_t(N) - s, lo, x0 + n);
  return Live{uint32_t(lo - x0), uint32_t(hi - x0)};
}

// The tile form needs an output without leading pads whose padded dims are
// its dims rounded up to whole blocks, and dims equal to out_size.
template <typename T>
bool tile_form_fits(CT<T> const& out, Shape4 const& out_size) {
  using L = typename CT<T>::layout;
  Shape<4> const& so = *out.shape();
  const uint32_t blk[4] = {1, L::block_rows, L::block_cols, 32};
  uint64_t blocks = 1;
  for (unsigned k = 0; k < 4; ++k) {
    if (so.pad[k] != 0 || so.dims[k] != out_size.dims[k]) return false;
    if (so.padded[k] != (uint64_t(so.dims[k]) + blk[k] - 1) / blk[k] * blk[k]) return false;
    blocks *= so.padded[k] / blk[k];
  }
  return blocks == out.blocktab_len();
}

// The output one block at a time: a block wholly in the pad is filled with
// the pad row; any other takes the input tile at its window position (the
// tile reader assembles it from the input blocks it straddles, whatever
// their alignment), then the pad rows, pad columns and pad channels of the
// block are overwritten with the pad row (whole rows, else byte-masked
// blends).
// Rows past the output's last row are left as they were, except in
// all-pad blocks (filled whole).
template <typename T, typename PV>
void tile_slicepad(CT<T>& out, CT<T> const& in, PV const& pv, uint32_t const* z, uint32_t const* n,
                   int64_t const* s) {
  using L = typename CT<T>::layout;
  constexpr uint32_t eb = uint32_t(sizeof(elem_t<T>)), bw = L::block_cols;
  constexpr uint32_t cols = PV::cols;
  static_assert(L::block_rows == 8);
  alignas(64) uint8_t pad_row[256];
  for (uint32_t c = 0; c < bw; ++c)
    for (uint32_t k = 0; k < 32; ++k) std::memcpy(pad_row + L::block_offset(0, c, k), &pv.v[c % cols][k], eb);
  struct Mask {
    uint64_t m[4];
    bool empty;
  };
  // Byte masks of a block row for the pad columns of each block column and
  // the pad channels of each depth block.
  auto set_bytes = [](Mask& mk, uint32_t off) {
    for (uint32_t i = off; i < off + eb; ++i) mk.m[i / 64] |= uint64_t(1) << (i % 64);
  };
  const uint32_t nbh = (z[1] + 7) / 8, nbw = (z[2] + bw - 1) / bw, nbd = (z[3] + 31) / 32;
  std::vector<Mask> colm(nbw), chanm(nbd);
  for (uint32_t j = 0; j < nbw; ++j) {
    const Live lv = live_range(int64_t(j) * bw, bw, s[2], n[2]);
    colm[j] = Mask{{0, 0, 0, 0}, lv.lo == lv.hi};
    for (uint32_t c = 0; c < bw; ++c)
      if (c < lv.lo || c >= lv.hi)
        for (uint32_t k = 0; k < 32; ++k) set_bytes(colm[j], L::block_offset(0, c, k));
  }
  for (uint32_t g = 0; g < nbd; ++g) {
    const Live lv = live_range(int64_t(g) * 32, 32, s[3], n[3]);
    chanm[g] = Mask{{0, 0, 0, 0}, lv.lo == lv.hi};
    for (uint32_t k = 0; k < 32; ++k)
      if (k < lv.lo || k >= lv.hi)
        for (uint32_t c = 0; c < bw; ++c) set_bytes(chanm[g], L::block_offset(0, c, k));
  }
  uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
  // 16-bit croutons whose window starts the input's depth blocks: the live
  // half rows are built by the halfword-selecting row kernel straight from
  // the input blocks (any column offset; the tile reader moves odd column
  // offsets element by element), the pad cells then overwritten as below.
  Shape<4> const& is = *in.shape();
  const int64_t dq = s[3] + int64_t(is.pad[3]);
  bool by_rows16 = false;
  std::vector<mirror_pad::Pair16> pairs;
  if constexpr (eb == 2) {
    by_rows16 = dq % 32 == 0;
    for (uint32_t j = 0; by_rows16 && j < nbw; ++j) {
      if (colm[j].empty) continue;
      const uint32_t idb = is.padded[3] / 32;
      auto src = [&](uint32_t x) {
        return uint32_t(std::clamp<int64_t>(int64_t(x) + s[2], 0, int64_t(n[2]) - 1)) + is.pad[2];
      };
      for (uint32_t w = 4 * j; w < 4 * j + 4; w += 2) {
        const uint32_t ca = src(w), cb = src(w + 1);
        pairs.push_back(mirror_pad::Pair16{j * nbd, (w / 2 % 2) * 128, ca / 4 * idb, (ca / 2 % 2) * 128, cb / 4 * idb,
                                           (cb / 2 % 2) * 128, uint8_t(ca % 2), uint8_t(cb % 2), 0});
      }
    }
  }
  // The depth blocks with live channels: one run [g0, g1).
  uint32_t g0 = 0, g1 = 0;
  while (g0 < nbd && chanm[g0].empty) ++g0;
  for (g1 = g0; g1 < nbd && !chanm[g1].empty;) ++g1;
  for (uint32_t b = 0; b < z[0]; ++b) {
    const bool b_live = inside(b, s[0], n[0]);
    for (uint32_t i = 0; i < nbh; ++i) {
      const uint32_t rows = std::min<uint32_t>(8, z[1] - 8 * i);
      const Live rl = live_range(int64_t(i) * 8, 8, s[1], n[1]);
      uint32_t pad_rows = 0;
      for (uint32_t r = 0; r < rows; ++r)
        if (r < rl.lo || r >= rl.hi) pad_rows |= 1u << r;
      const bool row_pad = !b_live || rl.lo == rl.hi;
      if (by_rows16 && !row_pad && rl.lo < rows && g0 < g1) {
        const uint32_t ihb = is.padded[1] / 8, iwb = is.padded[2] / 4, idb = is.padded[3] / 32;
        const uint32_t nrows = std::min(rl.hi, rows) - rl.lo;
        const uint32_t pos = uint32_t(int64_t(8 * i + rl.lo) + s[1]) + is.pad[1];
        const uint32_t bi = uint32_t(int64_t(b) + s[0]) + is.pad[0];
        uint8_t const* const* itab = reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr());
        mirror_pad::Rows16 r{};
        r.orow = rl.lo;
        r.rows = nrows;
        r.irow = pos % 8;
        r.split = std::min(nrows, 8 - r.irow);
        r.channels = 32;
        r.depth_blocks = g1 - g0;
        const uint32_t ig = uint32_t((int64_t(32 * g0) + dq) / 32);
        r.otab = otab + size_t(b * nbh + i) * nbw * nbd + g0;
        r.itab0 = itab + (size_t(bi * ihb + pos / 8) * iwb) * idb + ig;
        r.itab1 = r.rows > r.split ? r.itab0 + size_t(iwb) * idb : nullptr;
        mirror_pad::mirror16_rows(r, pairs.data(), uint32_t(pairs.size()));
      }
      uint8_t* const* bt = otab + size_t(b * nbh + i) * nbw * nbd;
      for (uint32_t j = 0; j < nbw; ++j)
        for (uint32_t g = 0; g < nbd; ++g, ++bt) {
          uint8_t* blk = *bt;
          if (row_pad || colm[j].empty || chanm[g].empty) {
            pad_block_fill(blk, pad_row);
            continue;
          }
          // Only the live rows are read (the others are pad rows), so a
          // tile above the input does not reach outside its block grid.
          const uint32_t lo = rl.lo, hi = std::min(rl.hi, rows);
          if (lo < hi && !by_rows16)
            in.read_tile((hi - lo) | 0x20u, blk + 256 * lo, unsigned(int64_t(b) + s[0]),
                         int(8 * int64_t(i) + lo + s[1]), int(int64_t(j) * bw + s[2]), int(32 * int64_t(g) + s[3]));
          const uint64_t mask[4] = {colm[j].m[0] | chanm[g].m[0], colm[j].m[1] | chanm[g].m[1],
                                    colm[j].m[2] | chanm[g].m[2], colm[j].m[3] | chanm[g].m[3]};
          pad_tile_fill(blk, pad_row, rows, pad_rows, mask);
        }
    }
  }
}

// One pad element for every cell: the pad vector of a uniform pad.
template <typename E>
struct UniformPad {
  static constexpr unsigned cols = 4 / sizeof(E);
  E v[cols][32];
  explicit UniformPad(E e) {
    for (auto& c : v) std::fill(std::begin(c), std::end(c), e);
  }
  E get(uint32_t, uint32_t) const { return v[0][0]; }
};

// The slice-pad of the cells [0, z) of the output: cell x copies input cell
// x + s where that lies inside the input (dims n), else takes pv.get(w, d).
// tiles_allowed: the tile form may run where it fits (it also writes cells
// of the output's edge blocks past its dims). codes (8- and 32-bit
// croutons): the copied codes are converted by it, by the block-row form.
template <typename T, typename PV, typename Codes = CopyCodes>
void slicepad_crouton_copy(CT<T>& out, CT<T> const& in, PV const& pv, uint32_t const* z, uint32_t const* n,
                           int64_t const* s, bool tiles_allowed, Codes const* codes = nullptr) {
  using E = elem_t<T>;
  const SlicePadForm form = slicepad_form();
  const bool tiles = form == SlicePadForm::tiles || (form == SlicePadForm::automatic && sizeof(E) == 2);
  if (!pad_reference_paths() && tiles && tiles_allowed && codes == nullptr &&
      (form == SlicePadForm::tiles || sizeof(E) != 2)) {
    tile_slicepad<T>(out, in, pv, z, n, s);
    return;
  }
  if constexpr (sizeof(E) == 2) {
    // 16-bit croutons by half rows where the channel groups line up.
    static_assert(PV::cols == 2);
    uint16_t pad[2][32];
    std::memcpy(pad, pv.v, sizeof pad);
    if (!pad_reference_paths() && slicepad_crouton16_pairs<T>(out, in, z, s, pad)) return;
  }
  using L = typename CT<T>::layout;
  // Bytes from one channel to the next inside a block row (16-bit croutons
  // interleave two columns).
  constexpr unsigned cs = L::elem_bytes == 2 ? 4 : L::elem_bytes;
  constexpr unsigned eb = unsigned(sizeof(E));
  auto pix = [](CT<T> const& t, int64_t b, int64_t h, int64_t w, int64_t d) {
    const long idx[4] = {long(b), long(h), long(w), long(d)};
    return static_cast<uint8_t*>(L::address(t.blocktab_ptr(), *t.shape(), idx));
  };
  const uint32_t opd = out.shape()->pad[3], ipd = in.shape()->pad[3];
  const uint32_t opw = out.shape()->pad[2], ipw = in.shape()->pad[2];
  constexpr uint32_t bw = L::block_cols;
  // Runs of channels inside one 32-channel group of the output and of the
  // input, each all copied or all pad (the same for every pixel).
  std::vector<Run> runs;
  for (uint32_t d = 0; d < z[3];) {
    uint32_t len = std::min(z[3] - d, 32u - (d + opd) % 32u);
    const int64_t id = int64_t(d) + s[3];
    const bool live = id >= 0 && id < int64_t(n[3]);
    if (live) {
      len = std::min<uint32_t>(len, 32u - uint32_t(id + ipd) % 32u);
      len = std::min<uint32_t>(len, uint32_t(int64_t(n[3]) - id));
    } else if (id < 0) {
      len = std::min<uint32_t>(len, uint32_t(-id));
    }
    runs.push_back({d, len, id, live});
    d += len;
  }
  // Bytes from one column to the next inside a block (8- and 32-bit
  // layouts; 16-bit blocks interleave column pairs and are addressed anew).
  constexpr bool steps = cs == eb;
  const uint32_t col_step = L::block_offset(0, 1, 0) - L::block_offset(0, 0, 0);
  // Output columns [wlo, whi) read input columns w + s(w).
  const uint32_t wlo = uint32_t(std::clamp<int64_t>(-s[2], 0, z[2]));
  const uint32_t whi = uint32_t(std::clamp<int64_t>(int64_t(n[2]) - s[2], wlo, z[2]));
  if constexpr (steps) {
    if (col_step == 32 * eb && (!pad_reference_paths() || codes != nullptr)) {
      block_slicepad<T>(out, in, pv, runs, z, n, s, wlo, whi, codes);
      return;
    }
  }
  if constexpr (cs == 4 && eb == 2) {
    if (!pad_reference_paths()) {
      crouton16_runs<T>(out, in, pv, runs, z, n, s, wlo, whi);
      return;
    }
  }
  for (uint32_t b = 0; b < z[0]; ++b)
    for (uint32_t h = 0; h < z[1]; ++h) {
      const bool row_in = inside(b, s[0], n[0]) && inside(h, s[1], n[1]);
      for (Run const& r : runs) {
        uint8_t* o = nullptr;
        uint8_t const* x = nullptr;
        for (uint32_t w = 0; w < z[2]; ++w) {
          const bool col_in = row_in && w >= wlo && w < whi;
          if (!steps || o == nullptr || (w + opw) % bw == 0) {
            o = pix(out, b, h, w, r.d);
          } else {
            o += col_step;
          }
          if (col_in && r.live) {
            const uint32_t iw = uint32_t(int32_t(w) + int32_t(s[2]));  // inside the input here
            if (!steps || x == nullptr || (iw + ipw) % bw == 0) {
              x = pix(in, b + s[0], h + s[1], iw, r.id);
            } else {
              x += col_step;
            }
            if constexpr (steps) {
              if (r.len * eb == 32) {
                std::memcpy(o, x, 32);  // one whole 8-bit column: a fixed-size copy
              } else {
                std::memcpy(o, x, size_t(r.len) * eb);
              }
            } else {
              for (uint32_t k = 0; k < r.len; ++k) std::memcpy(o + k * cs, x + k * cs, eb);
            }
          } else {
            x = nullptr;
            E const* pad_row = pv.v[w % PV::cols];
            if (steps && r.len * eb == 32 && r.d % 32 == 0) {
              std::memcpy(o, pad_row, 32);
            } else if (steps && r.d % 32 + r.len <= 32) {
              std::memcpy(o, &pad_row[r.d % 32], size_t(r.len) * eb);
            } else {
              for (uint32_t k = 0; k < r.len; ++k) std::memcpy(o + k * cs, &pad_row[(r.d + k) % 32], eb);
            }
          }
        }
      }
    }
}

}  // namespace

template <typename T, typename U>
int slicepad_shape_va_impl(CT<T>& out, CT<T> const& in, Shape4 const& pad_before, Shape4 const& window_start,
                           Shape4 const& out_size, CT<U> const& pad_value) {
  static_assert(CT<T>::layout::chunked);
  static_assert(sizeof(elem_t<T>) == sizeof(elem_t<U>));
  uint32_t n[4], z[4];
  int64_t s[4];
  for (unsigned k = 0; k < 4; ++k) {
    n[k] = in.dim(k);
    z[k] = std::min(out_size.dims[k], out.dim(k));
    s[k] = int64_t(window_start.dims[k]) - int64_t(pad_before.dims[k]);
  }
  if (z[0] == 0 || z[1] == 0 || z[2] == 0 || z[3] == 0) return 0;
  slicepad_crouton_copy<T>(out, in, PadVector<U>(pad_value), z, n, s, tile_form_fits(out, out_size));
  return 0;
}

namespace {

// The cells of a pad: the output's dims, every input cell moved by before.
template <typename T, typename Codes>
void pad_crouton_block_rows(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad, Codes const* codes) {
  uint32_t n[4], z[4];
  int64_t s[4];
  for (unsigned k = 0; k < 4; ++k) {
    n[k] = in.dim(k);
    z[k] = out.dim(k);
    s[k] = -int64_t(before[k]);
  }
  if (z[0] == 0 || z[1] == 0 || z[2] == 0 || z[3] == 0) return;
  // The tile form only where the output's blocks hold no cells past its dims.
  using L = typename CT<T>::layout;
  Shape<4> const& so = *out.shape();
  const bool whole_blocks = so.dims[1] % L::block_rows == 0 && so.dims[2] % L::block_cols == 0 && so.dims[3] % 32 == 0;
  const Shape4 size(z);
  slicepad_crouton_copy<T>(out, in, UniformPad<elem_t<T>>(pad), z, n, s, whole_blocks && tile_form_fits(out, size),
                           codes);
}

}  // namespace

template <typename T>
void pad_crouton_copy(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad, ByteCodeMap const* codes) {
  if (codes == nullptr) return pad_crouton_block_rows<T, CopyCodes>(out, in, before, pad, nullptr);
  const ByteCodes bc{*codes};
  pad_crouton_block_rows<T>(out, in, before, pad, &bc);
}

template <typename T>
void pad_crouton_requant(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad, Requant const& q) {
  const Int32Codes ic{Requant32(q)};
  pad_crouton_block_rows<T>(out, in, before, pad, &ic);
}

#define KDU_PAD_COPY(T)                                                                                       \
  template void pad_crouton_copy<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, uint32_t const*, elem_t<Tdefs::T>, \
                                           ByteCodeMap const*);
KDU_PAD_COPY(QUint8Crouton)
#undef KDU_PAD_COPY
template void pad_crouton_requant<Tdefs::QInt32Crouton>(CT<Tdefs::QInt32Crouton>&, CT<Tdefs::QInt32Crouton> const&,
                                                        uint32_t const*, elem_t<Tdefs::QInt32Crouton>, Requant const&);

#define KDU_VA_CROUTON(T, U)                                                                                \
  template int slicepad_shape_va_impl<Tdefs::T, Tdefs::U>(CT<Tdefs::T>&, CT<Tdefs::T> const&, Shape4 const&, \
                                                          Shape4 const&, Shape4 const&, CT<Tdefs::U> const&);
KDU_VA_CROUTON(QUint8Crouton, QUint8Crouton)
KDU_VA_CROUTON(QUint8Crouton_TCM, QUint8Crouton)
KDU_VA_CROUTON(QUint8Crouton_TCM, QUint8Crouton_TCM)
KDU_VA_CROUTON(QUint16Crouton, QUint16Crouton)
KDU_VA_CROUTON(QUint16Crouton_TCM, QUint16Crouton)
KDU_VA_CROUTON(F16Crouton, F16Crouton)
KDU_VA_CROUTON(F16Crouton_TCM, F16Crouton)
KDU_VA_CROUTON(F16Crouton, F16Crouton_TCM)
KDU_VA_CROUTON(QInt32Crouton_TCM, QInt32Crouton)
KDU_VA_CROUTON(QInt32Crouton, QInt32Crouton)
KDU_VA_CROUTON(Int32Crouton_TCM, Int32Crouton)
KDU_VA_CROUTON(Int32Crouton, Int32Crouton)
#undef KDU_VA_CROUTON

}  // namespace kora::pad_ops
