// Tensor base: content hashing, checksums, block sets, the deleter and the
// placeholder tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "tensor/tensor.h"

namespace {

// The last argument turns on folding: the word 0x80000000, which is -0.0f, then hashes as 0, while
// with it off the word is added to the constant unchanged.
TEST(ContentHash, ShortBuffersAndNegativeZeroFolding) {
  EXPECT_EQ(Tensor::content_hash_data(nullptr, 0, false), 0x982184dau);
  unsigned char one = 1;
  EXPECT_EQ(Tensor::content_hash_data(&one, 1, false), 0x478d474au + 1);
  uint32_t negzero = 0x80000000u;
  EXPECT_EQ(Tensor::content_hash_data(&negzero, 4, true), 0x478d474au);
  EXPECT_EQ(Tensor::content_hash_data(&negzero, 4, false), 0x478d474au + 0x80000000u);
  // Any alignment: the same bytes at an odd address hash alike.
  alignas(4) unsigned char buf[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  // The vector holds a copy of the same nine bytes at another address, so a hash that depended on
  // the pointer's alignment would differ here.
  EXPECT_EQ(Tensor::content_hash_data(buf + 1, 9, false), Tensor::content_hash_data(std::vector<unsigned char>(buf + 1, buf + 10).data(), 9, false));
}

TEST(ContentHash, LongBuffersHashWholeGroupsAndSamples) {
  std::vector<unsigned char> a(72, 7);
  uint32_t h65 = Tensor::content_hash_data(a.data(), 65, false);
  // Lengths 65 to 71 hold eight whole 8-byte groups, and the one to seven bytes left over do not
  // enter the hash. Length 72 completes a ninth group and must change it.
  for (unsigned n = 66; n <= 71; ++n) EXPECT_EQ(Tensor::content_hash_data(a.data(), n, false), h65) << n;
  EXPECT_NE(Tensor::content_hash_data(a.data(), 72, false), h65);

  // 1032 bytes: runs at 0, 384 and 768; bytes 256..383 are not hashed.
  std::vector<unsigned char> b(1032);
  // A varying fill gives the runs different contents, unlike the constant fill above.
  for (unsigned i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 13 + 1);
  uint32_t base = Tensor::content_hash_data(b.data(), 1032, false);
  std::vector<unsigned char> c = b;
  for (unsigned i = 256; i < 384; ++i) c[i] ^= 0x5A;
  EXPECT_EQ(Tensor::content_hash_data(c.data(), 1032, false), base);
  c = b;
  // Byte 400 lies in the run that starts at 384, and byte 1000 below in the one that starts at
  // 768, so flipping a single bit in either must show.
  c[400] ^= 1;
  EXPECT_NE(Tensor::content_hash_data(c.data(), 1032, false), base);
  c = b;
  c[1000] ^= 1;
  EXPECT_NE(Tensor::content_hash_data(c.data(), 1032, false), base);
  c = b;
  c[1030] ^= 1;  // past the last run
  EXPECT_EQ(Tensor::content_hash_data(c.data(), 1032, false), base);
}

TEST(ContentHash, IndirectHashesFirstMiddleAndLastBlocks) {
  std::vector<std::vector<unsigned char>> blocks(5, std::vector<unsigned char>(16, 3));
  std::vector<void*> tab;
  for (auto& b : blocks) tab.push_back(b.data());
  // The table holds pointers into the blocks, so later writes to the blocks are seen without
  // rebuilding it. The first argument, 9, is the seed and comes back unchanged for a count of 0.
  auto h = [&](unsigned count) { return Tensor::content_hash_data_indirect(9, tab.data(), count, 16, false); };
  EXPECT_EQ(h(0), 9u);
  // Both hashes are taken before the blocks are edited. Four blocks ignore indices 1 and 2, while
  // five also take index 2 as the middle.
  uint32_t four = h(4), five = h(5);
  blocks[1][0] = 99;  // never hashed
  blocks[2][0] = 98;  // only the middle of five
  EXPECT_EQ(h(4), four);
  EXPECT_NE(h(5), five);
  blocks[3][0] = 97;  // last of four
  EXPECT_NE(h(4), four);
}

TEST(ContentHash, BuildHashAndNameHash) {
  unsigned w[2] = {1, 2};
  EXPECT_EQ(Tensor::build_hash(w, 0, 77), 77u);
  // Each word multiplies the running hash by 0x112531 and XORs itself in, so order matters: seed 5
  // takes in 1 first, then 2. A count of 0 returns the seed.
  EXPECT_EQ(Tensor::build_hash(w, 2, 5), 2u ^ ((1u ^ (5u * 0x112531u)) * 0x112531u));
  EXPECT_EQ(Tensor::name_hash(""), 5381u);
  // Starts from 5381, then multiplies by 33 and XORs in each character; the empty name leaves the
  // start value.
  EXPECT_EQ(Tensor::name_hash("a"), (5381u * 33u) ^ 'a');
}

TEST(Checksum, LfsrSteps) {
  // With no bytes the state passes through and the null pointer is not read.
  EXPECT_EQ(kora::checksum_bytes(0x1234, nullptr, 0), 0x1234u);
  unsigned char b = 0xFF;
  // From 0: two shifts keep 0, then the byte is XORed in.
  EXPECT_EQ(kora::checksum_bytes(0, &b, 1), 0xFFu);
  // 0x1: first shift: parity(0x1) = 1 -> 0x8000000000000000; second:
  // parity(0) = 0 -> 0x4000000000000000.
  unsigned char z = 0;
  EXPECT_EQ(kora::checksum_bytes(1, &z, 1), 0x4000000000000000ull);
}


TEST(BlockSet, MarkerAddressIsSkippedAndClassesFiltered) {
  kora::BlockSet set;
  kora::MemBlockEnumToSet tcm(set, 1);
  // These are made-up addresses used as set keys and must not be dereferenced.
  void* blocks[3] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(2), reinterpret_cast<void*>(0x2000)};
  tcm.supply_blocks_func(nullptr, 0, blocks, 3);  // other class: ignored
  EXPECT_EQ(set.size(), 0u);
  tcm.supply_blocks_func(nullptr, 1, blocks, 3);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.contains(reinterpret_cast<void*>(2)));
  tcm.supply_blocks_func(nullptr, -1, blocks, 3);  // negative classes pass every filter; duplicates ignored
  EXPECT_EQ(set.size(), 2u);
  // A filter of -1 accepts class 7, and both enumerators add to the same set, so the count goes
  // from 2 to 3.
  kora::MemBlockEnumToSet any(set, -1);
  void* more = reinterpret_cast<void*>(0x3000);
  any.supply_blocks_func(nullptr, 7, &more, 1);
  EXPECT_EQ(set.size(), 3u);
}

