// *InputSlicePad: a window of a graph input into TCM, the parts outside the
// input filled with the pad pattern; every entry in every DMA engine mode,
// the pad patterns, the ring wrap, long rows, and refused windows.
#include <gtest/gtest.h>

#include <functional>

#include "io_test_util.h"

namespace {

using namespace iotest;

// A window: origins in height and width, output height and width, and the
// source planes.
struct Window {
  // Input minus output origin gives the shift per axis, so output row h shows input row h + hi -
  // ho, and output column w shows input column w + wi - wo.
  uint32_t hi, wi, ho, wo, oh, ow;
};
// Rows 1 to 3 and columns 1 to 4 of the 5 by 6 plane, so no output element falls outside the
// input.
const Window kInside{1, 1, 0, 0, 3, 4};    // no fill
// Output rows 1 to 5 take input rows 0 to 4, and columns 2 to 7 take input columns 0 to 5. Rows 0,
// 6 and 7 and columns 0, 1 and 8 are fill.
const Window kAllSides{0, 0, 1, 2, 8, 9};  // hs = -1, ws = -2, two rows below, one column right

// The two windows above are worked out for these extents. Changing H or W can turn kInside into a
// window with fill, or leave a side of kAllSides without any.
constexpr uint32_t H = 5, W = 6, D = 3;

// The pad parameter of a case and the pattern it must give.
struct Pad {
  Tensor const* tensor;
  // Compared through its first E bytes in memory, which on a little-endian host are the low bytes.
  // One value can therefore serve 1, 2 and 4 byte elements.
  uint32_t pattern;
};
using PadMaker = std::function<Pad(OneOp&)>;

// The expected pattern is passed in by the caller and not derived from v, so the test states the
// conversion rule independently of the op.
Pad float_pad(OneOp& t, float v, uint32_t pattern) {
  auto* p = t.flat<Tdefs::PlainFloat>({1, 1, 1, 1});
  p->data_ptr()[0] = v;
  return {p, pattern};
}

// Kind (IR, OR): 4 to 4, 5 to 4, 5 to 5.
template <typename Out, typename In, unsigned IR, unsigned OR>
void pad_case(char const* sig, int mode, Window const& win, PadMaker make_pad) {
  // Puts the signature and mode into every failure message below, because many rows share the same
  // assertions.
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode));
  // The mode is set before the OneOp is built and restored after it is destroyed, since locals are
  // destroyed in reverse order.
  ModeGuard guard(mode);
  constexpr unsigned E = sizeof(typename ConcreteTensor<In>::element_type);
  OneOp t;
  // Graph input, geometry, origins and the planes of each kind.
  std::vector<uint32_t> in_dims, out_dims;
  std::array<uint32_t, IR> in_origin{}, geometry{};
  std::array<uint32_t, OR> out_origin{};
  std::vector<uint32_t> src_planes;  // source plane (in H x W x D planes) of each output plane
  // Planes are numbered batch * 3 + frame for rank-5 inputs. Origin (0, 2) gives plane 2, and
  // three planes from there reach 3 and 4 in batch 1. In the 5 to 5 case origin (1, 1) with two
  // batches of two frames gives 4, 5, 7 and 8; plane 6 is skipped as frame 0 of batch 2.
  if constexpr (IR == 4) {
    in_dims = {3, H, W, D};
    out_dims = {2, win.oh, win.ow, D};
    in_origin = {1, win.hi, win.wi, 0};
    out_origin = {0, win.ho, win.wo, 0};
    src_planes = {1, 2};
  } else if constexpr (OR == 4) {
    in_dims = {2, 3, H, W, D};
    out_dims = {3, win.oh, win.ow, D};
    in_origin = {0, 2, win.hi, win.wi, 0};
    out_origin = {0, win.ho, win.wo, 0};
    src_planes = {2, 3, 4};  // across the batch boundary
  } else {
    in_dims = {3, 3, H, W, D};
    out_dims = {2, 2, win.oh, win.ow, D};
    in_origin = {1, 1, win.hi, win.wi, 0};
    out_origin = {0, 0, win.ho, win.wo, 0};
    src_planes = {4, 5, 7, 8};
  }
  // The declared geometry equals the real input dims here. The refusal test further down covers
  // the two disagreeing.
  for (unsigned i = 0; i < IR; ++i) geometry[i] = in_dims[i];
  // The operands filled with 77 and 88 must have no influence on the result: the expected bytes
  // below are computed from the origins and the input dims alone.
  std::array<uint32_t, OR> junk_o{};
  std::array<uint32_t, IR> junk_i{};
  junk_o.fill(77);
  junk_i.fill(88);

  auto* out = t.flat<Out>(out_dims);
  Pad pad = make_pad(t);
  // Operand order: output origin, input origin, filler, pad, graph input index (in the last
  // element, here 1), filler, geometry. The pad sits in the middle, so swapping operands of equal
  // rank would still build but select a different window.
  Op* op = t.load(sig,
                  {t.shape<OR>(out_origin), t.shape<IR>(in_origin), t.shape<OR>(junk_o), pad.tensor,
                   t.shape<4>({0, 0, 0, 1}), t.shape<IR>(junk_i), t.shape<IR>(geometry)},
                  {out});
  // A fatal assertion leaves just this function, so the caller still goes on to its next window.
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  auto* in = t.caller<In>(in_dims);
  fill_pattern(in, 5);
  // Index 1 has to pick the second entry. Slot 0 is null, so an op that ignored the index would
  // find no tensor there.
  t.attach({nullptr, in}, {});
  // Sampled right before the run, so the equality check afterwards covers what the run itself
  // queued.
  const uint32_t queued = t.graph().dma_manager().next_id;
  EXPECT_EQ(t.run(op), 0);
  // Complete on return, and nothing left on the graph's manager.
  EXPECT_EQ(t.graph().dma_manager().next_id, queued);

  // Converted to int before subtracting, because 0 - 1 in uint32_t would wrap instead of giving
  // -1.
  const int hs = int(win.hi) - int(win.ho), ws = int(win.wi) - int(win.wo);
  // The bytes are read without a finish_run call, in the deferred and threaded modes too, so a
  // copy still pending at this point would show up as a mismatch.
  unsigned char const* o = bytes_of(out);
  unsigned char const* s = bytes_of(in);
  for (unsigned p = 0; p < src_planes.size(); ++p)
    for (unsigned h = 0; h < win.oh; ++h)
      for (unsigned w = 0; w < win.ow; ++w)
        for (unsigned d = 0; d < D; ++d) {
          // Example for kAllSides in the 4 to 4 case: p = 1, h = 2, w = 3, d = 1 is output element
          // ((1 * 8 + 2) * 9 + 3) * 3 + 1 = 280. It maps to ih = 1, iw = 1 in source plane 2,
          // which is input element ((2 * 5 + 1) * 6 + 1) * 3 + 1 = 202.
          const int ih = hs + int(h), iw = ws + int(w);
          unsigned char const* got = o + (((p * win.oh + h) * win.ow + w) * D + d) * E;
          if (ih >= 0 && ih < int(H) && iw >= 0 && iw < int(W)) {
            unsigned char const* want = s + (((src_planes[p] * H + unsigned(ih)) * W + unsigned(iw)) * D + d) * E;
            ASSERT_EQ(std::memcmp(got, want, E), 0) << "plane " << p << " h " << h << " w " << w << " d " << d;
          } else {
            ASSERT_EQ(std::memcmp(got, &pad.pattern, E), 0) << "pad at plane " << p << " h " << h << " w " << w;
          }
        }
}

