// The input and output tensors of a graph made from op definitions: one
// tensor per output of the input op, one per input of the output op; an
// output whose producer asks for it converts it to the signed form through a
// cast node, and the output op is then remade over the new sources.
#include <exception>
#include <vector>

#include "graph/graph.h"
#include "op_def.h"
#include "string_tag.h"
#include "tensor/tensor_factory.h"

namespace {

// A producer with this flag gives its output to the caller in signed form.
constexpr uint16_t kOpDefSignedOutput = 0x100;

// The definition of the signed form: unsigned 8-bit becomes signed 8-bit with
// the zero offset lowered by 128, unsigned 16-bit signed 16-bit lowered by
// 32768; other types stay.
OutputDef signed_form(OutputDef od) {
  if (od.dtype == DType::QUInt8) {
    od.dtype = DType::QInt8;
    od.zero_offset -= 128;
  } else if (od.dtype == DType::QUInt16) {
    od.dtype = DType::QInt16;
    od.zero_offset -= 32768;
  }
  return od;
}

}  // namespace

GraphStatus Graph::allocate_io_tensors() {
  kora::GraphOpDefs& defs = kora::graph_opdefs(*this);

  if (input_op_id_ != 0) {
    OpDef const* in = defs.find(input_op_id_);
    if (in == nullptr) {
      input_op_id_ = 0;
    } else {
      std::vector<OutputDef const*> ods;
      const GraphStatus st = defs.collect_multi_outputdef(in, ods, nullptr, nullptr);
      if (st != 0) return st;
      for (OutputDef const* od : ods) inputs.push_back(kora::tensor_generator_lookup<Tensor>::make(nullptr, *od, *this));
    }
  }

  if (output_op_id_ == 0) return 0;
  OpDef const* out = defs.find(output_op_id_);
  if (out == nullptr) {
    output_op_id_ = 0;
    return 0;
  }
  static const kora::string_tag_t cast_name = kora::make_opname("ZEP_Cast", "z");
  const std::vector<OpRef> old_sources = out->inputs;
  std::vector<OpRef> sources;
  sources.reserve(old_sources.size());
  bool any_cast = false;
  for (OpRef const& ref : old_sources) {
    OpDef const* producer = defs.find(ref.id);
    if (producer == nullptr) return 255;
    OutputDef od = producer->output_def;
    OpRef source = ref;
    if ((producer->flags() & kOpDefSignedOutput) != 0) {
      od = signed_form(od);
      const unsigned long long cast_id = new_id(uint32_t(ref.id));
      try {
        defs.make_op_node(cast_name, cast_id, &ref, 1, &od);
      } catch (std::exception const&) {
        return 255;
      }
      source = OpRef(cast_id);
      any_cast = true;
    }
    sources.push_back(source);
    outputs.push_back(kora::tensor_generator_lookup<Tensor>::make(nullptr, od, *this));
  }

  if (any_cast) {
    static const kora::string_tag_t output_name = kora::make_opname("Output", "z");
    const unsigned long long new_output = new_id(uint32_t(output_op_id_));
    const OutputDef output_def = out->output_def;
    const GraphStatus st = defs.op_node_insert(
        std::make_unique<OpDef>(*this, new_output, output_name, std::vector<OpRef>(sources), &output_def));
    if (st != 0) return st;
    defs.delete_opdef_if_no_refs(output_op_id_);
    const GraphStatus swept = defs.collect_deletable_nodes();
    if (swept != 0) return swept;
  }
  return 0;
}
