// Graph input ops: the ops through which a request's data enters the op
// layer. The call interface has attached the caller's input buffers to the
// graph's input tensors; each op here copies one graph input (chosen by the
// index shape's dimension 3) into a working tensor of the graph:
//
//   *Input          whole input through the interfaces (converts element
//                   type and quantisation; flat tensors row by row, bytes
//                   copied as they are where the encodings agree);
//   *InputSlice     a contiguous run of rows (or frames) of the input into a
//                   flat TCM tensor by one linear transfer on the graph's DMA
//                   manager, left in flight;
//   *Input5D        a contiguous run of a rank-5 input into a rank-5 TCM
//                   tensor, the same way;
//   *InputSlicePad  a window of the input into a flat TCM tensor by 2-D
//                   transfers on a private overlapped DMA, the rows and columns
//                   outside the input filled with a pad value; complete when
//                   the op returns.
//
// The slice ops copy raw bytes: the graph input's storage is taken as flat
// row-major data of the entry's element size.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dma/overlapped_dma.h"
#include "graph_io_lists.h"
#include "kernels/data_movement.h"
#include "op/op_table.h"
#include "saturate.h"
#include "tensor/float16.h"
#include "tensor/layout_flat.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
#include "tensor/tensor_utility.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "input";

namespace {

using kora::graph_io::graph_dma_manager;
using kora::graph_io::graph_input_entry;
using kora::graph_io::num_graph_inputs;

using S4 = TensorShape<4>;
using S5 = TensorShape<5>;

template <typename T>
constexpr unsigned elem_bytes = unsigned(sizeof(typename T::element_type));

// The graph input named by dimension 3 of the index shape: the list's entry
// (which may hold no tensor), or null after a message when the index is past
// the list.
Tensor* find_graph_input(S4 const& index, Graph const& g) {
  const uint32_t idx = index.dims[3];
  if (idx < num_graph_inputs(g)) return graph_input_entry(g, idx);
  NN_LOG("%s:33:ERROR:Graph does not have %d inputs\n", int(idx + 1u));
  return nullptr;
}

// The same for the slice ops, which work on the entry's storage: an entry
// without a tensor is refused with a message of its own.
Tensor* find_graph_input_storage(S4 const& index, Graph const& g) {
  const uint32_t idx = index.dims[3];
  if (idx >= num_graph_inputs(g)) {
    NN_LOG("%s:33:ERROR:Graph does not have %d inputs\n", int(idx + 1u));
    return nullptr;
  }
  Tensor* t = graph_input_entry(g, idx);
  if (t == nullptr) NN_LOG("%s:34:ERROR:Graph input %d holds no tensor\n", int(idx));
  return t;
}

uint64_t dims_product(Tensor const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < t.rank(); ++i) n *= t.dim(i);
  return n;
}

// Whether [offset, offset + len) lies inside the tensor's storage (and the
// tensor has storage at all).
bool run_inside(Tensor const& t, uint64_t offset, uint64_t len) {
  return kora::graph_io::storage_holds(t, offset, len);
}

// The element-by-element copies: both tensors must hold their elements.
bool both_hold_elements(Tensor const& out, Tensor const& in) {
  if (kora::graph_io::storage_holds_elements(out) && kora::graph_io::storage_holds_elements(in)) return true;
  NN_LOG("%s:58:ERROR:Input without storage for its elements\n");
  return false;
}

// ---- *Input ----

// Whole graph input into a rank-4 output, converting element by element.
template <typename OutT>
int input_impl(OutT& out, S4 const& index, S4 const&, S4 const&, Graph const& g) {
  Tensor* in = find_graph_input(index, g);
  if (in == nullptr) {
    NN_LOG("%s:57:ERROR:bad input to input_impl.\n");
    return -1;
  }
  if (!both_hold_elements(out, *in)) return -1;
  kora::tensor_copy_4d(out, *in);
  return 0;
}

// Whole graph input into a rank-5 output; a rank or dimension mismatch is
// logged by the copy, which then copies nothing, and fails the op (-1).
template <typename OutT>
int input_nd_impl(OutT& out, S4 const& index, S5 const&, S5 const&, Graph const& g) {
  Tensor* in = find_graph_input(index, g);
  if (in == nullptr) {
    NN_LOG("%s:46:ERROR:bad input to input_impl.\n");
    return -1;
  }
  if (!both_hold_elements(out, *in)) return -1;
  return kora::tensor_copy(out, *in) == 0 ? 0 : -1;
}

// ---- *InputSlice, *Input5D ----

