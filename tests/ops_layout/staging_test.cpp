// Staging between main memory and TCM: whole copies (raw codes, split above
// 0xFFFFFF bytes), element loops (copy and requantise, flat and crouton
// outputs), crouton packs, crouton copies, and weight and bias staging on the
// graph's DMA manager read after a checkpoint wait.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fused_rounding.h"
#include "layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"

namespace {

using layouttest::Chain;
using layouttest::OpSpec;
using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// Reference for the requantising ops: decode x with zi and si, encode with zo and so, round once,
// then clamp to E. For example x = -7, zi = 0, si = 0.5, so = 1, zo = 0 gives -3.5 and then -4.
template <typename E>
E model_requant(int x, int zi, float si, int zo, float so) {
  // The offset is subtracted as an integer, so the difference is exact before it becomes a float.
  const float t = si * float(x - zi);
  // The product with the reciprocal and the added offset are rounded together by fma. Dividing by
  // so, or rounding the product first, can land on the other side of a tie. nearbyint sends ties
  // to even in the default rounding mode.
  const double r = std::nearbyint(double(std::fma(t, 1.0f / so, float(zo))));
  // Clamping happens in double, which holds the limits of E exactly, and comes before the cast
  // because converting an out-of-range value to an integer type is undefined.
  const double lo = std::numeric_limits<E>::min(), hi = std::numeric_limits<E>::max();
  return E(r < lo ? lo : r > hi ? hi : r);
}

TEST(Staging, WholeCopyMovesRawCodesWhateverTheInterfaces) {
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    // Declared before the chain and so destroyed after it: the chain is built, run and torn down
    // while the guard is alive.
    iotest::ModeGuard guard(mode);
    Chain c;
    // The three encodings differ on purpose of the check: a requantising op would turn code 10
    // into (10 - 1) * 0.5 / 0.25 + 9 = 27 in mid, whereas a raw copy keeps 10.
    auto* in = c.flat<QuantUint8>({2, 3, 5, 7}, 1, 0.5f);
    auto* mid = c.flat<QuantUint8_TCM>({2, 3, 5, 7}, 9, 0.25f);
    auto* out = c.flat<QuantUint8>({2, 3, 5, 7}, 100, 3.0f);
    layouttest::fill_bytes(in->raw_data(), 210, 2);
    auto ops = c.load({{"flat_to_vtcm@FB.fB.", {in}, {mid}, {}}, {"flat_from_vtcm@fB.FB.", {mid}, {out}, {}}});
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0]->get_flag_word(), 0x2004u);
    ASSERT_EQ(c.run(ops), 0);
    // Complete on return: no wait needed.
    EXPECT_EQ(std::memcmp(out->raw_data(), in->raw_data(), 210), 0) << iotest::mode_name(mode);
  }
}

