// Concat of crouton tensors (8-bit, 16-bit and int32 blocks).
//
// Path, after the axis and shape rules (first that applies; int32 always
// takes the element path, copying the raw values):
//   merge    axis 3, two inputs of equal depth d, 2 d a power of two <= 32,
//            the output's encoding, no start offset on any of the three
//            tensors and equal block strides of the inputs: one pass;
//   depth    axis 3, the output's encoding: 8-bit without start offsets
//            and with an input starting inside an output block, each output
//            depth block written once from the inputs' channels it takes;
//            otherwise each input at the running channel
//            offset, by the depth kernel, or tile by tile (read-modify-write
//            of both output blocks an input tile straddles) when the input or
//            the output has a start offset;
//   height   axis 1, 8-bit, the output's encoding, no start offset on the
//            output and whole-block column and depth pads on every input:
//            whole block rows, from each input's first stored row on;
//   tiles    axis 1 or 2 with the output's encoding: tile by tile through the
//            tile interface (any start offsets);
//   element  everything else (axis 0, another encoding): every element
//            requantised into the output (fp16: saturated to +-65504).
// Views start at the block holding a tensor's first element of each batch,
// so whole-block leading pads (batch pads included) need no special path;
// start offsets (pads inside a block) are what the kernel paths route away.
#include <cstdint>
#include <cstring>
#include <vector>

#include "concat_ops.h"
#include "kernels/concat_copy.h"
#include "layout_ops.h"
#include "tensor/float16.h"
#include "tensor/layout_crouton.h"

[[maybe_unused]] static constexpr char kLogUnit[] = "concat";

