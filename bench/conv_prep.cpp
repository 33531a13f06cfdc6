// Weight re-layout of a 3x3 64 -> 64 filter (signed blocked layout with the
// per-channel rescale) against memcpy of the bytes read and written.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "conv_prep.h"

namespace {

constexpr uint32_t kFh = 3, kFw = 3, kIc = 64, kOc = 64;

void BM_RelayoutWeights(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kFh) * kFw * kIc * kOc);
  // 37 is odd, so the bytes run through all 256 values before repeating.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37);
  // The flag passed here matches the one in the call below, so the size fits the layout written.
  std::vector<uint8_t> dst(kdu_prep::relayout_bytes(kFh, kFw, kIc, kOc, false));
  // One multiplier per output channel, hence kOc entries.
  std::vector<int32_t> mult(kOc, 70000);
  for (auto _ : state) {
    kdu_prep::relayout_weights_u8_s1(src.data(), dst.data(), kFh, kFw, kIc, kOc, 128, false, mult.data(), 0);
    benchmark::ClobberMemory();
  }
  // Source and destination sizes are added separately because the re-layout sets its own output
  // size; the memcpy case can simply double one.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() + dst.size()));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(kFh) * kFw * kIc * kOc), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * src.size()));
}

BENCHMARK(BM_RelayoutWeights);
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
