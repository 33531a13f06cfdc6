// A prepared network through the graph call interface: a float graph input
// quantised to u8 and to signed 16-bit, dequantised again and written to two
// graph outputs. Every output value is the formula's: the u8 path rounds half
// up after the half-precision step, the 16-bit path rounds the quotient, and
// both dequantise exactly (ties away from zero).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "blob_composer.h"
#include "c_interface.h"
#include "graph/graph_registry.h"
#include "quant_models.h"
#include "tensor/tensor_shape.h"

namespace {

using namespace qtest;
using namespace Tdefs;

// Collects tensors and ops for one graph blob. Tensors are created first, then ops in the order
// data flows through them, and compose is called on c last; the raw pointers handed out stay valid
// only while the Network lives.
class Network {
 public:
  Network() : c(1u << 20) {}
  template <typename T>
  Tensor* flat(std::array<unsigned, 4> dims, int32_t offset, float scale) {
    OutputDef od{};
    od.rank = 4;
    od.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = dims[i];
    od.zero_offset = offset;
    od.stepsize = scale;
    // The size is in bytes: a float tensor of 1 x 2 x 4 x 32 takes 1024. The storage comes from
    // the composer's main block, not from the tensor.
    const uint32_t bytes = dims[0] * dims[1] * dims[2] * dims[3] * uint32_t(sizeof(typename ConcreteTensor<T>::element_type));
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, od, *c.graph(),
                                                 static_cast<typename ConcreteTensor<T>::element_type*>(c.main_block(bytes)));
    // Taken before the move, which leaves t empty.
    Tensor* raw = t.get();
    owned.push_back(std::move(t));
    return raw;
  }
  Tensor* shape(std::array<uint32_t, 4> const& d) {
    auto t = std::make_unique<TensorShape<4>>(d.data());
    Tensor* raw = t.get();
    owned.push_back(std::move(t));
    // The writer runs later, with the composer it is given, so it captures the raw pointer by
    // value. Shapes go to the unlisted entries but draw ids from the same counter as ops.
    blob.unlisted.push_back(blobc::OpEntry{blobc::OpSpec{"Shape", next_id++}, [raw](blobc::BlobComposer& b) { b.tensor(raw); }});
    return raw;
  }
  void op(std::string const& sig, std::vector<Tensor const*> const& in, std::vector<Tensor const*> const& out) {
    // The vectors are captured by copy because callers pass temporaries that are gone when the
    // writer runs. The first word holds the input count in its low half and the output count in
    // its high half, 3 | 1 << 16 for the input op; inputs are then written as references and
    // outputs as tensors.
    blob.listed.push_back(blobc::OpEntry{blobc::OpSpec{sig, next_id++}, [in, out](blobc::BlobComposer& b) {
                                           b.word(uint32_t(in.size() | out.size() << 16));
                                           for (Tensor const* t : in) b.ref(t);
                                           for (Tensor const* t : out) b.tensor(t);
                                         }});
  }
  blobc::BlobComposer c;
  blobc::GraphBlobSpec blob;
  // Declared after c, so the tensors are destroyed before the composer whose graph and memory they
  // were built on.
  std::vector<std::unique_ptr<Tensor>> owned;
  uint64_t next_id = 1;
};

// Describes the caller's buffer without copying it, so the buffer must outlive the execute call.
// The length is in bytes, and the remaining fields start at zero.
TensorDef def_for(void* p, uint32_t bytes) {
  TensorDef d{};
  d.data = uint32_t(reinterpret_cast<uintptr_t>(p));
  d.buffer_length = bytes;
  return d;
}

