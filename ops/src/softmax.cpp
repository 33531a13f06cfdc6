// Softmax over the depth axis: reference loops (generic, float and 8-bit
// flat tensors), fast float-output paths from 8-bit or 16-bit flat input, the
// table-driven depth-2 op and its table generator, and the 8-bit and 16-bit
// crouton ops with beta or with a precomputed fixed-point factor, keeping
// their intermediate exponentials on the stack or in a Scratch output.
//
// Beta is honoured with its sign everywhere: the exponentials are taken
// relative to the pixel's largest value for a positive beta and to its
// smallest for a negative one, so no exponential of a positive argument is
// formed. Quantised outputs get their zero offset. The crouton kernels work
// on the factor's magnitude and write no offset: their ops hand them the
// complemented codes for a negative beta and add the offset afterwards.
// Kernel arithmetic and precision: kernels/softmax.h.
//
// Failure code 255, after a message: input and output dimensions that differ
// (all forms), and for the crouton forms a geometry the block walk cannot
// follow (leading pads, padded dimensions other than the dimensions rounded
// up to whole blocks, input and output blocked differently), a depth above
// 4096 without a Scratch output, or a Scratch output smaller than 256 bytes
// per 32 channels. The crouton checks also refuse the op when its blob is
// loaded.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "byte_table.h"
#include "table_generators.h"
#include "kernels/softmax.h"
#include "op/op_table.h"
#include "op_costs.h"
#include "saturate.h"
#include "scalar_param.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "softmax";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;
using kora::ops::scalar_float;
using I32 = TensorSclrDT<DType::Int32>;

int bad_dims() {
  NN_LOG("%s:40:ERROR:softmax: output dims differ from input\n");
  return 255;
}

// ---- reference loops ----

template <typename TT>
float read_value(TT const& t, long const* idx) {
  if constexpr (std::is_same_v<TT, Tensor>) {
    return t.interface()->read_float(t.element_addr(4, idx));
  } else if constexpr (TT::dtype == DType::Float32) {
    return *t.element_ptr(4, idx);
  } else {
    // In 64 bits: the zero point is a blob value of any size.
    return float(int64_t(*t.element_ptr(4, idx)) - t.interface_offset()) * t.interface_scale();
  }
}

template <typename TT>
void write_value(TT& t, long const* idx, float v) {
  if constexpr (std::is_same_v<TT, Tensor>) {
    t.interface()->write_float(t.element_addr(4, idx), v);
  } else if constexpr (TT::dtype == DType::Float32) {
    *t.element_ptr(4, idx) = v;
  } else {
    const int32_t c = kora::sat_round_even<int32_t>(std::fma(v, t.interface_scale_recip(), float(t.interface_offset())));
    *t.element_ptr(4, idx) = uint8_t(c < 0 ? 0 : c > 255 ? 255 : c);
  }
}

// For every pixel: m = the largest value (the smallest for a negative beta),
// e = expf((x - m) beta) summed in depth order, out = e x (1 / sum), each
// output quantised once, after the normalisation.
template <typename TT>
int softmax_withbeta_wrapper(TT& out, TT const& in, Tensor const& beta_t) {
  if constexpr (std::is_same_v<TT, Tensor>) out.set_dims(in);
  if (out.rank() < 4 || in.rank() < 4 || !kora::ops::same_dims4(in, out)) return bad_dims();
  const float beta = scalar_float(beta_t);
  const long B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  if (kora::ops::no_elements4(in)) return 0;  // its depth can then be of any size
  std::vector<float> x(static_cast<size_t>(D)), e(static_cast<size_t>(D));
  for (long b = 0; b < B; ++b)
    for (long h = 0; h < H; ++h)
      for (long w = 0; w < W; ++w) {
        for (long d = 0; d < D; ++d) {
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          x[size_t(d)] = read_value(in, idx);
        }
        float m = x[0];
        for (long d = 1; d < D; ++d) m = beta < 0.0f ? std::min(m, x[size_t(d)]) : std::max(m, x[size_t(d)]);
        float s = 0.0f;
        for (long d = 0; d < D; ++d) {
          e[size_t(d)] = std::exp((x[size_t(d)] - m) * beta);
          s = s + e[size_t(d)];
        }
        const float r = 1.0f / s;
        for (long d = 0; d < D; ++d) {
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          write_value(out, idx, r * e[size_t(d)]);
        }
      }
  return 0;
}

// ---- fast float-output paths ----

