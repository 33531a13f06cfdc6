// The concat op table: the rebuilt signatures (pinned here from the
// implementations' parameter types), every row registered, the op classes'
// flag words and compile results.
#include <gtest/gtest.h>

#include <string>

#include "concat_ops.h"
#include "op/op_table.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace {

using kora::op_signature;
using namespace kora::concat_ops;

// Concat (typed 4-D flat and crouton): output, axis (any tensor), in0, rest.
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::PlainFloat>>::view == "Concat@ff.t.ff*2");
// The letter before the element code gives the layout, f for flat and c for crouton, and is upper
// case for the _TCM type. The closing *2 is a run of two equal parameters, in0 and the rest. A
// changed parameter type therefore fails the build here.
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::PlainFloat_TCM>>::view == "Concat@Ff.t.Ff*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::Int32>>::view == "Concat@fi.t.fi*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::Int32_TCM>>::view == "Concat@Fi.t.Fi*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::PlainFloat16>>::view == "Concat@fe.t.fe*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::PlainFloat16_TCM>>::view == "Concat@Fe.t.Fe*2");
// The crouton types go through the same template as the flat ones; only the layout letter changes,
// so Ce and Fe differ in layout alone.
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::F16Crouton_TCM>>::view == "Concat@Ce.t.Ce*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::F16Crouton>>::view == "Concat@ce.t.ce*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantUint8>>::view == "Concat@fB.t.fB*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantUint8_TCM>>::view == "Concat@FB.t.FB*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantInt8>>::view == "Concat@fb.t.fb*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantInt8_TCM>>::view == "Concat@Fb.t.Fb*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantUint16>>::view == "Concat@fH.t.fH*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantUint16_TCM>>::view == "Concat@FH.t.FH*2");
// Quantized 32-bit has the code s, while plain Int32 above has i, so the two flat types never
// share a signature.
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantInt32>>::view == "Concat@fs.t.fs*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QuantInt32_TCM>>::view == "Concat@Fs.t.Fs*2");
// The 32-bit crouton uses i, like the plain flat type.
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::Int32Crouton>>::view == "Concat@ci.t.ci*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::Int32Crouton_TCM>>::view == "Concat@Ci.t.Ci*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QUint8Crouton>>::view == "Concat@cB.t.cB*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QUint8Crouton_TCM>>::view == "Concat@CB.t.CB*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QInt8Crouton>>::view == "Concat@cb.t.cb*2");
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QInt8Crouton_TCM>>::view == "Concat@Cb.t.Cb*2");
// For the general concat, 16-bit crouton is pinned in its TCM form only; the two variants below
// have both forms.
static_assert(op_signature<"Concat", &concat_va_impl<Tdefs::QUint16Crouton_TCM>>::view == "Concat@CH.t.CH*2");
// In place: the same parameters under the variant "Concat_free".
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::QUint8Crouton_TCM>>::view ==
              "Concat_free@CB.t.CB*2");
// The part after the @ equals that of the general concat for the same type, so the variant name
// alone keeps the two signatures apart.
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::QUint8Crouton>>::view ==
              "Concat_free@cB.t.cB*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::QInt8Crouton_TCM>>::view ==
              "Concat_free@Cb.t.Cb*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::QInt8Crouton>>::view ==
              "Concat_free@cb.t.cb*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::QUint16Crouton_TCM>>::view ==
              "Concat_free@CH.t.CH*2");
// The main-memory 16-bit crouton does have an in-place form, although the general concat has no
// such row in the list below.
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::QUint16Crouton>>::view ==
              "Concat_free@cH.t.cH*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::F16Crouton_TCM>>::view ==
              "Concat_free@Ce.t.Ce*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::F16Crouton>>::view ==
              "Concat_free@ce.t.ce*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::Int32Crouton_TCM>>::view ==
              "Concat_free@Ci.t.Ci*2");
static_assert(op_signature<"Concat_free", &concat_inplace_impl<Tdefs::Int32Crouton>>::view ==
              "Concat_free@ci.t.ci*2");
// Single height: variant "Concat_1h".
static_assert(op_signature<"Concat_1h", &concat_crouton_single_h<Tdefs::QUint8Crouton_TCM>>::view ==
              "Concat_1h@CB.t.CB*2");
// This variant is pinned for unsigned 8-bit, unsigned 16-bit and 32-bit croutons, the same six
// types the single-height test runs.
static_assert(op_signature<"Concat_1h", &concat_crouton_single_h<Tdefs::QUint8Crouton>>::view ==
              "Concat_1h@cB.t.cB*2");
static_assert(op_signature<"Concat_1h", &concat_crouton_single_h<Tdefs::QUint16Crouton_TCM>>::view ==
              "Concat_1h@CH.t.CH*2");
static_assert(op_signature<"Concat_1h", &concat_crouton_single_h<Tdefs::QUint16Crouton>>::view ==
              "Concat_1h@cH.t.cH*2");
static_assert(op_signature<"Concat_1h", &concat_crouton_single_h<Tdefs::Int32Crouton_TCM>>::view ==
              "Concat_1h@Ci.t.Ci*2");
static_assert(op_signature<"Concat_1h", &concat_crouton_single_h<Tdefs::Int32Crouton>>::view ==
              "Concat_1h@ci.t.ci*2");
