// The elementwise parameter block builder (preparation side) and the
// broadcast flags. See internal_includes/elementwise_params.h.
#include "elementwise_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "op_def.h"
#include "saturate.h"
#include "util/logging.h"

namespace kora::ew {
namespace {

// Turns the step sizes and zero offsets of two inputs and an output into the packed integer
// constants that the tile loops read. make_elementwise_params checks types, ranks and shapes,
// joins operation and dtype into one code, sizes the block from that code and fills the layout
// belonging to it. A return of 0 means a complete block, while -1 leaves the block empty. The
// graph overload wraps a finished block in an Int32 constant. The byte offsets written here must
// agree with those Variant reads, so a layout change has to touch both.
constexpr char kLogUnit[] = "q_elementwise";

// The offset is not checked, so the caller must keep off + sizeof v inside the buffer. V sets the
// field width, which is why the calls name it explicitly.
template <typename V>
void put(std::vector<uint8_t>& bytes, unsigned off, V v) {
  std::memcpy(bytes.data() + off, &v, sizeof v);
}

int16_t sat16(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }

// round(x * 2^e) to nearest even, saturated to int16 / to uint32.
int16_t round16(float x, int e) { return kora::sat_round_even<int16_t>(std::ldexp(x, e)); }
uint32_t roundu32(float x, int e) { return kora::sat_round_even<uint32_t>(std::ldexp(x, e)); }

float fbits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace

// The sign is dropped and the exponent keeps its bias: 1.0f gives 127, 0.75f gives 126. A finite
// value with result e has a magnitude below 2^(e - 126), the bound behind the shift choices below.
unsigned float_exponent(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return (b >> 23) & 0xffu;
}

// Both 111D flags start set and are cleared as larger dimensions turn up outside the depth. For a
// = 1x8x8x32 and b = 1x1x1x32 the result is kBcastB | kB111D. On a mismatch flags is left
// unwritten.
bool broadcast_flags(uint32_t const* da, uint32_t const* db, uint16_t& flags) {
  unsigned f = kA111D | kB111D;
  for (unsigned i = 0; i < 4; ++i) {
    const uint32_t x = da[i], y = db[i];
    if (x == 1 && y > 1) {
      f |= kBcastA;
      if (i < 3) f &= ~kB111D;
    } else if (x == 1) {
      // nothing
    } else if (x == y) {
      if (i < 3) f &= ~(kA111D | kB111D);
    } else if (y == 1) {
      f |= kBcastB;
      if (i < 3) f &= ~kA111D;
    } else {
      return false;
    }
  }
  flags = uint16_t(f);
  return true;
}

int make_elementwise_params(OutputDef const& out, OutputDef const& a, OutputDef const& b, int op,
                            std::vector<int32_t>& block) {
  block.clear();
  if (a.dtype != b.dtype || a.dtype != out.dtype) {
    NN_LOG("%s:96:ERROR:dtype mismatch in elementwise\n");
    return -1;
  }
  if (a.rank != 4 || b.rank != 4) {
    NN_LOG("%s:100:ERROR:elementwise applied to tensor with rank !=4 (a=%d,b=%d)\n", int(a.rank), int(b.rank));
    return -1;
  }
  uint16_t flags = 0;
  if (!broadcast_flags(a.dims, b.dims, flags)) {
    NN_LOG("%s:107:ERROR:elementwise op applied to mismatched shapes\n");
    return -1;
  }
  const int dt = int(a.dtype);
  // Add and sub share one code, as do max (4) and min (5); a field inside the block tells them
  // apart. An op outside 1 to 5 gets operation 0.
  const int oper = op == 1 || op == 2 ? 1 : op == 3 ? 3 : op == 4 || op == 5 ? 4 : 0;
  const uint16_t code = uint16_t(oper << 8 | dt);
  const unsigned words = (dt == 1 || dt == 2 || dt == 3) ? block_words(code) : 0;
  auto unsupported = [&]() {
    NN_LOG("%s:118:ERROR:unsupported situation for elementwise: op=%d dt=%d\n", op, dt);
    return -1;
  };
  if (words == 0) return unsupported();

  std::vector<uint8_t> by(words * 4, 0);
  put<uint16_t>(by, 0, code);
  put<uint16_t>(by, 2, flags);
  const float sa = a.stepsize, sb = b.stepsize, so = out.stepsize;
  const int32_t za = a.zero_offset, zb = b.zero_offset, zo = out.zero_offset;
  const bool sub = op == 2;

  if (code == kAddU8) {
    const float wa = sa / so, wb = sb / so;
    // Both terms of an add can push the same way, so their sum is bounded; in a subtraction the
    // larger weight alone is the bound.
    const float g = sub ? std::max(wa, wb) : wa + wb;
    const int e = int(float_exponent(g * fbits(0x3F800801u)));
    if (e > 132) {
      NN_LOG("%s:131:ERROR:scale for add or sub is too large\n");
      return unsupported();
    }
    // The shift keeps the weights within about 2^14. With wa = wb = 1, g is 2, e is 128, s is 4
    // and ma is 4096.
    const int s = std::min(132 - e, 7);
    const int16_t ma = round16(wa, 8 + s);
    const int16_t mb = round16(sub ? -wb : wb, 8 + s);
    // The products carry 8 + s fraction bits; dropping 8 leaves s, the scale at which the output
    // offset is added.
    const int64_t bias = (int64_t(zo) << s) - ((int64_t(za) * ma + int64_t(zb) * mb + 128) >> 8);
    by[4] = sub ? 1 : 0;
    put<int16_t>(by, 6, ma);
    put<int16_t>(by, 8, mb);
    put<int16_t>(by, 10, sat16(bias));
    // The bytes after the shift hold each weight split into its low 7 bits and a signed high part,
    // so a weight of -100 is stored as 28 and -1, since -1 * 128 + 28 = -100.
    put<int16_t>(by, 12, int16_t(s));
    by[14] = uint8_t(ma & 0x7f);
    by[15] = uint8_t(mb & 0x7f);
    by[16] = uint8_t((ma >> 7) & 0xff);
    by[17] = uint8_t((mb >> 7) & 0xff);
  } else if (code == kAddU16 || code == kAddI16) {
    float so2 = so;
    // Raising the output step caps the larger weight at 8192, which keeps s below from going
    // negative. The message is logged but the block is still built.
    if (code == kAddU16 && std::max(sa, sb) * 0x1p-13f > so) {
      NN_LOG("%s:150:ERROR:add or sub q16 out of scaling range\n");
      so2 = std::max(sa, sb) * 0x1p-13f;
    }
    const float wa = sa / so2, wb = sb / so2;
    const int e = int(float_exponent(std::max(wa, wb) * fbits(0x3F800150u)));
    if (code == kAddU16) {
      const int k = std::max(-1, e - 126);
      const int s = 14 - k;
      if (s < 0) return unsupported();
      const uint32_t ma = std::min<uint32_t>(32767, roundu32(wa, 15 - k));
      const uint32_t mb = std::min<uint32_t>(32767, roundu32(wb, 15 - k));
      // Subtraction is done by complementing b: (65535 - b) - (65535 - zb) equals -(b - zb), so
      // both weights stay positive. The 0xffff stored at byte 16 is the matching XOR mask for the
      // codes.
      const uint32_t zb2 = sub ? uint32_t(65535 - zb) : uint32_t(zb);
      // With 16-bit offsets and weights up to 32767 the sum can pass INT32_MAX but still fits in
      // 32 unsigned bits.
      const uint32_t sum = uint32_t(za) * ma + zb2 * mb;
      const int32_t bias = int32_t(uint32_t(int64_t(zo) << s) - (sum >> 1));
      by[4] = sub ? 1 : 0;
      put<uint16_t>(by, 6, uint16_t(ma));
      put<uint16_t>(by, 8, uint16_t(mb));
      put<int32_t>(by, 12, bias);
      put<uint16_t>(by, 16, uint16_t(sub ? 0xffff : 0));
      put<uint16_t>(by, 18, uint16_t(s));
    } else {
      const int k = std::max(0, e - 126);
      const int s = 15 - k;
      if (s < 0) return unsupported();
      const uint32_t ma = std::min<uint32_t>(32767, roundu32(wa, 15 - k));
      const int32_t mb0 = int32_t(std::min<uint32_t>(32767, roundu32(wb, 15 - k)));
      const int16_t mb = int16_t(sub ? -mb0 : mb0);
      put<uint16_t>(by, 6, uint16_t(ma));
      put<int16_t>(by, 8, mb);
      put<uint16_t>(by, 10, uint16_t(sub ? 0xffff : 0));
      put<int16_t>(by, 12, int16_t(s));
      put<uint32_t>(by, 16, ma | ma << 16);
      put<uint32_t>(by, 20, uint32_t(uint16_t(mb)) | uint32_t(uint16_t(mb)) << 16);
    }
  } else if (code == kMulU8) {
    const float m = sb * (sa / so);
    const int e = int(float_exponent(m));
    const int s = std::min(126 - e, 7);
    if (s < 0) return unsupported();
    const int16_t m16 = round16(m, 15 + s);
    // h is about half the span of the offset product, rounded to a multiple of 256, and j + h
    // equals za * zb. Subtracting h lets (a - za) * (b - zb) fit int16: with za = zb = 0 it runs
    // from -32512 to 32513. o adds the scaled h back.
    const int32_t h = ((((2 * za - 255) * (2 * zb - 255) + 256) >> 1)) & ~0xff;
    const int32_t j = za * zb - h;
    const int32_t o = (zo << s) + ((int32_t(m16) * h + 16384) >> 15);
    put<int16_t>(by, 6, m16);
    by[8] = uint8_t(za);
    by[9] = uint8_t(zb);
    put<int16_t>(by, 10, int16_t(h));
    put<int16_t>(by, 12, int16_t(j));
    put<int16_t>(by, 14, int16_t(o));
    put<int16_t>(by, 16, int16_t(s));
  } else if (code == kMulU16) {
    const float m8 = float(8.0 * double(sa) * double(sb));
    uint32_t mm;
    // The capped multiplier is this same ratio, 0.999755859375, times 2^31, so the two branches
    // meet without a jump.
    if (m8 > so * 0.999755859375f) {
      mm = 2146959360u;
    } else {
      mm = std::min<uint32_t>(0x7fffffffu, roundu32(m8 / so, 31));
    }
    // k0 centres the offset product in the int32 range, and k also folds in za * zb. The bias
    // takes the scaled k0 out again and holds the output offset with three fraction bits, hence zo
    // * 8.
    const int64_t k0 = int64_t(65535 - 2 * za) * (zb - 32768) + 32768 - za;
    const int32_t k = int32_t(uint32_t(k0 + int64_t(za) * zb));
    const int32_t bias = int32_t(uint32_t(int64_t(zo) * 8 - int64_t(uint64_t((int64_t(mm) * k0 + (1ll << 30))) >> 31)));
    put<uint32_t>(by, 8, mm);
    put<uint16_t>(by, 12, uint16_t(za));
    put<uint16_t>(by, 14, uint16_t(zb));
    put<int32_t>(by, 16, k);
    put<int32_t>(by, 20, bias);
  } else if (code == kMulI16) {
    float m = (sa * sb) / so;
    if (m > 1.0f) {
      NN_LOG("%s:216:ERROR:NOTE: scaling value of %f in mul:qint is infeasible!\n", double(m));
      m = 1.0f;
    }
    const double v = std::round(double(m) * 2147483648.0);  // half away from zero
    const uint32_t mm = v >= 2147483647.0 ? 0x7fffffffu : v <= 0 ? 0u : uint32_t(v);
    put<uint32_t>(by, 8, mm);
    put<int32_t>(by, 12, 0);
  } else if (code == kMinMaxU8) {
    by[4] = op == 5 ? 1 : 0;
    by[22] = by[4];
    auto record = [&](unsigned at, float s_in, int32_t zi) {
      // The multiplier is stored negated because int16 reaches -32768 but not 32768. At r = 1 the
      // factor just below one keeps e at 126, so s1 = s2 = 6 and mult is exactly -32768.
      float r = s_in / so;
      const int e = int(float_exponent(r * fbits(0x3F7FFF04u)));
      int s1, s2;
      if (e <= 120) {
        s1 = 0, s2 = 6;
      } else if (e <= 126) {
        s1 = e - 120, s2 = 6;
      } else if (e <= 130) {
        s1 = 7, s2 = 133 - e;
      } else if (e <= 133) {
        s1 = 7, s2 = 0;
      } else {
        NN_LOG("%s:240:ERROR:scale too large for requant qu8->qu8: %.6f\n", double(r));
        r = 128.0f, s1 = 7, s2 = 0;
      }
      const int16_t mult = round16(-r, 15 + s2 - s1);
      by[at] = uint8_t((0xff << s1) & 0xff);
      by[at + 1] = uint8_t(s2);
      put<int16_t>(by, at + 2, int16_t(zi << s1));
      put<int16_t>(by, at + 4, mult);
      put<int16_t>(by, at + 6, int16_t(zo << s2));
    };
    record(6, sa, za);
    record(14, sb, zb);
  } else {  // kMinMaxU16
    by[4] = op == 5 ? 1 : 0;
    auto requant = [&](unsigned at, float s_in, int32_t zi) {
      const float r = s_in / so;
      if (std::fabs(r) >= 8191.990234375f) NN_LOG("%s:256:ERROR:scale too large for requant qu16->qu16: %.6f\n", double(r));
      const int32_t mm = kora::sat_round_even<int32_t>(std::ldexp(r, 18));
      const int64_t t = (int64_t(mm) * (zi - 32768) + 16384) >> 15;
      const int32_t bias = int32_t(uint32_t(int64_t(zo) * 8 - std::clamp<int64_t>(t, INT32_MIN, INT32_MAX)));
      put<int32_t>(by, at, mm);
      put<int32_t>(by, at + 4, bias);
    };
    requant(8, sa, za);
    requant(16, sb, zb);
    const float lo = std::min(sa, sb), hi = std::max(sa, sb);
    const float x = 32640.0f * lo / hi;
    // Rounding up is allowed only from 130 on, where w stays at or below 32766; for smaller x it
    // could push w past int16, so x is truncated.
    const int32_t c = x >= 130.0f ? kora::sat_trunc<int32_t>(x + 0.5f) : kora::sat_trunc<int32_t>(x);
    // The weights keep the ratio of the steps: sa = 2 * sb gives c = 16320 and w = 32640. When c
    // is 0 a fixed weight avoids the division by lo.
    const int32_t w = c == 0 ? 16384 : kora::sat_round_even<int32_t>(hi * float(c) / lo);
    int32_t wa = sa >= sb ? w : c, wb = sa >= sb ? c : w;
    if (op == 5) wa = -wa, wb = -wb;
    // With both codes taken relative to 32768, a * wa - b * wb + kk has the sign of (a - za) * wa
    // - (b - zb) * wb; negated weights flip it for min.
    const int32_t kk = (zb - 32768) * wb - (za - 32768) * wa;
    put<int16_t>(by, 24, int16_t(wa));
    put<int16_t>(by, 26, int16_t(wb));
    put<int32_t>(by, 28, kk);
  }
  block.resize(words);
  std::memcpy(block.data(), by.data(), words * 4);
  return 0;
}

OpRef make_elementwise_params(AnyGraphContext ctx, OpRef out, OpRef a, OpRef b, int op) {
  OpDef const& model = out.dereference(ctx);
  OutputDef const& da = a.dereference(ctx).output_def;
  OutputDef const& db = b.dereference(ctx).output_def;
  std::vector<int32_t> words;
  if (make_elementwise_params(model.output_def, da, db, op, words) != 0) return OpRef(0);
  OutputDef od{};
  od.rank = 4;
  od.dtype = DType::Int32;
  od.dims[0] = od.dims[1] = od.dims[2] = 1;
  od.dims[3] = uint32_t(words.size());
  od.zero_offset = 0;
  od.stepsize = 0.0f;
  return graph_opdefs(*ctx.graph).gen_Const_int32_common(model, od, words.data(), unsigned(words.size() * 4));
}

}  // namespace kora::ew
