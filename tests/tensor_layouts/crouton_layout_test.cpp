// Crouton layouts: padded shapes, block grid, in-block offsets, padding
// changes, sharing clones, comparison, checksum and the checks of shapes read
// from prepared graphs.
#include <gtest/gtest.h>

#include <set>

#include "tensor_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;
using kdu_test::TestGraph;

// Fake block addresses far apart, so an element address tells its block.
constexpr uintptr_t kFakeBlockStride = 0x100000;

// Fills the table with made-up addresses for address arithmetic only; nothing may read or write
// through them. Counting from i + 1 keeps block 0 away from null, and the stride is far larger
// than a 2048-byte block, so an offset cannot run into the next block's address.
template <typename L>
void fake_blocks(LayoutTensor<L>& t) {
  for (unsigned i = 0; i < t.blocktab_len(); ++i)
    t.blocktab_ptr()[i] = reinterpret_cast<void*>(kFakeBlockStride * (i + 1));
}

// Where an element lies: its index in the block table and its byte offset in that block.
struct BlockAndOffset {
  unsigned block;
  unsigned offset;
};
// Undoes the numbering of fake_blocks, which must have been run on the tensor since its table last
// changed. Address 0x400401, for example, is block 4 - 1 = 3 and offset 1025. The indices are
// signed so that callers can reach into the leading pad with negative ones.
BlockAndOffset locate(Tensor const& t, long b, long h, long w, long d) {
  const long idx[4] = {b, h, w, d};
  const uintptr_t a = reinterpret_cast<uintptr_t>(t.element_addr(4, idx));
  return {unsigned(a / kFakeBlockStride - 1), unsigned(a % kFakeBlockStride)};
}

TEST(CroutonLayout, AddressExamples) {
  TestGraph tg;
  {
    // Blocks hold 8 rows, 8 columns and 32 channels, so 5, 9 and 40 round up to 8, 16 and 64,
    // giving 1 * 2 * 2 = 4 blocks.
    ConcreteTensor<Tdefs::QUint8Crouton> t(nullptr, odef(DType::QUInt8, {1, 5, 9, 40}), tg.g());
    Shape<4> const& s = *t.shape();
    EXPECT_EQ(s.padded[0], 1u);
    EXPECT_EQ(s.padded[1], 8u);
    EXPECT_EQ(s.padded[2], 16u);
    EXPECT_EQ(s.padded[3], 64u);
    EXPECT_EQ(t.blocktab_len(), 4u);
    EXPECT_EQ(t.total_storage_bytes(), 8192u);
    EXPECT_EQ(t.dim(2), 9u);  // logical, never padded
    fake_blocks(t);
    // Column 8 is in the second width block and channel 33 in the second depth block: 1 * 2 + 1 =
    // 3. Inside it, row 4 starts at 4 * 256 and channel 33 is the second of its group, so 1024 +
    // 1.
    const BlockAndOffset p = locate(t, 0, 4, 8, 33);
    EXPECT_EQ(p.block, 3u);
    EXPECT_EQ(p.offset, 1025u);
  }
  {
    ConcreteTensor<Tdefs::QUint16Crouton> t(nullptr, odef(DType::QUInt16, {1, 5, 9, 40}), tg.g());
    EXPECT_EQ(t.shape()->padded[2], 12u);
    EXPECT_EQ(t.blocktab_len(), 6u);
    fake_blocks(t);
    // 16-bit blocks are 4 columns wide and interleave the channels of two columns. Column 3 is the
    // second of pair 1: 64 + 2 * 5 + 1 = 75 elements, or 150 bytes.
    const BlockAndOffset p = locate(t, 0, 0, 3, 5);
    EXPECT_EQ(p.block, 0u);
    EXPECT_EQ(p.offset, 150u);
  }
  {
    ConcreteTensor<Tdefs::QUint8WideCrouton> t(nullptr, odef(DType::QUInt8, {1, 3, 33, 32}), tg.g());
    EXPECT_EQ(t.shape()->padded[1], 4u);
    EXPECT_EQ(t.shape()->padded[2], 64u);
    EXPECT_EQ(t.blocktab_len(), 4u);
    fake_blocks(t);
    // Wide blocks hold 2 rows of 32 columns, so column 32 opens the second block and row 1 starts
    // 32 * 32 = 1024 bytes in.
    const BlockAndOffset p = locate(t, 0, 1, 32, 0);
    EXPECT_EQ(p.block, 1u);
    EXPECT_EQ(p.offset, 1024u);
  }
  {
    ConcreteTensor<Tdefs::QUint8Crouton2x2> t(nullptr, odef(DType::QUInt8, {1, 8, 8, 32}), tg.g());
    fake_blocks(t);
    // A 2 by 2 patch of pixels is stored together for each channel: the column adds 1, the row
    // adds 2 and the next channel starts 4 bytes on.
    EXPECT_EQ(locate(t, 0, 0, 0, 0).offset, 0u);
    EXPECT_EQ(locate(t, 0, 0, 1, 0).offset, 1u);
    EXPECT_EQ(locate(t, 0, 1, 0, 0).offset, 2u);
    EXPECT_EQ(locate(t, 0, 1, 1, 0).offset, 3u);
    EXPECT_EQ(locate(t, 0, 0, 0, 1).offset, 4u);
  }
}

