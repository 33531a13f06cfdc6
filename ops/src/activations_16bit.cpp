// 16-bit activations in fixed point: tanh and sigmoid (one evaluation, the
// parameter block's last word selecting the output stage), swish (the same
// sigmoid times the centred input, requantised), and the natural logarithm
// (with a float reference over any tensor).
//
// Parameter blocks come from the blob: a block holding fewer words than the
// op reads, or input and output shapes that differ, stop the op with 255 and
// a message; a shift word outside 0..31 is taken as its nearest end.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "op/op_table.h"
#include "scalar_param.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"
#include "walk16.h"

static constexpr char kLogUnit[] = "tanh_16";

namespace {

using namespace Tdefs;
using namespace kora::ops;
template <typename T>
using CT = ConcreteTensor<T>;

// ---- the tanh polynomial ----

// Coefficients of tanh(t), t = u / 12288, in the change of variable
// v = (65535 - u)^2 >> 16, by segment v >> 12.
constexpr int32_t kC0[16] = {-1125, -742,  -1192, -1725, -2424, -3266, -4178, -5006,
                             -5405, -4952, -3158, 262,   4941,  9594,  12789, 13087};
constexpr int32_t kC1[16] = {-36,   -390,   -672,   -1115,  -1760,  -2667, -3894, -5465,
                             -7354, -9406,  -11296, -12509, -12443, -10586, -6953, -2101};
constexpr int32_t kC2[16] = {-58,   -117,  -250,   -475,   -837,   -1392,  -2214,  -3385,
                             -4987, -7078, -9658, -12622, -15726, -18595, -20788, -21927};
// Value of the polynomial at each segment's start, in units of 1/32768. Segment 15 starts at v =
// 61440, where u is about 2080 and t about 0.169; tanh(0.169) * 32768 is close to the 5494 stored
// here.
constexpr int32_t kC3[16] = {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044,
                             30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494};

// Product divided by 32768 and rounded to nearest: mulq(-466, 4094) is -58.
inline int32_t mulq(int32_t a, int32_t b) { return sat16s((2 * int64_t(a) * b + 0x8000) >> 16); }

// tanh(|x|) in units of 1/32768 for the magnitude d.
inline int32_t tanh_mag(uint32_t d, uint32_t mult, uint32_t shift) {
  // mult / 2^shift turns a code distance into u, where 12288 stands for t = 1. Clamping at 65535
  // (t about 5.33) puts larger inputs on the flat end of the curve and keeps w from wrapping below
  // zero.
  const uint32_t u = uint32_t(clamp64(int64_t((uint64_t(d) * mult) >> shift), 0, 65535));
  const uint32_t w = 65535u - u;
  // The largest w * w, 65535 squared, still fits 32 bits, and v then tops out at 65534, so idx
  // stays within the 16 segments.
  const uint32_t v = (w * w) >> 16;
  const uint32_t idx = v >> 12, f = v & 0xFFFu;
  // Horner steps from the cubic term down, with f as a fraction of 32768. For u = 12288, v is
  // 43262, idx 10 and f 2302; y runs -11518, -10467, 24955, and tanh(1) is about 24956 / 32768.
  int32_t y = sat16s(int64_t(mulq(kC0[idx], int32_t(f))) + kC1[idx]);
  y = sat16s(int64_t(mulq(y, int32_t(f))) + kC2[idx]);
  // kC2 holds half the slope, because twice -21927 would not fit 16 bits; doubling f makes up for
  // it.
  y = sat16s(int64_t(mulq(y, int32_t(2 * f))) + kC3[idx]);
  // d = 0 gives exactly 0 and u = 65535 gives 32766, so the magnitude stops short of 1.0.
  return y;
}

struct TanhBlock {
  uint32_t mult, shift, in_offset;
  bool sigmoid;
};

inline uint32_t shift_word(int32_t s) { return uint32_t(s < 0 ? 0 : s > 31 ? 31 : s); }

// Signed codes.
inline uint16_t tanh_signed(int16_t x, TanhBlock const& p) {
  // Taken in 32 bits, so code -32768 has magnitude 32768. The block's in_offset plays no part
  // here: signed codes are centred on 0.
  const uint32_t d = uint32_t(x < 0 ? -int32_t(x) : int32_t(x));
  const int32_t y = tanh_mag(d, p.mult, p.shift);
  const int32_t y1 = x < 0 ? sat16s(-int64_t(y)) : y;
  // sigmoid(2t) = (1 + tanh(t)) / 2, so mult and shift must already carry the halved argument. y1
  // = 0 gives 16384 and y1 = 32766 gives 32767, the top signed code.
  return uint16_t(p.sigmoid ? ((y1 + 32768) >> 1) : y1);
}
// Unsigned codes.
inline uint16_t tanh_unsigned(uint16_t x, TanhBlock const& p) {
  const bool neg = x < p.in_offset;
  const uint32_t d = neg ? p.in_offset - x : x - p.in_offset;
  const int32_t y = tanh_mag(d, p.mult, p.shift);
  // ~y is -y - 1, so the negative side reaches -32767 rather than -32766, and the sigmoid below
  // can fall to exactly 0.
  const int32_t y1 = neg ? ~y : y;
  // Results are even codes in units of 1/65536, from 0 to 65534, with 32768 at the offset.
  if (p.sigmoid) return uint16_t(2 * ((y1 + 32768) >> 1));
  // Flipping the top bit adds 32768, which moves the signed result to unsigned codes centred on
  // 32768.
  return uint16_t((uint32_t(y1) ^ 0x8000u) & 0xFFFFu);
}

template <typename TT>
int tanh_16_impl(TT& out, TT const& in, CT<Int32> const& params) {
  if (params.total_storage_bytes() < 16) {
    NN_LOG("%s:98:ERROR:tanh_16: parameter block too small\n");
    return 255;
  }
  int32_t w[4];
  std::memcpy(w, params.data_ptr(), sizeof w);
  const TanhBlock p{uint32_t(w[0]) & 0xFFFFu, shift_word(w[1]), uint32_t(w[2]) & 0xFFFFu, w[3] != 0};
  if constexpr (TT::dtype == DType::QInt16) {
    return walk_tiles16(out, in, 0, "tanh_16", [&](uint16_t* dst, uint16_t const* src, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) dst[i] = tanh_signed(int16_t(src[i]), p);
    });
  } else if constexpr (TT::layout::chunked) {
    return walk_blocks16(out, in, "tanh_16", [&](uint16_t* dst, uint16_t const* src, uint32_t) {
      // Converts the whole block of 1024 codes, padding included, unlike the row test in swish.
      for (uint32_t i = 0; i < 1024; ++i) dst[i] = tanh_unsigned(src[i], p);
    });
  } else {
    return walk_flat16(out, in, dims_product4(in), "tanh_16", [&](uint16_t* dst, uint16_t const* src, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) dst[i] = tanh_unsigned(src[i], p);
    });
  }
}

