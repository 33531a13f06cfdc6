// read_tile / write_tile of the three tile families: flags, probes and
// storage pointers, clipping at every edge, the 16-bit orders, channel merges
// across crouton groups, broadcasts, and flat reads at page edges.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tile_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;
using kdu_test::TestGraph;
using kdu_test::Tile;
using kdu_test::tile_get;
using kdu_test::tile_mismatches;
using kdu_test::tile_set;
using namespace kora::tileExt_priv;

template <typename T>
struct Made {
  ConcreteTensor<T> t;
  Made(TestGraph& tg, Storage& st, std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads = {0, 0, 0, 0})
      : t(nullptr, odef(T::dtype, dims), tg.g()) {
    if constexpr (T::layout::chunked) {
      if constexpr (T::layout::has_change_pad) {
        if (pads != std::array<unsigned, 4>{0, 0, 0, 0}) t.change_pad(pads, tg.alloc());
      }
      st.attach_blocks(t, 0x11);
    } else {
      st.attach_flat(t);
    }
    kdu_test::fill_pattern(t, T::layout::elem_bytes);
  }
};

TEST(TileMethods, RowCountAboveEightThrowsBeforeTouchingAnything) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint8> f(tg, st, {1, 8, 8, 32});
  Made<Tdefs::QUint8Crouton> c(tg, st, {1, 8, 8, 32});
  Made<Tdefs::QUint8Crouton2x2> g(tg, st, {1, 8, 8, 32});
  const uint64_t fsum = f.t.get_checksum(), csum = c.t.get_checksum(), gsum = g.t.get_checksum();
  Tile buf;
  Tile src;
  std::memset(src.b, 0x77, sizeof src.b);
  for (Tensor* t : {static_cast<Tensor*>(&f.t), static_cast<Tensor*>(&c.t), static_cast<Tensor*>(&g.t)}) {
    try {
      t->read_tile(9, buf.p(), 0, 0, 0, 0);
      ADD_FAILURE() << "read did not throw";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "tile height");
    }
    EXPECT_THROW(t->write_tile(9 | 0x40, src.b, 0, 0, 0, 0), std::runtime_error);
  }
  for (uint8_t v : buf.b) ASSERT_EQ(v, kdu_test::kSentinel);
  EXPECT_EQ(f.t.get_checksum(), fsum);
  EXPECT_EQ(c.t.get_checksum(), csum);
  EXPECT_EQ(g.t.get_checksum(), gsum);
  // Row count 0 means 8.
  EXPECT_EQ(f.t.read_tile(0, buf.p(), 0, 0, 0, 0), buf.b);
  EXPECT_EQ(tile_mismatches(f.t, buf.b, 1, 8, 0, 0, 0, 0), 0u);
}

TEST(TileMethods, ProbesAndStoragePointers) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint8> f(tg, st, {1, 8, 8, 32});
  Made<Tdefs::QUint8Crouton> c8(tg, st, {1, 16, 16, 64}, {0, 8, 0, 0});
  Made<Tdefs::Int32Crouton> c32(tg, st, {1, 8, 2, 32});
  Made<Tdefs::QUint8Crouton2x2> g(tg, st, {1, 8, 8, 32});
  Tile buf;
  for (Tensor const* t : {static_cast<Tensor const*>(&f.t), static_cast<Tensor const*>(&c32.t),
                          static_cast<Tensor const*>(&g.t)}) {
    EXPECT_EQ(t->read_tile(0x100 | 8, buf.p(), 0, 0, 0, 0), buf.b);
  }
  for (uint8_t v : buf.b) ASSERT_EQ(v, kdu_test::kSentinel);
  // 1-byte crouton: padded row 8 (h = 0 with a row pad of 8), column 8, depth 32.
  const long at[4] = {0, 0, 8, 32};
  auto const* block = static_cast<uint8_t const*>(c8.t.element_addr(4, at));
  EXPECT_EQ(c8.t.read_tile(0x100 | 8, buf.p(), 0, 0, 8, 32), block);
  EXPECT_EQ(c8.t.read_tile(4, buf.p(), 0, 2, 8, 32), block + 512);  // rows 2..5 of the block
  // A row range crossing the block, a column or a channel off the corner: copies.
  EXPECT_EQ(c8.t.read_tile(0x100 | 8, buf.p(), 0, 2, 8, 32), buf.b);
  EXPECT_EQ(c8.t.read_tile(0x100 | 8, buf.p(), 0, 0, 9, 32), buf.b);
  EXPECT_EQ(c8.t.read_tile(0x100 | 8, buf.p(), 0, 0, 8, 33), buf.b);
  for (uint8_t v : buf.b) ASSERT_EQ(v, kdu_test::kSentinel);
  // With the must-copy bit the rows land in the buffer.
  EXPECT_EQ(c8.t.read_tile(0x20 | 5, buf.p(), 0, 0, 8, 32), buf.b);
  EXPECT_EQ(std::memcmp(buf.b, block, 5 * 256), 0);
  EXPECT_EQ(buf.b[5 * 256], kdu_test::kSentinel);
}

