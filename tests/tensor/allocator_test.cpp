// The allocator interface: mode changes of the base class, tracked aligned
// blocks, and the allocator that does nothing.
#include <gtest/gtest.h>

#include <cstdint>

#include "alloc/fake_allocator.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::Blob;
using tensor_test::TestGraph;

// Lets a test put the allocator straight into a chosen mode, without going through set_mode, whose
// transitions are what is under test.
class ModeProbe : public kora::FakeAllocator {
 public:
  using FakeAllocator::FakeAllocator;
  void force(Mode m) { mode_ = m; }
};

TEST(Allocator, BaseModeChanges) {
  ModeProbe a;
  // Each group forces a starting mode and then requests another: Mode2 asked for Mode3 lands in
  // Mode0, Mode2 asked for Mode1 stays put, and AllocComplete is not left.
  a.force(kora::Allocator::Mode2);
  a.set_mode(kora::Allocator::Mode3);
  EXPECT_EQ(a.mode(), kora::Allocator::Mode0);
  a.force(kora::Allocator::Mode2);
  a.set_mode(kora::Allocator::Mode1);
  EXPECT_EQ(a.mode(), kora::Allocator::Mode2);
  a.force(kora::Allocator::AllocComplete);
  a.set_mode(kora::Allocator::Mode3);
  EXPECT_EQ(a.mode(), kora::Allocator::AllocComplete);
}

TEST(Allocator, TrackedBlocksAreAlignedZeroedAndFreedOnce) {
  TestGraph g;
  kora::FakeAllocator a(&g.get());
  auto* p = static_cast<unsigned char*>(a.tracked_aligned_alloc(16, 100));
  ASSERT_NE(p, nullptr);
  // Only 16-byte alignment was requested, yet a 256-byte boundary is expected; the larger request
  // of 4096 below must be met in full.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
  for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
  p[99] = 1;  // the whole size is usable
  void* q = a.tracked_aligned_alloc(4096, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4096, 0u);
  a.tracked_free(p);
  // Capture starts after the first free, so the error text can only come from the second one,
  // which must report and return.
  testing::internal::CaptureStdout();
  a.tracked_free(p);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("allocator.cc:80:ERROR:Aligned pointer"), std::string::npos);
  // q stays in the graph's table and goes with the graph.
}

TEST(Allocator, FakeAllocatorWritesAndReadsNothing) {
  kora::FakeAllocator a;
  void* blocks[3] = {reinterpret_cast<void*>(0x40), nullptr, nullptr};
  a.allocate_n(blocks, 3, 64, 64, MemoryClass::TCM, 0, DType::QUInt8);
  EXPECT_EQ(blocks[1], nullptr);
  Blob blob;
  a.serialize(blob.ser);
  a.serialize_blocks(blob.ser, blocks, 64, 3);
  EXPECT_EQ(blob.bytes(), 0u);
  // The unread word shows that deserialize_blocks consumes no input, and the non-null start values
  // of out show that it does write nulls.
  uint32_t word = 7;
  kora::Deserializer d(reinterpret_cast<char const*>(&word), 4, nullptr, kora::DeserializerRegistryLinks{});
  void const* out[2] = {&word, &word};
  a.deserialize_blocks(d, out, 2);
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
  EXPECT_EQ(d.bytes_left(), 4u);
  EXPECT_TRUE(a.blocks_within_plan(out, 2, 2048));
}

}  // namespace
