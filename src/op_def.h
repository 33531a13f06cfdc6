#pragma once
// Op definitions: the un-prepared form of a graph's nodes.
//
// An OpDef is one node: an op name, the ids of the nodes whose outputs it
// reads and the definition of its own output. OpRef names a node by its
// 64-bit id. Constant nodes (kora::OpDef_Const) carry their data as a
// tensor; shape nodes (kora::OpDef_Shape) carry only an output definition.
//
// A graph keeps its nodes in its OpDef map (kora::GraphOpDefs, reached with
// kora::graph_opdefs): an ordered map from id to OpDefPtr, the node with the
// set of its consumers and its memo chain, next to the op map of the runtime
// ops generated from the nodes. The map is made on first use and lives as
// long as the graph (its owner record sits in the graph's crate).
//
// OpDef stream: the record of one node (words, little-endian):
//   flags & 0xFF7F, name hash, id (2 words, low first), name (length word and
//   padded bytes), input count k, k ids (2 words each), rank, DType,
//   min(rank, 8) dims, zero offset, step size bits.
// A constant adds its data block (length word L and L padded bytes). The
// container written by serialize_opdefs: input node id, output node id,
// entry count, then per entry a kind word (0 plain, 1 constant, 2 shape) and
// the record. A rank above 8 is written and read back with 8 dims; a reader
// refuses a data block shorter than the constant's storage.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kdu_export.h"
#include "minobj_hashmap.h"
#include "op/graph_status.h"
#include "op/op.h"
#include "op/op_io_ptrs.h"
#include "string_tag.h"
#include "tensor/dtype.h"
#include "tensor/tensor.h"

class Graph;
class OpDef;

namespace kora {
class Serializer;
class Deserializer;
class OpDef_ConstBase;
class OpDef_Const;
class OpDef_Shape;
}  // namespace kora

// Flag bits of a node.
enum : uint16_t {
  kOpDefDeleted = 0x1,     // given up for deletion (always with 0x2)
  kOpDefDeleted2 = 0x2,
  kOpDefConstLike = 0x4,   // constant-like node
  kOpDefSource = 0x8,      // no inputs, or a graph input op
  kOpDefNoOutput = 0x10,   // no output definition
  kOpDefOutSelector = 0x20,  // "$Out": selects one output of a multi-output node
  kOpDefConstData = 0x40,  // OpDef_Const or OpDef_Shape
  kOpDefTransient = 0x80,  // registered in the constant table; never written
};

struct KDU_EXPORT OpDefFlags {
  uint16_t flags = 0;
  uint16_t name_hash = 0;

  OpDefFlags() = default;
  OpDefFlags(uint16_t f, uint16_t h) : flags(f), name_hash(h) {}
  // Flags from the part of the name after the first "::" (the whole name
  // without one): empty 0; "#..." 0x4; no output definition 0x18; no inputs
  // 0x8; "*..." 0x8; the name "$Out" 0x30; else 0 (first rule wins). The
  // hash is the interned name's 16-bit hash.
  OpDefFlags(kora::string_tag_t name, int n_inputs, int has_output_def);
  // Two words, each read as its low 16 bits.
  explicit OpDefFlags(kora::Deserializer& d);
  // Two words: flags & 0xFF7F, name hash.
  void serialize(kora::Serializer& s) const;
};
static_assert(sizeof(OpDefFlags) == 4, "flags and name hash are two 16-bit fields");

// The graph in which references are resolved.
struct AnyGraphContext {
  Graph* graph;
};

struct KDU_EXPORT OpRef {
  unsigned long long id = 0;

  OpRef() = default;
  OpRef(unsigned long long i) : id(i) {}  // NOLINT(google-explicit-constructor)
  bool operator==(OpRef const& o) const { return id == o.id; }

  // The node under the id; throws std::runtime_error "Unable to find op in
  // specified graph context." when there is none.
  OpDef const& dereference(AnyGraphContext ctx) const;
  OutputDef const* output_def(AnyGraphContext ctx) const;
};
static_assert(sizeof(OpRef) == 8, "an OpRef is the op id");

class KDU_EXPORT OpDef {
 public:
  OpDef(Graph& g, unsigned long long id, kora::string_tag_t name, std::vector<OpRef>&& inputs,
        OutputDef const* odef);
  OpDef(Graph& g, kora::Deserializer& d);
  OpDef(OpDef const&) = default;
  OpDef& operator=(OpDef const&) = default;

