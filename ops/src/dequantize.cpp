// z::Dequantize: quantised 8- and 16-bit tensors to float32 (the result's bit
// pattern assembled in fixed point) and to float16 (through the vector float
// formats of vector_float_formats.h), and a generic form for any input. One
// entry under z::Quantize dequantizes a signed 16-bit input to float.
//
// Signed inputs are handled in the unsigned domain: each code has the sign
// bit of its width flipped and the offset is raised by 32768 or 128. The
// offset enters the fixed-point forms as its low 16 bits (the lane width).
//
// A walk over the input's dims first checks that the output has at least
// those dims, a pass over a stored element count that the output holds that
// many elements; otherwise the op logs and returns -1 without writing.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "crouton_block_walk.h"
#include "dequantize_codes.h"
#include "op/op_table.h"
#include "quant_walk.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_utility.h"
#include "util/logging.h"
#include "vector_float_formats.h"

static constexpr char kLogUnit[] = "dequantize";

namespace {

namespace qf = kdu::qfloat;
using kdu::quant::covers;
using kdu::quant::dequantize_u16_hf_one;
using kdu::quant::dequantize_u8_hf_one;
using kdu::quant::dequantize_x16_one;
using kdu::quant::x16_record;
using kdu::quant::X16Record;
using kdu::quant::dequantize_x8_one;
using kdu::quant::x8_record;
using kdu::quant::X8Record;
using kdu::quant::element_count;
using kdu::quant::for_each_index;
using kdu::quant::for_each_pixel;

template <typename T>
using CT = ConcreteTensor<T>;

int shape_mismatch(Tensor const& out, Tensor const& in) {
  NN_LOG("%s:38:ERROR:output of %u elements does not hold input of %llu\n", out.total_storage_elements(),
         (unsigned long long)element_count(in));
  return -1;
}

inline uint32_t exponent_field(float s) { return (qf::bits(s) >> 23) & 0xFFu; }

template <typename T>
constexpr bool is_signed_input = T::dtype == DType::QInt16 || T::dtype == DType::QInt8;

// ---- 16-bit codes to float ----

template <typename TO, typename TI>
int dequantize_f_from_x16_tile(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  const X16Record r = x16_record(in.interface_scale(), in.interface_offset(), is_signed_input<TI>);
  if constexpr (!TI::layout::chunked) {
    // Pixel by pixel: a pixel's channels lie side by side in both tensors.
    const uint32_t D = in.dim(3);
    for_each_pixel(in, [&](long const* idx) {
      auto* y = reinterpret_cast<uint32_t*>(out.element_ptr(4, idx));
      auto const* x = reinterpret_cast<uint16_t const*>(in.element_ptr(4, idx));
      if (kdu::quant::dequantize_x16_run_avx2(y, x, D, r)) return;
      for (uint32_t d = 0; d < D; ++d) y[d] = dequantize_x16_one(x[d], r);
    });
  } else {
    for_each_index(in, [&](long const* i) {
      const uint32_t code = uint16_t(*in.element_ptr(4, i));
      *out.element_ptr(4, i) = qf::from_bits(dequantize_x16_one(code, r));
    });
  }
  return 0;
}

// ---- 8-bit codes to float ----

// Element by element through the two interfaces (used for huge scales).
template <typename TO, typename TI>
int dequantize_generic(CT<TO>& out, CT<TI> const& in) {
  Interface const* ii = in.interface();
  Interface const* oi = out.interface();
  for_each_index(in, [&](long const* i) { oi->write_float(out.element_addr(4, i), ii->read_float(in.element_addr(4, i))); });
  return 0;
}

// n codes to n floats: the AVX2 form where it covers the record, else the
// 256 results worked out once and looked up.
class X8Runs {
 public:
  explicit X8Runs(X8Record const& r) : r_(r) {}
  void run(float* y, uint8_t const* x, uint32_t n) {
    auto* out = reinterpret_cast<uint32_t*>(y);
    if (kdu::quant::dequantize_x8_run_avx2(out, x, n, r_)) return;
    if (!have_results_) {
      for (uint32_t c = 0; c < 256; ++c) results_[c] = dequantize_x8_one(c, r_);
      have_results_ = true;
    }
    for (uint32_t k = 0; k < n; ++k) out[k] = results_[x[k]];
  }

