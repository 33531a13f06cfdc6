// The 8-bit bilinear slice core's direct route: where every row weight the
// records give is a multiple of 60 (of 240) and every column weight a
// multiple of 0x2222 (of 0x8888), the core's two roundings are one: with
// row weight 60 ky and column weight 0x2222 kx the row pass gives 60 R (R =
// (4 - ky) top + ky bottom), the column pass a = 0x2222 x 60 S = (2^19 - 8) S
// with S = (4 - kx) R0 + kx R1 at most 16 x 255, so h = 8 S and the code is
// (S + 8) >> 4: the quarter-weight step of resize_quarter_u8. The slice is
// then read from the input's blocks or rows and written into the output's,
// nothing staged. Inputs and outputs: 8-bit croutons whose channel pads are
// whole groups of 32, flat 8-bit tensors and 8-bit store windows; the
// output rows and columns the tile path would write must be the slice's
// own (a slice shorter than the output's rows or block columns keeps the
// tile path, which also fills the rest of its tiles).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "kernels/quantize_kernels.h"
#include "kernels/resize_kernels.h"
#include "resize_bilinear_core.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_flat.h"
#include "tensor/layout_tensor.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile_store_window.h"

namespace {

using kdu::resize::SliceRecord;
using WindowTensor = tileExt::TileStoreWindowTensor<DType::QUInt8>;

// Where the channels of group g of pixel (b, y, x) lie: pixel(b, block_row(y),
// x, g) + row_add(y); croutons in blocks of 8 rows and 8 columns, flat data
// as one block.
struct PixelGrid {
  void* const* table = nullptr;  // crouton blocks
  Shape<4> const* shape = nullptr;
  uint8_t* base = nullptr;  // flat data
  uint32_t batch_bytes = 0, row_bytes = 0, pixel_bytes = 0;

