// The typed slices by runs (a crouton pixel's channels split where either
// side's group ends, flat rows whole or pixel by pixel) against an element
// model; no byte outside the box's elements in the output written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "op/op.h"
#include "rs_util.h"

namespace {

using namespace rstest;
using namespace Tdefs;

// Every output byte but those of the box (b, h, w, d < n) is 0xA5.
template <typename E>
void expect_only_box_written(Tensor& out, std::array<unsigned, 4> n, std::vector<std::pair<uint8_t*, unsigned>> spans) {
  for (unsigned b = 0; b < n[0]; ++b)
    for (unsigned h = 0; h < n[1]; ++h)
      for (unsigned w = 0; w < n[2]; ++w)
        for (unsigned d = 0; d < n[3]; ++d) std::memset(&el<E>(out, {long(b), long(h), long(w), long(d)}), 0xA5, sizeof(E));
  for (auto [p, len] : spans) ASSERT_EQ(std::count(p, p + len, uint8_t(0xA5)), long(len));
}

struct CroutonCase {
  std::vector<uint32_t> in, out;
  std::array<unsigned, 4> pin, pout, start, size;
  float so;
};

// The u8 crouton slice of one case against the element model, every output
// block byte outside the box's elements left as it was.
void check_crouton_slice(CroutonCase const& k) {
  SCOPED_TRACE(::testing::PrintToString(k.in) + " to " + ::testing::PrintToString(k.out) + " from channel " +
               std::to_string(k.start[3]));
  Chain c;
  auto* in = c.crouton<QUint8Crouton>(k.in, k.pin, 4, 0.5f);
  auto* out = c.crouton<QUint8Crouton>(k.out, k.pout, 4, k.so);
  fill4<uint8_t>(*in, [](unsigned b, unsigned h, unsigned w, unsigned d) { return (b * 89 + h * 37 + w * 11 + d * 3) & 0xFF; });
  std::vector<std::pair<uint8_t*, unsigned>> blocks;
  for (unsigned i = 0; i < out->blocktab_len(); ++i) {
    blocks.push_back({static_cast<uint8_t*>(out->blocktab_ptr()[i]), 2048});
    std::memset(out->blocktab_ptr()[i], 0xA5, 2048);
  }
  const std::array<unsigned, 4> n = {k.size[0], k.size[1], k.size[2], k.size[3] ? k.size[3] : k.in[3] - k.start[3]};
  auto ops = c.load({{"Slice_shape@cB*2.s4*2",
                      {in, shape4(c, {k.start.begin(), k.start.end()}), shape4(c, {k.size.begin(), k.size.end()})},
                      {out},
                      {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (unsigned b = 0; b < n[0]; ++b)
    for (unsigned h = 0; h < n[1]; ++h)
      for (unsigned w = 0; w < n[2]; ++w)
        for (unsigned d = 0; d < n[3]; ++d) {
          const int x = el<uint8_t>(*in, {long(k.start[0] + b), long(k.start[1] + h), long(k.start[2] + w), long(k.start[3] + d)});
          ASSERT_EQ(int(el<uint8_t>(*out, {long(b), long(h), long(w), long(d)})), requant(x, 4, 0.5f, 4, k.so, 255))
              << b << " " << h << " " << w << " " << d;
        }
  expect_only_box_written<uint8_t>(*out, n, blocks);
}

TEST(SliceRuns, CroutonChannelsCrossGroupsOnBothSides) {
  const CroutonCase cases[] = {
      {{1, 5, 12, 100}, {1, 3, 7, 70}, {0, 3, 5, 7}, {0, 1, 2, 20}, {0, 1, 2, 13}, {1, 3, 7, 70}, 0.5f},
      {{1, 5, 12, 100}, {1, 4, 9, 100}, {0, 0, 0, 0}, {0, 7, 7, 31}, {0, 2, 4, 0}, {1, 3, 7, 0}, 0.5f},  // to the depth's end
      {{2, 4, 9, 64}, {2, 2, 3, 33}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 1, 5, 31}, {2, 2, 3, 33}, 0.25f},  // requantised
  };
  for (CroutonCase const& k : cases) check_crouton_slice(k);
}

// Codes as they stand from every first channel out of step with the output's
// groups: whole groups only, a partial last group that needs one input group
// or two, the output's own depth pad in front, columns crossing block rows
// with tails on both sides.
TEST(SliceRuns, CroutonGroupsOutOfStepAtEveryShift) {
  for (unsigned sd = 1; sd < 32; ++sd)
    for (unsigned nd : {1u, 64u, 65u, 97u - sd % 7, 32u - sd, 33u - sd})
      for (unsigned dpad : {0u, 5u}) {
        const unsigned w0 = sd % 5, nw = 9 + sd % 3;
        check_crouton_slice({{1, 3, 16, 130}, {1, 2, nw, nd}, {0, 1, 3, 0}, {0, 0, sd % 2, dpad}, {0, 1, w0, sd},
                             {1, 2, nw, nd}, 0.5f});
        if (::testing::Test::HasFatalFailure()) return;
      }
}

// Codes as they stand block by block: boxes whose rows and columns cross
// block rows and block columns out of step on the two sides (the input's
// corner and the output's pads), each output block row from one input block
// or two, groups in step and out of step, a last row or column block that is
// partial.
TEST(SliceRuns, CroutonCodesAcrossBlockRowsAndColumns) {
  struct Geometry {
    unsigned h0, w0, hpad, wpad, nh, nw;
  } const geometries[] = {
      {3, 5, 0, 0, 13, 11},  // rows 5 + 8, columns 3 + 5 + 3: every output block row from two input blocks
      {0, 0, 2, 6, 9, 10},   // the output's pads put its rows and columns out of step
      {7, 1, 7, 1, 1, 17},   // one row; columns in step with the pads
      {6, 8, 0, 3, 10, 5},   // columns in step on the input side only
  };
  for (Geometry const& g : geometries)
    for (unsigned sd : {0u, 32u, 13u, 31u})
      for (unsigned nd : {32u, 45u, 64u - sd % 32}) {
        SCOPED_TRACE("rows from " + std::to_string(g.h0) + " columns from " + std::to_string(g.w0));
        check_crouton_slice({{1, 24, 27, 100}, {1, g.nh, g.nw, nd}, {0, 1, 2, 0}, {0, g.hpad, g.wpad, 0},
                             {0, g.h0, g.w0, sd}, {1, g.nh, g.nw, nd}, 0.5f});
        if (::testing::Test::HasFatalFailure()) return;
      }
}

TEST(SliceRuns, FlatRowsWholeOrPixelByPixel) {
  for (unsigned od : {5u, 6u}) {  // the output's depth the box's (whole rows) or one more
    Chain c;
    auto* in = c.flat<PlainFloat>({2, 3, 4, 5});
    auto* out = c.flat<PlainFloat>({1, 2, 4, od});
    for (int i = 0; i < 120; ++i) static_cast<float*>(in->raw_data())[i] = float(i) * -1.5f;
    std::memset(out->raw_data(), 0xA5, out->total_storage_bytes());
    auto ops = c.load({{"Slice_shape@ff*2.s4*2", {in, shape4(c, {1, 1, 0, 0}), shape4(c, {1, 2, 4, 5})}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (long h = 0; h < 2; ++h)
      for (long w = 0; w < 4; ++w)
        for (long d = 0; d < 5; ++d) ASSERT_EQ(el<float>(*out, {0, h, w, d}), el<float>(*in, {1, 1 + h, w, d})) << od;
    expect_only_box_written<float>(*out, {1, 2, 4, 5}, {{static_cast<uint8_t*>(out->raw_data()), out->total_storage_bytes()}});
  }
  // Reduce-batch rows of one encoding: codes copied.
  Chain c;
  auto* in = c.flat<QuantUint16_5D>({3, 4, 2, 3, 6}, 9, 0.5f);
  auto* out = c.flat<QuantUint16>({2, 2, 2, 4}, 9, 0.5f);
  for (unsigned i = 0; i < 432; ++i) static_cast<uint16_t*>(in->raw_data())[i] = uint16_t(i * 151 + 7);
  std::memset(out->raw_data(), 0xA5, out->total_storage_bytes());
  auto ops = c.load({{"Slice_reduce_batch@fH.f5H.s5.s4", {in, shape5(c, {2, 1, 0, 1, 2}), shape4(c, {2, 2, 2, 4})}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long b = 0; b < 2; ++b)
    for (long h = 0; h < 2; ++h)
      for (long w = 0; w < 2; ++w)
        for (long d = 0; d < 4; ++d)
          ASSERT_EQ(el<uint16_t>(*out, {b, h, w, d}), el<uint16_t>(*in, {2, 1 + b, h, 1 + w, 2 + d}));
  expect_only_box_written<uint16_t>(*out, {2, 2, 2, 4}, {{static_cast<uint8_t*>(out->raw_data()), out->total_storage_bytes()}});
}

}  // namespace
