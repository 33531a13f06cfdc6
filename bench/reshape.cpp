// The copying reshape of 1 MiB against memcpy of the same bytes in the same
// run: an 8-bit crouton (1, 32, 32, 1024) reshaped to (1, 64, 16, 1024)
// ("Reshape@CB*2": block row to block row, the form the op takes for this
// pair; through the dense buffer and the crouton kernels; and by the element
// walk, the form for one depth in step and for pads inside a block), and the
// raw flat copy
// of "Reshape@Ff*2". Bytes processed count the 1 MiB once on each
// side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_tensors.h"
#include "graph/graph.h"
#include "kernels/data_movement.h"
#include "reshape_copy.h"
#include "tensor/layout_crouton.h"

namespace {

using namespace kora::reshape_scatter;
constexpr size_t kBytes = size_t(1) << 20;

OutputDef odef(std::vector<uint32_t> const& dims) {
  OutputDef od{};
  od.rank = uint32_t(dims.size());
  od.dtype = DType::QUInt8;
  for (size_t i = 0; i < dims.size(); ++i) od.dims[i] = dims[i];
  od.stepsize = 1.0f;
  return od;
}

// Two 1 MiB 8-bit croutons over aligned block buffers.
struct Croutons {
  Graph g;
  CT<Tdefs::QUint8Crouton_TCM> in{nullptr, odef({1, 32, 32, 1024}), g};
  CT<Tdefs::QUint8Crouton_TCM> out{nullptr, odef({1, 64, 16, 1024}), g};
  std::vector<uint8_t, std::allocator<uint8_t>> ib, ob;
  uint8_t *ip, *op;
  Croutons() : ib(kBytes + 4096), ob(kBytes + 4096) {
    ip = ib.data() + (4096 - reinterpret_cast<uintptr_t>(ib.data()) % 4096) % 4096;
    op = ob.data() + (4096 - reinterpret_cast<uintptr_t>(ob.data()) % 4096) % 4096;
    for (unsigned i = 0; i < in.blocktab_len(); ++i) {
      in.blocktab_ptr()[i] = ip + size_t{i} * 2048;
      std::memset(in.blocktab_ptr()[i], int(i & 0xFF), 2048);
    }
    for (unsigned i = 0; i < out.blocktab_len(); ++i) out.blocktab_ptr()[i] = op + size_t{i} * 2048;
  }
};

void BM_ReshapeCroutonRows(benchmark::State& state) {
  Croutons c;
  if (!reshape_copy_by_rows_applies(c.out, c.in)) {
    state.SkipWithError("the block-row form does not apply");
    return;
  }
  for (auto _ : state) {
    reshape_copy_by_rows(c.out, c.in);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}

void BM_ReshapeCroutonBlocks(benchmark::State& state) {
  Croutons c;
  std::vector<uint8_t> scratch;
  for (auto _ : state) {
    reshape_copy_by_blocks(c.out, c.in, scratch);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}

void BM_ReshapeCroutonElements(benchmark::State& state) {
  Croutons c;
  for (auto _ : state) {
    reshape_copy_elements(c.out, c.in);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}

// Pairs the block-row form does not take, by the dense buffer (Arg 0), by
// the element walk (Arg 1) and by whole groups (Arg 2, where it applies): 8-bit (1, 32, 32, 1024) to (1, 32, 64, 512) (the
// depth halved) and back (the depth doubled), and 16-bit (1, 32, 32, 512) to (1, 64, 16, 512).
template <typename T>
void reshape_pair(benchmark::State& state, std::vector<uint32_t> const& di, std::vector<uint32_t> const& dout) {
  Graph g;
  benchutil::CroutonT<T> in(g, di), out(g, dout);
  std::vector<uint8_t> scratch;
  if (state.range(0) == 2 && !reshape_copy_by_groups_applies(out.t, in.t)) {
    state.SkipWithError("the group form does not apply");
    return;
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      reshape_copy_by_blocks(out.t, in.t, scratch);
    } else if (state.range(0) == 2) {
      reshape_copy_by_groups(out.t, in.t);
    } else {
      reshape_copy_elements(out.t, in.t);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}
void BM_ReshapeDepthHalved(benchmark::State& state) {
  reshape_pair<Tdefs::QUint8Crouton_TCM>(state, {1, 32, 32, 1024}, {1, 32, 64, 512});
}
void BM_ReshapeDepthDoubled(benchmark::State& state) {
  reshape_pair<Tdefs::QUint8Crouton_TCM>(state, {1, 32, 64, 512}, {1, 32, 32, 1024});
}
void BM_ReshapeU16(benchmark::State& state) {
  reshape_pair<Tdefs::QUint16Crouton_TCM>(state, {1, 32, 32, 512}, {1, 64, 16, 512});
}

void BM_ReshapeFlatRaw(benchmark::State& state) {
  std::vector<uint8_t> src(kBytes, 3), dst(kBytes);
  for (auto _ : state) {
    vmemcpy_h(dst.data(), src.data(), int32_t(kBytes));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> src(kBytes, 3), dst(kBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kBytes));
}

BENCHMARK(BM_ReshapeCroutonRows);
BENCHMARK(BM_ReshapeCroutonBlocks);
BENCHMARK(BM_ReshapeCroutonElements);
BENCHMARK(BM_ReshapeDepthHalved)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReshapeDepthDoubled)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReshapeU16)->Arg(0)->Arg(1);
BENCHMARK(BM_ReshapeFlatRaw);
BENCHMARK(BM_Memcpy1MiB);

}  // namespace
