// The bulk plane transposer of the generic transpose (square tiles through a
// scratch buffer) and the check of stored strategy records.
#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/transpose_nd.h"
#include "vector_form.h"

namespace kora {

namespace {

bool tile_element(int32_t E) { return E == 1 || E == 2 || E == 4 || E == 8 || E == 16; }

int32_t round_pow2(int32_t v) {
  int32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

template <unsigned E>
void swap_tile(unsigned char* buf, int32_t s) {
  for (int32_t i = 0; i < s; ++i)
    for (int32_t j = 0; j < i; ++j) {
      unsigned char t[E];
      unsigned char* a = buf + i * 128 + j * int32_t(E);
      unsigned char* b = buf + j * 128 + i * int32_t(E);
      std::memcpy(t, a, E);
      std::memcpy(a, b, E);
      std::memcpy(b, t, E);
    }
}

// Interleave of the low / high halves of two vectors in units of U bytes.
template <unsigned U>
inline __m128i unpack_lo(__m128i a, __m128i b) {
  if constexpr (U == 1) return _mm_unpacklo_epi8(a, b);
  else if constexpr (U == 2) return _mm_unpacklo_epi16(a, b);
  else if constexpr (U == 4) return _mm_unpacklo_epi32(a, b);
  else return _mm_unpacklo_epi64(a, b);
}
template <unsigned U>
inline __m128i unpack_hi(__m128i a, __m128i b) {
  if constexpr (U == 1) return _mm_unpackhi_epi8(a, b);
  else if constexpr (U == 2) return _mm_unpackhi_epi16(a, b);
  else if constexpr (U == 4) return _mm_unpackhi_epi32(a, b);
  else return _mm_unpackhi_epi64(a, b);
}

// One stage of the perfect-shuffle network over L rows: new[2i], new[2i+1]
// interleave rows i and i + L/2 in units of U bytes.
template <unsigned L, unsigned U>
inline void shuffle_stage(__m128i* r) {
  __m128i t[L];
  for (unsigned i = 0; i < L / 2; ++i) {
    t[2 * i] = unpack_lo<U>(r[i], r[i + L / 2]);
    t[2 * i + 1] = unpack_hi<U>(r[i], r[i + L / 2]);
  }
  for (unsigned i = 0; i < L; ++i) r[i] = t[i];
}

// Transposes an L x L block of E-byte elements held as L vectors (L = 16/E):
// log2(L) perfect-shuffle stages, all in units of E bytes.
template <unsigned E>
inline void transpose_block(__m128i* r) {
  constexpr unsigned L = 16 / E;
  if constexpr (L >= 2) shuffle_stage<L, E>(r);
  if constexpr (L >= 4) shuffle_stage<L, E>(r);
  if constexpr (L >= 8) shuffle_stage<L, E>(r);
  if constexpr (L >= 16) shuffle_stage<L, E>(r);
}

// The square of s x s elements in 128-byte rows, by L x L blocks: blocks
// (I, J) and (J, I) are transposed and exchanged.
template <unsigned E>
void vector_tile(unsigned char* buf, int32_t s) {
  constexpr unsigned L = 16 / E;
  if constexpr (L == 1) {
    swap_tile<E>(buf, s);
  } else {
    const int32_t nb = s / int32_t(L);
    for (int32_t I = 0; I < nb; ++I)
      for (int32_t J = I; J < nb; ++J) {
        __m128i a[L], b[L];
        unsigned char* pa = buf + I * int32_t(L) * 128 + J * 16;
        unsigned char* pb = buf + J * int32_t(L) * 128 + I * 16;
        for (unsigned i = 0; i < L; ++i) a[i] = _mm_load_si128(reinterpret_cast<__m128i const*>(pa + i * 128));
        transpose_block<E>(a);
        if (I == J) {
          for (unsigned i = 0; i < L; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(pa + i * 128), a[i]);
          continue;
        }
        for (unsigned i = 0; i < L; ++i) b[i] = _mm_load_si128(reinterpret_cast<__m128i const*>(pb + i * 128));
        transpose_block<E>(b);
        for (unsigned i = 0; i < L; ++i) {
          _mm_store_si128(reinterpret_cast<__m128i*>(pb + i * 128), a[i]);
          _mm_store_si128(reinterpret_cast<__m128i*>(pa + i * 128), b[i]);
        }
      }
  }
}

// AVX2, out of place: block pairs (I, J), (I, J + 1) of the source square
// are loaded as L rows of 32 bytes, transposed in lane (one block per
// 128-bit lane) and stored as blocks (J, I) and (J + 1, I) of dst. Needs
// s >= 2L.
template <unsigned E>
__attribute__((target("avx2"))) inline __m256i lo256(__m256i a, __m256i b) {
  if constexpr (E == 1) return _mm256_unpacklo_epi8(a, b);
  else if constexpr (E == 2) return _mm256_unpacklo_epi16(a, b);
  else if constexpr (E == 4) return _mm256_unpacklo_epi32(a, b);
  else return _mm256_unpacklo_epi64(a, b);
}
template <unsigned E>
__attribute__((target("avx2"))) inline __m256i hi256(__m256i a, __m256i b) {
  if constexpr (E == 1) return _mm256_unpackhi_epi8(a, b);
  else if constexpr (E == 2) return _mm256_unpackhi_epi16(a, b);
  else if constexpr (E == 4) return _mm256_unpackhi_epi32(a, b);
  else return _mm256_unpackhi_epi64(a, b);
}

template <unsigned E>
__attribute__((target("avx2"))) void tile_to_avx2(unsigned char* dst, unsigned char const* src, int32_t s) {
  constexpr int32_t L = 16 / E;
  const int32_t nb = s / L;
  for (int32_t I = 0; I < nb; ++I)
    for (int32_t J = 0; J < nb; J += 2) {
      __m256i r[L], t[L];
      unsigned char const* ps = src + I * L * 128 + J * 16;
      for (int32_t i = 0; i < L; ++i) r[i] = _mm256_load_si256(reinterpret_cast<__m256i const*>(ps + i * 128));
      for (int32_t st = 1; st < L; st <<= 1) {
        for (int32_t i = 0; i < L / 2; ++i) {
          t[2 * i] = lo256<E>(r[i], r[i + L / 2]);
          t[2 * i + 1] = hi256<E>(r[i], r[i + L / 2]);
        }
        for (int32_t i = 0; i < L; ++i) r[i] = t[i];
      }
      unsigned char* p0 = dst + J * L * 128 + I * 16;
      unsigned char* p1 = p0 + L * 128;
      for (int32_t j = 0; j < L; ++j) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p0 + j * 128), _mm256_castsi256_si128(r[j]));
        _mm_store_si128(reinterpret_cast<__m128i*>(p1 + j * 128), _mm256_extracti128_si256(r[j], 1));
      }
    }
}

bool has_avx2() { return use_avx2(); }

// The transposed square into dst (16 KB, 32-byte aligned) when the AVX2 form
// applies; false otherwise.
bool tile_to(unsigned char* dst, unsigned char const* src, int32_t E, int32_t rows, int32_t cols) {
  const int32_t s = round_pow2(std::max({rows, cols, int32_t(8)}));
  if (!has_avx2() || E > 8 || s < 2 * (16 / E)) return false;
  switch (E) {
    case 1: tile_to_avx2<1>(dst, src, s); return true;
    case 2: tile_to_avx2<2>(dst, src, s); return true;
    case 4: tile_to_avx2<4>(dst, src, s); return true;
    case 8: tile_to_avx2<8>(dst, src, s); return true;
    default: return false;
  }
}

}  // namespace

