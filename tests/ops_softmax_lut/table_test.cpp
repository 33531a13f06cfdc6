// The op tables of the lookup-table, softmax and activation files: every
// entry's name and signature in table order, the factory the prepared-graph
// reader finds under it (entries without a factory stay unregistered), and
// the twelve signatures rebuilt from the implementations' parameter types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace kora::op_tables {
// These records are only declared here. Their definitions must keep the same names inside this
// namespace, or the test binary fails to link.
extern op_registration_record tablegen;
extern op_registration_record softmax;
extern op_registration_record softmax_smalld;
extern op_registration_record activations_16bit;
extern op_registration_record elu_round_16bit;
extern op_registration_record atan_sign;
extern op_registration_record logical_and;
extern op_registration_record clamp_float;
}  // namespace kora::op_tables

namespace sigpin {

using namespace Tdefs;
// Shortens the parameter lists below. The layout type inside the alias decides the two-letter code
// that the signature shows for that parameter.
template <typename T>
using CT = ConcreteTensor<T>;
using I32 = TensorSclrDT<DType::Int32>;

// ---- the rebuilt signatures: the implementations' parameter types ----
// Fast flat softmax: (out float; in u8 or u16, beta).
int fast_u8(CT<PlainFloat>&, CT<QuantUint8> const&, Tensor const&);
// None of these functions has a body or gets called; only their addresses are used, as template
// arguments, so that the parameter types can be read at compile time. The _TCM layouts differ from
// the plain ones in the case of the first letter: PlainFloat gives "ff" and PlainFloat_TCM gives
// "Ff".
int fast_u8_tcm(CT<PlainFloat_TCM>&, CT<QuantUint8_TCM> const&, Tensor const&);
int fast_u16(CT<PlainFloat>&, CT<QuantUint16> const&, Tensor const&);
int fast_u16_tcm(CT<PlainFloat_TCM>&, CT<QuantUint16_TCM> const&, Tensor const&);
// Crouton softmax with a Scratch output: (out, scratch; in, beta | mult, shift, scale).
int scr8(CT<QUint8Crouton>&, CT<Int32>&, CT<QUint8Crouton> const&, Tensor const&);
int scr8_tcm(CT<QUint8Crouton_TCM>&, CT<Int32_TCM>&, CT<QUint8Crouton_TCM> const&, Tensor const&);
// Three I32 parameters in a row fold into one item with a repeat count, "ni*3", while a lone
// Tensor stays "t".
int scr8_fixed(CT<QUint8Crouton>&, CT<Int32>&, CT<QUint8Crouton> const&, I32 const&, I32 const&, I32 const&);
int scr8_fixed_tcm(CT<QUint8Crouton_TCM>&, CT<Int32_TCM>&, CT<QUint8Crouton_TCM> const&, I32 const&, I32 const&,
                   I32 const&);
int scr16(CT<QUint16Crouton>&, CT<Int32>&, CT<QUint16Crouton> const&, Tensor const&);
int scr16_tcm(CT<QUint16Crouton_TCM>&, CT<Int32_TCM>&, CT<QUint16Crouton_TCM> const&, Tensor const&);
int scr16_fixed(CT<QUint16Crouton>&, CT<Int32>&, CT<QUint16Crouton> const&, I32 const&, I32 const&, I32 const&);
int scr16_fixed_tcm(CT<QUint16Crouton_TCM>&, CT<Int32_TCM>&, CT<QUint16Crouton_TCM> const&, I32 const&, I32 const&,
                    I32 const&);

// A mismatch here stops the build instead of failing a test. The text after "@" lists the
// parameters in declaration order, outputs first, joined by dots: PlainFloat, QuantUint8 and
// Tensor become "ff.fB.t". Nothing in the string marks where the outputs end.
static_assert(kora::op_signature<"Softmax", &fast_u8>::view == "Softmax@ff.fB.t");
static_assert(kora::op_signature<"Softmax", &fast_u8_tcm>::view == "Softmax@Ff.FB.t");
static_assert(kora::op_signature<"Softmax", &fast_u16>::view == "Softmax@ff.fH.t");
static_assert(kora::op_signature<"Softmax", &fast_u16_tcm>::view == "Softmax@Ff.FH.t");
// Output and input are both "cB" here, yet they do not fold into "cB*2", because the scratch
// tensor "fi" stands between them. Repeat counts cover adjacent parameters only.
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr8>::view == "Softmax_Crouton_Scratch@cB.fi.cB.t");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr8_tcm>::view ==
              "Softmax_Crouton_Scratch@CB.Fi.CB.t");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr8_fixed>::view ==
              "Softmax_Crouton_Scratch@cB.fi.cB.ni*3");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr8_fixed_tcm>::view ==
              "Softmax_Crouton_Scratch@CB.Fi.CB.ni*3");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr16>::view ==
              "Softmax_Crouton_Scratch@cH.fi.cH.t");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr16_tcm>::view ==
              "Softmax_Crouton_Scratch@CH.Fi.CH.t");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr16_fixed>::view ==
              "Softmax_Crouton_Scratch@cH.fi.cH.ni*3");
