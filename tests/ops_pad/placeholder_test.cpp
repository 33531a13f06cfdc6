/*
 * Registers one empty test, which checks nothing beyond compiling and linking against GoogleTest.
 */
#include <gtest/gtest.h>
TEST(PadPlaceholder, Builds) {}
