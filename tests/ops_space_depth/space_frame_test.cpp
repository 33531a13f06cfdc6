// Space-to-depth, space-to-batch, frame-to-depth and depth-to-frame, space
// rearrangement and D2sConvPad against independent rearrangements of the
// live elements, with leading pads and batch 2; and a table of malformed
// parameters, each ending in its status with nothing written.
#include "sd_harness.h"

namespace {

using namespace sdtest;
using namespace Tdefs;

// The encodings differ so that a requantised code can be told from a copied one. Input code 100
// means 0.1 * (100 - 3) = 9.7, which becomes 9.7 * 3 + 7 = 36.1, so 36, where a copy would leave
// 100.
const Enc kIn{3, 0.1f}, kOut{7, 1.0f / 3.0f};

// ---- SpaceToDepth ----

TEST(SpaceToDepth, ReferenceSquareAndRectangularBlocks) {
  {  // Block tensor [1,1,1,1] holding 2: a 2 x 2 block.
    // A single word serves as both block height and width. Output depth 7 then has sub-block 7 / 3
    // = 2, which is row 1, column 0 of the block, and channel 1.
    Chain c;
    auto* in = make<PlainFloat>(c, {2, 4, 4, 3});
    auto* out = make<PlainFloat>(c, {2, 2, 2, 12});
    check<PlainFloat, PlainFloat>(c, "SpaceToDepth@t*2.fi", out, in, {words(c, {2})}, s2d(2, 2, 3), false);
  }
  {  // (2, 3) on a quantised pair through the interfaces.
    // With two words the first is the height and the second the width, and the depth grows to 2 *
    // 3 * 3 = 18. Output depth 14 comes from row 1, column 1, channel 2 of its block. Both tensors
    // keep the default encoding, so codes are expected unchanged.
    Chain c;
    auto* in = make<QuantUint8>(c, {2, 4, 6, 3});
    auto* out = make<QuantUint8>(c, {2, 2, 2, 18});
    check<QuantUint8, QuantUint8>(c, "SpaceToDepth@t*2.fi", out, in, {words(c, {2, 3})}, s2d(2, 3, 3), false);
  }
}

// Derives the output shape from the input and the block, so in_d must be a multiple of the block
// in height and width. The pads go to the crouton output alone. The two encodings differ even when
// requant is false, which is what makes a wrongly requantised code show up in the copying cases.
// The type order is output first, as in check.
template <typename TO, typename TI>
void shortd_crtout(std::string const& sig, Dims in_d, Pads op, uint32_t bh, uint32_t bw, bool requant) {
  Chain c;
  auto* in = make<TI>(c, in_d, {}, kIn);
  auto* out = make<TO>(c, {in_d[0], in_d[1] / bh, in_d[2] / bw, bh * bw * in_d[3]}, op, kOut);
  check<TO, TI>(c, sig, out, in, {words(c, {int32_t(bh), int32_t(bw)})}, s2d(bh, bw, in_d[3]), requant);
}

// The 4 x 4 path on up to 4 channels copies codes (even between encodings);
// deeper 4 x 4 inputs and every other block requantise.
TEST(SpaceToDepth, ShortDepthCroutonOutput) {
  // The depth becomes 4 * 4 * 3 = 48, so the output reaches into a second 32-channel slot.
  shortd_crtout<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {2, 8, 12, 3}, {}, 4, 4, false);
  // Pads of 2 rows and 3 columns move the output's first element away from the start of its block.
  shortd_crtout<QUint8Crouton_TCM, QuantUint8_TCM>("s2d.shortd.crtout@CB.FB.fi", {2, 8, 8, 1}, {0, 2, 3, 0}, 4, 4,
                                                   false);
  // The same block as the first case, but 5 channels are over the limit of 4, so the expected
  // codes switch to requantised ones.
  shortd_crtout<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {2, 8, 12, 5}, {}, 4, 4, true);
  shortd_crtout<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {2, 6, 10, 3}, {0, 1, 1, 0}, 2, 2, true);
  shortd_crtout<QUint16Crouton, QuantUint16>("s2d.shortd.crtout@cH.fH.fi", {2, 8, 4, 4}, {}, 4, 4, false);
  // A rectangular block: 6 x 9 with 2 x 3 gives 3 x 3 positions of 12 channels.
  shortd_crtout<QUint16Crouton_TCM, QuantUint16_TCM>("s2d.shortd.crtout@CH.FH.fi", {2, 6, 9, 2}, {}, 2, 3, true);
  shortd_crtout<F16Crouton, PlainFloat16>("s2d.shortd.crtout@ce.fe.fi", {2, 8, 8, 2}, {}, 4, 4, false);
  // Float16 codes are expected bit for bit with a 2 x 2 block too, so the requantising rule
  // applies to the quantised types.
  shortd_crtout<F16Crouton_TCM, PlainFloat16_TCM>("s2d.shortd.crtout@Ce.Fe.fi", {2, 4, 6, 3}, {}, 2, 2, false);
  {
    // The generic row also accepts a flat output, here on float elements.
    Chain c;
    auto* in = make<PlainFloat>(c, {2, 4, 6, 2});
    auto* out = make<PlainFloat>(c, {2, 2, 3, 8});
    check<PlainFloat, PlainFloat>(c, "s2d.shortd.crtout@t*2.fi", out, in, {words(c, {2, 2})}, s2d(2, 2, 2), false);
  }
}

