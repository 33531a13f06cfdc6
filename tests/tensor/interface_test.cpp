// Quantisation interfaces: encoding and decoding, NaN rule, interning,
// comparison and their serialised form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/interface.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::Blob;
using tensor_test::TestGraph;

// Encodes a single value, so an expectation can compare the stored code directly. The code type T
// is deduced from the interface, which also fixes the range that a result is clamped to.
template <typename T>
T enc(ScaleOffsetInterface<T> const& i, float x) {
  T c;
  i.write_float(&c, x);
  return c;
}

// With offset 0 and scale 1 the code is simply the rounded input, so these cases isolate rounding
// from scaling. A tie goes to the even neighbour on both sides of zero: 2.5 gives 2, 3.5 gives 4
// and -2.5 gives -2. Results beyond the code type's range stop at its limits instead of wrapping.
TEST(ScaleOffset, EncodeRoundsTiesToEvenAndClamps) {
  ScaleOffsetInterface<unsigned char> u8(0, 1.0f);
  EXPECT_EQ(enc(u8, 1.5f), 2);
  EXPECT_EQ(enc(u8, 2.5f), 2);
  EXPECT_EQ(enc(u8, 3.5f), 4);
  EXPECT_EQ(enc(u8, -3.0f), 0);
  EXPECT_EQ(enc(u8, 300.0f), 255);
  ScaleOffsetInterface<signed char> i8(0, 1.0f);
  EXPECT_EQ(enc(i8, 200.0f), 127);
  EXPECT_EQ(enc(i8, -200.0f), -128);
  EXPECT_EQ(enc(i8, -2.5f), -2);
  ScaleOffsetInterface<int> i32(0, 1.0f);
  // 3e9 is above 2147483647, so the 32-bit code must saturate too; the conversion to int has to be
  // limited before it is made, as an out-of-range float to int cast is undefined in C++.
  EXPECT_EQ(enc(i32, 3e9f), std::numeric_limits<int>::max());
  EXPECT_EQ(enc(i32, -3e9f), std::numeric_limits<int>::min());
  ScaleOffsetInterface<unsigned short> u16(100, 0.5f);
  EXPECT_EQ(enc(u16, 1.25f), 102);  // 1.25 * 2 + 100 = 102.5 -> 102
  EXPECT_EQ(enc(u16, 1e9f), 65535);
  ScaleOffsetInterface<short> i16(0, 1.0f);
  EXPECT_EQ(enc(i16, -40000.0f), -32768);
}

// NaN has no nearest code, so it takes the code that decodes to 0.0, which is the offset. That
// offset goes through the same clamp as other codes: -5 does not fit an unsigned char and becomes
// 0.
TEST(ScaleOffset, NanEncodesAsTheZeroPointAndInfinitiesSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(enc(ScaleOffsetInterface<unsigned char>(128, 0.5f), nan), 128);
  EXPECT_EQ(enc(ScaleOffsetInterface<unsigned char>(-5, 0.5f), nan), 0);  // zero point clamped
  EXPECT_EQ(enc(ScaleOffsetInterface<int>(7, 1.0f), nan), 7);
  EXPECT_EQ(enc(ScaleOffsetInterface<unsigned char>(0, 1.0f), inf), 255);
  EXPECT_EQ(enc(ScaleOffsetInterface<short>(0, 1.0f), -inf), -32768);
  // Starting from 1 makes the stored 0 visible. The plain int interface has no scale or offset but
  // follows the same rules: NaN gives 0, 2.5 ties to 2 and large values saturate.
  int v = 1;
  PlainInterface<int>().write_float(&v, nan);
  EXPECT_EQ(v, 0);
  PlainInterface<int>().write_float(&v, 2.5f);
  EXPECT_EQ(v, 2);
  PlainInterface<int>().write_float(&v, 1e20f);
  EXPECT_EQ(v, std::numeric_limits<int>::max());
}

// Decoding is (code - offset) * scale: (0 - 128) * 0.5 = -64 and (5 - 3) * 2 = 4. The run forms
// must agree with the single forms, for example 10.0 / 0.5 + 128 = 148, which decodes back to
// 10.0.
TEST(ScaleOffset, DecodeAndRunForms) {
  ScaleOffsetInterface<unsigned char> u8(128, 0.5f);
  unsigned char zero = 0;
  EXPECT_EQ(u8.read_float(&zero), -64.0f);
  ScaleOffsetInterface<int> i32(3, 2.0f);
  int c = 5;
  EXPECT_EQ(i32.read_float(&c), 4.0f);
  float xs[4] = {1.0f, -1.0f, 10.0f, 0.25f};
  unsigned char codes[4];
  u8.write_floats(codes, xs, 4);
  EXPECT_EQ(codes[0], 130);
  EXPECT_EQ(codes[1], 126);
  EXPECT_EQ(codes[2], 148);
  EXPECT_EQ(codes[3], 128);  // 128.5 ties to even
  float back[4];
  u8.read_floats(back, codes, 4);
  EXPECT_EQ(back[2], 10.0f);
  unsigned char untouched = 9;
  u8.write_floats(&untouched, xs, unsigned(-1));  // a negative count writes nothing
  EXPECT_EQ(untouched, 9);
  EXPECT_EQ(u8.get_scale(), 0.5f);
  EXPECT_EQ(u8.get_scale_recip(), 2.0f);
  EXPECT_EQ(u8.get_offset(), 128);
}

