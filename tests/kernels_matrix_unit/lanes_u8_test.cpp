// The first generation's 8-bit VNNI output stage and loop against the
// contract and a direct sum: shifts on both sides of 20, sums at the int32
// limits and at each channel's saturation point, both rounding bits; live
// channels, dropped pixels and the padding steps of the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "matrix_unit_contract.h"
#include "ztu_conv_fast.h"
#include "ztu_conv_fast_u8.h"

namespace {

using namespace kdu_mu;

TEST(LanesU8, OutputStageEqualsTheScaleWord) {
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  std::vector<uint32_t> shifts;
  for (uint32_t f = 0; f < 32; ++f) shifts.push_back(f);
  const std::vector<uint32_t> mants = {0, 0x3FF, 0x155, 1};
  const std::vector<int32_t> edges = {INT32_MAX, INT32_MIN, 0, -1, 1, INT32_MAX - 1, INT32_MIN + 1,
                                      1 << 20, (1 << 20) - 1, 4095 << 19, 4096 << 19, 16, 15};
  std::mt19937 rng(17);
  uint32_t checked = 0;
  for (uint32_t round = 0; round < 128; ++round) {
    alignas(64) int32_t acc[32 * 16];
    int32_t words[32];
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t at = round * 32 + o;
      const uint32_t f = shifts[at % shifts.size()], mant = mants[(at / 9) % mants.size()], r = (at / 5) % 2;
      words[o] = int32_t(mant | (f << 10) | (r << 22) | ((rng() % 4) << 16));  // bits the stage ignores
      // Where the code reaches 255: u = (t << f) >> 20 at ceil((255 * 2^14 - R) / m).
      const int64_t m = 1024 + mant, R = int64_t(r) << 13;
      const int64_t u_sat = (255 * 16384 - R + m - 1) / m;
      const int64_t t_sat = f <= 20 ? u_sat << (20 - f) : (u_sat + (int64_t(1) << (f - 20)) - 1) >> (f - 20);
      for (uint32_t p = 0; p < 16; ++p) {
        int64_t v;
        switch (rng() % 4) {
          case 0: v = edges[rng() % edges.size()]; break;
          case 1: v = t_sat + int64_t(rng() % 5) - 2; break;
          default: v = int64_t(int32_t(rng())) >> (rng() % 31); break;  // every magnitude
        }
        acc[o * 16 + p] = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      }
    }
    alignas(64) int32_t prm[kU8StageWords];
    lane_params_u8_biased(prm, words);
    const uint32_t live = round % 3 == 0 ? 20 : (round % 3 == 1 ? 32 : 1);
    std::vector<uint8_t> out(16 * 32 + 64, 0xA5);
    uint8_t* dst[16];
    for (uint32_t p = 0; p < 16; ++p) dst[p] = p == 5 || (round % 4 == 3 && p >= 9) ? nullptr : &out[p * 32];
    store_u8_lanes_biased(dst, live, acc, prm);
    for (uint32_t p = 0; p < 16; ++p)
      for (uint32_t o = 0; o < 32; ++o) {
        const uint32_t want =
            dst[p] != nullptr && o < live ? apply_scale_word_u8(acc[o * 16 + p], 0, uint32_t(words[o])) : 0xA5;
        ASSERT_EQ(out[p * 32 + o], want) << "pixel " << p << " channel " << o << " t " << acc[o * 16 + p]
                                         << " word " << std::hex << words[o];
        ++checked;
      }
    for (uint32_t i = 16 * 32; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5);
  }
  EXPECT_EQ(checked, 128u * 16 * 32);
}

