// Debug dumps: tensor information and data files for flat, crouton and weight
// tensors, the op selection, the graph file of frozen snapshots, and files
// that are never created or written through symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tensor_layouts/tensor_test_util.h"
#include "graph/graph.h"
#include "nn_debug.h"
#include "op_def.h"
#include "serialize/serializer.h"
#include "string_tag.h"
#include "tensor/concrete_tensor.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;

// An empty graph: the tensor model's per-graph tables and nothing else.
class TestGraph {
 public:
  TestGraph() = default;
  // Tests declare this before the tensors built from g(), so the graph is destroyed after them;
  // deleting the copy operations keeps it a single object.
  TestGraph(TestGraph const&) = delete;
  TestGraph& operator=(TestGraph const&) = delete;
  Graph& g() { return graph_; }

 private:
  Graph graph_{0u};
};

// The graph as the graph serialiser writes it, in words.
std::vector<uint32_t> serialized_graph(Graph& g) {
  // Two passes: the first writes nothing and only measures, so the buffer for the second can be
  // allocated at its exact size in words.
  kora::NullSerializer measure(g.allocator());
  measure.allocator = g.allocator();
  EXPECT_NE(kora::graph_serialize(g, measure), 0u);
  // Rounded up to whole words, so 10 bytes would take (10 + 3) / 4 = 3 words; the bytes past the
  // end stay 0 because the buffer starts zeroed.
  std::vector<uint32_t> buf((measure.total_bytes() + 3) / 4, 0u);
  kora::Serializer s(buf.data(), unsigned(4 * buf.size()), g.allocator());
  s.allocator = g.allocator();
  kora::graph_serialize(g, s);
  EXPECT_FALSE(s.has_error());
  return buf;
}

// A file that cannot be opened reads as an empty vector, so a missing dump shows up as a failed
// comparison or size check.
std::vector<uint8_t> read_file(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
std::vector<uint32_t> read_words(std::string const& path) {
  std::vector<uint8_t> b = read_file(path);
  // One to three bytes left over at the end are dropped: 10 bytes give 2 words. An empty file
  // skips the copy, as data() may then be null.
  std::vector<uint32_t> w(b.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), b.data(), 4 * w.size());
  return w;
}

// Runs every test in a fresh directory holding "tensor_info" and
// "tensor_data".
class DebugDumps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kdu_nndebug_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    // The dump code uses relative paths, so the working directory decides where its files land;
    // the old one is kept for TearDown.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(mkdir("tensor_info", 0755), 0);
    ASSERT_EQ(mkdir("tensor_data", 0755), 0);
    // With a umask of 0 a new file has exactly the mode its creator asked for, which lets the
    // tests compare with 0644 under any user's settings.
    old_umask_ = umask(0);
    // The dump sequence number is global state; without the reset the tests that expect 0 for
    // their first dump would depend on the tests run before them.
    nn_debug::reset_for_test();
  }
  void TearDown() override {
    umask(old_umask_);
    // Leave the directory before deleting it. If this fails, the assertion returns and nothing is
    // removed.
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    nn_debug::reset_for_test();
  }
  static unsigned mode_of(char const* path) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a link there. A result of 0 stands for no
    // such file, which the tests use to check that a dump was not written.
    return lstat(path, &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  }

  std::string dir_, old_cwd_;
  mode_t old_umask_ = 0;
  // The four 32-bit halves all differ, so swapped values or swapped halves in the info file cannot
  // compare equal.
  const uint64_t values_[2] = {0x1111222233334444ull, 0x5555666677778888ull};
};

template <typename T>
std::vector<uint8_t> logical_bytes(ConcreteTensor<T> const& t, unsigned bytes) {
  // The expected content of a data file: elements in row-major order over the logical dims, last
  // dim fastest, whatever the storage layout. element_addr resolves the layout, so padding never
  // enters the result; a zero dim gives an empty vector.
  std::vector<uint8_t> out;
  long c[4];
  for (c[0] = 0; c[0] < long(t.dim(0)); ++c[0])
    for (c[1] = 0; c[1] < long(t.dim(1)); ++c[1])
      for (c[2] = 0; c[2] < long(t.dim(2)); ++c[2])
        for (c[3] = 0; c[3] < long(t.dim(3)); ++c[3]) {
          auto const* p = static_cast<uint8_t const*>(t.element_addr(4, c));
          out.insert(out.end(), p, p + bytes);
        }
  return out;
}

