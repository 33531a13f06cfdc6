// AVX2 (and some AVX-512 BW) forms of the 8-bit nearest-neighbour upscales,
// the 16-bit x2 one and the 8-bit fixed-ratio bilinear kernels (x2, x4, x8,
// half-pixel, halving) on crouton views: 32 channels of a pixel are
// contiguous in a block, so each output pixel's channel group is one vector;
// the walks take block pointers once per block row and step through the
// pixels of a block by 32 bytes. A channel group cut short by the depth is
// read whole (it lies inside its block) and stored only up to the depth.
// The plain forms in resize_kernels.cpp are the reference.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/resize_kernels.h"

namespace kdu::kernels {

namespace {

inline uint32_t clamp_to(int64_t x, uint32_t n) {
  return uint32_t(x < 0 ? 0 : (x >= int64_t(n) ? int64_t(n) - 1 : x));
}

// Pixel (y, x) of depth block db of an 8-bit view: its 32 channels.
struct PixelsB {
  uint8_t* const* table;
  uint32_t sh, sw;
  explicit PixelsB(CroutonView const& v) : table(view_table(v)), sh(v.stride_h), sw(v.stride_w) {}
  uint8_t* row(uint32_t db, uint32_t y, uint32_t bx) const { return table[(y >> 3) * sh + bx * sw + db] + (y & 7) * 256; }
  uint8_t* at(uint32_t db, uint32_t y, uint32_t x) const { return row(db, y, x >> 3) + (x & 7) * 32; }
};

// The first n (at most 32) bytes of v at dst.
__attribute__((target("avx2"), always_inline)) inline void store_channels(uint8_t* dst, __m256i v, uint32_t n) {
  if (n == 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
  } else {
    alignas(32) uint8_t o[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), v);
    std::memcpy(dst, o, n);
  }
}

__attribute__((target("avx2"), always_inline)) inline __m256i load32(uint8_t const* p) {
  return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
}

}  // namespace

__attribute__((target("avx2"))) void resize_near_up_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                            uint32_t factor, int32_t start_row, int32_t start_col) {
  if (factor != 2 && factor != 4 && factor != 8) return;
  const uint32_t lf = factor == 2 ? 1 : (factor == 4 ? 2 : 3);
  const PixelsB src(*in), dst(*out);
  const uint32_t W = out->width, H = out->height;
  // Block by block, each output block written front to back; the source
  // block and offset of each of its columns found once.
  for (uint32_t bx = 0; bx * 8 < W; ++bx) {
    const uint32_t cn = std::min<uint32_t>(8, W - bx * 8);
    uint32_t col_block[8], col_off[8];
    for (uint32_t k = 0; k < cn; ++k) {
      const uint32_t ic = uint32_t(start_col) + ((bx * 8 + k) >> lf);
      col_block[k] = (ic >> 3) * src.sw;
      col_off[k] = (ic & 7) * 32;
    }
    for (uint32_t db = 0; db * 32 < out->depth; ++db) {
      const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
      for (uint32_t by = 0; by * 8 < H; ++by) {
        const uint32_t rn = std::min<uint32_t>(8, H - by * 8);
        uint8_t* o = dst.row(db, by * 8, bx);
        for (uint32_t i = 0; i < rn; ++i, o += 256) {
          const uint32_t ir = uint32_t(start_row) + ((by * 8 + i) >> lf);
          uint8_t* const* t = src.table + (ir >> 3) * src.sh + db;
          const uint32_t row_off = (ir & 7) * 256;
          if (n == 32) {
            for (uint32_t k = 0; k < cn; ++k)
              _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * k), load32(t[col_block[k]] + row_off + col_off[k]));
          } else {
            for (uint32_t k = 0; k < cn; ++k) store_channels(o + 32 * k, load32(t[col_block[k]] + row_off + col_off[k]), n);
          }
        }
      }
    }
  }
}

