// The generic N-d transpose: planner, executor, the bulk tile transposer and
// the record check of the transpose ops.
#include "kernels/transpose_nd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kernels/data_movement.h"
#include "util/logging.h"
#include "vector_form.h"

static constexpr char kLogUnit[] = "gentranspose";

namespace {

struct Row {
  int64_t size, in_stride, out_stride;
};

bool pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

int32_t* row_words(int32_t* rec, unsigned k) { return rec + 6 + 3 * k; }
int32_t const* row_words(int32_t const* rec, unsigned k) { return rec + 6 + 3 * k; }

// De-interleave (code 5): A input rows of B elements become B output rows of
// A elements; interleave (code 6): the inverse. Both are the same 2-D element
// move from the record's row strides, with the run size E fixed per instance
// (a power of two up to 64).
template <unsigned E>
void plane_move_e(int32_t const* rec, unsigned char* out, unsigned char const* in) {
  int32_t const* r1 = row_words(rec, 1);
  int32_t const* r2 = row_words(rec, 2);
  for (int32_t o = 0; o < rec[2]; ++o) {
    unsigned char* ob = out + int64_t(o) * rec[5];
    unsigned char const* ib = in + int64_t(o) * rec[4];
    for (int32_t j = 0; j < r2[0]; ++j) {
      unsigned char* od = ob + int64_t(j) * r2[2];
      unsigned char const* id = ib + int64_t(j) * r2[1];
      for (int32_t i = 0; i < r1[0]; ++i) std::memcpy(od + int64_t(i) * r1[2], id + int64_t(i) * r1[1], E);
    }
  }
}

// The vector form for runs E of 1 to 8 bytes: m = 2..4 planes of n runs
// interleaved (code 6) or split out of one interleaved row (code 5), 64 / E
// runs per plane at a time. The interleaved side is m 64-byte vectors, the
// planar side one vector per plane; each result vector is one two-source
// byte permute of a source pair, or two and a byte-mask blend when the
// sources are three or four. Tails by single runs.
struct PlanePermutes {
  alignas(64) uint8_t idx[4][64];
  uint64_t upper[4];  // result bytes taken from sources 2 and 3
};

// The byte of m concatenated sources of `width` bytes each that byte k of
// result v takes. interleave: planar sources (one per plane) to interleaved
// results; else the inverse.
unsigned plane_source_byte(unsigned m, unsigned E, unsigned width, bool interleave, unsigned v, unsigned k) {
  if (interleave) {
    const unsigned g = v * width + k, run = g / E, e = g % E;
    return (run % m) * width + (run / m) * E + e;
  }
  const unsigned run = k / E, e = k % E;
  return (run * m + v) * E + e;
}

// The runs of planes from run j0 on, one at a time.
void plane_move_runs(unsigned char* ob, unsigned char const* ib, int64_t j0, int64_t n, unsigned m, unsigned E,
                     bool interleave) {
  const int64_t plane_bytes = n * E;
  for (int64_t j = j0; j < n; ++j)
    for (unsigned p = 0; p < m; ++p) {
      if (interleave)
        std::memcpy(ob + (j * m + p) * E, ib + p * plane_bytes + j * E, E);
      else
        std::memcpy(ob + p * plane_bytes + j * E, ib + (j * m + p) * E, E);
    }
}

void plane_permutes(PlanePermutes& pp, unsigned m, unsigned E, bool interleave) {
  for (unsigned v = 0; v < m; ++v) {
    pp.upper[v] = 0;
    for (unsigned k = 0; k < 64; ++k) {
      const unsigned src = plane_source_byte(m, E, 64, interleave, v, k);
      pp.idx[v][k] = uint8_t(src & 127);
      if (src >= 128) pp.upper[v] |= uint64_t{1} << k;
    }
  }
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void plane_move_vbmi(int32_t const* rec, unsigned char* out,
                                                                            unsigned char const* in, unsigned E,
                                                                            bool interleave) {
  int32_t const* r1 = row_words(rec, 1);
  int32_t const* r2 = row_words(rec, 2);
  // Code 6: planes are row 1 (n1 = m), runs row 2; code 5: the reverse.
  const unsigned m = unsigned(interleave ? r1[0] : r2[0]);
  const int64_t n = interleave ? r2[0] : r1[0];
  PlanePermutes pp;
  plane_permutes(pp, m, E, interleave);
  const int64_t per = 64 / E;  // runs of one plane per step
  const int64_t plane_bytes = n * E;
  for (int32_t o = 0; o < rec[2]; ++o) {
    unsigned char* ob = out + int64_t(o) * rec[5];
    unsigned char const* ib = in + int64_t(o) * rec[4];
    int64_t j = 0;
    for (; j + per <= n; j += per) {
      // Sources: four vectors (the fourth repeats the third for m = 3).
      __m512i z[4];
      for (unsigned q = 0; q < 4; ++q) {
        const unsigned qq = q < m ? q : m - 1;
        z[q] = _mm512_loadu_si512(interleave ? ib + qq * plane_bytes + j * E : ib + j * m * E + qq * 64);
      }
      for (unsigned v = 0; v < m; ++v) {
        const __m512i ix = _mm512_load_si512(pp.idx[v]);
        __m512i r = _mm512_permutex2var_epi8(z[0], ix, z[1]);
        if (m > 2) r = _mm512_mask_blend_epi8(pp.upper[v], r, _mm512_permutex2var_epi8(z[2], ix, z[3]));
        _mm512_storeu_si512(interleave ? ob + j * m * E + v * 64 : ob + v * plane_bytes + j * E, r);
      }
    }
    plane_move_runs(ob, ib, j, n, m, E, interleave);
  }
}

// The AVX2 form for runs E of 1 to 8 bytes: the same moves by 16-byte
// groups, 16 / E runs per plane in each 128-bit lane and two groups per
// step. A result lane is the OR of one in-lane byte shuffle of each of the m
// source lanes, the bytes a source does not give zeroed by the shuffle.
// The planar side is one 32-byte vector per plane (two groups side by side);
// the interleaved side m 16-byte pieces per group, a group's pieces
// contiguous. One lone group by 16-byte vectors, the rest by single runs.
struct PlaneShuffles {
  alignas(32) uint8_t idx[4][4][32];  // result v, source q, both lanes alike
};

void plane_shuffles(PlaneShuffles& ps, unsigned m, unsigned E, bool interleave) {
  for (unsigned v = 0; v < m; ++v)
    for (unsigned k = 0; k < 16; ++k) {
      const unsigned src = plane_source_byte(m, E, 16, interleave, v, k);
      for (unsigned q = 0; q < m; ++q) {
        const uint8_t b = src / 16 == q ? uint8_t(src % 16) : uint8_t(0x80);
        ps.idx[v][q][k] = ps.idx[v][q][k + 16] = b;
      }
    }
}

template <unsigned M>
__attribute__((target("avx2"))) inline __m256i plane_result(__m256i const* z, PlaneShuffles const& ps,
                                                            unsigned v) {
  __m256i const* idx = reinterpret_cast<__m256i const*>(ps.idx[v]);
  __m256i r = _mm256_shuffle_epi8(z[0], _mm256_load_si256(idx));
  for (unsigned q = 1; q < M; ++q) r = _mm256_or_si256(r, _mm256_shuffle_epi8(z[q], _mm256_load_si256(idx + q)));
  return r;
}

template <unsigned M>
__attribute__((target("avx2"))) inline __m128i plane_result_lane(__m128i const* z, PlaneShuffles const& ps,
                                                                 unsigned v) {
  __m128i const* idx = reinterpret_cast<__m128i const*>(ps.idx[v]);  // lane 0 of each source's shuffle
  __m128i r = _mm_shuffle_epi8(z[0], _mm_load_si128(idx));
  for (unsigned q = 1; q < M; ++q) r = _mm_or_si128(r, _mm_shuffle_epi8(z[q], _mm_load_si128(idx + 2 * q)));
  return r;
}

// The two groups' interleaved pieces as M 32-byte stores: piece p of the
// 2M is lane p / M of result p % M.
template <unsigned M, unsigned... C>
__attribute__((target("avx2"))) inline void store_interleaved_pieces(unsigned char* dst, __m256i const* r,
                                                                     std::integer_sequence<unsigned, C...>) {
  (_mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * C),
                       _mm256_permute2x128_si256(r[2 * C % M], r[(2 * C + 1) % M],
                                                 int(2 * C / M | (2 + (2 * C + 1) / M) << 4))),
   ...);
}

