// Shapes: interning, flags, the compact serialised form and its reader.
#include <gtest/gtest.h>

#include <cstring>

#include "tensor/shape.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::Blob;
using tensor_test::TestGraph;

// Zeroes the whole record first, so entries the lists leave out, and the flags, are 0. padded
// starts as a copy of dims and p then overrides its leading entries. The lists are not
// bounds-checked, so none may hold more than four values.
Shape<4> shape4(std::initializer_list<uint32_t> d, std::initializer_list<uint32_t> p = {},
                std::initializer_list<uint8_t> a = {}) {
  Shape<4> s;
  std::memset(&s, 0, sizeof(s));
  unsigned i = 0;
  for (uint32_t v : d) s.dims[i] = s.padded[i] = v, ++i;
  i = 0;
  for (uint32_t v : p) s.padded[i++] = v;
  i = 0;
  for (uint8_t v : a) s.pad[i++] = v;
  return s;
}

// A fresh buffer and serializer for each call make the result the whole record, and its leading
// word is 1 in the vectors expected below.
std::vector<uint32_t> write(Shape<4> const& s) {
  Blob b;
  s.serialize(b.ser);
  return b.written();
}

// Takes the buffer length in bytes, hence the times 4. The check on bytes_left catches a reader
// that stops short of the words the writer produced.
Shape<4> const* read(std::vector<uint32_t> const& w, Graph& g) {
  kora::Deserializer d(reinterpret_cast<char const*>(w.data()), unsigned(w.size() * 4), &g,
                       kora::DeserializerRegistryLinks{});
  Shape<4> const* s = Shape<4>::deserialize(d);
  EXPECT_EQ(d.bytes_left(), 0u);
  return s;
}

TEST(ShapeHash, WordsThenTail) {
  EXPECT_EQ(kora::shape_hash(nullptr, 0), 0u);
  uint8_t b[5] = {1, 0, 0, 0, 2};
  // The length seeds the hash, then each step multiplies by 19136977 and adds the next
  // little-endian word, or the leftover byte. For five bytes that is 5, then 5 * M + 1, then (5 *
  // M + 1) * M + 2, wrapping at 32 bits.
  EXPECT_EQ(kora::shape_hash(b, 4), 1u + 4u * 19136977u);
  EXPECT_EQ(kora::shape_hash(b, 5), 2u + (1u + 5u * 19136977u) * 19136977u);
}

TEST(ShapeSerialise, TypicalRank4Shape) {
  std::vector<uint32_t> w = write(shape4({1, 8, 8, 32}));
  // Each dim has a 4-bit code in the second word, dim i at bit 4 * i. The leading 1 has code 0 and
  // costs no word; 8, 8 and 32 have code 1 and one word each.
  std::vector<uint32_t> expect = {1, (4u << 28) | (1u << 4) | (1u << 8) | (1u << 12), 8, 8, 32};
  EXPECT_EQ(w, expect);
}

