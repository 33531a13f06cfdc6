// Plain forms of the quantised elementwise kernels and the int32 kernels
// (kernels/elementwise_quant.h). The kernels named *_plain also have vector
// forms (elementwise_u8_vec.cpp, elementwise_u16_vec.cpp), chosen at run
// time; these plain forms stay their reference.
#include <cstring>

#include "elementwise_arith.h"
#include "kernels/elementwise_quant.h"

using namespace kora::ew;

namespace {

// Tables hold one pointer per block, and blocks that are neighbours in a table need not be
// neighbours in memory. A kernel may therefore index freely inside a block but must go back to the
// table for the next one.
inline uint8_t* blk8(void* const* t, uint32_t i) { return static_cast<uint8_t*>(t[i]); }
inline uint16_t* blk16(void* const* t, uint32_t i) { return static_cast<uint16_t*>(t[i]); }
// The same block size, counted in bytes and in 16-bit codes, so the two must change together. The
// vector forms write 2048 out in their own block walks and would have to follow.
constexpr uint32_t kBlockBytes = 2048, kBlockHalves = 1024;

}  // namespace

extern "C" {

// Besides being the reference, this finishes the tail of the vector form: with n = 70 and a
// 64-byte width, codes 0..63 come from the vector span and the last 6 from here. Any difference in
// arithmetic would show as a seam inside one array.
void elementwise_mul_flat_u8_plain(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t m,
                             uint32_t zpair, int32_t kz, int32_t o, int32_t s) {
  // The low byte belongs to b and the next one to a, the reverse of the argument order: zpair =
  // 0x0A05 gives za = 10 and zb = 5.
  const int32_t zb = int32_t(zpair & 0xff), za = int32_t((zpair >> 8) & 0xff);
  const int sh = sh_clamp(s);
  // Only the low 16 bits of m count, read as signed, so 40000 would act as -25536. The vector form
  // declines an m that does not survive this cast, which leaves such words to this loop.
  for (uint32_t i = 0; i < n; ++i) out[i] = mul_u8_floor(a[i], b[i], za, zb, int16_t(m), kz, o, sh);
}

void elementwise_mul_flat_u16_plain(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t m,
                              uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o) {
  const uint32_t za = za_pair & 0xffff, zb = zb_pair & 0xffff;
  // There is no shift among the parameters, so the last argument is fixed at 0, where the 8-bit
  // multiply passes its clamped shift.
  for (uint32_t i = 0; i < n; ++i) out[i] = mul_u16(a[i], b[i], za, zb, m, kz, o, 0);
}

void elementwise_mul_crouton_whole_u16_plain(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                       uint32_t m, uint32_t za_pair, uint32_t zb_pair, int32_t kz, int32_t o) {
  // Each block is a flat run of its own, because the next block's address is known only from the
  // tables.
  for (uint32_t i = 0; i < nblocks; ++i)
    elementwise_mul_flat_u16_plain(blk16(out, i), blk16(a, i), blk16(b, i), kBlockHalves, m, za_pair, zb_pair, kz, o);
}

void elementwise_mul_crouton_bcast_u16_plain(void* const* out, void* const* full, void* const* bcast,
                                       uint32_t blocks_per_chunk, uint32_t m, uint32_t zfull_pair,
                                       uint32_t zbcast_pair, int32_t kz, int32_t o, uint32_t chunks, uint32_t) {
  const uint32_t zf = zfull_pair & 0xffff, zc = zbcast_pair & 0xffff;
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint16_t* bv = blk16(bcast, c);
    for (uint32_t j = 0; j < blocks_per_chunk; ++j) {
      // Blocks of one chunk lie `chunks` entries apart. With chunks = 4 and blocks_per_chunk = 2,
      // chunk 1 covers entries 1 and 5, so out and full need chunks * blocks_per_chunk entries
      // while bcast needs only `chunks`.
      const uint32_t bi = c + j * chunks;
      uint16_t* po = blk16(out, bi);
      const uint16_t* pf = blk16(full, bi);
      // The broadcast index repeats every 64 codes and drops its lowest bit, so i = 66 and i = 67
      // both read bv[2]. Only the even entries among the first 64 of the broadcast block are used.
      for (uint32_t i = 0; i < kBlockHalves; ++i) po[i] = mul_u16(pf[i], bv[(i & 63) & ~1u], zf, zc, m, kz, o, 0);
    }
  }
}

