// z::Pad of 16-bit croutons by half rows. A half row (128 bytes) of a block
// holds one column pair: dword c is channel c of the even column (low
// halfword) and of the odd column (high halfword). Each output pair takes
// its two columns from input columns (either halfword of their own pairs),
// the pad or, past the output's dims, itself; the channels of a depth group
// are all read, pad or kept alike in every pixel, since the input's and
// the output's channel groups line up. Rows of one output block row that
// read one input block row are done together.
#include <immintrin.h>

#include <optional>
#include <vector>

#include "asm/avx2_primitives.h"
#include "pad_bodies.h"
#include "pad_requant_avx2.h"
#include "vector_form.h"

namespace kora::pad_ops {

namespace {

enum class Source : uint8_t { input, pad, kept };

// A column of an output pair: its source and, for an input column, the
// width block (times the depth blocks) and half-row offset of its pair
// in the input and its halfword there.
struct Column {
  Source src;
  uint32_t blk, off, half;
};
// An output pair: its width block (times the depth blocks) and half-row
// offset, and its two columns.
struct Pair {
  uint32_t blk, off;
  Column col[2];
};

// A depth group of the output: its channels that read the input (live),
// and those outside the cells written (kept), one bit per channel; the
// input group of its live channels; the pad dword of each channel (both
// columns of a pair).
struct Group {
  uint32_t og, ig, live, kept;
  uint32_t pad[32];
};

// The dword masks of eight channels (8 k to 8 k + 7) of a channel bit set.
KDU_AVX2_INLINE __m256i channel_mask(uint32_t bits, int k) {
  const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i b = _mm256_and_si256(_mm256_set1_epi32(int32_t(bits >> (8 * k))), lane);
  return _mm256_cmpeq_epi32(b, lane);
}

// The sources of one pair for a run of rows, 256 bytes apart in each
// tensor: a and b the half rows of its columns' input pairs (any readable
// half row where not read).
struct PairRows {
  uint8_t* o;
  uint8_t const* a;
  uint8_t const* b;
};

// The dwords of a pair from its two source half rows: the low halfwords
// from a's half, the high ones from b's; converted where q is given (each
// column's eight codes requantised in 32-bit lanes, packed back in place).
template <bool Convert, bool Bounded = true>
struct Compose {
  __m256i mask_a, mask_b;
  __m128i down_a, down_b, up_b;
  Requant16Vectors const* q;
  KDU_AVX2 Compose(Column const& ca, Column const& cb, Requant16Vectors const* rq)
      : mask_a(_mm256_set1_epi32(ca.half != 0 ? int32_t(0xFFFF0000u) : 0xFFFF)),
        mask_b(_mm256_set1_epi32(cb.half != 0 ? int32_t(0xFFFF0000u) : 0xFFFF)),
        down_a(_mm_cvtsi32_si128(ca.half != 0 ? 16 : 0)),
        down_b(_mm_cvtsi32_si128(cb.half != 0 ? 16 : 0)),
        up_b(_mm_cvtsi32_si128(cb.half != 0 ? 0 : 16)),
        q(rq) {}
  __attribute__((target("avx2,fma"))) __m256i operator()(uint8_t const* a, uint8_t const* b) const {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(a));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(b));
    if constexpr (Convert) {
      // The codes' lanes take their high halves from the constant: the
      // other column's halfwords need no clearing.
      return requantised(_mm256_srl_epi32(va, down_a), _mm256_srl_epi32(vb, down_b));
    } else {
      return _mm256_or_si256(_mm256_srl_epi32(_mm256_and_si256(va, mask_a), down_a),
                             _mm256_sll_epi32(_mm256_and_si256(vb, mask_b), up_b));
    }
  }
  // Eight codes of each column (32-bit lanes) requantised into the pair's
  // dwords.
  __attribute__((target("avx2,fma"))) __m256i requantised(__m256i lo, __m256i hi) const {
    return requant16_pair<Bounded>(requant16_enter(lo, *q), requant16_enter(hi, *q), *q);
  }
};

#define KDU_AVX2_FMA_INLINE inline __attribute__((target("avx2,fma"), always_inline))

// Eight channels of a pair whose columns are the odd column of a's pair
// and the even one of b's, requantised.
template <bool Bounded>
KDU_AVX2_FMA_INLINE __m256i swapped_codes(uint8_t const* a, uint8_t const* b, Requant16Vectors const& q) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(b));
  return requant16_pair<Bounded>(requant16_enter(_mm256_srli_epi32(va, 16), q), requant16_enter(vb, q), q);
}

