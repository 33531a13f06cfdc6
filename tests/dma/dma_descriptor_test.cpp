// Descriptor field accessors, configuration-word accessors and the one-shot
// synchronous copies.
#include "dma/dma_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dma_test_util.h"

namespace {

using dmatest::EngineModeTest;
using dmatest::pattern;

struct Field {
  const char* name;
  unsigned long (*get)(void*);
  void (*set)(void*, unsigned long);
  unsigned word, shift, bits;
};

#define F(name, word, shift, bits) {#name, kora::get_dma_desc_##name, kora::set_dma_desc_##name, word, shift, bits}
const Field kFields[] = {
    F(next, 0, 0, 32),          F(dstate, 1, 31, 1),         F(order, 1, 30, 1),
    F(bypasssrc, 1, 29, 1),     F(bypassdst, 1, 28, 1),      F(srccomp, 1, 27, 1),
    F(dstcomp, 1, 26, 1),       F(desctype, 1, 24, 2),       F(length, 1, 0, 24),
    F(src, 2, 0, 32),           F(dst, 3, 0, 32),            F(padding, 4, 28, 4),
    F(roiwidth, 5, 0, 16),      F(roiheight, 5, 16, 16),     F(srcstride, 6, 0, 16),
    F(dststride, 6, 16, 16),    F(srcwidthoffset, 7, 0, 16), F(dstwidthoffset, 7, 16, 16),
};
#undef F

uint32_t field_mask(unsigned bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

// Every setter writes exactly its bits (masked to the field width) and every
// getter reads them back, on a background of all ones and of all zeros.
TEST(DmaDescriptor, FieldAccessors) {
  for (const Field& f : kFields) {
    const uint32_t mask = field_mask(f.bits);
    for (uint32_t background : {0u, 0xFFFFFFFFu}) {
      kora::PortableDMA2D d;
      uint32_t* w = &d.next;
      for (int i = 0; i < 8; ++i) w[i] = background ^ (0x01010101u * i);
      uint32_t before[8];
      std::memcpy(before, w, 32);
      const unsigned long v = 0xA5A5A5A5ul;  // wider than every field but the 32-bit ones
      f.set(&d, v);
      EXPECT_EQ(f.get(&d), v & mask) << f.name;
      for (unsigned i = 0; i < 8; ++i) {
        uint32_t want = before[i];
        if (i == f.word) want = (before[i] & ~(mask << f.shift)) | ((static_cast<uint32_t>(v) & mask) << f.shift);
        EXPECT_EQ(w[i], want) << f.name << " word " << i;
      }
    }
  }
  // The 16-bit fields sit at the published byte offsets.
  kora::PortableDMA2D d{};
  kora::set_dma_desc_roiheight(&d, 0x1234);
  kora::set_dma_desc_dststride(&d, 0xBEEF);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&d);
  EXPECT_EQ(b[22] | b[23] << 8, 0x1234);
  EXPECT_EQ(b[26] | b[27] << 8, 0xBEEF);
  kora::dump_dma_desc(&d, 0, "x");  // does nothing
}

TEST(DmaDescriptor, ConfigWordAccessors) {
  struct Cfg {
    const char* name;
    unsigned long (*get)(unsigned long);
    void (*set)(unsigned long*, unsigned long);
    unsigned shift, bits;
  };
#define C(name, shift, bits) {#name, kora::get_dma_dm2_cfg_##name, kora::set_dma_dm2_cfg_##name, shift, bits}
  const Cfg fields[] = {
      C(guest_mode_stall, 0, 1),
      C(monitor_mode_stall, 1, 1),
      C(exception_stall, 3, 1),
      C(debug_stall, 4, 1),
      C(dlbc_enable, 7, 1),
      C(ooo_write_ctrl, 8, 1),
      C(error_exception_ctrl, 9, 1),
      C(outstanding_transactions_read, 16, 8),
      C(outstanding_transactions_write, 24, 8),
  };
#undef C
  for (const Cfg& f : fields) {
    const uint32_t mask = field_mask(f.bits) << f.shift;
    for (unsigned long background : {0ul, 0xFFFFFFFFul}) {
      unsigned long cfg = background;
      f.set(&cfg, 0x15A);
      EXPECT_EQ(f.get(cfg), 0x15Aul & field_mask(f.bits)) << f.name;
      EXPECT_EQ(cfg & ~mask, background & ~mask) << f.name;
      EXPECT_EQ(f.get(0xFFFFFFFFul), field_mask(f.bits)) << f.name;
    }
  }
}

class DmaOneShot : public EngineModeTest {};

// dma_memcpy copies synchronously, links after the caller's tail and leaves
// the tail at a descriptor that outlives the call.
TEST_P(DmaOneShot, DmaMemcpy) {
  dmatest::Recorder rec;
  const auto src = pattern(5000, 7);
  std::vector<uint8_t> dst(5000, 0);
  kora::PortableDMA first{};
  first.desc = kora::kDmaDone;
  kora::PortableDMA* tail = &first;
  kora::dma_memcpy(dst.data(), src.data(), 3000, &tail);
  EXPECT_EQ(0, std::memcmp(dst.data(), src.data(), 3000));
  EXPECT_EQ(dst[3000], 0);
  EXPECT_NE(first.next, 0u);  // linked after the caller's tail
  kora::PortableDMA* parked = tail;
  EXPECT_NE(parked, &first);
  kora::dma_memcpy(dst.data() + 3000, src.data() + 3000, 2000, &tail);
  EXPECT_EQ(dst, src);
  EXPECT_EQ(tail, parked);
  const auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].w[1], 3000u);
  EXPECT_EQ(seen[1].w[1], 2000u);
  EXPECT_EQ(dma_engine_live_chains(), 0u);
}

