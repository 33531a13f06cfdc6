// Graph output ops: ops without outputs of their own that write the tensor an
// earlier op produced into one of the graph's output tensors, whose data is
// the caller's output buffer for the current execute. The graph output is
// entry k of the graph's output list, k being dimension 3 of the index shape
// (the last shape input of every entry).
//
//   *Output       the whole graph output:
//                   flat 5-D data   through the interfaces, run by run;
//                   flat 4-D data   one linear transfer of the raw bytes on the
//                                   graph's DMA manager, left in flight;
//                   crouton data    a flat row-major image, a whole batch per
//                                   kernel call where the data is block-aligned,
//                                   tile by tile otherwise.
//   *OutputSlice  one box-shaped region of a graph output (origin per
//                 dimension, the data's extent, the whole last dimension): by
//                 DMA for flat data, through the tile path for crouton data.
//
// The file also holds two rewrite-time functions on op definitions (the
// rank-lowering of a slice through a Concat and a data-less int32
// constant), which no path of a loaded graph reaches.
//
// The DMA and tile paths copy raw elements: the data's element encoding is
// the graph output's. Before writing, every path checks that what it writes
// lies inside the graph output's storage (the caller's buffer) and what it
// reads inside the data tensor; a region that does not fit is refused (-1).
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "graph_io_lists.h"
#include "kernels/crouton_packing.h"
#include "op/op_table.h"
#include "output_slice_rewrite.h"
#include "rewrite/replacement.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "tensor/tensor_utility.h"
#include "tensor/tile.h"
#include "tensor/tile_store_window.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "output";