// rows rows of one pair whose columns and channels all read the input: a
// copy where both columns come in place from one pair, else composed.
// Codes are converted where q is given.
template <bool Convert, bool Bounded>
KDU_AVX2_FMA_INLINE void live_pair_rows_avx2(PairRows r, uint32_t rows, Pair const& p, Requant16Vectors const* q) {
  const bool in_place = r.a == r.b && p.col[0].half == 0 && p.col[1].half == 1;
  if constexpr (!Convert) {
    if (in_place) {
      for (uint32_t y = 0; y < rows; ++y, r.o += 256, r.a += 256) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(r.a + 32 * k));
        for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.o + 32 * k), v[k]);
      }
      return;
    }
  } else {
    // The pair's codes in place: each vector's sixteen requantised as they
    // lie.
    if (in_place) {
      for (uint32_t y = 0; y < rows; ++y, r.o += 256, r.a += 256)
        for (int k = 0; k < 4; ++k) {
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(r.a + 32 * k));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.o + 32 * k), requant16_codes<Bounded>(v, *q));
        }
      return;
    }
    // The odd column of a's pair, then the even column of b's.
    if (p.col[0].half == 1 && p.col[1].half == 0) {
      for (uint32_t y = 0; y < rows; ++y, r.o += 256, r.a += 256, r.b += 256)
        for (int k = 0; k < 4; ++k) {
          const __m256i v = swapped_codes<Bounded>(r.a + 32 * k, r.b + 32 * k, *q);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.o + 32 * k), v);
        }
      return;
    }
  }
  const Compose<Convert, Bounded> compose(p.col[0], p.col[1], q);
  for (uint32_t y = 0; y < rows; ++y, r.o += 256, r.a += 256, r.b += 256)
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.o + 32 * k), compose(r.a + 32 * k, r.b + 32 * k));
}

// rows rows of the two pairs of an output block whose columns read the
// odd column of a's pair and the even one of b's, both requantised: a row
// of both at a time, so that the block is written in address order.
template <bool Bounded>
KDU_AVX2_FMA_INLINE void swapped_block_rows_avx2(PairRows r0, PairRows r1, uint32_t rows, Requant16Vectors const& q) {
  for (uint32_t y = 0; y < rows; ++y) {
    for (PairRows* r : {&r0, &r1}) {
      for (int k = 0; k < 4; ++k) {
        const __m256i v = swapped_codes<Bounded>(r->a + 32 * k, r->b + 32 * k, q);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r->o + 32 * k), v);
      }
      r->o += 256;
      r->a += 256;
      r->b += 256;
    }
  }
}

// rows rows of any other pair: each halfword read, pad or kept by its
// column and channel.
template <bool Convert, bool Bounded>
KDU_AVX2_FMA_INLINE void pair_rows_avx2(PairRows r, uint32_t rows, Pair const& p, Group const& g,
                                        Requant16Vectors const* q) {
  const Column& ca = p.col[0];
  const Column& cb = p.col[1];
  const __m256i low = _mm256_set1_epi32(0xFFFF), high = _mm256_set1_epi32(int32_t(0xFFFF0000u));
  // Halfword masks by column: read from the input, kept as they are.
  const __m256i col_live = _mm256_or_si256(ca.src == Source::input ? low : _mm256_setzero_si256(),
                                           cb.src == Source::input ? high : _mm256_setzero_si256());
  const __m256i col_kept = _mm256_or_si256(ca.src == Source::kept ? low : _mm256_setzero_si256(),
                                           cb.src == Source::kept ? high : _mm256_setzero_si256());
  const bool any_live = g.live != 0 && (ca.src == Source::input || cb.src == Source::input);
  const Compose<Convert, Bounded> compose(ca, cb, q);
  // No halfword kept: the output is only written; every channel read, or
  // none, the column mask alone picks input or pad.
  if (g.kept == 0 && ca.src != Source::kept && cb.src != Source::kept) {
    if (!any_live) {
      for (uint32_t y = 0; y < rows; ++y, r.o += 256)
        for (int k = 0; k < 4; ++k)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.o + 32 * k),
                              _mm256_loadu_si256(reinterpret_cast<__m256i const*>(g.pad + 8 * k)));
      return;
    }
    if (g.live == 0xFFFFFFFFu) {
      for (uint32_t y = 0; y < rows; ++y, r.o += 256, r.a += 256, r.b += 256)
        for (int k = 0; k < 4; ++k) {
          const __m256i pad = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(g.pad + 8 * k));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.o + 32 * k),
                              _mm256_blendv_epi8(pad, compose(r.a + 32 * k, r.b + 32 * k), col_live));
        }
      return;
    }
  }
  __m256i live[4], kept[4];
  for (int k = 0; k < 4; ++k) {
    live[k] = _mm256_and_si256(channel_mask(g.live, k), col_live);
    kept[k] = _mm256_or_si256(channel_mask(g.kept, k), col_kept);
  }
  for (uint32_t y = 0; y < rows; ++y, r.o += 256, r.a += 256, r.b += 256) {
    for (int k = 0; k < 4; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(g.pad + 8 * k));
      if (any_live) v = _mm256_blendv_epi8(v, compose(r.a + 32 * k, r.b + 32 * k), live[k]);
      __m256i* o = reinterpret_cast<__m256i*>(r.o + 32 * k);
      _mm256_storeu_si256(o, _mm256_blendv_epi8(v, _mm256_loadu_si256(o), kept[k]));
    }
  }
}

