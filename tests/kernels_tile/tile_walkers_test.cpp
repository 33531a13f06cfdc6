// Whole-tensor walks over tiles: flat to crouton and back for every element
// size, straight into crouton blocks when the destination allows it,
// broadcasts, refused mismatches, per-tile functors and store windows.
#include "tensor/tile_walkers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/tile_store_window.h"
#include "tile_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;
using kdu_test::TestGraph;
using kdu_test::Tile;
using namespace kora::tileExt_priv;

// Builds a tensor and gives it storage in the order its layout needs: pads first, so the blocks
// are attached to the padded layout, then the pattern. Pads passed for a flat layout, or for a
// chunked one without change_pad, are ignored. Destinations pass fill = false, so that a matching
// element there can only come from the walk under test.
template <typename T>
struct Made {
  ConcreteTensor<T> t;
  Made(TestGraph& tg, Storage& st, std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads = {0, 0, 0, 0},
       bool fill = true)
      : t(nullptr, odef(T::dtype, dims), tg.g()) {
    if constexpr (T::layout::chunked) {
      if constexpr (T::layout::has_change_pad) {
        if (pads != std::array<unsigned, 4>{0, 0, 0, 0}) t.change_pad(pads, tg.alloc());
      }
      st.attach_blocks(t, 0x33);
    } else {
      st.attach_flat(t);
    }
    if (fill) kdu_test::fill_pattern(t, T::layout::elem_bytes);
  }
};

// A tensor that forwards its tile operations (and what the walkers need) to
// another one, counting the calls.
class CountingTensor final : public FakeTensor {
 public:
  // Holds the inner tensor by reference, so that tensor must outlive the wrapper.
  explicit CountingTensor(Tensor& inner) : inner_(inner) {}
  Interface const* interface() const override { return inner_.interface(); }
  unsigned rank() const override { return inner_.rank(); }
  unsigned dim(unsigned i) const override { return inner_.dim(i); }
  dims_t get_dims() const override { return inner_.get_dims(); }
  void* element_addr(unsigned r, long const* x) const override { return inner_.element_addr(r, x); }
  DTypeScaleOff get_dtype_intfc() const override { return inner_.get_dtype_intfc(); }
  // The inner tensor's return value goes back unchanged, so a pointer into block storage still
  // reaches the walker and the direct path stays open through the wrapper. The method is const,
  // hence the mutable counter.
  unsigned char const* read_tile(unsigned flags, void* buf, unsigned b, int h, int w, int d) const override {
    ++reads;
    return inner_.read_tile(flags, buf, b, h, w, d);
  }
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) override {
    ++writes;
    // The flags are kept as the walker passed them, so a test can check the request itself and not
    // just its effect.
    write_flags.push_back(flags);
    inner_.write_tile(flags, buf, b, h, w, d);
  }
  unsigned tile_support_bits() const override { return inner_.tile_support_bits(); }

  mutable unsigned reads = 0;
  unsigned writes = 0;
  std::vector<unsigned> write_flags;

 private:
  Tensor& inner_;
};

// flat -> crouton -> flat through raw_copy_by_tiles, element by element.
template <typename F, typename C>
void expect_round_trip(std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads, bool expect_direct) {
  constexpr unsigned E = F::layout::elem_bytes;
  TestGraph tg;
  Storage st;
  Made<F> src(tg, st, dims);
  Made<C> mid(tg, st, dims, pads, false);
  Made<F> back(tg, st, dims, {0, 0, 0, 0}, false);
  CountingTensor counted(mid.t);
  // The crouton is compared with the source before the way back is walked: a misplacement made
  // alike in both directions would cancel out in the final flat tensor.
  ASSERT_EQ(tileExt::raw_copy_by_tiles<E>(counted, src.t, 0), 0);
  EXPECT_EQ(kdu_test::count_differences(mid.t, src.t, E), 0u);
  if (expect_direct) {
    EXPECT_EQ(counted.writes, 0u);  // every tile read straight into the blocks
  } else {
    // One write per tile, each division rounded up; a tile is 8 rows, 8 / E columns and 32
    // channels. For {2, 13, 11, 40} with E = 1 this gives 2 * 2 * 2 * 2 = 16. Pads do not enter
    // the count, since the walk goes over the tensor's own dims.
    const unsigned tiles = dims[0] * ((dims[1] + 7) / 8) * ((dims[2] + 8 / E - 1) / (8 / E)) * ((dims[3] + 31) / 32);
    EXPECT_EQ(counted.writes, tiles);
    // The low five bits carry the row count. Any bit from 0x20 up, such as the plain order (0x40)
    // or broadcast (0x80), would fail here.
    for (unsigned f : counted.write_flags) EXPECT_EQ(f & ~31u, 0u);  // the row count alone
  }
  ASSERT_EQ(tileExt::raw_copy_by_tiles<E>(back.t, mid.t, 0), 0);
  EXPECT_EQ(kdu_test::count_differences(back.t, src.t, E), 0u);
  // The checksum has to depend on the elements alone: the crouton also stores pads and trailing
  // fill that the flat source does not have.
  EXPECT_EQ(mid.t.get_checksum(), src.t.get_checksum());
}

