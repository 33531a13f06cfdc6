// The allocator section of a prepared blob: pool table, constant-pool
// contents, the pointer encoding, and refusal of bad sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "fa_fixture.h"
#include "nn_os.h"

using namespace fa_test;
using Mode = kora::Allocator::Mode;
using fa::FancyAllocator;

namespace {

// Describes one pool-table entry in the form the section stores it. The low byte of cls_word is
// the memory class and the bits above it are the extra field, so 0x10F is class 15 with extra 1.
// Size is written unrounded; the loader rounds it up to the alignment.
struct PoolSpec {
  uint32_t size;
  uint32_t align;
  uint32_t cls_word;
  std::vector<uint8_t> content = {};  // constant pools: the stored bytes
};

// The section as the loader hands it over (after the marker).
std::vector<uint32_t> section(uint32_t tcm_used, std::vector<PoolSpec> const& pools) {
  // The header is three words and each pool then takes three more, in the order size, align, class
  // word. Pool k therefore starts at index 3 * k, which the refusal tests rely on when they
  // overwrite single words: index 7 is the alignment of pool 2.
  std::vector<uint32_t> w = {4, tcm_used, uint32_t(pools.size())};
  for (PoolSpec const& p : pools) w.insert(w.end(), {p.size, p.align, p.cls_word});
  // Pool numbers are 1-based and pool 1 is the TCM, so stored content can start at pool 2. An
  // empty constant pool gets neither tag nor length, which keeps the stream in step with the
  // reader.
  for (uint32_t k = 2; k <= pools.size(); ++k) {
    PoolSpec const& p = pools[k - 1];
    if ((p.cls_word & 0xFF) != 15 || p.size == 0) continue;
    w.push_back(tag(k));
    w.push_back(uint32_t(p.content.size()));
    // Content is padded with zero bytes to whole words, while the length word before it keeps the
    // exact byte count. For 509 bytes this gives 128 words, the last three bytes being padding.
    std::vector<uint32_t> words((p.content.size() + 3) / 4, 0);
    if (!p.content.empty()) std::memcpy(words.data(), p.content.data(), p.content.size());
    w.insert(w.end(), words.begin(), words.end());
  }
  // The closing tag carries the number after the last pool, so five pools end with tag(6). A wrong
  // count or content length shows up here as a mismatch.
  w.push_back(tag(uint32_t(pools.size()) + 1));
  return w;
}

// Fills n bytes that start at seed and rise by 7 modulo 256: seed 3 gives 3, 10, 17 and so on.
// Neighbouring bytes differ, so content restored at a shifted position fails the comparison.
std::vector<uint8_t> pattern(unsigned n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// TCM, a main-memory pool, two constant pools (one of them empty) and one
// constant pool with an extra field.
std::vector<PoolSpec> mixed_plan() {
  return {
      {4096, 2048, 0x001},
      {10000, 4096, 0x000},
      {300, 256, 0x00F, pattern(300, 3)},
      {0, 256, 0x00F},
      {512, 64, 0x10F, pattern(509, 90)},
  };
}

class SectionTest : public AllocatorTest {
 protected:
  // Reads a section followed by pointer words; returns the stream.
  std::unique_ptr<kora::Deserializer> load(std::vector<uint32_t> words) {
    // The words are kept in the fixture because the returned stream is still read after this call,
    // when the tests go on to decode the pointer words behind the section.
    words_ = std::move(words);
    auto d = reader(words_);
    fa_->deserialize(*d);
    return d;
  }
  std::vector<uint32_t> words_;
};

TEST_F(SectionTest, RestoresTcmMainAndConstantPools) {
  std::vector<uint32_t> w = section(4096, mixed_plan());
  auto d = load(w);
  ASSERT_EQ(d->error_text(), nullptr);
  EXPECT_EQ(d->bytes_left(), 0u);
  EXPECT_EQ(fa_->mode(), Mode::AllocComplete);
  EXPECT_TRUE(fa_->table_read());
  ASSERT_EQ(fa_->pool_count(), 5u);
  auto const& p = fa_->pools();

  EXPECT_EQ(p[0].base, W(tcm_base_));
  EXPECT_EQ(p[0].size, 4096u);
  EXPECT_EQ(p[0].align, 1024u);  // pool 1 keeps its own alignment
  EXPECT_EQ(p[0].mem_class, 1);

  EXPECT_EQ(p[1].size, 12288u);  // rounded up to the alignment
  EXPECT_EQ(p[1].owned, 12288u);
  EXPECT_EQ(p[1].base % 4096, 0u);
  EXPECT_EQ(p[1].mem_class, 0);
  EXPECT_EQ(tracked().count(P(p[1].base)), 1u);
  uint8_t const* m = static_cast<uint8_t const*>(P(p[1].base));
  EXPECT_TRUE(std::all_of(m, m + 12288, [](uint8_t v) { return v == 0; }));

  EXPECT_EQ(p[2].size, 512u);
  // The 300 stored bytes must be followed by 212 zero bytes, since the pool was rounded up to 512.
  // Comparing the full rounded size covers the tail as well as the content.
  std::vector<uint8_t> expect = pattern(300, 3);
  expect.resize(512, 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(P(p[2].base)), static_cast<uint8_t*>(P(p[2].base)) + 512),
            expect);

  // An empty pool keeps its place in the table, so later pool numbers do not shift, but it gets no
  // memory and its base stays 0.
  EXPECT_EQ(p[3].size, 0u);
  EXPECT_EQ(p[3].base, 0u);

  EXPECT_EQ(p[4].extra, 1);
  EXPECT_EQ(p[4].mem_class, 15);
  EXPECT_EQ(p[4].size, 512u);
  EXPECT_EQ(std::memcmp(P(p[4].base), pattern(509, 90).data(), 509), 0);
}

TEST_F(SectionTest, DecodesEveryPointerIntoItsPool) {
  std::vector<uint32_t> w = section(4096, mixed_plan());
  // The decoder works with a current pool and offset. A short word holds the pool from bit 22 and
  // the offset divided by 64 below it, so its offsets are multiples of 256. A long form is (pool
  // << 3) | 3 plus a raw offset word. A bare word with its two low bits clear is an offset in the
  // current pool, and a 3 announces a run word of count and signed 16-bit step.
  const std::vector<uint32_t> ptr_words = {
      (1u << 22) | 1,                 // pool 1, offset 0
      3, (3u << 16) | 0x400,          // three more, step 1024
      1,                              // null
      (2u << 2) | 1,                  // two markers
      (2u << 3) | 3, 0x1235,          // pool 2, odd offset (long form)
      0x2000,                         // offset word in pool 2
      (3u << 22) | (256u >> 6) | 1,   // pool 3, offset 256
      3, (3u << 16) | 0xFFC0,         // step -64, three times
      (5u << 22) | 1,                 // pool 5
  };
  w.insert(w.end(), ptr_words.begin(), ptr_words.end());
  auto d = load(w);
  ASSERT_EQ(d->error_text(), nullptr);
  auto const& p = fa_->pools();
  void const* out[14];
  fa_->deserialize_blocks(*d, out, 14);
  const uint32_t t = W(tcm_base_);
  const uint32_t expect[14] = {t,
                               t + 1024,
                               t + 2048,
                               t + 3072,
                               0,
                               2,
                               2,
                               p[1].base + 0x1235,
                               p[1].base + 0x2000,
                               p[2].base + 256,
                               p[2].base + 192,
                               p[2].base + 128,
                               p[2].base + 64,
                               p[4].base};
  for (unsigned i = 0; i < 14; ++i) EXPECT_EQ(W(out[i]), expect[i]) << i;
  EXPECT_EQ(d->bytes_left(), 0u);
  // Null and marker entries pass the check along with real blocks. The highest TCM block starts at
  // 3072, so 64 bytes end at 3136 inside the 4096-byte pool, whereas the 2048 bytes tried next
  // would end at 5120.
  EXPECT_TRUE(fa_->blocks_within_plan(out, 14, 64));
  EXPECT_FALSE(fa_->blocks_within_plan(out, 4, 2048));  // the last TCM block runs past pool 1
  // Pins the upper bound exactly: a block may end at the pool's last byte, one byte more is
  // refused, and a block that starts at the end is outside even with size 1.
  void const* edge = P(p[1].base + 12288 - 64);
  EXPECT_TRUE(fa_->blocks_within_plan(&edge, 1, 64));
  EXPECT_FALSE(fa_->blocks_within_plan(&edge, 1, 65));
  void const* outside = P(p[1].base + 12288);
  EXPECT_FALSE(fa_->blocks_within_plan(&outside, 1, 1));
}

TEST_F(SectionTest, TcmUsedAboveAvailableIsOnlyAMessage) {
  testing::internal::CaptureStdout();
  // Only the used-size word is too large here; the pool itself asks for 1024 bytes and fits. The
  // load therefore succeeds, in contrast to the oversized pool 1 in the refusal cases.
  auto d = load(section(kTcmBytes + 1, {{1024, 1, 0x001}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "fa_alloc.cc:776:ERROR:TCM size used during allocation (65537) it greater than the current TCM size "
            "(65536)\n");
  EXPECT_EQ(d->error_text(), nullptr);
}

TEST_F(SectionTest, AperturePoolPlacesApertures) {
  // With no aperture sizes set, aperture 0 takes the whole pool. Its 70000 bytes round up to two
  // units of 65536, hence 131072.
  auto d = load(section(0, {{0, 1, 0x001}, {70000, 65536, 0x002}}));
  ASSERT_EQ(d->error_text(), nullptr);
  EXPECT_EQ(fa_->aperture_base(0), fa_->pools()[1].base);
  EXPECT_EQ(fa_->aperture_size(0), 131072u);
  EXPECT_EQ(fa_->first_aperture_base(), fa_->pools()[1].base);

  auto b = make();
  // Aperture 0 has size 0 and so gets no base, and the first aperture base is that of aperture 1.
  // Aperture 2 follows after the 4096 bytes of aperture 1 and a gap of 65536, which the
  // 200000-byte pool has room for.
  b->set_aperture_sizes(0, 4096, 8192);
  const std::vector<uint32_t> w2 = section(0, {{0, 1, 0x001}, {200000, 65536, 0x002}});
  auto d2 = reader(w2);
  b->deserialize(*d2);
  ASSERT_EQ(d2->error_text(), nullptr);
  const uint32_t base = b->pools()[1].base;
  EXPECT_EQ(b->aperture_base(0), 0u);
  EXPECT_EQ(b->aperture_base(1), base);
  EXPECT_EQ(b->aperture_base(2), base + 4096 + 65536);
  EXPECT_EQ(b->first_aperture_base(), base);
}

// ---- refused sections ----

struct BadSection {
  char const* name;
  std::vector<uint32_t> words;
  char const* message;  // part of the printed line
};

// Takes the vector by value so that the caller's good section stays intact from case to case. The
// checked at() throws on a wrong index instead of writing outside the vector.
std::vector<uint32_t> with(std::vector<uint32_t> w, size_t i, uint32_t v) {
  w.at(i) = v;
  return w;
}

TEST_F(SectionTest, BadSectionsFailTheLoad) {
  const std::vector<uint32_t> good = section(4096, mixed_plan());
  const size_t end = good.size() - 1;
  // Three header words and five entries of three words put the tag of pool 3 at index 18 and its
  // byte length at index 19.
  const size_t tag3 = 3 + 15;  // first constant-pool tag
  // Each case breaks one rule, and the expected text includes the source line of the check so that
  // a refusal for another reason does not pass. The pool counts sit on both sides of the limit:
  // 0x4000000 passes the range check but fails for lack of entries, while 0x4000001 fails the
  // range check. The content length 513 is one above the rounded pool size of 512. Moving the
  // checks in the allocator source means updating these numbers.
  const std::vector<BadSection> cases = {
      {"no pools", {4, 0, 0}, ":836:ERROR:pool count not sane"},
      {"too many pools", {4, 0, 0x4000001}, ":836:ERROR:pool count not sane"},
      {"most pools, short blob", {4, 0, 0x4000000, 0, 1, 1}, ":837:ERROR:"},
      {"count beyond entries", with(good, 2, 1000), ":837:ERROR:"},
      {"align 0", with(good, 4, 0), ":846:ERROR:bad align code 0 in pool 1"},
      {"align 3", with(good, 7, 3), ":846:ERROR:bad align code 3 in pool 2"},
      {"align 131072", with(good, 7, 131072), ":846:ERROR:bad align code 131072 in pool 2"},
      {"first not TCM", with(good, 5, 0), ":852:ERROR:first is not TCM"},
      {"TCM too large", with(good, 3, kTcmBytes + 1), ":854:ERROR:pickled tcm size 65537 is larger than available 65536"},
      {"class 1 later", with(good, 8, 1), ":862:ERROR:bad mem class 1 in pool 2"},
      {"class 3", with(good, 8, 3), ":862:ERROR:bad mem class 3 in pool 2"},
      {"class 16", with(good, 8, 16), ":862:ERROR:bad mem class 16 in pool 2"},
      {"shared pool", with(good, 8, 0x102), ":876:ERROR:did not get shared memory for pool 2"},
      {"huge pool", with(good, 6, 0xFFFFFFFFu), ":866:ERROR:"},
      {"pools beyond memory", section(0, {{0, 1, 1}, {0x30000000, 256, 0}, {0x30000000, 256, 0}}), ":866:ERROR:"},
      {"bad pool tag", with(good, tag3, tag(4)), ":917:ERROR:bad deserialize"},
      {"content longer than pool", with(good, tag3 + 1, 513), ":919:ERROR:"},
      {"bad end tag", with(good, end, tag(5)), ":925:ERROR:bad deserialize"},
  };
  for (BadSection const& c : cases) {
    auto a = make();
    auto d = reader(c.words);
    testing::internal::CaptureStdout();
    a->deserialize(*d);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(d->error_text(), nullptr) << c.name;
    // The stream carries one general text for every refusal; the specific reason appears only in
    // the printed output, so both are checked.
    EXPECT_STREQ(d->error_text(), "failed to deserialize pools") << c.name;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("fa_alloc.cc:783:ERROR:failed to deserialize pools\n"), std::string::npos) << c.name;
    EXPECT_FALSE(a->table_read()) << c.name;
  }
}

TEST_F(SectionTest, EveryTruncationFails) {
  const std::vector<uint32_t> good = section(4096, mixed_plan());
  // The cut runs from an empty stream to one missing just its end tag. Depending on where the data
  // stops, the loader either reports an error on the stream or the read throws length_error;
  // either counts as failure.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<uint32_t> w(good.begin(), good.begin() + cut);
    auto a = make();
    auto d = reader(w);
    testing::internal::CaptureStdout();
    bool threw = false;
    try {
      a->deserialize(*d);
    } catch (std::length_error const&) {
      threw = true;
    }
    // The capture has to be closed on the throwing path too, because googletest allows one stdout
    // capture at a time and the next round opens another.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threw || d->error_text() != nullptr) << "cut at word " << cut;
  }
}

TEST_F(SectionTest, CorruptedWordsNeverReadOutOfBounds) {
  // Every word replaced by a few hostile values: the load either holds
  // together or fails, and never touches memory it does not own.
  const std::vector<uint32_t> good = section(4096, mixed_plan());
  const uint32_t values[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x0000FFFFu, 4096};
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint32_t v : values) {
      auto a = make();
      const std::vector<uint32_t> w = with(good, i, v);
      auto d = reader(w);
      testing::internal::CaptureStdout();
      try {
        a->deserialize(*d);
      } catch (std::length_error const&) {
      }
      testing::internal::GetCapturedStdout();
      // Some replacements still give a valid section, for example one inside stored content or one
      // equal to the old word, so success is allowed and only then are the pools examined.
      if (d->error_text() == nullptr && a->table_read()) {
        for (fa::pool_t const& p : a->pools()) {
          // Empty pools legitimately have base 0, and the class 1 pool sits in the TCM supplied to
          // the allocator; the remaining pools must have received memory.
          if (p.mem_class != 1 && p.size != 0) {
            EXPECT_NE(p.base, 0u);
          }
        }
      }
    }
  }
}

