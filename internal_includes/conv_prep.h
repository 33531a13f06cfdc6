#pragma once
// Convolution preparation: the routines that turn a network's weights,
// scales and biases into the formats of the matrix unit (matrix_unit_contract.h),
// shared by the preparation op files, and the op class that checks an op's
// tensors against its parameters when the op is loaded.
#include <cstdint>
#include <cstring>
#include <utility>

#include "matrix_unit_contract.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

namespace kdu_prep {

template <typename T>
using CT = ConcreteTensor<T>;

// ---- reading parameters ----

// Element (0, 0, 0, 0) of a tensor as a float through its interface; 0 for a
// tensor without elements.
inline float scalar_value(Tensor const& t) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return 0.0f;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  void const* p = t.element_addr(4, zero);
  if (p == nullptr) return 0.0f;
  return t.interface()->read_float(p);
}
inline uint32_t scalar_u32(Tensor const& t) { return kora::sat_trunc<uint32_t>(scalar_value(t), 0xFFFFFFFFu); }
inline int32_t scalar_i32(Tensor const& t) { return kora::sat_trunc<int32_t>(scalar_value(t)); }

inline uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float float_of(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Storage words of a flat tensor (the product of its padded dims).
template <typename T>
uint32_t storage_elems(CT<T> const& t) {
  return t.total_storage_elements();
}
inline uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Element (0, 0, 0, 0) of a flat tensor and the number of storage elements
// from there on (the words an op may address as "word i" of its first row
// and the rows after it).
template <typename T>
struct FlatRow {
  typename CT<T>::element_type* p;
  uint32_t avail;
};
template <typename T>
FlatRow<T> row_of(CT<T> const& t) {
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  auto* p = const_cast<typename CT<T>::element_type*>(t.element_ptr(4, zero));
  if (t.data_ptr() == nullptr) return {p, 0u};
  const uint32_t off = uint32_t(p - t.data_ptr());
  const uint32_t total = t.total_storage_elements();
  return {p, off > total ? 0u : total - off};
}

// ---- routines of the scale and bias preparation (conv_prep_scale_bias.cpp) ----
int conv_combine_scales(CT<Tdefs::PlainFloat>& out, CT<Tdefs::PlainFloat> const& a, CT<Tdefs::PlainFloat> const& b,
                        Tensor const& s);
int bias_convert_both(CT<Tdefs::QuantInt32>& out, Tensor const& bias, CT<Tdefs::PlainFloat> const& a,
                      CT<Tdefs::PlainFloat> const& b, Tensor const& t, int shift);
int bias_convert_simple(CT<Tdefs::QuantInt32>& out, TensorShape<4> const& shape, CT<Tdefs::PlainFloat> const& a,
                        CT<Tdefs::PlainFloat> const& b, Tensor const& t, TensorSclrDT<DType::Int32> const& k);
int bias_convert_gen2(CT<Tdefs::QuantInt32>& out, Tensor const& bias, CT<Tdefs::PlainFloat> const& a,
                      TensorSclrDT<DType::Int32> const& k);
int conv_scale_precompute(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, Tensor const& flags);
int conv_gen2_scale_precompute(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, Tensor const& e,
                               Tensor const& flags, TensorSclrDT<DType::Int32> const& k);
int conv_scale_precompute_gen2(CT<Tdefs::Int32>& out, CT<Tdefs::PlainFloat> const& scales, Tensor const& flags);
int castInt4toInt8(CT<Tdefs::QuantUint8>& out, CT<Tdefs::QuantUint8> const& in);

// ---- weight re-layout (weight_relayout.cpp) ----
// The coordination record of the core, filled by the drivers.
struct RelayoutRecord {
  uint32_t taps;  // taps per row of this chunk or phase
  uint32_t zp;
  uint32_t oc_stride;  // OC: source bytes between input channels
  int32_t tap_step;    // source step from one tap to the next
  uint32_t dst_tap_stride;
  uint32_t oc_rem;  // OC mod 32
  uint32_t rows;
  int32_t src_first;  // source offset of the first tap
  uint32_t dst_row_stride;
  uint32_t src_row_stride;
  uint32_t ic;
  uint32_t oc;
  uint32_t dst_in_group_stride;
  uint32_t zp_pad_rows;
  uint32_t dst_out_group_stride;
  uint32_t in_groups;
  uint32_t dst_first;  // destination offset of the chunk inside an (output, input) group region
};
void relayout_weights_u8(RelayoutRecord const& r, uint8_t const* src, uint8_t* dst, int32_t const* mult);
void relayout_weights_u8_s1(uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
                            uint32_t zp, bool packed, int32_t const* mult, uint32_t split);
void relayout_weights_u8_s2x2(uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
                              uint32_t zp, bool packed, int32_t const* mult);
void relayout_weights_u8_shuffled(uint8_t const* src, uint8_t* dst, uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc,
                                  uint32_t zp, int32_t const* mult);
void column_minmax_u8(uint8_t* out, uint8_t const* src, uint32_t count, uint32_t rows, uint32_t row_stride);
void column_minmax_u16(uint16_t* out, uint16_t const* src, uint32_t count, uint32_t rows, uint32_t row_stride);
// Bytes of the re-laid weights (without leading pads).
uint64_t relayout_bytes(uint32_t fh, uint32_t fw, uint32_t ic, uint32_t oc, bool packed);
// The signed byte of weight w under multiplier m (the vector unit's
// fractional multiply, saturating narrowing, rounding shift by one).
inline int8_t rescale_weight(uint8_t w, uint32_t zp, int32_t m) {
  const int64_t d = int64_t(w) - int64_t(zp);
  int64_t p = (int64_t(m) * d) >> 15;  // floor(m * d / 2^15)
  p = p < -32768 ? -32768 : (p > 32767 ? 32767 : p);
  int64_t v = (p + 1) >> 1;
  v = v < -128 ? -128 : (v > 127 ? 127 : v);
  return int8_t(v);
}

// ---- the op implementations (outputs first) ----
template <typename In>
int conv_scale_from_weight_conversion(CT<Tdefs::PlainFloat>& out, CT<In> const& filter);
int inverse_wtscale_to_qint32(CT<Tdefs::QuantInt32>& out, CT<Tdefs::PlainFloat> const& in);
template <typename Out, typename In>
int weights_rearrange_convert2signed(CT<Out>& out, CT<In> const& in, Tensor const& strides,
                                     CT<Tdefs::QuantInt32> const& mult, Tensor const& option);
template <typename W>
int sumweight_bias_update(CT<Tdefs::QuantInt32>& out, CT<W> const& weights, TensorSclrDT<DType::Int32> const& a,
                          TensorSclrDT<DType::Int32> const& mode, Tensor const& flags,
                          CT<Tdefs::QuantInt32> const& bias);
template <typename B>
int conv_scale_bias_shuff_ex(CT<Tdefs::Int32>& out, CT<Tdefs::Int32> const& s, CT<B> const& b, Tensor const& f);
template <typename Out, typename In>
int pack_to_grpconvweights(CT<Out>& out, CT<In> const& in, Tensor const& group_opt, Tensor const& spacing_opt);
template <typename W>
int pack_4bit_weights(CT<W>& out, CT<W> const& in, TensorShape<4> const& strides,
                      TensorSclrDT<DType::Int32> const& pad);

template <unsigned W>
void split_mant_exp(float x, int F, int X, uint32_t& m, uint16_t& e);
using I32T = CT<Tdefs::Int32>;
using Q32T = CT<Tdefs::QuantInt32>;
int genHardSwishParams(I32T&, I32T&, Q32T const&, Tensor const&, Tensor const&, Tensor const&);
int genHardSwishParams_g(I32T&, I32T&, Q32T const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
int genPreluParams(I32T&, I32T&, Q32T const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
int genPreluParams_g(I32T&, I32T&, Q32T const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                     Tensor const&);
int genPrelu16bParams(I32T&, I32T&, Q32T const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                      Tensor const&, Tensor const&);
int genHardSwish16bParams(I32T&, I32T&, Q32T const&, Tensor const&, Tensor const&, Tensor const&);
int genHardSwishControls(I32T&);
int genPreluControls(I32T&);
int genPrelu16bControls(I32T&);
int genHardSwish16bControls(I32T&);

// ---- tap maps ----
void weights_tap_position_s2x2(uint32_t* out_row, uint32_t* out_col, uint32_t ky, uint32_t kx, uint32_t fh,
                               uint32_t fw);
void weights_tap_position(uint32_t* out_row, uint32_t* out_col, uint32_t ky, uint32_t kx, uint32_t fh, uint32_t fw);

// ---- the op class that checks its tensors when loaded ----
// Check has the implementation's parameter list and returns whether the
// tensors fit the parameters (logging why not). A record that does not fit
// is refused as a bad blob, at the op record when every input is already
// known, else once the blob's tensor references are resolved.
template <auto F, auto Check, uint32_t Flags = 0x4u>
using CheckedOp = kora::TypedCheckedOp<F, Flags, Check>;

}  // namespace kdu_prep

// Logs a failed check in the runtime's message form (the file's kLogUnit, the
// line, "ERROR") and yields false.
#define KDU_PREP_STR2(x) #x
#define KDU_PREP_STR(x) KDU_PREP_STR2(x)
#define PREP_REJECT(fmt, ...) \
  (NN_LOG("%s:" KDU_PREP_STR(__LINE__) ":ERROR:" fmt "\n" __VA_OPT__(, ) __VA_ARGS__), false)

#define PREP_CHECKED_ROW(name, variant, flags, callback, impl, check) \
  OP_TABLE_ENTRY_CLASS(name, variant, callback, ::kdu_prep::CheckedOp<&impl, &check, flags>)
