#include <gtest/gtest.h>

#ifdef KDU_TESTS_SHARE_RUNTIME
#include "op/op_table.h"

// The op tables linked into this test program (its own "kdu_op_records"
// section), handed to the shared runtime, whose start-up walk registers them
// with its own.
extern "C" {
extern kora::op_registration_record* __start_kdu_op_records[] __attribute__((weak, visibility("hidden")));
extern kora::op_registration_record* __stop_kdu_op_records[] __attribute__((weak, visibility("hidden")));
__attribute__((visibility("default"))) void kdu_program_op_records(kora::op_registration_record* const** begin,
                                                                   kora::op_registration_record* const** end) {
  *begin = __start_kdu_op_records;
  *end = __stop_kdu_op_records;
}
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
