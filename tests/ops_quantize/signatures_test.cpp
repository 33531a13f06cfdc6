// The type signatures of the quantize, dequantize, requantize and linear clip
// op tables: every rebuilt signature pinned at compile time against the one
// builder, and each table's registered rows compared, in order, with the
// table the op files must have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace kora::op_tables {
extern op_registration_record quantize;
extern op_registration_record dequantize;
extern op_registration_record requantize;
extern op_registration_record requantize_opt;
extern op_registration_record linearclip;
}  // namespace kora::op_tables

namespace {

using kora::op_signature;
using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;

// Stand-ins with the implementations' parameter types.
template <typename O, typename I>
int one_in(CT<O>&, CT<I> const&) {
  return 0;
}
// The extra Int32 tensor adds the closing ".fi" to a signature.
template <typename O, typename I>
int with_params(CT<O>&, CT<I> const&, CT<Int32> const&) {
  return 0;
}
// A parameter of the base type Tensor is written as a bare "t", with no layout or element letter.
int any_to_float(CT<PlainFloat>&, Tensor const&) { return 0; }
// Both parameters count as the same type although only the input is const, so the pair folds into
// "t*2".
int any_to_any(Tensor&, Tensor const&) { return 0; }
// The output type is concrete and the two inputs are not, which gives "fB.t*2": a repeat count
// covers neighbouring equal types, not the whole list.
int tablegen(CT<QuantUint8>&, Tensor const&, Tensor const&) { return 0; }

// The function comes last and variadic because the comma in one_in<O, I> would otherwise split it
// into two macro arguments. A mismatch stops the build, so no test has to run to find it.
#define PIN(variant, sig, ...) static_assert(op_signature<variant, &__VA_ARGS__>::view == sig)

// Quantize (21 rebuilt; "Quantize@fB*2" as given). The crouton "good" and
// "direct" forms carry those words as variant suffixes: their tensor types
// equal those of the tile fallbacks, whose signatures keep the plain name.
PIN("Quantize_uint8", "Quantize_uint8@fB.ff", one_in<QuantUint8, PlainFloat>);
PIN("Quantize", "Quantize@fB.ff", one_in<QuantUint8, PlainFloat>);
// After the '@' the output comes first, then the inputs, split by dots. In each pair the first
// letter is the layout, f for flat and c for crouton, in capitals for the TCM types. The second is
// the element type: B and b for unsigned and signed 8-bit, H and h for 16-bit, f for float32, e
// for float16.
PIN("Quantize", "Quantize@FB.Ff", one_in<QuantUint8_TCM, PlainFloat_TCM>);
// Input and output have one type here, so the builder writes it once with a count instead of
// "fB.fB".
PIN("Quantize", "Quantize@fB*2", one_in<QuantUint8, QuantUint8>);
PIN("Quantize", "Quantize@fH.ff", one_in<QuantUint16, PlainFloat>);
PIN("Quantize", "Quantize@FH.Ff", one_in<QuantUint16_TCM, PlainFloat_TCM>);
PIN("Quantize", "Quantize@cH.ff", one_in<QUint16Crouton, PlainFloat>);
PIN("Quantize", "Quantize@CH.Ff", one_in<QUint16Crouton_TCM, PlainFloat_TCM>);
PIN("Quantize", "Quantize@fh.ff", one_in<QuantInt16, PlainFloat>);
// The capital belongs to each operand by itself: a TCM input with an ordinary output gives
// "fh.Ff".
PIN("Quantize", "Quantize@fh.Ff", one_in<QuantInt16, PlainFloat_TCM>);
PIN("Quantize.good", "Quantize.good@cH.ce", one_in<QUint16Crouton, F16Crouton>);
PIN("Quantize.good", "Quantize.good@CH.Ce", one_in<QUint16Crouton_TCM, F16Crouton_TCM>);
PIN("Quantize", "Quantize@fH.fe", one_in<QuantUint16, PlainFloat16>);
PIN("Quantize", "Quantize@FH.Fe", one_in<QuantUint16_TCM, PlainFloat16_TCM>);
PIN("Quantize", "Quantize@CH.Ce", one_in<QUint16Crouton_TCM, F16Crouton_TCM>);
PIN("Quantize", "Quantize@cH.ce", one_in<QUint16Crouton, F16Crouton>);
PIN("Quantize.direct", "Quantize.direct@cB.ce", one_in<QUint8Crouton, F16Crouton>);
PIN("Quantize.direct", "Quantize.direct@CB.Ce", one_in<QUint8Crouton_TCM, F16Crouton_TCM>);
PIN("Quantize", "Quantize@fB.fe", one_in<QuantUint8, PlainFloat16>);
PIN("Quantize", "Quantize@FB.Fe", one_in<QuantUint8_TCM, PlainFloat16_TCM>);
PIN("Quantize", "Quantize@CB.Ce", one_in<QUint8Crouton_TCM, F16Crouton_TCM>);
PIN("Quantize", "Quantize@cB.ce", one_in<QUint8Crouton, F16Crouton>);

// Dequantize (23 rebuilt; "Dequantize@ff.t" as given).
PIN("Dequantize", "Dequantize@ff.fH", one_in<PlainFloat, QuantUint16>);
PIN("Dequantize", "Dequantize@Ff.FH", one_in<PlainFloat_TCM, QuantUint16_TCM>);
PIN("Dequantize", "Dequantize@ff.cH", one_in<PlainFloat, QUint16Crouton>);
PIN("Dequantize", "Dequantize@Ff.CH", one_in<PlainFloat_TCM, QUint16Crouton_TCM>);
// This row turns 16-bit codes into floats and sits in the dequantize table, yet its variant is
// Quantize. The table test below expects the same odd name at index 4.
PIN("Quantize", "Quantize@ff.fh", one_in<PlainFloat, QuantInt16>);
PIN("Dequantize", "Dequantize@ff.fB", one_in<PlainFloat, QuantUint8>);
PIN("Dequantize", "Dequantize@Ff.FB", one_in<PlainFloat_TCM, QuantUint8_TCM>);
PIN("Dequantize", "Dequantize@ff.cB", one_in<PlainFloat, QUint8Crouton>);
PIN("Dequantize", "Dequantize@Ff.CB", one_in<PlainFloat_TCM, QUint8Crouton_TCM>);
PIN("Dequantize", "Dequantize@ff.fb", one_in<PlainFloat, QuantInt8>);
PIN("Dequantize", "Dequantize@Ff.Fb", one_in<PlainFloat_TCM, QuantInt8_TCM>);
PIN("Dequantize", "Dequantize@ff.cb", one_in<PlainFloat, QInt8Crouton>);
PIN("Dequantize", "Dequantize@Ff.Cb", one_in<PlainFloat_TCM, QInt8Crouton_TCM>);
PIN("Dequantize", "Dequantize@ff.t", any_to_float);
PIN("Dequantize", "Dequantize@fe.fH", one_in<PlainFloat16, QuantUint16>);
PIN("Dequantize", "Dequantize@Fe.FH", one_in<PlainFloat16_TCM, QuantUint16_TCM>);
PIN("Dequantize.good", "Dequantize.good@ce.cH", one_in<F16Crouton, QUint16Crouton>);
PIN("Dequantize.good", "Dequantize.good@Ce.CH", one_in<F16Crouton_TCM, QUint16Crouton_TCM>);
PIN("Dequantize", "Dequantize@ce.cH", one_in<F16Crouton, QUint16Crouton>);
PIN("Dequantize", "Dequantize@Ce.CH", one_in<F16Crouton_TCM, QUint16Crouton_TCM>);
PIN("Dequantize", "Dequantize@fe.fB", one_in<PlainFloat16, QuantUint8>);
PIN("Dequantize", "Dequantize@Fe.FB", one_in<PlainFloat16_TCM, QuantUint8_TCM>);
PIN("Dequantize", "Dequantize@ce.cB", one_in<F16Crouton, QUint8Crouton>);
PIN("Dequantize", "Dequantize@Ce.CB", one_in<F16Crouton_TCM, QUint8Crouton_TCM>);

// Requantize (as given) and the 16-to-8-bit form (2 rebuilt).
PIN("Requantize", "Requantize@CH*2", one_in<QUint16Crouton_TCM, QUint16Crouton_TCM>);
PIN("Requantize", "Requantize@t*2", any_to_any);
// Requantize and Cast have identical parameter types, so the name before the '@' is all that
// separates them.
PIN("Cast", "Cast@t*2", any_to_any);
PIN("Requant_TableGen", "Requant_TableGen@fB.t*2", tablegen);
PIN("Requantize_qi16_to_qu8", "Requantize_qi16_to_qu8@fB.fh", one_in<QuantUint8, QuantInt16>);
PIN("Requantize_qi16_to_qu8", "Requantize_qi16_to_qu8@FB.Fh", one_in<QuantUint8_TCM, QuantInt16_TCM>);

// Linear clip (entries 12 to 31 rebuilt; the width-change variants are named
// linearclip_same and linearclip_256).
PIN("linearclip", "linearclip@fB*2.fi", with_params<QuantUint8, QuantUint8>);
// Input and output types differ from here on, so both are spelled out and no count appears.
PIN("linearclip", "linearclip@cH.fH.fi", with_params<QUint16Crouton, QuantUint16>);
PIN("linearclip", "linearclip@CH.FH.fi", with_params<QUint16Crouton_TCM, QuantUint16_TCM>);
PIN("linearclip", "linearclip@fH.cH.fi", with_params<QuantUint16, QUint16Crouton>);
PIN("linearclip", "linearclip@FH.CH.fi", with_params<QuantUint16_TCM, QUint16Crouton_TCM>);
PIN("linearclip", "linearclip@fH.fB.fi", with_params<QuantUint16, QuantUint8>);
PIN("linearclip", "linearclip@FH.FB.fi", with_params<QuantUint16_TCM, QuantUint8_TCM>);
PIN("linearclip", "linearclip@cH.cB.fi", with_params<QUint16Crouton, QUint8Crouton>);
PIN("linearclip", "linearclip@CH.CB.fi", with_params<QUint16Crouton_TCM, QUint8Crouton_TCM>);
PIN("linearclip", "linearclip@fB.fH.fi", with_params<QuantUint8, QuantUint16>);
PIN("linearclip", "linearclip@FB.FH.fi", with_params<QuantUint8_TCM, QuantUint16_TCM>);
PIN("linearclip", "linearclip@cB.cH.fi", with_params<QUint8Crouton, QUint16Crouton>);
PIN("linearclip", "linearclip@CB.CH.fi", with_params<QUint8Crouton_TCM, QUint16Crouton_TCM>);
// Three rows share the types cH.cB.fi: the plain one, this one and the 256 one. Dropping the
// suffix would give three equal signatures.
PIN("linearclip_same", "linearclip_same@cH.cB.fi", with_params<QUint16Crouton, QUint8Crouton>);
PIN("linearclip_same", "linearclip_same@CH.CB.fi", with_params<QUint16Crouton_TCM, QUint8Crouton_TCM>);
PIN("linearclip_256", "linearclip_256@cH.cB.fi", with_params<QUint16Crouton, QUint8Crouton>);
PIN("linearclip_256", "linearclip_256@CH.CB.fi", with_params<QUint16Crouton_TCM, QUint8Crouton_TCM>);
PIN("linearclip_same", "linearclip_same@cB.cH.fi", with_params<QUint8Crouton, QUint16Crouton>);
PIN("linearclip_same", "linearclip_same@CB.CH.fi", with_params<QUint8Crouton_TCM, QUint16Crouton_TCM>);
PIN("linearclip_256", "linearclip_256@cB.cH.fi", with_params<QUint8Crouton, QUint16Crouton>);
PIN("linearclip_256", "linearclip_256@CB.CH.fi", with_params<QUint8Crouton_TCM, QUint16Crouton_TCM>);

#undef PIN

std::vector<std::string> signatures_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  // The upper 16 bits of offsets are the byte position of the row's signature in one shared text
  // block. An entry 0x0015000C has its signature at byte 21 and its name at byte 12. Each string
  // runs to its terminating zero.
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.signatures + (r.table[i].offsets >> 16));
  return v;
}
std::vector<std::string> names_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  // The lower 16 bits index the block of op names, which is separate from the signatures.
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.names + (r.table[i].offsets & 0xFFFFu));
  return v;
}