TEST(TileWalkers, FlatToCroutonAndBack) {
  for (int form : {0, 1, 2}) {
    SCOPED_TRACE(form == 2 ? "plain copies" : form == 1 ? "AVX2 copies" : "fastest copies");
    // The copy form is set anew on each pass, and the AVX2 request comes after this call. The loop
    // then runs the same shapes through each form, with the trace naming the one that failed.
    kora::tileExt_priv::tile_use_plain_copies(form == 2);
    if (form == 1) kora::tileExt_priv::tile_use_avx2_copies(true);
    // Block-aligned pads: direct reads into the blocks.
    expect_round_trip<Tdefs::QuantUint8, Tdefs::QUint8Crouton>({2, 13, 11, 40}, {0, 0, 0, 0}, true);
    // Pads of 8 rows and 8 columns are one whole block each way for 1-byte elements, so each tile
    // still starts on a block corner. For 2-byte elements the block is 4 columns wide, so a column
    // pad of 4 does the same below.
    expect_round_trip<Tdefs::QuantUint8, Tdefs::QUint8Crouton>({1, 13, 11, 40}, {0, 8, 8, 0}, true);
    expect_round_trip<Tdefs::QuantUint16, Tdefs::QUint16Crouton>({2, 13, 11, 40}, {0, 0, 4, 0}, true);
    // The two types differ but the copy is raw, so bits move without conversion. Depth 65 makes a
    // third depth tile holding a single channel.
    expect_round_trip<Tdefs::QuantInt16, Tdefs::F16Crouton>({1, 9, 6, 65}, {0, 0, 0, 0}, true);
    // Pads off the block corner: every tile through write_tile.
    expect_round_trip<Tdefs::QuantUint8, Tdefs::QUint8Crouton>({2, 13, 11, 40}, {0, 3, 5, 0}, false);
    // Every split of a tile row between two block columns.
    for (unsigned col_pad = 1; col_pad < 8; ++col_pad)
      expect_round_trip<Tdefs::QuantUint8, Tdefs::QUint8Crouton>({1, 10, 19, 64}, {0, 2, col_pad, 0}, false);
    // A column pad of 1 starts tiles on the odd column of a 16-bit pair. The pad of 2 in the next
    // case keeps pairs whole, but each tile still straddles two 4-column blocks.
    expect_round_trip<Tdefs::QuantUint16, Tdefs::QUint16Crouton>({1, 13, 11, 40}, {0, 1, 1, 0}, false);
    expect_round_trip<Tdefs::QuantUint16, Tdefs::QUint16Crouton>({1, 13, 11, 40}, {0, 0, 2, 0}, false);
    // 4-byte croutons never answer storage pointers.
    expect_round_trip<Tdefs::Int32, Tdefs::Int32Crouton>({2, 13, 5, 40}, {0, 0, 0, 0}, false);
    expect_round_trip<Tdefs::Int32, Tdefs::QInt32Crouton>({1, 13, 5, 40}, {0, 3, 1, 0}, false);
    // Layouts of the element-by-element family.
    expect_round_trip<Tdefs::QuantUint8, Tdefs::QUint8Crouton2x2>({1, 9, 11, 40}, {0, 0, 0, 0}, false);
    // Width 37 leaves 5 columns for the fifth tile and depth 33 leaves one channel for the second,
    // so 1 * 1 * 5 * 2 = 10 writes are expected, most of them clipped or not filling their tile.
    expect_round_trip<Tdefs::QuantUint8, Tdefs::QUint8WideCrouton>({1, 5, 37, 33}, {0, 0, 0, 0}, false);
    expect_round_trip<Tdefs::Int32, Tdefs::QInt32WideCrouton>({1, 5, 9, 33}, {0, 0, 0, 0}, false);
    expect_round_trip<Tdefs::PlainFloat, Tdefs::D32Float>({1, 5, 9, 33}, {0, 0, 0, 0}, false);
  }
  // Puts the shared copy setting back, so later tests do not inherit the plain copies of the last
  // pass.
  kora::tileExt_priv::tile_use_plain_copies(false);
}

