// Pad-zap of crouton tensors: the pad cells of a crouton tensor's border
// blocks (its leading height and width pads and the rows and columns from
// the end of its data to the next block boundary) take a fill value: a
// layout operand's first element, the zero point, zero or the type's lowest
// value. Also the element copy of the generic rows, the whole-tensor fill
// and the placement of the rows with a layout operand.
#include "alloc/fancy_allocator.h"
#include "pad_bodies.h"
#include "util/logging.h"

// Fills the pad cells of 2048-byte blocks reached through block tables, either at once or by
// recording the work with an allocator. On the direct path the typed wrappers choose a fill value
// and padzap_crouton rewrites the border blocks, using the geometry from grid_of. On the placement
// path padzap_place writes no cells: it looks up the fill, packs the same geometry into a
// descriptor word and hands both to the allocator. The rank-4 generic path copies elements through
// float and fills nothing. The two fits functions test an Op for conditions that the kernels would
// otherwise refuse at run time.
static constexpr char kLogUnit[] = "padzap";

namespace kora::pad_ops {

namespace {

// Unsigned integer as wide as one element, so fills and copies move raw bits and never convert a
// value.
template <typename L>
using elem_bits = std::conditional_t<L::elem_bytes == 1, uint8_t, std::conditional_t<L::elem_bytes == 2, uint16_t, uint32_t>>;

// Block counts per dimension, then the pad extents in cells: ph and pw lead, bp and rp trail. The
// trailing ones stay below one block and are 0 when the data ends on a block boundary.
struct Grid {
  unsigned nb_b, nb_h, nb_w, nb_d;
  unsigned ph, pw, bp, rp;
  unsigned count() const { return nb_b * nb_h * nb_w * nb_d; }
};

template <typename L>
Grid grid_of(Shape<4> const& s) {
  constexpr unsigned bw = L::block_cols;
  Grid g;
  g.nb_b = s.padded[0];
  g.nb_h = s.padded[1] / 8;
  g.nb_w = s.padded[2] / bw;
  g.nb_d = s.padded[3] / 32;
  g.ph = s.pad[1];
  g.pw = s.pad[2];
  // The outer modulo turns a full block back into 0. With 13 rows after a pad of 2, 15 % 8 is 7
  // and bp is 1; with 14 rows the inner result is 8 and bp is 0.
  g.bp = (8u - (s.dims[1] + s.pad[1]) % 8u) % 8u;
  g.rp = (bw - (s.dims[2] + s.pad[2]) % bw) % bw;
  return g;
}

}  // namespace

// Packs one byte per side, top, bottom, left and right from the high byte down, and a zero byte
// means nothing to fill on that side. With 8-column blocks, ph 3, bp 1, pw 3 and rp 2 give
// 0x83C10B4A.
template <typename L>
uint32_t padzap_descriptor(Shape<4> const& s) {
  const Grid g = grid_of<L>(s);
  uint32_t top = (g.ph % 8) != 0 ? 0x80u + g.ph % 8 : 0u;
  uint32_t bottom = g.bp != 0 ? 0xC0u + g.bp : 0u;
  uint32_t left = 0, right = 0;
  if constexpr (L::block_cols == 8) {
    if (g.pw % 8 != 0) left = 0x08u + g.pw % 8;
    if (g.rp != 0) right = 0x48u + g.rp;
  } else if constexpr (L::block_cols == 4) {
    // Four-column blocks need a lookup because their codes do not rise with the pad width: a left
    // pad of 1, 2 or 3 gives 0x10, 0x0C or 0x14.
    static constexpr uint32_t kl[4] = {0, 0x10, 0x0C, 0x14}, kr[4] = {0, 0x50, 0x4C, 0x54};
    left = kl[g.pw % 4];
    right = kr[g.rp];
  } else {
    // With two columns per block the only partial pad is one column, so a single code per side is
    // enough.
    if (g.pw % 2 != 0) left = 0x0Cu;
    if ((s.dims[2] + s.pad[2]) % 2 != 0) right = 0x4Cu;
  }
  return top << 24 | bottom << 16 | left << 8 | right;
}

// Rewrites the border blocks of out: pad cells get the fill, the others get the input's data.
// Interior blocks are neither read nor written, so out must already hold the right contents there.
// A false return can come after some blocks have been written, because null block pointers are
// only found inside the loop.
template <typename L>
bool padzap_crouton(LayoutTensor<L>& out, Shape<4> const& shape, void* const* blocks, LayoutTensor<L> const* y,
                    uint32_t fill) {
  using E = elem_bits<L>;
  constexpr unsigned bw = L::block_cols;
  const Grid g = grid_of<L>(shape);
  // The loops below look for leading pad cells in the first block row and column only, so a pad
  // that covers a whole block has to be refused.
  if (g.ph >= 8 || g.pw >= bw) return false;
  if (out.blocktab_len() < g.count() || blocks == nullptr) return false;
  E f = E(fill);
  // A layout operand overrides the fill argument. Its element is read before any block is written.
  if (y != nullptr) {
    if (y->blocktab_ptr() == nullptr || y->blocktab_len() == 0) return false;
    std::memcpy(&f, y->element_addr(4, std::array<long, 4>{0, 0, 0, 0}.data()), sizeof(E));
  }
  void** ot = out.blocktab_ptr();
  const bool top = g.ph > 0, bottom = g.bp > 0, left = g.pw > 0, right = g.rp > 0;
  const unsigned lastr = g.nb_h - 1, lastc = g.nb_w - 1;
  const unsigned batches = shape.dims[0];
  // Stops at the real batch count, so blocks of padded batches stay untouched.
  for (unsigned b = 0; b < batches && b < g.nb_b; ++b)
    for (unsigned i = 0; i < g.nb_h; ++i) {
      const bool row_border = (top && i == 0) || (bottom && i == lastr);
      for (unsigned j = 0; j < g.nb_w; ++j) {
        const bool col_border = (left && j == 0) || (right && j == lastc);
        if (!row_border && !col_border) continue;
        for (unsigned k = 0; k < g.nb_d; ++k) {
          // Tables run batch, height, width, depth, with depth fastest. In a 1x2x3x4 grid, i=1,
          // j=2, k=3 gives (1*3+2)*4+3 = 23, the last of 24 entries.
          const unsigned idx = ((b * g.nb_h + i) * g.nb_w + j) * g.nb_d + k;
          auto* o = static_cast<uint8_t*>(ot[idx]);
          auto const* x = static_cast<uint8_t const*>(blocks[idx]);
          if (o == nullptr || x == nullptr) return false;
          // Through a copy of the input block, so out may be in.
          alignas(64) uint8_t src[2048];
          std::memcpy(src, x, 2048);
          for (unsigned r = 0; r < 8; ++r) {
            // Both tests can hold for one block when the grid is a single block high: ph 3 and bp
            // 1 then fill rows 0 to 2 and row 7.
            const bool pad_row = (top && i == 0 && r < g.ph) || (bottom && i == lastr && r >= 8 - g.bp);
            // Middle row blocks of a border column touch nothing else.
            for (unsigned c = 0; c < bw; ++c) {
              const bool pad_col = (left && j == 0 && c < g.pw) || (right && j == lastc && c >= bw - g.rp);
              // All 32 channels of a data cell are copied as they are, so padding in depth is not
              // filled here.
              for (unsigned ch = 0; ch < 32; ++ch) {
                const uint32_t off = L::block_offset(r, c, ch);
                if (pad_row || pad_col) {
                  std::memcpy(o + off, &f, sizeof(E));
                } else {
                  std::memcpy(o + off, src + off, sizeof(E));
                }
              }
            }
          }
        }
      }
    }
  return true;
}

// Works on untyped tensors through their block info, before any layout is known. It repeats the
// kernel's leading pad limit and compares block counts, logging the reason for a refusal.
bool padzap_fits(Op const& op) {
  Tensor const& out = *op.get_input_output(0, false);
  Tensor const& in = *op.get_input_output(0, true);
  Tensor::tensor_blockinfo bi, bo;
  in.clone_util(nullptr, nullptr, &bi);
  out.clone_util(nullptr, nullptr, &bo);
  Shape<4> const* s = static_cast<Shape<4> const*>(bi.shape_slot != nullptr ? *bi.shape_slot : nullptr);
  if (s == nullptr) return false;
  // Columns per block follow from the 2048-byte block of 8 rows and 32 channels: 8 for one-byte
  // elements, 4 for two, 2 for four.
  const unsigned bw = 2048 / (8 * 32 * unsigned(in.interface()->element_size()));
  if (s->pad[1] >= 8 || s->pad[2] >= bw) {
    NN_LOG("%s:129:ERROR:pad-zap input leading pads %u, %u reach a whole block\n", unsigned(s->pad[1]),
           unsigned(s->pad[2]));
    return false;
  }
  if (bo.nblocks < bi.nblocks) {
    NN_LOG("%s:134:ERROR:pad-zap output has %u blocks for an input of %u\n", bo.nblocks, bi.nblocks);
    return false;
  }
  return true;
}

// The output may be larger than the input in any dimension but never smaller, which is the
// condition compat_padzap_generic needs to write in bounds.
bool padzap_generic_fits(Op const& op) {
  Tensor const& out = *op.get_input_output(0, false);
  Tensor const& in = *op.get_input_output(0, true);
  if (out.rank() != 4 || in.rank() != 4) {
    NN_LOG("%s:144:ERROR:pad-zap copy of ranks %u and %u\n", out.rank(), in.rank());
    return false;
  }
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) < in.dim(i)) {
      NN_LOG("%s:149:ERROR:pad-zap copy output dim %u is %u, the input's %u\n", i, out.dim(i), in.dim(i));
      return false;
    }
  return true;
}

