// ArgmaxResize: the shortcut map and the argmax over depth of the resized
// slice (the argmax written out here over the 8-bit slice op's output, which
// the slice tests compare with the exact resize).
#include "op/op_table.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

ConcreteTensor<Int32>* rec(OneOp& t, uint32_t I, uint32_t O, bool half, int32_t first = 0) {
  const uint64_t step = ((uint64_t(I) << 32) + O / 2) / O;
  const int64_t start = (half ? (int64_t(step) >> 1) - 0x80000000ll : 0) + (int64_t(first) << 32);
  auto* x = t.flat<Int32>({1, 1, 1, 12});
  const int32_t w[12] = {int32_t(I), int32_t(O), int32_t(uint32_t(step)), int32_t(uint32_t(step >> 32)),
                         int32_t(uint32_t(uint64_t(start))), int32_t(start >> 32), int32_t(I), 0, 0, int32_t(I),
                         int32_t(uint32_t(step)), int32_t(uint32_t(step >> 32))};
  for (unsigned i = 0; i < 12; ++i) x->data_ptr()[i] = w[i];
  return x;
}

// Exactly 4x (steps of 1/4 from row `first`, column 0) the op follows the
// fixed 4x kernel: weights (4 - i, i) x (4 - j, j), (sum + 8) >> 4, the last
// row and column repeated. Elsewhere it follows the 8-bit slice op.
template <typename TO>
void run_argmax(char const* sig, uint32_t H, uint32_t W, uint32_t D, uint32_t OH, uint32_t OW, bool half,
               int map_code, int odd_pixel, int32_t first = 0, uint32_t range = 200, uint32_t pad_rows = 0) {
  SCOPED_TRACE(::testing::Message() << sig << " " << H << "x" << W << "x" << D << " map " << map_code);
  OneOp t;
  auto* data = t.crouton<QUint8Crouton_TCM>({1, H, W, D}, {0, pad_rows, 0, 0}, 0, 1.0f);
  auto* map = t.crouton<QUint8Crouton_TCM>({1, H, W, 4}, {0, 0, 0, 0}, 0, 1.0f);
  uint32_t k = 12345 + g_salt;
  for (long y = 0; y < long(H); ++y)
    for (long x = 0; x < long(W); ++x) {
      for (long d = 0; d < long(D); ++d) {
        k = k * 1103515245u + 12345u;
        const long i[4] = {0, y, x, d};
        *data->element_ptr(4, i) = uint8_t(range < 200 ? 255 - (k >> 16) % range : (k >> 16) % range);
      }
      for (long d = 0; d < 4; ++d) {
        const long i[4] = {0, y, x, d};
        *map->element_ptr(4, i) = uint8_t(d == 0 ? map_code : 77 + y);  // other channels differ freely
      }
    }
  if (odd_pixel >= 0) {
    const long i[4] = {0, odd_pixel / long(W), odd_pixel % long(W), 0};
    *map->element_ptr(4, i) = uint8_t(map_code + 1);
  }
  auto* out = t.flat<TO>({1, OH, OW, 1});
  auto* resized = t.crouton<QUint8Crouton_TCM>({1, OH, OW, D}, {0, 0, 0, 0}, 0, 1.0f);
  const bool by4 = !half && OH <= 4 * (H - first) && 4 * W == OW;
  auto* rr = by4 ? rec(t, H, 4 * H, false, first) : rec(t, H, OH, half);
  rr->data_ptr()[1] = int32_t(OH);
  auto* rc = rec(t, W, OW, half);
  Op* op = t.load(sig, {data, map, rr, rc}, {out});
  Op* rs = t.load("ResizeBilinear_slice.tcm@CB*2.fi*2", {data, rr, rc}, {resized});
  ASSERT_TRUE(op && rs);
  ASSERT_EQ(t.run(op), 0);
  ASSERT_EQ(t.run(rs), 0);
  auto at = [&](long y, long x, long d) {
    const long i[4] = {0, std::min(y, long(H) - 1), std::min(x, long(W) - 1), d};
    return int(*data->element_ptr(4, i));
  };
  auto argmax = [&](auto value) {
    int best = -1, arg = 0;
    for (long d = 0; d < long(D); ++d)
      if (value(d) > best) {
        best = value(d);
        arg = int(d);
      }
    return arg;
  };
  const bool shortcut = map_code != 255 && odd_pixel < 0;
  for (long y = 0; y < long(OH); ++y)
    for (long x = 0; x < long(OW); ++x) {
      const int32_t want = shortcut ? map_code : by4 ? argmax([&](long d) {
        const long sy = first + y / 4, sx = x / 4, i = y % 4, j = x % 4;
        const int s = int((4 - i) * (4 - j)) * at(sy, sx, d) + int((4 - i) * j) * at(sy, sx + 1, d) +
                      int(i * (4 - j)) * at(sy + 1, sx, d) + int(i * j) * at(sy + 1, sx + 1, d) + 8;
        return std::min(s >> 4, 255);
      }) : argmax([&](long d) {
        const long i[4] = {0, y, x, d};
        return int(*resized->element_ptr(4, i));
      });
      ASSERT_EQ(out->data_ptr()[y * OW + x], want) << y << "," << x;
    }
}

TEST(ArgmaxResize, ShortcutMapAndTheArgmaxOfTheResize) {
  run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 2, 8, 21, 8, 32, false, 3, -1);   // all 3
  run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 2, 8, 21, 8, 32, false, 255, -1);  // 255: resize
  run_argmax<QuantInt32_TCM>("ArgmaxResize.depth.tcm@Fs.CB*2.fi*2", 2, 8, 32, 8, 32, true, 5, 11);  // one odd code
  run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 4, 16, 7, 8, 32, true, 9, 3);
}

TEST(ArgmaxResize, ExactlyFourTimesFollowsTheFixedKernel) {
  // From row 0, from row 3 (inside the first block) and from row 9 (in the
  // second block row, the last input row repeated); codes 249..255 give
  // many near ties. With 5 pad rows above the data the rows sit elsewhere
  // in their blocks.
  for (uint32_t pad : {0u, 5u})
    for (int32_t first : {0, 3, 9}) {
      SCOPED_TRACE(::testing::Message() << "first " << first << " pad " << pad);
      run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 11, 8, 32, 8, 32, false, 255, -1, first, 7, pad);
    }
}

TEST(ArgmaxResize, RefusesMoreThan32ChannelsOrOversizedSlices) {
  for (auto [D, OH, OW] : {std::tuple<uint32_t, uint32_t, uint32_t>{33, 8, 32}, {8, 9, 32}, {8, 8, 33}}) {
    OneOp t;
    auto* data = t.crouton<QUint8Crouton_TCM>({1, 2, 8, D});
    auto* map = t.crouton<QUint8Crouton_TCM>({1, 2, 8, 1});
    auto* out = t.flat<Int32_TCM>({1, OH, OW, 1});
    for (unsigned i = 0; i < OH * OW; ++i) out->data_ptr()[i] = 99;
    Op* op = t.load("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", {data, map, rec(t, 2, OH, false), rec(t, 8, OW, false)}, {out});
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(run_logged(t, op).first, -1);
    for (unsigned i = 0; i < OH * OW; ++i) ASSERT_EQ(out->data_ptr()[i], 99);
  }
}

}  // namespace