template <typename TT>
bool unpadded(TT const& t) {
  auto const& s = *t.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (s.pad[i] != 0 || s.padded[i] != s.dims[i]) return false;
  return true;
}

template <typename OutT, typename InT>
int softmax_withbeta_fast_wrapper(OutT& out, InT const& in, Tensor const& beta_t) {
  if (!kora::ops::same_dims4(in, out)) return bad_dims();
  constexpr bool wide = sizeof(typename InT::element_type) == 2;
  const float sb = in.interface_scale() * scalar_float(beta_t);
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  const bool contiguous = unpadded(in) && unpadded(out);
  if constexpr (wide) {
    if (D == 2 && contiguous) {
      softmax_d2_withbeta_u16_f32(out.data_ptr(), in.data_ptr(), sb, B * H * W * D);
      return 0;
    }
  }
  if (D >= 3 && D <= 32 && (H > 1 || W > 1) && contiguous) {
    for (uint32_t b = 0; b < B; ++b) {
      const uint64_t base = uint64_t(b) * H * W * D;
      if constexpr (wide) {
        softmax_withbeta_rows_smalld_u16_f32(out.data_ptr() + base, in.data_ptr() + base, sb, int32_t(D), int32_t(H * W));
      } else {
        softmax_withbeta_rows_smalld_u8_f32(out.data_ptr() + base, in.data_ptr() + base, sb, int32_t(D), int32_t(H * W));
      }
    }
    return 0;
  }
  if (D == 0) return 0;
  for (long b = 0; b < long(B); ++b)
    for (long h = 0; h < long(H); ++h)
      for (long w = 0; w < long(W); ++w) {
        const long idx[4] = {b, h, w, 0};
        if constexpr (wide) {
          softmax_withbeta_row_u16_f32(out.element_ptr(4, idx), in.element_ptr(4, idx), sb, int32_t(D));
        } else {
          softmax_withbeta_row_u8_f32(out.element_ptr(4, idx), in.element_ptr(4, idx), sb, int32_t(D));
        }
      }
  return 0;
}

// ---- depth 2 by table ----

template <typename OutT, typename InT>
int softmax_d2_withbeta_fast_wrapper(OutT& out, InT const& in, Tensor const& /*beta: in the table*/,
                                     CT<QuantUint8> const& table) {
  if (!kora::ops::same_dims4(in, out) || !kora::ops::table_holds_256(table)) return bad_dims();
  for (unsigned i = 0; i < 4; ++i)
    if (in.shape()->padded[i] != out.shape()->padded[i] || in.shape()->pad[i] != out.shape()->pad[i])
      return bad_dims();
  softmax_d2_withbeta_u8(out.data_ptr(), in.data_ptr(), table.data_ptr(), out.total_storage_elements());
  return 0;
}

int softmax_d2_tablegen_impl(CT<QuantUint8>& table, Tensor const& a_t, Tensor const& b_t) {
  if (!kora::ops::table_holds_256(table)) return 0;
  const float c = -(scalar_float(a_t) * scalar_float(b_t));
  uint8_t* t = table.data_ptr();
  t[kora::ops::table_pos(0)] = 128;
  uint32_t prev = 128;
  for (uint32_t v = 1; v < 256; ++v) {
    uint32_t code = 255;
    if (prev <= 254) {
      const float g = 255.0f / (1.0f + std::exp(c * float(v)));
      const int32_t q = kora::sat_trunc<int32_t>(g + 0.5f);
      code = uint32_t(q < 0 ? 0 : q > 255 ? 255 : q);
    }
    t[kora::ops::table_pos(v)] = uint8_t(code);
    prev = code;
  }
  return 0;
}

// ---- crouton ----

struct FixedFactor {
  uint32_t mult;
  uint32_t shift;
  uint32_t K;
  int32_t w;              // 16-bit output scale = K x 2^-w
  bool negative = false;  // a negative beta (the kernels take |k|)
};

uint32_t shifted_mult(uint32_t m, int32_t E, uint32_t bits_max) {
  (void)bits_max;
  if (E < 120) return 120 - E >= 32 ? 0u : m >> (120 - E);
  const int32_t l = E - 120;
  if (l >= 31) return 0x7FFFFFFFu;
  const uint64_t v = uint64_t(m) << l;
  return v > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(v);
}