void transpose_tile_plain(void* buffer, int32_t E, int32_t rows, int32_t cols) {
  const int32_t s = round_pow2(std::max({rows, cols, int32_t(8)}));
  auto* buf = static_cast<unsigned char*>(buffer);
  switch (E) {
    case 1: swap_tile<1>(buf, s); break;
    case 2: swap_tile<2>(buf, s); break;
    case 4: swap_tile<4>(buf, s); break;
    case 8: swap_tile<8>(buf, s); break;
    case 16: swap_tile<16>(buf, s); break;
    default: break;
  }
}

// The buffer is 16-byte aligned (rows of 128 bytes from a 128-aligned start);
// a square smaller than one vector block goes through the plain form.
void transpose_tile_cwu(void* buffer, int32_t E, int32_t rows, int32_t cols) {
  const int32_t s = round_pow2(std::max({rows, cols, int32_t(8)}));
  auto* buf = static_cast<unsigned char*>(buffer);
  if ((reinterpret_cast<uintptr_t>(buf) & 15u) != 0 || (E > 0 && s < 16 / E)) {
    transpose_tile_plain(buffer, E, rows, cols);
    return;
  }
  switch (E) {
    case 1: vector_tile<1>(buf, s); break;
    case 2: vector_tile<2>(buf, s); break;
    case 4: vector_tile<4>(buf, s); break;
    case 8: vector_tile<8>(buf, s); break;
    case 16: vector_tile<16>(buf, s); break;
    default: break;
  }
}

int32_t tile_plane(void* out_v, void const* in_v, void* buffer, TileTransposeParams const& p, bool vector);

int32_t transpose_2d_by_tiles(void* out_v, void const* in_v, void* buffer, int32_t const* params) {
  TileTransposeParams p;
  std::memcpy(&p, params, sizeof p);
  if (!tile_element(p.E)) return -1;
  const int32_t k = 128 / p.E;
  if (buffer == nullptr) {
    if (std::max(p.A, p.B) <= 8) return 1024;
    return 128 * std::min(k, round_pow2(std::max(p.A, p.B)));
  }
  return tile_plane(out_v, in_v, buffer, p, true);
}

int32_t transpose_2d_by_tiles_buffered(void* out_v, void const* in_v, void* buffer, int32_t const* params) {
  TileTransposeParams p;
  std::memcpy(&p, params, sizeof p);
  if (!tile_element(p.E) || buffer == nullptr) return -1;
  return tile_plane(out_v, in_v, buffer, p, false);
}

namespace {

// 128 bytes by whole unaligned vectors.
inline void copy_row128(unsigned char* dst, unsigned char const* src) {
  for (int i = 0; i < 128; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + i)));
}

}  // namespace

namespace {

// Byte planes straight from input to output, no scratch buffer: 16 x 16
// blocks in the 8 vector registers of this ABI, input rows i and i + 8 in
// the two 128-bit lanes of register i. Three in-lane interleave stages leave
// register k holding output columns 2k and 2k + 1, eight input rows per
// 64-bit half and lane; one 64-bit permute gathers each column's 16 bytes
// into one lane, stored as one 16-byte piece of an output row.
__attribute__((target("avx2"))) inline void block16_u8(unsigned char* out, int64_t out_row, unsigned char const* in,
                                                      int64_t in_row) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i * in_row))),
        _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + (i + 8) * in_row)), 1);
  for (int st = 0; st < 3; ++st) {
    const __m256i t0 = _mm256_unpacklo_epi8(r[0], r[4]), t1 = _mm256_unpackhi_epi8(r[0], r[4]);
    const __m256i t2 = _mm256_unpacklo_epi8(r[1], r[5]), t3 = _mm256_unpackhi_epi8(r[1], r[5]);
    const __m256i t4 = _mm256_unpacklo_epi8(r[2], r[6]), t5 = _mm256_unpackhi_epi8(r[2], r[6]);
    const __m256i t6 = _mm256_unpacklo_epi8(r[3], r[7]), t7 = _mm256_unpackhi_epi8(r[3], r[7]);
    r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3, r[4] = t4, r[5] = t5, r[6] = t6, r[7] = t7;
  }
  for (int k = 0; k < 8; ++k) {
    const __m256i c = _mm256_permute4x64_epi64(r[k], _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * k) * out_row), _mm256_castsi256_si128(c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * k + 1) * out_row), _mm256_extracti128_si256(c, 1));
  }
}

// 32 bytes from two 16-byte loads.
__attribute__((target("avx2"))) inline __m256i pieces_16(unsigned char const* p) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<__m128i const*>(p))),
                                 _mm_load_si128(reinterpret_cast<__m128i const*>(p + 16)), 1);
}

// Planes of at least this many bytes are written with non-temporal stores by
// the AVX2 form: smaller ones stay in the last-level cache, where normal
// stores are faster than a trip to memory.
constexpr int64_t kStreamBytes = int64_t(8) << 20;

// The AVX-512 form of the plane walk, by byte interleaves only (no permute
// tables, so the 8 registers of this ABI hold data). A 64 x 16 block (64
// input rows a, 16 columns b) is one 1 KiB staging square:
//  - gather: register x(a3 a2) holds rows a = 16 m + 4 (a3 a2) + (a1 a0) in
//    lane m (one 16-byte load and three lane broadcasts, or for two blocks
//    side by side two 32-byte loads and a lane selection), for one a1 a0; two
//    rounds of byte interleaves (pairs differing in a3, then a2) leave, in
//    register (b3 b2), the bytes of each lane in the order b1 b0 a3 a2;
//    stored as staging row (b3 b2, a1 a0);
//  - scatter: the four staging rows of one b3 b2, interleaved by a1 then a0,
//    hold in each lane m the 16 bytes a3..a0 of one column: register
//    (b1 b0) is output line b3 b2 b1 b0, 64 rows, one 64-byte store.

// p, p + step, p + 2 step, p + 3 step (step3 = 3 step).
__attribute__((target("avx512f,avx512bw"))) inline __m512i rows_16_apart(unsigned char const* p, intptr_t step,
                                                                        intptr_t step3) {
  __m512i z = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
  z = _mm512_mask_broadcast_i32x4(z, 0x00F0, _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + step)));
  z = _mm512_mask_broadcast_i32x4(z, 0x0F00, _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 2 * step)));
  return _mm512_mask_broadcast_i32x4(z, 0xF000, _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + step3)));
}

// Keeps p in a register, stepped at run time: without it the compiler works
// out all 64 row addresses of a block ahead, keeps them on the stack, and
// every vector load then waits for one more load.
inline void keep_stepping(unsigned char const*& p) { asm("" : "+r"(p)); }
inline void keep_stepping(unsigned char*& p) { asm("" : "+r"(p)); }