// dma_linear: a new chain through the caller's descriptor, source cache
// bypassed, returns the engine status of the wait.
TEST_P(DmaOneShot, DmaLinear) {
  dmatest::Recorder rec;
  const auto src = pattern(777, 8);
  std::vector<uint8_t> dst(777, 0);
  alignas(16) uint32_t desc[4] = {1, 2, 3, 4};
  EXPECT_EQ(kora::dma_linear(dst.data(), src.data(), 777, desc), DMA_ENGINE_IDLE);
  EXPECT_EQ(dst, src);
  EXPECT_EQ(desc[0], 0u);
  EXPECT_EQ(desc[1], 0x80000000u | 0x20000000u | 777u);
  EXPECT_EQ(desc[2], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src.data())));
  // A negative length copies nothing.
  std::vector<uint8_t> untouched(dst.size(), 0x5C);
  EXPECT_EQ(kora::dma_linear(untouched.data(), src.data(), -5, desc), DMA_ENGINE_IDLE);
  EXPECT_EQ(untouched, std::vector<uint8_t>(dst.size(), 0x5C));
  EXPECT_EQ(rec.seen().size(), 2u);
}

// Copies of 2^24 bytes or more are cut into 0xFFFF00-byte pieces instead of
// losing everything above the 24-bit length field.
TEST_P(DmaOneShot, LongCopiesAreSplit) {
  dmatest::Recorder rec;
  const size_t n = (1u << 24) + 100;
  const auto src = pattern(n, 9);
  std::vector<uint8_t> dst(n, 0);
  kora::PortableDMA first{};
  first.desc = kora::kDmaDone;
  kora::PortableDMA* tail = &first;
  kora::dma_memcpy(dst.data(), src.data(), static_cast<unsigned>(n), &tail);
  EXPECT_TRUE(dst == src);
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].w[1] & 0xFFFFFFu, 0xFFFF00u);
  EXPECT_EQ(seen[1].w[1] & 0xFFFFFFu, n - 0xFFFF00u);

  rec.clear();
  std::fill(dst.begin(), dst.end(), 0);
  alignas(16) uint32_t desc[4];
  kora::dma_linear(dst.data(), src.data(), static_cast<int>(n), desc);
  EXPECT_TRUE(dst == src);
  seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].w[1], 0x20000000u | 0xFFFF00u);
  EXPECT_EQ(seen[1].w[1], 0x20000000u | static_cast<uint32_t>(n - 0xFFFF00u));
}

DMA_INSTANTIATE_ALL_MODES(DmaOneShot);

}  // namespace