// k ~= mult / 2^shift from k = beta x (in_scale x log2 e), the 8-bit (top
// 8 significant bits, shift up to 14) or 16-bit (16 bits, up to 22) form.
FixedFactor factor_of(float beta, float in_scale, float out_scale, bool wide) {
  const float k = beta * (in_scale * 1.442695f);
  const uint32_t bits = std::bit_cast<uint32_t>(k);
  const int32_t E = int32_t((bits >> 23) & 0xFF);
  FixedFactor f{};
  const int32_t top = wide ? 142 : 134, max_shift = wide ? 22 : 14;
  const uint32_t m = wide ? (0x8000u | ((bits >> 8) & 0x7FFFu)) : (0x80u | ((bits >> 16) & 0x7Fu));
  const int32_t s0 = top - E;
  if (s0 >= 0 && s0 <= max_shift) {
    f.shift = uint32_t(s0);
    f.mult = m;
  } else {
    f.shift = uint32_t(max_shift);
    f.mult = shifted_mult(m, E, 0);
  }
  f.negative = k < 0.0f;
  if (wide) {
    const uint32_t ob = std::bit_cast<uint32_t>(out_scale);
    f.K = ((ob >> 8) & 0x7FFFu) | 0x8000u;
    f.w = 142 - int32_t((ob >> 23) & 0xFF);
  } else {
    f.K = kora::sat_trunc<uint32_t>(out_scale * 65536.0f);
    f.w = 16;
  }
  return f;
}

uint32_t fixed_word(I32 const& t) {
  const uint32_t v = kora::sat_trunc<uint32_t>(float(t.value));
  return v > 0x7FFFFFFFu ? 0x7FFFFFFFu : v;
}

template <typename TT>
bool block_geometry(TT const& t) {
  constexpr uint32_t bw = TT::layout::block_cols;
  auto const& s = *t.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (s.pad[i] != 0) return false;
  return s.padded[0] == s.dims[0] && s.padded[1] == (s.dims[1] + 7) / 8 * 8 &&
         s.padded[2] == (s.dims[2] + bw - 1) / bw * bw && s.padded[3] == (s.dims[3] + 31) / 32 * 32;
}

// Null when the tensors can be walked; else the reason. in and scratch may be
// null (not known yet when loading).
template <typename TT>
char const* crouton_geometry_fault(TT const& out, TT const* in, Tensor const* scratch, bool has_scratch) {
  if (!block_geometry(out)) return "softmax: crouton output with pads the block walk cannot follow";
  const uint32_t D = out.dim(3);
  if (!has_scratch && D > 4096) return "softmax: depth over 4096 needs the Scratch variant";
  if (has_scratch && scratch != nullptr && uint64_t(scratch->total_storage_bytes()) < 256ull * ((D + 31) / 32))
    return "softmax: Scratch output too small for the depth";
  if (in != nullptr && (!kora::ops::same_dims4(*in, out) || !block_geometry(*in)))
    return "softmax: crouton input and output blocked differently";
  return nullptr;
}

// Position of (row, column, channel) in a 2048-byte crouton block: 8-bit
// blocks hold 8 x 8 pixels of 32 bytes, 16-bit blocks 8 x 4 pixels with the
// two pixels of a column pair interleaved per channel.
template <typename E>
uint32_t block_pos(uint32_t r, uint32_t x, uint32_t k) {
  if constexpr (sizeof(E) == 1) {
    return 256 * r + 32 * x + k;
  } else {
    return 128 * r + 64 * (x >> 1) + 2 * k + (x & 1);
  }
}

// The output offset, added (saturating) to every code the kernel wrote for
// one block group: rows x pixels of the ceil(D / 32) blocks, channels below D.
template <typename E>
void add_output_offset(E* const* ocur, uint32_t chunks, uint32_t D, uint32_t rows, uint32_t pixels, int32_t off) {
  constexpr int32_t qmax = sizeof(E) == 1 ? 255 : 65535;
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint32_t lanes = c + 1 < chunks ? 32 : D - 32 * c;
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t x = 0; x < pixels; ++x)
        for (uint32_t k = 0; k < lanes; ++k) {
          E& e = ocur[c][block_pos<E>(r, x, k)];
          const int64_t v = int64_t(e) + off;
          e = E(v < 0 ? 0 : v > qmax ? qmax : v);
        }
  }
}

// The kernels work on the factor's magnitude: for a negative beta they are
// given the complemented codes (qmax - x) of one block group, whose softmax
// under |k| is that of the codes under k.
template <typename E>
void complement_blocks(E* const* icur, uint32_t chunks, E* copy, E** table) {
  constexpr uint32_t n = 2048 / sizeof(E);
  for (uint32_t c = 0; c < chunks; ++c) {
    E* dst = copy + size_t(c) * n;
    for (uint32_t i = 0; i < n; ++i) dst[i] = E(~icur[c][i]);
    table[c] = dst;
  }
}

