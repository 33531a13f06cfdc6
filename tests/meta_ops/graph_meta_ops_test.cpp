// The sync, block-zap and chunk-preload ops: records, zap programs against a
// byte-by-byte model of every block command, record merging, refused records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meta_test_util.h"
#include "op/op_special_action.h"

namespace {

using metatest::MetaGraph;
using metatest::RecordWriter;

constexpr unsigned kBlock = 2048;

uint32_t command(unsigned n, bool pairs, unsigned f, bool from_end, unsigned h) {
  return (n & 0x7FFFu) | (pairs ? 0x8000u : 0u) | ((f & 0x3Fu) << 16) | (from_end ? 0x400000u : 0u) | (h << 23);
}

// Blob body of a zap op: L, then the program without its terminating zero.
std::vector<uint32_t> zap_body(std::vector<uint32_t> const& program) {
  std::vector<uint32_t> b{uint32_t(4 * program.size())};
  b.insert(b.end(), program.begin(), program.end());
  return b;
}

// Whether byte x of a block takes the fill under one block command: the
// command tables read byte by byte.
bool model_filled(unsigned x, unsigned f, bool s, unsigned h) {
  const unsigned row = x / 256, in_row = x % 256, vec_in_row = in_row / 128, quarter = (x % 128) / 32, g = x % 4;
  const unsigned vec_in_half = (x % 1024) / 128;
  if (h != 0) {
    const unsigned k = f & 7;
    return s ? row >= 8 - k : row < k;
  }
  if (f < 8) return s ? vec_in_half >= 8 - f : vec_in_half < f;
  if (f < 48) {
    const unsigned side = s ? 1 : 0;
    const unsigned c = f & 3;
    const bool part = (f & 16) != 0 ? (s ? g >= 2 : g < 2) : (s ? quarter >= 4 - c : quarter < c);
    if ((f & 4) != 0) return vec_in_row == side || part;
    return vec_in_row == side && part;
  }
  const unsigned k = (f >> 2) & 7, c = f & 3;
  if (s) return vec_in_half >= 8 - k || (vec_in_half == 7 - k && quarter >= 4 - c);
  return vec_in_half < k || (vec_in_half == k && quarter < c);
}

TEST(SyncOp, RecordCompileAndSerialize) {
  MetaGraph mg;
  Op* op = mg.load_one("@SyncOp", {});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4000u);
  EXPECT_EQ(op->execute(), 255);
  auto item = op->compile();
  EXPECT_EQ(item.second, nullptr);
  EXPECT_NE(item.first, &kora::Executable::no_op_function);
  EXPECT_EQ(item.first(item.second, &mg.graph()), 0);
  EXPECT_EQ(op->num_inputs_outputs(), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(op->allocate(), 0);
  EXPECT_FLOAT_EQ(op->cost(), 256.0f);

  auto* s = mg.graph().op_map().insert(op);
  mg.graph().op_map().commit(s, op, kora::OpExtraInfo{0x700000003ull, {-1, -1}});
  std::vector<uint32_t> buf(64);
  kora::Serializer ser(buf.data(), unsigned(buf.size() * 4));
  op->serialize(ser);
  // Type word, "@SyncOp" (7 bytes, two words), the id: nothing more.
  ASSERT_EQ(ser.total_bytes(), 4u * 6);
  EXPECT_EQ(buf[1], 7u);
  EXPECT_EQ(std::memcmp(&buf[2], "@SyncOp", 7), 0);
  EXPECT_EQ(buf[4], 3u);
  EXPECT_EQ(buf[5], 7u);
}

class BlockZap : public ::testing::Test {
 protected:
  BlockZap() : mg_(8 * kBlock) {
    const std::vector<uint8_t> p = metatest::pattern(8 * kBlock, 5);
    std::memcpy(mg_.tcm(), p.data(), p.size());
    before_.assign(mg_.tcm(), mg_.tcm() + 8 * kBlock);
  }
  Op* load(std::vector<uint32_t> const& program) { return mg_.load_one("@BlockZap", zap_body(program)); }
  void run(Op* op) {
    auto item = op->compile();
    ASSERT_EQ(item.second, op);
    ASSERT_EQ(mg_.run(item), 0);
  }
  uint8_t at(unsigned off) const { return mg_tcm()[off]; }
  uint8_t const* mg_tcm() const { return const_cast<MetaGraph&>(mg_).tcm(); }
  // Every VTCM byte: the fill where in(offset) holds, else as before.
  template <typename In>
  void expect_vtcm(uint32_t fill, In in) const {
    for (unsigned x = 0; x < before_.size(); ++x)
      ASSERT_EQ(mg_tcm()[x], in(x) ? uint8_t(fill >> (8 * (x & 3))) : before_[x]) << x;
  }
  void reset() { std::memcpy(mg_.tcm(), before_.data(), before_.size()); }
  // Bytes of the VTCM that changed.
  std::vector<unsigned> changed() const {
    std::vector<unsigned> out;
    for (unsigned i = 0; i < before_.size(); ++i)
      if (mg_tcm()[i] != before_[i]) out.push_back(i);
    return out;
  }