namespace {

// The 2x case of the kernel below with its column weights written out. The
// blends are kept per unclamped input column u (the blend of column clamp(u)),
// so output columns 2m and 2m + 1 always read the consecutive blends L =
// B(s + m - 1), M = B(s + m), R = B(s + m + 1): with half-pixel centres
// (L + 3M) >> 4 and (3M + R) >> 4 (weights (1, 3) and (3, 1)), with zero
// offset (4M) >> 4 = M >> 2 and (2M + 2R) >> 4 = (M + R) >> 3 (weights (4, 0)
// and (2, 2)); the blends carry the rounding constant as below.
__attribute__((target("avx2"))) void fixed_up2_avx2(const CroutonView* out, const CroutonView* in, bool half,
                                                    int32_t start_row, int32_t start_col) {
  auto tap = [&](uint32_t r, int32_t start, uint32_t size, uint32_t& i0, uint32_t& i1) {
    const int32_t p = half ? 2 * int32_t(r) - 1 : 2 * int32_t(r);
    const int64_t nn = start + int64_t(p >> 2);
    i0 = clamp_to(nn, size);
    i1 = clamp_to(nn + 1, size);
    return uint32_t(p & 3);
  };
  const __m256i two = _mm256_set1_epi16(2), three = _mm256_set1_epi16(3);
  // Blends per output block row and chunk of four blocks: 16 column pairs,
  // input columns s + m - 1 to s + m + 1.
  constexpr uint32_t kChunkBlocks = 4, kSpan = 4 * kChunkBlocks + 2;
  alignas(32) uint16_t bl[8][kSpan][32];
  const PixelsB src(*in), dst(*out);
  const int64_t lead = half ? 1 : 0;  // L is read with half-pixel centres only
  for (uint32_t db = 0; db * 32 < out->depth; ++db) {
    const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
    for (uint32_t by = 0; by * 8 < out->height; ++by) {
      const uint32_t rn = std::min<uint32_t>(8, out->height - by * 8);
      for (uint32_t bx0 = 0; bx0 * 8 < out->width; bx0 += kChunkBlocks) {
        const uint32_t c_end = std::min<uint32_t>(out->width, (bx0 + kChunkBlocks) * 8);
        const uint32_t m0 = bx0 * 4, m_end = (c_end + 1) / 2;
        const int64_t ua = int64_t(start_col) + m0 - lead, ub = int64_t(start_col) + m_end;  // inclusive
        // Rows whose taps are the same two input rows (rows 2t + 1 and 2t + 2
        // with half-pixel centres, 2t and 2t + 1 without) blended in one pass.
        for (uint32_t i = 0; i < rn;) {
          uint32_t y0, y1, z0 = 0, z1 = 0;
          const uint32_t ky = tap(by * 8 + i, start_row, in->height, y0, y1);
          const uint32_t kz = i + 1 < rn ? tap(by * 8 + i + 1, start_row, in->height, z0, z1) : 0;
          const bool both = i + 1 < rn && z0 == y0 && z1 == y1;
          const __m256i wv = _mm256_set1_epi16(short((ky << 8) | (4 - ky)));
          const __m256i wz = _mm256_set1_epi16(short((kz << 8) | (4 - kz)));
          uint32_t blk = ~0u;
          uint8_t const* t = nullptr;
          uint8_t const* d = nullptr;
          for (int64_t u = ua; u <= ub; ++u) {
            const uint32_t x = clamp_to(u, in->width);
            if ((x >> 3) != blk) {
              blk = x >> 3;
              t = src.row(db, y0, blk);
              d = src.row(db, y1, blk);
            }
            const __m256i p = load32(t + (x & 7) * 32), c = load32(d + (x & 7) * 32);
            const __m256i lo = _mm256_unpacklo_epi8(p, c), hi = _mm256_unpackhi_epi8(p, c);
            auto* v = reinterpret_cast<__m256i*>(bl[i][u - ua]);
            _mm256_store_si256(v, _mm256_add_epi16(_mm256_maddubs_epi16(lo, wv), two));
            _mm256_store_si256(v + 1, _mm256_add_epi16(_mm256_maddubs_epi16(hi, wv), two));
            if (both) {
              auto* w = reinterpret_cast<__m256i*>(bl[i + 1][u - ua]);
              _mm256_store_si256(w, _mm256_add_epi16(_mm256_maddubs_epi16(lo, wz), two));
              _mm256_store_si256(w + 1, _mm256_add_epi16(_mm256_maddubs_epi16(hi, wz), two));
            }
          }
          i += both ? 2 : 1;
        }
        for (uint32_t bx = bx0; bx * 8 < c_end; ++bx) {
          const uint32_t cn = std::min<uint32_t>(8, c_end - bx * 8);
          uint8_t* o = dst.row(db, by * 8, bx);
          for (uint32_t i = 0; i < rn; ++i, o += 256)
            for (uint32_t j = 0; j < cn; j += 2) {
              // M for pair m = (8 bx + j) / 2 sits at u - ua = m - m0 + lead.
              __m256i const* M = reinterpret_cast<__m256i const*>(bl[i][(bx * 8 + j) / 2 - m0 + lead]);
              __m256i e0, e1, o0, o1;
              if (half) {
                const __m256i t0 = _mm256_mullo_epi16(M[0], three), t1 = _mm256_mullo_epi16(M[1], three);
                e0 = _mm256_srli_epi16(_mm256_add_epi16(M[-2], t0), 4);
                e1 = _mm256_srli_epi16(_mm256_add_epi16(M[-1], t1), 4);
                o0 = _mm256_srli_epi16(_mm256_add_epi16(t0, M[2]), 4);
                o1 = _mm256_srli_epi16(_mm256_add_epi16(t1, M[3]), 4);
              } else {
                e0 = _mm256_srli_epi16(M[0], 2);
                e1 = _mm256_srli_epi16(M[1], 2);
                o0 = _mm256_srli_epi16(_mm256_add_epi16(M[0], M[2]), 3);
                o1 = _mm256_srli_epi16(_mm256_add_epi16(M[1], M[3]), 3);
              }
              const __m256i ev = _mm256_packus_epi16(e0, e1), od = _mm256_packus_epi16(o0, o1);
              if (n == 32) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * j), ev);
                if (j + 1 < cn) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * j + 32), od);
              } else {
                store_channels(o + 32 * j, ev, n);
                if (j + 1 < cn) store_channels(o + 32 * j + 32, od, n);
              }
            }
        }
      }
    }
  }
}

}  // namespace

