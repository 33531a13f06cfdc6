// The 8-bit bilinear slice core's direct route (slices whose weights are all
// quarters, read and written in place) against the same core moving every
// slice by tiles: every slice position of whole resizes, flat and crouton
// tensors with pads, store windows, partial depths, requantised codes; the
// vector step against its plain form; nothing written outside a window.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernels/resize_kernels.h"
#include "resize_bilinear_core.h"
#include "resize_slice_record.h"
#include "rr_util.h"
#include "tensor/tile_store_window.h"

namespace {

using namespace rrtest;
using namespace Tdefs;
using kdu::resize::SliceRecord;

template <typename T>
constexpr bool is_crouton = CT<T>::layout::chunked;

// Where a crouton's blocks lie: as the allocator placed them, or in one
// buffer in the order of the block table (the blocks of successive channel
// groups at one distance) or in the reverse order.
enum class Blocks { allocated, in_order, reversed };

struct FreeBlocks {
  void operator()(uint8_t* p) const { std::free(p); }
};
std::vector<std::unique_ptr<uint8_t, FreeBlocks>> g_block_buffers;

template <typename T>
CT<T>* make(OneOp& t, std::vector<uint32_t> const& dims, std::array<unsigned, 4> pads = {0, 0, 0, 0},
            Blocks blocks = Blocks::allocated) {
  if constexpr (is_crouton<T>) {
    CT<T>* c = t.crouton<T>(dims, pads, 10, 0.1f);
    if (blocks != Blocks::allocated) {
      const unsigned n = c->blocktab_len();
      auto* mem = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(n) * 2048));
      g_block_buffers.emplace_back(mem);
      for (unsigned i = 0; i < n; ++i)
        c->blocktab_ptr()[i] = mem + size_t(blocks == Blocks::in_order ? i : n - 1 - i) * 2048;
    }
    return c;
  } else {
    return t.flat<T>(dims, 10, 0.1f);
  }
}

uint8_t code_at(uint32_t i) { return uint8_t((uint64_t(i + g_salt) * 2654435761u) >> 13); }

template <typename T>
void fill_codes(CT<T>& t, uint32_t seed) {
  uint32_t i = seed;
  for (long b = 0; b < long(t.dim(0)); ++b)
    for (long y = 0; y < long(t.dim(1)); ++y)
      for (long x = 0; x < long(t.dim(2)); ++x)
        for (long d = 0; d < long(t.dim(3)); ++d) {
          const long c[4] = {b, y, x, d};
          *t.element_ptr(4, c) = code_at(i++);
        }
}

std::vector<uint8_t> codes_of(Tensor const& t) {
  std::vector<uint8_t> v;
  for (long b = 0; b < long(t.dim(0)); ++b)
    for (long y = 0; y < long(t.dim(1)); ++y)
      for (long x = 0; x < long(t.dim(2)); ++x)
        for (long d = 0; d < long(t.dim(3)); ++d) {
          const long c[4] = {b, y, x, d};
          v.push_back(*static_cast<uint8_t const*>(t.element_addr(4, c)));
        }
  return v;
}

struct Resize {
  uint32_t B, I, O, D;  // square I x I x D -> O x O x D
  bool align;
  int half;
  bool quarters;  // every weight of every slice a quarter
};

// Every weight a quarter: 2x half-pixel and corner-aligned, 4x
// corner-aligned, the halving with half-pixel centres, scale 1; 4x
// half-pixel (eighths) and 3x (thirds) stay on the tiles.
const Resize kResizes[] = {
    {1, 13, 26, 64, false, 1, true}, {2, 7, 14, 40, false, 0, true}, {1, 5, 20, 20, false, 0, true},
    {1, 26, 13, 32, false, 1, true}, {1, 9, 9, 33, false, 0, true},  {1, 5, 20, 32, false, 1, false},
    {1, 6, 18, 32, false, 0, false},
};

struct Quant {
  bool flag;
  uint32_t word, zero;
};
const Quant kPlain{false, 0, 0};
Quant requantised() {
  const auto q = kdu::resize::requant_for(1.7f, 3, 10);
  return Quant{q.flag, q.word, q.zero};
}

