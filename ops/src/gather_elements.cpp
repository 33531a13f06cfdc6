// z::GatherElements: every output element takes the data element found by
// replacing coordinate `axis` of its own position with the index stored at
// that position (indices shaped like the output; data of any dims).
//
//   element loops (main memory, generic)  flat addressing over each tensor's
//                                         padded dims (generic: element_addr);
//                                         quantised codes requantised into the
//                                         output's encoding, float16 copied;
//   TCM instances                         output and indices as contiguous
//                                         arrays in output order, data as a
//                                         contiguous array over its dims;
//                                         codes copied (8-bit data: the code
//                                         in the low byte of a 16-bit element,
//                                         the high byte 0);
//   z::GatherElements.pack                the low bytes of 16-bit elements.
//
// Indices and the axis can be run-time data, so they are checked at execute
// before any read: an axis above 3 (on every instance) and an index outside
// [0, data dim along the axis) log one line and return 255; so does data
// smaller than the output along any other dim.
#include <cstdint>
#include <cstring>

#include "reshape_scatter_common.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "gather_elements";

namespace {

using namespace kora::reshape_scatter;
using I32 = CT<Tdefs::Int32>;

bool read_axis(I32 const& axis, uint32_t& a) {
  if (axis.total_storage_elements() == 0) {
    NN_LOG("%s:50:ERROR:[ERROR]: axis tensor is empty\n");
    return false;
  }
  a = uint32_t(axis.data_ptr()[0]);
  if (a > 3) {
    NN_LOG("%s:55:ERROR:[ERROR]: unexpected axis\n");
    return false;
  }
  return true;
}

// Dims of the output, the data and the padded dims used to address them.
struct Geometry {
  uint64_t od[4], dd[4];
};

bool data_covers(Geometry const& g, uint32_t axis) {
  for (unsigned k = 0; k < 4; ++k)
    if (k != axis && g.od[k] > g.dd[k]) {
      NN_LOG("%s:60:ERROR:gather data dim %u of %llu is smaller than the output's %llu\n", k,
             (unsigned long long)g.dd[k], (unsigned long long)g.od[k]);
      return false;
    }
  return true;
}

bool index_ok(int32_t v, uint64_t limit) {
  if (v < 0 || uint64_t(v) >= limit) {
    NN_LOG("%s:62:ERROR:gather index %d outside [0, %llu)\n", v, (unsigned long long)limit);
    return false;
  }
  return true;
}

bool indices_cover(Tensor const& idx, Geometry const& g) {
  if (idx.rank() != 4) return false;
  for (unsigned k = 0; k < 4; ++k)
    if (idx.dim(k) < g.od[k]) {
      NN_LOG("%s:64:ERROR:gather indices smaller than the output\n");
      return false;
    }
  return true;
}

template <typename TOut, typename TIn>
GraphStatus gather_elements_element_loop(CT<TOut>& out, CT<TIn> const& data, I32 const& indices, I32 const& axis) {
  using EO = typename CT<TOut>::element_type;
  using EI = typename CT<TIn>::element_type;
  Geometry g;
  for (unsigned k = 0; k < 4; ++k) {
    g.od[k] = out.dim(k);
    g.dd[k] = data.dim(k);
  }
  if (g.od[0] * g.od[1] * g.od[2] * g.od[3] == 0) return 0;
  uint32_t a;
  if (!read_axis(axis, a) || !data_covers(g, a) || !indices_cover(indices, g)) return 255;
  Shape<4> const &os = *out.shape(), &ds = *data.shape(), &is = *indices.shape();
  EO* o = out.data_ptr();
  EI const* d = data.data_ptr();
  int32_t const* ix = indices.data_ptr();
  int32_t zi = 0, zo = 0;
  float si = 1.0f, ro = 1.0f;
  if constexpr (is_quantised<TOut>) {
    zi = data.interface()->get_offset();
    si = data.interface()->get_scale();
    zo = out.interface()->get_offset();
    ro = out.interface()->get_scale_recip();
  }
  for (uint64_t b = 0; b < g.od[0]; ++b)
    for (uint64_t h = 0; h < g.od[1]; ++h)
      for (uint64_t w = 0; w < g.od[2]; ++w)
        for (uint64_t c = 0; c < g.od[3]; ++c) {
          uint64_t p[4] = {b, h, w, c};
          const int32_t v = ix[((b * is.padded[1] + h) * is.padded[2] + w) * is.padded[3] + c];
          if (!index_ok(v, g.dd[a])) return 255;
          const uint64_t oe = ((b * os.padded[1] + h) * os.padded[2] + w) * os.padded[3] + c;
          p[a] = uint64_t(v);
          const uint64_t de = ((p[0] * ds.padded[1] + p[1]) * ds.padded[2] + p[2]) * ds.padded[3] + p[3];
          if constexpr (is_quantised<TOut>) {
            o[oe] = requantize_code<EO>(int32_t(d[de]), zi, si, zo, ro);
          } else {
            std::memcpy(&o[oe], &d[de], sizeof(EO));
          }
        }
  return 0;
}

// TCM form: contiguous arrays, codes copied.
template <typename TOut, typename TIn>
GraphStatus gather_elements_tcm(CT<TOut>& out, CT<TIn> const& data, I32 const& indices, I32 const& axis) {
  using EI = typename CT<TIn>::element_type;
  Geometry g;
  for (unsigned k = 0; k < 4; ++k) {
    g.od[k] = out.dim(k);
    g.dd[k] = data.dim(k);
  }
  const uint64_t N = g.od[0] * g.od[1] * g.od[2] * g.od[3];
  if (N == 0) return 0;
  uint32_t a;
  if (!read_axis(axis, a) || !data_covers(g, a)) return 255;
  if (indices.total_storage_elements() < N || out.total_storage_elements() < N) {
    NN_LOG("%s:66:ERROR:gather indices or output hold fewer than %llu elements\n", (unsigned long long)N);
    return 255;
  }
  uint16_t* o = reinterpret_cast<uint16_t*>(out.data_ptr());
  EI const* d = data.data_ptr();
  int32_t const* ix = indices.data_ptr();
  const uint64_t D = g.od[3], WD = g.od[2] * D, HWD = g.od[1] * WD;
  for (uint64_t e = 0; e < N; ++e) {
    const uint64_t qd = e / D, qwd = e / WD, qhwd = e / HWD;
    uint64_t p[4] = {qhwd, qwd - qhwd * g.od[1], qd - qwd * g.od[2], e - qd * D};
    const int32_t v = ix[e];
    if (!index_ok(v, g.dd[a])) return 255;
    p[a] = uint64_t(v);
    const uint64_t de = ((p[0] * g.dd[1] + p[1]) * g.dd[2] + p[2]) * g.dd[3] + p[3];
    uint16_t x;
    if constexpr (sizeof(EI) == 1) {
      x = d[de];
    } else {
      std::memcpy(&x, &d[de], 2);
    }
    o[e] = x;
  }
  return 0;
}

template <typename TOut, typename TIn>
GraphStatus gather_elements_impl(CT<TOut>& out, CT<TIn> const& data, I32 const& indices, I32 const& axis) {
  if constexpr (TOut::memclass == MemoryClass::TCM) {
    return gather_elements_tcm<TOut, TIn>(out, data, indices, axis);
  } else {
    return gather_elements_element_loop<TOut, TIn>(out, data, indices, axis);
  }
}

GraphStatus gather_elements_generic_impl(Tensor& out, Tensor const& data, I32 const& indices, I32 const& axis) {
  if (out.rank() != 4 || data.rank() != 4) {
    NN_LOG("%s:68:ERROR:gather wants rank-4 tensors\n");
    return 255;
  }
  Geometry g;
  for (unsigned k = 0; k < 4; ++k) {
    g.od[k] = out.dim(k);
    g.dd[k] = data.dim(k);
  }
  if (g.od[0] * g.od[1] * g.od[2] * g.od[3] == 0) return 0;
  uint32_t a;
  if (!read_axis(axis, a) || !data_covers(g, a) || !indices_cover(indices, g)) return 255;
  Interface const &qo = *out.interface(), &qd = *data.interface();
  for (uint64_t b = 0; b < g.od[0]; ++b)
    for (uint64_t h = 0; h < g.od[1]; ++h)
      for (uint64_t w = 0; w < g.od[2]; ++w)
        for (uint64_t c = 0; c < g.od[3]; ++c) {
          long p[4] = {long(b), long(h), long(w), long(c)};
          const int32_t v = *static_cast<int32_t const*>(indices.element_addr(4, p));
          if (!index_ok(v, g.dd[a])) return 255;
          void* dst = out.element_addr(4, p);
          p[a] = long(v);
          qo.write_float(dst, qd.read_float(data.element_addr(4, p)));
        }
  return 0;
}

GraphStatus gather_elements_pack(CT<Tdefs::QuantUint8_TCM>& out, CT<Tdefs::QuantUint16_TCM> const& in) {
  const uint64_t N = elems(in);
  uint8_t* o = out.data_ptr();
  uint16_t const* p = in.data_ptr();
  for (uint64_t i = 0; i < N; ++i) o[i] = uint8_t(p[i] & 0xFFu);
  return 0;
}

bool pack_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (elems(in) > out.total_storage_bytes() || elems(in) > in.total_storage_elements()) {
    NN_LOG("%s:70:ERROR:gather pack output of %u bytes cannot hold %llu codes\n", out.total_storage_bytes(),
           (unsigned long long)elems(in));
    return false;
  }
  return true;
}

using namespace Tdefs;

#define GE(O, I) OP_TABLE_ENTRY_CLASS("z::GatherElements", "GatherElements", nullptr, kora::TypicalOp<&gather_elements_impl<O, I>, 0x4u>)

constexpr kora::op_table_row kGatherElementsOps[] = {
    GE(QuantUint16, QuantUint8),
    GE(QuantUint16_TCM, QuantUint8_TCM),
    GE(QuantUint16, QuantUint16),
    GE(QuantUint16_TCM, QuantUint16_TCM),
    GE(PlainFloat16, PlainFloat16),
    GE(PlainFloat16_TCM, PlainFloat16_TCM),
    OP_TABLE_ENTRY_CLASS("z::GatherElements.pack", "GatherElements.pack", nullptr,
                         CheckedOp<kora::TypicalOp<&gather_elements_pack, 0x4u>, &pack_fits>),
    OP_TABLE_ENTRY_CLASS("z::GatherElements", "GatherElements", nullptr,
                         kora::TypicalOp<&gather_elements_generic_impl, 0x4u>),
};
static_assert(std::size(kGatherElementsOps) == 8, "the gather_elements op table has 8 entries");

#undef GE

}  // namespace

KDU_OP_TABLE(gather_elements, kGatherElementsOps);