// ---- pointer decoding ----

struct BadPointers {
  char const* name;
  std::vector<uint32_t> words;
  unsigned count;
  char const* text;  // the stream's error text
  char const* line;  // the printed line
};

TEST_F(SectionTest, BadEncodingsFailTheLoad) {
  // Pools: 1 = TCM of 4096 bytes, 2 = main memory of 12288, 3 = constant of 512.
  const uint32_t p1 = (1u << 22) | 1;
  // Offsets equal to the pool size are already out of range: 4096 in pool 1, 12288 in pool 2, and
  // even 0 in the empty pool 4. A null clears the current pool, so a bare offset after it has no
  // base. Runs need at least three entries, no more than are left to fill, and a step such as 64
  // rather than 32. The two format-4 cases have a valid run word but leave the pool, by reaching 3
  // * 2048 = 6144 or by stepping to -64.
  const std::vector<BadPointers> cases = {
      {"offset first", {0x10}, 1, "bad encoding", ":1107:ERROR:bad encoding"},
      {"offset past pool", {p1, 4096}, 2, "bad encoding", ":1107:ERROR:bad encoding"},
      {"offset after null", {p1, 1, 0x10}, 3, "bad encoding", ":1107:ERROR:bad encoding"},
      {"more markers than left", {(3u << 2) | 1}, 2, "bad encoding", ":1128:ERROR:bad encoding"},
      {"markers above 255", {(256u << 2) | 1}, 300, "bad encoding", ":1128:ERROR:bad encoding"},
      {"low bits 111", {7}, 1, "bad encoding", ":1142:ERROR:bad encoding"},
      {"low bits 111 high", {0xFFFFFFFFu}, 1, "bad encoding", ":1142:ERROR:bad encoding"},
      {"run of 2", {p1, 3, (2u << 16) | 64}, 3, "bad encoding", ":1153:ERROR:bad encoding"},
      {"run longer than left", {p1, 3, (5u << 16) | 64}, 4, "bad encoding", ":1153:ERROR:bad encoding"},
      {"run step 32", {p1, 3, (3u << 16) | 32}, 4, "bad encoding", ":1153:ERROR:bad encoding"},
      {"run without pool", {3, (3u << 16) | 64}, 3, "bad encoding", ":1153:ERROR:bad encoding"},
      {"run past pool end", {p1, 3, (3u << 16) | 2048}, 4, "bad format-4", ":1164:ERROR:bad format-4"},
      {"run before pool base", {p1, 3, (3u << 16) | 0xFFC0}, 4, "bad format-4", ":1164:ERROR:bad format-4"},
      {"short offset past pool", {(1u << 22) | (4096u >> 6) | 1}, 1, "bad offset", ":1180:ERROR:bad offset"},
      {"short in empty pool", {(4u << 22) | 1}, 1, "bad offset", ":1180:ERROR:bad offset"},
      {"long offset past pool", {(2u << 3) | 3, 12288}, 1, "bad offset", ":1180:ERROR:bad offset"},
      {"short pool past table", {(6u << 22) | 1}, 1, "bad pool number", ":1172:ERROR:"},
      {"long pool past table", {(1000u << 3) | 3, 0}, 1, "bad pool number", ":1172:ERROR:"},
  };
  for (BadPointers const& c : cases) {
    auto a = make();
    std::vector<uint32_t> w = section(4096, mixed_plan());
    const size_t at = w.size();
    w.insert(w.end(), c.words.begin(), c.words.end());
    auto d = reader(w);
    a->deserialize(*d);
    ASSERT_EQ(d->error_text(), nullptr) << c.name;
    // Outputs start as a recognisable value so that the last loop can show that a failed decode
    // overwrites the whole array, including entries it never reached.
    std::vector<void const*> out(c.count, P(0x5555));
    testing::internal::CaptureStdout();
    bool threw = false;
    try {
      a->deserialize_blocks(*d, out.data(), c.count);
    } catch (std::exception const&) {
      threw = true;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threw) << c.name;
    EXPECT_STREQ(d->error_text(), c.text) << c.name;
    EXPECT_NE(printed.find(c.line), std::string::npos) << c.name << ": " << printed;
    for (void const* p : out) EXPECT_NE(p, P(0x5555)) << c.name << ": stale pointer left";
    (void)at;
  }
}

