// z::mul_op: quantised a * b with broadcasting, for u8, u16 and i16
// elements in flat and crouton layouts. The crouton and flat
// implementations look for a whole-tensor, whole-block or row-broadcast
// kernel (floored products) and otherwise run the tiled body (rounded
// products); "mul_op_ref" is a scalar reference for flat i16 that floors.
#include "elementwise_arith.h"
#include "elementwise_common.h"
#include "elementwise_weighted.h"
#include "kernels/elementwise_quant.h"
#include "op/op_table.h"
#include "util/logging.h"

namespace {

constexpr char kLogUnit[] = "q_elementwise";
using namespace kora::ew;
template <typename T>
using CT = ConcreteTensor<T>;

// Used here to spread zero offsets over a word, for example 0x0305 to 0x03050305.
uint32_t rep16(uint32_t lo16) { return (lo16 & 0xffff) | (lo16 & 0xffff) << 16; }

// Prefers the whole-tensor kernel, then the per-channel one, then the tiled body. Since the
// kernels floor and the tiled body rounds, changing a path's condition can change output values
// and not just speed.
template <typename TO, typename TA, typename TB>
int elementwise_mul_crouton_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  const uint16_t f = rd_u16(p, 2);
  const uint32_t nb = out.blocktab_len(), slices = d32(out);
  // All four flags must be clear and both operands must match the output in dims and block grid,
  // because the kernel steps through the three block tables together.
  const bool whole = !(f & (kBcastA | kBcastB | kA111D | kB111D)) && same_dims(a, out) && same_dims(b, out) &&
                     same_grid(a, out) && same_grid(b, out);
  // The per-channel form: b is the full operand when flag bit 2 is set.
  const bool b_full = (f & kA111D) != 0;
  const bool candidate = !(f & (kBcastA | kBcastB)) || (f & (kA111D | kB111D));
  bool per_channel = false;
  // The flag only nominates which operand is full; the shapes must confirm it. If both 111D flags
  // are set, b is taken as the full one and the opposite arrangement is not tried.
  if (!whole && candidate && (f & (kA111D | kB111D))) {
    per_channel = b_full ? same_dims(b, out) && same_grid(b, out) && is_plain_111d(a, b.dim(3)) && d32(a) == slices
                         : same_dims(a, out) && same_grid(a, out) && is_plain_111d(b, a.dim(3)) && d32(b) == slices;
  }
  // From here on, ft is the full operand's block table and bt the per-channel operand's. The zero
  // offsets have to be exchanged in the same way at each call.
  void* const* ft = b_full ? b.blocktab_ptr() : a.blocktab_ptr();
  void* const* bt = b_full ? a.blocktab_ptr() : b.blocktab_ptr();
  // The per-channel kernels take blocks per slice, while the whole-tensor ones take the total nb.
  // With no slices this is 0 instead of a division by zero.
  const uint32_t per_slice = slices == 0 ? 0 : nb / slices;
  if constexpr (CT<TO>::E == 1) {
    // This is the 8-bit layout, with one-byte zero offsets and 16-bit fields. The 16-bit arm below
    // reads wider fields from other positions.
    const int32_t m = rd_i16(p, 6), za = p[8], zb = p[9], j = rd_i16(p, 12), o = rd_i16(p, 14), s = rd_i16(p, 16);
    if (whole) {
      elementwise_mul_crouton_u8(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), nb, m,
                                 rep16(uint32_t(zb | za << 8)), j, o, s);
      return 0;
    }
    if (per_channel) {
      // The full operand's offset goes in the high byte. With za = 3 and zb = 5 the word is
      // 0x03050305 when a is full and 0x05030503 when b is.
      const uint32_t pair = b_full ? rep16(uint32_t(za | zb << 8)) : rep16(uint32_t(zb | za << 8));
      elementwise_mul111d_crouton_u8(out.blocktab_ptr(), ft, bt, per_slice, m, pair, j, o, s, slices,
                                     data_vectors(out));
      return 0;
    }
  } else {
    // The multiplier is 32 bits wide and unsigned here, and each zero offset takes 16 bits, so the
    // offsets go to the kernel as two separate words and not as one byte pair.
    const uint32_t m = rd_u32(p, 8), za = rd_u16(p, 12), zb = rd_u16(p, 14);
    const int32_t k = rd_i32(p, 16), bias = rd_i32(p, 20);
    if (whole) {
      elementwise_mul_crouton_whole_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), nb, m, rep16(za),
                                        rep16(zb), k, bias);
      return 0;
    }
    if (per_channel) {
      // The full operand's offset comes first, in step with ft coming before bt.
      elementwise_mul_crouton_bcast_u16(out.blocktab_ptr(), ft, bt, per_slice, m, rep16(b_full ? zb : za),
                                        rep16(b_full ? za : zb), k, bias, slices, data_vectors(out));
      return 0;
    }
  }
  return tile_body(code_of<TO>(3), out, a, b, p);
}