TEST(TileMethods, SixteenBitOrders) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QUint16Crouton> c(tg, st, {1, 8, 4, 32});
  Made<Tdefs::QuantUint16> f(tg, st, {1, 8, 4, 32});
  Tile plain;
  Tile inter;
  // Aligned crouton tile in the plain order: copied, never a pointer.
  EXPECT_EQ(c.t.read_tile(0x40 | 8, plain.p(), 0, 0, 0, 0), plain.b);
  EXPECT_EQ(tile_mismatches(c.t, plain.b, 2, 8, 0, 0, 0, 0, true), 0u);
  // The default order is the block's own order.
  auto const* p = c.t.read_tile(8, inter.p(), 0, 0, 0, 0);
  EXPECT_EQ(p, c.t.blocktab_ptr()[0]);
  EXPECT_EQ(tile_mismatches(c.t, p, 2, 8, 0, 0, 0, 0, false), 0u);
  // Flat: plain and default orders, and back through the same order.
  Tile fp;
  Tile fi;
  f.t.read_tile(0x40 | 8, fp.p(), 0, 0, 0, 0);
  f.t.read_tile(8, fi.p(), 0, 0, 0, 0);
  EXPECT_EQ(tile_mismatches(f.t, fp.b, 2, 8, 0, 0, 0, 0, true), 0u);
  EXPECT_EQ(tile_mismatches(f.t, fi.b, 2, 8, 0, 0, 0, 0, false), 0u);
  Made<Tdefs::QuantUint16> g(tg, st, {1, 8, 4, 32});
  std::memset(g.t.raw_data(), 0, g.t.total_storage_bytes());
  g.t.write_tile(0x40 | 8, fp.b, 0, 0, 0, 0);
  EXPECT_EQ(kdu_test::count_differences(g.t, f.t, 2), 0u);
  std::memset(g.t.raw_data(), 0, g.t.total_storage_bytes());
  g.t.write_tile(8, fi.b, 0, 0, 0, 0);
  EXPECT_EQ(kdu_test::count_differences(g.t, f.t, 2), 0u);
  // A tile read in one order and written in the other is scrambled.
  g.t.write_tile(8, fp.b, 0, 0, 0, 0);
  EXPECT_NE(kdu_test::count_differences(g.t, f.t, 2), 0u);
}

