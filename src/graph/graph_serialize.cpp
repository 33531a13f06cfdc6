// Writing a graph: the prepared-graph blob in the section order the loader
// reads, and the OpDef stream; reading a graph from an OpDef stream.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <stdexcept>

#include "alloc/allocator.h"
#include "graph/graph.h"
#include "graph/graph_options.h"
#include "op_def.h"
#include "serialize/deserializer.h"
#include "serialize/pickle_header.h"
#include "serialize/serializer.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

namespace {

constexpr uint32_t kAllocatorMarker = 0xFA0000FAu;
constexpr uint32_t kEndMarker = 0xBEEFF00Du;
constexpr uint32_t kSequenceKey = 0x0217BB12u;

}  // namespace

namespace kora {

void GraphOpDefs::serialize_opdefs(Serializer& s, unsigned long long input_id, unsigned long long output_id) const {
  s.simple_serialize<unsigned long long>(input_id);
  s.simple_serialize<unsigned long long>(output_id);
  // Placeholders (ids that inputs name but no node filled) have nothing
  // to write; only nodes are counted and written.
  uint32_t n = 0;
  for (auto const& e : defs_) n += e.second.def ? 1u : 0u;
  s.simple_serialize<uint32_t>(n);
  for (auto const& [id, e] : defs_) {
    if (s.has_error()) break;
    OpDef const* d = e.def.get();
    if (d == nullptr) continue;
    if (!d->has_flag(kOpDefConstData)) {
      s.simple_serialize<uint32_t>(0);
      d->serialize(s);
    } else if (auto const* c = dynamic_cast<OpDef_Const const*>(d)) {
      s.simple_serialize<uint32_t>(1);
      c->serialize(s);
    } else {
      s.simple_serialize<uint32_t>(2);
      d->serialize(s);
    }
  }
}

void graph_serialize_opdefs(Graph& g, Serializer& s) {
  GraphOpDefs* defs = find_graph_opdefs(g);
  if (defs == nullptr) {
    s.simple_serialize<unsigned long long>(g.input_op_id());
    s.simple_serialize<unsigned long long>(g.output_op_id());
    s.simple_serialize<uint32_t>(0);
    return;
  }
  defs->serialize_opdefs(s, g.input_op_id(), g.output_op_id());
}

bool graph_serialize_io(Graph& g, Serializer& s) {
  s.simple_serialize<uint32_t>(uint32_t(g.inputs.size()));
  for (tensor_uptr& t : g.inputs) {
    t->set_raw_data_despite_danger(nullptr);
    t->serialize(s);
  }
  // A graph over several cores writes its outputs only into the sub-blob of
  // the core that owns them ("output_kdu_id"; negative: every sub-blob).
  const int32_t owner = g.options().output_kdu_id;
  if (g.prepare_deps().spans_cores && owner >= 0 && int64_t(s.blob_id) != int64_t(owner) + 1) {
    s.simple_serialize<uint32_t>(0);
    return !s.has_error();
  }
  s.simple_serialize<uint32_t>(uint32_t(g.outputs.size()));
  for (tensor_uptr& t : g.outputs) {
    t->set_raw_data_despite_danger(nullptr);
    t->serialize(s);
  }
  return !s.has_error();
}

unsigned graph_serialize(Graph& g, Serializer& s) {
  if (g.deserialized()) {
    s.set_error("Cannot serialize graph loaded from serialization!");
    NN_LOG("%s:7611:ERROR:Cannot serialize graph loaded from serialization!\n");
    return 0;
  }
  if (g.prepare_deps().spans_cores && s.blob_id == 0) {
    s.set_error("cannot use serialize method on multi-kdu graph");
    NN_LOG("%s:7620:ERROR:cannot use serialize method on multi-kdu graph\n");
    return 0;
  }
  const unsigned start = s.total_bytes();
  serialize_pickle_header(s, g.options(), nullptr, nullptr);

  s.section_state = 1;
  g.allocator()->serialize(s);
  if (s.has_error()) return 0;
  if (s.section_state != 2) s.simple_serialize<uint32_t>(kAllocatorMarker);
  s.section_state = 0;

  if (!graph_serialize_io(g, s)) return 0;

  // The run lists start with an entry bound to counter 0, so a loadable
  // blob carries at least one counter: a graph without any writes one 0.
  std::vector<uint32_t> const& counters = g.pristine_counters();
  if (counters.empty()) {
    s.simple_serialize<uint32_t>(1);
    s.simple_serialize<uint32_t>(0);
  } else {
    s.simple_serialize<uint32_t>(uint32_t(counters.size()));
    s.serialize_uint32_arr_sizet(counters.data(), unsigned(counters.size()));
  }

  const uint32_t total = uint32_t(g.main_ops().size() + g.vector_ops().size() + g.unlisted_ops().size());
  s.serialize_uint32(total, uint32_t(g.main_ops().size()), uint32_t(g.vector_ops().size()));

  uint32_t k = 0;
  auto write_ops = [&](std::vector<Op*> const& ops) {
    for (Op* op : ops) {
      s.simple_serialize<uint32_t>(k++ ^ kSequenceKey);
      op->serialize(s);
      if (s.has_error()) {
        NN_LOG("%s:7697:ERROR:error during serialize: %s\n", s.error_text());
        return false;
      }
    }
    return true;
  };
  if (!write_ops(g.unlisted_ops()) || !write_ops(g.serial_ops())) return 0;

  s.tensor_index().write_fixups(s);
  s.section_state = 0;
  s.simple_serialize<uint32_t>(kEndMarker);
  if (s.has_error()) {
    NN_LOG("%s:7697:ERROR:error during serialize: %s\n", s.error_text());
    return 0;
  }
  return s.total_bytes() - start;
}

}  // namespace kora

// Reads the OpDef stream: the input and output node ids, then the nodes.
// A malformed stream leaves its error text (the registry then drops the
// graph); nothing escapes as an exception.
void Graph::create_from_opdefs(kora::Deserializer& d) {
  try {
    input_op_id_ = d.simple_deserialize<unsigned long long>();
    output_op_id_ = d.simple_deserialize<unsigned long long>();
    const uint32_t n = d.word();
    kora::GraphOpDefs& defs = kora::graph_opdefs(*this);
    for (uint32_t i = 0; i < n && !d.has_error(); ++i) {
      const uint32_t kind = d.word();
      std::unique_ptr<OpDef> def;
      if (kind == 1) {
        def = std::make_unique<kora::OpDef_Const>(*this, d);
      } else if (kind == 2) {
        def = std::make_unique<kora::OpDef_Shape>(*this, d);
      } else {
        def = std::make_unique<OpDef>(*this, d);
      }
      defs.op_node_insert(def);
    }
    if (!defs.opdefs().empty()) {
      const uint32_t top = uint32_t(defs.opdefs().rbegin()->first >> 32);
      if (top != 0xFFFFFFFFu && top + 1 > next_op_id_) next_op_id_ = top + 1;
    }
  } catch (std::exception const& e) {
    NN_LOG("%s:7528:ERROR:Exception during Deserialize Graph with %s\n", e.what());
    d.set_error("exception");
    state_ = kBadBlob;
  }
}

#endif  // KDU_FULL_GRAPH_OBJECT
