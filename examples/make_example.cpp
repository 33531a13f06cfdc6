// make_example: writes the shipped example networks as prepared-graph blobs,
// with their inputs, the outputs they must produce and the runner's argument
// files.
//
//   make_example OUT_DIR
//
// example.blob (network 7): three graph inputs of three element types and
// four graph outputs, through the graph I/O ops:
//   input 0, float32 1x4x8x16  -> *Input (quantised to u8, scale 1/16,
//                                 offset 128) -> *Output        -> output 0
//   input 1, int16   1x6x10x8  -> *InputSlicePad into TCM, one row and
//                                 column of -7 around -> *Output -> output 1
//   input 2, u8      1x3x5x64  -> *InputSlice into TCM -> *OutputSlice at
//                                 (0, 1, 2, 0) of a 1x5x9x64 output -> output 2
//   a constant crouton tensor 1x8x8x32 (u8) -> *Output (crouton to flat)
//                                                                -> output 3
// npxr.blob (network 50): the RGB888 frame that the product interface makes
// from a YCbCr 4:2:0 camera frame, copied through TCM into the output.
// convnet.blob (network 8): a small quantised convolutional network on the
// matrix-unit path, a u8 1x96x96x3 camera frame in, class probabilities per
// cell of a 16x16 grid out:
//   *Input -> staged into a crouton in TCM (depth padded to 32) -> 3x3
//   convolution (3 -> 32) -> 1x1 convolution (32 -> 32) -> residual add of
//   the two convolutions ->
//   2x2 max pool, stride 2 -> back to main memory, flat -> nearest-neighbour
//   resize from 47x47 to 16x16 (half-pixel centres) -> softmax over the 32
//   channels (beta 1/16, step 1/255) -> *Output (1x16x16x32)
// Each convolution has deterministic signed 8-bit weights, re-laid for the
// matrix unit, and a block of per-channel scale words and biases; both are
// constants that the network stages into TCM before the convolution. The
// expected output comes from the element model below, not from the library.
//
// Files: the blobs, input_*.npy / .raw, convnet_input.npy, expected_*.raw,
// convnet_expected.raw, example.args, npxr.args and convnet.args (one runner
// argument per line).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "conv_prep.h"
#include "graph/graph.h"
#include "kernels/colour_conversion.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace {

using Dims = std::array<unsigned, 4>;

unsigned count(Dims const& d) { return d[0] * d[1] * d[2] * d[3]; }

