#pragma once
// Shared fixture of the allocator tests: a planner for an empty graph (the
// owner of its tracked-block table), a 64 KiB TCM window and
// helpers that read words through a bounded stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "graph/graph.h"

namespace fa_test {

inline uint32_t W(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
inline void* P(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
inline uint32_t tag(uint32_t k) { return (~k << 16) | k; }

// An empty graph, owner of the planner's tracked blocks.
struct FakeGraph {
  Graph graph{0u};
  Graph* get() { return &graph; }
};

inline std::unique_ptr<kora::Deserializer> reader(std::vector<uint32_t> const& words) {
  return std::make_unique<kora::Deserializer>(reinterpret_cast<char const*>(words.data()),
                                              unsigned(words.size() * 4), nullptr,
                                              kora::DeserializerRegistryLinks{});
}
// The stream reads the caller's words in place: never over a temporary.
std::unique_ptr<kora::Deserializer> reader(std::vector<uint32_t>&& words) = delete;

// Words written by a serializer over a large enough buffer.
struct Writer {
  explicit Writer(size_t words = 1u << 12) : buf(words), s(buf.data(), unsigned(buf.size() * 4)) {}
  std::vector<uint32_t> buf;
  kora::Serializer s;
  std::vector<uint32_t> words() const {
    EXPECT_FALSE(s.overflowed());
    return std::vector<uint32_t>(buf.begin(), buf.begin() + s.total_bytes() / 4);
  }
};

class AllocatorTest : public ::testing::Test {
 protected:
  static constexpr unsigned kTcmBytes = 65536;

  void SetUp() override {
    tcm_.reset(new uint8_t[kTcmBytes + 2048]);
    tcm_base_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(tcm_.get()) + 2047) & ~uintptr_t(2047));
    fa_ = make();
  }
  void TearDown() override { fa_.reset(); }

  std::unique_ptr<fa::FancyAllocator> make(FakeGraph* g = nullptr) {
    auto a = std::make_unique<fa::FancyAllocator>(kora::Allocator::Mode0, (g ? g : &graph_)->get());
    a->set_tcm_pool(tcm_base_, kTcmBytes);
    return a;
  }
  kora::TrackedBlockTable& tracked() { return kora::graph_tracked_blocks(*graph_.get()); }

  FakeGraph graph_;
  std::unique_ptr<uint8_t[]> tcm_;
  uint8_t* tcm_base_ = nullptr;
  std::unique_ptr<fa::FancyAllocator> fa_;
};

}  // namespace fa_test
