// The op tables of the layout and staging families: every row's op name and
// type signature in table order, the factory the blob reader finds under
// each, the flag word of each op class, and the rebuilt signatures pinned at
// compile time against the one signature builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"

namespace kora::op_tables {
// Each record has a row array, a row count and two string blocks, one for names and one for
// signatures. Rows reach their strings by offset, as sigs_of and names_of show.
extern op_registration_record layout_relabel;
extern op_registration_record layout_translate;
extern op_registration_record flatten;
extern op_registration_record vtcm_staging;
extern op_registration_record weight_staging;
extern op_registration_record crouton_tcm;
}  // namespace kora::op_tables

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// Implementations of the rebuilt rows' parameter types.
template <typename O, typename I>
int io(CT<O>&, CT<I> const&) {
  // The body plays no part in the checks: the function serves as a template argument, and its
  // parameter types give the type codes.
  return 0;
}
// Same as io with a trailing graph parameter, which adds a final dot to the signature: fB.FB.
// where io would give fB.FB.
template <typename O, typename I>
int iog(CT<O>&, CT<I> const&, Graph const&) {
  return 0;
}

#define PIN2(variant, O, I, sig) static_assert(kora::op_signature<variant, &io<O, I>>::view == sig)
// Uses iog, so every expected string below must end in a dot.
#define PIN3(variant, O, I, sig) static_assert(kora::op_signature<variant, &iog<O, I>>::view == sig)

// Translations by tiles and kernels (28).
PIN2("ForceFormat_Flat", QuantUint8_TCM, QUint8Crouton_TCM, "ForceFormat_Flat@FB.CB");
// A capital first letter marks the TCM type and a small one main memory; f stands for flat and c
// for crouton here. The letter after it gives the element type, so its case matters too: B is
// unsigned 8-bit, b signed.
PIN2("ForceFormat_Flat", QuantUint8, QUint8Crouton, "ForceFormat_Flat@fB.cB");
PIN2("ForceFormat_Flat", QuantInt8_TCM, QInt8Crouton_TCM, "ForceFormat_Flat@Fb.Cb");
PIN2("ForceFormat_Flat", QuantInt8, QInt8Crouton, "ForceFormat_Flat@fb.cb");
PIN2("ForceFormat_Flat", QuantUint16, QUint16Crouton, "ForceFormat_Flat@fH.cH");
PIN2("ForceFormat_Flat", QuantUint16_TCM, QUint16Crouton_TCM, "ForceFormat_Flat@FH.CH");
PIN2("ForceFormat_Flat", PlainFloat16, F16Crouton, "ForceFormat_Flat@fe.ce");
PIN2("ForceFormat_Flat", PlainFloat16_TCM, F16Crouton_TCM, "ForceFormat_Flat@Fe.Ce");
PIN2("ForceFormat_Flat", Int32, Int32Crouton, "ForceFormat_Flat@fi.ci");
PIN2("ForceFormat_Flat", Int32_TCM, Int32Crouton_TCM, "ForceFormat_Flat@Fi.Ci");
// The _c2f rows have TCM types on both sides. They repeat the type pairs of plain rows above, so
// only the variant text before the @ keeps the two signatures apart.
PIN2("ForceFormat_Flat_c2f", QuantUint8_TCM, QUint8Crouton_TCM, "ForceFormat_Flat_c2f@FB.CB");
PIN2("ForceFormat_Flat_c2f", QuantInt8_TCM, QInt8Crouton_TCM, "ForceFormat_Flat_c2f@Fb.Cb");
PIN2("ForceFormat_Flat_c2f", QuantUint16_TCM, QUint16Crouton_TCM, "ForceFormat_Flat_c2f@FH.CH");
PIN2("ForceFormat_Flat_c2f", PlainFloat16_TCM, F16Crouton_TCM, "ForceFormat_Flat_c2f@Fe.Ce");
PIN2("ForceFormat_Flat_c2f", Int32_TCM, Int32Crouton_TCM, "ForceFormat_Flat_c2f@Fi.Ci");
// The direction turns here: the crouton is now the output and comes first, so a swapped pair would
// give the text of no row in this group.
PIN2("ForceFormat_Crouton", QUint8Crouton, QuantUint8, "ForceFormat_Crouton@cB.fB");
PIN2("ForceFormat_Crouton", QUint8Crouton_TCM, QuantUint8_TCM, "ForceFormat_Crouton@CB.FB");
PIN2("ForceFormat_Crouton", QInt8Crouton, QuantInt8, "ForceFormat_Crouton@cb.fb");
PIN2("ForceFormat_Crouton", QInt8Crouton_TCM, QuantInt8_TCM, "ForceFormat_Crouton@Cb.Fb");
PIN2("ForceFormat_Crouton", QUint16Crouton, QuantUint16, "ForceFormat_Crouton@cH.fH");
PIN2("ForceFormat_Crouton", F16Crouton, PlainFloat16, "ForceFormat_Crouton@ce.fe");
PIN2("ForceFormat_Crouton", F16Crouton_TCM, PlainFloat16_TCM, "ForceFormat_Crouton@Ce.Fe");
PIN2("ForceFormat_Crouton", QUint16Crouton_TCM, QuantUint16_TCM, "ForceFormat_Crouton@CH.FH");
PIN2("ForceFormat_Crouton", Int32Crouton, Int32, "ForceFormat_Crouton@ci.fi");
PIN2("ForceFormat_Crouton", Int32Crouton_TCM, Int32_TCM, "ForceFormat_Crouton@Ci.Fi");
// Three rows only. Signed 8-bit and 32-bit croutons have no _f2c signature and use the plain
// ForceFormat_Crouton rows.
PIN2("ForceFormat_Crouton_f2c", QUint8Crouton_TCM, QuantUint8_TCM, "ForceFormat_Crouton_f2c@CB.FB");
PIN2("ForceFormat_Crouton_f2c", QUint16Crouton_TCM, QuantUint16_TCM, "ForceFormat_Crouton_f2c@CH.FH");
PIN2("ForceFormat_Crouton_f2c", F16Crouton_TCM, PlainFloat16_TCM, "ForceFormat_Crouton_f2c@Ce.Fe");