namespace kora::concat_ops {
namespace {

template <typename T>
using CT = ConcreteTensor<T>;

template <typename T>
constexpr uint32_t kCols = CT<T>::layout::block_cols;
template <typename T>
constexpr uint32_t kElem = CT<T>::layout::elem_bytes;


template <typename T>
bool has_start_offset(CT<T> const& t) {
  auto const& s = *t.shape();
  return s.pad[1] % 8 != 0 || s.pad[2] % kCols<T> != 0 || s.pad[3] % 32 != 0;
}

// The view of batch b from the block of its first element.
template <typename T>
CroutonView batch_view(CT<T> const& t, uint32_t b, uint32_t w, uint32_t h, uint32_t d) {
  using L = typename CT<T>::layout;
  return layout_ops::view_at<L>(t, layout_ops::first_block_of_batch<L>(*t.shape(), b), w, h, d);
}

// ---- merge ----
template <typename T>
void merge_two(CT<T>& out, CT<T> const& a, CT<T> const& c, uint32_t total) {
  const uint32_t B = a.dim(0), H = a.dim(1), W = a.dim(2), D0 = a.dim(3);
  for (uint32_t b = 0; b < B; ++b) {
    const CroutonView ov = batch_view<T>(out, b, W, H, total);
    const CroutonView av = batch_view<T>(a, b, W, H, D0);
    const CroutonView cv = batch_view<T>(c, b, W, H, D0);
    if constexpr (kElem<T> == 1) {
      concat_depth2_pow2_crouton_b(&ov, &av, &cv);
    } else {
      concat_depth2_pow2_crouton_h(&ov, &av, &cv);
    }
  }
}

// ---- depth ----

// Channels 0 .. k - 1 of every pixel of a tile get the input tile's channels
// 32 - k .. 31 (the part of an input tile that spills into the next block).
template <uint32_t E>
void insert_low(uint8_t* o, uint8_t const* in, uint32_t k) {
  if constexpr (E == 1) {
    for (uint32_t s = 0; s < 2048; s += 32) std::memcpy(o + s, in + s + 32 - k, k);
  } else {
    for (uint32_t s = 0; s < 2048; s += 128) std::memcpy(o + s, in + s + 128 - 4 * k, 4 * k);
  }
}

// One input tile by tile, for inputs or outputs with a start offset. Output
// tiles are taken on the output's own 32-channel blocks (logical origin
// shifted by the output's depth start offset), so that each input tile
// becomes a read-modify-write of the one or two output blocks it straddles:
// channels k .. 31 of the first (k = the input tile's position inside it),
// channels 0 .. k - 1 of the next, every other channel kept.
template <typename T>
void depth_by_tiles(CT<T>& out, CT<T> const& t, uint32_t off) {
  using kora::tileExt_priv::kTileMustCopy;
  alignas(128) uint8_t bufa[2048];
  alignas(128) uint8_t bufb[2048];
  const uint32_t B = t.dim(0), H = t.dim(1), W = t.dim(2), D = t.dim(3);
  const uint32_t k = (off + out.shape()->pad[3]) % 32;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += 8)
      for (uint32_t w = 0; w < W; w += kCols<T>)
        for (uint32_t d = 0; d < D; d += 32) {
          auto const* in = t.read_tile(0, bufa, b, int(h), int(w), int(d));
          const int base = int(off + d) - int(k);
          out.read_tile(kTileMustCopy, bufb, b, int(h), int(w), base);
          if constexpr (kElem<T> == 1) {
            concat_depth_block_b(bufb, in, k, 16);
          } else {
            concat_depth_block_h(bufb, in, k, 16);
          }
          out.write_tile(0, bufb, b, int(h), int(w), base);
          if (k != 0 && D - d > 32 - k) {
            out.read_tile(kTileMustCopy, bufb, b, int(h), int(w), base + 32);
            insert_low<kElem<T>>(bufb, in, k);
            out.write_tile(0, bufb, b, int(h), int(w), base + 32);
          }
        }
}

// Block row hr of a view, rows high.
inline CroutonView block_row_view(CroutonView v, uint32_t hr, uint32_t rows) {
  v.base += hr * v.stride_h * uint32_t(sizeof(uint8_t*));
  v.height = rows;
  return v;
}

// The channels of one output depth block that come from one depth block of
// one input: output channels c0 .. c1 - 1 of the block from the input's
// channels first .. first + c1 - c0 - 1.
struct BlockPart {
  uint32_t input, first, c0, c1;
};

// 8-bit, no start offsets: each output depth block written once, from its
// parts taken two at a time (a block that takes more than two parts, from
// inputs of fewer than 32 channels, is completed by further pair copies that
// keep the channels already written). In the last block the last part runs
// on into its input's pad channels up to the end of its input block, as the
// per-input copy writes them.
template <typename T>
void depth_path_by_blocks(CT<T>& out, CT<T> const& in0, list_t<T> const& rest, uint32_t total) {
  const uint32_t n = rest.size() + 1, blocks = (total + 31) / 32;
  const uint32_t B = in0.dim(0), H = in0.dim(1), W = in0.dim(2);
  std::vector<BlockPart> parts;
  std::vector<uint32_t> block_start(blocks + 1, 0);
  for (uint32_t j = 0; j < blocks; ++j) {
    block_start[j] = uint32_t(parts.size());
    uint32_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t d = data_tensor<T>(in0, rest, i).dim(3);
      uint32_t lo = off > 32 * j ? off : 32 * j;
      const uint32_t hi = off + d < 32 * j + 32 ? off + d : 32 * j + 32;
      while (lo < hi) {
        const uint32_t first = lo - off, in_block_end = (first / 32 + 1) * 32;
        const uint32_t len = hi - lo < in_block_end - first ? hi - lo : in_block_end - first;
        parts.push_back({i, first, lo - 32 * j, lo - 32 * j + len});
        lo += len;
      }
      off += d;
    }
  }
  block_start[blocks] = uint32_t(parts.size());
  if (!parts.empty()) {
    BlockPart& last = parts.back();
    const uint32_t room = (last.first / 32 + 1) * 32 - last.first;
    last.c1 = last.c0 + (32 - last.c0 < room ? 32 - last.c0 : room);
  }
  // One block row at a time, all output blocks of it, so that an input block
  // two output blocks take from is read again while still in cache.
  std::vector<CroutonView> views(n), row_views(n);
  for (uint32_t b = 0; b < B; ++b) {
    const CroutonView ov = batch_view<T>(out, b, W, H, total);
    for (uint32_t i = 0; i < n; ++i) {
      CT<T> const& t = data_tensor<T>(in0, rest, i);
      views[i] = batch_view<T>(t, b, W, H, t.dim(3));
    }
    for (uint32_t h = 0; h < H; h += 8) {
      const uint32_t rows = H - h < 8 ? H - h : 8;
      const CroutonView orow = block_row_view(ov, h / 8, rows);
      for (uint32_t i = 0; i < n; ++i) row_views[i] = block_row_view(views[i], h / 8, rows);
      for (uint32_t j = 0; j < blocks; ++j)
        for (uint32_t p = block_start[j]; p < block_start[j + 1]; p += 2) {
          const BlockPart& a = parts[p];
          const BlockPart& c = p + 1 < block_start[j + 1] ? parts[p + 1] : a;
          const uint32_t end = &c == &a ? a.c1 : c.c1;
          concat_depth_pair_crouton_b(&orow, j, &row_views[a.input], a.first, &row_views[c.input], c.first, a.c0,
                                      a.c1, end);
        }
    }
  }
}