// A band of rows of one depth group: the output's (and, where it reads,
// the input's) block table at the band's first block of the group and the
// offsets of its first row in their blocks.
// Rows from split on read the next input block row (its table at the
// same block: itab1).
struct Band {
  uint8_t* const* otab;
  uint8_t const* const* itab;
  uint8_t const* const* itab1;
  uint32_t orow, irow, rows, split;
};

// Every pair of a row band, in every depth group (each with its band:
// bands[k] of groups[k]); codes requantised by rq where given. A pair is
// done in all groups before the next, so that the blocks of one pixel
// column, side by side in memory, are written one after the other.
template <bool Convert, bool Bounded = true>
__attribute__((target("avx2,fma"))) void band_pairs_avx2(Band const* bands, Group const* groups, uint32_t ngroups,
                                                         Pair const* pairs, uint32_t n, Requant16 const* rq) {
  std::optional<Requant16Vectors> vectors;
  if constexpr (Convert) vectors.emplace(*rq);
  Requant16Vectors const* q = Convert ? &*vectors : nullptr;
  auto swapped_live = [](Pair const& p) {
    return p.col[0].src == Source::input && p.col[1].src == Source::input && p.col[0].half == 1 && p.col[1].half == 0;
  };
  for (uint32_t i = 0; i < n; ++i) {
    if constexpr (Convert) {
      if (i + 1 < n && pairs[i + 1].blk == pairs[i].blk && swapped_live(pairs[i]) && swapped_live(pairs[i + 1])) {
        bool all = true;
        for (uint32_t gi = 0; gi < ngroups; ++gi)
          all = all && groups[gi].live == 0xFFFFFFFFu && bands[gi].itab != nullptr;
        if (all) {
          for (uint32_t gi = 0; gi < ngroups; ++gi) {
            Band const& bd = bands[gi];
            for (unsigned part = 0; part < 2; ++part) {
              const uint32_t first = part == 0 ? 0 : bd.split;
              const uint32_t rows = part == 0 ? bd.split : bd.rows - bd.split;
              if (rows == 0) continue;
              uint8_t const* const* itab = part == 0 ? bd.itab : bd.itab1;
              const uint32_t irow = part == 0 ? bd.irow : 0;
              PairRows r[2];
              for (unsigned k = 0; k < 2; ++k) {
                Pair const& p = pairs[i + k];
                r[k] = PairRows{bd.otab[p.blk] + bd.orow + p.off + 256 * first,
                                itab[p.col[0].blk] + irow + p.col[0].off, itab[p.col[1].blk] + irow + p.col[1].off};
              }
              swapped_block_rows_avx2<Bounded>(r[0], r[1], rows, *q);
            }
          }
          ++i;
          continue;
        }
      }
    }
    for (uint32_t gi = 0; gi < ngroups; ++gi) {
      Band const& bd = bands[gi];
      Group const& g = groups[gi];
      Pair const& p = pairs[i];
      const bool reads = bd.itab != nullptr && g.live != 0 &&
                         (p.col[0].src == Source::input || p.col[1].src == Source::input);
      const bool live = g.live == 0xFFFFFFFFu && p.col[0].src == Source::input && p.col[1].src == Source::input;
      uint8_t* const o = bd.otab[p.blk] + bd.orow + p.off;
      // The rows before the split, then those after it.
      for (unsigned part = 0; part < 2; ++part) {
        const uint32_t first = part == 0 ? 0 : bd.split;
        const uint32_t rows = part == 0 ? bd.split : bd.rows - bd.split;
        if (rows == 0) continue;
        PairRows r{o + 256 * first, nullptr, nullptr};
        if (reads) {
          uint8_t const* const* itab = part == 0 ? bd.itab : bd.itab1;
          const uint32_t irow = part == 0 ? bd.irow : 0;
          r.a = itab[p.col[0].blk] + irow + p.col[0].off;
          r.b = itab[p.col[1].blk] + irow + p.col[1].off;
        } else {
          r.a = r.b = r.o;  // not read
        }
        if (live) {
          live_pair_rows_avx2<Convert, Bounded>(r, rows, p, q);
        } else {
          pair_rows_avx2<Convert, Bounded>(r, rows, p, g, q);
        }
      }
    }
  }
}

