/*
 * Couples a tensor with the memory behind it. A descriptor from odef constructs the tensor, whose
 * reported size then sets the Buffer's length, and the constructor body attaches that memory:
 * directly for flat tensors, through the block table for croutons. The wrapper must outlive every
 * use of its tensor.
 */
#pragma once
// Tensors for the op benchmarks: flat and crouton tensors of a given type
// and dims over page-aligned heap buffers (filled with 0x5A), outside any
// memory plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "graph/graph.h"
#include "tensor/concrete_tensor.h"

namespace benchutil {

inline OutputDef odef(DType t, std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f) {
  OutputDef od{};
  od.rank = uint32_t(dims.size());
  od.dtype = t;
  for (size_t i = 0; i < dims.size(); ++i) od.dims[i] = dims[i];
  od.zero_offset = offset;
  od.stepsize = scale;
  return od;
}

struct Buffer {
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 5000
  // becomes 8192.
  explicit Buffer(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {
    std::memset(p, 0x5A, (n + 4095) / 4096 * 4096);
  }
  ~Buffer() { std::free(p); }
  Buffer(Buffer const&) = delete;
  Buffer& operator=(Buffer const&) = delete;
  uint8_t* p;
};

template <typename T>
struct FlatT {
  FlatT(Graph& g, std::vector<uint32_t> const& dims) : t(nullptr, odef(T::dtype, dims), g), buf(t.total_storage_bytes()) {
    t.set_raw_data_despite_danger(buf.p);
  }
  // Must stay declared before buf, whose initialiser reads the size from t.
  ConcreteTensor<T> t;
  Buffer buf;
};

template <typename T>
struct CroutonT {
  CroutonT(Graph& g, std::vector<uint32_t> const& dims, int32_t offset = 0, float scale = 1.0f)
      : t(nullptr, odef(T::dtype, dims, offset, scale), g), buf(size_t{t.blocktab_len()} * 2048) {
    // Blocks lie back to back, so entry 3 points at byte 6144.
    for (unsigned i = 0; i < t.blocktab_len(); ++i) t.blocktab_ptr()[i] = buf.p + size_t{i} * 2048;
  }
  ConcreteTensor<T> t;
  Buffer buf;
};

}  // namespace benchutil
