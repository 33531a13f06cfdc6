// Concat's hot path against memcpy of the same bytes in the same run: depth
// concat of two 56 x 56 x 64 u8 croutons into 56 x 56 x 128 (channel offsets
// 0 and 64: whole-block copies), and of two 56 x 56 x 48 (offset 48: shifted
// and masked copies), through the op body. Bytes count reads plus writes,
// for the op and for memcpy alike (memcpy of n bytes: 2 n).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "concat_ops.h"
#include "bench_tensors.h"
#include "graph/graph.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

using namespace kora::concat_ops;

using benchutil::Buffer;
using benchutil::CroutonT;
using benchutil::FlatT;
using benchutil::odef;

void BM_memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Buffer a(n), b(n);
  for (auto _ : state) {
    std::memcpy(b.p, a.p, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n));
}

// Args: depth of each input.
void BM_concat_depth_56x56(benchmark::State& state) {
  using T = Tdefs::QUint8Crouton_TCM;
  const uint32_t d = uint32_t(state.range(0));
  Graph g;
  CroutonT<T> a(g, {1, 56, 56, d}), b(g, {1, 56, 56, d}), out(g, {1, 56, 56, 2 * d});
  ConcreteTensor<Tdefs::PlainFloat> axis(nullptr, odef(DType::Float32, {1, 1, 1, 1}), g);
  float three = 3.0f;
  axis.set_raw_data_despite_danger(&three);
  Tensor const* rest_list[1] = {&b.t};
  const list_t<T> rest(rest_list, 1);
  for (auto _ : state) {
    if (concat_va_impl<T>(out.t, axis, a.t, rest) != 0) state.SkipWithError("concat failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * 56 * 56 * 2 * d));
}

BENCHMARK(BM_memcpy)->Arg(56 * 56 * 128)->Arg(56 * 56 * 96);
BENCHMARK(BM_concat_depth_56x56)->Arg(64)->Arg(48);

}  // namespace
