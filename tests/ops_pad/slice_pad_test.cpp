// Slice-pad in every form (element, flat block copies, crouton tiles, the
// in-place relabellings) against an independent slice-pad of the live
// elements.
#include "pad_block_copy.h"
#include "pad_harness.h"
#include "vector_form.h"

namespace {

using namespace padtest;
using namespace Tdefs;

struct Window {
  std::array<unsigned, 4> in, pad_before, window_start, out_size;
};

// Windows: leading pads in every dimension, a crop, batch 2, and one that
// misses the input (all pad).
const Window kWindows[] = {
    {{2, 9, 11, 40}, {1, 2, 3, 5}, {1, 0, 1, 5}, {2, 12, 13, 40}},   // s = (0, -2, -2, 0)
    {{2, 9, 11, 40}, {0, 0, 0, 0}, {1, 3, 2, 8}, {1, 6, 9, 30}},     // crop, s = (1, 3, 2, 8)
    {{2, 5, 6, 3}, {1, 1, 0, 0}, {0, 0, 0, 0}, {3, 7, 6, 4}},        // s(b) = -1, depth 3 -> 4
    {{1, 4, 4, 8}, {0, 0, 0, 0}, {0, 9, 0, 0}, {1, 3, 4, 8}},        // wholly below the input
    {{2, 10, 12, 64}, {0, 1, 1, 0}, {0, 0, 0, 0}, {2, 12, 14, 64}},  // one pixel round, whole channel groups
    {{1, 17, 19, 64}, {0, 0, 0, 0}, {0, 2, 9, 32}, {1, 13, 9, 32}},  // crop of whole groups across blocks
    {{1, 9, 13, 64}, {0, 3, 5, 4}, {0, 0, 0, 0}, {1, 11, 16, 32}},   // s = (0, -3, -5, -4), d' = 32
    {{1, 8, 19, 20}, {0, 0, 0, 0}, {0, 0, 3, 0}, {1, 5, 11, 32}},    // s(w) = 3, depth 20 -> 32, h' = 5
    {{1, 4, 3, 8}, {0, 0, 9, 0}, {0, 0, 0, 0}, {1, 4, 7, 8}},        // wholly left of the input
};

template <typename E>
void expect_slice(Tensor const& in, Tensor const& out, Window const& w, auto&& value_of, auto&& pad_of) {
  long s[4];
  for (unsigned k = 0; k < 4; ++k) s[k] = long(w.window_start[k]) - long(w.pad_before[k]);
  for (long b = 0; b < long(w.out_size[0]); ++b)
    for (long h = 0; h < long(w.out_size[1]); ++h)
      for (long x = 0; x < long(w.out_size[2]); ++x)
        for (long d = 0; d < long(w.out_size[3]); ++d) {
          const long sb = slice_src(b, s[0], w.in[0]), sh = slice_src(h, s[1], w.in[1]),
                     sx = slice_src(x, s[2], w.in[2]), sd = slice_src(d, s[3], w.in[3]);
          const long want = (sb >= 0 && sh >= 0 && sx >= 0 && sd >= 0) ? value_of(el<E>(in, sb, sh, sx, sd)) : pad_of(x, d);
          ASSERT_EQ(long(el<E>(out, b, h, x, d)), want) << b << " " << h << " " << x << " " << d;
        }
}

// Element form on u8 croutons: requantised; the pad is the pad-value
// operand's value in the output's encoding.
TEST(SlicePadElement, U8CroutonUsesThePadValueOperand) {
  for (Window const& w : kWindows) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({w.in[0], w.in[1], w.in[2], w.in[3]}, {0, 1, 3, 0}, 7, 0.25f);
    auto* out = c.crouton<QUint8Crouton>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]}, {0, 2, 1, 3},
                                         100, 0.5f);
    fill_pattern<uint8_t>(*in, 3, 0xFF);
    auto* value = scalar_f(c, 10.0f);
    auto ops = c.load({{"SlicePad_shape@cB*2.s4*3.t",
                        {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), value},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    expect_slice<uint8_t>(*in, *out, w, [](long v) { return requant(v, 7, 0.25f, 100, 0.5f, 0, 255); },
                          [](long, long) { return 120L; });
  }
}