namespace {

using kora::graph_io::graph_dma_manager;
using kora::graph_io::graph_output_entry;
using kora::graph_io::num_graph_outputs;

using S4 = TensorShape<4>;
using S5 = TensorShape<5>;

template <typename T>
using CT = ConcreteTensor<T>;

template <typename T>
constexpr unsigned elem_bytes = unsigned(sizeof(typename T::element_type));

// The graph output named by the index shape: entry k of the list (null for an
// entry that holds no tensor); an index past the list logs and gives null
// with *out_of_range set.
Tensor* choose_graph_output(S4 const& index, Graph const& g) {
  const uint32_t k = index.dims[3];
  if (k >= num_graph_outputs(g)) {
    NN_LOG("%s:31:ERROR:Graph does not have %d outputs\n", int(k + 1u));
    return nullptr;
  }
  return graph_output_entry(g, k);
}

// Whether a window of rank N with the given extent and origin (last
// coordinate 0) over a dense array of the full dims with element size e lies
// inside the target's storage, and the data holds at least the extent.
template <unsigned N>
bool window_fits(Tensor const& target, Tensor const& data, uint32_t const* full, uint32_t const* origin,
                 uint32_t const* extent, unsigned e) {
  if (data.rank() != N) return false;
  if (const_cast<Tensor&>(target).raw_data() == nullptr) return false;
  uint64_t bytes = e;
  for (unsigned i = 0; i < N; ++i) {
    const uint64_t o = (origin != nullptr && i + 1 < N) ? origin[i] : 0;
    if (extent[i] > data.dim(i) || o + extent[i] > full[i]) return false;
    bytes *= full[i];
  }
  return bytes <= uint64_t(target.total_storage_bytes());
}

// Dense row-major byte strides of the full dims.
template <unsigned N>
void dense_strides(uint32_t const* full, unsigned e, uint32_t* strides) {
  strides[N - 1] = e;
  for (int i = int(N) - 2; i >= 0; --i) strides[i] = strides[i + 1] * full[i + 1];
}

// ---- whole output ----

// Flat 5-D data, element by element; a rank or dimension mismatch is logged
// by the copy, which then copies nothing, and fails the op (-1).
template <typename T>
int output_nd_impl(CT<T> const& in, S5 const&, S4 const& index, Graph const& g) {
  Tensor* target = choose_graph_output(index, g);
  if (target == nullptr) return -1;
  if (!kora::graph_io::storage_holds_elements(*target) || !kora::graph_io::storage_holds_elements(in)) {
    NN_LOG("%s:32:ERROR:Output without storage for its elements\n");
    return -1;
  }
  return kora::tensor_copy(*target, in) == 0 ? 0 : -1;
}

// Flat 4-D data: one linear transfer of its bytes into the graph output.
template <unsigned E>
int output_via_dma_layout(Tensor const& in, S4 const& index, Graph const& g) {
  const std::array<unsigned, 4> d = in.get_dims_4();
  const uint64_t len = uint64_t(d[0]) * d[1] * d[2] * d[3] * E;
  Tensor* target = choose_graph_output(index, g);
  if (target == nullptr) {
    NN_LOG("%s:181:ERROR:bad output select in output_via_dma_layout.\n");
    return -1;
  }
  if (len > uint64_t(target->total_storage_bytes())) {
    NN_LOG("%s:183:ERROR:output_via_dma_layout: %llu bytes of data exceed graph output %d of %u bytes\n",
           (unsigned long long)len, int(index.dims[3]), target->total_storage_bytes());
    return -1;
  }
  if (len == 0) return 0;
  if (!kora::graph_io::storage_holds(*target, 0, len) || !kora::graph_io::storage_holds(in, 0, len)) {
    NN_LOG("%s:184:ERROR:output_via_dma_layout: graph output %d or its data has no storage for %llu bytes\n",
           int(index.dims[3]), (unsigned long long)len);
    return -1;
  }
  void const* src = const_cast<Tensor&>(in).raw_data();
  (void)graph_dma_manager(g).do_memcpy(target->raw_data(), src, unsigned(len), 0);
  return 0;
}

template <typename T>
int output_via_dma_impl(CT<T> const& in, S4 const&, S4 const& index, Graph const& g) {
  return output_via_dma_layout<elem_bytes<T>>(in, index, g);
}

// Crouton data into the graph output k through a store window: the whole
// output (no origin) or the region at the origin with the data's extent.
template <unsigned E, typename L>
int out_via_tiles(LayoutTensor<L> const& in, S4 const& full, S4 const& index, Graph const& g, S4 const* origin) {
  Tensor* target = choose_graph_output(index, g);
  if (target == nullptr) {
    NN_LOG("%s:74:ERROR:bad input in out_via_tiles.\n");
    return -1;
  }
  uint32_t extent[4];
  for (unsigned i = 0; i < 4; ++i) extent[i] = (origin != nullptr && i < 3) ? in.dim(i) : full.dims[i];
  if (!window_fits<4>(*target, in, full.dims, origin != nullptr ? origin->dims : nullptr, extent, E)) {
    NN_LOG("%s:76:ERROR:out_via_tiles: region does not fit graph output %d\n", int(index.dims[3]));
    return -1;
  }
  static const unsigned zeros[4] = {0, 0, 0, 0};
  static const S4 no_origin(zeros);
  const S4 extent_shape(extent);
  tileExt::TileStoreWindow<E, 4u> win(*target, extent_shape, origin != nullptr ? *origin : no_origin, full, E);

  Shape<4> const& s = *in.shape();
  constexpr unsigned tile_w = 8 / E;
  if constexpr (E == 1 || E == 2) {
    if (s.pad[1] % 8 == 0 && s.pad[2] % tile_w == 0 && s.pad[3] % 32 == 0) {
      // Block-aligned data: one conversion per batch, starting at the block
      // that holds the batch's first element.
      const uint32_t db = s.padded[3] / 32, wb = s.padded[2] / tile_w, hb = s.padded[1] / 8;
      for (uint32_t b = 0; b < win.window[0]; ++b) {
        const uint32_t first = (((b + s.pad[0]) * hb + s.pad[1] / 8) * wb + s.pad[2] / tile_w) * db + s.pad[3] / 32;
        const CroutonView view{kdu::kernels::view_word(in.blocktab_ptr() + first), db, wb * db, win.window[2],
                               win.window[1], win.window[3]};
        auto* dst = reinterpret_cast<void*>(uintptr_t(win.origin_addr + b * win.strides[0]));
        if constexpr (E == 1) {
          convert_from_crouton_b(static_cast<uint8_t*>(dst), &view, 8, int32_t(win.strides[1]));
        } else {
          convert_from_crouton_h(static_cast<uint16_t*>(dst), &view, int32_t(win.strides[1] / 2));
        }
      }
      return 0;
    }
  }
  alignas(128) unsigned char buf[kora::tileExt_priv::kTileBytes];
  const int pad_h = s.pad[1], pad_w = s.pad[2];
  const int ext_h = int(win.window[1]), ext_w = int(win.window[2]), ext_d = int(win.window[3]);
  for (uint32_t b = 0; b < win.window[0]; ++b) {
    for (int h = -pad_h; h < ext_h; h += 8) {
      const unsigned rows = unsigned(std::min(ext_h - h, 8));
      for (int w = -pad_w; w < ext_w; w += int(tile_w)) {
        for (int d = 0; d < ext_d; d += 32) {
          unsigned char const* tile = in.read_tile(rows, buf, b, h, w, d);
          win.write_tile(rows, tile, b, h, w, d);
        }
      }
    }
  }
  return 0;
}

template <typename T>
int output_via_tile_impl(CT<T> const& in, S4 const& full, S4 const& index, Graph const& g) {
  return out_via_tiles<elem_bytes<T>>(in.layout_base(), full, index, g, nullptr);
}

// ---- output slices ----

// Queues a 2-D transfer of h rows of w bytes (source stride w, destination
// stride p) on the graph's DMA manager.
void queue_rows(kora::DMA_Manager& dma, char* dst, char const* src, uint32_t w, uint32_t h, uint32_t p) {
  (void)dma.do_memcpy2d(dst, src, w, h, p, w, 0);
}

// Flat 4-D data into the region at the origin: one transfer per batch,
// linear when the region spans whole output rows.
template <unsigned E, typename L>
int output_slice_via_dma_layout(LayoutTensor<L> const& in, S4 const& full, S4 const& origin, S4 const& index,
                                Graph const& g) {
  Tensor* target = choose_graph_output(index, g);
  if (target == nullptr) {
    NN_LOG("%s:213:ERROR:bad input in output_slice_via_dma_layout.\n");
    return -1;
  }
  const uint32_t extent[4] = {in.dim(0), in.dim(1), in.dim(2), full.dims[3]};
  if (!window_fits<4>(*target, in, full.dims, origin.dims, extent, E)) {
    NN_LOG("%s:215:ERROR:output_slice_via_dma_layout: region does not fit graph output %d\n", int(index.dims[3]));
    return -1;
  }
  if (in.data_ptr() == nullptr) {
    NN_LOG("%s:216:ERROR:output_slice_via_dma_layout: data without storage\n");
    return -1;
  }
  const tileExt::TileStoreWindowBase<4u> win(*target, *in.shape(), origin, full, E);
  kora::DMA_Manager& dma = graph_dma_manager(g);
  char const* src = static_cast<char const*>(in.data_ptr());
  auto* dst = reinterpret_cast<char*>(uintptr_t(win.origin_addr));
  const uint32_t row = extent[2] * extent[3] * E;
  const uint32_t plane = row * extent[1];
  for (uint32_t b = 0; b < extent[0]; ++b) {
    if (row == win.strides[1]) {
      (void)dma.do_memcpy(dst, src, plane, 0);
    } else {
      queue_rows(dma, dst, src, row, extent[1], win.strides[1]);
    }
    src += plane;
    dst += win.strides[0];
  }
  return 0;
}

// Flat 5-D data into the region at the origin: the largest contiguous pieces
// the region allows (one per first index, one per pair of first indices, or
// 2-D pieces of whole rows).
template <unsigned E, typename L>
int output_slice_via_dma_layout_5d(LayoutTensor<L> const& in, S5 const& full, S5 const& origin, S4 const& index,
                                   Graph const& g) {
  Tensor* target = choose_graph_output(index, g);
  if (target == nullptr) {
    NN_LOG("%s:213:ERROR:bad input in output_slice_via_dma_layout.\n");
    return -1;
  }
  const uint32_t X[5] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3), full.dims[4]};
  if (!window_fits<5>(*target, in, full.dims, origin.dims, X, E)) {
    NN_LOG("%s:215:ERROR:output_slice_via_dma_layout: region does not fit graph output %d\n", int(index.dims[3]));
    return -1;
  }
  if (in.data_ptr() == nullptr) {
    NN_LOG("%s:216:ERROR:output_slice_via_dma_layout: data without storage\n");
    return -1;
  }
  uint32_t S[5];
  dense_strides<5>(full.dims, E, S);
  char* start = static_cast<char*>(target->raw_data());
  for (unsigned i = 0; i < 4; ++i) start += uint64_t(origin.dims[i]) * S[i];
  kora::DMA_Manager& dma = graph_dma_manager(g);
  char const* src = static_cast<char const*>(in.data_ptr());
  const uint32_t row = X[3] * X[4] * E;
  const uint32_t plane = row * X[2];
  const uint32_t cube = plane * X[1];
  if (plane == S[1]) {
    char* dst = start;
    for (uint32_t i0 = 0; i0 < X[0]; ++i0) {
      (void)dma.do_memcpy(dst, src, cube, 0);
      src += cube;
      dst += S[0];
    }
    return 0;
  }
  for (uint32_t i0 = 0; i0 < X[0]; ++i0) {
    for (uint32_t i1 = 0; i1 < X[1]; ++i1) {
      char* dst = start + uint64_t(i0) * S[0] + uint64_t(i1) * S[1];
      if (row == S[2]) {
        (void)dma.do_memcpy(dst, src, plane, 0);
      } else {
        queue_rows(dma, dst, src, row, X[2], S[2]);
      }
      src += plane;
    }
  }
  return 0;
}