template <typename TT>
int softmax_crouton_run(TT& out, TT const& in, Tensor* scratch_t, FixedFactor const& f) {
  if (char const* why = crouton_geometry_fault(out, &in, scratch_t, scratch_t != nullptr)) {
    NN_LOG("%s:230:ERROR:%s\n", why);
    return 255;
  }
  constexpr bool wide = sizeof(typename TT::element_type) == 2;
  constexpr uint32_t bw = TT::layout::block_cols;
  alignas(128) uint8_t area[32768];
  void* scratch = scratch_t != nullptr ? scratch_t->raw_data() : area;
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  if (D == 0) return 0;
  const uint32_t chunks = (D + 31) / 32;
  using E = typename TT::element_type;
  E* const* icur = reinterpret_cast<E* const*>(in.blocktab_ptr());
  E* const* ocur = reinterpret_cast<E* const*>(out.blocktab_ptr());
  const int32_t off = out.interface_offset();
  std::vector<E> flipped(f.negative ? size_t(chunks) * (2048 / sizeof(E)) : 0);
  std::vector<E*> flipped_table(f.negative ? chunks : 0);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h0 = 0; h0 < H; h0 += 8)
      for (uint32_t w0 = 0; w0 < W; w0 += bw) {
        const uint32_t rows = std::min(8u, H - h0), cols = std::min(bw, W - w0);
        E* const* src = icur;
        if (f.negative) {
          complement_blocks(icur, chunks, flipped.data(), flipped_table.data());
          src = flipped_table.data();
        }
        uint32_t pixels = 4;
        if constexpr (wide) {
          (void)cols;
          for (uint32_t j = 0; j < 2 * rows; j += 2)
            softmax_crouton_row_u16(ocur, src, f.mult, f.shift, f.K, f.w, int32_t(D), int32_t(j), scratch);
        } else {
          const uint32_t step = cols > 4 ? 1 : 2;
          pixels = cols > 4 ? 8 : 4;
          for (uint32_t j = 0; j < 2 * rows; j += step)
            softmax_b_approx_crouton(ocur, src, f.mult, f.shift, f.K, int32_t(D), int32_t(j), scratch);
        }
        if (off != 0) add_output_offset(ocur, chunks, D, rows, pixels, off);
        icur += chunks;
        ocur += chunks;
      }
  return 0;
}

template <typename TT>
FixedFactor beta_factor(TT const& out, TT const& in, Tensor const& beta) {
  return factor_of(scalar_float(beta), in.interface_scale(), out.interface_scale(),
                   sizeof(typename TT::element_type) == 2);
}
// The three integers go to the kernels unchanged; the 16-bit kernel gets
// w = 0 with them.
template <typename TT>
FixedFactor fixed_factor(I32 const& mult, I32 const& shift, I32 const& scale) {
  return FixedFactor{fixed_word(mult), fixed_word(shift), fixed_word(scale), 0};
}

template <typename TT>
int softmax_crouton_impl(TT& out, TT const& in, Tensor const& beta) {
  return softmax_crouton_run(out, in, nullptr, beta_factor(out, in, beta));
}
template <typename TT>
int softmax_crouton_fixed_impl(TT& out, TT const& in, I32 const& mult, I32 const& shift, I32 const& scale) {
  return softmax_crouton_run(out, in, nullptr, fixed_factor<TT>(mult, shift, scale));
}
template <typename TT, typename ST>
int softmax_crouton_scratch_impl(TT& out, ST& scratch, TT const& in, Tensor const& beta) {
  return softmax_crouton_run(out, in, &scratch, beta_factor(out, in, beta));
}
template <typename TT, typename ST>
int softmax_crouton_scratch_fixed_impl(TT& out, ST& scratch, TT const& in, I32 const& mult, I32 const& shift,
                                       I32 const& scale) {
  return softmax_crouton_run(out, in, &scratch, fixed_factor<TT>(mult, shift, scale));
}

// The crouton ops refuse a geometry they cannot walk when they are loaded.
template <auto F, typename TT, bool Scratch>
class CroutonSoftmaxOp : public kora::TypicalOp<F, 0x4u> {
  using base = kora::TypicalOp<F, 0x4u>;

