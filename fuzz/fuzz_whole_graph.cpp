// Fuzz target over whole graphs: every input is a prepared-graph blob, driven
// through the skeleton entry point as a client drives it: open, deserialize,
// execute with inputs and outputs of the graph's sizes, teardown, close. A
// blob that loads must also execute to an end: a hang is a failure (run with
// -timeout), and so is any sanitizer report or leak.
//
// An input is either a blob as it stands or, when it begins with the recipe
// byte, the byte form of a one-op recipe (op_recipe.h) that the blob composer
// turns into a blob: every field of the graph (op name, tensor type codes,
// dims, interface offsets and scales, storage and pointer words, references,
// constant contents, word patches) sits in bytes of its own, so mutations of
// those bytes are mutations of fields. The custom mutator adds mutations by
// field: another op of the same signature tail or name, boundary values of
// dims, offsets, scales and patched words, another tensor type, storage or
// reference. Blobs as they stand get word boundary values besides the byte
// mutations.
//
// Seeds: when the first corpus directory holds no seed files yet, the target
// writes them there at start-up: blobs of the blob composer over the graph
// I/O ops (several element types and layouts, TCM and main-memory tensors,
// constants, vector-list ops with their counters) and, for every registered
// op whose signature the recipes can hold and whose plain recipe loads, that
// recipe (every op family: convolutions, elementwise, pooling, softmax,
// resize, concat, pad, gather and scatter, transpose, depth and space,
// reductions, ...). scripts/test adds the shipped example networks
// (example.blob, npxr.blob) from the release build's example directory.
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
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "nn_os.h"
#include "platform/ksv.h"
#include "rpc_skel.h"
#include "serialize/deserializer.h"

#include "blob_composer.h"
#include "op_recipe.h"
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
  // The power stand-in records every request it is given: over a long run
  // its record would grow without bound.
  ksv_test_reset();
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

// A blob that loads: read into a graph of its own, nothing executed.
bool loads(std::vector<uint32_t> const& blob) {
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
  Graph g(1u, d, true, nullptr, 0);
  return g.state() == Graph::kPrepared;
}

// The plain recipe of every registered op, with the output count that lets
// it load; ops that load with none are left out.
void write_recipe_seeds(std::string const& dir) {
  const std::vector<std::string> keys = blobc::registered_op_keys();
  for (size_t k = 0; k < keys.size(); ++k) {
    for (unsigned outputs : {1u, 2u, 0u, 3u}) {
      const blobc::OpRecipe r = blobc::default_recipe(keys[k], outputs, {1, 8, 8, 32});
      if (r.key.empty()) break;
      const std::vector<uint32_t> blob = blobc::compose_recipe(r);
      if (blob.empty() || !loads(blob)) continue;
      const std::vector<uint8_t> bytes = blobc::encode_recipe(r);
      write_seed(dir, "op-" + std::to_string(k), bytes.data(), bytes.size());
      break;
    }
  }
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
  write_recipe_seeds(dir);
}

// ---- mutations by field ----

// Values at and around the limits that blob fields meet.
uint32_t boundary_word(std::minstd_rand& rng) {
  static const uint32_t kWords[] = {0u,          1u,          2u,          3u,          7u,          8u,
                                    31u,         32u,         63u,         64u,         255u,        256u,
                                    2048u,       65535u,      65536u,      0x1FFFFFFFu, 0x20000000u, 0x3FFFFFFFu,
                                    0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFF80u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  return kWords[rng() % (sizeof kWords / sizeof kWords[0])];
}

uint32_t boundary_float_bits(std::minstd_rand& rng) {
  static const uint32_t kBits[] = {0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x7F800000u, 0xFF800000u,
                                   0x7FC00000u, 0x7F800001u, 0x00000001u, 0x7F7FFFFFu, 0x0DA24260u, 0x70000000u};
  return kBits[rng() % (sizeof kBits / sizeof kBits[0])];
}

// Keys grouped by the text after '@' and by the text before it.
struct KeyGroups {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<size_t>> by_tail, by_name;
  KeyGroups() : keys(blobc::registered_op_keys()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const size_t at = keys[i].find('@');
      by_tail[keys[i].substr(at)].push_back(i);
      by_name[keys[i].substr(0, at)].push_back(i);
    }
  }
  static KeyGroups const& get() {
    static const KeyGroups g;
    return g;
  }
};

