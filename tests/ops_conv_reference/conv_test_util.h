#pragma once
// Test harness for the reference convolution and matrix-multiply ops: the
// graph I/O ops' one-op blob harness (whose loads may be refused).
#include "../ops_graph_io/io_test_util.h"

namespace convtest {
using namespace iotest;
}  // namespace convtest
