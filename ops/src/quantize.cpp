// z::Quantize and z::Quantize_uint8: float32 and float16 tensors to quantised
// 8- and 16-bit tensors, and an 8-bit to 8-bit requantisation through float.
// The entries differ in their arithmetic (scalar float, the float-to-u8
// kernel, fixed point, the half-precision vector forms) and can differ by one
// unit for the same input; each form is written out at its function. The
// vector float formats are those of vector_float_formats.h.
//
// Shapes come from the blob: a walk over the input's dims first checks that
// the output has at least those dims, a pass over a stored element count that
// the output's storage holds that many elements; otherwise the op logs and
// returns -1 without writing.
#include <cmath>
#include <cstdint>

#include "crouton_block_walk.h"
#include "quantize_hf_u8.h"
#include "quantize_x16.h"
#include "kernels/quantize_kernels.h"
#include "op/op_table.h"
#include "quant_walk.h"
#include "saturate.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"
#include "vector_float_formats.h"

static constexpr char kLogUnit[] = "quantize";

namespace {

namespace qf = kdu::qfloat;
using kdu::quant::covers;
using kdu::quant::quantize_hf_u16_one;
using kdu::quant::quantize_x16_one;
using kdu::quant::x16_params;
using kdu::quant::X16Params;
using kdu::quant::quantize_hf_u8_main;
using kdu::quant::element_count;
using kdu::quant::for_each_index;
using kdu::quant::for_each_pixel;

template <typename T>
using CT = ConcreteTensor<T>;

int shape_mismatch(Tensor const& out, Tensor const& in) {
  NN_LOG("%s:40:ERROR:output of %u elements does not hold input of %llu\n", out.total_storage_elements(),
         (unsigned long long)element_count(in));
  return -1;
}

// ---- scalar float (entries 0 and 3) ----

inline uint8_t quantize_scalar(float x, float r, int32_t o) {
  const int32_t q = kora::sat_round_even<int32_t>(std::fma(x, r, float(o)));
  return uint8_t(q < 0 ? 0 : (q > 255 ? 255 : q));
}

// A float input, or an 8-bit input read as s_in * (qv - o_in) (one rounded
// multiply); then one fused multiply-add with the output's 1/s and offset.
template <typename TO, typename TI>
int quantize_impl(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  const float r = out.interface_scale_recip();
  const int32_t o = out.interface_offset();
  const float s_in = in.interface_scale();
  const int32_t o_in = in.interface_offset();
  if constexpr (TI::dtype != DType::Float32) {
    // One 8-bit code gives one code: the 256 results once, then the byte map
    // over each pixel's channels (side by side in both flat tensors).
    static_assert(sizeof(typename CT<TI>::element_type) == 1 && sizeof(typename CT<TO>::element_type) == 1);
    uint8_t map[256];
    for (uint32_t v = 0; v < 256; ++v) map[v] = quantize_scalar(s_in * float(int64_t(v) - o_in), r, o);
    const uint32_t D = in.dim(3);
    for_each_pixel(in, [&](long const* idx) {
      kdu::kernels::map_bytes_u8(reinterpret_cast<uint8_t*>(out.element_ptr(4, idx)),
                                 reinterpret_cast<uint8_t const*>(in.element_ptr(4, idx)), map, D);
    });
  } else {
    for_each_index(in, [&](long const* i) { *out.element_ptr(4, i) = quantize_scalar(*in.element_ptr(4, i), r, o); });
  }
  return 0;
}

// ---- the float-to-u8 kernel (entries 1 and 2) ----

template <typename TO, typename TI>
int quantize_cwu_impl(CT<TO>& out, CT<TI> const& in) {
  const uint64_t n = element_count(in);
  if (n > out.total_storage_elements() || n > in.total_storage_elements()) return shape_mismatch(out, in);
  quantize_f32_to_u8_flat(out.data_ptr(), out.interface_scale(), out.interface_offset(), in.data_ptr(), uint32_t(n));
  return 0;
}

// ---- fixed point by tiles (entries 4 to 9) ----

template <typename TO, typename TI>
int quantize_f_to_x16_tile(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  const X16Params p = x16_params(out.interface_scale(), out.interface_offset(), TO::dtype == DType::QInt16);
  using E = typename CT<TO>::element_type;
  if constexpr (!TO::layout::chunked) {
    // Pixel by pixel: a pixel's channels lie side by side in both tensors.
    const uint32_t D = in.dim(3);
    for_each_pixel(in, [&](long const* idx) {
      auto* y = reinterpret_cast<uint16_t*>(out.element_ptr(4, idx));
      auto const* x = reinterpret_cast<uint32_t const*>(in.element_ptr(4, idx));
      if (kdu::quant::quantize_x16_run_avx2(y, x, D, p)) return;
      for (uint32_t d = 0; d < D; ++d) y[d] = quantize_x16_one(x[d], p);
    });
  } else {
    for_each_index(in, [&](long const* i) {
      *out.element_ptr(4, i) = E(quantize_x16_one(qf::bits(*in.element_ptr(4, i)), p));
    });
  }
  return 0;
}

// ---- half precision to u16 (entries 10 to 15) ----

template <typename TO, typename TI>
int quant_uint16_fp16_op_fallback(CT<TO>& out, CT<TI> const& in);
template <typename TO, typename TI>
int quant_uint8_fp16_op_fallback(CT<TO>& out, CT<TI> const& in);

template <typename TO, typename TI>
int quantize_hf_to_u16_flat(CT<TO>& out, CT<TI> const& in) {
  const uint32_t n = in.total_storage_elements();
  if (n > out.total_storage_elements()) return shape_mismatch(out, in);
  const float r = out.interface_scale_recip();
  const int32_t o = out.interface_offset();
  Float16 const* x = in.data_ptr();
  uint16_t* y = out.data_ptr();
  if (kdu::quant::quantize_hf_u16_run_avx2(y, reinterpret_cast<uint16_t const*>(x), n, r, o)) return 0;
  for (uint32_t i = 0; i < n; ++i) y[i] = quantize_hf_u16_one(x[i].bits(), r, o);
  return 0;
}

// The crouton form: block by block over both block tables in step (pads
// included), when the two tensors share one block grid; otherwise the tile
// form.
template <typename TO, typename TI>
int quantize_hf_to_u16_crouton(CT<TO>& out, CT<TI> const& in) {
  if (kdu::quant::block_walk_possible(out, in)) {
    const float r = out.interface_scale_recip();
    const int32_t o = out.interface_offset();
    kdu::quant::walk_block_runs_same<uint16_t, uint16_t>(out, in, [&](uint16_t* y, uint16_t const* x, uint32_t n) {
      if (kdu::quant::quantize_hf_u16_run_avx2(y, x, n, r, o)) return;
      for (uint32_t k = 0; k < n; ++k) y[k] = quantize_hf_u16_one(x[k], r, o);
    });
    return 0;
  }
  return quant_uint16_fp16_op_fallback(out, in);
}

// The tile form: every element of the input's dims.
template <typename TO, typename TI>
int quant_uint16_fp16_op_fallback(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  const float r = out.interface_scale_recip();
  const int32_t o = out.interface_offset();
  for_each_index(in, [&](long const* i) { *out.element_ptr(4, i) = quantize_hf_u16_one(in.element_ptr(4, i)->bits(), r, o); });
  return 0;
}


// ---- half precision to u8 (entries 16 to 21) ----
// Main form: qf32(x) * qf32(r) rounded to half, to int16, plus o (16-bit,
// saturating), to 0..255. Single-precision form (the flat tail): qf32 product
// to int32, plus o (saturating), to 0..65535, then to 0..255.


inline uint8_t quantize_hf_u8_tail(uint16_t h, float r, int16_t o) {
  const int32_t v = qf::float_to_int32(qf::qf32_mul(qf::half_to_float(h), r));
  const int32_t u16 = qf::clamp_u16(qf::sat32(int64_t(v) + o));
  return uint8_t(u16 > 255 ? 255 : u16);
}

template <typename TO, typename TI>
int quantize_hf_to_u8_flat(CT<TO>& out, CT<TI> const& in) {
  const uint32_t n = in.total_storage_elements();
  if (n > out.total_storage_elements()) return shape_mismatch(out, in);
  const float r = out.interface_scale_recip();
  const int16_t o = int16_t(uint16_t(out.interface_offset()));
  Float16 const* x = in.data_ptr();
  uint8_t* y = out.data_ptr();
  const uint32_t main = n - n % 128;
  if (!kdu::quant::quantize_hf_u8_run_avx2(y, reinterpret_cast<uint16_t const*>(x), main, r, o))
    for (uint32_t i = 0; i < main; ++i) y[i] = quantize_hf_u8_main(x[i].bits(), r, o);
  for (uint32_t i = main; i < n; ++i) y[i] = quantize_hf_u8_tail(x[i].bits(), r, o);
  return 0;
}

// The crouton form: each pair of 16-bit blocks (columns 0 to 3 and 4 to 7)
// into the 8-bit block of those columns, when the grids match; otherwise the
// tile form.
template <typename TO, typename TI>
int quantize_hf_to_u8_crouton(CT<TO>& out, CT<TI> const& in) {
  if (kdu::quant::block_walk_possible(out, in)) {
    const float r = out.interface_scale_recip();
    const int16_t o = int16_t(uint16_t(out.interface_offset()));
    kdu::quant::walk_block_pair_blocks(out, in, [&](uint8_t* p8, unsigned half, uint16_t* p16) {
      if (kdu::quant::quantize_hf_u8_block_avx2(p8, p16, half, r, o)) return;
      kdu::quant::for_each_pair_element(p8, half, p16, [&](uint8_t& y, uint16_t& x) { y = quantize_hf_u8_main(x, r, o); });
    });
    return 0;
  }
  return quant_uint8_fp16_op_fallback(out, in);
}

template <typename TO, typename TI>
int quant_uint8_fp16_op_fallback(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  const float r = out.interface_scale_recip();
  const int16_t o = int16_t(uint16_t(out.interface_offset()));
  for_each_index(in, [&](long const* i) { *out.element_ptr(4, i) = quantize_hf_u8_main(in.element_ptr(4, i)->bits(), r, o); });
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kQuantizeOps[] = {
    OP_TABLE_ENTRY("z::Quantize_uint8", "Quantize_uint8", quantize_impl<QuantUint8, PlainFloat>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_cwu_impl<QuantUint8, PlainFloat>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_cwu_impl<QuantUint8_TCM, PlainFloat_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_impl<QuantUint8, QuantUint8>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_f_to_x16_tile<QuantUint16, PlainFloat>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_f_to_x16_tile<QuantUint16_TCM, PlainFloat_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_f_to_x16_tile<QUint16Crouton, PlainFloat>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_f_to_x16_tile<QUint16Crouton_TCM, PlainFloat_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_f_to_x16_tile<QuantInt16, PlainFloat>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_f_to_x16_tile<QuantInt16, PlainFloat_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize.good", quantize_hf_to_u16_crouton<QUint16Crouton, F16Crouton>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize.good", quantize_hf_to_u16_crouton<QUint16Crouton_TCM, F16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_hf_to_u16_flat<QuantUint16, PlainFloat16>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_hf_to_u16_flat<QuantUint16_TCM, PlainFloat16_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quant_uint16_fp16_op_fallback<QUint16Crouton_TCM, F16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quant_uint16_fp16_op_fallback<QUint16Crouton, F16Crouton>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize.direct", quantize_hf_to_u8_crouton<QUint8Crouton, F16Crouton>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize.direct", quantize_hf_to_u8_crouton<QUint8Crouton_TCM, F16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_hf_to_u8_flat<QuantUint8, PlainFloat16>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quantize_hf_to_u8_flat<QuantUint8_TCM, PlainFloat16_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quant_uint8_fp16_op_fallback<QUint8Crouton_TCM, F16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", quant_uint8_fp16_op_fallback<QUint8Crouton, F16Crouton>),
};

}  // namespace

KDU_OP_TABLE(quantize, kQuantizeOps);