// Rows (rank-4 input) or frames (rank-5 input) of the graph input, starting
// in batch input_origin[0], into the whole output. Parameters 3 and 5 are not
// read. The run must be one contiguous piece of the input: the output spans
// whole rows (whole frames), several output batches span the whole height
// (all frames), and the run lies inside the input's storage; otherwise the op
// refuses with 255, as it does for a slice that would need padding.
template <typename OutT, typename InT, unsigned N>
int Input_ContiguousSlice_dma(OutT& out, S4 const& out_origin, TensorShape<N> const& in_origin,
                              TensorShape<N> const&, S4 const& index, TensorShape<N> const&, S4 const& geometry,
                              Graph const& g) {
  static_assert(N == 4 || N == 5, "rank-4 or rank-5 graph inputs");
  constexpr unsigned E = elem_bytes<InT>;
  Tensor* in = find_graph_input_storage(index, g);
  if (in == nullptr) return -1;

  // The sliced dimension: height for a rank-4 input, frames for a rank-5 one.
  constexpr unsigned out_dim = N == 4 ? 1 : 0;
  constexpr unsigned geo_dim = N == 4 ? 1 : 0;
  const int64_t start = int64_t(in_origin.dims[1]) - int64_t(out_origin.dims[out_dim]);
  const int64_t first = std::max<int64_t>(start, 0);
  const int64_t end = std::min<int64_t>(int64_t(geometry.dims[geo_dim]), start + int64_t(out.dim(out_dim)));
  if (end - first != int64_t(out.dim(out_dim))) {
    NN_LOG("%s:114:ERROR:InputSlice with requested padding\n");
    return 255;
  }

  bool contiguous;
  uint64_t piece;  // elements per row (rank 4) or per frame (rank 5)
  if constexpr (N == 4) {
    contiguous = out.dim(2) == geometry.dims[2] && out.dim(3) == geometry.dims[3] &&
                 (out.dim(0) <= 1 || out.dim(1) == geometry.dims[1]);
    piece = uint64_t(geometry.dims[2]) * geometry.dims[3];
  } else {
    contiguous = out.dim(1) == geometry.dims[1] && out.dim(2) == geometry.dims[2] && out.dim(3) == geometry.dims[3];
    piece = uint64_t(geometry.dims[1]) * geometry.dims[2] * geometry.dims[3];
  }
  const uint64_t src_piece = uint64_t(first) + uint64_t(in_origin.dims[0]) * geometry.dims[geo_dim];
  const uint64_t src_offset = src_piece * piece * E;
  const uint64_t dst_offset = uint64_t(first - start) * piece * E;
  const uint64_t len = dims_product(out) * E;
  if (in->raw_data() == nullptr || out.raw_data() == nullptr) {
    NN_LOG("%s:116:ERROR:InputSlice input or output has no storage\n");
    return 255;
  }
  if (!contiguous || !run_inside(*in, src_offset, len) || !run_inside(out, dst_offset, len)) {
    NN_LOG("%s:117:ERROR:InputSlice is not one contiguous run of the input\n");
    return 255;
  }

  char const* src = static_cast<char const*>(in->raw_data()) + src_offset;
  char* dst = static_cast<char*>(out.raw_data()) + dst_offset;
  (void)graph_dma_manager(g).do_memcpy(dst, src, unsigned(len), 0);
  return 0;
}

// A rank-5 graph input from the input origin on, the output's length of
// contiguous bytes, into a rank-5 output. The output must span whole
// dimensions 1 to 4 of the input and the run must lie inside the input's
// storage; otherwise 255.
template <typename OutT, typename InT>
int Input_ContiguousSlice_dma_5d_to_5d(OutT& out, S5 const& in_origin, S4 const& index, Graph const& g) {
  using in_layout_tensor = LayoutTensor<typename InT::layout>;
  constexpr unsigned E = elem_bytes<InT>;
  Tensor* found = find_graph_input_storage(index, g);
  if (found == nullptr) return -1;
  auto* in = dynamic_cast<in_layout_tensor*>(found);
  if (in == nullptr) {
    NN_LOG("%s:135:ERROR:Input5D graph input %d is not a flat rank-5 tensor\n", int(index.dims[3]));
    return -1;
  }
  uint32_t const* p = in->shape()->padded;
  uint32_t const* o = in_origin.dims;
  const uint64_t offset = (((uint64_t(o[0]) * p[1] + o[1]) * p[2] + o[2]) * p[3] + o[3]) * uint64_t(p[4]) + o[4];
  const uint64_t len = dims_product(out) * E;
  bool contiguous = true;
  for (unsigned i = 1; i < 5; ++i) contiguous = contiguous && out.dim(i) == in->dim(i);
  if (!contiguous || !run_inside(*in, offset * E, len) || !run_inside(out, 0, len)) {
    NN_LOG("%s:117:ERROR:InputSlice is not one contiguous run of the input\n");
    return 255;
  }
  char const* src = static_cast<char const*>(in->data_ptr()) + offset * E;
  (void)graph_dma_manager(g).do_memcpy(out.raw_data(), src, unsigned(len), 0);
  return 0;
}