  bool chunked() const { return table != nullptr; }
  uint32_t block_row(uint32_t y) const { return chunked() ? (y + shape->pad[1]) / 8 : 0; }
  uint32_t block_col(uint32_t x) const { return chunked() ? (x + shape->pad[2]) / 8 : 0; }
  uint32_t row_add(uint32_t y) const { return chunked() ? 256 * ((y + shape->pad[1]) % 8) : y * row_bytes; }
  uint8_t* pixel(uint32_t b, uint32_t block_row, uint32_t x, uint32_t g) const {
    if (!chunked()) return base + b * batch_bytes + x * pixel_bytes + 32 * g;
    Shape<4> const& s = *shape;
    const uint32_t w = x + s.pad[2];
    const uint32_t i = Ldefs::Crouton_8::block_index(s, b + s.pad[0], 8 * block_row, w, 32 * g + s.pad[3]);
    return static_cast<uint8_t*>(table[i]) + 32 * (w % 8);
  }
  uint8_t* pixel_at(uint32_t b, uint32_t y, uint32_t x, uint32_t g) const {
    return pixel(b, block_row(y), x, g) + row_add(y);
  }
  // px[i] = pixel(b, block_row, x0 + i, g) + add for i < n: one block look-up
  // per block.
  template <typename P>
  void fill(P* px, uint32_t b, uint32_t block_row, uint32_t x0, uint32_t n, uint32_t g, uint32_t add) const {
    if (!chunked()) {
      uint8_t* p = pixel(b, block_row, x0, g) + add;
      for (uint32_t i = 0; i < n; ++i, p += pixel_bytes) px[i] = p;
      return;
    }
    for (uint32_t i = 0; i < n;) {
      uint8_t* p = pixel(b, block_row, x0 + i, g) + add;
      const uint32_t run = std::min(n - i, 8 - (x0 + i + shape->pad[2]) % 8);
      for (uint32_t k = 0; k < run; ++k, p += 32) px[i + k] = p;
      i += run;
    }
  }
  // The distance from each pixel of group 0 to the same pixel of group 1, a
  // distance that holds from every group to the next for the blocks of block
  // rows r0 .. r1 and columns x0 .. x1 over groups 0 .. n - 1: 32 for flat
  // data; for a crouton whose blocks of successive groups lie at one distance
  // (at least a block) that distance, else 0.
  uint32_t group_step(uint32_t b, uint32_t r0, uint32_t r1, uint32_t x0, uint32_t x1, uint32_t n) const {
    if (!chunked()) return 32;
    if (n < 2) return 0;
    const uintptr_t first = uintptr_t(pixel(b, r0, x0, 0)), step = uintptr_t(pixel(b, r0, x0, 1)) - first;
    if (step < kdu::kernels::kCroutonBlockBytes || step > UINT32_MAX / n) return 0;
    for (uint32_t r = r0; r <= r1; ++r)
      for (uint32_t x = x0; x <= x1; x = (x + shape->pad[2]) / 8 * 8 + 8 - shape->pad[2]) {
        const uintptr_t p = uintptr_t(pixel(b, r, x, 0));
        for (uint32_t g = 1; g < n; ++g)
          if (uintptr_t(pixel(b, r, x, g)) != p + g * step) return 0;
      }
    return uint32_t(step);
  }
};

// Whether t is an X by the identity of the type names (no string compare;
// a type whose name is not merged answers no and takes the casts).
template <typename X>
bool named(Tensor const& t) {
  return typeid(t).name() == typeid(X).name();
}

// t as a layout tensor of layout L when its type is one of Exact.
template <typename L, typename... Exact>
LayoutTensor<L> const* exactly(Tensor const& t) {
  const bool is = (named<ConcreteTensor<Exact>>(t) || ...);
  return is ? static_cast<LayoutTensor<L> const*>(&t) : nullptr;
}

bool grid_of(Tensor const& t, PixelGrid& g) {
  // The slice ops' own types by their exact type, others by a cast.
  WindowTensor const* w = named<WindowTensor>(t) ? static_cast<WindowTensor const*>(&t) : nullptr;
  auto const* c = exactly<Ldefs::Crouton_8, Tdefs::QUint8Crouton, Tdefs::QUint8Crouton_TCM>(t);
  auto const* f = exactly<Ldefs::Flat_8, Tdefs::QuantUint8, Tdefs::QuantUint8_TCM>(t);
  if (w == nullptr && c == nullptr && f == nullptr) {
    w = dynamic_cast<WindowTensor const*>(&t);
    c = dynamic_cast<LayoutTensor<Ldefs::Crouton_8> const*>(&t);
    f = dynamic_cast<LayoutTensor<Ldefs::Flat_8> const*>(&t);
  }
  if (w != nullptr) {
    if (w->window.base == 0) return false;
    g.base = reinterpret_cast<uint8_t*>(uintptr_t(w->window.origin_addr));
    g.batch_bytes = w->window.strides[0];
    g.row_bytes = w->window.strides[1];
    g.pixel_bytes = w->window.strides[2];
    return true;
  }
  if (c != nullptr) {
    if (c->shape()->pad[3] % 32 != 0 || c->blocktab_ptr() == nullptr) return false;
    g.table = c->blocktab_ptr();
    g.shape = c->shape();
    return true;
  }
  if (f != nullptr) {
    if (f->data_ptr() == nullptr) return false;
    g.base = static_cast<uint8_t*>(f->data_ptr());
    g.pixel_bytes = t.dim(3);
    g.row_bytes = t.dim(2) * g.pixel_bytes;
    g.batch_bytes = t.dim(1) * g.row_bytes;
    return true;
  }
  return false;
}

// The requantisation of the tile path as a map of the 256 codes.
void requant_map(uint8_t* map, uint32_t word, uint32_t zero) {
  alignas(128) uint8_t block[kdu::kernels::kCroutonBlockBytes];
  for (unsigned i = 0; i < sizeof block; ++i) block[i] = uint8_t(i);
  void* bp[1] = {block};
  requantize_crouton_blocks_b(bp, bp, 1, word, zero);
  std::memcpy(map, block, 256);
}

constexpr unsigned kMaxRows = 8, kMaxCols = 32, kMaxInCols = 128;

}  // namespace