// The rows whose signatures survived, made by the same builder.
static_assert(op_signature<"Concat", &concat_va_impl<Tensor>>::view == "Concat@t*4");
// With every parameter a Tensor, output, axis, in0 and rest collapse into one run of four.
// ConcatDim has the same parameters as the generic Concat, so again only the name separates them.
static_assert(op_signature<"ConcatDim", &concat_batch_va_impl<Tensor>>::view == "ConcatDim@t*4");
// A 5 between layout letter and element code marks the five-dimensional types. Two of the six such
// rows are pinned here; the test at the end compares all six with the table.
static_assert(op_signature<"Concat", &concat_va_impl_5D<Tdefs::QuantUint8_5D>>::view == "Concat@f5B.t.f5B*2");
static_assert(op_signature<"Concat", &concat_va_impl_5D<Tdefs::PlainFloat16_5D_TCM>>::view ==
              "Concat@F5e.t.F5e*2");

// The position of a string is its row number in the registered table, so a new row must be
// inserted at the same place in both. Rows 26 to 35 are the in-place forms, row 40 is the 16-bit
// TCM concat and rows 41 to 46 are the single-height forms.
std::vector<std::string> const& all_signatures() {
  static const std::vector<std::string> s = {
      "Concat@t*4",          "Concat@ff.t.ff*2",     "Concat@Ff.t.Ff*2",    "Concat@fi.t.fi*2",
      "Concat@Fi.t.Fi*2",    "Concat@fe.t.fe*2",     "Concat@Fe.t.Fe*2",    "Concat@Ce.t.Ce*2",
      "Concat@ce.t.ce*2",    "Concat@fB.t.fB*2",     "Concat@FB.t.FB*2",    "Concat@fb.t.fb*2",
      "Concat@Fb.t.Fb*2",    "Concat@fH.t.fH*2",     "Concat@FH.t.FH*2",    "Concat@fs.t.fs*2",
      "Concat@Fs.t.Fs*2",    "Concat@f5B.t.f5B*2",   "Concat@F5B.t.F5B*2",  "Concat@f5H.t.f5H*2",
      "Concat@F5H.t.F5H*2",  "Concat@f5e.t.f5e*2",   "Concat@F5e.t.F5e*2",  "ConcatDim@t*4",
      "Concat@ci.t.ci*2",    "Concat@Ci.t.Ci*2",     "Concat_free@CB.t.CB*2", "Concat_free@cB.t.cB*2",
      "Concat_free@Cb.t.Cb*2", "Concat_free@cb.t.cb*2", "Concat_free@CH.t.CH*2", "Concat_free@cH.t.cH*2",
      "Concat_free@Ce.t.Ce*2", "Concat_free@ce.t.ce*2", "Concat_free@Ci.t.Ci*2", "Concat_free@ci.t.ci*2",
      "Concat@cB.t.cB*2",    "Concat@CB.t.CB*2",     "Concat@cb.t.cb*2",    "Concat@Cb.t.Cb*2",
      "Concat@CH.t.CH*2",    "Concat_1h@CB.t.CB*2",  "Concat_1h@cB.t.cB*2", "Concat_1h@CH.t.CH*2",
      "Concat_1h@cH.t.cH*2", "Concat_1h@Ci.t.Ci*2",  "Concat_1h@ci.t.ci*2"};
  // The static list is built on the first call, so the returned reference stays valid for the
  // callers.
  return s;
}

// Ties the list above to what is really linked in: the table is looked up, its packed strings are
// decoded row by row, and each signature is then sought in the deserializer registry.
TEST(ConcatTable, FortySevenRowsInOrderAllRegistered) {
  // Runs before the linked tables and the registry are read, as both are inspected below.
  kora::ensure_op_tables_registered();
  // The table is picked by row count and source path together. A table that gains or loses a row
  // no longer matches, so the pointer stays null and the test stops at the assertion.
  kora::op_registration_record const* rec = nullptr;
  for (auto* r : kora::linked_op_tables())
    if (r->count == 47 && std::string(r->path).find("concat.cpp") != std::string::npos) rec = r;
  ASSERT_NE(rec, nullptr);
  auto const& sigs = all_signatures();
  // Fatal on purpose: the loop indexes this list by table row, so both must have 47 entries.
  ASSERT_EQ(sigs.size(), 47u);
  for (uint32_t i = 0; i < rec->count; ++i) {
    // One word holds two offsets, the signature's in the upper 16 bits and the name's in the lower
    // 16. For example, 0x00120005 would mean signature text at 18 and name text at 5, each read up
    // to its terminating null.
    const uint32_t w = rec->table[i].offsets;
    EXPECT_EQ(std::string(rec->signatures + (w >> 16)), sigs[i]) << "row " << i;
    const std::string name(rec->names + (w & 0xFFFFu));
    // Row 23, counted from 0, is the only ConcatDim. The in-place and single-height rows also
    // carry the name z::Concat, so their variant shows in the signature and not in the name.
    EXPECT_EQ(name, i == 23 ? "z::ConcatDim" : "z::Concat") << "row " << i;
    // Being in the table is not enough to load an op; its signature must also be a key of the
    // registry.
    EXPECT_EQ(kora::op_deserializer_registry().count(sigs[i]), 1u) << sigs[i];
  }
}

}  // namespace