template <typename T>
void fill_pattern(ConcreteTensor<T>& t, unsigned bytes) {
  long c[4];
  unsigned k = 0;
  for (c[0] = 0; c[0] < long(t.dim(0)); ++c[0])
    for (c[1] = 0; c[1] < long(t.dim(1)); ++c[1])
      for (c[2] = 0; c[2] < long(t.dim(2)); ++c[2])
        for (c[3] = 0; c[3] < long(t.dim(3)); ++c[3], ++k) {
          auto* p = static_cast<uint8_t*>(t.element_addr(4, c));
          // k counts elements in the same order as logical_bytes reads them. Byte 1 of element 2
          // is 2 * 13 + 7 + 1 = 34. Since 13 is odd, 256 elements in a row have different first
          // bytes, so misplaced elements are noticed.
          for (unsigned b = 0; b < bytes; ++b) p[b] = uint8_t(k * 13 + b * 7 + 1);
        }
}

// The info words after the marker: magic, op id, index, flag, two values,
// sequence, scale, zero point, rank.
struct InfoHead {
  uint64_t magic, op_id;
  uint32_t index, flag;
  uint64_t v0, v1;
  uint32_t sequence;
  float scale, zero;
  uint32_t rank;
};
InfoHead head_of(std::vector<uint32_t> const& w) {
  // Reads up to w[14] unchecked, so w needs at least 15 words. 64-bit fields are stored low word
  // first: op id 0xABCDEF0123 is 0xCDEF0123 then 0xAB. The high word is widened before the shift,
  // because shifting a 32-bit value by 32 is undefined.
  InfoHead h{};
  h.magic = w[1] | uint64_t(w[2]) << 32;
  h.op_id = w[3] | uint64_t(w[4]) << 32;
  h.index = w[5];
  h.flag = w[6];
  h.v0 = w[7] | uint64_t(w[8]) << 32;
  h.v1 = w[9] | uint64_t(w[10]) << 32;
  h.sequence = w[11];
  // Copies the bit pattern; a plain assignment would convert the word's integer value to float.
  std::memcpy(&h.scale, &w[12], 4);
  std::memcpy(&h.zero, &w[13], 4);
  h.rank = w[14];
  return h;
}
std::string string_at(std::vector<uint32_t> const& w, size_t& pos) {
  // A string is a byte count without terminator, then its bytes padded to whole words. The 29
  // characters of the flat test's path take (29 + 3) / 4 = 8 words, so pos advances by 9 with the
  // count. pos must stand on the count word.
  const uint32_t n = w[pos++];
  std::string s(reinterpret_cast<char const*>(&w[pos]), n);
  pos += (n + 3) / 4;
  return s;
}

