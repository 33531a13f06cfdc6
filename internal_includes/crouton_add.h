#pragma once
// The weighted add of two quantised crouton tensors of one type (8-bit in
// main memory or TCM, 16-bit in TCM): out = wA a + wB b requantised. Used
// by the crouton Add (weights 1.0) and by WeightedSum.
//
// Paths, in order: operands whose dims differ from the output's, or whose
// block counts differ, take the element-by-element float path (an operand
// axis that differs from the output's is read at index 0); an 8-bit add
// whose weights need f >= 64 takes it too; operands with the output's block
// grid (padded dims and leading pads) take the block kernel; the rest the
// tile path. The 8-bit kernel's one-row mode (height word 1) is used only
// when the output's one row is row 0 of its blocks (leading height pad a
// multiple of 8); otherwise the whole blocks are computed.
#include <cmath>
#include <cstdint>

#include "elementwise_arith.h"
#include "elementwise_common.h"
#include "elementwise_weighted.h"
#include "kernels/elementwise_quant.h"
#include "tensor/tile.h"

namespace kora::ew {

// The nine words of the compiled crouton add.
struct eltwiseAdd_params {
  void* const* a_blocks;
  void* const* b_blocks;
  void* const* out_blocks;
  uint32_t block_count;
  int32_t wa;
  int32_t wb;
  int32_t shift;
  int32_t bias;
  uint32_t out_height;
};

struct CroutonAddMults {
  bool kernel;  // the integer paths are allowed
  int32_t wa, wb, shift, bias;
};

void log_add_q16_range();

template <typename T>
CroutonAddMults crouton_add_mults(ConcreteTensor<T> const& out, ConcreteTensor<T> const& a,
                                  ConcreteTensor<T> const& b, float wA, float wB) {
  const float ro = out.interface_scale_recip();
  const float mA = (a.interface_scale() * wA) * ro, mB = (b.interface_scale() * wB) * ro;
  const int32_t za = a.interface_offset(), zb = b.interface_offset(), zo = out.interface_offset();
  CroutonAddMults r{};
  if constexpr (ConcreteTensor<T>::E == 1) {
    const Add8Mults m = add8_mults(mA, mB, false, za, zb, zo);
    r = {m.kernel, m.wa, m.wb, m.shift, m.bias};
  } else {
    const Add16Mults m = add16_mults(mA, mB, false, za, zb, zo);
    r = {true, int32_t(m.wa), int32_t(m.wb), m.shift, m.bias};
  }
  return r;
}

// The height word handed to the 8-bit kernel.
template <typename T>
uint32_t kernel_height_word(ConcreteTensor<T> const& out) {
  const uint32_t h = out.dim(1);
  return h == 1 && (out.shape()->pad[1] & 7u) != 0 ? 8u : h;
}

template <typename T>
int add_crouton_generic(ConcreteTensor<T>& out, ConcreteTensor<T> const& a, ConcreteTensor<T> const& b, float wA,
                        float wB) {
  using E = typename ConcreteTensor<T>::element_type;
  const int32_t qmax = sizeof(E) == 1 ? 255 : 65535;
  unsigned n[4];
  bool ka[4], kb[4];
  for (unsigned i = 0; i < 4; ++i) {
    n[i] = out.dim(i);
    ka[i] = a.dim(i) == n[i];
    kb[i] = b.dim(i) == n[i];
    if (n[i] == 0) return 0;
    if (a.dim(i) == 0 || b.dim(i) == 0) return 0;  // no element to read
  }
  const float ro = out.interface_scale_recip(), zo = float(out.interface_offset());
  Interface const* ia = a.interface();
  Interface const* ib = b.interface();
  for (long i0 = 0; i0 < long(n[0]); ++i0)
    for (long i1 = 0; i1 < long(n[1]); ++i1)
      for (long i2 = 0; i2 < long(n[2]); ++i2)
        for (long i3 = 0; i3 < long(n[3]); ++i3) {
          const long io[4] = {i0, i1, i2, i3};
          long xa[4], xb[4];
          for (unsigned i = 0; i < 4; ++i) xa[i] = ka[i] ? io[i] : 0, xb[i] = kb[i] ? io[i] : 0;
          const float A = ia->read_float(a.element_addr(4, xa));
          const float B = ib->read_float(b.element_addr(4, xb));
          const float v = std::fma(wA * A + wB * B, ro, zo);
          const int32_t q = kora::sat_round_even<int32_t>(v, -1);
          *out.element_ptr(4, io) = E(q < 0 ? 0 : q > qmax ? qmax : q);
        }
  return 0;
}

template <typename T>
int add_crouton_by_tiles(ConcreteTensor<T>& out, ConcreteTensor<T> const& a, ConcreteTensor<T> const& b, int32_t wa,
                         int32_t wb, int32_t shift, int32_t bias) {
  using namespace kora::tileExt_priv;
  constexpr unsigned E = ConcreteTensor<T>::E;
  const unsigned B = out.dim(0), H = out.dim(1), W = out.dim(2), D = out.dim(3);
  if (H == 0) return 0;
  const unsigned rows_flag = H < 8 ? H : 0u;
  const unsigned bytes = (H < 8 ? H : 8u) * kTileRowBytes;
  const bool direct = (out.tile_support_bits() & kTileSupportDirect) != 0;
  const int s = sh_clamp(shift);
  alignas(128) uint8_t ba[kTileBytes] = {}, bb[kTileBytes] = {}, bo[kTileBytes] = {};
  for (unsigned n = 0; n < B; ++n)
    for (unsigned h = 0; h < H; h += 8)
      for (unsigned w = 0; w < W; w += (E == 1 ? 8u : 4u))
        for (unsigned d = 0; d < D; d += 32) {
          uint8_t const* pa = a.read_tile(rows_flag, ba, n, int(h), int(w), int(d));
          uint8_t const* pb = b.read_tile(rows_flag, bb, n, int(h), int(w), int(d));
          uint8_t* po = bo;
          if (direct)
            po = const_cast<uint8_t*>(out.read_tile((rows_flag & 0x5Fu) | kTileProbe, bo, n, int(h), int(w), int(d)));
          if constexpr (E == 1) {
            for (unsigned i = 0; i < bytes; ++i) po[i] = add_u8_w(pa[i], pb[i], wa, wb, bias, s);
          } else {
            auto* o16 = reinterpret_cast<uint16_t*>(po);
            auto const* a16 = reinterpret_cast<uint16_t const*>(pa);
            auto const* b16 = reinterpret_cast<uint16_t const*>(pb);
            for (unsigned i = 0; i < bytes / 2; ++i)
              o16[i] = add_u16(a16[i], b16[i], uint32_t(wa) & 0xffff, uint32_t(wb) & 0xffff, bias, s);
          }
          if (po == bo) out.write_tile(rows_flag, bo, n, int(h), int(w), int(d));
        }
  return 0;
}

// Whether the block kernel may combine a, b and out block by block.
template <typename T>
bool crouton_add_kernel_ok(ConcreteTensor<T> const& out, ConcreteTensor<T> const& a, ConcreteTensor<T> const& b) {
  return same_dims(a, out) && same_dims(b, out) && same_grid(a, out) && same_grid(b, out);
}

template <typename T>
void crouton_add_kernel(eltwiseAdd_params const& p) {
  if constexpr (ConcreteTensor<T>::E == 1) {
    elementwise_add_crouton_u8(p.out_blocks, p.a_blocks, p.b_blocks, p.block_count, p.wa, p.wb, p.shift, p.bias,
                               p.out_height);
  } else {
    elementwise_add_crouton_u16(p.out_blocks, p.a_blocks, p.b_blocks, p.block_count, p.wa, p.wb, p.shift, p.bias,
                                p.out_height);
  }
}

template <typename T>
int cwu_add_weighted(ConcreteTensor<T>& out, ConcreteTensor<T> const& a, ConcreteTensor<T> const& b, float wA,
                     float wB) {
  if (a.blocktab_len() != b.blocktab_len() || out.blocktab_len() != a.blocktab_len() || !same_dims(a, out) ||
      !same_dims(b, out))
    return add_crouton_generic(out, a, b, wA, wB);
  const CroutonAddMults m = crouton_add_mults(out, a, b, wA, wB);
  if constexpr (ConcreteTensor<T>::E == 1) {
    if (!m.kernel) return add_crouton_generic(out, a, b, wA, wB);
  } else {
    const float sa = a.interface_scale(), sb = b.interface_scale();
    if ((sa > sb ? sa : sb) * 0x1p-13f > out.interface_scale()) log_add_q16_range();
  }
  if (crouton_add_kernel_ok(out, a, b)) {
    const eltwiseAdd_params p{a.blocktab_ptr(), b.blocktab_ptr(), out.blocktab_ptr(), a.blocktab_len(), m.wa, m.wb,
                              m.shift, m.bias, kernel_height_word(out)};
    crouton_add_kernel<T>(p);
    return 0;
  }
  return add_crouton_by_tiles(out, a, b, m.wa, m.wb, m.shift, m.bias);
}

}  // namespace kora::ew