// The 0 passed as fill is never used, since a non-null y supplies the value.
template <typename T>
int padzap_inplace_impl(CT<T>& out, CT<T> const& in, ytensor<T> const& y) {
  return padzap_crouton<layout_of<T>>(out, *in.shape(), in.blocktab_ptr(), &y, 0) ? 0 : kBadPadOperands;
}

template <typename T>
int compat_padzap(CT<T>& out, CT<T> const& in) {
  uint32_t fill = 0;
  // Float16 and Int32 keep a fill of 0; the other types take the output's offset, so their pad
  // cells read as real zero.
  if constexpr (T::dtype != DType::Float16 && T::dtype != DType::Int32) fill = uint32_t(out.interface_offset());
  return padzap_crouton<layout_of<T>>(out, *in.shape(), in.blocktab_ptr(), nullptr, fill) ? 0 : kBadPadOperands;
}

template <typename T>
int compat_maxpool_padzap(CT<T>& out, CT<T> const& in) {
  // 0xFC00 is negative infinity in half precision. Zero is the lowest code only for unsigned
  // storage, which holds for the quantized types instantiated below; a signed type would need its
  // own value.
  const uint32_t fill = T::dtype == DType::Float16 ? 0xFC00u : 0u;
  return padzap_crouton<layout_of<T>>(out, *in.shape(), in.blocktab_ptr(), nullptr, fill) ? 0 : kBadPadOperands;
}