void elementwise_mul_crouton_bconst_u16_plain(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t m,
                                        uint32_t za_pair, uint32_t zk_pair, int32_t kz, int32_t o) {
  const uint32_t za = za_pair & 0xffff, zk = zk_pair & 0xffff, kv = k & 0xffff;
  for (uint32_t bi = 0; bi < nblocks; ++bi) {
    uint16_t* po = blk16(out, bi);
    const uint16_t* pa = blk16(a, bi);
    for (uint32_t i = 0; i < kBlockHalves; ++i) po[i] = mul_u16(pa[i], kv, za, zk, m, kz, o, 0);
  }
}

// The weights are whole signed numbers, so a negative wb subtracts b. Here s comes before o, while
// the broadcast add below takes o first; both are int32_t, so a swapped call still compiles.
void elementwise_addsub_flat_u8_plain(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, int32_t wa,
                                int32_t wb, int32_t s, int32_t o) {
  const int sh = sh_clamp(s);
  for (uint32_t i = 0; i < n; ++i) out[i] = add_u8_w(a[i], b[i], wa, wb, o, sh);
}

void elementwise_add_crouton_bcast_u8_plain(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                      uint32_t chunks, int32_t o, int32_t s, uint32_t lo_word, uint32_t hi_word,
                                      uint32_t vectors) {
  // Each weight arrives split as 128 * hi + lo, with lo an unsigned byte and hi a signed one: 300
  // is hi 2, lo 44, and -100 is hi -1, lo 28. A lo of 128 or more is accepted here, whereas the
  // vector form hands such words back to this kernel.
  const int32_t lo_f = lo_word & 0xff, lo_b = (lo_word >> 8) & 0xff;
  const int32_t hi_f = int8_t(uint8_t(hi_word)), hi_b = int8_t(uint8_t(hi_word >> 8));
  const int sh = sh_clamp(s);
  // `vectors` counts units of 128 bytes, and 16 of them fill a block, so the cap keeps the loop
  // inside it. A value of 3 writes 384 bytes and leaves the rest of each output block as it was.
  const uint32_t bytes = (vectors > 16 ? 16 : vectors) * 128;
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint8_t* bv = blk8(bcast, c);
    // Stepping up to nblocks lets the last round be incomplete: with nblocks = 5 and chunks = 2,
    // chunk 0 takes entries 0, 2, 4 and chunk 1 takes 1, 3. With chunks = 0 the outer loop does
    // not run, so a step of zero cannot hang this one.
    for (uint32_t bi = c; bi < nblocks; bi += chunks) {
      uint8_t* po = blk8(out, bi);
      const uint8_t* pf = blk8(full, bi);
      for (uint32_t i = 0; i < bytes; ++i) po[i] = add_u8(pf[i], bv[i & 31], lo_f, lo_b, hi_f, hi_b, o, sh);
    }
  }
}

void elementwise_add_flat_u16_plain(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                              uint32_t wb, int32_t s, int32_t o) {
  const int sh = sh_clamp(s);
  for (uint32_t i = 0; i < n; ++i) out[i] = add_u16(a[i], b[i], wa & 0xffff, wb & 0xffff, o, sh);
}

void elementwise_sub_flat_u16_plain(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t wa,
                              uint32_t wb, int32_t s, int32_t o) {
  const int sh = sh_clamp(s);
  for (uint32_t i = 0; i < n; ++i) out[i] = sub_u16(a[i], b[i], wa & 0xffff, wb & 0xffff, o, sh);
}

void elementwise_add_crouton_whole_u16_plain(void* const* out, void* const* a, void* const* b, uint32_t nblocks,
                                       uint32_t wa, uint32_t wb, int32_t s, int32_t o, uint32_t xb) {
  const int sh = sh_clamp(s);
  // The XOR is applied to b's code before weighting. A word of 0xFFFF turns code c into 65535 - c,
  // for example 1000 into 64535, and 0 leaves b unchanged.
  const uint32_t x = xb & 0xffff;
  for (uint32_t bi = 0; bi < nblocks; ++bi) {
    uint16_t* po = blk16(out, bi);
    const uint16_t *pa = blk16(a, bi), *pb = blk16(b, bi);
    for (uint32_t i = 0; i < kBlockHalves; ++i) po[i] = add_u16(pa[i], pb[i] ^ x, wa & 0xffff, wb & 0xffff, o, sh);
  }
}

