// Debug dumps of graphs and op outputs (see the header).
#include "nn_debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <typeinfo>

#include "graph/graph.h"
#include "op/op.h"
#include "op_def.h"
#include "serialize/serializer.h"
#include "tensor/concrete_tensor.h"
#include "tensor/interface.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "nn_debug";

namespace nn_debug {

const char kGraphFileName[] = "serialized_nndebug_graphs.bin";
const char kDataDir[] = "tensor_data";
const char kInfoDir[] = "tensor_info";

namespace {

constexpr uint32_t kMarker = 0xBAADBAADu;
constexpr uint64_t kMagic = 0x55AA55FFu;

// Process-wide, shared by the FrozenGraphList constructor, which sets it, and the tensor dumps,
// which read it. An id is selected by its presence in the map; the mapped value is not read.
struct State {
  bool enabled = false;
  std::map<uint64_t, uint8_t> selected;
  uint32_t sequence = 0;
};
State& state() {
  static State s;
  return s;
}

// Little-endian word stream.
struct Words {
  std::vector<uint32_t> w;
  void word(uint32_t v) { w.push_back(v); }
  void dword(uint64_t v) {
    w.push_back(uint32_t(v));
    w.push_back(uint32_t(v >> 32));
  }
  void flt(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    w.push_back(b);
  }
  void arr(std::vector<uint32_t> const& a) { w.insert(w.end(), a.begin(), a.end()); }
  // Byte length, then the text padded with zeros to whole words: abcde becomes 5 and two more
  // words, and the length lets a reader drop the padding.
  void str(std::string const& s) {
    w.push_back(uint32_t(s.size()));
    std::vector<uint32_t> t((s.size() + 3) / 4, 0u);
    s.copy(reinterpret_cast<char*>(t.data()), 4 * t.size());
    arr(t);
  }
};

int write_all(int fd, void const* p, size_t n) {
  auto const* c = static_cast<char const*>(p);
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, which keeps the loop from going round forever.
    const ssize_t k = ::write(fd, c, n);
    if (k <= 0) return -1;
    c += k;
    n -= size_t(k);
  }
  return 0;
}

// Writes a dump file: 0, -1 when the write fails, kNotCreated (after the
// creation message) when the file cannot be created.
constexpr int kNotCreated = -2;
int write_file(std::string const& path, void const* p, size_t n) {
  int fd = -1;
  create_dump_file(&fd, path);
  if (fd < 0) return kNotCreated;
  const int r = write_all(fd, p, n);
  // A failing close turns a good write into -1, since a write error may be reported only then.
  return ::close(fd) == 0 ? r : -1;
}

// ---- tensor types ----

struct TypeRow {
  std::type_info const& type;
  char const* label;
  uint32_t dtype, bytes;
  // interface_scale takes scale and offset from the tensor's interface instead of the fixed 1 and
  // 0; pads puts the leading pads into the info file.
  bool interface_scale, pads;
  enum Blocks { none, d32, crouton } blocks;
};

#define ROW(T, LABEL, DT, B, IFC, PADS, BLK) \
  TypeRow { typeid(ConcreteTensor<Tdefs::T>), LABEL, DT, B, IFC, PADS, TypeRow::BLK }

// The match is on the exact dynamic type, so a class derived from a listed one finds no row. A
// type listed here needs an entry in any_shape as well, or dump_op_output reports it as unknown.
TypeRow const* find_row(Tensor const& t) {
  static const TypeRow rows[] = {
      ROW(PlainFloat, "PlainFloatTensor", 4, 4, false, true, none),
      ROW(PlainFloat_TCM, "PlainFloatTensor_TCM", 4, 4, false, true, none),
      ROW(D32Float, "D32FloatTensor", 4, 4, false, true, d32),
      ROW(D32PaddedFloat, "D32PaddedFloatTensor", 4, 4, false, false, d32),
      ROW(QuantUint8, "QuantUint8Tensor", 1, 1, true, true, none),
      ROW(QuantInt8, "QuantInt8Tensor", 7, 1, true, true, none),
      ROW(QuantUint16, "QuantUint16Tensor", 2, 2, true, true, none),
      ROW(QuantInt16, "QuantInt16Tensor", 3, 2, true, true, none),
      ROW(QuantInt32, "QuantInt32Tensor", 6, 4, true, true, none),
      ROW(Int32, "Int32Tensor", 5, 4, false, true, none),
      ROW(QUint8Crouton, "QUint8CroutonTensor", 1, 1, true, false, crouton),
      ROW(QInt8Crouton, "QInt8CroutonTensor", 7, 1, true, false, crouton),
      ROW(QUint8Crouton_TCM, "QUint8CroutonTensor_TCM", 1, 1, true, false, crouton),
      ROW(QInt8Crouton_TCM, "QInt8CroutonTensor_TCM", 7, 1, true, false, crouton),
      ROW(QUint8Crouton4x1, "QUint8Crouton4x1Tensor", 1, 1, true, false, crouton),
      ROW(QUint8Crouton4x1_TCM, "QUint8Crouton4x1Tensor_TCM", 1, 1, true, false, crouton),
      ROW(QuantUint8_TCM, "QuantUint8Tensor_TCM", 1, 1, true, true, none),
      // "UWeightsTensor": unsigned 8-bit weights have no tensor class.
      ROW(SWeights, "SWeightsTensor", 7, 1, true, false, none),
      ROW(SWeights_TCM, "SWeightsTensor_TCM", 7, 1, true, false, none),
      ROW(Int32_TCM, "Int32Tensor_TCM", 5, 4, false, true, none),
  };
  std::type_info const& dyn = typeid(t);
  for (TypeRow const& r : rows)
    if (r.type == dyn) return &r;
  return nullptr;
}
#undef ROW

// The rank-4 shape of a tensor of a table type: dims, padded dims, pads.
struct Shape4 {
  uint32_t dims[4], padded[4], pad[4];
};

// A failed cast leaves s untouched, so any_shape can try the types in turn with one Shape4 and
// stop at the first hit.
template <typename T>
bool shape_of(Tensor const& t, Shape4& s) {
  auto const* ct = dynamic_cast<ConcreteTensor<T> const*>(&t);
  if (ct == nullptr) return false;
  auto const* sh = ct->shape();
  for (unsigned i = 0; i < 4; ++i) {
    s.dims[i] = sh->dims[i];
    s.padded[i] = sh->padded[i];
    s.pad[i] = sh->pad[i];
  }
  return true;
}

bool any_shape(Tensor const& t, Shape4& s) {
  return shape_of<Tdefs::PlainFloat>(t, s) || shape_of<Tdefs::PlainFloat_TCM>(t, s) ||
         shape_of<Tdefs::D32Float>(t, s) || shape_of<Tdefs::D32PaddedFloat>(t, s) ||
         shape_of<Tdefs::QuantUint8>(t, s) || shape_of<Tdefs::QuantInt8>(t, s) ||
         shape_of<Tdefs::QuantUint16>(t, s) || shape_of<Tdefs::QuantInt16>(t, s) ||
         shape_of<Tdefs::QuantInt32>(t, s) || shape_of<Tdefs::Int32>(t, s) || shape_of<Tdefs::QUint8Crouton>(t, s) ||
         shape_of<Tdefs::QInt8Crouton>(t, s) || shape_of<Tdefs::QUint8Crouton_TCM>(t, s) ||
         shape_of<Tdefs::QInt8Crouton_TCM>(t, s) || shape_of<Tdefs::QUint8Crouton4x1>(t, s) ||
         shape_of<Tdefs::QUint8Crouton4x1_TCM>(t, s) || shape_of<Tdefs::QuantUint8_TCM>(t, s) ||
         shape_of<Tdefs::SWeights>(t, s) || shape_of<Tdefs::SWeights_TCM>(t, s) || shape_of<Tdefs::Int32_TCM>(t, s);
}

// fmt must take a string, an unsigned long long and an int, in this order. Id 0x1f with index 2
// gives tensor_info/1f_2; text past 127 characters would be cut.
std::string name_of(char const* fmt, char const* dir, uint64_t id, uint32_t index) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, dir, static_cast<unsigned long long>(id), int(index));
  return buf;
}

}  // namespace

