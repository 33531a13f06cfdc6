// ArgmaxResize: the shortcut map and the argmax over depth of the resized
// slice (the argmax written out here over the 8-bit slice op's output, which
// the slice tests compare with the exact resize).
#include "op/op_table.h"
#include "rr_util.h"

namespace {

using namespace rrtest;
using namespace Tdefs;

ConcreteTensor<Int32>* rec(OneOp& t, uint32_t I, uint32_t O, bool half) {
  const uint64_t step = ((uint64_t(I) << 32) + O / 2) / O;
  const int64_t start = half ? (int64_t(step) >> 1) - 0x80000000ll : 0;
  auto* x = t.flat<Int32>({1, 1, 1, 12});
  const int32_t w[12] = {int32_t(I), int32_t(O), int32_t(uint32_t(step)), int32_t(uint32_t(step >> 32)),
                         int32_t(uint32_t(uint64_t(start))), int32_t(start >> 32), int32_t(I), 0, 0, int32_t(I),
                         int32_t(uint32_t(step)), int32_t(uint32_t(step >> 32))};
  for (unsigned i = 0; i < 12; ++i) x->data_ptr()[i] = w[i];
  return x;
}

template <typename TO>
void run_argmax(char const* sig, uint32_t H, uint32_t W, uint32_t D, uint32_t OH, uint32_t OW, bool half,
                int map_code, int odd_pixel) {
  SCOPED_TRACE(::testing::Message() << sig << " " << H << "x" << W << "x" << D << " map " << map_code);
  OneOp t;
  auto* data = t.crouton<QUint8Crouton_TCM>({1, H, W, D}, {0, 0, 0, 0}, 0, 1.0f);
  auto* map = t.crouton<QUint8Crouton_TCM>({1, H, W, 4}, {0, 0, 0, 0}, 0, 1.0f);
  uint32_t k = 12345 + g_salt;
  for (long y = 0; y < long(H); ++y)
    for (long x = 0; x < long(W); ++x) {
      for (long d = 0; d < long(D); ++d) {
        k = k * 1103515245u + 12345u;
        const long i[4] = {0, y, x, d};
        *data->element_ptr(4, i) = uint8_t((k >> 16) % 200u);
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
  auto* rr = rec(t, H, OH, half);
  auto* rc = rec(t, W, OW, half);
  Op* op = t.load(sig, {data, map, rr, rc}, {out});
  Op* rs = t.load("ResizeBilinear_slice.tcm@CB*2.fi*2", {data, rr, rc}, {resized});
  ASSERT_TRUE(op && rs);
  ASSERT_EQ(t.run(op), 0);
  ASSERT_EQ(t.run(rs), 0);
  const bool shortcut = map_code != 255 && odd_pixel < 0;
  for (long y = 0; y < long(OH); ++y)
    for (long x = 0; x < long(OW); ++x) {
      int32_t want = map_code;
      if (!shortcut) {
        int best = -1;
        for (long d = 0; d < long(D); ++d) {
          const long i[4] = {0, y, x, d};
          const int v = *resized->element_ptr(4, i);
          if (v > best) {
            best = v;
            want = int32_t(d);
          }
        }
      }
      ASSERT_EQ(out->data_ptr()[y * OW + x], want) << y << "," << x;
    }
}

TEST(ArgmaxResize, ShortcutMapAndTheArgmaxOfTheResize) {
  run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 2, 8, 21, 8, 32, false, 3, -1);   // all 3
  run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 2, 8, 21, 8, 32, false, 255, -1);  // 255: resize
  run_argmax<QuantInt32_TCM>("ArgmaxResize.depth.tcm@Fs.CB*2.fi*2", 2, 8, 32, 8, 32, true, 5, 11);  // one odd code
  run_argmax<Int32_TCM>("ArgmaxResize.depth.tcm@Fi.CB*2.fi*2", 4, 16, 7, 8, 32, true, 9, 3);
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