// Encoding rounds x / scale + offset once (a fused multiply-add with the
// reciprocal). With a scale that is not a power of two the product and the
// sum can round differently when done apart; near the half-way points between
// codes that changes the code. The model forms the exact product in double
// (24 x 24 bits fit), adds the offset exactly, rounds once to float, then to
// the nearest code (ties to even) and clamps.
template <typename T>
T fused_model(float x, float recip, int offset) {
  const double exact = double(x) * double(recip) + double(offset);
  // The cast to float is the single rounding being modelled; everything before it is carried in
  // double. nearbyint then follows the current rounding mode, which by default sends ties to even.
  const double t = std::nearbyint(double(float(exact)));
  const double lo = double(std::numeric_limits<T>::min()), hi = double(std::numeric_limits<T>::max());
  return T(t < lo ? lo : (t > hi ? hi : t));
}

template <typename T>
T separate_model(float x, float recip, int offset) {
  // The product is held in its own float, so it is rounded before the offset is added, and the sum
  // is rounded again. That first rounding is the only step in which this model departs from
  // fused_model.
  const float p = x * recip;
  const float t = p + float(offset);
  const double r = std::nearbyint(double(t));
  const double lo = double(std::numeric_limits<T>::min()), hi = double(std::numeric_limits<T>::max());
  return T(r < lo ? lo : (r > hi ? hi : r));
}

// Floats around every half-way point between codes, kept where the fused and
// the separate rounding give different codes.
template <typename T>
std::vector<float> values_where_rounding_differs(float scale, int offset) {
  const float recip = 1.0f / scale;
  std::vector<float> found;
  // The code range is cut to -600..600 so that wide types stay quick to search. The last code is
  // excluded because k + 0.5 needs a code above it: for unsigned char the last half-way point is
  // 254.5.
  const long first = std::max(long(std::numeric_limits<T>::min()), -600L);
  const long last = std::min(long(std::numeric_limits<T>::max()), 600L);
  for (long k = first; k < last; ++k) {
    // Inverts the encoding to find the input that lands between codes k and k + 1. With scale 0.1,
    // offset 128 and k = 130 this is (130.5 - 128) * 0.1 = 0.25.
    const float mid = float((double(k) + 0.5 - offset) * double(scale));
    uint32_t b;
    std::memcpy(&b, &mid, 4);
    // Neighbouring bit patterns are neighbouring floats, so this visits 300 floats on either side
    // of the half-way point. A negative d wraps when cast to uint32_t and the sum wraps back,
    // which amounts to a subtraction. The offset is whole, so mid is at least half a scale step
    // away from zero and the walk does not cross it.
    for (int d = -300; d <= 300; ++d) {
      const uint32_t u = b + uint32_t(d);
      float x;
      std::memcpy(&x, &u, 4);
      if (fused_model<T>(x, recip, offset) != separate_model<T>(x, recip, offset)) found.push_back(x);
    }
  }
  return found;
}

// Checks both write_float and write_floats against fused_model, using only inputs for which a
// separately rounded encoding would give another code. A bulk path that rounds differently from
// the single path therefore fails here.
template <typename T>
void expect_fused_encoding(float scale, int offset) {
  SCOPED_TRACE(testing::Message() << "scale " << scale << " offset " << offset);
  volatile float vs = scale;  // scale and reciprocal formed at run time
  const ScaleOffsetInterface<T> ifc(offset, static_cast<float>(vs));
  const float recip = 1.0f / static_cast<float>(vs);
  // The model is fed this same reciprocal. If the interface held another one, the mismatches below
  // would say nothing about rounding.
  ASSERT_EQ(ifc.get_scale_recip(), recip);
  const std::vector<float> xs = values_where_rounding_differs<T>(scale, offset);
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(xs.empty()) << "the search must find values where the roundings differ";
  // One element more than is written; its 0x5A fill shows whether the bulk call runs past its
  // count.
  std::vector<T> bulk(xs.size() + 1, T(0x5A));
  ifc.write_floats(bulk.data(), xs.data(), unsigned(xs.size()));
  unsigned single_bad = 0, bulk_bad = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const T want = fused_model<T>(xs[i], recip, offset);
    T one;
    ifc.write_float(&one, xs[i]);
    // The && short-circuits, so the counter rises once per mismatch while only the first three are
    // printed.
    if (one != want && single_bad++ < 3) ADD_FAILURE() << "write_float(" << xs[i] << ") = " << long(one);
    if (bulk[i] != want && bulk_bad++ < 3) ADD_FAILURE() << "write_floats[" << i << "] = " << long(bulk[i]);
  }
  EXPECT_EQ(single_bad, 0u);
  EXPECT_EQ(bulk_bad, 0u);
  EXPECT_EQ(bulk.back(), T(0x5A)) << "nothing written past the count";
}

