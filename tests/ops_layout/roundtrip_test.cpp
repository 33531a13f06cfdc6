// Flat data through the layout ops and back out of the graph: flat to
// crouton, crouton realignment, crouton to flat and *Output give back the
// input bytes, for 8-, 16- and 32-bit elements, shapes with partial bricks
// and croutons with leading pads (inside a block and whole blocks), in main
// memory (tile translations) and in TCM (kernel conversions).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

using layouttest::Chain;
using layouttest::OpSpec;
using Pads = std::array<unsigned, 4>;

// One trip: the op signatures in the order they run, plus the shape. An empty realign leaves that
// op out, and to_flat then reads the first, padded crouton directly.
struct Trip {
  std::string to_crouton, realign, to_flat, output;
  std::vector<uint32_t> dims;
  Pads pads;  // of the first crouton
};

// FT and CTy have to match the type codes in the four signatures, because the tensors are built
// from the template arguments while the ops are found by string.
template <typename FT, typename CTy>
void round_trip(Trip const& t) {
  SCOPED_TRACE(t.to_crouton + " / " + t.to_flat + " pads " + std::to_string(t.pads[0]) + "," + std::to_string(t.pads[1]) + "," + std::to_string(t.pads[2]) + "," + std::to_string(t.pads[3]) + " dims " + std::to_string(t.dims[1]));
  Chain c;
  auto* x = c.flat<FT>(t.dims);
  auto* c1 = c.crouton<CTy>(t.dims, t.pads);
  // Made without pads, so the realign op has to move every element from its padded place in c1 to
  // a different one whenever t.pads is not zero.
  auto* c2 = c.crouton<CTy>(t.dims);
  auto* f = c.flat<FT>(t.dims);
  const uint32_t full[4] = {t.dims[0], t.dims[1], t.dims[2], t.dims[3]};
  const uint32_t zero[4] = {0, 0, 0, 0};
  // The chain takes ownership of both shapes; the raw pointers only name them as inputs of the
  // output op, which gets the full extents and a zero start index.
  auto* full_shape = c.own(std::make_unique<TensorShape<4>>(full));
  auto* index = c.own(std::make_unique<TensorShape<4>>(zero));
  layouttest::fill_bytes(x->raw_data(), x->total_storage_bytes(), 3);

  std::vector<OpSpec> ops{{t.to_crouton, {x}, {c1}, {}}};
  Tensor const* last = c1;
  if (!t.realign.empty()) {
    ops.push_back({t.realign, {c1}, {c2}, {}});
    last = c2;
  }
  ops.push_back({t.to_flat, {last}, {f}, {}});
  ops.push_back({t.output, {f, full_shape, index}, {}, {}});
  std::vector<Op*> loaded = c.load(ops);
  ASSERT_EQ(loaded.size(), ops.size());
  auto* target = c.caller<FT>(t.dims);
  // Bytes the output op fails to write stay 0xEE, so a short or skipped copy shows up in the
  // comparison.
  std::memset(target->raw_data(), 0xEE, target->total_storage_bytes());
  c.attach({}, {target});
  ASSERT_EQ(c.run(loaded), 0);
  c.finish_run();
  // Checked first because the comparison below reads x's byte count from both buffers.
  ASSERT_EQ(target->total_storage_bytes(), x->total_storage_bytes());
  EXPECT_EQ(std::memcmp(target->raw_data(), x->raw_data(), x->total_storage_bytes()), 0);
}

const std::vector<uint32_t> kOdd = {2, 5, 11, 40};   // partial bricks in every dim
const std::vector<uint32_t> kTall = {1, 17, 3, 70};  // three block rows, three depth blocks

