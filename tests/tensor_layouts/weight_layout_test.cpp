// Weight layouts: byte offsets of the blocked, shuffled and packed orders,
// complete coverage of the buffer, shared copies and the checks of shapes
// read from prepared graphs.
#include <gtest/gtest.h>

#include <vector>

#include "tensor_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;
using kdu_test::TestGraph;

// Distance in bytes from the start of the buffer, so storage must be attached first. Both pointers
// are cast to char so that the difference is not counted in elements.
template <typename T>
uint32_t byte_at(ConcreteTensor<T>& t, long b, long h, long w, long d) {
  const long idx[4] = {b, h, w, d};
  return uint32_t(static_cast<char*>(t.element_addr(4, idx)) - static_cast<char*>(t.raw_data()));
}

// Each expected offset splits into a block or row number and a position inside it. Dividing by the
// block size (1024 or 2048 bytes) or the row size (128 bytes) checks the first part separately, so
// a failure tells which half of the address is wrong.
TEST(WeightLayout, AddressExamples) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::SWeights> w8(nullptr, odef(DType::QInt8, {3, 3, 64, 64}), tg.g());
  EXPECT_EQ(w8.total_storage_bytes(), 36864u);
  w8.set_raw_data_despite_danger(st.get(w8.total_storage_bytes(), 128));
  // Inside the block, w 37 and d 40 reduce to 5 and 8, giving (5 / 4) * 128 + 8 * 4 + 5 % 4 = 161.
  // The block is 18 for the second depth group, 9 for the second w group and 1*3 + 2 = 5 for b and
  // h, so 32 * 1024 + 161 = 32929.
  EXPECT_EQ(byte_at(w8, 1, 2, 37, 40), 32929u);
  EXPECT_EQ(byte_at(w8, 1, 2, 37, 40) / 1024, 32u);
  EXPECT_EQ(byte_at(w8, 0, 0, 5, 40), 18593u);
  EXPECT_EQ(byte_at(w8, 0, 0, 5, 40) / 1024, 18u);

  ConcreteTensor<Tdefs::shflSWeights> s8(nullptr, odef(DType::QInt8, {3, 3, 64, 64}), tg.g());
  s8.set_raw_data_despite_danger(st.get(s8.total_storage_bytes(), 128));
  // The shuffled order swaps the strides of the two channel groups: the second depth group now
  // starts at block 9 instead of 18, giving 9 * 1024 + 161 = 9377.
  EXPECT_EQ(byte_at(s8, 0, 0, 5, 40), 9377u);
  EXPECT_EQ(byte_at(s8, 0, 0, 5, 40) / 1024, 9u);
  // Same offset as in the blocked order, because both groups have index 1 and 18 + 9 equals 9 +
  // 18. Only a position with unequal group indices tells the two orders apart.
  EXPECT_EQ(byte_at(s8, 1, 2, 37, 40), 32929u);

  ConcreteTensor<Tdefs::pkSWeights> p8(nullptr, odef(DType::QInt8, {3, 3, 8, 64}), tg.g());
  p8.set_raw_data_despite_danger(st.get(p8.total_storage_bytes(), 128));
  // Row 21 is 18 for the second depth group, 1*2 for h and 5 / 4 = 1 for w. Within the row, d 33
  // reduces to 1, giving 1 * 4 + 5 % 4 = 5, so 21 * 128 + 5 = 2693.
  EXPECT_EQ(byte_at(p8, 0, 1, 5, 33), 2693u);
  EXPECT_EQ(byte_at(p8, 0, 1, 5, 33) / 128, 21u);

  ConcreteTensor<Tdefs::WeightsF16_TCM> w16(nullptr, odef(DType::Float16, {3, 3, 64, 64}), tg.g());
  EXPECT_EQ(w16.total_storage_bytes(), 73728u);
  w16.set_raw_data_despite_danger(st.get(w16.total_storage_bytes(), 128));
  // Two-byte elements are grouped in pairs along w instead of fours: (5 / 2) * 128 + 8 * 4 + (5 %
  // 2) * 2 = 290, and 18 * 2048 + 290 = 37154.
  EXPECT_EQ(byte_at(w16, 0, 0, 5, 40), 37154u);
  EXPECT_EQ(byte_at(w16, 0, 0, 5, 40) / 2048, 18u);

  ConcreteTensor<Tdefs::pkWeightsF16> p16(nullptr, odef(DType::Float16, {3, 3, 6, 64}), tg.g());
  p16.set_raw_data_despite_danger(st.get(p16.total_storage_bytes(), 128));
  // Six w positions make three pairs, so the second depth group starts at row 27. Adding 1*3 for h
  // and 5 / 2 = 2 for w gives row 32, and 32 * 128 + 4 + 2 = 4102.
  EXPECT_EQ(byte_at(p16, 0, 1, 5, 33), 4102u);
  EXPECT_EQ(byte_at(p16, 0, 1, 5, 33) / 128, 32u);
}

