/*
 * Checks that NN_LOG prints to standard output with the file's kLogUnit filling the leading %s, so
 * call sites pass only the remaining arguments.
 */
#include <gtest/gtest.h>

#include "util/logging.h"

namespace {
constexpr char kLogUnit[] = "graph";

TEST(Logging, WritesUnitLineAndText) {
  testing::internal::CaptureStdout();
  NN_LOG("%s:7046:ERROR:Can't find input tensor from node %llX to node %llX\n", 0x10ull, 0x2Aull);
  NN_LOG("%s:131:Start domains_open\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph:7046:ERROR:Can't find input tensor from node 10 to node 2A\n"
            "graph:131:Start domains_open\n");
}
}  // namespace
