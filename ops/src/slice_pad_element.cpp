// Slice-pad in one copy, element by element (z::SlicePad_shape): output
// cell i of every dimension k is input cell i + window_start(k) -
// pad_before(k) when that lies inside the input, the pad value otherwise.
#include "pad_bodies.h"
#include "util/logging.h"

// Computes a slice and its surrounding padding in one walk over the output box, so no intermediate
// tensor is needed. slicepad_fits screens ranks and sizes. The bodies then turn the two offset
// operands into signed starts, return early for an empty box, and pick input or pad for each cell.
// The typed rank-4 body converts cells through SliceCodec, the generic one goes through float
// reads and writes of the tensor interfaces, and the rank-5 one moves raw elements by its own
// index arithmetic.
static constexpr char kLogUnit[] = "slice_pad";

namespace kora::pad_ops {

// Accepts an op only if input and output share rank 4 or 5, operands 1 to 3 have that rank too,
// and the shape in operand 3 fits inside the output. Ranks are compared first because the last
// loop reads r dimensions of both size and out.
bool slicepad_fits(Op const& op) {
  Tensor const& out = *op.get_input_output(0, false);
  Tensor const& in = *op.get_input_output(0, true);
  const unsigned r = in.rank();
  if (out.rank() != r || (r != 4 && r != 5)) {
    NN_LOG("%s:17:ERROR:slice-pad of ranks %u and %u\n", out.rank(), r);
    return false;
  }
  for (unsigned k = 1; k <= 3; ++k)
    if (op.get_input_output(k, true)->rank() != r) {
      NN_LOG("%s:22:ERROR:slice-pad shape operand %u is not rank %u\n", k, r);
      return false;
    }
  Tensor const& size = *op.get_input_output(3, true);
  for (unsigned i = 0; i < r; ++i)
    if (size.dim(i) > out.dim(i)) {
      NN_LOG("%s:28:ERROR:slice-pad out_size %u of dim %u exceeds the output's %u\n", size.dim(i), i, out.dim(i));
      return false;
    }
  return true;
}

namespace {

// Start offsets s(k) = window_start(k) - pad_before(k).
template <unsigned N>
void starts(TensorShape<N> const& pb, TensorShape<N> const& ws, int64_t* s) {
  // Widened before subtracting because the result may be negative: window start 2 with 5 cells of
  // padding gives -3, so output cell 3 is the first to read input cell 0.
  for (unsigned i = 0; i < N; ++i) s[i] = int64_t(ws.dims[i]) - int64_t(pb.dims[i]);
}
// With s = -3 and n = 4, cells 3 to 6 are inside; cell 2 maps to -1 and cell 7 to 4, so both get
// the pad value.
inline bool inside(int64_t i, int64_t s, unsigned n) { return i + s >= 0 && i + s < int64_t(n); }
// Whether a box of these sizes holds no cell (the other sizes, from the blob,
// may then be of any size).
template <unsigned N>
bool empty_box(uint32_t const (&z)[N]) {
  for (uint32_t v : z)
    if (v == 0) return true;
  return false;
}

// Converts single cells for the typed rank-4 body: encode turns the real pad value into an output
// element, copy re-expresses an input element in the output's encoding. It holds references only,
// so both tensors must outlive it.
template <typename T>
struct SliceCodec {
  using E = elem_t<T>;
  CT<T> const& out;
  CT<T> const& in;
  E encode(float v) const {
    if constexpr (std::is_same_v<E, float>) {
      return v;
    } else if constexpr (std::is_same_v<E, Float16>) {
      return Float16::from_bits(f16_saturating_narrow(ifc_detail::float_to_bits(v)));
    } else if constexpr (std::is_same_v<T, Tdefs::Int32Crouton>) {
      // No scale or offset applies to this type. Its test stays ahead of the int32 element test,
      // which would otherwise claim any type with int32 elements.
      return sat_round_even<int32_t>(v);
    } else if constexpr (std::is_same_v<E, int32_t> || std::is_same_v<E, int>) {
      // The fused multiply-add rounds once before the integer rounding: v = 1.5, reciprocal scale
      // 2 and offset 10 give 13.
      return sat_round_even<int32_t>(std::fma(v, out.interface_scale_recip(), float(out.interface_offset())));
    } else {
      return quant_from_float<E>(v, out.interface_scale_recip(), out.interface_offset());
    }
  }
  void copy(E* o, E const* i) const {
    if constexpr (std::is_same_v<E, float>) {
      std::memcpy(o, i, 4);
    } else if constexpr (std::is_same_v<E, Float16>) {
      *o = Float16::from_bits(f16_clip_inf(i->bits()));
    } else if constexpr (std::is_same_v<T, Tdefs::Int32Crouton>) {
      *o = sat_round_even<int32_t>(float(*i));
    } else if constexpr (std::is_same_v<E, int32_t> || std::is_same_v<E, int>) {
      // Decodes to a real value, then encodes for the output. Input scale 0.5, offset 10 and code
      // 14 give 2.0; output reciprocal scale 4 and offset 3 then give 11.
      const float x = in.interface_scale() * float(int64_t(*i) - in.interface_offset());  // any zero point
      *o = sat_round_even<int32_t>(std::fma(x, out.interface_scale_recip(), float(out.interface_offset())));
    } else {  // the code less a blob's zero point of any size, in 64 bits
      const float x = in.interface_scale() * float(int64_t(*i) - in.interface_offset());
      *o = quant_from_float<E>(x, out.interface_scale_recip(), out.interface_offset());
    }
  }
};

}  // namespace

template <typename T>
int slicepad_shape_impl(CT<T>& out, CT<T> const& in, Shape4 const& pad_before, Shape4 const& window_start,
                        Shape4 const& out_size, Tensor const& pad_value) {
  uint32_t n[4], z[4];
  int64_t s[4];
  starts(pad_before, window_start, s);
  for (unsigned i = 0; i < 4; ++i) {
    n[i] = in.dim(i);
    // Clamped so that no write passes the output. An out_size of 4 in a dimension of 6 leaves the
    // last two cells untouched.
    z[i] = std::min(out_size.dims[i], out.dim(i));
  }
  if (empty_box(z)) return 0;
  const SliceCodec<T> c{out, in};
  // Encoded once, as every padded cell stores the same element.
  const elem_t<T> pad = c.encode(first_value(pad_value));
  for (uint32_t b = 0; b < z[0]; ++b)
    for (uint32_t h = 0; h < z[1]; ++h) {
      const bool row_in = inside(b, s[0], n[0]) && inside(h, s[1], n[1]);
      for (uint32_t w = 0; w < z[2]; ++w)
        for (uint32_t d = 0; d < z[3]; ++d) {
          elem_t<T>* o = at(out, b, h, w, d);
          // The input address is formed only after all four tests pass, so a negative or too large
          // coordinate never reaches it.
          if (row_in && inside(w, s[2], n[2]) && inside(d, s[3], n[3])) {
            c.copy(o, at(in, long(b + s[0]), long(h + s[1]), long(w + s[2]), long(d + s[3])));
          } else {
            *o = pad;
          }
        }
    }
  return 0;
}

// Works for any element type because each cell travels as a float. Unlike the typed body, it sets
// the output's dimensions itself and rejects an oversized box instead of clamping it, before any
// cell is written.
int slicepad_shape_impl_generic(Tensor& out, Tensor const& in, Shape4 const& pad_before, Shape4 const& window_start,
                                Shape4 const& out_size, Tensor const& pad_value) {
  out.set_dims(out_size.dims);
  if (out.rank() != 4 || in.rank() != 4) return kBadPadOperands;
  uint32_t n[4], z[4];
  int64_t s[4];
  starts(pad_before, window_start, s);
  for (unsigned i = 0; i < 4; ++i) {
    n[i] = in.dim(i);
    z[i] = out_size.dims[i];
    if (z[i] > out.dim(i)) {  // a layout output kept its prepared shape
      NN_LOG("%s:116:ERROR:slice-pad out_size %u of dim %u exceeds the output's %u\n", z[i], i, out.dim(i));
      return kBadPadOperands;
    }
  }
  if (empty_box(z)) return 0;
  const float pad = first_value(pad_value);
  Interface const* oi = out.interface();
  Interface const* ii = in.interface();
  for (uint32_t b = 0; b < z[0]; ++b)
    for (uint32_t h = 0; h < z[1]; ++h) {
      const bool row_in = inside(b, s[0], n[0]) && inside(h, s[1], n[1]);
      for (uint32_t w = 0; w < z[2]; ++w)
        for (uint32_t d = 0; d < z[3]; ++d) {
          float v = pad;
          if (row_in && inside(w, s[2], n[2]) && inside(d, s[3], n[3]))
            v = ii->read_float(addr4(in, long(b + s[0]), long(h + s[1]), long(w + s[2]), long(d + s[3])));
          // The pad value stays a float until here, so the output interface encodes it just like a
          // copied cell.
          oi->write_float(addr4(out, b, h, w, d), v);
        }
    }
  return 0;
}

// Elements are copied bit for bit without requantizing, so input and output need the same
// encoding. The pad operand likewise supplies raw bits, not a real number to encode.
template <typename T>
int slicepad_shape_5d_impl(CT<T>& out, CT<T> const& in, Shape5 const& pad_before, Shape5 const& window_start,
                           Shape5 const& out_size, CT<Tdefs::Int32> const& pad_value) {
  using E = elem_t<T>;
  uint32_t n[5], z[5];
  int64_t s[5];
  starts(pad_before, window_start, s);
  for (unsigned i = 0; i < 5; ++i) {
    n[i] = in.dim(i);
    z[i] = std::min(out_size.dims[i], out.dim(i));
  }
  if (empty_box(z)) return 0;
  // Stays zero when the pad blob holds fewer than four bytes, which makes the pad element all zero
  // bits.
  uint32_t word = 0;
  if (pad_value.total_storage_bytes() >= 4) std::memcpy(&word, pad_value.data_ptr(), 4);
  E pad;
  if constexpr (sizeof(E) == 1) {
    // One-byte elements take the low byte of the word: 0x00000180 pads with 0x80.
    pad = E(word & 0xFFu);
  } else if constexpr (std::is_same_v<E, Float16>) {
    // Here the word holds the bits of a 32-bit float, so it is narrowed rather than truncated.
    pad = Float16::from_float_bits(word);
  } else {
    std::memcpy(&pad, &word, 4);
  }
  Shape<5> const& si = *in.shape();
  Shape<5> const& so = *out.shape();
  E const* ip = in.data_ptr();
  E* op = out.data_ptr();
  long c[5];
  for (c[0] = 0; c[0] < long(z[0]); ++c[0])
    for (c[1] = 0; c[1] < long(z[1]); ++c[1])
      for (c[2] = 0; c[2] < long(z[2]); ++c[2])
        for (c[3] = 0; c[3] < long(z[3]); ++c[3])
          for (c[4] = 0; c[4] < long(z[4]); ++c[4]) {
            uint64_t oi = 0, ii = 0;
            bool ok = true;
            for (unsigned k = 0; k < 5; ++k) {
              // Builds a row-major offset from the padded sizes, since storage can be wider than
              // the logical shape. With a last padded size of 8, coordinates 2 and 3 in the last
              // two dimensions contribute 2 * 8 + 3 = 19.
              oi = oi * so.padded[k] + uint64_t(c[k]);
              ok = ok && inside(c[k], s[k], n[k]);
              // Once a dimension falls outside, the start is no longer added and ii means nothing;
              // it is used only if ok survives all five dimensions.
              ii = ii * si.padded[k] + uint64_t(c[k] + (ok ? s[k] : 0));
            }
            if (ok) {
              std::memcpy(op + oi, ip + ii, sizeof(E));
            } else {
              op[oi] = pad;
            }
          }
  return 0;
}

// The template bodies are defined in this source file, so callers elsewhere can link only against
// the types instantiated here. A new element type has to be added to the matching list, which is
// separate for rank 4 and rank 5.
#define KDU_SLICEPAD_TYPE(T)                                                                                   \
  template int slicepad_shape_impl<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, Shape4 const&, Shape4 const&, \
                                             Shape4 const&, Tensor const&);
KDU_SLICEPAD_TYPES(KDU_SLICEPAD_TYPE)
#undef KDU_SLICEPAD_TYPE
#define KDU_SLICEPAD5_TYPE(T)                                                                                     \
  template int slicepad_shape_5d_impl<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, Shape5 const&, Shape5 const&, \
                                                Shape5 const&, CT<Tdefs::Int32> const&);
KDU_SLICEPAD5_TYPES(KDU_SLICEPAD5_TYPE)
#undef KDU_SLICEPAD5_TYPE

}  // namespace kora::pad_ops