TEST(ScaleOffset, EncodingRoundsOnceWhereSeparateRoundingWouldDiffer) {
  // Neither scale is a power of two, so multiplying by the reciprocal is inexact and the two
  // models can disagree.
  for (float scale : {0.1f, 1.0f / 3.0f}) {
    for (int offset : {128, 3, 77}) expect_fused_encoding<unsigned char>(scale, offset);
    expect_fused_encoding<short>(scale, -9);
  }
}

TEST(PlainInterfaces, NullFloatAndHalf) {
  NullInterface const& n = NullInterface::instance();
  // The output starts non-zero so that the zero sum proves read_floats wrote to it. The source may
  // be null here, in keeping with an element size of 0.
  float out[3] = {1, 2, 3};
  n.read_floats(out, nullptr, 3);
  EXPECT_EQ(out[0] + out[1] + out[2], 0.0f);
  EXPECT_EQ(n.element_size(), 0u);
  EXPECT_EQ(n.get_scale(), 1.0f);
  EXPECT_EQ(n.get_offset(), 0);
  PlainInterface<Float16> h;
  uint16_t b;
  // The largest finite half is 65504, or 0x7BFF. Larger inputs, infinity included, stop there and
  // do not become the half infinity 0x7C00; the negative case differs only in the sign bit.
  h.write_float(&b, 70000.0f);
  EXPECT_EQ(b, 0x7BFF);
  h.write_float(&b, -70000.0f);
  EXPECT_EQ(b, 0xFBFF);
  h.write_float(&b, std::numeric_limits<float>::infinity());
  EXPECT_EQ(b, 0x7BFF);
  h.write_float(&b, 1.0f);
  EXPECT_EQ(b, 0x3C00);
  EXPECT_EQ(h.read_float(&b), 1.0f);
  // Run decoding keeps NaN bit patterns: 0x7E00 decodes to 0x7FA00001.
  uint16_t hn = 0x7E00;
  float f;
  h.read_floats(&f, &hn, 1);
  uint32_t bits;
  // The bits are compared because a NaN is unequal to every float, itself included.
  std::memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, 0x7F800000u + 0x200000u + 1u);
  EXPECT_EQ(kora::make_interface<PlainInterface<float>>::get_plain_ifc(),
            kora::make_interface<PlainInterface<float>>::get_plain_ifc());
}

TEST(ScaleOffset, CompareAndEquality) {
  ScaleOffsetInterface<unsigned char> a(3, 1.0f), b(5, 1.0f), pz(3, 0.0f), nz(3, -0.0f);
  // For equal scales compare returns the difference of the offsets, 3 - 5 = -2, so callers get a
  // signed value and not just -1, 0 or 1.
  EXPECT_EQ(a.compare(b), -2);
  EXPECT_TRUE(pz.compare_eq(nz));
  EXPECT_TRUE(pz.compare_equal(nz));
  ScaleOffsetInterface<unsigned char> nan1(3, std::numeric_limits<float>::quiet_NaN());
  // compare_eq follows float equality, so a NaN scale is unequal even to itself, while
  // compare_equal accepts an object compared with itself. With a NaN scale compare returns 1 in
  // both directions, so swapping the operands does not flip the sign.
  EXPECT_FALSE(nan1.compare_eq(nan1));
  EXPECT_TRUE(nan1.compare_equal(nan1));  // the same object
  EXPECT_EQ(nan1.compare(a), 1);
  EXPECT_EQ(a.compare(nan1), 1);
  ScaleOffsetInterface<signed char> other_type(3, 1.0f);
  EXPECT_FALSE(a.compare_equal(other_type));
  EXPECT_TRUE(PlainInterface<float>().compare_equal(*kora::make_interface<PlainInterface<float>>::get_plain_ifc()));
  // The hash mixes the offset with the bits of the scale, 0x3F800000 for 1.0. The shift by one
  // drops the sign bit, so scales 0.0 and -0.0, which compare equal, also hash alike.
  EXPECT_EQ(a.interface_hash(), (3u * 67169u) ^ (0x3F800000u << 1));
}