TEST_F(DebugDumps, FlatTensorInfoAndData) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::QuantUint8> t(nullptr, odef(DType::QUInt8, {1, 2, 3, 5}, 3, 0.5f), tg.g());
  st.attach_flat(t);
  fill_pattern(t, 1);
  ASSERT_EQ(nn_debug::dump_op_output(0xABCDEF0123ull, 2, &t, values_, 3), 0);
  // File names are the op id in lower-case hex without a prefix, an underscore and the output
  // index.
  EXPECT_EQ(mode_of("tensor_info/abcdef0123_2"), 0644u);
  EXPECT_EQ(mode_of("tensor_data/abcdef0123_2_flat"), 0644u);
  EXPECT_EQ(read_file("tensor_data/abcdef0123_2_flat"), logical_bytes(t, 1));

  const std::vector<uint32_t> w = read_words("tensor_info/abcdef0123_2");
  ASSERT_GT(w.size(), 40u);
  EXPECT_EQ(w.front(), 0xBAADBAADu);
  EXPECT_EQ(w.back(), 0xBAADBAADu);
  const InfoHead h = head_of(w);
  EXPECT_EQ(h.magic, 0x55AA55FFull);
  EXPECT_EQ(h.op_id, 0xABCDEF0123ull);
  EXPECT_EQ(h.index, 2u);
  // The word is 1 although the call passed 3, so it does not store that argument as it is; the
  // crouton dump passes 0 and reads 0.
  EXPECT_EQ(h.flag, 1u);
  EXPECT_EQ(h.v0, values_[0]);
  EXPECT_EQ(h.v1, values_[1]);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.scale, 0.5f);
  EXPECT_EQ(h.zero, 3.0f);
  ASSERT_EQ(h.rank, 4u);
  // Word 0 is the marker and words 1 to 14 are the head, so the dims start at 15. From here pos
  // walks the rest in file order, and each step relies on the ones before it.
  size_t pos = 15;
  EXPECT_EQ(std::vector<uint32_t>(w.begin() + pos, w.begin() + pos + 4), (std::vector<uint32_t>{1, 2, 3, 5}));
  pos += 8;  // dims, padded dims
  ASSERT_EQ(w[pos++], 1u);  // leading pads follow
  pos += 4;
  EXPECT_EQ(w[pos++], 0u);  // block count
  pos++;                    // element count (padded)
  EXPECT_EQ(w[pos++], 1u);  // element bytes
  EXPECT_EQ(w[pos++], 1u);  // dtype
  // A block size of 0 is followed directly by the strings; the crouton dump has four block dims in
  // between.
  EXPECT_EQ(w[pos++], 0u);  // block elements
  EXPECT_EQ(string_at(w, pos), "tensor_data/abcdef0123_2_flat");
  EXPECT_EQ(string_at(w, pos), "QuantUint8Tensor");
  // Only the closing marker may remain. The strings start at word 33 and take 9 and 5 words, so
  // pos is 47 and the file has 48 words.
  EXPECT_EQ(pos + 1, w.size());
  EXPECT_EQ(nn_debug::dump_sequence(), 1u);
}

TEST_F(DebugDumps, CroutonAndWeightTensors) {
  TestGraph tg;
  Storage st;
  // Height, width and depth are no multiples of the 8 x 8 x 32 block, so the dump has to tell
  // logical dims from padded ones.
  ConcreteTensor<Tdefs::QUint8Crouton> c(nullptr, odef(DType::QUInt8, {1, 5, 9, 40}, 7, 0.25f), tg.g());
  st.attach_blocks(c, 0xEE);
  fill_pattern(c, 1);
  ASSERT_EQ(nn_debug::dump_op_output(5, 0, &c, values_, 0), 0);
  // The file holds just the 1 * 5 * 9 * 40 = 1800 logical bytes, in flat order and without the
  // padding of the blocks.
  EXPECT_EQ(read_file("tensor_data/5_0_flat"), logical_bytes(c, 1));
  std::vector<uint32_t> w = read_words("tensor_info/5_0");
  ASSERT_GT(w.size(), 30u);
  const InfoHead h = head_of(w);
  EXPECT_EQ(h.zero, 7.0f);
  EXPECT_EQ(h.flag, 0u);
  // Skips the marker, the head and the four logical dims, to stand on the padded dims.
  size_t pos = 19;
  const uint32_t hp = w[pos + 1], bp = w[pos], wp = w[pos + 2], dp = w[pos + 3];
  pos += 4;
  ASSERT_EQ(w[pos++], 0u);  // no leading pads for crouton types
  // Both counts are checked against the padded dims read from the file. For dims padded to 1, 8,
  // 16, 64 that is 1 * 1 * 2 * 2 = 4 blocks and 8192 elements, 2048 in each block.
  EXPECT_EQ(w[pos++], (hp / 8) * bp * (wp / 8) * (dp / 32));
  EXPECT_EQ(w[pos++], bp * hp * wp * dp);
  pos += 2;
  EXPECT_EQ(w[pos++], 2048u);
  EXPECT_EQ(std::vector<uint32_t>(w.begin() + pos, w.begin() + pos + 4), (std::vector<uint32_t>{1, 8, 8, 32}));
  pos += 4;
  // The path is read only to move pos on to the label.
  string_at(w, pos);
  EXPECT_EQ(string_at(w, pos), "QUint8CroutonTensor");

  ConcreteTensor<Tdefs::SWeights> k(nullptr, odef(DType::QInt8, {3, 3, 32, 32}, -2, 2.0f), tg.g());
  k.set_raw_data_despite_danger(st.get(k.total_storage_bytes(), 128));
  fill_pattern(k, 1);
  ASSERT_EQ(nn_debug::dump_op_output(6, 1, &k, values_, 0), 0);
  EXPECT_EQ(read_file("tensor_data/6_1_flat"), logical_bytes(k, 1));
  w = read_words("tensor_info/6_1");
  ASSERT_GT(w.size(), 20u);
  // The sequence number runs on across ops: this is the second dump of the test, with another op
  // id.
  EXPECT_EQ(head_of(w).sequence, 1u);
  EXPECT_EQ(head_of(w).zero, -2.0f);
  // The label is the last string: find it from its length word.
  EXPECT_NE(std::string(reinterpret_cast<char const*>(w.data()), 4 * w.size()).find("SWeightsTensor"),
            std::string::npos);

  ConcreteTensor<Tdefs::Int32> i32(nullptr, odef(DType::Int32, {1, 1, 2, 3}), tg.g());
  st.attach_flat(i32);
  fill_pattern(i32, 4);
  ASSERT_EQ(nn_debug::dump_op_output(7, 0, &i32, values_, 0), 0);
  EXPECT_EQ(read_file("tensor_data/7_0_flat"), logical_bytes(i32, 4));
  // The definition gives no scale here, and the dump records 1.
  EXPECT_EQ(head_of(read_words("tensor_info/7_0")).scale, 1.0f);
}

