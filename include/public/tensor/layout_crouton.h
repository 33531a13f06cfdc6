#pragma once
// Crouton layouts: blocked rank-4 layouts (batch, height, width, depth) in
// which every brick of bh rows x bw columns x 32 channels fills one
// 2048-byte block, reached through a table of block pointers (one per brick,
// depth fastest, then width, height and batch). The blocks need not be
// contiguous; a tile that is one aligned brick can be handed out as a
// pointer into its block.
//
//   layout             E  bh  bw  order inside a block
//   Crouton_8          1   8   8  row, column, channel
//   Crouton_16         2   8   4  row, column pair, channel, column in the pair
//   Crouton_32         4   8   2  row, column, channel
//   Crouton4x1_8       1   8   8  row, group of 4 columns, channel, column in the group
//   Crouton2x2_8       1   8   8  row pair, column pair, channel, row in pair, column in pair
//   WideCrouton_8      1   2  32  row, column, channel
//   WideCrouton2x2_8   1   2  32  column pair, channel, row, column in the pair
//   WideCrouton_32     4   2   8  row, column, channel
//
// Padded dims: Bp = B + pb; Hp, Wp, Dp are H + ph, W + pw, D + pd rounded up
// to bh, bw and 32. All divisions are shifts and masks.
#include <array>
#include <cstdint>
#include <type_traits>

#include "tensor/concrete_tensor.h"
#include "tensor/layout_tensor.h"
#include "tensor/tile.h"

namespace Ldefs {
namespace crouton_detail {

inline uint32_t round_up(uint32_t v, uint32_t m) { return (v + (m - 1)) & ~(m - 1); }

// Byte offsets inside a block, from the padded row, column and channel taken
// modulo the block extents.
struct Off8 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 256 * h + 32 * w + d; }
};
struct Off16 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 256 * h + 128 * (w >> 1) + 4 * d + 2 * (w & 1); }
};
struct Off32 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 256 * h + 128 * w + 4 * d; }
};
struct Off4x1 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 256 * h + 128 * (w >> 2) + 4 * d + (w & 3); }
};
struct Off2x2 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) {
    return 512 * (h >> 1) + 128 * (w >> 1) + 4 * d + 2 * (h & 1) + (w & 1);
  }
};
struct OffWide8 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 1024 * h + 32 * w + d; }
};
struct OffWide2x2 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 128 * (w >> 1) + 4 * d + 2 * h + (w & 1); }
};
struct OffWide32 {
  static uint32_t at(uint32_t h, uint32_t w, uint32_t d) { return 1024 * h + 128 * w + 4 * d; }
};

template <unsigned EB, unsigned BH, unsigned BW, typename Off, unsigned TileBits, typename TileFamily,
          bool ChangePad = false>
struct CroutonLayout {
  static_assert(BH * BW * 32 * EB == 2048, "a brick fills one 2048-byte block");
  static constexpr unsigned rank = 4;
  static constexpr unsigned elem_bytes = EB;
  static constexpr bool chunked = true;
  static constexpr unsigned block_bytes = 2048;
  static constexpr uint8_t blockinfo_flag = 1;
  static constexpr bool hash_padded = true;
  static constexpr bool has_checksum = true;
  static constexpr bool has_change_pad = ChangePad;
  static constexpr unsigned tile_support = TileBits;
  using tile_family = TileFamily;
  static constexpr unsigned block_rows = BH;
  static constexpr unsigned block_cols = BW;

  static void set_padded(Shape<4>& s) {
    s.padded[0] = s.dims[0] + s.pad[0];
    s.padded[1] = round_up(s.dims[1] + s.pad[1], BH);
    s.padded[2] = round_up(s.dims[2] + s.pad[2], BW);
    s.padded[3] = round_up(s.dims[3] + s.pad[3], 32);
  }
  static unsigned nblocks(Shape<4> const& s) {
    return s.padded[0] * (s.padded[1] / BH) * (s.padded[2] / BW) * (s.padded[3] / 32);
  }
  // Block index of a padded position.
  static uint32_t block_index(Shape<4> const& s, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return ((b * (s.padded[1] / BH) + h / BH) * (s.padded[2] / BW) + w / BW) * (s.padded[3] / 32) + d / 32;
  }
  // Byte offset of a padded position inside its block.
  static uint32_t block_offset(uint32_t h, uint32_t w, uint32_t d) { return Off::at(h % BH, w % BW, d % 32); }
  static void* address(void* table, Shape<4> const& s, long const* idx) {
    const uint32_t b = uint32_t(idx[0]) + s.pad[0];
    const uint32_t h = uint32_t(idx[1]) + s.pad[1];
    const uint32_t w = uint32_t(idx[2]) + s.pad[2];
    const uint32_t d = uint32_t(idx[3]) + s.pad[3];
    return static_cast<char*>(static_cast<void**>(table)[block_index(s, b, h, w, d)]) + block_offset(h, w, d);
  }
  // A shape from a prepared blob must cover every element its pads and dims
  // name, hold whole bricks, and have storage that 32 bits can count.
  static bool valid_shape(Shape<4> const& s) {
    uint64_t bytes = EB;
    for (unsigned i = 0; i < 4; ++i) {
      if (uint64_t(s.dims[i]) + s.pad[i] > s.padded[i]) return false;
      bytes *= s.padded[i];
      if (bytes > 0xFFFFFFFFull) return false;
    }
    return s.padded[1] % BH == 0 && s.padded[2] % BW == 0 && s.padded[3] % 32 == 0;
  }
};

}  // namespace crouton_detail