// Crouton flattens (6).
PIN2("Flatten", QuantUint8, QUint8Crouton, "Flatten@fB.cB");
// These type pairs also occur under ForceFormat_Flat, so the signature has to carry the op name.
// Signed 8-bit and 32-bit croutons have no Flatten row.
PIN2("Flatten", QuantUint8_TCM, QUint8Crouton_TCM, "Flatten@FB.CB");
PIN2("Flatten", QuantUint16_TCM, QUint16Crouton_TCM, "Flatten@FH.CH");
PIN2("Flatten", QuantUint16, QUint16Crouton, "Flatten@fH.cH");
PIN2("Flatten", PlainFloat16_TCM, F16Crouton_TCM, "Flatten@Fe.Ce");
PIN2("Flatten", PlainFloat16, F16Crouton, "Flatten@fe.ce");

// Whole-tensor staging (23).
PIN3("flat_from_vtcm", QuantUint8, QuantUint8_TCM, "flat_from_vtcm@fB.FB.");
PIN3("flat_from_vtcm", QuantInt8, QuantInt8_TCM, "flat_from_vtcm@fb.Fb.");
PIN3("flat_from_vtcm", QuantUint16, QuantUint16_TCM, "flat_from_vtcm@fH.FH.");
PIN3("flat_from_vtcm", QuantInt16, QuantInt16_TCM, "flat_from_vtcm@fh.Fh.");
PIN3("flat_from_vtcm", PlainFloat, PlainFloat_TCM, "flat_from_vtcm@ff.Ff.");
PIN3("flat_from_vtcm", Int32, Int32_TCM, "flat_from_vtcm@fi.Fi.");
// QuantInt32 has the code s and Int32 the code i. Both are 32 bits wide, but they are separate
// tensor types and need separate rows.
PIN3("flat_from_vtcm", QuantInt32, QuantInt32_TCM, "flat_from_vtcm@fs.Fs.");
PIN3("flat_from_vtcm", PlainFloat16, PlainFloat16_TCM, "flat_from_vtcm@fe.Fe.");
PIN3("flat_to_vtcm", QuantUint8_TCM, QuantUint8, "flat_to_vtcm@FB.fB.");
PIN3("flat_to_vtcm", QuantUint16_TCM, QuantUint16, "flat_to_vtcm@FH.fH.");
PIN3("flat_to_vtcm", PlainFloat_TCM, PlainFloat, "flat_to_vtcm@Ff.ff.");
PIN3("flat_to_vtcm", PlainFloat16_TCM, PlainFloat16, "flat_to_vtcm@Fe.fe.");
PIN3("flat_to_vtcm", Int32_TCM, Int32, "flat_to_vtcm@Fi.fi.");
// The weight type has its own code, fw, although its elements are half floats like those of fe;
// the layout is part of the type.
PIN3("flatfloat16_to_weights", F16Weights, PlainFloat16, "flatfloat16_to_weights@fw.fe.");
PIN3("weights_to_flatfloat16", PlainFloat16, F16Weights, "weights_to_flatfloat16@fe.fw.");
// From here the flat input becomes a crouton output, so these rows change layout as well as
// memory.
PIN3("ConvLayer.opt.activations_to_vtcm", QUint8Crouton_TCM, QuantUint8, "ConvLayer.opt.activations_to_vtcm@CB.fB.");
PIN3("ConvLayer.opt.activations_to_vtcm", QInt8Crouton_TCM, QuantInt8, "ConvLayer.opt.activations_to_vtcm@Cb.fb.");
PIN3("ConvLayer.opt.activations_to_vtcm", QUint16Crouton_TCM, QuantUint16,
     "ConvLayer.opt.activations_to_vtcm@CH.fH.");
