#pragma once
// The matrix-unit convolution ops: the parameter block conv_params, its
// fillers, the kernel choice of every op row and the runners that the
// compile step hands the run list.
#include <cstdint>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"
#include "ztu_conv_engine.h"

class Graph;

namespace kdu_conv {

// The 32-word parameter block (word meanings in matrix_unit_contract.h).
struct alignas(8) conv_params {
  uint32_t w[kdu_mu::kConvParamsWords];
};
static_assert(sizeof(conv_params) == 128, "the parameter block is 128 bytes");

inline CroutonView const* out_view(conv_params const& p) {
  return reinterpret_cast<CroutonView const*>(&p.w[kdu_mu::kCpOutput]);
}
inline CroutonView const* in_view(conv_params const& p) {
  return reinterpret_cast<CroutonView const*>(&p.w[kdu_mu::kCpInput]);
}
inline ztu_conv_ctl const* operands(conv_params const& p) {
  return reinterpret_cast<ztu_conv_ctl const*>(&p.w[kdu_mu::kCpOperands]);
}

template <typename T>
using CT = ConcreteTensor<T>;
using In8 = Tdefs::QUint8Crouton_TCM;
using In16 = Tdefs::QUint16Crouton_TCM;

// Stride 1: (params, output, input, weights, bias, conv flags, extra address).
#define KDU_FILL_S1(name, Act, W)                                                                              \
  void name(conv_params& p, CT<Act> const& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b, \
            uint32_t flags, uint32_t extra);
KDU_FILL_S1(fill_conv_params_s1_u8, In8, Tdefs::SWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u8_packed, In8, Tdefs::pkSWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u8_shuffled, In8, Tdefs::shflSWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u16, In16, Tdefs::SWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u16_packed, In16, Tdefs::pkSWeights_TCM)
#undef KDU_FILL_S1
// Stride 2: the input as shape and block-table address.
#define KDU_FILL_S2(name, Act, W)                                                                             \
  void name(conv_params& p, CT<Act> const& out, Shape<4> const& in_shape, uint32_t in_data, CT<W> const& wt, \
            CT<Tdefs::Int32_TCM> const& b, uint32_t flags, uint32_t extra);
KDU_FILL_S2(fill_conv_params_s2_u8, In8, Tdefs::SWeights_TCM)
KDU_FILL_S2(fill_conv_params_s2_u8_packed, In8, Tdefs::pkSWeights_TCM)
KDU_FILL_S2(fill_conv_params_s2_u16, In16, Tdefs::SWeights_TCM)
KDU_FILL_S2(fill_conv_params_s2_u16_packed, In16, Tdefs::pkSWeights_TCM)
#undef KDU_FILL_S2

// A kernel as the ops call it: the first-generation ones ignore cvt.
struct KernelRef {
  char const* name;
  int (*gen1)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*);
  int (*gen2)(const CroutonView*, const CroutonView*, const uint8_t*, const int32_t*, const ztu_conv_ctl*,
              const int32_t*);
  int (*runner)(void const*, Graph*);  // run_<kernel name>
  kdu_mu::KernelKind kind;
};
enum class Row : uint8_t { s1, s2, s1_gen2, s2_gen2 };
// The kernel of an op row for a filter, conv flags word and row pad.
KernelRef const& choose_kernel(Row row, bool act16, uint32_t fh, uint32_t fw, uint32_t flags, uint32_t row_pad);
// Calls the kernel with the block's words as the runners do.
int call_kernel(KernelRef const& k, conv_params const& p);

}  // namespace kdu_conv