 public:
  static constexpr auto impl_fn = F;
  explicit CroutonSoftmaxOp(kora::OpIoPtrs const& io) : base(io) {}
  CroutonSoftmaxOp(Graph& g, kora::Deserializer& d) : base(g, d) {
    TT const& out = static_cast<TT const&>(*this->output(0));
    Tensor const* scratch = Scratch ? this->output(1).get() : nullptr;
    TT const* in = static_cast<TT const*>(this->input(0));
    if (char const* why = crouton_geometry_fault(out, in, scratch, Scratch)) {
      NN_LOG("%s:290:ERROR:%s\n", why);
      d.fail_format(why);
    }
  }
};

template <kora::fixed_string Variant, auto F>
constexpr kora::op_table_row generator_row(char const* name) {
  return kora::op_table_row{nullptr, nullptr, name, kora::op_signature<Variant, F>::value.data()};
}

#define SM_CROUTON(variant, TT, ...) \
  OP_TABLE_ENTRY_CLASS("z::" variant, variant, nullptr, CroutonSoftmaxOp<&__VA_ARGS__, TT, false>)
#define SM_SCRATCH(variant, TT, ...) \
  OP_TABLE_ENTRY_CLASS("z::" variant, variant, nullptr, CroutonSoftmaxOp<&__VA_ARGS__, TT, true>)

using C8 = CT<QUint8Crouton>;
using C8T = CT<QUint8Crouton_TCM>;
using C16 = CT<QUint16Crouton>;
using C16T = CT<QUint16Crouton_TCM>;

constexpr kora::op_table_row kSoftmaxOps[] = {
    // Flat.
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_wrapper<Tensor>),
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_wrapper<CT<PlainFloat>>),
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_wrapper<CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_fast_wrapper<CT<PlainFloat>, CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_fast_wrapper<CT<PlainFloat_TCM>, CT<QuantUint8_TCM>>),
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_fast_wrapper<CT<PlainFloat>, CT<QuantUint16>>),
    OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_withbeta_fast_wrapper<CT<PlainFloat_TCM>, CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY("z::Softmax.d2", "Softmax.d2", softmax_d2_withbeta_fast_wrapper<CT<QuantUint8>, CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::Softmax.d2", "Softmax.d2",
                   softmax_d2_withbeta_fast_wrapper<CT<QuantUint8_TCM>, CT<QuantUint8_TCM>>),
    generator_row<"Softmax.d2.TableGen", &softmax_d2_tablegen_impl>("z::Softmax.d2.TableGen"),
    // Crouton.
    SM_CROUTON("Softmax_Crouton", C8, softmax_crouton_impl<C8>),
    SM_CROUTON("Softmax_Crouton", C8T, softmax_crouton_impl<C8T>),
    SM_CROUTON("Softmax_Crouton", C8, softmax_crouton_fixed_impl<C8>),
    SM_CROUTON("Softmax_Crouton", C8T, softmax_crouton_fixed_impl<C8T>),
    SM_CROUTON("Softmax_Crouton", C16, softmax_crouton_impl<C16>),
    SM_CROUTON("Softmax_Crouton", C16T, softmax_crouton_impl<C16T>),
    SM_CROUTON("Softmax_Crouton", C16, softmax_crouton_fixed_impl<C16>),
    SM_CROUTON("Softmax_Crouton", C16T, softmax_crouton_fixed_impl<C16T>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C8, softmax_crouton_scratch_impl<C8, CT<Int32>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C8T, softmax_crouton_scratch_impl<C8T, CT<Int32_TCM>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C8, softmax_crouton_scratch_fixed_impl<C8, CT<Int32>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C8T, softmax_crouton_scratch_fixed_impl<C8T, CT<Int32_TCM>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C16, softmax_crouton_scratch_impl<C16, CT<Int32>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C16T, softmax_crouton_scratch_impl<C16T, CT<Int32_TCM>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C16, softmax_crouton_scratch_fixed_impl<C16, CT<Int32>>),
    SM_SCRATCH("Softmax_Crouton_Scratch", C16T, softmax_crouton_scratch_fixed_impl<C16T, CT<Int32_TCM>>),
};

#undef SM_CROUTON
#undef SM_SCRATCH

}  // namespace

namespace kora::ops {
float softmax_cost(cost_function_t const&, Op const* op) { return first_output_elements(op); }
int softmax_d2_tablegen(ConcreteTensor<Tdefs::QuantUint8>& t, Tensor const& a, Tensor const& b) {
  return softmax_d2_tablegen_impl(t, a, b);
}
}  // namespace kora::ops

KDU_OP_TABLE(softmax, kSoftmaxOps);
