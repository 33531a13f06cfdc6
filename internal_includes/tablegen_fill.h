#pragma once
// The 256-entry u8 lookup-table fill shared by the table generators: entry i
// = clamp(round-to-nearest-even(fma(f(step * (float(i) - offset)), 1 / output
// scale, output offset)), 0, 255), stored at byte
// (i & ~127) + ((i >> 6) & 1) + ((2 i) & 126) (the order the lookup kernels
// read). step and offset are the first elements of their tensors read as
// floats through their interfaces. An empty function throws
// std::bad_function_call. The table tensor must hold 256 bytes.
#include <cmath>
#include <cstdint>
#include <functional>

#include "saturate.h"
#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"

namespace kora {

inline float first_element_value(Tensor const& t) {
  long const zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  return t.interface()->read_float(t.element_addr(t.rank(), zero));
}

inline void tablegen_fill_u8(ConcreteTensor<Tdefs::QuantUint8>& table, Tensor const& step_t, Tensor const& offset_t,
                             std::function<float(float)> const& f) {
  const float step = first_element_value(step_t);
  const float offset = first_element_value(offset_t);
  const float r = table.interface_scale_recip();
  const float o = float(table.interface_offset());
  uint8_t* bytes = table.data_ptr();
  for (uint32_t i = 0; i < 256; ++i) {
    const int32_t q = sat_round_even<int32_t>(std::fma(f(step * (float(i) - offset)), r, o));
    bytes[(i & ~127u) + ((i >> 6) & 1u) + ((2u * i) & 126u)] = uint8_t(q < 0 ? 0 : (q > 255 ? 255 : q));
  }
}

}  // namespace kora
