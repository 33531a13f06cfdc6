#pragma once
// The crouton forms of valid max pooling that the max pooling op falls back
// to when no kernel takes a shape: the crouton reference loop, and the
// vector walk that gives its codes bit for bit where it applies.
//
// Reference loop: over the output's own dims; each window (clipped at the
// input's far edges) takes the maximum of s_in (x - z_in) from the lowest
// finite float, stored as clamp(round-to-nearest-even(m / s_out + z_out))
// (product and sum fused; NaN gives 0), so an empty window stores the code
// of the lowest finite float.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>

#include "intrinsic/pooling_kernels_internal.h"
#include "pooling_views.h"
#include "tensor/tensor_shape.h"

namespace kdu::pool {

using Shape4 = TensorShape<4u>;

inline constexpr float kLowest = -std::numeric_limits<float>::max();

// f(output index, first row, rows, first column, columns) for every output
// element, its window clipped at the input's far edges.
template <typename F>
void for_each_window(Tensor const& out, Tensor const& in, Shape4 const& win, Shape4 const& stride, F&& f) {
  const uint64_t wh = win.dims[1], ww = win.dims[2], sh = stride.dims[1], sw = stride.dims[2];
  const uint64_t H = in.dim(1), W = in.dim(2);
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) == 0) return;  // the other dims of an empty output can be of any size
  long oi[4];
  for (oi[0] = 0; oi[0] < long(out.dim(0)); ++oi[0])
    for (oi[1] = 0; oi[1] < long(out.dim(1)); ++oi[1])
      for (oi[2] = 0; oi[2] < long(out.dim(2)); ++oi[2])
        for (oi[3] = 0; oi[3] < long(out.dim(3)); ++oi[3]) {
          const uint64_t r0 = uint64_t(oi[1]) * sh, c0 = uint64_t(oi[2]) * sw;
          f(static_cast<long const*>(oi), r0, std::min(wh, r0 < H ? H - r0 : 0), c0,
            std::min(ww, c0 < W ? W - c0 : 0));
        }
}

template <typename T>
void maxpool_crouton_ref(CT<T>& out, CT<T> const& in, Shape4 const& win, Shape4 const& stride) {
  using E = typename CT<T>::element_type;
  const float s_in = in.interface_scale();
  const int32_t z_in = in.interface_offset();
  const float recip = 1.0f / out.interface_scale();
  const int32_t z_out = out.interface_offset();
  const int32_t hi = sizeof(E) == 1 ? 255 : 65535;
  for_each_window(out, in, win, stride, [&](long const* oi, uint64_t r0, uint64_t nr, uint64_t c0, uint64_t nc) {
    float m = kLowest;
    for (uint64_t r = 0; r < nr; ++r)
      for (uint64_t c = 0; c < nc; ++c) {
        const long ii[4] = {oi[0], long(r0 + r), long(c0 + c), oi[3]};
        m = std::max(m, s_in * float(int64_t(*in.element_ptr(4, ii)) - z_in));
      }
    *out.element_ptr(4, oi) = E(quantize_code(m, recip, z_out, hi));
  });
}

// The crouton reference loop's codes through the vector walk, or false
// where the walk does not apply (16-bit data, channels not starting at a
// slice boundary, an input scale that is not positive and finite, or no
// AVX2 and FMA).
template <typename T>
bool maxpool_crouton_walk(CT<T>& out, CT<T> const& in, Shape4 const& win, Shape4 const& stride) {
  if constexpr (sizeof(typename CT<T>::element_type) != 1) {
    return false;
  } else {
    const float s_in = in.interface_scale();
    const int32_t z_in = in.interface_offset();
    if (!poolk::pooling_float_walks_available() || !depth_aligned(in) || !depth_aligned(out) ||
        !(s_in > 0.0f && s_in <= std::numeric_limits<float>::max()) || z_in < INT32_MIN + 256 ||
        win.dims[1] == 0 || win.dims[2] == 0)  // windows without cells: the reference's empty code
      return false;
    const float recip = 1.0f / out.interface_scale();
    const int32_t z_out = out.interface_offset();
    const poolk::FloatRequant q{s_in, z_in, recip, float(z_out)};
    const bool copy = poolk::max_codes_unchanged(q);
    const uint8_t empty = uint8_t(quantize_code(kLowest, recip, z_out, 255));
    const uint32_t in_code = start_code(in), out_code = start_code(out);
    prefetch_table(in);
    prefetch_table(out);
    for (uint32_t b = 0; b < out.dim(0); ++b) {
      const CroutonView iv = view_of(in, b, 0, 0, 0, in.dim(2), in.dim(1), in.dim(3));
      const CroutonView ov = view_of(out, b, 0, 0, 0, out.dim(2), out.dim(1), out.dim(3));
      poolk::max_pool_float_b_avx2(ov, out_code, iv, in_code, win.dims[1], win.dims[2], stride.dims[1], stride.dims[2],
                                   q, copy, empty);
    }
    return true;
  }
}

}  // namespace kdu::pool
