// Signatures made from implementation parameter types, the compile-time op
// table record, and the start-up registration walk.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "op/op_table.h"
#include "op_test_util.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"

namespace {

using kora::op_signature;
template <typename T>
using CT = ConcreteTensor<T>;

int softmax_like(CT<Tdefs::QuantUint8>&, CT<Tdefs::QuantUint8> const&, Tensor const&) { return 0; }
int split_like(Tensor&, Vector<Tensor*>, Tensor const&, Tensor const&, Tensor const&) { return 0; }
int flat_to_vtcm_like(CT<Tdefs::PlainFloat16_5D_TCM>&, CT<Tdefs::PlainFloat16_5D> const&, Graph const&) { return 0; }
int concat_like(CT<Tdefs::QuantUint8>&, Tensor const&, CT<Tdefs::QuantUint8> const&,
                Vector<CT<Tdefs::QuantUint8> const*>) {
  return 0;
}
int mixed(LayoutTensor<Ldefs::Crouton_8>&, CT<Tdefs::QUint8Crouton_TCM> const&, CT<Tdefs::QUint8Crouton_TCM> const&,
          LayoutTensor<Ldefs::Crouton_16> const&, LayoutTensor<Ldefs::Crouton_32> const&, TensorShape<4> const&,
          TensorShape<5> const&, TensorSclrDT<DType::Float32> const&, CT<Tdefs::SWeights_TCM> const&,
          CT<Tdefs::D32Float> const&) {
  return 0;
}
int many_outputs(Tensor&, Tensor&, Tensor&, CT<Tdefs::PlainFloat> const&, Vector<CT<Tdefs::PlainFloat> const*>,
                 Graph const&) {
  return 0;
}
int ten_inputs(Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
               Tensor const&, Tensor const&, Tensor const&, Tensor const&) {
  return 0;
}

// The examples the signature grammar is defined by.
static_assert(op_signature<"Softmax", &softmax_like>::view == "Softmax@fB*2.t");
static_assert(op_signature<"Split", &split_like>::view == "Split@t.t*.t*3");
static_assert(op_signature<"flat_to_vtcm", &flat_to_vtcm_like>::view == "flat_to_vtcm@F5e.f5e.");
// An input list takes its element's code and joins the run before it (output,
// axis tensor, first input, list of further inputs).
static_assert(op_signature<"Concat", &concat_like>::view == "Concat@fB.t.fB*2");

TEST(Signature, CodesComeFromEveryKindOfParameterType) {
  EXPECT_EQ((op_signature<"Mix.tcm", &mixed>::view), "Mix.tcm@ycB.CB*2.ycH.ycI.s4.s5.nf.Xwb.rf");
  EXPECT_EQ((op_signature<"Many", &many_outputs>::view), "Many@t*3.ff*2.");
  // Runs of ten or more keep their whole count.
  EXPECT_EQ((op_signature<"Ten", &ten_inputs>::view), "Ten@t*10");
  // The stored form is NUL-terminated for the registry and the blobs.
  EXPECT_EQ((op_signature<"Softmax", &softmax_like>::value.back()), '\0');
}

TEST(Signature, TableEntriesUseTheBuilderAndPickTheOpClass) {
  constexpr kora::op_table_row row = OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_like);
  EXPECT_STREQ(row.signature, "Softmax@fB*2.t");
  EXPECT_STREQ(row.name, "z::Softmax");
  EXPECT_EQ(row.callback, nullptr);
  EXPECT_EQ(row.factory, (&kora::op_factory<kora::TypicalOp<&softmax_like, 0x4u>>));
  constexpr kora::op_table_row split = OP_TABLE_ENTRY_FLAGS("z::Split", "Split", 0x2004u, split_like);
  EXPECT_EQ(split.factory, (&kora::op_factory<kora::VariadicOp<&split_like, 0x2004u>>));
  EXPECT_EQ((kora::TypicalOp<&softmax_like>::n_outputs), 1u);
  EXPECT_EQ((kora::TypicalOp<&softmax_like>::n_inputs), 2u);
}

// A table of four rows, two sharing a name, to look at the record it makes.
int r0(Tensor&, Tensor const&) { return 0; }
int r1(CT<Tdefs::PlainFloat>&, CT<Tdefs::PlainFloat> const&) { return 0; }
int r2(CT<Tdefs::Int32>&, CT<Tdefs::Int32> const&) { return 0; }

int callback_calls = 0;
bool factory_present_at_callback = false;
void note_callback() {
  ++callback_calls;
  factory_present_at_callback = kora::op_deserializer_registry().count("RecT2@fi*2") != 0;
}