// Interfaces with equal offset and scale share one object within a graph, so pointer equality can
// stand for value equality there. The first object stored wins: the second request passes
// reciprocal 99 but gets back the one holding 4. Another graph has its own set.
TEST(ScaleOffset, InterningPerGraph) {
  TestGraph g1, g2;
  using M = kora::make_interface<ScaleOffsetInterface<unsigned char>>;
  auto* p = M::from_exemplar(g1, ScaleOffsetInterface<unsigned char>(3, 0.25f, 4.0f));
  auto* q = M::from_exemplar(g1, ScaleOffsetInterface<unsigned char>(3, 0.25f, 99.0f));  // reciprocal not compared
  EXPECT_EQ(p, q);
  EXPECT_EQ(q->scale_recip(), 4.0f);
  EXPECT_NE(M::from_exemplar(g2, ScaleOffsetInterface<unsigned char>(3, 0.25f)), p);
  EXPECT_NE(M::from_exemplar(g1, ScaleOffsetInterface<unsigned char>(4, 0.25f)), p);
  // to_crate makes a separate object even when an equal one is already interned.
  EXPECT_NE(M::to_crate(g1, *p), p);
  OutputDef od = tensor_test::odef(DType::QUInt8, {1}, 3, 0.25f);
  EXPECT_EQ(M::from_odef(g1, od), p);
  // Signed and unsigned 8-bit interfaces are interned apart.
  auto* s = kora::make_interface<ScaleOffsetInterface<signed char>>::from_exemplar(g1, ScaleOffsetInterface<signed char>(3, 0.25f));
  EXPECT_NE(static_cast<Interface const*>(s), static_cast<Interface const*>(p));
}

// The first write emits an index, the offset and the scale; the second emits only the index again.
// The four words are thus 1, -7, the bits of 0.125, and 1.
TEST(ScaleOffset, SerialisedOnceAndReadBackAsOneObject) {
  TestGraph g;
  ScaleOffsetInterface<short> i(-7, 0.125f);
  Blob blob;
  i.serialize(blob.ser);
  i.serialize(blob.ser);
  PlainInterface<float>().serialize(blob.ser);  // writes nothing
  std::vector<uint32_t> w = blob.written();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(int32_t(w[1]), -7);
  EXPECT_EQ(w[2], 0x3E000000u);
  EXPECT_EQ(w[3], 1u);

  kora::Deserializer d(blob.data(), blob.bytes(), &g.get(), kora::DeserializerRegistryLinks{});
  using M = kora::make_interface<ScaleOffsetInterface<short>>;
  Interface const* a = M::from_deser(d);
  Interface const* b = M::from_deser(d);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->get_offset(), -7);
  // The reciprocal is not in the record; it is formed again from the scale as 1 / 0.125 = 8.
  EXPECT_EQ(a->get_scale_recip(), 8.0f);
  EXPECT_EQ(d.bytes_left(), 0u);
}

TEST(ScaleOffset, TruncatedInterfaceRecordUnderflows) {
  TestGraph g;
  uint32_t words[2] = {1, 5};  // index, offset, no scale
  kora::Deserializer d(reinterpret_cast<char const*>(words), 8, &g.get(), kora::DeserializerRegistryLinks{});
  // Capturing stdout keeps anything printed by the failing read out of the test log; the matching
  // call after the throw ends the capture.
  testing::internal::CaptureStdout();
  EXPECT_THROW(kora::make_interface<ScaleOffsetInterface<int>>::from_deser(d), std::length_error);
  testing::internal::GetCapturedStdout();
}

TEST(Accessors, RequantisingAssignment) {
  ScaleOffsetInterface<unsigned char> a(0, 1.0f), b(10, 0.5f);
  unsigned char x = 0, y = 0;
  ScaleOffsetInterface<unsigned char>::Acsr ax(&x, a), ay(&y, b);
  ax = 3.0f;
  EXPECT_EQ(x, 3);
  // Assigning one accessor to another moves the value through float and does not rebind the
  // pointer or copy the raw code: 3.0 / 0.5 + 10 = 16 is stored in y.
  float v = (ay = ax);  // 3.0 into offset 10, scale 0.5 -> 16
  EXPECT_EQ(v, 3.0f);
  EXPECT_EQ(y, 16);
  ScaleOffsetInterface<unsigned char>::AcsrRO ro(ay);
  EXPECT_EQ(float(ro), 3.0f);
  // value() gives the raw code, while the float conversion decodes it: (16 - 10) * 0.5 = 3.
  EXPECT_EQ(ro.value(), 16);
  float f = 2.0f;
  PlainInterface<float>::Acsr pf(&f, PlainInterface<float>());
  pf = 4.5f;
  EXPECT_EQ(f, 4.5f);
}

}  // namespace
