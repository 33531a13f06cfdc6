// The vectorised tile families of the flat and the basic crouton layouts:
// each member takes the layout tensor's storage and shape and hands them to
// the flat or crouton routine of its element size.
#include "tensor/layout_crouton.h"
#include "tensor/layout_flat.h"
#include "tensor/tile.h"

namespace kora {
namespace tileExt_priv {

namespace {

// Adapts layout tensors to the flat and crouton tile routines. Each member builds a small view of
// its tensor, passes it on with the tile arguments unchanged and, for a read, returns the
// routine's pointer. A view copies the shape numbers but only borrows the storage, and it is
// rebuilt on each call, so it must not be kept beyond the tensor's storage.
template <typename L>
FlatTileView flat_view(LayoutTensor<L> const& t) {
  Shape<4> const& s = *t.shape();
  FlatTileView v;
  v.data = static_cast<uint8_t*>(t.data_ptr());
  for (unsigned i = 0; i < 4; ++i) {
    v.dims[i] = s.dims[i];
    v.padded[i] = s.padded[i];
  }
  return v;
}

// Crouton storage is reached through a block table instead of one data pointer, and this view also
// carries the pad values, which the flat view leaves out.
template <typename L>
CroutonTileView crouton_view(LayoutTensor<L> const& t) {
  Shape<4> const& s = *t.shape();
  CroutonTileView v;
  v.table = t.blocktab_ptr();
  for (unsigned i = 0; i < 4; ++i) {
    v.dims[i] = s.dims[i];
    v.padded[i] = s.padded[i];
    v.pads[i] = s.pad[i];
  }
  return v;
}

}  // namespace

// Callers must take the tile from the returned pointer, as the walkers do, and not assume that it
// equals buf.
template <typename L>
unsigned char const* tile_methods_r4flat<L>::tile_read(LayoutTensor<L> const* t, unsigned flags, void* buf,
                                                       unsigned b, int h, int w, int d) {
  return flat_tile_read<L::elem_bytes>(flat_view(*t), flags, buf, b, h, w, d);
}

template <typename L>
void tile_methods_r4flat<L>::tile_write(LayoutTensor<L>* t, unsigned flags, void const* buf, unsigned b, int h, int w,
                                        int d) {
  flat_tile_write<L::elem_bytes>(flat_view(*t), flags, buf, b, h, w, d);
}

template <typename L>
unsigned char const* tile_methods_r4crouton<L>::tile_read(LayoutTensor<L> const* t, unsigned flags, void* buf,
                                                          unsigned b, int h, int w, int d) {
  return crouton_tile_read<L::elem_bytes>(crouton_view(*t), flags, buf, b, h, w, d);
}

template <typename L>
void tile_methods_r4crouton<L>::tile_write(LayoutTensor<L>* t, unsigned flags, void const* buf, unsigned b, int h,
                                           int w, int d) {
  crouton_tile_write<L::elem_bytes>(crouton_view(*t), flags, buf, b, h, w, d);
}

// The member bodies live in this source file, so a further layout needs its own line here before
// other sources can link against it.
template struct tile_methods_r4flat<Ldefs::Flat_8>;
template struct tile_methods_r4flat<Ldefs::Flat_16>;
template struct tile_methods_r4flat<Ldefs::Flat_32>;
template struct tile_methods_r4crouton<Ldefs::Crouton_8>;
template struct tile_methods_r4crouton<Ldefs::Crouton_16>;
template struct tile_methods_r4crouton<Ldefs::Crouton_32>;

}  // namespace tileExt_priv
}  // namespace kora