// Slices of 8 rows by 32 columns over the whole output, each from its own
// input slice (cut out as the graph's slicing op does), by the direct route
// and by the tiles; TI the input slices' type, TO the output slices'.
template <typename TI, typename TO>
void every_slice(Resize const& r, Quant const& q, std::array<unsigned, 4> in_pads, std::array<unsigned, 4> out_pads,
                 Blocks blocks = Blocks::allocated) {
  SCOPED_TRACE(::testing::Message() << r.I << " -> " << r.O << " x" << r.D << " half " << r.half << " requant "
                                    << q.flag
                                    << " in pads " << in_pads[1] << "," << in_pads[2] << " out pads " << out_pads[1]
                                    << "," << out_pads[2]);
  const auto axis = kdu::resize::bilinear_axis(r.I, r.O, r.align, r.half);
  OneOp t;
  auto* full = make<QuantUint8>(t, {r.B, r.I, r.I, r.D});
  fill_codes(*full, 0);
  bool any_direct = false, all_direct = true;
  for (uint32_t y0 = 0; y0 < r.O; y0 += 8)
    for (uint32_t x0 = 0; x0 < r.O; x0 += 32) {
      const uint32_t ny = std::min(8u, r.O - y0), nx = std::min(32u, r.O - x0);
      const SliceRecord rh = kdu::resize::slice_record(axis, r.I, y0, ny, 1);
      const SliceRecord rw = kdu::resize::slice_record(axis, r.I, x0, nx, 1);
      auto* in = make<TI>(t, {r.B, uint32_t(rh.w[0]), uint32_t(rw.w[0]), r.D}, in_pads, blocks);
      for (long b = 0; b < long(r.B); ++b)
        for (long y = 0; y < long(in->dim(1)); ++y)
          for (long x = 0; x < long(in->dim(2)); ++x)
            for (long d = 0; d < long(r.D); ++d) {
              const long i[4] = {b, y, x, d}, s[4] = {b, y + rh.w[7], x + rw.w[7], d};
              *in->element_ptr(4, i) = *full->element_ptr(4, s);
            }
      auto* direct = make<TO>(t, {r.B, ny, nx, r.D}, out_pads, blocks);
      auto* tiled = make<TO>(t, {r.B, ny, nx, r.D}, out_pads);
      const int64_t last = (rw.start() + int64_t(rw.step()) * (nx - 1)) >> 32;
      const uint32_t cw = uint32_t(std::min<int64_t>(in->dim(2), last + 2));
      const bool taken = kdu::resize::bilinear_slice_quarter_u8(*direct, *in, rh, rw, cw, q.flag, q.word, q.zero);
      any_direct |= taken;
      all_direct &= taken;
      if (!taken) {
        ASSERT_EQ(kdu::resize::bilinear_slice_core_u8(*direct, *in, rh, rw, q.flag, q.word, q.zero), 0);
      }
      ASSERT_EQ(kdu::resize::bilinear_slice_core_u8_tiled(*tiled, *in, rh, rw, q.flag, q.word, q.zero), 0);
      ASSERT_EQ(codes_of(*direct), codes_of(*tiled)) << "slice at " << y0 << "," << x0;
    }
  EXPECT_EQ(all_direct, r.quarters);
  EXPECT_EQ(any_direct, r.quarters);
}

TEST(ResizeSliceDirect, CroutonSlicesEqualTheTiles) {
  for (auto const& r : kResizes)
    for (Quant const& q : {kPlain, requantised()}) {
      every_slice<QUint8Crouton, QUint8Crouton>(r, q, {0, 0, 0, 0}, {0, 0, 0, 0});
      // Pads put the slice's rows and columns across block edges.
      every_slice<QUint8Crouton_TCM, QUint8Crouton_TCM>(r, q, {0, 5, 3, 0}, {0, 2, 7, 0});
      // Blocks of successive channel groups at one distance (their pixels
      // found from group 0's), and not.
      every_slice<QUint8Crouton, QUint8Crouton>(r, q, {0, 5, 3, 0}, {0, 2, 7, 0}, Blocks::in_order);
      every_slice<QUint8Crouton, QUint8Crouton>(r, q, {0, 0, 0, 0}, {0, 0, 0, 0}, Blocks::reversed);
    }
}

TEST(ResizeSliceDirect, FlatSlicesEqualTheTiles) {
  for (auto const& r : kResizes)
    for (Quant const& q : {kPlain, requantised()}) {
      every_slice<QuantUint8, QuantUint8>(r, q, {0, 0, 0, 0}, {0, 0, 0, 0});
      every_slice<QuantUint8_TCM, QUint8Crouton>(r, q, {0, 0, 0, 0}, {0, 1, 1, 0});
      every_slice<QUint8Crouton, QuantUint8>(r, q, {0, 3, 6, 0}, {0, 0, 0, 0});
    }
}