TEST_F(SectionTest, TruncatedPointerWordsThrow) {
  // The tails stop at different points: before the first word, after a run announcement without
  // its run word, after a long form without its offset, and after one complete pointer when four
  // were requested.
  const std::vector<std::vector<uint32_t>> tails = {{}, {3}, {(2u << 3) | 3}, {(1u << 22) | 1}};
  for (auto const& tail : tails) {
    auto a = make();
    std::vector<uint32_t> w = section(4096, mixed_plan());
    w.insert(w.end(), tail.begin(), tail.end());
    auto d = reader(w);
    a->deserialize(*d);
    void const* out[4] = {P(0x5555), P(0x5555), P(0x5555), P(0x5555)};
    testing::internal::CaptureStdout();
    EXPECT_THROW(a->deserialize_blocks(*d, out, 4), std::length_error);
    testing::internal::GetCapturedStdout();
    for (void const* p : out) EXPECT_NE(p, P(0x5555));
  }
}

// ---- writing ----

class WriterTest : public AllocatorTest {
 protected:
  // Writes the section (which builds the pointer lookup) and returns its words.
  std::vector<uint32_t> write_section() {
    Writer w(1u << 20);
    // The writer must be in state 1 for this call, and serialize moves it to 2. Tests call this
    // before write_ptrs, since pointers can be encoded only once the lookup exists.
    w.s.section_state = 1;
    fa_->serialize(w.s);
    EXPECT_EQ(w.s.section_state, 2);
    return w.words();
  }
  std::vector<uint32_t> write_ptrs(std::vector<void const*> const& ptrs) {
    Writer w;
    fa_->serialize_blocks(w.s, ptrs.data(), 2048, unsigned(ptrs.size()));
    EXPECT_EQ(w.s.error_text(), nullptr);
    return w.words();
  }
  // Decodes the words against a fresh allocator loaded from the same section.
  std::vector<void const*> read_back(std::vector<uint32_t> const& sec, std::vector<uint32_t> const& ptr_words,
                                     unsigned n) {
    reload_ = make(&other_graph_);
    // Pointer words are appended directly behind the section because one stream serves both calls:
    // deserialize stops after the end tag and deserialize_blocks continues there.
    std::vector<uint32_t> all(sec.begin() + 1, sec.end());  // the loader consumes the marker
    all.insert(all.end(), ptr_words.begin(), ptr_words.end());
    words_ = all;
    auto d = reader(words_);
    reload_->deserialize(*d);
    EXPECT_EQ(d->error_text(), nullptr);
    std::vector<void const*> out(n);
    reload_->deserialize_blocks(*d, out.data(), n);
    EXPECT_EQ(d->bytes_left(), 0u);
    return out;
  }
  // Declared before reload_, which is built on it, so that members being destroyed in reverse
  // order remove the allocator before its graph.
  FakeGraph other_graph_;
  // Kept as a member because the pointers returned by read_back lead into this allocator's pools,
  // and the test reads through them afterwards.
  std::unique_ptr<FancyAllocator> reload_;
  std::vector<uint32_t> words_;
};