using kora::tileExt_priv::generic_tile_family;
using kora::tileExt_priv::tile_methods_r4crouton;

struct Crouton_8 : crouton_detail::CroutonLayout<1, 8, 8, crouton_detail::Off8, 0x31, tile_methods_r4crouton<Crouton_8>, true> {};
struct Crouton_16
    : crouton_detail::CroutonLayout<2, 8, 4, crouton_detail::Off16, 0x32, tile_methods_r4crouton<Crouton_16>, true> {};
struct Crouton_32
    : crouton_detail::CroutonLayout<4, 8, 2, crouton_detail::Off32, 0x34, tile_methods_r4crouton<Crouton_32>, true> {};
struct Crouton4x1_8
    : crouton_detail::CroutonLayout<1, 8, 8, crouton_detail::Off4x1, 1, generic_tile_family<unsigned char>> {};
struct Crouton2x2_8
    : crouton_detail::CroutonLayout<1, 8, 8, crouton_detail::Off2x2, 1, generic_tile_family<unsigned char>> {};
struct WideCrouton_8
    : crouton_detail::CroutonLayout<1, 2, 32, crouton_detail::OffWide8, 1, generic_tile_family<unsigned char>> {};
struct WideCrouton2x2_8
    : crouton_detail::CroutonLayout<1, 2, 32, crouton_detail::OffWide2x2, 1, generic_tile_family<unsigned char>> {};
struct WideCrouton_32
    : crouton_detail::CroutonLayout<4, 2, 8, crouton_detail::OffWide32, 4, generic_tile_family<unsigned int>> {};

template <typename L>
inline constexpr bool is_main_crouton =
    std::is_same_v<L, Crouton_8> || std::is_same_v<L, Crouton_16> || std::is_same_v<L, Crouton_32>;

}  // namespace Ldefs

// The block grid of a crouton tensor as kernels walk it: the block table,
// the block counts along batch, height, width and depth, their running
// products from the inside ([0] all four, [1] height x width x depth, [2]
// width x depth, [3] depth: the block strides of batch, height and width)
// and the leading pads.
template <typename L>
struct BlockTableAccessor {
  void** table;
  unsigned counts[4];
  unsigned products[4];
  unsigned pads[4];
};

// The accessor and the tile block strides {Hb * Wb * Db, Wb * Db, Db, 1} of a
// tensor of one of the three main crouton layouts.
template <typename L>
  requires Ldefs::is_main_crouton<L>
BlockTableAccessor<L> blocktable_accessor(LayoutTensor<L> const& t) {
  Shape<4> const& s = *t.shape();
  BlockTableAccessor<L> a;
  a.table = t.blocktab_ptr();
  a.counts[0] = s.padded[0];
  a.counts[1] = s.padded[1] / L::block_rows;
  a.counts[2] = s.padded[2] / L::block_cols;
  a.counts[3] = s.padded[3] / 32;
  a.products[3] = a.counts[3];
  a.products[2] = a.counts[2] * a.products[3];
  a.products[1] = a.counts[1] * a.products[2];
  a.products[0] = a.counts[0] * a.products[1];
  for (unsigned i = 0; i < 4; ++i) a.pads[i] = s.pad[i];
  return a;
}

template <typename L>
  requires Ldefs::is_main_crouton<L>
std::array<unsigned, 4> tile_strides(LayoutTensor<L> const& t) {
  Shape<4> const& s = *t.shape();
  const unsigned db = s.padded[3] / 32;
  const unsigned wb = s.padded[2] / L::block_cols;
  const unsigned hb = s.padded[1] / L::block_rows;
  return {hb * wb * db, wb * db, db, 1};
}

namespace Tdefs {

#define KDU_CROUTON_TYPE(NAME, LAYOUT, IFC, DT, CODE, CODE_TCM)                          \
  struct NAME : TypeDef<Ldefs::LAYOUT, IFC, DType::DT, MemoryClass::Main> {             \
    static constexpr char const* code = CODE;                                           \
  };                                                                                    \
  struct NAME##_TCM : TypeDef<Ldefs::LAYOUT, IFC, DType::DT, MemoryClass::TCM> {        \
    static constexpr char const* code = CODE_TCM;                                       \
  };