  MetaGraph mg_;
  std::vector<uint8_t> before_;
};

TEST_F(BlockZap, FlagsAllocateAndTrivialPrograms) {
  Op* op = load({0x11223344u});  // only the fill word
  EXPECT_EQ(op->get_flag_word(), 0x40004u);
  EXPECT_EQ(op->allocate(), 255);
  run(op);
  EXPECT_TRUE(changed().empty());
  // A command with n = 0 is skipped whatever its other fields (its operand
  // words are none, so the next word is the next command).
  run(load({0x11223344u, command(0, true, 63, true, 511), command(0, false, 3, false, 1)}));
  EXPECT_TRUE(changed().empty());
}

TEST_F(BlockZap, EdgeCasesOfTheCommandTable) {
  const uint32_t fill = 0xA1B2C3D4u;
  // Rows, k = 3, from the end, on block 2: bytes o + 1280 .. o + 2047.
  const unsigned o = 2 * kBlock;
  run(load({fill, command(1, false, 3, true, 1), o}));
  expect_vtcm(fill, [&](unsigned x) { return x >= o + 1280 && x < o + kBlock; });

  // Columns, F bit 2, F & 3 = 1, from the start, on block 0: in every row the
  // first 160 bytes.
  reset();
  run(load({fill, command(1, false, 8 | 4 | 1, false, 0), 0}));
  expect_vtcm(fill, [&](unsigned x) { return x < kBlock && x % 256 < 160; });

  // Half vectors with a partial, F = 48 + 2, from the end, on block 1: in
  // each half the last four vectors, and the last two quarters of the vector
  // before them.
  reset();
  run(load({fill, command(1, false, 50, true, 0), kBlock}));
  expect_vtcm(fill, [&](unsigned x) {
    if (x < kBlock || x >= 2 * kBlock) return false;
    const unsigned in_half = x % 1024;
    return in_half >= 512 || (in_half >= 384 && in_half % 128 >= 64);
  });
}

TEST_F(BlockZap, SetFillChangesOnlyLaterCommands) {
  // Rows k = 1 from the start on blocks 0 and 3, then a new fill, then rows
  // k = 1 from the end on block 3.
  run(load({0x01010101u, command(2, false, 1, false, 1), 0, 3 * kBlock, 1, 0x02020202u,
            command(1, false, 1, true, 1), 3 * kBlock}));
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(at(3 * kBlock + 1792 + i), 2) << i;
  std::memcpy(mg_.tcm() + 3 * kBlock + 1792, before_.data() + 3 * kBlock + 1792, 256);
  expect_vtcm(0x01010101u, [&](unsigned x) { return x < 256 || (x >= 3 * kBlock && x < 3 * kBlock + 256); });
  reset();
  run(load({0x01010101u, 1, 0x02020202u, command(1, false, 1, true, 1), 3 * kBlock}));
  expect_vtcm(0x02020202u, [&](unsigned x) { return x >= 3 * kBlock + 1792 && x < 4 * kBlock; });
}

TEST_F(BlockZap, EveryCommandKindMatchesTheByteModel) {
  const uint32_t fill = 0x5A6B7C8Du;
  for (unsigned h : {0u, 1u}) {
    for (unsigned f = 0; f < 64; ++f) {
      for (bool s : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "H " << h << " F " << f << " S " << s);
        std::memcpy(mg_.tcm(), before_.data(), before_.size());
        // In place on block 1; copying block 4 onto block 6.
        run(load({fill, command(1, false, f, s, h), kBlock, command(1, true, f, s, h), 4 * kBlock, 6 * kBlock}));
        for (unsigned x = 0; x < kBlock; ++x) {
          const bool in = model_filled(x, f, s, h);
          const uint8_t fb = uint8_t(fill >> (8 * (x & 3)));
          ASSERT_EQ(at(kBlock + x), in ? fb : before_[kBlock + x]) << x;
          ASSERT_EQ(at(6 * kBlock + x), in ? fb : before_[4 * kBlock + x]) << x;
          ASSERT_EQ(at(4 * kBlock + x), before_[4 * kBlock + x]) << x;
        }
        for (unsigned b : {0u, 2u, 3u, 5u, 7u})
          ASSERT_EQ(std::memcmp(mg_tcm() + b * kBlock, before_.data() + b * kBlock, kBlock), 0) << b;
      }
    }
  }
}

