// Concat copy kernels (kernels/concat_copy.h): plain forms, and the fast forms
// chosen once at first use (AVX2 byte blends for the shifted depth copies and
// the two-part block copies).
#include "kernels/concat_copy.h"

#include <immintrin.h>

#include <cstring>

#include "asm/movement_internal.h"

namespace {

using kdu::kernels::view_table;

constexpr uint32_t kRow = 256;

uint8_t* block_at(const CroutonView& v, uint32_t hr, uint32_t wc, uint32_t j) {
  return view_table(v)[hr * v.stride_h + wc * v.stride_w + j];
}

// Shifted copies of one 256-byte block row. Slots are 32 bytes (8-bit: one
// column's channels) or 128 bytes (16-bit: one column pair, channel c at
// 4c .. 4c + 3, so a shift of k channels is 4 k bytes).
template <uint32_t Slot>
void row_high(uint8_t* o, const uint8_t* in, uint32_t sh) {
  for (uint32_t s = 0; s < kRow; s += Slot) std::memcpy(o + s + sh, in + s, Slot - sh);
}
template <uint32_t Slot>
void row_low(uint8_t* o, const uint8_t* in, uint32_t sh) {
  for (uint32_t s = 0; s < kRow; s += Slot) std::memcpy(o + s, in + s + Slot - sh, sh);
}

// The depth copy of one batch; Cols columns per block, Slot bytes per slot,
// Unit bytes per channel within a slot (1 for 8-bit, 4 for 16-bit). Both,
// where given, does High and Low of one block row in one pass.
template <uint32_t Cols, uint32_t Slot, uint32_t Unit, void (*High)(uint8_t*, const uint8_t*, uint32_t),
          void (*Low)(uint8_t*, const uint8_t*, uint32_t),
          void (*Both)(uint8_t*, uint8_t*, const uint8_t*, uint32_t) = nullptr>
void depth_copy(const CroutonView& out, const CroutonView& in, uint32_t offset) {
  const uint32_t k = offset % 32;
  const uint32_t j0 = offset / 32;
  const uint32_t chunks = (in.depth + 31) / 32;
  for (uint32_t h = 0, hr = 0; h < in.height; h += 8, ++hr) {
    const uint32_t rows = in.height - h < 8 ? in.height - h : 8;
    for (uint32_t w = 0, wc = 0; w < in.width; w += Cols, ++wc) {
      for (uint32_t j = 0; j < chunks; ++j) {
        const uint8_t* src = block_at(in, hr, wc, j);
        uint8_t* dst = block_at(out, hr, wc, j0 + j);
        if (k == 0) {
          std::memcpy(dst, src, rows * kRow);
          continue;
        }
        const uint32_t left = in.depth - 32 * j;
        if (left + k > 32) {
          uint8_t* next = block_at(out, hr, wc, j0 + j + 1);
          if constexpr (Both != nullptr) {
            for (uint32_t r = 0; r < rows; ++r) Both(dst + r * kRow, next + r * kRow, src + r * kRow, k * Unit);
            continue;
          }
          for (uint32_t r = 0; r < rows; ++r) Low(next + r * kRow, src + r * kRow, k * Unit);
        }
        for (uint32_t r = 0; r < rows; ++r) High(dst + r * kRow, src + r * kRow, k * Unit);
      }
    }
  }
}

// ---- AVX2 forms of the shifted block-row copies ---------------------------
// 8-bit: each 32-byte slot is one 256-bit lane pair; channel c moves to c + k
// within the slot: a byte shift across the whole 32 bytes, then a masked
// blend with the destination (a read of the bytes kept, written back
// unchanged: the masks keep the neighbours' channels).

#define KDU_AVX2 __attribute__((target("avx2")))

// Rotation of a 32-byte slot: result byte i = v byte (i - k) mod 32. Both the
// part that stays in the block (bytes k and above) and the part that spills
// into the next block (bytes below k) are this one rotation.
KDU_AVX2 inline __m256i rotate_slot(__m256i v, __m256i src) {
  const __m256i lo = _mm256_permute2x128_si256(v, v, 0x00);  // both lanes: bytes 0..15
  const __m256i hi = _mm256_permute2x128_si256(v, v, 0x11);  // both lanes: bytes 16..31
  const __m256i sel = _mm256_and_si256(src, _mm256_set1_epi8(15));
  const __m256i from_hi = _mm256_cmpgt_epi8(src, _mm256_set1_epi8(15));
  return _mm256_blendv_epi8(_mm256_shuffle_epi8(lo, sel), _mm256_shuffle_epi8(hi, sel), from_hi);
}

KDU_AVX2 inline __m256i lane_index() {
  return _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                          25, 26, 27, 28, 29, 30, 31);
}

