// The op tables of the reshape, slice, aligned-slice, scatter and gather
// families: every row's type signature in table order, the factory the blob
// reader finds under each, and the rebuilt signatures pinned at compile time
// against the one signature builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace kora::op_tables {
// These are the live records, so the tests compare whole tables row by row, order included, and a
// row added, dropped or moved shows up even when the registry still resolves every signature.
extern op_registration_record reshape_inplace;
extern op_registration_record reshape_copy;
extern op_registration_record reshape_crouton;
extern op_registration_record slice_ops;
extern op_registration_record aligned_slice;
extern op_registration_record scatter_nd;
extern op_registration_record scatter_inverse;
extern op_registration_record gather_elements;
}  // namespace kora::op_tables

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// The body never runs. An instantiation's address is used as a template argument in PIN, and the
// signature comes from its parameter types: the output as a non-const reference first, then the
// inputs as const references.
template <typename O, typename I>
int io(CT<O>&, CT<I> const&) {
  return 0;
}
template <typename O, typename D, typename I, typename U>
int scatter(CT<O>&, CT<D> const&, CT<I> const&, CT<U> const&, CT<Int32> const&) {
  return 0;
}
// Both trailing operands are Int32. Equal neighbours fold into one code with a count, so
// gather<QuantUint16, QuantUint8> reads fH.fB.fi*2.
template <typename O, typename I>
int gather(CT<O>&, CT<I> const&, CT<Int32> const&, CT<Int32> const&) {
  return 0;
}

// The function is taken as variadic arguments because the preprocessor splits io<A, B> at its
// comma; __VA_ARGS__ joins the pieces again. A mismatch stops the build instead of failing a test.
#define PIN(variant, sig, ...) static_assert(kora::op_signature<variant, &__VA_ARGS__>::view == sig)

// In-place reshapes from rank 4 to rank 5 (10).
PIN("Reshape_free", "Reshape_free@f5f.ff", io<PlainFloat5D, PlainFloat>);
// The output code comes first. Moving a flat type to TCM changes just the case of the leading
// letter: f5f.ff becomes F5f.Ff, while the 5 for the rank and the element letter stay.
PIN("Reshape_free", "Reshape_free@F5f.Ff", io<PlainFloat_5D_TCM, PlainFloat_TCM>);
PIN("Reshape_free", "Reshape_free@f5e.fe", io<PlainFloat16_5D, PlainFloat16>);
PIN("Reshape_free", "Reshape_free@F5e.Fe", io<PlainFloat16_5D_TCM, PlainFloat16_TCM>);
PIN("Reshape_free", "Reshape_free@f5B.fB", io<QuantUint8_5D, QuantUint8>);
PIN("Reshape_free", "Reshape_free@F5B.FB", io<QuantUint8_5D_TCM, QuantUint8_TCM>);
PIN("Reshape_free", "Reshape_free@f5H.fH", io<QuantUint16_5D, QuantUint16>);
PIN("Reshape_free", "Reshape_free@F5H.FH", io<QuantUint16_5D_TCM, QuantUint16_TCM>);
PIN("Reshape_free", "Reshape_free@f5i.fi", io<Int32_5D, Int32>);
PIN("Reshape_free", "Reshape_free@F5i.Fi", io<Int32_5D_TCM, Int32_TCM>);
// Copying reshapes (7).
PIN("Reshape", "Reshape@f5B.fB", io<QuantUint8_5D, QuantUint8>);
// The crouton input takes c, or C in TCM, where a flat tensor has f or F, so this row copies
// crouton to flat within TCM.
PIN("Reshape", "Reshape@FB.CB", io<QuantUint8_TCM, QUint8Crouton_TCM>);
PIN("Reshape", "Reshape@fB.cB", io<QuantUint8, QUint8Crouton>);
PIN("Reshape", "Reshape@FH.CH", io<QuantUint16_TCM, QUint16Crouton_TCM>);
PIN("Reshape", "Reshape@fH.cH", io<QuantUint16, QUint16Crouton>);
PIN("Reshape", "Reshape@fe.ce", io<PlainFloat16, F16Crouton>);
PIN("Reshape", "Reshape@Fe.Ce", io<PlainFloat16_TCM, F16Crouton_TCM>);
// Row scatters (4).
PIN("ScatterNd", "ScatterNd@FB.fB.Fi.FB.fi", scatter<QuantUint8_TCM, QuantUint8, Int32_TCM, QuantUint8_TCM>);
PIN("ScatterNd", "ScatterNd@FH.fH.Fi.FH.fi", scatter<QuantUint16_TCM, QuantUint16, Int32_TCM, QuantUint16_TCM>);
// Differs from the row above in the index tensor alone, Int32 in place of Int32_TCM, which turns
// the third code from Fi to fi and makes it a separate key.
PIN("ScatterNd", "ScatterNd@FH.fH.fi.FH.fi", scatter<QuantUint16_TCM, QuantUint16, Int32, QuantUint16_TCM>);
PIN("ScatterNd", "ScatterNd@Fe.fe.Fi.Fe.fi", scatter<PlainFloat16_TCM, PlainFloat16, Int32_TCM, PlainFloat16_TCM>);
// GatherElements (3 rows; two of them also named in the element-step table).
PIN("GatherElements", "GatherElements@fH.fB.fi*2", gather<QuantUint16, QuantUint8>);
PIN("GatherElements", "GatherElements@FH.FB.fi*2", gather<QuantUint16_TCM, QuantUint8_TCM>);
// Has one input and no index operands, hence io and not gather: 16-bit codes in, 8-bit codes out.
PIN("GatherElements.pack", "GatherElements.pack@FB.FH", io<QuantUint8_TCM, QuantUint16_TCM>);