// ---- SpaceToBatch ----

template <typename T>
void s2b_case(std::string const& sig, Dims in_d, Pads ip, uint32_t bh, uint32_t bw, bool requant, bool int_block) {
  // The batch grows by the block area while depth stays. For batch 2 and a 2 x 3 block, output
  // batch 9 is group 4 of input batch 1, which is row 1, column 1 of each block.
  Chain c;
  // The differing encodings are set only for requantising cases; otherwise both tensors keep
  // offset 0 and scale 1.
  auto* in = make<T>(c, in_d, ip, requant ? kIn : Enc{});
  auto* out = make<T>(c, {in_d[0] * bh * bw, in_d[1] / bh, in_d[2] / bw, in_d[3]}, {}, requant ? kOut : Enc{});
  // The cast gives both branches a common type: the Int32 and float tensor pointers do not convert
  // to each other, but the float one converts to the base pointer.
  Tensor const* blk = int_block ? static_cast<Tensor const*>(words(c, {int32_t(bh), int32_t(bw)}))
                                : floats(c, {float(bh), float(bw)});
  // The second parameter does not enter the model, so the expected output is the same whatever
  // these four values are.
  check<T, T>(c, sig, out, in, {blk, floats(c, {5.0f, 1.0f, 2.0f, 3.0f})}, s2b(bh, bw, in_d[0]), requant);
}

TEST(SpaceToBatch, ReferenceEveryType) {
  s2b_case<QuantUint8>("SpaceToBatch@fB*2.t*2", {2, 4, 6, 3}, {}, 2, 3, true, false);
  // The block slot of this row is a generic tensor, so it is given Int32 words here and floats in
  // the neighbouring cases.
  s2b_case<QuantUint8_TCM>("SpaceToBatch@FB*2.t*2", {2, 4, 4, 3}, {}, 2, 2, true, true);
  // A 1 x 1 block moves nothing, which leaves requantisation as the only change.
  s2b_case<QuantUint16>("SpaceToBatch@fH*2.t*2", {2, 4, 4, 3}, {}, 1, 1, true, false);
  s2b_case<QuantUint16_TCM>("SpaceToBatch@FH*2.t*2", {2, 6, 4, 3}, {}, 3, 2, true, false);
  s2b_case<PlainFloat16>("SpaceToBatch@fe*2.t*2", {2, 4, 4, 3}, {}, 2, 2, false, false);
  s2b_case<PlainFloat>("SpaceToBatch@ff*2.t*2", {2, 4, 4, 3}, {}, 2, 2, false, false);
  s2b_case<PlainFloat>("SpaceToBatch@t*4", {2, 4, 4, 3}, {}, 2, 2, false, false);
  // The .opt rows have fi in the block position, so int_block must be true from here on.
  s2b_case<QuantUint8>("SpaceToBatch.opt@fB*2.fi.t", {2, 4, 6, 3}, {}, 2, 3, true, true);
  s2b_case<PlainFloat16_TCM>("SpaceToBatch.opt@Fe*2.fi.t", {2, 4, 6, 3}, {}, 2, 3, false, true);
  s2b_case<PlainFloat>("SpaceToBatch.opt@t*2.fi.t", {2, 4, 6, 3}, {}, 2, 3, false, true);
}

