// The generic N-d transpose: planner, executor, the bulk tile transposer and
// the record check of the transpose ops.
#include "kernels/transpose_nd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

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

// interleave: planar sources (one vector per plane) to interleaved results;
// else the inverse.
void plane_permutes(PlanePermutes& pp, unsigned m, unsigned E, bool interleave) {
  for (unsigned v = 0; v < m; ++v) {
    pp.upper[v] = 0;
    for (unsigned k = 0; k < 64; ++k) {
      unsigned src;  // byte of the concatenated sources
      if (interleave) {
        const unsigned g = v * 64 + k, run = g / E, e = g % E;
        src = (run % m) * 64 + (run / m) * E + e;
      } else {
        const unsigned run = k / E, e = k % E;
        src = (run * m + v) * E + e;
      }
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
    for (; j < n; ++j)
      for (unsigned p = 0; p < m; ++p) {
        if (interleave)
          std::memcpy(ob + (j * m + p) * E, ib + p * plane_bytes + j * E, E);
        else
          std::memcpy(ob + p * plane_bytes + j * E, ib + (j * m + p) * E, E);
      }
  }
}

void plane_move(int32_t const* rec, unsigned char* out, unsigned char const* in) {
  if (kora::use_avx512_vbmi() && rec[6] <= 8) {
    plane_move_vbmi(rec, out, in, unsigned(rec[6]), rec[0] == 6);
    return;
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