// Reads the 16-bit block layout without checking the element size. A u8 row must not be bound to
// it, as that layout keeps its multiplier at byte 6 and not at byte 8.
template <typename TO, typename TA, typename TB>
int elementwise_mul_crouton_bconst_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  const uint16_t f = rd_u16(p, 2);
  // The element count guards the read of b's value in the call below; dims of 1 alone do not show
  // that storage is present.
  const bool ok = (f & kB111D) && same_dims(a, out) && same_grid(a, out) && b.dim(0) == 1 && b.dim(1) == 1 &&
                  b.dim(2) == 1 && b.dim(3) == 1 && b.total_storage_elements() >= 1;
  if (ok) {
    elementwise_mul_crouton_bconst_u16(out.blocktab_ptr(), a.blocktab_ptr(), *b.data_ptr(), out.blocktab_len(),
                                       rd_u32(p, 8), rep16(rd_u16(p, 12)), rep16(rd_u16(p, 14)), rd_i32(p, 16),
                                       rd_i32(p, 20));
    return 0;
  }
  return tile_body(code_of<TO>(3), out, a, b, p);
}

// Shared by both flat entry points. Operands without broadcasting go to one kernel call over all
// elements, or give 255 if the shapes differ. With broadcasting, RowPath adds an attempt to repeat
// the u8 kernel row by row before the tiled body is used.
template <typename TO, typename TA, typename TB, bool RowPath>
int mul_flat(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  const uint16_t f = rd_u16(p, 2);
  if constexpr (CT<TO>::E == 1) {
    const int32_t m = rd_i16(p, 6), za = p[8], zb = p[9], j = rd_i16(p, 12), o = rd_i16(p, 14), s = rd_i16(p, 16);
    // The flat kernels always get a before b, so the byte order is fixed, with a's offset high.
    const uint32_t pair = rep16(uint32_t(zb | za << 8));
    // A shape mismatch without a broadcast flag is an error and not a reason to try the tiled
    // body. The return comes before the output is touched.
    if (!(f & (kBcastA | kBcastB))) {
      if (!flat_shapes_ok(out, a, b)) {
        NN_LOG("%s:510:ERROR:flat elementwise operands do not have the output's shape\n");
        return 255;
      }
      elementwise_mul_flat_u8(out.data_ptr(), a.data_ptr(), b.data_ptr(), elems4(out), m, pair, j, o, s);
      return 0;
    }
    if constexpr (RowPath) {
      // c is the length of the run of b that gets repeated: one row, or a whole plane when b also
      // spans dimension 2.
      const uint32_t c = b.dim(3) * b.dim(2);
      // A b with a single element gives c = 1 and is left to the tiled body, which avoids one
      // kernel call per element.
      if (b.dim(0) == 1 && b.dim(1) == 1 && a.dim(3) == b.dim(3) && (b.dim(2) == 1 || b.dim(2) == a.dim(2)) &&
          c > 1 && same_dims(a, out)) {
        // For a of 1x4x8x32, a b of 1x1x1x32 gives c = 32 and r = 32, and a b of 1x1x8x32 gives c
        // = 256 and r = 4. Both cover the 1024 elements. The first factor is widened so that the
        // products are formed in 64 bits.
        const uint64_t r = uint64_t(a.dim(0)) * a.dim(1) * (b.dim(2) == 1 ? a.dim(2) : 1u);
        // The kernel works on raw pointers, so all three tensors must really store the elements it
        // will touch. If one does not, the tiled body takes over.
        if (r * c <= a.total_storage_elements() && r * c <= out.total_storage_elements() &&
            c <= b.total_storage_elements()) {
          // a and out advance by c each time while b starts again from its beginning. This relies
          // on a and out having equal dims and on runs that follow one another directly in
          // storage.
          for (uint64_t k = 0; k < r; ++k)
            elementwise_mul_flat_u8(out.data_ptr() + k * c, a.data_ptr() + k * c, b.data_ptr(), c, m, pair, j, o, s);
          return 0;
        }
      }
    }
  } else {
    // The 16-bit arm has no row path, so RowPath makes no difference here and a broadcast goes
    // straight to the tiled body.
    if (!(f & (kBcastA | kBcastB))) {
      if (!flat_shapes_ok(out, a, b)) {
        NN_LOG("%s:532:ERROR:flat elementwise operands do not have the output's shape\n");
        return 255;
      }
      elementwise_mul_flat_u16(out.data_ptr(), a.data_ptr(), b.data_ptr(), elems4(out), rd_u32(p, 8),
                               rep16(rd_u16(p, 12)), rep16(rd_u16(p, 14)), rd_i32(p, 16), rd_i32(p, 20));
      return 0;
    }
  }
  return tile_body(code_of<TO>(3), out, a, b, p);
}
// Fixes RowPath to false and leaves the three type parameters that MUL_ROW fills in.
template <typename TO, typename TA, typename TB>
int elementwise_flat_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  return mul_flat<TO, TA, TB, false>(out, a, b, blk);
}
// The two rows with the output in TCM also take the row path.
template <typename TO, typename TA, typename TB>
int elementwise_flat_rows_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  return mul_flat<TO, TA, TB, true>(out, a, b, blk);
}