  // The runtime op for this node, built by the factory registered under the
  // node's name.
  virtual kora::op_uptr generate(kora::OpIoPtrs const& io) const;
  virtual void const* const_data_ptr() const { return nullptr; }
  virtual unsigned const_data_len() const { return 0; }
  virtual Tensor const* get_tensor() const { return nullptr; }
  virtual ~OpDef();
  // The debug record of the node (name, id, flags, inputs, output definition)
  // as the debug graph snapshots hold it.
  virtual void nndebug_serialize(kora::Serializer& s) const;

  // The plain record.
  void serialize(kora::Serializer& s) const;

  bool has_output() const { return output_def.dtype != DType::None; }
  bool is_multi_output() const { return output_def.dtype == DType::Multi; }
  uint16_t flags() const { return flags_part.flags; }
  bool has_flag(uint16_t f) const { return (flags_part.flags & f) != 0; }

  // Same name, same inputs in order, and the same output definition (or
  // both without one).
  bool exact_same_as(OpDef const& other) const;
  static bool compare_eq(OpDef const& a, OpDef const& b);
  static bool compare_less(OpDef const& a, OpDef const& b);
  // A stand-in for one output of this node (name "_", no inputs, same id):
  // rank and dims from shape_from, DType, zero offset and step from type_from
  // when given; std::length_error "no outputs" for a node without output
  // when either is null.
  OpDef make_output_exemplar(OutputDef const* shape_from, OutputDef const* type_from) const;

  OpDefFlags flags_part;
  uint32_t split_history = 0;
  Graph* graph;
  unsigned long long id = 0;
  kora::string_tag_t name;
  std::vector<OpRef> inputs;
  OutputDef output_def{};

 protected:
  // The output definition with DType None.
  static OutputDef no_output();
};

namespace kora {

// Output definitions equal as op outputs: DType and zero offset; for
// several outputs nothing more; else step size, rank and the dims in use.
KDU_EXPORT bool compare_eq(OutputDef const& a, OutputDef const& b);
// Three-way comparison of two constant nodes (-1, 0, +1).
KDU_EXPORT int compare_constbase(OpDef_ConstBase const& a, OpDef_ConstBase const& b);
// Tensors of different dynamic type by their type names, else by content;
// a null other raises std::bad_typeid.
KDU_EXPORT int tensor_compare(Tensor const* a, Tensor const* b);

class KDU_EXPORT OpDef_ConstBase : public OpDef {
 public:
  using OpDef::OpDef;
  virtual uint32_t find_content_hash() const = 0;
  // The content hash, computed on first use (a computed 0 is kept as 1).
  uint32_t get_content_hash_func() const;
  // Hash of the name hash and the output definition.
  uint32_t find_basic_hash() const;

  mutable uint32_t content_hash = 0;
};

class KDU_EXPORT OpDef_Const : public OpDef_ConstBase {
 public:
  // "$Const", flags 0x44, no inputs. The tensor: a scalar tensor for rank 0
  // with data, else a tensor of the definition's type over the data, of
  // which a persistent clone is kept. No tensor when none can be made or
  // when len is shorter than the tensor's storage.
  OpDef_Const(Graph& g, unsigned long long id, OutputDef const& odef, unsigned char const* data, unsigned len);
  OpDef_Const(Graph& g, unsigned long long id, std::unique_ptr<Tensor>&& tensor);
  // The record, then the data block. A data block shorter than the
  // constant's storage fails the stream.
  OpDef_Const(Graph& g, Deserializer& d);
  ~OpDef_Const() override;

  kora::op_uptr generate(kora::OpIoPtrs const& io) const override;
  void const* const_data_ptr() const override;
  unsigned const_data_len() const override;
  Tensor const* get_tensor() const override { return tensor_.get(); }
  uint32_t find_content_hash() const override;
  // The record and the data block.
  void serialize(Serializer& s) const;

 private:
  // Makes the tensor; false when the data are shorter than its storage.
  bool make_tensor(unsigned char const* data, unsigned len);