template <unsigned M>
__attribute__((target("avx2"))) void plane_move_avx2(int32_t const* rec, unsigned char* out, unsigned char const* in,
                                                     unsigned E, bool interleave) {
  int32_t const* r1 = row_words(rec, 1);
  int32_t const* r2 = row_words(rec, 2);
  const int64_t n = interleave ? r2[0] : r1[0];
  PlaneShuffles ps;
  plane_shuffles(ps, M, E, interleave);
  const int64_t per = 16 / E;  // runs of one plane in one lane
  const int64_t plane_bytes = n * E;
  for (int32_t o = 0; o < rec[2]; ++o) {
    unsigned char* ob = out + int64_t(o) * rec[5];
    unsigned char const* ib = in + int64_t(o) * rec[4];
    int64_t j = 0;
    for (; j + 2 * per <= n; j += 2 * per) {
      __m256i z[M];
      if (interleave) {
        for (unsigned q = 0; q < M; ++q)
          z[q] = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(ib + q * plane_bytes + j * E));
        __m256i r[M];
        for (unsigned v = 0; v < M; ++v) r[v] = plane_result<M>(z, ps, v);
        store_interleaved_pieces<M>(ob + j * M * E, r, std::make_integer_sequence<unsigned, M>{});
      } else {
        unsigned char const* src = ib + j * M * E;
        for (unsigned q = 0; q < M; ++q)
          z[q] = _mm256_inserti128_si256(
              _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(src + q * 16))),
              _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + (M + q) * 16)), 1);
        for (unsigned v = 0; v < M; ++v)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(ob + v * plane_bytes + j * E), plane_result<M>(z, ps, v));
      }
    }
    if (j + per <= n) {
      __m128i z[M];
      for (unsigned q = 0; q < M; ++q)
        z[q] = _mm_loadu_si128(
            reinterpret_cast<__m128i const*>(interleave ? ib + q * plane_bytes + j * E : ib + j * M * E + q * 16));
      for (unsigned v = 0; v < M; ++v)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(interleave ? ob + j * M * E + v * 16 : ob + v * plane_bytes + j * E),
            plane_result_lane<M>(z, ps, v));
      j += per;
    }
    plane_move_runs(ob, ib, j, n, M, E, interleave);
  }
}