// Separable, rounded once: for each output row the two input rows blended
// once per input column into 16-bit lanes, (q - ky) top + ky bottom + q / 2
// (pmaddubsw on the interleaved rows), then each output column blends two of
// those, ((q - kx) left + kx right) >> 2 log2 q. The products are the
// four-tap weights of the plain form, the q / 2 per blend makes its rounding
// constant q^2 / 2, and every sum fits its 16-bit lane (at most 255 q^2 +
// q^2 / 2), so the bits are the same. The interleaving puts channels 0-7,
// 16-23 in the low blend and 8-15, 24-31 in the high one; the final pack
// restores the order.
__attribute__((target("avx2"))) void resize_fixed_up_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                             uint32_t factor, bool half, int32_t start_row,
                                                             int32_t start_col) {
  if (factor != 2 && factor != 4 && factor != 8) return;
  if (out->width == 0 || out->height == 0 || in->width == 0 || in->height == 0) return;
  if (factor == 2) {
    fixed_up2_avx2(out, in, half, start_row, start_col);
    return;
  }
  const int32_t lq = factor == 2 ? 2 : (factor == 4 ? 3 : 4);
  const uint32_t q = 1u << lq;
  const __m128i sh = _mm_cvtsi32_si128(2 * lq);
  // Position of output index r in units of 1 / q: 2r, or 2r + 1 - f with
  // half-pixel centres; taps n = floor(p / q) and n + 1, weight k = p mod q.
  auto tap = [&](uint32_t r, int32_t start, uint32_t size, uint32_t& i0, uint32_t& i1) {
    const int32_t p = half ? 2 * int32_t(r) + 1 - int32_t(factor) : 2 * int32_t(r);
    const int64_t nn = start + int64_t(p >> lq);
    i0 = clamp_to(nn, size);
    i1 = clamp_to(nn + 1, size);
    return uint32_t(p & int32_t(q - 1));
  };
  struct ColTap {
    uint32_t x0, x1, k;
  };
  std::vector<ColTap> cols(out->width);
  for (uint32_t c = 0; c < out->width; ++c) {
    uint32_t x0, x1;
    const uint32_t k = tap(c, start_col, in->width, x0, x1);
    cols[c] = {x0, x1, k};
  }
  __m256i wl[16], wr[16];
  for (uint32_t k = 0; k < q; ++k) {
    wl[k] = _mm256_set1_epi16(short(q - k));
    wr[k] = _mm256_set1_epi16(short(k));
  }
  const __m256i half_q = _mm256_set1_epi16(short(q / 2));
  // The output in chunks of one block row by four blocks: the blends of the
  // chunk's rows over the input columns it reads (at most 32 / f + 2; they
  // stay in the first-level cache with the chunk's input), then the chunk
  // block by block, each block written front to back.
  constexpr uint32_t kChunkBlocks = 4;
  const uint32_t chunk_cols = 8 * kChunkBlocks / factor + 2;
  alignas(32) uint16_t bl[8 * 32 * (8 * kChunkBlocks / 2 + 2)];
  const PixelsB src(*in), dst(*out);
  for (uint32_t db = 0; db * 32 < out->depth; ++db) {
    const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
    for (uint32_t by = 0; by * 8 < out->height; ++by) {
      const uint32_t rn = std::min<uint32_t>(8, out->height - by * 8);
      for (uint32_t bx0 = 0; bx0 * 8 < out->width; bx0 += kChunkBlocks) {
        const uint32_t c_end = std::min<uint32_t>(out->width, (bx0 + kChunkBlocks) * 8);
        const uint32_t xa = cols[bx0 * 8].x0, xb = cols[c_end - 1].x1;
        for (uint32_t i = 0; i < rn; ++i) {
          uint32_t y0, y1;
          const uint32_t ky = tap(by * 8 + i, start_row, in->height, y0, y1);
          const __m256i wv = _mm256_set1_epi16(short((ky << 8) | (q - ky)));
          auto* v = reinterpret_cast<__m256i*>(bl + 32 * chunk_cols * i);
          for (uint32_t x = xa; x <= xb;) {
            uint8_t const* t = src.row(db, y0, x >> 3);
            uint8_t const* b = src.row(db, y1, x >> 3);
            for (const uint32_t end = std::min(xb + 1, (x | 7) + 1); x < end; ++x, v += 2) {
              const __m256i p = load32(t + (x & 7) * 32), c = load32(b + (x & 7) * 32);
              _mm256_store_si256(v, _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(p, c), wv), half_q));
              _mm256_store_si256(v + 1, _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(p, c), wv), half_q));
            }
          }
        }
        for (uint32_t bx = bx0; bx * 8 < c_end; ++bx) {
          uint8_t* o = dst.row(db, by * 8, bx);
          const uint32_t cn = std::min<uint32_t>(8, c_end - bx * 8);
          ColTap const* ct = &cols[bx * 8];
          for (uint32_t i = 0; i < rn; ++i, o += 256) {
            __m256i const* row = reinterpret_cast<__m256i const*>(bl + 32 * chunk_cols * i) - 2 * xa;
            for (uint32_t j = 0; j < cn; ++j) {
              __m256i const* l = row + 2 * ct[j].x0;
              __m256i const* g = row + 2 * ct[j].x1;
              const __m256i a0 = wl[ct[j].k], a1 = wr[ct[j].k];
              const __m256i s0 = _mm256_add_epi16(_mm256_mullo_epi16(l[0], a0), _mm256_mullo_epi16(g[0], a1));
              const __m256i s1 = _mm256_add_epi16(_mm256_mullo_epi16(l[1], a0), _mm256_mullo_epi16(g[1], a1));
              const __m256i v = _mm256_packus_epi16(_mm256_srl_epi16(s0, sh), _mm256_srl_epi16(s1, sh));
              if (n == 32) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * j), v);
              } else {
                store_channels(o + 32 * j, v, n);
              }
            }
          }
        }
      }
    }
  }
}

