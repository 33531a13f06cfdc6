// The ops that surround z::MatMul_u8_x8 in prepared graphs: pad tables
// (how far weight, activation and bias counts fall short of the multiples
// the matrix multiply needs), the repacking of weights into 32 x 4 column
// groups with requantisation, the input-offset vector, its folding with the
// bias, and the rescale of int32 products to 8- or 16-bit outputs with the
// vector unit's fractional multiply.
//
// Pad table: an int32 tensor of 4 rows of (before, after), entry (row, col)
// at word row * P + col, P its dims[3].
// Fixed-point ratio of a positive float x: shift = 0 for x <= 1, else the
// biased exponent of x minus 126; m = x * 2^(31 - shift) rounded half away
// from zero, limited to 0x7FFFFFFF; x ~ m * 2^(shift - 31).
// FM(a, m) = saturate32((a * m + 2^30) >> 31), 64-bit product.
//
// The rescales shift the int32 input left with saturation (a plain 32-bit
// shift would wrap large sums into the wrong sign) and add the output
// offset with saturation for every output type: for a u16 output with the
// usual offset 32768 this is the sign-flip of y the vector code makes.
//
// Every op returns 0, or 2 after a message when its tensors do not fit
// together (checked before anything is read or written).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "saturate.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

// Builds and transforms the operands around a quantised matrix product, then brings its int32
// results down to narrow outputs. The ops share no state: each one checks shapes, reads scales and
// offsets from its tensors and writes a single output by flat index. The pad-table ops round
// counts up to 32 and 4, the same group sizes repack_matmul_weights needs. Where a scale ratio is
// applied in integers, fixed_point_of splits it into a shift and a multiplier; the rescales apply
// these through shift_left_sat and frac_mul, while the bias fold uses its own 64-bit product.
static constexpr char kLogUnit[] = "matmul_opt";