  tensor_uptr tensor_;
};

class KDU_EXPORT OpDef_Shape : public OpDef_ConstBase {
 public:
  // "$Shape", flags 0x44, no inputs, a copy of odef.
  OpDef_Shape(Graph& g, unsigned long long id, OutputDef const& odef);
  OpDef_Shape(Graph& g, Deserializer& d);

  kora::op_uptr generate(kora::OpIoPtrs const& io) const override;
  uint32_t find_content_hash() const override { return find_basic_hash(); }
};

// The split history of a node: origin value, index of the outermost entry
// word and the levels {dimension, piece size, position}, outermost first.
struct KDU_EXPORT splithist_t {
  struct level {
    uint32_t dim;
    uint32_t piece_size;
    uint32_t position;
  };
  uint32_t origin = 0;
  uint32_t index = 0;
  std::vector<level> levels;

  splithist_t() = default;
  // Decoded from the history words starting at key; key 0 is empty.
  // A key outside the words throws std::out_of_range "vector".
  splithist_t(std::vector<uint32_t> const& history, unsigned key);
};

}  // namespace kora

// A memo attached to a node; next is the following memo of the same node.
class KDU_EXPORT OpDefMemoBase {
 public:
  OpDefMemoBase() = default;
  OpDefMemoBase(OpDefMemoBase const&) = delete;
  OpDefMemoBase& operator=(OpDefMemoBase const&) = delete;
  // Destroys the rest of the chain behind it.
  virtual ~OpDefMemoBase();
  // Told {old id, new id} when the node's inputs are renamed; a negative
  // result drops the memo. A plain memo never survives a rename.
  virtual int remap(std::pair<unsigned long long, unsigned long long> ids);

  // The first memo of the chain (from this one) of the given dynamic type.
  OpDefMemoBase* find_memo(std::type_info const& type);

  OpDefMemoBase* next = nullptr;
};

// The cached description of a Concat node.
class KDU_EXPORT ConcatOptMemo : public OpDefMemoBase {
 public:
  // Clears the state; the memo stays with the node.
  int remap(std::pair<unsigned long long, unsigned long long> ids) override;

  uint8_t state = 0;  // 0 not computed, 1 valid, 2 not valid
  uint32_t rank = 0;
  uint32_t axis = 0;
  uint32_t n_inputs = 0;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> nested;
};

// One entry of the OpDef map.
struct KDU_EXPORT OpDefPtr {
  std::unique_ptr<OpDef> def;              // null for a placeholder
  std::set<unsigned long long> consumers;  // ids of the nodes reading this node
  std::unique_ptr<OpDefMemoBase> memos;    // head of the memo chain

  // Unlinks and destroys every memo, head first.
  void clear_memos();
};

namespace kora {

using OpDefMap = std::map<unsigned long long, OpDefPtr>;

// The OpDef side of a graph: its nodes, the ops generated from them and the
// bookkeeping of graph editing. One per graph (graph_opdefs).
class KDU_EXPORT GraphOpDefs {
 public:
  using posn = OpDefMap::iterator;
  using cposn = OpDefMap::const_iterator;
  struct OutputSlot {
    unsigned long long node;
    uint32_t index;
  };
  // Selector id -> {multi-output node id, output index}.
  using OutputMap = minObj::hashmap<unsigned long long, OutputSlot, false>;
  struct OrderRecord {
    unsigned long long id;
    OpDef* def;
    uint8_t input_independent;
    uint8_t done;
    int level;
    int stack_link;
    int next_sink;
  };
  struct GraphOrdering {
    bool sorted = false;
    int levels = 0;
    std::vector<OrderRecord> records;
    std::vector<OrderRecord*> sorted_records;
    // Stable counting sort of the records by level.
    void make_sorted_optrs();
  };
  struct ConstLookup {
    unsigned long long id;
    bool found;
  };

  explicit GraphOpDefs(Graph& g) : graph_(&g) {}
  ~GraphOpDefs();
  GraphOpDefs(GraphOpDefs const&) = delete;
  GraphOpDefs& operator=(GraphOpDefs const&) = delete;

  Graph& graph() const { return *graph_; }

  // ---- op map ----
  bool insert_op(unsigned long long id, op_uptr&& op, bool replace);
  bool erase_op(unsigned long long id);
  op_uptr extract_op(unsigned long long id);
  // Throws std::out_of_range for an absent id.
  Op* get_op_at(unsigned long long id) const;
  Tensor const* get_tensor(unsigned long long id, unsigned n) const;
  std::map<unsigned long long, op_uptr> const& op_map() const { return ops_; }