static_assert(kora::op_signature<"Softmax_Crouton_Scratch", &scr16_fixed_tcm>::view ==
              "Softmax_Crouton_Scratch@CH.Fi.CH.ni*3");

}  // namespace sigpin

namespace {

// One expected table entry. Several rows may share a name, as the overloads of one op do, so the
// signature is what serves as the registry key.
struct Row {
  std::string name;
  std::string signature;
};

// Compares a table with the wanted rows position by position, so reordering entries fails even
// when the set is unchanged. An empty has_factory means that every row has a factory; otherwise it
// needs one flag per row, since it is indexed with the same i. The ASSERT macros return from this
// helper only, so a test that calls it several times still checks its later tables.
void expect_table(kora::op_registration_record const& r, std::vector<Row> const& want,
                  std::vector<bool> const& has_factory = {}) {
  // Has to run before the lookups below, which expect the factories to be in the registry already.
  // Each call repeats it, so no test depends on another having run first.
  kora::ensure_op_tables_registered();
  // Must stop on a mismatch, because the loop runs to r.count and indexes want with it.
  ASSERT_EQ(r.count, want.size());
  auto& registry = kora::op_deserializer_registry();
  for (uint32_t i = 0; i < r.count; ++i) {
    // One 32-bit value packs two string offsets: the low 16 bits point into names, the high 16
    // bits into signatures. For example, 0x00200005 puts the name at byte 5 and the signature at
    // byte 32.
    const uint32_t off = r.table[i].offsets;
    EXPECT_EQ(std::string(r.names + (off & 0xFFFFu)), want[i].name) << "row " << i;
    EXPECT_EQ(std::string(r.signatures + (off >> 16)), want[i].signature) << "row " << i;
    const bool factory = has_factory.empty() || has_factory[i];
    // The key is the wanted signature, not the one read from the table, so the lookup stays
    // meaningful when the comparison above has failed.
    auto it = registry.find(want[i].signature);
    if (factory) {
      // An ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(it, registry.end()) << want[i].signature;
      EXPECT_EQ(it->second.fn, r.table[i].factory) << want[i].signature;
    } else {
      // An entry without a factory needs both halves: a null pointer in the table and no registry
      // entry under its signature.
      EXPECT_EQ(r.table[i].factory, nullptr) << want[i].signature;
      EXPECT_EQ(it, registry.end()) << want[i].signature;
    }
  }
}

TEST(Tables, LookupTables) {
  std::vector<Row> rows = {
      {"z::TableLookup", "TableLookup@fB*3"},
      {"z::TableLookup", "TableLookup@FB*2.fB"},
      {"z::TableLookup", "TableLookup_aligned@cB*2.fB"},
      {"z::TableLookup", "TableLookup_aligned@CB*2.fB"},
      {"z::Merge_TableGen", "Merge_TableGen@fB*3"},
      {"z::TableLookup", "TableLookup_ref@fB*3"},
      {"z::TableLookup", "TableLookup_ref@cB*2.fB"},
      {"z::Max_TableGen", "Max_TableGen@fB.t*3"},
      {"z::Min_TableGen", "Min_TableGen@fB.t*3"},
      {"z::Add_TableGen", "Add_TableGen@fB.t*3"},
      {"z::Sub_TableGen", "Sub_TableGen@fB.t*4"},
      {"z::Mul_TableGen", "Mul_TableGen@fB.t*3"},
      {"z::Atan_TableGen", "Atan_TableGen@fB.t*2"},
      {"z::Cos_TableGen", "Cos_TableGen@fB.t*2"},
      {"z::Sin_TableGen", "Sin_TableGen@fB.t*2"},
      {"z::Tanh_TableGen", "Tanh_TableGen@fB.t*2"},
      {"z::Sigmoid_TableGen", "Sigmoid_TableGen@fB.t*2"},
      {"z::RSqrt_TableGen", "RSqrt_TableGen@fB.t*2"},
  };
  std::vector<bool> f(rows.size(), false);
  // Rows 0 to 6 are the lookups plus Merge_TableGen; the eleven generator rows after them have no
  // factory.
  for (int i = 0; i < 7; ++i) f[size_t(i)] = true;
  expect_table(kora::op_tables::tablegen, rows, f);
}

TEST(Tables, Softmax) {
  std::vector<Row> rows = {
      {"z::Softmax", "Softmax@t*3"},
      {"z::Softmax", "Softmax@ff*2.t"},
      {"z::Softmax", "Softmax@fB*2.t"},
      {"z::Softmax", "Softmax@ff.fB.t"},
      {"z::Softmax", "Softmax@Ff.FB.t"},
      {"z::Softmax", "Softmax@ff.fH.t"},
      {"z::Softmax", "Softmax@Ff.FH.t"},
      {"z::Softmax.d2", "Softmax.d2@fB*2.t.fB"},
      {"z::Softmax.d2", "Softmax.d2@FB*2.t.fB"},
      {"z::Softmax.d2.TableGen", "Softmax.d2.TableGen@fB.t*2"},
  };
  // Appends rows 10 to 17. The first one expands to "Softmax_Crouton@cB*2.t".
  for (char const* s : {"cB*2.t", "CB*2.t", "cB*2.ni*3", "CB*2.ni*3", "cH*2.t", "CH*2.t", "cH*2.ni*3", "CH*2.ni*3"})
    rows.push_back({"z::Softmax_Crouton", std::string("Softmax_Crouton@") + s});
  // These eight strings, in the same order, are the ones rebuilt by the static assertions above.
  for (char const* s : {"cB.fi.cB.t", "CB.Fi.CB.t", "cB.fi.cB.ni*3", "CB.Fi.CB.ni*3", "cH.fi.cH.t", "CH.Fi.CH.t",
                        "cH.fi.cH.ni*3", "CH.Fi.CH.ni*3"})
    rows.push_back({"z::Softmax_Crouton_Scratch", std::string("Softmax_Crouton_Scratch@") + s});
  std::vector<bool> f(rows.size(), true);
  // Index 9 is Softmax.d2.TableGen, the last literal row. Appended rows leave it in place, but a
  // row inserted before it shifts the index.
  f[9] = false;
  expect_table(kora::op_tables::softmax, rows, f);
  expect_table(kora::op_tables::softmax_smalld, {{"z::Softmax_Crouton_smalld", "Softmax_Crouton_smalld@CB*2.fi"},
                                                 {"z::Softmax_Crouton_smalld", "Softmax_Crouton_smalld@cB*2.fi"}});
}

TEST(Tables, Activations) {
  std::vector<Row> rows;
  // The op is the outer loop, so all six tanh_16 layouts come before the first sigmoid_16 row,
  // giving twelve rows.
  for (char const* op : {"tanh_16", "sigmoid_16"})
    for (char const* c : {"fh", "Fh", "fH", "FH", "cH", "CH"})
      rows.push_back({std::string("z::") + op, std::string(op) + "@" + c + "*2.fi"});
  // The layouts run in a different order here than in the neighbouring loops; it mirrors the table
  // and cannot be sorted to match them.
  for (char const* c : {"CH", "cH", "fH", "FH"}) rows.push_back({"z::Swish_16", std::string("Swish_16@") + c + "*2.fi"});
  rows.push_back({"z::Log_16", "Log_16@t*2"});
  for (char const* c : {"fH", "FH", "cH", "CH"}) rows.push_back({"z::Log_16", std::string("Log_16@") + c + "*2"});
  expect_table(kora::op_tables::activations_16bit, rows);
  // The two false flags, at positions 0 and 5, belong to the TableGen rows.
  expect_table(kora::op_tables::elu_round_16bit,
               {{"z::elu_TableGen", "elu_TableGen@fB.t*3"},
                {"z::Elu_16", "Elu_16@fH*2.t"},
                {"z::Elu_16", "Elu_16@cH*2.t"},
                {"z::Elu_16", "Elu_16@FH*2.t"},
                {"z::Elu_16", "Elu_16@CH*2.t"},
                {"z::Round_TableGen", "Round_TableGen@fB.t*2"},
                {"z::Round16", "Round16@fH*2"},
                {"z::Round16", "Round16@FH*2"},
                {"z::Round16", "Round16@cH*2"},
                {"z::Round16", "Round16@CH*2"}},
               {false, true, true, true, true, false, true, true, true, true});
  std::vector<Row> as;
  for (char const* c : {"fH", "FH", "cH", "CH"}) as.push_back({"z::Atan_16", std::string("Atan_16@") + c + "*2"});
  as.push_back({"z::ElementWiseSign", "ElementWiseSign@t*2"});
  // No flags are passed for this table, so this TableGen row is expected to have a factory, unlike
  // those of elu and Round. The name suffix alone does not settle it.
  as.push_back({"z::ElementWiseSign_TableGen", "ElementWiseSign_TableGen@fB.t*2"});
  for (char const* c : {"fB", "FB", "cB", "CB", "fH", "FH", "cH", "CH"})
    as.push_back({"z::ElementWiseSign", std::string("ElementWiseSign@") + c + "*2"});
  expect_table(kora::op_tables::atan_sign, as);
  expect_table(kora::op_tables::logical_and,
               {{"z::And", "And@fB*3"}, {"z::And", "And@FB*3"}, {"z::And", "And@cB*3"}, {"z::And", "And@CB*3"}});
  expect_table(kora::op_tables::clamp_float, {{"z::Clamp", "Clamp@t*4"}, {"z::Clamp", "Clamp@ff*4"}});
}

}  // namespace