// ---- *InputSlicePad ----

// The 32-bit fill pattern of a pad parameter; false when the pad tensor has
// no element to read.
bool has_first_element(Tensor const& t) {
  for (unsigned i = 0; i < t.rank(); ++i)
    if (t.dim(i) == 0) return false;
  return true;
}

// Any tensor: element (0, 0, 0, 0) read through its interface, truncated.
bool fill_pattern(Tensor const& pad, uint32_t& pattern) {
  if (!has_first_element(pad)) return false;
  const long zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const float v = pad.interface()->read_float(pad.element_addr(4, zero));
  pattern = uint32_t(kora::sat_trunc<int32_t>(v));
  return true;
}
// A flat Int32 tensor: its first stored word as it is.
bool fill_pattern(ConcreteTensor<Tdefs::Int32> const& pad, uint32_t& pattern) {
  if (!has_first_element(pad)) return false;
  std::memcpy(&pattern, pad.data_ptr(), 4);
  return true;
}
// A float scalar: its value in half precision.
bool fill_pattern(TensorSclrDT<DType::Float32> const& pad, uint32_t& pattern) {
  uint32_t bits;
  std::memcpy(&bits, &pad.value, 4);
  pattern = kora::float_bits_to_half(bits);
  return true;
}
// A flat float tensor: its first stored float in half precision.
bool fill_pattern(ConcreteTensor<Tdefs::PlainFloat> const& pad, uint32_t& pattern) {
  if (!has_first_element(pad)) return false;
  uint32_t bits;
  std::memcpy(&bits, pad.data_ptr(), 4);
  pattern = kora::float_bits_to_half(bits);
  return true;
}