#undef PIN

// Each row packs two string positions into offsets: the upper 16 bits index the signature text,
// the lower 16 the name text. A value of 0x00120005 means the signature starts at byte 18 and the
// name at byte 5. Each string runs to its terminating zero, and neither position can exceed 65535.
std::vector<std::string> sigs_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.signatures + (r.table[i].offsets >> 16));
  return v;
}
std::vector<std::string> names_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.names + (r.table[i].offsets & 0xFFFFu));
  return v;
}

// Checks one table in two steps: its rows against the expected lists, then each signature's
// registry entry against the row's factory. A failed ASSERT leaves this helper alone, so the
// calling test still goes on to its next table.
void expect_table(kora::op_registration_record const& r, std::vector<std::string> const& sigs,
                  std::vector<std::string> const& names) {
  // Has to come before the lookups below, which need the rows to be in the registry.
  kora::ensure_op_tables_registered();
  // Vector equality also proves r.count == sigs.size(), which keeps r.table[i] in range in the
  // loop below.
  ASSERT_EQ(sigs_of(r), sigs);
  ASSERT_EQ(names_of(r), names);
  auto& registry = kora::op_deserializer_registry();
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto it = registry.find(sigs[i]);
    // Must be an ASSERT: the next line dereferences the iterator.
    ASSERT_NE(it, registry.end()) << sigs[i];
    // The key alone is not enough. If another table registers the same signature with a different
    // factory, this comparison shows which of the two the registry holds.
    EXPECT_EQ(it->second.fn, r.table[i].factory) << sigs[i];
  }
}