template <typename T>
void depth_path(CT<T>& out, CT<T> const& in0, list_t<T> const& rest, uint32_t total) {
  const bool out_offset = has_start_offset<T>(out);
  if constexpr (kElem<T> == 1) {
    // Block-wise where an input starts inside an output block (with every
    // input at a whole block, the per-input copies move whole blocks).
    bool offsets = out_offset, shifted = false;
    uint32_t off = 0;
    for (uint32_t k = 0; k <= rest.size(); ++k) {
      CT<T> const& t = data_tensor<T>(in0, rest, k);
      offsets = offsets || has_start_offset<T>(t);
      shifted = shifted || off % 32 != 0;
      off += t.dim(3);
    }
    if (!offsets && shifted) {
      depth_path_by_blocks<T>(out, in0, rest, total);
      return;
    }
  }
  const uint32_t B = in0.dim(0), H = in0.dim(1), W = in0.dim(2);
  uint32_t off = 0;
  for (uint32_t k = 0; k <= rest.size(); ++k) {
    CT<T> const& t = data_tensor<T>(in0, rest, k);
    if (out_offset || has_start_offset<T>(t)) {
      depth_by_tiles<T>(out, t, off);
    } else {
      for (uint32_t b = 0; b < B; ++b) {
        const CroutonView ov = batch_view<T>(out, b, W, H, total);
        const CroutonView tv = batch_view<T>(t, b, W, H, t.dim(3));
        if constexpr (kElem<T> == 1) {
          concat_depth_crouton_b(&ov, &tv, off);
        } else {
          concat_depth_crouton_h(&ov, &tv, off);
        }
      }
    }
    off += t.dim(3);
  }
}

// ---- height (8-bit) ----
template <typename T>
bool height_path_fits(CT<T> const& out, CT<T> const& in0, list_t<T> const& rest) {
  if (has_start_offset<T>(out)) return false;
  for (uint32_t k = 0; k <= rest.size(); ++k) {
    auto const& s = *data_tensor<T>(in0, rest, k).shape();
    if (s.pad[2] % kCols<T> != 0 || s.pad[3] % 32 != 0) return false;
  }
  return true;
}

template <typename T>
void height_path(CT<T>& out, CT<T> const& in0, list_t<T> const& rest, uint32_t total) {
  const uint32_t B = in0.dim(0), W = in0.dim(2), D0 = in0.dim(3);
  uint32_t row = 0;
  for (uint32_t k = 0; k <= rest.size(); ++k) {
    CT<T> const& t = data_tensor<T>(in0, rest, k);
    const uint32_t first = t.shape()->pad[1] % 8;
    for (uint32_t b = 0; b < B; ++b) {
      const CroutonView ov = batch_view<T>(out, b, W, total, D0);
      const CroutonView tv = batch_view<T>(t, b, W, t.dim(1), D0);
      concat_height_crouton_b(&ov, &tv, row, first);
    }
    row += t.dim(1);
  }
}

// ---- tiles ----
template <typename T>
void concat_by_tiles(CT<T>& out, int axis, CT<T> const& in0, list_t<T> const& rest) {
  using namespace kora::tileExt_priv;
  alignas(128) uint8_t buf[2048];
  const bool direct = (out.tile_support_bits() & kTileSupportDirect) != 0;
  const uint32_t B = in0.dim(0), D0 = in0.dim(3);
  uint32_t oh = 0, ow = 0;
  for (uint32_t k = 0; k <= rest.size(); ++k) {
    CT<T> const& t = data_tensor<T>(in0, rest, k);
    const uint32_t ht = t.dim(1), wt = t.dim(2);
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < ht; h += 8)
        for (uint32_t w = 0; w < wt; w += kCols<T>)
          for (uint32_t d = 0; d < D0; d += 32) {
            const unsigned rows = ht - h < 8 ? ht - h : 8;
            const int oh_ = int(h + oh), ow_ = int(w + ow);
            if (direct) {
              auto const* o = out.read_tile(rows | kTileProbe, buf, b, oh_, ow_, int(d));
              if (o != buf) {
                t.read_tile(rows | kTileMustCopy, const_cast<unsigned char*>(o), b, int(h), int(w), int(d));
                continue;
              }
            }
            auto const* in = t.read_tile(rows, buf, b, int(h), int(w), int(d));
            out.write_tile(rows, in, b, oh_, ow_, int(d));
          }
    if (axis == 1) oh += ht;
    if (axis == 2) ow += wt;
  }
}