// Every u8 code requantised and a pad value stored, under encodings (and a
// value) where one fused multiply-add and a separately rounded product and
// sum part.
TEST(SlicePadElement, RequantisingAndThePadValueRoundTheProductAndSumOnce) {
  const Window w = {{1, 1, 8, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 8, 64}};
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3)) {
    Chain c;
    const SplitRoundingPad p = split_rounding_pad(c, e);
    auto ops = c.load({{"SlicePad_shape@cB*2.s4*3.t",
                        {p.in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size),
                         scalar_f(c, p.value)},
                        {p.out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    expect_slice<uint8_t>(*p.in, *p.out, w, [&](long v) { return requant(v, e.o_in, e.s_in, e.o_out, e.s_out, 0, 255); },
                          [&](long, long) { return p.value_code; });
  }
}

// Quantised int32 croutons: every code requantised and the pad value stored
// with one rounding of the product and sum, under encodings (and a value)
// where a separately rounded product parts from it; no clamp but int32's.
TEST(SlicePadElement, QInt32CroutonRoundsTheProductAndSumOnce) {
  const Window w = {{1, 1, 8, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 8, 64}};
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3, -1000, 1000, -128)) {
    const std::vector<float> values =
        fused_rounding::split_rounding_inputs(1.0f / e.s_out, float(e.o_out), -1000, 1000, 1);
    ASSERT_EQ(values.size(), 1u);
    Chain c;
    auto* in = c.crouton<QInt32Crouton>({1, 1, 8, 32}, {0, 0, 0, 0}, e.o_in, e.s_in);
    auto* out = c.crouton<QInt32Crouton>({1, 1, 8, 64}, {0, 0, 0, 0}, e.o_out, e.s_out);
    for (long x = 0; x < 8; ++x)
      for (long d = 0; d < 32; ++d) el<int32_t>(*in, 0, 0, x, d) = int32_t(x * 32 + d - 128);
    auto ops = c.load({{"SlicePad_shape@cs*2.s4*3.t",
                        {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size),
                         scalar_f(c, values[0])},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    const long padcode = long(fused_rounding::fused_code(values[0], 1.0f / e.s_out, float(e.o_out)));
    expect_slice<int32_t>(
        *in, *out, w, [&](long v) { return requant(v, e.o_in, e.s_in, e.o_out, e.s_out, INT32_MIN, INT32_MAX); },
        [&](long, long) { return padcode; });
  }
}

// 16-bit croutons and the generic form on flat u16.
TEST(SlicePadElement, U16CroutonAndGenericForm) {
  Window const& w = kWindows[0];
  {
    Chain c;
    auto* in = c.crouton<QUint16Crouton>({w.in[0], w.in[1], w.in[2], w.in[3]}, {0, 7, 3, 0}, 300, 1.0f);
    auto* out = c.crouton<QUint16Crouton>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]}, {0, 0, 0, 0},
                                          300, 1.0f);
    fill_pattern<uint16_t>(*in, 5, 0xFFFF);
    auto ops = c.load({{"SlicePad_shape@cH*2.s4*3.t",
                        {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), in},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    // The pad comes from the input's element (0, 0, 0, 0) as a value.
    const long pad = el<uint16_t>(*in, 0, 0, 0, 0);
    expect_slice<uint16_t>(*in, *out, w, [](long v) { return v; }, [&](long, long) { return pad; });
  }
  {
    Chain c;
    auto* in = c.flat<QuantUint16>({w.in[0], w.in[1], w.in[2], w.in[3]}, 0, 1.0f);
    auto* out = c.flat<QuantUint16>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]}, 4, 1.0f);
    fill_pattern<uint16_t>(*in, 6, 0x7FFF);
    auto ops = c.load({{"SlicePad_shape@t*2.s4*3.t",
                        {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), scalar_f(c, 2.0f)},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    expect_slice<uint16_t>(*in, *out, w, [](long v) { return v + 4; }, [](long, long) { return 6L; });
  }
}

