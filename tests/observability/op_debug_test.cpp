// The op debug dump: file names from the op id and output index, the
// metadata and raw data contents, and safe file creation in the directory.
#include "graph/op_debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace {

// A tensor over a row-major byte buffer with four reported dimensions.
template <typename Ifc>
class DumpTensor : public FakeTensor {
 public:
  // dims needs at least four entries, since the loop reads exactly four. For floats {1,2,2,3}
  // gives 12 elements and 48 bytes; a zero dimension gives an empty buffer.
  DumpTensor(std::vector<unsigned> dims, Ifc ifc) : dims_(std::move(dims)), ifc_(ifc) {
    size_t n = 1;
    for (unsigned k = 0; k < 4; ++k) n *= dims_[k];
    bytes_.resize(n * ifc_.element_size());
  }
  Interface const* interface() const override { return &ifc_; }
  // Tests may lower rank_ without touching dims_: dim() and element_addr() go on serving four
  // dimensions.
  unsigned rank() const override { return rank_; }
  unsigned dim(unsigned i) const override { return i < 4 ? dims_[i] : 0; }
  // The caller must pass four coordinates whatever rank() reports. With dims {1,2,2,3},
  // coordinates {0,1,0,2} give ((0*2+1)*2+0)*3+2 = 8, which is byte offset 32 for floats.
  void* element_addr(unsigned rank, long const* c) const override {
    EXPECT_EQ(rank, 4u);
    const size_t i = ((size_t(c[0]) * dims_[1] + size_t(c[1])) * dims_[2] + size_t(c[2])) * dims_[3] + size_t(c[3]);
    return const_cast<unsigned char*>(bytes_.data()) + i * ifc_.element_size();
  }
  // Takes the flat row-major index and lets the interface encode the value, while set_code stores
  // a raw byte and so fits only one-byte elements.
  void set(size_t i, float v) { ifc_.write_float(bytes_.data() + i * ifc_.element_size(), v); }
  void set_code(size_t i, unsigned char code) { bytes_[i] = code; }
  unsigned rank_ = 4;

 private:
  std::vector<unsigned> dims_;
  Ifc ifc_;
  std::vector<unsigned char> bytes_;
};

