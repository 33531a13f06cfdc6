/*
 * Checks string interning at two levels: registries local to a test, and the process-wide one
 * behind string_tag_t. Interning a text yields a pointer to one stored entry, so equal texts can
 * be compared by pointer, while map_str_checked looks a text up without adding it. The registry
 * tests also follow the storage, which grows in blocks of limited size and shrinks to one block on
 * clear. Texts interned through string_tag_t outlive the test that added them, so those tests
 * don't count entries. The last test interns from several threads at once.
 */
#include "string_tag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kora::string_registry;
using kora::string_tag_t;

// "abc" by hand: 97 * 897 + 98 = 87107, then 87107 * 897 + 99 = 78135078, whose low 16 bits are
// 16166.
TEST(NameHash, MultipliesBy897AndKeeps16Bits) {
  kora::opname_hash_ns::opname_hash_functor h;
  EXPECT_EQ(h("abc", 3), 16166u);
  EXPECT_EQ(h("", 0), 0u);
  EXPECT_EQ(h("\xff", 1), 255u);  // bytes count as unsigned
  uint32_t want = 0;
  // Runs in wrapping 32 bits and is cut at the end, which gives the same low 16 bits as cutting at
  // every step.
  for (char c : std::string("z::Softmax")) want = want * 897u + static_cast<unsigned char>(c);
  EXPECT_EQ(h("z::Softmax", 10), want & 0xFFFFu);
  EXPECT_EQ(string_tag_t::map_str("abc").hash(), 16166u);
}

TEST(StringRegistry, InterningIsIdempotent) {
  string_registry reg;
  auto a = reg.map_str("abc");
  EXPECT_EQ(reg.map_str(std::string("abc")), a);
  EXPECT_EQ(reg.map_str(std::string_view("abcd", 3)), a);
  EXPECT_EQ(reg.size(), 1u);
  auto b = reg.map_str("abd");
  EXPECT_NE(a, b);
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_STREQ(string_registry::c_str(a), "abc");
  EXPECT_EQ(a->length, 3u);
  EXPECT_EQ(string_registry::unmap(b), "abd");
  auto ab = reg.map_str("ab");  // a prefix is a text of its own
  EXPECT_EQ(reg.map_str_checked("ab"), ab);
  EXPECT_NE(ab, a);
  EXPECT_EQ(reg.size(), 3u);
}

TEST(StringRegistry, EmptyTextIsTheStaticEntry) {
  string_registry reg;
  EXPECT_EQ(reg.map_str(""), &kora::empty_string_node);
  EXPECT_EQ(reg.map_str(static_cast<char const*>(nullptr)), &kora::empty_string_node);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(reg.block_count(), 0u);
  // A missed lookup adds nothing and yields the same entry as an empty text, so the result can't
  // tell the two apart.
  EXPECT_EQ(reg.map_str_checked("never"), &kora::empty_string_node);
  EXPECT_STREQ(reg.map_str_checked("never")->text, "");
  EXPECT_EQ(reg.size(), 0u);
}

// The limit is 4088 bytes with the NUL: 4087 characters fit, 4088 don't, and need_bulk, which
// counts bytes, refuses 4089. A refused text leaves entries and blocks as they were.
TEST(StringRegistry, TextLengthLimit) {
  string_registry reg;
  std::string fits(4087, 'x');
  auto e = reg.map_str(fits);
  EXPECT_EQ(e->length, 4087u);
  EXPECT_EQ(reg.bytes_used(), 4088u);
  std::string too_long(4088, 'y');
  try {
    reg.map_str(too_long);
    FAIL() << "no exception";
  } catch (std::length_error const& ex) {
    EXPECT_STREQ(ex.what(), "string too long");
  }
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.block_count(), 1u);
  EXPECT_THROW(reg.need_bulk(4089), std::length_error);
  EXPECT_THROW(reg.need_bulk(0x80000000u), std::length_error);
}

TEST(StringRegistry, FullBlockStartsANewOneAndItsTailStaysUnused) {
  string_registry reg;
  auto a = reg.map_str(std::string(3999, 'a'));  // 4000 bytes with the NUL
  EXPECT_EQ(reg.bytes_used(), 4000u);
  // 4000 + 101 exceeds 4088, so b opens a new block. bytes_used then reads 101, as it covers the
  // current block alone.
  auto b = reg.map_str(std::string(100, 'b'));
  EXPECT_EQ(reg.block_count(), 2u);
  EXPECT_EQ(reg.bytes_used(), 101u);
  auto c = reg.map_str("c");
  EXPECT_EQ(reg.block_count(), 2u);
  EXPECT_EQ(c->text, b->text + 101);  // after b in the new block, not in the old tail
  EXPECT_NE(a->text + 4000, c->text);
  EXPECT_EQ(b->text[100], '\0');
}