// Pitches as pointer-sized integers: the planes of this kernel lie in the
// 32-bit address space, and 64-bit offset arithmetic would take registers
// the loads need.
__attribute__((target("avx512f,avx512bw"))) inline void gather_64x16(unsigned char* st, unsigned char const* in,
                                                                    intptr_t in_row) {
  const intptr_t s16 = 16 * in_row, s48 = 48 * in_row, s4 = 4 * in_row;
  unsigned char const* p = in;
  for (int32_t r = 0; r < 4; ++r) {
    keep_stepping(p);
    unsigned char const* p0 = p;
    const __m512i x0 = rows_16_apart(p, s16, s48);
    p += s4;
    keep_stepping(p);
    const __m512i x1 = rows_16_apart(p, s16, s48);
    p += s4;
    keep_stepping(p);
    const __m512i x2 = rows_16_apart(p, s16, s48);
    p += s4;
    keep_stepping(p);
    const __m512i x3 = rows_16_apart(p, s16, s48);
    p = p0 + in_row;
    const __m512i u00 = _mm512_unpacklo_epi8(x0, x2), u10 = _mm512_unpackhi_epi8(x0, x2);
    const __m512i u01 = _mm512_unpacklo_epi8(x1, x3), u11 = _mm512_unpackhi_epi8(x1, x3);
    _mm512_store_si512(st + 64 * r, _mm512_unpacklo_epi8(u00, u01));
    _mm512_store_si512(st + 256 + 64 * r, _mm512_unpackhi_epi8(u00, u01));
    _mm512_store_si512(st + 512 + 64 * r, _mm512_unpacklo_epi8(u10, u11));
    _mm512_store_si512(st + 768 + 64 * r, _mm512_unpackhi_epi8(u10, u11));
  }
}

// Two 64 x 16 blocks side by side (columns 0..15 into st0, 16..31 into
// st1) from 32-byte loads: [row a | row a + 16] and [row a + 32 | row a +
// 48], 32 columns each, give by two lane selections register x(a3 a2) of
// both blocks: two loads a register where gather_64x16 takes four.
__attribute__((target("avx512f,avx512bw"))) inline __m512i two_rows_32(unsigned char const* p, intptr_t step) {
  return _mm512_mask_broadcast_i64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(p))),
                                     0xF0, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + step)));
}

// Lanes 0 and 2 (Imm 0x88) or 1 and 3 (0xDD) of a, then of b. The
// zero-masked form with every lane kept: this compiler's unmasked one warns
// of an undefined operand.
template <int Imm>
__attribute__((target("avx512f,avx512bw"))) inline __m512i select_lanes(__m512i a, __m512i b) {
  return _mm512_maskz_shuffle_i64x2(__mmask8(0xFF), a, b, Imm);
}

__attribute__((target("avx512f,avx512bw"))) inline void gather_64x32(unsigned char* st0, unsigned char* st1,
                                                                    unsigned char const* in, intptr_t in_row) {
  const intptr_t s16 = 16 * in_row, s32 = 32 * in_row;
  unsigned char const* p = in;
  for (int32_t r = 0; r < 4; ++r) {
    keep_stepping(p);
    unsigned char const* p0 = p;
    // Rows r and r + 8 (the pairs differing in a3) first, then r + 4, r + 12.
    __m512i lo = two_rows_32(p, s16), hi = two_rows_32(p + s32, s16);
    const __m512i x0a = select_lanes<0x88>(lo, hi), x0b = select_lanes<0xDD>(lo, hi);
    p += 8 * in_row;
    keep_stepping(p);
    lo = two_rows_32(p, s16), hi = two_rows_32(p + s32, s16);
    const __m512i x2a = select_lanes<0x88>(lo, hi), x2b = select_lanes<0xDD>(lo, hi);
    const __m512i u00a = _mm512_unpacklo_epi8(x0a, x2a), u10a = _mm512_unpackhi_epi8(x0a, x2a);
    const __m512i u00b = _mm512_unpacklo_epi8(x0b, x2b), u10b = _mm512_unpackhi_epi8(x0b, x2b);
    p -= 4 * in_row;
    keep_stepping(p);
    lo = two_rows_32(p, s16), hi = two_rows_32(p + s32, s16);
    const __m512i x1a = select_lanes<0x88>(lo, hi), x1b = select_lanes<0xDD>(lo, hi);
    p += 8 * in_row;
    keep_stepping(p);
    lo = two_rows_32(p, s16), hi = two_rows_32(p + s32, s16);
    const __m512i x3a = select_lanes<0x88>(lo, hi), x3b = select_lanes<0xDD>(lo, hi);
    p = p0 + in_row;
    const __m512i u01a = _mm512_unpacklo_epi8(x1a, x3a), u11a = _mm512_unpackhi_epi8(x1a, x3a);
    _mm512_store_si512(st0 + 64 * r, _mm512_unpacklo_epi8(u00a, u01a));
    _mm512_store_si512(st0 + 256 + 64 * r, _mm512_unpackhi_epi8(u00a, u01a));
    _mm512_store_si512(st0 + 512 + 64 * r, _mm512_unpacklo_epi8(u10a, u11a));
    _mm512_store_si512(st0 + 768 + 64 * r, _mm512_unpackhi_epi8(u10a, u11a));
    const __m512i u01b = _mm512_unpacklo_epi8(x1b, x3b), u11b = _mm512_unpackhi_epi8(x1b, x3b);
    _mm512_store_si512(st1 + 64 * r, _mm512_unpacklo_epi8(u00b, u01b));
    _mm512_store_si512(st1 + 256 + 64 * r, _mm512_unpackhi_epi8(u00b, u01b));
    _mm512_store_si512(st1 + 512 + 64 * r, _mm512_unpacklo_epi8(u10b, u11b));
    _mm512_store_si512(st1 + 768 + 64 * r, _mm512_unpackhi_epi8(u10b, u11b));
  }
}

// Output lines 4k .. 4k + 3 of a staging square (s = its staging rows of k).
__attribute__((target("avx512f,avx512bw"))) inline void scatter_4_lines(unsigned char* o, intptr_t out_row,
                                                                       unsigned char const* s) {
  const __m512i y0 = _mm512_load_si512(s), y1 = _mm512_load_si512(s + 64);
  const __m512i y2 = _mm512_load_si512(s + 128), y3 = _mm512_load_si512(s + 192);
  const __m512i v00 = _mm512_unpacklo_epi8(y0, y2), v10 = _mm512_unpackhi_epi8(y0, y2);
  const __m512i v01 = _mm512_unpacklo_epi8(y1, y3), v11 = _mm512_unpackhi_epi8(y1, y3);
  _mm512_storeu_si512(o, _mm512_unpacklo_epi8(v00, v01));
  _mm512_storeu_si512(o + out_row, _mm512_unpackhi_epi8(v00, v01));
  _mm512_storeu_si512(o + 2 * out_row, _mm512_unpacklo_epi8(v10, v11));
  _mm512_storeu_si512(o + 3 * out_row, _mm512_unpackhi_epi8(v10, v11));
}

// Runs of up to this many 64-row pieces per column group of 64.
constexpr int32_t kRunPieces = 8;