TEST(TileWalkers, PlainOrderReadsOfTheSource) {
  // The caller's flags go to the source reads; the writes take the default order.
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint16> src(tg, st, {1, 5, 6, 33});
  Made<Tdefs::QuantUint16> dst(tg, st, {1, 5, 6, 33}, {0, 0, 0, 0}, false);
  // With 0x40 the source puts column 1, depth 0 at byte 64 of the tile row. The write takes byte
  // 64 as column 0, depth 16, so the element lands in the wrong place although the call returns 0.
  ASSERT_EQ(tileExt::raw_copy_by_tiles<2>(dst.t, src.t, 0x40), 0);
  EXPECT_NE(kdu_test::count_differences(dst.t, src.t, 2), 0u);  // mixed orders scramble
}

TEST(TileWalkers, BroadcastsOnesToTheDestination) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint8> one(tg, st, {1, 1, 1, 1});
  Made<Tdefs::QUint8Crouton> dst(tg, st, {2, 13, 11, 40}, {0, 0, 0, 0}, false);
  // The destination has two batches and the source one, so the batch dimension is broadcast along
  // with rows, columns and channels.
  ASSERT_EQ(tileExt::raw_copy_by_tiles<1>(dst.t, one.t, 0x80), 0);
  const uint32_t v = kdu_test::get_raw(one.t, 1, 0, 0, 0, 0);
  kdu_test::for_each_element(dst.t, [&](long b, long h, long w, long d) {
    ASSERT_EQ(kdu_test::get_raw(dst.t, 1, b, h, w, d), v);
  });
  // A column broadcast along the width.
  Made<Tdefs::QuantUint16> col(tg, st, {1, 13, 1, 40});
  // Only the width is 1 in the source. Rows and channels must still map one to one, including rows
  // 8 to 12, which come from the second tile down.
  Made<Tdefs::QUint16Crouton> wide(tg, st, {1, 13, 11, 40}, {0, 0, 0, 0}, false);
  ASSERT_EQ(tileExt::raw_copy_by_tiles<2>(wide.t, col.t, 0x80), 0);
  kdu_test::for_each_element(wide.t, [&](long b, long h, long w, long d) {
    ASSERT_EQ(kdu_test::get_raw(wide.t, 2, b, h, w, d), kdu_test::get_raw(col.t, 2, b, h, 0, d));
  });
}