// ---- element ----
template <typename T>
void element_path(CT<T>& out, int axis, CT<T> const& in0, list_t<T> const& rest) {
  using E = typename CT<T>::element_type;
  const float recip = out.interface_scale_recip();
  const int32_t zo = out.interface_offset();
  each_concat_element<T>(out, axis, in0, rest, [&](E* dst, E const* src, Interface const* ti) {
    if constexpr (T::scale_offset) {
      *dst = requantize_value<E>(ti->read_float(src), recip, zo);
    } else if constexpr (kElem<T> == 4) {
      std::memcpy(dst, src, 4);  // int32: the raw value, no trip through float
    } else {
      *dst = Float16::from_bits(fp16_saturated_bits(ti->read_float(src)));
    }
  });
}

template <typename T>
int crouton_concat(CT<T>& out, Tensor const& axis_t, CT<T> const& in0, list_t<T> const& rest) {
  int axis = 3;
  if (!read_axis(axis_t, 3, axis)) return 2;
  uint32_t dims[4];
  if (const int r = concat_dims<4>(axis, out, in0, rest, dims, 339); r != 0) return r;
  if constexpr (kElem<T> == 4) {
    element_path<T>(out, axis, in0, rest);
    return 0;
  } else {
    const uint32_t n = rest.size() + 1;
    bool same = true;
    if constexpr (T::scale_offset) {
      for (uint32_t k = 0; k < n; ++k)
        same = same && same_encoding(data_tensor<T>(in0, rest, k).interface(), out.interface());
    }
    const uint32_t total = dims[axis];
    if (same && axis == 3) {
      if (n == 2) {
        CT<T> const& c = *rest[0];
        const uint32_t d0 = in0.dim(3);
        const CroutonView av = batch_view<T>(in0, 0, 0, 0, 0), cv = batch_view<T>(c, 0, 0, 0, 0);
        if (c.dim(3) == d0 && d0 != 0 && total <= 32 && (total & (total - 1)) == 0 && !has_start_offset<T>(out) &&
            !has_start_offset<T>(in0) && !has_start_offset<T>(c) && av.stride_h == cv.stride_h &&
            av.stride_w == cv.stride_w) {
          merge_two<T>(out, in0, c, total);
          return 0;
        }
      }
      depth_path<T>(out, in0, rest, total);
      return 0;
    }
    if (same && axis == 1 && kElem<T> == 1 && height_path_fits<T>(out, in0, rest)) {
      height_path<T>(out, in0, rest, total);
      return 0;
    }
    if (same && (axis == 1 || axis == 2)) {
      concat_by_tiles<T>(out, axis, in0, rest);
      return 0;
    }
    element_path<T>(out, axis, in0, rest);
    return 0;
  }
}

}  // namespace

#define CROUTON_INSTANCE(T)                                                                                      \
  template <>                                                                                                    \
  int concat_va_impl<Tdefs::T>(tensor_t<Tdefs::T> & out, Tensor const& axis, tensor_t<Tdefs::T> const& in0,    \
                               list_t<Tdefs::T> const& rest) {                                                  \
    return crouton_concat<Tdefs::T>(out, axis, in0, rest);                                                      \
  }

CROUTON_INSTANCE(QUint8Crouton)
CROUTON_INSTANCE(QUint8Crouton_TCM)
CROUTON_INSTANCE(QInt8Crouton)
CROUTON_INSTANCE(QInt8Crouton_TCM)
CROUTON_INSTANCE(QUint16Crouton_TCM)
CROUTON_INSTANCE(F16Crouton)
CROUTON_INSTANCE(F16Crouton_TCM)
CROUTON_INSTANCE(Int32Crouton)
CROUTON_INSTANCE(Int32Crouton_TCM)

#undef CROUTON_INSTANCE

}  // namespace kora::concat_ops
