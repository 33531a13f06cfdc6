// Flat and D32 address arithmetic, padded shapes, storage, padding changes,
// checksums and comparison details.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/concrete_tensor_impl.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::HeapAllocator;
using tensor_test::odef;
using tensor_test::TestGraph;

// Shared setup for the address and storage tests. The graph is declared before the allocator
// because members are built in declaration order and the allocator takes the graph.
class Layouts : public ::testing::Test {
 protected:
  // Builds a tensor without data, so a test must call allocate_func or set the storage itself
  // before it touches elements.
  template <typename T>
  std::unique_ptr<ConcreteTensor<T>> make(OutputDef const& od) {
    return std::make_unique<ConcreteTensor<T>>(nullptr, od, g.get());
  }
  // Distance in bytes, not elements, so expected values below carry the element size as a factor.
  static std::ptrdiff_t offset(void const* p, void const* base) {
    return static_cast<char const*>(p) - static_cast<char const*>(base);
  }
  TestGraph g;
  HeapAllocator alloc{&g.get()};
};

TEST_F(Layouts, FlatAddressesIgnorePadsAndRankArgument) {
  alignas(4) float data[24];
  ConcreteTensor<Tdefs::PlainFloat> t(nullptr, odef(DType::Float32, {1, 2, 3, 4}), g, data);
  long idx[4] = {0, 1, 2, 3};
  // Row-major position: (1 * 3 + 2) * 4 + 3 = 23 elements, times 4 bytes = 92. The next check
  // passes rank 0 and gets the same address, so the layout takes its rank from its own type.
  EXPECT_EQ(offset(t.element_addr(4, idx), data), 92);
  EXPECT_EQ(t.element_addr(0, idx), t.element_addr(4, idx));
  EXPECT_EQ(t.raw_data(), data);
  EXPECT_EQ(t.total_storage_bytes(), 96u);
  EXPECT_EQ(t.tile_support_bits(), 0x14u);
  long idx5[5] = {1, 0, 0, 0, 1};
  std::vector<unsigned char> bytes(2 * 3 * 4 * 5 * 6);
  ConcreteTensor<Tdefs::QuantUint8_5D> t5(nullptr, odef(DType::QUInt8, {2, 3, 4, 5, 6}), g, bytes.data());
  // A step of one in the outermost dim skips 3 * 4 * 5 * 6 = 360 one-byte elements, and the last
  // index adds 1.
  EXPECT_EQ(offset(t5.element_addr(5, idx5), bytes.data()), 3 * 4 * 5 * 6 + 1);
  EXPECT_EQ(t5.tile_support_bits(), 0u);

  // change_pad: dims kept, padded dims = dims, pads cut to 8 bits, storage dropped.
  t.change_pad({0, 257, 3, 0}, alloc);
  EXPECT_EQ(t.raw_data(), nullptr);
  Shape<4> const* s = t.shape();
  EXPECT_EQ(s->pad[1], 1);
  EXPECT_EQ(s->pad[2], 3);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(s->padded[i], s->dims[i]);
  EXPECT_EQ(t.dim(3), 4u);
  // change_pad left the tensor without storage, so the buffer has to be attached again before
  // addresses mean anything.
  t.set_raw_data_despite_danger(data);
  EXPECT_EQ(offset(t.element_addr(4, idx), data), 92);  // pads play no part
}

// A D32 block holds 4 columns of 32 channels. Width 5 is padded to 8 and depth 33 to 64, giving 2
// x 2 = 4 blocks of 128 floats, or 512 bytes each. The table exists from construction with null
// entries, and allocate_func fills it.
TEST_F(Layouts, D32PaddedDimsBlocksAndAddresses) {
  auto t = make<Tdefs::D32Float>(odef(DType::Float32, {1, 1, 5, 33}));
  Shape<4> const* s = t->shape();
  EXPECT_EQ(s->padded[2], 8u);
  EXPECT_EQ(s->padded[3], 64u);
  ASSERT_EQ(t->blocktab_len(), 4u);
  EXPECT_EQ(t->blocktab_ptr()[0], nullptr);
  EXPECT_EQ(t->get_tensor_info(), 0x404u);
  EXPECT_EQ(t->tile_support_bits(), 0x4u);
  t->allocate_func(alloc, 0);
  void** tab = t->blocktab_ptr();
  long a[4] = {0, 0, 4, 32};
  long b[4] = {0, 0, 3, 31};
  // Column 4 and channel 32 each start a second block, so the table index is 1 * 2 + 1 = 3 at
  // offset 0. Column 3, channel 31 is the last float of block 0: 3 * 32 + 31 = 127.
  EXPECT_EQ(t->element_addr(4, a), tab[3]);
  EXPECT_EQ(offset(t->element_addr(4, b), tab[0]), 127 * 4);
  EXPECT_EQ(t->raw_data(), tab[0]);
  // For a chunked tensor raw_data reports the first table entry, and setting the raw pointer
  // leaves the table alone.
  t->set_raw_data_despite_danger(nullptr);
  EXPECT_EQ(t->raw_data(), tab[0]);
  EXPECT_EQ(t->total_storage_bytes(), 4u * 512u);

  // A zero dim leaves no blocks and no table. Checksum, comparison and block listing must cope
  // with that null table, and two such tensors compare equal.
  auto z = make<Tdefs::D32Float>(odef(DType::Float32, {1, 0, 5, 33}));
  EXPECT_EQ(z->blocktab_len(), 0u);
  EXPECT_EQ(z->blocktab_ptr(), nullptr);
  EXPECT_EQ(z->get_checksum(), 0u);
  auto z2 = make<Tdefs::D32Float>(odef(DType::Float32, {1, 0, 5, 33}));
  EXPECT_EQ(z->compare_sametype(z2.get()), 0);
  EXPECT_EQ(z->get_memory_blocks(-1).size(), 0u);
}