// Each long text takes 4001 bytes, so no two share a block and three texts make three blocks.
TEST(StringRegistry, ClearKeepsOneBlock) {
  string_registry reg;
  reg.map_str(std::string(4000, 'a'));
  reg.map_str(std::string(4000, 'b'));
  reg.map_str(std::string(4000, 'c'));
  EXPECT_EQ(reg.block_count(), 3u);
  reg.clear();
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(reg.block_count(), 1u);
  EXPECT_EQ(reg.bytes_used(), 0u);
  EXPECT_EQ(reg.map_str_checked(std::string(4000, 'a')), &kora::empty_string_node);
  auto e = reg.map_str("again");
  EXPECT_STREQ(e->text, "again");
  EXPECT_EQ(reg.block_count(), 1u);
  reg.clear();
  reg.clear();  // nothing left to forget
  EXPECT_EQ(reg.block_count(), 1u);
}

// 3001 is prime and doesn't divide 7919, so i * 7919 % 3001 gives 3000 different names in
// scattered order. Entry pointers taken early must hold while later texts add blocks.
TEST(StringRegistry, OrderAndLookupOfManyTexts) {
  string_registry reg;
  std::vector<kora::string_entry const*> first;
  for (int i = 0; i < 3000; ++i) first.push_back(reg.map_str("name_" + std::to_string(i * 7919 % 3001)));
  EXPECT_EQ(reg.size(), 3000u);
  EXPECT_GT(reg.block_count(), 1u);
  for (int i = 0; i < 3000; ++i) {
    std::string s = "name_" + std::to_string(i * 7919 % 3001);
    ASSERT_EQ(reg.map_str_checked(s), first[i]);
    ASSERT_EQ(string_registry::unmap_sv(first[i]), s);
  }
}

TEST(StringTag, HandlesCompareByIdentity) {
  string_tag_t a = string_tag_t::map_str("tag_test_alpha");
  string_tag_t b = string_tag_t::map_str(std::string("tag_test_alpha"));
  string_tag_t c = string_tag_t::map_str(std::string_view("tag_test_beta"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_TRUE(a == "tag_test_alpha");
  EXPECT_TRUE(a == std::string("tag_test_alpha"));
  EXPECT_TRUE(a == std::string_view("tag_test_alpha"));
  EXPECT_FALSE(a == "tag_test_alph");
  EXPECT_FALSE(a == std::string_view("tag_test_alph"));
  EXPECT_EQ(a.length(), 14u);
  EXPECT_EQ(a.str(), "tag_test_alpha");
  EXPECT_EQ(string_tag_t::map_str_checked("tag_test_alpha"), a);
  EXPECT_EQ(string_tag_t::map_str_checked("tag_test_never_interned"), string_tag_t());
  EXPECT_TRUE(string_tag_t::map_str("").empty());
  EXPECT_EQ(string_tag_t::map_str("").entry(), &kora::empty_string_node);
  EXPECT_EQ(string_tag_t::globalStringReg, string_tag_t::get_stringreg_func());
}

TEST(StringTag, LengthErrorReleasesTheLock) {
  EXPECT_THROW(string_tag_t::map_str(std::string(5000, 'q')), std::length_error);
  // The mutex is free again: another intern completes.
  EXPECT_EQ(string_tag_t::map_str("after_error").str(), "after_error");
}

// The package is put in front unless the name already contains :: or starts with $, as the cases
// show.
TEST(StringTag, QualifiedOpNames) {
  EXPECT_EQ(kora::make_opname("Conv", "z"), kora::make_opname("z::Conv", "other"));
  EXPECT_EQ(kora::make_opname("Softmax", "z"), string_tag_t::map_str("z::Softmax"));
  EXPECT_EQ(kora::make_opname("$Const", "z"), string_tag_t::map_str("$Const"));
  EXPECT_EQ(kora::make_opname("pkg::Op", "z").str(), "pkg::Op");
  EXPECT_EQ(kora::make_opname("Op", "mypkg").str(), "mypkg::Op");
}

TEST(StringTag, ConcurrentInterningAgrees) {
  constexpr int kThreads = 4;
  constexpr int kNames = 2048;  // odd strides permute a power of two
  std::vector<std::vector<string_tag_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      got[t].resize(kNames);
      // Every thread interns the same names, each in its own order.
      for (int i = 0; i < kNames; ++i) {
        // The strides 1, 3, 5 and 7 are odd, so each thread meets every k below 2048 once and
        // fills its whole row. Rows are separate vectors, so writing them needs no lock.
        int k = (i * (2 * t + 1) + t * 37) % kNames;
        got[t][k] = string_tag_t::map_str("concurrent_name_" + std::to_string(k));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kNames; ++k) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][k], got[0][k]) << k;
    ASSERT_EQ(got[0][k].str(), "concurrent_name_" + std::to_string(k));
  }
}

}  // namespace