std::string read_file(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Copies with memcpy because the string's bytes carry no float alignment guarantee. One to three
// trailing bytes would be dropped, and a missing file gives an empty vector.
std::vector<float> read_floats(std::string const& path) {
  const std::string s = read_file(path);
  std::vector<float> v(s.size() / 4);
  std::memcpy(v.data(), s.data(), v.size() * 4);
  return v;
}

class OpDebugDump : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kdu_opdbg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Empties the directory before rmdir, which needs it empty. unlink removes a symbolic link or
  // FIFO itself and leaves a link's target alone; subdirectories are not handled.
  void TearDown() override {
    DIR* d = opendir(dir_.c_str());
    if (d != nullptr) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlink((dir_ + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir_.c_str());
  }
  // The set makes comparisons independent of readdir's order. Names that start with a dot are left
  // out, which also drops the "." and ".." entries.
  std::set<std::string> files() const {
    std::set<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
    return out;
  }
  std::string path(char const* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// High word 5 and low word 1, so the sixteen-digit form in the file names is 0000000500000001 and
// a lost upper half would show.
constexpr unsigned long long kId = (5ull << 32) | 1u;

TEST_F(OpDebugDump, TwoOutputsWriteFourFilesNamedByIdAndIndex) {
  DumpTensor<PlainInterface<float>> a({1, 2, 2, 3}, {});
  DumpTensor<PlainInterface<float>> b({2, 1, 1, 1}, {});
  // The values run from -1.0 to 1.75 in steps of 0.25, all exact in binary, so the float vectors
  // can be compared with ==.
  for (size_t i = 0; i < 12; ++i) a.set(i, float(i) * 0.25f - 1.0f);
  b.set(0, -7.5f);
  b.set(1, 1e30f);
  // Both dumps share one id; only the two-digit output index keeps the second from replacing the
  // files of the first.
  op_debug_dump_tensor(dir_, "", kId, 0, &a);
  op_debug_dump_tensor(dir_, "", kId, 1, &b);
  EXPECT_EQ(files(), (std::set<std::string>{"meta_0000000500000001_00.py", "data_0000000500000001_00.raw",
                                            "meta_0000000500000001_01.py", "data_0000000500000001_01.raw"}));
  EXPECT_EQ(read_file(path("meta_0000000500000001_00.py")),
            "{\t'id':0x0000000500000001, 'out_idx':0,\n\t'dims':[1,2,2,3],\n}\n");
  EXPECT_EQ(read_file(path("meta_0000000500000001_01.py")),
            "{\t'id':0x0000000500000001, 'out_idx':1,\n\t'dims':[2,1,1,1],\n}\n");
  std::vector<float> want;
  for (size_t i = 0; i < 12; ++i) want.push_back(float(i) * 0.25f - 1.0f);
  EXPECT_EQ(read_floats(path("data_0000000500000001_00.raw")), want);
  EXPECT_EQ(read_floats(path("data_0000000500000001_01.raw")), (std::vector<float>{-7.5f, 1e30f}));
  // Little-endian bytes of -7.5f.
  const std::string raw = read_file(path("data_0000000500000001_01.raw"));
  // -7.5f is 0xC0F00000. The explicit length 4 is needed because the literal starts with zero
  // bytes, which would otherwise end the string at once.
  EXPECT_EQ(raw.substr(0, 4), std::string("\x00\x00\xf0\xc0", 4));
  struct stat st {};
  ASSERT_EQ(stat(path("meta_0000000500000001_00.py").c_str(), &st), 0);
  // Fails on any permission bit outside rw-r--r--. A stricter umask may clear more bits and still
  // pass.
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
}

TEST_F(OpDebugDump, QuantisedValuesGoThroughTheInterfaceAndRankTwoUsesItsFourDims) {
  // Offset 3 and scale 0.5 decode a code as (code - 3) * 0.5: 0 gives -1.5, 3 gives 0 and 255
  // gives 126.
  DumpTensor<ScaleOffsetInterface<unsigned char>> q({3, 2, 1, 1}, {3, 0.5f});
  // Although the reported rank is now 2, the metadata must still list four dimensions and the data
  // must hold all 3*2*1*1 = 6 values.
  q.rank_ = 2;
  const unsigned char codes[6] = {0, 3, 4, 10, 255, 128};
  for (size_t i = 0; i < 6; ++i) q.set_code(i, codes[i]);
  // This id has its top bit set and hex letters in it, so it checks the lower-case, unsigned,
  // full-width form.
  op_debug_dump_tensor(dir_, "", 0xABCDEF0123456789ull, 12, &q);
  EXPECT_EQ(read_file(path("meta_abcdef0123456789_12.py")),
            "{\t'id':0xabcdef0123456789, 'out_idx':12,\n\t'dims':[3,2,1,1],\n}\n");
  EXPECT_EQ(read_floats(path("data_abcdef0123456789_12.raw")),
            (std::vector<float>{-1.5f, 0.0f, 0.5f, 3.5f, 126.0f, 62.5f}));
}

TEST_F(OpDebugDump, ExistingFilesAreOverwrittenAndEmptyTensorsGiveEmptyData) {
  {
    // The 500 bytes are longer than the new contents, so anything left of the old file would show
    // up in the comparisons.
    std::ofstream(path("meta_0000000500000001_00.py")) << std::string(500, 'x');
    std::ofstream(path("data_0000000500000001_00.raw")) << std::string(500, 'y');
  }
  DumpTensor<PlainInterface<float>> e({1, 0, 4, 4}, {});
  op_debug_dump_tensor(dir_, "", kId, 0, &e);
  EXPECT_EQ(read_file(path("meta_0000000500000001_00.py")),
            "{\t'id':0x0000000500000001, 'out_idx':0,\n\t'dims':[1,0,4,4],\n}\n");
  // read_file also gives "" for a missing file; here the file was planted with 500 bytes, so the
  // check shows that the old data is gone.
  EXPECT_EQ(read_file(path("data_0000000500000001_00.raw")), "");
}

TEST_F(OpDebugDump, PlantedLinksAndSpecialFilesAreNeverWrittenThrough) {
  // The victim sits inside dir_, so TearDown removes it. Its text reveals both a write and a
  // truncation through a link.
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  DumpTensor<PlainInterface<float>> t({1, 1, 1, 2}, {});

  // A link in place of the metadata file: nothing is written.
  ASSERT_EQ(symlink(victim.c_str(), path("meta_0000000500000001_00.py").c_str()), 0);
  op_debug_dump_tensor(dir_, "", kId, 0, &t);
  EXPECT_EQ(read_file(victim), "keep");
  // The metadata file is opened first, and its refusal must stop the data file as well.
  EXPECT_EQ(files().count("data_0000000500000001_00.raw"), 0u);

  // A link in place of the data file: the metadata file is made, the link
  // target is left alone.
  ASSERT_EQ(symlink(victim.c_str(), path("data_0000000500000001_01.raw").c_str()), 0);
  // Each case uses a new output index, so the links planted earlier do not affect it.
  op_debug_dump_tensor(dir_, "", kId, 1, &t);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(files().count("meta_0000000500000001_01.py"), 1u);

  // A dangling link is not followed to create its target either.
  const std::string target = dir_ + "/created-through-link";
  ASSERT_EQ(symlink(target.c_str(), path("meta_0000000500000001_02.py").c_str()), 0);
  op_debug_dump_tensor(dir_, "", kId, 2, &t);
  EXPECT_EQ(access(target.c_str(), F_OK), -1);

  // A FIFO does not block the dump and is not written.
  ASSERT_EQ(mkfifo(path("data_0000000500000001_03.raw").c_str(), 0644), 0);
  // A blocking open of a FIFO for writing waits for a reader, and there is none here, so the test
  // would hang.
  op_debug_dump_tensor(dir_, "", kId, 3, &t);
  struct stat st {};
  // lstat looks at the directory entry itself, showing that the FIFO was not replaced by a regular
  // file.
  ASSERT_EQ(lstat(path("data_0000000500000001_03.raw").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(OpDebugDump, NamesThatWouldLeaveTheDirectoryAreRefused) {
  char sub[] = "/tmp/kdu_opdbg_outside_XXXXXX";
  ASSERT_NE(mkdtemp(sub), nullptr);
  DumpTensor<PlainInterface<float>> t({1, 1, 1, 1}, {});
  // Joins the last path component of sub to "../", so the prefix leads from dir_ to a sibling
  // directory that really exists. A missing target therefore cannot explain why nothing was
  // written.
  const std::string up = std::string("../") + (std::strrchr(sub, '/') + 1) + "/";
  op_debug_dump_tensor(dir_, up, kId, 0, &t);
  op_debug_dump_tensor(dir_, "x/", kId, 0, &t);
  EXPECT_TRUE(files().empty());
  DIR* d = opendir(sub);
  int entries = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++entries;
  closedir(d);
  // This directory lies outside dir_, so TearDown does not reach it; the entries are counted
  // before it is removed.
  rmdir(sub);
  EXPECT_EQ(entries, 0);

  // A prefix without a separator stays inside; a missing directory skips.
  op_debug_dump_tensor(dir_, "pre_", kId, 0, &t);
  EXPECT_EQ(files(), (std::set<std::string>{"pre_meta_0000000500000001_00.py", "pre_data_0000000500000001_00.raw"}));
  // Neither the missing directory nor the null tensor may add a file, so the count stays at the
  // two "pre_" files.
  op_debug_dump_tensor(dir_ + "/missing", "", kId, 0, &t);
  op_debug_dump_tensor(dir_, "", kId, 0, nullptr);
  EXPECT_EQ(files().size(), 2u);
}

}  // namespace