// Lengths at the edge of the descriptor's 24-bit field, and above it.
TEST(Staging, WholeCopyAtAndAboveSixteenMebibytes) {
  struct Case {
    uint32_t n;
    int mode;
  };
  // 0xFFFFFF is the largest length a 24-bit field can hold, and 0x1000000 is the first that has to
  // be split. The longest case, 0x1001001 bytes, leaves a remainder of more than one page.
  for (Case k : {Case{0xFFFF00u, DMA_ENGINE_IMMEDIATE}, Case{0xFFFFFFu, DMA_ENGINE_IMMEDIATE},
                 Case{0x1000000u, DMA_ENGINE_IMMEDIATE}, Case{0x1000001u + 4096u, DMA_ENGINE_IMMEDIATE},
                 Case{0x1000001u + 4096u, DMA_ENGINE_DEFERRED}, Case{0x1000000u, DMA_ENGINE_THREADED}}) {
    iotest::ModeGuard guard(k.mode);
    const uint32_t n = k.n;
    Chain c;
    auto* in = c.flat<QuantUint8>({1, 1, 1, n});
    auto* out = c.flat<QuantUint8_TCM>({1, 1, 1, n});
    uint8_t* p = in->data_ptr();
    // Sparse marks keep the fill quick. The step is 3 short of 4096, so successive marks sit at
    // different offsets within a page, and a piece copied to a shifted place does not line up with
    // them.
    for (uint32_t i = 0; i < n; i += 4093) p[i] = uint8_t(i / 4093 + 1);
    // The tail is marked after the loop so that these values win. For n = 0x1000000 the last byte
    // is exactly the one beyond a 0xFFFFFF-byte piece.
    p[n - 1] = 0xA5;
    p[n - 2] = 0x5A;
    auto ops = c.load({{"flat_to_vtcm@FB.fB.", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    EXPECT_EQ(std::memcmp(out->raw_data(), p, n), 0) << n << " " << iotest::mode_name(k.mode);
  }
}

TEST(Staging, FiveDWholeCopies) {
  Chain c;
  // 2 * 1 * 3 * 4 * 5 = 120 elements of two bytes, so each copy moves 240 bytes.
  auto* in = c.flat<PlainFloat16_5D>({2, 1, 3, 4, 5});
  auto* mid = c.flat<PlainFloat16_5D_TCM>({2, 1, 3, 4, 5});
  auto* out = c.flat<PlainFloat16_5D>({2, 1, 3, 4, 5});
  layouttest::fill_bytes(in->raw_data(), in->total_storage_bytes(), 7);
  auto ops = c.load({{"flat_to_vtcm@F5e.f5e.", {in}, {mid}, {}}, {"flat_from_vtcm@f5e.F5e.", {mid}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  EXPECT_EQ(std::memcmp(out->raw_data(), in->raw_data(), in->total_storage_bytes()), 0);
}

// Signed 8- and 16-bit requantisation: saturation at both ends, ties to even,
// identity with equal interfaces. Codes come from a table read at run time.
// Every i8 code, under encodings where one fused multiply-add and a
// separately rounded product and sum part.
TEST(Staging, ElementRequantiseRoundsTheProductAndSumOnce) {
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3, -128, 127, -128)) {
    Chain c;
    auto* in = c.flat<QuantInt8_TCM>({1, 1, 16, 16}, e.o_in, e.s_in);
    auto* out = c.flat<QuantInt8>({1, 1, 16, 16}, e.o_out, e.s_out);
    // 16 * 16 elements hold each signed 8-bit code once, with code i - 128 at index i. The loop
    // below relies on that to recover the input code.
    for (int i = 0; i < 256; ++i) reinterpret_cast<int8_t*>(in->raw_data())[i] = int8_t(i - 128);
    auto ops = c.load({{"flat_from_vtcm@fb.Fb.", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(reinterpret_cast<int8_t*>(out->raw_data())[i],
                model_requant<int8_t>(i - 128, e.o_in, e.s_in, e.o_out, e.s_out))
          << "code " << i - 128 << " s_in " << e.s_in;
  }
}

TEST(Staging, ElementRequantiseSaturatesAndRoundsTiesToEven) {
  static volatile int8_t codes8[] = {-128, -127, -1, 0, 1, 5, 6, 7, 100, 127};
  {
    Chain c;
    auto* in = c.flat<QuantInt8_TCM>({1, 1, 2, 5}, -3, 0.5f);
    auto* out = c.flat<QuantInt8>({1, 1, 2, 5}, 2, 0.25f);
    // Shares the input's encoding, so the op must return every code unchanged, including -128 and
    // 127.
    auto* same = c.flat<QuantInt8>({1, 1, 2, 5}, -3, 0.5f);
    for (int i = 0; i < 10; ++i) reinterpret_cast<int8_t*>(in->raw_data())[i] = codes8[i];
    auto ops = c.load({{"flat_from_vtcm@fb.Fb.", {in}, {out}, {}}, {"flat_from_vtcm@fb.Fb.", {in}, {same}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(reinterpret_cast<int8_t*>(out->raw_data())[i], model_requant<int8_t>(codes8[i], -3, 0.5f, 2, 0.25f));
      EXPECT_EQ(reinterpret_cast<int8_t*>(same->raw_data())[i], codes8[i]);
    }
    // Fixed numbers, independent of the model. Code -128 gives (-128 + 3) * 0.5 * 4 + 2 = -248,
    // which clamps to -128; code 127 gives 130 * 0.5 * 4 + 2 = 262, which clamps to 127.
    EXPECT_EQ(reinterpret_cast<int8_t*>(out->raw_data())[0], -128);
    EXPECT_EQ(reinterpret_cast<int8_t*>(out->raw_data())[9], 127);
  }
  {
    // Scale 1/2 onto scale 1: x = 1, 3, 5 give 0.5, 1.5, 2.5 -> 0, 2, 2.
    static volatile int16_t codes16[] = {1, 3, 5, -32768, 32767, -7};
    Chain c;
    auto* in = c.flat<QuantInt16_TCM>({1, 1, 1, 6}, 0, 0.5f);
    auto* out = c.flat<QuantInt16>({1, 1, 1, 6}, 0, 1.0f);
    for (int i = 0; i < 6; ++i) reinterpret_cast<int16_t*>(in->raw_data())[i] = codes16[i];
    auto ops = c.load({{"flat_from_vtcm@fh.Fh.", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    auto const* o = reinterpret_cast<int16_t const*>(out->raw_data());
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 2);
    EXPECT_EQ(o[2], 2);
    // The remaining codes go through the model: 32767 becomes 16383.5 and rounds to the even
    // 16384, and -7 becomes -3.5 and rounds to -4.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(o[i], model_requant<int16_t>(codes16[i], 0, 0.5f, 0, 1.0f)) << i;
  }
}

// Signed 8-bit codes requantised into a crouton whose depth pad splits each
// pixel's channels across two groups: every code, each at its padded place.
TEST(Staging, RequantiseSigned8IntoACroutonWithADepthPad) {
  Chain c;
  auto* in = c.flat<QuantInt8>({1, 2, 3, 256}, -3, 0.5f);
  // With a depth pad of 7, channels 0 to 24 take places 7 to 31 of the first group and channel 25
  // opens the second. Channel 255 lands at 262, so a pixel's 256 channels touch nine groups
  // instead of eight.
  auto* out = c.crouton<QInt8Crouton_TCM>({1, 2, 3, 256}, {0, 1, 2, 7}, 2, 0.25f);
  auto* codes = reinterpret_cast<int8_t*>(in->raw_data());
  // Pixel p, channel d gets 37 * d + p modulo 256. As 37 is odd, each pixel holds all 256 codes,
  // and the added p shifts them, so data taken from a neighbouring pixel does not match.
  for (int i = 0; i < 2 * 3 * 256; ++i) codes[i] = int8_t(uint8_t(i * 37 + i / 256));
  auto ops = c.load({{"ConvLayer.opt.activations_to_vtcm@Cb.fb.", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  int i = 0;
  // The loops follow the flat row-major order, so i stays the index of the element at (h, w, d) in
  // codes.
  for (long h = 0; h < 2; ++h)
    for (long w = 0; w < 3; ++w)
      for (long d = 0; d < 256; ++d, ++i) {
        const long idx[4] = {0, h, w, d};
        // These encodings reduce to 2 * x + 8: codes from -68 to 59 are exact, and those outside
        // clamp to -128 or 127.
        ASSERT_EQ(*static_cast<int8_t*>(out->element_addr(4, idx)), model_requant<int8_t>(codes[i], -3, 0.5f, 2, 0.25f))
            << i;
      }
}

// Unsigned 16-bit flat data requantised into a crouton with leading pads:
// below 0 stores 0, above 65535 stores 65535, each element at its padded place.
TEST(Staging, RequantiseIntoACroutonWithPads) {
  Chain c;
  auto* in = c.flat<QuantUint16_TCM>({1, 3, 5, 33}, 1000, 2.0f);
  // Input code 1000 is real zero and maps to 20. One input step is about 66.7 output steps, so 999
  // already falls below zero and stores 0.
  auto* out = c.crouton<QUint16Crouton_TCM>({1, 3, 5, 33}, {0, 4, 1, 0}, 20, 0.03f);
  auto* u = reinterpret_cast<uint16_t*>(in->raw_data());
  // The largest index is 494, and 494 * 131 = 64714 still fits 16 bits, so the ramp does not wrap.
  for (int i = 0; i < 3 * 5 * 33; ++i) u[i] = uint16_t(i * 131);
  // Both ends of the code range go in the first two channels of the first pixel, which the last
  // two checks look up by position.
  u[0] = 0;
  u[1] = 65535;
  auto ops = c.load({{"ConvLayer.opt.activations_to_vtcm@CH.FH.", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  int i = 0;
  for (long h = 0; h < 3; ++h)
    for (long w = 0; w < 5; ++w)
      for (long d = 0; d < 33; ++d, ++i) {
        const long idx[4] = {0, h, w, d};
        ASSERT_EQ(*static_cast<uint16_t*>(out->element_addr(4, idx)), model_requant<uint16_t>(u[i], 1000, 2.0f, 20, 0.03f))
            << i;
      }
  const long first[4] = {0, 0, 0, 0}, second[4] = {0, 0, 0, 1};
  EXPECT_EQ(*static_cast<uint16_t*>(out->element_addr(4, first)), 0);
  EXPECT_EQ(*static_cast<uint16_t*>(out->element_addr(4, second)), 65535);
}

// Element copies into croutons (with pads) and the packs (kernel path with
// whole-block pads, element path otherwise): every logical element in place.
template <typename FT, typename CTy>
void expect_into_crouton(char const* sig, std::vector<uint32_t> dims, std::array<unsigned, 4> pads) {
  SCOPED_TRACE(sig);
  Chain c;
  auto* in = c.flat<FT>(dims);
  auto* out = c.crouton<CTy>(dims, pads);
  layouttest::fill_bytes(in->raw_data(), in->total_storage_bytes(), 9);
  auto ops = c.load({{sig, {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // Elements are compared as E bytes, not as values: the filled half floats may be NaN patterns,
  // which do not equal themselves.
  constexpr unsigned E = sizeof(typename CT<FT>::element_type);
  auto const* src = static_cast<uint8_t const*>(in->raw_data());
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(dims[1]); ++h)
      for (long w = 0; w < long(dims[2]); ++w)
        for (long d = 0; d < long(dims[3]); ++d) {
          const long idx[4] = {b, h, w, d};
          ASSERT_EQ(std::memcmp(out->element_addr(4, idx), in->element_addr(4, idx), E), 0) << b << h << w << d;
        }
  (void)src;
}

TEST(Staging, ElementCopiesAndPacksPlaceEveryElement) {
  // A depth pad of 5: the channel runs of a pixel break at the 32-channel
  // groups of the padded depth, not of the logical one.
  for (std::array<unsigned, 4> p :
       {std::array<unsigned, 4>{0, 0, 0, 0}, {0, 4, 0, 0}, {1, 8, 8, 32}, {0, 3, 6, 0}, {0, 1, 2, 5}}) {
    // Under the last pads, depth 40 fills places 5 to 44, so the run breaks after channel 26;
    // under no pad it breaks after channel 31. Depth 3 in the next line stays inside one group
    // with either pad.
    expect_into_crouton<QuantUint8, QUint8Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@CB.fB.", {2, 9, 10, 40}, p);
    expect_into_crouton<QuantUint16, QUint16Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@CH.fH.", {2, 9, 5, 3}, p);
    expect_into_crouton<PlainFloat16, F16Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@Ce.fe.", {1, 9, 5, 33}, p);
    expect_into_crouton<Int32, Int32Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@Ci.fi.", {2, 3, 3, 35}, p);
  }
}

TEST(Staging, HalfFloatWeightsAndBackKeepTheBits) {
  Chain c;
  auto* in = c.flat<PlainFloat16>({3, 3, 4, 8});
  auto* w = c.flat<F16Weights>({3, 3, 4, 8});
  auto* back = c.flat<PlainFloat16>({3, 3, 4, 8});
  layouttest::fill_bytes(in->raw_data(), in->total_storage_bytes(), 5);
  auto ops = c.load({{"flatfloat16_to_weights@fw.fe.", {in}, {w}, {}}, {"weights_to_flatfloat16@fe.fw.", {w}, {back}, {}}});
  // Asserted before ops[0] is read, since a failed load may give back fewer ops.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]->get_flag_word(), 0x0u);
  ASSERT_EQ(c.run(ops), 0);
  EXPECT_EQ(std::memcmp(back->raw_data(), in->raw_data(), in->total_storage_bytes()), 0);
}

// ---- crouton copies ----

TEST(CroutonTcm, SameGeometryCopiesWholeBlocksPadsIncluded) {
  Chain c;
  auto* in = c.crouton<QUint8Crouton>({1, 9, 9, 40}, {0, 2, 3, 0});
  auto* out = c.crouton<QUint8Crouton_TCM>({1, 9, 9, 40}, {0, 2, 3, 0});
  // Filling whole blocks, not logical elements, puts known bytes in the pad places too, so the
  // block comparison covers them.
  for (unsigned i = 0; i < in->blocktab_len(); ++i) layouttest::fill_bytes(in->blocktab_ptr()[i], 2048, i);
  auto ops = c.load({{"ConvLayer.opt.activations_to_vtcm@CB.cB.", {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // The loop below indexes both block tables with the input's count.
  ASSERT_EQ(out->blocktab_len(), in->blocktab_len());
  for (unsigned i = 0; i < in->blocktab_len(); ++i)
    ASSERT_EQ(std::memcmp(out->blocktab_ptr()[i], in->blocktab_ptr()[i], 2048), 0) << i;
}

// Pads that differ: logical elements arrive, whole 32-channel runs (depth 40:
// channels 40 to 63 of the second run too), the output's pad areas keep what
// they held.
template <typename A, typename B>
void position_copy(char const* sig, std::vector<uint32_t> dims, std::array<unsigned, 4> in_pads) {
  SCOPED_TRACE(sig);
  Chain c;
  auto* in = c.crouton<A>(dims, in_pads);
  auto* out = c.crouton<B>(dims);
  for (unsigned i = 0; i < in->blocktab_len(); ++i) layouttest::fill_bytes(in->blocktab_ptr()[i], 2048, i + 1);
  // A known background: any output byte the op should leave alone must still read 0xC3 afterwards.
  for (unsigned i = 0; i < out->blocktab_len(); ++i) std::memset(out->blocktab_ptr()[i], 0xC3, 2048);
  auto ops = c.load({{sig, {in}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  using L = typename CT<A>::layout;
  constexpr unsigned E = L::elem_bytes;
  // Depth rounded up to whole 32-channel runs: 33 and 40 give 64, 70 gives 96.
  const long D64 = long((dims[3] + 31) / 32 * 32);
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(out->shape()->padded[1]); ++h)
      for (long w = 0; w < long(out->shape()->padded[2]); ++w)
        for (long d = 0; d < D64; ++d) {
          const long idx[4] = {b, h, w, d};
          // Depth is left out of the test because runs are copied whole, so channels past the
          // logical depth must arrive as well. Only rows and columns past the logical shape count
          // as pad.
          const bool live = h < long(dims[1]) && w < long(dims[2]);
          // Places are worked out by the layout from the shape, as the indices here run past the
          // logical dims.
          auto const* o = static_cast<uint8_t const*>(L::address(out->layout_base().data_ptr(), *out->shape(), idx));
          if (live) {
            ASSERT_EQ(std::memcmp(o, L::address(in->layout_base().data_ptr(), *in->shape(), idx), E), 0) << h << " " << w << " " << d;
          } else {
            for (unsigned k = 0; k < E; ++k) ASSERT_EQ(o[k], 0xC3) << h << " " << w << " " << d;
          }
        }
}

TEST(CroutonTcm, DifferentPadsMoveEveryPosition) {
  // The template arguments name input then output, while a signature lists the output first. The
  // five input rows start at pad 4 and cover rows 4 to 8, two blocks high, but fit one block in
  // the unpadded output.
  position_copy<QUint8Crouton, QUint8Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@CB.cB.", {2, 5, 7, 40}, {0, 4, 0, 0});
  position_copy<QInt8Crouton_TCM, QInt8Crouton>("ConvLayer.opt.activations_from_vtcm@cb.Cb.", {1, 5, 9, 33}, {0, 3, 5, 32});
  position_copy<QUint16Crouton, QUint16Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@CH.cH.", {2, 5, 7, 40}, {0, 4, 1, 0});
  position_copy<F16Crouton_TCM, F16Crouton>("ConvLayer.opt.activations_from_vtcm@ce.Ce.", {1, 9, 3, 70}, {0, 4, 0, 0});
  position_copy<Int32Crouton, Int32Crouton_TCM>("ConvLayer.opt.activations_to_vtcm@Ci.ci.", {2, 5, 3, 40}, {0, 4, 1, 0});
}

TEST(CroutonTcm, ZeroBatchesCopyNothing) {
  // A zero extent must succeed even though the input has a pad. No logical element exists, so the
  // return code is all there is to check.
  Chain c;
  auto* in = c.crouton<Int32Crouton_TCM>({0, 5, 3, 40}, {0, 4, 0, 0});
  auto* out = c.crouton<Int32Crouton>({0, 5, 3, 40});
  auto ops = c.load({{"ConvLayer.opt.activations_from_vtcm@ci.Ci.", {in}, {out}, {}}});
  EXPECT_EQ(c.run(ops), 0);
}

// ---- weights and bias on the graph's DMA manager ----

// Staged weights read by a consumer after @DmaCheckpointSet / Wait; in the
// deferred engine mode a consumer without the wait sees the TCM copy's old
// bytes.
TEST(WeightStaging, ConsumerAfterTheCheckpointWaitSeesTheWeights) {
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    for (bool wait : {true, false}) {
      iotest::ModeGuard guard(mode);
      Chain c;
      auto* w = c.flat<PlainFloat16>({3, 3, 16, 32});
      auto* bias = c.flat<Int32>({1, 1, 1, 32});
      auto* wt = c.flat<PlainFloat16_TCM>({3, 3, 16, 32});
      auto* bt = c.flat<Int32_TCM>({1, 1, 1, 32});
      auto* wout = c.flat<PlainFloat16>({3, 3, 16, 32});
      auto* bout = c.flat<Int32>({1, 1, 1, 32});
      layouttest::fill_bytes(w->raw_data(), w->total_storage_bytes(), 1);
      layouttest::fill_bytes(bias->raw_data(), bias->total_storage_bytes(), 2);
      // Order matters: the checkpoint is set after both copies are queued so that it covers them,
      // and Set and Wait carry the same word, 0.
      std::vector<OpSpec> ops{{"ConvLayer.opt.weights_to_vtcm@Fe.fe.", {w}, {wt}, {}},
                              {"ConvLayer.opt.bias_to_vtcm@Fi.fi.", {bias}, {bt}, {}},
                              {"@DmaCheckpointSet", {}, {}, {0}}};
      // The wait has to sit between the set and the first consumer; after the consumers it would
      // not protect their reads.
      if (wait) ops.push_back({"@DmaCheckpointWait", {}, {}, {0}});
      ops.push_back({"flat_from_vtcm@fe.Fe.", {wt}, {wout}, {}});
      ops.push_back({"flat_from_vtcm@fi.Fi.", {bt}, {bout}, {}});
      auto loaded = c.load(ops);
      ASSERT_EQ(loaded.size(), ops.size());
      EXPECT_EQ(loaded[0]->get_flag_word(), 0x2012u);
      ASSERT_EQ(c.run(loaded), 0);
      const bool w_ok = std::memcmp(wout->raw_data(), w->raw_data(), w->total_storage_bytes()) == 0;
      const bool b_ok = std::memcmp(bout->raw_data(), bias->raw_data(), bias->total_storage_bytes()) == 0;
      // With the wait the data must be right in every mode. Without it only the deferred mode has
      // a fixed result; a threaded copy may or may not have landed in time, so nothing is asserted
      // there.
      if (wait) {
        EXPECT_TRUE(w_ok && b_ok) << iotest::mode_name(mode);
      } else if (mode == DMA_ENGINE_DEFERRED) {
        EXPECT_FALSE(w_ok) << "a consumer without the wait saw the copy";
      }
      // Once the run is finished the TCM copy must be complete whether or not a wait was in the
      // list.
      c.finish_run();
      EXPECT_EQ(std::memcmp(wt->raw_data(), w->raw_data(), w->total_storage_bytes()), 0);
    }
  }
}

// At most 0xFFFF00 bytes per descriptor: one descriptor up to that, two for
// one byte more.
TEST(WeightStaging, LongCopiesSplitIntoPieces) {
  // The piece limit is 255 bytes below the 24-bit maximum, so it is lower than the split point of
  // the whole copies above. 0xFFFF01 bytes become pieces of 0xFFFF00 and 1.
  for (uint32_t n : {0xFFFF00u, 0xFFFF01u}) {
    Chain c;
    auto* w = c.flat<QuantUint8>({1, 1, 1, n});
    auto* wt = c.flat<QuantUint8_TCM>({1, 1, 1, n});
    w->data_ptr()[0] = 1;
    // In the longer case this byte is the whole second piece, so losing that piece fails the
    // comparison.
    w->data_ptr()[n - 1] = 2;
    auto ops = c.load({{"ConvLayer.opt.weights_to_vtcm@FB.fB.", {w}, {wt}, {}}});
    kora::DMA_Manager& dma = c.graph().dma_manager();
    // Read after load and just before run, so the difference counts only ids taken by the run. The
    // unsigned subtraction holds even if the counter wraps.
    const uint32_t before = dma.next_id;
    ASSERT_EQ(c.run(ops), 0);
    EXPECT_EQ(dma.next_id - before, n == 0xFFFF00u ? 1u : 2u);
    // The copies may still be pending when run returns, so the bytes are compared only after this.
    c.finish_run();
    EXPECT_EQ(std::memcmp(wt->raw_data(), w->raw_data(), n), 0);
  }
}

}  // namespace