// Four planes of bytes interleaved (code 6, m = 4, E = 1): 32 bytes of each
// plane per step become 128 interleaved bytes by two rounds of in-lane
// unpacks (bytes into pairs, pairs into quads) and four lane permutes; the
// tail by single runs.
__attribute__((target("avx2"))) void interleave_4_planes_u8_avx2(int32_t const* rec, unsigned char* out,
                                                                 unsigned char const* in) {
  const int64_t n = row_words(rec, 2)[0];
  for (int32_t o = 0; o < rec[2]; ++o) {
    unsigned char* ob = out + int64_t(o) * rec[5];
    unsigned char const* ib = in + int64_t(o) * rec[4];
    int64_t j = 0;
    for (; j + 32 <= n; j += 32) {
      auto const* src = reinterpret_cast<__m256i const*>(ib + j);
      const __m256i a = _mm256_loadu_si256(src), b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(ib + n + j));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(ib + 2 * n + j));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(ib + 3 * n + j));
      const __m256i ab_lo = _mm256_unpacklo_epi8(a, b), ab_hi = _mm256_unpackhi_epi8(a, b);
      const __m256i cd_lo = _mm256_unpacklo_epi8(c, d), cd_hi = _mm256_unpackhi_epi8(c, d);
      // Lane l of q0 .. q3: runs 16 l + 0..3, 4..7, 8..11, 12..15.
      const __m256i q0 = _mm256_unpacklo_epi16(ab_lo, cd_lo), q1 = _mm256_unpackhi_epi16(ab_lo, cd_lo);
      const __m256i q2 = _mm256_unpacklo_epi16(ab_hi, cd_hi), q3 = _mm256_unpackhi_epi16(ab_hi, cd_hi);
      auto* dst = reinterpret_cast<__m256i*>(ob + 4 * j);
      _mm256_storeu_si256(dst, _mm256_permute2x128_si256(q0, q1, 0x20));
      _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
      _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
      _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
    plane_move_runs(ob, ib, j, n, 4, 1, true);
  }
}