TEST_F(WriterTest, TcmOnlySection) {
  fa_->set_tcm_pool(tcm_base_, 4096);
  EXPECT_EQ(write_section(), (std::vector<uint32_t>{0xFA0000FAu, 4, 4096, 1, 4096, 1024, 0x001, tag(2)}));
  EXPECT_EQ(fa_->mode(), Mode::AllocComplete);
}

TEST_F(WriterTest, PointerEncodings) {
  write_section();
  const uint8_t* t = tcm_base_;
  auto steps = [&](unsigned first, int step, unsigned n) {
    std::vector<void const*> v;
    // The index is cast to int so that a negative step multiplies as a signed value. Unsigned
    // arithmetic would turn -2048 into a large positive offset on a 64-bit host.
    for (unsigned i = 0; i < n; ++i) v.push_back(t + first + int(i) * step);
    return v;
  };
  struct Case {
    char const* name;
    std::vector<void const*> ptrs;
    std::vector<uint32_t> words;
  };
  std::vector<void const*> long_run = steps(0, 64, 300);
  // The writer picks the shortest form that fits. Eight pointers 2048 apart become one short word
  // and a run of 7, but a step of 32 or only two remaining pointers fall back to bare offsets. A
  // run holds at most 255 entries, so 300 pointers split into 1 + 255 + 44. An offset of 64 needs
  // the long form, and after a null the pool must be named again.
  const std::vector<Case> cases = {
      {"null and markers", {nullptr, P(2), P(2), P(2)}, {1, 0x0000000D}},
      {"eight by 2048", steps(0, 2048, 8), {(1u << 22) | 1, 3, (7u << 16) | 2048}},
      {"eight by 32", steps(0, 32, 8), {(1u << 22) | 1, 32, 64, 96, 128, 160, 192, 224}},
      {"three left", steps(0, 2048, 3), {(1u << 22) | 1, 2048, 4096}},
      {"downwards", steps(14336, -2048, 8), {(1u << 22) | (14336u >> 6) | 1, 3, (7u << 16) | 0xF800}},
      {"run capped at 255", long_run, {(1u << 22) | 1, 3, (255u << 16) | 64, 3, (44u << 16) | 64}},
      {"odd offset", {t + 1}, {(1u << 3) | 3, 1}},
      {"offset not a multiple of 256", {t + 64, t + 128}, {(1u << 3) | 3, 64, 128}},
      {"pool change after null", {t, nullptr, t + 256}, {(1u << 22) | 1, 1, (1u << 22) | 4 | 1}},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(write_ptrs(c.ptrs), c.words) << c.name;
  }
}

