// Single-height crouton concat ("Concat_1h"): along height, when the whole
// output height fits in one block row. Output block j is made of whole
// 256-byte block rows of block j of each data tensor, in order, from each
// tensor's first stored row (its height pad) on.
//
// The record is checked when it is loaded: the output holds one block row
// (height at most 8, no height pad) and its height is the data tensors'
// heights added up; every data tensor's height pad plus height is at most 8,
// and its block table matches the output's entry for entry (the same batch,
// width and depth, the same padded dims and the same batch, width and depth
// pads). A record that breaks this is refused as a bad blob.
#include <cstdint>
#include <cstring>

#include "concat_ops.h"
#include "tensor/layout_crouton.h"

static constexpr char kLogUnit[] = "concat";

namespace kora::concat_ops {
namespace {

template <typename L>
bool single_h_fits(Op const& op) {
  auto const* out = dynamic_cast<LayoutTensor<L> const*>(op.get_input_output(0, false));
  const auto [n_in, n_out] = op.num_inputs_outputs();
  if (out == nullptr || n_in < 2 || n_out < 1) return false;
  Shape<4> const& so = *out->shape();
  if (so.dims[1] > 8 || so.pad[1] != 0 || so.padded[1] != 8) {
    NN_LOG("%s:960:ERROR:single-height concat output of height %u (pad %u) is not one block row\n", so.dims[1],
           unsigned(so.pad[1]));
    return false;
  }
  uint32_t rows = 0;
  for (unsigned i = 1; i < n_in; ++i) {
    auto const* t = dynamic_cast<LayoutTensor<L> const*>(op.get_input_output(i, true));
    if (t == nullptr) return false;
    Shape<4> const& s = *t->shape();
    bool same_table = s.padded[1] == 8;
    for (unsigned a : {0u, 2u, 3u})
      same_table = same_table && s.dims[a] == so.dims[a] && s.padded[a] == so.padded[a] && s.pad[a] == so.pad[a];
    if (!same_table || uint32_t(s.pad[1]) + s.dims[1] > 8) {
      NN_LOG("%s:961:ERROR:single-height concat tensor %u does not match the output's blocks\n", i - 1);
      return false;
    }
    rows += s.dims[1];
  }
  if (rows != so.dims[1]) {
    NN_LOG("%s:962:ERROR:single-height concat inputs make %u rows, the output has %u\n", rows, so.dims[1]);
    return false;
  }
  return true;
}

template <typename T>
int single_h(ConcreteTensor<T>& out, ConcreteTensor<T> const& in0, list_t<T> const& rest) {
  const uint32_t nblocks = out.blocktab_len();
  void** ot = out.blocktab_ptr();
  const uint32_t n = rest.size() + 1;
  for (uint32_t j = 0; j < nblocks; ++j) {
    auto* o = static_cast<uint8_t*>(ot[j]);
    uint32_t next = 0;
    for (uint32_t k = 0; k < n; ++k) {
      ConcreteTensor<T> const& t = k == 0 ? in0 : *rest[k - 1];
      const uint32_t p = t.shape()->pad[1], h = t.dim(1);
      std::memcpy(o + 256 * next, static_cast<uint8_t const*>(t.blocktab_ptr()[j]) + 256 * p, 256 * h);
      next += h;
    }
  }
  return 0;
}

}  // namespace

bool single_h_fits_8(Op const& op) { return single_h_fits<Ldefs::Crouton_8>(op); }
bool single_h_fits_16(Op const& op) { return single_h_fits<Ldefs::Crouton_16>(op); }
bool single_h_fits_32(Op const& op) { return single_h_fits<Ldefs::Crouton_32>(op); }

#define SINGLE_H_INSTANCE(T)                                                                                    \
  template <>                                                                                                   \
  int concat_crouton_single_h<Tdefs::T>(tensor_t<Tdefs::T> & out, Tensor const&, tensor_t<Tdefs::T> const& in0, \
                                        list_t<Tdefs::T> const& rest) {                                        \
    return single_h<Tdefs::T>(out, in0, rest);                                                                 \
  }

SINGLE_H_INSTANCE(QUint8Crouton_TCM)
SINGLE_H_INSTANCE(QUint8Crouton)
SINGLE_H_INSTANCE(QUint16Crouton_TCM)
SINGLE_H_INSTANCE(QUint16Crouton)
SINGLE_H_INSTANCE(Int32Crouton_TCM)
SINGLE_H_INSTANCE(Int32Crouton)

#undef SINGLE_H_INSTANCE

}  // namespace kora::concat_ops
