/*
 * Checks the word stream that kora::Serializer writes and kora::Deserializer reads, first as a
 * writer, then as a round trip, then on broken input. The stream carries no type marks, so the
 * round-trip tests must read values back with calls that mirror the writes in kind and order.
 * Failing reads go through run_reader, which turns the exception, the printed output and the error
 * text into an Outcome that can be compared. The last tests copy large blocks through the DMA
 * engine, whose mode and counters are global, so a fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob_words.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"

namespace {

using blobtest::Outcome;
using blobtest::Reader;
using blobtest::run_reader;
using blobtest::Words;

// 64 bytes hold exactly 16 words, so the stream is full but not yet overflowed after the first
// loop. The 17th word tips it into counting, where total_bytes() keeps growing over the whole
// stream: 100 words give 400 bytes, although the buffer holds only 64.
TEST(SerializerCounting, SmallBufferSwitchesToCountingAtThe17thWord) {
  alignas(4) char buf[64];
  kora::Serializer s(buf, buf + sizeof(buf));
  for (uint32_t i = 0; i < 16; ++i) s.simple_serialize<unsigned long>(i + 1);
  EXPECT_FALSE(s.overflowed());
  EXPECT_EQ(s.total_bytes(), 64u);
  s.simple_serialize<unsigned long>(17);
  EXPECT_TRUE(s.overflowed());
  EXPECT_TRUE(s.counting_only());
  for (uint32_t i = 17; i < 100; ++i) s.simple_serialize<unsigned long>(i + 1);
  EXPECT_EQ(s.total_bytes(), 400u);
  EXPECT_EQ(s.finalize(), 400u);
  uint32_t first;
  std::memcpy(&first, buf, 4);
  EXPECT_NE(first, 1u) << "later words overwrite the scratch";
}

// The script adds up to 88 bytes, more than the 64 of the small buffer. That buffer has taken 60
// bytes after the float, so the 8-byte value is the write that crosses its end. The single-byte
// and two-byte writes follow while it is already counting, which checks that unaligned lengths are
// still summed exactly.
TEST(SerializerCounting, OverflowedStreamCountsLikeANullSerializer) {
  // The same sequence of writes through a big buffer, a small one that
  // overflows and a counting-only stream gives the same total.
  auto script = [](kora::Serializer& s) {
    s.word(1);
    // A length word plus five bytes padded to eight: 12 bytes in the total.
    s.serialize_buf_withlen("abcde", 5);
    s.serialize_uint32(1, 2, 3, 4);
    s.serialize_fwrite("xyz", 3, true);
    const unsigned long arr[5] = {9, 8, 7, 6, 5};
    // The elements are unsigned long, yet each takes one 4-byte word in the stream, so five of
    // them add 20 bytes whatever the host's size of long.
    s.serialize_uint32_arr(arr, 5);
    s.simple_serialize<float>(1.5f);
    s.simple_serialize<unsigned long long>(0x1122334455667788ull);
    // The three unpadded writes of 1, 2 and 1 bytes make up one word together. The four-word write
    // after them needs that boundary.
    s.serialize_fwrite("q", 1, false);
    s.serialize_fwrite("rs", 2, false);
    s.serialize_fwrite("t", 1, false);  // back on a word boundary
    s.serialize_uint32(5, 6, 7, 8);
  };
  std::vector<char> big(4096);
  kora::Serializer a(big.data(), big.data() + big.size());
  script(a);
  alignas(4) char small[64];
  kora::Serializer b(small, small + sizeof(small));
  script(b);
  kora::NullSerializer c;
  script(c);
  EXPECT_FALSE(a.overflowed());
  EXPECT_TRUE(b.overflowed());
  EXPECT_FALSE(c.overflowed()) << "a counting-only stream never flushes as overflow";
  EXPECT_EQ(a.total_bytes(), 4u + 12u + 16u + 4u + 20u + 4u + 8u + 4u + 16u);
  EXPECT_EQ(b.total_bytes(), a.total_bytes());
  EXPECT_EQ(c.total_bytes(), a.total_bytes());
}

// The buffer is filled with 0x55 first so that the zero padding is seen to be written and not
// merely left over. Five padded bytes take 8; five more without padding end at 13, which is no
// multiple of 4, and so measuring another word has to throw.
TEST(SerializerFwrite, PaddingAndUnalignedMeasure) {
  alignas(4) char buf[64];
  std::memset(buf, 0x55, sizeof(buf));
  kora::Serializer s(buf, buf + sizeof(buf));
  s.serialize_fwrite("12345", 5, true);
  EXPECT_EQ(s.total_bytes(), 8u);
  EXPECT_EQ(std::memcmp(buf, "12345\0\0\0", 8), 0);
  s.serialize_fwrite("12345", 5, false);
  EXPECT_EQ(s.total_bytes(), 13u);
  try {
    s.measure_bytes(4);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "unaligned serialization");
  }
  // An empty string is one word 0 and nothing else.
  kora::Serializer t(buf, buf + sizeof(buf));
  t.serialize_buf_withlen("", 0);
  EXPECT_EQ(t.total_bytes(), 4u);
  // The four-word write of a counting stream only measures.
  kora::NullSerializer n;
  n.serialize_uint32(1, 2, 3, 4);
  EXPECT_EQ(n.total_bytes(), 16u);
  EXPECT_EQ(n.bytes_counted(), 16u);
}

// The reads below follow the writes one for one. Up to and including "xy" the stream is 23 words:
// 5 for the scalars, 2 + 3 + 4 for the groups, 3 for the array, 3 for "hello", 2 for "abcd" and 1
// for "xy". The array therefore goes out without a count, and its reader must be told the length.
TEST(StreamRoundTrip, WordsFloatsDoubleWordsArraysAndStrings) {
  const float f = -2.25f;
  const Words w = blobtest::write_words([&](kora::Serializer& s) {
    s.simple_serialize<unsigned long>(0xDEADBEEFul);
    s.simple_serialize<int>(-7);
    s.simple_serialize<float>(f);
    s.simple_serialize<unsigned long long>(0x0102030405060708ull);
    s.serialize_uint32(10, 11);
    s.serialize_uint32(12, 13, 14);
    s.serialize_uint32(15, 16, 17, 18);
    const unsigned arr[3] = {21, 22, 23};
    s.serialize_uint32_arr_sizet(arr, 3);
    s.serialize_buf_withlen("hello", 5);
    s.serialize_buf_withlen("abcd", 4);
    s.serialize_fwrite("xy", 2, true);
    // Written by hand as a count of 3 and three values, the form that
    // deserialize_uint32_vec_sizet(-1) reads.
    s.words({3, 31, 32, 33});
  });
  EXPECT_EQ(w[3], 0x05060708u) << "a 64-bit value is written low word first";
  EXPECT_EQ(w[4], 0x01020304u);
  Reader r(w);
  kora::Deserializer& d = r.d;
  EXPECT_EQ(d.simple_deserialize<unsigned long>(), 0xDEADBEEFul);
  EXPECT_EQ(d.simple_deserialize<int>(), -7);
  EXPECT_EQ(d.simple_deserialize<float>(), f);
  EXPECT_EQ(d.simple_deserialize<unsigned long long>(), 0x0102030405060708ull);
  auto x2 = d.deserialize_uint32_x2();
  EXPECT_EQ(x2.a + x2.b, 21u);
  auto x3 = d.deserialize_uint32_x3();
  EXPECT_EQ(x3.c, 14u);
  auto x4 = d.deserialize_uint32_x4();
  EXPECT_EQ(x4.d, 18u);
  unsigned arr[3];
  d.deserialize_uint32_arr_sizet(arr, 3);
  EXPECT_EQ(arr[2], 23u);
  char buf[8] = {};
  EXPECT_EQ(d.deserialize_buf_withlen(sizeof(buf), buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  const char* before = d.read_position();
  EXPECT_EQ(d.deserialize_str(), "abcd");
  // One length word and one data word: a string whose length is a multiple of 4 gets neither
  // padding nor a terminator in the stream.
  EXPECT_EQ(d.read_position() - before, 8);
  char xy[2];
  EXPECT_EQ(d.deserialize_buf(2, xy), 2u);
  // Only two bytes were asked for, but the position has moved on to the next word boundary, or the
  // count word after it would be misread.
  EXPECT_EQ(d.read_position() - d.buffer_start(), 4 * 23);
  const std::vector<unsigned> v = d.deserialize_uint32_vec_sizet(-1);
  EXPECT_EQ(v, (std::vector<unsigned>{31, 32, 33}));
  EXPECT_EQ(d.bytes_left(), 0u);
  // With an explicit count of 0 nothing is taken from the stream, so this works even though no
  // bytes are left.
  EXPECT_TRUE(d.deserialize_uint32_vec_sizet(0).empty());
  EXPECT_EQ(d.error_text(), nullptr);
}

// The marker word after the string proves that the three padding bytes are skipped: one length
// word and two data words put it at byte 12.
TEST(StreamRoundTrip, StringOfFiveBytesConsumesThreeWords) {
  const Words w = blobtest::write_words([](kora::Serializer& s) {
    s.serialize_buf_withlen("Const", 5);
    s.word(0x1337BEEF);
  });
  ASSERT_EQ(w.size(), 4u);
  Reader r(w);
  const std::string_view name = r.d.deserialize_str();
  EXPECT_EQ(name.size(), 5u);
  EXPECT_EQ(name, "Const");
  EXPECT_EQ(r.d.read_position() - r.d.buffer_start(), 12);
  EXPECT_EQ(r.d.word(), 0x1337BEEFu);
}

// A read that ends exactly at the buffer end is valid; only the next one fails. This failure is
// reported through the exception and the printed line, while the error text stays empty.
TEST(StreamReader, LastWordReadsAndTheNextOneUnderflows) {
  const Words w = {1, 2};
  Reader r(w);
  EXPECT_EQ(r.d.word(), 1u);
  EXPECT_EQ(r.d.word(), 2u);
  const Outcome o = run_reader(r.d, [](kora::Deserializer& d) { (void)d.word(); });
  EXPECT_EQ(o.exception, "length_error");
  EXPECT_EQ(o.what, "deserialize underflow");
  EXPECT_EQ(o.out.rfind("serialize.h:812:ERROR:deserialize error: data pos ", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("overbounds buffer end"), std::string::npos);
  EXPECT_EQ(o.error_text, "");
}

// Every reader over truncated and corrupted input ends with the failure the
// format gives and never reads or writes outside its buffers.
struct BadInputCase {
  const char* name;
  Words blob;
  unsigned len_bytes;  // ~0u: the whole blob
  std::function<void(kora::Deserializer&)> read;
  const char* exception;
  const char* message;     // prefix of the captured output ("" none)
  const char* error_text;  // "" none
};

// Failures come in two kinds, both ending in the same length_error. Running out of input prints a
// line and leaves the error text empty; a length over a fixed limit prints nothing and sets the
// error text. The limit is tested before the input: length 4097 with only 8 bytes behind it
// reports the name buffer, not the missing data.
TEST(StreamReader, TruncatedAndCorruptedInputTable) {
  // Static, so that the lambdas in the table can use the buffers without capturing them.
  static char small[8];
  static char name_sink[16];
  const std::vector<BadInputCase> cases = {
      {"empty blob, one word", {}, 0, [](kora::Deserializer& d) { (void)d.word(); }, "length_error",
       "serialize.h:812:", ""},
      {"three bytes, one word", {7}, 3, [](kora::Deserializer& d) { (void)d.word(); }, "length_error",
       "serialize.h:812:", ""},
      {"64-bit read of one word", {7}, ~0u, [](kora::Deserializer& d) { (void)d.simple_deserialize<uint64_t>(); },
       "length_error", "serialize.h:934:ERROR:deserialize 64-bits error: data pos ", ""},
      {"fread past the end", {1, 2}, ~0u,
       [](kora::Deserializer& d) {
         // Wants 12 bytes where the blob has 8, hence the "4 bytes not read" in the expected
         // message.
         char b[12];
         d.deserialize_fread(b, 12, false);
       },
       "length_error", "serialize.cc:481:ERROR:deserialize data error: 4 bytes not read, no buffer remain\n", ""},
      {"padding past the end", {0x64636261}, 3,
       [](kora::Deserializer& d) {
         // The three data bytes are all there; it is the padding up to the fourth byte that runs
         // past the end, which has a message of its own.
         char b[3];
         d.deserialize_fread(b, 3, true);
       },
       "length_error", "serialize.cc:488:ERROR:deserialize data error: data pos ", ""},
      {"string length beyond the blob", {9, 0x64636261}, ~0u, [](kora::Deserializer& d) { (void)d.deserialize_str(); },
       "length_error", "serialize.cc:481:", ""},
      {"string length beyond the name buffer", {4097, 0, 0}, ~0u,
       [](kora::Deserializer& d) { (void)d.deserialize_str(); }, "length_error", "",
       "deserialize length exceeds name buffer"},
      {"string length 0xFFFFFFFF", {0xFFFFFFFFu}, ~0u, [](kora::Deserializer& d) { (void)d.deserialize_str(); },
       "length_error", "", "deserialize length exceeds name buffer"},
      {"buffer length beyond its capacity", {9, 1, 2, 3}, ~0u,
       [](kora::Deserializer& d) { (void)d.deserialize_buf_withlen(sizeof(small), small); }, "length_error", "",
       "deserialize length exceeds destination"},
      {"buffer length beyond the blob", {8, 1}, ~0u,
       [](kora::Deserializer& d) { (void)d.deserialize_buf_withlen(sizeof(name_sink), name_sink); }, "length_error",
       "serialize.cc:481:", ""},
      {"vector count beyond the blob", {0x7FFFFFFF, 1}, ~0u,
       [](kora::Deserializer& d) { (void)d.deserialize_uint32_vec_sizet(-1); }, "length_error", "serialize.cc:481:",
       ""},
      {"word array beyond the blob", {1, 2, 3}, ~0u,
       [](kora::Deserializer& d) {
         // Four words are wanted and three are there.
         unsigned long a[4];
         d.deserialize_uint32_arr(a, 4);
       },
       "length_error", "serialize.cc:481:", ""},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.blob, c.len_bytes);
    const Outcome o = run_reader(r.d, c.read);
    EXPECT_EQ(o.exception, c.exception);
    EXPECT_EQ(o.what, "deserialize underflow");
    // rfind with position 0 is a starts-with test. An empty prefix matches any output, so the
    // cases that must print nothing need the exact comparison below.
    EXPECT_EQ(o.out.rfind(c.message, 0), 0u) << o.out;
    EXPECT_EQ(o.error_text, c.error_text);
    if (*c.message == '\0') {
      EXPECT_EQ(o.out, "");
    }
  }
}

// The engine's mode outlives a test, so it is put back to immediate even when a test has failed;
// otherwise later tests would run deferred.
class BulkReadTest : public ::testing::Test {
 protected:
  void SetUp() override { dma_engine_test_reset(); }
  void TearDown() override { dma_engine_set_mode(DMA_ENGINE_IMMEDIATE); }
  static uint32_t descriptors() {
    dma_engine_stats_t st;
    dma_engine_get_stats(&st);
    return st.descriptors;
  }
};

// Pins both thresholds by descriptor count: 1024 bytes are copied without the engine and 1025 use
// one descriptor, while 0x20FFFF still fits in one and 0x210000 needs two.
TEST_F(BulkReadTest, LargeReadsGoThroughTheDmaEngineInPieces) {
  const unsigned kMax = 0x210000;
  std::vector<char> blob(kMax + 4);
  // i * 7 alone repeats every 256 bytes; adding i >> 11 changes the values from one 2048-byte
  // block to the next, so a piece copied from the wrong block shows up.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 7 + (i >> 11));
  std::vector<char> dst(kMax);
  struct Case {
    unsigned bytes;
    uint32_t descriptors;
  };
  for (const Case c : {Case{1024, 0}, Case{1025, 1}, Case{0x20FFFF, 1}, Case{0x210000, 2}}) {
    SCOPED_TRACE(c.bytes);
    dma_engine_test_reset();
    // Cleared for each case, since the bytes left by the case before would match the blob too.
    std::fill(dst.begin(), dst.end(), 0);
    kora::Deserializer d(blob.data(), unsigned(blob.size()), nullptr, {});
    d.deserialize_fread(dst.data(), c.bytes, true);
    EXPECT_EQ(descriptors(), c.descriptors);
    EXPECT_EQ(std::memcmp(dst.data(), blob.data(), c.bytes), 0);
    // The position is rounded up to a word: 1025 bytes read move it by 1028.
    EXPECT_EQ(d.read_position() - d.buffer_start(), long((c.bytes + 3) & ~3u));
  }
}

// At 0x300000 bytes the read is larger than one descriptor carries. The destination is compared
// straight after the call with no polling in between, so the read itself must have waited for the
// deferred pieces, and no chain may be left live.
TEST_F(BulkReadTest, BulkReadWaitsForEveryPieceWhenTheEngineIsDeferred) {
  dma_engine_set_mode(DMA_ENGINE_DEFERRED);
  std::vector<char> blob(0x300000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i ^ (i >> 9));
  std::vector<char> dst(blob.size(), 0);
  kora::Deserializer d(blob.data(), unsigned(blob.size()), nullptr, {});
  d.deserialize_fread(dst.data(), unsigned(blob.size()), false);
  EXPECT_EQ(dst, blob);
  EXPECT_EQ(dma_engine_live_chains(), 0u);
}

}  // namespace
