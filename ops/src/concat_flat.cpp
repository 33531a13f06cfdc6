// Concat of flat tensors: the typed 4-D instances (block copies by DMA, the
// depth interleave of single-channel planes, the requantising element loop),
// the flat 5-D instances, and the stacking concat z::ConcatDim.
//
// Path of a typed 4-D instance, after the axis and shape rules:
//   - a quantised instance whose inputs do not all carry the output's scale
//     and offset: every element requantised to the output's encoding;
//   - axis 3, two to four inputs of depth 1 each: the depth interleave;
//   - otherwise whole slabs (axis 0, 1), rows (axis 2) or pixel runs (axis 3)
//     by DMA, 16 transfers in flight, all finished before the op returns.
//     Linear transfers longer than the descriptor's 24-bit length field are
//     split into pieces of 16,777,215 bytes.
#include <cstdint>
#include <cstring>

#include "concat_ops.h"
#include "dma/overlapped_dma.h"
#include "kernels/data_movement.h"
#include "tensor/float16.h"
#include "tensor/tdefs_flat.h"

static constexpr char kLogUnit[] = "concat";

namespace kora::concat_ops {
namespace {

template <typename T>
using CT = ConcreteTensor<T>;

constexpr uint32_t kMaxLinear = 16777215u;


// Longer runs go out as full pieces followed by the remainder: 40,000,000 bytes become two
// transfers of 16,777,215 and one of 6,445,570. A run of exactly kMaxLinear stays a single
// transfer, and a zero length queues nothing, so callers need no check for empty inputs.
void linear_pieces(OverlappedDMA<16>& dma, uint8_t* dst, uint8_t const* src, uint64_t len) {
  while (len > kMaxLinear) {
    dma.do_memcpy(dst, src, kMaxLinear);
    dst += kMaxLinear;
    src += kMaxLinear;
    len -= kMaxLinear;
  }
  if (len != 0) dma.do_memcpy(dst, src, unsigned(len));
}

// Source rows are packed, so the source stride equals width, while dst_stride spans a whole output
// row or pixel and leaves room for the other inputs' bytes.
void copy_2d(OverlappedDMA<16>& dma, uint8_t* dst, uint8_t const* src, uint32_t width, uint32_t rows,
             uint32_t dst_stride) {
  if (width == 0 || rows == 0) return;
  // The short form is used only when width, row count and destination stride each fit in 16 bits;
  // one larger value sends the whole copy to the slow path.
  if (width <= 0xFFFFu && rows <= 0xFFFFu && dst_stride <= 0xFFFFu) {
    dma.do_memcpy2d_short(dst, src, width, rows, dst_stride, width);
  } else {
    dma.do_memcpy2d_slowpath(dst, src, width, rows, dst_stride, width);
  }
}

// The depth interleave: output element (p, k) = input k's element p.
template <typename T>
int concat_shortd_flat(CT<T>& out, CT<T> const& in0, list_t<T> const& rest) {
  using E = typename CT<T>::element_type;
  // The loop below uses depth as the input count, so it must match the number of inputs as well as
  // lie in 2 to 4.
  const uint32_t depth = out.dim(3);
  if (depth < 2 || depth > 4 || depth != rest.size() + 1) {
    NN_LOG("%s:284:ERROR:Unsupported out depth %lu for shortd concat\n", (unsigned long)depth);
    return 255;
  }
  const uint64_t n = uint64_t(out.dim(0)) * out.dim(1) * out.dim(2);
  E* o = out.data_ptr();
  // Each pass fills one channel of every pixel. With depth 3, element 5 of input 1 lands at o[5 *
  // 3 + 1] = o[16].
  for (uint32_t k = 0; k < depth; ++k) {
    E const* x = data_tensor<T>(in0, rest, k).data_ptr();
    for (uint64_t p = 0; p < n; ++p) o[p * depth + k] = x[p];
  }
  return 0;
}

template <typename T>
void requantize_elements(CT<T>& out, int axis, CT<T> const& in0, list_t<T> const& rest) {
  using E = typename CT<T>::element_type;
  const float recip = out.interface_scale_recip();
  const int32_t zo = out.interface_offset();
  // Each element is decoded through its own input's interface and then encoded with the output's
  // scale and offset, so the inputs may differ from one another as well as from the output.
  each_concat_element<T>(out, axis, in0, rest, [&](E* dst, E const* src, Interface const* ti) {
    *dst = requantize_value<E>(ti->read_float(src), recip, zo);
  });
}

template <typename T>
int flat_concat(CT<T>& out, Tensor const& axis_t, CT<T> const& in0, list_t<T> const& rest) {
  constexpr uint32_t e = sizeof(typename CT<T>::element_type);
  int axis = 3;
  if (!read_axis(axis_t, 3, axis)) return 2;
  uint32_t dims[4];
  if (const int r = concat_dims<4>(axis, out, in0, rest, dims, 339); r != 0) return r;
  const uint32_t n = rest.size() + 1;
  // The paths further down move raw bytes, which keeps the values only if input and output share
  // one encoding. Types without scale and offset have nothing to compare.
  if constexpr (T::scale_offset) {
    bool same = true;
    for (uint32_t k = 0; k < n; ++k) same = same && same_encoding(data_tensor<T>(in0, rest, k).interface(), out.interface());
    if (!same) {
      requantize_elements<T>(out, axis, in0, rest);
      return 0;
    }
  }
  // An output depth equal to the input count does not prove that every input has depth 1: depths 2
  // and 0 also sum to 2. Hence each input is checked before the interleave is chosen.
  if (axis == 3 && dims[3] <= 4 && dims[3] == n && n >= 2) {
    bool all_one = true;
    for (uint32_t k = 0; k < n; ++k) all_one = all_one && data_tensor<T>(in0, rest, k).dim(3) == 1;
    if (all_one) return concat_shortd_flat<T>(out, in0, rest);
  }
  // These come from in0 and are used only for dimensions off the concat axis, where the inputs
  // agree. Extents along the axis come from each input or from dims.
  const uint32_t B = in0.dim(0), H = in0.dim(1), W = in0.dim(2), D = in0.dim(3);
  auto* obase = reinterpret_cast<uint8_t*>(out.data_ptr());
  OverlappedDMA<16> dma;
  // Counts positions along the concat axis, not bytes; each case scales it by the dimensions
  // inside that axis. The inputs' destination ranges are disjoint, so transfers in flight together
  // may complete in any order.
  uint64_t offset = 0;
  for (uint32_t k = 0; k < n; ++k) {
    CT<T> const& t = data_tensor<T>(in0, rest, k);
    auto const* src = reinterpret_cast<uint8_t const*>(t.data_ptr());
    const uint64_t tb = t.dim(0), th = t.dim(1), tw = t.dim(2), td = t.dim(3);
    switch (axis) {
      // Batch is the outermost dimension, so a whole input is one contiguous run in the output.
      case 0:
        linear_pieces(dma, obase + offset * H * W * D * e, src, tb * th * tw * td * e);
        break;
      // Each batch of an input is one contiguous run. With heights 2 and 3, W * D = 4 and one-byte
      // elements, batch 1 of the second input starts at (1 * 5 + 2) * 4 = byte 28 and is 12 bytes
      // long.
      case 1:
        for (uint32_t b = 0; b < B; ++b)
          linear_pieces(dma, obase + ((uint64_t(b) * dims[1] + offset) * W * D) * e, src + b * th * tw * td * e,
                        th * tw * td * e);
        break;
      // One 2-D copy per batch: H rows of the input's width, each placed a full output row after
      // the previous one.
      case 2:
        for (uint32_t b = 0; b < B; ++b)
          copy_2d(dma, obase + ((uint64_t(b) * H * dims[2] + offset) * D) * e, src + b * th * tw * td * e,
                  uint32_t(tw * td * e), H, dims[2] * D * e);
        break;
      // Every pixel is a row of the 2-D copy, H * W of them per batch. For one-byte depths 3 and
      // 5, the second input starts at byte 3 and writes 5 bytes every 8.
      default:
        for (uint32_t b = 0; b < B; ++b)
          copy_2d(dma, obase + (uint64_t(b) * H * W * dims[3] + offset) * e, src + b * th * tw * td * e,
                  uint32_t(td * e), H * W, dims[3] * e);
        break;
    }
    offset += t.dim(unsigned(axis));
  }
  return 0;
}

// ---- 5-D ----

template <typename T>
int flat_concat_5d(CT<T>& out, Tensor const& axis_t, CT<T> const& in0, list_t<T> const& rest) {
  using E = typename CT<T>::element_type;
  int axis = 4;
  if (!read_axis(axis_t, 4, axis)) return 2;
  uint32_t dims[5];
  if (const int r = concat_dims<5>(axis, out, in0, rest, dims, 882); r != 0) return r;
  const uint32_t n = rest.size() + 1;
  // Along the outermost axis each input is contiguous in the output, so its bytes are copied in
  // one sweep, starting after the slabs of the inputs before it.
  if (axis == 0) {
    uint64_t o = 0;
    const uint64_t slab = uint64_t(dims[1]) * dims[2] * dims[3] * dims[4] * sizeof(E);
    auto* obase = reinterpret_cast<uint8_t*>(out.data_ptr());
    for (uint32_t k = 0; k < n; ++k) {
      CT<T> const& t = data_tensor<T>(in0, rest, k);
      uint64_t len = slab * t.dim(0);
      uint8_t* dst = obase + o * slab;
      auto const* src = reinterpret_cast<uint8_t const*>(t.data_ptr());
      while (len != 0) {
        // vmemcpy_h is given a signed 32-bit length, so the 64-bit total is cut into pieces of at
        // most 1 GiB, which always fit.
        const uint32_t piece = len > (1u << 30) ? (1u << 30) : uint32_t(len);
        vmemcpy_h(dst, src, int32_t(piece));
        dst += piece;
        src += piece;
        len -= piece;
      }
      o += t.dim(0);
    }
    return 0;
  }
  const float recip = out.interface_scale_recip();
  const int32_t zo = out.interface_offset();
  // The output position of the current input's first element. Only the entry for the concat axis
  // ever moves, by that input's extent once it has been copied.
  long o[5] = {0, 0, 0, 0, 0};
  for (uint32_t k = 0; k < n; ++k) {
    CT<T> const& t = data_tensor<T>(in0, rest, k);
    Interface const* ti = t.interface();
    long c[5], oc[5];
    for (c[0] = 0; c[0] < long(t.dim(0)); ++c[0])
      for (c[1] = 0; c[1] < long(t.dim(1)); ++c[1])
        for (c[2] = 0; c[2] < long(t.dim(2)); ++c[2])
          for (c[3] = 0; c[3] < long(t.dim(3)); ++c[3])
            for (c[4] = 0; c[4] < long(t.dim(4)); ++c[4]) {
              for (unsigned i = 0; i < 5; ++i) oc[i] = c[i] + o[i];
              const float x = ti->read_float(t.element_ptr(5, c));
              E* dst = out.element_ptr(5, oc);
              // The only 5-D instances without scale and offset are the float16 ones, so the other
              // branch can store half-precision bits directly.
              if constexpr (T::scale_offset) {
                *dst = requantize_value<E>(x, recip, zo);
              } else {
                *dst = Float16::from_bits(fp16_saturated_bits(x));
              }
            }
    o[axis] += long(t.dim(unsigned(axis)));
  }
  return 0;
}

}  // namespace

#define FLAT_INSTANCE(T)                                                                                         \
  template <>                                                                                                    \
  int concat_va_impl<Tdefs::T>(tensor_t<Tdefs::T> & out, Tensor const& axis, tensor_t<Tdefs::T> const& in0,    \
                               list_t<Tdefs::T> const& rest) {                                                  \
    return flat_concat<Tdefs::T>(out, axis, in0, rest);                                                         \
  }
// The 5-D instances specialise a different template from the 4-D ones, so a type added here needs
// the matching macro for its rank.
#define FLAT5_INSTANCE(T)                                                                                        \
  template <>                                                                                                    \
  int concat_va_impl_5D<Tdefs::T>(tensor_t<Tdefs::T> & out, Tensor const& axis, tensor_t<Tdefs::T> const& in0, \
                                  list_t<Tdefs::T> const& rest) {                                               \
    return flat_concat_5d<Tdefs::T>(out, axis, in0, rest);                                                      \
  }

FLAT_INSTANCE(PlainFloat)
FLAT_INSTANCE(PlainFloat_TCM)
FLAT_INSTANCE(Int32)
FLAT_INSTANCE(Int32_TCM)
FLAT_INSTANCE(PlainFloat16)
FLAT_INSTANCE(PlainFloat16_TCM)
FLAT_INSTANCE(QuantUint8)
FLAT_INSTANCE(QuantUint8_TCM)
FLAT_INSTANCE(QuantInt8)
FLAT_INSTANCE(QuantInt8_TCM)
FLAT_INSTANCE(QuantUint16)
FLAT_INSTANCE(QuantUint16_TCM)
FLAT_INSTANCE(QuantInt32)
FLAT_INSTANCE(QuantInt32_TCM)
FLAT5_INSTANCE(QuantUint8_5D)
FLAT5_INSTANCE(QuantUint8_5D_TCM)
FLAT5_INSTANCE(QuantUint16_5D)
FLAT5_INSTANCE(QuantUint16_5D_TCM)
FLAT5_INSTANCE(PlainFloat16_5D)
FLAT5_INSTANCE(PlainFloat16_5D_TCM)

#undef FLAT_INSTANCE
#undef FLAT5_INSTANCE

// z::ConcatDim: data tensor k becomes index k of a new leading dimension.
// Every data tensor must have in0's rank-4 shape and the output the rank-5
// shape (count, in0's dims); anything else is refused with status 2.
template <>
int concat_batch_va_impl<Tensor>(Tensor& out, Tensor const&, Tensor const& in0, list_t<Tensor> const& rest) {
  static const long zero[8] = {};
  const uint32_t n = rest.size() + 1;
  // A tensor with a zero dimension passes at once, because the copy loops never touch its storage
  // or interface. Otherwise the address of its first element and its interface must both be
  // non-null.
  auto has_elements = [](Tensor const& t) {
    for (unsigned i = 0; i < t.rank(); ++i)
      if (t.dim(i) == 0) return true;
    return t.element_addr(t.rank(), zero) != nullptr && t.interface() != nullptr;
  };
  // The && order matters: the output's elements are probed with its rank only after that rank is
  // known to be 5. All checks finish before the output is changed, so a refused call leaves it as
  // it was.
  bool ok = in0.rank() == 4 && out.rank() == 5 && has_elements(out);
  // in0's dims are read only once its rank is known to be 4.
  unsigned want[5] = {n, 0, 0, 0, 0};
  for (unsigned i = 0; ok && i < 4; ++i) want[i + 1] = in0.dim(i);
  // Three inputs of shape 2x4x4x8 need an output that already has shape 3x2x4x4x8.
  for (unsigned i = 0; ok && i < 5; ++i) ok = out.dim(i) == want[i];
  for (uint32_t k = 0; ok && k < n; ++k) {
    Tensor const& t = k == 0 ? in0 : *rest[k - 1];
    ok = t.rank() == 4 && has_elements(t);
    for (unsigned i = 0; ok && i < 4; ++i) ok = t.dim(i) == in0.dim(i);
  }
  if (!ok) {
    NN_LOG("%s:920:ERROR:ConcatDim wants %u rank-4 inputs of one shape and a rank-5 output of (count, dims)\n", n);
    return 2;
  }
  (void)out.set_dims(want);
  // Values pass through float, read by the input's interface and written by the output's, so
  // element types and encodings may differ between tensors.
  Interface const* oi = out.interface();
  for (uint32_t k = 0; k < n; ++k) {
    Tensor const& t = k == 0 ? in0 : *rest[k - 1];
    Interface const* ti = t.interface();
    long c[4], oc[5];
    oc[0] = long(k);
    for (c[0] = 0; c[0] < long(t.dim(0)); ++c[0])
      for (c[1] = 0; c[1] < long(t.dim(1)); ++c[1])
        for (c[2] = 0; c[2] < long(t.dim(2)); ++c[2])
          for (c[3] = 0; c[3] < long(t.dim(3)); ++c[3]) {
            // Input coordinates move up one place because output index 0 holds the input's number:
            // element (1, 2, 3, 4) of input 2 goes to (2, 1, 2, 3, 4).
            for (unsigned i = 0; i < 4; ++i) oc[i + 1] = c[i];
            oi->write_float(out.element_addr(5, oc), ti->read_float(t.element_addr(4, c)));
          }
  }
  return 0;
}

}  // namespace kora::concat_ops
