// Decoding with a zero point anywhere in the int range: the difference of a
// code and the zero point is taken exactly, without an int overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tensor/interface.h"

namespace {

// Read at run time so that nothing folds the arithmetic.
volatile int32_t g_offsets[] = {-2147483468, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                0, -128};

template <typename T>
void decode_case(T code) {
  for (int32_t off : g_offsets) {
    SCOPED_TRACE(off);
    const ScaleOffsetInterface<T> ifc(off, 0.5f);
    const double exact = (double(code) - double(off)) * 0.5;
    EXPECT_EQ(ifc.read_float(&code), float(exact));
    float out = 0;
    ifc.read_floats(&out, &code, 1);
    EXPECT_EQ(out, float(exact));
  }
}

TEST(ZeroPointRange, CodesDecodeExactlyWithAnyZeroPoint) {
  decode_case<unsigned char>(200);
  decode_case<signed char>(-128);
  decode_case<unsigned short>(65535);
  decode_case<short>(-32768);
  decode_case<short>(32767);
}

}  // namespace
