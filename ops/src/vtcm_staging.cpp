// Staging of whole tensors between main memory and TCM: z::flat_to_vtcm,
// z::flat_from_vtcm, z::flatfloat16_to_weights, z::weights_to_flatfloat16 and
// the flat and flat-to-crouton forms of z::ConvLayer.opt.activations_to_vtcm
// and z::ConvLayer.opt.activations_from_vtcm. Every implementation takes
// (output, input, graph). Paths:
//
//   whole copy        the input's whole storage by one private DMA transfer,
//                     complete when the op returns (raw codes);
//   element copy      over the input's dims into the output's own
//                     addressing (flat or crouton with pads), a row or a
//                     block's channel group at a time;
//   element requantise the same, each code requantised from the input's
//                     interface to the output's (8-bit codes by a table);
//   crouton pack      flat rows into croutons by the packing kernels, one
//                     call per batch.
//
// Records are checked at load (staging_ops.h); a record that fails is
// refused with a message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crouton_flat_copy.h"
#include "layout_ops.h"
#include "staging_ops.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "dataprepare";

namespace {

using namespace kora::layout_ops;

// ---- record checks ----

template <typename OutT, typename InT>
bool whole_copy_fits(Op const& op) {
  uint64_t need = 0;
  unsigned pad_dim = 0;
  if (whole_copy_fits_tensors<OutT, InT>(op_out(op), op_in(op), need, pad_dim)) return true;
  if (pad_dim != ~0u) {
    NN_LOG("%s:120:ERROR:staged tensors differ in the leading pad of dim %u\n", pad_dim);
  } else {
    NN_LOG("%s:121:ERROR:staging output of %u bytes is smaller than its input of %llu bytes\n",
           op_out(op).total_storage_bytes(), (unsigned long long)need);
  }
  return false;
}

bool element_fits(Op const& op) {
  unsigned bad = 0;
  if (covers_dims(op_out(op), op_in(op), bad)) return true;
  NN_LOG("%s:130:ERROR:staging output dim %u = %u is smaller than the input's %u\n", bad, op_out(op).dim(bad),
         op_in(op).dim(bad));
  return false;
}

// ---- implementations ----

template <typename OutT, typename InT>
int data_prepare_whole(CT<OutT>& out, CT<InT> const& in, Graph const&) {
  flat_dma_copy(out, in);
  return 0;
}

// The output elements (b, h, w, d + k), k < n, that lie evenly spaced in one
// row (flat) or in one block's 32-channel group (crouton): the first one's
// address, n and the bytes between neighbours.
struct OutputRun {
  char* first;
  uint32_t n;
  uint32_t step;
};
template <typename L>
OutputRun output_run(LayoutTensor<L> const& out, uint32_t b, uint32_t h, uint32_t w, uint32_t d, uint32_t D) {
  char* first = static_cast<char*>(elem_at(out, b, h, w, d));
  if constexpr (L::chunked) {
    const uint32_t group_left = 32 - (d + out.shape()->pad[3]) % 32;
    return {first, std::min(D - d, group_left), L::block_offset(0, 0, 1) - L::block_offset(0, 0, 0)};
  } else {
    return {first, D - d, L::elem_bytes};
  }
}

// The requantisation of a run of codes: 8-bit codes through a table of the
// 256 results, wider codes one by one.
template <typename EO, typename EI>
struct RunRequantizer {
  int32_t zi, zo;
  float s, ro;
  EO table[256];
  RunRequantizer(int32_t zi_, float s_, int32_t zo_, float ro_) : zi(zi_), zo(zo_), s(s_), ro(ro_) {
    if constexpr (sizeof(EI) == 1) {
      for (unsigned c = 0; c < 256; ++c) table[c] = requantize_code<EO>(int32_t(EI(uint8_t(c))), zi, s, zo, ro);
    }
  }
  EO operator()(EI x) const {
    if constexpr (sizeof(EI) == 1) {
      return table[uint8_t(x)];
    } else {
      return requantize_code<EO>(int32_t(x), zi, s, zo, ro);
    }
  }
};

// Element loop over the input's dims, a row (flat output) or a channel
// group (crouton output) at a time. Requant: codes re-expressed in the
// output's interface; otherwise copied unchanged.
template <typename OutT, typename InT, bool Requant>
int data_prepare_elements(CT<OutT>& out, CT<InT> const& in, Graph const&) {
  using EI = typename CT<InT>::element_type;
  using EO = typename CT<OutT>::element_type;
  static_assert(sizeof(EI) == sizeof(EO), "the element loops keep the element size");
  Shape<4> const& si = *in.shape();
  const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2], D = si.dims[3];
  const uint32_t PH = si.padded[1], PW = si.padded[2], PD = si.padded[3];
  EI const* src = static_cast<EI const*>(in.data_ptr());
  using Requantizer = std::conditional_t<Requant, RunRequantizer<EO, EI>, int>;
  const Requantizer requant = [&] {
    if constexpr (Requant) {
      return Requantizer(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                         out.interface_scale_recip());
    } else {
      return 0;
    }
  }();
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        EI const* row = src + ((uint64_t(b) * PH + h) * PW + w) * PD;
        for (uint32_t d = 0; d < D;) {
          const OutputRun run = output_run(out.layout_base(), b, h, w, d, D);
          if constexpr (!Requant) {
            if (run.step == sizeof(EO)) {
              std::memcpy(run.first, row + d, size_t(run.n) * sizeof(EO));
              d += run.n;
              continue;
            }
          }
          char* p = run.first;
          for (uint32_t k = 0; k < run.n; ++k, p += run.step) {
            EO v;
            if constexpr (Requant) {
              v = requant(row[d + k]);
            } else {
              std::memcpy(&v, &row[d + k], sizeof v);
            }
            std::memcpy(p, &v, sizeof v);
          }
          d += run.n;
        }
      }
  return 0;
}