// The one row of this group whose input is already in TCM. It differs from the row above only in
// the capital F of the input code.
PIN3("ConvLayer.opt.activations_to_vtcm", QUint16Crouton_TCM, QuantUint16_TCM,
     "ConvLayer.opt.activations_to_vtcm@CH.FH.");
PIN3("ConvLayer.opt.activations_to_vtcm", F16Crouton_TCM, PlainFloat16, "ConvLayer.opt.activations_to_vtcm@Ce.fe.");
PIN3("ConvLayer.opt.activations_to_vtcm", Int32Crouton_TCM, Int32, "ConvLayer.opt.activations_to_vtcm@Ci.fi.");
// The same type pair as flat_to_vtcm with Ff.ff. under a second name; the staging test checks that
// both reach one factory.
PIN3("ConvLayer.opt.activations_to_vtcm", PlainFloat_TCM, PlainFloat, "ConvLayer.opt.activations_to_vtcm@Ff.ff.");
PIN3("ConvLayer.opt.activations_from_vtcm", PlainFloat, PlainFloat_TCM,
     "ConvLayer.opt.activations_from_vtcm@ff.Ff.");

// Crouton activations to and from TCM (10).
PIN3("ConvLayer.opt.activations_to_vtcm", QUint8Crouton_TCM, QUint8Crouton, "ConvLayer.opt.activations_to_vtcm@CB.cB.");
// Crouton on both sides, so output and input codes differ only in the case of the first letter.
// Compare Cb.fb. in the flat group, which has the same op name and output.
PIN3("ConvLayer.opt.activations_to_vtcm", QInt8Crouton_TCM, QInt8Crouton, "ConvLayer.opt.activations_to_vtcm@Cb.cb.");
PIN3("ConvLayer.opt.activations_to_vtcm", QUint16Crouton_TCM, QUint16Crouton,
     "ConvLayer.opt.activations_to_vtcm@CH.cH.");
PIN3("ConvLayer.opt.activations_to_vtcm", F16Crouton_TCM, F16Crouton, "ConvLayer.opt.activations_to_vtcm@Ce.ce.");
PIN3("ConvLayer.opt.activations_to_vtcm", Int32Crouton_TCM, Int32Crouton, "ConvLayer.opt.activations_to_vtcm@Ci.ci.");
// The way back to main memory: the same five element types with output and input exchanged.
PIN3("ConvLayer.opt.activations_from_vtcm", QUint8Crouton, QUint8Crouton_TCM,
     "ConvLayer.opt.activations_from_vtcm@cB.CB.");
PIN3("ConvLayer.opt.activations_from_vtcm", QInt8Crouton, QInt8Crouton_TCM,
     "ConvLayer.opt.activations_from_vtcm@cb.Cb.");
PIN3("ConvLayer.opt.activations_from_vtcm", QUint16Crouton, QUint16Crouton_TCM,
     "ConvLayer.opt.activations_from_vtcm@cH.CH.");
PIN3("ConvLayer.opt.activations_from_vtcm", F16Crouton, F16Crouton_TCM,
     "ConvLayer.opt.activations_from_vtcm@ce.Ce.");
PIN3("ConvLayer.opt.activations_from_vtcm", Int32Crouton, Int32Crouton_TCM,
     "ConvLayer.opt.activations_from_vtcm@ci.Ci.");