// Crouton instances copy codes: the 2 x 2 kernels (aligned, or an 8-bit
// width pad of 4 or more, a 16-bit width pad of 3) and the loop otherwise.
TEST(SpaceToBatch, CroutonPaths) {
  // 40 channels occupy one full 32-channel slot and part of a second, so the crouton cases down to
  // the 8 x 8 one also cover the partial slot.
  s2b_case<QUint8Crouton>("SpaceToBatch.opt@cB*2.fi.t", {2, 6, 10, 40}, {}, 2, 2, false, true);
  s2b_case<QUint8Crouton_TCM>("SpaceToBatch.opt@CB*2.fi.t", {2, 6, 10, 40}, {0, 0, 4, 0}, 2, 2, false, true);
  // A width pad of 2 meets neither kernel condition, so this 2 x 2 case takes the loop.
  s2b_case<QUint8Crouton>("SpaceToBatch.opt@cB*2.fi.t", {2, 6, 10, 40}, {0, 0, 2, 0}, 2, 2, false, true);
  s2b_case<QUint8Crouton>("SpaceToBatch.opt@cB*2.fi.t", {2, 6, 12, 40}, {1, 3, 1, 0}, 3, 4, false, true);
  // A depth pad of 5 makes channel 27 the first one in the next slot, so source and output slots
  // no longer line up.
  s2b_case<QUint8Crouton_TCM>("SpaceToBatch.opt@CB*2.fi.t", {2, 6, 12, 40}, {0, 3, 1, 5}, 3, 4, false, true);
  s2b_case<QUint16Crouton>("SpaceToBatch.opt@cH*2.fi.t", {2, 6, 10, 40}, {0, 0, 3, 0}, 2, 2, false, true);
  s2b_case<QUint16Crouton_TCM>("SpaceToBatch.opt@CH*2.fi.t", {2, 16, 16, 8}, {}, 8, 8, false, true);
  // A block as large as the image: each of the 288 output batches holds a single position.
  s2b_case<F16Crouton>("SpaceToBatch.opt@ce*2.fi.t", {2, 12, 12, 8}, {0, 1, 1, 0}, 12, 12, false, true);
  s2b_case<F16Crouton_TCM>("SpaceToBatch.opt@Ce*2.fi.t", {2, 8, 8, 8}, {}, 4, 8, false, true);
}

// ---- FrameToDepth / DepthToFrame ----

template <typename T>
void frames_case(bool to_depth, std::string const& sig, Dims in_d, Pads ip, uint32_t f, bool requant) {
  // Moves whole frames between batch and depth; height and width stay as they are. in_d must
  // divide by f in batch or in depth, depending on the direction.
  Chain c;
  auto* in = make<T>(c, in_d, ip, requant ? kIn : Enc{});
  const Dims out_d = to_depth ? Dims{in_d[0] / f, in_d[1], in_d[2], in_d[3] * f}
                              : Dims{in_d[0] * f, in_d[1], in_d[2], in_d[3] / f};
  // The height pad of 1 takes effect for crouton types only, since make drops pads for flat ones.
  auto* out = make<T>(c, out_d, {0, 1, 0, 0}, requant ? kOut : Enc{});
  const uint32_t ob = out_d[0], id = in_d[3], od = out_d[3];
  Model m = to_depth ? Model([=](Coord p) -> std::optional<Coord> {
    // The frames that share an output batch lie ob apart in the input. With batch 6, f = 3 and 4
    // channels, ob is 2, and output batch 1, channel 9 comes from batch (9 / 4) * 2 + 1 = 5,
    // channel 1.
    return Coord{(p.d / id) * ob + p.b, p.h, p.w, p.d % id};
  })
                     : Model([=](Coord p) -> std::optional<Coord> {
                         // Here the frames of one input batch become consecutive output batches:
                         // with f = 3 and od = 4, output batch 4 takes channels 4 to 7 of input
                         // batch 1. This spacing differs from the other direction, so the two do
                         // not undo each other when the smaller batch is above 1.
                         return Coord{p.b / f, p.h, p.w, (p.b % f) * od + p.d};
                       });
  check<T, T>(c, sig, out, in, {words(c, {int32_t(f)})}, m, requant);
}