TEST_F(BlockZap, OverlappingCopyCopiesUnfilledVectorsFirstInOrder) {
  // Half vectors, F = 1 from the start, block a at 0 onto b = a + 128: the
  // unfilled vectors go first, each read after the one before was written,
  // then vectors 0 and 8 of b take the fill.
  const uint32_t fill = 0xFFFFFFFFu;
  run(load({fill, command(1, true, 1, false, 0), 0, 128}));
  for (unsigned i = 0; i < 128; ++i) EXPECT_EQ(at(i), before_[i]);  // a's vector 0, below b
  for (unsigned v = 1; v < 8; ++v)
    ASSERT_EQ(std::memcmp(mg_tcm() + 128 + 128 * v, before_.data() + 128, 128), 0) << v;
  for (unsigned i = 0; i < 128; ++i) EXPECT_EQ(at(128 + i), 0xFF);
  for (unsigned i = 0; i < 128; ++i) EXPECT_EQ(at(128 + 1024 + i), 0xFF);
  for (unsigned v = 9; v < 16; ++v)
    ASSERT_EQ(std::memcmp(mg_tcm() + 128 + 128 * v, before_.data() + 1152, 128), 0) << v;
}

TEST_F(BlockZap, SerializeGivesTheProgramBack) {
  const std::vector<uint32_t> program{7u, command(2, false, 3, false, 1), 0, kBlock, 1, 9u};
  Op* op = load(program);
  auto const* zap = static_cast<kora::BlockZapOp const*>(op);
  EXPECT_EQ(zap->record()[0], 4u * program.size() + 4);
  EXPECT_EQ(zap->record()[1 + program.size()], 0u);
  auto* s = mg_.graph().op_map().insert(op);
  mg_.graph().op_map().commit(s, op, kora::OpExtraInfo{42, {-1, -1}});
  std::vector<uint32_t> buf(64);
  kora::Serializer ser(buf.data(), unsigned(buf.size() * 4));
  op->serialize(ser);
  const size_t header = 1 + 1 + 3 + 2;  // type word, "@BlockZap" (9 bytes), id
  ASSERT_EQ(ser.total_bytes() / 4, header + 1 + program.size());
  EXPECT_EQ(std::memcmp(&buf[2], "@BlockZap", 9), 0);
  EXPECT_EQ(buf[header], 4u * program.size());
  EXPECT_TRUE(std::equal(program.begin(), program.end(), buf.begin() + long(header) + 1));
}

