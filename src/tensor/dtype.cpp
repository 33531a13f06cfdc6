/*
 * Looks up the name and the info word of an element type in one table indexed by its numeric code.
 * Codes beyond the table are handled apart: the name lookup still knows Multi and has a fixed text
 * for the rest, while the info lookup returns 0.
 */
#include "tensor/dtype.h"

namespace {

// Rows are found by position, so each must stand at the index of its code.
struct DTypeRow {
  char const* name;
  uint32_t info;
};

// Codes 0 to 8. Float16 is floating point without the signed bit.
constexpr DTypeRow kDTypeRows[] = {
    {"UNKNOWN", 0x000},  // 0
    {"QUint8", 0x101},   // 1
    {"QUInt16", 0x102},  // 2
    {"QInt16", 0x502},   // 3
    {"Float32", 0x604},  // 4
    {"Int32", 0x404},    // 5
    {"QInt32", 0x504},   // 6
    {"QInt8", 0x501},    // 7
    {"Float16", 0x202},  // 8
};
constexpr uint32_t kDTypeRowCount = sizeof(kDTypeRows) / sizeof(kDTypeRows[0]);

}  // namespace

char const* DType_name(DType t) {
  uint32_t code = static_cast<uint32_t>(t);
  if (code < kDTypeRowCount) return kDTypeRows[code].name;
  if (t == DType::Multi) return "Multi";
  return "Bad_DType";
}

uint32_t DType_info(DType t) {
  uint32_t code = static_cast<uint32_t>(t);
  if (code < kDTypeRowCount) return kDTypeRows[code].info;
  return 0;
}