namespace {

template <typename T>
using CT = ConcreteTensor<T>;

constexpr int kFail = 2;

// Result of fixed_point_of. The two fields belong together: changing one without the other changes
// the ratio by a power of two.
struct fixed_ratio {
  // Reaches 128 for the largest finite floats, so users must bound it before a machine shift.
  uint32_t shift;
  // Never negative, and at least 2^30 whenever shift is nonzero, which keeps full precision for
  // ratios above 1.
  int32_t m;
};

fixed_ratio fixed_point_of(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  // For x > 1 this is the smallest shift that brings x / 2^shift into [0.5, 1). Ratios up to 1 get
  // no right shift in exchange, so small ones have fewer significant bits in m.
  const uint32_t shift = x > 1.0f ? ((bits >> 23) & 0xFFu) - 126u : 0u;
  const float scaled = std::ldexp(x, int(31) - int(shift));
  // Rounding matters only for x below 2^-8; above that a float's 24-bit significand times 2^(31 -
  // shift) is already an integer.
  const uint32_t m = kora::sat_trunc<uint32_t>(std::round(scaled));
  // x = 1.0 gives exactly 2^31, which would turn negative as an int32_t; the limit makes it
  // 0x7FFFFFFF, a hair under 1.
  return {shift, int32_t(m > 0x7FFFFFFFu ? 0x7FFFFFFFu : m)};
}

inline int32_t sat32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// The added 2^30 rounds to nearest with ties going up: with m = 2^30 (one half), a = 3 gives 2 and
// a = -3 gives -1. The product is at most 2^62 in size, so the sum cannot overflow; saturation
// acts only when both operands are INT32_MIN.
inline int32_t frac_mul(int32_t a, int32_t m) { return sat32((int64_t(a) * m + (int64_t(1) << 30)) >> 31); }

// Multiplies instead of shifting so that a negative x is well defined. Zero is handled first
// because it must stay zero for shifts of 32 and more, where other values go straight to a limit.
// Below 32 the product is at most 2^62 and fits int64_t.
inline int32_t shift_left_sat(int32_t x, uint32_t shift) {
  if (x == 0 || shift == 0) return x;
  if (shift >= 32) return x > 0 ? INT32_MAX : INT32_MIN;
  return sat32(int64_t(x) * (int64_t(1) << shift));
}

// ---- weight repacking ----

template <typename T>
int repack_matmul_weights(CT<T>& out, CT<T> const& in) {
  using E = typename CT<T>::element_type;
  if (out.dim(2) != 32 || out.dim(3) != 4) {
    NN_LOG("%s:170:ERROR:matmul weight repack got invalid weight repack shape: [%zu,%zu,%zu,%zu]\n",
           size_t(out.dim(0)), size_t(out.dim(1)), size_t(out.dim(2)), size_t(out.dim(3)));
    return kFail;
  }
  // Output is [G, R, 32, 4]: each of the G groups covers 32 input rows, each of the R steps covers
  // 4 consecutive weights of those rows.
  const uint32_t G = out.dim(0), R = out.dim(1);
  const uint32_t K = in.dim(3);
  const uint64_t rows = uint64_t(in.dim(0)) * in.dim(1) * in.dim(2);
  // Input rows or weights beyond what the output covers are ignored; too few are refused, since
  // the loops would read past them. An empty output needs no input at all.
  if (G != 0 && R != 0 && (rows < uint64_t(32) * G || K < uint64_t(4) * R)) {
    NN_LOG("%s:%d:ERROR:matmul weight repack: input [%u,%u,%u,%u] holds no %u rows of %u weights\n", __LINE__,
           in.dim(0), in.dim(1), in.dim(2), in.dim(3), 32 * G, 4 * R);
    return kFail;
  }
  const float in_scale = in.interface_scale();
  const int32_t in_off = in.interface_offset();
  const float recip = out.interface_scale_recip();
  const float out_off = float(out.interface_offset());
  E const* src = in.data_ptr();
  E* dst = out.data_ptr();
  constexpr int32_t lo = std::numeric_limits<E>::min(), hi = std::numeric_limits<E>::max();
  for (uint32_t g = 0; g < G; ++g)
    for (uint32_t r = 0; r < R; ++r)
      for (uint32_t c = 0; c < 32; ++c)
        for (uint32_t t = 0; t < 4; ++t) {
          // Input rows are K apart, whatever part of them is used. With K = 64 and R = 16, g = 1,
          // r = 2, c = 5, t = 3 reads row 37, weight 11, which is index 2379, and writes index
          // ((16 + 2) * 32 + 5) * 4 + 3 = 2327.
          const E v = src[size_t(32 * g + c) * K + 4 * r + t];
          // The stored value is widened before the offset is taken off, so the difference cannot
          // wrap in the element type.
          const float x = in_scale * float(int64_t(v) - in_off);
          // The fused form applies the output scale and offset with one rounding before the
          // conversion to integer. The result can still lie outside E, hence the clamp on the next
          // line.
          const int32_t q = kora::sat_round_even<int32_t>(std::fma(x, recip, out_off));
          dst[((size_t(g) * R + r) * 32 + c) * 4 + t] = E(q < lo ? lo : q > hi ? hi : q);
        }
  return 0;
}

// ---- pad tables ----

inline uint32_t shortfall(uint32_t n, uint32_t m) { return (n + (m - 1)) / m * m - n; }

// Writes the table's eight entries; false (after a message) for a table
// that has no room for them.
bool write_pad_table(CT<Tdefs::Int32>& table, int32_t const (&rows)[4][2]) {
  const uint32_t P = table.dim(3);
  // The last entry written is word 3 * P + 1, so 3 * P + 2 words are enough; the final row need
  // not be complete. For P = 4 that is 14 words. The 64-bit product keeps a huge P from wrapping
  // past the check.
  if (P < 2 || uint64_t(table.total_storage_elements()) < uint64_t(3) * P + 2) {
    NN_LOG("%s:%d:ERROR:matmul pad table [%u,%u,%u,%u] has no room for 4 rows of 2\n", __LINE__, table.dim(0),
           table.dim(1), table.dim(2), table.dim(3));
    return false;
  }
  int32_t* p = table.data_ptr();
  // With P above 2, the words after the second column of each row are left untouched.
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 2; ++c) p[r * P + c] = rows[r][c];
  return true;
}

