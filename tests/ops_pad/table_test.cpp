// The pad and mirror pad op tables: every row's op name and signature in
// table order, the rows without a factory, the factory the blob reader finds
// under each other row, and the rebuilt generated-pad signatures pinned at
// compile time against the one signature builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "pad_bodies.h"
#include "serialize/deserializer_registry.h"

namespace kora::op_tables {
// The table objects are defined elsewhere and declared here by hand, so the namespace and name
// must match the definition or the test does not link.
extern op_registration_record pad;
extern op_registration_record mirror_pad;
}  // namespace kora::op_tables

namespace {

using namespace Tdefs;
using kora::pad_ops::genpad_croutons_inplace_tcm;

// The generated-pad rows: output, the rank-4 shape operand, then the input.
#define PIN_GENPAD(variant, T, sig) \
  static_assert(kora::op_signature<variant, &genpad_croutons_inplace_tcm<T>>::view == sig)
// A signature is the variant, an @, then one code per operand separated by dots. Here CB.s4.CB is
// output, shape, input. Equal neighbours are written with a count, as in Pad@t*3, but the output
// and input codes here are split by s4, so both are spelled out. A mismatch stops the build before
// a test can run.
PIN_GENPAD("GenPad_inplace.tcm_free", QUint8Crouton_TCM, "GenPad_inplace.tcm_free@CB.s4.CB");
// The code's first letter follows the tensor layout: the _TCM type gives a capital C, the plain
// crouton type a small c. Only that letter and the .tcm in the variant separate this row from the
// one above, so both have to be changed together.
PIN_GENPAD("GenPad_inplace_free", QUint8Crouton, "GenPad_inplace_free@cB.s4.cB");
PIN_GENPAD("GenPad_inplace.tcm_free", QUint16Crouton_TCM, "GenPad_inplace.tcm_free@CH.s4.CH");
PIN_GENPAD("GenPad_inplace_free", QUint16Crouton, "GenPad_inplace_free@cH.s4.cH");
// QInt32Crouton gives the letter s while Int32Crouton below gives i. The two element types
// therefore make different signatures, and so different registry keys, for the same op name.
PIN_GENPAD("GenPad_inplace.tcm_free", QInt32Crouton_TCM, "GenPad_inplace.tcm_free@Cs.s4.Cs");
PIN_GENPAD("GenPad_inplace_free", QInt32Crouton, "GenPad_inplace_free@cs.s4.cs");
PIN_GENPAD("GenPad_inplace.tcm_free", Int32Crouton_TCM, "GenPad_inplace.tcm_free@Ci.s4.Ci");
PIN_GENPAD("GenPad_inplace_free", Int32Crouton, "GenPad_inplace_free@ci.s4.ci");
PIN_GENPAD("GenPad_inplace.tcm_free", F16Crouton_TCM, "GenPad_inplace.tcm_free@Ce.s4.Ce");
PIN_GENPAD("GenPad_inplace_free", F16Crouton, "GenPad_inplace_free@ce.s4.ce");

// One expected table row. It is compared by position, so its index in the array is the row index
// in the real table.
struct Row {
  char const* name;
  char const* sig;
  // True when the row must carry a factory that the registry returns under sig; false when its
  // factory must be null and the registry must hold nothing under sig.
  bool built;
};

const Row kPadRows[] = {
    {"z::Pad", "Pad@t*3", true},
    {"z::Pad", "Pad@ff*2.t", true},
    {"z::Pad", "Pad@fe*2.t", true},
    {"z::Pad", "Pad@ce*2.t", true},
    {"z::Pad", "Pad@cB*2.t", true},
    {"z::Pad", "Pad@cH*2.t", true},
    {"z::Pad", "Pad@fs*2.t", true},
    {"z::Pad", "Pad@cs*2.t", true},
    {"z::Pad_value", "Pad_value@cB*2.t*2", true},
    {"z::Pad_value", "Pad_value@t*4", true},
    {"z::Pad_value", "Pad_value@ff*2.t*2", true},
    {"z::Pad_value", "Pad_value@fe*2.t*2", true},
    {"z::Pad_value", "Pad_value@ce*2.t*2", true},
    {"z::SlicePad_shape", "SlicePad_shape@t*2.s4*3.t", true},
    {"z::SlicePad_shape", "SlicePad_shape@ff*2.s4*3.t", true},
    {"z::SlicePad_shape", "SlicePad_shape@f5B*2.s5*3.fi", true},
    {"z::SlicePad_shape", "SlicePad_shape@f5f*2.s5*3.fi", true},
    {"z::SlicePad_shape", "SlicePad_shape@f5e*2.s5*3.fi", true},
    {"z::FillCrouton", "FillCrouton@cB.t", false},
    {"z::FillCrouton_h", "FillCrouton_h@cH.t", false},
    {"z::SlicePad_shape", "SlicePad_shape@cB*2.s4*3.t", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace_free@CB*2.s4*3.CB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@cB*2.s4*3.cB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@CB*2.s4*3.cB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@CB*2.s4*3.CB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fB*2.s4*3.CB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fB*2.s4*3.cB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@FB*2.s4*3.cB", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@FB*2.s4*3.CB", true},
    {"z::GenPad_inplace.tcm", "GenPad_inplace.tcm_free@CB.s4.CB", true},
    {"z::GenPad_inplace", "GenPad_inplace_free@cB.s4.cB", true},
    {"z::Padzap", "Padzap_inplace@cB*2.ycB", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@CB*2.ycB", true},
    {"z::Padzap", "Padzap_free@cB*2.ycB", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@CB*2.ycB", true},
    {"z::Padzap", "Padzap@t*3", true},
    {"z::SlicePad_shape", "SlicePad_shape@cH*2.s4*3.t", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace_free@CH*2.s4*3.CH", true},
    {"z::GenPad_inplace.tcm", "GenPad_inplace.tcm_free@CH.s4.CH", true},
    {"z::GenPad_inplace", "GenPad_inplace_free@cH.s4.cH", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fH*2.s4*3.CH", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@cH*2.s4*3.cH", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@CH*2.s4*3.cH", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fH*2.s4*3.cH", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@FH*2.s4*3.cH", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@FH*2.s4*3.CH", true},
    {"z::Padzap", "Padzap_inplace@cH*2.ycH", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@CH*2.ycH", true},
    {"z::Padzap", "Padzap_free@cH*2.ycH", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@CH*2.ycH", true},
    {"z::SlicePad_shape", "SlicePad_shape@cs*2.s4*3.t", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace_free@Cs*2.s4*3.Cs", true},
    {"z::GenPad_inplace.tcm", "GenPad_inplace.tcm_free@Cs.s4.Cs", true},
    {"z::GenPad_inplace", "GenPad_inplace_free@cs.s4.cs", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Cs*2.s4*3.cs", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@cs*2.s4*3.cs", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fs*2.s4*3.cs", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Fs*2.s4*3.cs", true},
    {"z::FillCrouton_w", "FillCrouton_w@cs.t", false},
    {"z::Padzap", "Padzap_inplace@cs*2.ycI", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@Cs*2.ycI", true},
    {"z::SlicePad_shape", "SlicePad_shape@ci*2.s4*3.t", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace_free@Ci*2.s4*3.Ci", true},
    {"z::GenPad_inplace.tcm", "GenPad_inplace.tcm_free@Ci.s4.Ci", true},
    {"z::GenPad_inplace", "GenPad_inplace_free@ci.s4.ci", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Ci*2.s4*3.ci", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@ci*2.s4*3.ci", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fi*2.s4*3.ci", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Fi*2.s4*3.ci", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fi*2.s4*3.Ci", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Fi*2.s4*3.Ci", true},
    {"z::FillCrouton_w", "FillCrouton_w@ci.t", true},
    {"z::Padzap", "Padzap_inplace@ci*2.ycI", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@Ci*2.ycI", true},
    {"z::Padzap", "Padzap_free@ci*2.ycI", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@Ci*2.ycI", true},
    {"z::SlicePad_shape", "SlicePad_shape@ce*2.s4*3.t", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace_free@Ce*2.s4*3.Ce", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@ce*2.s4*3.ce", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Ce*2.s4*3.ce", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@fe*2.s4*3.ce", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Fe*2.s4*3.ce", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@Fe*2.s4*3.Ce", true},
    {"z::SlicePad_shape_inplace", "SlicePad_shape_inplace@ce*2.s4*3.Ce", true},
    {"z::FillCrouton_f16", "FillCrouton_f16@ce.t", false},
    {"z::GenPad_inplace.tcm", "GenPad_inplace.tcm_free@Ce.s4.Ce", true},
    {"z::GenPad_inplace", "GenPad_inplace_free@ce.s4.ce", true},
    {"z::Padzap", "Padzap_inplace@ce*2.ycH", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@Ce*2.ycH", true},
    {"z::Padzap", "Padzap_free@ce*2.ycH", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@Ce*2.ycH", true},
    {"z::Padzap", "Padzap@t*2", true},
    {"z::Padzap", "Padzap_inplace@cB*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@CB*2", true},
    {"z::Padzap", "Padzap_inplace@cH*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@CH*2", true},
    {"z::Padzap", "Padzap_inplace@ce*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@Ce*2", true},
    {"z::Padzap", "Padzap_inplace@cs*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@Cs*2", true},
    {"z::Padzap", "Padzap_inplace@ci*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_inplace@Ci*2", true},
    {"z::MaxPool_ZapPad", "MaxPool_ZapPad_inplace@cB*2", true},
    {"z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_inplace@CB*2", true},
    {"z::MaxPool_ZapPad", "MaxPool_ZapPad_inplace@cH*2", true},
    {"z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_inplace@CH*2", true},
    {"z::MaxPool_fp16_ZapPad", "MaxPool_fp16_ZapPad_inplace@ce*2", true},
    {"z::MaxPool_fp16_ZapPad.tcm", "MaxPool_fp16_ZapPad.tcm_inplace@Ce*2", true},
    {"z::Padzap", "Padzap_free@cB*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@CB*2", true},
    {"z::Padzap", "Padzap_free@cH*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@CH*2", true},
    {"z::Padzap", "Padzap_free@ce*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@Ce*2", true},
    {"z::Padzap", "Padzap_free@cs*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@Cs*2", true},
    {"z::Padzap", "Padzap_free@ci*2", true},
    {"z::Padzap.tcm", "Padzap.tcm_free@Ci*2", true},
    {"z::MaxPool_ZapPad", "MaxPool_ZapPad_free@cB*2", true},
    {"z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_free@CB*2", true},
    {"z::MaxPool_ZapPad", "MaxPool_ZapPad_free@cH*2", true},
    {"z::MaxPool_ZapPad.tcm", "MaxPool_ZapPad.tcm_free@CH*2", true},
    {"z::MaxPool_fp16_ZapPad", "MaxPool_fp16_ZapPad_free@ce*2", true},
    {"z::MaxPool_fp16_ZapPad.tcm", "MaxPool_fp16_ZapPad.tcm_free@Ce*2", true},
    {"z::ConvertFp16Padding", "ConvertFp16Padding@fi.t", false},
};

// The 25 rows are laid out two to a line and count from left to right, then down. Rows 0 to 5
// (MirrorPad_ref) and 6 to 11 (MirrorPad.ref) list the same operand codes in the same order, which
// the factory-sharing test below relies on. Every row here has a factory.
const Row kMirrorRows[] = {
    {"z::MirrorPad", "MirrorPad_ref@t*2.fi.t", true},       {"z::MirrorPad", "MirrorPad_ref@ff*2.fi.t", true},
    {"z::MirrorPad", "MirrorPad_ref@fB*2.fi.t", true},      {"z::MirrorPad", "MirrorPad_ref@FB*2.fi.t", true},
    {"z::MirrorPad", "MirrorPad_ref@fH*2.fi.t", true},      {"z::MirrorPad", "MirrorPad_ref@FH*2.fi.t", true},
    {"z::MirrorPad.ref", "MirrorPad.ref@t*2.fi.t", true},   {"z::MirrorPad.ref", "MirrorPad.ref@ff*2.fi.t", true},
    {"z::MirrorPad.ref", "MirrorPad.ref@fB*2.fi.t", true},  {"z::MirrorPad.ref", "MirrorPad.ref@FB*2.fi.t", true},
    {"z::MirrorPad.ref", "MirrorPad.ref@fH*2.fi.t", true},  {"z::MirrorPad.ref", "MirrorPad.ref@FH*2.fi.t", true},
    {"z::MirrorPad", "MirrorPad_free@ff*2.fi.t", true},     {"z::MirrorPad", "MirrorPad_free@fB*2.fi.t", true},
    {"z::MirrorPad", "MirrorPad_free@FB*2.fi.t", true},     {"z::MirrorPad", "MirrorPad_free@fH*2.fi.t", true},
    {"z::MirrorPad", "MirrorPad_free@FH*2.fi.t", true},     {"z::MirrorPad.opt", "MirrorPad.opt@fB*2.fi.t", true},
    {"z::MirrorPad.opt", "MirrorPad.opt@FB*2.fi.t", true},  {"z::MirrorPad.opt", "MirrorPad.opt@fH*2.fi.t", true},
    {"z::MirrorPad.opt", "MirrorPad.opt@FH*2.fi.t", true},  {"z::MirrorPad.opt", "MirrorPad.opt@cB*2.fi.t", true},
    {"z::MirrorPad.opt", "MirrorPad.opt@CB*2.fi.t", true},  {"z::MirrorPad.opt", "MirrorPad.opt@cH*2.fi.t", true},
    {"z::MirrorPad.opt", "MirrorPad.opt@CH*2.fi.t", true},
};

// Compares a whole table with its expected rows and with the registry. N is deduced from the
// array, so adding an expected row needs no count to be updated. Both arguments are only read.
template <size_t N>
void expect_table(kora::op_registration_record const& r, Row const (&rows)[N]) {
  // The lookups below go straight to the registry, so registration has to be complete before the
  // first one; otherwise a built row would be reported as missing.
  kora::ensure_op_tables_registered();
  // This has to be an ASSERT: it returns from the function on a mismatch, so the loop cannot index
  // past the end of a shorter table. It also catches a table that has grown by rows not listed
  // here.
  ASSERT_EQ(r.count, N);
  // Taken by reference so that the iterators from find and end belong to the same container and
  // may be compared.
  auto& registry = kora::op_deserializer_registry();
  for (size_t i = 0; i < N; ++i) {
    // Each row packs two offsets into one number: the upper bits locate the signature, the low 16
    // bits the name. With offsets 0x00120005 the signature starts at character 18 of the signature
    // text and the name at character 5 of the name text. Both strings are read up to their
    // terminating zero.
    const std::string sig = r.signatures + (r.table[i].offsets >> 16);
    // The mask leaves 16 bits for the name, so a name can start no later than character 65535 of
    // the name text.
    const std::string name = r.names + (r.table[i].offsets & 0xFFFFu);
    EXPECT_EQ(sig, rows[i].sig) << "row " << i;
    EXPECT_EQ(name, rows[i].name) << "row " << i;
    // The key is the signature read from the table, not the expected one. When the two differ, the
    // text check above reports it and the lookup still tests the table against the registry.
    auto it = registry.find(sig);
    if (rows[i].built) {
      // An ASSERT because the next line dereferences the iterator, which is not allowed for end().
      // A missing entry therefore ends the check at this row, and later rows are not examined.
      ASSERT_NE(it, registry.end()) << sig;
      // Finding an entry is not enough. The registered function must be this row's own factory, so
      // an entry put under the same signature with another factory fails here.
      EXPECT_EQ(it->second.fn, r.table[i].factory) << sig;
    } else {
      // A row without a factory still takes up a place in the table, and its name and signature
      // were checked above like those of the others.
      EXPECT_EQ(r.table[i].factory, nullptr) << sig;
      // The null factory must not have been registered, and no other table may supply an entry
      // under this signature.
      EXPECT_EQ(it, registry.end()) << sig;
    }
  }
}

TEST(PadTables, PadTableRowsInOrder) { expect_table(kora::op_tables::pad, kPadRows); }
TEST(PadTables, MirrorPadTableRowsInOrder) { expect_table(kora::op_tables::mirror_pad, kMirrorRows); }

// Rows 108 and 118 (and their five pairs) build one op class.
TEST(PadTables, MaxPoolFreeRowsShareThePadzapFreeFactories) {
  auto const& r = kora::op_tables::pad;
  // Rows 108 to 113 are Padzap_free for cB, CB, cH, CH, ce and Ce; rows 118 to 123 are the MaxPool
  // free forms for the same six codes in that order. Rows 114 to 117 between them hold the cs, Cs,
  // ci and Ci forms, which have no MaxPool partner. The indices are fixed numbers, so a row
  // inserted earlier in the table shifts them.
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(r.table[108 + i].factory, r.table[118 + i].factory) << i;
  auto const& m = kora::op_tables::mirror_pad;
  // The _ref and .ref spellings of the mirror pad differ in name and signature but must share a
  // factory. Row 0 pairs with row 6 (both t*2.fi.t), and so on up to row 5 with row 11 (both
  // FH*2.fi.t).
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(m.table[i].factory, m.table[6 + i].factory) << i;
}

}  // namespace
