// The type signatures of the preparation ops, made by the one builder from
// the implementations' parameter types: the rebuilt ones pinned here, and
// every row of the tables registered for blob loading.
#include <string>

#include "op/op_table.h"
#include "prep_test_util.h"
#include "serialize/deserializer_registry.h"

namespace {

using namespace kdu_prep;
using namespace Tdefs;
// Shortens the parameter list below, which has to repeat the implementation's types exactly, since
// the signature text is derived from them.
template <typename T>
using C = ConcreteTensor<T>;
using kora::op_signature;

// Parameter lists of the two rows whose implementations are file-local.
int convert_bias_types(C<QuantInt32>&, Tensor const&, C<PlainFloat> const&, C<PlainFloat> const&, Tensor const&,
                       TensorSclrDT<DType::Int32> const&) {
  // Only the type of this function matters: its address is a template argument of op_signature,
  // and nothing here calls it. If the parameter list of the real implementation changes, this copy
  // must be changed by hand, or the pin goes on describing the old list.
  return 0;
}

// The comparison happens at compile time, so a changed parameter type stops the build before a
// test can run. As this is a macro, an argument with a comma between template arguments must be
// wrapped in parentheses, or the preprocessor would split it in two.
#define PIN(variant, fn, text) static_assert(op_signature<variant, fn>::view == std::string_view(text))

// After the @ comes one code per parameter, in order and joined by dots, with a run of equal codes
// written once and counted. Here QuantInt32 gives fs, the plain Tensor t, the two PlainFloat
// tensors ff*2, then t again, and the Int32 scalar ni.
PIN("ConvLayer.opt.convert_bias", &convert_bias_types, "ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni");
PIN("ConvLayer.gen2.opt.convert_bias", &bias_convert_gen2, "ConvLayer.gen2.opt.convert_bias@fs.t.ff.ni");
PIN("ConvLayer.opt.convert_bias.simple", &bias_convert_simple, "ConvLayer.opt.convert_bias.simple@fs.s4.ff*2.t.ni");
// The three instantiations share one op name and differ only in the code of the weight tensor: xwb
// for SWeights, xpb for pkSWeights, xsb for shflSWeights. That code alone keeps their signatures
// apart.
PIN("ConvLayer.opt.bias_weight_update", &sumweight_bias_update<SWeights>,
    "ConvLayer.opt.bias_weight_update@fs.xwb.ni*2.t.fs");
PIN("ConvLayer.opt.bias_weight_update", &sumweight_bias_update<pkSWeights>,
    "ConvLayer.opt.bias_weight_update@fs.xpb.ni*2.t.fs");
PIN("ConvLayer.opt.bias_weight_update", &sumweight_bias_update<shflSWeights>,
    "ConvLayer.opt.bias_weight_update@fs.xsb.ni*2.t.fs");
PIN("invscale_to_qi32", &inverse_wtscale_to_qint32, "invscale_to_qi32@fs.ff");
// Two different functions share the name scale_convert, told apart by their parameters: three
// here, five in the next pin. Giving both the same parameter types would make their signatures
// equal.
PIN("ConvLayer.opt.scale_convert", &conv_scale_precompute, "ConvLayer.opt.scale_convert@fi.ff.t");
PIN("ConvLayer.opt.scale_convert", &conv_gen2_scale_precompute, "ConvLayer.opt.scale_convert@fi.ff.t*2.ni");
PIN("ConvLayer.opt.scale_convert_gen2", &conv_scale_precompute_gen2, "ConvLayer.opt.scale_convert_gen2@fi.ff.t");
// The case of the first letter separates the memory placements: fB is QuantUint8 and FB its _TCM
// form, just as fH and FH are for QuantUint16. The texts must therefore be compared with case
// respected.
PIN("ConvLayer.opt.conv_scale_from_weights", &conv_scale_from_weight_conversion<QuantUint8>,
    "ConvLayer.opt.conv_scale_from_weights@ff.fB");
PIN("ConvLayer.opt.conv_scale_from_weights", &conv_scale_from_weight_conversion<QuantUint8_TCM>,
    "ConvLayer.opt.conv_scale_from_weights@ff.FB");
PIN("ConvLayer.opt.conv_scale_from_weights", &conv_scale_from_weight_conversion<QuantUint16>,
    "ConvLayer.opt.conv_scale_from_weights@ff.fH");
PIN("ConvLayer.opt.conv_scale_from_weights", &conv_scale_from_weight_conversion<QuantUint16_TCM>,
    "ConvLayer.opt.conv_scale_from_weights@ff.FH");
// The output layout shows twice in this family, in the name suffix and in the first code: no
// suffix goes with xwb, .packed with xpb and .shuffled with xsb. The second code gives the source
// type, so 8-bit and 16-bit inputs share a name.
PIN("ConvLayer.opt.convert_weights_to_signed", (&weights_rearrange_convert2signed<SWeights, QuantUint8>),
    "ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t");
PIN("ConvLayer.opt.convert_weights_to_signed.packed", (&weights_rearrange_convert2signed<pkSWeights, QuantUint8>),
    "ConvLayer.opt.convert_weights_to_signed.packed@xpb.fB.t.fs.t");
PIN("ConvLayer.opt.convert_weights_to_signed.packed", (&weights_rearrange_convert2signed<pkSWeights, QuantUint8_TCM>),
    "ConvLayer.opt.convert_weights_to_signed.packed@xpb.FB.t.fs.t");
PIN("ConvLayer.opt.convert_weights_to_signed.shuffled", (&weights_rearrange_convert2signed<shflSWeights, QuantUint8>),
    "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.fB.t.fs.t");
PIN("ConvLayer.opt.convert_weights_to_signed.shuffled",
    (&weights_rearrange_convert2signed<shflSWeights, QuantUint8_TCM>),
    "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.FB.t.fs.t");
PIN("ConvLayer.opt.convert_weights_to_signed", (&weights_rearrange_convert2signed<SWeights, QuantUint16>),
    "ConvLayer.opt.convert_weights_to_signed@xwb.fH.t.fs.t");
PIN("ConvLayer.opt.convert_weights_to_signed.packed", (&weights_rearrange_convert2signed<pkSWeights, QuantUint16>),
    "ConvLayer.opt.convert_weights_to_signed.packed@xpb.fH.t.fs.t");
// The output is packed while the input is in the plain weight layout, so their codes differ and no
// run is formed. The table below also lists rows whose input is already packed, where the two
// equal codes collapse to xpb*2.
PIN("ConvLayer.opt.grpconv_weights", (&pack_to_grpconvweights<pkSWeights, SWeights>),
    "ConvLayer.opt.grpconv_weights@xpb.xwb.t*2");
PIN("ConvLayer.opt.grpconv_weights", (&pack_to_grpconvweights<pkWeightsF16, WeightsF16>),
    "ConvLayer.opt.grpconv_weights@xpe.xwe.t*2");

#undef PIN

TEST(Signatures, EveryRowIsRegistered) {
  // Has to come before the registry lookups below, which expect the tables' rows to be there
  // already.
  kora::ensure_op_tables_registered();
  // Written out as literal text rather than built from op_signature, so the lookup does not depend
  // on the builder that the pins exercise. Several rows, such as combine_scales and the genZTU
  // ones, have no pin above and are checked only here. A row added to the tables but not to this
  // list goes unnoticed.
  const char* rows[] = {
      "ConvLayer.opt.combine_scales@ff*3.t",
      "ConvLayer.opt.convert_bias@fs.t.ff*2.t.ni",
      "ConvLayer.gen2.opt.convert_bias@fs.t.ff.ni",
      "ConvLayer.opt.convert_bias.simple@fs.s4.ff*2.t.ni",
      "ConvLayer.opt.scale_convert@fi.ff.t",
      "ConvLayer.opt.scale_convert@fi.ff.t*2.ni",
      "ConvLayer.opt.scale_convert_gen2@fi.ff.t",
      "ZEP_CastInt4ToInt8@fB*2",
      "ConvLayer.opt.conv_scale_from_weights@ff.fB",
      "ConvLayer.opt.conv_scale_from_weights@ff.FB",
      "ConvLayer.opt.conv_scale_from_weights@ff.fH",
      "ConvLayer.opt.conv_scale_from_weights@ff.FH",
      "invscale_to_qi32@fs.ff",
      "ConvLayer.opt.bias_weight_update@fs.xwb.ni*2.t.fs",
      "ConvLayer.opt.bias_weight_update@fs.xpb.ni*2.t.fs",
      "ConvLayer.opt.bias_weight_update@fs.xsb.ni*2.t.fs",
      "ConvLayer.opt.bias_scale_shuff@fi*2.fs",
      "ConvLayer.opt.bias_scale_shuff@fi*3",
      "ConvLayer.opt.bias_scale_shuff.a16w16@fi*2.fs",
      "ConvLayer.opt.bias_scale_shuff.a16w16@fi*3",
      "ConvLayer.opt.bias_scale_shuff@fi*2.fs.t",
      "ConvLayer.opt.bias_scale_shuff@fi*3.t",
      "ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.packed@xpb.fB.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.packed@xpb.FB.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.fB.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.FB.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed@xwb.fH.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.packed@xpb.fH.t.fs.t",
      "ConvLayer.opt.grpconv_weights@xpb.xwb.t*2",
      "ConvLayer.opt.grpconv_weights@xpb*2.t*2",
      "ConvLayer.opt.grpconv_weights@xpe.xwe.t*2",
      "ConvLayer.opt.grpconv_weights@xpe*2.t*2",
      "ConvLayer.gen2.opt.pack_4bit_weights@xwb*2.s4.ni",
      "ConvLayer.gen2.opt.pack_4bit_weights@xpb*2.s4.ni",
      "ConvLayer.gen2.opt.pack_4bit_weights@xsb*2.s4.ni",
      "genZTUHardSwishParams@fi*2.fs.t*3",
      "genZTUHardSwishParams@fi*2.fs.t*4",
      "genZTUHardSwishControls@fi",
      "genZTUPreluParams@fi*2.fs.t*4",
      "genZTUPreluParams@fi*2.fs.t*5",
      "genZTUPreluControls@fi",
      "genZTUPrelu16bParams@fi*2.fs.t*6",
      "genZTUPrelu16bControls@fi",
      "genZTUHardSwish16bParams@fi*2.fs.t*3",
      "genZTUHardSwish16bControls@fi",
  };
  auto& reg = kora::op_deserializer_registry();
  // EXPECT rather than ASSERT lets the loop go on after a failure, so one run names every row that
  // was not found.
  for (char const* r : rows) EXPECT_EQ(reg.count(r), 1u) << r;
  // The weight codes the rows register.
  for (char const* code : {"xwb", "xpb", "xsb", "xpe"}) EXPECT_EQ(kora::tensor_deserializer_registry().count(code), 1u);
}

}  // namespace