// A read above or left of the tensor fills only the positions inside it.
template <typename T>
void expect_leading_clip(TestGraph& tg, Storage& st) {
  constexpr unsigned E = T::layout::elem_bytes;
  Made<T> m(tg, st, {1, 9, 9, 40});
  Tile buf;
  m.t.read_tile(8, buf.p(), 0, -3, 0, 0);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(buf.b[256 * r + i], kdu_test::kSentinel) << "row " << r;
  EXPECT_EQ(tile_mismatches(m.t, buf.b, E, 8, 0, -3, 0, 0), 0u);
  Tile left;
  m.t.read_tile(0x40 | 4, left.p(), 0, 2, -1, -5);
  EXPECT_EQ(tile_mismatches(m.t, left.b, E, 4, 0, 2, -1, -5, true), 0u);
  EXPECT_EQ(tile_get(left.b, E, 0, 0, 10, true), kdu_test::sentinel(E));  // column -1 is not read
  Tile odd;  // the default order starting at the odd column of a pair
  m.t.read_tile(4, odd.p(), 0, 2, -1, 0);
  EXPECT_EQ(tile_mismatches(m.t, odd.b, E, 4, 0, 2, -1, 0, false), 0u);
}

TEST(TileMethods, ReadsClipAboveAndLeft) {
  TestGraph tg;
  Storage st;
  expect_leading_clip<Tdefs::QuantUint8>(tg, st);
  expect_leading_clip<Tdefs::QuantUint16>(tg, st);
  expect_leading_clip<Tdefs::Int32>(tg, st);
  expect_leading_clip<Tdefs::QUint8Crouton2x2>(tg, st);
  expect_leading_clip<Tdefs::D32Float>(tg, st);
  // Croutons read in padded space: with row and column pads, the positions
  // before the tensor are pad storage; the tensor's own elements must match.
  for (int h : {-3, 0, 5}) {
    for (int w : {-1, 0, 3}) {
      for (int d : {-5, 0, 7, 40}) {
        Made<Tdefs::QUint8Crouton> c8(tg, st, {1, 13, 11, 72}, {0, 3, 5, 0});
        Made<Tdefs::QUint16Crouton> c16(tg, st, {1, 13, 11, 72}, {0, 3, 1, 0});
        Made<Tdefs::Int32Crouton> c32(tg, st, {1, 13, 11, 72}, {0, 3, 1, 0});
        for (unsigned flags : {8u, 8u | 0x20u, 8u | 0x40u}) {
          Tile a, b, c;
          auto const* pa = c8.t.read_tile(flags, a.p(), 0, h, w, d);
          auto const* pb = c16.t.read_tile(flags, b.p(), 0, h, w, d);
          auto const* pc = c32.t.read_tile(flags, c.p(), 0, h, w, d);
          const bool plain = (flags & 0x40) != 0;
          EXPECT_EQ(tile_mismatches(c8.t, pa, 1, 8, 0, h, w, d), 0u) << h << " " << w << " " << d;
          EXPECT_EQ(tile_mismatches(c16.t, pb, 2, 8, 0, h, w, d, plain), 0u) << h << " " << w << " " << d;
          EXPECT_EQ(tile_mismatches(c32.t, pc, 4, 8, 0, h, w, d), 0u) << h << " " << w << " " << d;
        }
      }
    }
  }
}

TEST(TileMethods, CroutonDepthOriginMergesTwoGroups) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QUint8Crouton> c(tg, st, {1, 8, 8, 96});
  Tile buf;
  EXPECT_EQ(c.t.read_tile(0x20 | 8, buf.p(), 0, 0, 0, 40), buf.b);
  for (unsigned k = 0; k < 32; ++k) {
    // Depths 40..63 from the second group, 64..71 from the third.
    EXPECT_EQ(tile_get(buf.b, 1, 3, 5, k), kdu_test::get_raw(c.t, 1, 0, 3, 5, 40 + k));
  }
  // Without a third group the rest of the tile is left as it was.
  Made<Tdefs::QUint8Crouton> two(tg, st, {1, 8, 8, 64});
  Tile b2;
  two.t.read_tile(8, b2.p(), 0, 0, 0, 40);
  EXPECT_EQ(tile_get(b2.b, 1, 0, 0, 23), kdu_test::get_raw(two.t, 1, 0, 0, 0, 63));
  EXPECT_EQ(tile_get(b2.b, 1, 0, 0, 24), kdu_test::sentinel(1));
}