// Reports its destruction through a counter owned by the test, which must outlive the tensor.
struct CountingTensor : FakeTensor {
  explicit CountingTensor(int* n) : n_(n) {}
  ~CountingTensor() override { ++*n_; }
  int* n_;
};

TEST(Deleter, DisabledDeleterLeavesTensorAlive) {
  int destroyed = 0;
  // The same pointer goes to two owners in turn. This works only because the first has its deleter
  // disabled; the second then destroys the tensor, so the count ends at exactly 1.
  CountingTensor* t = new CountingTensor(&destroyed);
  { tensor_uptr p(t, kora::DeleterWithDisable<Tensor>(true)); }
  EXPECT_EQ(destroyed, 0);
  { tensor_uptr p(t, kora::DeleterWithDisable<Tensor>(false)); }
  EXPECT_EQ(destroyed, 1);
  // Converting from the standard deleter must give one that does delete.
  kora::DeleterWithDisable<Tensor> from_default{std::default_delete<Tensor>()};
  EXPECT_FALSE(from_default.delete_disabled());
}

TEST(FakeTensor, AnswersAndBadMethods) {
  FakeTensor f;
  EXPECT_EQ(f.rank(), 0u);
  EXPECT_EQ(f.dim(3), 0u);
  EXPECT_EQ(f.get_dims().first, nullptr);
  EXPECT_EQ(f.get_dims().second, 0u);
  EXPECT_FALSE(f.set_dims(static_cast<unsigned const*>(nullptr)));
  DTypeScaleOff d = f.get_dtype_intfc();
  EXPECT_EQ(d.dtype, DType::None);
  EXPECT_STREQ(DType_name(d.dtype), "Bad_DType");
  EXPECT_EQ(f.get_tensor_info(), 0u);
  EXPECT_EQ(f.tile_support_bits(), 0u);
  // Returns the thrown message, or an empty string when nothing is thrown, so a call that wrongly
  // succeeds fails the comparison. Other exception types pass through. The std::string return type
  // copies the text before the exception object is gone.
  auto text_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (FakeTensor_badmethod const& e) {
      return e.what();
    }
    return "";
  };
  // Capture covers just the next three calls; the later ones are checked by exception text alone.
  testing::internal::CaptureStdout();
  EXPECT_EQ(text_of([&] { f.interface(); }), "interface");
  EXPECT_EQ(text_of([&] { f.raw_data(); }), "raw_data");
  EXPECT_EQ(text_of([&] { f.element_addr(0, nullptr); }), "element_addr");
  std::string out = testing::internal::GetCapturedStdout();
  // The number is part of the text searched for, so a change to it in the log line fails this
  // check.
  EXPECT_NE(out.find("tensor:591:ERROR:FakeTensor bad method call"), std::string::npos);
  EXPECT_NE(out.find("tensor:622:ERROR:FakeTensor bad method call"), std::string::npos);
  EXPECT_NE(out.find("tensor:628:ERROR:FakeTensor bad method call"), std::string::npos);
  EXPECT_EQ(text_of([&] { f.total_storage_bytes(); }), "total_storage_bytes");
  EXPECT_EQ(text_of([&] { f.total_storage_elements(); }), "total_storage_elements");
  EXPECT_EQ(text_of([&] { f.compare_sametype(&f); }), "compare_sametype");
  EXPECT_EQ(text_of([&] { f.clone_util(nullptr, nullptr, nullptr); }), "clone_util");
  EXPECT_EQ(f.get_memory_blocks(-1).size(), 0u);
  EXPECT_THROW(f.get_dims_4(), std::runtime_error);
}

TEST(FakeTensorDeathTest, TileAccessEndsTheProcess) {
  // This style runs the test binary again for each death check instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's worker threads are running
  FakeTensor f;
  alignas(128) unsigned char buf[2048];
  // The call runs in a child process, so f and buf are still usable for the write check that
  // follows.
  EXPECT_DEATH(f.read_tile(0, buf, 0, 0, 0, 0), "unsupported: read tile on tensor type");
  EXPECT_DEATH(f.write_tile(0, buf, 0, 0, 0, 0), "unsupported: write tile on tensor type");
}

}  // namespace