 private:
  X8Record r_;
  bool have_results_ = false;
  uint32_t results_[256];
};

template <typename TO, typename TI>
int dequantize_f_from_x8_tile(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  if (exponent_field(in.interface_scale()) > 246) return dequantize_generic(out, in);
  X8Runs runs(x8_record(in.interface_scale(), in.interface_offset(), is_signed_input<TI>));
  if constexpr (!TI::layout::chunked && !is_signed_input<TI>) {
    // The flat unsigned form: one pass over the element count.
    const uint64_t n = element_count(in);
    if (n > out.total_storage_elements() || n > in.total_storage_elements()) return shape_mismatch(out, in);
    runs.run(out.data_ptr(), in.data_ptr(), uint32_t(n));
  } else {
    // Pixel by pixel: the channels of a pixel lie side by side in the float
    // output, and in the input within each 32-channel block (8-bit blocks
    // hold a pixel's 32 channels in consecutive bytes).
    static_assert(sizeof(typename CT<TI>::element_type) == 1);
    if constexpr (TI::layout::chunked) static_assert(TI::layout::block_cols == 8);
    const uint32_t D = in.dim(3);
    const uint32_t depth_pad = TI::layout::chunked ? in.shape()->pad[3] : 0;
    for_each_pixel(in, [&](long const* pixel) {
      for (uint32_t d = 0; d < D;) {
        uint32_t n = D - d;
        if (TI::layout::chunked) n = std::min(n, 32u - (depth_pad + d) % 32u);
        const long idx[4] = {pixel[0], pixel[1], pixel[2], long(d)};
        runs.run(out.element_ptr(4, idx), reinterpret_cast<uint8_t const*>(in.element_ptr(4, idx)), n);
        d += n;
      }
    });
  }
  return 0;
}

// ---- any input to float ----

int dequantize_impl(CT<Tdefs::PlainFloat>& out, Tensor const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  Interface const* ii = in.interface();
  for_each_index(in, [&](long const* i) { *out.element_ptr(4, i) = ii->read_float(in.element_addr(4, i)); });
  return 0;
}

// ---- 16-bit codes to half precision ----

template <typename TO, typename TI>
int dequant_uint16_fp16_op_fallback(CT<TO>& out, CT<TI> const& in);

template <typename TO, typename TI>
int dequant_uint16_fp16_op(CT<TO>& out, CT<TI> const& in) {
  const float s = in.interface_scale();
  const int32_t o = in.interface_offset() & 0xFFFF;
  if constexpr (!TI::layout::chunked) {
    const uint32_t n = in.total_storage_elements();
    if (n > out.total_storage_elements()) return shape_mismatch(out, in);
    uint16_t const* x = in.data_ptr();
    Float16* y = out.data_ptr();
    if (kdu::quant::dequantize_u16_hf_run_avx2(reinterpret_cast<uint16_t*>(y), x, n, o, s)) return 0;
    for (uint32_t k = 0; k < n; ++k) y[k] = Float16::from_bits(dequantize_u16_hf_one(x[k], o, s));
  } else {
    // Block by block when the grids match, else the tile form.
    if (!kdu::quant::block_walk_possible(out, in)) return dequant_uint16_fp16_op_fallback(out, in);
    kdu::quant::walk_block_runs_same<uint16_t, uint16_t>(out, in, [&](uint16_t* y, uint16_t const* x, uint32_t n) {
      if (kdu::quant::dequantize_u16_hf_run_avx2(y, x, n, o, s)) return;
      for (uint32_t k = 0; k < n; ++k) y[k] = dequantize_u16_hf_one(x[k], o, s);
    });
  }
  return 0;
}

template <typename TO, typename TI>
int dequant_uint16_fp16_op_fallback(CT<TO>& out, CT<TI> const& in) {
  if (!covers(out, in)) return shape_mismatch(out, in);
  const float s = in.interface_scale();
  const int32_t o = in.interface_offset() & 0xFFFF;
  for_each_index(in, [&](long const* i) {
    *out.element_ptr(4, i) = Float16::from_bits(dequantize_u16_hf_one(*in.element_ptr(4, i), o, s));
  });
  return 0;
}

// ---- 8-bit codes to half precision ----
// The scale is first rounded to half by Float16's conversion; qf16 of
// (1024 + qv) - (1024 + o) (exact), times the half scale as a widening qf32
// product, to half.

template <typename TO, typename TI>
int dequantize_u8_to_hf_flat(CT<TO>& out, CT<TI> const& in) {
  const uint32_t n = in.total_storage_elements();
  if (n > out.total_storage_elements()) return shape_mismatch(out, in);
  const float s_half = Float16(in.interface_scale()).to_float();
  const int32_t o = int16_t(uint16_t(in.interface_offset()));
  uint8_t const* x = in.data_ptr();
  Float16* y = out.data_ptr();
  if (kdu::quant::dequantize_u8_hf_run_avx2(reinterpret_cast<uint16_t*>(y), x, n, o, s_half)) return 0;
  for (uint32_t k = 0; k < n; ++k) y[k] = Float16::from_bits(dequantize_u8_hf_one(x[k], o, s_half));
  return 0;
}

// Each 8-bit block into the two 16-bit blocks of its columns 0 to 3 and 4 to
// 7 (the second only where the 16-bit grid has it), when the grids match;
// otherwise element by element.
template <typename TO, typename TI>
int dequantize_u8_to_hf_crouton(CT<TO>& out, CT<TI> const& in) {
  const float s_half = Float16(in.interface_scale()).to_float();
  const int32_t o = int16_t(uint16_t(in.interface_offset()));
  if (kdu::quant::block_walk_possible(out, in)) {
    kdu::quant::walk_block_pair_blocks(in, out, [&](uint8_t* p8, unsigned half, uint16_t* p16) {
      if (kdu::quant::dequantize_u8_hf_block_avx2(p16, p8, half, o, s_half)) return;
      kdu::quant::for_each_pair_element(p8, half, p16,
                                        [&](uint8_t& x, uint16_t& y) { y = dequantize_u8_hf_one(x, o, s_half); });
    });
    return 0;
  }
  if (!covers(out, in)) return shape_mismatch(out, in);
  for_each_index(in, [&](long const* i) {
    *out.element_ptr(4, i) = Float16::from_bits(dequantize_u8_hf_one(*in.element_ptr(4, i), o, s_half));
  });
  return 0;
}

using namespace Tdefs;

constexpr kora::op_table_row kDequantizeOps[] = {
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x16_tile<PlainFloat, QuantUint16>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x16_tile<PlainFloat_TCM, QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x16_tile<PlainFloat, QUint16Crouton>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x16_tile<PlainFloat_TCM, QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Quantize", "Quantize", dequantize_f_from_x16_tile<PlainFloat, QuantInt16>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat, QuantUint8>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat_TCM, QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat, QUint8Crouton>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat_TCM, QUint8Crouton_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat, QuantInt8>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat_TCM, QuantInt8_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat, QInt8Crouton>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_f_from_x8_tile<PlainFloat_TCM, QInt8Crouton_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_impl),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequant_uint16_fp16_op<PlainFloat16, QuantUint16>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequant_uint16_fp16_op<PlainFloat16_TCM, QuantUint16_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize.good", dequant_uint16_fp16_op<F16Crouton, QUint16Crouton>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize.good", dequant_uint16_fp16_op<F16Crouton_TCM, QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequant_uint16_fp16_op_fallback<F16Crouton, QUint16Crouton>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequant_uint16_fp16_op_fallback<F16Crouton_TCM, QUint16Crouton_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_u8_to_hf_flat<PlainFloat16, QuantUint8>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_u8_to_hf_flat<PlainFloat16_TCM, QuantUint8_TCM>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_u8_to_hf_crouton<F16Crouton, QUint8Crouton>),
    OP_TABLE_ENTRY("z::Dequantize", "Dequantize", dequantize_u8_to_hf_crouton<F16Crouton_TCM, QUint8Crouton_TCM>),
};

}  // namespace

KDU_OP_TABLE(dequantize, kDequantizeOps);