// Joins a variant prefix to each tail, so pre("Slice_shape@", {"cB*2.s4*2"}) gives
// Slice_shape@cB*2.s4*2.
std::vector<std::string> pre(std::string const& p, std::vector<std::string> const& tails) {
  std::vector<std::string> v;
  for (auto const& t : tails) v.push_back(p + t);
  return v;
}
// Keeps the order of the parts and of their entries, which matters because the tables are compared
// by position.
std::vector<std::string> cat(std::vector<std::vector<std::string>> const& parts) {
  std::vector<std::string> v;
  for (auto const& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
std::vector<std::string> rep(std::string const& s, size_t n) { return std::vector<std::string>(n, s); }

TEST(ReshapeScatterTables, ReshapeTables) {
  // The 44 Reshape_free tails run in three groups: rows 0 to 23 keep the type, 24 to 33 go from
  // rank 5 to rank 4, and 34 to 43 are the rank 4 to rank 5 forms pinned above. The four
  // Reshape_B2W rows follow, 48 in all.
  const auto free_sigs = cat({pre("Reshape_free@", {"fb*2", "Fb*2", "fB*2", "f5B*2", "FB*2", "F5B*2", "fh*2", "Fh*2",
                                                    "fH*2", "f5H*2", "FH*2", "F5H*2", "fs*2", "Fs*2", "fi*2", "f5i*2",
                                                    "Fi*2", "fe*2", "f5e*2", "Fe*2", "F5e*2", "ff*2", "f5f*2", "Ff*2",
                                                    "ff.f5f", "Ff.F5f", "fe.f5e", "Fe.F5e", "fB.f5B", "FB.F5B",
                                                    "fH.f5H", "FH.F5H", "fi.f5i", "Fi.F5i", "f5f.ff", "F5f.Ff",
                                                    "f5e.fe", "F5e.Fe", "f5B.fB", "F5B.FB", "f5H.fH", "F5H.FH",
                                                    "f5i.fi", "F5i.Fi"}),
                              pre("Reshape_B2W@", {"fe*2", "ff*2", "fB*2", "fH*2"})});
  expect_table(kora::op_tables::reshape_inplace, free_sigs, cat({rep("z::Reshape", 44), rep("z::Reshape_B2W", 4)}));
  // Rows 20 and 37 are F5e*2 and F5e.Fe, the two whose output is F5e. The indexes are positions in
  // the list above, so inserting a row before either one means changing them here.
  for (uint32_t i = 0; i < kora::op_tables::reshape_inplace.count; ++i)
    EXPECT_EQ(kora::op_tables::reshape_inplace.table[i].callback != nullptr, i == 20 || i == 37) << i;
  expect_table(kora::op_tables::reshape_copy,
               pre("Reshape@", {"rf*2", "pf*2", "cB*2", "CB*2", "CH*2", "Ff*2", "Ce*2", "Ci*2", "fB.f5B", "f5B.fB",
                                "ff.f5f", "FB.CB", "fB.cB", "FH.CH", "fH.cH", "fe.ce", "Fe.Ce"}),
               rep("z::Reshape", 17));
  // Written out in full because the variants alternate. The .tcm suffix appears in both signature
  // and name, whereas the two Reshape.hw rows share one name for c and C.
  expect_table(kora::op_tables::reshape_crouton,
               {"Reshape_B2W@cB*2", "Reshape_B2W.tcm@CB*2", "Reshape_B2W@cH*2", "Reshape_B2W.tcm@CH*2",
                "Reshape_B2W@ce*2", "Reshape_B2W.tcm@Ce*2", "Reshape.hw@cB*2", "Reshape.hw@CB*2"},
               {"z::Reshape_B2W", "z::Reshape_B2W.tcm", "z::Reshape_B2W", "z::Reshape_B2W.tcm", "z::Reshape_B2W",
                "z::Reshape_B2W.tcm", "z::Reshape.hw", "z::Reshape.hw"});
  // Tensor types live in a registry of their own, so finding the ops with an F5e output does not
  // show that F5e itself can be read.
  EXPECT_NE(kora::tensor_deserializer_registry().find("F5e"), kora::tensor_deserializer_registry().end());
}

TEST(ReshapeScatterTables, SliceTables) {
  expect_table(kora::op_tables::slice_ops,
               cat({pre("Slice_shape@", {"t*2.s4*2", "ff*2.s4*2", "cB*2.s4*2"}),
                    pre("Slice_reduce_batch@", {"fi.f5i.s5.s4", "fB.f5B.s5.s4", "fH.f5H.s5.s4", "fe.f5e.s5.s4",
                                                "ff.f5f.s5.s4", "FB.F5B.s5.s4"}),
                    pre("Slice_contig.tcm@", {"FB*2.s4*2", "Fb*2.s4*2", "FH*2.s4*2", "Fe*2.s4*2", "Ff*2.s4*2",
                                              "Fi*2.s4*2"})}),
               cat({rep("z::Slice_shape", 3), rep("z::Slice_reduce_batch", 6), rep("z::Slice_contig.tcm", 6)}));
  // All 17 rows, ten plain and seven _free, carry the name z::AlignedSlice. The variant shows in
  // the signature alone, as with Reshape_free and z::Reshape.
  expect_table(kora::op_tables::aligned_slice,
               cat({pre("AlignedSlice@", {"CB*2.s4", "cB*2.s4", "CH*2.s4", "cH*2.s4", "fB*2.s4", "fH*2.s4", "t*2.s4",
                                          "Ce*2.s4", "ce*2.s4", "fe*2.s4"}),
                    pre("AlignedSlice_free@", {"CB*2.s4", "CH*2.s4", "Ce*2.s4", "fB*2.s4", "fH*2.s4", "FB*2.s4",
                                               "FH*2.s4"})}),
               rep("z::AlignedSlice", 17));
}

TEST(ReshapeScatterTables, ScatterAndGatherTables) {
  // Folding counts equal neighbours: fi*5 is an output and four inputs all of Int32, while
  // fB*2.fi.fB.fi cannot fold further because the index tensor separates the equal types. There
  // are 27 ScatterNd rows before the add and mul rows.
  expect_table(kora::op_tables::scatter_nd,
               cat({pre("ScatterNd@", {"fB*4.fi", "fB*2.fi.fB.fi", "fi*5", "FB*2.fi.fB.fi", "FB*2.fi.FB.fi",
                                       "FB*2.Fi.FB.fi", "fB*2.fi.FB.fi", "FB.fB.Fi.FB.fi", "fB*2.Fi.fB.fi",
                                       "fH*2.fi.fH.fi", "FH*2.fi.fH.fi", "FH*2.Fi.FH.fi", "FH.fH.Fi.FH.fi",
                                       "FH.fH.fi.FH.fi", "fe*2.fi.fe.fi", "Fe*2.fi.fe.fi", "Fe.fe.Fi.Fe.fi",
                                       "f5B*4.fi", "f5B*2.f5i.f5B.fi", "f5B*2.f5i.F5B.fi", "f5i*4.fi",
                                       "F5B*2.f5i.f5B.fi", "f5H*2.f5i.f5H.fi", "F5H*2.f5i.f5H.fi",
                                       "f5e*2.f5i.f5e.fi", "F5e*2.f5i.f5e.fi", "t*4.fi"}),
                    {"ScatterNd_add@t*4.fi", "ScatterNd_mul@t*4.fi"}}),
               cat({rep("z::ScatterNd", 27), {"z::ScatterNd_add", "z::ScatterNd_mul"}}));
  // Row 25 is F5e*2.f5i.f5e.fi, the one row here with an F5e output, matching the callback rows of
  // the in-place reshapes.
  for (uint32_t i = 0; i < kora::op_tables::scatter_nd.count; ++i)
    EXPECT_EQ(kora::op_tables::scatter_nd.table[i].callback != nullptr, i == 25) << i;
  expect_table(kora::op_tables::scatter_inverse,
               pre("ScatterInverse@", {"fB*2.fi.fB.t", "FB*2.fi.FB.t", "FB*2.fi.fB.t", "fi*4.t", "Fi*2.fi.Fi.t"}),
               rep("z::ScatterInverse", 5));
  // The pack row sits at index 6, between the typed rows and the generic t row, so the names
  // cannot be a single repeat.
  expect_table(kora::op_tables::gather_elements,
               cat({pre("GatherElements@", {"fH.fB.fi*2", "FH.FB.fi*2", "fH*2.fi*2", "FH*2.fi*2", "fe*2.fi*2",
                                            "Fe*2.fi*2"}),
                    {"GatherElements.pack@FB.FH", "GatherElements@t*2.fi*2"}}),
               cat({rep("z::GatherElements", 6), {"z::GatherElements.pack", "z::GatherElements"}}));
}

}  // namespace