TEST_F(WriterTest, UnrecognisedPointerIsWrittenAsNullWithError) {
  write_section();
  int stray = 0;
  void const* p = &stray;
  Writer w;
  testing::internal::CaptureStdout();
  fa_->serialize_block(w.s, p, 4);
  const std::string out = testing::internal::GetCapturedStdout();
  // The word 1 is the null encoding, so the stream keeps one entry per pointer even though the
  // error is recorded.
  EXPECT_EQ(w.words(), std::vector<uint32_t>{1});
  EXPECT_STREQ(w.s.error_text(), "Unrecognized pointer");
  EXPECT_NE(out.find("fa_alloc.cc:1052:ERROR:<<<Unrecognized ptr="), std::string::npos);
}

TEST_F(WriterTest, SectionAndPointersRoundTrip) {
  constexpr uint32_t MiB = 1u << 20;
  // Constant data in persistent blocks: two small ones packed together and
  // one large enough for a pool of its own.
  void* c1 = nullptr;
  void* c2 = nullptr;
  void* big = nullptr;
  fa_->allocate_persistent_blocks(&c1, 1, 1000, 256, 2);
  fa_->allocate_persistent_blocks(&c2, 1, 3000, 256, 2);
  fa_->allocate_persistent_blocks(&big, 1, 2 * MiB + 100, 256, 2);
  std::vector<uint8_t> d1 = pattern(1000, 1), d2 = pattern(3000, 2), d3 = pattern(2 * MiB + 100, 3);
  std::memcpy(c1, d1.data(), d1.size());
  std::memcpy(c2, d2.data(), d2.size());
  std::memcpy(big, d3.data(), d3.size());
  // A main-memory pool and an aperture pool of the plan.
  auto [main_base, main_pool] = fa_->add_pool(4096, 40000, fa::kClassMain);
  fa_->add_pool(65536, 70000, fa::kClassAperture);
  const std::vector<uint32_t> sec = write_section();
  ASSERT_EQ(fa_->pool_count(), 5u);  // TCM, main, aperture, the big block, the other two

  char* mb = static_cast<char*>(main_base);
  // The list mixes encodings on purpose: offsets in several pools, five main-memory blocks 4096
  // apart that can form a run, a null that clears the current pool, and the odd offset 7 that
  // needs the long form.
  const std::vector<void const*> ptrs = {c1, c2, big, static_cast<char*>(big) + 2 * MiB, tcm_base_ + 2048,
                                         mb, mb + 4096, mb + 8192, mb + 12288, mb + 16384, nullptr, mb + 7};
  const std::vector<uint32_t> pw = write_ptrs(ptrs);
  const std::vector<void const*> back = read_back(sec, pw, unsigned(ptrs.size()));

  auto const& rp = reload_->pools();
  auto const& op = fa_->pools();
  ASSERT_EQ(rp.size(), op.size());
  for (size_t i = 0; i < rp.size(); ++i) {
    EXPECT_EQ(rp[i].size, op[i].size) << i;
    EXPECT_EQ(rp[i].mem_class, op[i].mem_class) << i;
    EXPECT_EQ(rp[i].extra, op[i].extra) << i;
    // Loading raises smaller alignments to 256, so the expected value is the larger of the two.
    EXPECT_EQ(rp[i].align, std::max(op[i].align, 256u)) << i;
  }
  EXPECT_EQ(std::memcmp(back[0], d1.data(), d1.size()), 0);
  EXPECT_EQ(std::memcmp(back[1], d2.data(), d2.size()), 0);
  EXPECT_EQ(std::memcmp(back[2], d3.data(), d3.size()), 0);
  EXPECT_EQ(back[3], static_cast<char const*>(back[2]) + 2 * MiB);
  EXPECT_EQ(back[4], tcm_base_ + 2048);
  // Pool numbers returned by add_pool start at 1, hence the subtraction. Main memory may land
  // elsewhere after reloading, so offsets are compared against the new base rather than the old
  // pointers.
  const uint32_t rmain = rp[main_pool - 1].base;
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(W(back[5 + i]), rmain + 4096 * i) << i;
  EXPECT_EQ(back[10], nullptr);
  EXPECT_EQ(W(back[11]), rmain + 7);
  EXPECT_TRUE(reload_->blocks_within_plan(back.data(), unsigned(back.size()), 1));

  // The reloaded plan writes the same section again.
  Writer again(1u << 20);
  reload_->serialize(again.s);
  // Equality covers the marker, table and stored content, so loading must lose nothing that the
  // writer puts out.
  EXPECT_EQ(again.words(), sec);
}

}  // namespace
