// Weight re-layout: every byte of the blocked, packed and shuffled outputs
// against an independent writer of the layouts (block rules, tap orders,
// zero-point padding, per-channel rescale), and the 16-bit conversion's byte
// pairs.
#include <functional>

#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;

enum class Lay { blocked, packed, shuffled };
enum class Order { plain, split4, stride2 };

// Tap slot of filter tap (ky, kx).
uint32_t slot_of(Order ord, uint32_t ky, uint32_t kx, uint32_t fh, uint32_t fw) {
  // Rows stay in order but columns run right to left: in a 3x3 filter tap (0, 0) takes slot 2 and
  // (0, 2) slot 0.
  if (ord == Order::plain) return ky * fw + (fw - 1 - kx);
  if (ord == Order::split4) {
    // The rightmost four columns of every row come first, then the remaining fw - 4 columns. For a
    // 2x7 filter (1, 6) is slot 4, (0, 2) slot 8 and (1, 0) slot 13. The subtraction is unsigned,
    // so callers use this order only when fw > 4.
    if (kx >= fw - 4) return 4 * ky + (fw - 1 - kx);
    return 4 * fh + (fw - 4) * ky + (fw - 5 - kx);
  }
  // Counts taps phase by phase (row parity, then column parity), rows downward and columns right
  // to left, until it meets the wanted one. x is signed so that the downward loop can end below 0.
  uint32_t n = 0;
  for (uint32_t rp = 0; rp < 2; ++rp)
    for (uint32_t cp = 0; cp < 2; ++cp)
      for (uint32_t y = rp; y < fh; y += 2)
        for (int x = int(fw) - 1; x >= 0; --x) {
          if (uint32_t(x) % 2 != cp) continue;
          if (y == ky && uint32_t(x) == kx) return n;
          ++n;
        }
  return ~0u;
}

// Two steps, each with its own saturation: a floored product in units of 1/32768, then a halving
// that rounds half up, so m = 65536 is a factor of one. For w = 200, zp = 128: 72 x 2 = 144, then
// 145 >> 1 = 72.
int8_t rescale_model(int w, int zp, int32_t m) {
  const double p = std::floor(double(m) * double(w - zp) / 32768.0);
  const int64_t s16 = std::clamp<int64_t>(int64_t(p), -32768, 32767);
  return int8_t(std::clamp<int64_t>((s16 + 1) >> 1, -128, 127));
}

std::vector<uint8_t> expected(Lay lay, Order ord, std::vector<uint8_t> const& src, uint32_t fh, uint32_t fw,
                              uint32_t ic, uint32_t oc, int zp, std::vector<int32_t> const& m) {
  // The packed layout pads input channels only to a multiple of 4, the other two to 32. Six inputs
  // thus take 8 or 32 channels per tap.
  const uint32_t icp = lay == Lay::packed ? (ic + 3) / 4 * 4 : (ic + 31) / 32 * 32;
  const uint32_t ocp = (oc + 31) / 32 * 32;
  std::vector<uint8_t> out(size_t(fh) * fw * icp * ocp, 0xEE);
  for (uint32_t ky = 0; ky < fh; ++ky)
    for (uint32_t kx = 0; kx < fw; ++kx) {
      const uint32_t sl = slot_of(ord, ky, kx, fh, fw), ty = sl / fw, tx = sl % fw;
      for (uint32_t i = 0; i < icp; ++i)
        for (uint32_t o = 0; o < ocp; ++o) {
          size_t pos;
          // Within a 1024-byte unit of 32 x 32 channels, four consecutive inputs of one output sit
          // side by side: i = 5, o = 2 lands at 128 + 8 + 1 = 137.
          const size_t in_unit = ((i / 4) % 8) * 128 + (o % 32) * 4 + i % 4;
          if (lay == Lay::blocked) {
            // Blocked keeps all input blocks of an output block together; shuffled below swaps
            // that nesting. Packed has no input blocks: each tap holds all its icp / 4 vectors
            // before the next tap starts.
            pos = (size_t(((o / 32) * (icp / 32) + i / 32) * fh + ty) * fw + tx) * 1024 + in_unit;
          } else if (lay == Lay::shuffled) {
            pos = (size_t(((i / 32) * (ocp / 32) + o / 32) * fh + ty) * fw + tx) * 1024 + in_unit;
          } else {
            pos = ((size_t((o / 32) * fh + ty) * fw + tx) * (icp / 4) + i / 4) * 128 + (o % 32) * 4 + i % 4;
          }
          // Padding must not index src or m, whose sizes follow the real depths. It takes w = zp,
          // so its rescaled byte is always 0.
          const bool live = i < ic && o < oc;
          const int w = live ? src[((size_t(ky) * fw + kx) * ic + i) * oc + o] : zp;
          out[pos] = uint8_t(rescale_model(w, zp, live ? m[o] : 0));
        }
    }
  return out;
}

struct Case {
  Lay lay;
  Order ord;
  uint32_t fh, fw, ic, oc;
  int zp;
};