constexpr kora::op_table_row kRecordRows[] = {
    OP_TABLE_ENTRY("z::RecTestA", "RecT0", r0),
    OP_TABLE_ENTRY("z::RecTestB", "RecT1", r1),
    OP_TABLE_ENTRY_CLASS("z::RecTestA", "RecT2", &note_callback, kora::TypicalOp<&r2>),
    // neither factory nor callback: registers nothing
    kora::op_table_row{nullptr, nullptr, "z::RecTestC", "RecT3@t"},
};
using RecordBuilder = kora::op_table_builder<kRecordRows>;

TEST(OpTable, RecordHoldsTwelveByteEntriesOverNameAndSignatureBlobs) {
  const kora::op_registration_record r = RecordBuilder::record("ops/src/rec.cpp");
  ASSERT_EQ(r.count, 4u);
  const std::string names(r.names, r.names_size);
  EXPECT_EQ(names, std::string("z::RecTestA\0z::RecTestB\0z::RecTestC\0", 36));
  const std::string sigs(r.signatures, r.signatures_size);
  EXPECT_EQ(sigs, std::string("RecT0@t*2\0RecT1@ff*2\0RecT2@fi*2\0RecT3@t\0", 40));
  // Equal names share an offset; signature offsets are in the high half.
  EXPECT_EQ(r.table[0].offsets, 0u | (0u << 16));
  EXPECT_EQ(r.table[1].offsets, 12u | (10u << 16));
  EXPECT_EQ(r.table[2].offsets, 0u | (21u << 16));
  EXPECT_EQ(r.table[3].offsets, 24u | (32u << 16));
  EXPECT_EQ(r.rule_count, 0u);
  EXPECT_STREQ(r.path, "ops/src/rec.cpp");
  EXPECT_EQ(r.path_length, 15u);
  EXPECT_EQ(r.type, nullptr);
}

TEST(OpTable, WalkRegistersFactoriesBySignatureThenRunsCallbacks) {
  static const kora::op_registration_record r = RecordBuilder::record(__FILE__);
  auto& reg = kora::op_deserializer_registry();
  callback_calls = 0;
  kora::register_op_table_record(r);
  EXPECT_EQ(callback_calls, 1);
  EXPECT_TRUE(factory_present_at_callback);  // the factory is registered before the callback runs
  ASSERT_EQ(reg.count("RecT0@t*2"), 1u);
  EXPECT_EQ(reg.at("RecT0@t*2").fn, (&kora::op_factory<kora::TypicalOp<&r0>>));
  EXPECT_FALSE(reg.at("RecT0@t*2").package);
  EXPECT_EQ(reg.count("RecT3@t"), 0u);
  // Walking again is harmless: the same factory under the same key.
  EXPECT_NO_THROW(kora::register_op_table_record(r));
  EXPECT_EQ(callback_calls, 2);
}

TEST(OpTable, DuplicateSignatureWithAnotherFactoryStopsRegistration) {
  kora::op_reg_parms other{nullptr, &kora::op_factory<kora::TypicalOp<&r1>>, 0};
  testing::internal::CaptureStdout();
  EXPECT_THROW(kora::make_op_custom("z::Softmax", "TestAddScalar@ff*2.nf", other), std::runtime_error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR:Op registration failed: op [[TestAddScalar@ff*2.nf]] has duplication"),
            std::string::npos);
}

TEST(OpTable, StartUpRegisteredTheLinkedTablesAndTheCallbacksTypes) {
  bool found = false;
  for (kora::op_registration_record const* r : kora::linked_op_tables()) {
    if (std::string_view(r->path, r->path_length).ends_with("op_framework/test_ops.cpp")) found = true;
  }
  EXPECT_TRUE(found);
  auto& reg = kora::op_deserializer_registry();
  for (char const* sig : {"TestAddScalar@ff*2.nf", "TestFill@fi.s4.ni.", "TestConcat@ff.ni.ff*2",
                          "TestSplit@t.t*.t*3", "TestFail@t*2", "TestView@t*2", "TestFlatToVtcm@F5e.f5e."}) {
    EXPECT_EQ(reg.count(sig), 1u) << sig;
  }
  // The callback of the last entry registered the rank-5 TCM half type.
  EXPECT_EQ(kora::tensor_deserializer_registry().count("F5e"), 1u);
  // The placeholders registered themselves as well.
  EXPECT_EQ(reg.count("@DummyOp3"), 1u);
}

}  // namespace
