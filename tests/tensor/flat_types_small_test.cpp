// The flat tensor type suite over one group of the flat and D32 types.
#include "flat_types_suite.h"

namespace {
using Group = ::testing::Types<Tdefs::QuantUint8_5D_TCM, Tdefs::QuantInt8, Tdefs::QuantInt8_TCM, Tdefs::QuantInt8_5D, Tdefs::QuantInt8_5D_TCM, Tdefs::QuantUint16, Tdefs::QuantUint16_TCM, Tdefs::QuantUint16_5D, Tdefs::QuantUint16_5D_TCM>;
INSTANTIATE_TYPED_TEST_SUITE_P(Flat_small, FlatTypes, Group);
}  // namespace
