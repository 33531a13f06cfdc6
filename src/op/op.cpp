// kora::Executable and the Op base class: the per-op map entries, the op
// record header, naming, cost, outputs and cloning.
#include "op/op.h"

#include <cstring>
#include <exception>
#include <typeindex>

#include "alloc/allocator.h"
#include "graph/graph_context.h"
#include "op/op_info.h"
#include "op/op_io_ptrs.h"
#include "op/wrapper_ops.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/tensor_factory.h"

namespace kora {

// ---- Executable ----

Executable::~Executable() = default;

// Adapter that lets a virtual execute() be called through a plain function pointer. The argument
// must be the Executable pointer that compile() pairs with it, because the cast back from void
// adjusts nothing.
GraphStatus Executable::execute_entry(void const* arg, Graph*) {
  return static_cast<Executable const*>(arg)->execute();
}

// Default pairing: running the item costs one indirect call plus the virtual call. An override may
// return a direct function instead, but the pointer it pairs with it must have exactly the type
// that function casts back to.
Executable::ItemType Executable::compile() const { return {&Executable::execute_entry, this}; }

// Reads the first pointer-sized bytes of the object, which hold the vtable pointer under the usual
// C++ ABIs. The memcpy avoids an aliasing violation, and e must point to a live object.
void const* Executable::vtable(Executable const* e) {
  void const* v;
  std::memcpy(&v, static_cast<void const*>(e), sizeof(v));
  return v;
}

Executable::FuncType Executable::execute_address(Executable const*) { return &Executable::execute_entry; }

GraphStatus Executable::no_op_function(void const*, Graph*) { return 0; }

// A wait of 0 with no signal stores nothing, just like {-1, -1}. Otherwise any non-zero wait
// counts as present, even -1: {3, -1} gives ChkptWaitOnly, {3, 5} and {-1, 5} give ChkptBoth, and
// {0, 5} gives ChkptSignalOnly.
ChkptStoreType chkpt_store_type_for(std::pair<int, int> c) {
  const int wait = c.first;
  const int signal = c.second;
  if ((wait == -1 && signal == -1) || (wait == 0 && signal == -1)) return ChkptNone;
  if (wait != 0) return signal == -1 ? ChkptWaitOnly : ChkptBoth;
  return ChkptSignalOnly;
}

Op* get_spawn_inner_op(Op*) { return nullptr; }

char const* get_op_true_name(Op const* op) { return op == nullptr ? "op nullptr" : op->true_name(); }

}  // namespace kora

using kora::ChkptStoreType;

// ---- construction ----

Op::Op(Graph& g, unsigned long long id) : graph_(&g) {
  // The slot may already belong to this address. Only a free one is committed with fresh extra
  // info, while the id and checkpoints are overwritten in both cases.
  auto& map = g.op_map();
  auto* slot = map.insert(this);
  if (map.is_free(slot)) map.commit(slot, this, kora::OpExtraInfo{});
  slot->value.id = id;
  slot->value.chkpts = {-1, -1};
}

// Reads the op header in the order serialize_internal writes it: id, then wait, then signal, with
// absent fields left out. It does not touch the op map; the values are left in the deserializer
// instead.
Op::Op(Graph& g, kora::Deserializer& d) : graph_(&g) {
  const unsigned long long id = d.simple_deserialize<unsigned long long>();
  // These defaults stand in for fields that were not stored. An op saved with {-1, -1} therefore
  // reads back as {0, -1}, which chkpt_store_type_for also maps to ChkptNone.
  int wait = 0;
  int signal = -1;
  switch (d.op_flags & 3u) {
    case kora::ChkptBoth:
      wait = d.simple_deserialize<int>();
      signal = d.simple_deserialize<int>();
      break;
    case kora::ChkptSignalOnly:
      signal = d.simple_deserialize<int>();
      break;
    case kora::ChkptWaitOnly:
      wait = d.simple_deserialize<int>();
      break;
    default:
      break;
  }
  // Only the first header read while cur_op_id is 0 is kept, so an op constructed during another's
  // construction cannot replace the outer op's values. Its fields are still consumed above, which
  // keeps the stream position right.
  if (d.cur_op_id == 0) {
    d.cur_op_id = id;
    d.cur_wait_idx = wait;
    d.cur_signal_idx = signal;
  }
}