// ---- swish ----

struct SwishBlock {
  TanhBlock t;
  int32_t out_mult, bias_in, bias_out;
};

inline uint16_t swish_one(uint16_t x, SwishBlock const& p) {
  const bool neg = x < p.t.in_offset;
  const uint32_t d = neg ? p.t.in_offset - x : x - p.t.in_offset;
  const int32_t y = tanh_mag(d, p.t.mult, p.t.shift);
  const int32_t y1 = neg ? ~y : y;
  // The same gate as the sigmoid of tanh_unsigned, in units of 1/65536. Far below the offset it is
  // 0, which leaves only the bias terms.
  const uint32_t g = uint32_t(2 * ((y1 + 32768) >> 1));
  // Equals (x - in_offset) * g + bias_in modulo 2^32, so intermediate wrapping cancels as long as
  // the final sum fits a signed 32-bit value.
  const int32_t t = int32_t(uint32_t(x) * g + uint32_t(p.bias_in) - g * p.t.in_offset);
  const int64_t prod = sat32s((int64_t(t) * p.out_mult + (int64_t(1) << 30)) >> 31);
  const int64_t r = sat32s(prod + p.bias_out);
  // prod and bias_out carry three fraction bits, dropped here with rounding. With t = 1000,
  // out_mult = 2^30 and bias_out = 262144, prod is 500, r is 262644 and the code is 32831.
  return uint16_t(satu16((r + 4) >> 3));
}

