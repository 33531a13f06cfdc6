// The crouton forms of z::ConvLayer.opt.activations_to_vtcm and
// z::ConvLayer.opt.activations_from_vtcm: a crouton activation copied between
// main memory and TCM by the vector unit, complete when the op returns. The
// layout stays crouton; the two tensors' leading pads may differ.
//
//   block path     both tensors have the same padded dims and leading pads:
//                  every 2048-byte block is copied whole, pads included;
//   position path  otherwise: every 32-channel run of every logical pixel
//                  (the last run of a depth that is not a multiple of 32 with
//                  its pad channels, where both depth pads are whole channel
//                  blocks) moves to its place in the output; the output's
//                  pad areas keep what they held.
//
// Records are checked at load: the output's dims must not exceed the input's.
#include <cstdint>
#include <cstring>

#include "crouton_flat_copy.h"
#include "kernels/data_movement.h"
#include "layout_ops.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "dataprepare";

namespace {

using namespace kora::layout_ops;

bool crouton_copy_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  for (unsigned i = 0; i < 4; ++i) {
    if (out.dim(i) > in.dim(i)) {
      NN_LOG("%s:300:ERROR:crouton staging output dim %u = %u exceeds the input's %u\n", i, out.dim(i), in.dim(i));
      return false;
    }
  }
  return true;
}

bool same_geometry(Shape<4> const& a, Shape<4> const& b) {
  for (unsigned i = 0; i < 4; ++i)
    if (a.padded[i] != b.padded[i] || a.pad[i] != b.pad[i]) return false;
  return true;
}

template <typename L>
void crouton_copy(LayoutTensor<L>& out, LayoutTensor<L> const& in) {
  constexpr unsigned E = L::elem_bytes;
  Shape<4> const &so = *out.shape(), &si = *in.shape();
  if (same_geometry(so, si)) {
    const uint64_t n = uint64_t(so.padded[0]) * batch_entries<L>(so);
    void** dst = out.blocktab_ptr();
    void* const* src = in.blocktab_ptr();
    for (uint64_t i = 0; i < n; ++i) vmemcpy_h(dst[i], src[i], 2048);
    return;
  }
  const uint32_t B = so.dims[0], H = so.dims[1], W = so.dims[2], D = so.dims[3];
  const bool whole_runs = so.pad[3] % 32 == 0 && si.pad[3] % 32 == 0;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; d += 32) {
          const uint32_t run = whole_runs ? 32u : (D - d < 32u ? D - d : 32u);
          if (E == 1 && whole_runs) {
            vmemcpy_h(elem_at(out, b, h, w, d), elem_at(in, b, h, w, d), 32);
            continue;
          }
          // Channels of a run lie 4 bytes apart in 16-bit blocks (two columns
          // interleave) and 4 bytes apart in 32-bit blocks: element by element.
          for (uint32_t k = 0; k < run; ++k) {
            const long io[4] = {long(b), long(h), long(w), long(d + k)};
            std::memcpy(L::address(out.data_ptr(), so, io), L::address(in.data_ptr(), si, io), E);
          }
        }
}

template <typename OutT, typename InT>
int data_prep_crout_totcm(CT<OutT>& out, CT<InT> const& in, Graph const&) {
  crouton_copy(out.layout_base(), in.layout_base());
  return 0;
}
template <typename OutT, typename InT>
int data_prep_crout_fromtcm(CT<OutT>& out, CT<InT> const& in, Graph const&) {
  crouton_copy(out.layout_base(), in.layout_base());
  return 0;
}

template <auto F>
using Copy = CheckedOp<kora::TypicalOp<F, 0x2004u>, &crouton_copy_fits>;

using namespace Tdefs;

#define TO(O, I)                                                                                   \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.activations_to_vtcm", "ConvLayer.opt.activations_to_vtcm", \
                       nullptr, Copy<&data_prep_crout_totcm<O, I>>)
#define FROM(O, I)                                                                                     \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.activations_from_vtcm", "ConvLayer.opt.activations_from_vtcm", \
                       nullptr, Copy<&data_prep_crout_fromtcm<O, I>>)

constexpr kora::op_table_row kCroutonTcmOps[] = {
    TO(QUint8Crouton_TCM, QUint8Crouton),    TO(QInt8Crouton_TCM, QInt8Crouton),
    TO(QUint16Crouton_TCM, QUint16Crouton),  TO(F16Crouton_TCM, F16Crouton),
    TO(Int32Crouton_TCM, Int32Crouton),      FROM(QUint8Crouton, QUint8Crouton_TCM),
    FROM(QInt8Crouton, QInt8Crouton_TCM),    FROM(QUint16Crouton, QUint16Crouton_TCM),
    FROM(F16Crouton, F16Crouton_TCM),        FROM(Int32Crouton, Int32Crouton_TCM),
};
static_assert(std::size(kCroutonTcmOps) == 10, "five crouton types each way");

#undef TO
#undef FROM

}  // namespace

KDU_OP_TABLE(crouton_tcm, kCroutonTcmOps);
