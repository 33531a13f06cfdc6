// z::addsub_op: quantised a + b or a - b (chosen by the parameter block)
// with broadcasting, for u8, u16 and i16 elements in flat and crouton
// layouts. Each row binds one implementation; the crouton and flat ones use a
// whole-tensor or whole-block kernel when the operands allow it and the
// tiled body otherwise. The flat u8 and u16 ones take their multipliers from
// the tensors' own quantisation.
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

// Copies the low 16 bits into both halves and drops anything above them, so 0x1234 gives
// 0x12341234.
uint32_t rep16(uint32_t lo16) { return (lo16 & 0xffff) | (lo16 & 0xffff) << 16; }

// Tries the shortcuts in order: a full with b per channel, then b full with a per channel, then,
// for 16-bit elements only, two full operands. The first match runs its kernel and returns 0;
// everything else falls through to the tiled body. Equally shaped u8 operands therefore take the
// tiled body.
template <typename TO, typename TA, typename TB>
int elementwise_add_crouton_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  const uint16_t f = rd_u16(p, 2);
  const uint32_t nb = out.blocktab_len(), slices = d32(out);
  // The flag alone is not enough, because the kernel gets bare block tables and one slice count
  // for both operands. The shapes, the block grid and b's own slice count must all agree with the
  // output first.
  const bool a_full = (f & kB111D) && same_dims(a, out) && same_grid(a, out) && is_plain_111d(b, a.dim(3)) &&
                      d32(b) == slices;
  // Tested only when a_full fails, so at most one of the two is true and a wins when both would
  // qualify.
  const bool b_full = !a_full && (f & kA111D) && same_dims(b, out) && same_grid(b, out) &&
                      is_plain_111d(a, b.dim(3)) && d32(a) == slices;
  // The element size also decides how the parameter block is read. The bias is 16 bits at byte 10
  // for u8 but 32 bits at byte 12 for u16, so offsets must not be shared between the two arms.
  if constexpr (CT<TO>::E == 1) {
    const int32_t bias = rd_i16(p, 10), shift = rd_i16(p, 12);
    const uint32_t vectors = data_vectors(out);
    if (a_full) {
      // With a as the full operand, the block already holds the split multiplier bytes the kernel
      // wants, so they are only spread over a word.
      const uint32_t lo = rep16(p[14] | p[15] << 8), hi = rep16(p[16] | p[17] << 8);
      elementwise_add_crouton_bcast_u8(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), nb, slices, bias,
                                       shift, lo, hi, vectors);
      return 0;
    }
    // The kernel takes the full operand first, so b and a trade places. The bytes at 14 to 17 are
    // not used here; the split words are rebuilt from the two multipliers with b's in the low
    // byte.
    if (b_full) {
      const int32_t ma = rd_i16(p, 6), mb = rd_i16(p, 8);
      // Each multiplier is split as high * 128 + low, with seven low bits. For ma = 300 and mb =
      // 100 the low parts are 44 and 100, giving lo = 0x2c642c64; the high parts are 2 and 0,
      // giving hi = 0x02000200. A negative multiplier keeps its sign in the high byte: -1 splits
      // into -1 and 127.
      const uint32_t lo = rep16((mb & 0x7f) | (ma & 0x7f) << 8);
      const uint32_t hi = rep16(((mb >> 7) & 0xff) | ((ma >> 7) & 0xff) << 8);
      elementwise_add_crouton_bcast_u8(out.blocktab_ptr(), b.blocktab_ptr(), a.blocktab_ptr(), nb, slices, bias,
                                       shift, lo, hi, vectors);
      return 0;
    }
  } else {
    // The mask is read as signed so that it widens with its sign: a stored 0xffff becomes
    // 0xffffffff, not 0x0000ffff.
    const uint32_t ma = rd_u16(p, 6), mb = rd_u16(p, 8), mask = uint32_t(int32_t(rd_i16(p, 16)));
    const int32_t bias = rd_i32(p, 12), shift = rd_u16(p, 18);
    if (a_full) {
      elementwise_add_crouton_bcast_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), nb, slices, bias,
                                        shift, ma, mb, 0, mask);
      return 0;
    }
    // Exchanging the operands means exchanging the multipliers and the last two arguments as well.
    // The mask belongs to b, so it moves from the second operand's slot to the first's.
    if (b_full) {
      elementwise_add_crouton_bcast_u16(out.blocktab_ptr(), b.blocktab_ptr(), a.blocktab_ptr(), nb, slices, bias,
                                        shift, mb, ma, mask, 0);
      return 0;
    }
    // Matching dims are not sufficient, since the kernel walks the three block tables in step for
    // nb entries; the grids have to match too.
    if (!(f & (kBcastA | kBcastB)) && same_dims(a, out) && same_dims(b, out) && same_grid(a, out) &&
        same_grid(b, out)) {
      elementwise_add_crouton_whole_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), nb, ma, mb, shift,
                                        bias, mask);
      return 0;
    }
  }
  // The 1 selects the same operation that add_tile passes as its template argument.
  return tile_body(code_of<TO>(1), out, a, b, p);
}

