#pragma once
// The input layout of the matrix-unit word forms: pixels of 16 words (64
// bytes, word q holding channels 2q and 2q + 1 of one 32-channel input
// block), pixel (row / s, input block, row parity, column parity, column /
// s) in rows of L = ceil(columns / s) pixels, so that output pixels side by
// side read, under every tap, pixels 64 bytes apart at a fixed offset: one
// list of entries (a tap and input block each) serves every group.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ztu_conv_engine.h"

namespace kdu_mu {

struct WordPixels {
  uint32_t s, L;
  size_t RS;  // pixels of one input row (of each row phase): its planes side by side
  WordPixels(Geometry const& g, uint32_t in_cols, uint32_t in_blocks)
      : s(g.stride), L((in_cols + g.stride - 1) / g.stride), RS(size_t(in_blocks) * s * s * L) {}
  // Index of the pixel of input block ib at row r (from a row that is a
  // multiple of s) and column col.
  size_t at(uint32_t r, uint32_t ib, uint32_t col) const {
    return size_t(r / s) * RS + (size_t(ib * s + r % s) * s + col % s) * L + col / s;
  }
  // Output rows of a band: the input rows a band reads are copied just
  // before its groups run, so that the pixels stay in L2 beside the output
  // rather than holding the whole input.
  static constexpr uint32_t kBandRows = 8;
  // Bytes of the pixels of the input rows of a band of the H output rows.
  size_t band_bytes(Geometry const& g, uint32_t H) const {
    const uint32_t band = H < kBandRows ? H : kBandRows;
    const uint32_t band_rows = (band - 1) * s + g.fh;
    return size_t((band_rows + s - 1) / s) * RS * 64;
  }
  // The entries (tap row, tap column, input block): the byte offset of each
  // entry's first word from output pixel 0's.
  std::vector<uint32_t> entries(Geometry const& g, uint32_t in_blocks) const {
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < g.fh; ++i)
      for (uint32_t j = 0; j < g.fw; ++j)
        for (uint32_t ib = 0; ib < in_blocks; ++ib) list.push_back(uint32_t(at(i, ib, j) * 64));
    return list;
  }
};

}  // namespace kdu_mu