TEST_F(BlockZap, RefusedWhenRead) {
  struct Case {
    char const* what;
    std::vector<uint32_t> body;
    char const* error;
  };
  const unsigned last = 7 * kBlock;  // the last whole block of the VTCM
  const Case cases[] = {
      {"no fill word", {0}, "zap program without its fill word"},
      {"block past the VTCM", zap_body({0, command(1, false, 1, false, 1), last + 1}), "zap block leaves the TCM"},
      {"offset wrapping", zap_body({0, command(1, false, 1, false, 1), 0xFFFFF800u}), "zap block leaves the TCM"},
      {"destination past the VTCM", zap_body({0, command(1, true, 1, false, 1), 0, 8 * kBlock}),
       "zap block leaves the TCM"},
      {"operands run past the program", zap_body({0, command(3, false, 1, false, 1), 0, 0}),
       "zap program runs past its end"},
      {"pairs run past the program", zap_body({0, command(1, true, 1, false, 1), 0}), "zap program runs past its end"},
      {"set fill without its word", zap_body({0, 1}), "zap program runs past its end"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t objects = mg_.graph().crate().object_count();
    RecordWriter w;
    w.op("@BlockZap", 5, c.body);
    char const* error = nullptr;
    EXPECT_ANY_THROW(mg_.load(w, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.error);
    EXPECT_EQ(mg_.graph().crate().object_count(), objects);
  }
  RecordWriter longer;
  longer.op("@BlockZap", 5, {1024, 0});
  EXPECT_THROW(mg_.load(longer), std::length_error);
  // The last block, and a program that ends before its trailing words.
  EXPECT_NE(load({0, command(1, false, 1, false, 1), last}), nullptr);
  EXPECT_NE(load({0, 0, command(9, false, 1, false, 1)}), nullptr);
}

TEST(BlockZapMerge, JoinsTwoRecords) {
  const uint32_t a[] = {16, 0xAAAAAAAAu, command(1, false, 1, false, 1), 0x800u, 0};
  const uint32_t b[] = {16, 0xBBBBBBBBu, command(1, false, 2, true, 1), 0x1000u, 0};
  uint32_t out[16] = {};
  ASSERT_EQ(kora::blockzap_merge_records(out, 9, a, b), 9u);
  const uint32_t want[] = {32, 0xAAAAAAAAu, a[2], 0x800u, 1, 0xBBBBBBBBu, b[2], 0x1000u, 0};
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(out[9], 0u);

  uint32_t none[16] = {};
  EXPECT_EQ(kora::blockzap_merge_records(none, 8, a, b), 0u);  // room for 8 words only
  const uint32_t small[] = {12, 0, 0, 0};
  EXPECT_EQ(kora::blockzap_merge_records(none, 16, small, b), 0u);
  EXPECT_EQ(kora::blockzap_merge_records(none, 16, a, small), 0u);
  for (uint32_t w : none) EXPECT_EQ(w, 0u);

  // The merged record runs as both programs one after the other.
  MetaGraph mg(4 * kBlock);
  std::memset(mg.tcm(), 0, 4 * kBlock);
  kora::BlockZapOp op(mg.graph(), 9, out);
  EXPECT_EQ(mg.run(op.compile()), 0);
  for (unsigned i = 0; i < 256; ++i) {
    ASSERT_EQ(mg.tcm()[0x800 + i], 0xAA);
    ASSERT_EQ(mg.tcm()[0x1000 + 2048 - 512 + i], 0xBB);
    ASSERT_EQ(mg.tcm()[0x1000 + 2048 - 256 + i], 0xBB);
  }
}

TEST(BlockZapSpecialAction, OneInstanceAnsweringZeroToEveryQuestion) {
  kora::BlockZapSpecialAction* a = kora::block_zap_special_action();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kora::block_zap_special_action(), a);
  EXPECT_EQ(sizeof(kora::BlockZapSpecialAction), sizeof(void*));  // its virtual table alone
  Graph g;
  SyncOp op(g, 1);
  kora::grdep::OpSpecialActionBase const& base = *a;
  EXPECT_EQ(base.before_ordering(g, op), 0);
  EXPECT_EQ(base.after_ordering(g, op), 0);
  EXPECT_EQ(base.before_allocation(g, op), 0);
  EXPECT_EQ(base.after_allocation(g, op), 0);
  EXPECT_EQ(base.on_merge(g, op, op), 0);
}

TEST(ChunkPreload, LinesAndExecute) {
  MetaGraph mg;
  kora::Crate::chunkhdr hdr{65536, 0, 0, 0};
  EXPECT_EQ(ChunkPreloadOp::line_count(&hdr), 1u);
  hdr.used = 496;
  EXPECT_EQ(ChunkPreloadOp::line_count(&hdr), 1u);
  hdr.used = 497;
  EXPECT_EQ(ChunkPreloadOp::line_count(&hdr), 2u);

  Op* any = mg.load_one("@SyncOp", {});
  ASSERT_NE(any, nullptr);
  kora::Crate& crate = mg.graph().crate();
  const uint32_t objects = crate.object_count();
  ChunkPreloadOp* pre = ChunkPreloadOp::create(mg.graph(), 0x101000000000ull, crate.newest_chunk());
  EXPECT_EQ(crate.object_count(), objects + 1);
  EXPECT_EQ(pre->chunk(), crate.newest_chunk());
  auto item = pre->compile();
  EXPECT_EQ(item.second, pre);
  EXPECT_EQ(item.first(item.second, &mg.graph()), 0);
  ChunkPreloadOp none(mg.graph(), 1, nullptr);
  EXPECT_EQ(none.execute(), 0);
}

}  // namespace
