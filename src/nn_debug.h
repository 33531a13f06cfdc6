#pragma once
// Debug dumps for offline inspection of a graph, written into the current
// directory of the process:
//
//   "serialized_nndebug_graphs.bin"  frozen snapshots of the graph taken at
//                                    numbered phases;
//   "tensor_info/%llx_%d"            per op output, its description
//                                    (TensorDumpInfo as one word stream);
//   "tensor_data/%llx_%d_flat"       per op output, its elements, dense, in
//                                    batch, height, width, depth order.
//
// The two directories must exist; they are never reached through a symbolic
// link, and no file is created or written through one (a link planted at a
// file's name makes the dump fail). Files are created with mode 0644 and
// must be regular files; an existing one is emptied and rewritten.
//
// A process-wide selection of op ids limits the tensor dumps; a text "#" or
// "#id,id,..." (decimal, signed 64-bit) enables it. An enabled selection
// with no ids selects every op.
#include <cstdint>
#include <string>
#include <vector>

#include "kdu_export.h"

class Graph;
class Op;
class Tensor;

namespace kora {
class GraphOpDefs;
}  // namespace kora

namespace nn_debug {

extern const char kGraphFileName[];  // "serialized_nndebug_graphs.bin"
extern const char kDataDir[];        // "tensor_data"
extern const char kInfoDir[];        // "tensor_info"

struct FrozenGraph {
  uint32_t phase = 0;
  std::vector<uint8_t> body;
};

class KDU_EXPORT FrozenGraphList {
 public:
  // Applies the selection text; resets the dump sequence counter.
  explicit FrozenGraphList(char const* selection);
  ~FrozenGraphList();
  FrozenGraphList(FrozenGraphList const&) = delete;
  FrozenGraphList& operator=(FrozenGraphList const&) = delete;

  std::vector<FrozenGraph*> const& graphs() const { return graphs_; }
  uint32_t phase() const { return phase_; }

  // Appends a snapshot of the debug records of every node, in id order.
  void snapshot_opdefs(kora::GraphOpDefs const& defs);
  // Appends a snapshot of the ops' own serialised records.
  void snapshot_ops(std::vector<Op*> const& ops);
  // Takes a final snapshot of the graph's nodes and writes the graph file:
  // every snapshot, then the graph as the graph serialiser writes it (left
  // out, with G = 0 in the header, when the graph cannot be serialised, as
  // for a graph loaded from a prepared blob); 0 or -1.
  int save_all_graphs(Graph& g);

 private:
  std::vector<FrozenGraph*> graphs_;
  uint32_t phase_ = 0;
};

struct TensorDumpInfo {
  uint64_t magic = 0;
  std::string type_label;
  uint64_t op_id = 0;
  uint32_t output_index = 0;
  uint32_t caller_flag = 0;
  uint64_t caller_value0 = 0, caller_value1 = 0;
  uint32_t sequence = 0;
  float scale = 0.0f, zero_point = 0.0f;
  uint32_t rank = 0;
  std::vector<uint32_t> dims, padded_dims, leading_pads, block_shape;
  uint32_t block_count = 0, element_count = 0, element_bytes = 0, dtype = 0, block_elements = 0;
  std::string data_file;
};

KDU_EXPORT bool is_op_excluded(uint64_t op_id);
// 0 when nothing was to be dumped or the dump succeeded, -1 on failure.
KDU_EXPORT int32_t dump_op_output(uint64_t op_id, uint32_t output_index, Tensor const* t,
                                  uint64_t const* caller_values, uint32_t caller_flag);
KDU_EXPORT int save_tensor_info(TensorDumpInfo const& info);
// Writes the dense elements; stores the file's name in the info on success.
KDU_EXPORT int save_tensor_data_flat(Tensor const& t, TensorDumpInfo& info);
// Opens path ("name" or "dir/name") for writing as described above and
// stores the descriptor in *fd; a file that cannot be created stores the
// negative result (the negated error number) and prints its message. 0, or
// that negative result.
KDU_EXPORT int create_dump_file(int* fd, std::string const& path);
// The same without a message: the descriptor, or the negative result.
KDU_EXPORT int open_dump_file(std::string const& path);

// Test hook: selection disabled and empty, sequence counter 0.
KDU_EXPORT void reset_for_test();
KDU_EXPORT uint32_t dump_sequence();
KDU_EXPORT bool selection_enabled();
KDU_EXPORT std::vector<uint64_t> selection();

}  // namespace nn_debug