TEST(LayoutRoundTrip, EightBit) {
  // Blocks hold 8 rows here. With 5 logical rows, a pad of 3 fills rows 3 to 7 of one block, while
  // a pad of 7 fills rows 7 to 11 and crosses into the next.
  for (Pads p : {Pads{0, 0, 0, 0}, Pads{0, 3, 5, 0}, Pads{1, 8, 16, 32}, Pads{0, 7, 1, 0}}) {
    for (auto const& dims : {kOdd, kTall}) {
      round_trip<Tdefs::QuantUint8, Tdefs::QUint8Crouton>(
          {"ForceFormat_Crouton@cB.fB", "ForceFormat_Crouton@cB*2", "ForceFormat_Flat@fB.cB", "*Output@fB.s4*2.",
           dims, p});
      round_trip<Tdefs::QuantUint8_TCM, Tdefs::QUint8Crouton_TCM>(
          {"ForceFormat_Crouton_f2c@CB.FB", "ForceFormat_Crouton@CB*2", "ForceFormat_Flat_c2f@FB.CB",
           "*Output@FB.s4*2.", dims, p});
      round_trip<Tdefs::QuantInt8, Tdefs::QInt8Crouton>(
          {"ForceFormat_Crouton@cb.fb", "ForceFormat_Crouton@cb*2", "ForceFormat_Flat@fb.cb", "*Output@fb.s4*2.",
           dims, p});
      // Signed 8-bit has no _f2c row in the translate table, so this trip goes in through the
      // plain name and comes back through _c2f.
      round_trip<Tdefs::QuantInt8_TCM, Tdefs::QInt8Crouton_TCM>(
          {"ForceFormat_Crouton@Cb.Fb", "ForceFormat_Crouton@Cb*2", "ForceFormat_Flat_c2f@Fb.Cb",
           "*Output@Fb.s4*2.", dims, p});
    }
  }
}

TEST(LayoutRoundTrip, SixteenBit) {
  for (Pads p : {Pads{0, 0, 0, 0}, Pads{0, 3, 5, 0}, Pads{2, 8, 4, 32}, Pads{0, 1, 3, 0}}) {
    for (auto const& dims : {kOdd, kTall}) {
      round_trip<Tdefs::QuantUint16, Tdefs::QUint16Crouton>(
          {"ForceFormat_Crouton@cH.fH", "ForceFormat_Crouton@cH*2", "ForceFormat_Flat@fH.cH", "*Output@fH.s4*2.",
           dims, p});
      round_trip<Tdefs::QuantUint16_TCM, Tdefs::QUint16Crouton_TCM>(
          {"ForceFormat_Crouton_f2c@CH.FH", "ForceFormat_Crouton@CH*2", "ForceFormat_Flat_c2f@FH.CH",
           "*Output@FH.s4*2.", dims, p});
      round_trip<Tdefs::PlainFloat16, Tdefs::F16Crouton>(
          {"ForceFormat_Crouton@ce.fe", "ForceFormat_Crouton@ce*2", "ForceFormat_Flat@fe.ce", "*Output@fe.s4*2.",
           dims, p});
      round_trip<Tdefs::PlainFloat16_TCM, Tdefs::F16Crouton_TCM>(
          {"ForceFormat_Crouton_f2c@Ce.Fe", "ForceFormat_Crouton@Ce*2", "ForceFormat_Flat_c2f@Fe.Ce",
           "*Output@Fe.s4*2.", dims, p});
    }
  }
}

TEST(LayoutRoundTrip, ThirtyTwoBit) {
  for (Pads p : {Pads{0, 0, 0, 0}, Pads{0, 3, 1, 0}, Pads{1, 8, 2, 32}, Pads{1, 0, 0, 0}, Pads{0, 0, 0, 32}, Pads{0, 8, 2, 0}}) {
    for (auto const& dims : {kOdd, kTall}) {
      // The translate table has no ci*2 or Ci*2 row, so realign stays empty. The conversion to
      // flat therefore reads the padded crouton itself, where the narrower trips give it the
      // realigned one.
      round_trip<Tdefs::Int32, Tdefs::Int32Crouton>(
          {"ForceFormat_Crouton@ci.fi", "", "ForceFormat_Flat@fi.ci", "*Output@fi.s4*2.", dims, p});
      round_trip<Tdefs::Int32_TCM, Tdefs::Int32Crouton_TCM>(
          {"ForceFormat_Crouton@Ci.Fi", "", "ForceFormat_Flat_c2f@Fi.Ci", "*Output@Fi.s4*2.", dims, p});
    }
  }
}

}  // namespace