// Whole 64-row pieces and 16-column blocks only (A64 x B16); the caller
// finishes the edges. Order: a column group of 64 (one input line per row)
// and a run of up to kRunPieces pieces at a time. All staging squares of the
// run are made first, piece by piece, so each input line is read while it
// is in L1; the output lines then leave four at a time, piece after piece,
// so each line is written in runs of up to 512 bytes and at most four
// consecutive stores fall into one cache set (output lines a row pitch
// apart, often a multiple of 4 KiB, share their sets: sixteen or more
// stores in a row to one set cost several times more). Plain stores: in this
// order they beat non-temporal ones and keep the output in the caches.
__attribute__((target("avx512f,avx512bw"))) void direct_plane_u8_avx512(unsigned char* out, unsigned char const* in,
                                                                       int32_t A64, int32_t B16, int64_t in_row,
                                                                       int64_t out_row) {
  alignas(64) unsigned char stage[4 * kRunPieces * 1024];
  const intptr_t ir = intptr_t(in_row), orow = intptr_t(out_row);
  for (int32_t bg = 0; bg < B16; bg += 64) {
    const int32_t nb = std::min(B16 - bg, int32_t(64)) / 16;
    for (int32_t a0 = 0; a0 < A64; a0 += 64 * kRunPieces) {
      const int32_t nq = std::min((A64 - a0) / 64, kRunPieces);
      unsigned char const* ib = in + bg + a0 * ir;
      for (int32_t q = 0; q < nq; ++q, ib += 64 * ir)
        for (int32_t j = 0; j < nb; j += 2) {
          unsigned char* st = stage + 1024 * (j * kRunPieces + q);
          if (j + 1 < nb)
            gather_64x32(st, st + 1024 * kRunPieces, ib + 16 * j, ir);
          else
            gather_64x16(st, ib + 16 * j, ir);
        }
      for (int32_t j = 0; j < nb; ++j) {
        unsigned char* ob = out + (bg + 16 * j) * orow + a0;
        for (int32_t k = 0; k < 4; ++k, ob += 4 * orow) {
          unsigned char const* s = stage + 1024 * j * kRunPieces + 256 * k;
          for (int32_t q = 0; q < nq; ++q) scatter_4_lines(ob + 64 * q, orow, s + 1024 * q);
        }
      }
    }
  }
}

// The AVX-512 forms for 16-bit and 32-bit planes, in the order of the byte
// form above (column groups of one input line, runs of up to kRunPieces
// pieces, plain stores), each output line a whole 64-byte line of the output
// row: 32 rows of 16-bit or 16 rows of 32-bit elements, eight lines a block.
// Each piece's input lines are first copied whole into a small square.

// Dword and qword interleaves, zero-masked with every element kept: this
// compiler's unmasked forms warn of an undefined operand.
__attribute__((target("avx512f,avx512bw"))) inline __m512i lo32(__m512i a, __m512i b) {
  return _mm512_maskz_unpacklo_epi32(__mmask16(0xFFFF), a, b);
}
__attribute__((target("avx512f,avx512bw"))) inline __m512i hi32(__m512i a, __m512i b) {
  return _mm512_maskz_unpackhi_epi32(__mmask16(0xFFFF), a, b);
}
__attribute__((target("avx512f,avx512bw"))) inline __m512i lo64(__m512i a, __m512i b) {
  return _mm512_maskz_unpacklo_epi64(__mmask8(0xFF), a, b);
}
__attribute__((target("avx512f,avx512bw"))) inline __m512i hi64(__m512i a, __m512i b) {
  return _mm512_maskz_unpackhi_epi64(__mmask8(0xFF), a, b);
}

// The last dword and qword interleaves of an 8-column block and its eight
// output lines: lines 0-3 from the a registers, 4-7 from the b registers.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void finish_8_lines(
    unsigned char* o, intptr_t orow, __m512i t0a, __m512i t1a, __m512i x2a, __m512i x3a, __m512i t0b, __m512i t1b,
    __m512i x2b, __m512i x3b) {
  const __m512i t2a = lo32(x2a, x3a), t3a = hi32(x2a, x3a);
  _mm512_storeu_si512(o, lo64(t0a, t2a));
  _mm512_storeu_si512(o + orow, hi64(t0a, t2a));
  _mm512_storeu_si512(o + 2 * orow, lo64(t1a, t3a));
  _mm512_storeu_si512(o + 3 * orow, hi64(t1a, t3a));
  const __m512i t2b = lo32(x2b, x3b), t3b = hi32(x2b, x3b);
  o += 4 * orow;
  _mm512_storeu_si512(o, lo64(t0b, t2b));
  _mm512_storeu_si512(o + orow, hi64(t0b, t2b));
  _mm512_storeu_si512(o + 2 * orow, lo64(t1b, t3b));
  _mm512_storeu_si512(o + 3 * orow, hi64(t1b, t3b));
}

// 32-bit: a 16 x 8 block (rows a = 4 m + a1 a0 in lane m, 4 columns a lane):
// two 32-byte loads and two lane selections give
// register x(a1 a0) of both 4-column halves; the 4 x 4 transpose in each
// lane (dword, then qword interleaves) leaves column b of rows 4 m .. 4 m + 3
// in lane m of register b: output line b, 16 rows, one 64-byte store.
__attribute__((target("avx512f,avx512bw"))) inline void block_16x8_u32(unsigned char* o, intptr_t orow,
                                                                      unsigned char const* p, intptr_t ir) {
  const intptr_t s4 = 4 * ir, s8 = 8 * ir;
  keep_stepping(p);
  __m512i lo = two_rows_32(p, s4), hi = two_rows_32(p + s8, s4);
  const __m512i x0a = select_lanes<0x88>(lo, hi), x0b = select_lanes<0xDD>(lo, hi);
  p += ir;
  keep_stepping(p);
  lo = two_rows_32(p, s4), hi = two_rows_32(p + s8, s4);
  const __m512i x1a = select_lanes<0x88>(lo, hi), x1b = select_lanes<0xDD>(lo, hi);
  const __m512i t0a = lo32(x0a, x1a), t1a = hi32(x0a, x1a);
  const __m512i t0b = lo32(x0b, x1b), t1b = hi32(x0b, x1b);
  p += ir;
  keep_stepping(p);
  lo = two_rows_32(p, s4), hi = two_rows_32(p + s8, s4);
  const __m512i x2a = select_lanes<0x88>(lo, hi), x2b = select_lanes<0xDD>(lo, hi);
  p += ir;
  keep_stepping(p);
  lo = two_rows_32(p, s4), hi = two_rows_32(p + s8, s4);
  const __m512i x3a = select_lanes<0x88>(lo, hi), x3b = select_lanes<0xDD>(lo, hi);
  finish_8_lines(o, orow, t0a, t1a, x2a, x3a, t0b, t1b, x2b, x3b);
}

// The rows of one piece of a column group into a contiguous square (64
// bytes a row; the bytes of m only, nothing read past the group): each input
// line is read once, in whole. Row pitches of a multiple of 2 KiB put all
// the rows of a piece in one or two cache sets, where the blocks' partial
// reads would each miss again.
__attribute__((target("avx512f,avx512bw"))) inline void copy_piece(unsigned char* dst, unsigned char const* src,
                                                                  intptr_t ir, int32_t rows, __mmask64 m) {
  for (int32_t i = 0; i < rows; ++i, src += ir) {
    keep_stepping(src);
    _mm512_store_si512(dst + 64 * i, _mm512_maskz_loadu_epi8(m, src));
  }
}

// 16-bit: the word interleave of rows 2k and 2k + 1 is a row of 32-bit
// pairs, transposed as by block_16x8_u32. A 32 x 8 block: rows 8 m + 2i and
// 8 m + 2i + 1 in lane m of the two loads of step i (pair row 4 m + i), four
// steps; output line b, 32 rows, one 64-byte store.
__attribute__((target("avx512f,avx512bw"))) inline void block_32x8_u16(unsigned char* o, intptr_t orow,
                                                                      unsigned char const* p, intptr_t ir) {
  const intptr_t s8 = 8 * ir, s24 = 24 * ir;
  keep_stepping(p);
  __m512i lo = rows_16_apart(p, s8, s24), hi = rows_16_apart(p + ir, s8, s24);
  const __m512i x0a = _mm512_unpacklo_epi16(lo, hi), x0b = _mm512_unpackhi_epi16(lo, hi);
  p += 2 * ir;
  keep_stepping(p);
  lo = rows_16_apart(p, s8, s24), hi = rows_16_apart(p + ir, s8, s24);
  const __m512i x1a = _mm512_unpacklo_epi16(lo, hi), x1b = _mm512_unpackhi_epi16(lo, hi);
  const __m512i t0a = lo32(x0a, x1a), t1a = hi32(x0a, x1a);
  const __m512i t0b = lo32(x0b, x1b), t1b = hi32(x0b, x1b);
  p += 2 * ir;
  keep_stepping(p);
  lo = rows_16_apart(p, s8, s24), hi = rows_16_apart(p + ir, s8, s24);
  const __m512i x2a = _mm512_unpacklo_epi16(lo, hi), x2b = _mm512_unpackhi_epi16(lo, hi);
  p += 2 * ir;
  keep_stepping(p);
  lo = rows_16_apart(p, s8, s24), hi = rows_16_apart(p + ir, s8, s24);
  const __m512i x3a = _mm512_unpacklo_epi16(lo, hi), x3b = _mm512_unpackhi_epi16(lo, hi);
  finish_8_lines(o, orow, t0a, t1a, x2a, x3a, t0b, t1b, x2b, x3b);
}