TEST(FrameDepth, BothDirectionsEveryElementStep) {
  frames_case<QuantUint8>(true, "FrameToDepth@fB*2.fi", {6, 2, 3, 4}, {}, 3, true);
  // Pads on all four axes, and 3 frames of 20 channels packed into 60, so frames start and end
  // inside slots.
  frames_case<QUint8Crouton_TCM>(true, "FrameToDepth@CB*2.fi", {6, 2, 3, 20}, {1, 2, 3, 4}, 3, true);
  frames_case<QUint16Crouton>(true, "FrameToDepth@cH*2.fi", {4, 3, 5, 8}, {0, 0, 1, 0}, 2, true);
  // A count of 1 keeps the shape and must still deliver every element.
  frames_case<PlainFloat16_TCM>(true, "FrameToDepth@Fe*2.fi", {2, 3, 5, 8}, {}, 1, false);
  frames_case<F16Crouton>(true, "FrameToDepth@ce*2.fi", {6, 2, 3, 4}, {}, 3, false);
  frames_case<QuantUint16_TCM>(false, "DepthToFrame@FH*2.fi", {2, 2, 3, 12}, {}, 3, true);
  frames_case<QUint8Crouton>(false, "DepthToFrame@cB*2.fi", {2, 2, 3, 36}, {0, 3, 5, 7}, 3, true);
  frames_case<F16Crouton_TCM>(false, "DepthToFrame@Ce*2.fi", {2, 2, 3, 12}, {}, 3, false);
  frames_case<PlainFloat16>(false, "DepthToFrame@fe*2.fi", {2, 2, 3, 12}, {}, 2, false);
}

// The model has no source for any position, so check requires status 0 and an output that still
// holds its own fill pattern.
TEST(FrameDepth, InPlaceFormsRunNothing) {
  Chain c;
  auto* in = make<QUint8Crouton>(c, {4, 2, 3, 32});
  auto* out = make<QUint8Crouton>(c, {2, 2, 3, 64});
  check<QUint8Crouton, QUint8Crouton>(c, "FrameToDepth_inplace@cB*2.fi", out, in, {words(c, {2})},
                                      [](Coord) { return std::optional<Coord>{}; }, false);
}

// ---- space rearrangement ----

TEST(SpaceRearrange, FourCasesBothForms) {
  // A model here uses only batch, height, width and an unchanged channel, so one entry serves the
  // 3-channel float run and the 40-channel crouton runs.
  struct K {
    Dims in, out;
    Model m;
  };
  // Folds 8 columns back into one: output row 13 comes from row 1, column 5.
  auto col = [](Coord p) -> std::optional<Coord> { return Coord{p.b, p.h / 8, p.h % 8, p.d}; };
  // Reads an 8-row tile row by row, then goes on to the next 8 columns: output column 77 comes
  // from row (77 / 8) % 8 = 1, column 8 * 1 + 5 = 13.
  auto row = [](Coord p) -> std::optional<Coord> {
    return Coord{p.b, (p.w / 8) % 8, 8 * (p.w / 64) + p.w % 8, p.d};
  };
  // Cases 1 and 3 map input to output: the model inverts them.
  auto col_in = [](Dims in) {
    // The shape is captured by value because the returned model outlives the call.
    return [in](Coord p) -> std::optional<Coord> {
      const uint32_t h = p.h * 8 + p.w;
      // The output can have more places than the input has rows: 3 x 8 gives 24 for 20 rows, so
      // columns 4 to 7 of row 2 have no source and must keep what they held.
      if (p.w >= 8 || h >= in[1]) return std::nullopt;
      return Coord{p.b, h, 0, p.d};
    };
  };
  auto row_in = [](Dims in) {
    return [in](Coord p) -> std::optional<Coord> {
      if (p.h >= 8) return std::nullopt;
      // The inverse of row: output row 1, column 13 gives 64 + 8 + 5 = 77. With an input width of
      // 100, row 4, column 12 would give 100, so that element has no source.
      const uint32_t w = 64 * (p.w / 8) + 8 * p.h + p.w % 8;
      if (w >= in[2]) return std::nullopt;
      return Coord{p.b, 0, w, p.d};
    };
  };
  const std::vector<K> cases = {
      {{2, 20, 1, 3}, {2, 3, 8, 3}, col_in({2, 20, 1, 3})},
      {{2, 3, 8, 3}, {2, 20, 1, 3}, col},
      {{2, 1, 100, 3}, {2, 8, 16, 3}, row_in({2, 1, 100, 3})},
      {{2, 8, 16, 3}, {2, 1, 100, 3}, row},
  };
  for (K const& k : cases) {
    {
      Chain c;
      auto* in = make<PlainFloat>(c, k.in);
      auto* out = make<PlainFloat>(c, k.out);
      check<PlainFloat, PlainFloat>(c, "space_rearrange@t*2", out, in, {}, k.m, false);
    }
    // Depth starting on a slot boundary (whole-slot copies) and inside one.
    for (Pads ip : {Pads{0, 5, 0, 0}, Pads{1, 0, 3, 7}}) {
      // With a depth pad of 7 the first slot ends after input channel 24, while the output has no
      // depth pad and its slot ends after channel 31.
      Chain c;
      auto* in = make<QUint8Crouton>(c, {k.in[0], k.in[1], k.in[2], 40}, ip);
      auto* out8 = make<QUint8Crouton>(c, {k.out[0], k.out[1], k.out[2], 40}, {0, 0, 2, 0});
      check<QUint8Crouton, QUint8Crouton>(c, "space_rearrange@cB*2", out8, in, {}, k.m, false);
    }
  }
}