template <typename TT>
int Swish_16_impl(TT& out, TT const& in, CT<Int32> const& params) {
  if (params.total_storage_bytes() < 24) {
    NN_LOG("%s:140:ERROR:Swish_16: parameter block too small\n");
    return 255;
  }
  int32_t w[6];
  std::memcpy(w, params.data_ptr(), sizeof w);
  const SwishBlock p{{uint32_t(w[0]) & 0xFFFFu, shift_word(w[1]), uint32_t(w[2]) & 0xFFFFu, true}, w[3], w[4], w[5]};
  if constexpr (TT::layout::chunked) {
    // Only the rows of each block that hold data: block k's rows are padded
    // rows 8 hb .. 8 hb + 7, the data rows pad .. pad + H - 1.
    auto const& s = *in.shape();
    // Blocks run by depth, then width, then height, then batch. Padded height 16, width 8 and
    // depth 64 give per_row = 4 and hb_n = 2, so block 6 has hb = 1 and covers rows 8 to 15.
    const uint32_t per_row = (s.padded[2] / 4) * (s.padded[3] / 32), hb_n = s.padded[1] / 8;
    const uint32_t top = s.pad[1], end = s.pad[1] + s.dims[1];
    return walk_blocks16(out, in, "Swish_16", [&](uint16_t* dst, uint16_t const* src, uint32_t k) {
      const uint32_t hb = per_row == 0 || hb_n == 0 ? 0 : (k / per_row) % hb_n;
      for (uint32_t r = 0; r < 8; ++r) {
        const uint32_t row = 8 * hb + r;
        // Skipped rows leave the output's padding untouched. Each row is 128 codes: 4 columns of
        // 32 channels.
        if (row < top || row >= end) continue;
        for (uint32_t i = 128 * r; i < 128 * r + 128; ++i) dst[i] = swish_one(src[i], p);
      }
    });
  } else {
    uint64_t n = 1;
    for (unsigned i = 0; i < 4; ++i) n *= in.shape()->padded[i];
    return walk_flat16(out, in, n, "Swish_16", [&](uint16_t* dst, uint16_t const* src, uint32_t cnt) {
      for (uint32_t i = 0; i < cnt; ++i) dst[i] = swish_one(src[i], p);
    });
  }
}

// ---- natural logarithm ----

constexpr int32_t kL4[4] = {-5209, -2353, -1199, -671};
constexpr int32_t kL3[4] = {20701, 15522, 11112, 8025};
// Stored positive and subtracted in ln_one, like kL0; the signs of the series alternate.
constexpr int32_t kL2[4] = {32674, 30820, 27621, 24218};
constexpr int32_t kL1[4] = {65535, 65224, 64179, 62502};
constexpr int32_t kL0[4] = {45425, 45405, 45275, 44964};

struct LnParams {
  int32_t mA, sA, rA;
  int32_t mB, sB, rB;
  // Output offset and rounding half, both scaled by 2^rB so that one right shift finishes the job.
  // Offset 100 with rB = 3 gives 804; adding 20 and shifting gives 103.
  int64_t K;
  uint32_t in_offset;
};

LnParams ln_params(float in_step, int32_t in_offset, float out_recip, int32_t out_offset) {
  LnParams p{};
  // The factor 32768 makes ln_one's X the real input in units of 1/32768.
  const ScaleSplit a = split_scale(in_step * 32768.0f);
  p.mA = a.m;
  p.sA = a.l;
  p.rA = a.r;
  const float bv = (out_recip * (1.0f / 32768.0f)) * std::bit_cast<float>(0x3F7FFF58u);
  const ScaleSplit b = split_scale(bv);
  p.mB = b.m;
  // At most one of sB and rB is non-zero: e = 128 shifts left by 2, e = 123 shifts right by 3.
  if (b.e >= 126) {
    p.sB = b.e - 126;
    p.rB = 0;
  } else {
    p.sB = 0;
    p.rB = (126 - b.e) & 0xFF;
  }
  const int32_t rb = p.rB > 62 ? 62 : p.rB;
  // The shifted offset saturates at the 64-bit limits; the sum saturates too.
  const int64_t half = rb == 0 ? 0 : (int64_t(1) << (rb - 1));
  const int64_t shifted = shift64(out_offset, rb);
  p.K = sat32s(shifted > INT64_MAX - half ? INT64_MAX : half + shifted);
  p.in_offset = uint32_t(in_offset) & 0xFFFFu;
  return p;
}

inline uint16_t ln_one(uint16_t x, LnParams const& p) {
  // Codes at or below the offset, which stand for zero or negative inputs, all count as 0; the
  // unsigned difference would otherwise wrap.
  const int64_t dx = x > p.in_offset ? int64_t(x - p.in_offset) : 0;
  int64_t X = sat32s(shift64(shift64(dx, p.sA > 30 ? 30 : p.sA) * p.mA * 2, -16));
  X = shift64(X, -p.rA);
  const uint32_t ux = uint32_t(X);
  // __builtin_clz is undefined for 0. The 32 used instead gives k = -15 and a final L of -363408,
  // about ln(2^-16), as the floor of the log.
  const int32_t z = ux == 0 ? 32 : __builtin_clz(ux);
  const int32_t k = 17 - z;
  // Shifts the leading one out and keeps the next 16 bits, so the input is 2^k * (1 + t / 65536) /
  // 2. The top two bits of t choose the segment.
  const uint32_t t = ux == 0 ? 0u : uint32_t(((uint64_t(ux) << z) << 1) >> 16) & 0xFFFFu;
  const uint32_t s = t >> 14;
  int64_t y = kL4[s];
  y = sat16s((y * t + int64_t(kL3[s]) * 32768) >> 16);
  y = sat16s((y * t - int64_t(kL2[s]) * 32768) >> 16);
  y = sat16s((y * t + int64_t(kL1[s]) * 32768) >> 16);
  y = sat16s((y * t - int64_t(kL0[s]) * 32768) >> 16);
  // 22713 is ln 2 in units of 1/32768. For an input of 1.0, X = 32768, k = 1 and t = 0, the
  // polynomial gives -22713 and L is 0.
  const int64_t L = int64_t(k) * 22713 + y;
  int64_t Z = sat32s((L * p.mB * 2) >> 16);
  Z = sat32s(shift64(Z, p.sB > 40 ? 40 : p.sB));
  Z = sat32s(Z + p.K);
  Z = shift64(Z, -p.rB);
  return uint16_t(satu16(Z));
}

