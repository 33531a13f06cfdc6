/*
 * Checks the word layout of the blob header in both directions, the in-memory searches over a
 * finished header, and the text of the options record. A header is a magic word, a word with
 * content type and length, tagged records, and an end word that the length includes. Writer tests
 * compare words at computed positions; reader tests build headers with header_words or container
 * and then damage one thing at a time. MapOptions supplies the option values, and the options text
 * also decides how long the Op record is.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blob_words.h"
#include "serialize/options_record.h"
#include "serialize/pickle_header.h"

namespace {

using blobtest::Outcome;
using blobtest::Reader;
using blobtest::run_reader;
using blobtest::Words;

// Option values by key: 0, false, 0.0 and "" unless set.
class MapOptions : public kora::OptionsRecordValues {
 public:
  // Serves the int, size and bool getters alike; a bool option is true for a nonzero value.
  std::map<std::string, long long> ints;
  std::map<std::string, double> doubles;
  std::map<std::string, std::string> texts;
  int int_option(char const* k) const override { return int(get(ints, k)); }
  size_t size_option(char const* k) const override { return size_t(get(ints, k)); }
  bool bool_option(char const* k) const override { return get(ints, k) != 0; }
  double double_option(char const* k) const override {
    auto it = doubles.find(k);
    return it == doubles.end() ? 0.0 : it->second;
  }
  // The view points into the string held by the map, so it is valid just as long as that entry is
  // neither changed nor erased.
  std::string_view text_option(char const* k) const override {
    auto it = texts.find(k);
    return it == texts.end() ? std::string_view() : std::string_view(it->second);
  }

 private:
  static long long get(std::map<std::string, long long> const& m, char const* k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
};

MapOptions default_options() {
  MapOptions o;
  o.ints["O"] = 2;
  o.ints["vtcm_mb"] = 8;
  o.ints["min_arch"] = 73;
  return o;
}

// The low half counts the words of the record including this one, so a payload of 4 words gives 5.
// Nothing is masked: a count above 0xFFFF would spill into the tag.
constexpr uint32_t rec(uint16_t tag, unsigned words) { return (uint32_t(tag) << 16) | words; }

TEST(PickleHeaderWriter, GraphBlobHeaderWords) {
  const MapOptions opts = default_options();
  const std::string options_text = kora::make_options_string(opts);
  // Text plus NUL rounded up to whole words, plus one record word, in a single division. For 10
  // characters, 11 bytes take 3 words and the record 4; (10 + 1 + 7) / 4 is 4 as well.
  const unsigned op_words = unsigned(options_text.size() + 1 + 7) / 4;
  const Words w = blobtest::write_words(
      [&](kora::Serializer& s) { kora::serialize_pickle_header(s, opts, nullptr, nullptr); }, 8192);
  // Id, Sz, Vr and Op records, then 3 for the two leading words and the end word. Id starts at
  // word 2, so Sz is at 53, Vr at 58 and Op at 61.
  const unsigned header = 51 + 5 + 3 + op_words + 3;
  ASSERT_EQ(w.size(), header);
  EXPECT_EQ(w[0], 0x7309F72Bu);
  EXPECT_EQ(w[1], (1u << 16) | header);
  EXPECT_EQ(w[2], rec(0x6449, 51));
  // No identification was given, so the 50 payload words of the Id record stay zero while the
  // record keeps its full length.
  for (unsigned i = 3; i < 53; ++i) EXPECT_EQ(w[i], 0u) << i;
  EXPECT_EQ(w[53], rec(0x7A53, 5));
  EXPECT_EQ(w[54], 0u);
  // vtcm_mb is 8 in the options and is stored multiplied by 4096, as 32768; min_arch is stored
  // unscaled two words further on.
  EXPECT_EQ(w[55], 8u * 4096u);
  EXPECT_EQ(w[56], 0u);
  EXPECT_EQ(w[57], 73u);
  EXPECT_EQ(w[58], rec(0x7256, 3));
  EXPECT_EQ(std::memcmp(&w[59], "995b161\0", 8), 0);
  EXPECT_EQ(w[61], rec(0x704F, op_words));
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(&w[62])), options_text);
  EXPECT_EQ(w[header - 1], 0x7A5A0001u);
  // In memory the tags read as their two characters.
  EXPECT_EQ(std::memcmp(reinterpret_cast<char const*>(&w[2]) + 2, "Id", 2), 0);

  // Read back: everything but the Id and Op records, exactly H words.
  Words blob = w;
  // A word behind the header. Getting it back from the next read proves that the header reader
  // consumed exactly the header, skipped records included.
  blob.push_back(0xFA0000FAu);
  Reader r(blob);
  kora::PickleHeaderInfo info;
  ASSERT_EQ(kora::pickle_header_read(r.d, info), 0);
  EXPECT_EQ(info.content_type, 1u);
  EXPECT_EQ(info.vtcm_need, 8u * 4096u);
  EXPECT_EQ(info.size_reserved, 0u);
  EXPECT_EQ(info.min_arch, 73u);
  EXPECT_STREQ(info.build_tag, "995b161");
  EXPECT_EQ(r.d.word(), 0xFA0000FAu);
}

TEST(PickleHeaderWriter, IdentificationSubBlobContainerAndExtraRecords) {
  const MapOptions opts = default_options();
  // 250 characters and the NUL are 251 bytes, padded to 252, which is 63 words and 64 with the
  // record word. That exceeds the usual 51, so the record grows; the short text "net" keeps 51.
  const std::string long_id(250, 'x');
  Words w = blobtest::write_words(
      [&](kora::Serializer& s) { kora::serialize_pickle_header(s, opts, long_id.c_str(), nullptr); }, 8192);
  EXPECT_EQ(w[2], rec(0x6449, 1 + 252 / 4)) << "the text and its NUL, padded";
  w = blobtest::write_words(
      [&](kora::Serializer& s) { kora::serialize_pickle_header(s, opts, "net", nullptr); }, 8192);
  EXPECT_EQ(w[2], rec(0x6449, 51));
  EXPECT_EQ(std::memcmp(&w[3], "net\0", 4), 0);

  // Sub-blob: no Id, no Op.
  w = blobtest::write_words([&](kora::Serializer& s) {
    // blob_id must be set before the header is written, since it selects the form. A value of 2
    // drops Id and Op and leaves 2 + 5 + 3 + 1 = 11 words; -1, further down, selects the container
    // magic and type 0x8001.
    s.blob_id = 2;
    kora::serialize_pickle_header(s, opts, nullptr, nullptr);
  });
  ASSERT_EQ(w.size(), 11u);
  EXPECT_EQ(w[1], (1u << 16) | 11u);
  EXPECT_EQ(w[2], rec(0x7A53, 5));
  Reader sub(w);
  kora::PickleHeaderInfo info;
  EXPECT_EQ(kora::pickle_header_read(sub.d, info), 0);
  EXPECT_EQ(sub.d.bytes_left(), 0u);

  // Container, with extra writers (a tag-0 writer counts nothing).
  auto extra = std::make_unique<kora::PHeaderFldWriterUInt>(0x6354, std::vector<uint32_t>{0, 4, 0x10001, 2});
  // Each writer owns the next one through a unique_ptr, so extra keeps the whole chain alive while
  // the serializer works with a plain pointer to its head.
  extra->set_next(std::make_unique<kora::PHeaderFldWriterZeros>(0, 40));
  extra->next_writer()->set_next(std::make_unique<kora::PHeaderFldWriterZeros>(0x5858, 5));
  w = blobtest::write_words([&](kora::Serializer& s) {
    s.blob_id = -1;
    kora::serialize_pickle_header(s, opts, nullptr, extra.get());
  }, 8192);
  EXPECT_EQ(w[0], 0x3790FA5Cu);
  EXPECT_EQ(w[1] >> 16, 0x8001u);
  // Positions are counted back from the end, which keeps them independent of the options text. The
  // end word is at -1. The 5 zero bytes round up to 2 words, 3 with the record word, at -4; the
  // four values of the first writer make 5 words at -9. The tag 0 writer between them takes no
  // space.
  const unsigned header = w[1] & 0xFFFF;
  ASSERT_EQ(w.size(), header);
  EXPECT_EQ(w[header - 9], rec(0x6354, 5));
  EXPECT_EQ(w[header - 4], rec(0x5858, 3));
  EXPECT_EQ(w[header - 1], 0x7A5A0001u);

  // Once the stream holds an error text no further records are written.
  w = blobtest::write_words([&](kora::Serializer& s) {
    // With an error already set, just the magic, the length word and the end word come out, hence
    // 3 words.
    s.set_error("earlier failure");
    kora::serialize_pickle_header(s, opts, nullptr, nullptr);
  });
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2], 0x7A5A0001u);
}

TEST(PickleHeaderWriter, LongWriterChainsAreDestroyedIteratively) {
  auto head = std::make_unique<kora::PHeaderFldWriterZeros>(0, 4);
  kora::PHeaderFldWriterBase* tail = head.get();
  // With 200000 links, a destructor that let each unique_ptr destroy the next would nest one call
  // per link. The tail pointer makes appending cheap, as the chain is not walked again for each
  // link.
  for (int i = 0; i < 200000; ++i) {
    tail->set_next(std::make_unique<kora::PHeaderFldWriterZeros>(0, 4));
    tail = tail->next_writer();
  }
  head.reset();  // must not run out of stack
  SUCCEED();
}

// Builds a header from tag and payload pairs. A header_len of 0 or more replaces the true length,
// so a test can make the header claim less than it holds.
Words header_words(std::vector<std::pair<uint16_t, Words>> const& records, uint32_t magic = 0x7309F72Bu,
                   int header_len = -1) {
  Words w = {magic, 0};
  for (auto const& [tag, payload] : records) {
    w.push_back(rec(tag, unsigned(payload.size() + 1)));
    w.insert(w.end(), payload.begin(), payload.end());
  }
  w.push_back(0x7A5A0001u);
  // Filled in last, because the length is known only once the records and the end word are in
  // place.
  w[1] = (1u << 16) | unsigned(header_len < 0 ? w.size() : unsigned(header_len));
  return w;
}

// A payload of the smallest Sz length the tests see accepted. The checks expect the second word,
// 16, as vtcm_need and the fourth, 68, as min_arch.
const Words kSz = {0, 16, 0, 68};
// Little-endian text: 0x62353939 reads as "995b" in memory and 0x00313631 as "161" with its NUL.
const Words kVr = {0x62353939, 0x00313631};

TEST(PickleHeaderReader, ResultCodesTable) {
  struct Case {
    const char* name;
    Words blob;
    int result;
  };
  // The blob really has 2 + 5 + 3 + 1 = 11 words; only the claimed length is lowered to 6.
  Words six = header_words({{0x7A53, kSz}, {0x7256, kVr}});
  six[1] = (1u << 16) | 6u;
  // The code tells how far the reader got: -1 for magic or header length, -2 for Id, -3 for Sz, -4
  // for Vr. Id may be absent, but Sz has to come before Vr. An Sz record in words 2 to 6 of a
  // header that claims 7 words is refused too, although it ends exactly at that length.
  const std::vector<Case> cases = {
      {"complete", header_words({{0x6449, Words(50)}, {0x7A53, kSz}, {0x7256, kVr}, {0x704F, {0x003D4F}}}), 0},
      {"no Id record", header_words({{0x7A53, kSz}, {0x7256, kVr}}), 0},
      {"bad magic", header_words({{0x7A53, kSz}, {0x7256, kVr}}, 0x12345678u), -1},
      {"header length 6", six, -1},
      {"Id of length 0", {0x7309F72Bu, (1u << 16) | 12u, rec(0x6449, 0), 0, 0, 0, 0, 0, 0, 0, 0, 0x7A5A0001u}, -2},
      {"Id beyond the header", {0x7309F72Bu, (1u << 16) | 12u, rec(0x6449, 10), 0, 0, 0, 0, 0, 0, 0, 0, 0x7A5A0001u},
       -2},
      {"Vr first", header_words({{0x7256, kVr}, {0x7A53, kSz}}), -3},
      {"short Sz", header_words({{0x7A53, {0, 1, 2}}, {0x7256, kVr}}), -3},
      {"Sz beyond the header", header_words({{0x7A53, kSz}, {0x7256, kVr}}, 0x7309F72Bu, 7), -3},
      {"Vr missing", header_words({{0x7A53, kSz}, {0x704F, kVr}}), -4},
      {"empty Vr", header_words({{0x7A53, kSz}, {0x7256, {}}, {0x704F, kVr}}), -4},
      {"container magic", header_words({{0x7A53, kSz}, {0x7256, kVr}}, 0x3790FA5Cu), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.blob);
    kora::PickleHeaderInfo info;
    EXPECT_EQ(kora::pickle_header_read(r.d, info), c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.d.bytes_left(), 0u);
      EXPECT_EQ(info.vtcm_need, 16u);
      EXPECT_EQ(info.min_arch, 68u);
      EXPECT_STREQ(info.build_tag, "995b161");
    }
  }
}

TEST(PickleHeaderReader, LongBuildTagAndTruncatedHeaders) {
  Words vr(20);
  // The lowest byte runs from 0x41 to 0x54 and the others stay 0x41, so the 80 bytes hold no
  // terminator. The reader has to cut the tag at 64 characters and end it itself.
  for (unsigned i = 0; i < 20; ++i) vr[i] = 0x41414141u + i;  // no NUL inside
  // Sz has six payload words instead of four. The reader takes the fields it knows and must step
  // over the other two to find Vr.
  Words blob = header_words({{0x7A53, {0, 1, 2, 3, 4, 5}}, {0x7256, vr}, {0x704F, {1, 2}}});
  blob.push_back(0xFA0000FAu);
  Reader r(blob);
  kora::PickleHeaderInfo info;
  ASSERT_EQ(kora::pickle_header_read(r.d, info), 0);
  EXPECT_EQ(std::strlen(info.build_tag), 64u);
  EXPECT_EQ(info.vtcm_need, 1u);
  EXPECT_EQ(info.min_arch, 3u);
  EXPECT_EQ(r.d.word(), 0xFA0000FAu) << "the body starts right after the header";

  // Cut anywhere inside the header: the stream underflows.
  const Words full = header_words({{0x6449, Words(50)}, {0x7A53, kSz}, {0x7256, kVr}, {0x704F, {7, 7}}});
  // Cuts after 0 to 64 of the 65 words. Even losing just the end word underflows, and result keeps
  // 99 because the throw comes before the assignment.
  for (unsigned n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Words cut(full.begin(), full.begin() + n);
    Reader rc(cut);
    kora::PickleHeaderInfo i2;
    int result = 99;
    const Outcome o = run_reader(rc.d, [&](kora::Deserializer& d) { result = kora::pickle_header_read(d, i2); });
    EXPECT_EQ(o.exception, "length_error");
    EXPECT_EQ(result, 99);
  }
}

TEST(PickleHeaderMemory, SetSizesAndFindRecord) {
  const MapOptions opts = default_options();
  Words w = blobtest::write_words(
      [&](kora::Serializer& s) { kora::serialize_pickle_header(s, opts, nullptr, nullptr); }, 8192);
  // Stands for a body behind the header, so the blob is longer than the header length says.
  w.resize(w.size() + 10, 0xBEEFF00Du);
  const unsigned len = unsigned(w.size() * 4);
  const uint32_t words = len / 4;
  ASSERT_EQ(kora::pickle_header_set_sizes(w.data(), len, 0, 1, &words), 0);
  EXPECT_EQ(w[54], words);
  // The arguments after the length are first slot, count and values, for the four Sz payload words
  // starting at w[54]. Five values do not fit, nor do two from slot 3. A first slot of 0xFFFFFFFF
  // plus 2 wraps to 1 in 32 bits, so a bound test on the plain sum would accept it. Two from slot
  // 2 end exactly at the last word.
  const uint32_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(kora::pickle_header_set_sizes(w.data(), len, 0, 5, five), -1);
  EXPECT_EQ(kora::pickle_header_set_sizes(w.data(), len, 3, 2, five), -1);
  EXPECT_EQ(kora::pickle_header_set_sizes(w.data(), len, 0xFFFFFFFFu, 2, five), -1);
  EXPECT_EQ(kora::pickle_header_set_sizes(w.data(), 11, 0, 1, five), -1);
  EXPECT_EQ(kora::pickle_header_set_sizes(w.data(), len, 2, 2, five), 0);
  EXPECT_EQ(w[56], 1u);
  EXPECT_EQ(w[57], 2u);

  void const* payload = nullptr;
  // The result is the payload size in bytes, without the record word: 3 - 1 words make 8. The
  // pointer leads into w itself, so it becomes invalid when w is resized or destroyed.
  EXPECT_EQ(kora::pickle_header_find_record(w.data(), len, 0x7256, &payload), 8);
  EXPECT_EQ(payload, &w[59]);
  EXPECT_EQ(kora::pickle_header_find_record(w.data(), len, 0x6354, &payload), -1);
  // Bounded by the blob length: the Vr record does not fit 59 words.
  EXPECT_EQ(kora::pickle_header_find_record(w.data(), 59 * 4, 0x7256, &payload), -1);
  // A record of length 0 ends the walk.
  Words z = {0x7309F72Bu, (1u << 16) | 8u, rec(0x1111, 0), rec(0x7A53, 5), 0, 0, 0, 0};
  EXPECT_EQ(kora::pickle_header_set_sizes(z.data(), 32, 0, 1, five), -1);
  z[0] = 0x11111111u;
  EXPECT_EQ(kora::pickle_header_find_record(z.data(), 32, 0x1111, &payload), -1);
}

// A record that ends exactly at the bound is found; one that runs past it by
// a single word is not, whether the header length or the blob length bounds
// the walk.
TEST(PickleHeaderMemory, FindRecordAtTheExactBound) {
  void const* payload = nullptr;
  for (unsigned header_words : {10u, 12u}) {
    // Words 2..4: a record of three words; from word 5 a record of n words.
    for (unsigned n : {header_words - 5, header_words - 4}) {
      SCOPED_TRACE(testing::Message() << "header " << header_words << " record " << n);
      // The second record starts at word 5. With a bound of 10, n = 5 ends exactly there and
      // returns 4 * 4 = 16 bytes, while n = 6 would end at 11 and gives -1. Unlike in a written
      // header, no end word follows here, so the record may use the words right up to the bound.
      Words w(16, 0x5A5A5A5Au);
      w[0] = 0x7309F72Bu;
      w[1] = (1u << 16) | header_words;
      w[2] = rec(0x1111, 3);
      w[5] = rec(0x2222, n);
      const bool fits = 5 + n <= header_words;
      // Bounded by the header length (the blob is longer).
      EXPECT_EQ(kora::pickle_header_find_record(w.data(), 16 * 4, 0x2222, &payload), fits ? int(4 * (n - 1)) : -1);
      if (fits) {
        EXPECT_EQ(payload, &w[6]);
      }
      // Bounded by the blob length (the header claims more).
      w[1] = (1u << 16) | 16u;
      EXPECT_EQ(kora::pickle_header_find_record(w.data(), header_words * 4, 0x2222, &payload),
                fits ? int(4 * (n - 1)) : -1);
      // A length in bytes that is not a whole word does not count the part word.
      EXPECT_EQ(kora::pickle_header_find_record(w.data(), header_words * 4 - 1, 0x2222, &payload), -1);
      // The record before it is still found.
      EXPECT_EQ(kora::pickle_header_find_record(w.data(), header_words * 4, 0x1111, &payload), 8);
    }
  }
}

// A container with a Tc record {unused, base, entries...} and room after it.
Words container(Words const& tc_payload, unsigned total_words) {
  Words w = {0x3790FA5Cu, 0, rec(0x6354, unsigned(tc_payload.size() + 1))};
  w.insert(w.end(), tc_payload.begin(), tc_payload.end());
  w.push_back(0x7A5A0001u);
  // Set before the resize, so the header length covers the table and the end word but not the room
  // after them. total_words must not be smaller than that, or the resize would cut the header.
  w[1] = (0x8001u << 16) | unsigned(w.size());
  w.resize(total_words, 0);
  return w;
}

TEST(PickleHeaderMemory, FindBlobInContainerTable) {
  struct Case {
    const char* name;
    Words blob;
    unsigned len;  // bytes
    uint32_t id;
    unsigned size;
    long offset;  // byte offset of the result, -1 none
    const char* out;
  };
  // Base 4, then pairs of id and size, all offsets and sizes in units of 16 bytes. Blob 1 starts
  // at 4 * 16 = 64 and has 0x40 * 16 = 1024 bytes; blob 2 follows at (4 + 0x40) * 16 = 1088 with
  // 512 bytes and ends at 1600, the full length of the blob. One byte less and it no longer fits.
  const Words tc = {0, 4, 1, 0x40, 2, 0x20, 0, 0};
  const Words big = container(tc, 400);
  // Sizes add up along the table, so wrapping matters. (0x0FFFFFFF + 0x10000001) * 16 is
  // 0x200000000, whose low 32 bits are 0 and would pass a 32-bit bound test. 0xFFFFFFF0 + 0x10
  // wraps to 0 and would put the second blob at the start of the container. An entry needs both
  // words, so a 12-byte payload holds none.
  const std::vector<Case> cases = {
      {"second blob", big, 1600, 2, 512, 1088, ""},
      {"first blob", big, 1600, 1, 1024, 64, ""},
      {"second blob past the container end", big, 1599, 2, 0, -1, ""},
      {"absent id", big, 1600, 3, 0, -1, ""},
      {"flags set", container({0, 4, 1, 0x40, 0x10002, 0x20}, 400), 1600, 2, 0, -1,
       "pickle_header.cc:368:ERROR:unsupported blob flags in Tc: 00010002\n"},
      {"shorter than 32 bytes", big, 31, 1, 0, -1, ""},
      {"graph magic", [] {
         Words w = container({0, 4, 1, 0x40}, 400);
         w[0] = 0x7309F72Bu;
         return w;
       }(), 1600, 1, 0, -1, ""},
      {"payload of 16 bytes holds one entry", container({0, 4, 1, 0x10}, 400), 1600, 1, 256, 64, ""},
      {"payload of 12 bytes", container({0, 4, 1}, 400), 1600, 1, 0, -1, ""},
      {"the table's own bound", container({0, 4, 1, 0x40, 2, 0x20}, 400), 1600, 2, 512, 1088, ""},
      {"sum wraps 32 bits", container({0, 0x0FFFFFFFu, 1, 0x10000001u}, 400), 1600, 1, 0, -1, ""},
      {"offsets wrap 32 bits", container({0, 0xFFFFFFF0u, 1, 0x10, 2, 0x8}, 400), 1600, 2, 0, -1, ""},
      {"zero entry ends the table", container({0, 4, 0, 0, 2, 0x20}, 400), 1600, 2, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null pointer, so finding null afterwards proves that a failed search clears
    // it.
    void const* out = &c;
    testing::internal::CaptureStdout();
    const unsigned size = kora::pickle_header_find_blob(c.blob.data(), c.len, c.id, &out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(size, c.size);
    if (c.offset < 0) {
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(static_cast<char const*>(out) - reinterpret_cast<char const*>(c.blob.data()), c.offset);
    }
  }
  // The metadata blob is looked up under id 0xF000. It follows a blob of 0x10 units, so it starts
  // at (4 + 0x10) * 16 = 320 and has 2 * 16 = 32 bytes. Without such an entry the address is null.
  const Words meta = container({0, 4, 1, 0x10, 0xF000, 0x2}, 400);
  const kora::BlobLocation loc = kora::locate_multicore_metadata_blob(meta.data(), 1600);
  EXPECT_EQ(loc.size, 32u);
  EXPECT_EQ(static_cast<char const*>(loc.address) - reinterpret_cast<char const*>(meta.data()), (4 + 0x10) * 16);
  EXPECT_EQ(kora::locate_multicore_metadata_blob(big.data(), 1600).address, nullptr);
}

// A key that shares a start with a recent key is written as two characters and the rest. The first
// counts the keys in between, 0 for the previous one; the second is the shared length minus 3, in
// digits and then capital letters. After sched_regions, sched_timeout becomes 03timeout: previous
// key, 6 characters shared. In 0Fnum_ztu, F is 15, so 18 characters are shared.
TEST(OptionsRecord, KeysValuesAndBackReferences) {
  MapOptions o = default_options();
  o.texts["sequencer"] = "spill_furthest";
  o.ints["sched_regions"] = 4;
  o.ints["sched_timeout"] = 100;
  o.ints["sched_full_retries"] = -1;
  o.ints["largest_memory_alloc_size"] = 4096;
  // Doubles are written in hexadecimal form, so 0.5 appears as 0x1p-1 without decimal rounding.
  o.doubles["sched_threshold_ratio"] = 0.5;
  const std::string t = kora::make_options_string(o);
  EXPECT_EQ(t.rfind("O=2;initial_sequencer=;df_subsequencer=;", 0), 0u) << t;
  EXPECT_NE(t.find(";sequencer=spill_furthest;"), std::string::npos);
  EXPECT_NE(t.find(";sched_regions=4;03timeout=100;03full_retries=-1;"), std::string::npos) << t;
  EXPECT_NE(t.find("largest_memory_alloc_size=4096;"), std::string::npos);
  // Shares "sched_t" with sched_timeout, five keys back.
  EXPECT_NE(t.find(";54hreshold_ratio=0x1p-1;"), std::string::npos) << t;
  EXPECT_NE(t.find(";00sv_parallelism_enable=false;0Fnum_ztu=0;"), std::string::npos) << t;
  // Options written only when set.
  EXPECT_EQ(t.find("op_debug"), std::string::npos);
  EXPECT_EQ(t.find("skip_optimize"), std::string::npos);
  EXPECT_EQ(t.find("nn_debug_tensors"), std::string::npos);
  EXPECT_NE(t.find("quantize_graph=false;"), std::string::npos);
  o.ints["op_debug"] = 1;
  o.texts["nn_debug_tensors"] = "all";
  const std::string t2 = kora::make_options_string(o);
  EXPECT_NE(t2.find(";10debug=true;"), std::string::npos) << t2;
  EXPECT_NE(t2.find("nn_debug_tensors=all;"), std::string::npos) << t2;
  unsigned count = 0;
  (void)kora::options_record_keys(&count);
  EXPECT_EQ(count, 195u);
}

TEST(OptionsRecord, KeyHistoryChoosesTheLongestRecentMatch) {
  struct Case {
    std::vector<const char*> keys;
    const char* expected;
  };
  // Each key is compared in full, not in its shortened form. In 13q the 1 skips abcxyz and the 3
  // stands for the 6 characters of abcdef. In 92b the 9 reaches the tenth key back, the oldest
  // still considered. Z is 35, so 38 characters are covered and the other five shared ones are
  // spelled out.
  const std::vector<Case> cases = {
      {{"initial_sequencer", "df_subsequencer"}, "initial_sequencerdf_subsequencer"},
      {{"sched_regions", "sched_timeout", "sched_full_retries"}, "sched_regions03timeout03full_retries"},
      {{"df_sv_parallelism_enable", "df_sv_parallelism_num_ztu"}, "df_sv_parallelism_enable0Fnum_ztu"},
      // A key that is a prefix of a recent key: the digit and length only.
      {{"abcdef", "abcd"}, "abcdef01"},
      // The longer of two matches wins, though older.
      {{"abcdefgh", "abcxyz", "abcdefq"}, "abcdefgh00xyz13q"},
      // Only the last 10 keys count.
      {{"zzzz_a", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "zzzz_b"},
       "zzzz_ak1k2k3k4k5k6k7k8k9k10zzzz_b"},
      {{"zzzz_a", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "zzzz_b"}, "zzzz_ak1k2k3k4k5k6k7k8k992b"},
      // Shared lengths count up to 38.
      {{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"},
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0Zaaaaab"},
      // Two characters in common is no match.
      {{"abx", "aby"}, "abxaby"},
  };
  for (const Case& c : cases) {
    kora::KeyHistory h;
    std::string text;
    for (const char* k : c.keys) kora::KeyHistory::append_key(h, text, k);
    EXPECT_EQ(text, c.expected);
    // n counts all keys appended, also those too old to be matched.
    EXPECT_EQ(h.n, c.keys.size());
  }
}

TEST(OptionsRecord, TextValuesAreEscapedAndWrapped) {
  // Text that reads as a number, a number list or a boolean goes in angle brackets, which sets it
  // apart from a real number or boolean option; 9a and a lone minus stay bare. Characters with a
  // role in the format, such as the semicolon that ends an option, become a percent sign and two
  // capital hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"4", "=<4>;"},           {"-3", "=<-3>;"},
      {"false", "=<false>;"},   {"true", "=<true>;"},
      {"a1", "=a1;"},           {"0.15,0.15", "=<0.15,0.15>;"},
      {"a b", "=a%20b;"},       {"spill_furthest", "=spill_furthest;"},
      {"", "=;"},               {"-", "=-;"},
      {"-x1", "=-x1;"},         {"x-_.~+,:/", "=x-_.~+,:/;"},
      {"<=%;\xff", "=%3C%3D%25%3B%FF;"}, {"9a", "=9a;"},
  };
  for (auto const& [value, expected] : cases) {
    std::string text;
    kora::append_string_option(value, text);
    EXPECT_EQ(text, expected) << value;
  }
}

}  // namespace
