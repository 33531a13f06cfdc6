#pragma once
// kora::Executable and Op: the base of everything a run list can hold and the
// base of every runtime op.
//
// An Executable has an execute operation and a compile operation that turns
// it into a run-list item {function, argument}; the function is called with
// the argument and the graph.
//
// Op adds the graph it belongs to and the fixed order of virtual operations
// through which the graph prepares, allocates, enumerates, serialises and
// rewires ops. Its object layout is {vtable, Graph*} and nothing else: an op's
// 64-bit id and its checkpoint indices are not fields but the op's entry in
// the graph's per-op map (keyed by the op's address), so the graph can look
// up and rewrite that bookkeeping without touching the op.
//
// Op record header (the front of every op record in a prepared blob, 32-bit
// words): the op type word (28-bit type index, flags in bits 28-31: bits 0-1
// the checkpoint store type, bit 2 the op's flag-word bit 0x4; the name on
// the type's first use), the op id (two words, low first), then 0, 1 or 2
// checkpoint words as the store type selects. The class's body follows; there
// is no length field.
//
// Op classes built on this: typical_op.h (fixed numbers of outputs and
// inputs), variadic_op.h (variable numbers), wrapper_ops.h (constants,
// shapes, package ops, meta ops), placeholder_ops.h (placeholders, barrier).
#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kdu_export.h"
#include "op/graph_status.h"
#include "tensor/tensor.h"

class Graph;
class Op;

namespace kora {

class Serializer;
class Deserializer;
class Allocator;
class OpIoPtrs;

using op_uptr = std::unique_ptr<Op, DeleterWithDisable<Op>>;

// What Op::input_output_blocks collects: the number of blocks, the memory
// class of the last blocks taken (-1 while none), and for every batch of
// blocks the tensor that offered it, beside the blocks themselves.
struct OpIoBlocks {
  uint32_t count = 0;
  int32_t memory_class = -1;
  std::vector<Tensor const*> tensors;
  std::vector<void*> blocks;
};

// Per-op bookkeeping kept in the graph's per-op map: the op id and the
// checkpoint counter indices {wait, signal}; a negative index means none.
struct OpExtraInfo {
  unsigned long long id = 0;
  std::pair<int, int> chkpts{-1, -1};
};

// How many checkpoint words follow the op id in an op record:
//   0: wait, then signal      1: none (read back as {0, -1})
//   2: signal (wait 0)        3: wait (signal -1)
enum ChkptStoreType : uint32_t { ChkptBoth = 0, ChkptNone = 1, ChkptSignalOnly = 2, ChkptWaitOnly = 3 };

// The store type for a {wait, signal} pair: {-1, -1} and {0, -1} -> 1; wait
// not 0 -> 3 when signal is -1, else 0; wait 0 with a signal -> 2.
KDU_EXPORT ChkptStoreType chkpt_store_type_for(std::pair<int, int> chkpts);

class KDU_EXPORT Executable {
 public:
  using FuncType = GraphStatus (*)(void const* arg, Graph* graph);
  using ItemType = std::pair<FuncType, void const*>;

  // ---- virtual operations, in slot order ----
  virtual GraphStatus execute() const = 0;
  // {function, argument} of the run-list item; by default a function that
  // calls this object's execute, with this object as the argument.
  virtual ItemType compile() const;
  virtual ~Executable();

  // The object's vtable pointer.
  static void const* vtable(Executable const* e);
  // The function that runs the object's execute slot when called with the
  // object as its argument (the default compile function).
  static FuncType execute_address(Executable const* e);
  // Run-list function of ops that do nothing at run time: returns 0. The
  // run-list compiler drops entries with it.
  static GraphStatus no_op_function(void const* arg, Graph* graph);

 protected:
  Executable() = default;
  Executable(Executable const&) = default;
  Executable& operator=(Executable const&) = default;

 private:
  static GraphStatus execute_entry(void const* arg, Graph* graph);
};

}  // namespace kora

class KDU_EXPORT Op : public kora::Executable {
 public:
  // Op::clone: 0 automatic (2 for ops with flag 0x200, else 1).
  enum op_clonemode : int { clone_auto = 0, clone_plain = 1, clone_placed = 2 };

  // Sets the graph and enters the op into the graph's per-op map under its
  // address: a new entry starts as {id 0, {-1, -1}}; then the id is stored
  // and the checkpoints set to {-1, -1}, whether the entry was new or not.
  Op(Graph& g, unsigned long long id);
  // Reads the rest of the op record header (after the type word): the id and
  // the checkpoint words that the stream's flags select. The per-op map is
  // not touched; {id, wait, signal} go to the stream's current-op scratch
  // while its id is 0.
  Op(Graph& g, kora::Deserializer& d);
  ~Op() override;

