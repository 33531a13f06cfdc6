#pragma once
// The shape record that rewrite rules compute with: a rank and eight dims.
#include <cstdint>

#include "tensor/dtype.h"

namespace kora {

struct QuickShape {
  uint32_t rank = 0;
  uint32_t dims[8] = {};

  // Writes min(rank, 8) and the first dims into o and zeroes the dims
  // beyond; the element type and quantisation of o stay as they are.
  void to_outdef(OutputDef& o) const {
    const uint32_t r = rank < 8 ? rank : 8;
    o.rank = r;
    for (uint32_t i = 0; i < 8; ++i) o.dims[i] = i < r ? dims[i] : 0;
  }
};

}  // namespace kora
