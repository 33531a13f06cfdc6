#pragma once
// 256-entry byte tables: the storage order every table producer and consumer
// shares, and the common generator of the table-generator ops.
//
// Entry v (the output code for input code v) is stored at byte
//   p(v) = (v & 0x80) | ((v >> 6) & 1) | ((2 v) & 0x7E),
// so that within each 128-byte half entries 0..63 take the even and 64..127
// the odd positions. Tables travel between ops and sit in prepared graphs in
// this order. A table tensor holds at least 256 bytes; only the first 256 are
// read or written.
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "saturate.h"
#include "scalar_param.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"

namespace kora::ops {

constexpr uint32_t table_pos(uint32_t v) { return (v & 0x80u) | ((v >> 6) & 1u) | ((2u * v) & 0x7Eu); }

// The logical table (entry v at index v) of a stored one.
inline void table_logical(uint8_t const* stored, uint8_t logical[256]) {
  for (uint32_t v = 0; v < 256; ++v) logical[v] = stored[table_pos(v)];
}

// A table tensor whose storage holds the 256 entries.
inline bool table_holds_256(ConcreteTensor<Tdefs::QuantUint8> const& t) { return t.total_storage_bytes() >= 256; }

// Fills the table from f: x = step * (v - offset) for every code v in order,
// code = clamp(rne(fma(f(x), out_recip, out_offset)), 0, 255), NaN giving 0
// (the conversion's -1, clamped), stored at p(v). An empty f throws
// std::bad_function_call before the first evaluation. A table tensor too
// small for 256 entries is left alone.
template <typename F>
void tablegen_fill_u8(ConcreteTensor<Tdefs::QuantUint8>& table, Tensor const& in_step, Tensor const& in_offset,
                      F const& f) {
  const float step = scalar_float(in_step);
  const float offset = scalar_float(in_offset);
  const int32_t out_offset = table.interface_offset();
  const float out_recip = table.interface_scale_recip();
  if constexpr (std::is_same_v<F, std::function<float(float)>>) {
    if (!static_cast<bool>(f)) throw std::bad_function_call();
  }
  if (!table_holds_256(table)) return;
  uint8_t* data = table.data_ptr();
  for (uint32_t v = 0; v < 256; ++v) {
    const float x = step * (float(v) - offset);
    const float y = f(x);
    const float g = std::fma(y, out_recip, float(out_offset));
    const int32_t c = kora::sat_round_even<int32_t>(g, -1);
    data[table_pos(v)] = uint8_t(c < 0 ? 0 : c > 255 ? 255 : c);
  }
}

}  // namespace kora::ops
