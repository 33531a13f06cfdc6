// Weight packing for grouped and 4-bit convolutions, on weights already in a
// matrix-unit layout (matrix_unit_contract.h): the grouped-convolution
// compression, in which each sub-group of output channels keeps only its own
// input channels, and the 4-bit packing of two output-channel groups into the
// nibbles of one.
//
// Both walk 128-byte weight vectors (32 output channels x 4 bytes) from each
// tensor's leading-pad origin. Checked when loaded: the grouped walk reads
// and writes only vectors inside the tensors (a dry run of the walk); the
// 4-bit packing takes strides 1x1 or 2x2 only (the only strides of the
// matrix-unit kernels; any other used to write nothing and report success),
// a filter of the input's rows, columns and depth and room for the packed
// groups.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "conv_prep.h"
#include "tensor/concrete_tensor_impl.h"

static constexpr char kLogUnit[] = "weight_pack";

// The main-memory blocked 16-bit weights are an operand of the grouped
// packing only; their code is not registered with the blob reader.
template class ConcreteTensor<Tdefs::WeightsF16>;

namespace kdu_prep {
namespace {

constexpr uint32_t kVec = 128;

template <typename T>
struct Vectors {
  uint8_t* p;
  uint64_t count;
};
template <typename T>
Vectors<T> vectors_of(CT<T> const& t) {
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  auto* origin = reinterpret_cast<uint8_t*>(const_cast<void*>(t.element_addr(4, zero)));
  auto* base = reinterpret_cast<uint8_t*>(t.data_ptr());
  if (base == nullptr) return {origin, 0};
  const uint64_t off = uint64_t(origin - base);
  const uint64_t total = t.total_storage_bytes();
  return {origin, off >= total ? 0 : (total - off) / kVec};
}

struct GroupParams {
  uint32_t g, k, J, ic, oc, taps;
};
template <typename Out, typename In>
GroupParams group_params(CT<In> const& in, Tensor const& group_opt, Tensor const& spacing_opt) {
  GroupParams q;
  q.g = (scalar_u32(group_opt) >> 8) & 31u;
  const uint32_t sel = scalar_u32(spacing_opt) & 3u;
  q.k = sel >= 2 ? q.g / 2 : q.g / 4;
  q.J = (q.g + 3) / 4;
  q.ic = in.dim(2);
  q.oc = in.dim(3);
  q.taps = in.dim(0) * in.dim(1);
  return q;
}

// The grouped walk; with null data a dry run. False when a vector outside
// either tensor would be touched.
bool grouped_walk(GroupParams const& q, uint8_t const* src, uint64_t nsrc, uint8_t* dst, uint64_t ndst) {
  uint64_t p = 0, out = 0;
  uint8_t w[kVec];
  const uint32_t groups = (q.oc + 31) / 32;
  for (uint32_t og = 0; og < groups; ++og) {
    for (uint32_t t = 0; t < q.taps; ++t) {
      if (q.g == 0) {
        ++p;
        continue;
      }
      uint64_t s = p + q.k;
      for (uint32_t j = 0; j < q.J; ++j) {
        s = p + j + q.k;
        uint32_t n = 4 * j + q.g;
        if (n >= q.ic) continue;
        if (p + j >= nsrc) return false;
        if (src) std::memcpy(w, src + (p + j) * kVec, kVec);
        uint32_t u = 1;
        for (uint32_t r = 1; n < q.ic; ++r) {
          while (n < std::min(32 * r, q.ic)) {
            if (s >= nsrc) return false;
            const uint32_t first = (q.g * u) % 32;
            const uint32_t last = std::min(first + q.g, 32u);  // channels of one vector
            if (src) std::memcpy(w + 4 * first, src + s * kVec + 4 * first, 4 * (last - first));
            s += q.k;
            n += q.g;
            u += 1;
          }
          if (out >= ndst) return false;
          if (dst) std::memcpy(dst + out * kVec, w, kVec);
          ++out;
        }
      }
      p = s - q.k + 1;
    }
  }
  return true;
}

template <typename Out, typename In>
bool grouped_fits(CT<Out>& out, CT<In> const& in, Tensor const& group_opt, Tensor const& spacing_opt) {
  const GroupParams q = group_params<Out>(in, group_opt, spacing_opt);
  if (!grouped_walk(q, nullptr, vectors_of(in).count, nullptr, vectors_of(out).count))
    return PREP_REJECT("grpconv_weights: group %u spacing %u reaches past the weights", q.g, q.k);
  return true;
}

}  // namespace

template <typename Out, typename In>
int pack_to_grpconvweights(CT<Out>& out, CT<In> const& in, Tensor const& group_opt, Tensor const& spacing_opt) {
  const GroupParams q = group_params<Out>(in, group_opt, spacing_opt);
  const auto s = vectors_of(in);
  const auto d = vectors_of(out);
  return grouped_walk(q, s.p, s.count, d.p, d.count) ? 0 : 255;
}

namespace {

bool strides_ok(TensorShape<4> const& st, bool& s2) {
  s2 = st.dim(1) == 2 && st.dim(2) == 2;
  return s2 || (st.dim(1) == 1 && st.dim(2) == 1);
}
uint32_t packed_groups(uint32_t oc, bool pad) {
  const uint32_t m = (oc + 63) / 64;
  return m + ((pad && (m & 1u)) ? 1u : 0u);
}

// Output tap of the stride-2 stored tap n (phases of rows and columns).
uint32_t s2_slot(uint32_t n, uint32_t fh, uint32_t fw) {
  uint32_t offset = 0;
  for (uint32_t rp = 0; rp < 2; ++rp) {
    for (uint32_t cp = 0; cp < 2; ++cp) {
      const uint32_t rows = (fh + 1 - rp) / 2, cols = (fw + 1 - cp) / 2;
      const uint32_t size = rows * cols;
      if (n < offset + size) {
        const uint32_t r = (n - offset) / cols, c = (n - offset) % cols;
        if (cols >= 2 && (cp == 0 || fw % 2 == 0))
          return offset + (c < cols - 1 ? r * (cols - 1) + c : (cols - 1) * rows + r);
        return offset + r * cols + c;
      }
      offset += size;
    }
  }
  return n;
}

template <typename W>
bool pack4_fits(CT<W>& out, CT<W> const& in, TensorShape<4> const& strides, TensorSclrDT<DType::Int32> const& pad) {
  bool s2;
  if (!strides_ok(strides, s2))
    return PREP_REJECT("pack_4bit_weights: strides %ux%u (only 1x1 and 2x2 are packed)", strides.dim(1),
                       strides.dim(2));
  auto const& is = *in.shape();
  auto const& os = *out.shape();
  const uint32_t depth = is.padded[2] - is.pad[2];
  const uint32_t m = packed_groups(in.dim(3), pad.value != 0);
  if (out.dim(0) != in.dim(0) || out.dim(1) != in.dim(1) || os.padded[2] - os.pad[2] < depth)
    return PREP_REJECT("pack_4bit_weights: output [%u,%u,%u] for weights [%u,%u,%u]", out.dim(0), out.dim(1),
                       os.padded[2] - os.pad[2], in.dim(0), in.dim(1), depth);
  if (uint64_t(os.padded[3]) - os.pad[3] < 32ull * m ||
      uint64_t(is.padded[3]) - is.pad[3] < 32ull * ((in.dim(3) + 31) / 32))
    return PREP_REJECT("pack_4bit_weights: output holds %u channels, %u needed", os.padded[3] - os.pad[3], 32 * m);
  return true;
}

}  // namespace

template <typename W>
int pack_4bit_weights(CT<W>& out, CT<W> const& in, TensorShape<4> const& strides,
                      TensorSclrDT<DType::Int32> const& pad) {
  bool s2;
  if (!strides_ok(strides, s2)) return 255;
  const uint32_t fh = in.dim(0), fw = in.dim(1), oc = in.dim(3);
  const uint32_t depth = in.shape()->padded[2] - in.shape()->pad[2];
  const uint32_t in_groups = (oc + 31) / 32;
  const uint32_t m_all = packed_groups(oc, pad.value != 0);
  auto at_in = [&](uint32_t h, uint32_t w, uint32_t i, uint32_t o) {
    const long idx[4] = {long(h), long(w), long(i), long(o)};
    return uint8_t(*in.element_ptr(4, idx));
  };
  auto at_out = [&](uint32_t h, uint32_t w, uint32_t i, uint32_t o) {
    const long idx[4] = {long(h), long(w), long(i), long(o)};
    return reinterpret_cast<uint8_t*>(out.element_ptr(4, idx));
  };
  for (uint32_t m = 0; m < m_all; ++m) {
    const bool have_a = 2 * m < in_groups, have_b = 2 * m + 1 < in_groups;
    for (uint32_t n = 0; n < fh * fw; ++n) {
      const uint32_t n2 = s2 ? s2_slot(n, fh, fw) : n;
      const uint32_t h = n / fw, w = n % fw, h2 = n2 / fw, w2 = n2 % fw;
      for (uint32_t i = 0; i < depth; ++i) {
        for (uint32_t r = 0; r < 32; ++r) {
          const uint8_t a = have_a ? at_in(h, w, i, 64 * m + r) : 0;
          const uint8_t b = have_b ? at_in(h, w, i, 64 * m + 32 + r) : 0;
          *at_out(h2, w2, i, 32 * m + r) = uint8_t((a & 0x0Fu) | ((b << 4) & 0xF0u));
        }
      }
    }
  }
  return 0;
}

namespace {

void register_weights() { kora::register_weight_tensor_types(); }

using namespace Tdefs;

#define GROUP_ROW(Out, In)                                                                                     \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights", &register_weights, \
                       CheckedOp<&pack_to_grpconvweights<Out, In>, &grouped_fits<Out, In>, 0x4u>)
#define PACK4_ROW(W)                                                                                      \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer.gen2.opt.pack_4bit_weights", "ConvLayer.gen2.opt.pack_4bit_weights", \
                       &register_weights, CheckedOp<&pack_4bit_weights<W>, &pack4_fits<W>, 0x4u>)

constexpr kora::op_table_row kWeightPackOps[] = {
    GROUP_ROW(pkSWeights, SWeights),
    GROUP_ROW(pkSWeights, pkSWeights),
    GROUP_ROW(pkWeightsF16, WeightsF16),
    GROUP_ROW(pkWeightsF16, pkWeightsF16),
    PACK4_ROW(SWeights),
    PACK4_ROW(pkSWeights),
    PACK4_ROW(shflSWeights),
};

#undef GROUP_ROW
#undef PACK4_ROW

}  // namespace

template int pack_to_grpconvweights<Tdefs::pkSWeights, Tdefs::SWeights>(CT<Tdefs::pkSWeights>&,
                                                                        CT<Tdefs::SWeights> const&, Tensor const&,
                                                                        Tensor const&);
template int pack_4bit_weights<Tdefs::SWeights>(CT<Tdefs::SWeights>&, CT<Tdefs::SWeights> const&, TensorShape<4> const&,
                                                TensorSclrDT<DType::Int32> const&);

}  // namespace kdu_prep

KDU_OP_TABLE(weight_pack, kdu_prep::kWeightPackOps);
