#pragma once
// Weight layouts: convolution filters of rank 4 (K0, K1, Cin, Cout) in the
// order the matrix-unit convolutions read them. Every 128-byte row holds 32
// output channels for 4 consecutive input channels (8-bit weights) or for 2
// (16-bit weights); rows are grouped into blocks of 32 Cin x 32 Cout or, in
// the packed layouts, run through all input channels of one filter position.
// The storage is one contiguous buffer behind a single data pointer; the
// blocking lives in the address arithmetic only.
//
//   layout             unit (outermost first)                    unit bytes
//   Weights_8          Cout group, Cin group, K0, K1             1024
//   shuffledWeights_8  Cin group, Cout group, K0, K1             1024
//   packedWeights_8    Cout group, K0, K1, Cin quad               128
//   Weights_F16        Cout group, Cin group, K0, K1             2048
//   packedWeights_F16  Cout group, K0, K1, Cin pair               128
//
// The layouts do not round: whoever prepares the weights gives padded dims
// with Dp a multiple of 32 and Wp a multiple of 32 (blocked layouts), 4
// (packed 8-bit) or 2 (packed 16-bit). A shape read from a prepared blob that
// does not is refused.
#include <cstdint>

#include "tensor/concrete_tensor.h"
#include "tensor/layout_flat.h"
#include "tensor/layout_tensor.h"
#include "tensor/tile.h"

namespace Ldefs {
namespace weight_detail {

// Padded position (b, h, w, d) of a weight tensor and its padded dims.
struct WPos {
  uint32_t b, h, w, d;
  uint32_t Bp, Hp, Wp, Dp;
};

struct BlockedUnits {  // Cout group, Cin group, K0, K1
  static uint32_t unit(WPos const& p) { return (((p.d / 32) * (p.Wp / 32) + p.w / 32) * p.Bp + p.b) * p.Hp + p.h; }
};
struct ShuffledUnits {  // Cin group, Cout group, K0, K1
  static uint32_t unit(WPos const& p) { return (((p.w / 32) * (p.Dp / 32) + p.d / 32) * p.Bp + p.b) * p.Hp + p.h; }
};
template <uint32_t CinPerRow>
struct PackedUnits {  // Cout group, K0, K1, Cin quad (pair)
  static uint32_t unit(WPos const& p) {
    return (((p.d / 32) * p.Bp + p.b) * p.Hp + p.h) * (p.Wp / CinPerRow) + p.w / CinPerRow;
  }
};

// Offsets inside a unit.
struct InBlock8 {  // row (w / 4) mod 8; byte 4 * cout + cin within the quad
  static uint32_t at(WPos const& p) { return 128 * ((p.w / 4) % 8) + 4 * (p.d % 32) + (p.w % 4); }
};
struct InRow8 {
  static uint32_t at(WPos const& p) { return 4 * (p.d % 32) + (p.w % 4); }
};
struct InBlock16 {  // row (w / 2) mod 16; halfword 2 * cout + cin within the pair
  static uint32_t at(WPos const& p) { return 2 * (64 * ((p.w / 2) % 16) + 2 * (p.d % 32) + (p.w % 2)); }
};
struct InRow16 {
  static uint32_t at(WPos const& p) { return 2 * (2 * (p.d % 32) + (p.w % 2)); }
};

template <unsigned EB, unsigned UnitBytes, uint32_t WpMultiple, typename Units, typename InUnit, typename TileElem>
struct WeightLayout {
  static constexpr unsigned rank = 4;
  static constexpr unsigned elem_bytes = EB;
  static constexpr bool chunked = false;
  static constexpr unsigned block_bytes = 0;
  static constexpr uint8_t blockinfo_flag = 1;
  static constexpr bool hash_padded = true;
  static constexpr bool has_checksum = true;
  static constexpr bool has_change_pad = false;
  static constexpr unsigned tile_support = EB;
  using tile_family = kora::tileExt_priv::generic_tile_family<TileElem>;
  static constexpr unsigned unit_bytes = UnitBytes;
  static constexpr uint32_t wp_multiple = WpMultiple;

  // Weight tensors come from prepared graphs with their padded dims; a
  // tensor built from dims alone keeps them unpadded.
  static void set_padded(Shape<4>& s) {
    for (unsigned i = 0; i < 4; ++i) s.padded[i] = s.dims[i];
  }
  static unsigned nblocks(Shape<4> const&) { return 1; }
  static uint32_t byte_offset(Shape<4> const& s, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    const WPos p{b, h, w, d, s.padded[0], s.padded[1], s.padded[2], s.padded[3]};
    return UnitBytes * Units::unit(p) + InUnit::at(p);
  }
  static void* address(void* data, Shape<4> const& s, long const* idx) {
    return static_cast<char*>(data) + byte_offset(s, uint32_t(idx[0]) + s.pad[0], uint32_t(idx[1]) + s.pad[1],
                                                  uint32_t(idx[2]) + s.pad[2], uint32_t(idx[3]) + s.pad[3]);
  }
  static bool valid_shape(Shape<4> const& s) {
    uint64_t bytes = EB;
    for (unsigned i = 0; i < 4; ++i) {
      if (uint64_t(s.dims[i]) + s.pad[i] > s.padded[i]) return false;
      bytes *= s.padded[i];
      if (bytes > 0xFFFFFFFFull) return false;
    }
    return s.padded[3] % 32 == 0 && s.padded[2] % WpMultiple == 0;
  }
};

}  // namespace weight_detail

struct Weights_8 : weight_detail::WeightLayout<1, 1024, 32, weight_detail::BlockedUnits, weight_detail::InBlock8,
                                               unsigned char> {};
struct shuffledWeights_8 : weight_detail::WeightLayout<1, 1024, 32, weight_detail::ShuffledUnits,
                                                       weight_detail::InBlock8, unsigned char> {};
struct packedWeights_8 : weight_detail::WeightLayout<1, 128, 4, weight_detail::PackedUnits<4>, weight_detail::InRow8,
                                                     unsigned char> {};
struct Weights_F16 : weight_detail::WeightLayout<2, 2048, 32, weight_detail::BlockedUnits, weight_detail::InBlock16,
                                                 unsigned short> {};
struct packedWeights_F16 : weight_detail::WeightLayout<2, 128, 2, weight_detail::PackedUnits<2>,
                                                       weight_detail::InRow16, unsigned short> {};

}  // namespace Ldefs