TEST_F(DebugDumps, UnknownTypeFails) {
  TestGraph tg;
  Storage st;
  // No storage is attached, so the type has to be rejected before any element is read.
  ConcreteTensor<Tdefs::QUint16Crouton> t(nullptr, odef(DType::QUInt16, {1, 8, 8, 32}), tg.g());
  testing::internal::CaptureStdout();
  EXPECT_EQ(nn_debug::dump_op_output(0x42, 0, &t, values_, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The op id is printed in hex. Only the start of the message is compared; what follows the colon
  // is left open.
  EXPECT_NE(out.find("nn_debug:416:ERROR:Unknown tensor type from op id 42 : "), std::string::npos) << out;
}

TEST_F(DebugDumps, SelectionLimitsTheDumps) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::Int32> t(nullptr, odef(DType::Int32, {1, 1, 1, 4}), tg.g());
  st.attach_flat(t);
  {
    // Constructing a list sets the selection that the free functions consult. An empty string
    // leaves selection off, while a lone # turns it on with no ids, and then no op is excluded.
    nn_debug::FrozenGraphList none("");
    EXPECT_FALSE(nn_debug::selection_enabled());
    EXPECT_FALSE(nn_debug::is_op_excluded(9));
  }
  {
    nn_debug::FrozenGraphList all("#");
    EXPECT_TRUE(nn_debug::selection_enabled());
    EXPECT_FALSE(nn_debug::is_op_excluded(9));
  }
  nn_debug::FrozenGraphList some("#12, -1,+7x,");
  // The ids come out sorted. -1 wraps to 2^64 - 1, the sign and the trailing x around 7 are
  // ignored, and the last comma adds no entry.
  EXPECT_EQ(nn_debug::selection(), (std::vector<uint64_t>{7, 12, ~0ull}));
  EXPECT_TRUE(nn_debug::is_op_excluded(9));
  EXPECT_FALSE(nn_debug::is_op_excluded(12));
  // Leaving out an excluded op counts as success: the result is 0 and no file appears.
  EXPECT_EQ(nn_debug::dump_op_output(9, 0, &t, values_, 0), 0);
  EXPECT_EQ(mode_of("tensor_info/9_0"), 0u);
  EXPECT_EQ(nn_debug::dump_op_output(7, 0, &t, values_, 0), 0);
  EXPECT_EQ(mode_of("tensor_info/7_0"), 0644u);
}

TEST_F(DebugDumps, GraphFileOfSnapshots) {
  Graph g;
  nn_debug::FrozenGraphList list("");
  list.snapshot_ops({});
  list.snapshot_ops({});
  // Saving adds the third snapshot itself, which is why the file and graphs() hold three after two
  // calls.
  ASSERT_EQ(list.save_all_graphs(g), 0);
  EXPECT_EQ(mode_of("serialized_nndebug_graphs.bin"), 0644u);
  // Two op snapshots, then the final node snapshot of a graph without nodes,
  // then the serialised graph.
  const std::vector<uint32_t> w = read_words("serialized_nndebug_graphs.bin");
  // The first word is the snapshot count. The snapshots follow with indexes 0, 1 and 2, and
  // neighbours share the marker between them.
  const std::vector<uint32_t> head = {3, 1, 0xBAADBAADu, 0, 4, 0, 0xBAADBAADu, 1, 4, 0,
                                      0xBAADBAADu, 2, 4, 0, 0xBAADBAADu};
  ASSERT_GT(w.size(), head.size());
  EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + long(head.size())), head);
  // The rest of the file has to match a fresh serialisation made after saving, so serialising the
  // graph twice must give the same words.
  EXPECT_EQ(std::vector<uint32_t>(w.begin() + long(head.size()), w.end()), serialized_graph(g));
  EXPECT_EQ(list.graphs().size(), 3u);
  EXPECT_EQ(list.phase(), 3u);
}