// The four codes of each 2 x 2 square summed in 16-bit lanes (pmaddubsw by
// ones on each interleaved row pair), plus 2, shifted by 2.
namespace {

// One output pixel of the halving from its four input pixels.
__attribute__((target("avx2"), always_inline)) inline __m256i down2_pixel(uint8_t const* p, uint8_t const* q,
                                                                          uint8_t const* r, uint8_t const* t) {
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  const __m256i a = load32(p), b = load32(q), e = load32(r), f = load32(t);
  const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), ones),
                                      _mm256_maddubs_epi16(_mm256_unpacklo_epi8(e, f), ones));
  const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), ones),
                                      _mm256_maddubs_epi16(_mm256_unpackhi_epi8(e, f), ones));
  return _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two), 2),
                             _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2));
}

}  // namespace

// Block by block, each output block written front to back; an output block
// whose 16 input columns all exist reads them from its two input blocks
// directly, others clamp column by column.
__attribute__((target("avx2"))) void resize_down2_u8_avx2(const CroutonView* out, const CroutonView* in,
                                                          int32_t start_row) {
  const PixelsB src(*in), dst(*out);
  for (uint32_t db = 0; db * 32 < out->depth; ++db) {
    const uint32_t n = std::min<uint32_t>(32, out->depth - db * 32);
    for (uint32_t by = 0; by * 8 < out->height; ++by)
      for (uint32_t bx = 0; bx * 8 < out->width; ++bx) {
        const uint32_t rn = std::min<uint32_t>(8, out->height - by * 8), cn = std::min<uint32_t>(8, out->width - bx * 8);
        const bool whole = n == 32 && cn == 8 && 16 * bx + 15 < in->width;
        uint8_t* o = dst.row(db, by * 8, bx);
        for (uint32_t i = 0; i < rn; ++i, o += 256) {
          const uint32_t r = by * 8 + i;
          const uint32_t y0 = clamp_to(int64_t(start_row) + 2 * r, in->height);
          const uint32_t y1 = clamp_to(int64_t(start_row) + 2 * r + 1, in->height);
          if (whole) {
            for (uint32_t h = 0; h < 2; ++h) {
              uint8_t const* t = src.row(db, y0, 2 * bx + h);
              uint8_t const* u = src.row(db, y1, 2 * bx + h);
              for (uint32_t j = 0; j < 4; ++j)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * (4 * h + j)),
                                    down2_pixel(t + 64 * j, t + 64 * j + 32, u + 64 * j, u + 64 * j + 32));
            }
            continue;
          }
          for (uint32_t j = 0; j < cn; ++j) {
            const uint32_t c = bx * 8 + j;
            const uint32_t x0 = clamp_to(2 * int64_t(c), in->width), x1 = clamp_to(2 * int64_t(c) + 1, in->width);
            store_channels(o + 32 * j,
                           down2_pixel(src.at(db, y0, x0), src.at(db, y0, x1), src.at(db, y1, x0), src.at(db, y1, x1)),
                           n);
          }
        }
      }
  }
}