TEST(TileMethods, WritesAtTheRightEdge) {
  TestGraph tg;
  Storage st;
  // Flat and element-by-element writes store only inside the tensor.
  Made<Tdefs::QuantUint8> f(tg, st, {1, 4, 6, 20});
  Made<Tdefs::QUint8Crouton2x2> g(tg, st, {1, 4, 6, 20});
  Made<Tdefs::QuantUint8> ref(tg, st, {1, 4, 6, 20});
  Tile src;
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned cc = 0; cc < 8; ++cc)
      for (unsigned k = 0; k < 32; ++k) tile_set(src.b, 1, r, cc, k, 100 + r * 8 + cc + k);
  f.t.write_tile(8, src.b, 0, 1, 3, 0);
  g.t.write_tile(8, src.b, 0, 1, 3, 0);
  kdu_test::for_each_element(ref.t, [&](long b, long h, long w, long d) {
    const bool inside = h >= 1 && w >= 3;
    const uint32_t want = inside ? 100 + uint32_t(h - 1) * 8 + uint32_t(w - 3) + uint32_t(d)
                                 : kdu_test::pattern(1, b, h, w, d);
    ASSERT_EQ(kdu_test::get_raw(f.t, 1, b, h, w, d), want);
    ASSERT_EQ(kdu_test::get_raw(g.t, 1, b, h, w, d), want);
  });
  // A crouton write fills whole column segments up to the end of the last
  // block column, trailing fill and channels past the depth included.
  ConcreteTensor<Tdefs::QUint8Crouton> c(nullptr, odef(DType::QUInt8, {1, 4, 6, 20}), tg.g());
  st.attach_blocks(c, 0);
  c.write_tile(8, src.b, 0, 1, 3, 0);
  auto const* blk = static_cast<uint8_t const*>(c.blocktab_ptr()[0]);
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned cc = 0; cc < 8; ++cc)
      for (unsigned k = 0; k < 32; ++k) {
        const bool written = r >= 1 && cc >= 3;
        ASSERT_EQ(blk[256 * r + 32 * cc + k], written ? 100 + (r - 1) * 8 + (cc - 3) + k : 0u) << r << " " << cc;
      }
}

// Writes of every family with the tile hanging over each edge store exactly
// the tensor's elements that the tile covers.
template <typename T>
void expect_clipped_writes(TestGraph& tg, Storage& st, std::array<unsigned, 4> pads,
                           std::array<uint32_t, 4> dims = {1, 9, 5, 40}) {
  constexpr unsigned E = T::layout::elem_bytes;
  for (int h : {-3, 0, 6}) {
    for (int w : {-1, 0, 3}) {
      for (bool plain : {false, true}) {
        Made<T> m(tg, st, dims, pads);
        Tile src;
        for (unsigned r = 0; r < 8; ++r)
          for (unsigned c = 0; c < 8 / E; ++c)
            for (unsigned k = 0; k < 32; ++k) tile_set(src.b, E, r, c, k, 0xA0 + r * 16 + c * 4 + k, plain);
        m.t.write_tile(8 | (plain ? 0x40u : 0u), src.b, 0, h, w, 32);
        kdu_test::for_each_element(m.t, [&](long b, long hh, long ww, long d) {
          const long r = hh - h, c = ww - w, k = d - 32;
          const bool covered = r >= 0 && r < 8 && c >= 0 && c < long(8 / E) && k >= 0;
          const uint32_t mask = E == 4 ? ~0u : (1u << (8 * E)) - 1;
          const uint32_t want = covered ? (0xA0 + uint32_t(r * 16 + c * 4 + k)) & mask : kdu_test::pattern(E, b, hh, ww, d);
          ASSERT_EQ(kdu_test::get_raw(m.t, E, b, hh, ww, d), want)
              << "origin " << h << "," << w << " element " << hh << "," << ww << "," << d << " plain " << plain;
        });
      }
    }
  }
}

