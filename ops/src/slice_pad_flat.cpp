// Slice-pad of flat tensors by block copies (z::SlicePad_shape_inplace with
// flat output and input): bytes are copied as stored, runs of whole pixels
// (or whole rows, when the window changes neither depth nor width) at a
// time; pad cells take the pad-value tensor's first element. Windows that
// miss the input in some dimension give an all-pad output.
#include "kernels/data_movement.h"
#include "pad_block_copy.h"
#include "pad_bodies.h"

namespace kora::pad_ops {

namespace {

// Fills n elements of e bytes at dst with the element pattern.
inline void fill_elems(uint8_t* dst, uint64_t n, unsigned e, uint32_t pattern) {
  if (n == 0) return;
  if (e == 1) {
    std::memset(dst, int(pattern & 0xFFu), size_t(n));
    return;
  }
  // Double the filled prefix: a few memcpy calls for any length.
  std::memcpy(dst, &pattern, e);
  uint64_t done = 1;
  while (done < n) {
    const uint64_t k = std::min(done, n - done);
    std::memcpy(dst + done * e, dst, size_t(k * e));
    done += k;
  }
}

struct FlatGeom {
  unsigned e;
  uint32_t in_dims[4];
  uint32_t in_padded[4];
  uint32_t out_padded[4];
  uint32_t size[4];
  int64_t s[4];
};

// Output cells [lo, hi) of dimension k whose source lies inside the input.
inline void live_range(int64_t s, uint32_t n, uint32_t z, int64_t& lo, int64_t& hi) {
  lo = std::clamp<int64_t>(-s, 0, z);
  hi = std::clamp<int64_t>(int64_t(n) - s, lo, z);
}

// fast: pixels whose depth changes (depth 3 <-> 4 and the like) by one 2-D
// copy and two 2-D fills per row; otherwise pixel by pixel (the reference).
void slicepad_flat_copy(FlatGeom const& g, uint8_t* out, uint8_t const* in, uint32_t pattern, bool fast) {
  const unsigned e = g.e;
  int64_t lo[4], hi[4];
  for (unsigned k = 0; k < 4; ++k) live_range(g.s[k], g.in_dims[k], g.size[k], lo[k], hi[k]);
  const uint64_t opix = uint64_t(g.out_padded[3]) * e, ipix = uint64_t(g.in_padded[3]) * e;
  const uint64_t orow = opix * g.out_padded[2], irow = ipix * g.in_padded[2];
  const uint64_t obat = orow * g.out_padded[1], ibat = irow * g.in_padded[1];
  const uint64_t w_live = uint64_t(hi[2] - lo[2]), d_live = uint64_t(hi[3] - lo[3]);
  // The 2-D kernels take 32-bit strides and offsets.
  const bool two_d = std::max(orow, irow) < (uint64_t{1} << 31);
  const bool any = w_live != 0 && d_live != 0 && hi[0] > lo[0] && hi[1] > lo[1];
  for (int64_t b = 0; b < g.size[0]; ++b) {
    for (int64_t h = 0; h < g.size[1]; ++h) {
      uint8_t* orow_p = out + uint64_t(b) * obat + uint64_t(h) * orow;
      const bool row_live = any && b >= lo[0] && b < hi[0] && h >= lo[1] && h < hi[1];
      if (!row_live) {
        if (g.out_padded[3] == g.size[3]) {
          fill_elems(orow_p, uint64_t(g.size[2]) * g.size[3], e, pattern);
        } else {
          for (uint32_t w = 0; w < g.size[2]; ++w) fill_elems(orow_p + w * opix, g.size[3], e, pattern);
        }
        continue;
      }
      uint8_t const* irow_p = in + uint64_t(b + g.s[0]) * ibat + uint64_t(h + g.s[1]) * irow;
      // Left and right pad pixels.
      for (int64_t w = 0; w < lo[2]; ++w) fill_elems(orow_p + w * opix, g.size[3], e, pattern);
      for (int64_t w = hi[2]; w < g.size[2]; ++w) fill_elems(orow_p + w * opix, g.size[3], e, pattern);
      uint8_t* o = orow_p + uint64_t(lo[2]) * opix;
      uint8_t const* i = irow_p + uint64_t(lo[2] + g.s[2]) * ipix + uint64_t(lo[3] + g.s[3]) * e;
      if (lo[3] == 0 && hi[3] == g.size[3] && opix == ipix && d_live * e == opix) {
        std::memcpy(o, i, size_t(w_live * opix));  // whole pixels, contiguous
        continue;
      }
      if (fast && two_d) {
        const int32_t rows = int32_t(w_live), os = int32_t(g.out_padded[3]);
        vmemcpy_2d_general_asm(int32_t(d_live * e), rows, o + uint64_t(lo[3]) * e, int32_t(opix), i, int32_t(ipix));
        vmemset_2d_h(o, pattern, os, int32_t(lo[3]), rows, int32_t(e));
        vmemset_2d_h(o + uint64_t(hi[3]) * e, pattern, os, int32_t(g.size[3] - hi[3]), rows, int32_t(e));
        continue;
      }
      for (uint64_t w = 0; w < w_live; ++w) {
        uint8_t* op = o + w * opix;
        fill_elems(op, uint64_t(lo[3]), e, pattern);
        std::memcpy(op + uint64_t(lo[3]) * e, i + w * ipix, size_t(d_live * e));
        fill_elems(op + uint64_t(hi[3]) * e, uint64_t(g.size[3] - hi[3]), e, pattern);
      }
    }
  }
}

// An element repeated over 32 bits.
template <typename E>
uint32_t element_pattern(E v) {
  uint32_t raw = 0;
  std::memcpy(&raw, &v, sizeof(E));
  if constexpr (sizeof(E) == 1) return raw * 0x01010101u;
  if constexpr (sizeof(E) == 2) return raw * 0x00010001u;
  return raw;
}

template <typename U>
uint32_t pad_pattern(CT<U> const& pad_value) {
  using E = elem_t<U>;
  // A pad tensor without elements has no value to read: the pad is zero.
  Shape<4> const& ps = *pad_value.shape();
  if (ps.dims[0] == 0 || ps.dims[1] == 0 || ps.dims[2] == 0 || ps.dims[3] == 0) return 0;
  E v{};
  std::memcpy(&v, at(pad_value, 0, 0, 0, 0), sizeof(E));
  return element_pattern(v);
}

// The geometry of output cells [0, size) taking input cells x + s.
template <typename T>
FlatGeom flat_geom(CT<T> const& out, CT<T> const& in, uint32_t const* size, int64_t const* s) {
  FlatGeom g{};
  g.e = unsigned(sizeof(elem_t<T>));
  Shape<4> const& si = *in.shape();
  Shape<4> const& so = *out.shape();
  for (unsigned k = 0; k < 4; ++k) {
    g.in_dims[k] = si.dims[k];
    g.in_padded[k] = si.padded[k];
    g.out_padded[k] = so.padded[k];
    g.size[k] = size[k];
    g.s[k] = s[k];
  }
  return g;
}

}  // namespace

template <typename T, typename U>
int slicepad_shape_va_impl(CT<T>& out, CT<T> const& in, Shape4 const& pad_before, Shape4 const& window_start,
                           Shape4 const& out_size, CT<U> const& pad_value) {
  static_assert(!CT<T>::layout::chunked);
  uint32_t size[4];
  int64_t s[4];
  for (unsigned k = 0; k < 4; ++k) {
    size[k] = std::min(out_size.dims[k], out.shape()->dims[k]);
    s[k] = int64_t(window_start.dims[k]) - int64_t(pad_before.dims[k]);
  }
  const FlatGeom g = flat_geom(out, in, size, s);
  if (g.size[0] == 0) return 0;
  slicepad_flat_copy(g, reinterpret_cast<uint8_t*>(out.data_ptr()), reinterpret_cast<uint8_t const*>(in.data_ptr()),
                     pad_pattern(pad_value), !pad_reference_paths());
  return 0;
}

template <typename T>
void pad_flat_copy(CT<T>& out, CT<T> const& in, uint32_t const* before, elem_t<T> pad) {
  int64_t s[4];
  for (unsigned k = 0; k < 4; ++k) s[k] = -int64_t(before[k]);
  const FlatGeom g = flat_geom(out, in, out.shape()->dims, s);
  if (g.size[0] == 0) return;
  slicepad_flat_copy(g, reinterpret_cast<uint8_t*>(out.data_ptr()), reinterpret_cast<uint8_t const*>(in.data_ptr()),
                     element_pattern(pad), true);
}

template void pad_flat_copy<Tdefs::PlainFloat>(CT<Tdefs::PlainFloat>&, CT<Tdefs::PlainFloat> const&,
                                               uint32_t const*, float);
template void pad_flat_copy<Tdefs::PlainFloat16>(CT<Tdefs::PlainFloat16>&, CT<Tdefs::PlainFloat16> const&,
                                                 uint32_t const*, Float16);

#define KDU_VA_FLAT(T, U)                                                                                   \
  template int slicepad_shape_va_impl<Tdefs::T, Tdefs::U>(CT<Tdefs::T>&, CT<Tdefs::T> const&, Shape4 const&, \
                                                          Shape4 const&, Shape4 const&, CT<Tdefs::U> const&);
KDU_VA_FLAT(QuantUint8, QUint8Crouton_TCM)
KDU_VA_FLAT(QuantUint8, QUint8Crouton)
KDU_VA_FLAT(QuantUint8_TCM, QUint8Crouton)
KDU_VA_FLAT(QuantUint8_TCM, QUint8Crouton_TCM)
KDU_VA_FLAT(QuantUint16, QUint16Crouton_TCM)
KDU_VA_FLAT(QuantUint16, QUint16Crouton)
KDU_VA_FLAT(QuantUint16_TCM, QUint16Crouton)
KDU_VA_FLAT(QuantUint16_TCM, QUint16Crouton_TCM)
KDU_VA_FLAT(PlainFloat16, F16Crouton)
KDU_VA_FLAT(PlainFloat16_TCM, F16Crouton)
KDU_VA_FLAT(PlainFloat16_TCM, F16Crouton_TCM)
KDU_VA_FLAT(QuantInt32, QInt32Crouton)
KDU_VA_FLAT(QuantInt32_TCM, QInt32Crouton)
KDU_VA_FLAT(Int32, Int32Crouton)
KDU_VA_FLAT(Int32_TCM, Int32Crouton)
KDU_VA_FLAT(Int32, Int32Crouton_TCM)
KDU_VA_FLAT(Int32_TCM, Int32Crouton_TCM)
#undef KDU_VA_FLAT

}  // namespace kora::pad_ops
