// The flat tensor type suite over one group of the flat and D32 types.
#include "flat_types_suite.h"

namespace {
using Group = ::testing::Types<Tdefs::Int32_TCM, Tdefs::Int32_5D, Tdefs::Int32_5D_TCM, Tdefs::Int32_6D, Tdefs::QFloat, Tdefs::QFloat_TCM, Tdefs::QuantUint8, Tdefs::QuantUint8_TCM, Tdefs::QuantUint8_5D>;
INSTANTIATE_TYPED_TEST_SUITE_P(Flat_int, FlatTypes, Group);
}  // namespace