TEST(LanesU8, LoopEqualsTheDirectSum) {
  // Step counts with and without padding to a multiple of 4, 16 and 8 lanes.
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  std::mt19937 rng(23);
  for (uint32_t nsteps : {1u, 3u, 4u, 9u, 32u, 37u}) {
    for (uint32_t npx : {16u, 8u, 5u}) {
      SCOPED_TRACE(testing::Message() << nsteps << " steps, " << npx << " pixels");
      const uint32_t padded = u8_padded_steps(nsteps);
      std::vector<uint8_t> act(size_t(nsteps) * 64 + 128);
      std::vector<int8_t> w(size_t(nsteps) * 128);
      for (auto& v : act) v = uint8_t(rng());
      for (auto& v : w) v = int8_t(rng());
      std::vector<uint32_t> list;
      std::vector<int8_t const*> wlist;
      for (uint32_t i = 0; i < nsteps; ++i) {
        list.push_back(uint32_t(reinterpret_cast<uintptr_t>(&act[i * 64 + (i % 3) * 4])));
        wlist.push_back(&w[i * 128]);
      }
      while (list.size() < padded) list.push_back(list[0]);
      std::vector<int8_t> packed(u8_packed_bytes(padded));
      pack_lane_weights_u8(packed.data(), wlist.data(), nsteps, padded);
      int32_t bias[32];
      for (auto& b : bias) b = int32_t(rng() % 2000001) - 1000000;
      // The run's offset is added to every step's address.
      for (uint32_t off : {0u, 36u}) {
        alignas(64) int32_t acc[32 * 16];
        accumulate_lanes_u8_vnni(acc, list.data(), packed.data(), padded, off, bias, npx);
        for (uint32_t o = 0; o < 32; ++o)
          for (uint32_t p = 0; p < npx; ++p) {
            int64_t want = bias[o];
            for (uint32_t i = 0; i < nsteps; ++i)
              for (uint32_t k = 0; k < 4; ++k) {
                const uint8_t* a = reinterpret_cast<const uint8_t*>(uintptr_t(list[i])) + off;
                want += int64_t(a[4 * p + k]) * w[i * 128 + 4 * o + k];
              }
            ASSERT_EQ(acc[o * 16 + p], want) << "channel " << o << " pixel " << p << " offset " << off;
          }
      }
    }
  }
}

TEST(LanesU8, StridedLoopEqualsTheDirectSum) {
  // One tap: step i at first + i * q, no step list; 16, 8 and 5 lanes, run offsets.
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  std::mt19937 rng(29);
  const uint32_t q = 200;
  for (uint32_t nsteps : {4u, 8u, 32u, 36u}) {
    std::vector<uint8_t> act(size_t(nsteps) * q + 128);
    std::vector<int8_t> w(size_t(nsteps) * 128);
    for (auto& v : act) v = uint8_t(rng());
    for (auto& v : w) v = int8_t(rng());
    std::vector<int8_t const*> wlist;
    for (uint32_t i = 0; i < nsteps; ++i) wlist.push_back(&w[i * 128]);
    std::vector<int8_t> packed(u8_packed_bytes(nsteps));
    pack_lane_weights_u8(packed.data(), wlist.data(), nsteps, nsteps);
    int32_t bias[32];
    for (auto& b : bias) b = int32_t(rng() % 2000001) - 1000000;
    const uint32_t first = uint32_t(reinterpret_cast<uintptr_t>(act.data()));
    for (uint32_t npx : {16u, 8u, 5u})
      for (uint32_t off : {0u, 4u, 60u}) {
        SCOPED_TRACE(testing::Message() << nsteps << " steps, " << npx << " pixels, offset " << off);
        alignas(64) int32_t acc[32 * 16];
        accumulate_lanes_u8_vnni_strided(acc, first, q, packed.data(), nsteps, off, bias, npx);
        for (uint32_t o = 0; o < 32; ++o)
          for (uint32_t p = 0; p < npx; ++p) {
            int64_t want = bias[o];
            for (uint32_t i = 0; i < nsteps; ++i)
              for (uint32_t k = 0; k < 4; ++k)
                want += int64_t(act[size_t(i) * q + off + 4 * p + k]) * w[i * 128 + 4 * o + k];
            ASSERT_EQ(acc[o * 16 + p], want) << "channel " << o << " pixel " << p;
          }
      }
  }
}

}  // namespace