// The third operand is ignored, as this row only copies elements.
GraphStatus padzap_generic(Tensor& out, Tensor const& in, Tensor const&) { return compat_padzap_generic(out, in); }

// Each element is read through the input's interface and written through the output's, so the two
// may differ in type or quantization. Output elements beyond the input's dims keep what they held.
GraphStatus compat_padzap_generic(Tensor& out, Tensor const& in) {
  if (in.rank() != 4 || out.rank() != 4) return kBadPadOperands;
  for (unsigned i = 0; i < 4; ++i)
    if (out.dim(i) < in.dim(i)) return kBadPadOperands;
  for (unsigned i = 0; i < 4; ++i)
    if (in.dim(i) == 0) return 0;  // the other dims of an empty input can be of any size
  Interface const* oi = out.interface();
  Interface const* ii = in.interface();
  for (uint32_t b = 0; b < in.dim(0); ++b)
    for (uint32_t h = 0; h < in.dim(1); ++h)
      for (uint32_t w = 0; w < in.dim(2); ++w)
        for (uint32_t d = 0; d < in.dim(3); ++d) oi->write_float(addr4(out, b, h, w, d), ii->read_float(addr4(in, b, h, w, d)));
  return 0;
}

// Fills whole blocks, data cells included, with the first value of in, whatever that value is.
// Null table entries are skipped without an error.
int crouton_of_zero(CT<Tdefs::Int32Crouton>& out, Tensor const& in) {
  const uint32_t v = sat_trunc<uint32_t>(first_value(in));
  const unsigned n = out.blocktab_len();
  void** t = out.blocktab_ptr();
  for (unsigned i = 0; i < n; ++i) {
    auto* p = static_cast<uint32_t*>(t[i]);
    if (p == nullptr) continue;
    // 512 four-byte elements make up one 2048-byte block.
    for (unsigned k = 0; k < 512; ++k) p[k] = v;
  }
  return 0;
}

