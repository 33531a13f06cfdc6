// Tensor records from untrusted blobs: truncated and corrupted records fail
// the load with the stream's error (never an out-of-bounds access), and a
// record that would be read back as another type is refused at write time.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory_impl.h"
#include "tensor/tensor_shape.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::Blob;
using tensor_test::HeapAllocator;
using tensor_test::odef;
using tensor_test::TestGraph;

class RecordFaults : public ::testing::Test {
 protected:
  void SetUp() override { kora::register_builtin_tensor_types(); }

  // A blob of several records: flat float, quantised u8 (interface record),
  // D32 (block table), a shape-only and a scalar tensor, and a second
  // quantised tensor sharing the first one's interface and shape.
  std::vector<uint32_t> sample_blob() {
    auto make = [&](auto* tag, OutputDef const& od) {
      using C = std::remove_pointer_t<decltype(tag)>;
      auto t = std::make_unique<C>(nullptr, od, g.get());
      t->allocate_func(alloc, 0);
      long zero[4] = {0, 0, 0, 0};
      t->interface()->write_float(t->element_addr(4, zero), 1.0f);
      return t;
    };
    auto a = make(static_cast<ConcreteTensor<Tdefs::PlainFloat>*>(nullptr), odef(DType::Float32, {1, 2, 3, 4}));
    auto b = make(static_cast<ConcreteTensor<Tdefs::QuantUint8>*>(nullptr), odef(DType::QUInt8, {1, 4, 4, 8}, 7, 0.5f));
    auto c = make(static_cast<ConcreteTensor<Tdefs::D32Float>*>(nullptr), odef(DType::Float32, {1, 2, 5, 33}));
    auto e = make(static_cast<ConcreteTensor<Tdefs::QuantUint8>*>(nullptr), odef(DType::QUInt8, {1, 4, 4, 8}, 7, 0.5f));
    unsigned dims[4] = {1, 2, 3, 4};
    TensorShape<4> s(dims);
    TensorSclrDT<DType::Float32> f(3.0f);
    Blob blob;
    blob.ser.allocator = &alloc;
    for (Tensor const* t : std::initializer_list<Tensor const*>{a.get(), b.get(), c.get(), &s, &f, e.get()})
      t->serialize(blob.ser);
    EXPECT_EQ(blob.ser.error_text(), nullptr);
    keep_.push_back(std::move(a));
    keep_.push_back(std::move(b));
    keep_.push_back(std::move(c));
    keep_.push_back(std::move(e));
    return blob.written();
  }

  // Reads every record of the blob; returns the tensors or throws.
  std::vector<tensor_uptr> load(std::vector<uint32_t> const& w, unsigned bytes, unsigned count,
                                kora::Deserializer** out = nullptr) {
    auto d = std::make_unique<kora::Deserializer>(reinterpret_cast<char const*>(w.data()), bytes, &g.get());
    d->allocator = &alloc;
    std::vector<tensor_uptr> ts;
    for (unsigned i = 0; i < count; ++i) ts.push_back(kora::deserialize_tensor(nullptr, *d, g));
    last_error_ = d->error_text() ? d->error_text() : "";
    if (out) *out = d.release();
    return ts;
  }
  std::string load_error(std::vector<uint32_t> const& w, unsigned count) {
    kora::Deserializer d(reinterpret_cast<char const*>(w.data()), unsigned(w.size() * 4), &g.get());
    d.allocator = &alloc;
    std::string what;
    try {
      for (unsigned i = 0; i < count; ++i) kora::deserialize_tensor(nullptr, d, g);
    } catch (std::exception const& e) {
      what = e.what();
    }
    if (d.error_text() != nullptr) {
      EXPECT_EQ(what, d.error_text());
    }
    return what;
  }

  TestGraph g;
  HeapAllocator alloc{&g.get()};
  std::vector<std::unique_ptr<Tensor>> keep_;
  std::string last_error_;
};

TEST_F(RecordFaults, SampleLoadsAndEveryTruncationFails) {
  std::vector<uint32_t> w = sample_blob();
  std::vector<tensor_uptr> ts = load(w, unsigned(w.size() * 4), 6);
  ASSERT_EQ(ts.size(), 6u);
  EXPECT_EQ(ts[1]->interface(), ts[5]->interface());
  EXPECT_EQ(ts[2]->get_checksum(), keep_[2]->get_checksum());
  testing::internal::CaptureStdout();
  for (unsigned bytes = 0; bytes < w.size() * 4; bytes += 4) {
    EXPECT_THROW(load(w, bytes, 6), std::length_error) << bytes;
  }
  for (unsigned bytes = 1; bytes < w.size() * 4; bytes += 7) {
    EXPECT_THROW(load(w, bytes, 6), std::length_error) << bytes;
  }
  testing::internal::GetCapturedStdout();
}