template <typename T>
int output_slice_via_dma_impl(CT<T> const& in, S4 const& full, S4 const& origin, S4 const& index, Graph const& g) {
  return output_slice_via_dma_layout<elem_bytes<T>>(in.layout_base(), full, origin, index, g);
}

template <typename T>
int output_slice_via_dma_impl_5d(CT<T> const& in, S5 const& full, S5 const& origin, S4 const& index,
                                 Graph const& g) {
  return output_slice_via_dma_layout_5d<elem_bytes<T>>(in.layout_base(), full, origin, index, g);
}

template <typename T>
int output_slice_via_tile_impl(CT<T> const& in, S4 const& full, S4 const& origin, S4 const& index,
                               Graph const& g) {
  return out_via_tiles<elem_bytes<T>>(in.layout_base(), full, index, g, &origin);
}

// ---- the op table ----

using namespace Tdefs;

#define OUTPUT(T) OP_TABLE_ENTRY("z::*Output", "*Output", output_nd_impl<T>)
#define OUT_DMA(T)                                                                   \
  OP_TABLE_ENTRY_FLAGS("z::*Output", "*Output", 0x10u, output_via_dma_impl<T>),      \
      OP_TABLE_ENTRY_FLAGS("z::*OutputSlice", "*OutputSlice", 0x10u, output_slice_via_dma_impl<T>)