int convert_fp16_padding_impl(CT<Tdefs::Int32>& out, Tensor const& in) {
  if (out.total_storage_bytes() < 4) return kBadPadOperands;
  long c[5] = {0, 0, 0, 0, 0};
  void const* p = in.element_addr(in.rank(), c);
  const float v = p != nullptr ? in.interface()->read_float(p) : 0.0f;
  // Going through uint32_t zero-extends the bits, so a negative input still gives a positive
  // integer: -1.0 is stored as 0xBC00, or 48128.
  out.data_ptr()[0] = int32_t(uint32_t(Float16(v).bits()));
  return 0;
}

// Reads the fill from the first bytes of y's first block. Any unmet condition returns the result
// with found not set, so callers must test found: a value of 0 can also be a real fill.
FillLookup padzap_fill_value(Tensor const& y, DType dt) {
  Tensor::tensor_blockinfo info;
  y.clone_util(nullptr, nullptr, &info);
  FillLookup r;
  if (info.blocks == nullptr || info.shape_slot == nullptr || *info.shape_slot == nullptr) return r;
  auto const* s = static_cast<Shape<4> const*>(*info.shape_slot);
  if ((s->flags & 1u) == 0 || info.dtype != dt) return r;
  void const* first = info.blocks[0];
  if (first == nullptr) return r;
  // The low byte of DType_info is taken as the element size, and only sizes that fit the 32-bit
  // value are accepted.
  const unsigned size = DType_info(dt) & 0xFFu;
  if (size != 1 && size != 2 && size != 4) return r;
  r.found = true;
  std::memcpy(&r.value, first, size);
  return r;
}