  // ---- OpDef map ----
  OpDefMap& opdefs() { return defs_; }
  OpDefMap const& opdefs() const { return defs_; }
  posn op_def_posn(unsigned long long id) { return defs_.find(id); }
  cposn op_def_posn(unsigned long long id) const { return defs_.find(id); }
  OpDef* find(unsigned long long id) const;
  size_t num_consumers_of(unsigned long long id) const;
  // 9 when the id holds a node (def stays with the caller), 255 for hanging
  // references outside construction (the node stays inserted), else 0.
  GraphStatus op_node_insert(std::unique_ptr<OpDef>& def);
  GraphStatus op_node_insert(std::unique_ptr<OpDef>&& def) { return op_node_insert(def); }
  OpDef* make_op_node(string_tag_t name, unsigned long long id, OpRef const* inputs, unsigned n_inputs,
                      OutputDef const* odef);
  void remove_input_refs(unsigned long long id);
  void delete_opdef_if_no_refs(unsigned long long id);
  GraphStatus collect_deletable_nodes();
  void opdef_delete(posn p);
  bool remap_id(unsigned long long old_id, unsigned long long new_id, bool keep_smaller);
  unsigned long long real_id_slowpath(unsigned long long id) const;
  unsigned long long real_id(unsigned long long id) const;
  std::vector<unsigned long long> const& pending_deletions() const { return pending_; }
  // Appends an id to the deletable list (the caller has marked the node).
  void queue_deletion(unsigned long long id) { pending_.push_back(id); }
  OpDefMap const& retired() const { return retired_; }
  std::map<unsigned long long, unsigned long long> const& id_remap() const { return remap_; }
  std::multimap<uint32_t, OpDef*>& const_table() { return const_table_; }
  // Whether "python_out" is set (retired nodes and id remapping are kept).
  bool keeps_history() const;

  // ---- memos ----
  void add_memo(posn p, std::unique_ptr<OpDefMemoBase>&& memo);
  void remove_memo(posn p, OpDefMemoBase* memo);
  void remove_memo(unsigned long long id, OpDefMemoBase* memo);

  // ---- split history ----
  std::vector<uint32_t>& split_history_words() { return split_words_; }
  splithist_t get_split_history(OpDef const& def) const;
  splithist_t get_split_history(unsigned long long id) const;

  // ---- ordering ----
  GraphStatus order_nodes(bool sort);
  GraphOrdering const& ordering() const { return ordering_; }

  // ---- several outputs ----
  GraphStatus collect_multi_outputdef(OpDef const* def, std::vector<OutputDef const*>& out,
                                      OutputMap* outmap,
                                      std::vector<cposn>* selectors) const;
  OpDef const* implement_OUTPUT_OF(OpRef ref, int n, bool complain) const;
  OpDef const* truegraph_source_opdef(OpRef ref) const;
  std::pair<unsigned long long, uint32_t> truegraph_source_id(OpRef ref) const;
  std::vector<OutputDef const*> truegraph_outputdefs(OpDef const* def) const;
  unsigned truegraph_n_outputs(OpDef const* def) const;
  bool truegraph_is_needed(OpDef const* def) const;
  OutputMap& output_map() { return outmap_; }
  OutputMap const& output_map() const { return outmap_; }

  // ---- constants ----
  GraphStatus internal_const_node(unsigned long long id, OutputDef const* odef, unsigned char const* data,
                                  unsigned len);
  ConstLookup check_scalar_already(unsigned long long id, DType dtype, float value) const;
  ConstLookup check_shape_already(unsigned long long id, OutputDef const& odef) const;
  OpRef gen_Const_int32_common(OpDef const& model, OutputDef const& odef, void const* data, unsigned len);
  OpRef gen_Const_float_common(OpDef const& model, OutputDef const& odef, void const* data, unsigned len);
  OpRef gen_Const_scalar_int32(OpDef const& model, int value);
  OpRef gen_Const_scalar_float(OpDef const& model, float value);
  OpRef gen_Const_2D_array_int32_from_data(OpDef const& model, int const* data, unsigned n, unsigned rows);
  OpRef gen_Const_1D_array_int32_from_data(OpDef const& model, int const* data, unsigned n);
  OpRef gen_Const_1D_array_float_from_data(OpDef const& model, float const* data, unsigned n);
  OpRef gen_Const_1D_array_float(OpDef const& model, float value, unsigned n);
  OpRef gen_Const_1D_array_int32(OpDef const& model, int value, unsigned n);
  OpRef gen_Shape(OpDef const& model, int rank, unsigned const* dims);

