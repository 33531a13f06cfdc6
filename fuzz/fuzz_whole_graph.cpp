// Fuzz target over whole graphs: every input is a prepared-graph blob, driven
// through the skeleton entry point as a client drives it: open, deserialize,
// execute with inputs and outputs of the graph's sizes, teardown, close. A
// blob that loads must also execute to an end: a hang is a failure (run with
// -timeout), and so is any sanitizer report or leak.
//
// Seeds: when the first corpus directory holds no seed files yet, the target
// writes them there at start-up: blobs of the blob composer over the op
// families (graph I/O ops in several element types and layouts, TCM and
// main-memory tensors, constants, vector-list ops with their counters).
// scripts/test adds the shipped example networks (example.blob, npxr.blob)
// from the release build's example directory.
//
// Longer run, four workers (after scripts/test, which made the corpus):
//   build/fuzz/fuzz/fuzz_whole_graph -jobs=4 -workers=4 -timeout=30 -rss_limit_mb=2048 \
//     -runs=250000 build/fuzz/corpus/fuzz_whole_graph
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "nn_os.h"
#include "rpc_skel.h"

#include "blob_composer.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace {

constexpr uint32_t kNetwork = 7;
constexpr uint32_t kMaxBufferBytes = 8u << 20;  // larger graph tensors are not executed

struct Buf {
  std::vector<uint8_t> bytes;
  explicit Buf(size_t n = 0) : bytes(n, 0) {}
  void put(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = uint8_t(v >> (8 * i));
  }
  uint32_t get(size_t off) const {
    return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
           uint32_t(bytes[off + 3]) << 24;
  }
  remote_arg arg() {
    remote_arg a{};
    a.buf.pv = bytes.empty() ? 0u : uint32_t(reinterpret_cast<uintptr_t>(bytes.data()));
    a.buf.len = uint32_t(bytes.size());
    return a;
  }
};

// KDU_FUZZ_VERBOSE=1 prints the status of every deserialize and execute.
bool verbose() {
  static const bool v = std::getenv("KDU_FUZZ_VERBOSE") != nullptr;
  return v;
}

int32_t invoke(uint32_t scalars, std::vector<remote_arg>& args, uint64_t handle = 0xdeadc0deu) {
  return dunor_kdu_v2_domains_skel_handle_invoke(handle, scalars, args.empty() ? nullptr : args.data());
}

void rpc_open() {
  static const char name[] = "file:///libdunor_kdu_v2_skel.so?dunor_kdu_v2_domains_skel_handle_invoke&_modver=1.0";
  Buf len(4);
  len.put(0, sizeof name);
  Buf n(sizeof name);
  std::memcpy(n.bytes.data(), name, sizeof name);
  std::vector<remote_arg> args{len.arg(), n.arg(), remote_arg{}};
  (void)invoke(skel_scalars(0, 2, 0, 0, 1), args, 0);
}

void rpc_close() {
  std::vector<remote_arg> args(1);
  args[0].h = 0xdeadc0deu;
  (void)invoke(skel_scalars(1, 0, 0, 1, 0), args);
}

// One graph tensor as the caller sees it: its four dims and its bytes.
struct Io {
  std::array<unsigned, 4> dims;
  uint32_t bytes;
};

bool io_of(Graph& g, bool input, std::vector<Io>& out) {
  const int n = input ? g.get_num_inputs() : g.get_num_outputs();
  for (int i = 0; i < n; ++i) {
    Tensor* t = g.get_input_output_tensor(i, input);
    if (t == nullptr) {
      out.push_back(Io{{0, 0, 0, 0}, 0});
      continue;
    }
    const uint32_t bytes = t->total_storage_bytes();
    if (bytes > kMaxBufferBytes) return false;
    out.push_back(Io{t->get_dims_4(), bytes});
  }
  return true;
}