// The record of a single flat float tensor "ff" of dims (1, 2, 3, 4) with a
// block pointer p: type word, code, info word, shape, block, marker.
std::vector<uint32_t> ff_record(uint32_t header, std::vector<uint32_t> dim_words, uint32_t block) {
  std::vector<uint32_t> w = {0, 2, uint32_t('f') | (uint32_t('f') << 8), 0x414, 1, header};
  w.insert(w.end(), dim_words.begin(), dim_words.end());
  w.push_back(block);
  w.push_back(0x1337BEEF);
  return w;
}

TEST_F(RecordFaults, GeometryThatOverrunsItsStorageIsRefused) {
  uint32_t block = uint32_t(reinterpret_cast<uintptr_t>(alloc.make_block(96, 4)));
  const uint32_t hdr = (4u << 28) | (1u << 4) | (1u << 8) | (1u << 12);
  // The sound record loads.
  EXPECT_EQ(load_error(ff_record(hdr, {2, 3, 4}, block), 1), "");
  // Padded dim below the dim (code 5 word pair with p < d).
  const uint32_t hdr5 = (4u << 28) | (1u << 4) | (5u << 8) | (1u << 12);
  EXPECT_EQ(load_error(ff_record(hdr5, {2, 3, 2, 4}, block), 1), "bad tensor shape");
  // Storage that 32 bits cannot count.
  const uint32_t hdr2 = (4u << 28) | (2u << 4) | (2u << 8) | (1u << 12);
  EXPECT_EQ(load_error(ff_record(hdr2, {0x100000, 0x100000, 4}, block), 1), "bad tensor shape");
  // A larger shape than the block it is placed in: the block's extent is
  // checked, not only where it starts.
  EXPECT_EQ(load_error(ff_record(hdr, {2, 3, 5}, block), 1), "tensor storage outside memory plan");
  EXPECT_EQ(load_error(ff_record(hdr, {2, 3, 4}, block + 4), 1), "tensor storage outside memory plan");
  // A null block is accepted (graph inputs and outputs are written so).
  EXPECT_EQ(load_error(ff_record(hdr, {2, 3, 4}, 0), 1), "");
}

TEST_F(RecordFaults, D32GeometryMustHoldWholeBlocks) {
  void* b0 = alloc.make_block(512, 512);
  // "rf" dims (1, 1, 4, 32) with padded width 3 (not whole 4-column blocks).
  auto rf = [&](uint32_t wword, uint32_t dword, uint32_t blk) {
    std::vector<uint32_t> w = {0, 2, uint32_t('r') | (uint32_t('f') << 8), 0x404, 1,
                               (4u << 28) | (1u << 8) | (1u << 12), wword, dword, blk, 0x1337BEEF};
    return w;
  };
  const uint32_t p = uint32_t(reinterpret_cast<uintptr_t>(b0));
  EXPECT_EQ(load_error(rf(4, 32, p), 1), "");
  EXPECT_EQ(load_error(rf(3, 32, p), 1), "bad tensor shape");
  EXPECT_EQ(load_error(rf(4, 31, p), 1), "bad tensor shape");
  EXPECT_EQ(load_error(rf(4 | (4u << 16), 32, p), 1), "tensor storage outside memory plan");  // 2 blocks, 1 real
}