// F16 infinity clips to the largest finite value; Int32 above 2^24 rounds
// through single precision.
TEST(SlicePadElement, HalfAndInt32Conversions) {
  {
    Chain c;
    auto* in = c.crouton<F16Crouton>({1, 1, 1, 2});
    auto* out = c.crouton<F16Crouton>({1, 1, 1, 2});
    el<uint16_t>(*in, 0, 0, 0, 0) = 0x7C00;
    el<uint16_t>(*in, 0, 0, 0, 1) = 0xFC00;
    auto* z = shape4(c, {0, 0, 0, 0});
    auto ops = c.load({{"SlicePad_shape@ce*2.s4*3.t", {in, z, z, shape4(c, {1, 1, 1, 2}), z}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    EXPECT_EQ(el<uint16_t>(*out, 0, 0, 0, 0), 0x7BFF);
    EXPECT_EQ(el<uint16_t>(*out, 0, 0, 0, 1), 0xFBFF);
  }
  {
    Chain c;
    auto* in = c.crouton<Int32Crouton>({1, 1, 1, 1});
    auto* out = c.crouton<Int32Crouton>({1, 1, 1, 2});
    el<int32_t>(*in, 0, 0, 0, 0) = (1 << 24) + 1;
    auto* z = shape4(c, {0, 0, 0, 0});
    auto ops = c.load({{"SlicePad_shape@ci*2.s4*3.t", {in, z, z, shape4(c, {1, 1, 1, 2}), z}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    EXPECT_EQ(el<int32_t>(*out, 0, 0, 0, 0), 1 << 24);
    EXPECT_EQ(el<int32_t>(*out, 0, 0, 0, 1), 0);  // a shape operand gives the pad 0
  }
}

// Rank 5: the pad is the int32 operand's low byte (376 -> 0x78).
TEST(SlicePadElement, FiveDimensionalU8PadsWithTheLowByte) {
  Chain c;
  auto* in = c.flat<QuantUint8_5D>({1, 2, 2, 3, 4});
  auto* out = c.flat<QuantUint8_5D>({1, 3, 2, 3, 5});
  auto* pad = c.flat<Int32>({1, 1, 1, 1});
  static_cast<int32_t*>(pad->raw_data())[0] = 376;
  layouttest::fill_bytes(in->raw_data(), 48, 2);
  auto* pb = c.own(std::make_unique<TensorShape<5>>(std::array<unsigned, 5>{0, 1, 0, 0, 0}.data()));
  auto* ws = c.own(std::make_unique<TensorShape<5>>(std::array<unsigned, 5>{0, 0, 0, 0, 0}.data()));
  auto* sz = c.own(std::make_unique<TensorShape<5>>(std::array<unsigned, 5>{1, 3, 2, 3, 5}.data()));
  auto ops = c.load({{"SlicePad_shape@f5B*2.s5*3.fi", {in, pb, ws, sz, pad}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  auto const* o = static_cast<uint8_t const*>(out->raw_data());
  auto const* i = static_cast<uint8_t const*>(in->raw_data());
  for (long a = 0; a < 3; ++a)
    for (long x = 0; x < 2; ++x)
      for (long y = 0; y < 3; ++y)
        for (long z = 0; z < 5; ++z) {
          const bool live = a >= 1 && z < 4;
          const uint8_t want = live ? i[(((a - 1) * 2 + x) * 3 + y) * 4 + z] : 0x78;
          ASSERT_EQ(o[((a * 2 + x) * 3 + y) * 5 + z], want);
        }
}

// An out_size beyond the output's dims is refused when the record is read.
TEST(SlicePadElement, OutSizeBeyondTheOutputIsRefusedAtLoad) {
  for (char const* sig : {"SlicePad_shape@cB*2.s4*3.t", "SlicePad_shape_inplace@cB*2.s4*3.cB"}) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({1, 4, 4, 4});
    auto* out = c.crouton<QUint8Crouton>({1, 4, 4, 4});
    auto* z = shape4(c, {0, 0, 0, 0});
    iotest::LogCapture log;
    EXPECT_TRUE(c.load({{sig, {in, z, z, shape4(c, {1, 5, 4, 4}), in}, {out}, {}}}, true).empty()) << sig;
    EXPECT_NE(log.text().find("exceeds the output"), std::string::npos);
  }
}

// Flat block copies: bytes unchanged (no requantisation), pad cells hold
// the pad-value tensor's logical first element (it has leading pads).
template <typename T, typename U>
void flat_case(char const* sig, Window const& w) {
  using E = raw_t<T>;
  Chain c;
  auto* in = c.flat<T>({w.in[0], w.in[1], w.in[2], w.in[3]}, 3, 0.5f);
  auto* out = c.flat<T>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]}, 9, 2.0f);
  auto* pv = c.crouton<U>({1, 1, 1, 1}, {0, 2, 1, 5});
  fill_blocks(*pv, 0x11);
  el<E>(*pv, 0, 0, 0, 0) = E(0xC3C2C1u);
  fill_pattern<E>(*in, 9, 0xFFFFFFFFu);
  auto ops = c.load({{sig, {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), pv},
                      {out}, {}}});
  const long pad = long(E(0xC3C2C1u));
  // The 2-D kernel form and the pixel-by-pixel reference, each against the
  // model.
  for (const bool reference : {true, false}) {
    SCOPED_TRACE(reference ? "reference" : "2-D kernels");
    std::memset(static_cast<void*>(out->data_ptr()), 0x77, out->total_storage_bytes());
    kora::pad_ops::set_pad_reference_paths(reference);
    const int rc = c.run(ops);
    kora::pad_ops::set_pad_reference_paths(false);
    ASSERT_EQ(rc, 0);
    expect_slice<E>(*in, *out, w, [](long v) { return v; }, [&](long, long) { return pad; });
  }
}

TEST(SlicePadFlat, EveryElementWidthAndWindow) {
  for (Window const& w : kWindows) {
    flat_case<QuantUint8, QUint8Crouton>("SlicePad_shape_inplace@fB*2.s4*3.cB", w);
    flat_case<QuantUint8_TCM, QUint8Crouton_TCM>("SlicePad_shape_inplace@FB*2.s4*3.CB", w);
    flat_case<QuantUint16, QUint16Crouton>("SlicePad_shape_inplace@fH*2.s4*3.cH", w);
    flat_case<PlainFloat16_TCM, F16Crouton>("SlicePad_shape_inplace@Fe*2.s4*3.ce", w);
    flat_case<Int32, Int32Crouton_TCM>("SlicePad_shape_inplace@fi*2.s4*3.Ci", w);
    flat_case<QuantInt32, QInt32Crouton>("SlicePad_shape_inplace@fs*2.s4*3.cs", w);
  }
}

// Crouton tiles: bytes unchanged; a pad cell (w, d) takes the pad vector's
// element (0, 0, w mod 4 / 2 / 1, d mod 32): a per-channel, per-column pad.
template <typename T, typename U>
void crouton_case(char const* sig, Window const& w) {
  using E = raw_t<T>;
  constexpr unsigned cols = 4 / sizeof(E);
  Chain c;
  auto* in = c.crouton<T>({w.in[0], w.in[1], w.in[2], w.in[3]}, {0, 3, 1, 0}, 3, 0.5f);
  auto* out = c.crouton<T>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]}, {0, 0, 0, 0}, 9, 2.0f);
  auto* pv = c.crouton<U>({1, 1, 4, 32});
  for (unsigned x = 0; x < 4; ++x)
    for (unsigned d = 0; d < 32; ++d) el<E>(*pv, 0, 0, x, d) = E(0x4000u + x * 64 + d);
  fill_pattern<E>(*in, 4, 0xFFFFFFFFu);
  auto ops = c.load({{sig, {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), pv},
                      {out}, {}}});
  // The element-by-element reference, the block-row rectangles (16-bit
  // codes: half rows, or channel runs where groups are out of step) with
  // and without vector forms, and the tile reads with their pad stores in
  // every vector form, each against the model.
  using kora::pad_ops::SlicePadForm;
  struct Form {
    char const* name;
    bool reference, tiles, plain;
    int level;
  };
  const Form forms[] = {{"reference", true, false, false, 2},
                        {"block rectangles", false, false, false, 2},
                        {"block rectangles, plain forms", false, false, true, 2},
                        {"tiles, plain stores", false, true, false, 0},
                        {"tiles, AVX2 stores", false, true, false, 1},
                        {"tiles, AVX-512 stores", false, true, false, 2}};
  for (Form const& f : forms) {
    SCOPED_TRACE(f.name);
    fill_blocks(*out, 0x77);
    kora::pad_ops::set_pad_reference_paths(f.reference);
    kora::pad_ops::set_slicepad_form(f.tiles ? SlicePadForm::tiles : SlicePadForm::rectangles);
    kora::pad_ops::set_pad_fill_level(f.level);
    if (f.plain) kora::force_vector_form(kora::VectorForm::plain);
    const int rc = c.run(ops);
    kora::force_vector_form(kora::VectorForm::best);
    kora::pad_ops::set_pad_reference_paths(false);
    kora::pad_ops::set_slicepad_form(SlicePadForm::automatic);
    kora::pad_ops::set_pad_fill_level(-1);
    ASSERT_EQ(rc, 0);
    expect_slice<E>(*in, *out, w, [](long v) { return v; },
                    [](long x, long d) { return long(E(0x4000u + (x % cols) * 64 + d % 32)); });
  }
}