Op::~Op() = default;

// ---- default virtual operations ----

bool Op::set_input(unsigned, Tensor const*) const { return false; }
uint32_t Op::get_flag_word() const { return 0; }
void Op::enumerate_blocks(kora::MemBlockEnumerator&, bool) const {}
// Forwards to enumerate_blocks, so an op that overrides only that one reports the same blocks
// through both calls.
void Op::enumerate_all_blocks(kora::MemBlockEnumerator& e, bool inputs) const { enumerate_blocks(e, inputs); }
// Returning false tells steal_output and install_output that the op has no exchangeable output n.
bool Op::swap_output(unsigned, tensor_uptr&) { return false; }

// ---- bookkeeping ----

unsigned long long Op::id() const noexcept { return graph_->op_map().at(this).id; }

kora::OpExtraInfo& Op::get_extra_info() const { return graph_->op_map().at(this); }

void Op::set_chkpts(std::pair<int, int> chkpts) { graph_->op_map().at(this).chkpts = chkpts; }

// Uses find rather than at, so an op without a map entry reports ChkptNone. Serialising still
// needs the entry, since serialize_internal takes the id from it.
ChkptStoreType Op::get_chkpt_store_type() const {
  auto& map = graph_->op_map();
  auto* slot = map.find(this);
  if (slot == map.end_marker()) return kora::ChkptNone;
  return kora::chkpt_store_type_for(slot->value.chkpts);
}

// ---- serialisation ----

void Op::serialize_common(kora::Serializer& s) const { serialize_common(s, typeid(*this)); }

// The store type is computed once and used for both the header flags and the fields that follow.
// The two must agree, because the reader decides from the flags how many ints to consume.
void Op::serialize_common(kora::Serializer& s, std::type_info const& type) const {
  const ChkptStoreType t = get_chkpt_store_type();
  s.serialize_X_type(s.op_type_map(), type, true_name(), get_serialize_flags(t));
  serialize_internal(s, t);
}

void Op::serialize_internal(kora::Serializer& s, ChkptStoreType t) const {
  kora::OpExtraInfo const& info = get_extra_info();
  s.simple_serialize<unsigned long long>(info.id);
  switch (t) {
    case kora::ChkptBoth:
      s.simple_serialize<int>(info.chkpts.first);
      s.simple_serialize<int>(info.chkpts.second);
      break;
    case kora::ChkptSignalOnly:
      s.simple_serialize<int>(info.chkpts.second);
      break;
    case kora::ChkptWaitOnly:
      s.simple_serialize<int>(info.chkpts.first);
      break;
    default:
      break;
  }
}

// ---- naming and typing ----

char const* Op::true_name() const {
  // Names are tried from most to least specific: the op's own registered name, then for a wrapper
  // the wrapped op's, then two fixed names, then the raw type name. A registered name is returned
  // through data(), which drops its length, so the text must be null-terminated.
  std::type_info const& t = typeid(*this);
  if (kora::op_info_t const* rec = kora::op_info_map_lookup(std::type_index(t)); rec && !rec->name.empty()) {
    return rec->name.data();
  }
  if (auto const* w = dynamic_cast<kora::SimpleOpWrapper const*>(this)) {
    std::type_info const& wt = w->wrapped().get_type();
    if (kora::op_info_t const* rec = kora::op_info_map_lookup(std::type_index(wt)); rec && !rec->name.empty()) {
      return rec->name.data();
    }
    return wt.name();
  }
  if (t == typeid(kora::ShapeWrapperOp)) return "Shape";
  if (t == typeid(kora::ConstWrapperOp)) return "Const";
  return t.name();
}

char const* Op::get_func_name() const { return typeid(*this).name(); }