TEST_F(Layouts, D32PadVariantHonoursLeadingPads) {
  Shape<4> s;
  // The shape is filled in by hand, so clearing it first gives the pads that are not set below a
  // value of 0.
  std::memset(&s, 0, sizeof(s));
  uint32_t dims[4] = {1, 1, 3, 30};
  for (unsigned i = 0; i < 4; ++i) s.dims[i] = dims[i];
  s.padded[0] = 1;
  s.padded[1] = 1;
  s.padded[2] = 4;
  s.padded[3] = 32;
  s.pad[2] = 1;
  s.pad[3] = 2;
  void* block = alloc.make_block(512, 512);
  long zero[4] = {0, 0, 0, 0};
  // The padded layout shifts each index by its leading pad: element (0, 0) sits at column 1,
  // channel 2, which is 1 * 32 + 2 = 34 floats in. The layout without pads ignores those fields
  // and starts at the block itself.
  EXPECT_EQ(offset(Ldefs::R4Depth32_32pad::address(&block, s, zero), block), 34 * 4);
  EXPECT_EQ(Ldefs::R4Depth32_32::address(&block, s, zero), block);
  // Pad plus dim must fit the padded dim: 1 + 3 = 4 columns and 2 + 30 = 32 channels fill the
  // block exactly.
  EXPECT_TRUE(Ldefs::R4Depth32_32pad::valid_shape(s));
  s.pad[3] = 3;  // 30 + 3 channels do not fit 32
  EXPECT_FALSE(Ldefs::R4Depth32_32pad::valid_shape(s));
  EXPECT_TRUE(Ldefs::R4Depth32_32::valid_shape(s));
}

TEST_F(Layouts, ShapeValidationOfFlatAndD32) {
  // from_dims yields padded dims that suit a flat layout as they are, so each case below spoils
  // one property at a time.
  Shape<4> s = Shape<4>::from_dims(std::array<uint32_t, 4>{2, 3, 4, 5}.data());
  EXPECT_TRUE(Ldefs::Flat_8::valid_shape(s));
  s.padded[2] = 3;  // storage narrower than the data
  EXPECT_FALSE(Ldefs::Flat_8::valid_shape(s));
  s = Shape<4>::from_dims(std::array<uint32_t, 4>{1, 65536, 65536, 1}.data());
  EXPECT_TRUE(Ldefs::Flat_8::valid_shape(s) == false);  // 2^32 bytes do not fit 32 bits
  // 65536 * 16384 * 4 is 2^32 elements, and 2^34 bytes at 4 bytes each, so the size check must not
  // be done in wrapping 32-bit arithmetic.
  s = Shape<4>::from_dims(std::array<uint32_t, 4>{1, 65536, 16384, 4}.data());
  EXPECT_FALSE(Ldefs::Flat_32::valid_shape(s));
  s = Shape<4>::from_dims(std::array<uint32_t, 4>{1, 1, 5, 33}.data());
  EXPECT_FALSE(Ldefs::R4Depth32_32::valid_shape(s));  // not whole D32 blocks
  s.padded[2] = 8;
  s.padded[3] = 64;
  EXPECT_TRUE(Ldefs::R4Depth32_32::valid_shape(s));
}