// Pads only at the end: output columns (dims[2]) to a multiple of 32 and weights per column
// (dims[3]) to a multiple of 4. For 70 columns of 30 weights the rows 2 and 3 become (0, 26) and
// (0, 2); exact multiples give 0.
template <typename T>
int gen_weight_paddings(CT<Tdefs::Int32>& table, CT<T> const& w) {
  const int32_t rows[4][2] = {{0, 0}, {0, 0}, {0, int32_t(shortfall(w.dim(2), 32))}, {0, int32_t(shortfall(w.dim(3), 4))}};
  return write_pad_table(table, rows) ? 0 : kFail;
}

// The count is read from dims[2] but the padding goes in row 3: the vector to be padded has one
// value per matrix row, laid along its last dimension, as matmul_CWU_compute_in_offset_vec writes
// it.
template <typename T>
int gen_gemmsumA_paddings(CT<Tdefs::Int32>& table, CT<T> const& a) {
  const int32_t rows[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, int32_t(shortfall(a.dim(2), 32))}};
  return write_pad_table(table, rows) ? 0 : kFail;
}

// Unlike the form above, the count comes from dims[3], because the bias itself is passed in and
// already lies along that dimension.
template <typename T>
int gen_bias_paddings(CT<Tdefs::Int32>& table, CT<T> const& bias) {
  const int32_t rows[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, int32_t(shortfall(bias.dim(3), 32))}};
  return write_pad_table(table, rows) ? 0 : kFail;
}

// ---- input-offset vector ----

template <typename TO, typename TW>
int matmul_CWU_compute_in_offset_vec(CT<TO>& out, CT<TW> const& w, Tensor const& t) {
  if (w.dim(0) != 1 && w.dim(1) != 1) {
    NN_LOG("%s:214:ERROR:matmul_CWU_compute_in_offset_vec got invalid weight shape: [%zu,%zu,%zu,%zu]\n",
           size_t(w.dim(0)), size_t(w.dim(1)), size_t(w.dim(2)), size_t(w.dim(3)));
    return kFail;
  }
  const uint32_t N = w.dim(2), K = w.dim(3);
  const uint32_t n_out = out.dim(3);
  // The output must hold the larger of N and its own dims[3], because the loops below write N sums
  // and then zeros up to n_out.
  if (!kdu_ref::holds_row(t, 1) || out.total_storage_elements() < (N > n_out ? N : n_out) ||
      uint64_t(w.total_storage_elements()) < uint64_t(N) * K) {
    NN_LOG("%s:%d:ERROR:matmul_CWU_compute_in_offset_vec: output of %u values for %u columns, or no scalar\n",
           __LINE__, out.total_storage_elements(), N);
    return kFail;
  }
  const int32_t z = kdu_ref::trunc_value(kdu_ref::row_value(t, 0));
  auto const* W = w.data_ptr();
  int32_t* o = out.data_ptr();
  // Each value is minus z times the sum of one weight row, using the stored weights with no weight
  // offset removed. Weights 1, 2, 3 and z = 128 give -768.
  for (uint32_t n = 0; n < N; ++n) {
    uint32_t s = 0;
    // Going through int32_t first sign-extends int8 weights; the unsigned sum then wraps modulo
    // 2^32 instead of overflowing a signed type.
    for (uint32_t k = 0; k < K; ++k) s += uint32_t(int32_t(W[size_t(n) * K + k]));
    o[n] = int32_t(0u - s * uint32_t(z));
  }
  // Columns added by padding have no weights, so their term is zero.
  for (uint32_t n = N; n < n_out; ++n) o[n] = 0;
  return 0;
}