// Over the padded extent every layout maps positions one to one onto the
// bytes of its blocks (offsets below 2048, no two positions alike).
template <typename T>
void expect_blocks_tiled_exactly(std::array<uint32_t, 4> dims) {
  TestGraph tg;
  ConcreteTensor<T> t(nullptr, odef(T::dtype, dims), tg.g());
  fake_blocks(t);
  Shape<4> const& s = *t.shape();
  constexpr unsigned E = T::layout::elem_bytes;
  std::set<std::pair<unsigned, unsigned>> seen;
  // Runs over the padded dims rather than the logical ones, because the padding also takes up
  // block storage. The tensor has no pads here, so indices from 0 reach every position.
  for (long b = 0; b < long(s.padded[0]); ++b)
    for (long h = 0; h < long(s.padded[1]); ++h)
      for (long w = 0; w < long(s.padded[2]); ++w)
        for (long d = 0; d < long(s.padded[3]); ++d) {
          const BlockAndOffset p = locate(t, b, h, w, d);
          ASSERT_LT(p.block, t.blocktab_len());
          ASSERT_LE(p.offset + E, 2048u);
          ASSERT_EQ(p.offset % E, 0u);
          // A failed insert means two positions share an address; the message names the second of
          // them.
          ASSERT_TRUE(seen.insert({p.block, p.offset}).second) << b << " " << h << " " << w << " " << d;
        }
  // The offsets are distinct, aligned and inside their blocks, so a matching total leaves no byte
  // of any block unused.
  EXPECT_EQ(seen.size() * E, size_t(t.blocktab_len()) * 2048);
}

TEST(CroutonLayout, EveryLayoutTilesItsBlocksExactly) {
  // Most dims are just past a block edge, so the padding spans several blocks: 2, 9, 10, 33
  // becomes 2, 16, 16, 64, which is 16 blocks.
  expect_blocks_tiled_exactly<Tdefs::QUint8Crouton>({2, 9, 10, 33});
  expect_blocks_tiled_exactly<Tdefs::QUint16Crouton>({1, 9, 5, 40});
  expect_blocks_tiled_exactly<Tdefs::Int32Crouton>({1, 9, 3, 33});
  expect_blocks_tiled_exactly<Tdefs::QUint8Crouton4x1>({1, 9, 9, 32});
  expect_blocks_tiled_exactly<Tdefs::QUint8Crouton2x2>({1, 9, 9, 32});
  expect_blocks_tiled_exactly<Tdefs::QUint8WideCrouton>({1, 3, 33, 32});
  expect_blocks_tiled_exactly<Tdefs::QUint8WideCrouton2x2>({1, 3, 33, 32});
  expect_blocks_tiled_exactly<Tdefs::QInt32WideCrouton>({1, 3, 9, 32});
}