// The std::function hides the element types and ranks of pad_case, so cases of different template
// arguments fit in one table and one parameterised suite.
struct Row {
  char const* name;
  std::function<void(int, Window const&)> run;
};

// A "t" pad reading as 4660.7: the pattern 4660 = 0x1234 (low bytes per size).
PadMaker t_pad() {
  // 4660.7 loses its fraction and becomes an integer bit pattern: 0x34 in one byte, 0x1234 in two,
  // 0x00001234 in four. Float outputs get those integer bits too, not the encoding of 4660.7, and
  // byte outputs get the low byte rather than a saturated value.
  return [](OneOp& t) { return float_pad(t, 4660.7f, 0x1234u); };
}

// The position in this list is the test parameter, so the range given to the suite below must
// match the number of rows. Names must stay unique because they become test names.
std::vector<Row> rows() {
  using namespace Tdefs;
  auto row = [](char const* name, auto fn) { return Row{name, fn}; };
  return {
      row("FB", [](int m, Window const& w) { pad_case<QuantUint8_TCM, QuantUint8, 4, 4>("*InputSlicePad@FB.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Fb", [](int m, Window const& w) { pad_case<QuantInt8_TCM, QuantInt8, 4, 4>("*InputSlicePad@Fb.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Fh", [](int m, Window const& w) { pad_case<QuantInt16_TCM, QuantInt16, 4, 4>("*InputSlicePad@Fh.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Ff", [](int m, Window const& w) { pad_case<PlainFloat_TCM, PlainFloat, 4, 4>("*InputSlicePad@Ff.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Fi", [](int m, Window const& w) { pad_case<Int32_TCM, Int32, 4, 4>("*InputSlicePad@Fi.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Ff_fi", [](int m, Window const& w) {
        // With the fi signature the Int32 pad supplies the element's bits directly, so the float
        // output holds 1.0 and not a converted integer.
        pad_case<PlainFloat_TCM, PlainFloat, 4, 4>("*InputSlicePad@Ff.s4*3.fi.s4*3.", m, w, [](OneOp& t) {
          auto* p = t.flat<Int32>({1, 1, 1, 1});
          p->data_ptr()[0] = 0x3F800000;  // the bits of 1.0
          return Pad{p, 0x3F800000u};
        });
      }),
      row("FB_5", [](int m, Window const& w) { pad_case<QuantUint8_TCM, QuantUint8_5D, 5, 4>("*InputSlicePad@FB.s4.s5.s4.t.s4.s5*2.", m, w, t_pad()); }),
      row("Fb_5", [](int m, Window const& w) { pad_case<QuantInt8_TCM, QuantInt8_5D, 5, 4>("*InputSlicePad@Fb.s4.s5.s4.t.s4.s5*2.", m, w, t_pad()); }),
      row("FH_5", [](int m, Window const& w) { pad_case<QuantUint16_TCM, QuantUint16_5D, 5, 4>("*InputSlicePad@FH.s4.s5.s4.t.s4.s5*2.", m, w, t_pad()); }),
      row("Fe_5", [](int m, Window const& w) { pad_case<PlainFloat16_TCM, PlainFloat16_5D, 5, 4>("*InputSlicePad@Fe.s4.s5.s4.t.s4.s5*2.", m, w, t_pad()); }),
      row("Ff_5", [](int m, Window const& w) { pad_case<PlainFloat_TCM, PlainFloat5D, 5, 4>("*InputSlicePad@Ff.s4.s5.s4.t.s4.s5*2.", m, w, t_pad()); }),
      row("F5B", [](int m, Window const& w) { pad_case<QuantUint8_5D_TCM, QuantUint8_5D, 5, 5>("*InputSlicePad@F5B.s5*3.t.s4.s5*2.", m, w, t_pad()); }),
      row("F5H", [](int m, Window const& w) { pad_case<QuantUint16_5D_TCM, QuantUint16_5D, 5, 5>("*InputSlicePad@F5H.s5*3.t.s4.s5*2.", m, w, t_pad()); }),
      row("F5e", [](int m, Window const& w) { pad_case<PlainFloat16_5D_TCM, PlainFloat16_5D, 5, 5>("*InputSlicePad@F5e.s5*3.t.s4.s5*2.", m, w, t_pad()); }),
      row("FH", [](int m, Window const& w) { pad_case<QuantUint16_TCM, QuantUint16, 4, 4>("*InputSlicePad@FH.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Fe", [](int m, Window const& w) { pad_case<PlainFloat16_TCM, PlainFloat16, 4, 4>("*InputSlicePad@Fe.s4*3.t.s4*3.", m, w, t_pad()); }),
      row("Fe_nf", [](int m, Window const& w) {
        // Here the float is converted to half precision: 1.5 has biased exponent 15 (0x3C00) and
        // top mantissa bit 0x200, giving 0x3E00. The t form of the same output type stores integer
        // bits instead.
        pad_case<PlainFloat16_TCM, PlainFloat16, 4, 4>("*InputSlicePad@Fe.s4*3.nf.s4*3.", m, w, [](OneOp& t) {
          return Pad{t.scalar<DType::Float32>(1.5f), 0x3E00u};
        });
      }),
      row("Fe_ff", [](int m, Window const& w) {
        // Also a conversion to half: the sign bit 0x8000 plus biased exponent 16 (0x4000) gives
        // 0xC000 for -2.0.
        pad_case<PlainFloat16_TCM, PlainFloat16, 4, 4>("*InputSlicePad@Fe.s4*3.ff.s4*3.", m, w, [](OneOp& t) {
          return float_pad(t, -2.0f, 0xC000u);
        });
      }),
  };
}

class InputSlicePadRows : public testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(InputSlicePadRows, CopiesTheWindowAndFillsThePads) {
  auto [row, mode] = GetParam();
  // Both windows run for every row, and a fatal failure in the first does not skip the second.
  rows()[row].run(mode, kInside);
  rows()[row].run(mode, kAllSides);
}

INSTANTIATE_TEST_SUITE_P(EveryEntryEveryMode, InputSlicePadRows,
                         testing::Combine(testing::Range<size_t>(0, 18),
                                          testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED,
                                                          DMA_ENGINE_THREADED)),
                         [](auto const& info) {
                           return std::string(rows()[std::get<0>(info.param)].name) + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

// -2.7 must give -2, whose low byte is 0xFE; rounding down would give 0xFD. Likewise 2.7 must give
// 2, where rounding to nearest would give 3.
TEST(InputSlicePad, PadPatternsOfTheAnyTensorPad) {
  using namespace Tdefs;
  // Rounded toward zero; a quantised pad reads through its interface.
  pad_case<QuantInt8_TCM, QuantInt8, 4, 4>("*InputSlicePad@Fb.s4*3.t.s4*3.", DMA_ENGINE_IMMEDIATE, kAllSides,
                                           [](OneOp& t) { return float_pad(t, -2.7f, 0xFFFFFFFEu); });
  pad_case<QuantInt8_TCM, QuantInt8, 4, 4>("*InputSlicePad@Fb.s4*3.t.s4*3.", DMA_ENGINE_IMMEDIATE, kAllSides,
                                           [](OneOp& t) { return float_pad(t, 2.7f, 0x02u); });
  pad_case<QuantUint8_TCM, QuantUint8, 4, 4>("*InputSlicePad@FB.s4*3.t.s4*3.", DMA_ENGINE_IMMEDIATE, kAllSides,
                                             [](OneOp& t) {
                                               // Offset 100 and step 2.0 turn the stored 164 into
                                               // (164 - 100) * 2 = 128, or 0x80. Using the stored
                                               // byte directly would fill with 0xA4.
                                               auto* p = t.flat<QuantUint8>({1, 1, 1, 1}, 100, 2.0f);
                                               p->data_ptr()[0] = 164;  // reads as 128
                                               return Pad{p, 0x80u};
                                             });
  // A zero pad gives all-zero elements (0.0 in float).
  pad_case<PlainFloat_TCM, PlainFloat, 4, 4>("*InputSlicePad@Ff.s4*3.t.s4*3.", DMA_ENGINE_IMMEDIATE, kAllSides,
                                             [](OneOp& t) { return float_pad(t, 0.0f, 0u); });
}

// A 4-to-4 u8 slice of the given shapes; returns the status and the log.
struct Outcome {
  int status;
  std::string log;
  // True when every output byte is zero after the run, which shows that a refused window wrote
  // neither data nor fill.
  bool output_untouched;
};
// The input dims and the declared geometry are separate arguments, so a test can declare a
// geometry that the attached tensor does not have. Wrong bytes are reported from in here; callers
// check the status, log and flag.
Outcome pad_u8(std::array<uint32_t, 4> input, std::array<uint32_t, 4> geometry, std::array<uint32_t, 4> output,
               std::array<uint32_t, 4> in_origin, std::array<uint32_t, 4> out_origin, int mode = DMA_ENGINE_IMMEDIATE,
               uint32_t index = 0, bool empty = false, bool pad_without_element = false) {
  ModeGuard guard(mode);
  OneOp t;
  auto* out = t.flat<Tdefs::QuantUint8_TCM>({output.begin(), output.end()});
  // A depth of 0 yields a pad tensor without any element to read. Otherwise the pad 7.0 becomes
  // the byte 7 expected below.
  Tensor const* pad = pad_without_element ? static_cast<Tensor const*>(t.flat<Tdefs::PlainFloat>({1, 1, 1, 0}))
                                          : float_pad(t, 7.0f, 7).tensor;
  Op* op = t.load("*InputSlicePad@FB.s4*3.t.s4*3.",
                  {t.shape<4>(out_origin), t.shape<4>(in_origin), t.shape<4>({0, 0, 0, 0}), pad,
                   t.shape<4>({0, 0, 0, index}), t.shape<4>({0, 0, 0, 0}), t.shape<4>(geometry)},
                  {out});
  if (op == nullptr) return {};
  auto* in = t.caller<Tdefs::QuantUint8>({input.begin(), input.end()});
  fill_pattern(in, 6);
  t.attach({empty ? nullptr : in}, {});
  Outcome o;
  {
    // The capture spans just the run, and its text is taken while it is still in scope.
    LogCapture log;
    o.status = t.run(op);
    o.log = log.text();
  }
  o.output_untouched = true;
  for (unsigned i = 0; i < out->total_storage_bytes(); ++i) o.output_untouched &= bytes_of(out)[i] == 0;
  // Every output byte is the input's or the pattern's.
  if (o.status == 0) {
    // Contents are compared after a successful run only, since a refused one has no defined result
    // to match.
    const int hs = int(in_origin[1]) - int(out_origin[1]), ws = int(in_origin[2]) - int(out_origin[2]);
    for (unsigned b = 0; b < output[0]; ++b)
      for (unsigned h = 0; h < output[1]; ++h)
        for (unsigned w = 0; w < output[2]; ++w)
          for (unsigned d = 0; d < output[3]; ++d) {
            const int ih = hs + int(h), iw = ws + int(w);
            const unsigned char got = bytes_of(out)[((b * output[1] + h) * output[2] + w) * output[3] + d];
            const bool inside = ih >= 0 && ih < int(geometry[1]) && iw >= 0 && iw < int(geometry[2]);
            const unsigned char want =
                inside ? bytes_of(in)[(((in_origin[0] + b) * geometry[1] + unsigned(ih)) * geometry[2] + unsigned(iw)) *
                                          geometry[3] +
                                      d]
                       : 7;
            if (got != want) {
              // ASSERT macros cannot be used in a function that returns a value, so the failure is
              // added by hand. Returning at the first wrong byte keeps large shapes from producing
              // a flood of messages.
              ADD_FAILURE() << "b " << b << " h " << h << " w " << w << " d " << d;
              return o;
            }
          }
  }
  return o;
}

TEST(InputSlicePad, SeventeenPlanesReuseTheFirstRingSlot) {
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    // The output origin of 1 shifts the input down one row, so each of the 17 planes needs a fill
    // row followed by four copied rows.
    Outcome o = pad_u8({17, 4, 4, 32}, {17, 4, 4, 32}, {17, 5, 4, 32}, {0, 0, 0, 0}, {0, 1, 0, 0}, mode);
    EXPECT_EQ(o.status, 0) << mode_name(mode);
  }
}

TEST(InputSlicePad, RowsAndPitchesAboveSixteenBitsTakeTheSlowPath) {
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    // Row pitch 70000 bytes on both sides, and a window with pads all round.
    Outcome o = pad_u8({2, 3, 1, 70000}, {2, 3, 1, 70000}, {2, 5, 1, 70000}, {0, 0, 0, 0}, {0, 1, 0, 0}, mode);
    EXPECT_EQ(o.status, 0) << mode_name(mode);
    // Both axes are shifted by one: row 0 and columns 0 and 701 are fill. Rows are 700 * 100 =
    // 70000 bytes in the input and 702 * 100 = 70200 in the output, both above 65535.
    Outcome wide = pad_u8({1, 3, 700, 100}, {1, 3, 700, 100}, {1, 4, 702, 100}, {0, 0, 0, 0}, {0, 1, 1, 0}, mode);
    EXPECT_EQ(wide.status, 0) << mode_name(mode);
  }
}

TEST(InputSlicePad, MissingGraphInputFails) {
  // One input is attached and index 3 is asked for; the message counts the inputs needed, hence 4.
  // The log is compared whole, so the numbers after "input:" are part of the expectation.
  Outcome past = pad_u8({1, 2, 2, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, DMA_ENGINE_IMMEDIATE, 3);
  EXPECT_EQ(past.status, -1);
  EXPECT_EQ(past.log, "input:33:ERROR:Graph does not have 4 inputs\n");
  EXPECT_TRUE(past.output_untouched);
  Outcome empty =
      pad_u8({1, 2, 2, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, DMA_ENGINE_IMMEDIATE, 0, true);
  EXPECT_EQ(empty.status, -1);
  EXPECT_EQ(empty.log, "input:34:ERROR:Graph input 0 holds no tensor\n");
  EXPECT_TRUE(empty.output_untouched);
}

TEST(InputSlicePad, WindowsThatCannotBeCopiedSoundlyAreRefused) {
  const char* msg = "input:175:ERROR:InputSlicePad window does not fit the input\n";
  struct Case {
    std::array<uint32_t, 4> input, geometry, output, in_origin, out_origin;
  };
  // Each case breaks one condition. In the second the shift is -3, so output rows 0 and 1 map to
  // input rows -3 and -2: a window lying wholly in the fill is refused, not filled. In the last,
  // batch 1 exists in the geometry but not in the attached tensor, so checking against the
  // geometry alone would read past it.
  const Case cases[] = {
      {{1, 4, 4, 3}, {1, 4, 4, 3}, {1, 4, 4, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}},  // depth other than the input's
      {{1, 4, 4, 3}, {1, 4, 4, 3}, {1, 2, 2, 3}, {0, 0, 0, 0}, {0, 3, 0, 0}},  // misses the input in height
      {{1, 4, 4, 3}, {1, 4, 4, 3}, {1, 2, 2, 3}, {0, 0, 5, 0}, {0, 0, 0, 0}},  // misses the input in width
      {{2, 4, 4, 3}, {2, 4, 4, 3}, {2, 2, 2, 3}, {1, 0, 0, 0}, {0, 0, 0, 0}},  // batches past the input
      {{1, 4, 4, 3}, {2, 4, 4, 3}, {1, 2, 2, 3}, {1, 0, 0, 0}, {0, 0, 0, 0}},  // geometry larger than the input
  };
  for (auto const& c : cases) {
    Outcome o = pad_u8(c.input, c.geometry, c.output, c.in_origin, c.out_origin);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.log, msg);
    EXPECT_TRUE(o.output_untouched);
  }
  // This window matches the input exactly and needs no fill, yet a pad without an element is still
  // refused.
  Outcome no_pad = pad_u8({1, 2, 2, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, DMA_ENGINE_IMMEDIATE,
                          0, false, true);
  EXPECT_EQ(no_pad.status, -1);
  EXPECT_EQ(no_pad.log, "input:160:ERROR:InputSlicePad pad value has no element\n");
}

}  // namespace