#define OUT_DMA5(T) OP_TABLE_ENTRY_FLAGS("z::*OutputSlice", "*OutputSlice", 0x10u, output_slice_via_dma_impl_5d<T>)
#define OUT_TILE(T)                                                           \
  OP_TABLE_ENTRY("z::*Output", "*Output", output_via_tile_impl<T>),           \
      OP_TABLE_ENTRY("z::*OutputSlice", "*OutputSlice", output_slice_via_tile_impl<T>)

constexpr kora::op_table_row kOutputOps[] = {
    OUTPUT(QuantUint16_5D),     OUTPUT(QuantUint8_5D),      OUTPUT(PlainFloat5D),
    OUT_DMA(QuantUint8),        OUT_DMA5(QuantUint8_5D),    OUT_DMA(QuantUint8_TCM),   OUT_DMA5(QuantUint8_5D_TCM),
    OUT_DMA(QuantUint16),       OUT_DMA5(QuantUint16_5D),   OUT_DMA(QuantUint16_TCM),  OUT_DMA5(QuantUint16_5D_TCM),
    OUT_DMA(QuantInt8),         OUT_DMA(QuantInt8_TCM),     OUT_DMA(QuantInt16),       OUT_DMA(QuantInt16_TCM),
    OUT_DMA(QuantInt32),        OUT_DMA(QuantInt32_TCM),    OUT_DMA(Int32),            OUT_DMA(Int32_TCM),
    OUT_DMA(PlainFloat),        OUT_DMA(PlainFloat_TCM),    OUT_DMA(PlainFloat16),     OUT_DMA5(PlainFloat16_5D),
    OUT_DMA(PlainFloat16_TCM),  OUT_DMA5(PlainFloat16_5D_TCM),
    OUT_TILE(QUint8Crouton),    OUT_TILE(QUint8Crouton_TCM),  OUT_TILE(QInt8Crouton),    OUT_TILE(QInt8Crouton_TCM),
    OUT_TILE(QUint16Crouton),   OUT_TILE(QUint16Crouton_TCM), OUT_TILE(QInt16Crouton),   OUT_TILE(QInt16Crouton_TCM),
    OUT_TILE(QInt32Crouton),    OUT_TILE(QInt32Crouton_TCM),  OUT_TILE(F16Crouton),      OUT_TILE(F16Crouton_TCM),
    OUT_TILE(Int32Crouton),     OUT_TILE(Int32Crouton_TCM),
};
static_assert(std::size(kOutputOps) == 69, "the output op table has 69 entries");