bool write(std::string const& path, void const* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(static_cast<char const*>(data), std::streamsize(n))) {
    std::fprintf(stderr, "make_example: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool write_npy(std::string const& path, char const* descr, Dims const& d, void const* data, size_t n) {
  std::string h = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                  std::to_string(d[0]) + ", " + std::to_string(d[1]) + ", " + std::to_string(d[2]) + ", " +
                  std::to_string(d[3]) + "), }";
  while ((10 + h.size() + 1) % 64 != 0) h += ' ';
  h += '\n';
  std::vector<uint8_t> out(10 + h.size() + n);
  const uint8_t lead[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, uint8_t(h.size()), uint8_t(h.size() >> 8)};
  std::memcpy(out.data(), lead, 10);
  std::memcpy(out.data() + 10, h.data(), h.size());
  std::memcpy(out.data() + 10 + h.size(), data, n);
  return write(path, out.data(), out.size());
}

// A blob under construction: tensors owned here (destroyed before the
// composer), shapes and constants as unlisted ops, graph ops on the main
// list in order.
class Net {
 public:
  Net() = default;
  ~Net() { owned_.clear(); }

  // The output definition of a rank-4 tensor.
  static OutputDef def(DType dtype, Dims const& d, int32_t offset, float scale) {
    OutputDef od{};
    od.rank = 4;
    od.dtype = dtype;
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = d[i];
    od.zero_offset = offset;
    od.stepsize = scale;
    return od;
  }
  template <typename T>
  Tensor* flat(Dims const& d, void* storage, int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, def(T::dtype, d, offset, scale), *c.graph(),
                                                 static_cast<typename ConcreteTensor<T>::element_type*>(storage));
    Tensor* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  // A flat tensor whose extent along one axis stops short of its padded
  // storage (weights for fewer input channels than a group of them holds).
  template <typename T>
  Tensor* flat_narrowed(Dims const& padded, unsigned axis, unsigned extent, void* storage) {
    auto* t = static_cast<ConcreteTensor<T>*>(flat<T>(padded, storage));
    shapes_.push_back(*t->shape());
    shapes_.back().dims[axis] = extent;
    *t->shape_slot() = &shapes_.back();
    return t;
  }
  // A crouton tensor of u8 whose blocks lie in one constant pool.
  ConcreteTensor<Tdefs::QUint8Crouton>* crouton_const(Dims const& d) {
    auto t = std::make_unique<ConcreteTensor<Tdefs::QUint8Crouton>>(nullptr, def(DType::QUInt8, d, 0, 1.0f), *c.graph());
    const unsigned n = t->blocktab_len();
    const std::vector<uint8_t> zero(size_t(n) * 2048, 0);
    auto* pool = static_cast<uint8_t*>(c.const_block(zero.data(), uint32_t(zero.size())));
    for (unsigned i = 0; i < n; ++i) *t->blocktab_at(i) = pool + size_t(i) * 2048;
    auto* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  // A crouton tensor with leading pads, its blocks in TCM or in one block of
  // main memory.
  template <typename T>
  ConcreteTensor<T>* crouton(Dims const& d, std::array<unsigned, 4> const& pads, bool tcm, int32_t offset = 0,
                             float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, def(T::dtype, d, offset, scale), *c.graph());
    t->change_pad(pads, *c.graph()->allocator());
    const unsigned n = t->blocktab_len();
    auto* pool = tcm ? nullptr : static_cast<uint8_t*>(c.main_block(n * 2048));
    for (unsigned i = 0; i < n; ++i) *t->blocktab_at(i) = tcm ? c.tcm_block(2048, 2048) : pool + size_t(i) * 2048;
    auto* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  Tensor* shape(std::array<uint32_t, 4> const& d) {
    auto t = std::make_unique<TensorShape<4>>(d.data());
    Tensor* raw = t.get();
    owned_.push_back(std::move(t));
    unlisted("Shape", raw);
    return raw;
  }
  // A constant: its record in an unlisted "Const" op.
  void constant(Tensor const* t) { unlisted("Const", t); }
  void op(std::string const& signature, std::vector<Tensor const*> inputs, std::vector<Tensor const*> outputs) {
    blob_desc.listed.push_back(blobc::OpEntry{blobc::OpSpec{signature, next_id_++}, [inputs, outputs](blobc::BlobComposer& b) {
                                           b.word(uint32_t(inputs.size() | outputs.size() << 16));
                                           for (Tensor const* t : inputs) b.ref(t);
                                           for (Tensor const* t : outputs) b.tensor(t);
                                         }});
  }
  std::vector<uint32_t> blob() { return c.compose(blob_desc); }

  blobc::BlobComposer c{8u << 20};
  blobc::GraphBlobSpec blob_desc;

 private:
  void unlisted(char const* name, Tensor const* t) {
    blob_desc.unlisted.push_back(
        blobc::OpEntry{blobc::OpSpec{name, next_id_++}, [t](blobc::BlobComposer& b) { b.tensor(t); }});
  }
  std::vector<std::unique_ptr<Tensor>> owned_;
  std::deque<Shape<4>> shapes_;
  uint64_t next_id_ = 1;
};

bool write_blob(std::string const& path, std::vector<uint32_t> const& words) {
  return write(path, words.data(), words.size() * 4);
}

// ---- example.blob --------------------------------------------------------------

bool make_main_example(std::string const& dir) {
  const Dims d0{1, 4, 8, 16}, d1{1, 6, 10, 8}, d1p{1, 8, 12, 8}, d2{1, 3, 5, 64}, d2f{1, 5, 9, 64}, d3{1, 8, 8, 32};
  constexpr int32_t kPad = -7;

  // Inputs and what the network must make of them.
  std::vector<float> in0(count(d0));
  std::vector<uint8_t> out0(count(d0));
  for (unsigned i = 0; i < in0.size(); ++i) {
    const int step = int((i * 7u) % 97u) - 48;  // multiples of 1/16 quantise exactly
    in0[i] = float(step) * 0.0625f;
    out0[i] = uint8_t(step + 128);
  }
  std::vector<int16_t> in1(count(d1));
  for (unsigned i = 0; i < in1.size(); ++i) in1[i] = int16_t(int((i * 37u) % 2001u) - 1000);
  std::vector<int16_t> out1(count(d1p), int16_t(kPad));
  for (unsigned h = 0; h < d1[1]; ++h)
    for (unsigned w = 0; w < d1[2]; ++w)
      for (unsigned c = 0; c < d1[3]; ++c)
        out1[((h + 1) * d1p[2] + (w + 1)) * d1p[3] + c] = in1[(h * d1[2] + w) * d1[3] + c];
  std::vector<uint8_t> in2(count(d2));
  for (unsigned i = 0; i < in2.size(); ++i) in2[i] = uint8_t(i * 13u + 5u);
  std::vector<uint8_t> out2(count(d2f), 0);
  for (unsigned h = 0; h < d2[1]; ++h)
    for (unsigned w = 0; w < d2[2]; ++w)
      for (unsigned c = 0; c < d2[3]; ++c)
        out2[((h + 1) * d2f[2] + (w + 2)) * d2f[3] + c] = in2[(h * d2[2] + w) * d2[3] + c];
  std::vector<uint8_t> out3(count(d3));

  Net n;
  n.c.set_tcm_bytes(16384);
  Tensor* g_in0 = n.flat<Tdefs::PlainFloat>(d0, n.c.main_block(count(d0) * 4));
  Tensor* g_in1 = n.flat<Tdefs::QuantInt16>(d1, n.c.main_block(count(d1) * 2));
  Tensor* g_in2 = n.flat<Tdefs::QuantUint8>(d2, n.c.main_block(count(d2)));
  Tensor* g_out0 = n.flat<Tdefs::QuantUint8>(d0, n.c.main_block(count(d0)), 128, 0.0625f);
  Tensor* g_out1 = n.flat<Tdefs::QuantInt16>(d1p, n.c.main_block(count(d1p) * 2));
  Tensor* g_out2 = n.flat<Tdefs::QuantUint8>(d2f, n.c.main_block(count(d2f)));
  Tensor* g_out3 = n.flat<Tdefs::QuantUint8>(d3, n.c.main_block(count(d3)));
  n.blob_desc.inputs = {g_in0, g_in1, g_in2};
  n.blob_desc.outputs = {g_out0, g_out1, g_out2, g_out3};

  // Working tensors.
  Tensor* q0 = n.flat<Tdefs::QuantUint8>(d0, n.c.main_block(count(d0)), 128, 0.0625f);
  Tensor* t1 = n.flat<Tdefs::QuantInt16_TCM>(d1p, n.c.tcm_block(count(d1p) * 2, 2048));
  Tensor* t2 = n.flat<Tdefs::QuantUint8_TCM>(d2, n.c.tcm_block(count(d2), 2048));
  ConcreteTensor<Tdefs::QUint8Crouton>* k3 = n.crouton_const(d3);
  for (unsigned h = 0; h < d3[1]; ++h)
    for (unsigned w = 0; w < d3[2]; ++w)
      for (unsigned c = 0; c < d3[3]; ++c) {
        const uint8_t v = uint8_t(h * 32 + w * 4 + c * 3);
        const long idx[4] = {0, long(h), long(w), long(c)};
        *static_cast<uint8_t*>(k3->element_addr(4, idx)) = v;
        out3[(h * d3[2] + w) * d3[3] + c] = v;
      }
  n.constant(k3);
  int32_t pad_value = kPad;
  Tensor* pad = n.flat<Tdefs::Int32>({1, 1, 1, 1}, n.c.const_block(&pad_value, 4));
  n.constant(pad);

  auto index = [&](uint32_t k) { return n.shape({0, 0, 0, k}); };
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* unused = n.shape({1, 1, 1, 1});

  // input 0: quantised, whole.
  n.op("*Input@fB.s4*3.", {index(0), unused, unused}, {q0});
  n.op("*Output@fB.s4*2.", {q0, n.shape({d0[0], d0[1], d0[2], d0[3]}), index(0)}, {});
  // input 1: padded slice into TCM.
  n.op("*InputSlicePad@Fh.s4*3.t.s4*3.",
       {n.shape({0, 1, 1, 0}), zero, unused, pad, index(1), unused, n.shape({d1[0], d1[1], d1[2], d1[3]})}, {t1});
  n.op("*Output@Fh.s4*2.", {t1, n.shape({d1p[0], d1p[1], d1p[2], d1p[3]}), index(1)}, {});
  // input 2: contiguous slice into TCM, written as a slice of output 2.
  n.op("*InputSlice@FB.s4*6.", {zero, zero, unused, index(2), unused, n.shape({d2[0], d2[1], d2[2], d2[3]})}, {t2});
  n.op("*OutputSlice@FB.s4*3.", {t2, n.shape({d2f[0], d2f[1], d2f[2], d2f[3]}), n.shape({0, 1, 2, 0}), index(2)}, {});
  // The crouton constant into output 3.
  n.op("*Output@cB.s4*2.", {k3, n.shape({d3[0], d3[1], d3[2], d3[3]}), index(3)}, {});

  const std::vector<uint32_t> blob = n.blob();
  bool ok = write_blob(dir + "/example.blob", blob);
  ok = ok && write_npy(dir + "/input_0.npy", "<f4", d0, in0.data(), in0.size() * 4);
  ok = ok && write_npy(dir + "/input_1.npy", "<i2", d1, in1.data(), in1.size() * 2);
  ok = ok && write(dir + "/input_2.raw", in2.data(), in2.size());
  ok = ok && write(dir + "/expected_0.raw", out0.data(), out0.size());
  ok = ok && write(dir + "/expected_1.raw", out1.data(), out1.size() * 2);
  ok = ok && write(dir + "/expected_2.raw", out2.data(), out2.size());
  ok = ok && write(dir + "/expected_3.raw", out3.data(), out3.size());
  const std::string args = "# The example network through the skeleton: three inputs, four outputs.\n"
                           "--network\n7\n"
                           "--input\n" + dir + "/input_0.npy\n"
                           "--input\n" + dir + "/input_1.npy\n"
                           "--input\n" + dir + "/input_2.raw:1,3,5,64\n"
                           "--output\n" + std::to_string(out0.size()) + "\n"
                           "--output\n" + std::to_string(out1.size() * 2) + "\n"
                           "--output\n" + std::to_string(out2.size()) + "\n"
                           "--output\n" + std::to_string(out3.size()) + "\n"
                           "--expect\n0:" + dir + "/expected_0.raw\n"
                           "--expect\n1:" + dir + "/expected_1.raw\n"
                           "--expect\n2:" + dir + "/expected_2.raw\n"
                           "--expect\n3:" + dir + "/expected_3.raw\n"
                           "--session-votes\n7,7,7,5\n"
                           "--repeat\n20\n"
                           "--out-dir\n" + dir + "/out\n" + dir + "/example.blob\n";
  return ok && write(dir + "/example.args", args.data(), args.size());
}

// ---- convnet.blob ----------------------------------------------------------------

// The matrix unit's output stage, element by element: the accumulator plus
// the bias, shifted left by the scale word's exponent (bits 10-14), its top
// bits (>> 20) times the mantissa 1024 + bits 0-9, plus 2^13 when the round
// bit (22) is set, >> 14, clamped to the codes of u8.
uint8_t conv_output_code(int64_t acc, int32_t bias, uint32_t word) {
  const int64_t mantissa = 1024 + int64_t(word & 0x3FFu);
  const int shift = int((word >> 10) & 31u);
  const int64_t round = (word >> 22) & 1u;
  const int64_t t = (acc + bias) * (int64_t(1) << shift);
  const int64_t v = ((t >> 20) * mantissa + (round << 13)) >> 14;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One convolution layer of the network: its source weights (HWIO, signed
// bytes), its per-channel scale words and biases, and the direct
// convolution that the element model runs over u8 activations (NHWC).
struct ConvLayerModel {
  unsigned fh, fw, ic, oc;
  std::vector<int8_t> weights;
  std::vector<uint32_t> scale_words;
  std::vector<int32_t> biases;

  ConvLayerModel(unsigned fh_, unsigned fw_, unsigned ic_, unsigned oc_, unsigned seed, unsigned shift)
      : fh(fh_), fw(fw_), ic(ic_), oc(oc_), weights(size_t(fh_) * fw_ * ic_ * oc_), scale_words(oc_), biases(oc_) {
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = int8_t(int((i * 2654435761u + seed) >> 13) % 15 - 7);
    for (unsigned o = 0; o < oc; ++o) {
      int64_t sum = 0;  // the bias takes a mid-grey input to about code 80 (times the mantissa)
      for (unsigned k = 0; k < fh * fw * ic; ++k) sum += weights[size_t(k) * oc + o];
      biases[o] = int32_t((int64_t(80) << (24 - shift)) - sum * 128 + int64_t(o) * 37);
      scale_words[o] = ((o * 97u + seed) % 1024u) | (shift << 10) | (1u << 22);
    }
  }
  std::vector<uint8_t> run(std::vector<uint8_t> const& x, unsigned h, unsigned w) const {
    const unsigned oh = h - fh + 1, ow = w - fw + 1;
    std::vector<uint8_t> y(size_t(oh) * ow * oc);
    for (unsigned r = 0; r < oh; ++r)
      for (unsigned q = 0; q < ow; ++q)
        for (unsigned o = 0; o < oc; ++o) {
          int64_t acc = 0;
          for (unsigned i = 0; i < fh; ++i)
            for (unsigned j = 0; j < fw; ++j)
              for (unsigned c = 0; c < ic; ++c)
                acc += int64_t(x[((r + i) * w + (q + j)) * ic + c]) * weights[((i * fw + j) * ic + c) * oc + o];
          y[(size_t(r) * ow + q) * oc + o] = conv_output_code(acc, biases[o], scale_words[o]);
        }
    return y;
  }
};

// The layer's ops: its weights re-laid for the matrix unit and its bias and
// scale block, both constants staged into TCM, then the convolution.
Tensor* conv_layer(Net& n, ConvLayerModel const& m, ConcreteTensor<Tdefs::QUint8Crouton_TCM>* x,
                   ConcreteTensor<Tdefs::QUint8Crouton_TCM>* y) {
  // Output channels padded to a whole group of 32 with zero weights. The
  // weight tensor's storage holds whole groups of 32 input channels; with
  // fewer than 29 input channels the kernels read the weights as runs of
  // 4-channel groups, the packed order, from its start.
  const unsigned icp = (m.ic + 31) / 32 * 32, ocp = (m.oc + 31) / 32 * 32;
  const bool runs = m.ic < 29;
  std::vector<uint8_t> src(size_t(m.fh) * m.fw * m.ic * ocp, 0);
  for (unsigned k = 0; k < m.fh * m.fw * m.ic; ++k)
    for (unsigned o = 0; o < m.oc; ++o) src[size_t(k) * ocp + o] = uint8_t(m.weights[size_t(k) * m.oc + o]);
  std::vector<uint8_t> relaid(kdu_prep::relayout_bytes(m.fh, m.fw, icp, ocp, false), 0);
  kdu_prep::relayout_weights_u8_s1(src.data(), relaid.data(), m.fh, m.fw, m.ic, ocp, 0, runs, nullptr,
                                   m.fw > 4 ? 4 : 0);
  const Dims wd{m.fh, m.fw, icp, ocp};
  Tensor* w_main =
      n.flat_narrowed<Tdefs::SWeights>(wd, 2, m.ic, n.c.const_block(relaid.data(), uint32_t(relaid.size())));
  n.constant(w_main);
  Tensor* w_tcm = n.flat_narrowed<Tdefs::SWeights_TCM>(wd, 2, m.ic, n.c.tcm_block(uint32_t(relaid.size()), 2048));
  // Per 32 output channels: 32 scale words, then 32 biases.
  std::vector<int32_t> block(size_t(ocp / 32) * 64, 0);
  for (unsigned o = 0; o < m.oc; ++o) {
    block[(o / 32) * 64 + o % 32] = int32_t(m.scale_words[o]);
    block[(o / 32) * 64 + 32 + o % 32] = m.biases[o];
  }
  const Dims bd{1, 1, 1, unsigned(block.size())};
  Tensor* b_main = n.flat<Tdefs::Int32>(bd, n.c.const_block(block.data(), uint32_t(block.size() * 4)));
  n.constant(b_main);
  Tensor* b_tcm = n.flat<Tdefs::Int32_TCM>(bd, n.c.tcm_block(uint32_t(block.size() * 4), 2048));
  float no_flags = 0.0f;
  Tensor* flags = n.flat<Tdefs::PlainFloat>({1, 1, 1, 1}, n.c.const_block(&no_flags, 4));
  n.constant(flags);
  n.op("ConvLayer.opt.weights_to_vtcm@Xwb.xwb.", {w_main}, {w_tcm});
  n.op("ConvLayer.opt.bias_to_vtcm@Fi.fi.", {b_main}, {b_tcm});
  n.op("ConvLayer_s1.opt@CB*2.Xwb.Fi.t", {x, w_tcm, b_tcm, flags}, {y});
  return y;
}

// The crouton add's fixed-point form, element by element: the two
// multipliers mA = sa / so and mB = sb / so in single precision, the shift
// from the exponent of (mA + mB) (1 + 2^-12 + 2^-23), the weights and bias at
// 2^(8 + shift), and per element the split products of the vector unit.
struct AddModel {
  int32_t wa, wb, shift, bias;
  AddModel(float sa, float sb, float so, int32_t za, int32_t zb, int32_t zo) {
    const float recip = 1.0f / so;
    const float ma = sa * recip, mb = sb * recip;
    float f = (ma + mb) * 1.0002442598f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const int e = int((bits >> 23) & 0xFFu);
    shift = 132 - e < 7 ? 132 - e : 7;
    auto weight = [this](float m) {
      const double v = std::nearbyint(double(m) * double(1u << (8 + shift)));  // ties to even
      return int32_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    };
    wa = weight(ma);
    wb = weight(mb);
    bias = int32_t((int64_t(zo) << shift) - ((int64_t(wa) * za + int64_t(wb) * zb + 128) >> 8));
  }
  uint8_t operator()(uint8_t a, uint8_t b) const {
    const int32_t lo = int32_t(a) * (wa & 127) + int32_t(b) * (wb & 127);
    const int32_t hi = int16_t(int32_t(a) * (wa >> 7) + int32_t(b) * (wb >> 7));
    const int32_t t = (hi + (lo >> 7)) >> 1;
    int32_t u = t + int32_t(int16_t(bias));
    u = u < -32768 ? -32768 : u > 32767 ? 32767 : u;
    const int32_t r = shift == 0 ? u : (u + (1 << (shift - 1))) >> shift;
    return uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
  }
};

// The nearest-neighbour index of output index i along an axis of in
// elements resized to out with half-pixel centres: floor((i + 1/2) x in /
// out) in single precision, at most in - 1.
unsigned nearest_half_pixel(unsigned i, unsigned in, unsigned out) {
  const float scale = float(in) / float(out);
  const auto k = unsigned(std::floor((float(i) + 0.5f) * scale));
  return k < in ? k : in - 1;
}

bool make_conv_example(std::string const& dir) {
  constexpr unsigned H = 96, W = 96, IC = 3, C = 32, R = 16;
  const Dims din{1, H, W, IC}, d1{1, H - 2, W - 2, C};
  // A camera-like RGB frame: red across, green down, blue along the
  // diagonal, with a fine texture on every channel.
  std::vector<uint8_t> in(count(din));
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) {
      const unsigned texture = (x * 7u + y * 13u + x * y) % 23u;
      uint8_t* px = &in[(y * W + x) * IC];
      px[0] = uint8_t(x * 200u / (W - 1) + texture);
      px[1] = uint8_t(y * 200u / (H - 1) + texture);
      px[2] = uint8_t((x + y) * 100u / (W + H - 2) + 3u * texture);
    }
  const ConvLayerModel conv3x3(3, 3, IC, C, 5, 13), conv1x1(1, 1, C, C, 11, 19);
  const std::vector<uint8_t> y1 = conv3x3.run(in, H, W);
  const std::vector<uint8_t> y2 = conv1x1.run(y1, H - 2, W - 2);
  // The residual add: both branches at scale 1/4, the sum at 1/2 with zero
  // point 8.
  constexpr float kBranchScale = 0.25f, kSumScale = 0.5f;
  constexpr int32_t kSumOffset = 8;
  const AddModel add(kBranchScale, kBranchScale, kSumScale, 0, 0, kSumOffset);
  std::vector<uint8_t> sum(y2.size());
  for (size_t i = 0; i < sum.size(); ++i) sum[i] = add(y1[i], y2[i]);
  // 2x2 max pooling, stride 2, at the sum's quantisation.
  const Dims dp{1, (H - 2) / 2, (W - 2) / 2, C};
  std::vector<uint8_t> pooled(count(dp));
  for (unsigned r = 0; r < dp[1]; ++r)
    for (unsigned q = 0; q < dp[2]; ++q)
      for (unsigned c = 0; c < C; ++c) {
        uint8_t m = 0;
        for (unsigned i = 0; i < 2; ++i)
          for (unsigned j = 0; j < 2; ++j) m = std::max(m, sum[((2 * r + i) * (W - 2) + 2 * q + j) * C + c]);
        pooled[(r * dp[2] + q) * C + c] = m;
      }
  // Nearest-neighbour resize to R x R with half-pixel centres; each element
  // a copy, so the quantisation stays.
  const Dims dr{1, R, R, C};
  std::vector<uint8_t> resized(count(dr));
  for (unsigned r = 0; r < R; ++r)
    for (unsigned q = 0; q < R; ++q) {
      const unsigned sr = nearest_half_pixel(r, dp[1], R), sq = nearest_half_pixel(q, dp[2], R);
      std::memcpy(&resized[(r * R + q) * C], &pooled[(sr * dp[2] + sq) * C], C);
    }
  // Softmax over the 32 channels of every pixel, with beta 1/16, into
  // probabilities of step 1/255: per pixel the largest value, each
  // exponential of beta times its distance from it (single precision), their
  // sum in channel order, then each exponential times the sum's reciprocal,
  // quantised once.
  constexpr float kBeta = 0.0625f, kProbScale = 1.0f / 255.0f;
  const float prob_recip = 1.0f / kProbScale;
  auto prob_code = [prob_recip](float v) {
    const double r = std::nearbyint(double(std::fma(v, prob_recip, 0.0f)));
    return uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
  };
  std::vector<uint8_t> expected(resized.size());
  for (size_t px = 0; px < resized.size() / C; ++px) {
    uint8_t const* x = &resized[px * C];
    uint8_t* y = &expected[px * C];
    float m = -INFINITY;
    for (unsigned c = 0; c < C; ++c) m = std::max(m, kSumScale * float(int32_t(x[c]) - kSumOffset));
    float e[C];
    float sum = 0.0f;
    for (unsigned c = 0; c < C; ++c) {
      e[c] = std::exp((kSumScale * float(int32_t(x[c]) - kSumOffset) - m) * kBeta);
      sum += e[c];
    }
    const float recip = 1.0f / sum;
    for (unsigned c = 0; c < C; ++c) y[c] = prob_code(recip * e[c]);
  }

  Net n;
  n.c.set_tcm_bytes(2u << 20);
  Tensor* g_in = n.flat<Tdefs::QuantUint8>(din, n.c.main_block(count(din)));
  Tensor* g_out = n.flat<Tdefs::QuantUint8>(dr, n.c.main_block(count(dr)), 0, kProbScale);
  n.blob_desc.inputs = {g_in};
  n.blob_desc.outputs = {g_out};
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* unused = n.shape({1, 1, 1, 1});
  // The kernels write an output whose first column sits at the column pad
  // that the input's column pad and the filter width give; an input column
  // pad of 2 gives both convolution outputs the column pad 4, so the add's
  // operands and result share one block geometry.
  constexpr unsigned kInCol = 2, kOutCol = (1 + 64 - 3 - kInCol) % 8, kOut2Col = (1 + 64 - 1 - kOutCol) % 8;
  Tensor* x = n.flat<Tdefs::QuantUint8>(din, n.c.main_block(count(din)));
  auto* xc = n.crouton<Tdefs::QUint8Crouton_TCM>(din, {0, 0, kInCol, 0}, true);
  auto* a1 = n.crouton<Tdefs::QUint8Crouton_TCM>(d1, {0, 0, kOutCol, 0}, true, 0, kBranchScale);
  auto* a2 = n.crouton<Tdefs::QUint8Crouton_TCM>(d1, {0, 0, kOut2Col, 0}, true, 0, kBranchScale);
  auto* s = n.crouton<Tdefs::QUint8Crouton_TCM>(d1, {0, 0, kOut2Col, 0}, true, kSumOffset, kSumScale);
  auto* p = n.crouton<Tdefs::QUint8Crouton_TCM>(dp, {0, 0, 0, 0}, true, kSumOffset, kSumScale);
  auto* pm = n.crouton<Tdefs::QUint8Crouton>(dp, {0, 0, 0, 0}, false, kSumOffset, kSumScale);
  n.op("*Input@fB.s4*3.", {zero, unused, unused}, {x});
  n.op("ConvLayer.opt.activations_to_vtcm@CB.fB.", {x}, {xc});
  conv_layer(n, conv3x3, xc, a1);
  conv_layer(n, conv1x1, a1, a2);
  n.op("Add.tcm@CB*3", {a1, a2}, {s});
  n.op("MaxPool_valid.tcm@CB*2.s4*2", {s, n.shape({1, 2, 2, 1}), n.shape({1, 2, 2, 1})}, {p});
  Tensor* pf = n.flat<Tdefs::QuantUint8>(dp, n.c.main_block(count(dp)), kSumOffset, kSumScale);
  Tensor* rf = n.flat<Tdefs::QuantUint8>(dr, n.c.main_block(count(dr)), kSumOffset, kSumScale);
  Tensor* probs = n.flat<Tdefs::QuantUint8>(dr, n.c.main_block(count(dr)), 0, kProbScale);
  auto align_corners = std::make_unique<TensorSclrDT<DType::Float32>>(0.0f);
  auto half_pixel = std::make_unique<TensorSclrDT<DType::Float32>>(1.0f);
  n.constant(align_corners.get());
  n.constant(half_pixel.get());
  auto beta = std::make_unique<TensorSclrDT<DType::Float32>>(kBeta);
  n.constant(beta.get());
  n.op("ConvLayer.opt.activations_from_vtcm@cB.CB.", {p}, {pm});
  n.op("ForceFormat_Flat@fB.cB", {pm}, {pf});
  n.op("ResizeNearestNeighbor@t*4", {pf, align_corners.get(), half_pixel.get()}, {rf});
  n.op("Softmax@fB*2.t", {rf, beta.get()}, {probs});
  n.op("*Output@fB.s4*2.", {probs, n.shape({dr[0], dr[1], dr[2], dr[3]}), zero}, {});

  const std::vector<uint32_t> blob = n.blob();
  bool ok = write_blob(dir + "/convnet.blob", blob);
  ok = ok && write_npy(dir + "/convnet_input.npy", "|u1", din, in.data(), in.size());
  ok = ok && write(dir + "/convnet_expected.raw", expected.data(), expected.size());
  const std::string args = "# A small quantised convolutional network on the matrix-unit path.\n"
                           "--network\n8\n"
                           "--input\n" + dir + "/convnet_input.npy\n"
                           "--output\n" + std::to_string(expected.size()) + "\n"
                           "--expect\n0:" + dir + "/convnet_expected.raw\n"
                           "--session-votes\n7,7,7,5\n"
                           "--repeat\n20\n"
                           "--profile\n"
                           "--out-dir\n" + dir + "/out_convnet\n" + dir + "/convnet.blob\n";
  return ok && write(dir + "/convnet.args", args.data(), args.size());
}

// ---- npxr.blob -------------------------------------------------------------------

bool make_npxr_example(std::string const& dir) {
  const Dims rgb{1, 480, 640, 3};
  Net n;
  n.c.set_tcm_bytes(count(rgb) + 2048);
  Tensor* in = n.flat<Tdefs::QuantUint8>(rgb, n.c.main_block(count(rgb)));
  Tensor* out = n.flat<Tdefs::QuantUint8>(rgb, n.c.main_block(count(rgb)));
  Tensor* tcm = n.flat<Tdefs::QuantUint8_TCM>(rgb, n.c.tcm_block(count(rgb), 2048));
  n.blob_desc.inputs = {in};
  n.blob_desc.outputs = {out};
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* unused = n.shape({1, 1, 1, 1});
  n.op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, n.shape({1, 480, 640, 3})}, {tcm});
  n.op("*Output@FB.s4*2.", {tcm, n.shape({1, 480, 640, 3}), zero}, {});
  const std::vector<uint32_t> blob = n.blob();

  // A camera frame: 640 x 480 luma (a diagonal gradient) and 640 x 240 of
  // interleaved Cb, Cr pairs (a slow colour sweep).
  std::vector<uint8_t> frame(640 * 480 + 640 * 240);
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 640; ++x) frame[y * 640 + x] = uint8_t((x + y) * 255 / (640 + 480));
  for (unsigned y = 0; y < 240; ++y)
    for (unsigned x = 0; x < 320; ++x) {
      frame[640 * 480 + y * 640 + 2 * x] = uint8_t(64 + x * 128 / 320);
      frame[640 * 480 + y * 640 + 2 * x + 1] = uint8_t(64 + y * 128 / 240);
    }
  std::vector<uint8_t> expected(count(rgb));
  convert_ycbcr420_rgb888(640, 480, 640, 640, frame.data(), frame.data() + 640 * 480, expected.data(), 1920);

  bool ok = write_blob(dir + "/npxr.blob", blob);
  ok = ok && write(dir + "/frame_ycbcr420.raw", frame.data(), frame.size());
  ok = ok && write(dir + "/expected_rgb.raw", expected.data(), expected.size());
  const std::string args = "# Network 50: the camera frame is converted to RGB888 before the graph runs.\n"
                           "--network\n50\n"
                           "--input\n" + dir + "/frame_ycbcr420.raw:1,480,640,1\n"
                           "--output\n" + std::to_string(expected.size()) + "\n"
                           "--expect\n0:" + dir + "/expected_rgb.raw\n"
                           "--execute-votes\n9,9,9,9\n"
                           "--repeat\n5\n"
                           "--out-dir\n" + dir + "/out_npxr\n" + dir + "/npxr.blob\n";
  return ok && write(dir + "/npxr.args", args.data(), args.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_example OUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    if (!make_main_example(dir) || !make_npxr_example(dir) || !make_conv_example(dir)) return 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "make_example: %s\n", e.what());
    return 1;
  }
  return 0;
}