void execute(uint32_t graph_id, uint32_t power_id, std::vector<Io> const& ins, std::vector<Io> const& outs) {
  Buf head(48);
  head.put(0, graph_id);
  head.put(4, uint32_t(ins.size()));
  head.put(8, uint32_t(outs.size()));
  head.put(12, kNetwork);
  head.put(16, power_id);
  head.put(44, 192);
  Buf in_desc(28 * ins.size());
  std::vector<Buf> in_data;
  for (size_t i = 0; i < ins.size(); ++i) {
    for (int k = 0; k < 4; ++k) in_desc.put(28 * i + 4 * k, ins[i].dims[size_t(k)]);
    in_desc.put(28 * i + 16, ins[i].bytes);
    Buf b(ins[i].bytes);
    for (size_t j = 0; j < b.bytes.size(); ++j) b.bytes[j] = uint8_t(j * 131u + i * 17u);
    in_data.push_back(std::move(b));
  }
  Buf out_len(4 * outs.size());
  std::vector<Buf> out_data;
  for (size_t j = 0; j < outs.size(); ++j) {
    out_len.put(4 * j, outs[j].bytes);
    out_data.emplace_back(outs[j].bytes);
  }
  Buf out_desc(24 * outs.size());
  std::vector<remote_arg> args{head.arg(), in_desc.arg()};
  for (Buf& b : in_data) args.push_back(b.arg());
  args.push_back(out_len.arg());
  args.push_back(out_desc.arg());
  for (Buf& b : out_data) args.push_back(b.arg());
  const int32_t r = invoke(skel_scalars(3, uint32_t(3 + in_data.size()), uint32_t(1 + out_data.size()), 0, 0), args);
  if (verbose()) std::fprintf(stderr, "fuzz_whole_graph: execute %d\n", int(r));
}

void run_blob(uint8_t const* data, size_t size) {
  rpc_open();
  Buf head(28);
  head.put(0, kNetwork);
  head.put(4, uint32_t(size));
  Buf blob(size);
  if (size != 0) std::memcpy(blob.bytes.data(), data, size);
  Buf result(8);
  std::vector<remote_arg> args{head.arg(), blob.arg(), result.arg()};
  const int32_t loaded = invoke(skel_scalars(2, 2, 1, 0, 0), args);
  if (verbose()) std::fprintf(stderr, "fuzz_whole_graph: deserialize %d\n", int(loaded));
  if (loaded == 0) {
    const uint32_t graph_id = result.get(0);
    const uint32_t power_id = result.get(4);
    Graph* g = graph_registry::instance().lookup_graph(graph_id);
    std::vector<Io> ins, outs;
    if (g != nullptr && io_of(*g, true, ins) && io_of(*g, false, outs)) execute(graph_id, power_id, ins, outs);
    Buf t(16);
    t.put(0, graph_id);
    t.put(4, kNetwork);
    t.put(8, power_id);
    std::vector<remote_arg> targs{t.arg()};
    (void)invoke(skel_scalars(4, 1, 0, 0, 0), targs);
  }
  rpc_close();
}

// ---- seeds ------------------------------------------------------------------

using blobc::BlobComposer;
using blobc::GraphBlobSpec;
using blobc::OpEntry;
using blobc::OpSpec;

// A network of graph I/O ops: shapes as unlisted "Shape" ops, ops appended to
// the main (or vector) list in order.
struct SeedNet {
  BlobComposer c;
  GraphBlobSpec s;
  std::vector<std::unique_ptr<Tensor>> shapes;
  uint64_t next_id = 1;

  Tensor* shape(std::array<uint32_t, 4> const& d) {
    auto t = std::make_unique<TensorShape<4>>(d.data());
    Tensor* raw = t.get();
    shapes.push_back(std::move(t));
    s.unlisted.push_back(OpEntry{OpSpec{"Shape", next_id++}, [raw](BlobComposer& b) { b.tensor(raw); }});
    return raw;
  }
  void op(std::string const& sig, std::vector<Tensor const*> in, std::vector<Tensor const*> out, int wait = 0,
          int signal = -1, bool vector = false) {
    s.listed.push_back(OpEntry{OpSpec{sig, next_id++, wait, signal, -1, vector}, [in, out](BlobComposer& b) {
                                 b.word(uint32_t(in.size() | out.size() << 16));
                                 for (Tensor const* t : in) b.ref(t);
                                 for (Tensor const* t : out) b.tensor(t);
                               }});
  }
  std::vector<uint32_t> blob() { return c.compose(s); }
};

uint32_t product(std::array<uint32_t, 4> const& d) { return d[0] * d[1] * d[2] * d[3]; }