// The cells [0, z) of the output: cell x reads input cell x + s where that
// lies inside the input, else takes pad[w mod 2][d mod 32].
template <typename T>
bool crouton16_pairs(CT<T>& out, CT<T> const& in, uint32_t const* z, int64_t const* s, uint16_t const (*pad)[32],
                     Requant16 const* q) {
  using L = typename CT<T>::layout;
  static_assert(L::chunked && L::elem_bytes == 2 && L::block_cols == 4 && L::block_rows == 8);
  if (!use_avx2() || (q != nullptr && !cpu_runs_fma())) return false;
  Shape<4> const& os = *out.shape();
  Shape<4> const& is = *in.shape();
  uint32_t n[4];
  for (unsigned k = 0; k < 4; ++k) n[k] = in.dim(k);
  auto inside = [&n, s](unsigned k, uint32_t x) { return int64_t(x) + s[k] >= 0 && int64_t(x) + s[k] < int64_t(n[k]); };
  // Output channel od reads input channel od - shift (padded): the groups
  // line up when shift is a whole number of groups.
  const int64_t shift = int64_t(os.pad[3]) - s[3] - int64_t(is.pad[3]);
  if (shift % 32 != 0) return false;
  const uint32_t odb = os.padded[3] / 32, idb = is.padded[3] / 32;
  // The logical column parity of every pair's first column.
  const uint32_t first = os.pad[2] % 2;
  std::vector<Group> groups;
  for (uint32_t og = os.pad[3] / 32; og * 32 < os.pad[3] + z[3]; ++og) {
    Group g{og, 0, 0, 0, {}};
    for (uint32_t c = 0; c < 32; ++c) {
      const uint32_t od = 32 * og + c;
      if (od < os.pad[3] || od >= os.pad[3] + z[3]) {
        g.kept |= 1u << c;
        continue;
      }
      const uint32_t d = od - os.pad[3];
      if (inside(3, d)) g.live |= 1u << c;
      g.pad[c] = pad[first][d % 32] | uint32_t(pad[1 - first][d % 32]) << 16;
    }
    if (g.live != 0) g.ig = uint32_t((int64_t(og) * 32 - shift) / 32);
    groups.push_back(g);
  }
  // The pairs of a row (the same in every row).
  std::vector<Pair> pairs;
  for (uint32_t op = os.pad[2] / 2; op * 2 < os.pad[2] + z[2]; ++op) {
    Pair p{op / 2 * odb, (op % 2) * 128, {}};
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t ow = 2 * op + k;
      Column& c = p.col[k];
      c = Column{Source::pad, 0, 0, 0};
      if (ow < os.pad[2] || ow >= os.pad[2] + z[2]) {
        c.src = Source::kept;
      } else if (inside(2, ow - os.pad[2])) {
        const uint32_t iw = uint32_t(int64_t(ow - os.pad[2]) + s[2]) + is.pad[2];
        c = Column{Source::input, iw / 4 * idb, (iw / 2 % 2) * 128, iw % 2};
      }
    }
    // A column not read takes its neighbour's source as the one to load.
    if (p.col[0].src != Source::input && p.col[1].src == Source::input) {
      p.col[0].blk = p.col[1].blk;
      p.col[0].off = p.col[1].off;
    }
    if (p.col[1].src != Source::input) {
      p.col[1].blk = p.col[0].blk;
      p.col[1].off = p.col[0].off;
    }
    pairs.push_back(p);
  }
  uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
  uint8_t const* const* itab = reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr());
  const uint32_t ohb = os.padded[1] / 8, owb = os.padded[2] / 4;
  const uint32_t ihb = is.padded[1] / 8, iwb = is.padded[2] / 4;
  // The rows of the output that read the input: [hlo, hhi).
  const uint32_t hlo = uint32_t(std::clamp<int64_t>(-s[1], 0, z[1]));
  const uint32_t hhi = uint32_t(std::clamp<int64_t>(int64_t(n[1]) - s[1], hlo, z[1]));
  std::vector<Group> band_groups(groups.size());
  std::vector<Band> bands(groups.size());
  for (uint32_t b = 0; b < z[0]; ++b) {
    const bool b_in = inside(0, b);
    for (uint32_t h = 0; h < z[1];) {
      const uint32_t oh = h + os.pad[1];
      uint32_t end = std::min(z[1], h + 8 - oh % 8);
      const bool row_in = b_in && h >= hlo && h < hhi;
      uint32_t ih = 0;
      if (row_in) {
        ih = uint32_t(int64_t(h) + s[1]) + is.pad[1];
        end = std::min(end, hhi);
      } else if (b_in && h < hlo) {
        end = std::min(end, hlo);
      }
      const uint32_t rows = end - h;
      const uint32_t orow = ((b + os.pad[0]) * ohb + oh / 8) * owb * odb;
      const uint32_t irow = row_in ? (uint32_t(int64_t(b) + s[0] + is.pad[0]) * ihb + ih / 8) * iwb * idb : 0;
      // Rows past the input's block row read the next one (inside the
      // input: the band ends where the input does).
      const uint32_t split = row_in ? std::min(rows, 8 - ih % 8) : rows;
      for (size_t k = 0; k < groups.size(); ++k) {
        Group const& g = groups[k];
        // A row outside the input: every channel written is pad.
        band_groups[k] = g;
        if (!row_in) band_groups[k].live = 0;
        uint8_t const* const* it = row_in ? itab + irow + g.ig : nullptr;
        bands[k] = Band{otab + orow + g.og, it,          split < rows ? it + iwb * idb : nullptr,
                        256 * (oh % 8),     256 * (ih % 8), rows,
                        split};
      }
      const uint32_t ng = uint32_t(groups.size()), np = uint32_t(pairs.size());
      if (q != nullptr && q->bounded) {
        band_pairs_avx2<true, true>(bands.data(), band_groups.data(), ng, pairs.data(), np, q);
      } else if (q != nullptr) {
        band_pairs_avx2<true, false>(bands.data(), band_groups.data(), ng, pairs.data(), np, q);
      } else {
        band_pairs_avx2<false>(bands.data(), band_groups.data(), ng, pairs.data(), np, q);
      }
      h = end;
    }
  }
  return true;
}

}  // namespace