// The checksum is taken over the elements in index order, so it does not depend on where a layout
// stores them. Both tensors get the same values by index, although the D32 one is split into
// padded blocks.
TEST_F(Layouts, ChecksumMatchesAcrossLayoutsAndForConstantData) {
  OutputDef od = odef(DType::Float32, {1, 2, 5, 33});
  auto flat = make<Tdefs::PlainFloat>(od);
  auto d32 = make<Tdefs::D32Float>(od);
  flat->allocate_func(alloc, 0);
  d32->allocate_func(alloc, 0);
  for (long h = 0; h < 2; ++h)
    for (long w = 0; w < 5; ++w)
      for (long d = 0; d < 33; ++d) {
        long i[4] = {0, h, w, d};
        float v = float(h * 100 + w * 7 - d);
        *flat->element_ptr(4, i) = v;
        *d32->element_ptr(4, i) = v;
      }
  EXPECT_EQ(flat->get_checksum(), d32->get_checksum());
  EXPECT_NE(flat->get_checksum(), 0u);

  // All elements equal: only the count, the size and the common value count.
  auto c1 = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {1, 2, 3, 4}));
  auto c2 = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {2, 3, 4, 1}));
  c1->allocate_func(alloc, 0);
  c2->allocate_func(alloc, 0);
  // Both shapes hold 24 one-byte elements with no padding, so the fill covers each tensor exactly.
  std::memset(c1->raw_data(), 9, 24);
  std::memset(c2->raw_data(), 9, 24);
  EXPECT_EQ(c1->get_checksum(), c2->get_checksum());
  EXPECT_EQ(c1->get_checksum(), 9u);  // every XORed value is 0: the state stays 0
  auto e = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {1, 0, 3, 4}));
  EXPECT_EQ(e->get_checksum(), 0u);
}

TEST_F(Layouts, SameTypeComparisonAndHashSeeds) {
  auto a = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {1, 1, 1, 4}, 3, 1.0f));
  auto b = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {1, 1, 1, 4}, 10, 1.0f));
  a->allocate_func(alloc, 0);
  b->allocate_func(alloc, 0);
  // The interface difference, 3 - 10 = -7, is returned as it is. The element data is never set in
  // this test, so this result must come from the interfaces alone.
  EXPECT_EQ(a->compare_sametype(b.get()), -7);
  auto n1 = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {1, 1, 1, 4}, 3, std::numeric_limits<float>::quiet_NaN()));
  n1->allocate_func(alloc, 0);
  EXPECT_EQ(n1->compare_sametype(a.get()), 1);
  EXPECT_EQ(a->compare_sametype(n1.get()), 1);
  // The interfaces are equal here, so the dims decide: width 1 sorts before width 2, and swapping
  // the operands flips the sign.
  auto big = make<Tdefs::QuantUint8>(odef(DType::QUInt8, {1, 1, 2, 4}, 3, 1.0f));
  big->allocate_func(alloc, 0);
  EXPECT_EQ(a->compare_sametype(big.get()), -1);
  EXPECT_EQ(big->compare_sametype(a.get()), 1);

  // Int32 and QFloat: same seed and layout, so equal hashes; different codes.
  OutputDef od = odef(DType::Int32, {1, 2, 2, 2});
  auto i = make<Tdefs::Int32>(od);
  auto q = make<Tdefs::QFloat>(od);
  i->allocate_func(alloc, 0);
  q->allocate_func(alloc, 0);
  // Both tensors receive the same 32-bit patterns, written through int pointers even for the
  // QFloat one, so their content hashes can differ only through the seed or the shape.
  for (int k = 0; k < 8; ++k) static_cast<int*>(i->raw_data())[k] = static_cast<int*>(q->raw_data())[k] = k * 3;
  EXPECT_EQ(i->find_content_hash(), q->find_content_hash());
  EXPECT_STRNE(i->true_name(), q->true_name());
  // The hash follows the documented seed: DType * 0x107301 XOR 1 for plain
  // interfaces, then the dims and the data.
  unsigned dims[4] = {1, 2, 2, 2};
  uint32_t h = Tensor::build_hash(dims, 4, (5u * 0x107301u) ^ 1u);
  // 32 is the data size, 8 elements of 4 bytes. The data hash and the multiplied shape hash are
  // combined by XOR.
  EXPECT_EQ(i->find_content_hash(), Tensor::content_hash_data(i->raw_data(), 32, false) ^ (h * 0x223131u));
  // TCM twins hash and compare like their main-memory types.
  auto it = make<Tdefs::Int32_TCM>(od);
  // The TCM tensor is pointed at the same storage instead of getting a copy, so only the type
  // differs between the two.
  it->set_raw_data_despite_danger(i->raw_data());
  EXPECT_EQ(it->find_content_hash(), i->find_content_hash());
  EXPECT_EQ(it->get_tensor_info(), 0x10415u);
}

