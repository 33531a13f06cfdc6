// The first generation's 8-bit VNNI output stage and loop against the
// contract and a direct sum: shifts on both sides of 20, sums at the int32
// limits and at each channel's saturation point, both rounding bits; live
// channels and dropped pixels; the shifted weights and activations with
// their starts giving back the true sums.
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

TEST(PixelsU8, OutputStageEqualsTheScaleWord) {
  // Mixed left and right shifts and rounding bits, and blocks of right
  // shifts with one rounding bit for all (the shorter forms).
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  std::vector<uint32_t> shifts;
  for (uint32_t f = 0; f < 32; ++f) shifts.push_back(f);
  const std::vector<uint32_t> mants = {0, 0x3FF, 0x155, 1};
  const std::vector<int32_t> edges = {INT32_MAX, INT32_MIN, 0, -1, 1, INT32_MAX - 1, INT32_MIN + 1,
                                      1 << 20, (1 << 20) - 1, 4095 << 19, 4096 << 19, 16, 15};
  std::mt19937 rng(17);
  uint32_t checked = 0;
  for (uint32_t round = 0; round < 256; ++round) {
    alignas(64) int32_t acc[2][7 * 16];
    int32_t words[32];
    for (uint32_t o = 0; o < 32; ++o) {
      const uint32_t at = round * 32 + o;
      // Every eighth round and the next: right shifts only, R the same for
      // every channel (the stage's shorter forms).
      const bool uniform = round % 8 >= 6;
      const uint32_t f = uniform ? at % 21 : shifts[at % shifts.size()], mant = mants[(at / 9) % mants.size()];
      const uint32_t r = uniform ? round % 2 : (at / 5) % 2;
      words[o] = int32_t(mant | (f << 10) | (r << 22) | ((rng() % 4) << 16));  // bits the stage ignores
      // Where the code reaches 255: u = (t << f) >> 20 at ceil((255 * 2^14 - R) / m).
      const int64_t m = 1024 + mant, R = int64_t(r) << 13;
      const int64_t u_sat = (255 * 16384 - R + m - 1) / m;
      const int64_t t_sat = f <= 20 ? u_sat << (20 - f) : (u_sat + (int64_t(1) << (f - 20)) - 1) >> (f - 20);
      for (uint32_t p = 0; p < 7; ++p) {
        int64_t v;
        switch (rng() % 4) {
          case 0: v = edges[rng() % edges.size()]; break;
          case 1: v = t_sat + int64_t(rng() % 5) - 2; break;
          default: v = int64_t(int32_t(rng())) >> (rng() % 31); break;  // every magnitude
        }
        acc[o / 16][p * 16 + o % 16] = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      }
    }
    PixelStageU8 st;
    pixel_stage_u8(&st, words);
    const uint32_t lives[] = {20, 32, 1, 16, 9};
    const uint32_t live = lives[round % 5];
    std::vector<uint8_t> out(7 * 32 + 64, 0xA5);
    uint8_t* dst[7];
    for (uint32_t p = 0; p < 7; ++p) dst[p] = p == 5 || (round % 4 == 3 && p >= 3) ? nullptr : &out[p * 32];
    store_u8_pixels(dst, live, acc[0], acc[1], st);
    for (uint32_t p = 0; p < 7; ++p)
      for (uint32_t o = 0; o < 32; ++o) {
        const int32_t t = acc[o / 16][p * 16 + o % 16];
        const uint32_t want = dst[p] != nullptr && o < live ? apply_scale_word_u8(t, 0, uint32_t(words[o])) : 0xA5;
        ASSERT_EQ(out[p * 32 + o], want) << "pixel " << p << " channel " << o << " t " << t << " word " << std::hex
                                         << words[o];
        ++checked;
      }
    for (uint32_t i = 7 * 32; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5);
  }
  EXPECT_EQ(checked, 256u * 7 * 32);
}

TEST(PixelsU8, ShiftedOperandsAndStartsGiveTheTrueSums) {
  // The packed weights (w + 128), the copied activations (a - 128), the
  // channels' starts from the packing and the pixels' from their byte sums:
  // both halves equal bias + sum w a, exactly, with the products at their
  // ends and for step counts from 8 to 40 (list entries 300 bytes apart,
  // eight 4-byte groups each); group offsets 0 and 36.
  if (!cpu_has_vnni()) GTEST_SKIP() << "no VNNI";
  std::mt19937 rng(23);
  for (uint32_t nsteps : {8u, 16u, 32u, 40u}) {
    for (uint32_t fill = 0; fill < 3; ++fill) {
      SCOPED_TRACE(testing::Message() << nsteps << " steps, fill " << fill);
      std::vector<uint8_t> act(size_t(nsteps / 8) * 300 + 7 * 32 + 64 + 64);
      std::vector<int8_t> w(size_t(nsteps) * 128);
      for (auto& v : act) v = fill == 1 ? 255 : uint8_t(rng());
      for (auto& v : w) v = fill == 1 ? int8_t(-128) : (fill == 2 ? int8_t(127) : int8_t(rng()));
      std::vector<uint8_t> shifted(act.size());
      for (size_t i = 0; i < act.size(); ++i) shifted[i] = uint8_t(act[i] ^ 0x80u);
      std::vector<uint32_t> list;
      std::vector<int8_t const*> wlist;
      for (uint32_t i = 0; i < nsteps; ++i) {
        if (i % 8 == 0) list.push_back(uint32_t(reinterpret_cast<uintptr_t>(&shifted[(i / 8) * 300])));
        wlist.push_back(&w[i * 128]);
      }
      auto at = [](uint32_t i) { return (i / 8) * 300 + (i % 8) * 4; };
      std::vector<int8_t> packed(u8_pixel_weight_bytes(nsteps));
      int32_t bias[32], start[32];
      for (auto& b : bias) b = int32_t(rng() % 2000001) - 1000000;
      pack_pixel_weights_u8(packed.data(), start, wlist.data(), nsteps, bias);
      for (uint32_t off : {0u, 36u}) {
        int32_t pixel[7];
        for (uint32_t k = 0; k < 7; ++k) {
          uint32_t t = 0;
          for (uint32_t i = 0; i < nsteps; ++i)
            for (uint32_t b = 0; b < 4; ++b) t += act[at(i) + off + 32 * k + b];
          pixel[k] = int32_t(0u - 128u * t);
        }
        for (uint32_t h = 0; h < 2; ++h) {
          alignas(64) int32_t acc[7 * 16];
          accumulate_pixels_u8_vnni(acc, list.data(), packed.data() + size_t(h) * nsteps * 64, nsteps, off,
                                    start + 16 * h, pixel);
          for (uint32_t k = 0; k < 7; ++k)
            for (uint32_t o = 0; o < 16; ++o) {
              int64_t want = bias[16 * h + o];
              for (uint32_t i = 0; i < nsteps; ++i)
                for (uint32_t b = 0; b < 4; ++b)
                  want += int64_t(act[at(i) + off + 32 * k + b]) * w[i * 128 + 4 * (16 * h + o) + b];
              ASSERT_EQ(acc[k * 16 + o], want) << "half " << h << " pixel " << k << " channel " << o;
            }
        }
      }
    }
  }
}

}  // namespace
