#pragma once
// Store windows: write-only views of a rectangular window (batch, height,
// width, all of the depth) of a flat rank-4 buffer, into which tiles are
// stored with the tile scatter kernels; TileStoreWindowTensor presents such a
// window as a tensor, so that an op can write its result straight into a
// slice of another tensor.
#include <cstdint>

#include "tensor/shape.h"
#include "tensor/tensor.h"
#include "tensor/tensor_shape.h"
#include "tensor/tile.h"

namespace tileExt {

template <unsigned N>
struct TileStoreWindowBase;

template <>
struct TileStoreWindowBase<4u> {
  uint32_t base;         // raw data of the underlying tensor
  uint32_t origin_addr;  // base + ob * sb + oh * sh + ow * sw
  uint32_t elem_bytes;   // E
  uint32_t full[4];      // dims of the underlying tensor
  uint32_t window[4];    // batch, height, width of the window; the full depth
  uint32_t origin[4];    // ob, oh, ow, 0
  uint32_t strides[4];   // sb = E D W H, sh = E D W, sw = E D, sd = E

  TileStoreWindowBase(Tensor& t, Shape<4> const& extent, TensorShape<4> const& origin_at, TensorShape<4> const& full_dims,
                      unsigned e)
      : TileStoreWindowBase(t, extent.dims, origin_at, full_dims, e) {}
  TileStoreWindowBase(Tensor& t, TensorShape<4> const& extent, TensorShape<4> const& origin_at,
                      TensorShape<4> const& full_dims, unsigned e)
      : TileStoreWindowBase(t, extent.get_dims().first, origin_at, full_dims, e) {}

 private:
  TileStoreWindowBase(Tensor& t, unsigned const* extent, TensorShape<4> const& origin_at,
                      TensorShape<4> const& full_dims, unsigned e);
};
static_assert(sizeof(TileStoreWindowBase<4u>) == 76, "a store window is 19 words");

template <unsigned E, unsigned N>
class TileStoreWindow : public TileStoreWindowBase<N> {
 public:
  using TileStoreWindowBase<N>::TileStoreWindowBase;

  // origin + x0 sb + x1 sh + x2 sw + x3 E: where write_tile stores element x.
  void* element_addr(long const* x) const;
  // Stores a tile at (b, h, w, d) relative to the window origin: rows and
  // columns clipped to the window, channels min(D - d, 32) with d >= 0. The
  // batch coordinate is not compared with the window.
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) const;
};

extern template class TileStoreWindow<1u, 4u>;
extern template class TileStoreWindow<2u, 4u>;
extern template class TileStoreWindow<4u, 4u>;

// A window of QUint8 (DType 1, E = 1) or QUInt16 (DType 2, E = 2) elements as
// a tensor: rank 4, the window's dims; read_tile reads nothing and answers the
// caller's buffer, write_tile stores through the window. The creator sets the
// interface after construction.
template <DType D>
class TileStoreWindowTensor final : public FakeTensor {
  static_assert(D == DType::QUInt8 || D == DType::QUInt16, "store-window tensors hold QUint8 or QUInt16");

 public:
  static constexpr unsigned E = D == DType::QUInt8 ? 1u : 2u;

  template <typename Extent>
  TileStoreWindowTensor(Tensor& t, Extent const& extent, TensorShape<4> const& origin_at,
                        TensorShape<4> const& full_dims)
      : window(t, extent, origin_at, full_dims, E) {}
  ~TileStoreWindowTensor() override = default;

  Interface const* interface() const override { return ifc; }
  unsigned rank() const override { return 4; }
  unsigned dim(unsigned i) const override { return window.window[i]; }
  dims_t get_dims() const override { return dims_t(window.window, 4); }
  void* element_addr(unsigned, long const* x) const override { return window.element_addr(x); }
  DTypeScaleOff get_dtype_intfc() const override { return DTypeScaleOff(D, *ifc); }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const& like) override {
    (void)like.get_dims();
    return false;
  }
  unsigned char const* read_tile(unsigned, void* buf, unsigned, int, int, int) const override {
    return static_cast<unsigned char const*>(buf);
  }
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) override {
    window.write_tile(flags, buf, b, h, w, d);
  }
  unsigned tile_support_bits() const override { return kora::tileExt_priv::kTileSupportVector | E; }

  TileStoreWindow<E, 4u> window;
  Interface const* ifc = nullptr;
};

extern template class TileStoreWindowTensor<DType::QUInt8>;
extern template class TileStoreWindowTensor<DType::QUInt16>;

}  // namespace tileExt
