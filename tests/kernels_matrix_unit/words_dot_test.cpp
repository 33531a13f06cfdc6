// The word form's dot products against an element model: every pixel count
// of a pass and entry counts on both sides of the pixel-by-pixel form of four
// octets, with channels at 255 against weights at -128 and 127.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ztu_conv_fast.h"
#include "ztu_conv_words_u8.h"

namespace {

using namespace kdu_mu;

// 32-byte aligned storage of n elements.
template <typename T>
struct Aligned {
  std::vector<T> mem;
  T* p;
  explicit Aligned(size_t n) : mem(n + 64 / sizeof(T)) {
    p = mem.data() + (32 - reinterpret_cast<uintptr_t>(mem.data()) % 32) % 32 / sizeof(T);
  }
};

TEST(WordsDot, SumsMatchTheElementModel) {
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(41);
  for (uint32_t nentries : {1u, 2u, 3u, 4u, 8u, 9u})
    for (uint32_t octets : {3u, 4u})
      for (uint32_t npx = 1; npx <= kWordsGroup; ++npx)
        for (bool extreme : {false, true}) {
          // Entry e reads the words of the npx pixels at e * 512 bytes (in
          // reverse order, so the list's order matters).
          std::vector<uint32_t> list(nentries);
          for (uint32_t e = 0; e < nentries; ++e) list[e] = (nentries - 1 - e) * 512;
          Aligned<uint16_t> px(size_t(nentries) * 256 + 32);
          for (size_t i = 0; i < size_t(nentries) * 256; ++i) px.p[i] = extreme ? 255 : uint16_t(rng() % 256);
          Aligned<int16_t> w(size_t(octets) * nentries * kWordsEntryHalfwords);
          for (size_t i = 0; i < size_t(octets) * nentries * kWordsEntryHalfwords; ++i)
            w.p[i] = extreme ? int16_t(i % 3 == 0 ? 127 : -128) : int16_t(int(rng() % 256) - 128);
          std::vector<int32_t> acc(kWordsGroup * 32, 0x55555555);
          const uint32_t at = uint32_t(reinterpret_cast<uintptr_t>(px.p));
          words_dot_avx2(acc.data(), list.data(), nentries, at, w.p, npx, octets);
          for (uint32_t p = 0; p < npx; ++p)
            for (uint32_t o = 0; o < octets * 8; ++o) {
              int64_t want = 0;
              for (uint32_t e = 0; e < nentries; ++e)
                for (uint32_t q = 0; q < 16; ++q)
                  for (uint32_t h = 0; h < 2; ++h) {
                    const uint16_t x = px.p[(list[e] + 4 * q + 64 * p) / 2 + h];
                    const int16_t y = w.p[((size_t(o / 8) * nentries + e) * 16 + q) * 16 + 2 * (o % 8) + h];
                    want += int64_t(x) * y;
                  }
              ASSERT_EQ(acc[p * 32 + o], want) << "entries " << nentries << " octets " << octets << " pixels "
                                               << npx << " pixel " << p << " output " << o;
            }
          // Nothing past the pixels' accumulators is written.
          for (uint32_t i = npx * 32; i < kWordsGroup * 32; ++i)
            ASSERT_EQ(acc[i], 0x55555555) << "entries " << nentries << " octets " << octets << " pixels " << npx;
        }
}

TEST(WordsDot, FourOctetsOverAnyNumberOfPixels) {
  // Pixel counts past a pass's six, entry counts at both ends of the form.
  if (!cpu_has_avx2_form()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(43);
  for (uint32_t nentries : {kWordsOctetsMinEntries, 3u, kWordsOctetsMaxEntries})
    for (uint32_t npx : {1u, 7u, 28u}) {
      // Entry e reads pixel p's words at e * npx * 64 + p * 64 bytes.
      std::vector<uint32_t> list(nentries);
      for (uint32_t e = 0; e < nentries; ++e) list[e] = e * npx * 64;
      Aligned<uint16_t> px(size_t(nentries) * npx * 32);
      for (size_t i = 0; i < size_t(nentries) * npx * 32; ++i) px.p[i] = uint16_t(i % 5 == 0 ? 255 : rng() % 256);
      Aligned<int16_t> w(size_t(4) * nentries * kWordsEntryHalfwords);
      for (size_t i = 0; i < size_t(4) * nentries * kWordsEntryHalfwords; ++i)
        w.p[i] = int16_t(i % 7 == 0 ? -128 : int(rng() % 256) - 128);
      std::vector<int32_t> acc(size_t(npx + 1) * 32, 0x55555555);
      words_dot_octets4_avx2(acc.data(), list.data(), nentries, uint32_t(reinterpret_cast<uintptr_t>(px.p)), w.p, npx);
      for (uint32_t p = 0; p < npx; ++p)
        for (uint32_t o = 0; o < 32; ++o) {
          int64_t want = 0;
          for (uint32_t e = 0; e < nentries; ++e)
            for (uint32_t q = 0; q < 16; ++q)
              for (uint32_t h = 0; h < 2; ++h)
                want += int64_t(px.p[(list[e] + 4 * q + 64 * p) / 2 + h]) *
                        w.p[((size_t(o / 8) * nentries + e) * 16 + q) * 16 + 2 * (o % 8) + h];
          ASSERT_EQ(acc[p * 32 + o], want) << "entries " << nentries << " pixels " << npx << " pixel " << p;
        }
      for (uint32_t o = 0; o < 32; ++o) ASSERT_EQ(acc[npx * 32 + o], 0x55555555) << "past the pixels";
    }
}

}  // namespace