// Weight and bias staging (13).
PIN3("ConvLayer.opt.weights_to_vtcm", SWeights_TCM, SWeights, "ConvLayer.opt.weights_to_vtcm@Xwb.xwb.");
// The weight layouts with a three-letter code start with x, and the capital X is the TCM form. The
// middle letter tells the layouts apart and the last one the element type.
PIN3("ConvLayer.opt.weights_to_vtcm", pkSWeights_TCM, pkSWeights, "ConvLayer.opt.weights_to_vtcm@Xpb.xpb.");
PIN3("ConvLayer.opt.weights_to_vtcm", shflSWeights_TCM, shflSWeights, "ConvLayer.opt.weights_to_vtcm@Xsb.xsb.");
PIN3("ConvLayer.opt.weights_to_vtcm", F16Weights_TCM, F16Weights, "ConvLayer.opt.weights_to_vtcm@Fw.fw.");
PIN3("ConvLayer.opt.weights_to_vtcm", WeightsF16_TCM, WeightsF16, "ConvLayer.opt.weights_to_vtcm@Xwe.xwe.");
PIN3("ConvLayer.opt.weights_to_vtcm", pkWeightsF16_TCM, pkWeightsF16, "ConvLayer.opt.weights_to_vtcm@Xpe.xpe.");
PIN3("ConvLayer.opt.weights_to_vtcm", QuantInt8_TCM, QuantInt8, "ConvLayer.opt.weights_to_vtcm@Fb.fb.");
PIN3("ConvLayer.opt.weights_to_vtcm", QuantUint8_TCM, QuantUint8, "ConvLayer.opt.weights_to_vtcm@FB.fB.");
PIN3("ConvLayer.opt.weights_to_vtcm", PlainFloat16_TCM, PlainFloat16, "ConvLayer.opt.weights_to_vtcm@Fe.fe.");
// The same types as the weight row above under the bias name. Both signatures are registered, and
// the staging test expects one factory behind them.
PIN3("ConvLayer.opt.bias_to_vtcm", PlainFloat16_TCM, PlainFloat16, "ConvLayer.opt.bias_to_vtcm@Fe.fe.");
PIN3("ConvLayer.opt.bias_to_vtcm", Int32_TCM, Int32, "ConvLayer.opt.bias_to_vtcm@Fi.fi.");
PIN3("ConvLayer.opt.bias_to_vtcm", QuantInt32_TCM, QuantInt32, "ConvLayer.opt.bias_to_vtcm@Fs.fs.");
PIN3("ConvLayer.opt.bias_to_vtcm", PlainFloat_TCM, PlainFloat, "ConvLayer.opt.bias_to_vtcm@Ff.ff.");

#undef PIN2
#undef PIN3

// Reads each row's signature. One 32-bit word packs two offsets: the high half points into
// signatures and the low half into names. An offsets value of 0x00120005 means signature at 0x12
// and name at 5.
std::vector<std::string> sigs_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.signatures + (r.table[i].offsets >> 16));
  return v;
}
std::vector<std::string> names_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  // Without the mask the signature offset in the high half would be added as well and point far
  // outside the names.
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.names + (r.table[i].offsets & 0xFFFFu));
  return v;
}

// "z::" and the variant without the suffix that only the signature carries.
std::string op_name_of(std::string const& sig) {
  std::string v = sig.substr(0, sig.find('@'));
  for (char const* suffix : {"_free", "_c2f", "_f2c"}) {
    const std::string sfx(suffix);
    // The size test comes first so that the subtraction cannot go below zero, and it is strict so
    // that a name made of the suffix alone is not emptied.
    if (v.size() > sfx.size() && v.compare(v.size() - sfx.size(), sfx.size(), sfx) == 0) v.resize(v.size() - sfx.size());
  }
  return "z::" + v;
}

// Rows in order, every signature registered with the row's factory.
void expect_table(kora::op_registration_record const& r, std::vector<std::string> const& sigs) {
  // Has to run before the lookups below, which expect the signatures to be in the registry.
  kora::ensure_op_tables_registered();
  // Compares count, text and order at once. It is an assert because the loop indexes the row array
  // by the expected count. On failure only this helper returns; the calling test goes on.
  ASSERT_EQ(sigs_of(r), sigs);
  auto& registry = kora::op_deserializer_registry();
  const std::vector<std::string> names = names_of(r);
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto it = registry.find(sigs[i]);
    // The iterator is dereferenced next, so a missing signature has to end the helper here.
    ASSERT_NE(it, registry.end()) << sigs[i];
    // Finding the key is not enough: if another row had claimed the same signature, the registry
    // could hold a different factory than this row's.
    EXPECT_EQ(it->second.fn, r.table[i].factory) << sigs[i];
    EXPECT_EQ(names[i], op_name_of(sigs[i])) << sigs[i];
  }
}

