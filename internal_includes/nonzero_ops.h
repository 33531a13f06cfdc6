#pragma once
// The NonZero implementations over an 8-bit input in TCM, and their two
// coordinate decoders (flat index f to the coordinate on axis a of the input
// dims d):
//   nonzero_general_decoder  exact for any dims
//   nonzero_fast_decoder     shifts and masks; every axis is reduced, so it
//                            is exact where all four dims are powers of two
//                            (or 1), and the NonZero.fast rows refuse at load
//                            an input with another dim.
// Outputs are [1, 1, N, k] with k <= 4: row m holds the last k coordinates of
// the m-th nonzero element; rows past the last nonzero element repeat its
// row. Nonzero elements beyond N rows are counted but not written.
#include <cstdint>

#include "tensor/tdefs_flat.h"

struct nonzero_general_decoder {
  static uint32_t coord(uint32_t f, unsigned a, uint32_t const* d);
};
struct nonzero_fast_decoder {
  static uint32_t coord(uint32_t f, unsigned a, uint32_t const* d);
};

template <typename OutT, typename Decoder>
int nonzero_cwu_impl(ConcreteTensor<OutT>& out, ConcreteTensor<Tdefs::QuantUint8_TCM> const& in);

extern template int nonzero_cwu_impl<Tdefs::Int32_TCM, nonzero_general_decoder>(
    ConcreteTensor<Tdefs::Int32_TCM>&, ConcreteTensor<Tdefs::QuantUint8_TCM> const&);
extern template int nonzero_cwu_impl<Tdefs::Int32_TCM, nonzero_fast_decoder>(
    ConcreteTensor<Tdefs::Int32_TCM>&, ConcreteTensor<Tdefs::QuantUint8_TCM> const&);
extern template int nonzero_cwu_impl<Tdefs::QuantInt32_TCM, nonzero_general_decoder>(
    ConcreteTensor<Tdefs::QuantInt32_TCM>&, ConcreteTensor<Tdefs::QuantUint8_TCM> const&);