template <typename TT>
int quant16_log(TT& out, TT const& in) {
  const LnParams p = ln_params(in.interface_scale(), in.interface_offset(), out.interface_scale_recip(),
                               out.interface_offset());
  return walk_tiles16(out, in, 8, "Log_16", [&](uint16_t* dst, uint16_t const* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = ln_one(src[i], p);
  });
}

int log_ref_impl(Tensor& out, Tensor const& in) {
  // The ranks come first because same_dims4 compares four dims.
  if (out.rank() < 4 || in.rank() < 4 || !same_dims4(in, out)) return bad_shapes("Log_16");
  if (no_elements4(in)) return 0;
  // A shape-only output holds no element to write, whatever its dims say.
  const long origin[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (out.element_addr(4, origin) == nullptr) return 0;
  for (long b = 0; b < long(in.dim(0)); ++b)
    for (long h = 0; h < long(in.dim(1)); ++h)
      for (long w = 0; w < long(in.dim(2)); ++w)
        for (long d = 0; d < long(in.dim(3)); ++d) {
          // Zeros after the four: a rank-5 layout reads its fifth index.
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          const float x = in.interface()->read_float(in.element_addr(4, idx));
          // Zero and negative inputs write 0 here, whereas ln_one takes them to its floor near
          // -11.09.
          out.interface()->write_float(out.element_addr(4, idx), x <= 0.0f ? 0.0f : std::log(x));
        }
  return 0;
}

// ---- the op table ----

#define TANH_ROWS(T)                                             \
  OP_TABLE_ENTRY("z::tanh_16", "tanh_16", tanh_16_impl<CT<T>>), \
      OP_TABLE_ENTRY("z::tanh_16", "tanh_16", tanh_16_impl<CT<T##_TCM>>)
// Registers the same function as the tanh rows, so the op name does not pick the output stage: a
// sigmoid block needs a non-zero last word.
#define SIGMOID_ROWS(T)                                                \
  OP_TABLE_ENTRY("z::sigmoid_16", "sigmoid_16", tanh_16_impl<CT<T>>), \
      OP_TABLE_ENTRY("z::sigmoid_16", "sigmoid_16", tanh_16_impl<CT<T##_TCM>>)

constexpr kora::op_table_row kAct16Ops[] = {
    TANH_ROWS(QuantInt16),
    TANH_ROWS(QuantUint16),
    TANH_ROWS(QUint16Crouton),
    SIGMOID_ROWS(QuantInt16),
    SIGMOID_ROWS(QuantUint16),
    SIGMOID_ROWS(QUint16Crouton),
    OP_TABLE_ENTRY_FLAGS("z::Swish_16", "Swish_16", 0x40004u, Swish_16_impl<CT<QUint16Crouton_TCM>>),
    OP_TABLE_ENTRY_FLAGS("z::Swish_16", "Swish_16", 0x40004u, Swish_16_impl<CT<QUint16Crouton>>),
    OP_TABLE_ENTRY_FLAGS("z::Swish_16", "Swish_16", 0x40004u, Swish_16_impl<CT<QuantUint16>>),
    OP_TABLE_ENTRY_FLAGS("z::Swish_16", "Swish_16", 0x40004u, Swish_16_impl<CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY_FLAGS("z::Log_16", "Log_16", 0x0u, log_ref_impl),
    OP_TABLE_ENTRY("z::Log_16", "Log_16", quant16_log<CT<QuantUint16>>),
    OP_TABLE_ENTRY("z::Log_16", "Log_16", quant16_log<CT<QuantUint16_TCM>>),
    OP_TABLE_ENTRY("z::Log_16", "Log_16", quant16_log<CT<QUint16Crouton>>),
    OP_TABLE_ENTRY("z::Log_16", "Log_16", quant16_log<CT<QUint16Crouton_TCM>>),
};

#undef TANH_ROWS
#undef SIGMOID_ROWS

}  // namespace

KDU_OP_TABLE(activations_16bit, kAct16Ops);