void elementwise_add_crouton_bcast_u16_plain(void* const* out, void* const* full, void* const* bcast, uint32_t nblocks,
                                       uint32_t chunks, int32_t o, int32_t s, uint32_t wfull, uint32_t wbcast,
                                       uint32_t xfull, uint32_t xbcast) {
  const int sh = sh_clamp(s);
  // Masking first keeps the XORed codes within 16 bits even if the upper halves of the words are
  // set. Each operand has its own word, so either can be flipped alone.
  const uint32_t xf = xfull & 0xffff, xc = xbcast & 0xffff;
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint16_t* bv = blk16(bcast, c);
    for (uint32_t bi = c; bi < nblocks; bi += chunks) {
      uint16_t* po = blk16(out, bi);
      const uint16_t* pf = blk16(full, bi);
      for (uint32_t i = 0; i < kBlockHalves; ++i)
        po[i] = add_u16(pf[i] ^ xf, bv[(i & 63) & ~1u] ^ xc, wfull & 0xffff, wbcast & 0xffff, o, sh);
    }
  }
}

void elementwise_add_crouton_bconst_u16_plain(void* const* out, void* const* a, uint32_t k, uint32_t nblocks, uint32_t wa,
                                        uint32_t wk, int32_t s, int32_t o, uint32_t xk) {
  const int sh = sh_clamp(s);
  // The constant's XOR is folded in once, before the loops. The codes of a have no XOR word here.
  const uint32_t kv = (k ^ xk) & 0xffff;
  for (uint32_t bi = 0; bi < nblocks; ++bi) {
    uint16_t* po = blk16(out, bi);
    const uint16_t* pa = blk16(a, bi);
    for (uint32_t i = 0; i < kBlockHalves; ++i) po[i] = add_u16(pa[i], kv, wa & 0xffff, wk & 0xffff, o, sh);
  }
}

void elementwise_add_flat_i32_plain(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  // The sum is formed in 64 bits, where two int32 values cannot overflow, so sat32i sees the true
  // result. In 32 bits INT32_MAX + 1 would already be undefined.
  for (uint32_t i = 0; i < n; ++i) out[i] = int32_t(sat32i(int64_t(a[i]) + b[i]));
}
void elementwise_sub_flat_i32_plain(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = int32_t(sat32i(int64_t(a[i]) - b[i]));
}
void elementwise_mul_flat_i32_plain(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  // The largest magnitude is 2^62, from INT32_MIN squared, which still fits int64_t.
  for (uint32_t i = 0; i < n; ++i) out[i] = int32_t(sat32i(int64_t(a[i]) * b[i]));
}
void elementwise_div_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t x = a[i], y = b[i];
    // A zero divisor gives the int32 limit with the sign of x, and 0 / 0 gives 0. Otherwise the
    // quotient truncates toward zero, so -7 / 2 is -3. INT32_MIN / -1 is 2^31, which is
    // representable only because x and y were widened, and is why the quotient also goes through
    // sat32i.
    out[i] = y == 0 ? (x > 0 ? INT32_MAX : x < 0 ? INT32_MIN : 0) : int32_t(sat32i(x / y));
  }
}

void elementwise_div2_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t zpair,
                              uint32_t wa, uint32_t wb, int32_t o) {
  const int32_t zb = int32_t(zpair & 0xff), za = int32_t((zpair >> 8) & 0xff);
  // Each weight word carries its multiplier in the low half and its shift in the high half:
  // 0x00030005 is multiplier 5 with shift 3.
  const int sa = sh_clamp(int32_t(wa >> 16)), sb = sh_clamp(int32_t(wb >> 16));
  for (uint32_t i = 0; i < n; ++i)
    out[i] = sat_u8(div_q(int32_t(a[i]) - za, int32_t(b[i]) - zb, wa & 0xffff, sa, wb & 0xffff, sb, o, 0, 255));
}
void elementwise_div_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t zpair,
                             uint32_t w, int32_t o) {
  // The word 1 stands for multiplier 1 with a shift field of 0, so only a carries a scale.
  elementwise_div2_flat_u8(out, a, b, n, zpair, w, 1, o);
}
void elementwise_div2_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t za_pair,
                               uint32_t zb_pair, uint32_t wa, uint32_t wb, int32_t o) {
  const int32_t za = int32_t(za_pair & 0xffff), zb = int32_t(zb_pair & 0xffff);
  const int sa = sh_clamp(int32_t(wa >> 16)), sb = sh_clamp(int32_t(wb >> 16));
  for (uint32_t i = 0; i < n; ++i)
    out[i] = sat_u16(div_q(int32_t(a[i]) - za, int32_t(b[i]) - zb, wa & 0xffff, sa, wb & 0xffff, sb, o, 0, 65535));
}
void elementwise_div_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t za_pair,
                              uint32_t zb_pair, uint32_t w, int32_t o) {
  elementwise_div2_flat_u16(out, a, b, n, za_pair, zb_pair, w, 1, o);
}