void plane_move(int32_t const* rec, unsigned char* out, unsigned char const* in) {
  if (kora::use_avx512_vbmi() && rec[6] <= 8) {
    plane_move_vbmi(rec, out, in, unsigned(rec[6]), rec[0] == 6);
    return;
  }
  if (kora::use_avx2() && rec[6] <= 8) {
    const bool interleave = rec[0] == 6;
    const unsigned E = unsigned(rec[6]);
    if (interleave && E == 1 && row_words(rec, 1)[0] == 4) {
      interleave_4_planes_u8_avx2(rec, out, in);
      return;
    }
    switch (interleave ? row_words(rec, 1)[0] : row_words(rec, 2)[0]) {
      case 2: plane_move_avx2<2>(rec, out, in, E, interleave); return;
      case 3: plane_move_avx2<3>(rec, out, in, E, interleave); return;
      case 4: plane_move_avx2<4>(rec, out, in, E, interleave); return;
      default: break;
    }
  }
  switch (rec[6]) {
    case 1: plane_move_e<1>(rec, out, in); break;
    case 2: plane_move_e<2>(rec, out, in); break;
    case 4: plane_move_e<4>(rec, out, in); break;
    case 8: plane_move_e<8>(rec, out, in); break;
    case 16: plane_move_e<16>(rec, out, in); break;
    case 32: plane_move_e<32>(rec, out, in); break;
    case 64: plane_move_e<64>(rec, out, in); break;
    default: break;
  }
}

}  // namespace

extern "C" int setup_transpose(int32_t* rec, uint32_t eb, uint32_t ndims, uint32_t const* in_dims,
                               int32_t const* dim_map, uint32_t* out_dims) {
  rec[0] = 0;
  if (ndims < 2 || ndims > 6) {
    NN_LOG("%s:50:ERROR:bad ndims\n");
    return 255;
  }
  int64_t in_stride[6];
  int64_t s = eb;
  for (int i = int(ndims) - 1; i >= 0; --i) {
    in_stride[i] = s;
    s *= in_dims[i];
  }
  const int64_t total = s;
  Row rows[7];
  unsigned n = 0;
  rows[n++] = {eb, 1, 1};
  unsigned seen = 0;
  int64_t ostride = eb;
  for (int i = int(ndims) - 1; i >= 0; --i) {
    const int32_t d = dim_map[i];
    if (d < 0 || d >= int32_t(ndims) || (seen & (1u << d)) != 0) {
      NN_LOG("%s:81:ERROR:bad dimension map in gentranspose\n");
      return 255;
    }
    seen |= 1u << d;
    rows[n++] = {in_dims[d], in_stride[d], ostride};
    ostride *= in_dims[d];
    if (out_dims != nullptr) out_dims[i] = in_dims[d];
  }
  while (n > 1 && rows[n - 1].size == 1) --n;
  auto erase = [&](unsigned k) {
    for (unsigned j = k; j + 1 < n; ++j) rows[j] = rows[j + 1];
    --n;
  };
  if (n > 1) {
    for (int k = int(n) - 2; k >= 0; --k) {
      if (k != 0 && rows[k].size == 1) {
        erase(unsigned(k));
      } else if (rows[k].in_stride * rows[k].size == rows[k + 1].in_stride) {
        rows[k].size *= rows[k + 1].size;
        erase(unsigned(k) + 1);
      }
    }
  }
  if (n > 1 && rows[n - 1].in_stride == rows[n - 1].out_stride) {
    rec[2] = int32_t(rows[n - 1].size);
    rec[3] = rec[4] = rec[5] = int32_t(rows[n - 1].in_stride);
    --n;
  } else {
    rec[2] = 1;
    rec[3] = int32_t(total);
    rec[4] = rec[5] = 0;
  }
  if (n == 2 || n > 5) {
    NN_LOG("%s:149:ERROR:?? %d rows in gentranspose\n", int(n));
    return 255;
  }
  auto store = [&]() {
    rec[1] = int32_t(n);
    for (unsigned k = 0; k < n; ++k) {
      int32_t* w = row_words(rec, k);
      w[0] = int32_t(rows[k].size);
      w[1] = int32_t(rows[k].in_stride);
      w[2] = int32_t(rows[k].out_stride);
    }
  };
  if (n == 1) {
    store();
    rec[0] = 1;
    return 0;
  }
  const int64_t E = rows[0].size;
  int64_t A = rows[1].size, B = rows[2].size;
  int code = 0;
  const int64_t mn = std::min(A, B);
  if (n == 3 && pow2(E) && E <= 64 && mn >= 2 && mn <= 4) {
    if (mn == 2)
      code = A == 2 ? 6 : 5;
    else if (A == 4 || B == 4)
      code = A == 4 ? 6 : 5;
    else
      code = A == 3 ? 6 : 5;
  } else if (E > 31 || !pow2(E)) {
    if (B > 2 * A) std::swap(rows[1], rows[2]);
    code = 3;
    if (E <= 256 && (rows[1].in_stride % 64 != 0 || rows[1].out_stride % 64 != 0)) code = 2;
  } else if (A <= 3) {
    code = 2;
  } else {
    unsigned k = 2;
    if (n >= 4 && rows[2].in_stride != E) {
      for (unsigned j = 3; j < n; ++j)
        if (rows[j].in_stride == E) {
          k = j;
          break;
        }
    }
    if (rows[k].size <= 3) {
      code = 2;
    } else {
      if (n == 3) {
        rows[3] = {rec[2], rec[4], rec[5]};
        rec[2] = 1;
        rec[3] = int32_t(total);
        rec[4] = rec[5] = 0;
        n = 4;
      } else if (k != 2) {
        std::swap(rows[2], rows[k]);
      }
      if (rows[1].out_stride == E && rows[2].in_stride == E) {
        code = 4;
      } else {
        NN_LOG("%s:274:ERROR:failed to set up bulk transpose\n");
        return 255;
      }
    }
  }
  store();
  rec[0] = code;
  return 0;
}