TEST(SlicePadCrouton, EveryElementWidthAndWindow) {
  for (Window const& w : kWindows) {
    crouton_case<QUint8Crouton, QUint8Crouton>("SlicePad_shape_inplace@cB*2.s4*3.cB", w);
    crouton_case<QUint8Crouton_TCM, QUint8Crouton_TCM>("SlicePad_shape_inplace@CB*2.s4*3.CB", w);
    crouton_case<QUint16Crouton_TCM, QUint16Crouton>("SlicePad_shape_inplace@CH*2.s4*3.cH", w);
    crouton_case<F16Crouton, F16Crouton_TCM>("SlicePad_shape_inplace@ce*2.s4*3.Ce", w);
    crouton_case<Int32Crouton, Int32Crouton>("SlicePad_shape_inplace@ci*2.s4*3.ci", w);
    crouton_case<QInt32Crouton_TCM, QInt32Crouton>("SlicePad_shape_inplace@Cs*2.s4*3.cs", w);
  }
}

// The "_free" rows: no run-list entry, flag 0x200; the output allocates its
// storage in allocator mode 1 only.
TEST(SlicePadInPlace, FreeRowsRunNothingAndAllocateOnlyInModeOne) {
  for (auto mode : {kora::Allocator::Mode0, kora::Allocator::Mode2, kora::Allocator::Mode3,
                    kora::Allocator::AllocComplete, kora::Allocator::Mode1}) {
    for (bool genpad : {false, true}) {
      Chain c;
      auto* in = c.crouton<QUint16Crouton_TCM>({1, 9, 5, 40});
      auto* out = c.own(std::make_unique<CT<QUint16Crouton_TCM>>(nullptr, layouttest::odef(DType::QUInt16, {1, 9, 5, 40}),
                                                                 c.writer()));
      auto* z = shape4(c, {0, 0, 0, 0});
      auto ops = genpad ? c.load({{"GenPad_inplace.tcm_free@CH.s4.CH", {z, in}, {out}, {}}})
                        : c.load({{"SlicePad_shape_inplace_free@CH*2.s4*3.CH", {in, z, z, shape4(c, {1, 9, 5, 40}), in},
                                   {out}, {}}});
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0]->get_flag_word(), 0x200u);
      EXPECT_EQ(ops[0]->compile().first, &kora::Executable::no_op_function);
      EXPECT_EQ(ops[0]->execute(), 0);
      c.set_alloc_mode(mode);
      c.allocate(ops);
      auto const& lout = static_cast<CT<QUint16Crouton_TCM> const&>(*ops[0]->get_input_output(0, false));
      for (unsigned i = 0; i < lout.blocktab_len(); ++i)
        EXPECT_EQ(lout.blocktab_ptr()[i] != nullptr, mode == kora::Allocator::Mode1) << int(mode) << " " << i;
    }
  }
}

}  // namespace