TEST(TileWalkers, SourceThatDoesNotCoverTheDestinationIsRefused) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint8> small(tg, st, {2, 12, 11, 40});
  Made<Tdefs::QuantUint8> one_batch(tg, st, {1, 13, 11, 40});
  // Filled on purpose, so that the checksum taken next can show that a refused copy stored
  // nothing.
  Made<Tdefs::QUint8Crouton> dst(tg, st, {2, 13, 11, 40});
  const uint64_t before = dst.t.get_checksum();
  testing::internal::CaptureStdout();
  EXPECT_EQ(tileExt::raw_copy_by_tiles<1>(dst.t, small.t, 0), 2);
  EXPECT_EQ(tileExt::raw_copy_by_tiles<1>(dst.t, one_batch.t, 0), 2);  // a batch of 1 broadcasts only with 0x80
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole text is matched, numbers included, so rewording the message breaks this test. Batch
  // 2 covers batch 2, hence the first dimension named is dim 1, where 12 < 13.
  EXPECT_NE(out.find("tile_walkers:31:ERROR:raw_copy_by_tiles: source dim 1 = 12 does not cover destination dim 13"),
            std::string::npos)
      << out;
  EXPECT_EQ(dst.t.get_checksum(), before);
  // A larger source is read over the destination's extent.
  Made<Tdefs::QuantUint8> big(tg, st, {2, 20, 20, 64});
  Made<Tdefs::QuantUint8> part(tg, st, {2, 13, 11, 40}, {0, 0, 0, 0}, false);
  ASSERT_EQ(tileExt::raw_copy_by_tiles<1>(part.t, big.t, 0), 0);
  kdu_test::for_each_element(part.t, [&](long b, long h, long w, long d) {
    ASSERT_EQ(kdu_test::get_raw(part.t, 1, b, h, w, d), kdu_test::get_raw(big.t, 1, b, h, w, d));
  });
}

class AddOne final : public tileExt::UnaryTileFunctor {
 public:
  void process_tile(void* out, void const* in, unsigned rows) const override {
    rows_seen.push_back(rows);
    auto* o = static_cast<uint8_t*>(out);
    auto const* i = static_cast<uint8_t const*>(in);
    // A tile row is 256 bytes, so only the requested rows are touched, but each over its full
    // width, past the tensor's edge too. The cast wraps 255 to 0, and the check in the test wraps
    // the same way.
    for (unsigned k = 0; k < 256 * rows; ++k) o[k] = uint8_t(i[k] + 1);
  }
  mutable std::vector<unsigned> rows_seen;
};

TEST(TileWalkers, UnaryFunctorOncePerTile) {
  TestGraph tg;
  Storage st;
  Made<Tdefs::QuantUint8> src(tg, st, {1, 13, 11, 40});
  for (bool crouton : {true, false}) {
    Made<Tdefs::QUint8Crouton> c(tg, st, {1, 13, 11, 40}, {0, 0, 0, 0}, false);
    Made<Tdefs::QuantUint8> f(tg, st, {1, 13, 11, 40}, {0, 0, 0, 0}, false);
    Tensor& dst = crouton ? static_cast<Tensor&>(c.t) : static_cast<Tensor&>(f.t);
    CountingTensor counted(dst);
    AddOne fn;
    ASSERT_EQ(tileExt::unary_by_tiles<1>(counted, src.t, fn, 0), 0);
    // 13 rows split into bands of 8 and 5. Each band has 2 column tiles times 2 depth tiles, and
    // the band is finished before the next starts, which gives four 8s and then four 5s.
    EXPECT_EQ(fn.rows_seen, (std::vector<unsigned>{8, 8, 8, 8, 5, 5, 5, 5}));
    EXPECT_EQ(counted.writes, crouton ? 0u : 8u);  // straight into the crouton blocks
    kdu_test::for_each_element(dst, [&](long b, long h, long w, long d) {
      ASSERT_EQ(kdu_test::get_raw(dst, 1, b, h, w, d), uint8_t(kdu_test::get_raw(src.t, 1, b, h, w, d) + 1));
    });
  }
}

