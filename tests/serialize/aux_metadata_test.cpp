/*
 * Feeds hand-built word blobs to the aux record reader and the multi-core metadata codec, and
 * checks status, printed text, exceptions and how many words were consumed. The tables go through
 * Reader and run_reader, which turn a throw and the captured standard output into an Outcome. The
 * aux reader gets the first header word as an argument, so an aux blob starts with the word after
 * it. Expected messages carry source line numbers and must change together with those sources.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "blob_words.h"
#include "serialize/aux_data.h"
#include "serialize/mc_metadata.h"

namespace {

using blobtest::Outcome;
using blobtest::Reader;
using blobtest::run_reader;
using blobtest::Words;

// Records the last sizes received and the number of calls. The start value 7 is never fed in by a
// test, so a slot that was not written shows up.
struct Apertures : kora::AuxDataTarget {
  uint32_t sizes[3] = {7, 7, 7};
  int calls = 0;
  void set_aperture_sizes(uint32_t a0, uint32_t a1, uint32_t a2) override {
    sizes[0] = a0;
    sizes[1] = a1;
    sizes[2] = a2;
    ++calls;
  }
};

// The tag goes in the upper half and its complement in the lower one: hdr(0x8041) is 0x80417FBE.
constexpr uint32_t hdr(uint32_t tag) { return (tag << 16) | (~tag & 0xFFFFu); }
// The complement of 0xFA00 would be 0x05FF, not 0x00FA, so no hdr() value can equal the marker.
constexpr uint32_t kMarker = 0xFA0000FAu;

TEST(AuxData, RecordsUpToTheMarkerTable) {
  struct Case {
    const char* name;
    uint32_t first;
    Words rest;  // words after the first one
    int status;
    const char* out;
    unsigned left;  // words left unread
    int aperture_calls;
  };
  // Status 0 means the marker was reached, 95 that the input was refused. 0x0000FFFF equals
  // hdr(0), so the complement test alone would let it through. 0x4241 is 0xC241 without bit 15: it
  // is refused after its length word is read, which leaves payload and marker, 2 words. An
  // aperture record of length 2 instead of 3 prints a message but is stepped over, and the record
  // behind it is still handled.
  const std::vector<Case> cases = {
      {"the marker itself", kMarker, {0x1234}, 0, "", 1, 0},
      {"second character out of range", hdr(0x8041), {0, kMarker}, 95,
       "graph_auxdata.cc:29:ERROR:bad aux header format, header word = 0x80417fbe\n", 2, 0},
      {"skippable record stepped over", hdr(0xC241), {2, 11, 12, kMarker, 0x55}, 0, "", 1, 0},
      {"small word where a marker belongs", 0x0000FFFFu, {kMarker}, 95,
       "graph_auxdata.cc:38:ERROR:unexpected aux data header 0x0000ffff\n", 1, 0},
      {"aperture sizes", hdr(0xD341), {3, 100, 200, 300, kMarker}, 0, "", 0, 1},
      {"aperture record of length 2, then another record", hdr(0xD341), {2, 1, 2, hdr(0xC241), 0, kMarker}, 0,
       "graph_auxdata.cc:58:ERROR:Incorrect payload size when decoding aperture sizes, defaulting to single "
       "aperture\n",
       0, 0},
      {"low half not the complement", 0xC2410000u, {0, kMarker}, 95,
       "graph_auxdata.cc:29:ERROR:bad aux header format, header word = 0xc2410000\n", 2, 0},
      {"first character out of range", hdr(0xC220), {0, kMarker}, 95, "graph_auxdata.cc:29:", 2, 0},
      {"unknown tag that cannot be skipped", hdr(0x4241), {1, 9, kMarker}, 95,
       "graph_auxdata.cc:68:ERROR:unrecognized aux data tag 0x4241\n", 2, 0},
      {"small word after a record", hdr(0xC241), {0, 0x00000007u}, 95,
       "graph_auxdata.cc:38:ERROR:unexpected aux data header 0x00000007\n", 0, 0},
      {"two records", hdr(0xC241), {1, 5, hdr(0xD341), 3, 1, 2, 3, kMarker}, 0, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.rest);
    Apertures ap;
    // Stays -1 if the call throws, because the assignment in the lambda is then not reached.
    int status = -1;
    const Outcome o = run_reader(
        r.d, [&](kora::Deserializer& d) { status = kora::handle_auxdata_deser(d, c.first, kMarker, ap); });
    EXPECT_EQ(o.exception, "");
    EXPECT_EQ(status, c.status);
    // rfind at position 0 is a prefix test, so a case may give just the start of a message. An
    // empty prefix matches any text, hence the exact check below for silent cases.
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
    if (*c.out == '\0') {
      EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(r.d.bytes_left(), c.left * 4);
    EXPECT_EQ(ap.calls, c.aperture_calls);
  }
  const Words ap_words = {3, 100, 200, 300, kMarker};
  Reader r(ap_words);
  Apertures ap;
  EXPECT_EQ(kora::handle_auxdata_deser(r.d, hdr(0xD341), kMarker, ap), 0);
  EXPECT_EQ(ap.sizes[0], 100u);
  EXPECT_EQ(ap.sizes[2], 300u);
}

TEST(AuxData, TruncatedRecordsUnderflow) {
  // The header of the first record is passed as an argument, so the blob starts with that record's
  // length, 2. Prefixes of 0 to 8 words are tried; even with just the marker cut off, the reader
  // asks for another header and underflows.
  const Words full = {2, 11, 12, hdr(0xD341), 3, 1, 2, 3, kMarker};
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Words cut(full.begin(), full.begin() + long(n));
    Reader r(cut);
    Apertures ap;
    const Outcome o =
        run_reader(r.d, [&](kora::Deserializer& d) { (void)kora::handle_auxdata_deser(d, hdr(0xC241), kMarker, ap); });
    EXPECT_EQ(o.exception, "length_error");
    EXPECT_EQ(o.what, "deserialize underflow");
  }
  // A huge payload length stops at the blob end.
  const Words huge = {0xFFFFFFFFu, 1, 2};
  Reader r(huge);
  Apertures ap;
  const Outcome o =
      run_reader(r.d, [&](kora::Deserializer& d) { (void)kora::handle_auxdata_deser(d, hdr(0xC241), kMarker, ap); });
  EXPECT_EQ(o.exception, "length_error");
}

TEST(AuxData, WriterWritesNothing) {
  const Words w = blobtest::write_words([](kora::Serializer& s) {
    const uint32_t sizes[3] = {1, 2, 3};
    kora::serialize_aux_record(s, 0xD341, sizes, 12);
  });
  EXPECT_TRUE(w.empty());
}

TEST(McMetadata, RoundTripAndExamples) {
  // An entry is a tag word followed by its fields: M fills words 1 to 4, S starts at word 5, and
  // its third field, 0xAB, lands in word 8. The low byte of a tag is the letter of the kind (0x4D
  // is M, 0x53 is S), and the low half of word 0 is the entry count.
  std::vector<kora::McMetadataEntry> in = {kora::McMetaM{1, 2, 3}, kora::McMetaS{4, 5, 0xAB, 6, 7},
                                           kora::McMetaD{8, 9, 10}, kora::McMetaO{5, 6}, kora::McMetaB{11, 12}};
  const Words w = blobtest::write_words([&](kora::Serializer& s) { kora::serialize_mc_metadata(s, in); });
  EXPECT_EQ(w[0], 0x83AF0005u);
  EXPECT_EQ(w[1], 0xA798EC4Du);
  EXPECT_EQ(w[5], 0xA798EC53u);
  EXPECT_EQ(w[8], 0xABu);
  std::vector<kora::McMetadataEntry> out;
  EXPECT_EQ(kora::parse_mc_metadata_blob(out, w.data(), unsigned(w.size() * 4)), 0);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(std::get<kora::McMetaS>(out[1]).f2, 0xAB);
  EXPECT_EQ(std::get<kora::McMetaB>(out[4]).f1, 12u);
  EXPECT_EQ(out[2].index(), 3u);

  // out still holds five entries here, so the empty result shows that parsing replaces old
  // contents.
  const Words empty = {0x83AF0000u};
  EXPECT_EQ(kora::parse_mc_metadata_blob(out, empty.data(), 4), 0);
  EXPECT_TRUE(out.empty());
  const Words one = {0x83AF0001u, 0xA798EC4Fu, 5, 6};
  EXPECT_EQ(kora::parse_mc_metadata_blob(out, one.data(), 16), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<kora::McMetaO>(out[0]).f0, 5u);
  EXPECT_EQ(std::get<kora::McMetaO>(out[0]).f1, 6u);

  // The one entry is default-made and holds no kind; the writer answers with an exception, not a
  // status.
  std::vector<kora::McMetadataEntry> invalid(1);
  kora::NullSerializer ns;
  EXPECT_THROW(kora::serialize_mc_metadata(ns, invalid), std::bad_variant_access);
}

TEST(McMetadata, BadAndTruncatedInputTable) {
  struct Case {
    const char* name;
    Words blob;
    int status;
    const char* exception;
    const char* out;
    size_t entries_read;  // leading entries that hold a kind
  };
  // Status stays -1 where an exception ends the call. Entries completed before a failure are kept:
  // the bad token follows one whole entry, and a count of 3 with one entry present also leaves 1.
  const std::vector<Case> cases = {
      {"letter A", {0x83AF0001u, 0xA798EC41u, 0, 0}, 95, "", "mc_metadata.cc:98:ERROR:unknown metadata config tag: 65\n",
       0},
      {"bad header", {0x83AE0001u}, 95, "",
       "mc_metadata.cc:61:ERROR:bad starting token for multi-core metadata:  0x83ae0001\n", 0},
      {"bad token", {0x83AF0002u, 0xA798EC4Fu, 1, 2, 0xA799EC4Fu}, 95, "",
       "mc_metadata.cc:72:ERROR:bad ID token for multi-core metadata:  0xa799ec4f\n", 1},
      {"count beyond the blob", {0x83AF0003u, 0xA798EC42u, 1, 2}, -1, "length_error", "serialize.h:812:", 1},
      {"entry cut short", {0x83AF0001u, 0xA798EC53u, 1, 2, 3}, -1, "length_error", "serialize.h:812:", 0},
      {"empty blob", {}, -1, "length_error", "serialize.h:812:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.blob);
    std::vector<kora::McMetadataEntry> out;
    int status = -1;
    const Outcome o =
        run_reader(r.d, [&](kora::Deserializer& d) { status = kora::deserialize_mc_metadata(out, d); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(o.exception, c.exception);
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
    // Stops at the first entry without a kind. The size of out is not compared, so unfilled
    // entries behind the read ones are tolerated.
    size_t with_kind = 0;
    while (with_kind < out.size() && out[with_kind].index() != 0) ++with_kind;
    EXPECT_EQ(with_kind, c.entries_read);
  }
}

}  // namespace