// ---- files ----

int open_dump_file(std::string const& path) {
  // Accepts a bare name or one directory level: a/b is opened, while /b and a/b/c return -EINVAL.
  const size_t slash = path.rfind('/');
  int dirfd = AT_FDCWD;
  std::string name = path;
  if (slash != std::string::npos) {
    const std::string dir = path.substr(0, slash);
    name = path.substr(slash + 1);
    if (dir.empty() || dir.find('/') != std::string::npos) return -EINVAL;
    // The directory is opened first and the file relative to it, and neither open follows a
    // symbolic link. A missing directory is an error; it is not created here.
    dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return -errno;
  }
  int f = -EINVAL;
  if (!name.empty() && name != "." && name != "..") {
    // No O_TRUNC here: the file is emptied further down, once fstat has shown a regular file.
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader.
    f = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (f < 0) f = -errno;
  }
  if (dirfd != AT_FDCWD) ::close(dirfd);
  if (f < 0) return f;
  struct stat st {};
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(f, 0) != 0) {
    // Read before close can change errno. Something other than a regular file gives EINVAL, and so
    // does a failed fstat, because st starts zeroed.
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(f);
    return -(err != 0 ? err : EINVAL);
  }
  return f;
}

// Adds a message to open_dump_file. On failure *fd holds the negative error code instead of a
// descriptor, and the same code is returned.
int create_dump_file(int* fd, std::string const& path) {
  *fd = open_dump_file(path);
  if (*fd < 0) {
    NN_LOG("%s:37:ERROR:create file failed for %s ret %d\n", path.c_str(), *fd);
    std::fflush(stdout);
    return *fd;
  }
  return 0;
}