// Whole pieces of 64 / E rows and 8-column blocks only (Af x Bf elements of
// E = 2 or 4 bytes): column groups of one 64-byte input line, each piece's
// input lines read once, in whole, into a square (with a row pitch of a
// multiple of 2 KiB they share one or two cache sets), then its blocks.
template <int32_t E>
__attribute__((target("avx512f,avx512bw"))) void direct_plane_pieces_avx512(unsigned char* out,
                                                                           unsigned char const* in, int32_t Af,
                                                                           int32_t Bf, int64_t in_row,
                                                                           int64_t out_row) {
  constexpr int32_t R = 64 / E;  // rows of a piece, columns of a group
  alignas(64) unsigned char piece[R * 64];
  const intptr_t ir = intptr_t(in_row), orow = intptr_t(out_row);
  for (int32_t bg = 0; bg < Bf; bg += R) {
    const int32_t b_end = std::min(Bf, bg + R);
    const __mmask64 m = b_end - bg == R ? ~__mmask64(0) : (__mmask64(1) << (E * (b_end - bg))) - 1;
    for (int32_t a0 = 0; a0 < Af; a0 += R * kRunPieces) {
      const int32_t nq = std::min((Af - a0) / R, kRunPieces);
      for (int32_t q = 0; q < nq; ++q) {
        copy_piece(piece, in + E * bg + (a0 + R * q) * ir, ir, R, m);
        for (int32_t b = bg; b < b_end; b += 8) {
          unsigned char* o = out + b * orow + E * (a0 + R * q);
          if constexpr (E == 2)
            block_32x8_u16(o, orow, piece + E * (b - bg), 64);
          else
            block_16x8_u32(o, orow, piece + E * (b - bg), 64);
        }
      }
    }
  }
}

// The AVX2 form for 16-bit planes: two 8 x 8 blocks of input rows 8 apart,
// one in each 128-bit lane, by unpacks; each output row receives the two
// blocks' 16 elements as one 32-byte store, and two such steps above each
// other give it a whole 64-byte line.
__attribute__((target("avx2"))) inline void blocks_16x8_u16(unsigned char* o, intptr_t orow, unsigned char const* i,
                                                            intptr_t irow) {
  __m256i r[8], t[8];
  for (int k = 0; k < 8; ++k)
    r[k] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(i + k * irow))),
        _mm_loadu_si128(reinterpret_cast<__m128i const*>(i + (k + 8) * irow)), 1);
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_epi16(r[k], r[k + 1]);
    t[k + 1] = _mm256_unpackhi_epi16(r[k], r[k + 1]);
  }
  // r[k], k < 4: rows 0..3 of each block by 32-bit pairs; k >= 4: rows 4..7.
  for (int k = 0; k < 8; k += 4) {
    r[k] = _mm256_unpacklo_epi32(t[k], t[k + 2]);
    r[k + 1] = _mm256_unpackhi_epi32(t[k], t[k + 2]);
    r[k + 2] = _mm256_unpacklo_epi32(t[k + 1], t[k + 3]);
    r[k + 3] = _mm256_unpackhi_epi32(t[k + 1], t[k + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 2 * j * orow), _mm256_unpacklo_epi64(r[j], r[j + 4]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + (2 * j + 1) * orow), _mm256_unpackhi_epi64(r[j], r[j + 4]));
  }
}

// The AVX2 form for 32-bit planes. An output line written as two halves
// with other stores between them costs about twice what a whole line
// written at once does, so each output line here leaves as two stores back
// to back: 16 input rows by 4 columns, rows k and k + 8 in the two lanes of
// register k; a 4 x 4 transpose in each lane of rows 0-3 and of rows 4-7,
// then one lane selection per half line, gives 4 output lines.
__attribute__((target("avx2"), always_inline)) inline __m256i rows_8_apart(unsigned char const* p, intptr_t irow) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 8 * irow)), 1);
}

// Columns c of four registers (rows k of lane 0, rows k + 8 of lane 1) into
// register c.
__attribute__((target("avx2"), always_inline)) inline void transpose_4x4_lanes(__m256i& r0, __m256i& r1, __m256i& r2,
                                                                               __m256i& r3) {
  const __m256i a = _mm256_unpacklo_epi32(r0, r1), b = _mm256_unpackhi_epi32(r0, r1);
  const __m256i c = _mm256_unpacklo_epi32(r2, r3), d = _mm256_unpackhi_epi32(r2, r3);
  r0 = _mm256_unpacklo_epi64(a, c);
  r1 = _mm256_unpackhi_epi64(a, c);
  r2 = _mm256_unpacklo_epi64(b, d);
  r3 = _mm256_unpackhi_epi64(b, d);
}

// One 64-byte output line: the low lanes of t and u, then the high lanes.
__attribute__((target("avx2"), always_inline)) inline void store_line(unsigned char* d, __m256i t, __m256i u) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(t, u, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_permute2x128_si256(t, u, 0x31));
}

__attribute__((target("avx2"), always_inline)) inline void block_16x4_u32(unsigned char* o, intptr_t orow,
                                                                          unsigned char const* i, intptr_t irow) {
  __m256i t0 = rows_8_apart(i, irow), t1 = rows_8_apart(i + irow, irow);
  __m256i t2 = rows_8_apart(i + 2 * irow, irow), t3 = rows_8_apart(i + 3 * irow, irow);
  transpose_4x4_lanes(t0, t1, t2, t3);
  i += 4 * irow;
  __m256i u0 = rows_8_apart(i, irow), u1 = rows_8_apart(i + irow, irow);
  __m256i u2 = rows_8_apart(i + 2 * irow, irow), u3 = rows_8_apart(i + 3 * irow, irow);
  transpose_4x4_lanes(u0, u1, u2, u3);
  store_line(o, t0, u0);
  store_line(o + orow, t1, u1);
  store_line(o + 2 * orow, t2, u2);
  store_line(o + 3 * orow, t3, u3);
}