TEST_F(RecordFaults, RandomCorruptionNeverReadsOutOfBounds) {
  std::vector<uint32_t> good = sample_blob();
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  testing::internal::CaptureStdout();
  unsigned loaded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint32_t> w = good;
    unsigned flips = 1 + next() % 3;
    for (unsigned k = 0; k < flips; ++k) {
      uint32_t& word = w[next() % w.size()];
      switch (next() % 4) {
        case 0:
          word ^= 1u << (next() % 32);
          break;
        case 1:
          word = next() % 64;
          break;
        case 2:
          word += next() % 5 - 2;
          break;
        default:
          word = next();
          break;
      }
    }
    try {
      std::vector<tensor_uptr> ts = load(w, unsigned(w.size() * 4), 6);
      // Whatever loaded can be walked: every element address lies inside
      // storage that the plan holds.
      for (tensor_uptr const& t : ts) {
        if (t->get_tensor_info() == 0) continue;
        Tensor::tensor_blockinfo info;
        t->clone_util(nullptr, nullptr, &info);
        bool stored = info.nblocks > 0;
        for (unsigned i = 0; i < info.nblocks; ++i)
          stored = stored && info.blocks[i] != nullptr && info.blocks[i] != reinterpret_cast<void*>(2);
        if (!stored) continue;
        if (t->rank() == 4) (void)t->get_checksum();
        (void)t->find_content_hash();
      }
      ++loaded;
    } catch (std::exception const&) {
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GT(loaded, 0u);
}

TEST_F(RecordFaults, CroutonCodeSharedByTwoLayoutsIsRefusedAtWrite) {
  OutputDef od = odef(DType::QUInt8, {1, 8, 8, 32}, 0, 1.0f);
  ConcreteTensor<Tdefs::QUint8Crouton4x1_TCM> t41(nullptr, od, g);
  ConcreteTensor<Tdefs::QUint8Crouton2x2_TCM> t22(nullptr, od, g);
  t41.allocate_func(alloc, 0);
  t22.allocate_func(alloc, 0);
  EXPECT_STREQ(t41.true_name(), "C#B");
  {
    Blob blob;
    blob.ser.allocator = &alloc;
    t41.serialize(blob.ser);
    EXPECT_STREQ(blob.ser.error_text(), "tensor type cannot be read back");
    EXPECT_EQ(blob.bytes(), 0u);  // nothing written
  }
  {
    Blob blob;
    blob.ser.allocator = &alloc;
    t22.serialize(blob.ser);
    EXPECT_EQ(blob.ser.error_text(), nullptr);
    kora::Deserializer d(blob.data(), blob.bytes(), &g.get());
    d.allocator = &alloc;
    tensor_uptr r = kora::deserialize_tensor(nullptr, d, g);
    EXPECT_EQ(typeid(*r), typeid(ConcreteTensor<Tdefs::QUint8Crouton2x2_TCM>));
    EXPECT_EQ(t22.compare_sametype(r.get()), 0);
  }
  {
    // "c#B" has no reader at all: it is written, and its load fails loudly.
    ConcreteTensor<Tdefs::QUint8Crouton4x1> m41(nullptr, od, g);
    m41.allocate_func(alloc, 0);
    Blob blob;
    blob.ser.allocator = &alloc;
    m41.serialize(blob.ser);
    EXPECT_EQ(blob.ser.error_text(), nullptr);
    kora::Deserializer d(blob.data(), blob.bytes(), &g.get());
    d.allocator = &alloc;
    EXPECT_THROW(kora::deserialize_tensor(nullptr, d, g), std::runtime_error);
  }
}

TEST_F(RecordFaults, SharedObjectReferenceOfTheWrongKindIsRefused) {
  OutputDef od = odef(DType::QUInt8, {1, 2, 2, 4}, 1, 0.5f);
  ConcreteTensor<Tdefs::QuantUint8> a(nullptr, od, g), b(nullptr, od, g);
  a.allocate_func(alloc, 0);
  b.allocate_func(alloc, 0);
  Blob blob;
  blob.ser.allocator = &alloc;
  a.serialize(blob.ser);
  b.serialize(blob.ser);
  std::vector<uint32_t> w = blob.written();
  // The second record: type word, info word, interface ref 1, shape ref 2,
  // block, marker.
  const size_t second = w.size() - 6;
  ASSERT_EQ(w[second + 2], 1u);
  ASSERT_EQ(w[second + 3], 2u);
  EXPECT_EQ(load_error(w, 2), "");
  std::vector<uint32_t> swapped = w;
  swapped[second + 2] = 2;  // an interface reference naming the shape
  EXPECT_EQ(load_error(swapped, 2), "bad tensor interface reference");
  swapped = w;
  swapped[second + 3] = 1;  // a shape reference naming the interface
  EXPECT_EQ(load_error(swapped, 2), "bad tensor shape reference");
  // A shape of another rank: an "f5B" record naming the rank-4 shape.
  swapped = w;
  std::vector<uint32_t> five = {1, 3, uint32_t('f') | (uint32_t('5') << 8) | (uint32_t('B') << 16), 0x511, 1, 2};
  swapped.erase(swapped.begin() + long(second), swapped.begin() + long(second) + 4);
  swapped.insert(swapped.begin() + long(second), five.begin(), five.end());
  EXPECT_EQ(load_error(swapped, 2), "bad tensor shape reference");
}

TEST_F(RecordFaults, RecordWithoutMemoryPlanIsRefused) {
  uint32_t block = uint32_t(reinterpret_cast<uintptr_t>(alloc.make_block(96, 4)));
  std::vector<uint32_t> w = ff_record((4u << 28) | (1u << 4) | (1u << 8) | (1u << 12), {2, 3, 4}, block);
  kora::Deserializer d(reinterpret_cast<char const*>(w.data()), unsigned(w.size() * 4), &g.get());
  EXPECT_THROW(kora::deserialize_tensor(nullptr, d, g), std::runtime_error);
  EXPECT_STREQ(d.error_text(), "tensor record without memory plan");
}

TEST_F(RecordFaults, EndMarkerIsNotCompared) {
  uint32_t block = uint32_t(reinterpret_cast<uintptr_t>(alloc.make_block(96, 4)));
  std::vector<uint32_t> w = ff_record((4u << 28) | (1u << 4) | (1u << 8) | (1u << 12), {2, 3, 4}, block);
  w.back() = 0xDEADBEEF;
  EXPECT_EQ(load_error(w, 1), "");
}

}  // namespace