// ---- selection ----

FrozenGraphList::FrozenGraphList(char const* selection) {
  State& s = state();
  s.sequence = 0;
  // Without a leading # the selection stays as it is. #12,,40 enables it with ids 12 and 40,
  // skipping the empty piece, and # alone enables it without adding ids.
  if (selection == nullptr || selection[0] != '#') return;
  s.enabled = true;
  char const* p = selection + 1;
  while (*p != '\0') {
    char const* end = std::strchr(p, ',');
    const std::string piece = end == nullptr ? std::string(p) : std::string(p, size_t(end - p));
    // Ids are read as decimal here, although dump file names show them in hex.
    if (!piece.empty()) s.selected[uint64_t(std::strtoll(piece.c_str(), nullptr, 10))] = 1;
    if (end == nullptr) break;
    p = end + 1;
  }
}

FrozenGraphList::~FrozenGraphList() {
  for (FrozenGraph* g : graphs_) delete g;
}

namespace {

// Measures a snapshot body, writes it into a buffer of that size and keeps
// it when both passes agree; the phase advances either way.
template <typename Body>
void take_snapshot(std::vector<FrozenGraph*>& graphs, uint32_t& phase, Body const& body, char const* fmt) {
  // Advanced before anything can fail, so a lost snapshot leaves a gap in the phase numbers and
  // later ones keep theirs.
  const uint32_t this_phase = phase++;
  kora::NullSerializer measure;
  // body runs twice and must write the same bytes both times: the first pass counts, the second
  // fills a buffer of exactly that size.
  body(measure);
  const size_t expected = measure.total_bytes();
  auto fg = std::make_unique<FrozenGraph>();
  fg->phase = this_phase;
  fg->body.assign(expected, 0);
  kora::Serializer s(fg->body.data(), unsigned(fg->body.size()));
  body(s);
  const size_t actual = s.total_bytes();
  if (actual != expected || s.has_error()) {
    NN_LOG(fmt, int(this_phase), actual, expected);
    std::fflush(stdout);
    return;
  }
  graphs.push_back(fg.release());
}

}  // namespace

void FrozenGraphList::snapshot_opdefs(kora::GraphOpDefs const& defs) {
  auto body = [&](kora::Serializer& s) {
    // The count leads the stream, so definitions are counted in a pass of their own, and both
    // loops must skip the same empty entries.
    uint32_t n = 0;
    for (auto const& [id, e] : defs.opdefs()) n += e.def ? 1u : 0u;
    s.word(n);
    for (auto const& [id, e] : defs.opdefs())
      if (e.def) e.def->nndebug_serialize(s);
  };
  take_snapshot(graphs_, phase_, body, "%s:115:ERROR:Failed ser opdef phase %d actual = %zu vs expected = %zu\n");
}

void FrozenGraphList::snapshot_ops(std::vector<Op*> const& ops) {
  auto body = [&](kora::Serializer& s) {
    s.word(uint32_t(ops.size()));
    for (Op const* o : ops) o->serialize(s);
  };
  take_snapshot(graphs_, phase_, body,
                "%s:483:ERROR:Failed ser op at final phase %d actual = %zu vs expected = %zu\n");
}

