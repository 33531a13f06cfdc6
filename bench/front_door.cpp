// The front door end to end, through the skeleton entry point with remote
// buffers as the RPC framework passes them: deserialize of an identity
// network, and execute of it for 1 KiB and 4 MiB inputs (one DMA copy into
// TCM, one out of it), beside a memcpy of the same bytes for comparison.
// Bytes processed count the input plus the output.
//
// The runtime logs every step to standard output; the loops send it to
// /dev/null so that the terminal does not take part in the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "nn_os.h"
#include "os/nn_os_pool.h"
#include "rpc_skel.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"
// The blob composer of the tests, built into this program.
#include "tests/support/blob_composer.cpp"

namespace {

// Standard output to /dev/null for a scope.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// Graph input (u8, 1 x rows x 1024 x 4) -> TCM by one transfer -> graph output.
std::vector<uint32_t> identity_blob(uint32_t bytes) {
  const std::array<unsigned, 4> d{1, bytes / 4096 == 0 ? 1 : bytes / 4096, bytes >= 4096 ? 1024u : bytes / 4, 4};
  blobc::BlobComposer c(1u << 20);
  std::vector<std::unique_ptr<Tensor>> shapes;
  blobc::GraphBlobSpec blob_desc;
  uint64_t id = 1;
  auto shape = [&](std::array<uint32_t, 4> s) {
    shapes.push_back(std::make_unique<TensorShape<4>>(s.data()));
    Tensor* t = shapes.back().get();
    blob_desc.unlisted.push_back(blobc::OpEntry{blobc::OpSpec{"Shape", id++}, [t](blobc::BlobComposer& b) { b.tensor(t); }});
    return t;
  };
  auto op = [&](char const* sig, std::vector<Tensor const*> in, std::vector<Tensor const*> out) {
    blob_desc.listed.push_back(blobc::OpEntry{blobc::OpSpec{sig, id++}, [in, out](blobc::BlobComposer& b) {
                                           b.word(uint32_t(in.size() | out.size() << 16));
                                           for (Tensor const* t : in) b.ref(t);
                                           for (Tensor const* t : out) b.tensor(t);
                                         }});
  };
  c.set_tcm_bytes(bytes + 2048);
  Tensor* in = c.flat_tensor<Tdefs::QuantUint8>(d, c.main_block(bytes));
  Tensor* out = c.flat_tensor<Tdefs::QuantUint8>(d, c.main_block(bytes));
  Tensor* tcm = c.flat_tensor<Tdefs::QuantUint8_TCM>(d, c.tcm_block(bytes, 2048));
  blob_desc.inputs = {in};
  blob_desc.outputs = {out};
  Tensor* zero = shape({0, 0, 0, 0});
  Tensor* unused = shape({1, 1, 1, 1});
  op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, shape({d[0], d[1], d[2], d[3]})}, {tcm});
  op("*Output@FB.s4*2.", {tcm, shape({d[0], d[1], d[2], d[3]}), zero}, {});
  std::vector<uint32_t> blob = c.compose(blob_desc);
  shapes.clear();
  return blob;
}

struct LeBuf {
  std::vector<uint8_t> b;
  explicit LeBuf(size_t n) : b(n, 0) {}
  void put(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
  }
  uint32_t get(size_t off) const { return uint32_t(b[off]) | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24; }
  remote_arg arg() {
    remote_arg a{};
    a.buf.pv = uint32_t(reinterpret_cast<uintptr_t>(b.data()));
    a.buf.len = uint32_t(b.size());
    return a;
  }
};

struct Loaded {
  uint32_t graph_id = 0, power_id = 0;
  int32_t status = -1;
};

Loaded deserialize(std::vector<uint32_t>& blob, uint32_t network) {
  LeBuf head(28), result(8);
  head.put(0, network);
  head.put(4, uint32_t(blob.size() * 4));
  remote_arg args[3] = {head.arg(), {}, result.arg()};
  args[1].buf.pv = uint32_t(reinterpret_cast<uintptr_t>(blob.data()));
  args[1].buf.len = uint32_t(blob.size() * 4);
  Loaded l;
  l.status = dunor_kdu_v2_domains_skel_handle_invoke(0, skel_scalars(2, 2, 1, 0, 0), args);
  l.graph_id = result.get(0);
  l.power_id = result.get(4);
  return l;
}

int32_t teardown(Loaded const& l, uint32_t network) {
  LeBuf b(16);
  b.put(0, l.graph_id);
  b.put(4, network);
  b.put(8, l.power_id);
  remote_arg a = b.arg();
  return dunor_kdu_v2_domains_skel_handle_invoke(0, skel_scalars(4, 1, 0, 0, 0), &a);
}

void BM_Deserialize(benchmark::State& state) {
  std::vector<uint32_t> blob = identity_blob(1024);
  QuietStdout quiet;
  for (auto _ : state) {
    Loaded l = deserialize(blob, 1);
    state.PauseTiming();
    if (l.status != 0 || teardown(l, 1) != 0) state.SkipWithError("deserialize failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Deserialize)->Unit(benchmark::kMicrosecond);

void BM_Execute(benchmark::State& state) {
  const uint32_t bytes = uint32_t(state.range(0));
  std::vector<uint32_t> blob = identity_blob(bytes);
  QuietStdout quiet;
  Loaded l = deserialize(blob, 2);
  if (l.status != 0) {
    state.SkipWithError("deserialize failed");
    return;
  }
  LeBuf head(48), in_desc(28), input(bytes), out_len(4), out_desc(24), output(bytes);
  head.put(0, l.graph_id);
  head.put(4, 1);
  head.put(8, 1);
  head.put(12, 2);
  head.put(16, l.power_id);
  head.put(44, 192);
  in_desc.put(12, bytes);
  in_desc.put(16, bytes);
  out_len.put(0, bytes);
  for (uint32_t i = 0; i < bytes; ++i) input.b[i] = uint8_t(i * 7);
  remote_arg args[6] = {head.arg(), in_desc.arg(), input.arg(), out_len.arg(), out_desc.arg(), output.arg()};
  for (auto _ : state) {
    if (dunor_kdu_v2_domains_skel_handle_invoke(0, skel_scalars(3, 4, 2, 0, 0), args) != 0) {
      state.SkipWithError("execute failed");
      break;
    }
  }
  if (std::memcmp(input.b.data(), output.b.data(), bytes) != 0) state.SkipWithError("wrong output");
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * bytes);
  (void)teardown(l, 2);
}
BENCHMARK(BM_Execute)->Arg(1024)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

// The 1 KiB execute with the vector workers capped at one.
void BM_ExecuteOneWorker(benchmark::State& state) {
  nn_os_set_max_cwu_threads(1);
  BM_Execute(state);
  kora::vector_thread_pool().reset_threads_for_test();
}
BENCHMARK(BM_ExecuteOneWorker)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The same bytes moved by memcpy: input to a scratch buffer, scratch to the
// output (as the network moves them through TCM).
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  std::vector<uint8_t> in(bytes, 1), mid(bytes), out(bytes);
  for (auto _ : state) {
    std::memcpy(mid.data(), in.data(), bytes);
    std::memcpy(out.data(), mid.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
