// Fixed-ratio bilinear slice forms on croutons (z::ResizeBilinear_slice with
// the "_special" variants): whole batch elements handed to the fixed-ratio
// kernels, chosen by the column step and the row start's fraction:
//   8-bit: 0.5 with start -1/4 (half-pixel 2x) or 0 (2x); 2.0 (halving);
//          0.125 with start 0 (8x); 0.25 with start -3/8 (half-pixel 4x) or
//          0 (4x); a 1 x 1 input for any other step.
//   16-bit: 128/513 (fractional step); 0.25 (4x, any start); 0.5 with start
//          -1/4 or 0; 2.0; a 1 x 1 input for any other step.
// Then the whole output is requantised in place unless the offsets are equal
// and the ratio lies within (0.995, 1.005) (8-bit) or (0.99995, 1.00005)
// (16-bit). A step and start no kernel serves is refused (-1, a message,
// nothing written), as are views the kernels cannot take: leading pads off
// block corners, a start row or column outside the input (-1 is the
// half-pixel start of a first slice), an output smaller
// than the slice, more than 512 columns for the fractional step.
#include <bit>
#include <cstdint>

#include "kernels/quantize_kernels.h"
#include "kernels/resize_kernels.h"
#include "op/op_table.h"
#include "pooling_views.h"
#include "resize_slice_record.h"
#include "tensor/layout_crouton.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "resize_bilinear_general";

namespace {

using namespace Tdefs;
using kdu::resize::SliceRecord;
using Rec = ConcreteTensor<Int32>;

enum class K { none, down2, x2, x2_half, x4, x4_half, x8, one, frac };

template <bool Wide>
K choose(uint64_t S, uint32_t F, bool one_pixel) {
  if constexpr (!Wide) {
    if (S == 0x80000000u && F == 0xC0000000u) return K::x2_half;
    if (S == 0x80000000u && F == 0) return K::x2;
    if (S == 0x200000000ull) return K::down2;
    if (S == 0x20000000u && F == 0) return K::x8;
    if (S == 0x40000000u && F == 0xA0000000u) return K::x4_half;
    if (S == 0x40000000u && F == 0) return K::x4;
  } else {
    if (S == 0x3FE00FF8u) return K::frac;
    if (S == 0x40000000u) return K::x4;
    if (S == 0x80000000u && F == 0xC0000000u) return K::x2_half;
    if (S == 0x80000000u && F == 0) return K::x2;
    if (S == 0x200000000ull) return K::down2;
  }
  return one_pixel ? K::one : K::none;
}

template <typename T>
int resize_bilinear_slice_special(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Rec const& rows,
                                  Rec const& cols) {
  constexpr bool wide = sizeof(typename ConcreteTensor<T>::element_type) == 2;
  SliceRecord rh, rw;
  if (!kdu::resize::read_record(rows, rh) || !kdu::resize::read_record(cols, rw)) {
    NN_LOG("%s:60:ERROR:resize slice record is malformed\n");
    return -1;
  }
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3), OH = rh.count(), OW = rw.count();
  const K k = choose<wide>(rw.step(), uint32_t(rh.w[4]), H == 1 && W == 1);
  if (k == K::none) {
    NN_LOG("%s:66:ERROR:no fixed-ratio bilinear kernel for step 0x%llx, start fraction 0x%x\n",
           (unsigned long long)rw.step(), unsigned(rh.w[4]));
    return -1;
  }
  const int32_t hs = rh.w[5], ws = rw.w[5];
  const bool fits = kdu::pool::corner_aligned(in) && kdu::pool::corner_aligned(out) && out.dim(0) >= B &&
                    out.dim(1) >= OH && out.dim(2) >= OW && out.dim(3) >= D && H != 0 && W != 0 && hs >= -1 &&
                    hs < int32_t(H) && ws >= -1 && ws < int32_t(W) && (k != K::frac || OW <= 512);
  if (!fits) {
    NN_LOG("%s:75:ERROR:fixed-ratio bilinear slice does not fit its tensors\n");
    return -1;
  }
  for (uint32_t b = 0; b < B; ++b) {
    const CroutonView vi = kdu::pool::view_of(in, b, 0, 0, 0, W, H, D);
    const CroutonView vo = kdu::pool::view_of(out, b, 0, 0, 0, OW, OH, D);
    if constexpr (!wide) {
      switch (k) {
        case K::x2_half: resize_bilinear_crouton_u8_x2_halfpix(&vo, &vi, hs, ws); break;
        case K::x2: resize_bilinear_crouton_u8_x2(&vo, &vi, hs); break;
        case K::down2: resize_bilinear_crouton_u8_down2(&vo, &vi, hs, ws); break;
        case K::x8: resize_bilinear_crouton_u8_x8(&vo, &vi, hs, ws); break;
        case K::x4_half: resize_bilinear_crouton_u8_x4_halfpix(&vo, &vi, hs, ws); break;
        case K::x4: resizebilin_b_x4(&vo, &vi, hs); break;
        default: resize_bilinear_crouton_u8_from1x1(&vo, &vi, 0); break;
      }
    } else {
      switch (k) {
        case K::frac:
          resize_bilinear_crouton_u16_fracstep(&vo, &vi, uint32_t(rh.w[4]), hs, uint32_t(rh.w[2]), uint32_t(rh.w[3]));
          break;
        case K::x4: resize_bilinear_crouton_u16_x4(&vo, &vi, hs); break;
        case K::x2_half: resize_bilinear_crouton_u16_x2_halfpix(&vo, &vi, hs, ws); break;
        case K::x2: resize_bilinear_crouton_u16_x2(&vo, &vi, hs); break;
        case K::down2: resize_bilinear_crouton_u16_down2(&vo, &vi, hs, ws); break;
        default: resize_bilinear_crouton_u16_from1x1(&vo, &vi); break;
      }
    }
  }
  const float r = in.interface_scale() * out.interface_scale_recip();
  const float lo = std::bit_cast<float>(wide ? 0x3F7FFCB9u : 0x3F7EB852u);
  const float hi = std::bit_cast<float>(wide ? 0x3F8001A3u : 0x3F80A3D7u);
  if (in.interface_offset() == out.interface_offset() && r > lo && r < hi) return 0;
  const uint32_t word = kdu::kernels::make_requant_word(r);
  const uint32_t zero = kdu::kernels::make_zero_word(in.interface_offset(), uint32_t(out.interface_offset()));
  void* const* blocks = reinterpret_cast<void* const*>(out.blocktab_ptr());
  if constexpr (wide) {
    requantize_crouton_blocks_h(blocks, blocks, out.blocktab_len(), word, zero);
  } else {
    requantize_crouton_blocks_b(blocks, blocks, out.blocktab_len(), word, zero);
  }
  return 0;
}

constexpr kora::op_table_row kResizeSpecialOps[] = {
    OP_TABLE_ENTRY("z::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm_special",
                   resize_bilinear_slice_special<QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice", "ResizeBilinear_slice_special", resize_bilinear_slice_special<QUint16Crouton>),
    OP_TABLE_ENTRY("z::ResizeBilinear_slice.tcm", "ResizeBilinear_slice.tcm_special",
                   resize_bilinear_slice_special<QUint16Crouton_TCM>),
};

}  // namespace

KDU_OP_TABLE(resize_bilinear_special, kResizeSpecialOps);
