// Graph call interface: graphs from op-definition streams, writing graphs
// (prepared blobs and op-definition streams) and the node-building entries.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "c_interface_opdefs.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "c_interface.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "op_def.h"
#include "serialize/pickle_header.h"
#include "serialize/serializer.h"
#include "util/logging.h"

// Moves graphs between memory and the registry, and builds them node by node. Reading hands a
// stream to the registry and reports failure through a zero id, not through the result. Writing
// picks an area, either the caller's buffer or a small scratch array, runs the serializer over it
// and returns the rounded size, so the same path serves size queries and real writes. The node
// entries translate the caller's flat output definitions into OutputDef before calling the graph.
// Writers and node builders hold a graph lease for the whole call.
static constexpr char kLogUnit[] = "c_interface";

namespace {

// Codes start at 1, so code 4 reads kNames[3], "BiasAdd". Codes outside 1 to 17 share the name of
// code 15, "unknown". The order must match the table in op_type_from_name, or names and codes stop
// converting back to each other.
char const* legacy_op_name(int code) {
  static char const* const kNames[] = {"Input",   "Output",  "Conv2d", "BiasAdd", "Relu",     "MaxPool",
                                       "AvgPool", "Concat",  "Flatten", "MatMul", "Softmax",  "Pad",
                                       "Quantize", "Dequantize", "unknown", "Nop", "Close"};
  return code >= 1 && code <= 17 ? kNames[code - 1] : "unknown";
}

// Converts node output definitions; false (after the message) for an
// element type above 8.
bool convert_outputs(NodeOutputDef const* in, unsigned n, std::vector<OutputDef>& out) {
  out.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    // Checked before the cast to DType, so no code above 8 gets into an OutputDef. On failure out
    // is already resized and partly filled, so callers must drop it.
    if (in[i].element_type > 8) {
      NN_LOG("%s:121:ERROR:Invalid element type %u\n", unsigned(in[i].element_type));
      return false;
    }
    OutputDef& d = out[i];
    d.rank = in[i].rank;
    d.dtype = DType(in[i].element_type);
    std::memcpy(d.dims, in[i].dims, sizeof d.dims);
    d.zero_offset = in[i].zero_offset;
    d.stepsize = in[i].stepsize;
  }
  return true;
}

// The writing area of the serialize entries: nullptr when the call returns
// 0 at once (a nonzero length below 64, a buffer not word-aligned).
struct WriteArea {
  char* begin;
  char* end;
};

// Chooses where the serializer writes; false tells the caller to return 0 without serializing. The
// length and alignment checks come first, so a misaligned buffer is refused even for a size query,
// while a null buffer passes as aligned and gets the scratch array.
bool write_area(void* buffer, uint32_t length, char (&scratch)[128], WriteArea& area) {
  if (length != 0 && length < 64) return false;
  if ((reinterpret_cast<uintptr_t>(buffer) & 3u) != 0) return false;
  if (length == 0 || buffer == nullptr) {
    area = {scratch, scratch + sizeof scratch};
  } else {
    char* b = static_cast<char*>(buffer);
    // The end is rounded down to a multiple of 8 bytes: a length of 100 gives an area of 96.
    area = {b, b + (length & ~7u)};
  }
  return true;
}

int deserialize_opdefs(uint32_t* graph_id, void const* blob, uint32_t length, optionpair const* options,
                       unsigned n_options) {
  // Without a place for the id there is nowhere to report a graph, so none is created.
  if (graph_id == nullptr) return 0;
  *graph_id = 0;
  // Null with length 0 is let through to the registry; only null with a nonzero length stops here,
  // leaving the id at 0.
  if (blob == nullptr && length != 0) return 0;
  // Exceptions end here so that they don't leave through the C entries. The caller still gets 0
  // and must test the id.
  try {
    *graph_id = graph_registry::create_from_blob(blob, length, false, options, n_options);
  } catch (std::exception const& e) {
    NN_LOG("%s:450:ERROR:Deserialize error: %s\n", e.what());
    *graph_id = 0;
  }
  return 0;
}

}  // namespace