namespace {

// Header, snapshots and (with_graph) the marker and the serialised graph.
void write_graph_file(kora::Serializer& s, std::vector<FrozenGraph*> const& graphs, Graph& g, bool with_graph) {
  s.word(uint32_t(graphs.size()));
  s.word(with_graph ? 1u : 0u);
  for (FrozenGraph const* fg : graphs) {
    s.word(kMarker);
    s.word(fg->phase);
    s.word(uint32_t(fg->body.size()));
    // The body is padded to whole words while the length above stays in bytes: 10 bytes go out as
    // length 10 and 3 words.
    std::vector<uint32_t> t((fg->body.size() + 3) / 4, 0u);
    if (!fg->body.empty()) std::memcpy(t.data(), fg->body.data(), fg->body.size());
    for (uint32_t w : t) s.word(w);
  }
  if (with_graph) {
    s.word(kMarker);
    kora::graph_serialize(g, s);
  }
}

// Whether the graph serialiser can write this graph (measured quietly).
bool graph_serializable(Graph& g) {
  // A trial run into a NullSerializer decides the rest. When the answer is false, save_all_graphs
  // still writes the snapshots, with 0 as the second header word.
  if (g.deserialized()) return false;
  kora::NullSerializer probe(g.allocator());
  probe.allocator = g.allocator();
  return kora::graph_serialize(g, probe) != 0 && !probe.has_error();
}

}  // namespace

int FrozenGraphList::save_all_graphs(Graph& g) {
  // Opening comes first and empties the file, so a failure here adds no snapshot, and a size
  // mismatch later leaves an empty file.
  const int fd = open_dump_file(kGraphFileName);
  if (fd < 0) {
    NN_LOG("%s:434:ERROR:save_all_graphs failed open/create file %s\n", kGraphFileName);
    std::fflush(stdout);
    return -1;
  }
  // Adds a snapshot to the list on each call that succeeds, and must come before the measuring
  // pass so that both passes see the same list.
  snapshot_opdefs(kora::graph_opdefs(g));
  const bool with_graph = graph_serializable(g);
  kora::NullSerializer measure(g.allocator());
  measure.allocator = g.allocator();
  write_graph_file(measure, graphs_, g, with_graph);
  const size_t expected = measure.total_bytes();
  // Held as words to give the serializer an aligned buffer. The size is rounded up, but just the
  // expected bytes are handed over and written.
  std::vector<uint32_t> buf((expected + 3) / 4, 0u);
  kora::Serializer s(buf.data(), unsigned(expected), g.allocator());
  s.allocator = g.allocator();
  write_graph_file(s, graphs_, g, with_graph);
  const size_t actual = s.total_bytes();
  if (actual != expected || s.has_error()) {
    NN_LOG("%s:450:ERROR:Failed ser frozen graphs actual = %zu vs expected = %zu\n", actual, expected);
    std::fflush(stdout);
    ::close(fd);
    return -1;
  }
  const int r = write_all(fd, buf.data(), expected);
  ::close(fd);
  return r;
}

bool is_op_excluded(uint64_t op_id) {
  State const& s = state();
  // An enabled selection without ids excludes nothing.
  return s.enabled && !s.selected.empty() && s.selected.count(op_id) == 0;
}

// ---- tensor dumps ----

int save_tensor_info(TensorDumpInfo const& i) {
  // The order of these calls is the file format, with the marker at both ends. Optional parts are
  // announced by the word in front: 0 or 1 for the leading pads, a nonzero block_elements for
  // block_shape.
  Words w;
  w.word(kMarker);
  w.dword(i.magic);
  w.dword(i.op_id);
  w.word(i.output_index);
  w.word(i.caller_flag);
  w.dword(i.caller_value0);
  w.dword(i.caller_value1);
  w.word(i.sequence);
  w.flt(i.scale);
  w.flt(i.zero_point);
  w.word(i.rank);
  w.arr(i.dims);
  w.arr(i.padded_dims);
  if (i.leading_pads.empty()) {
    w.word(0);
  } else {
    w.word(1);
    w.arr(i.leading_pads);
  }
  w.word(i.block_count);
  w.word(i.element_count);
  w.word(i.element_bytes);
  w.word(i.dtype);
  w.word(i.block_elements);
  if (i.block_elements != 0) w.arr(i.block_shape);
  w.str(i.data_file);
  w.str(i.type_label);
  w.word(kMarker);
  const std::string name = name_of("%s/%llx_%d", kInfoDir, i.op_id, i.output_index);
  const int r = write_file(name, w.w.data(), 4 * w.w.size());
  if (r == kNotCreated) {
    NN_LOG("%s:301:ERROR:%s save_tensor_info for %llx failed\n", name.c_str(), static_cast<unsigned long long>(i.op_id));
    std::fflush(stdout);
  }
  return r == 0 ? 0 : -1;
}

