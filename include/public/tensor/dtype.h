#pragma once
// Element types of tensors, their names and property words, and the plain
// records that describe an op output (OutputDef) and a tensor's element type
// with its quantisation parameters (DTypeScaleOff).
#include <cstdint>

#include "kdu_export.h"

// Element type code (32 bits, as stored in blobs and output definitions).
enum class DType : uint32_t {
  UNKNOWN = 0,
  QUInt8 = 1,   // quantised unsigned 8-bit (printed "QUint8")
  QUInt16 = 2,  // quantised unsigned 16-bit
  QInt16 = 3,   // quantised signed 16-bit
  Float32 = 4,
  Int32 = 5,
  QInt32 = 6,   // quantised signed 32-bit
  QInt8 = 7,    // quantised signed 8-bit
  Float16 = 8,
  None = 254,   // node without output; element type of placeholder tensors
  Multi = 255,  // node with several outputs, described separately
};

// Bits of the property word returned by DType_info.
inline constexpr uint32_t kDTypeSizeMask = 0xFFu;      // element size in bytes
inline constexpr uint32_t kDTypeQuantised = 0x100u;   // stored with offset and step
inline constexpr uint32_t kDTypeFloat = 0x200u;       // floating point
inline constexpr uint32_t kDTypeSigned = 0x400u;      // signed

// Static NUL-terminated name of the type: "UNKNOWN", "QUint8", "QUInt16",
// "QInt16", "Float32", "Int32", "QInt32", "QInt8", "Float16" for codes 0 to 8,
// "Multi" for 255 and "Bad_DType" for every other code (254 included).
KDU_EXPORT char const* DType_name(DType t);

// Property word: element bytes in bits 7..0, quantised 0x100, floating point
// 0x200, signed 0x400; 0 for every code outside 1 to 8.
KDU_EXPORT uint32_t DType_info(DType t);

// Description of one op output from which a tensor is made: twelve words,
// copied by value. Entries of dims at and beyond rank are 0. Types that are
// not quantised carry zero_offset 0 and stepsize 1.0.
struct OutputDef {
  uint32_t rank;         // dimensions in use, 0 to 8
  DType dtype;           // element type
  uint32_t dims[8];      // outermost first (rank 4: batch, height, width, depth)
  int32_t zero_offset;   // quantised value that stands for 0.0
  float stepsize;        // real value of one quantisation step
};
static_assert(sizeof(OutputDef) == 48, "OutputDef is twelve 32-bit words");

// A tensor's element type together with the scale and offset of its
// quantisation interface (three words).
struct DTypeScaleOff {
  DType dtype;
  float scale;
  int32_t offset;

  DTypeScaleOff() = default;
  DTypeScaleOff(DType t, float s, int32_t o) : dtype(t), scale(s), offset(o) {}
  // Element type, then the interface's get_scale() and get_offset().
  template <typename Ifc>
  DTypeScaleOff(DType t, Ifc const& ifc) : dtype(t), scale(ifc.get_scale()), offset(ifc.get_offset()) {}
};
static_assert(sizeof(DTypeScaleOff) == 12, "DTypeScaleOff is three 32-bit words");