// Here b is flat while a and the output are in croutons. The direct kernel handles only a b that
// is a single vector along the last dimension; all other shapes go to the tiled body.
template <typename TO, typename TA, typename TB>
int elementwise_addflat_crouton_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  const uint16_t f = rd_u16(p, 2);
  const uint32_t slices = d32(out);
  // Decided at compile time from b's type, and done before the shape test, so the tiled body can
  // profit as well. The prefetches are only hints and do not affect the result. A b of 300 bytes
  // gets three, at offsets 0, 128 and 256.
  if constexpr (TB::memclass == MemoryClass::Main) {
    // A main-memory b is brought into the cache first, in 128-byte lines.
    if (f & kB111D) {
      auto const* pb = reinterpret_cast<char const*>(b.data_ptr());
      for (unsigned i = 0; i < b.total_storage_bytes(); i += 128) __builtin_prefetch(pb + i);
    }
  }
  // The kernel receives b as a raw pointer without a size, so its storage is checked here: 32
  // bytes per slice, for instance 96 bytes for three slices, starting on a 128-byte boundary. The
  // output must also start at offset 0.
  const bool ok = (f & kB111D) && b.dim(0) == 1 && b.dim(1) == 1 && b.dim(2) == 1 && b.dim(3) == a.dim(3) &&
                  start_offset(out) == 0 && same_dims(a, out) && same_grid(a, out) &&
                  b.total_storage_bytes() >= slices * 32u &&
                  (reinterpret_cast<uintptr_t>(b.data_ptr()) & 127u) == 0;
  if (ok) {
    const uint32_t lo = rep16(p[14] | p[15] << 8), hi = rep16(p[16] | p[17] << 8);
    // The kernel wants blocks per slice, not the total: 12 blocks in 3 slices give 4. The test for
    // zero slices avoids a division by zero.
    elementwise_addflat111d_crouton_u8(out.blocktab_ptr(), a.blocktab_ptr(), b.data_ptr(),
                                       slices == 0 ? 0 : out.blocktab_len() / slices, slices, rd_i16(p, 10),
                                       rd_i16(p, 12), lo, hi, out.dim(1), out.dim(2));
    return 0;
  }
  return tile_body(code_of<TO>(1), out, a, b, p);
}

// Handles a b that holds a single value. It reads the 16-bit block layout without testing the
// element size, so it should be bound to u16 rows only.
template <typename TO, typename TA, typename TB>
int elementwise_add_crouton_bconst_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  const uint16_t f = rd_u16(p, 2);
  // The storage count is checked besides the four dims because b's first element is dereferenced
  // right after.
  const bool ok = (f & kB111D) && same_dims(a, out) && same_grid(a, out) && b.dim(0) == 1 && b.dim(1) == 1 &&
                  b.dim(2) == 1 && b.dim(3) == 1 && b.total_storage_elements() >= 1;
  if (ok) {
    const uint32_t k = *b.data_ptr();  // b's one value in the low half
    // These are the same fields as in the 16-bit arm of elementwise_add_crouton_impl, including
    // the sign-extended mask, so a change of layout must be made in both places.
    elementwise_add_crouton_bconst_u16(out.blocktab_ptr(), a.blocktab_ptr(), k, out.blocktab_len(), rd_u16(p, 6),
                                       rd_u16(p, 8), rd_u16(p, 18), rd_i32(p, 12), uint32_t(int32_t(rd_i16(p, 16))));
    return 0;
  }
  return tile_body(code_of<TO>(1), out, a, b, p);
}

// A plain function, so that its address can be handed to weighted_addsub_flat_u16 as a callback.
void log_q16_range() { NN_LOG("%s:402:ERROR:add or sub q16 out of scaling range\n"); }

template <typename TO, typename TA, typename TB>
int elementwise_flat_impl(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  uint8_t const* p = block_bytes(blk);
  // Broadcasting has to be sorted out before the shape check, which would otherwise reject
  // operands that are smaller than the output on purpose.
  if (rd_u16(p, 2) & (kBcastA | kBcastB)) return tile_body(code_of<TO>(1), out, a, b, p);
  if (!flat_shapes_ok(out, a, b)) {
    NN_LOG("%s:410:ERROR:flat elementwise operands do not have the output's shape\n");
    return 255;
  }
  // Without broadcasting, the flags and this byte are all that is read from the block. Both
  // operands get weight 1.0, and the stored multipliers, bias and shift are ignored.
  const bool sub = p[4] != 0;
  if constexpr (CT<TO>::E == 1) {
    weighted_addsub_flat_u8(out, a, b, sub, 1.0f, 1.0f);
  } else {
    weighted_addsub_flat_u16(out, a, b, sub, 1.0f, 1.0f, &log_q16_range);
  }
  return 0;
}