namespace Tdefs {

struct SWeights : TypeDef<Ldefs::Weights_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::Main> {
  static constexpr char const* code = "xwb";
};
struct SWeights_TCM : TypeDef<Ldefs::Weights_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::TCM> {
  static constexpr char const* code = "Xwb";
};
struct pkSWeights
    : TypeDef<Ldefs::packedWeights_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::Main> {
  static constexpr char const* code = "xpb";
};
struct pkSWeights_TCM
    : TypeDef<Ldefs::packedWeights_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::TCM> {
  static constexpr char const* code = "Xpb";
};
struct shflSWeights
    : TypeDef<Ldefs::shuffledWeights_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::Main> {
  static constexpr char const* code = "xsb";
};
struct shflSWeights_TCM
    : TypeDef<Ldefs::shuffledWeights_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::TCM> {
  static constexpr char const* code = "Xsb";
};
struct WeightsF16_TCM : TypeDef<Ldefs::Weights_F16, PlainInterface<Float16>, DType::Float16, MemoryClass::TCM> {
  static constexpr char const* code = "Xwe";
};
struct pkWeightsF16 : TypeDef<Ldefs::packedWeights_F16, PlainInterface<Float16>, DType::Float16, MemoryClass::Main> {
  static constexpr char const* code = "xpe";
};
struct pkWeightsF16_TCM
    : TypeDef<Ldefs::packedWeights_F16, PlainInterface<Float16>, DType::Float16, MemoryClass::TCM> {
  static constexpr char const* code = "Xpe";
};
// Flat row-major Float16 weights: PlainFloat16 in all but code and identity.
struct F16Weights : TypeDef<Ldefs::Flat_16, PlainInterface<Float16>, DType::Float16, MemoryClass::Main> {
  static constexpr char const* code = "fw";
};
struct F16Weights_TCM : TypeDef<Ldefs::Flat_16, PlainInterface<Float16>, DType::Float16, MemoryClass::TCM> {
  static constexpr char const* code = "Fw";
};

// Named only: the main-memory Weights_F16 type ("xwe") is an operand type of
// the weight preparation ops, and unsigned 8-bit weights are known by name to
// the debugging dumps. Neither is ever built or read from a prepared graph,
// so neither has a tensor class.
struct WeightsF16 : TypeDef<Ldefs::Weights_F16, PlainInterface<Float16>, DType::Float16, MemoryClass::Main> {
  static constexpr char const* code = "xwe";
};
struct UWeights;

}  // namespace Tdefs

namespace kora {
// Enters the deserializing factories of the weight types with the
// prepared-graph reader under their codes, in this order: "xwb", "Xwb",
// "xpb", "Xpb", "xsb", "Xsb", "Xwe", "xpe", "Xpe", "fw", "Fw" (a code already
// registered keeps its factory). The op tables that take weights call it
// when they are registered at start-up. Returns 0.
KDU_EXPORT int register_weight_tensor_types();
}  // namespace kora

#define KDU_WEIGHT_LDEFS(X) \
  X(Weights_8)              \
  X(shuffledWeights_8)      \
  X(packedWeights_8)        \
  X(Weights_F16)            \
  X(packedWeights_F16)

// Every weight type with a tensor class.
#define KDU_WEIGHT_TDEFS(X) \
  X(SWeights)               \
  X(SWeights_TCM)           \
  X(pkSWeights)             \
  X(pkSWeights_TCM)         \
  X(shflSWeights)           \
  X(shflSWeights_TCM)       \
  X(WeightsF16_TCM)         \
  X(pkWeightsF16)           \
  X(pkWeightsF16_TCM)       \
  X(F16Weights)             \
  X(F16Weights_TCM)

#define KDU_EXTERN_WEIGHT_LAYOUT(L) extern template class LayoutTensor<Ldefs::L>;
KDU_WEIGHT_LDEFS(KDU_EXTERN_WEIGHT_LAYOUT)
#undef KDU_EXTERN_WEIGHT_LAYOUT
#define KDU_EXTERN_WEIGHT_CONCRETE(T) extern template class ConcreteTensor<Tdefs::T>;
KDU_WEIGHT_TDEFS(KDU_EXTERN_WEIGHT_CONCRETE)
#undef KDU_EXTERN_WEIGHT_CONCRETE