// Whole 16-row pieces and 8-column blocks of a 32-bit plane (Af x Bf), by
// runs of 32 input rows (the last may be 16) and column groups of one
// 64-byte line (the last may be half a line). Input rows a multiple of 2
// KiB apart share two cache sets, where the blocks' partial reads of one
// line would miss again: each group's rows are first copied into a staging
// square (one line a row, distinct sets), then transposed from there.
// Column groups outside: the 16 output rows of one group are written from
// start to end, 128 bytes each at a time, before the next group's (one
// line of each input row is read per group, in whichever order).
__attribute__((target("avx2"))) void direct_plane_u32_avx2(unsigned char* out, unsigned char const* in, int32_t Af,
                                                          int32_t Bf, intptr_t ir, intptr_t orow) {
  constexpr int32_t kRows = 32;
  alignas(64) unsigned char stage[kRows * 64];
  for (int32_t bg = 0; bg < Bf; bg += 16) {
    const int32_t cols = std::min(int32_t(16), Bf - bg);
    for (int32_t a0 = 0; a0 < Af; a0 += kRows) {
      const int32_t rows = std::min(kRows, Af - a0);
      unsigned char const* src = in + 4 * bg + a0 * ir;
      for (int32_t k = 0; k < rows; ++k, src += ir) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(stage + 64 * k),
                           _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src)));
        if (cols == 16)
          _mm256_store_si256(reinterpret_cast<__m256i*>(stage + 64 * k + 32),
                             _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 32)));
      }
      for (int32_t b = 0; b < cols; b += 4)
        for (int32_t a = 0; a < rows; a += 16)
          block_16x4_u32(out + (bg + b) * orow + 4 * (a0 + a), orow, stage + 4 * b + 64 * a, 64);
    }
  }
}

// The AVX2 pieces of a 16-bit plane: 32 input rows by 8 columns per step,
// two calls of the block form (32 output bytes each) per output row.
__attribute__((target("avx2"))) void direct_plane_u16_avx2(unsigned char* out, unsigned char const* in, int32_t Af,
                                                          int32_t Bf, int64_t in_row, int64_t out_row) {
  constexpr int32_t E = 2;
  constexpr int32_t H = 32 / E;  // input rows of one block call
  const intptr_t ir = intptr_t(in_row), orow = intptr_t(out_row);
  auto blocks = [&](unsigned char* ob, unsigned char const* ib, intptr_t sr, int32_t calls) {
    for (int32_t h = 0; h < calls; ++h) blocks_16x8_u16(ob + 32 * h, orow, ib + H * h * sr, sr);
  };
  if (in_row % 1024 == 0) {
    // Input rows a multiple of 1 KiB apart share a few cache sets: the 32
    // rows' lines of one 16-bit column group, more than a set holds, would
    // evict one another between the block calls that read them. Whole
    // column groups are copied into a staging square first (one line per
    // row, all sets distinct; by 16-byte pieces, the size the block calls
    // read back) and transposed from there.
    constexpr int32_t G = 64 / E;  // columns of one 64-byte line
    alignas(64) unsigned char stage[2 * H * 64];
    for (int32_t a0 = 0; a0 < Af; a0 += 2 * H)
      for (int32_t bg = 0; bg < Bf; bg += G) {
        const int32_t b_end = std::min(Bf, bg + G);
        unsigned char const* src = in + E * bg + a0 * ir;
        intptr_t sr = ir;
        if (b_end - bg == G) {
          for (int32_t k = 0; k < 2 * H; ++k)
            for (int32_t v = 0; v < 64; v += 16)
              _mm_store_si128(reinterpret_cast<__m128i*>(stage + 64 * k + v),
                              _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + k * ir + v)));
          src = stage;
          sr = 64;
        }
        for (int32_t b0 = bg; b0 < b_end; b0 += 8) blocks(out + b0 * orow + E * a0, src + E * (b0 - bg), sr, 2);
      }
    return;
  }
  for (int32_t a0 = 0; a0 < Af; a0 += 2 * H)
    for (int32_t b0 = 0; b0 < Bf; b0 += 8) blocks(out + b0 * orow + E * a0, in + E * b0 + a0 * ir, ir, 2);
}

// One repetition of a 16-bit or 32-bit plane (in_row, out_row in bytes):
// whole pieces by the AVX-512 form (by the AVX2 forms on a CPU without it),
// the edges element by element.
void direct_plane_wide(unsigned char* out, unsigned char const* in, int32_t E, int32_t A, int32_t B, int64_t in_row,
                       int64_t out_row) {
  const int32_t Af = E == 2 ? A & ~31 : A & ~15, Bf = B & ~7;
  if (!use_avx512_vbmi() && E == 2)
    direct_plane_u16_avx2(out, in, Af, Bf, in_row, out_row);
  else if (!use_avx512_vbmi())
    direct_plane_u32_avx2(out, in, Af, Bf, intptr_t(in_row), intptr_t(out_row));
  else if (E == 2)
    direct_plane_pieces_avx512<2>(out, in, Af, Bf, in_row, out_row);
  else
    direct_plane_pieces_avx512<4>(out, in, Af, Bf, in_row, out_row);
  auto one = [&](int32_t a, int32_t b) {
    std::memcpy(out + int64_t(b) * out_row + int64_t(a) * E, in + int64_t(a) * in_row + int64_t(b) * E, size_t(E));
  };
  if (Bf < B)
    for (int32_t a = 0; a < Af; ++a)
      for (int32_t b = Bf; b < B; ++b) one(a, b);
  for (int32_t a = Af; a < A; ++a)
    for (int32_t b = 0; b < B; ++b) one(a, b);
}

// The AVX2 byte form by 64 x 32 blocks (64 input rows, 32 columns): every
// input row read as whole 32-byte vectors, every output row written as whole
// 32-byte vectors through a staging area.
//  - Eight rows of 32 bytes, one a register, through three in-lane byte
//    interleave stages (the network of block16_u8): register k then holds,
//    in lane h, columns 16 h + 2 k and 16 h + 2 k + 1 of the eight rows, 8
//    bytes each. Both halves of 16 rows are kept in a small square.
//  - A 64-bit interleave of the two halves gives, in each lane, 16 rows of
//    one column; a lane selection of two such results (rows 0-15 and 16-31)
//    gives 32 rows of one column, half of an output line.
__attribute__((target("avx2"), always_inline)) inline void interleave_8_rows(__m256i* d, unsigned char const* p,
                                                                             intptr_t ir) {
  unsigned char const* q = p + 4 * ir;
  __m256i r0 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
  __m256i r4 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(q));
  __m256i r1 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + ir));
  __m256i r5 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(q + ir));
  __m256i r2 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + 2 * ir));
  __m256i r6 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(q + 2 * ir));
  p += 3 * ir;
  q += 3 * ir;
  __m256i r3 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
  __m256i r7 = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(q));
  for (int st = 0; st < 3; ++st) {
    const __m256i t0 = _mm256_unpacklo_epi8(r0, r4), t1 = _mm256_unpackhi_epi8(r0, r4);
    const __m256i t2 = _mm256_unpacklo_epi8(r1, r5), t3 = _mm256_unpackhi_epi8(r1, r5);
    const __m256i t4 = _mm256_unpacklo_epi8(r2, r6), t5 = _mm256_unpackhi_epi8(r2, r6);
    const __m256i t6 = _mm256_unpacklo_epi8(r3, r7), t7 = _mm256_unpackhi_epi8(r3, r7);
    r0 = t0, r1 = t1, r2 = t2, r3 = t3, r4 = t4, r5 = t5, r6 = t6, r7 = t7;
  }
  _mm256_store_si256(d, r0);
  _mm256_store_si256(d + 1, r1);
  _mm256_store_si256(d + 2, r2);
  _mm256_store_si256(d + 3, r3);
  _mm256_store_si256(d + 4, r4);
  _mm256_store_si256(d + 5, r5);
  _mm256_store_si256(d + 6, r6);
  _mm256_store_si256(d + 7, r7);
}