// Gives the tiled implementation the three-type template form that ADD_ROW expects. No kernel is
// tried first.
template <typename TO, typename TA, typename TB>
int add_tile(CT<TO>& out, CT<TA> const& a, CT<TB> const& b, Int32Block const& blk) {
  return elementwise_tile_impl<1>(out, a, b, blk);
}

using namespace Tdefs;
using kora::ew::BlockOp;

// The implementations pick their block layout from the output's element type, not from Code, so
// the two must agree in each row.
template <auto F, uint16_t Code>
using Row = BlockOp<kora::TypicalOp<F, 0x4u>, Code>;

// The types are given in the order output, a, b, matching the implementations' template
// parameters.
#define ADD_ROW(variant, impl, code, TO, TA, TB) \
  OP_TABLE_ENTRY_CLASS("z::addsub_op", variant, nullptr, Row<&impl<TO, TA, TB>, code>)

// The same three types can appear under both variant names: three QuantUint8 tensors run add_tile
// as "addsub_op" but elementwise_flat_impl as "addsub_op_flat". The i16 rows have only the tiled
// body.
constexpr kora::op_table_row kAddSubOps[] = {
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU8, QUint8Crouton, QUint8Crouton, QUint8Crouton),
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton_TCM),
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QUint8Crouton),
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU8, QUint8Crouton_TCM, QUint8Crouton, QUint8Crouton_TCM),
    ADD_ROW("addsub_op", elementwise_addflat_crouton_impl, kAddU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8),
    ADD_ROW("addsub_op", elementwise_addflat_crouton_impl, kAddU8, QUint8Crouton_TCM, QUint8Crouton_TCM, QuantUint8_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU8, QuantUint8, QuantUint8, QuantUint8),
    ADD_ROW("addsub_op", add_tile, kAddU8, QuantUint8_TCM, QuantUint8, QuantUint8_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8),
    ADD_ROW("addsub_op", add_tile, kAddU8, QuantUint8_TCM, QuantUint8_TCM, QUint8Crouton_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU8, QUint8Crouton, QuantUint8, QUint8Crouton),
    ADD_ROW("addsub_op", add_tile, kAddU8, QUint8Crouton, QUint8Crouton, QuantUint8),
    ADD_ROW("addsub_op", add_tile, kAddU8, QUint8Crouton_TCM, QuantUint8, QUint8Crouton_TCM),
    ADD_ROW("addsub_op", elementwise_add_crouton_bconst_impl, kAddU16, QUint16Crouton, QUint16Crouton, QuantUint16),
    ADD_ROW("addsub_op", elementwise_add_crouton_bconst_impl, kAddU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16),
    ADD_ROW("addsub_op", add_tile, kAddU16, QuantUint16, QuantUint16, QuantUint16),
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU16, QUint16Crouton, QUint16Crouton, QUint16Crouton),
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton_TCM),
    ADD_ROW("addsub_op", elementwise_add_crouton_impl, kAddU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QUint16Crouton),
    ADD_ROW("addsub_op", add_tile, kAddU16, QUint16Crouton_TCM, QUint16Crouton, QUint16Crouton_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU16, QUint16Crouton_TCM, QUint16Crouton_TCM, QuantUint16_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU16, QUint16Crouton_TCM, QuantUint16_TCM, QUint16Crouton_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU16, QuantUint16_TCM, QuantUint16, QuantUint16_TCM),
    ADD_ROW("addsub_op", add_tile, kAddU16, QUint16Crouton, QuantUint16, QUint16Crouton),
    ADD_ROW("addsub_op", add_tile, kAddU16, QUint16Crouton_TCM, QuantUint16, QUint16Crouton_TCM),
    ADD_ROW("addsub_op", add_tile, kAddI16, QuantInt16, QuantInt16, QuantInt16),
    ADD_ROW("addsub_op", add_tile, kAddI16, QuantInt16_TCM, QuantInt16_TCM, QuantInt16_TCM),
    ADD_ROW("addsub_op", add_tile, kAddI16, QuantInt16_TCM, QuantInt16_TCM, QuantInt16),
    ADD_ROW("addsub_op", add_tile, kAddI16, QuantInt16_TCM, QuantInt16, QuantInt16_TCM),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU8, QuantUint8, QuantUint8, QuantUint8),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8_TCM),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU8, QuantUint8_TCM, QuantUint8_TCM, QuantUint8),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU8, QuantUint8_TCM, QuantUint8, QuantUint8_TCM),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU16, QuantUint16, QuantUint16, QuantUint16),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16_TCM),
    ADD_ROW("addsub_op_flat", elementwise_flat_impl, kAddU16, QuantUint16_TCM, QuantUint16_TCM, QuantUint16),
};

#undef ADD_ROW

}  // namespace

// The implementations and the table have internal linkage, so this line is what makes them
// reachable from outside.
KDU_OP_TABLE(elementwise_add, kAddSubOps);