#undef OUTPUT
#undef OUT_DMA
#undef OUT_DMA5
#undef OUT_TILE

}  // namespace

KDU_OP_TABLE(output, kOutputOps);

// ---- rewrite-time functions (output_slice_rewrite.h) ----

namespace kdu_rewrite {

namespace {

std::vector<OpRef> const& checked_inputs(OpDef const& d, size_t n) {
  if (d.inputs.size() < n) throw std::out_of_range("vector");
  return d.inputs;
}

}  // namespace

OpRef output_slice_merge_leading_dims(kora::Replacement& rp, OpDef const& slice) {
  auto const& in = checked_inputs(slice, 4);
  OpDef const& producer = in[0].dereference(rp.ctx);
  OutputDef const& full = in[1].dereference(rp.ctx).output_def;
  OutputDef const& origin = in[2].dereference(rp.ctx).output_def;
  const uint32_t d1 = producer.output_def.dims[1];

  // The producer's output with its first two dims merged.
  OpDef like = producer.make_output_exemplar(nullptr, nullptr);
  OutputDef& o = like.output_def;
  if (o.rank >= 2) {
    o.dims[0] *= o.dims[1];
    for (unsigned i = 1; i + 1 < o.rank; ++i) o.dims[i] = o.dims[i + 1];
    o.dims[o.rank - 1] = 0;
    o.rank -= 1;
  }
  const OpRef concat =
      kora::repl::gen_node(kora::string_tag_t::map_str("Concat"), checked_inputs(producer, 1), like, "z");

  // Full shape and origin one rank lower.
  const unsigned n = full.rank < 2 ? 1u : full.rank - 1;
  unsigned f[8] = {}, org[8] = {};
  f[0] = full.dims[0] * (full.rank >= 2 ? full.dims[1] : 1u);
  org[0] = origin.dims[0] * d1 + (origin.rank >= 2 ? origin.dims[1] : 0u);
  for (unsigned i = 1; i < n; ++i) {
    f[i] = full.dims[i + 1];
    org[i] = i + 1 < origin.rank ? origin.dims[i + 1] : 0u;
  }
  const OpRef full_shape = rp.gen_Shape_in_graph(slice, int(n), f);
  const OpRef origin_shape = rp.gen_Shape_in_graph(slice, int(n), org);
  return kora::repl::gen_node(kora::string_tag_t::map_str("*OutputSlice"), {concat, full_shape, origin_shape, in[3]},
                              slice, "z");
}

OpRef output_slice_zero_int32_like(kora::Replacement& rp, OpRef ref) {
  OpDef const& d = ref.dereference(rp.ctx);
  OutputDef o{};
  o.rank = d.output_def.rank;
  o.dtype = DType::Int32;
  o.zero_offset = 0;
  o.stepsize = 0.0f;
  return rp.gen_Const_int32_common(d, o, nullptr, 0);
}

}  // namespace kdu_rewrite