// Every byte of a conforming buffer belongs to exactly one padded position.
template <typename T>
void expect_buffer_covered_once(std::array<uint32_t, 4> dims) {
  // The dims passed in must already be whole blocks or rows. The walk covers logical positions
  // only, so bytes of padding would be left with a count of 0 and fail the final loop.
  TestGraph tg;
  Storage st;
  ConcreteTensor<T> t(nullptr, odef(T::dtype, dims), tg.g());
  constexpr unsigned E = T::layout::elem_bytes;
  const unsigned bytes = t.total_storage_bytes();
  t.set_raw_data_despite_danger(st.get(bytes, 128));
  std::vector<uint8_t> hits(bytes, 0);
  kdu_test::for_each_element(t, [&](long b, long h, long w, long d) {
    const uint32_t off = byte_at(t, b, h, w, d);
    // A failed ASSERT leaves only the lambda, for this one element, but that is enough to skip the
    // increments below and keep them inside hits.
    ASSERT_LE(off + E, bytes);
    for (unsigned i = 0; i < E; ++i) ++hits[off + i];
  });
  for (unsigned i = 0; i < bytes; ++i) ASSERT_EQ(hits[i], 1u) << "byte " << i;
}

TEST(WeightLayout, EveryByteBelongsToOnePosition) {
  expect_buffer_covered_once<Tdefs::SWeights>({2, 3, 64, 64});
  expect_buffer_covered_once<Tdefs::shflSWeights_TCM>({2, 3, 64, 96});
  // 12 is a multiple of the four w positions in a packed 8-bit row; the 16-bit packed case below
  // needs only an even count, hence 6.
  expect_buffer_covered_once<Tdefs::pkSWeights>({3, 2, 12, 64});
  expect_buffer_covered_once<Tdefs::WeightsF16_TCM>({1, 3, 64, 64});
  expect_buffer_covered_once<Tdefs::pkWeightsF16_TCM>({3, 3, 6, 32});
}

TEST(WeightLayout, TypesCodesAndStorageDescription) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::SWeights_TCM> t(nullptr, odef(DType::QInt8, {1, 1, 32, 32}, 0, 0.25f), tg.g());
  EXPECT_STREQ(t.true_name(), "Xwb");
  EXPECT_EQ(t.get_tensor_info(), 0x10417u);
  EXPECT_EQ(t.tile_support_bits(), 1u);
  ConcreteTensor<Tdefs::pkWeightsF16> f(nullptr, odef(DType::Float16, {1, 1, 2, 32}), tg.g());
  EXPECT_STREQ(f.true_name(), "xpe");
  EXPECT_EQ(f.get_tensor_info(), 0x418u);
  EXPECT_EQ(f.tile_support_bits(), 2u);
  ConcreteTensor<Tdefs::F16Weights_TCM> fw(nullptr, odef(DType::Float16, {1, 1, 2, 32}), tg.g());
  EXPECT_STREQ(fw.true_name(), "Fw");

  t.set_raw_data_despite_danger(st.get(t.total_storage_bytes(), 128));
  Tensor::tensor_blockinfo info;
  // With neither an allocator nor an output slot, the call makes no copy and only fills in the
  // block description. The 1 x 1 x 32 x 32 tensor of one-byte elements is a single block of 1024
  // bytes.
  EXPECT_EQ(t.clone_util(nullptr, nullptr, &info), nullptr);
  EXPECT_EQ(info.nblocks, 1u);
  EXPECT_EQ(info.blocksize, 1024u);
  EXPECT_EQ(info.separate_table, 0u);
  EXPECT_EQ(info.layout_flag, 1u);
  Tensor::tensor_blockinfo finfo;
  fw.clone_util(nullptr, nullptr, &finfo);
  EXPECT_EQ(finfo.separate_table, 0u);
  EXPECT_EQ(finfo.layout_flag, 0u);  // a flat layout, even for weights
}

TEST(WeightLayout, CopySharesTheBuffer) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::pkSWeights> t(nullptr, odef(DType::QInt8, {1, 2, 8, 32}), tg.g());
  t.set_raw_data_despite_danger(st.get(t.total_storage_bytes(), 128));
  // Both tensors point at memory owned by st, so neither may be used after st is gone.
  std::unique_ptr<Tensor> out;
  t.clone_util(&tg.alloc(), &out, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->raw_data(), t.raw_data());
  kdu_test::set_raw(*out, 1, 0, 1, 5, 7, 0x42);
  EXPECT_EQ(kdu_test::get_raw(t, 1, 0, 1, 5, 7), 0x42u);
}