TEST(CroutonLayout, OrderInsideBlocks) {
  TestGraph tg;
  ConcreteTensor<Tdefs::QUint8Crouton4x1> a(nullptr, odef(DType::QUInt8, {1, 8, 8, 32}), tg.g());
  fake_blocks(a);
  EXPECT_EQ(locate(a, 0, 0, 3, 0).offset, 3u);     // four neighbouring columns per channel
  EXPECT_EQ(locate(a, 0, 0, 4, 0).offset, 128u);   // next group of four columns
  EXPECT_EQ(locate(a, 0, 1, 0, 2).offset, 264u);   // row 1, channel 2
  ConcreteTensor<Tdefs::QUint8WideCrouton2x2> b(nullptr, odef(DType::QUInt8, {1, 2, 32, 32}), tg.g());
  fake_blocks(b);
  EXPECT_EQ(locate(b, 0, 1, 1, 0).offset, 3u);
  // Column 2 starts the second column pair, 2 * 2 * 32 = 128 bytes in, and channel 1 adds one
  // patch of 4.
  EXPECT_EQ(locate(b, 0, 0, 2, 1).offset, 132u);
  ConcreteTensor<Tdefs::Int32Crouton> c(nullptr, odef(DType::Int32, {1, 8, 2, 32}), tg.g());
  fake_blocks(c);
  // A row is 2 columns of 32 channels, 64 elements, and each element takes 4 bytes.
  EXPECT_EQ(locate(c, 0, 1, 1, 3).offset, 4u * (64 + 32 + 3));
  ConcreteTensor<Tdefs::QInt32WideCrouton> d(nullptr, odef(DType::QInt32, {1, 2, 8, 32}), tg.g());
  fake_blocks(d);
  // This is the last element of the block: 511 * 4 = 2044, which leaves exactly its own 4 bytes
  // before 2048.
  EXPECT_EQ(locate(d, 0, 1, 7, 31).offset, 4u * (256 + 32 * 7 + 31));
}

TEST(CroutonLayout, PadsMoveElementsInsideTheGrid) {
  TestGraph tg;
  ConcreteTensor<Tdefs::QUint8Crouton> t(nullptr, odef(DType::QUInt8, {1, 8, 8, 32}), tg.g());
  // The pads must be set before the table is filled, since changing them replaces or clears table
  // entries.
  t.change_pad({0, 1, 1, 0}, tg.alloc());
  fake_blocks(t);
  // Element (0, 0, 0, 0) sits at padded (0, 1, 1, 0); element (0, 7, 7, 0) in the last block.
  EXPECT_EQ(locate(t, 0, 0, 0, 0).block, 0u);
  // Row 1 adds 256 bytes and column 1 adds 32. Element (7, 7) moves to padded (8, 8), the first
  // position of the block at row 1, column 1 of the grid.
  EXPECT_EQ(locate(t, 0, 0, 0, 0).offset, 256u + 32u);
  EXPECT_EQ(locate(t, 0, 7, 7, 0).block, 3u);
  EXPECT_EQ(locate(t, 0, 7, 7, 0).offset, 0u);
  // Positions in the leading pad are valid storage.
  EXPECT_EQ(locate(t, 0, -1, -1, 0).offset, 0u);
}

