// The debug record of a node, as the debug graph snapshots hold it: name,
// id, three flag words, the inputs, then the output definition; and the tag
// at the start of a stream.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "op_def.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"

void OpDef::nndebug_serialize(kora::Serializer& s) const {
  char const* text = name.c_str();
  s.serialize_buf_withlen(text, unsigned(std::strlen(text)));
  s.simple_serialize<unsigned long long>(id);
  s.word(has_flag(kOpDefDeleted) ? 1u : 0u);
  s.word(has_flag(kOpDefNoOutput) ? 1u : 0u);
  s.word(has_flag(kOpDefConstLike) ? 1u : 0u);
  s.word(uint32_t(inputs.size()));
  s.word(1u);
  for (OpRef const& in : inputs) s.simple_serialize<unsigned long long>(in.id);
  const uint32_t rank = output_def.rank < 8 ? output_def.rank : 8u;
  s.word(rank);
  s.word(uint32_t(output_def.dtype));
  for (uint32_t k = 0; k < rank; ++k) s.simple_serialize<unsigned long long>(output_def.dims[k]);
  s.simple_serialize<int32_t>(output_def.zero_offset);
  s.simple_serialize<float>(output_def.stepsize);
}

std::pair<unsigned long long, std::string> kora::read_stream_tag(void const* buf, unsigned length) {
  kora::Deserializer d(static_cast<char const*>(buf), length, nullptr);
  const unsigned long long tag = d.simple_deserialize<unsigned long long>() >> 20;
  const std::string_view text = d.deserialize_str();
  return {tag, std::string(text)};
}