// Into a graph output through store windows: each slice's window of the
// full output, whole or cut short of the slice's last rows and columns;
// bytes outside the window keep their guard codes.
TEST(ResizeSliceDirect, WindowsWriteOnlyTheirWindow) {
  for (auto const& r : kResizes)
    for (Quant const& q : {kPlain, requantised()})
      for (uint32_t cut : {0u, 1u}) {
        SCOPED_TRACE(::testing::Message() << r.I << " -> " << r.O << " x" << r.D << " requant " << q.flag << " cut "
                                          << cut);
        const auto axis = kdu::resize::bilinear_axis(r.I, r.O, r.align, r.half);
        OneOp t;
        auto* full_in = make<QuantUint8>(t, {r.B, r.I, r.I, r.D});
        fill_codes(*full_in, 7);
        auto* direct = make<QuantUint8>(t, {r.B, r.O, r.O, r.D});
        auto* tiled = make<QuantUint8>(t, {r.B, r.O, r.O, r.D});
        const uint32_t fd[4] = {r.B, r.O, r.O, r.D};
        const TensorShape<4> full_shape(fd);
        for (uint32_t y0 = 0; y0 < r.O; y0 += 8)
          for (uint32_t x0 = 0; x0 < r.O; x0 += 32) {
            const uint32_t ny = std::min(8u, r.O - y0), nx = std::min(32u, r.O - x0);
            const SliceRecord rh = kdu::resize::slice_record(axis, r.I, y0, ny, 1);
            const SliceRecord rw = kdu::resize::slice_record(axis, r.I, x0, nx, 1);
            const uint32_t wy = ny - cut * std::min(ny - 1, 3u), wx = nx - cut * std::min(nx - 1, 5u);
            auto* in = make<QuantUint8>(t, {r.B, uint32_t(rh.w[0]), uint32_t(rw.w[0]), r.D});
            for (long b = 0; b < long(r.B); ++b)
              for (long y = 0; y < long(in->dim(1)); ++y)
                for (long x = 0; x < long(in->dim(2)); ++x)
                  for (long d = 0; d < long(r.D); ++d) {
                    const long i[4] = {b, y, x, d}, s[4] = {b, y + rh.w[7], x + rw.w[7], d};
                    *in->element_ptr(4, i) = *full_in->element_ptr(4, s);
                  }
            // Guard codes everywhere, the window written last of all.
            std::memset(direct->data_ptr(), 0xA5, direct->total_storage_bytes());
            std::memset(tiled->data_ptr(), 0xA5, tiled->total_storage_bytes());
            const uint32_t ext[4] = {r.B, wy, wx, r.D}, org[4] = {0, y0, x0, 0};
            const TensorShape<4> e(ext), o(org);
            tileExt::TileStoreWindowTensor<DType::QUInt8> wd(*direct, e, o, full_shape), wt(*tiled, e, o, full_shape);
            wd.ifc = direct->interface();
            wt.ifc = tiled->interface();
            ASSERT_EQ(kdu::resize::bilinear_slice_core_u8(wd, *in, rh, rw, q.flag, q.word, q.zero), 0);
            ASSERT_EQ(kdu::resize::bilinear_slice_core_u8_tiled(wt, *in, rh, rw, q.flag, q.word, q.zero), 0);
            ASSERT_EQ(0, std::memcmp(direct->data_ptr(), tiled->data_ptr(), direct->total_storage_bytes()))
                << "slice at " << y0 << "," << x0;
            for (long b = 0; b < long(r.B); ++b)
              for (long y = 0; y < long(r.O); ++y)
                for (long x = 0; x < long(r.O); ++x) {
                  const bool inside =
                      uint32_t(y) >= y0 && uint32_t(y) < y0 + wy && uint32_t(x) >= x0 && uint32_t(x) < x0 + wx;
                  if (inside) continue;
                  for (long d = 0; d < long(r.D); ++d) {
                    const long c[4] = {b, y, x, d};
                    ASSERT_EQ(*direct->element_ptr(4, c), 0xA5) << b << "," << y << "," << x << "," << d;
                  }
                }
          }
      }
}