TEST(CroutonLayout, ChangePadGrowsThenClearsTheTable) {
  TestGraph tg;
  ConcreteTensor<Tdefs::QUint8Crouton> t(nullptr, odef(DType::QUInt8, {1, 8, 8, 32}), tg.g());
  EXPECT_EQ(t.blocktab_len(), 1u);
  void** first = t.blocktab_ptr();
  // Marks the old table, so the check after growth can tell that it was not cleared or reused.
  first[0] = reinterpret_cast<void*>(kFakeBlockStride);
  // 8 + 1 rounds up to 16 in both height and width, so one block becomes four and the table has to
  // grow.
  t.change_pad({0, 1, 1, 0}, tg.alloc());
  Shape<4> const& s = *t.shape();
  EXPECT_EQ(s.padded[1], 16u);
  EXPECT_EQ(s.padded[2], 16u);
  EXPECT_EQ(t.blocktab_len(), 4u);
  void** grown = t.blocktab_ptr();
  EXPECT_NE(grown, first);
  EXPECT_EQ(first[0], reinterpret_cast<void*>(kFakeBlockStride));  // the old table is left alone
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(grown[i], nullptr);
  for (unsigned i = 0; i < 4; ++i) grown[i] = reinterpret_cast<void*>(kFakeBlockStride * (i + 1));
  // Back to one block. Only the entry still in use is cleared; entries past the new length keep
  // their old pointers, so code must not read beyond blocktab_len().
  t.change_pad({0, 0, 0, 0}, tg.alloc());
  EXPECT_EQ(t.blocktab_len(), 1u);
  EXPECT_EQ(t.blocktab_ptr(), grown);  // shrinking keeps the table
  EXPECT_EQ(grown[0], nullptr);
  EXPECT_NE(grown[1], nullptr);
  // Pads keep their low 8 bits: 256 acts as 0.
  t.change_pad({0, 256, 256 + 3, 0}, tg.alloc());
  EXPECT_EQ(t.shape()->pad[1], 0u);
  EXPECT_EQ(t.shape()->pad[2], 3u);
  EXPECT_EQ(t.shape()->padded[1], 8u);
}

TEST(CroutonLayout, AccessorAndTileStrides) {
  TestGraph tg;
  ConcreteTensor<Tdefs::QUint16Crouton> t(nullptr, odef(DType::QUInt16, {2, 9, 9, 40}), tg.g());
  // 9 + 1 rows round to 16, 9 + 2 columns round to 12 in steps of 4, and 40 channels round to 64.
  t.change_pad({0, 1, 2, 0}, tg.alloc());
  const auto a = blocktable_accessor<Ldefs::Crouton_16>(t);
  EXPECT_EQ(a.table, t.blocktab_ptr());
  // Padded dims (2, 16, 12, 64): counts 2, 2, 3, 2.
  EXPECT_EQ(a.counts[0], 2u);
  EXPECT_EQ(a.counts[1], 2u);
  EXPECT_EQ(a.counts[2], 3u);
  EXPECT_EQ(a.counts[3], 2u);
  // Each product is the number of blocks spanned by its dim and all later ones: 2, then 3 * 2 = 6,
  // 2 * 6 = 12 and 2 * 12 = 24, the whole table.
  EXPECT_EQ(a.products[0], 24u);
  EXPECT_EQ(a.products[1], 12u);
  EXPECT_EQ(a.products[2], 6u);
  EXPECT_EQ(a.products[3], 2u);
  EXPECT_EQ(a.pads[1], 1u);
  EXPECT_EQ(a.pads[2], 2u);
  const auto st = tile_strides<Ldefs::Crouton_16>(t);
  // The step between neighbouring blocks along a dim is the product of the counts after it, so
  // these are the products shifted by one, ending in 1.
  EXPECT_EQ(st, (std::array<unsigned, 4>{12, 6, 2, 1}));
  EXPECT_EQ(t.tile_support_bits(), 0x32u);
}

TEST(CroutonLayout, CloneSharesBlocksButNotTheTable) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::QUint8Crouton> t(nullptr, odef(DType::QUInt8, {1, 8, 8, 32}, 3, 0.5f), tg.g());
  st.attach_blocks(t);
  std::unique_ptr<Tensor> out;
  Tensor::tensor_blockinfo info;
  void** table = t.clone_util(&tg.alloc(), &out, &info);
  // Stops the test here if there is no clone, because it is dereferenced below.
  ASSERT_NE(out, nullptr);
  EXPECT_NE(table, t.blocktab_ptr());
  EXPECT_EQ(table[0], t.blocktab_ptr()[0]);
  EXPECT_EQ(info.nblocks, 1u);
  EXPECT_EQ(info.blocksize, 2048u);
  EXPECT_EQ(info.separate_table, 1u);
  EXPECT_EQ(info.layout_flag, 1u);
  // A write through the clone must be visible in the original, which shows that the block itself
  // is shared and not just equal.
  kdu_test::set_raw(*out, 1, 0, 3, 4, 5, 0xAB);
  EXPECT_EQ(kdu_test::get_raw(t, 1, 0, 3, 4, 5), 0xABu);
}