// ---- bias folded into the weight sum ----

template <typename TO, typename TS, typename TB>
int matmul_add_bias_to_weight_sum_impl(CT<TO>& out, CT<TS> const& ws, CT<TB> const& bias) {
  auto leading_ones = [](Tensor const& x) { return x.dim(0) == 1 && x.dim(1) == 1 && x.dim(2) == 1; };
  if (!leading_ones(ws) || !leading_ones(bias) || !leading_ones(out) || ws.dim(3) != bias.dim(3)) {
    NN_LOG("%s:265:ERROR:matmul_add_bias_to_weight_sum got invalid shapes!\n");
    NN_LOG("%s:267:ERROR:matmul_add_bias_to_weight_sum weight_sum shape [%zdx%zdx%zdx%zd]\n", ssize_t(ws.dim(0)),
           ssize_t(ws.dim(1)), ssize_t(ws.dim(2)), ssize_t(ws.dim(3)));
    NN_LOG("%s:269:ERROR:matmul_add_bias_to_weight_sum bias shape [%zdx%zdx%zdx%zd]\n", ssize_t(bias.dim(0)),
           ssize_t(bias.dim(1)), ssize_t(bias.dim(2)), ssize_t(bias.dim(3)));
    NN_LOG("%s:271:ERROR:matmul_add_bias_to_weight_sum output shape [%zdx%zdx%zdx%zd]\n", ssize_t(out.dim(0)),
           ssize_t(out.dim(1)), ssize_t(out.dim(2)), ssize_t(out.dim(3)));
    return kFail;
  }
  // The output may be shorter than the two inputs, in which case their tails are unused, but not
  // longer.
  const uint32_t n = out.dim(3);
  if (n > ws.dim(3)) {
    NN_LOG("%s:%d:ERROR:matmul_add_bias_to_weight_sum output of %u values, weight sum of %u\n", __LINE__, n,
           ws.dim(3));
    return kFail;
  }
  const float out_scale = out.interface_scale(), ws_scale = ws.interface_scale(), b_scale = bias.interface_scale();
  // A scale mismatch is reported without ending the op; the weight sum is added as stored, with no
  // rescaling.
  if (ws_scale != out_scale) {
    NN_LOG("%s:279:ERROR:matmul_add_bias_to_weight_sum weight sum scale: %f != output scale: %f\n",
           double(ws_scale), double(out_scale));
  }
  // Also a message only: neither offset enters the arithmetic below.
  if (bias.interface_offset() != 0 || out.interface_offset() != 0) {
    NN_LOG("%s:286:ERROR:matmul_add_bias_to_weight_sum 0!= bias_offset: %d or 0!= out_offset: %d\n",
           bias.interface_offset(), out.interface_offset());
  }
  int32_t const* S = ws.data_ptr();
  int32_t const* B = bias.data_ptr();
  int32_t* O = out.data_ptr();
  // The comparison is an absolute difference, not a relative one. Within it, bias and weight sum
  // are added as plain integers.
  if (std::fabs(out_scale - b_scale) > 1e-5f) {
    const fixed_ratio fr = fixed_point_of(b_scale / out_scale);
    // Shifting a 64-bit value by 64 or more is undefined, and fr.shift can exceed that.
    const uint32_t sh = fr.shift > 63 ? 63 : fr.shift;
    for (uint32_t i = 0; i < n; ++i) {
      // The 64-bit product of the vector code, wrapping like it.
      const uint64_t p = (uint64_t(int64_t(B[i])) << sh) * uint64_t(int64_t(fr.m)) + (uint64_t(1) << 30);
      // Reading the product as signed makes the shift keep the sign. For a ratio of 2, shift is 2
      // and m is 2^30, so B = 100 gives (400 * 2^30 + 2^30) >> 31 = 200.
      const int64_t add = int64_t(p) >> 31;
      O[i] = sat32(int64_t(S[i]) + add);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) O[i] = sat32(int64_t(S[i]) + B[i]);
  }
  return 0;
}