// 32 rows x 32 columns from p into the staging rows st (Pitch bytes apart):
// column c, 32 bytes, at st + c * Pitch.
template <int Pitch>
__attribute__((target("avx2"), always_inline)) inline void block32x32_u8_staged(unsigned char* st,
                                                                                unsigned char const* p,
                                                                                intptr_t ir) {
  // Rows 0-7, 8-15, 16-23, 24-31 interleaved.
  alignas(32) __m256i h[4][8];
  for (int g = 0; g < 4; ++g) {
    unsigned char const* pg = p + 8 * g * ir;
    keep_stepping(pg);
    interleave_8_rows(h[g], pg, ir);
  }
  for (int k = 0; k < 8; ++k) {
    const __m256i a0 = _mm256_load_si256(&h[0][k]), a2 = _mm256_load_si256(&h[2][k]);
    const __m256i e_lo = _mm256_unpacklo_epi64(a0, h[1][k]), e_hi = _mm256_unpackhi_epi64(a0, h[1][k]);
    const __m256i o_lo = _mm256_unpacklo_epi64(a2, h[3][k]), o_hi = _mm256_unpackhi_epi64(a2, h[3][k]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st + (2 * k) * Pitch), _mm256_permute2x128_si256(e_lo, o_lo, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i*>(st + (2 * k + 16) * Pitch),
                       _mm256_permute2x128_si256(e_lo, o_lo, 0x31));
    _mm256_store_si256(reinterpret_cast<__m256i*>(st + (2 * k + 1) * Pitch),
                       _mm256_permute2x128_si256(e_hi, o_hi, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i*>(st + (2 * k + 17) * Pitch),
                       _mm256_permute2x128_si256(e_hi, o_hi, 0x31));
  }
}

// 64-row blocks per staging run: each output row receives 64 * kRunBlocks
// bytes in one burst. Output rows a row pitch apart (often a multiple of 4
// KiB) share their cache sets: the 32 lines of one block, written together,
// would evict one another before their stores retire; a run spreads each
// burst over kRunBlocks sets. The staging rows lie one line more apart than
// their bytes, so that they do not repeat every eight rows in the cache
// sets (and in the low address bits the output stores compare with).
constexpr int32_t kRunBlocks = 8;
constexpr int kRunPitch = 64 * kRunBlocks + 64;

// Rows b0 .. b0 + 31 of the output over input rows a0 .. a0 + 64 n - 1 (n at
// most kRunBlocks) through the staging run st. Kept out of line: inlined
// into its caller, it loses registers to the caller's and runs a fifth
// slower.
template <bool Stream>
__attribute__((target("avx2"), noinline)) void run_64n_x32_u8(unsigned char* out, intptr_t orow, unsigned char const* in,
                                                    intptr_t ir, int32_t n, unsigned char* st) {
  for (int32_t q = 0; q < 2 * n; ++q, in += 32 * ir) {
    keep_stepping(in);
    block32x32_u8_staged<kRunPitch>(st + 32 * q, in, ir);
  }
  const int32_t vectors = 2 * n;
  for (int32_t c = 0; c < 32; ++c, out += orow, st += kRunPitch) {
    keep_stepping(out);
    for (int32_t v = 0; v < vectors; ++v) {
      const __m256i x = _mm256_load_si256(reinterpret_cast<__m256i const*>(st + 32 * v));
      if constexpr (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 32 * v), x);
      else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * v), x);
    }
  }
}

// One repetition of a byte plane: element (a, b) from in + a*in_row + b to
// out + b*out_row + a. Whole 64 x 32 blocks by runs (the AVX2 form), a last
// strip of 16 columns and the rows short of 64 by 16 x 16 blocks, the edges
// that do not fill a block by single bytes.
__attribute__((target("avx2"))) void direct_plane_u8(unsigned char* out, unsigned char const* in, int32_t A,
                                                     int32_t B, int64_t in_row, int64_t out_row) {
  const int32_t A16 = A & ~15, B16 = B & ~15, A64 = A & ~63;
  // Output rows lie a row pitch apart, often a multiple of 4 KiB: sixteen
  // partly written rows would share one cache set. The 16 x 16 blocks of 64
  // input rows therefore meet in a 16 x 64-byte staging square (distinct
  // sets) and leave as whole 64-byte lines.
  alignas(64) unsigned char stage[16 * 64];
  // Whole output lines of a large plane go out as non-temporal stores when
  // every line start is 32-byte aligned (the output is written once and not
  // read back here); a plane that stays in the caches is stored normally.
  const bool stream = int64_t(A) * B >= kStreamBytes && (reinterpret_cast<uintptr_t>(out) & 31u) == 0 &&
                      (out_row & 31) == 0;
  const bool avx512 = use_avx512_vbmi();
  const int32_t B32 = avx512 ? 0 : B & ~31;
  if (avx512) direct_plane_u8_avx512(out, in, A64, B16, in_row, out_row);
  // Whole 64 x 32 blocks by runs: input rows of one run, all column strips,
  // then the next run.
  alignas(64) unsigned char run[32 * kRunPitch];
  const intptr_t ir = intptr_t(in_row), orow = intptr_t(out_row);
  for (int32_t a0 = 0; a0 < (B32 > 0 ? A64 : 0); a0 += 64 * kRunBlocks) {
    const int32_t n = std::min(kRunBlocks, (A64 - a0) / 64);
    for (int32_t b0 = 0; b0 < B32; b0 += 32) {
      unsigned char* ob = out + b0 * orow + a0;
      unsigned char const* ib = in + b0 + a0 * ir;
      if (stream)
        run_64n_x32_u8<true>(ob, orow, ib, ir, n, run);
      else
        run_64n_x32_u8<false>(ob, orow, ib, ir, n, run);
    }
  }
  // A last strip of 16 columns by 16 x 16 blocks through the small square.
  for (int32_t bg = B32; bg < (avx512 ? 0 : B16); bg += 64) {
    const int32_t b_end = std::min(B16, bg + 64);
    for (int32_t a0 = 0; a0 < A64; a0 += 64)
      for (int32_t b0 = bg; b0 < b_end; b0 += 16) {
        unsigned char const* ib = in + b0 + int64_t(a0) * in_row;
        // The lines of the next run of rows, a quarter per column block.
        if (a0 + 64 < A64) {
          unsigned char const* pf = in + bg + int64_t(a0 + 64 + 16 * ((b0 - bg) >> 4)) * in_row;
          for (int32_t i = 0; i < 16; ++i) _mm_prefetch(reinterpret_cast<char const*>(pf + i * in_row), _MM_HINT_T0);
        }
        for (int32_t q = 0; q < 4; ++q) block16_u8(stage + 16 * q, 64, ib + int64_t(16 * q) * in_row, in_row);
        unsigned char* ob = out + int64_t(b0) * out_row + a0;
        for (int32_t j = 0; j < 16; ++j) {
          // By the 16-byte pieces the blocks stored: a wider load of pieces
          // still in the store queue waits for them to retire.
          const __m256i lo = pieces_16(stage + 64 * j);
          const __m256i hi = pieces_16(stage + 64 * j + 32);
          auto* d = reinterpret_cast<__m256i*>(ob + j * out_row);
          if (stream) {
            _mm256_stream_si256(d, lo);
            _mm256_stream_si256(d + 1, hi);
          } else {
            _mm256_storeu_si256(d, lo);
            _mm256_storeu_si256(d + 1, hi);
          }
        }
      }
  }
  if (stream) _mm_sfence();
  for (int32_t a0 = A64; a0 < A16; a0 += 16)
    for (int32_t b0 = 0; b0 < B16; b0 += 16)
      block16_u8(out + int64_t(b0) * out_row + a0, out_row, in + b0 + int64_t(a0) * in_row, in_row);
  // The single-byte edges: the last B - B16 columns of the block rows, then
  // the last A - A16 rows whole (no walk over the rows when every column is
  // in a block: on a plane of thousands of rows that walk alone costs as
  // much as a tenth of the whole transpose).
  if (B16 < B)
    for (int32_t a = 0; a < A16; ++a)
      for (int32_t b = B16; b < B; ++b) out[int64_t(b) * out_row + a] = in[int64_t(a) * in_row + b];
  for (int32_t a = A16; a < A; ++a)
    for (int32_t b = 0; b < B; ++b) out[int64_t(b) * out_row + a] = in[int64_t(a) * in_row + b];
}

