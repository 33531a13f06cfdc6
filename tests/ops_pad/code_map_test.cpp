// The 8-bit code maps of the requantising pads: whatever form a table gets,
// every code maps to its table entry, in the vector and the plain forms, by
// runs of any length and by rectangles of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "pad_code_map.h"
#include "vector_form.h"

namespace {

using kora::pad_ops::ByteCodeMap;
using Table = std::vector<uint8_t>;

// The requantisation of every code, worked as the pads convert one element:
// the input's value scale x (code - offset), one fused multiply-add by the
// output's reciprocal scale and offset, nearest integer (ties to even),
// clamped to [0, 255].
Table requantised(float in_scale, int in_off, float out_scale, int out_off) {
  Table t(256);
  const float recip = 1.0f / out_scale;
  for (int c = 0; c < 256; ++c) {
    const float v = std::nearbyint(std::fma(in_scale * float(c - in_off), recip, float(out_off)));
    t[size_t(c)] = uint8_t(std::clamp(v, 0.0f, 255.0f));
  }
  return t;
}

ByteCodeMap map_of(Table const& t) {
  uint8_t a[256];
  std::copy(t.begin(), t.end(), a);
  return kora::pad_ops::byte_code_map(a);
}

// Every code, then a pattern, over 300 bytes (a tail past whole vectors);
// by runs and by two rectangles of three rows (one and seven vectors wide),
// in each vector form.
void expect_table(Table const& t, char const* what) {
  SCOPED_TRACE(what);
  const ByteCodeMap m = map_of(t);
  std::vector<uint8_t> in(768);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i < 256 ? i : i * 37 + 11);
  for (auto form : {kora::VectorForm::best, kora::VectorForm::plain}) {
    kora::force_vector_form(form);
    std::vector<uint8_t> out(in.size() + 32, 0xEE);
    kora::pad_ops::map_codes(out.data(), in.data(), 300, m);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(int(out[i]), int(t[in[i]])) << "code " << int(in[i]);
    ASSERT_EQ(out[300], 0xEE);
    std::fill(out.begin(), out.end(), 0xEE);
    const kora::pad_ops::PadRect rects[2] = {{out.data(), in.data() + 32, 256, 32},
                                             {out.data() + 32, in.data(), 256, 224}};
    kora::pad_ops::map_code_rects(rects, 2, 256, 3, m);
    for (size_t r = 0; r < 3; ++r) {
      for (size_t k = 0; k < 32; ++k) ASSERT_EQ(int(out[256 * r + k]), int(t[in[256 * r + 32 + k]]));
      for (size_t k = 0; k < 224; ++k) ASSERT_EQ(int(out[256 * r + 32 + k]), int(t[in[256 * r + k]]));
    }
    ASSERT_EQ(out[768], 0xEE);
  }
  kora::force_vector_form(kora::VectorForm::best);
}

TEST(ByteCodeMap, FormsOfKnownTables) {
  Table identity(256), shifted(256), falling(256);
  for (int c = 0; c < 256; ++c) {
    identity[size_t(c)] = uint8_t(c);
    shifted[size_t(c)] = uint8_t(std::clamp(c + 7, 0, 255));
    falling[size_t(c)] = uint8_t(255 - c);
  }
  EXPECT_EQ(map_of(identity).form, ByteCodeMap::Form::affine);
  EXPECT_EQ(map_of(shifted).form, ByteCodeMap::Form::affine);
  // Half the scale: every other code is a tie, rounded to even.
  EXPECT_EQ(map_of(requantised(0.25f, 10, 0.5f, 128)).form, ByteCodeMap::Form::affine_plus_bits);
  EXPECT_EQ(map_of(falling).form, ByteCodeMap::Form::lookup);
  expect_table(identity, "identity");
  expect_table(shifted, "shifted and clamped");
  expect_table(falling, "falling");
}

TEST(ByteCodeMap, RequantisationsGiveEveryCode) {
  struct Enc {
    float si;
    int zi;
    float so;
    int zo;
  };
  // Fractional ratios (one of them the pads' bench), ties to even at
  // half and a quarter of the scale, ratios above one and far below,
  // everything clamped but a few codes.
  const Enc fixed[] = {{0.5f, 3, 0.75f, 5},     {0.5f, 10, 1.0f / 3.0f, 128}, {0.25f, 10, 0.5f, 128},
                       {0.125f, 0, 0.5f, 1},    {1.0f, 0, 0.37f, 0},          {0.01f, 128, 0.7f, 100},
                       {3.0f, 128, 0.02f, 128}, {0.5f, 127, 0.5f, 0}};
  unsigned vector_forms[3] = {};
  auto check = [&](Enc const& e) {
    const Table t = requantised(e.si, e.zi, e.so, e.zo);
    ++vector_forms[unsigned(map_of(t).form)];
    expect_table(t, "requantised");
  };
  for (Enc const& e : fixed) check(e);
  std::mt19937 rng(41);
  for (int i = 0; i < 200; ++i) {
    const float si = std::exp(std::uniform_real_distribution<float>(-6.0f, 0.0f)(rng));
    const float ratio = std::exp(std::uniform_real_distribution<float>(-2.5f, 1.5f)(rng));
    check(Enc{si, int(rng() % 256), si / ratio, int(rng() % 256)});
  }
  // Both vector forms were among them.
  EXPECT_GT(vector_forms[unsigned(ByteCodeMap::Form::affine)], 0u);
  EXPECT_GT(vector_forms[unsigned(ByteCodeMap::Form::affine_plus_bits)], 0u);
}

TEST(ByteCodeMap, ArbitraryTablesGiveEveryCode) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    Table t(256);
    for (auto& v : t) v = uint8_t(rng());
    expect_table(t, "random");
    // Non-decreasing with steps of any size.
    std::sort(t.begin(), t.end());
    expect_table(t, "sorted random");
  }
  // One step from 0 to 255.
  Table step(256, 0);
  std::fill(step.begin() + 100, step.end(), 255);
  expect_table(step, "one step");
}

}  // namespace