  // ---- signed element types ----
  // QInt16 and QInt8 activations are carried as their unsigned forms.
  static bool needs_activation_fixup(DType t) { return t == DType::QInt16 || t == DType::QInt8; }
  // QInt8 -> QUInt8 (offset + 128), QInt16 -> QUInt16 (offset + 32768).
  static void fixup_signed_activations(OutputDef& d);
  // The inverse.
  static void reapply_signed_activations(OutputDef& d);
  // Inverts the sign bit of every QInt8 byte or QInt16 element.
  static void fixup_signed_data(DType t, unsigned char* data, unsigned length);

  // ---- stream ----
  // The OpDef stream of the graph (input and output node ids, the nodes).
  void serialize_opdefs(Serializer& s, unsigned long long input_id, unsigned long long output_id) const;

  // ---- rewrite log ----
  // Where each constant created, each node removed and each reuse of an
  // earlier rewrite is written as one JSON array line; null (the runtime
  // never opens one) writes nothing. The file stays the caller's. Lines:
  //   ["constant", "0x<id>", "$Const"],   or "$Shape" (internal_const_node)
  //   ["dead", "0x<id>"],                 (collect_deletable_nodes)
  //   ["cse", "0x<node id>", "0x<id reused>"],  (GraphOptContext::attempt,
  //       when a rule's earlier replacement for an equivalent node is reused)
  void set_rewrite_log(std::FILE* f) { rewrite_log_ = f; }
  std::FILE* rewrite_log() const { return rewrite_log_; }

 private:
  unsigned long long fresh_id(OpDef const& model);

  Graph* graph_;
  std::map<unsigned long long, op_uptr> ops_;
  OpDefMap defs_;
  std::multimap<uint32_t, OpDef*> const_table_;
  std::vector<unsigned long long> pending_;
  OpDefMap retired_;
  std::map<unsigned long long, unsigned long long> remap_;
  std::vector<uint32_t> split_words_;
  GraphOrdering ordering_;
  std::FILE* rewrite_log_ = nullptr;
  OutputMap outmap_;
};

// The OpDef side of the graph, made on first use.
KDU_EXPORT GraphOpDefs& graph_opdefs(Graph& g);
// The same when it exists, else null.
KDU_EXPORT GraphOpDefs* find_graph_opdefs(Graph const& g);

// Writes the graph as a prepared-graph blob; the bytes this call produced,
// 0 on failure (the stream then holds the error text). A graph loaded from a
// blob is refused, and so is a graph over several cores unless the stream
// is one of its sub-blobs (blob_id above 0).
KDU_EXPORT unsigned graph_serialize(Graph& g, Serializer& s);

// The tag at the start of a stream: its first 64-bit value shifted right by
// 20 bits and the string after it (length word and bytes). The buffer is
// read through a deserializer without a graph, so a short buffer raises the
// deserializer's length error.
KDU_EXPORT std::pair<unsigned long long, std::string> read_stream_tag(void const* buf, unsigned length);
// Writes the graph's input and output tensors (data pointers detached first);
// a graph over several cores writes no outputs (a count of 0) into a
// sub-blob other than that of the core "output_kdu_id" names, when that
// option is not negative.
KDU_EXPORT bool graph_serialize_io(Graph& g, Serializer& s);
// Writes the graph's OpDef stream.
KDU_EXPORT void graph_serialize_opdefs(Graph& g, Serializer& s);

// One-jump entries for op files.
KDU_EXPORT OpRef graph_gen_Const_int32_common_wrapper(Graph& g, OpDef const& model, OutputDef const& odef,
                                                      void const* data, unsigned len);
KDU_EXPORT OpRef graph_gen_Const_scalar_int32_wrapper(Graph& g, OpDef const& model, int value);
KDU_EXPORT OpRef graph_gen_Const_scalar_float_wrapper(Graph& g, OpDef const& model, float value);

}  // namespace kora
