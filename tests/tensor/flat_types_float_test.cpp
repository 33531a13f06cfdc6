// The flat tensor type suite over one group of the flat and D32 types.
#include "flat_types_suite.h"

namespace {
using Group = ::testing::Types<Tdefs::PlainFloat, Tdefs::PlainFloat_TCM, Tdefs::PlainFloat5D, Tdefs::PlainFloat_5D_TCM, Tdefs::PlainFloat16, Tdefs::PlainFloat16_TCM, Tdefs::PlainFloat16_5D, Tdefs::PlainFloat16_5D_TCM, Tdefs::Int32>;
INSTANTIATE_TYPED_TEST_SUITE_P(Flat_float, FlatTypes, Group);
}  // namespace