extern "C" int execute_transpose(int32_t const* rec, void* out_v, void const* in_v) {
  auto* out = static_cast<unsigned char*>(out_v);
  auto const* in = static_cast<unsigned char const*>(in_v);
  const int32_t code = rec[0];
  const int32_t n = rec[1];
  int32_t const* r1 = row_words(rec, 1);
  int32_t const* r2 = row_words(rec, 2);
  int32_t const* r3 = row_words(rec, 3);
  int32_t const* r4 = row_words(rec, 4);
  switch (code) {
    case 1:
      vmemcpy_h(out, in, rec[3]);
      return 0;
    case 2:
    case 3: {
      const int32_t E = rec[6];
      const int32_t c4 = n == 5 ? r4[0] : 1;
      const int32_t c3 = n >= 4 ? r3[0] : 1;
      for (int32_t o = 0; o < rec[2]; ++o)
        for (int32_t i4 = 0; i4 < c4; ++i4)
          for (int32_t i3 = 0; i3 < c3; ++i3) {
            int64_t ioff = int64_t(o) * rec[4], ooff = int64_t(o) * rec[5];
            if (n == 5) ioff += int64_t(i4) * r4[1], ooff += int64_t(i4) * r4[2];
            if (n >= 4) ioff += int64_t(i3) * r3[1], ooff += int64_t(i3) * r3[2];
            if (code == 2) {
              vmemcpy_3d_short_general(out + ooff, in + ioff, r2[2], r2[1], r1[2], r1[1], r2[0], r1[0], E);
            } else {
              for (int32_t i2 = 0; i2 < r2[0]; ++i2)
                vmemcpy_2d_general_asm(E, r1[0], out + ooff + int64_t(i2) * r2[2], r1[2],
                                       in + ioff + int64_t(i2) * r2[1], r1[1]);
            }
          }
      return 0;
    }
    case 4:
      return kora::transpose_bulk(rec, out, in);
    case 5:
      if (r2[0] >= 2 && r2[0] <= 4) plane_move(rec, out, in);
      return 0;
    case 6:
      if (r1[0] >= 2 && r1[0] <= 4) plane_move(rec, out, in);
      return 0;
    default:
      NN_LOG("%s:320:ERROR:Bad strategy code %d for execute_transpose\n", int(code));
      return 255;
  }
}

namespace kora {

int transpose_bulk(int32_t const* rec, void* out_v, void const* in_v) {
  alignas(128) unsigned char buffer[16384];
  auto* out = static_cast<unsigned char*>(out_v);
  auto const* in = static_cast<unsigned char const*>(in_v);
  int32_t const* r1 = row_words(rec, 1);
  int32_t const* r2 = row_words(rec, 2);
  int32_t const* r3 = row_words(rec, 3);
  int32_t const* r4 = row_words(rec, 4);
  const int32_t params[8] = {r3[0], r1[0], r2[0], rec[6], r1[1], r3[1], r2[2], r3[2]};
  const int32_t c4 = rec[1] == 5 ? r4[0] : 1;
  for (int32_t o = 0; o < rec[2]; ++o)
    for (int32_t i4 = 0; i4 < c4; ++i4) {
      int64_t ioff = int64_t(o) * rec[4], ooff = int64_t(o) * rec[5];
      if (rec[1] == 5) ioff += int64_t(i4) * r4[1], ooff += int64_t(i4) * r4[2];
      if (transpose_2d_by_tiles(out + ooff, in + ioff, buffer, params) < 0) return 255;
    }
  return 0;
}

}  // namespace kora