TEST(TileMethods, WritesClipAtEveryEdge) {
  TestGraph tg;
  Storage st;
  expect_clipped_writes<Tdefs::QuantUint8>(tg, st, {0, 0, 0, 0});
  expect_clipped_writes<Tdefs::QuantUint16>(tg, st, {0, 0, 0, 0});
  expect_clipped_writes<Tdefs::Int32>(tg, st, {0, 0, 0, 0});
  expect_clipped_writes<Tdefs::QUint8Crouton2x2>(tg, st, {0, 0, 0, 0});
  expect_clipped_writes<Tdefs::pkWeightsF16>(tg, st, {0, 0, 0, 0}, {1, 9, 6, 64});
  // Crouton writes at origins inside the padded extent.
  expect_clipped_writes<Tdefs::QUint8Crouton>(tg, st, {0, 3, 1, 0});
  expect_clipped_writes<Tdefs::QUint16Crouton>(tg, st, {0, 3, 1, 0});
  expect_clipped_writes<Tdefs::Int32Crouton>(tg, st, {0, 3, 1, 0});
}

TEST(TileMethods, BroadcastFillsTheRequestedRows) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint16> one(tg, st, {1, 1, 1, 1});
  Made<Tdefs::QUint16Crouton> cone(tg, st, {1, 1, 1, 1});
  Made<Tdefs::QUint8Crouton2x2> gone(tg, st, {1, 1, 1, 1});
  const uint32_t v16 = kdu_test::get_raw(one.t, 2, 0, 0, 0, 0);
  const uint32_t v8 = kdu_test::get_raw(gone.t, 1, 0, 0, 0, 0);
  for (Tensor const* t : {static_cast<Tensor const*>(&one.t), static_cast<Tensor const*>(&cone.t)}) {
    for (unsigned flags : {0x80u | 6u, 0x80u | 0x40u | 6u}) {
      Tile buf;
      EXPECT_EQ(t->read_tile(flags, buf.p(), 0, 3, 2, 7), buf.b);
      for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 4; ++c)
          for (unsigned k = 0; k < 32; ++k)
            ASSERT_EQ(tile_get(buf.b, 2, r, c, k, true), r < 6 ? v16 : kdu_test::sentinel(2)) << r << c << k;
    }
  }
  Tile g;
  gone.t.read_tile(0x80 | 8, g.p(), 0, 0, 0, 0);
  for (unsigned i = 0; i < 2048; ++i) ASSERT_EQ(g.b[i], v8);
  // With one row asked of a one-row tensor no row is replicated.
  Tile r1;
  one.t.read_tile(0x80 | 1, r1.p(), 0, 0, 0, 0);
  EXPECT_EQ(tile_get(r1.b, 2, 0, 3, 31), v16);
  EXPECT_EQ(r1.b[256], kdu_test::kSentinel);
  // A row and a column broadcast over a tensor of full depth.
  Made<Tdefs::QuantUint8> row(tg, st, {1, 1, 1, 40});
  Tile rb;
  row.t.read_tile(0x80 | 8, rb.p(), 0, 5, 9, 8);
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned c = 0; c < 8; ++c)
      for (unsigned k = 0; k < 32; ++k) ASSERT_EQ(tile_get(rb.b, 1, r, c, k), kdu_test::get_raw(row.t, 1, 0, 0, 0, 8 + k));
}

// Maps a tensor's data so that it ends exactly at the end of a page followed
// by an inaccessible page (and starts right after an inaccessible one).
class FencedPages {
 public:
  explicit FencedPages(size_t bytes) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    data_pages_ = (bytes + page_ - 1) / page_;
    total_ = (data_pages_ + 2) * page_;
    base_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, data_pages_ * page_, PROT_READ | PROT_WRITE);
  }
  ~FencedPages() { munmap(base_, total_); }
  uint8_t* ending_at_fence(size_t bytes) { return base_ + page_ + data_pages_ * page_ - bytes; }
  uint8_t* starting_at_fence() { return base_ + page_; }

 private:
  size_t page_, data_pages_, total_;
  uint8_t* base_;
};