KDU_CROUTON_TYPE(QUint8Crouton, Crouton_8, ScaleOffsetInterface<unsigned char>, QUInt8, "cB", "CB")
KDU_CROUTON_TYPE(QInt8Crouton, Crouton_8, ScaleOffsetInterface<signed char>, QInt8, "cb", "Cb")
KDU_CROUTON_TYPE(QUint8Crouton4x1, Crouton4x1_8, ScaleOffsetInterface<unsigned char>, QUInt8, "c#B", "C#B")
KDU_CROUTON_TYPE(QUint8Crouton2x2, Crouton2x2_8, ScaleOffsetInterface<unsigned char>, QUInt8, "c#B", "C#B")
KDU_CROUTON_TYPE(QUint16Crouton, Crouton_16, ScaleOffsetInterface<unsigned short>, QUInt16, "cH", "CH")
KDU_CROUTON_TYPE(QInt16Crouton, Crouton_16, ScaleOffsetInterface<short>, QInt16, "ch", "Ch")
KDU_CROUTON_TYPE(F16Crouton, Crouton_16, PlainInterface<Float16>, Float16, "ce", "Ce")
KDU_CROUTON_TYPE(Int32Crouton, Crouton_32, PlainInterface<int>, Int32, "ci", "Ci")
KDU_CROUTON_TYPE(QInt32Crouton, Crouton_32, ScaleOffsetInterface<int>, QInt32, "cs", "Cs")
KDU_CROUTON_TYPE(QFloatCrouton, Crouton_32, PlainInterface<int>, Int32, "ct", "Ct")
KDU_CROUTON_TYPE(FloatCrouton, Crouton_32, PlainInterface<float>, Float32, "cf", "Cf")
KDU_CROUTON_TYPE(QUint8WideCrouton, WideCrouton_8, ScaleOffsetInterface<unsigned char>, QUInt8, "wB", "WB")
KDU_CROUTON_TYPE(QUint8WideCrouton2x2, WideCrouton2x2_8, ScaleOffsetInterface<unsigned char>, QUInt8, "w#B", "W#B")
KDU_CROUTON_TYPE(QInt32WideCrouton, WideCrouton_32, ScaleOffsetInterface<int>, QInt32, "ws", "Ws")

#undef KDU_CROUTON_TYPE

}  // namespace Tdefs

// Every crouton layout and type, in one list each (instantiation, tests and
// the type tables).
#define KDU_CROUTON_LDEFS(X) \
  X(Crouton_8)               \
  X(Crouton_16)              \
  X(Crouton_32)              \
  X(Crouton4x1_8)            \
  X(Crouton2x2_8)            \
  X(WideCrouton_8)           \
  X(WideCrouton2x2_8)        \
  X(WideCrouton_32)

#define KDU_CROUTON_TDEFS(X)  \
  X(QUint8Crouton)            \
  X(QUint8Crouton_TCM)        \
  X(QInt8Crouton)             \
  X(QInt8Crouton_TCM)         \
  X(QUint8Crouton4x1)         \
  X(QUint8Crouton4x1_TCM)     \
  X(QUint8Crouton2x2)         \
  X(QUint8Crouton2x2_TCM)     \
  X(QUint16Crouton)           \
  X(QUint16Crouton_TCM)       \
  X(QInt16Crouton)            \
  X(QInt16Crouton_TCM)        \
  X(F16Crouton)               \
  X(F16Crouton_TCM)           \
  X(Int32Crouton)             \
  X(Int32Crouton_TCM)         \
  X(QInt32Crouton)            \
  X(QInt32Crouton_TCM)        \
  X(QFloatCrouton)            \
  X(QFloatCrouton_TCM)        \
  X(FloatCrouton)             \
  X(FloatCrouton_TCM)         \
  X(QUint8WideCrouton)        \
  X(QUint8WideCrouton_TCM)    \
  X(QUint8WideCrouton2x2)     \
  X(QUint8WideCrouton2x2_TCM) \
  X(QInt32WideCrouton)        \
  X(QInt32WideCrouton_TCM)

#define KDU_EXTERN_CROUTON_LAYOUT(L) extern template class LayoutTensor<Ldefs::L>;
KDU_CROUTON_LDEFS(KDU_EXTERN_CROUTON_LAYOUT)
#undef KDU_EXTERN_CROUTON_LAYOUT
#define KDU_EXTERN_CROUTON_CONCRETE(T) extern template class ConcreteTensor<Tdefs::T>;
KDU_CROUTON_TDEFS(KDU_EXTERN_CROUTON_CONCRETE)
#undef KDU_EXTERN_CROUTON_CONCRETE