bool kdu::resize::bilinear_slice_quarter_u8(Tensor& out, Tensor const& in, SliceRecord const& rh,
                                            SliceRecord const& rw, uint32_t cw, bool requant, uint32_t requant_word,
                                            uint32_t zero_word) {
  const uint32_t B = in.dim(0), H = in.dim(1), D = in.dim(3), rows = rh.count(), cols = rw.count();
  if (rows == 0 || cols == 0 || rows > kMaxRows || cols > kMaxCols || cw == 0 || cw > kMaxInCols) return false;
  // The tile path writes rows up to 8 and whole tiles of 8 columns, clipped
  // to the output; the route writes the slice's rows and columns only.
  const uint32_t out_rows = std::min(rows, out.dim(1)), out_cols = std::min(cols, out.dim(2));
  if (std::min(8u, out.dim(1)) > rows || std::min((cols + 7) / 8 * 8, out.dim(2)) > cols || out.dim(3) != D ||
      out.dim(0) < B)
    return false;
  kdu::kernels::ResizeQuarterPlan plan;
  // Input rows of the row taps, numbered in order of first use (slots).
  uint32_t slot_row[2 * kMaxRows], slots = 0;
  auto slot_of = [&](uint32_t r) {
    for (uint32_t s = 0; s < slots; ++s)
      if (slot_row[s] == r) return s;
    slot_row[slots] = r;
    return slots++;
  };
  // Row and column taps: a weight of 0 on row or column i past the first is
  // the weight 4 of the second of i - 1 and i, so that neighbours on one
  // row or column share taps.
  uint32_t row_slot[2][kMaxRows];
  for (uint32_t y = 0; y < rows; ++y) {
    const AxisTap t = row_tap_u8(rh, y, H);
    if (t.w % 60 != 0) return false;
    const bool on_row = t.w == 0 && t.i != 0;
    plan.row_k[y] = on_row ? 4 : t.w / 60;
    row_slot[0][y] = slot_of(on_row ? t.i - 1 : t.i);
    row_slot[1][y] = slot_of(t.w != 0 ? t.i + 1 : t.i);
  }
  uint32_t col_in[kMaxCols], first_col = cw, last_col = 0;
  for (uint32_t x = 0; x < cols; ++x) {
    const AxisTap t = col_tap_u8(rw, x, cw);
    if (t.w % 0x2222 != 0) return false;
    plan.col_k[x] = t.w != 0 ? t.w / 0x2222 : 4;
    col_in[x] = t.i;
    first_col = std::min(first_col, t.i);
    last_col = std::max(last_col, t.w != 0 ? t.i + 1 : t.i);
  }
  PixelGrid src, dst;
  if (!grid_of(in, src) || !grid_of(out, dst)) return false;

  // The pixels of each slot's row over the columns in use, from column
  // first_col - 1 (any column where that is before the first: its weight is
  // 0), and of the output's block rows (their first rows) over its columns.
  const uint32_t ncols = last_col - first_col + 2;
  const uint32_t out_br0 = dst.block_row(0), out_brs = dst.block_row(out_rows - 1) - out_br0 + 1;
  static thread_local uint8_t const* in_px[2 * kMaxRows][kMaxInCols + 1];
  uint8_t* out_px[2][kMaxCols];
  for (uint32_t x = 0; x < cols; ++x) plan.col_tap[x] = col_in[x] - first_col + (plan.col_k[x] == 4 ? 0 : 1);
  for (uint32_t y = 0; y < rows; ++y)
    for (unsigned t = 0; t < 2; ++t) plan.in_px[t][y] = in_px[row_slot[t][y]];
  for (uint32_t y = 0; y < out_rows; ++y) plan.out_px[y] = out_px[dst.block_row(y) - out_br0];
  plan.rows = out_rows;
  plan.cols = out_cols;
  // Copies of a flat input's pixels for a last group narrower than 32
  // channels.
  alignas(32) static thread_local uint8_t staged[2 * kMaxRows][kMaxInCols + 1][32];
  const auto quarter = kdu::kernels::resize_quarter_u8();
  const uint32_t whole = D / 32, in_x0 = std::max(first_col, 1u) - 1;
  uint32_t in_r0 = src.block_row(slot_row[0]), in_r1 = in_r0;
  for (uint32_t s = 1; s < slots; ++s) {
    in_r0 = std::min(in_r0, src.block_row(slot_row[s]));
    in_r1 = std::max(in_r1, src.block_row(slot_row[s]));
  }
  auto fill_tables = [&](uint32_t b, uint32_t g, bool stage) {
    for (uint32_t s = 0; s < slots; ++s) {
      const uint32_t br = src.block_row(slot_row[s]), add = src.row_add(slot_row[s]);
      in_px[s][0] = src.pixel(b, br, in_x0, g) + add;
      src.fill(in_px[s] + 1, b, br, first_col, ncols - 1, g, add);
      if (stage)
        for (uint32_t u = 0; u < ncols; ++u)
          in_px[s][u] = static_cast<uint8_t const*>(std::memcpy(staged[s][u], in_px[s][u], plan.channels));
    }
    for (uint32_t r = 0; r < out_brs; ++r) dst.fill(out_px[r], b, out_br0 + r, 0, out_cols, g, 0);
  };
  for (uint32_t b = 0; b < B; ++b) {
    // Whole groups: where each lies at one distance from the one before in
    // input and output, the tables of group 0 with that distance added.
    const uint32_t in_step = src.group_step(b, in_r0, in_r1, in_x0, last_col, whole);
    const uint32_t out_step = dst.group_step(b, out_br0, out_br0 + out_brs - 1, 0, out_cols - 1, whole);
    const bool shared = in_step != 0 && out_step != 0;
    plan.channels = 32;
    for (uint32_t g = 0; g < whole; ++g) {
      if (g == 0 || !shared) fill_tables(b, g, false);
      plan.in_add = shared ? g * in_step : 0;
      for (uint32_t y = 0; y < out_rows; ++y) plan.out_add[y] = dst.row_add(y) + (shared ? g * out_step : 0);
      quarter(plan);
    }
    // A last group narrower than 32 channels (a flat input's pixels copied
    // out: the vector form reads 32 bytes per pixel).
    if (D % 32 != 0) {
      plan.channels = D % 32;
      fill_tables(b, whole, !src.chunked());
      plan.in_add = 0;
      for (uint32_t y = 0; y < out_rows; ++y) plan.out_add[y] = dst.row_add(y);
      quarter(plan);
    }
  }
  if (requant) {
    uint8_t map[256];
    requant_map(map, requant_word, zero_word);
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t y = 0; y < out_rows; ++y) {
        if (!dst.chunked()) {  // a row of whole pixels
          uint8_t* p = dst.pixel_at(b, y, 0, 0);
          kdu::kernels::map_bytes_u8(p, p, map, out_cols * D);
          continue;
        }
        // Per group, the columns of one block: next to each other with all
        // 32 channels, else pixel by pixel.
        for (uint32_t g = 0; g * 32 < D; ++g) {
          const uint32_t n = std::min(32u, D - 32 * g);
          for (uint32_t x = 0; x < out_cols;) {
            uint32_t e = x + 1;
            while (n == 32 && e < out_cols && dst.block_col(e) == dst.block_col(x)) ++e;
            uint8_t* p = dst.pixel_at(b, y, x, g);
            kdu::kernels::map_bytes_u8(p, p, map, 32 * (e - x - 1) + n);
            x = e;
          }
        }
      }
  }
  return true;
}