TEST(QuantizeNetwork, FloatThroughQuantizeDequantizeAndOutput) {
  const std::array<unsigned, 4> dims = {1, 2, 4, 32};
  const uint32_t n = 256;
  // s16 is a power of two, so dividing by it is exact; 0.1 has no exact binary form.
  const float s8 = 0.1f, s16 = 1.0f / 256.0f;
  const int32_t o8 = 128, o16 = -3;
  Network net;
  net.c.set_tcm_bytes(2048);
  Tensor* in = net.flat<PlainFloat>(dims, 0, 1.0f);
  Tensor* out_a = net.flat<PlainFloat>(dims, 0, 1.0f);
  Tensor* out_b = net.flat<PlainFloat>(dims, 0, 1.0f);
  Tensor* work = net.flat<PlainFloat>(dims, 0, 1.0f);
  Tensor* q8 = net.flat<QuantUint8>(dims, o8, s8);
  Tensor* q16 = net.flat<QuantInt16>(dims, o16, s16);
  Tensor* back_a = net.flat<PlainFloat>(dims, 0, 1.0f);
  Tensor* back_b = net.flat<PlainFloat>(dims, 0, 1.0f);
  net.blob.inputs = {in};
  net.blob.outputs = {out_a, out_b};
  Tensor* zero = net.shape({0, 0, 0, 0});
  Tensor* unused = net.shape({1, 1, 1, 1});
  Tensor* geometry = net.shape({dims[0], dims[1], dims[2], dims[3]});
  // The last number picks the graph output: zero sends back_a to out_a, and this one sends back_b
  // to out_b.
  Tensor* second = net.shape({0, 0, 0, 1});
  net.op("*Input@ff.s4*3.", {zero, unused, unused}, {work});
  net.op("Quantize@fB.ff", {work}, {q8});
  net.op("Dequantize@ff.fB", {q8}, {back_a});
  net.op("Quantize@fh.ff", {work}, {q16});
  // Goes from 16-bit codes back to float, so this row is the dequantising half of the second path.
  net.op("Quantize@ff.fh", {q16}, {back_b});
  net.op("*Output@ff.s4*2.", {back_a, geometry, zero}, {});
  net.op("*Output@ff.s4*2.", {back_b, geometry, second}, {});
  const std::vector<uint32_t> blob = net.c.compose(net.blob);

  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  ASSERT_NE(id, 0u);
  // Prefilled with -1, so an element left unwritten cannot pass where zero is expected.
  std::vector<float> x(n), a(n, -1.0f), b(n, -1.0f);
  const float specials[] = {0.0f, -0.0f, 2.55f, -2.55f, 12.7f, -12.8f, 0.05f, 0.15f, 1e-40f, 1e30f, -1e30f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 127.99f, -128.0f, 1.0f / 512.0f, 3.0f / 512.0f};
  // After the 18 special values come multiples of 0.0937 from about -10.3 to 11.9, inside the u8
  // path's real range of -12.8 to 12.7.
  for (uint32_t k = 0; k < n; ++k) x[k] = k < std::size(specials) ? specials[k] : float(int(k) - 128) * 0.0937f;
  TensorDef ins[1] = {def_for(x.data(), n * 4)};
  TensorDef outs[2] = {def_for(a.data(), n * 4), def_for(b.data(), n * 4)};
  ASSERT_EQ(corvane_nn_execute(id, ins, 1, outs, 2), 0);
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t code8 = kernel_u8_model(x[k], s8, o8);
    // Bits are compared, so a code equal to the offset must give +0.0, even for an input of -0.0.
    // For 2.55 the quotient 25.5 rounds up to 26, code 154, and returns as 2.6; -2.55 gives -25
    // and returns as -2.5.
    EXPECT_EQ(fbits(a[k]), code8 == o8 ? 0u : fbits(round_away(double(s8) * (int32_t(code8) - o8)))) << x[k];
    // The 16-bit code: x / s + 32768 + o rounded, saturated, with bit 15
    // flipped back (quotients within 2/64 of a half-integer are left out:
    // the fixed point keeps 6 fractional bits).
    int64_t u;
    if (std::isnan(x[k])) {
      u = 65535;
    } else {
      // Adding 32768 moves the signed codes to 0..65535. For x = 1.0 this is 256 + 32768 - 3 =
      // 33021, which becomes code 253 and returns as 256 / 256 = 1.0.
      const double v = double(x[k]) / double(s16) + 32768.0 + o16;
      // Only the 16-bit check is skipped, as the u8 one is already done. 1/512 lands on 32765.5
      // and is left out here.
      if (std::fabs(v - std::floor(v) - 0.5) < 2.0 / 64.0 && std::fabs(v) < 1e6) continue;
      // Both ends are tested before the conversion, so an infinity is never cast to an integer.
      u = v >= 65535.0 ? 65535 : (v <= 0.0 ? 0 : int64_t(std::floor(v + 0.5)));
    }
    const int32_t code16 = int32_t(u) - 32768;
    EXPECT_EQ(fbits(b[k]), code16 == o16 ? 0u : fbits(round_away(double(s16) * (code16 - o16)))) << x[k];
  }
  // Both descriptors started with these fields at zero, so the values come from the run.
  EXPECT_EQ(outs[0].rank, 4u);
  EXPECT_EQ(outs[1].data_length, n * 4);
  EXPECT_EQ(corvane_nn_teardown(id), 0);
}

}  // namespace