template <typename OutT, typename InT>
int data_prepare_pack(CT<OutT>& out, CT<InT> const& in, Graph const&) {
  Shape<4> const& s = *in.shape();
  const uint64_t batch = uint64_t(s.padded[1]) * s.padded[2] * s.padded[3];
  dense_to_crouton(out.layout_base(), in.data_ptr(), s.dims[0], s.dims[1], s.dims[2], s.dims[3], batch);
  return 0;
}

// ---- op classes ----

template <auto F, uint32_t Flags, bool (*Fits)(Op const&)>
using Staging = CheckedOp<kora::TypicalOp<F, Flags>, Fits>;

template <typename O, typename I>
using Whole = Staging<&data_prepare_whole<O, I>, 0x2004u, &whole_copy_fits<O, I>>;
template <typename O, typename I, uint32_t Flags = 0x2004u>
using Elements = Staging<&data_prepare_elements<O, I, false>, Flags, &element_fits>;
template <typename O, typename I, uint32_t Flags = 0x2004u>
using Requant = Staging<&data_prepare_elements<O, I, true>, Flags, &element_fits>;
template <typename O, typename I>
using Pack = Staging<&data_prepare_pack<O, I>, 0x4u, &element_fits>;

using namespace Tdefs;

#define FROM(...) OP_TABLE_ENTRY_CLASS("z::flat_from_vtcm", "flat_from_vtcm", nullptr, __VA_ARGS__)
#define TO(...) OP_TABLE_ENTRY_CLASS("z::flat_to_vtcm", "flat_to_vtcm", nullptr, __VA_ARGS__)
#define ACT_TO(...)                                                                                 \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.activations_to_vtcm", "ConvLayer.opt.activations_to_vtcm", \
                       nullptr, __VA_ARGS__)
#define ACT_FROM(...)                                                                                   \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.activations_from_vtcm", "ConvLayer.opt.activations_from_vtcm", \
                       nullptr, __VA_ARGS__)