TEST(TileMethods, FlatReadsStayInsideTheTensorsPages) {
  TestGraph tg;
  for (unsigned e : {1u, 2u, 4u}) {
    const std::array<uint32_t, 4> dims = {1, 3, 5, 20};
    FencedPages pages(3 * 5 * 20 * e);
    ConcreteTensor<Tdefs::QuantUint8> f8(nullptr, odef(DType::QUInt8, dims), tg.g());
    ConcreteTensor<Tdefs::QuantUint16> f16(nullptr, odef(DType::QUInt16, dims), tg.g());
    ConcreteTensor<Tdefs::Int32> f32(nullptr, odef(DType::Int32, dims), tg.g());
    Tensor* t = e == 1 ? static_cast<Tensor*>(&f8) : e == 2 ? static_cast<Tensor*>(&f16) : static_cast<Tensor*>(&f32);
    for (uint8_t* data : {pages.ending_at_fence(3 * 5 * 20 * e), pages.starting_at_fence()}) {
      t->set_raw_data_despite_danger(data);
      kdu_test::fill_pattern(*t, e);
      for (int d : {-4, 0, 8}) {
        for (int w : {-1, 0, 2}) {
          for (bool plain : {true, false}) {
            Tile buf;
            t->read_tile((plain ? 0x40u : 0u) | 8, buf.p(), 0, -1, w, d);
            EXPECT_EQ(tile_mismatches(*t, buf.b, e, 8, 0, -1, w, d, plain), 0u) << e << " " << w << " " << d;
          }
        }
      }
    }
  }
}

// 8-bit tiles wholly inside a flat tensor, at every corner of its storage
// (fenced on both sides) and with fewer than 8 rows: reads match the
// elements, writes store exactly the covered elements.
TEST(TileMethods, FlatByteTilesWhollyInsideReadAndWriteExactly) {
  TestGraph tg;
  const std::array<uint32_t, 4> dims = {2, 9, 10, 64};
  const size_t bytes = size_t(2) * 9 * 10 * 64;
  FencedPages pages(bytes);
  ConcreteTensor<Tdefs::QuantUint8> t(nullptr, odef(DType::QUInt8, dims), tg.g());
  for (uint8_t* data : {pages.ending_at_fence(bytes), pages.starting_at_fence()}) {
    t.set_raw_data_despite_danger(data);
    for (unsigned rows : {8u, 3u, 1u}) {
      for (unsigned b : {0u, 1u}) {
        for (int h : {0, int(9 - rows)}) {
          for (int w : {0, 1, 2}) {
            for (int d : {0, 5, 32}) {
              kdu_test::fill_pattern(t, 1);
              Tile buf;
              t.read_tile(rows, buf.p(), b, h, w, d);
              ASSERT_EQ(tile_mismatches(t, buf.b, 1, rows, b, h, w, d), 0u) << rows << " " << b << " " << h << " " << w << " " << d;
              Tile src;
              for (unsigned r = 0; r < 8; ++r)
                for (unsigned c = 0; c < 8; ++c)
                  for (unsigned k = 0; k < 32; ++k) tile_set(src.b, 1, r, c, k, (r * 37 + c * 11 + k) ^ 0x80u);
              t.write_tile(rows, src.b, b, h, w, d);
              kdu_test::for_each_element(t, [&](long bb, long hh, long ww, long dd) {
                const long r = hh - h, c = ww - w, k = dd - d;
                const bool covered = bb == long(b) && r >= 0 && r < long(rows) && c >= 0 && c < 8 && k >= 0 && k < 32;
                const uint32_t want = covered ? (uint32_t(r * 37 + c * 11 + k) ^ 0x80u) & 0xFFu
                                              : kdu_test::pattern(1, bb, hh, ww, dd);
                ASSERT_EQ(kdu_test::get_raw(t, 1, bb, hh, ww, dd), want)
                    << "tile " << rows << " " << b << " " << h << " " << w << " " << d << " at " << bb << " " << hh
                    << " " << ww << " " << dd;
              });
            }
          }
        }
      }
    }
  }
}