int save_tensor_data_flat(Tensor const& t, TensorDumpInfo& info) {
  if (info.dims.size() != 4 || info.element_bytes == 0) return -1;
  const uint64_t n = uint64_t(info.dims[0]) * info.dims[1] * info.dims[2] * info.dims[3];
  if (n * info.element_bytes > uint64_t(SIZE_MAX / 2)) return -1;
  std::vector<uint8_t> data(size_t(n * info.element_bytes));
  uint8_t* out = data.data();
  long c[4];
  for (c[0] = 0; c[0] < long(info.dims[0]); ++c[0])
    for (c[1] = 0; c[1] < long(info.dims[1]); ++c[1])
      for (c[2] = 0; c[2] < long(info.dims[2]); ++c[2])
        for (c[3] = 0; c[3] < long(info.dims[3]); ++c[3]) {
          // Elements are fetched by logical coordinate, so padded or blocked storage comes out
          // flat, without padding, last dimension fastest. Dims 1, 2, 2, 3 with 4-byte elements
          // give 48 bytes.
          std::memcpy(out, t.element_addr(4, c), info.element_bytes);
          out += info.element_bytes;
        }
  const std::string name = name_of("%s/%llx_%d_flat", kDataDir, info.op_id, info.output_index);
  const int r = write_file(name, data.data(), data.size());
  if (r == kNotCreated) {
    NN_LOG("%s:224:ERROR:%s save_tensor_data_flat for %llx failed\n", name.c_str(),
           static_cast<unsigned long long>(info.op_id));
    std::fflush(stdout);
  }
  if (r != 0) return -1;
  info.data_file = name;
  return 0;
}

int32_t dump_op_output(uint64_t op_id, uint32_t output_index, Tensor const* t, uint64_t const* caller_values,
                       uint32_t caller_flag) {
  // Comes before the sequence counter, so excluded ops use up no number; an unknown type further
  // down does.
  if (is_op_excluded(op_id)) return 0;
  TensorDumpInfo info;
  info.op_id = op_id;
  info.output_index = output_index;
  info.caller_flag = caller_flag & 1u;
  info.caller_value0 = caller_values[0];
  info.caller_value1 = caller_values[1];
  info.sequence = state().sequence++;
  TypeRow const* row = t != nullptr ? find_row(*t) : nullptr;
  Shape4 sh{};
  if (row == nullptr || !any_shape(*t, sh)) {
    NN_LOG("%s:416:ERROR:Unknown tensor type from op id %llx : %s\n", static_cast<unsigned long long>(op_id),
           t != nullptr ? typeid(*t).name() : "null");
    return -1;
  }
  info.magic = kMagic;
  info.type_label = row->label;
  if (row->interface_scale) {
    Interface const* ifc = t->interface();
    info.scale = ifc->get_scale();
    info.zero_point = float(ifc->get_offset());
  } else {
    info.scale = 1.0f;
    info.zero_point = 0.0f;
  }
  info.rank = 4;
  info.dims.assign(sh.dims, sh.dims + 4);
  info.padded_dims.assign(sh.padded, sh.padded + 4);
  if (row->pads) info.leading_pads.assign(sh.pad, sh.pad + 4);
  const uint32_t bp = sh.padded[0], hp = sh.padded[1], wp = sh.padded[2], dp = sh.padded[3];
  // Counts padded elements, while the flat data file holds just the unpadded ones.
  info.element_count = bp * hp * wp * dp;
  info.element_bytes = row->bytes;
  info.dtype = row->dtype;
  if (row->blocks == TypeRow::d32) {
    // One block covers 4 by 32 elements of width and depth: padded 1, 4, 8, 64 gives 4 * 1 * 2 * 2
    // = 16 blocks of 128, which is all 2048 elements.
    info.block_count = hp * bp * (wp / 4) * (dp / 32);
    info.block_elements = 128;
    info.block_shape = {1, 1, 4, 32};
  } else if (row->blocks == TypeRow::crouton) {
    // One block covers 8 by 8 by 32 elements: padded 1, 16, 8, 64 gives 2 * 1 * 1 * 2 = 4 blocks
    // of 2048.
    info.block_count = (hp / 8) * bp * (wp / 8) * (dp / 32);
    info.block_elements = 2048;
    info.block_shape = {1, 8, 8, 32};
  }
  (void)save_tensor_data_flat(*t, info);
  // Written after the data, whose file name it records, and even when the data dump failed; the
  // result is that of the info file alone.
  return save_tensor_info(info);
}

// ---- test hooks ----

void reset_for_test() {
  State& s = state();
  s.enabled = false;
  s.selected.clear();
  s.sequence = 0;
}
uint32_t dump_sequence() { return state().sequence; }
bool selection_enabled() { return state().enabled; }
std::vector<uint64_t> selection() {
  std::vector<uint64_t> v;
  for (auto const& e : state().selected) v.push_back(e.first);
  return v;
}

}  // namespace nn_debug
