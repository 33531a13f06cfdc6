#pragma once
// Memory class of a tensor's storage, passed to the allocator and reported
// with every memory block: 0 main memory, 1 TCM (the _TCM tensor types). The
// prepared blob also knows the pool classes 2 (aperture pool) and 15
// (constant pool).
#include <cstdint>

enum class MemoryClass : uint32_t {
  Main = 0,
  TCM = 1,
  Aperture = 2,
  Constant = 15,
};