__attribute__((target("avx2"))) void resizebilin_b_x4_avx2(const CroutonView* out, const CroutonView* in,
                                                           int32_t row_offset) {
  resize_fixed_up_u8_avx2(out, in, 4, false, row_offset, 0);
}

// The same with 32 channels in one vector of 16-bit lanes; a group cut
// short by the depth is loaded and stored under a mask.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void resizebilin_b_x4_avx512(const CroutonView* out,
                                                                                 const CroutonView* in,
                                                                                 int32_t row_offset) {
  const __m512i eight = _mm512_set1_epi16(8);
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t i = r % 4;
    const uint32_t y0 = clamp_to(int64_t(row_offset) + r / 4, in->height);
    const uint32_t y1 = clamp_to(int64_t(row_offset) + r / 4 + 1, in->height);
    for (uint32_t c = 0; c < out->width; ++c) {
      const uint32_t j = c % 4;
      const uint32_t x0 = clamp_to(c / 4, in->width), x1 = clamp_to(int64_t(c / 4) + 1, in->width);
      const __m512i w00 = _mm512_set1_epi16(short((4 - i) * (4 - j))), w01 = _mm512_set1_epi16(short((4 - i) * j));
      const __m512i w10 = _mm512_set1_epi16(short(i * (4 - j))), w11 = _mm512_set1_epi16(short(i * j));
      for (uint32_t ch = 0; ch < out->depth; ch += 32) {
        const uint32_t n = std::min<uint32_t>(32, out->depth - ch);
        const __mmask32 m = n == 32 ? ~__mmask32(0) : __mmask32((1u << n) - 1u);
        const __m512i p00 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y0, x0, ch)));
        const __m512i p01 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y0, x1, ch)));
        const __m512i p10 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y1, x0, ch)));
        const __m512i p11 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, crouton_element_b(*in, 0, y1, x1, ch)));
        __m512i s = _mm512_add_epi16(_mm512_mullo_epi16(p00, w00), _mm512_mullo_epi16(p01, w01));
        s = _mm512_add_epi16(s, _mm512_add_epi16(_mm512_mullo_epi16(p10, w10), _mm512_mullo_epi16(p11, w11)));
        const __m512i v = _mm512_srli_epi16(_mm512_add_epi16(s, eight), 4);  // at most 255
        _mm256_mask_storeu_epi8(crouton_element_b(*out, 0, r, c, ch), m, _mm512_cvtepi16_epi8(v));
      }
    }
  }
}