TEST(TileWalkers, StoreWindowWritesOnlyItsWindow) {
  TestGraph tg;
  Storage st;
  const unsigned full_d[4] = {1, 6, 10, 40};
  const unsigned origin_d[4] = {0, 2, 3, 0};
  const unsigned extent_d[4] = {1, 3, 4, 40};
  TensorShape<4> full(full_d), origin(origin_d), extent(extent_d);
  Made<Tdefs::QuantUint8> under(tg, st, {1, 6, 10, 40});
  // Has the same shape and pattern as the tensor under the window, so it serves as the picture of
  // what must remain outside.
  Made<Tdefs::QuantUint8> keep(tg, st, {1, 6, 10, 40});
  tileExt::TileStoreWindowTensor<DType::QUInt8> win(under.t, extent, origin, full);
  win.ifc = under.t.interface();
  EXPECT_EQ(win.tile_support_bits(), 0x11u);
  EXPECT_EQ(win.rank(), 4u);
  // The window reports its extent, not the full shape, and the walker sizes its walk by these
  // dims.
  EXPECT_EQ(win.dim(2), 4u);
  EXPECT_EQ(win.dim(3), 40u);
  Made<Tdefs::QuantUint8> src(tg, st, {1, 3, 4, 40});
  ASSERT_EQ(tileExt::raw_copy_by_tiles<1>(win, src.t, 0), 0);
  kdu_test::for_each_element(under.t, [&](long b, long h, long w, long d) {
    // The window is smaller than one tile, so clipping against the underlying tensor would not be
    // enough: tile column 4 would land in column 7, which exists there but lies outside the
    // window.
    const bool inside = h >= 2 && h < 5 && w >= 3 && w < 7;
    const uint32_t want = inside ? kdu_test::get_raw(src.t, 1, b, h - 2, w - 3, d) : kdu_test::get_raw(keep.t, 1, b, h, w, d);
    ASSERT_EQ(kdu_test::get_raw(under.t, 1, b, h, w, d), want) << h << " " << w << " " << d;
  });
  // The window's own addresses are those its writes use.
  const long x[4] = {0, 1, 2, 5};
  // The same element as x with the origin added: row 1 + 2 = 3, column 2 + 3 = 5, while batch and
  // depth stay.
  const long y[4] = {0, 3, 5, 5};
  EXPECT_EQ(win.element_addr(4, x), under.t.element_addr(4, y));
  Tile probe;
  // Reading gives the caller's buffer and not a storage pointer, so the copy above had to go
  // through the window's writes.
  EXPECT_EQ(win.read_tile(8, probe.p(), 0, 0, 0, 0), probe.b);
}

TEST(TileWalkers, SixteenBitStoreWindowClipsAtItsLeftEdge) {
  TestGraph tg;
  Storage st;
  const unsigned full_d[4] = {1, 4, 8, 32};
  const unsigned origin_d[4] = {0, 1, 2, 0};
  const unsigned extent_d[4] = {1, 2, 5, 32};
  TensorShape<4> full(full_d), origin(origin_d), extent(extent_d);
  Made<Tdefs::QuantUint16> under(tg, st, {1, 4, 8, 32});
  Made<Tdefs::QuantUint16> keep(tg, st, {1, 4, 8, 32});
  Shape<4> ext_shape = Shape<4>::from_dims(extent_d);
  tileExt::TileStoreWindowTensor<DType::QUInt16> win(under.t, ext_shape, origin, full);
  EXPECT_EQ(win.tile_support_bits(), 0x12u);
  for (bool plain : {false, true}) {
    Tile t;
    // Row, column and depth occupy separate bits, so each value names its tile position; the
    // largest, 0x77F, fits in 16 bits.
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k) kdu_test::tile_set(t.b, 2, r, c, k, 0x100 * r + 0x20 * c + k, plain);
    // Column -1 and row -1 fall outside the window; columns 0..2 and row 0..1 land.
    win.write_tile(8 | (plain ? 0x40u : 0u), t.b, 0, -1, -1, 0);
    kdu_test::for_each_element(under.t, [&](long b, long h, long w, long d) {
      // Subtracts the window origin, then adds 1 because the tile starts at -1. Column 2 of the
      // tensor is window column 0 and tile column 1, so at tile row 1 and depth 0 it must hold
      // 0x120.
      const long r = h - 1 + 1, c = w - 2 + 1;  // tile row and column of the element
      // The window reaches column 6, but the tile's last column lands in column 4, so columns 5
      // and 6 keep their values. In the default order tile columns 0 and 1 share a pair, of which
      // only the second may be stored.
      const bool inside = h >= 1 && h < 3 && w >= 2 && w < 5;
      const uint32_t want = inside ? uint32_t(0x100 * r + 0x20 * c + d) : kdu_test::get_raw(keep.t, 2, b, h, w, d);
      ASSERT_EQ(kdu_test::get_raw(under.t, 2, b, h, w, d), want) << plain << " " << h << " " << w << " " << d;
    });
  }
}

}  // namespace
