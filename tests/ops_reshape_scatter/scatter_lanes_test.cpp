// The lane component step of the TCM-index scatter: the vector form against
// the plain reference, on random components around every rule edge.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "asm/movement_internal.h"
#include "scatter_lanes.h"

namespace {

using namespace kora::scatter_lanes;

TEST(ScatterLanes, VectorComponentStepMatchesThePlainForm) {
  // Without the instruction set the vector form cannot execute, so the comparison is skipped.
  if (!kdu::movement::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937 rng(208);
  const DimRule rules[] = {
      {8, 8, 0, 4},             {16, 8, 4, 32},       {1, 1, 0, 1},          {INT_MAX, 5, INT_MAX - 5, 7},
      {1000, 999, 1, -3},       {INT_MAX, 0xFFFFFFFFu, 0, 1}, {40, 2, 38, 1 << 20}, {3, 100, 0, 11},
  };
  const int32_t specials[] = {0, -1, 1, INT_MIN, INT_MAX, 7, 8, 15, 16, 3, 4, 5, 37, 38, 39, 40, INT_MAX - 5, INT_MAX - 1};
  for (DimRule const& r : rules)
    for (unsigned lanes : {1u, 15u, 16u, 17u, 31u, 32u})
      for (int rep = 0; rep < 20; ++rep) {
        // All kLanes entries are filled and later compared even when fewer lanes are active, so a
        // change beyond the active lanes has to be the same in both forms.
        std::vector<int32_t> comps(kLanes), a(kLanes), b(kLanes);
        for (unsigned i = 0; i < kLanes; ++i) {
          comps[i] = rng() % 2 ? specials[rng() % std::size(specials)] : int32_t(rng() % 50) - 5;
          a[i] = b[i] = int32_t(rng());
        }
        // Both forms start from the same mask, empty in every third round and random otherwise.
        uint32_t ma = rep % 3 == 0 ? 0u : uint32_t(rng()), mb = ma;
        scatter_lane_component(a.data(), ma, comps.data(), lanes, r);
        scatter_lane_component_avx512(b.data(), mb, comps.data(), lanes, r);
        ASSERT_EQ(a, b) << "ext " << r.ext << " lanes " << lanes;
        ASSERT_EQ(ma, mb) << "ext " << r.ext << " lanes " << lanes;
      }
}

}  // namespace