TEST(CroutonLayout, ComparisonChecksumAndHash) {
  TestGraph tg;
  Storage st;
  using C8 = ConcreteTensor<Tdefs::QUint8Crouton>;
  // Different pads that round to the same padded dims: equal.
  C8 a(nullptr, odef(DType::QUInt8, {1, 5, 5, 32}), tg.g());
  C8 b(nullptr, odef(DType::QUInt8, {1, 5, 5, 32}), tg.g());
  // 5 + 1 and 5 + 2 still round to 8, so a and b differ in pads but have the same padded dims and
  // the same number of blocks.
  b.change_pad({0, 1, 2, 0}, tg.alloc());
  st.attach_blocks(a, 7);
  st.attach_blocks(b, 7);
  EXPECT_EQ(a.compare_sametype(&b), 0);
  // Both tables now point at one block, so the byte written next changes a and b together.
  b.blocktab_ptr()[0] = a.blocktab_ptr()[0];
  static_cast<uint8_t*>(a.blocktab_ptr()[0])[2047] = 8;
  EXPECT_EQ(a.compare_sametype(&b), 0);  // same block
  // No blocks are attached to c, so the result has to come from the shapes: 5 columns order before
  // 6, and swapping the operands flips the sign.
  C8 c(nullptr, odef(DType::QUInt8, {1, 5, 6, 32}), tg.g());
  EXPECT_EQ(a.compare_sametype(&c), -1);
  EXPECT_EQ(c.compare_sametype(&a), 1);

  // A zero dim: no blocks, checksum 0, equal comparison, the shape hash alone.
  C8 z(nullptr, odef(DType::QUInt8, {1, 0, 5, 32}), tg.g());
  C8 z2(nullptr, odef(DType::QUInt8, {1, 0, 5, 32}), tg.g());
  EXPECT_EQ(z.blocktab_len(), 0u);
  EXPECT_EQ(z.blocktab_ptr(), nullptr);
  EXPECT_EQ(z.get_checksum(), 0u);
  EXPECT_EQ(z.compare_sametype(&z2), 0);
  // Rebuilds the expected hash by hand: element type and interface first, then dims, then padded
  // dims. With no blocks nothing is added after that.
  const uint32_t seed = uint32_t(DType::QUInt8) * 0x107301u ^ z.typed_interface().interface_hash();
  const uint32_t h = Tensor::build_hash(z.shape()->padded, 4, Tensor::build_hash(z.shape()->dims, 4, seed));
  EXPECT_EQ(z.find_content_hash(), h);
}

// The checksum walks logical elements through the layout's arithmetic, so a
// flat and a crouton tensor of the same contents agree, whatever the pads.
template <typename CT, typename FT>
void expect_checksums_agree(std::array<uint32_t, 4> dims, std::array<unsigned, 4> pads) {
  TestGraph tg;
  Storage st;
  constexpr unsigned E = CT::layout::elem_bytes;
  ConcreteTensor<CT> c(nullptr, odef(CT::dtype, dims), tg.g());
  // Goes before the blocks are attached, because a pad change would drop them from the table.
  c.change_pad(pads, tg.alloc());
  // Fills the padding with 0x5A, bytes the flat tensor does not have, so a checksum that took in
  // padding would not agree.
  st.attach_blocks(c, 0x5A);
  ConcreteTensor<FT> f(nullptr, odef(FT::dtype, dims), tg.g());
  f.set_raw_data_despite_danger(st.get(f.total_storage_bytes(), 128));
  kdu_test::fill_pattern(c, E);
  kdu_test::fill_pattern(f, E);
  // Guards against both sides returning 0, the value a tensor with no blocks gives, which would
  // make the equality below meaningless.
  EXPECT_NE(c.get_checksum(), 0u);
  EXPECT_EQ(c.get_checksum(), f.get_checksum());
  // Flips the lowest bit of one logical element in the crouton only. The dims passed in must reach
  // past index (0, 1, 2, 3).
  kdu_test::set_raw(c, E, 0, 1, 2, 3, kdu_test::pattern(E, 0, 1, 2, 3) ^ 1);
  EXPECT_NE(c.get_checksum(), f.get_checksum());
}

