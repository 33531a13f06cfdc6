/*
 * Pins down the numeric codes, names and property words of the element types, and the word-by-word
 * layout of the output definition. The table test walks codes as raw integers, including ones
 * outside the enum, while the others go through the named constants and masks. The last test
 * builds a scale and offset record from a stand-alone interface type.
 */
#include "tensor/dtype.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace {

struct DTypeCase {
  uint32_t code;
  char const* name;
  uint32_t info;
};

TEST(DType, NamesAndPropertyWords) {
  // A property word adds the element size to flag bits: 0x502 is signed 0x400, quantised 0x100 and
  // 2 bytes. Code 255 has a name of its own but, like the unknown codes, a property word of 0.
  const DTypeCase cases[] = {
      {0, "UNKNOWN", 0},       {1, "QUint8", 0x101},   {2, "QUInt16", 0x102}, {3, "QInt16", 0x502},
      {4, "Float32", 0x604},   {5, "Int32", 0x404},    {6, "QInt32", 0x504},  {7, "QInt8", 0x501},
      {8, "Float16", 0x202},   {9, "Bad_DType", 0},    {253, "Bad_DType", 0}, {254, "Bad_DType", 0},
      {255, "Multi", 0},       {256, "Bad_DType", 0},  {0xFFFFFFFFu, "Bad_DType", 0},
  };
  for (auto const& c : cases) {
    DType t = static_cast<DType>(c.code);
    EXPECT_STREQ(DType_name(t), c.name) << "code " << c.code;
    EXPECT_EQ(DType_info(t), c.info) << "code " << c.code;
  }
}

TEST(DType, PropertyBitsAgreeWithElementKinds) {
  // Element size in the low byte, quantised / float / signed in bits 8..10.
  EXPECT_EQ(DType_info(DType::QUInt8) & kDTypeSizeMask, 1u);
  EXPECT_EQ(DType_info(DType::Float16) & kDTypeSizeMask, 2u);
  EXPECT_EQ(DType_info(DType::QInt32) & kDTypeSizeMask, 4u);
  EXPECT_TRUE(DType_info(DType::QInt8) & kDTypeQuantised);
  EXPECT_FALSE(DType_info(DType::Int32) & kDTypeQuantised);
  EXPECT_TRUE(DType_info(DType::Float32) & kDTypeSigned);
  EXPECT_FALSE(DType_info(DType::Float16) & kDTypeSigned);  // half precision reads as unsigned
  EXPECT_TRUE(DType_info(DType::Float16) & kDTypeFloat);
  for (uint32_t code = 1; code <= 8; ++code) {
    // The size byte and the three flags fill bits 0 to 10, so nothing may appear above them.
    EXPECT_EQ(DType_info(static_cast<DType>(code)) & ~0x7FFu, 0u) << code;
  }
}

TEST(DType, RecordLayouts) {
  static_assert(std::is_trivially_copyable_v<OutputDef>);
  static_assert(sizeof(DType) == 4);
  OutputDef od{};
  od.rank = 4;
  od.dtype = DType::QUInt8;
  od.dims[0] = 1;
  od.dims[3] = 32;
  od.zero_offset = 128;
  od.stepsize = 0.5f;
  uint32_t words[12];
  // Copying the bytes out is valid because the type is trivially copyable, as asserted above.
  std::memcpy(words, &od, sizeof(words));
  EXPECT_EQ(words[0], 4u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], 1u);
  EXPECT_EQ(words[5], 32u);
  // The test does not set this word, so it keeps the zero from the empty initialiser.
  EXPECT_EQ(words[9], 0u);
  EXPECT_EQ(words[10], 128u);
  // The IEEE 754 single-precision bits of 0.5.
  EXPECT_EQ(words[11], 0x3F000000u);
}

// Has no base class: the two getters are all the constructor gets to work with. The values differ
// so that swapping them would show.
struct FakeInterface {
  float get_scale() const { return 0.25f; }
  int32_t get_offset() const { return -7; }
};

TEST(DType, ScaleOffTakesScaleThenOffsetFromInterface) {
  DTypeScaleOff so(DType::QInt8, FakeInterface{});
  EXPECT_EQ(so.dtype, DType::QInt8);
  EXPECT_EQ(so.scale, 0.25f);
  EXPECT_EQ(so.offset, -7);
}

}  // namespace