TEST(QuantizeFamilyTables, RowsInTableOrder) {
  const std::vector<std::string> quantize = {
      "Quantize_uint8@fB.ff", "Quantize@fB.ff",        "Quantize@FB.Ff",        "Quantize@fB*2",
      "Quantize@fH.ff",       "Quantize@FH.Ff",        "Quantize@cH.ff",        "Quantize@CH.Ff",
      "Quantize@fh.ff",       "Quantize@fh.Ff",        "Quantize.good@cH.ce",   "Quantize.good@CH.Ce",
      "Quantize@fH.fe",       "Quantize@FH.Fe",        "Quantize@CH.Ce",        "Quantize@cH.ce",
      "Quantize.direct@cB.ce", "Quantize.direct@CB.Ce", "Quantize@fB.fe",       "Quantize@FB.Fe",
      "Quantize@CB.Ce",       "Quantize@cB.ce"};
  // Comparing whole vectors fixes the number of rows and their order as well as each text, so a
  // row added, dropped or moved in the op file needs the same change here.
  EXPECT_EQ(signatures_of(kora::op_tables::quantize), quantize);
  const std::vector<std::string> dequantize = {
      "Dequantize@ff.fH", "Dequantize@Ff.FH", "Dequantize@ff.cH", "Dequantize@Ff.CH", "Quantize@ff.fh",
      "Dequantize@ff.fB", "Dequantize@Ff.FB", "Dequantize@ff.cB", "Dequantize@Ff.CB", "Dequantize@ff.fb",
      "Dequantize@Ff.Fb", "Dequantize@ff.cb", "Dequantize@Ff.Cb", "Dequantize@ff.t",  "Dequantize@fe.fH",
      "Dequantize@Fe.FH", "Dequantize.good@ce.cH", "Dequantize.good@Ce.CH", "Dequantize@ce.cH",
      "Dequantize@Ce.CH", "Dequantize@fe.fB", "Dequantize@Fe.FB", "Dequantize@ce.cB", "Dequantize@Ce.CB"};
  EXPECT_EQ(signatures_of(kora::op_tables::dequantize), dequantize);
  EXPECT_EQ(names_of(kora::op_tables::dequantize)[4], "z::Quantize");
  EXPECT_EQ(signatures_of(kora::op_tables::requantize),
            (std::vector<std::string>{"Requantize@CH*2", "Requantize@t*2", "Cast@t*2", "Requant_TableGen@fB.t*2"}));
  // Row 3 is Requant_TableGen, which is listed with a signature but has no factory to build an op
  // from.
  EXPECT_EQ(kora::op_tables::requantize.table[3].factory, nullptr);
  // Requantize and Cast on generic tensors are built by one and the same factory, so a change to
  // it reaches both ops.
  EXPECT_EQ(kora::op_tables::requantize.table[1].factory, kora::op_tables::requantize.table[2].factory);
  EXPECT_EQ(signatures_of(kora::op_tables::requantize_opt),
            (std::vector<std::string>{"Requantize_qi16_to_qu8@fB.fh", "Requantize_qi16_to_qu8@FB.Fh"}));
  // The first twelve rows keep one type for input and output, hence the "*2"; the other twenty
  // change type or layout and are each pinned above.
  const std::vector<std::string> linearclip = {
      "linearclip@fB*2.fi",       "linearclip@FB*2.fi",       "linearclip@cB*2.fi",
      "linearclip@CB*2.fi",       "linearclip@fH*2.fi",       "linearclip@FH*2.fi",
      "linearclip@cH*2.fi",       "linearclip@CH*2.fi",       "linearclip_simple_rq@cB*2.fi",
      "linearclip_simple_rq@CB*2.fi", "linearclip_simple_rq@cH*2.fi", "linearclip_simple_rq@CH*2.fi",
      "linearclip@cH.fH.fi",      "linearclip@CH.FH.fi",      "linearclip@fH.cH.fi",
      "linearclip@FH.CH.fi",      "linearclip@fH.fB.fi",      "linearclip@FH.FB.fi",
      "linearclip@cH.cB.fi",      "linearclip@CH.CB.fi",      "linearclip@fB.fH.fi",
      "linearclip@FB.FH.fi",      "linearclip@cB.cH.fi",      "linearclip@CB.CH.fi",
      "linearclip_same@cH.cB.fi", "linearclip_same@CH.CB.fi", "linearclip_256@cH.cB.fi",
      "linearclip_256@CH.CB.fi",  "linearclip_same@cB.cH.fi", "linearclip_same@CB.CH.fi",
      "linearclip_256@cB.cH.fi",  "linearclip_256@CB.CH.fi"};
  EXPECT_EQ(signatures_of(kora::op_tables::linearclip), linearclip);
  // Variant words such as _same, _256 and _simple_rq live in the signature alone; the op name
  // stays the same for all 32 rows.
  for (auto const& n : names_of(kora::op_tables::linearclip)) EXPECT_EQ(n, "z::linearclip");
}

TEST(QuantizeFamilyTables, EveryRowWithAFactoryIsRegistered) {
  // This has to come before the lookups, since the counts below expect the rows to be in the
  // registry already.
  kora::ensure_op_tables_registered();
  auto& reg = kora::op_deserializer_registry();
  for (auto const* r : {&kora::op_tables::quantize, &kora::op_tables::dequantize, &kora::op_tables::requantize,
                        &kora::op_tables::requantize_opt, &kora::op_tables::linearclip}) {
    for (uint32_t i = 0; i < r->count; ++i) {
      // Decoded the same way as in signatures_of, but one row at a time, so that the factory of
      // the same row can be checked beside it.
      const std::string sig = r->signatures + (r->table[i].offsets >> 16);
      if (r->table[i].factory == nullptr) {
        // A row without a factory must be absent altogether, not present with a null entry.
        // Requant_TableGen takes this branch.
        EXPECT_EQ(reg.count(sig), 0u) << sig;
      } else {
        EXPECT_EQ(reg.count(sig), 1u) << sig;
      }
    }
  }
}

}  // namespace