// The shifted slots of one block row as 32-byte vectors: shifted(s) holds
// slot s - 1's last k bytes, then slot s's first 32 - k; s = 1 .. 8. The
// middle ones are unaligned loads across the slot boundary; the row's first
// (s = 0 ... bytes before the row) and last (s = 8, bytes past it) are the
// rotations of slots 0 and 7, whose parts used are the same bytes.
struct ShiftedRow {
  const uint8_t* in;
  uint32_t k;
  __m256i src;
  KDU_AVX2 __m256i at(uint32_t s) const {
    if (s == 0) return rotate_slot(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), src);
    if (s == 8) return rotate_slot(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 224)), src);
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * s - k));
  }
};

KDU_AVX2 inline __m256i rotation_index(uint32_t k) {
  return _mm256_and_si256(_mm256_sub_epi8(lane_index(), _mm256_set1_epi8(char(k))), _mm256_set1_epi8(31));
}

// Channel c of each slot moves to c + k: bytes k and above of each output
// slot written, the rest kept.
KDU_AVX2 void row_high_b_avx2(uint8_t* o, const uint8_t* in, uint32_t k) {
  const ShiftedRow row{in, k, rotation_index(k)};
  const __m256i high = _mm256_cmpgt_epi8(lane_index(), _mm256_set1_epi8(char(k - 1)));  // bytes k and above
  for (uint32_t s = 0; s < 8; ++s) {
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 32 * s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * s), _mm256_blendv_epi8(old, row.at(s), high));
  }
}
// The channels that spill into the next block: bytes below k of each output
// slot written from the input slot's last k bytes, the rest kept.
KDU_AVX2 void row_low_b_avx2(uint8_t* o, const uint8_t* in, uint32_t k) {
  const ShiftedRow row{in, k, rotation_index(k)};
  const __m256i high = _mm256_cmpgt_epi8(lane_index(), _mm256_set1_epi8(char(k - 1)));
  for (uint32_t s = 0; s < 8; ++s) {
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 32 * s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * s), _mm256_blendv_epi8(row.at(s + 1), old, high));
  }
}

// Both at once: each shifted slot loaded once, its upper bytes blended into
// the row at o and its lower bytes into the previous slot of the row at next.
KDU_AVX2 void row_both_b_avx2(uint8_t* o, uint8_t* next, const uint8_t* in, uint32_t k) {
  const ShiftedRow row{in, k, rotation_index(k)};
  const __m256i high = _mm256_cmpgt_epi8(lane_index(), _mm256_set1_epi8(char(k - 1)));
  __m256i cur = row.at(0);
  for (uint32_t s = 0; s < 8; ++s) {
    const __m256i after = row.at(s + 1);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 32 * s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next + 32 * s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * s), _mm256_blendv_epi8(a, cur, high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(next + 32 * s), _mm256_blendv_epi8(after, b, high));
    cur = after;
  }
}

// Merge of two inputs: per 32-byte pixel, in0's bytes below d and in1's
// bytes rotated up by d above.
KDU_AVX2 void merge_b_avx2(const CroutonView* out, const CroutonView* in0, const CroutonView* in1) {
  const uint32_t d = in0->depth;
  CroutonView second = *in0;
  second.base = in1->base;
  const __m256i idx = lane_index();
  const __m256i src = _mm256_and_si256(_mm256_sub_epi8(idx, _mm256_set1_epi8(char(d))), _mm256_set1_epi8(31));
  const __m256i from_a = _mm256_cmpgt_epi8(_mm256_set1_epi8(char(d)), idx);
  for (uint32_t h = 0, hr = 0; h < in0->height; h += 8, ++hr) {
    const uint32_t rows = in0->height - h < 8 ? in0->height - h : 8;
    for (uint32_t w = 0, wc = 0; w < in0->width; w += 8, ++wc) {
      const uint8_t* a = block_at(*in0, hr, wc, 0);
      const uint8_t* b = block_at(second, hr, wc, 0);
      uint8_t* o = block_at(*out, hr, wc, 0);
      for (uint32_t p = 0; p < rows * 8; ++p) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * p));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * p),
                            _mm256_blendv_epi8(rotate_slot(vb, src), va, from_a));
      }
    }
  }
}