// ---- rescale of int32 products ----

template <typename TO, typename TI>
int rescale_matmul_wrapper(CT<TO>& out, CT<TI> const& in) {
  using E = typename CT<TO>::element_type;
  // Works over all storage elements in order, so any padding is rescaled too and both tensors must
  // share one layout; dims are not compared.
  const uint32_t count = in.total_storage_elements();
  if (out.total_storage_elements() < count) {
    NN_LOG("%s:%d:ERROR:matmul rescale: output of %u values for %u inputs\n", __LINE__,
           out.total_storage_elements(), count);
    return kFail;
  }
  const fixed_ratio fr = fixed_point_of(in.interface_scale() / out.interface_scale());
  const int32_t off = out.interface_offset();
  constexpr int64_t lo = std::numeric_limits<E>::min(), hi = std::numeric_limits<E>::max();
  int32_t const* x = in.data_ptr();
  E* o = out.data_ptr();
  for (uint32_t i = 0; i < count; ++i) {
    // The left shift comes first because frac_mul can only scale by factors up to 1. The input's
    // offset is not subtracted.
    const int32_t y = frac_mul(shift_left_sat(x[i], fr.shift), fr.m);
    // With ratio 0.25 (m = 2^29) and offset 10, x = 1000 gives y = 250, then 260, which a uint8
    // output stores as 255.
    const int64_t v = int64_t(sat32(int64_t(y) + off));
    o[i] = E(v < lo ? lo : v > hi ? hi : v);
  }
  return 0;
}