// No storage is attached, so the size, checksum and comparison must all give their results without
// reading any element.
TEST(WeightLayout, ZeroDimChecksumAndComparison) {
  TestGraph tg;
  ConcreteTensor<Tdefs::SWeights> a(nullptr, odef(DType::QInt8, {0, 3, 32, 32}), tg.g());
  ConcreteTensor<Tdefs::SWeights> b(nullptr, odef(DType::QInt8, {0, 3, 32, 32}), tg.g());
  EXPECT_EQ(a.total_storage_bytes(), 0u);
  EXPECT_EQ(a.get_checksum(), 0u);
  EXPECT_EQ(a.compare_sametype(&b), 0);
}

TEST(WeightLayout, ChecksumFollowsLogicalOrder) {
  // The same logical contents in the blocked and the shuffled order.
  TestGraph tg;
  Storage st;
  // Two groups in each channel direction are needed for the orders to differ; with 32 x 32
  // channels both would place every block alike.
  ConcreteTensor<Tdefs::SWeights> a(nullptr, odef(DType::QInt8, {2, 2, 64, 64}), tg.g());
  ConcreteTensor<Tdefs::shflSWeights> b(nullptr, odef(DType::QInt8, {2, 2, 64, 64}), tg.g());
  a.set_raw_data_despite_danger(st.get(a.total_storage_bytes(), 128));
  b.set_raw_data_despite_danger(st.get(b.total_storage_bytes(), 128));
  kdu_test::fill_pattern(a, 1);
  kdu_test::fill_pattern(b, 1);
  // Guards the checksum test below: if the two buffers were byte-identical, equal checksums would
  // say nothing about logical order.
  EXPECT_NE(std::memcmp(a.raw_data(), b.raw_data(), a.total_storage_bytes()), 0);
  EXPECT_EQ(a.get_checksum(), b.get_checksum());
}

TEST(WeightLayout, BlobShapesMustConform) {
  auto shape = [](std::array<uint32_t, 4> dims, std::array<uint32_t, 4> padded, std::array<uint8_t, 4> pads) {
    Shape<4> s;
    // Clears whatever bytes of the record the loop does not set, so the result depends only on the
    // three arrays.
    std::memset(&s, 0, sizeof s);
    for (unsigned i = 0; i < 4; ++i) {
      s.dims[i] = dims[i];
      s.padded[i] = padded[i];
      s.pad[i] = pads[i];
    }
    return s;
  };
  // 60 channels with a pad of 2 take 62 of the 64 padded positions, and both padded channel dims
  // are multiples of 32. The next two cases break that multiple, first in w and then in depth.
  EXPECT_TRUE(Ldefs::Weights_8::valid_shape(shape({3, 3, 60, 50}, {3, 3, 64, 64}, {0, 0, 2, 0})));
  EXPECT_FALSE(Ldefs::Weights_8::valid_shape(shape({3, 3, 60, 50}, {3, 3, 60, 64}, {0, 0, 0, 0})));
  EXPECT_FALSE(Ldefs::Weights_8::valid_shape(shape({3, 3, 64, 50}, {3, 3, 64, 50}, {0, 0, 0, 0})));
  // The pad of 1 plus 3 positions needs 4, but the padded dim is only 3.
  EXPECT_FALSE(Ldefs::Weights_8::valid_shape(shape({3, 3, 64, 64}, {3, 3, 64, 64}, {0, 1, 0, 0})));
  // Packed 8-bit weights need a padded w that is a multiple of 4, so 8 passes and 6 fails; packed
  // 16-bit ones need a multiple of 2, so 6 passes and 5 fails.
  EXPECT_TRUE(Ldefs::packedWeights_8::valid_shape(shape({3, 3, 5, 33}, {3, 3, 8, 64}, {0, 0, 0, 0})));
  EXPECT_FALSE(Ldefs::packedWeights_8::valid_shape(shape({3, 3, 6, 33}, {3, 3, 6, 64}, {0, 0, 0, 0})));
  EXPECT_TRUE(Ldefs::packedWeights_F16::valid_shape(shape({3, 3, 6, 33}, {3, 3, 6, 64}, {0, 0, 0, 0})));
  EXPECT_FALSE(Ldefs::packedWeights_F16::valid_shape(shape({3, 3, 5, 33}, {3, 3, 5, 64}, {0, 0, 0, 0})));
  EXPECT_FALSE(Ldefs::Weights_F16::valid_shape(shape({3, 3, 64, 64}, {3, 3, 48, 64}, {0, 0, 0, 0})));
  // Each dim is acceptable alone, but 2^16 * 2^16 * 2^10 elements of 2 bytes make 2^43 bytes,
  // which a 32-bit size cannot hold.
  EXPECT_FALSE(Ldefs::Weights_F16::valid_shape(
      shape({65536, 65536, 32, 32}, {65536, 65536, 32, 32}, {0, 0, 0, 0})));
}

}  // namespace