// Prepares out's block table, then records the fill with the allocator. Under an allocator that is
// not a FancyAllocator nothing is recorded, and only the table changes.
template <typename L>
void padzap_place(Allocator& a, unsigned long long op_id, LayoutTensor<L>& out, LayoutTensor<L> const& in,
                  Tensor const& y) {
  Shape<4> const& s = *in.shape();
  // Leading pads are carried over to out through change_pad; without them the table entries are
  // simply cleared. Either way this comes before the record call, which takes out.
  if (s.pad[1] != 0 || s.pad[2] != 0) {
    out.change_pad({0u, unsigned(s.pad[1]), unsigned(s.pad[2]), 0u}, a);
  } else {
    void** t = out.blocktab_ptr();
    const unsigned n = out.blocktab_len();
    for (unsigned i = 0; i < n && t != nullptr; ++i) t[i] = nullptr;
  }
  const Grid g = grid_of<L>(s);
  const FillLookup f = padzap_fill_value(y, in.get_dtype_intfc().dtype);
  uint32_t pattern = 0;
  if (f.found) {
    // Repeats the element across the 32-bit word, so the pattern is the same at every element
    // position: 0x7F becomes 0x7F7F7F7F, and 0x8000 in two bytes becomes 0x80008000.
    if constexpr (L::elem_bytes == 1) pattern = (f.value & 0xFFu) * 0x01010101u;
    if constexpr (L::elem_bytes == 2) pattern = (f.value & 0xFFFFu) * 0x00010001u;
    if constexpr (L::elem_bytes == 4) pattern = f.value;
  }
  // Zero flags accompany a failed lookup, where the pattern is 0 as well.
  const uint32_t flags = f.found ? padzap_fill_flags<L> : 0u;
  if (auto* fa = dynamic_cast<fa::FancyAllocator*>(&a))
    fa->record_pad_fill(op_id, pattern, flags, padzap_descriptor<L>(s), in.blocktab_ptr(), out, g.nb_b, g.nb_h,
                        g.nb_w, g.nb_d);
}

// The template bodies live in this source file, so other units can link only to the instantiations
// listed from here on. A new layout or tensor type needs its own entry.
template bool padzap_crouton<Ldefs::Crouton_8>(LayoutTensor<Ldefs::Crouton_8>&, Shape<4> const&, void* const*,
                                               LayoutTensor<Ldefs::Crouton_8> const*, uint32_t);
template bool padzap_crouton<Ldefs::Crouton_16>(LayoutTensor<Ldefs::Crouton_16>&, Shape<4> const&, void* const*,
                                                LayoutTensor<Ldefs::Crouton_16> const*, uint32_t);
template bool padzap_crouton<Ldefs::Crouton_32>(LayoutTensor<Ldefs::Crouton_32>&, Shape<4> const&, void* const*,
                                                LayoutTensor<Ldefs::Crouton_32> const*, uint32_t);
#define KDU_PZ_LAYOUT(L)                                                                                        \
  template uint32_t padzap_descriptor<Ldefs::L>(Shape<4> const&);                                              \
  template void padzap_place<Ldefs::L>(Allocator&, unsigned long long, LayoutTensor<Ldefs::L>&,                \
                                       LayoutTensor<Ldefs::L> const&, Tensor const&);
KDU_PZ_LAYOUT(Crouton_8)
KDU_PZ_LAYOUT(Crouton_16)
KDU_PZ_LAYOUT(Crouton_32)
#undef KDU_PZ_LAYOUT

#define KDU_PZ_INPLACE(T) \
  template int padzap_inplace_impl<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, ytensor<Tdefs::T> const&);
#define KDU_PZ_COMPAT(T) template int compat_padzap<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&);
#define KDU_PZ_MAXPOOL(T) template int compat_maxpool_padzap<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&);
#define KDU_PZ_ALL(X)                                                                                         \
  X(QUint8Crouton) X(QUint8Crouton_TCM) X(QUint16Crouton) X(QUint16Crouton_TCM) X(F16Crouton) X(F16Crouton_TCM) \
  X(QInt32Crouton) X(QInt32Crouton_TCM) X(Int32Crouton) X(Int32Crouton_TCM)
KDU_PZ_ALL(KDU_PZ_INPLACE)
KDU_PZ_ALL(KDU_PZ_COMPAT)
KDU_PZ_MAXPOOL(QUint8Crouton)
KDU_PZ_MAXPOOL(QUint8Crouton_TCM)
KDU_PZ_MAXPOOL(QUint16Crouton)
KDU_PZ_MAXPOOL(QUint16Crouton_TCM)
KDU_PZ_MAXPOOL(F16Crouton)
KDU_PZ_MAXPOOL(F16Crouton_TCM)
#undef KDU_PZ_INPLACE
#undef KDU_PZ_COMPAT
#undef KDU_PZ_MAXPOOL
#undef KDU_PZ_ALL

}  // namespace kora::pad_ops