// Pair copy: each part's slot vector for output slot p is the 32 bytes of
// its input block at 32 p + delta (delta = the part's first channel's place
// in its input slot less its place in the output slot), so the bytes the part
// uses are those of input slot p. Where that load would leave the block (the
// first slot with delta < 0, the last valid one with delta > 0) the slot is
// rotated in registers instead.
KDU_AVX2 inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

KDU_AVX2 inline __m256i part_edge_slot(const uint8_t* base, int32_t delta, __m256i rot, uint32_t p, bool leaves) {
  return leaves ? rotate_slot(load32(base + 32 * p), rot) : load32(base + int32_t(32 * p) + delta);
}

// Bytes in begin .. end - 1 of each slot.
KDU_AVX2 inline __m256i byte_range_mask(uint32_t begin, uint32_t end) {
  const __m256i idx = lane_index();
  return _mm256_and_si256(_mm256_cmpgt_epi8(idx, _mm256_set1_epi8(char(int(begin) - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(char(end)), idx));
}

struct PairMasks {
  __m256i lo, hi, rot_a, rot_b;
};

template <bool Keep>
KDU_AVX2 inline void put_pair_slot(uint8_t* o, __m256i va, __m256i vb, const PairMasks& m) {
  __m256i v;
  if constexpr (Keep) {
    v = _mm256_blendv_epi8(_mm256_blendv_epi8(load32(o), va, m.lo), vb, m.hi);
  } else {
    v = _mm256_blendv_epi8(vb, va, m.lo);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
}

// n slots (whole block rows) of one output block from parts at a and b.
template <bool Keep>
KDU_AVX2 void pair_block_avx2(uint8_t* o, const uint8_t* a, int32_t da, const uint8_t* b, int32_t db, uint32_t n,
                              const PairMasks& m) {
  put_pair_slot<Keep>(o, part_edge_slot(a, da, m.rot_a, 0, da < 0), part_edge_slot(b, db, m.rot_b, 0, db < 0), m);
  const uint8_t* pa = a + 32 + da;
  const uint8_t* pb = b + 32 + db;
  uint8_t* po = o + 32;
  for (uint32_t p = 1; p + 1 < n; ++p, pa += 32, pb += 32, po += 32) put_pair_slot<Keep>(po, load32(pa), load32(pb), m);
  put_pair_slot<Keep>(o + 32 * (n - 1), part_edge_slot(a, da, m.rot_a, n - 1, da > 0),
                      part_edge_slot(b, db, m.rot_b, n - 1, db > 0), m);
}

// Whole block rows, two slots at a time (the compiler turns a memcpy of a
// run-time length here into a 4-byte string move).
KDU_AVX2 void copy_rows_avx2(uint8_t* o, const uint8_t* in, uint32_t rows) {
  for (uint32_t i = 0; i < rows * kRow; i += 64) {
    const __m256i x = load32(in + i), y = load32(in + i + 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i + 32), y);
  }
}

KDU_AVX2 __m256i delta_rotation(int32_t delta) {
  return _mm256_and_si256(_mm256_add_epi8(lane_index(), _mm256_set1_epi8(char(delta))), _mm256_set1_epi8(31));
}

KDU_AVX2 void pair_b_avx2(const CroutonView* out, uint32_t j, const CroutonView* lo, uint32_t lo_first,
                          const CroutonView* hi, uint32_t hi_first, uint32_t begin, uint32_t k, uint32_t end) {
  const bool has_lo = k > begin, has_hi = end > k;
  if (!has_lo && !has_hi) return;
  // An empty part reads the other part's bytes under an empty mask.
  const CroutonView* va = has_lo ? lo : hi;
  const CroutonView* vb = has_hi ? hi : lo;
  const uint32_t fa = has_lo ? lo_first : hi_first, fb = has_hi ? hi_first : lo_first;
  const int32_t da = int32_t(fa % 32) - int32_t(has_lo ? begin : k);
  const int32_t db = int32_t(fb % 32) - int32_t(has_hi ? k : begin);
  const bool keep = begin != 0 || end != 32;
  const bool whole_copy = !keep && ((!has_lo && db == 0) || (!has_hi && da == 0));
  const PairMasks m{byte_range_mask(begin, k), byte_range_mask(k, end), delta_rotation(da), delta_rotation(db)};
  for (uint32_t h = 0, hr = 0; h < out->height; h += 8, ++hr) {
    const uint32_t rows = out->height - h < 8 ? out->height - h : 8;
    for (uint32_t w = 0, wc = 0; w < out->width; w += 8, ++wc) {
      uint8_t* o = block_at(*out, hr, wc, j);
      const uint8_t* a = block_at(*va, hr, wc, fa / 32);
      const uint8_t* b = block_at(*vb, hr, wc, fb / 32);
      if (whole_copy) {
        copy_rows_avx2(o, has_lo ? a : b, rows);
      } else if (keep) {
        pair_block_avx2<true>(o, a, da, b, db, rows * 8, m);
      } else {
        pair_block_avx2<false>(o, a, da, b, db, rows * 8, m);
      }
    }
  }
}

using pair_fn = void (*)(const CroutonView*, uint32_t, const CroutonView*, uint32_t, const CroutonView*, uint32_t,
                         uint32_t, uint32_t, uint32_t);

pair_fn pick_pair_b() {
  return kdu::movement::cpu_has_avx2() ? &pair_b_avx2 : &concat_depth_pair_crouton_b_plain;
}

using depth_fn = void (*)(const CroutonView*, const CroutonView*, uint32_t);
using merge_fn = void (*)(const CroutonView*, const CroutonView*, const CroutonView*);

void depth_b_avx2(const CroutonView* out, const CroutonView* in, uint32_t offset) {
  depth_copy<8, 32, 1, row_high_b_avx2, row_low_b_avx2, row_both_b_avx2>(*out, *in, offset);
}

depth_fn pick_depth_b() {
  return kdu::movement::cpu_has_avx2() ? &depth_b_avx2 : &concat_depth_crouton_b_plain;
}

merge_fn pick_merge_b() {
  return kdu::movement::cpu_has_avx2() ? &merge_b_avx2 : &concat_depth2_pow2_crouton_b_plain;
}

}  // namespace

extern "C" {

void concat_depth_crouton_b_plain(const CroutonView* out, const CroutonView* in, uint32_t offset) {
  depth_copy<8, 32, 1, row_high<32>, row_low<32>>(*out, *in, offset);
}
void concat_depth_crouton_h_plain(const CroutonView* out, const CroutonView* in, uint32_t offset) {
  depth_copy<4, 128, 4, row_high<128>, row_low<128>>(*out, *in, offset);
}

void concat_depth2_pow2_crouton_b_plain(const CroutonView* out, const CroutonView* in0, const CroutonView* in1) {
  const uint32_t d = in0->depth;
  CroutonView second = *in0;
  second.base = in1->base;
  for (uint32_t h = 0, hr = 0; h < in0->height; h += 8, ++hr) {
    const uint32_t rows = in0->height - h < 8 ? in0->height - h : 8;
    for (uint32_t w = 0, wc = 0; w < in0->width; w += 8, ++wc) {
      const uint8_t* a = block_at(*in0, hr, wc, 0);
      const uint8_t* b = block_at(second, hr, wc, 0);
      uint8_t* o = block_at(*out, hr, wc, 0);
      for (uint32_t p = 0; p < rows * 8; ++p) {
        uint8_t px[32];
        std::memcpy(px, a + 32 * p, d);
        std::memcpy(px + d, b + 32 * p, 32 - d);
        std::memcpy(o + 32 * p, px, 32);
      }
    }
  }
}

void concat_depth2_pow2_crouton_h_plain(const CroutonView* out, const CroutonView* in0, const CroutonView* in1) {
  const uint32_t d = in0->depth;
  CroutonView second = *in0;
  second.base = in1->base;
  for (uint32_t h = 0, hr = 0; h < in0->height; h += 8, ++hr) {
    const uint32_t rows = in0->height - h < 8 ? in0->height - h : 8;
    for (uint32_t w = 0, wc = 0; w < in0->width; w += 4, ++wc) {
      const uint8_t* a = block_at(*in0, hr, wc, 0);
      const uint8_t* b = block_at(second, hr, wc, 0);
      uint8_t* o = block_at(*out, hr, wc, 0);
      for (uint32_t v = 0; v < rows * 2; ++v) {  // 128-byte column pairs
        uint8_t px[128] = {};
        std::memcpy(px, a + 128 * v, 4 * d);
        std::memcpy(px + 4 * d, b + 128 * v, 4 * d);
        std::memcpy(o + 128 * v, px, 128);
      }
    }
  }
}

void concat_depth_pair_crouton_b_plain(const CroutonView* out, uint32_t j, const CroutonView* lo, uint32_t lo_first,
                                       const CroutonView* hi, uint32_t hi_first, uint32_t begin, uint32_t k,
                                       uint32_t end) {
  for (uint32_t h = 0, hr = 0; h < out->height; h += 8, ++hr) {
    const uint32_t rows = out->height - h < 8 ? out->height - h : 8;
    for (uint32_t w = 0, wc = 0; w < out->width; w += 8, ++wc) {
      uint8_t* o = block_at(*out, hr, wc, j);
      const uint8_t* a = k > begin ? block_at(*lo, hr, wc, lo_first / 32) + lo_first % 32 : nullptr;
      const uint8_t* b = end > k ? block_at(*hi, hr, wc, hi_first / 32) + hi_first % 32 : nullptr;
      for (uint32_t p = 0; p < rows * 8; ++p) {
        if (a != nullptr) std::memcpy(o + 32 * p + begin, a + 32 * p, k - begin);
        if (b != nullptr) std::memcpy(o + 32 * p + k, b + 32 * p, end - k);
      }
    }
  }
}

void concat_depth_block_b_plain(void* out, const void* in, uint32_t offset, uint32_t n) {
  const uint32_t k = offset % 32;
  auto* o = static_cast<uint8_t*>(out);
  auto* x = static_cast<const uint8_t*>(in);
  for (uint32_t s = 0; s < n * 128; s += 32) std::memmove(o + s + k, x + s, 32 - k);
}
void concat_depth_block_h_plain(void* out, const void* in, uint32_t offset, uint32_t n) {
  const uint32_t k = offset % 32;
  auto* o = static_cast<uint8_t*>(out);
  auto* x = static_cast<const uint8_t*>(in);
  for (uint32_t s = 0; s < n * 128; s += 128) std::memmove(o + s + 4 * k, x + s, 128 - 4 * k);
}

void concat_height_crouton_b_plain(const CroutonView* out, const CroutonView* in, uint32_t out_row0,
                                   uint32_t in_row0) {
  const uint32_t wcs = (in->width + 7) / 8, chunks = (in->depth + 31) / 32;
  for (uint32_t r = 0; r < in->height; ++r) {
    const uint32_t ir = in_row0 + r, orow = out_row0 + r;
    for (uint32_t wc = 0; wc < wcs; ++wc)
      for (uint32_t j = 0; j < chunks; ++j)
        std::memcpy(block_at(*out, orow / 8, wc, j) + (orow % 8) * kRow, block_at(*in, ir / 8, wc, j) + (ir % 8) * kRow,
                    kRow);
  }
}

void concat_depth_crouton_b(const CroutonView* out, const CroutonView* in, uint32_t offset) {
  static const depth_fn fn = pick_depth_b();
  fn(out, in, offset);
}
void concat_depth_crouton_h(const CroutonView* out, const CroutonView* in, uint32_t offset) {
  concat_depth_crouton_h_plain(out, in, offset);
}
void concat_depth2_pow2_crouton_b(const CroutonView* out, const CroutonView* in0, const CroutonView* in1) {
  static const merge_fn fn = pick_merge_b();
  fn(out, in0, in1);
}
void concat_depth2_pow2_crouton_h(const CroutonView* out, const CroutonView* in0, const CroutonView* in1) {
  concat_depth2_pow2_crouton_h_plain(out, in0, in1);
}
void concat_depth_pair_crouton_b(const CroutonView* out, uint32_t j, const CroutonView* lo, uint32_t lo_first,
                                 const CroutonView* hi, uint32_t hi_first, uint32_t begin, uint32_t k, uint32_t end) {
  static const pair_fn fn = pick_pair_b();
  fn(out, j, lo, lo_first, hi, hi_first, begin, k, end);
}
void concat_depth_block_b(void* out, const void* in, uint32_t offset, uint32_t n) {
  concat_depth_block_b_plain(out, in, offset, n);
}
void concat_depth_block_h(void* out, const void* in, uint32_t offset, uint32_t n) {
  concat_depth_block_h_plain(out, in, offset, n);
}
void concat_height_crouton_b(const CroutonView* out, const CroutonView* in, uint32_t out_row0, uint32_t in_row0) {
  concat_height_crouton_b_plain(out, in, out_row0, in_row0);
}
}