namespace {

using namespace padtest;
using namespace Tdefs;

// The remaining element rows: flat float and quantised int32 croutons (the
// pad value in the output's encoding), and the rank-5 float forms (the
// int32 operand's bits as a float; as a float narrowed to half precision).
TEST(SlicePadElement, FloatAndInt32CroutonRows) {
  Window const& w = kWindows[0];
  {
    Chain c;
    auto* in = c.flat<PlainFloat>({w.in[0], w.in[1], w.in[2], w.in[3]});
    auto* out = c.flat<PlainFloat>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]});
    fill_pattern<uint32_t>(*in, 7, 0x3FFFFFFFu);
    auto ops = c.load({{"SlicePad_shape@ff*2.s4*3.t",
                        {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), scalar_f(c, 2.5f)},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    const long pad = 0x40200000;  // 2.5f
    expect_slice<uint32_t>(*in, *out, w, [](long v) { return v; }, [&](long, long) { return pad; });
  }
  {
    Chain c;
    auto* in = c.crouton<QInt32Crouton>({w.in[0], w.in[1], w.in[2], w.in[3]}, {0, 1, 1, 0}, 3, 0.5f);
    auto* out = c.crouton<QInt32Crouton>({w.out_size[0], w.out_size[1], w.out_size[2], w.out_size[3]}, {0, 0, 0, 0}, -2,
                                         0.25f);
    fill_pattern<uint32_t>(*in, 7, 0xFFFFu);
    auto ops = c.load({{"SlicePad_shape@cs*2.s4*3.t",
                        {in, shape4(c, w.pad_before), shape4(c, w.window_start), shape4(c, w.out_size), scalar_f(c, 1.0f)},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    expect_slice<uint32_t>(*in, *out, w, [](long v) { return (v - 3) * 2 - 2; }, [](long, long) { return 2L; });
  }
  for (bool half : {false, true}) {
    Chain c;
    auto* pad = c.flat<Int32>({1, 1, 1, 1});
    static_cast<int32_t*>(pad->raw_data())[0] = 0x3F800000;  // 1.0f
    auto* pb = c.own(std::make_unique<TensorShape<5>>(std::array<unsigned, 5>{0, 0, 0, 0, 1}.data()));
    auto* ws = c.own(std::make_unique<TensorShape<5>>(std::array<unsigned, 5>{0, 0, 0, 0, 0}.data()));
    auto* sz = c.own(std::make_unique<TensorShape<5>>(std::array<unsigned, 5>{1, 1, 1, 2, 3}.data()));
    std::vector<OpSpec> ops_spec;
    Tensor* in;
    Tensor* out;
    if (half) {
      in = c.flat<PlainFloat16_5D>({1, 1, 1, 2, 2});
      out = c.flat<PlainFloat16_5D>({1, 1, 1, 2, 3});
      for (int i = 0; i < 4; ++i) static_cast<uint16_t*>(in->raw_data())[i] = uint16_t(0x4000 + i);
    } else {
      in = c.flat<PlainFloat5D>({1, 1, 1, 2, 2});
      out = c.flat<PlainFloat5D>({1, 1, 1, 2, 3});
      for (int i = 0; i < 4; ++i) static_cast<float*>(in->raw_data())[i] = float(i) + 10.0f;
    }
    auto ops = c.load({{half ? "SlicePad_shape@f5e*2.s5*3.fi" : "SlicePad_shape@f5f*2.s5*3.fi", {in, pb, ws, sz, pad},
                        {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (int y = 0; y < 2; ++y)
      for (int z = 0; z < 3; ++z) {
        if (half) {
          const uint16_t got = static_cast<uint16_t*>(out->raw_data())[y * 3 + z];
          EXPECT_EQ(got, z == 0 ? 0x3C00 : 0x4000 + y * 2 + z - 1);
        } else {
          const float got = static_cast<float*>(out->raw_data())[y * 3 + z];
          EXPECT_EQ(got, z == 0 ? 1.0f : float(y * 2 + z - 1) + 10.0f);
        }
      }
  }
}

}  // namespace