void elementwise_add_crouton_u8_plain(void* const* out, void* const* a, void* const* b, uint32_t count, int32_t wa,
                                      int32_t wb, int32_t shift, int32_t o, uint32_t unit_mode) {
  // Only the value 1 selects the short form, which writes the first 256 bytes of each block and
  // leaves the remainder untouched; any other value means whole blocks.
  const uint32_t bytes = unit_mode == 1 ? 256 : kBlockBytes;
  const int sh = sh_clamp(shift);
  for (uint32_t bi = 0; bi < count; ++bi) {
    uint8_t* po = blk8(out, bi);
    const uint8_t *pa = blk8(a, bi), *pb = blk8(b, bi);
    for (uint32_t i = 0; i < bytes; ++i) po[i] = add_u8_w(pa[i], pb[i], wa, wb, o, sh);
  }
}

void elementwise_add_crouton_u16(void* const* out, void* const* a, void* const* b, uint32_t blocks, int32_t wa,
                                 int32_t wb, int32_t shift, int32_t o, uint32_t) {
  // This calls the name without _plain, so the form is still chosen at run time. The final 0 is
  // the XOR word, leaving b's codes as they are.
  elementwise_add_crouton_whole_u16(out, a, b, blocks, uint32_t(wa), uint32_t(wb), shift, o, 0);
}

void elementwise_addflat111d_crouton_u8_plain(void* const* out, void* const* a, const uint8_t* per_channel,
                                        uint32_t blocks_per_slice, uint32_t slices, int32_t o, int32_t shift,
                                        uint32_t lo_pair, uint32_t hi_pair, uint32_t height, uint32_t width) {
  const int32_t lo_a = lo_pair & 0xff, lo_b = (lo_pair >> 8) & 0xff;
  const int32_t hi_a = int8_t(uint8_t(hi_pair)), hi_b = int8_t(uint8_t(hi_pair >> 8));
  const int sh = sh_clamp(shift);
  const uint32_t rows = height > 8 ? 8 : height;
  // A block is walked as up to 8 rows of 256 bytes, and a width of 4 or less uses just the first
  // half of each row. Height 3 with width 4 writes bytes 0..127, 256..383 and 512..639 and nothing
  // else.
  const uint32_t row_bytes = width <= 4 ? 128 : 256;
  for (uint32_t c = 0; c < slices; ++c) {
    // The per-channel operand is one packed array with 32 bytes per slice, not a table of blocks.
    // Rows start at multiples of 256, so i & 31 begins each row at the first of those bytes.
    const uint8_t* bv = per_channel + 32 * c;
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      const uint32_t bi = c + j * slices;
      uint8_t* po = blk8(out, bi);
      const uint8_t* pa = blk8(a, bi);
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t i = r * 256; i < r * 256 + row_bytes; ++i)
          po[i] = add_u8(pa[i], bv[i & 31], lo_a, lo_b, hi_a, hi_b, o, sh);
    }
  }
}

void elementwise_mul_crouton_u8_plain(void* const* out, void* const* a, void* const* b, uint32_t blocks, int32_t m,
                                      uint32_t zpair, int32_t kz, int32_t o, int32_t shift) {
  // The shift is passed on unclamped because the flat kernel clamps it, and unpacks zpair, on each
  // call.
  for (uint32_t bi = 0; bi < blocks; ++bi)
    elementwise_mul_flat_u8_plain(blk8(out, bi), blk8(a, bi), blk8(b, bi), kBlockBytes, m, zpair, kz, o, shift);
}

void elementwise_mul111d_crouton_u8_plain(void* const* out, void* const* full, void* const* per_channel,
                                    uint32_t blocks_per_slice, int32_t m, uint32_t zpair, int32_t kz, int32_t o,
                                    int32_t shift, uint32_t slices, uint32_t vectors) {
  // byte 0: the per-channel operand's zero point, byte 1: the full operand's.
  const int32_t zc = int32_t(zpair & 0xff), zf = int32_t((zpair >> 8) & 0xff);
  const int sh = sh_clamp(shift);
  const uint32_t bytes = (vectors > 16 ? 16 : vectors) * 128;
  for (uint32_t c = 0; c < slices; ++c) {
    // Here the per-channel operand is a table with one block per slice, of which only the first 32
    // bytes are read.
    const uint8_t* bv = blk8(per_channel, c);
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      const uint32_t bi = c + j * slices;
      uint8_t* po = blk8(out, bi);
      const uint8_t* pf = blk8(full, bi);
      for (uint32_t i = 0; i < bytes; ++i) po[i] = mul_u8_floor(pf[i], bv[i & 31], zf, zc, int16_t(m), kz, o, sh);
    }
  }
}

}  // extern "C"