std::string other_key(std::string const& key, bool same_tail, std::minstd_rand& rng) {
  KeyGroups const& g = KeyGroups::get();
  const size_t at = key.find('@');
  if (at == std::string::npos) return key;
  auto const& groups = same_tail ? g.by_tail : g.by_name;
  auto it = groups.find(same_tail ? key.substr(at) : key.substr(0, at));
  if (it == groups.end()) return key;
  return g.keys[it->second[rng() % it->second.size()]];
}

// One field of a recipe changed; 0 when the result would not fit.
size_t mutate_recipe_field(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng) {
  blobc::OpRecipe r = blobc::decode_recipe(data, size);
  const unsigned what = unsigned(rng() % 12);
  blobc::RecipeTensor* t = r.tensors.empty() ? nullptr : &r.tensors[rng() % r.tensors.size()];
  switch (what) {
    case 0: r.key = other_key(r.key, true, rng); break;
    case 1: r.key = other_key(r.key, false, rng); break;
    case 2: r.outputs = unsigned(rng() % 4); break;
    case 3: r.vector_list = !r.vector_list; break;
    case 4: r.patches.emplace_back(uint32_t(rng()), boundary_word(rng)); break;
    default:
      if (t == nullptr) return 0;
      switch (what) {
        case 5: t->dims[rng() % 6] = boundary_word(rng); break;
        case 6: t->dims[rng() % 6] = uint32_t(rng() % 70); break;
        case 7: t->offset = int32_t(boundary_word(rng)); break;
        case 8: {
          const uint32_t bits = boundary_float_bits(rng);
          std::memcpy(&t->scale, &bits, 4);
          break;
        }
        case 9: t->storage = blobc::Storage(rng() % blobc::kStorageKinds); break;
        case 10: t->ref = int(rng() % (r.tensors.size() + 1)) - 1; break;
        default: {
          std::vector<std::string> const& codes = blobc::recipe_codes();
          if (rng() % 2 == 0) {
            t->code = codes[rng() % codes.size()];
          } else {
            if (t->contents.size() < 4) t->contents.resize(4);
            const uint32_t w = boundary_word(rng);
            const size_t at = (rng() % (t->contents.size() / 4)) * 4;
            for (int i = 0; i < 4; ++i) t->contents[at + size_t(i)] = uint8_t(w >> (8 * i));
          }
          break;
        }
      }
  }
  const std::vector<uint8_t> bytes = blobc::encode_recipe(r);
  if (bytes.size() > max_size) return 0;
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

// One aligned word of a blob as it stands set to a boundary value, or a
// small step from what it holds.
size_t mutate_blob_word(uint8_t* data, size_t size, std::minstd_rand& rng) {
  if (size < 4) return 0;
  const size_t at = (rng() % (size / 4)) * 4;
  uint32_t w;
  std::memcpy(&w, data + at, 4);
  w = rng() % 2 == 0 ? boundary_word(rng) : w + uint32_t(int32_t(rng() % 17) - 8);
  std::memcpy(data + at, &w, 4);
  return size;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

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
  if (size != 0 && data[0] == blobc::kRecipeMagic) {
    const std::vector<uint32_t> blob = blobc::compose_recipe(blobc::decode_recipe(data, size));
    if (!blob.empty()) run_blob(reinterpret_cast<uint8_t const*>(blob.data()), blob.size() * 4);
    return 0;
  }
  run_blob(data, size);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 2 == 0) {
    const size_t n = size != 0 && data[0] == blobc::kRecipeMagic ? mutate_recipe_field(data, size, max_size, rng)
                                                                  : mutate_blob_word(data, size, rng);
    if (n != 0) return n;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