// The node snapshot holds every node's debug record, in id order.
TEST_F(DebugDumps, NodeSnapshotRecordsInIdOrder) {
  Graph g;
  kora::GraphOpDefs& defs = kora::graph_opdefs(g);
  OutputDef a{};
  a.rank = 4;
  a.dtype = DType::QUInt8;
  a.dims[0] = 1, a.dims[1] = 2, a.dims[2] = 3, a.dims[3] = 4;
  a.zero_offset = 3;
  a.stepsize = 0.5f;
  OutputDef b{};
  b.rank = 2;
  b.dtype = DType::Int32;
  b.dims[0] = 7, b.dims[1] = 9;
  b.zero_offset = -2;
  b.stepsize = 1.0f;
  const unsigned long long ida = (5ull << 32) | 1, idb = (5ull << 32) | 2;
  // Inserted in the other order: the snapshot is in id order all the same.
  ASSERT_EQ(defs.op_node_insert(std::make_unique<OpDef>(g, idb, kora::string_tag_t::map_str("z::Relu"),
                                                        std::vector<OpRef>{ida}, &b)),
            0);
  ASSERT_EQ(defs.op_node_insert(std::make_unique<OpDef>(g, ida, kora::string_tag_t::map_str("z::Input"),
                                                        std::vector<OpRef>{}, &a)),
            0);
  // Both deleted flags are set, yet the record has a single deleted word, which must still be 1.
  defs.find(idb)->flags_part.flags |= kOpDefDeleted | kOpDefDeleted2 | kOpDefConstLike;
  nn_debug::FrozenGraphList list("");
  list.snapshot_opdefs(defs);
  ASSERT_EQ(list.graphs().size(), 1u);
  const std::vector<uint8_t>& body = list.graphs()[0]->body;
  std::vector<uint32_t> got(body.size() / 4);
  std::memcpy(got.data(), body.data(), 4 * got.size());
  // The IEEE single-precision bit patterns of 0.5 and 1.0, the two step sizes.
  const uint32_t half = 0x3F000000u, one = 0x3F800000u;
  // Names are packed with the first character in the lowest byte. In the second record the input
  // count 1 is followed by another 1, then the input's id as 1, 5, rank 2, DType 5 and only two
  // dims, 7 and 9. The zero offset -2 appears as 0xFFFFFFFE.
  const std::vector<uint32_t> want = {
      2,
      // "z::Input": name, id, deleted, no output, constant, 0 inputs, 1,
      // rank 4, DType 1, four dims as 64-bit values, zero offset, step.
      8, 0x493A3A7Au, 0x7475706Eu, 1, 5, 0, 0, 0, 0, 1, 4, 1, 1, 0, 2, 0, 3, 0, 4, 0, 3, half,
      // "z::Relu": deleted and constant-like, one input.
      7, 0x523A3A7Au, 0x00756C65u, 2, 5, 1, 0, 1, 1, 1, 1, 5, 2, 5, 7, 0, 9, 0, 0xFFFFFFFEu, one};
  EXPECT_EQ(got, want);
  // The word copy above drops a partial last word, so the byte size is compared as well.
  EXPECT_EQ(body.size(), 4 * want.size());
}