// 16-bit blocks hold column pairs: channel ch of columns 2m and 2m + 1 are
// the two halves of 32-bit word ch of the pair's 128 bytes. Output pair m is
// input column m (half m % 2 of input pair m / 2) in both halves. Pairs cut
// short by the width, or channel groups by the depth, go element by element.
__attribute__((target("avx2"))) void resize_near_u16_x2_avx2(const CroutonView* out, const CroutonView* in,
                                                             int32_t start_row) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (uint32_t r = 0; r < out->height; ++r) {
    const uint32_t ir = uint32_t(start_row) + r / 2;
    for (uint32_t c = 0; c < out->width; c += 2) {
      const uint32_t m = c / 2;
      for (uint32_t ch = 0; ch < out->depth; ch += 32) {
        if (c + 1 < out->width && out->depth - ch >= 32) {
          uint16_t const* src = crouton_element_h(*in, 0, ir, m & ~1u, ch);
          uint16_t* dst = crouton_element_h(*out, 0, r, c, ch);
          for (int q = 0; q < 4; ++q) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src) + q);
            const __m256i h = (m & 1) ? _mm256_srli_epi32(x, 16) : _mm256_and_si256(x, low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst) + q, _mm256_or_si256(h, _mm256_slli_epi32(h, 16)));
          }
          continue;
        }
        for (uint32_t cc = c; cc < std::min(c + 2, out->width); ++cc)
          for (uint32_t k = ch; k < std::min(ch + 32, out->depth); ++k)
            *crouton_element_h(*out, 0, r, cc, k) = *crouton_element_h(*in, 0, ir, cc / 2, k);
      }
    }
  }
}

ResizeNearU16Fn resize_near_u16_x2() {
  static const ResizeNearU16Fn fn = resize_avx2_available() ? &resize_near_u16_x2_avx2 : &resize_near_u16_x2_plain;
  return fn;
}

ResizeNearUpFn resize_near_up_u8() {
  static const ResizeNearUpFn fn = resize_avx2_available() ? &resize_near_up_u8_avx2 : &resize_near_up_u8_plain;
  return fn;
}

ResizeFixedUpFn resize_fixed_up_u8() {
  static const ResizeFixedUpFn fn = resize_avx2_available() ? &resize_fixed_up_u8_avx2 : &resize_fixed_up_u8_plain;
  return fn;
}

ResizeDown2Fn resize_down2_u8() {
  static const ResizeDown2Fn fn = resize_avx2_available() ? &resize_down2_u8_avx2 : &resize_down2_u8_plain;
  return fn;
}

ResizeGeneralFlatFn resize_general_flat_u8() {
  static const ResizeGeneralFlatFn fn = resize_avx2_available() ? &resize_general_flat_u8_avx2
                                                                 : &resize_general_flat_u8_plain;
  return fn;
}

ResizeFlatX4Fn resize_flat_u8_x4() {
  static const ResizeFlatX4Fn fn = resize_avx2_available() ? &resize_bilinear_flat_u8_x4_avx2
                                                            : &resize_bilinear_flat_u8_x4_plain;
  return fn;
}

ResizeX4Fn resizebilin_b_x4_fast() {
  static const ResizeX4Fn fn = resize_avx2_available()     ? &resizebilin_b_x4_avx2
                               : resize_avx512_available() ? &resizebilin_b_x4_avx512
                                                           : &resizebilin_b_x4_plain;
  return fn;
}

}  // namespace kdu::kernels