// Compares exact dynamic types, so a class derived from either wrapper does not count as constant.
bool Op::is_const() const {
  std::type_info const& t = typeid(*this);
  return t == typeid(kora::ConstWrapperOp) || t == typeid(kora::ShapeWrapperOp);
}

std::type_info const& Op::get_type_extended() const {
  if (auto const* w = dynamic_cast<kora::SimpleOpWrapper const*>(this)) return w->wrapped().get_type();
  return typeid(*this);
}

// Looks up the wrapped type for a simple op, so the cost registered for that op applies rather
// than one for its wrapper. The whole cost record is passed to its function along with the op.
float Op::cost() const {
  kora::op_info_t const* rec = kora::op_info_map_lookup(std::type_index(get_type_extended()));
  if (rec == nullptr || rec->cost.fn == nullptr) return kora::kDefaultOpCost;
  return rec->cost.fn(rec->cost, this);
}

// ---- outputs and blocks ----

tensor_uptr Op::steal_output(unsigned n) {
  // Offers an empty pointer to swap_output. The reset after a refusal guarantees a null result
  // even if an override had already put something there.
  tensor_uptr result(nullptr, kora::DeleterWithDisable<Tensor>(false));
  if (!swap_output(n, result)) result.reset();
  return result;
}

// Null is refused, so this call cannot be used to empty an output. Because t is passed on by
// reference, whatever swap_output leaves in it stays with the caller.
bool Op::install_output(unsigned n, tensor_uptr&& t) {
  if (!t) return false;
  return swap_output(n, t);
}

void Op::enumerate_blocks_generic(kora::MemBlockEnumerator& e, bool inputs) const {
  const auto counts = num_inputs_outputs();
  const unsigned n = inputs ? counts.first : counts.second;
  for (unsigned i = 0; i < n; ++i) {
    if (Tensor const* t = get_input_output(i, inputs)) t->enum_memory_blocks(e);
  }
}

// Allocates outputs only, skipping null ones; a null allocator selects the graph's own.
GraphStatus Op::allocate_generic(kora::Allocator* a) {
  if (a == nullptr) a = graph_->allocator();
  const unsigned n = num_inputs_outputs().second;
  for (unsigned i = 0; i < n; ++i) {
    if (Tensor const* t = get_input_output(i, false)) const_cast<Tensor*>(t)->allocate_func(*a, 0);
  }
  return 0;
}

// ---- cloning ----

kora::op_uptr Op::clone(unsigned long long new_id, op_clonemode mode, std::type_info const* type) const {
  // Tries the registered factory first, then clone_meta for meta ops. A null result means that
  // neither applied or an input was missing.
  kora::op_uptr result(nullptr, kora::DeleterWithDisable<Op>(false));
  // With clone_auto, flag bit 0x200 selects clone_placed, which keeps the outputs' storage. The
  // default flag word is 0, so an op that does not override it gets clone_plain and newly
  // allocated outputs.
  if (mode == clone_auto) mode = (get_flag_word() & 0x200u) ? clone_placed : clone_plain;
  kora::OpIoPtrs io(*graph_, this, new_id,
                    mode == clone_placed ? kora::OpIoPtrs::clone_keep_storage : kora::OpIoPtrs::clone_none);
  if (io.failed()) return result;
  // A caller may name another type, and the clone is then built by that type's factory from this
  // op's inputs and outputs.
  if (type == nullptr) type = &typeid(*this);
  kora::op_info_t const* rec = kora::op_info_map_lookup(std::type_index(*type));
  if (rec != nullptr && !rec->simple && rec->op_factory != nullptr) {
    kora::op_uptr made = rec->op_factory(io, new_id, nullptr);
    if (made) {
      // A clone is handed out only after prepare returns 0; any other status falls through to the
      // meta-op path.
      if (made->prepare(io, true) == 0) return made;
      (void)made.release();  // a failed clone is not deleted
    }
  }
  if (auto const* meta = dynamic_cast<kora::MetaOpBase const*>(this)) return meta->clone_meta(new_id);
  return result;
}

namespace kora {

Allocator* graph_allocator(Graph& g) { return g.allocator(); }

}  // namespace kora
