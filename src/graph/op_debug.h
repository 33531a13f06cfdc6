#pragma once
// The op debug dump: with the graph option "op_debug" set, every run-list
// entry runs through op_debug_execute, which runs the op and, when it
// succeeded and "op_debug_dumpdir" is not empty, writes each output tensor
// of the op as two files in that directory:
//
//   <dir>/<prefix>meta_<id:016x>_<out:02d>.py   a dictionary literal with the
//       op id, the output index and the four dimensions dim(0)..dim(3);
//   <dir>/<prefix>data_<id:016x>_<out:02d>.raw  d0*d1*d2*d3 little-endian
//       32-bit floats in row-major (b, h, w, c) order, each element read
//       through the tensor's quantisation interface. No header.
//
// Existing files are overwritten. A file that cannot be opened makes the
// dump of that output skip silently. Files are created with mode 0644 and
// never through a symbolic link, and only regular files are written; a
// prefix that would put the files outside the directory is refused.
//
// The wrapper runs on whichever thread runs the entry (main thread or vector
// worker); file names carry the op id and the output index, so no two ops
// write the same file.
#include <cstdint>
#include <string>

#include "op/graph_status.h"

class Tensor;
class Graph;

// Writes the two files of output out_idx of the op with the given id.
void op_debug_dump_tensor(std::string const& dir, std::string const& prefix, unsigned long long id, int out_idx,
                          Tensor const* t);
