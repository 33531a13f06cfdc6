#pragma once
// Axis arguments of rank-4 ops: -4 <= axis <= 3, negative axes counting from
// the end. nn_axis_check gives the normalised axis, or -1 after the message
// for one out of range (what happens then is the caller's to decide).
#include <cstdint>

#include "util/logging.h"

namespace kora::ops {

inline int32_t nn_axis_check(int32_t axis, int32_t rank) {
  static constexpr char kLogUnit[] = "nn_axis";
  if (axis < -rank || axis >= rank) {
    NN_LOG("%s:13:ERROR:Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", int(axis),
           int(rank), int(rank));
    return -1;
  }
  return axis < 0 ? axis + rank : axis;
}

}  // namespace kora::ops