// Input -> TCM (or main memory) by *Input (element conversion) -> *Output.
template <typename In, typename Work, typename Out>
std::vector<uint32_t> convert_blob(char const* input_sig, char const* output_sig, std::array<uint32_t, 4> d,
                                   bool tcm) {
  SeedNet n;
  const uint32_t bytes = product(d) * 4;
  n.c.set_tcm_bytes(bytes + 4096);
  n.s.inputs = {n.c.flat_tensor<In>(d, n.c.main_block(bytes))};
  n.s.outputs = {n.c.flat_tensor<Out>(d, n.c.main_block(bytes))};
  Tensor* work = n.c.flat_tensor<Work>(d, tcm ? n.c.tcm_block(bytes, 2048) : n.c.main_block(bytes));
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* one = n.shape({1, 1, 1, 1});
  n.op(input_sig, {zero, one, one}, {work});
  n.op(output_sig, {work, n.shape(d), zero}, {});
  return n.blob();
}

// Input -> TCM by *InputSlice -> *Output, with the second op on the vector
// list behind a counter, and a constant copied to a second output.
std::vector<uint32_t> slice_vector_blob() {
  SeedNet n;
  const std::array<uint32_t, 4> d{1, 2, 4, 16};
  n.c.set_tcm_bytes(8192);
  n.s.inputs = {n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(128))};
  Tensor* out0 = n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(128));
  Tensor* out1 = n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(128));
  n.s.outputs = {out0, out1};
  n.s.counters = {0, 1, 1};
  Tensor* tcm = n.c.flat_tensor<Tdefs::QuantUint8_TCM>(d, n.c.tcm_block(128, 2048));
  std::vector<uint8_t> k(128);
  for (unsigned i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 3u);
  Tensor* constant = n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.const_block(k.data(), 128));
  n.s.unlisted.push_back(OpEntry{OpSpec{"Const", n.next_id++}, [constant](BlobComposer& b) { b.tensor(constant); }});
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* unused = n.shape({1, 1, 1, 1});
  Tensor* geometry = n.shape(d);
  n.op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, geometry}, {tcm}, 0, 1);
  n.op("*Output@FB.s4*2.", {tcm, geometry, zero}, {}, 1, 2, true);
  n.op("*Output@fB.s4*2.", {constant, geometry, n.shape({0, 0, 0, 1})}, {}, 2);
  return n.blob();
}

void write_seed(std::string const& dir, std::string const& name, void const* data, size_t n) {
  FILE* f = std::fopen((dir + "/seed-composer-" + name).c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, n, f);
  std::fclose(f);
}

bool has_seeds(std::string const& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;  // not a directory: nothing to write into
  bool found = false;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "seed-composer-", 14) == 0) found = true;
  closedir(d);
  return found;
}

void write_seeds(std::string const& dir) {
  using namespace Tdefs;
  auto put = [&](std::string const& name, std::vector<uint32_t> const& w) { write_seed(dir, name, w.data(), w.size() * 4); };
  put("identity-u8", convert_blob<QuantUint8, QuantUint8_TCM, QuantUint8>("*Input@t.s4*3.", "*Output@FB.s4*2.",
                                                                          {1, 2, 3, 8}, true));
  put("float-to-float", convert_blob<PlainFloat, PlainFloat, PlainFloat>("*Input@ff.s4*3.", "*Output@ff.s4*2.",
                                                                         {1, 1, 4, 4}, false));
  put("float-to-u8", convert_blob<PlainFloat, QuantUint8, QuantUint8>("*Input@fB.s4*3.", "*Output@fB.s4*2.",
                                                                      {1, 3, 2, 5}, false));
  put("u8-to-i16", convert_blob<QuantUint8, QuantInt16, QuantInt16>("*Input@fh.s4*3.", "*Output@fh.s4*2.",
                                                                    {2, 2, 2, 4}, false));
  put("half-to-half", convert_blob<PlainFloat16, PlainFloat16_TCM, PlainFloat16>("*Input@t.s4*3.",
                                                                                 "*Output@Fe.s4*2.", {1, 1, 2, 16},
                                                                                 true));
  put("slice-vector-const", slice_vector_blob());

}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The runtime logs every call on standard output; libFuzzer reports on
  // standard error.
  if (!verbose()) (void)std::freopen("/dev/null", "w", stdout);
  // Two vector workers per run: the workers' races are exercised, and
  // several fuzzing processes side by side do not oversubscribe the machine
  // with waiting workers.
  nn_os_set_max_cwu_threads(2);
  for (int i = 1; i < *argc; ++i) {
    char const* a = (*argv)[i];
    if (a[0] == '-') continue;
    struct stat st;
    if (::stat(a, &st) == 0 && S_ISDIR(st.st_mode) && !has_seeds(a)) write_seeds(a);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_blob(data, size);
  return 0;
}