// A window of the graph input into the output; the output's rows and columns
// outside the input take the pad pattern. Kinds by (input rank, output rank):
// 4 to 4, 5 to 4 (frames counted across batches) and 5 to 5. Parameters 3
// and 6 are not read.
//
// The op refuses (-1) a window it cannot copy soundly: output depth other
// than the input's, a window that misses the input in height or width, a
// batch or frame range outside the input, or a geometry larger than the
// input's storage.
template <typename OutT, typename InT, typename PadT, unsigned IR, unsigned OR>
int Input_SlicePad_impl(OutT& out, TensorShape<OR> const& out_origin, TensorShape<IR> const& in_origin,
                        TensorShape<OR> const&, PadT const& pad, S4 const& index, TensorShape<IR> const&,
                        TensorShape<IR> const& geometry, Graph const& g) {
  static_assert((IR == 4 && OR == 4) || (IR == 5 && OR == 4) || (IR == 5 && OR == 5), "slice kinds");
  constexpr unsigned E = elem_bytes<InT>;
  Tensor* in = find_graph_input_storage(index, g);
  if (in == nullptr) return -1;

  uint32_t pattern = 0;
  if (!fill_pattern(pad, pattern)) {
    NN_LOG("%s:160:ERROR:InputSlicePad pad value has no element\n");
    return -1;
  }

  // Window geometry.
  constexpr unsigned oh_dim = OR == 4 ? 1 : 2;  // output height, width, depth
  constexpr unsigned ih_dim = IR == 4 ? 1 : 2;  // input origin and geometry height, width, depth
  const int64_t ho = out_origin.dims[oh_dim], wo = out_origin.dims[oh_dim + 1];
  const int64_t hi = in_origin.dims[ih_dim], wi = in_origin.dims[ih_dim + 1];
  const int64_t H = geometry.dims[ih_dim], W = geometry.dims[ih_dim + 1], D = geometry.dims[ih_dim + 2];
  const int64_t OH = out.dim(oh_dim), OW = out.dim(oh_dim + 1), OD = out.dim(oh_dim + 2);

  // Output planes and the first and last source plane (in planes of H x W x D).
  int64_t planes, inner = 1, src_first, src_planes;
  if constexpr (IR == 4) {
    planes = out.dim(0);
    src_first = in_origin.dims[0];
    src_planes = geometry.dims[0];
  } else if constexpr (OR == 4) {
    planes = out.dim(0);
    src_first = int64_t(in_origin.dims[0]) * geometry.dims[1] + in_origin.dims[1];
    src_planes = int64_t(geometry.dims[0]) * geometry.dims[1];
  } else {
    inner = out.dim(1);
    planes = int64_t(out.dim(0)) * inner;
    src_first = int64_t(in_origin.dims[0]) * geometry.dims[1] + in_origin.dims[1];
    src_planes = int64_t(geometry.dims[0]) * geometry.dims[1];
  }
  if (planes == 0 || OH == 0 || OW == 0 || OD == 0) return 0;  // nothing to write

  const int64_t hs = hi - ho, ws = wi - wo;
  const int64_t h0 = std::max<int64_t>(hs, 0), h1 = std::min<int64_t>(hs + OH, H);
  const int64_t rows = h1 - h0, top = h0 - hs, bottom = OH - (rows + top);
  const int64_t w0 = std::max<int64_t>(ws, 0), w1 = std::min<int64_t>(ws + OW, W);
  const int64_t cols = w1 - w0, left = w0 - ws, right = OW - (cols + left);

  bool sound = OD == D && rows >= 1 && cols >= 1;
  if constexpr (IR == 5 && OR == 5) {
    sound = sound && int64_t(in_origin.dims[0]) + out.dim(0) <= int64_t(geometry.dims[0]) &&
            int64_t(in_origin.dims[1]) + inner <= int64_t(geometry.dims[1]);
  } else {
    sound = sound && src_first + planes <= src_planes;
  }
  const uint64_t geometry_bytes = uint64_t(src_planes) * uint64_t(H) * uint64_t(W) * uint64_t(D) * E;
  sound = sound && run_inside(*in, 0, geometry_bytes) && run_inside(out, 0, uint64_t(planes) * OH * OW * OD * E);
  if (!sound) {
    NN_LOG("%s:175:ERROR:InputSlicePad window does not fit the input\n");
    return -1;
  }

  const uint32_t out_row = uint32_t(OW * OD);       // output row pitch, elements
  const uint32_t out_plane = uint32_t(OH) * out_row;  // output plane, elements
  const uint32_t in_row = uint32_t(W * D);          // input row pitch, elements
  const uint32_t copy_w = uint32_t(cols * D);       // copied elements per row
  char const* src_base = static_cast<char const*>(in->raw_data());
  char* dst_base = static_cast<char*>(out.raw_data());

  kora::OverlappedDMA<16u> dma(0);
  for (int64_t p = 0; p < planes; ++p) {
    int64_t sp;
    if constexpr (IR == 5 && OR == 5) {
      const int64_t n = p / inner, t = p % inner;
      sp = (int64_t(in_origin.dims[0]) + n) * geometry.dims[1] + in_origin.dims[1] + t;
    } else {
      sp = src_first + p;
    }
    char const* src = src_base + uint64_t(((sp * H + h0) * W + w0) * D) * E;
    char* plane = dst_base + uint64_t(p) * out_plane * E;
    char* dst = plane + (uint64_t(top) * out_row + uint64_t(left) * OD) * E;

    const uint32_t width = copy_w * E, dst_pitch = out_row * E, src_pitch = in_row * E;
    if ((width | dst_pitch | src_pitch | uint32_t(rows)) <= kora::kDmaMax16) {
      dma.do_memcpy2d_short(dst, src, width, uint32_t(rows), dst_pitch, src_pitch);
    } else {
      dma.do_memcpy2d_slowpath(dst, src, width, uint32_t(rows), dst_pitch, src_pitch);
    }

    // Pads, while the interior moves: top and bottom as single runs, left and
    // right over the copied rows.
    if (top > 0) vmemset_2d_h(plane, pattern, int32_t(top * out_row), int32_t(top * out_row), 1, int32_t(E));
    if (OH > rows + top) {
      vmemset_2d_h(plane + uint64_t(rows + top) * out_row * E, pattern, int32_t(bottom * out_row),
                   int32_t(bottom * out_row), 1, int32_t(E));
    }
    char* first_row = plane + uint64_t(top) * out_row * E;
    if (left > 0) vmemset_2d_h(first_row, pattern, int32_t(out_row), int32_t(left * D), int32_t(rows), int32_t(E));
    if (OW > cols + left) {
      vmemset_2d_h(first_row + uint64_t(cols + left) * OD * E, pattern, int32_t(out_row), int32_t(right * D),
                   int32_t(rows), int32_t(E));
    }
  }
  // The chain completes in order: the newest transfer done means all are.
  if (dma.count != 0) dma.wait_inner(dma.ring, 16, (dma.count - 1) % 16);
  return 0;
}

// ---- the op table ----

template <typename T>
using CT = ConcreteTensor<T>;
using namespace Tdefs;