// Goes to the tiled body without looking for a kernel, so its products are rounded even where a
// flooring kernel would fit.
template <typename TO, typename TA, typename TB>
int mul_tile(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  return elementwise_tile_impl<3>(out, a, b, blk);
}

// Reference i16 multiply: out = clamp(floor(a b M / 2^31)). Every operand
// axis must be 1 or the loop's extent, and the output must have the loop's
// dims (else 255, nothing written).
int elementwise_impl(CT<Tdefs::QuantInt16>& out, CT<Tdefs::QuantInt16> const& a, CT<Tdefs::QuantInt16> const& b,
                     Int32Block const& blk) {
  // Read as unsigned and held in 64 bits, so multipliers of 2^31 and above stay positive. It is
  // the only field used; no zero offsets are subtracted.
  const int64_t m = rd_u32(block_bytes(blk), 8);
  unsigned n[4];
  bool ma[4], mb[4];
  for (unsigned i = 0; i < 4; ++i) {
    // The larger extent drives the loop. With extents 4 and 1 the loop runs to 4; with 4 and 2 the
    // check below fails. An extent of 0 against 1 is refused as well, while 0 in all three tensors
    // passes and leaves nothing to loop over.
    n[i] = a.dim(i) > b.dim(i) ? a.dim(i) : b.dim(i);
    if ((a.dim(i) != 1 && a.dim(i) != n[i]) || (b.dim(i) != 1 && b.dim(i) != n[i]) || out.dim(i) != n[i]) {
      NN_LOG("%s:566:ERROR:elementwise op applied to mismatched shapes\n");
      return 255;
    }
    // Marks an axis that is stretched, where the operand's index stays at 0. Every axis has been
    // checked by the time the loops start, so a refusal never leaves a partly written output.
    ma[i] = a.dim(i) == 1 && n[i] != 1;
    mb[i] = b.dim(i) == 1 && n[i] != 1;
  }
  for (long i0 = 0; i0 < long(n[0]); ++i0)
    for (long i1 = 0; i1 < long(n[1]); ++i1)
      for (long i2 = 0; i2 < long(n[2]); ++i2)
        for (long i3 = 0; i3 < long(n[3]); ++i3) {
          const long io[4] = {i0, i1, i2, i3};
          long ia[4], ib[4];
          for (unsigned i = 0; i < 4; ++i) ia[i] = ma[i] ? 0 : io[i], ib[i] = mb[i] ? 0 : io[i];
          // The 16-bit product is at most 2^30 in magnitude and fits 32 bits. Times a multiplier
          // below 2^32 it stays under 2^62, so the 64-bit product cannot overflow.
          const int64_t prod = int64_t(int32_t(*a.element_ptr(4, ia)) * int32_t(*b.element_ptr(4, ib))) * m;
          // The shift rounds toward minus infinity, so signs are not symmetric: with m = 2^30, a
          // product of 3 gives 1 and -3 gives -2. The result may still exceed 16 bits and is
          // clamped when stored.
          int64_t q = prod >> 31;  // floor
          *out.element_ptr(4, io) = sat_i16(q);
        }
  return 0;
}

using namespace Tdefs;
using kora::ew::BlockOp;

// Code has to name the same element type as the output, because the implementations choose the
// block layout from the type alone.
template <auto F, uint16_t Code>
using Row = BlockOp<kora::TypicalOp<F, 0x4u>, Code>;

// Instantiates impl with the types in the order output, a, b, so it suits only implementations
// that are templates over those three.
#define MUL_ROW(variant, impl, code, TO, TA, TB) \
  OP_TABLE_ENTRY_CLASS("z::mul_op", variant, nullptr, Row<&impl<TO, TA, TB>, code>)