extern "C" {

void cwu_prelu_u8_plain(void* const* out, void* const* in, const uint8_t* alpha, uint32_t slices, uint32_t blocks_per_slice,
                  uint32_t zero_word, int32_t pos_mult, int32_t neg_mult, uint32_t shift_word) {
  // zero_word packs three fields: the input's zero point in byte 0, alpha's in byte 1 and a signed
  // output offset in the upper half. For example 0xFFF60380 gives zp = 128, za = 3 and offset =
  // -10.
  const int32_t zp = int32_t(zero_word & 0xff), za = int32_t((zero_word >> 8) & 0xff);
  const int32_t offset = int16_t(uint16_t(zero_word >> 16));
  const int sp = sh_clamp(int32_t(shift_word & 0xffff)), sn = sh_clamp(int32_t(shift_word >> 16));
  for (uint32_t c = 0; c < slices; ++c)
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      const uint32_t bi = c + j * slices;
      uint8_t* po = blk8(out, bi);
      const uint8_t* pi = blk8(in, bi);
      for (uint32_t i = 0; i < kBlockBytes; ++i) {
        const int64_t d = int32_t(pi[i]) - zp;
        const bool neg = d < 0;
        // Only inputs below the zero point are scaled by alpha; the others pass their difference
        // through. The two cases then use separate multipliers and shifts, since the negative one
        // carries alpha's scale as well.
        const int64_t v = neg ? d * (int32_t(alpha[32 * c + (i & 31)]) - za) : d;
        // This multiplies by mult / 2^31, rounding to nearest with ties upward. With mult = 2^30,
        // a v of 5 gives 3 and -5 gives -2. |v| is at most 255 * 255, so the product stays far
        // inside 64 bits.
        const int64_t r = (v * (neg ? neg_mult : pos_mult) + (int64_t(1) << 30)) >> 31;
        // This is a second rounding after the one above; merging both into a single shift could
        // change the codes. The offset goes on after the shift, in output units, and saturation
        // comes last.
        po[i] = sat_u8(rshift_round(r, neg ? sn : sp) + offset);
      }
    }
}

void prelu_h_111d_plain(void* const* out, void* const* in, const int16_t* coef, uint32_t shift, uint32_t, uint32_t slices,
                  uint32_t zp, int32_t offset, uint32_t blocks_per_slice, uint32_t table_stride) {
  const int s = sh_clamp(int32_t(shift));
  const int64_t z = zp & 0xffff;
  for (uint32_t c = 0; c < slices; ++c)
    for (uint32_t j = 0; j < blocks_per_slice; ++j) {
      // The step is table_stride, not slices, so the tables may be wider than the slices
      // processed. With slices = 3 and table_stride = 4, slice 1 uses entries 1, 5, 9 and so on,
      // and entries 3, 7, 11 are left alone.
      const uint32_t bi = c + j * table_stride;
      uint16_t* po = blk16(out, bi);
      const uint16_t* pi = blk16(in, bi);
      const int16_t* cv = coef + 64 * c;
      for (uint32_t i = 0; i < kBlockHalves; ++i) {
        // Coefficients are stored as 32 pairs per slice, the first of a pair for inputs above z
        // and the second for those below. Two neighbouring codes share a pair: i = 66 and i = 67
        // both give k = 1 and use cv[2] or cv[3].
        const uint32_t k = (i & 63) >> 1;
        const int64_t x = pi[i];
        // At most one of the two products is nonzero, and x == z leaves just the offset. With z =
        // 100, x = 90 and a second coefficient of 4, the result is -40. The offset is scaled up by
        // 2^s so that the shift below returns it unchanged; as a multiple of 2^s it does not
        // disturb the rounding.
        const int64_t v = (x > z ? x - z : 0) * cv[2 * k] - (z > x ? z - x : 0) * cv[2 * k + 1] +
                          (int64_t(offset) << s);
        po[i] = sat_u16(rshift_round(v, s));
      }
    }
}

}  // extern "C"
