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

// The code of value y in a table of that quantisation: one fused
// multiply-add, ties to even, NaN -1, clamped to 0..255.
inline uint8_t table_code(float y, float out_recip, int32_t out_offset) {
  const int32_t c = kora::sat_round_even<int32_t>(std::fma(y, out_recip, float(out_offset)), -1);
  return uint8_t(c < 0 ? 0 : c > 255 ? 255 : c);
}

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
    data[table_pos(v)] = table_code(f(x), out_recip, out_offset);
  }
}

// The same walk for a function of three values: the scaled input x, the
// scalar c of a third tensor and the unscaled difference v - offset; the
// code of f(x, c, v - offset) is formed as above. No op calls it.
template <typename F>
void tablegen_fill_u8_with_scalar(ConcreteTensor<Tdefs::QuantUint8>& table, Tensor const& in_step,
                                  Tensor const& in_offset, Tensor const& in_c, F const& f) {
  const float step = scalar_float(in_step);
  const float offset = scalar_float(in_offset);
  const float c = scalar_float(in_c);
  const int32_t out_offset = table.interface_offset();
  const float out_recip = table.interface_scale_recip();
  if (!table_holds_256(table)) return;
  uint8_t* data = table.data_ptr();
  for (uint32_t v = 0; v < 256; ++v) {
    const float d = float(v) - offset;
    data[table_pos(v)] = table_code(f(step * d, c, d), out_recip, out_offset);
  }
}

// Two tables in one walk: f(x) gives an integer whose low 8 bits are the
// code of the first table and whose bits above (clamped to 0..255) the code
// of the second, each stored at p(v). Tables too small for 256 entries are
// left alone. No op calls it.
template <typename F>
void tablegen_fill_u8_pair(ConcreteTensor<Tdefs::QuantUint8>& first, ConcreteTensor<Tdefs::QuantUint8>& second,
                           Tensor const& in_step, Tensor const& in_offset, F const& f) {
  const float step = scalar_float(in_step);
  const float offset = scalar_float(in_offset);
  if (!table_holds_256(first) || !table_holds_256(second)) return;
  uint8_t* a = first.data_ptr();
  uint8_t* b = second.data_ptr();
  for (uint32_t v = 0; v < 256; ++v) {
    const int32_t r = f(step * (float(v) - offset));
    const int32_t hi = r >> 8;
    a[table_pos(v)] = uint8_t(r & 0xFF);
    b[table_pos(v)] = uint8_t(hi < 0 ? 0 : hi > 255 ? 255 : hi);
  }
}

}  // namespace kora::ops
