// z::ForceFormat_Flat and z::ForceFormat_Crouton that copy:
//
//   ForceFormat_Flat / ForceFormat_Crouton   translation tile by tile through
//                                            the tensors' tile operations, any
//                                            memory, 8-, 16- and 32-bit data;
//   ForceFormat_Flat_c2f                     crouton to flat by the vector
//                                            kernels (TCM tensors), a whole
//                                            batch per call;
//   ForceFormat_Crouton_f2c                  flat to crouton by the kernels;
//   ForceFormat_Crouton (crouton to crouton) realignment of a crouton whose
//                                            first element lies inside its
//                                            first block, so that the output's
//                                            starts its first block.
//
// Both tensors hold the same elements. Records are checked at load: the
// output must not reach past what the input holds (tiles, realignment), must
// hold what the kernels write (dense flat rows, whole bricks), and a failed
// copy is returned as the op's failure (2).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crouton_flat_copy.h"
#include "layout_ops.h"
#include "tensor/tile_walkers.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "memory_format_convert";

namespace {

using namespace kora::layout_ops;

// ---- record checks ----

// Every output dim at most the input's (the op reads the input over the
// output's index space).
bool output_within_input(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  for (unsigned i = 0; i < 4; ++i) {
    if (out.dim(i) > in.dim(i)) {
      NN_LOG("%s:60:ERROR:output dim %u = %u exceeds input dim %u\n", i, out.dim(i), in.dim(i));
      return false;
    }
  }
  return true;
}

// Every output dim at least the input's (the op writes the input's extent).
bool output_covers_input(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  for (unsigned i = 0; i < 4; ++i) {
    if (out.dim(i) < in.dim(i)) {
      NN_LOG("%s:70:ERROR:output dim %u = %u does not cover input dim %u\n", i, out.dim(i), in.dim(i));
      return false;
    }
  }
  return true;
}

// The flat output holds the input's elements as dense rows of E bytes.
template <unsigned E>
bool output_holds_dense(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  const uint64_t need = dims_product(in) * E;
  if (need > out.total_storage_bytes()) {
    NN_LOG("%s:80:ERROR:flat output of %u bytes cannot hold %llu bytes\n", out.total_storage_bytes(),
           (unsigned long long)need);
    return false;
  }
  return true;
}

// ---- translation by tiles ----

template <unsigned E, typename OutT, typename InT>
int format_translate(CT<OutT>& out, CT<InT> const& in) {
  return tileExt::raw_copy_by_tiles<E>(out, in, 0);
}

// ---- crouton to flat by the kernels ----

template <typename OutT, typename InT>
int crouton_flatten(CT<OutT>& out, CT<InT> const& in) {
  crouton_to_dense(out.data_ptr(), in.layout_base());
  return 0;
}

// ---- flat to crouton by the kernels ----

template <typename OutT, typename InT>
int flat2crouton(CT<OutT>& out, CT<InT> const& in) {
  Shape<4> const& s = *in.shape();
  const uint64_t batch = uint64_t(s.padded[1]) * s.padded[2] * s.padded[3];
  dense_to_crouton(out.layout_base(), in.data_ptr(), s.dims[0], s.dims[1], s.dims[2], s.dims[3], batch);
  return 0;
}

// ---- crouton realignment ----

template <typename T>
int format_no_translate_crouton_unaligned(CT<T>& out, CT<T> const& in) {
  using L = typename CT<T>::layout;
  constexpr unsigned E = L::elem_bytes;
  constexpr uint32_t cw = crouton_cols<L>;
  Shape<4> const &so = *out.shape(), &si = *in.shape();
  const uint32_t B = so.dims[0], H = so.dims[1], W = so.dims[2], D = so.dims[3];
  if (block_aligned<L>(so) && si.pad[3] % 32 == 0) {
    const uint32_t r = si.pad[1] % 8, c = si.pad[2] % cw;
    for (uint32_t b = 0; b < B; ++b) {
      const CroutonView vo = view_at(out.layout_base(), first_block_of_batch<L>(so, b), W, H, D);
      // The input view starts at the block that holds the batch's first
      // element; only the position inside that block is left to the kernel.
      const CroutonView vi = view_at(in.layout_base(), first_block_of_batch<L>(si, b), 0, 0, 0);
      if constexpr (E == 1) {
        crouton_realign_hw_b(&vo, &vi, kdu::kernels::start_code_b(r, c));
      } else {
        crouton_realign_hw_h(&vo, &vi, c, r);
      }
    }
    return 0;
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d) std::memcpy(elem_at(out, b, h, w, d), elem_at(in, b, h, w, d), E);
  return 0;
}

// ---- op classes ----

template <auto F, bool (*Fits)(Op const&)>
using Checked = CheckedOp<kora::TypicalOp<F, 0x4u>, Fits>;

using namespace Tdefs;

#define TO_FLAT(E, O, I)                                          \
  OP_TABLE_ENTRY_CLASS("z::ForceFormat_Flat", "ForceFormat_Flat", nullptr, \
                       Checked<&format_translate<E, O, I>, &output_within_input>)
#define C2F(O, I)                                                              \
  OP_TABLE_ENTRY_CLASS("z::ForceFormat_Flat", "ForceFormat_Flat_c2f", nullptr, \
                       Checked<&crouton_flatten<O, I>, &output_holds_dense<elem_bytes<O>>>)
#define TO_CROUTON(E, O, I)                                                      \
  OP_TABLE_ENTRY_CLASS("z::ForceFormat_Crouton", "ForceFormat_Crouton", nullptr, \
                       Checked<&format_translate<E, O, I>, &output_within_input>)
#define F2C(O, I)                                                                    \
  OP_TABLE_ENTRY_CLASS("z::ForceFormat_Crouton", "ForceFormat_Crouton_f2c", nullptr, \
                       Checked<&flat2crouton<O, I>, &output_covers_input>)
#define REALIGN(T)                                                               \
  OP_TABLE_ENTRY_CLASS("z::ForceFormat_Crouton", "ForceFormat_Crouton", nullptr, \
                       Checked<&format_no_translate_crouton_unaligned<T>, &output_within_input>)

constexpr kora::op_table_row kTranslateOps[] = {
    TO_FLAT(1, QuantUint8_TCM, QUint8Crouton_TCM),
    TO_FLAT(1, QuantUint8, QUint8Crouton),
    TO_FLAT(1, QuantInt8_TCM, QInt8Crouton_TCM),
    TO_FLAT(1, QuantInt8, QInt8Crouton),
    TO_FLAT(2, QuantUint16, QUint16Crouton),
    TO_FLAT(2, QuantUint16_TCM, QUint16Crouton_TCM),
    TO_FLAT(2, PlainFloat16, F16Crouton),
    TO_FLAT(2, PlainFloat16_TCM, F16Crouton_TCM),
    TO_FLAT(4, Int32, Int32Crouton),
    TO_FLAT(4, Int32_TCM, Int32Crouton_TCM),
    C2F(QuantUint8_TCM, QUint8Crouton_TCM),
    C2F(QuantInt8_TCM, QInt8Crouton_TCM),
    C2F(QuantUint16_TCM, QUint16Crouton_TCM),
    C2F(PlainFloat16_TCM, F16Crouton_TCM),
    C2F(Int32_TCM, Int32Crouton_TCM),
    TO_CROUTON(1, QUint8Crouton, QuantUint8),
    TO_CROUTON(1, QUint8Crouton_TCM, QuantUint8_TCM),
    TO_CROUTON(1, QInt8Crouton, QuantInt8),
    TO_CROUTON(1, QInt8Crouton_TCM, QuantInt8_TCM),
    TO_CROUTON(2, QUint16Crouton, QuantUint16),
    TO_CROUTON(2, F16Crouton, PlainFloat16),
    TO_CROUTON(2, F16Crouton_TCM, PlainFloat16_TCM),
    TO_CROUTON(2, QUint16Crouton_TCM, QuantUint16_TCM),
    TO_CROUTON(4, Int32Crouton, Int32),
    TO_CROUTON(4, Int32Crouton_TCM, Int32_TCM),
    F2C(QUint8Crouton_TCM, QuantUint8_TCM),
    F2C(QUint16Crouton_TCM, QuantUint16_TCM),
    F2C(F16Crouton_TCM, PlainFloat16_TCM),
    REALIGN(QUint8Crouton),
    REALIGN(QUint8Crouton_TCM),
    REALIGN(QInt8Crouton),
    REALIGN(QInt8Crouton_TCM),
    REALIGN(QUint16Crouton),
    REALIGN(QUint16Crouton_TCM),
    REALIGN(F16Crouton),
    REALIGN(F16Crouton_TCM),
};
static_assert(std::size(kTranslateOps) == 36, "10 + 5 + 10 + 3 + 8 copying conversions");

#undef TO_FLAT
#undef C2F
#undef TO_CROUTON
#undef F2C
#undef REALIGN

}  // namespace

// The cost of a conversion (referenced by nothing): batch x height x width of
// the op's first output.
float memory_format_convert_cost(Op const& op) {
  Tensor const* t = op.get_input_output(0, false);
  return t == nullptr ? 0.0f : float(t->dim(0)) * float(t->dim(1)) * float(t->dim(2));
}

KDU_OP_TABLE(layout_translate, kTranslateOps);