// The variant name can change the arithmetic for equal types: three QUint16Crouton tensors run the
// tiled body as "mul_op" but try the flooring kernels as "mul_op_crt". The "mul_op_ref" row is
// written out in full because elementwise_impl is not a template.
constexpr kora::op_table_row kMulOps[] = {
    MUL_ROW("mul_op_flat", elementwise_flat_impl, kMulU8, QuantUint8, QuantUint8, QuantUint8),
    MUL_ROW("mul_op_flat", elementwise_flat_rows_impl, kMulU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM),
    MUL_ROW("mul_op_flat", elementwise_flat_rows_impl, kMulU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8),
    MUL_ROW("mul_op_flat", elementwise_flat_impl, kMulU16, QuantUint16, QuantUint16, QuantUint16),
    MUL_ROW("mul_op_flat", elementwise_flat_impl, kMulU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM),
    MUL_ROW("mul_op_flat", elementwise_flat_impl, kMulU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16),
    MUL_ROW("mul_op_flat", elementwise_flat_impl, kMulU16, QuantUint16_TCM, QuantUint16, QuantUint16_TCM),
    MUL_ROW("mul_op", elementwise_mul_crouton_impl, kMulU8, QUint8Crouton, QUint8Crouton, QUint8Crouton),
    MUL_ROW("mul_op", elementwise_mul_crouton_impl, kMulU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM),
    MUL_ROW("mul_op", elementwise_mul_crouton_impl, kMulU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton),
    MUL_ROW("mul_op", mul_tile, kMulU8, QuantUint8, QuantUint8, QuantUint8),
    MUL_ROW("mul_op", mul_tile, kMulU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8),
    MUL_ROW("mul_op", mul_tile, kMulU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM),
    MUL_ROW("mul_op", mul_tile, kMulU8, QuantUint8_TCM, QuantUint8, QuantUint8_TCM),
    MUL_ROW("mul_op", elementwise_mul_crouton_bconst_impl, kMulU16, QUint16Crouton, QUint16Crouton, QuantUint16),
    MUL_ROW("mul_op", elementwise_mul_crouton_bconst_impl, kMulU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16),
    MUL_ROW("mul_op", mul_tile, kMulU16, QuantUint16, QuantUint16, QuantUint16),
    MUL_ROW("mul_op", mul_tile, kMulU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM),
    MUL_ROW("mul_op", mul_tile, kMulU16, QuantUint16_TCM, QuantUint16, QuantUint16_TCM),
    MUL_ROW("mul_op", mul_tile, kMulU16, QUint16Crouton, QUint16Crouton, QUint16Crouton),
    MUL_ROW("mul_op_crt", elementwise_mul_crouton_impl, kMulU16, QUint16Crouton, QUint16Crouton, QUint16Crouton),
    MUL_ROW("mul_op_crt", elementwise_mul_crouton_impl, kMulU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM),
    MUL_ROW("mul_op_crt", elementwise_mul_crouton_impl, kMulU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton),
    MUL_ROW("mul_op", mul_tile, kMulU8, QUint8Crouton, QuantUint8, QUint8Crouton),
    MUL_ROW("mul_op", mul_tile, kMulU8, QUint8Crouton, QUint8Crouton, QuantUint8),
    MUL_ROW("mul_op", mul_tile, kMulU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8),
    MUL_ROW("mul_op", mul_tile, kMulU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8_TCM),
    MUL_ROW("mul_op", mul_tile, kMulU16, QUint16Crouton, QuantUint16, QUint16Crouton),
    MUL_ROW("mul_op", mul_tile, kMulU16, QUint16Crouton_TCM, QuantUint16, QUint16Crouton_TCM),
    MUL_ROW("mul_op", mul_tile, kMulU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM),
    OP_TABLE_ENTRY_CLASS("z::mul_op", "mul_op_ref", nullptr, Row<&elementwise_impl, kMulI16>),
    MUL_ROW("mul_op", mul_tile, kMulI16, QuantInt16, QuantInt16, QuantInt16),
    MUL_ROW("mul_op", mul_tile, kMulI16, QuantInt16_TCM, QuantInt16_TCM, QuantInt16_TCM),
    MUL_ROW("mul_op", mul_tile, kMulI16, QuantInt16_TCM, QuantInt16_TCM, QuantInt16),
    MUL_ROW("mul_op", mul_tile, kMulI16, QuantInt16_TCM, QuantInt16, QuantInt16_TCM),
};

#undef MUL_ROW

}  // namespace

// Exposes the table, which like the implementations is local to this translation unit.
KDU_OP_TABLE(elementwise_mul, kMulOps);