// ---- D2sConvPad ----

TEST(D2sConvPad, GroupsAtBlockBoundariesRestFilled) {
  // Counts of 3 and 5 cover an even and an uneven split of 12 channels: 5 groups get 2 channels
  // each, and channels 10 and 11 are not copied.
  for (int n : {3, 5}) {
    Chain c;
    auto* in = make<PlainFloat>(c, {2, 3, 4, 12});
    // One row and one column more than the input, so the fill value is also checked outside the
    // copied area.
    auto* out = make<PlainFloat>(c, {2, 4, 5, 32 * uint32_t(n)});
    fill<PlainFloat>(in, 1);
    // The op is loaded directly instead of through check, because uncovered elements must hold the
    // fill value 7.5 and not their earlier contents. The inputs are the data, the group count and
    // the fill value, the last two as floats.
    auto ops = c.load({{"D2sConvPad@t*4", {in, floats(c, {float(n)}), floats(c, {7.5f})}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_EQ(c.run(ops), 0);
    const uint32_t g = 12 / uint32_t(n);
    for_each(dims_of(out), [&](Coord p) {
      // Group i starts at output channel 32 * i. For n = 5, output channel 65 is group 2, element
      // 1, and so input channel 2 * 2 + 1 = 5.
      const uint32_t i = p.d / 32, j = p.d % 32;
      float want = 7.5f;
      if (i < uint32_t(n) && j < g && p.h < 3 && p.w < 4) {
        std::memcpy(&want, addr(in, Coord{p.b, p.h, p.w, i * g + j}), 4);
      }
      float got;
      std::memcpy(&got, addr(out, p), 4);
      ASSERT_EQ(got, want) << n << " at " << p.b << "," << p.h << "," << p.w << "," << p.d;
    });
  }
}

// A group count below 1 (0.7 truncates to 0) copies nothing and so does one
// above the input depth (groups of 0 channels, however far the groups would
// reach): the output is all v. Groups of 33 channels overlap: group 1 starts
// at channel 32 and overwrites group 0's last channel.
TEST(D2sConvPad, GroupCountBelowOneFillsOnlyWideGroupsOverlap) {
  for (float n : {0.0f, 0.7f, -2.0f, 13.0f}) {
    SCOPED_TRACE(n);
    Chain c;
    auto* in = make<PlainFloat>(c, {1, 2, 2, 12});
    // A depth of 40 could not hold 13 groups set 32 apart, yet status 0 is expected, since 12 / 13
    // leaves groups of 0 channels.
    auto* out = make<PlainFloat>(c, {1, 2, 2, 40});
    fill<PlainFloat>(in, 3);
    auto ops = c.load({{"D2sConvPad@t*4", {in, floats(c, {n}), floats(c, {7.5f})}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    ASSERT_EQ(c.run(ops), 0);
    for_each(dims_of(out), [&](Coord p) {
      float got;
      std::memcpy(&got, addr(out, p), 4);
      ASSERT_EQ(got, 7.5f) << p.h << "," << p.w << "," << p.d;
    });
  }
  Chain c;
  auto* in = make<PlainFloat>(c, {1, 1, 2, 66});
  // Two groups of 33 channels need 32 + 33 = 65, which leaves channels 65 to 95 to the fill value.
  auto* out = make<PlainFloat>(c, {1, 1, 2, 96});
  for_each(dims_of(in), [&](Coord p) {
    // Each value encodes its own column and channel, so a result shows directly which input
    // channel it came from.
    const float v = float(100 * p.w + p.d);
    std::memcpy(addr(in, p), &v, 4);
  });
  auto ops = c.load({{"D2sConvPad@t*4", {in, floats(c, {2.0f}), floats(c, {-1.0f})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (uint32_t w = 0; w < 2; ++w) {
    auto at = [&](uint32_t d) {
      float v;
      std::memcpy(&v, addr(out, Coord{0, 0, w, d}), 4);
      // Taking off the column's share leaves the source channel number. The fill value has no such
      // share, so the checks on channels 65 and 95 add it back.
      return v - float(100 * w);
    };
    EXPECT_EQ(at(0), 0.0f);
    EXPECT_EQ(at(31), 31.0f);
    EXPECT_EQ(at(32), 33.0f);  // group 1's first channel, not group 0's last
    EXPECT_EQ(at(64), 65.0f);
    EXPECT_EQ(at(65) + float(100 * w), -1.0f);
    EXPECT_EQ(at(95) + float(100 * w), -1.0f);
  }
}

// ---- malformed parameters ----

struct Bad {
  // Names the row in a failure message, as the cases share the same checking code.
  char const* what;
  std::function<void(Chain&)> run;
};

// The model has no source anywhere, so check compares the whole output with its contents before
// the run and also expects status st. The types are given output first but the shapes input first.
// params is a plain function pointer, so the row's builder may not capture anything; it receives
// the chain so that its tensors belong to the same one as in and out.
template <typename TO, typename TI>
void refused(Chain& c, std::string const& sig, Dims in_d, Dims out_d, std::vector<Tensor const*> (*params)(Chain&),
             GraphStatus st) {
  auto* in = make<TI>(c, in_d);
  auto* out = make<TO>(c, out_d);
  check<TO, TI>(c, sig, out, in, params(c), [](Coord) { return std::optional<Coord>{}; }, false, st);
}

TEST(SpaceDepthBadParameters, RefusedWithNothingWritten) {
  using P = std::vector<Tensor const*>;
  // The FrameToDepth, DepthToFrame and space-to-depth rows end in 255, all the others in -1. Apart
  // from the fault it is named for, a row mostly keeps shapes that would fit.
  const std::vector<Bad> table = {
      {"frame count 0", [](Chain& c) {
         refused<QuantUint8, QuantUint8>(c, "FrameToDepth@fB*2.fi", {2, 2, 2, 4}, {2, 2, 2, 4},
                                         [](Chain& k) { return P{words(k, {0})}; }, 255);
       }},
      {"negative frame count", [](Chain& c) {
         refused<QUint8Crouton, QUint8Crouton>(c, "DepthToFrame@cB*2.fi", {2, 2, 2, 4}, {2, 2, 2, 4},
                                               [](Chain& k) { return P{words(k, {-2})}; }, 255);
       }},
      {"frame batch mismatch", [](Chain& c) {
         // Batch 6 with 3 frames gives an output batch of 2, not 3.
         refused<QuantUint8, QuantUint8>(c, "FrameToDepth@fB*2.fi", {6, 2, 2, 4}, {3, 2, 2, 12},
                                         [](Chain& k) { return P{words(k, {3})}; }, 255);
       }},
      {"s2d block height 0", [](Chain& c) {
         refused<PlainFloat, PlainFloat>(c, "SpaceToDepth@t*2.fi", {1, 4, 4, 3}, {1, 2, 2, 12},
                                         [](Chain& k) { return P{words(k, {0, 2})}; }, 255);
       }},
      {"s2d out height mismatch", [](Chain& c) {
         refused<PlainFloat, PlainFloat>(c, "SpaceToDepth@t*2.fi", {1, 4, 4, 3}, {1, 3, 2, 12},
                                         [](Chain& k) { return P{words(k, {2})}; }, 255);
       }},
      {"s2d short depth block 0", [](Chain& c) {
         refused<QUint8Crouton, QuantUint8>(c, "s2d.shortd.crtout@cB.fB.fi", {1, 4, 4, 3}, {1, 2, 2, 12},
                                            [](Chain& k) { return P{words(k, {2, 0})}; }, 255);
       }},
      {"s2d short depth one block word", [](Chain& c) {
         // The shapes fit a 4 x 4 block, but this op needs both words, unlike SpaceToDepth, which
         // takes one word as a square.
         refused<QUint8Crouton, QuantUint8>(c, "s2d.shortd.crtout@cB.fB.fi", {1, 4, 4, 3}, {1, 1, 1, 48},
                                            [](Chain& k) { return P{words(k, {4})}; }, 255);
       }},
      {"s2b block width 0", [](Chain& c) {
         refused<QuantUint8, QuantUint8>(c, "SpaceToBatch@fB*2.t*2", {1, 4, 4, 1}, {4, 2, 2, 1},
                                         [](Chain& k) { return P{floats(k, {2, 0}), floats(k, {0})}; }, -1);
       }},
      {"s2b height 5 block 2", [](Chain& c) {
         // Height 5 does not divide by 2, even though the output has the 2 rows that rounding down
         // would give.
         refused<QuantUint8, QuantUint8>(c, "SpaceToBatch@fB*2.t*2", {1, 5, 4, 1}, {4, 2, 2, 1},
                                         [](Chain& k) { return P{floats(k, {2, 2}), floats(k, {0})}; }, -1);
       }},
      {"s2b crouton block 0", [](Chain& c) {
         refused<QUint8Crouton, QUint8Crouton>(c, "SpaceToBatch.opt@cB*2.fi.t", {1, 4, 4, 1}, {4, 2, 2, 1},
                                               [](Chain& k) { return P{words(k, {0, 0}), floats(k, {0})}; }, -1);
       }},
      {"s2b crouton output too small", [](Chain& c) {
         // A 2 x 2 block turns batch 1 into 4, and the output holds only 2.
         refused<QUint16Crouton, QUint16Crouton>(c, "SpaceToBatch.opt@cH*2.fi.t", {1, 4, 4, 1}, {2, 2, 2, 1},
                                                 [](Chain& k) { return P{words(k, {2, 2}), floats(k, {0})}; }, -1);
       }},
      {"rearrange no case", [](Chain& c) {
         refused<QUint8Crouton, QUint8Crouton>(c, "space_rearrange@cB*2", {1, 1, 8, 32}, {1, 1, 8, 32},
                                               [](Chain&) { return P{}; }, -1);
       }},
      {"rearrange output too small", [](Chain& c) {
         // 20 rows need 3 output rows of 8, and 2 rows hold just 16.
         refused<PlainFloat, PlainFloat>(c, "space_rearrange@t*2", {1, 20, 1, 3}, {1, 2, 8, 3},
                                         [](Chain&) { return P{}; }, -1);
       }},
      {"d2s block 0", [](Chain& c) {
         refused<QuantUint8, QuantUint8>(c, "DepthToSpace@fB*2.t", {1, 2, 2, 8}, {1, 4, 4, 2},
                                         [](Chain& k) { return P{words(k, {0, 2})}; }, -1);
       }},
      {"d2s depth 6 block 2", [](Chain& c) {
         // Depth 6 does not divide by the block area of 4.
         refused<QuantUint8, QuantUint8>(c, "DepthToSpace_crd@fB*2.t", {1, 2, 2, 6}, {1, 4, 4, 1},
                                         [](Chain& k) { return P{words(k, {2, 2})}; }, -1);
       }},
      {"d2s output larger than the input gives", [](Chain& c) {
         refused<QUint8Crouton, QUint8Crouton>(c, "DepthToSpace@cB*2.t", {1, 2, 2, 8}, {1, 5, 4, 2},
                                               [](Chain& k) { return P{words(k, {2, 2})}; }, -1);
       }},
      {"d2s empty block tensor", [](Chain& c) {
         refused<QuantUint8, QuantUint8>(c, "DepthToSpace@fB*2.t", {1, 2, 2, 8}, {1, 4, 4, 2},
                                         [](Chain& k) { return P{k.flat<Int32>({1, 1, 1, 0})}; }, -1);
       }},
      {"crd flat output block 0", [](Chain& c) {
         refused<QuantUint8, QUint8Crouton>(c, "d2s_crd.shortD.flatout@fB.cB.fi", {1, 2, 2, 8}, {1, 4, 4, 2},
                                            [](Chain& k) { return P{words(k, {0, 0})}; }, -1);
       }},
      {"flat output reads past the input", [](Chain& c) {
         // Output depth 4 with a 2 x 2 block needs 16 input channels, twice what the input has.
         refused<QuantUint16, QUint16Crouton>(c, "d2s.shortD.flatout@fH.cH.fi", {1, 2, 2, 8}, {1, 4, 4, 4},
                                              [](Chain& k) { return P{words(k, {2, 2})}; }, -1);
       }},
      {"b2s output batch 0", [](Chain& c) {
         refused<QuantUint8, QuantUint8>(c, "BatchToSpace@fB*2.t", {4, 2, 2, 3}, {0, 4, 4, 3},
                                         [](Chain& k) { return P{words(k, {2, 2})}; }, -1);
       }},
      {"b2s depth larger than the output's", [](Chain& c) {
         refused<QuantUint8, QuantUint8>(c, "BatchToSpace@fB*2.t", {4, 2, 2, 5}, {1, 4, 4, 3},
                                         [](Chain& k) { return P{words(k, {2, 2})}; }, -1);
       }},
      {"b2s batch 6 block 2x2", [](Chain& c) {
         // The input batch must be the block area times the output batch, here 4 and not 6.
         refused<QuantUint8, QuantUint8>(c, "BatchToSpace@fB*2.t", {6, 2, 2, 3}, {1, 4, 4, 3},
                                         [](Chain& k) { return P{words(k, {2, 2})}; }, -1);
       }},
      {"x2s crouton block 0", [](Chain& c) {
         refused<QUint8Crouton, QUint8Crouton>(c, "x2s_opt@cB*2.fi.t", {4, 2, 2, 32}, {1, 4, 4, 32},
                                               [](Chain& k) { return P{words(k, {2, 0}), floats(k, {-1})}; }, -1);
       }},
      {"x2s crouton batch mismatch", [](Chain& c) {
         refused<QUint16Crouton, QUint16Crouton>(c, "x2s_opt@cH*2.fi.t", {4, 2, 2, 32}, {2, 4, 4, 32},
                                                 [](Chain& k) { return P{words(k, {2, 2}), floats(k, {1})}; }, -1);
       }},
      {"convpad output depth too small", [](Chain& c) {
         // 3 groups of 4 channels end at 2 * 32 + 4 = 68, one more than the output depth.
         refused<PlainFloat, PlainFloat>(c, "D2sConvPad@t*4", {1, 2, 2, 12}, {1, 2, 2, 67},
                                         [](Chain& k) { return P{floats(k, {3}), floats(k, {1})}; }, -1);
       }},
      {"convpad output smaller than the input", [](Chain& c) {
         refused<PlainFloat, PlainFloat>(c, "D2sConvPad@t*4", {1, 3, 2, 12}, {1, 2, 2, 96},
                                         [](Chain& k) { return P{floats(k, {3}), floats(k, {1})}; }, -1);
       }},
  };
  for (Bad const& b : table) {
    SCOPED_TRACE(b.what);
    // A new chain for each row keeps its tensors and ops apart from those of the other rows.
    Chain c;
    b.run(c);
  }
}

// Shapes the kernels cannot take run the element loops instead of writing
// nothing: 8-bit short depth with block 4 over 64 channels (crouton output)
// and a 4 x 4 space-to-depth of 5 channels are covered above; an empty
// input batch returns 0 on every path.
TEST(SpaceDepthEdges, EmptyBatchReturnsZero) {
  Chain c;
  auto* in = make<QUint8Crouton>(c, {0, 2, 2, 32});
  auto* out = make<QUint8Crouton>(c, {0, 4, 4, 8});
  // With batch 0 there is no element to compare, so what this checks is that the op loads and
  // returns 0.
  check<QUint8Crouton, QUint8Crouton>(c, "d2s.shortD@cB*2.fi", out, in, {words(c, {2, 2})}, d2s_dcr(2, 2, 8), false);
}

}  // namespace