extern "C" {

int corvane_nn_deserialize_opdefs_with_options(uint32_t* graph_id, void const* blob, uint32_t length,
                                               optionpair const* options, unsigned n_options) {
  return deserialize_opdefs(graph_id, blob, length, options, n_options);
}

int corvane_nn_deserialize_opdefs(uint32_t* graph_id, void const* blob, uint32_t length) {
  return deserialize_opdefs(graph_id, blob, length, nullptr, 0);
}

int corvane_nn_serialize(uint32_t graph_id, void* buffer, uint32_t length) {
  // Declared first so that it is destroyed last: the use lock outlives the serializer, which works
  // with the graph's allocator.
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:319:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  if (g->deserialized()) {
    NN_LOG("%s:322:ERROR:Cannot serialize a graph loaded from serialization\n");
    return -95;
  }
  alignas(8) char scratch[128];
  WriteArea area{};
  if (!write_area(buffer, length, scratch, area)) return 0;
  // Scratch output is thrown away, so the header patch and the fill must touch the buffer only
  // when the serializer really wrote to it.
  const bool writing = area.begin != scratch;
  kora::Serializer s(area.begin, area.end, g->allocator());
  kora::graph_serialize(*g, s);
  if (s.has_error()) {
    NN_LOG("%s:344:ERROR:Serialize error: %s\n", s.error_text());
    return -1;
  }
  const unsigned total = s.total_bytes();
  // The total can be larger than the area, as in a size query, and then there is no complete blob
  // to patch. The size is returned all the same, so the caller can retry with enough room.
  if (writing && total <= unsigned(area.end - area.begin)) {
    const uint32_t words = total / 4;
    if (kora::pickle_header_set_sizes(buffer, total, 0, 1, &words) != 0) {
      NN_LOG("%s:349:ERROR:couldn't insert overall len\n");
    }
    // Fills up to the caller's full length, not the rounded-down end of the area. With length 100
    // and total 84, the header gets 21 words, bytes 84 to 99 are filled and the result is 88.
    if (total < length) std::memset(static_cast<char*>(buffer) + total, 0x55, length - total);
  }
  return int((total + 7u) & ~7u);
}

int corvane_nn_serialize_opdefs(uint32_t graph_id, void* buffer, uint32_t length) {
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:264:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  alignas(8) char scratch[128];
  WriteArea area{};
  if (!write_area(buffer, length, scratch, area)) return 0;
  kora::Serializer s(area.begin, area.end, g->allocator());
  // Unlike the prepared-blob entry, this one doesn't refuse deserialized graphs, patches no header
  // and leaves the bytes after the stream as they were.
  kora::graph_serialize_opdefs(*g, s);
  if (s.has_error()) {
    NN_LOG("%s:281:ERROR:Serialize error: %s\n", s.error_text());
    return -1;
  }
  return int((s.total_bytes() + 7u) & ~7u);
}

int op_type_from_name(char const* name, int* code) {
  static char const* const kNames[] = {"Input",   "Output",  "Conv2d", "BiasAdd", "Relu",     "MaxPool",
                                       "AvgPool", "Concat",  "Flatten", "MatMul", "Softmax",  "Pad",
                                       "Quantize", "Dequantize", "unknown", "Nop", "Close"};
  if (name != nullptr) {
    for (int i = 0; i < 17; ++i) {
      if (std::strcmp(name, kNames[i]) == 0) {
        if (code != nullptr) *code = i + 1;
        return 0;
      }
    }
    // "Add" is a second name for code 4, so converting the code back gives "BiasAdd". "unknown" is
    // itself in the table and succeeds with code 15.
    if (std::strcmp(name, "Add") == 0) {
      if (code != nullptr) *code = 4;
      return 0;
    }
  }
  if (code != nullptr) *code = -1;
  return 1;
}

int corvane_nn_append_node(uint32_t graph_id, uint32_t node_id, int op_type, int padding, InputDef const* inputs,
                           uint32_t n_inputs, NodeOutputDef const* outputs, uint32_t n_outputs) {
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:152:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  std::string name = legacy_op_name(op_type);
  // The variant is spelled into the op name by suffixes, padding first: code 3 with padding 1
  // becomes "Conv2d_same". Other padding values add nothing.
  if (padding == 1) name += "_same";
  if (padding == 2) name += "_valid";
  // Code 13 is "Quantize"; only the element type of the first output decides the suffix.
  if (op_type == 13 && n_outputs > 0 && outputs != nullptr && outputs[0].element_type == 1) name += "_uint8";
  std::vector<OutputDef> defs;
  if (!convert_outputs(outputs, n_outputs, defs)) return -1;
  g->append_node(name, node_id, inputs, n_inputs, defs.data(), n_outputs);
  return 0;
}

int corvane_nn_append_node_by_name(uint32_t graph_id, uint32_t node_id, char const* op_name, InputDef const* inputs,
                                   uint32_t n_inputs, NodeOutputDef const* outputs, uint32_t n_outputs) {
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:184:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  std::vector<OutputDef> defs;
  if (!convert_outputs(outputs, n_outputs, defs)) return -1;
  // A null name becomes an empty one, because a string can't be built from a null pointer. No
  // padding or type suffix is added, so the caller passes the full op name.
  g->append_node(op_name != nullptr ? op_name : "", node_id, inputs, n_inputs, defs.data(), n_outputs);
  return 0;
}

int corvane_nn_append_const_node(uint32_t graph_id, uint32_t node_id, NodeOutputDef const* output,
                                 unsigned char const* data, uint32_t length) {
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:214:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  std::vector<OutputDef> defs;
  // The null test must come first, as convert_outputs reads the definition straight away. Once it
  // succeeds, defs holds exactly one element and defs[0] is valid.
  if (output == nullptr || !convert_outputs(output, 1, defs)) return -1;
  g->append_const_node(node_id, defs[0], data, length);
  return 0;
}

}  // extern "C"

#endif  // KDU_FULL_GRAPH_OBJECT
