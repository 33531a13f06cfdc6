// The flat tensor type suite over one group of the flat and D32 types.
#include "flat_types_suite.h"

namespace {
using Group = ::testing::Types<Tdefs::QuantInt16, Tdefs::QuantInt16_TCM, Tdefs::QuantInt32, Tdefs::QuantInt32_TCM, Tdefs::D32Float, Tdefs::D32PaddedFloat>;
INSTANTIATE_TYPED_TEST_SUITE_P(Flat_wide, FlatTypes, Group);
}  // namespace