// The whole-segment gather may only be taken when every segment it reads is
// the tensor's own storage. Here the storage ends (and starts) inside a page,
// with a marker byte around it, so a gather that strays even one byte past
// either end reads no fence but brings the marker into the tile: the check
// holds in the optimised build as well as under the sanitizer.
TEST(TileMethods, FlatGatherReadsNothingOutsideTheStorageInsideAPage) {
  constexpr uint8_t kMarker = 0xC3;
  constexpr size_t kPageBytes = 4096, kEndInPage = 2048;
  TestGraph tg;
  std::unique_ptr<void, void (*)(void*)> owned(std::aligned_alloc(kPageBytes, 2 * kPageBytes), std::free);
  void* region = owned.get();
  ASSERT_NE(region, nullptr);
  for (unsigned e : {1u, 2u, 4u}) {
    const std::array<uint32_t, 4> dims = {1, 2, 3, 32};
    const size_t bytes = 2 * 3 * 32 * e;
    std::memset(region, kMarker, 2 * kPageBytes);
    auto* data = static_cast<uint8_t*>(region) + kEndInPage - bytes;
    ConcreteTensor<Tdefs::QuantUint8> f8(nullptr, odef(DType::QUInt8, dims), tg.g());
    ConcreteTensor<Tdefs::QuantUint16> f16(nullptr, odef(DType::QUInt16, dims), tg.g());
    ConcreteTensor<Tdefs::Int32> f32(nullptr, odef(DType::Int32, dims), tg.g());
    Tensor* t = e == 1 ? static_cast<Tensor*>(&f8) : e == 2 ? static_cast<Tensor*>(&f16) : static_cast<Tensor*>(&f32);
    t->set_raw_data_despite_danger(data);
    kdu_test::fill_pattern(*t, e);
    for (size_t i = 0; i < bytes; ++i)
      if (data[i] == kMarker) data[i] ^= 1;  // the marker appears only outside the storage
    for (int h : {-1, 0, 1}) {
      for (int w = -1; w <= 2; ++w) {
        for (int d = -31; d <= 31; ++d) {
          for (bool plain : {true, false}) {
            Tile buf;
            t->read_tile((plain ? 0x40u : 0u) | 8, buf.p(), 0, h, w, d);
            ASSERT_EQ(tile_mismatches(*t, buf.b, e, 8, 0, h, w, d, plain), 0u) << e << " " << h << " " << w << " " << d;
            const void* stray = std::memchr(buf.b, kMarker, sizeof buf.b);
            ASSERT_EQ(stray, nullptr) << "E " << e << " h " << h << " w " << w << " d " << d << ": byte "
                                      << (static_cast<const uint8_t*>(stray) - buf.b)
                                      << " of the tile came from outside the storage";
          }
        }
      }
    }
  }
}

TEST(TileMethods, CroutonReadWriteRoundTripThroughBothOrders) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QUint16Crouton> a(tg, st, {1, 11, 9, 40}, {0, 3, 1, 0});
  Made<Tdefs::QUint16Crouton> b(tg, st, {1, 11, 9, 40}, {0, 3, 1, 0});
  for (bool plain : {false, true}) {
    for (auto* blk : std::vector<void*>(b.t.blocktab_ptr(), b.t.blocktab_ptr() + b.t.blocktab_len()))
      std::memset(blk, 0, 2048);
    const unsigned f = plain ? 0x40u : 0u;
    for (int h = -3; h < 11; h += 8)
      for (int w = -1; w < 9; w += 4)
        for (int d = 0; d < 40; d += 32) {
          Tile buf;
          auto const* p = a.t.read_tile(f | 8, buf.p(), 0, h, w, d);
          b.t.write_tile(f | 8, p, 0, h, w, d);
        }
    EXPECT_EQ(kdu_test::count_differences(a.t, b.t, 2), 0u) << "plain " << plain;
  }
}

}  // namespace
