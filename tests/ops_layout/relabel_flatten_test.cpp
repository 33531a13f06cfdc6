// In-place relabels and the flatten family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "layout_harness.h"
#include "op/op.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

using layouttest::Chain;
using layouttest::OpSpec;
using namespace Tdefs;
// Checks ops that give a tensor a new shape or layout: the free relabels and flattens, which
// compile to a no-op and get their output storage in the allocation pass, and the copying
// flattens, which write the elements out in row-major order. Each test builds tensors in a Chain
// and loads a one-op blob, then calls allocate for the free ops or run for the copying ones. The
// tensors made for the blob and those of the loaded op share pool bytes, so results can be read
// through the former.
template <typename T>
using CT = ConcreteTensor<T>;

// ---- relabels ----

TEST(Relabel, FlatOutputSharesTheInputsMemoryAndDoesNoWork) {
  Chain c;
  // Both shapes hold 2*3*4*5 = 120 one-byte elements, while offset and scale differ on purpose:
  // the relabel must leave the codes alone instead of requantising them.
  auto* in = c.flat<QuantUint8>({2, 3, 4, 5}, 3, 0.25f);
  auto* out = c.flat<QuantUint8>({1, 1, 1, 120}, 0, 1.0f);
  layouttest::fill_bytes(in->raw_data(), 120, 1);
  // A copy, because the output shares the input's memory and a stray write by execute would change
  // both.
  std::vector<uint8_t> before(in->data_ptr(), in->data_ptr() + 120);
  auto ops = c.load({{"ForceFormat_Flat_free@fB*2", {in}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  Op* op = ops[0];
  EXPECT_EQ(op->get_flag_word(), 0x1200u);
  EXPECT_EQ(op->compile().first, &kora::Executable::no_op_function);
  // The output is bound to the input's storage in this pass, so it must precede the pointer
  // comparison.
  c.allocate(ops);
  Tensor const* lin = op->get_input_output(0, true);
  Tensor* lout = const_cast<Tensor*>(op->get_input_output(0, false));
  EXPECT_EQ(lout->raw_data(), const_cast<Tensor*>(lin)->raw_data());
  EXPECT_EQ(op->execute(), 0);
  EXPECT_EQ(std::memcmp(in->data_ptr(), before.data(), 120), 0);
  // Element k of the output is byte k of the input; the output keeps its
  // own interface.
  const long k[4] = {0, 0, 0, 77};
  *static_cast<uint8_t*>(lout->element_addr(4, k)) = 0x5A;
  // The write went through the loaded output and is read back through the tensor made for the
  // blob. Index (0, 0, 0, 77) of a one-byte row is byte 77.
  EXPECT_EQ(in->data_ptr()[77], 0x5A);
  EXPECT_EQ(lout->interface()->get_offset(), 0);
  EXPECT_EQ(lin->interface()->get_offset(), 3);
}

TEST(Relabel, FlatHookOnAnInputWithoutStorageGivesNoStorage) {
  Chain c;
  // Built through own instead of flat, so no storage is ever attached to it.
  auto* in = c.own(std::make_unique<CT<Int32_5D>>(nullptr, layouttest::odef(DType::Int32, {1, 2, 3, 4, 5}), c.writer()));
  auto* out = c.own(std::make_unique<CT<Int32_5D>>(nullptr, layouttest::odef(DType::Int32, {1, 1, 1, 1, 120}), c.writer()));
  auto ops = c.load({{"ForceFormat_Flat_free@f5i*2", {in}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  // Allocation must still report success; the missing storage is simply passed on as null.
  c.allocate(ops);
  EXPECT_EQ(const_cast<Tensor*>(ops[0]->get_input_output(0, false))->raw_data(), nullptr);
}

TEST(Relabel, CroutonHookAllocatesOnlyInModeOne) {
  for (auto mode : {kora::Allocator::Mode0, kora::Allocator::Mode2, kora::Allocator::Mode3,
                    kora::Allocator::AllocComplete, kora::Allocator::Mode1}) {
    Chain c;
    auto* in = c.crouton<Int32Crouton>({1, 9, 3, 40});
    // Made without allocating blocks, unlike the input, so any block found later comes from the
    // allocation pass.
    auto* out = c.own(std::make_unique<CT<Int32Crouton>>(nullptr, layouttest::odef(DType::Int32, {1, 9, 3, 40}), c.writer()));
    auto ops = c.load({{"ForceFormat_Crouton_free@ci*2", {in}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->get_flag_word(), 0x200u);
    EXPECT_EQ(ops[0]->compile().first, &kora::Executable::no_op_function);
    // Set after loading, so that the mode under test applies to the allocation pass alone.
    c.set_alloc_mode(mode);
    c.allocate(ops);
    auto const& lout = static_cast<CT<Int32Crouton> const&>(*ops[0]->get_input_output(0, false));
    const unsigned n = lout.blocktab_len();
    // Nine rows, three columns and a depth of 40 each spill into a second block, giving 2*2*2 = 8
    // blocks for the batch of 1.
    ASSERT_EQ(n, 2u * 2u * 2u);
    // The block table has its full length in every mode; what differs is whether its entries are
    // filled.
    for (unsigned i = 0; i < n; ++i)
      EXPECT_EQ(lout.blocktab_ptr()[i] != nullptr, mode == kora::Allocator::Mode1) << int(mode) << " block " << i;
  }
}

TEST(Relabel, FlatOutputLargerThanItsInputIsRefused) {
  Chain c;
  auto* in = c.flat<QuantUint16>({1, 2, 3, 4});
  // 25 elements of 2 bytes make the 50 bytes named in the message, against 24 * 2 = 48 for the
  // input.
  auto* out = c.flat<QuantUint16>({1, 1, 1, 25});
  iotest::LogCapture log;
  std::string err;
  EXPECT_TRUE(c.load({{"ForceFormat_Flat_free@fH*2", {in}, {out}, {}}}, true, &err).empty());
  EXPECT_NE(log.text().find("flat relabel output of 50 bytes over an input of 48 bytes"), std::string::npos);
}

// ---- flatten ----

// Row-major element k of a (2, 3, 4, 5) u8 input (scale 0.5, offset 10) into
// a u8 row (scale 1/3, offset 7): the value requantised with the output's.
TEST(Flatten, GenericFlattenRequantisesInRowMajorOrder) {
  Chain c;
  auto* in = c.flat<QuantUint8>({2, 3, 4, 5}, 10, 0.5f);
  auto* out = c.flat<QuantUint8>({1, 1, 1, 120}, 7, 1.0f / 3.0f);
  layouttest::fill_bytes(in->raw_data(), 120, 4);
  in->data_ptr()[0] = 30;  // value 10
  auto ops = c.load({{"Flatten@t*2", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (unsigned k = 0; k < 120; ++k) {
    const float v = float(int(in->data_ptr()[k]) - 10) * 0.5f;
    // fma rounds once where a separate multiply and add would round twice, which could move a
    // value across a rounding boundary and change the expected code.
    const double r = std::nearbyint(double(std::fma(v, 1.0f / (1.0f / 3.0f), 7.0f)));
    // Both clamps matter: code 0 gives -5 * 3 + 7 = -8 and becomes 0, code 255 gives 122.5 * 3 + 7
    // = 374.5 and becomes 255.
    const int want = int(r < 0 ? 0 : r > 255 ? 255 : r);
    ASSERT_EQ(int(out->data_ptr()[k]), want) << k;
  }
  // Anchors the formula to a hand-computed result: (30 - 10) * 0.5 = 10, then 10 * 3 + 7 = 37.
  EXPECT_EQ(out->data_ptr()[0], 37);
}

TEST(Flatten, FiveDFlattenAndItsRankRefusals) {
  {
    Chain c;
    auto* in = c.flat<PlainFloat5D>({1, 2, 3, 2, 2});
    auto* out = c.flat<PlainFloat>({1, 1, 1, 24});
    float* p = static_cast<float*>(in->raw_data());
    for (int i = 0; i < 24; ++i) p[i] = float(i) * 1.5f - 3.0f;
    auto ops = c.load({{"Flatten5D@t*2", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    // 24 floats of 4 bytes are 96 bytes; input and output are both plain floats, so the bits must
    // match exactly.
    EXPECT_EQ(std::memcmp(out->raw_data(), p, 96), 0);
  }
  struct Case {
    bool in5, out5;
    char const* message;
  };
  // These ranks are accepted at load and refused only when the op runs. The second case has a
  // proper rank-5 input, so that it gets past the input check and reaches the one on the output.
  for (Case k : {Case{false, false, "flatten:59:ERROR:Oops, 5d flatten wants 5d tensor\n"},
                 Case{true, true, "flatten:60:ERROR:This flatten wants a 4D output, oddly\n"}}) {
    Chain c;
    Tensor* in = k.in5 ? static_cast<Tensor*>(c.flat<PlainFloat5D>({1, 1, 1, 2, 2}))
                       : static_cast<Tensor*>(c.flat<PlainFloat>({1, 1, 2, 2}));
    Tensor* out = k.out5 ? static_cast<Tensor*>(c.flat<PlainFloat5D>({1, 1, 1, 1, 4}))
                         : static_cast<Tensor*>(c.flat<PlainFloat>({1, 1, 1, 4}));
    auto ops = c.load({{"Flatten5D@t*2", {in}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    // Started after loading, because the log is compared as a whole and must hold only what the
    // run writes.
    iotest::LogCapture log;
    EXPECT_EQ(c.run(ops), -1);
    EXPECT_EQ(log.text(), k.message);
  }
}

TEST(Flatten, UnFlatten5DWritesTheRowIntoTheFiveDimsInOrder) {
  Chain c;
  auto* in = c.flat<QuantUint8>({1, 1, 1, 12}, 4, 0.5f);
  auto* out = c.flat<PlainFloat5D>({1, 2, 1, 3, 2});
  for (int i = 0; i < 12; ++i) in->data_ptr()[i] = uint8_t(i * 9);
  auto ops = c.load({{"UnFlatten5D@f5f.t", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  float const* o = static_cast<float const*>(out->raw_data());
  // The op also dequantises with the input's offset 4 and scale 0.5: the last code, 99, becomes 95
  // * 0.5 = 47.5. Such halves are exact in float, so plain equality is enough.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(o[i], float(i * 9 - 4) * 0.5f) << i;
}

// Crouton flatten: kernels (no pads, 1 x 1, block pads) and element path
// (pads inside a block); codes copied when the interfaces agree, requantised
// when they differ.
TEST(Flatten, CroutonFlattenCopiesOrRequantises) {
  struct Case {
    std::vector<uint32_t> dims;
    std::array<unsigned, 4> pads;
    int32_t out_off;
    float out_scale;
  };
  // Offset 3 with scale 0.1f repeats the input's interface and expects copied codes; the other
  // pairs expect requantised ones.
  const Case cases[] = {
      {{2, 5, 11, 40}, {0, 0, 0, 0}, 3, 0.1f},   {{2, 5, 11, 40}, {0, 0, 0, 0}, 3, 0.1f * 3.0f},
      {{3, 1, 1, 70}, {0, 0, 0, 0}, 3, 0.1f},    {{3, 1, 1, 70}, {0, 0, 0, 0}, 0, 1.0f / 3.0f},
      {{1, 1, 3, 20}, {0, 0, 0, 0}, 3, 0.1f},    {{2, 9, 4, 33}, {1, 8, 8, 32}, 3, 0.1f},
      {{2, 9, 4, 33}, {0, 3, 5, 0}, 200, 0.05f},
  };
  for (Case const& k : cases) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>(k.dims, k.pads, 3, 0.1f);
    const uint32_t n = k.dims[0] * k.dims[1] * k.dims[2] * k.dims[3];
    auto* out = c.flat<QuantUint8>({1, 1, 1, n}, k.out_off, k.out_scale);
    // Fills whole 2048-byte blocks, padding included, with a seed per block, so that reading a pad
    // or the wrong block tends to show up as a wrong code.
    for (unsigned i = 0; i < in->blocktab_len(); ++i) layouttest::fill_bytes(in->blocktab_ptr()[i], 2048, i + 5);
    auto ops = c.load({{"Flatten@fB.cB", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    // Must repeat the offset and scale given to the input above; the exact float comparison works
    // because both sides come from the same literal.
    const bool same = k.out_off == 3 && k.out_scale == 0.1f;
    uint32_t i = 0;
    for (uint32_t b = 0; b < k.dims[0]; ++b)
      for (uint32_t h = 0; h < k.dims[1]; ++h)
        for (uint32_t w = 0; w < k.dims[2]; ++w)
          for (uint32_t d = 0; d < k.dims[3]; ++d, ++i) {
            const long idx[4] = {long(b), long(h), long(w), long(d)};
            // element_addr takes the logical index and finds the block and pads itself, which
            // gives a reference independent of the op's own traversal.
            const int x = *static_cast<uint8_t const*>(in->element_addr(4, idx));
            int want = x;
            if (!same) {
              const float t = 0.1f * float(x - 3);
              // With offset 200 and scale 0.05f, code 13 is value 1 and becomes 20 + 200 = 220,
              // while code 33 is value 3, reaches 260 and is clamped to 255.
              const double r = std::nearbyint(double(std::fma(t, 1.0f / k.out_scale, float(k.out_off))));
              want = int(r < 0 ? 0 : r > 255 ? 255 : r);
            }
            ASSERT_EQ(int(out->data_ptr()[i]), want) << "element " << i;
          }
  }
}

TEST(Flatten, HalfFloatCroutonFlattenCopiesTheBits) {
  Chain c;
  auto* in = c.crouton<F16Crouton_TCM>({1, 3, 6, 35}, {0, 8, 4, 0});
  auto* out = c.flat<PlainFloat16_TCM>({1, 1, 1, 3 * 6 * 35});
  for (unsigned i = 0; i < in->blocktab_len(); ++i) layouttest::fill_bytes(in->blocktab_ptr()[i], 2048, i);
  auto ops = c.load({{"Flatten@Fe.Ce", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  auto const* o = static_cast<uint16_t const*>(out->raw_data());
  uint32_t i = 0;
  for (long h = 0; h < 3; ++h)
    for (long w = 0; w < 6; ++w)
      for (long d = 0; d < 35; ++d, ++i) {
        const long idx[4] = {0, h, w, d};
        // Compared as 16-bit integers, because the arbitrary fill can form NaN patterns, which
        // never compare equal as floats.
        ASSERT_EQ(o[i], *static_cast<uint16_t const*>(in->element_addr(4, idx))) << i;
      }
}

// Every crouton flatten form with equal interfaces: the codes in row-major
// order.
template <typename F, typename C>
void crouton_flatten_form(char const* sig) {
  // All forms share this body, so the trace is what tells a failure's signature.
  SCOPED_TRACE(sig);
  Chain c;
  const std::vector<uint32_t> dims{2, 9, 5, 36};
  auto* in = c.crouton<C>(dims, {0, 0, 0, 0}, 5, 0.75f);
  // Same offset and scale as the input, so the codes must come through unchanged.
  auto* out = c.flat<F>({1, 1, 1, 2 * 9 * 5 * 36}, 5, 0.75f);
  for (unsigned i = 0; i < in->blocktab_len(); ++i) layouttest::fill_bytes(in->blocktab_ptr()[i], 2048, i + 9);
  auto ops = c.load({{sig, {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // Comparing E bytes per element lets one body serve both 8-bit and 16-bit types.
  constexpr unsigned E = sizeof(typename CT<F>::element_type);
  auto const* o = static_cast<uint8_t const*>(out->raw_data());
  uint32_t i = 0;
  for (long b = 0; b < 2; ++b)
    for (long h = 0; h < 9; ++h)
      for (long w = 0; w < 5; ++w)
        for (long d = 0; d < 36; ++d, ++i) {
          const long idx[4] = {b, h, w, d};
          ASSERT_EQ(std::memcmp(o + E * i, in->element_addr(4, idx), E), 0) << i;
        }
}

TEST(Flatten, EveryCroutonFlattenForm) {
  // The template arguments follow the signature's order: the flat output before the dot, the
  // crouton input after it.
  crouton_flatten_form<QuantUint8, QUint8Crouton>("Flatten@fB.cB");
  crouton_flatten_form<QuantUint8_TCM, QUint8Crouton_TCM>("Flatten@FB.CB");
  crouton_flatten_form<QuantUint16_TCM, QUint16Crouton_TCM>("Flatten@FH.CH");
  crouton_flatten_form<QuantUint16, QUint16Crouton>("Flatten@fH.cH");
  crouton_flatten_form<PlainFloat16_TCM, F16Crouton_TCM>("Flatten@Fe.Ce");
  crouton_flatten_form<PlainFloat16, F16Crouton>("Flatten@fe.ce");
}

TEST(Flatten, FreeFlattenSharesTheInputsBytes) {
  Chain c;
  auto* in = c.flat<QuantUint16_5D>({1, 2, 3, 4, 5});
  auto* out = c.flat<QuantUint16_5D>({1, 1, 1, 1, 120});
  auto ops = c.load({{"Flatten_free@f5H*2", {in}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]->get_flag_word(), 0x200u);
  EXPECT_EQ(ops[0]->compile().first, &kora::Executable::no_op_function);
  c.allocate(ops);
  // Before this pass the loaded output need not share the input's address, so the comparison is
  // meaningful only after allocate.
  EXPECT_EQ(const_cast<Tensor*>(ops[0]->get_input_output(0, false))->raw_data(), in->raw_data());
}

}  // namespace
