// The weight conversion op: 8-bit filters through the re-layout (strides and
// the column-split option choose the tap order), 16-bit filters as byte
// pairs with their own rounding and saturation.
#include "prep_test_util.h"

namespace {

using namespace preptest;
using namespace kdu_prep;

template <typename T>
uint8_t byte_at(ConcreteTensor<T> const& t, long h, long w, long i, long o) {
  const long idx[4] = {h, w, i, o};
  // The address comes from the tensor's own layout, so the tests can name taps and channels
  // without repeating the blocked byte order.
  return *reinterpret_cast<uint8_t const*>(t.element_addr(4, idx));
}

// Rounds x * m / 65536 with halves going up: x = 1 and m = 98304 give (98304 + 32768) >> 16 = 2.
// The bound is -(2^31 + 2^15), the lowest product that still rounds to -32768; anything below it
// would leave the int16_t range.
int16_t model16(int x, int32_t m) {
  const int64_t p = int64_t(x) * m;
  if (p < -2147516416LL) return -32768;
  return int16_t(std::min<int64_t>((p + 32768) >> 16, 32767));
}

TEST(ConvertWeights, SixteenBitPairsAndTapOrder) {
  Tensors ts;
  const uint32_t fh = 3, fw = 3, ic = 4, oc = 16;
  auto& in = ts.make<Tdefs::QuantUint16>({fh, fw, ic, oc}, 30000, 1.0f);
  for (uint32_t k = 0; k < fh * fw * ic * oc; ++k) in.data_ptr()[k] = uint16_t((k * 40503u) & 0xFFFF);
  in.data_ptr()[0] = 30000;  // equal to the zero offset
  std::vector<int32_t> mv(oc);
  // Magnitudes run from about 1.07 to 4.05 and the signs alternate, so large weights saturate at
  // both ends.
  for (uint32_t o = 0; o < oc; ++o) mv[o] = int32_t(70000 + 13007 * o) * (o % 2 ? -1 : 1);
  auto& mult = ts.qwords(mv);
  for (int stride : {1, 2}) {
    // Each 16-bit weight takes two neighbouring byte channels, hence twice the output channels.
    auto& out = ts.make<Tdefs::pkSWeights>({fh, fw, ic, 2 * oc});
    auto& strides = ts.make<Tdefs::PlainFloat>({1, uint32_t(stride), uint32_t(stride), 1});
    ASSERT_EQ((weights_rearrange_convert2signed<Tdefs::pkSWeights, Tdefs::QuantUint16>(out, in, strides, mult,
                                                                                       ts.scalar(1.0f))),
              0);
    for (uint32_t ky = 0; ky < fh; ++ky)
      for (uint32_t kx = 0; kx < fw; ++kx) {
        // At stride 1 the columns are mirrored and the rows kept, so filter column 0 lands in tap
        // column 2. Stride 2 replaces both positions with those from the helper.
        uint32_t ty = ky, tx = fw - 1 - kx;
        if (stride == 2) weights_tap_position_s2x2(&ty, &tx, ky, kx, fh, fw);
        for (uint32_t c = 0; c < ic; ++c)
          for (uint32_t o = 0; o < oc; ++o) {
            const int x = int(in.data_ptr()[((ky * fw + kx) * ic + c) * oc + o]) - 30000;
            const uint16_t v = uint16_t(model16(x, mv[o]));
            ASSERT_EQ(byte_at(out, ty, tx, c, 2 * o), v & 0xFF) << ky << kx << c << o;
            ASSERT_EQ(byte_at(out, ty, tx, c, 2 * o + 1), v >> 8) << ky << kx << c << o;
          }
      }
    // The loop takes its stride 2 positions from the helper, while here tap column 1 is written
    // out, which pins the position independently.
    EXPECT_EQ(byte_at(out, stride == 1 ? 0 : 0, stride == 1 ? 2 : 1, 0, 0), 0);  // tap (0, 0) at the zero offset
  }
  // The product is -2147549184, below the bound. Without the early return, rounding would give
  // -32769, which wraps to 32767 in 16 bits.
  EXPECT_EQ(model16(-32768, 65536 + 2), -32768);
  // The product is -2147516415, so the rounding path runs: adding 32768 gives -2147483647, which
  // shifts down to -32768, or 0x8000 as unsigned.
  EXPECT_EQ(uint16_t(model16(-65535, 32769)), 0x8000);  // just below -2147516416
}

TEST(ConvertWeights, EightBitOptionSplitsWideFilters) {
  Tensors ts;
  const uint32_t fh = 1, fw = 5, ic = 32, oc = 32;
  auto& in = ts.make<Tdefs::QuantUint8>({fh, fw, ic, oc}, 128, 1.0f);
  for (uint32_t k = 0; k < fh * fw * ic * oc; ++k) in.data_ptr()[k] = uint8_t(k * 7);
  // A multiplier of 65536 is 1.0, so each expected weight is just its input byte less 128.
  std::vector<int32_t> mv(oc, 65536);
  auto& mult = ts.qwords(mv);
  auto& strides = ts.make<Tdefs::PlainFloat>({1, 1, 1, 1});
  for (float opt : {0.0f, 1.0f}) {
    auto& out = ts.make<Tdefs::SWeights>({fh, fw, ic, oc});
    ASSERT_EQ(
        (weights_rearrange_convert2signed<Tdefs::SWeights, Tdefs::QuantUint8>(out, in, strides, mult, ts.scalar(opt))),
        0);
    std::vector<uint8_t> want(relayout_bytes(fh, fw, ic, oc, false));
    // A non-zero option corresponds to a split width of 4, which cuts the five columns into chunks
    // of 4 and 1; zero leaves the row whole.
    relayout_weights_u8_s1(in.data_ptr(), want.data(), fh, fw, ic, oc, 128, false, mv.data(), opt != 0.0f ? 4 : 0);
    EXPECT_EQ(std::memcmp(out.data_ptr(), want.data(), want.size()), 0) << opt;
    // Column 4 is tap 0 either way; column 0 is tap 4 unsplit, tap 4 of
    // the second chunk (slot 4) split as well for one row.
    EXPECT_EQ(int8_t(byte_at(out, 0, 0, 1, 2)), rescale_weight(in.data_ptr()[(4 * ic + 1) * oc + 2], 128, 65536));
  }
}

}  // namespace