// A slice shorter than the output's rows, or than its block of columns,
// keeps the tiles (which fill the rest of them): nothing taken, nothing
// written.
TEST(ResizeSliceDirect, OutputsLargerThanTheSliceKeepTheTiles) {
  const auto axis = kdu::resize::bilinear_axis(8, 16, false, 1);
  const SliceRecord rh = kdu::resize::slice_record(axis, 8, 0, 6, 1);
  const SliceRecord rw = kdu::resize::slice_record(axis, 8, 0, 12, 1);
  OneOp t;
  auto* in = make<QUint8Crouton>(t, {1, uint32_t(rh.w[0]), uint32_t(rw.w[0]), 32});
  fill_codes(*in, 3);
  for (std::vector<uint32_t> dims : {std::vector<uint32_t>{1, 8, 12, 32}, std::vector<uint32_t>{1, 6, 16, 32}}) {
    auto* out = make<QUint8Crouton>(t, dims);
    fill_codes(*out, 99);
    const auto before = codes_of(*out);
    EXPECT_FALSE(kdu::resize::bilinear_slice_quarter_u8(*out, *in, rh, rw, uint32_t(rw.w[0]), false, 0, 0));
    EXPECT_EQ(codes_of(*out), before);
  }
}

// The vector step against its plain form: every row and column weight (0 to
// 4), taps shared and not, rows on shared input rows, codes at
// the extremes, and channel counts below 32 (nothing past them written).
TEST(ResizeSliceDirect, VectorStepEqualsPlainStep) {
  if (!kdu::kernels::resize_avx2_available()) GTEST_SKIP() << "no AVX2";
  alignas(32) static uint8_t pixels[4][10][32];
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 10; ++c)
      for (unsigned k = 0; k < 32; ++k)
        pixels[r][c][k] = (c % 3 == 0) ? uint8_t(255 * ((r + k) & 1)) : code_at(320 * r + 32 * c + k);
  uint8_t const* rows[4][10];
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 10; ++c) rows[r][c] = pixels[r][c];
  for (uint32_t channels : {32u, 31u, 17u, 1u}) {
    alignas(32) static uint8_t out_plain[8][20][33], out_vector[8][20][33];
    std::memset(out_plain, 0x5A, sizeof out_plain);
    std::memset(out_vector, 0x5A, sizeof out_vector);
    uint8_t* op[8][20];
    uint8_t* ov[8][20];
    kdu::kernels::ResizeQuarterPlan p{};
    p.rows = 8;
    p.cols = 20;
    p.channels = channels;
    // Rows 0-1 and 2-4 on shared input rows, every row weight.
    const unsigned top[8] = {0, 0, 1, 1, 1, 2, 3, 0}, bottom[8] = {1, 1, 2, 2, 2, 3, 3, 0};
    for (unsigned y = 0; y < 8; ++y) {
      p.in_px[0][y] = rows[top[y]];
      p.in_px[1][y] = rows[bottom[y]];
      p.row_k[y] = (y * 3 + 1) % 5;
      for (unsigned x = 0; x < 20; ++x) {
        op[y][x] = out_plain[y][x];
        ov[y][x] = out_vector[y][x];
      }
      p.out_add[y] = 0;
    }
    for (unsigned x = 0; x < 20; ++x) {
      p.col_tap[x] = std::min(x / 2, 8u);
      p.col_k[x] = (x * 7) % 5;
    }
    for (unsigned y = 0; y < 8; ++y) p.out_px[y] = op[y];
    kdu::kernels::resize_quarter_u8_plain(p);
    for (unsigned y = 0; y < 8; ++y) p.out_px[y] = ov[y];
    kdu::kernels::resize_quarter_u8_avx2(p);
    ASSERT_EQ(0, std::memcmp(out_plain, out_vector, sizeof out_plain)) << channels << " channels";
    // The plain form by hand at one pixel: row 3 (ky = 0), column 3.
    ASSERT_EQ(p.row_k[3], 0u);
    const unsigned kx = p.col_k[3], j = p.col_tap[3];
    const uint32_t want = (4 * ((4 - kx) * pixels[1][j][0] + kx * pixels[1][j + 1][0]) + 8) >> 4;
    EXPECT_EQ(out_plain[3][3][0], want);
    EXPECT_EQ(out_plain[3][3][channels], 0x5A);
  }
}

}  // namespace