namespace {

using namespace qtest;
using namespace Tdefs;

TEST(QuantizeNetwork, HalfThroughQuantizeDequantizeAndOutput) {
  const std::array<unsigned, 4> dims = {1, 1, 2, 100};  // 200: the flat forms' main loop and a tail of 72
  const uint32_t n = 200;
  const float s8 = 0.1f;
  const int32_t o8 = 100;
  Network net;
  net.c.set_tcm_bytes(2048);
  Tensor* in = net.flat<PlainFloat16>(dims, 0, 1.0f);
  Tensor* out = net.flat<PlainFloat16>(dims, 0, 1.0f);
  Tensor* work = net.flat<PlainFloat16>(dims, 0, 1.0f);
  Tensor* q8 = net.flat<QuantUint8>(dims, o8, s8);
  Tensor* back = net.flat<PlainFloat16>(dims, 0, 1.0f);
  net.blob.inputs = {in};
  net.blob.outputs = {out};
  Tensor* zero = net.shape({0, 0, 0, 0});
  Tensor* unused = net.shape({1, 1, 1, 1});
  Tensor* geometry = net.shape({dims[0], dims[1], dims[2], dims[3]});
  net.op("*Input@t.s4*3.", {zero, unused, unused}, {work});
  net.op("Quantize@fB.fe", {work}, {q8});
  net.op("Dequantize@fe.fB", {q8}, {back});
  net.op("*Output@fe.s4*2.", {back, geometry, zero}, {});
  const std::vector<uint32_t> blob = net.c.compose(net.blob);

  uint32_t id = 0;
  ASSERT_EQ(corvane_nn_deserialize(&id, blob.data(), uint32_t(blob.size() * 4)), 0);
  ASSERT_NE(id, 0u);
  // 0xFFFF is a NaN as a half, and the expected values are all finite, so an unwritten element
  // cannot match.
  std::vector<uint16_t> x(n), y(n, 0xFFFF);
  for (uint32_t k = 0; k < n; ++k) {
    const float v = k == 0 ? std::numeric_limits<float>::infinity()
                           : k == 1 ? -std::numeric_limits<float>::infinity()
                                    : k == 2 ? std::numeric_limits<float>::quiet_NaN()
                                             : k == 3 ? 6e-8f : float(int(k) - 100) * 0.137f;
    // The model later reads x back from these bits, so it starts from the same rounded half as the
    // network.
    x[k] = hbits(static_cast<_Float16>(v));
  }
  TensorDef ins[1] = {def_for(x.data(), n * 2)};
  TensorDef outs[1] = {def_for(y.data(), n * 2)};
  ASSERT_EQ(corvane_nn_execute(id, ins, 1, outs, 1), 0);
  const float r = 1.0f / s8;
  // Dequantising multiplies by the scale rounded to half, about 0.099976, while quantising uses
  // the reciprocal of the single-precision scale.
  const float sh = float(static_cast<_Float16>(s8));
  for (uint32_t k = 0; k < n; ++k) {
    const float xv = float(from_hbits(x[k]));
    int64_t code;
    if (k < 128) {  // the main loop: the product rounded to half, then to an integer
      // The two roundings can matter: at k = 50 the product -68.515625 becomes -68.5 as a half,
      // then -68, code 32, where the tail's formula would give -69 and code 31. NaN becomes 0 and
      // so code 100; the infinities saturate to 255 and 0.
      code = clamp64(rne(double(float(static_cast<_Float16>(xv * r))), -32768, 32767) + o8, 0, 255);
    } else {  // the tail: single precision to an integer
      code = clamp64(rne(double(xv * r), INT32_MIN, INT32_MAX) + o8, 0, 255);
    }
    const uint16_t want = hbits(static_cast<_Float16>(float(int32_t(code) - o8) * sh));
    EXPECT_EQ(y[k], want) << "x " << xv << " code " << code;
  }
  EXPECT_EQ(corvane_nn_teardown(id), 0);
}

}  // namespace