constexpr kora::op_table_row kStagingOps[] = {
    FROM(Whole<QuantUint8, QuantUint8_TCM>),                  // 0
    FROM(Requant<QuantInt8, QuantInt8_TCM>),                  // 1
    FROM(Whole<QuantUint16, QuantUint16_TCM>),                // 2
    FROM(Requant<QuantInt16, QuantInt16_TCM>),                // 3
    FROM(Whole<PlainFloat, PlainFloat_TCM>),                  // 4
    FROM(Whole<Int32, Int32_TCM>),                            // 5
    FROM(Elements<Int32, Int32>),                             // 6
    FROM(Whole<QuantInt32, QuantInt32_TCM>),                  // 7
    FROM(Elements<PlainFloat16, PlainFloat16_TCM>),           // 8
    TO(Whole<QuantUint8_TCM, QuantUint8>),                    // 9
    TO(Whole<QuantUint16_TCM, QuantUint16>),                  // 10
    TO(Whole<PlainFloat_TCM, PlainFloat>),                    // 11
    TO(Elements<PlainFloat16_TCM, PlainFloat16>),             // 12
    TO(Whole<Int32_TCM, Int32>),                              // 13
    FROM(Whole<QuantUint8_5D, QuantUint8_5D_TCM>),            // 14
    FROM(Whole<QuantInt8_5D, QuantInt8_5D_TCM>),              // 15
    FROM(Whole<QuantUint16_5D, QuantUint16_5D_TCM>),          // 16
    FROM(Whole<PlainFloat5D, PlainFloat_5D_TCM>),             // 17
    FROM(Whole<PlainFloat16_5D, PlainFloat16_5D_TCM>),        // 18
    TO(Whole<QuantUint8_5D_TCM, QuantUint8_5D>),              // 19
    TO(Whole<QuantInt8_5D_TCM, QuantInt8_5D>),                // 20
    TO(Whole<QuantUint16_5D_TCM, QuantUint16_5D>),            // 21
    TO(Whole<PlainFloat_5D_TCM, PlainFloat5D>),               // 22
    OP_TABLE_ENTRY_CLASS("z::flat_to_vtcm", "flat_to_vtcm",   // 23
                         &kora::register_tensor_types<ConcreteTensor<PlainFloat16_5D_TCM>>,
                         Whole<PlainFloat16_5D_TCM, PlainFloat16_5D>),
    OP_TABLE_ENTRY_CLASS("z::flatfloat16_to_weights", "flatfloat16_to_weights",  // 24
                         &kora::register_tensor_types<ConcreteTensor<F16Weights>>,
                         Elements<F16Weights, PlainFloat16, 0x0u>),
    OP_TABLE_ENTRY_CLASS("z::weights_to_flatfloat16", "weights_to_flatfloat16", nullptr,  // 25
                         Elements<PlainFloat16, F16Weights, 0x0u>),
    ACT_TO(Pack<QUint8Crouton_TCM, QuantUint8>),              // 26
    ACT_TO(Requant<QInt8Crouton_TCM, QuantInt8, 0x0u>),       // 27
    ACT_TO(Pack<QUint16Crouton_TCM, QuantUint16>),            // 30
    ACT_TO(Requant<QUint16Crouton_TCM, QuantUint16_TCM, 0x4u>),  // 31
    ACT_TO(Elements<F16Crouton_TCM, PlainFloat16, 0x4u>),     // 33
    ACT_TO(Elements<Int32Crouton_TCM, Int32, 0x4u>),          // 35
    ACT_TO(Whole<PlainFloat_TCM, PlainFloat>),                // 42, the class of 11
    ACT_FROM(Whole<PlainFloat, PlainFloat_TCM>),              // 43, the class of 4
    ACT_FROM(Elements<PlainFloat, PlainFloat, 0x0u>),         // 44
};
static_assert(std::size(kStagingOps) == 35, "the whole-tensor staging entries");

#undef FROM
#undef TO
#undef ACT_TO
#undef ACT_FROM

}  // namespace

KDU_OP_TABLE(vtcm_staging, kStagingOps);
