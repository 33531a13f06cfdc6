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
//
// Files: the blobs, input_*.npy / .raw, expected_*.raw, example.args and
// npxr.args (one runner argument per line).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "kernels/colour_conversion.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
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

  template <typename T>
  Tensor* flat(Dims const& d, void* storage, int32_t offset = 0, float scale = 1.0f) {
    OutputDef od{};
    od.rank = 4;
    od.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = d[i];
    od.zero_offset = offset;
    od.stepsize = scale;
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, od, *c.graph(),
                                                 static_cast<typename ConcreteTensor<T>::element_type*>(storage));
    Tensor* raw = t.get();
    owned_.push_back(std::move(t));
    return raw;
  }
  // A crouton tensor of u8 whose blocks lie in one constant pool.
  ConcreteTensor<Tdefs::QUint8Crouton>* crouton_const(Dims const& d) {
    OutputDef od{};
    od.rank = 4;
    od.dtype = DType::QUInt8;
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = d[i];
    od.stepsize = 1.0f;
    auto t = std::make_unique<ConcreteTensor<Tdefs::QUint8Crouton>>(nullptr, od, *c.graph());
    const unsigned n = t->blocktab_len();
    const std::vector<uint8_t> zero(size_t(n) * 2048, 0);
    auto* pool = static_cast<uint8_t*>(c.const_block(zero.data(), uint32_t(zero.size())));
    for (unsigned i = 0; i < n; ++i) *t->blocktab_at(i) = pool + size_t(i) * 2048;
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
    if (!make_main_example(dir) || !make_npxr_example(dir)) return 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "make_example: %s\n", e.what());
    return 1;
  }
  return 0;
}