TEST(CroutonLayout, ChecksumMatchesFlatTensorOfSameContents) {
  expect_checksums_agree<Tdefs::QUint8Crouton, Tdefs::QuantUint8>({2, 9, 10, 40}, {0, 3, 5, 0});
  expect_checksums_agree<Tdefs::QUint16Crouton, Tdefs::QuantUint16>({1, 9, 7, 33}, {0, 1, 3, 0});
  // Also pads the batch dim, which adds whole blocks ahead of the data.
  expect_checksums_agree<Tdefs::Int32Crouton, Tdefs::Int32>({1, 5, 5, 33}, {1, 2, 1, 0});
}

TEST(CroutonLayout, BlobShapesMustHoldWholeBricks) {
  // Builds the record field by field with no rounding, so that inconsistent shapes can be
  // expressed; the memset clears what is not assigned.
  auto shape = [](std::array<uint32_t, 4> dims, std::array<uint32_t, 4> padded, std::array<uint8_t, 4> pads) {
    Shape<4> s;
    std::memset(&s, 0, sizeof s);
    for (unsigned i = 0; i < 4; ++i) {
      s.dims[i] = dims[i];
      s.padded[i] = padded[i];
      s.pad[i] = pads[i];
    }
    return s;
  };
  using Ldefs::Crouton_16;
  using Ldefs::Crouton_8;
  using Ldefs::WideCrouton_8;
  EXPECT_TRUE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 8, 16, 64}, {0, 0, 0, 0})));
  // The pads fill the padding exactly: 3 + 5 = 8 and 7 + 9 = 16. One more row of pad, tried below,
  // no longer fits.
  EXPECT_TRUE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 8, 16, 64}, {0, 3, 7, 0})));
  EXPECT_TRUE(Crouton_8::valid_shape(shape({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0})));
  // Odd padded dims would make the block count truncate.
  EXPECT_FALSE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 8, 12, 64}, {0, 0, 0, 0})));
  EXPECT_FALSE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 5, 16, 64}, {0, 0, 0, 0})));
  EXPECT_FALSE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 8, 16, 48}, {0, 0, 0, 0})));
  // The same 12 columns that are refused for 8-column blocks are whole here, as three blocks of 4.
  EXPECT_TRUE(Crouton_16::valid_shape(shape({1, 5, 9, 40}, {1, 8, 12, 64}, {0, 0, 0, 0})));
  EXPECT_TRUE(WideCrouton_8::valid_shape(shape({1, 3, 33, 32}, {1, 4, 64, 32}, {0, 0, 0, 0})));
  // 3 rows cover the data but are not a multiple of the 2 rows in a wide block.
  EXPECT_FALSE(WideCrouton_8::valid_shape(shape({1, 3, 33, 32}, {1, 3, 64, 32}, {0, 0, 0, 0})));
  // Padded dims that do not cover the pads and the data.
  EXPECT_FALSE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 8, 16, 64}, {0, 4, 0, 0})));
  EXPECT_FALSE(Crouton_8::valid_shape(shape({2, 5, 9, 40}, {1, 8, 16, 64}, {0, 0, 0, 0})));
  // The batch dim has to cover its pad as well: 1 + 1 is more than the padded 1.
  EXPECT_FALSE(Crouton_8::valid_shape(shape({1, 5, 9, 40}, {1, 8, 16, 64}, {1, 0, 0, 0})));
  // Storage beyond what 32 bits count.
  EXPECT_FALSE(Crouton_8::valid_shape(shape({1024, 1024, 1024, 32}, {1024, 1024, 1024, 32}, {0, 0, 0, 0})));
}

}  // namespace
