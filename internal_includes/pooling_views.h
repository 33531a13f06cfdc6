#pragma once
// What the crouton pooling and decimation ops hand their kernels: views over
// one batch element, start codes, the quantisation words, and the test that
// a tensor's data starts where a kernel can take it.
//
// Views are built from the block that holds the tensor's first element (its
// leading pads included), so leading pads of whole blocks are as good as no
// pads; the start code is the position of that element inside its block.
// An output view always starts at a block corner: a kernel path is taken
// only for outputs whose leading pads are whole blocks (rows, columns) and
// whole slices (channels); inputs must start at a slice boundary in depth.
#include <cmath>
#include <cstdint>

#include "kernels/kernel_conventions.h"
#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"

namespace kdu::pool {

template <typename T>
using CT = ConcreteTensor<T>;

template <typename T>
constexpr unsigned block_cols = CT<T>::layout::block_cols;

// The view of batch b of a crouton tensor, first block at row, column and
// channel (row0, col0, ch0) counted from the data origin (pads added here).
template <typename T>
CroutonView view_of(CT<T> const& t, uint32_t b, uint32_t row0, uint32_t col0, uint32_t ch0, uint32_t width,
                    uint32_t height, uint32_t depth) {
  auto const& s = *t.shape();
  using L = typename CT<T>::layout;
  const uint32_t idx = L::block_index(s, b + s.pad[0], row0 + s.pad[1], col0 + s.pad[2], ch0 + s.pad[3]);
  CroutonView v;
  v.base = kdu::kernels::view_word(t.blocktab_ptr() + idx);
  v.stride_w = s.padded[3] / 32;
  v.stride_h = (s.padded[2] / block_cols<T>) * v.stride_w;
  v.width = width;
  v.height = height;
  v.depth = depth;
  return v;
}

// Start code of a tensor's first element inside its block.
template <typename T>
uint32_t start_code(CT<T> const& t) {
  auto const& s = *t.shape();
  if constexpr (block_cols<T> == 8) {
    return kdu::kernels::start_code_from_pads_b(s.pad[1], s.pad[2]);
  } else {
    return kdu::kernels::start_code_from_pads_h(s.pad[1], s.pad[2]);
  }
}

// Output views start at a block corner.
template <typename T>
bool corner_aligned(CT<T> const& t) {
  auto const& s = *t.shape();
  return s.pad[1] % 8 == 0 && s.pad[2] % block_cols<T> == 0 && s.pad[3] % 32 == 0;
}
template <typename T>
bool depth_aligned(CT<T> const& t) {
  return t.shape()->pad[3] % 32 == 0;
}

// Touches every block-table entry of a tensor ahead of a kernel walk.
template <typename T>
void prefetch_table(CT<T> const& t) {
  char const* p = reinterpret_cast<char const*>(t.blocktab_ptr());
  const unsigned bytes = t.blocktab_len() * 4u;
  for (unsigned i = 0; i < bytes; i += 64) __builtin_prefetch(p + i);
}

inline uint32_t zero_word(int32_t zin, int32_t zout) {
  return kdu::kernels::make_zero_word(zin, uint32_t(zout));
}

// r = input scale x (1 / output scale), in single precision.
template <typename TO, typename TI>
float scale_ratio(CT<TO> const& out, CT<TI> const& in) {
  const float recip = 1.0f / out.interface_scale();
  return in.interface_scale() * recip;
}
inline bool ratio_in(float r, float lo, float hi) { return r >= lo && r < hi; }

template <typename TO, typename TI>
bool equal_quant(CT<TO> const& out, CT<TI> const& in) {
  return in.interface_scale() == out.interface_scale() && in.interface_offset() == out.interface_offset();
}

// clamp(round-to-nearest-even(v x recip + zero), 0, hi), product and sum as
// one fused multiply-add; NaN gives 0.
inline uint32_t quantize_code(float v, float recip, int32_t zero, int32_t hi) {
  const int32_t q = kora::sat_round_even<int32_t>(std::fma(v, recip, float(zero)));
  return uint32_t(q < 0 ? 0 : (q > hi ? hi : q));
}

}  // namespace kdu::pool
