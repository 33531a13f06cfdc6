#pragma once
// Graph call interface entries for op-definition graphs, graph writing and
// node building (none of them exported).
//
// Serialize entries: a nonzero length below 64 or a buffer that is not
// word-aligned gives 0 at once; length 0 asks for the size only. The result
// is the size the blob needs, rounded up to 8 bytes; -1 for an unknown graph
// id or a writer error; -95 when the graph itself came from a prepared blob.
#include <cstdint>

struct optionpair;
struct InputDef;

extern "C" {

// Node output definition of the node-building entries: twelve words.
struct NodeOutputDef {
  uint32_t rank;
  uint32_t dims[8];
  uint32_t element_type;
  int32_t zero_offset;
  float stepsize;
};
static_assert(sizeof(NodeOutputDef) == 48, "a node output definition is twelve words");

// A graph from an op-definition stream; stores its id (0 on failure); 0.
int corvane_nn_deserialize_opdefs(uint32_t* graph_id, void const* blob, uint32_t length);
int corvane_nn_deserialize_opdefs_with_options(uint32_t* graph_id, void const* blob, uint32_t length,
                                               optionpair const* options, unsigned n_options);
// The graph as a prepared-graph blob (its total length in words patched into
// the header, the rest of the buffer filled with 0x55).
int corvane_nn_serialize(uint32_t graph_id, void* buffer, uint32_t length);
// The graph's op-definition stream.
int corvane_nn_serialize_opdefs(uint32_t graph_id, void* buffer, uint32_t length);

// Legacy op name to code: 0 and the code, or 1 with the code -1.
int op_type_from_name(char const* name, int* code);
// Node building (the graph's operations do nothing): 0, -1 for an unknown
// graph id or an element type above 8.
int corvane_nn_append_node(uint32_t graph_id, uint32_t node_id, int op_type, int padding, InputDef const* inputs,
                           uint32_t n_inputs, NodeOutputDef const* outputs, uint32_t n_outputs);
int corvane_nn_append_node_by_name(uint32_t graph_id, uint32_t node_id, char const* op_name, InputDef const* inputs,
                                   uint32_t n_inputs, NodeOutputDef const* outputs, uint32_t n_outputs);
int corvane_nn_append_const_node(uint32_t graph_id, uint32_t node_id, NodeOutputDef const* output,
                                 unsigned char const* data, uint32_t length);

}  // extern "C"