TEST(Relayout, EveryByteOfEveryLayout) {
  const Case cases[] = {
      {Lay::blocked, Order::plain, 1, 1, 3, 5, 128},  {Lay::blocked, Order::plain, 3, 3, 40, 37, 100},
      {Lay::blocked, Order::split4, 2, 7, 6, 33, 7},  {Lay::blocked, Order::stride2, 3, 3, 35, 8, 128},
      {Lay::packed, Order::plain, 3, 3, 6, 40, 90},   {Lay::packed, Order::stride2, 5, 4, 3, 32, 1},
      {Lay::packed, Order::split4, 1, 6, 9, 16, 255}, {Lay::shuffled, Order::plain, 3, 2, 70, 45, 128},
      {Lay::blocked, Order::stride2, 1, 4, 4, 4, 0},  {Lay::blocked, Order::plain, 2, 2, 64, 64, 128},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "layout " << int(c.lay) << " order " << int(c.ord) << " " << c.fh << "x"
                                      << c.fw << " " << c.ic << "->" << c.oc);
    std::vector<uint8_t> src(size_t(c.fh) * c.fw * c.ic * c.oc);
    for (size_t k = 0; k < src.size(); ++k) src[k] = uint8_t((k * 2654435761u) >> 13);
    std::vector<int32_t> m(c.oc);
    // Every third channel gets a negative multiplier. Magnitudes run from 20000 to 81551 at o =
    // 63, factors of about 0.31 to 1.24.
    for (uint32_t o = 0; o < c.oc; ++o) m[o] = int32_t(20000 + 977 * o) * (o % 3 == 2 ? -1 : 1);
    const auto want = expected(c.lay, c.ord, src, c.fh, c.fw, c.ic, c.oc, c.zp, m);
    ASSERT_EQ(want.size(), relayout_bytes(c.fh, c.fw, c.ic, c.oc, c.lay == Lay::packed));
    // The 256 extra bytes keep their 0xEE unless a routine writes past the size that
    // relayout_bytes reports.
    std::vector<uint8_t> got(want.size() + 256, 0xEE);
    if (c.lay == Lay::shuffled) {
      relayout_weights_u8_shuffled(src.data(), got.data(), c.fh, c.fw, c.ic, c.oc, uint32_t(c.zp), m.data());
    } else if (c.ord == Order::stride2) {
      relayout_weights_u8_s2x2(src.data(), got.data(), c.fh, c.fw, c.ic, c.oc, uint32_t(c.zp), c.lay == Lay::packed,
                               m.data());
    } else {
      // The last argument is the number of trailing columns stored first: 4 for the split order, 0
      // for plain.
      relayout_weights_u8_s1(src.data(), got.data(), c.fh, c.fw, c.ic, c.oc, uint32_t(c.zp), c.lay == Lay::packed,
                             m.data(), c.ord == Order::split4 ? 4 : 0);
    }
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(int(got[k]), int(want[k])) << "byte " << k;
    for (size_t k = want.size(); k < got.size(); ++k) ASSERT_EQ(got[k], 0xEE) << "past the end " << k;
  }
}

TEST(Relayout, RescaleEdges) {
  EXPECT_EQ(rescale_weight(200, 128, 65536), 72);
  EXPECT_EQ(rescale_weight(200, 128, 131072), 127);
  EXPECT_EQ(rescale_weight(0, 255, 131072), -128);
  EXPECT_EQ(rescale_weight(77, 77, 0x7FFFFFFF), 0);
}

TEST(Relayout, TapMaps) {
  // 3x3 stride 2: slots 0..8 hold (0,2), (0,0), (2,2), (2,0), (0,1), (2,1), (1,2), (1,0), (1,1).
  const uint32_t taps[9][2] = {{0, 2}, {0, 0}, {2, 2}, {2, 0}, {0, 1}, {2, 1}, {1, 2}, {1, 0}, {1, 1}};
  for (uint32_t n = 0; n < 9; ++n) {
    uint32_t r, c;
    weights_tap_position_s2x2(&r, &c, taps[n][0], taps[n][1], 3, 3);
    EXPECT_EQ(r * 3 + c, n);
  }
  for (uint32_t fw = 1; fw <= 8; ++fw)
    for (uint32_t fh = 1; fh <= 3; ++fh)
      for (uint32_t ky = 0; ky < fh; ++ky)
        for (uint32_t kx = 0; kx < fw; ++kx) {
          uint32_t r, c;
          weights_tap_position(&r, &c, ky, kx, fh, fw);
          // The stride-1 map switches to the split order by itself once the filter is wider than
          // 4, so widths 1 to 8 cover both sides of that switch.
          EXPECT_EQ(r * fw + c, slot_of(fw > 4 ? Order::split4 : Order::plain, ky, kx, fh, fw));
          weights_tap_position_s2x2(&r, &c, ky, kx, fh, fw);
          EXPECT_EQ(r * fw + c, slot_of(Order::stride2, ky, kx, fh, fw));
        }
}

TEST(Relayout, ColumnMinMax) {
  std::vector<uint8_t> rows(3 * 200);
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = uint8_t(k * 37);
  uint8_t mm[256];
  // Three rows lie 200 bytes apart, but one call covers 128 columns: minima go to mm[0..127] and
  // maxima to mm[128..255].
  column_minmax_u8(mm, rows.data(), 0, 3, 200);
  for (int c = 0; c < 128; ++c) {
    EXPECT_EQ(mm[c], std::min({rows[c], rows[200 + c], rows[400 + c]}));
    EXPECT_EQ(mm[128 + c], std::max({rows[c], rows[200 + c], rows[400 + c]}));
  }
  std::vector<uint16_t> h(2 * 70);
  for (size_t k = 0; k < h.size(); ++k) h[k] = uint16_t(k * 7919);
  uint16_t mh[128];
  // With a count of one row, the minimum and maximum of each of the 64 columns must be the same
  // value.
  column_minmax_u16(mh, h.data(), 0, 1, 70);
  for (int c = 0; c < 64; ++c) EXPECT_EQ(mh[c], mh[64 + c]);
}

}  // namespace