TEST(ShapeSerialise, CodesForLargeDimsPadsAndFlags) {
  TestGraph g;
  struct Case {
    Shape<4> s;
    uint32_t code1;
    std::vector<uint32_t> words1;
  };
  // Only dim 1 varies, so words1 holds its words alone. Code 1 packs dim, padding growth and pad
  // into one word: 10 padded to 12 with pad 2 gives 10 | 2 << 16 | 2 << 24. Padding to 300 grows
  // by 290, too much for 8 bits, so code 5 adds a padded word. A dim of 1 << 24 reaches the pad's
  // bits, so code 15 uses three words.
  Case cases[] = {
      {shape4({1, 70000, 1, 1}, {1, 70016, 1, 1}, {0, 3, 0, 0}), 6, {70000u | (3u << 24), 70016}},
      {shape4({1, 70000, 1, 1}), 2, {70000}},
      {shape4({1, 1u << 24, 1, 1}), 3, {1u << 24}},
      {shape4({1, 1u << 24, 1, 1}, {1, (1u << 24) + 8, 1, 1}, {0, 5, 0, 0}), 15, {1u << 24, (1u << 24) + 8, 5}},
      {shape4({1, 10, 1, 1}, {1, 300, 1, 1}, {0, 2, 0, 0}), 5, {10u | (2u << 24), 300}},
      {shape4({1, 10, 1, 1}, {1, 12, 1, 1}, {0, 2, 0, 0}), 1, {10u | (2u << 16) | (2u << 24)}},
      {shape4({1, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 0, 0}), 1, {1u | (1u << 24)}},
  };
  for (Case const& c : cases) {
    std::vector<uint32_t> w = write(c.s);
    // Must stop here on a short result, since w[1] and begin() + 2 are used next.
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ((w[1] >> 4) & 15u, c.code1) << c.s.dims[1];
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + 2, w.end()), c.words1);
    Shape<4> const* back = read(w, g);
    EXPECT_TRUE(back->same_bytes(c.s)) << c.s.dims[1];
  }
  Shape<4> f = shape4({2, 3, 4, 5});
  // With a flag set, the second word is 0xCCCC0001 where unflagged shapes have their dim codes.
  f.flags = 1;
  std::vector<uint32_t> w = write(f);
  EXPECT_EQ(w[1], 0xCCCC0001u);
  EXPECT_EQ(read(w, g)->flags, 1);
}

TEST(ShapeDeserialise, CodeFourIsUnitDimWithPaddedWord) {
  TestGraph g;
  std::vector<uint32_t> w = {1, (4u << 28) | (4u << 0), 32};
  Shape<4> const* s = read(w, g);
  EXPECT_EQ(s->dims[0], 1u);
  EXPECT_EQ(s->padded[0], 32u);
  EXPECT_EQ(s->dims[3], 1u);
}

TEST(ShapeDeserialise, SecondReferenceReturnsTheSameRecordAndTruncationUnderflows) {
  TestGraph g;
  // The first three words are one record with 7 in dim 3; the final 1 refers back to record 1, so
  // the second read takes a single word.
  std::vector<uint32_t> w = {1, (4u << 28) | (1u << 12), 7, 1};
  kora::Deserializer d(reinterpret_cast<char const*>(w.data()), 16, &g.get(), kora::DeserializerRegistryLinks{});
  Shape<4> const* a = Shape<4>::deserialize(d);
  Shape<4> const* b = Shape<4>::deserialize(d);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->dims[3], 7u);
  // Lengths 0, 4 and 8 all end inside the 12-byte first record.
  for (unsigned len = 0; len < 12; len += 4) {
    kora::Deserializer t(reinterpret_cast<char const*>(w.data()), len, &g.get(), kora::DeserializerRegistryLinks{});
    testing::internal::CaptureStdout();
    EXPECT_THROW(Shape<4>::deserialize(t), std::length_error) << len;
    testing::internal::GetCapturedStdout();
  }
}

TEST(ShapeIntern, CanonicalShapesAreSharedPerGraph) {
  TestGraph g1, g2;
  OutputDef od = tensor_test::odef(DType::Float32, {1, 2, 3, 4});
  Shape<4> const* a = Shape<4>::canonical_shape(g1, od);
  EXPECT_EQ(a, Shape<4>::canonical_shape(g1, od));
  EXPECT_NE(a, Shape<4>::canonical_shape(g2, od));
  EXPECT_EQ(a->padded[2], 3u);
  EXPECT_EQ(a->pad[3], 0);
  // The flag is part of a record's identity: the same dims with it set give another pointer, which
  // copy_shape_with_flags must also find.
  Shape<4> const* p = Shape<4>::canonical_shape(g1, *a, kora::ShapeFlag_persistent);
  EXPECT_NE(p, a);
  EXPECT_EQ(p->flags, 1);
  EXPECT_EQ(copy_shape_with_flags(g1, a, 4, 1), p);
  EXPECT_NE(Shape<4>::crated_shape(g1, *a), a);
  testing::internal::CaptureStdout();
  EXPECT_EQ(copy_shape_with_flags(g1, a, 7, 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("shape:281:ERROR:bad copy_shape_with_flags, rank = 7"),
            std::string::npos);
}

}  // namespace