// Repetitions that continue one another on both sides (the next
// repetition's first row follows the last row in the input and its first
// column follows the last one in each output row, as for the H and W of an
// NHWC to NCHW transpose) are one plane of P * A rows: longer runs per
// output row. Only where the output rows do not overlap, so that the order
// of the writes cannot matter.
void merge_repetitions(TileTransposeParams const& p, int32_t& P, int32_t& A) {
  if (P > 1 && p.in_rep == int64_t(A) * p.in_row && p.out_rep == int64_t(A) * p.E &&
      int64_t(P) * A * p.E <= p.out_row) {
    A *= P;
    P = 1;
  }
}

}  // namespace

int32_t tile_plane(void* out_v, void const* in_v, void* buffer, TileTransposeParams const& p, bool vector) {
  const int32_t k = 128 / p.E;
  auto* out = static_cast<unsigned char*>(out_v);
  auto const* in = static_cast<unsigned char const*>(in_v);
  auto* buf = static_cast<unsigned char*>(buffer);
  if (vector && p.E == 1 && p.A >= 16 && p.B >= 16 && has_avx2()) {
    int32_t P = p.P, A = p.A;
    merge_repetitions(p, P, A);
    for (int32_t r = 0; r < P; ++r)
      direct_plane_u8(out + int64_t(r) * p.out_rep, in + int64_t(r) * p.in_rep, A, p.B, p.in_row, p.out_row);
    return 0;
  }
  if (vector && (p.E == 2 || p.E == 4) && has_avx2() && p.A >= (p.E == 2 ? 32 : 16) && p.B >= 8) {
    int32_t P = p.P, A = p.A;
    merge_repetitions(p, P, A);
    for (int32_t r = 0; r < P; ++r)
      direct_plane_wide(out + int64_t(r) * p.out_rep, in + int64_t(r) * p.in_rep, p.E, A, p.B, p.in_row, p.out_row);
    return 0;
  }
  // The AVX2 tile form writes the transposed square to a second buffer.
  alignas(128) unsigned char second[16384];
  for (int32_t r = 0; r < p.P; ++r) {
    unsigned char const* ir = in + int64_t(r) * p.in_rep;
    unsigned char* orp = out + int64_t(r) * p.out_rep;
    for (int32_t b0 = 0; b0 < p.B; b0 += k) {
      const int32_t cols = std::min(k, p.B - b0);
      for (int32_t a0 = 0; a0 < p.A; a0 += k) {
        const int32_t rows = std::min(k, p.A - a0);
        const bool full = vector && rows == k && cols == k;
        for (int32_t i = 0; i < rows; ++i) {
          unsigned char const* src = ir + int64_t(a0 + i) * p.in_row + int64_t(b0) * p.E;
          if (full)
            copy_row128(buf + i * 128, src);
          else
            std::memcpy(buf + i * 128, src, size_t(cols * p.E));
        }
        unsigned char const* res = buf;
        if (vector && tile_to(second, buf, p.E, rows, cols))
          res = second;
        else if (vector)
          transpose_tile_cwu(buf, p.E, rows, cols);
        else
          transpose_tile_plain(buf, p.E, rows, cols);
        for (int32_t j = 0; j < cols; ++j) {
          unsigned char* dst = orp + int64_t(b0 + j) * p.out_row + int64_t(a0) * p.E;
          if (full)
            copy_row128(dst, res + j * 128);
          else
            std::memcpy(dst, res + j * 128, size_t(rows * p.E));
        }
      }
    }
  }
  return 0;
}

bool transpose_record_fits(int32_t const* rec, uint64_t in_bytes, uint64_t out_bytes, char const** why) {
  auto no = [&](char const* w) {
    *why = w;
    return false;
  };
  const int32_t code = rec[0];
  if (code < 1 || code > 6) return true;  // refused by the executor without any access
  const int32_t n = rec[1];
  if (n != 1 && n != 3 && n != 4 && n != 5) return no("row count not 1, 3, 4 or 5");
  for (int i = 2; i <= 5; ++i)
    if (rec[i] < 0) return no("negative outer word");
  for (int32_t k = 0; k < n; ++k)
    for (int i = 0; i < 3; ++i)
      if (rec[6 + 3 * k + i] < 0) return no("negative row word");
  const int64_t E = rec[6];
  if (E < 1 || rec[7] != 1 || rec[8] != 1) return no("row 0 is not a contiguous run");
  auto row = [&](int k, int i) { return int64_t(rec[6 + 3 * k + i]); };
  const bool p2 = (E & (E - 1)) == 0;
  switch (code) {
    case 1:
      if (n != 1 || rec[2] != 1) return no("code 1 needs one row and no outer loop");
      if (uint64_t(rec[3]) > in_bytes || uint64_t(rec[3]) > out_bytes) return no("copy longer than a tensor");
      return true;
    case 2:
      if (n < 3 || E > 256) return no("code 2 needs 3 rows or more and a run of at most 256 bytes");
      break;
    case 3:
      if (n < 3) return no("code 3 needs 3 rows or more");
      break;
    case 4:
      if ((n != 4 && n != 5) || !(E == 1 || E == 2 || E == 4 || E == 8 || E == 16) || row(1, 2) != E ||
          row(2, 1) != E)
        return no("record breaks the bulk transpose's requirements");
      break;
    case 5:
    case 6: {
      const int64_t n1 = row(1, 0), n2 = row(2, 0);
      const int64_t side = code == 5 ? n2 : n1;
      if (n != 3 || !p2 || E > 64 || side < 2 || side > 4) return no("record breaks the interleave's requirements");
      if (row(1, 1) != n2 * E || row(1, 2) != E || row(2, 1) != E || row(2, 2) != n1 * E)
        return no("interleave record is not a plane transpose");
      if (rec[2] > 1 && (rec[4] != n1 * n2 * E || rec[5] != n1 * n2 * E))
        return no("interleave repeats are not whole planes");
      break;
    }
    default:
      break;
  }
  // Every byte reached: the last repetition's last index on every row.
  if (rec[2] == 0) return true;
  uint64_t in_end = uint64_t(rec[2] - 1) * uint64_t(rec[4]) + uint64_t(E);
  uint64_t out_end = uint64_t(rec[2] - 1) * uint64_t(rec[5]) + uint64_t(E);
  for (int32_t k = 1; k < n; ++k) {
    if (row(k, 0) == 0) return true;
    in_end += uint64_t(row(k, 0) - 1) * uint64_t(row(k, 1));
    out_end += uint64_t(row(k, 0) - 1) * uint64_t(row(k, 2));
  }
  if (in_end > in_bytes) return no("record reads past the input");
  if (out_end > out_bytes) return no("record writes past the output");
  return true;
}

}  // namespace kora