  // ---- virtual operations after Executable's, in slot order ----
  virtual GraphStatus prepare(kora::OpIoPtrs const& io, bool final) = 0;
  virtual GraphStatus allocate() = 0;
  virtual bool set_input(unsigned index, Tensor const* t) const;  // false
  virtual bool is_valid() const = 0;
  // {inputs, outputs}
  virtual std::pair<uint32_t, uint32_t> num_inputs_outputs() const = 0;
  virtual uint32_t get_flag_word() const;  // 0
  virtual void enumerate_blocks(kora::MemBlockEnumerator& e, bool inputs) const;  // nothing
  virtual void enumerate_all_blocks(kora::MemBlockEnumerator& e, bool inputs) const;
  virtual void serialize(kora::Serializer& s) const = 0;
  virtual Tensor const* get_input_output(unsigned index, bool is_input) const = 0;
  virtual bool swap_output(unsigned index, tensor_uptr& t);  // false

  Graph* graph() const { return graph_; }

  // ---- bookkeeping in the graph's per-op map ----
  // The op's id; a missing entry ends the process.
  unsigned long long id() const noexcept;
  // The op's entry; std::out_of_range "minimap::at" when it has none.
  kora::OpExtraInfo& get_extra_info() const;
  void set_chkpts(std::pair<int, int> chkpts);
  // Store type of the op's checkpoints (type 1 for an op without an entry).
  kora::ChkptStoreType get_chkpt_store_type() const;
  uint32_t get_serialize_flags(kora::ChkptStoreType t) const { return uint32_t(t) | (get_flag_word() & 0x4u); }

  // ---- serialisation ----
  // Type word (the op's dynamic type and true_name, flags = store type and
  // flag bit 0x4), then id and checkpoint words.
  void serialize_common(kora::Serializer& s) const;
  // The same under another type (wrappers whose identity is the wrapped
  // object's type).
  void serialize_common(kora::Serializer& s, std::type_info const& type) const;
  // Id (low word, high word), then the checkpoint words of the store type.
  void serialize_internal(kora::Serializer& s, kora::ChkptStoreType t) const;

  // ---- naming and typing ----
  // The op-info name of the dynamic type; a package op's name; "Const" or
  // "Shape" for the constant and shape wrappers; else the type's name.
  char const* true_name() const;
  char const* get_func_name() const;
  bool is_const() const;
  // The wrapped object's type for a package op, else the dynamic type.
  std::type_info const& get_type_extended() const;
  // The cost function of the extended type; 2^48 without an op-info entry.
  float cost() const;

  // ---- outputs and blocks ----
  tensor_uptr steal_output(unsigned n);
  bool install_output(unsigned n, tensor_uptr&& t);
  void enumerate_blocks_generic(kora::MemBlockEnumerator& e, bool inputs) const;
  template <typename It>
  static void get_memory_blocks(kora::MemBlockEnumerator& e, It first, It last) {
    for (; first != last; ++first) {
      if (*first) (*first)->enum_memory_blocks(e);
    }
  }
  // allocate_func(allocator, 0) on every output in index order; the graph's
  // allocator when a is null. Returns 0.
  GraphStatus allocate_generic(kora::Allocator* a);
  // The blocks that enumerate_blocks offers for the inputs (or the outputs),
  // of one memory class or of every class (memory_class -1).
  kora::OpIoBlocks input_output_blocks(bool inputs, int memory_class) const;

  // A copy of the op under a new id (op-info op factories and meta ops only;
  // the result is empty otherwise).
  kora::op_uptr clone(unsigned long long new_id, op_clonemode mode, std::type_info const* type) const;

 protected:
  // For ops that are not entered into the per-op map (the barrier).
  struct no_map_entry {};
  Op(Graph& g, no_map_entry) : graph_(&g) {}
  Op(Op const&) = delete;
  Op& operator=(Op const&) = delete;

 private:
  Graph* graph_;
};

namespace kora {

// The op an op spawns internally: none.
KDU_EXPORT Op* get_spawn_inner_op(Op* op);

// The graph's allocator (the op base and the op classes allocate through it).
KDU_EXPORT Allocator* graph_allocator(Graph& g);

// Input checks of ops whose input references were not resolved while their
// records were read (references to tensors that appear later in the blob).
// The op factories enter such an op with its check; the loader runs them all
// once the tensor-reference table has been read (check_deferred_inputs, see
// graph/graph_context.h).
using input_check_fn = bool (*)(Op const& op);
KDU_EXPORT void defer_input_check(Graph& g, Op const& op, input_check_fn check);

// Whether op reads or writes a tensor that holds elements but has no storage
// (a null or marker block pointer, or a shape-only output of an op that
// computes), the graph's own input and output tensors apart. The loader
// refuses a graph with such an op on a run list once every reference is
// resolved; load checks that read tensor contents are not made for it.
KDU_EXPORT bool op_has_storageless_tensor(Op const& op);

}  // namespace kora