TEST_F(DebugDumps, NoFileThroughALink) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::Int32> t(nullptr, odef(DType::Int32, {1, 1, 1, 4}), tg.g());
  st.attach_flat(t);
  {
    std::ofstream victim("victim");
    victim << "keep";
  }
  // A link planted at a file's name.
  ASSERT_EQ(symlink("../victim", "tensor_info/3_0"), 0);
  // The link's target exists and is writable, so following the link would succeed and overwrite
  // it; the dump has to fail instead.
  EXPECT_EQ(nn_debug::dump_op_output(3, 0, &t, values_, 0), -1);
  ASSERT_EQ(symlink("victim", "serialized_nndebug_graphs.bin"), 0);
  nn_debug::FrozenGraphList list("");
  Graph g;
  EXPECT_EQ(list.save_all_graphs(g), -1);
  // A link planted in place of a directory.
  ASSERT_EQ(rename("tensor_info", "real_info"), 0);
  ASSERT_EQ(symlink("real_info", "tensor_info"), 0);
  EXPECT_EQ(nn_debug::dump_op_output(4, 0, &t, values_, 0), -1);
  // Checked under the real directory, where a file written through the directory link would have
  // ended up.
  EXPECT_EQ(mode_of("real_info/4_0"), 0u);
  EXPECT_EQ(read_file("victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // A FIFO is no dump file.
  ASSERT_EQ(mkfifo("tensor_data/8_0_flat", 0644), 0);
  int fd = 0;
  testing::internal::CaptureStdout();
  // A plain open of a FIFO for writing waits for a reader. The call must return with an error, and
  // it stores the same negative value in fd.
  const int r = nn_debug::create_dump_file(&fd, "tensor_data/8_0_flat");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_LT(r, 0);
  EXPECT_EQ(fd, r);
  EXPECT_EQ(log, "nn_debug:37:ERROR:create file failed for tensor_data/8_0_flat ret " + std::to_string(r) + "\n");
}

// A file that cannot be created: the creation message with the negative
// result, then the writer's own message; the graph file writer opens its
// file itself and prints only its own.
TEST_F(DebugDumps, UncreatableFilesPrintTheCreationMessageThenTheirOwn) {
  TestGraph tg;
  Storage st;
  ConcreteTensor<Tdefs::Int32> t(nullptr, odef(DType::Int32, {1, 1, 1, 4}), tg.g());
  st.attach_flat(t);
  // Both directories are still empty, so rmdir succeeds, and every later create fails with ENOENT
  // for want of a parent directory.
  ASSERT_EQ(rmdir("tensor_data"), 0);
  ASSERT_EQ(rmdir("tensor_info"), 0);
  const std::string enoent = std::to_string(-ENOENT);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nn_debug::dump_op_output(0x2a, 1, &t, values_, 0), -1);
  // A failed data file does not stop the info file from being tried: both pairs of messages
  // appear, data first, though the call returns a single -1.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nn_debug:37:ERROR:create file failed for tensor_data/2a_1_flat ret " + enoent + "\n"
            "nn_debug:224:ERROR:tensor_data/2a_1_flat save_tensor_data_flat for 2a failed\n"
            "nn_debug:37:ERROR:create file failed for tensor_info/2a_1 ret " + enoent + "\n"
            "nn_debug:301:ERROR:tensor_info/2a_1 save_tensor_info for 2a failed\n");

  // A directory under the graph file's name cannot be opened for writing, which makes the save
  // fail.
  ASSERT_EQ(mkdir("serialized_nndebug_graphs.bin", 0755), 0);
  nn_debug::FrozenGraphList list("");
  Graph g;
  testing::internal::CaptureStdout();
  EXPECT_EQ(list.save_all_graphs(g), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nn_debug:434:ERROR:save_all_graphs failed open/create file serialized_nndebug_graphs.bin\n");
}

}  // namespace
