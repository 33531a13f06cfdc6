#include "graph/op_debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "tensor/interface.h"
#include "tensor/tensor.h"

#ifdef KDU_FULL_GRAPH_OBJECT
#include "graph/graph.h"
#endif

namespace {

// Opens path for writing as a fresh regular file: created with mode 0644
// when missing, emptied when present; never through a symbolic link (the
// open fails on one) and never a FIFO, device or directory. Null on failure.
FILE* open_dump_file(std::string const& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// <dir>/<prefix><kind>_<id>_<idx><ext> in a buffer of the directory's length
// + 256 bytes; false when the name does not fit or when the prefix would
// leave the directory.
bool dump_file_name(std::string& out, std::string const& dir, std::string const& prefix, char const* fmt,
                    unsigned long long id, int out_idx) {
  if (prefix.find('/') != std::string::npos) return false;
  std::vector<char> buf(dir.size() + 256);
  const int n = std::snprintf(buf.data(), buf.size(), fmt, dir.c_str(), prefix.c_str(), id, out_idx);
  if (n < 0 || size_t(n) >= buf.size()) return false;
  out.assign(buf.data(), size_t(n));
  return true;
}

}  // namespace

void op_debug_dump_tensor(std::string const& dir, std::string const& prefix, unsigned long long id, int out_idx,
                          Tensor const* t) {
  if (t == nullptr) return;
  std::string meta_name, data_name;
  if (!dump_file_name(meta_name, dir, prefix, "%s/%smeta_%016llx_%02d.py", id, out_idx)) return;
  if (!dump_file_name(data_name, dir, prefix, "%s/%sdata_%016llx_%02d.raw", id, out_idx)) return;
  FILE* meta = open_dump_file(meta_name);
  if (meta == nullptr) return;
  FILE* data = open_dump_file(data_name);
  if (data == nullptr) {
    std::fclose(meta);
    return;
  }

  const size_t d[4] = {t->dim(0), t->dim(1), t->dim(2), t->dim(3)};
  std::fprintf(meta, "{\t'id':0x%016llx, 'out_idx':%d,\n", id, out_idx);
  std::fprintf(meta, "\t'dims':[%zd,%zd,%zd,%zd],\n", ssize_t(d[0]), ssize_t(d[1]), ssize_t(d[2]), ssize_t(d[3]));
  std::fprintf(meta, "}\n");

  // The element count in 64 bits: a product that does not fit in memory
  // leaves the data file empty.
  uint64_t n = 1;
  bool fits = true;
  for (size_t k : d) {
    if (k != 0 && n > std::numeric_limits<uint64_t>::max() / k) fits = false;
    n *= k;
  }
  fits = fits && n <= std::numeric_limits<size_t>::max() / sizeof(float);
  float* values = fits ? new (std::nothrow) float[size_t(n)]() : nullptr;
  if (values != nullptr) {
    Interface const* ifc = t->interface();
    size_t i = 0;
    long c[4];
    for (c[0] = 0; size_t(c[0]) < d[0]; ++c[0])
      for (c[1] = 0; size_t(c[1]) < d[1]; ++c[1])
        for (c[2] = 0; size_t(c[2]) < d[2]; ++c[2])
          for (c[3] = 0; size_t(c[3]) < d[3]; ++c[3]) values[i++] = ifc->read_float(t->element_addr(4, c));
    if (n != 0) std::fwrite(values, sizeof(float), size_t(n), data);
  }
  std::fclose(meta);
  std::fclose(data);
  delete[] values;
}

#ifdef KDU_FULL_GRAPH_OBJECT

GraphStatus op_debug_execute(void const* record, Graph* graph) {
  auto const* r = static_cast<OpDebugRecord const*>(record);
  Op const* op = r->op;
  const unsigned long long id = op->id();
  if (r->function != nullptr) {
    const GraphStatus st = r->function(r->argument, graph);
    if ((st & 0xFF) != 0) return st;
  }
  Graph const* g = graph != nullptr ? graph : op->graph();
  std::string const& dir = g->options().op_debug_dumpdir;
  const uint32_t outputs = op->num_inputs_outputs().second;
  for (uint32_t i = 0; i < outputs; ++i) {
    if (dir.empty()) continue;
    op_debug_dump_tensor(dir, "", id, int(i), op->get_input_output(i, false));
  }
  return 0;
}

#endif  // KDU_FULL_GRAPH_OBJECT