// Column c is scaled by mult[c] * 2^(shift - 31), with one shift for all columns. The multipliers
// must therefore have been made for this same shift; a different one would scale every column
// wrongly by a power of two.
template <typename TO, typename TI>
int rescale_per_channel_matmul_wrapper(CT<TO>& out, CT<TI> const& in, CT<Tdefs::Int32> const& mult,
                                       CT<Tdefs::PlainFloat> const& f) {
  const uint32_t D = in.dim(3);
  const uint64_t rows = uint64_t(in.dim(0)) * in.dim(1) * in.dim(2);
  if (f.total_storage_elements() == 0 || mult.total_storage_elements() < D ||
      uint64_t(out.total_storage_elements()) < rows * D) {
    NN_LOG("%s:%d:ERROR:matmul per-channel rescale: %u multipliers or %u outputs for %u rows of %u\n", __LINE__,
           mult.total_storage_elements(), out.total_storage_elements(), unsigned(rows), D);
    return kFail;
  }
  // Only the first value of f is read, and only the shift is kept; the multiplier part of the
  // ratio is replaced by the entries of mult.
  const uint32_t shift = fixed_point_of(in.interface_scale() * f.data_ptr()[0] / out.interface_scale()).shift;
  const int32_t off = out.interface_offset();
  int32_t const* x = in.data_ptr();
  int32_t const* m = mult.data_ptr();
  // Fixes the output to unsigned 8-bit storage, so a row with another output type would need this
  // pointer and the clamp below changed.
  uint8_t* o = out.data_ptr();
  for (uint64_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < D; ++c) {
      const size_t i = size_t(r) * D + c;
      const int32_t v = sat32(int64_t(frac_mul(shift_left_sat(x[i], shift), m[c])) + off);
      o[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return 0;
}

using namespace Tdefs;

// Variadic because the commas between template arguments would otherwise split an instantiation
// into several macro arguments.
#define ROW(NAME, ...) OP_TABLE_ENTRY("z::" NAME, NAME, __VA_ARGS__)

// Rows that share a name differ only in tensor types, and each needs its own instantiation. Pad
// tables, per-channel multipliers and the factor tensor keep the same type in all rows, while the
// quantised tensors switch to their _TCM forms; one bias row mixes a plain weight sum with _TCM
// bias and output.
constexpr kora::op_table_row kMatmulPrepOps[] = {
    ROW("MatMul_CWU_weight_repacking", repack_matmul_weights<QuantUint8>),
    ROW("MatMul_CWU_weight_repacking", repack_matmul_weights<QuantUint8_TCM>),
    ROW("MatMul_CWU_weight_repacking", repack_matmul_weights<QuantInt8>),
    ROW("MatMul_CWU_weight_repacking", repack_matmul_weights<QuantInt8_TCM>),
    ROW("MatMul_CWU_gen_weight_paddings", gen_weight_paddings<QuantUint8>),
    ROW("MatMul_CWU_gen_weight_paddings", gen_weight_paddings<QuantUint8_TCM>),
    ROW("MatMul_CWU_gen_weight_paddings", gen_weight_paddings<QuantInt8>),
    ROW("MatMul_CWU_gen_weight_paddings", gen_weight_paddings<QuantInt8_TCM>),
    ROW("MatMul_CWU_gen_gemmsumA_paddings", gen_gemmsumA_paddings<QuantUint8>),
    ROW("MatMul_CWU_gen_gemmsumA_paddings", gen_gemmsumA_paddings<QuantUint8_TCM>),
    ROW("MatMul_CWU_gen_gemmsumA_paddings", gen_gemmsumA_paddings<QuantInt8>),
    ROW("MatMul_CWU_gen_gemmsumA_paddings", gen_gemmsumA_paddings<QuantInt8_TCM>),
    ROW("MatMul_CWU_compute_in_offset_vec", matmul_CWU_compute_in_offset_vec<QuantInt32, QuantUint8>),
    ROW("MatMul_CWU_compute_in_offset_vec", matmul_CWU_compute_in_offset_vec<QuantInt32_TCM, QuantUint8_TCM>),
    ROW("MatMul_CWU_compute_in_offset_vec", matmul_CWU_compute_in_offset_vec<QuantInt32, QuantInt8>),
    ROW("MatMul_CWU_compute_in_offset_vec", matmul_CWU_compute_in_offset_vec<QuantInt32_TCM, QuantInt8_TCM>),
    ROW("MatMul_add_bias_to_weight_sum", matmul_add_bias_to_weight_sum_impl<QuantInt32, QuantInt32, QuantInt32>),
    ROW("MatMul_add_bias_to_weight_sum",
        matmul_add_bias_to_weight_sum_impl<QuantInt32_TCM, QuantInt32_TCM, QuantInt32_TCM>),
    ROW("MatMul_add_bias_to_weight_sum",
        matmul_add_bias_to_weight_sum_impl<QuantInt32_TCM, QuantInt32, QuantInt32_TCM>),
    ROW("MatMul_CWU_gen_bias_paddings", gen_bias_paddings<QuantInt32>),
    ROW("MatMul_CWU_gen_bias_paddings", gen_bias_paddings<QuantInt32_TCM>),
    ROW("MatMul_rescale", rescale_matmul_wrapper<QuantUint8, QuantInt32>),
    ROW("MatMul_rescale", rescale_matmul_wrapper<QuantUint8_TCM, QuantInt32_TCM>),
    ROW("MatMul_rescale_per_channel", rescale_per_channel_matmul_wrapper<QuantUint8, QuantInt32>),
    ROW("MatMul_rescale_per_channel", rescale_per_channel_matmul_wrapper<QuantUint8_TCM, QuantInt32_TCM>),
    ROW("MatMul_rescale", rescale_matmul_wrapper<QuantInt16, QuantInt32>),
    ROW("MatMul_rescale", rescale_matmul_wrapper<QuantInt16_TCM, QuantInt32_TCM>),
    ROW("MatMul_rescale", rescale_matmul_wrapper<QuantUint16, QuantInt32>),
    ROW("MatMul_rescale", rescale_matmul_wrapper<QuantUint16_TCM, QuantInt32_TCM>),
};

#undef ROW

}  // namespace

KDU_OP_TABLE(matmul_prep, kMatmulPrepOps);