// Prefix F@ with tails a and b gives F@a and F@b, in the order given. Order counts, because
// expect_table compares row by row.
std::vector<std::string> with_prefix(std::string const& p, std::vector<std::string> const& tails) {
  std::vector<std::string> v;
  for (auto const& t : tails) v.push_back(p + t);
  return v;
}
// Joins the groups in the order given; an empty group adds nothing.
std::vector<std::string> cat(std::vector<std::vector<std::string>> const& parts) {
  std::vector<std::string> v;
  for (auto const& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(LayoutTables, RelabelTable) {
  // 17 flat rows, then 10 crouton rows. The *2 stands for two parameters of one type, here output
  // and input, so a relabel never changes the type or the memory its tensor lives in.
  const auto sigs = cat({with_prefix("ForceFormat_Flat_free@", {"FB*2", "fB*2", "Fb*2", "fb*2", "FH*2", "fH*2", "Fh*2",
                                                                 "fh*2", "ff*2", "Ff*2", "fe*2", "Fe*2", "F5B*2",
                                                                 "f5B*2", "f5i*2", "fi*2", "Fi*2"}),
                         with_prefix("ForceFormat_Crouton_free@",
                                     {"cB*2", "CB*2", "cb*2", "Cb*2", "cH*2", "CH*2", "ce*2", "Ce*2", "ci*2", "Ci*2"})});
  expect_table(kora::op_tables::layout_relabel, sigs);
}

TEST(LayoutTables, TranslateTable) {
  // The first four groups are the 28 rows pinned above. The eight *2 rows are the realignments.
  // They share a prefix with the third group but stay apart, because the _f2c rows lie between
  // them in the table.
  const auto sigs = cat({with_prefix("ForceFormat_Flat@", {"FB.CB", "fB.cB", "Fb.Cb", "fb.cb", "fH.cH", "FH.CH",
                                                           "fe.ce", "Fe.Ce", "fi.ci", "Fi.Ci"}),
                         with_prefix("ForceFormat_Flat_c2f@", {"FB.CB", "Fb.Cb", "FH.CH", "Fe.Ce", "Fi.Ci"}),
                         with_prefix("ForceFormat_Crouton@", {"cB.fB", "CB.FB", "cb.fb", "Cb.Fb", "cH.fH", "ce.fe",
                                                              "Ce.Fe", "CH.FH", "ci.fi", "Ci.Fi"}),
                         with_prefix("ForceFormat_Crouton_f2c@", {"CB.FB", "CH.FH", "Ce.Fe"}),
                         with_prefix("ForceFormat_Crouton@", {"cB*2", "CB*2", "cb*2", "Cb*2", "cH*2", "CH*2", "ce*2",
                                                              "Ce*2"})});
  expect_table(kora::op_tables::layout_translate, sigs);
}

TEST(LayoutTables, FlattenTable) {
  // 3 + 6 + 16 = 25 rows. The first three are given as full signatures because no two share a
  // prefix; the six crouton rows are the ones pinned above.
  const auto sigs = cat({{"Flatten@t*2", "Flatten5D@t*2", "UnFlatten5D@f5f.t"},
                         with_prefix("Flatten@", {"fB.cB", "FB.CB", "FH.CH", "fH.cH", "Fe.Ce", "fe.ce"}),
                         with_prefix("Flatten_free@", {"FB*2", "F5B*2", "fB*2", "f5B*2", "FH*2", "F5H*2", "fH*2",
                                                       "f5H*2", "ff*2", "f5f*2", "Ff*2", "Fe*2", "F5e*2", "fe*2",
                                                       "fi*2", "Fi*2"})});
  expect_table(kora::op_tables::flatten, sigs);
  // Only one row may carry a callback. The _free group starts at row 9 and F5e*2 is its thirteenth
  // entry, so it is row 21. A row inserted before it shifts this number.
  for (uint32_t i = 0; i < kora::op_tables::flatten.count; ++i)
    EXPECT_EQ(kora::op_tables::flatten.table[i].callback != nullptr, i == 21) << "row " << i;
  // The type code of row 21 must also be known to the tensor registry, which is separate from the
  // op registry.
  EXPECT_NE(kora::tensor_deserializer_registry().find("F5e"), kora::tensor_deserializer_registry().end());
}

TEST(LayoutTables, StagingTables) {
  // 35 rows: the 23 pinned above, ten 5D copies, and the two *2 rows, whose output and input are
  // the same type. flat_from_vtcm and flat_to_vtcm appear twice because the 5D rows come after all
  // the 4D ones.
  const auto staging =
      cat({with_prefix("flat_from_vtcm@", {"fB.FB.", "fb.Fb.", "fH.FH.", "fh.Fh.", "ff.Ff.", "fi.Fi.", "fi*2.",
                                           "fs.Fs.", "fe.Fe."}),
           with_prefix("flat_to_vtcm@", {"FB.fB.", "FH.fH.", "Ff.ff.", "Fe.fe.", "Fi.fi."}),
           with_prefix("flat_from_vtcm@", {"f5B.F5B.", "f5b.F5b.", "f5H.F5H.", "f5f.F5f.", "f5e.F5e."}),
           with_prefix("flat_to_vtcm@", {"F5B.f5B.", "F5b.f5b.", "F5H.f5H.", "F5f.f5f.", "F5e.f5e."}),
           {"flatfloat16_to_weights@fw.fe.", "weights_to_flatfloat16@fe.fw."},
           with_prefix("ConvLayer.opt.activations_to_vtcm@", {"CB.fB.", "Cb.fb.", "CH.fH.", "CH.FH.", "Ce.fe.",
                                                               "Ci.fi.", "Ff.ff."}),
           with_prefix("ConvLayer.opt.activations_from_vtcm@", {"ff.Ff.", "ff*2."})});
  expect_table(kora::op_tables::vtcm_staging, staging);
  // The ten crouton rows share their op names with flat rows of the staging table, so only the
  // input and output codes keep the registry keys distinct.
  const auto crouton = cat({with_prefix("ConvLayer.opt.activations_to_vtcm@", {"CB.cB.", "Cb.cb.", "CH.cH.", "Ce.ce.",
                                                                               "Ci.ci."}),
                            with_prefix("ConvLayer.opt.activations_from_vtcm@",
                                        {"cB.CB.", "cb.Cb.", "cH.CH.", "ce.Ce.", "ci.Ci."})});
  expect_table(kora::op_tables::crouton_tcm, crouton);
  // Nine weight rows and four bias rows, in the order of the pins above.
  const auto weights =
      cat({with_prefix("ConvLayer.opt.weights_to_vtcm@", {"Xwb.xwb.", "Xpb.xpb.", "Xsb.xsb.", "Fw.fw.", "Xwe.xwe.",
                                                          "Xpe.xpe.", "Fb.fb.", "FB.fB.", "Fe.fe."}),
           with_prefix("ConvLayer.opt.bias_to_vtcm@", {"Fe.fe.", "Fi.fi.", "Fs.fs.", "Ff.ff."})});
  expect_table(kora::op_tables::weight_staging, weights);
  // The same class under two signatures (entries 42 / 11, 43 / 4, 54 / 53).
  auto& reg = kora::op_deserializer_registry();
  // The rows still carry different op names, which expect_table has checked one by one; only the
  // factory is shared.
  EXPECT_EQ(reg.find("ConvLayer.opt.activations_to_vtcm@Ff.ff.")->second.fn, reg.find("flat_to_vtcm@Ff.ff.")->second.fn);
  EXPECT_EQ(reg.find("ConvLayer.opt.activations_from_vtcm@ff.Ff.")->second.fn,
            reg.find("flat_from_vtcm@ff.Ff.")->second.fn);
  EXPECT_EQ(reg.find("ConvLayer.opt.bias_to_vtcm@Fe.fe.")->second.fn,
            reg.find("ConvLayer.opt.weights_to_vtcm@Fe.fe.")->second.fn);
  // Each code is the output type of some staging row: fw of flatfloat16_to_weights, F5e of a 5D
  // copy to TCM, and the others of weights_to_vtcm. The tensor registry must know them as well as
  // the op registry knows the signatures.
  for (char const* code : {"fw", "Xwb", "Xpb", "Xsb", "Fw", "Xwe", "Xpe", "F5e"})
    EXPECT_NE(kora::tensor_deserializer_registry().find(code), kora::tensor_deserializer_registry().end()) << code;
}

}  // namespace
