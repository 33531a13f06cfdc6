// One convolutional network through the skeleton: deserialize (method 2) a
// blob of graph input, z::ConvLayer with constant weights, bias and scale,
// and graph output; execute (method 3) it with caller buffers; compare the
// output with the convolution written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../front_door/front_util.h"

namespace {

using namespace fronttest;

// An empty fixture: set-up comes from FrontDoorTest, and the suite gets a name of its own.
class ConvSkeleton : public FrontDoorTest {};

TEST_F(ConvSkeleton, ConvLayerNetworkRunsFromTheRemoteCall) {
  // Ho is 5 / 2 rounded up and Wo equals W, so the last windows hang over the bottom and right
  // edges: oh = 2 covers rows 4, 5 and 6, of which only row 4 exists.
  const uint32_t H = 5, W = 6, D = 3, FH = 3, FW = 2, Co = 4, Ho = 3, Wo = 6;  // stride 2 down, 1 across
  std::vector<uint8_t> wts(FH * FW * D * Co);
  for (size_t i = 0; i < wts.size(); ++i) wts[i] = uint8_t((i * 5 + 3) % 8);
  const float bias[Co] = {1.5f, -2.25f, 0.125f, 40.0f}, scale[Co] = {0.1f, 1.0f / 3.0f, 0.7f, 2.5f};

  Net n;
  n.c.set_tcm_bytes(2048);
  // The blob lists in and out as its inputs and outputs, while the ops write and read x and y in
  // blocks of their own. Codes are one byte, so element counts serve as block sizes.
  Tensor* in = n.c.flat_tensor<Tdefs::QuantUint8>({1, H, W, D}, n.c.main_block(H * W * D));
  Tensor* out = n.c.flat_tensor<Tdefs::QuantUint8>({1, Ho, Wo, Co}, n.c.main_block(Ho * Wo * Co));
  n.blob_desc.inputs = {in};
  n.blob_desc.outputs = {out};
  Tensor* x = n.c.flat_tensor<Tdefs::QuantUint8>({1, H, W, D}, n.c.main_block(H * W * D));
  Tensor* y = n.c.flat_tensor<Tdefs::QuantUint8>({1, Ho, Wo, Co}, n.c.main_block(Ho * Wo * Co));
  Tensor* w = n.constant(n.c.flat_tensor<Tdefs::QuantUint8>({FH, FW, D, Co}, n.c.const_block(wts.data(), uint32_t(wts.size()))));
  Tensor* b = n.constant(n.c.flat_tensor<Tdefs::PlainFloat>({1, 1, 1, Co}, n.c.const_block(bias, sizeof bias)));
  Tensor* s = n.constant(n.c.flat_tensor<Tdefs::PlainFloat>({1, 1, 1, Co}, n.c.const_block(scale, sizeof scale)));
  Tensor* zero = n.shape({0, 0, 0, 0});
  n.op("*Input@fB.s4*3.", {zero, n.shape({9, 9, 9, 9}), zero}, {x});
  // The signature covers the output first: y, x and w make fB*3, then the stride shape, b, s and
  // the two zero shapes make t*5.
  n.op("ConvLayer@fB*3.t*5", {x, w, n.shape({1, 2, 1, 1}), b, s, zero, zero}, {y});
  n.op("*Output@fB.s4*2.", {y, n.shape({1, Ho, Wo, Co}), zero}, {});

  Deserialized d = rpc_deserialize(n.blob(), 3);
  ASSERT_EQ(d.status, 0);
  std::vector<uint8_t> data(H * W * D);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7 + 1) % 16);
  // The second run repeats the call on the same graph, so state left behind by the first execute
  // would show.
  for (int run = 0; run < 2; ++run) {
    ExecuteRequest req(d.graph_id, 3, d.power_id, {data}, {Ho * Wo * Co});
    ASSERT_EQ(req.invoke(), 0);
    std::vector<uint8_t> const& got = req.out_data[0].bytes;
    int inside = 0;  // codes strictly between the limits: the case is not all saturated
    for (uint8_t v : got) inside += v > 0 && v < 255;
    EXPECT_GT(inside, 30);
    for (uint32_t oh = 0; oh < Ho; ++oh)
      for (uint32_t ow = 0; ow < Wo; ++ow)
        for (uint32_t oc = 0; oc < Co; ++oc) {
          int64_t acc = 0;
          for (uint32_t fy = 0; fy < FH; ++fy)
            for (uint32_t fx = 0; fx < FW; ++fx) {
              const uint32_t ih = 2 * oh + fy, iw = ow + fx;
              // Positions past the edge add nothing, which equals padding with code 0 below and to
              // the right.
              if (ih >= H || iw >= W) continue;
              for (uint32_t ic = 0; ic < D; ++ic)
                acc += int64_t(data[(ih * W + iw) * D + ic]) * wts[((fy * FW + fx) * D + ic) * Co + oc];
            }
          // Bias goes in before the scale, in float: with acc 0, channel 3 gives 2.5 * 40 = 100.
          const float v = scale[oc] * (float(acc) + bias[oc]);
          const double r = std::nearbyint(double(v));
          const uint8_t want = uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
          ASSERT_EQ(got[(oh * Wo + ow) * Co + oc], want) << oh << "," << ow << "," << oc;
        }
  }
  EXPECT_EQ(rpc_teardown(d.graph_id, 3, d.power_id), 0);
}

}  // namespace