template <typename T>
bool pad_crouton16_pairs(CT<T>& out, CT<T> const& in, uint32_t const* before, uint16_t pad, Requant const* q) {
  uint32_t z[4];
  int64_t s[4];
  for (unsigned k = 0; k < 4; ++k) {
    z[k] = out.dim(k);
    s[k] = -int64_t(before[k]);
  }
  if (q != nullptr && !Requant16::fits(*q)) return false;
  uint16_t codes[2][32];
  std::fill(&codes[0][0], &codes[0][0] + 64, pad);
  if (q == nullptr) return crouton16_pairs<T>(out, in, z, s, codes, nullptr);
  const Requant16 r16(*q);
  return crouton16_pairs<T>(out, in, z, s, codes, &r16);
}

template <typename T>
bool slicepad_crouton16_pairs(CT<T>& out, CT<T> const& in, uint32_t const* z, int64_t const* s,
                              uint16_t const (*pad)[32]) {
  return crouton16_pairs<T>(out, in, z, s, pad, nullptr);
}

template bool pad_crouton16_pairs<Tdefs::QUint16Crouton>(CT<Tdefs::QUint16Crouton>&, CT<Tdefs::QUint16Crouton> const&,
                                                         uint32_t const*, uint16_t, Requant const*);
template bool pad_crouton16_pairs<Tdefs::F16Crouton>(CT<Tdefs::F16Crouton>&, CT<Tdefs::F16Crouton> const&,
                                                     uint32_t const*, uint16_t, Requant const*);
#define KDU_SLICEPAD16(T)                                                                                         \
  template bool slicepad_crouton16_pairs<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, uint32_t const*, int64_t const*, \
                                                   uint16_t const (*)[32]);
KDU_SLICEPAD16(QUint16Crouton)
KDU_SLICEPAD16(QUint16Crouton_TCM)
KDU_SLICEPAD16(F16Crouton)
KDU_SLICEPAD16(F16Crouton_TCM)
#undef KDU_SLICEPAD16

}  // namespace kora::pad_ops