TEST_F(Layouts, ClonesShareStorageButChunkedClonesOwnTheirTables) {
  auto f = make<Tdefs::PlainFloat>(odef(DType::Float32, {1, 1, 1, 2}));
  f->allocate_func(alloc, 0);
  std::unique_ptr<Tensor> fc;
  // clone_util returns the address of the clone's storage pointer for a flat tensor, and the
  // clone's block table for a chunked one. A flat clone needs no allocator, since it only points
  // at the same data: the write through it shows up in the original.
  void** ft = f->clone_util(nullptr, &fc, nullptr);
  ASSERT_TRUE(fc);
  EXPECT_EQ(*ft, f->raw_data());
  static_cast<float*>(fc->raw_data())[1] = 4.0f;
  EXPECT_EQ(static_cast<float*>(f->raw_data())[1], 4.0f);

  auto d = make<Tdefs::D32Float>(odef(DType::Float32, {1, 1, 8, 32}));
  d->allocate_func(alloc, 0);
  std::unique_ptr<Tensor> dc;
  void** dt = d->clone_util(&alloc, &dc, nullptr);
  ASSERT_TRUE(dc);
  // The clone gets its own table with the same block pointers in it. Clearing an entry in one
  // table leaves the other unchanged, but the blocks themselves are shared.
  EXPECT_NE(dt, d->blocktab_ptr());
  EXPECT_EQ(dt[1], d->blocktab_ptr()[1]);
  dt[1] = nullptr;
  EXPECT_NE(d->blocktab_ptr()[1], nullptr);
  // A chunked clone needs an allocator for its table, so a null one is rejected by exception.
  EXPECT_THROW(d->clone_util(nullptr, &dc, nullptr), std::invalid_argument);
}

// One Crouton block covers 8 x 8 x 32 here. A leading pad of 1 makes height and width 9, which
// round up to 16, so the table goes from 1 block to 2 x 2 = 4.
TEST_F(Layouts, ChangePadGrowsAndShrinksAChunkedTable) {
  auto t = make<Tdefs::QUint8Crouton>(odef(DType::QUInt8, {1, 8, 8, 32}));
  ASSERT_EQ(t->blocktab_len(), 1u);
  t->allocate_func(alloc, 0);
  void** first = t->blocktab_ptr();
  t->change_pad({0, 1, 1, 0}, alloc);
  Shape<4> const* s = t->shape();
  EXPECT_EQ(s->padded[1], 16u);
  EXPECT_EQ(s->padded[2], 16u);
  ASSERT_EQ(t->blocktab_len(), 4u);
  void** grown = t->blocktab_ptr();
  EXPECT_NE(grown, first);  // a new table of 4 null entries
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(grown[i], nullptr);
  EXPECT_NE(first[0], nullptr);  // the old table is left as it was
  // Entries 0 and 3 are made non-null so that the shrink below shows which ones it clears: entry
  // 0, still in use, is reset, and entry 3, now beyond the length, is left alone.
  grown[0] = grown[3] = first[0];
  t->change_pad({0, 256, 0, 0}, alloc);  // pads of 256 act as 0
  EXPECT_EQ(t->blocktab_len(), 1u);
  EXPECT_EQ(t->blocktab_ptr(), grown);  // the table keeps its 4 entries
  EXPECT_EQ(grown[0], nullptr);
  EXPECT_EQ(grown[3], first[0]);
  // With its pads back to 0 the tensor points at the very shape object that the graph holds for
  // the unpadded definition, so shapes can be compared by pointer.
  EXPECT_EQ(t->shape(), Shape<4>::canonical_shape(g, odef(DType::QUInt8, {1, 8, 8, 32})));
  EXPECT_EQ(t->dim(1), 8u);
}

// The buffer holds 128 floats, exactly one 4 x 32 block, yet the table entry stays null: a chunked
// tensor gets its blocks through its table, not from the constructor's data argument.
TEST_F(Layouts, ConstructorWithDataIsIgnoredByChunkedTypes) {
  alignas(4) float data[128];
  ConcreteTensor<Tdefs::D32Float> t(nullptr, odef(DType::Float32, {1, 1, 4, 32}), g, data);
  EXPECT_EQ(t.blocktab_ptr()[0], nullptr);
  ConcreteTensor<Tdefs::D32PaddedFloat> p(nullptr, odef(DType::Float32, {1, 1, 4, 32}), g, data);
  EXPECT_EQ(p.get_tensor_info(), 0x414u);
}

}  // namespace
