// Crouton and weight tensor records written into a prepared graph and read
// back, and records whose geometry the layout could not address safely.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"
#include "tensor_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::TestGraph;

// Writes t's record; the fake allocator writes no block words.
std::vector<uint32_t> record_of(Tensor const& t, kora::Allocator& a) {
  std::vector<uint32_t> buf(256);
  kora::Serializer s(buf.data(), unsigned(buf.size() * 4), &a);
  t.serialize(s);
  EXPECT_EQ(s.error_text(), nullptr);
  buf.resize(s.total_bytes() / 4);
  return buf;
}

tensor_uptr read_record(TestGraph& tg, std::vector<uint32_t> const& words) {
  kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(words.size() * 4), &tg.g());
  d.allocator = &tg.alloc();
  d.graph = &tg.g();
  return kora::deserialize_tensor(nullptr, d, tg.g());
}

// The layouts read back with their shapes, pads, interfaces and block counts.
TEST(LayoutRecord, CroutonAndWeightRecordsReadBack) {
  kora::register_weight_tensor_types();
  TestGraph tg;
  ConcreteTensor<Tdefs::QUint16Crouton> c(nullptr, odef(DType::QUInt16, {1, 5, 9, 40}, 7, 0.5f), tg.g());
  c.change_pad({0, 1, 2, 0}, tg.alloc());
  const auto words = record_of(c, tg.alloc());
  tensor_uptr back = read_record(tg, words);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->true_name(), "cH");
  auto const& cb = static_cast<ConcreteTensor<Tdefs::QUint16Crouton> const&>(*back);
  EXPECT_EQ(std::memcmp(cb.shape(), c.shape(), Shape<4>::record_bytes), 0);
  EXPECT_EQ(cb.blocktab_len(), c.blocktab_len());
  EXPECT_EQ(cb.interface_offset(), 7);

  ConcreteTensor<Tdefs::pkSWeights_TCM> w(nullptr, odef(DType::QInt8, {3, 3, 8, 64}, 0, 0.25f), tg.g());
  tensor_uptr wb = read_record(tg, record_of(w, tg.alloc()));
  ASSERT_NE(wb, nullptr);
  EXPECT_STREQ(wb->true_name(), "Xpb");
  EXPECT_EQ(wb->get_dims_4(), (std::array<unsigned, 4>{3, 3, 8, 64}));
}

// A record whose padded dims do not hold whole bricks (or whole weight
// rows) fails the load instead of being addressed past its storage.
TEST(LayoutRecord, RecordsWithUnsafeGeometryAreRefused) {
  kora::register_weight_tensor_types();
  TestGraph tg;
  struct Case {
    std::vector<uint32_t> words;
    uint32_t find, replace;  // a dimension word of the shape record, and its tampered value
  };
  std::vector<Case> cases;
  {
    // Shape words d | (p - d) << 16 | pad << 24 of dims 8, 32 and 6, tampered.
    ConcreteTensor<Tdefs::Int32Crouton> c(nullptr, odef(DType::Int32, {1, 8, 8, 32}), tg.g());
    ConcreteTensor<Tdefs::F16Crouton> f(nullptr, odef(DType::Float16, {1, 8, 4, 32}), tg.g());
    cases.push_back({record_of(c, tg.alloc()), 8u, 8u | (4u << 16)});           // padded width 12, not whole bricks
    cases.push_back({record_of(f, tg.alloc()), 32u, 32u | (1u << 24)});         // a depth pad past the padded depth
    ConcreteTensor<Tdefs::pkWeightsF16> w(nullptr, odef(DType::Float16, {3, 3, 6, 64}), tg.g());
    cases.push_back({record_of(w, tg.alloc()), 6u, 5u});                        // odd input-channel count
  }
  for (Case& c : cases) {
    unsigned hits = 0;
    for (uint32_t& x : c.words)
      if (x == c.find && hits++ == 0) x = c.replace;
    ASSERT_EQ(hits >= 1, true);
    kora::Deserializer d(reinterpret_cast<char const*>(c.words.data()), unsigned(c.words.size() * 4), &tg.g());
    d.allocator = &tg.alloc();
    d.graph = &tg.g();
    EXPECT_THROW(kora::deserialize_tensor(nullptr, d, tg.g()), std::exception);
    ASSERT_NE(d.error_text(), nullptr);
    EXPECT_STREQ(d.error_text(), "bad tensor shape");
  }
}

}  // namespace
