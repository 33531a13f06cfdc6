// A lookup-table and softmax network through the skeleton: deserialize
// (method 2) a blob of graph input, z::TableLookup with a constant table,
// z::Softmax with a constant beta, and graph output; execute (method 3) it
// twice with caller buffers; compare with the table and softmax worked out
// here in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../front_door/front_util.h"
#include "byte_table.h"

namespace {

using namespace fronttest;

class LutSoftmaxSkeleton : public FrontDoorTest {};

TEST_F(LutSoftmaxSkeleton, TableThenSoftmaxRunsFromTheRemoteCall) {
  const uint32_t H = 2, W = 3, D = 1000, n_px = H * W, n = n_px * D;
  const float beta = 0.05f;
  // Logical table v -> (v * 37 + 11) mod 256, stored in the tables' order.
  uint8_t logical[256], stored[256];
  for (uint32_t v = 0; v < 256; ++v) logical[v] = uint8_t((v * 37 + 11) & 255);
  for (uint32_t v = 0; v < 256; ++v) stored[kora::ops::table_pos(v)] = logical[v];

  Net net;
  net.c.set_tcm_bytes(2048);
  Tensor* in = net.c.flat_tensor<Tdefs::QuantUint8>({1, H, W, D}, net.c.main_block(n));
  Tensor* out = net.c.flat_tensor<Tdefs::PlainFloat>({1, H, W, D}, net.c.main_block(n * 4));
  net.blob_desc.inputs = {in};
  net.blob_desc.outputs = {out};
  Tensor* x = net.c.flat_tensor<Tdefs::QuantUint8>({1, H, W, D}, net.c.main_block(n));
  Tensor* mapped = net.c.flat_tensor<Tdefs::QuantUint8>({1, H, W, D}, net.c.main_block(n));
  Tensor* y = net.c.flat_tensor<Tdefs::PlainFloat>({1, H, W, D}, net.c.main_block(n * 4));
  Tensor* table = net.constant(net.c.flat_tensor<Tdefs::QuantUint8>({1, 1, 1, 256}, net.c.const_block(stored, 256)));
  Tensor* b = net.constant(net.c.flat_tensor<Tdefs::PlainFloat>({1, 1, 1, 1}, net.c.const_block(&beta, 4)));
  Tensor* zero = net.shape({0, 0, 0, 0});
  net.op("*Input@fB.s4*3.", {zero, net.shape({9, 9, 9, 9}), zero}, {x});
  net.op("TableLookup@fB*3", {x, table}, {mapped});
  net.op("Softmax@ff.fB.t", {mapped, b}, {y});
  net.op("*Output@ff.s4*2.", {y, net.shape({1, H, W, D}), zero}, {});

  Deserialized d = rpc_deserialize(net.blob(), 3);
  ASSERT_EQ(d.status, 0);
  std::vector<uint8_t> data(n);
  for (uint32_t i = 0; i < n; ++i) data[i] = uint8_t((i * 2654435761u) >> 24);
  for (int run = 0; run < 2; ++run) {
    ExecuteRequest req(d.graph_id, 3, d.power_id, {data}, {n * 4});
    ASSERT_EQ(req.invoke(), 0);
    std::vector<uint8_t> const& got = req.out_data[0].bytes;
    ASSERT_EQ(got.size(), size_t(n) * 4);
    for (uint32_t p = 0; p < n_px; ++p) {
      double m = -INFINITY, s = 0;
      for (uint32_t k = 0; k < D; ++k) m = std::max(m, double(beta) * logical[data[p * D + k]]);
      std::vector<double> e(D);
      for (uint32_t k = 0; k < D; ++k) s += (e[k] = std::exp(double(beta) * logical[data[p * D + k]] - m));
      for (uint32_t k = 0; k < D; ++k) {
        float v;
        std::memcpy(&v, got.data() + size_t(p * D + k) * 4, 4);
        const double want = e[k] / s;
        ASSERT_NEAR(v, want, want / 512 + 1.0 / (1 << 24)) << "pixel " << p << " depth " << k;
      }
    }
  }
  EXPECT_EQ(rpc_teardown(d.graph_id, 3, d.power_id), 0);
}

}  // namespace