#define IN_ROW(variant, flags, ...) OP_TABLE_ENTRY_FLAGS("z::" variant, variant, flags, __VA_ARGS__)
#define IN_ROW_F5E(variant, flags, ...)                                                                   \
  OP_TABLE_ENTRY_CLASS("z::" variant, variant,                                                           \
                       &kora::register_tensor_types<ConcreteTensor<Tdefs::PlainFloat16_5D_TCM>>, \
                       kora::TypicalOp<__VA_ARGS__, flags>)

constexpr kora::op_table_row kInputOps[] = {
    IN_ROW("*Input", 0x4u, input_impl<Tensor>),
    IN_ROW("*Input", 0x4u, input_impl<CT<PlainFloat>>),
    IN_ROW("*Input", 0x4u, input_impl<CT<QuantUint8>>),
    IN_ROW("*Input", 0x4u, input_impl<CT<QuantInt8>>),
    IN_ROW("*Input", 0x4u, input_impl<CT<QuantInt16>>),
    IN_ROW("*Input", 0x4u, input_nd_impl<CT<QuantUint8_5D>>),
    IN_ROW("*Input", 0x4u, input_nd_impl<CT<QuantUint16_5D>>),
    IN_ROW("*Input", 0x4u, input_nd_impl<CT<PlainFloat5D>>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantUint8_TCM>, QuantUint8, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantInt8_TCM>, QuantInt8, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantInt16_TCM>, QuantInt16, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantUint16_TCM>, QuantUint16, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<PlainFloat_TCM>, PlainFloat, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<Int32_TCM>, Int32, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantUint8_TCM>, QuantUint8, Tensor, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantInt8_TCM>, QuantInt8, Tensor, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantInt16_TCM>, QuantInt16, Tensor, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<PlainFloat_TCM>, PlainFloat, Tensor, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<Int32_TCM>, Int32, Tensor, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<PlainFloat_TCM>, PlainFloat, CT<Int32>, 4, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantUint8_TCM>, QuantUint8_5D, 5>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantUint16_TCM>, QuantUint16_5D, 5>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<QuantInt8_TCM>, QuantInt8_5D, 5>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<PlainFloat16_TCM>, PlainFloat16_5D, 5>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<PlainFloat_TCM>, PlainFloat5D, 5>),
    IN_ROW("*Input5D", 0x10u, Input_ContiguousSlice_dma_5d_to_5d<CT<QuantUint8_5D_TCM>, QuantUint8_5D>),
    IN_ROW("*Input5D", 0x10u, Input_ContiguousSlice_dma_5d_to_5d<CT<QuantUint16_5D_TCM>, QuantUint16_5D>),
    IN_ROW("*Input5D", 0x10u, Input_ContiguousSlice_dma_5d_to_5d<CT<PlainFloat_5D_TCM>, PlainFloat5D>),
    IN_ROW_F5E("*Input5D", 0x10u,
               &Input_ContiguousSlice_dma_5d_to_5d<CT<PlainFloat16_5D_TCM>, PlainFloat16_5D>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantUint8_TCM>, QuantUint8_5D, Tensor, 5, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantInt8_TCM>, QuantInt8_5D, Tensor, 5, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantUint16_TCM>, QuantUint16_5D, Tensor, 5, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<PlainFloat16_TCM>, PlainFloat16_5D, Tensor, 5, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<PlainFloat_TCM>, PlainFloat5D, Tensor, 5, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantUint8_5D_TCM>, QuantUint8_5D, Tensor, 5, 5>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantUint16_5D_TCM>, QuantUint16_5D, Tensor, 5, 5>),
    IN_ROW_F5E("*InputSlicePad", 0x4u,
               &Input_SlicePad_impl<CT<PlainFloat16_5D_TCM>, PlainFloat16_5D, Tensor, 5, 5>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<QuantUint16_TCM>, QuantUint16, Tensor, 4, 4>),
    IN_ROW("*InputSlice", 0x10u, Input_ContiguousSlice_dma<CT<PlainFloat16_TCM>, PlainFloat16, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<PlainFloat16_TCM>, PlainFloat16, Tensor, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u,
           Input_SlicePad_impl<CT<PlainFloat16_TCM>, PlainFloat16, TensorSclrDT<DType::Float32>, 4, 4>),
    IN_ROW("*InputSlicePad", 0x4u, Input_SlicePad_impl<CT<PlainFloat16_TCM>, PlainFloat16, CT<PlainFloat>, 4, 4>),
};
static_assert(std::size(kInputOps) == 42, "the input op table has 42 entries");

#undef IN_ROW
#undef IN_ROW_F5E

}  // namespace

KDU_OP_TABLE(input, kInputOps);
