// DMA checkpoint ops: "@DmaCheckpointSet" stores the id of the newest DMA
// descriptor queued so far in a checkpoint slot; "@DmaCheckpointWait" later
// waits until the descriptor whose id a slot holds (and, by chain order,
// everything queued before it) has completed.
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "graph/graph.h"
#include "op/meta_ops_common.h"
#include "op/op_info.h"
#include "op/meta_op_registration.h"
#include "op/op_table.h"
#include "op/typical_op.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"

namespace kora {

namespace {

// Bounding the index here also keeps the later index + 1 from wrapping to 0.
uint32_t read_slot_index(Deserializer& d) {
  const uint32_t index = d.word();
  if (index >= kMaxDmaCheckpointSlots) d.fail_format("checkpoint slot index out of range");
  return index;
}

// Only ever raises the count, so set ops may be loaded in any slot order: index 3 then index 1
// leaves at least 4.
void raise_checkpoint_count(Graph& g, uint32_t index) {
  if (g.chkpt_count() < index + 1) g.set_chkpt_count(index + 1);
}

}  // namespace

// ---- wait ----

DmaCheckpointWait::DmaCheckpointWait(Graph& g, Deserializer& d) : MetaOpBase(g, d), index_(read_slot_index(d)) {}

DmaCheckpointWait::DmaCheckpointWait(Graph& g, unsigned long long id, uint32_t index)
    : MetaOpBase(g, id), index_(index) {}

DmaCheckpointWait::~DmaCheckpointWait() = default;

// Keeps a raw pointer into the graph's slot vector, so the vector must not reallocate between
// compile and the run.
void DmaCheckpointWait::bind_slot() const {
  std::vector<uint32_t>& slots = graph()->chkpt_slots();
  if (index_ >= slots.size()) throw std::out_of_range("vector");
  slot_ = &slots[index_];
}

Executable::ItemType DmaCheckpointWait::compile() const {
  bind_slot();
  return {&DmaCheckpointWait::run_wait, this};
}

// Since compile is virtual, a DmaCheckpointSet executed through this method runs run_set, not
// run_wait.
GraphStatus DmaCheckpointWait::execute() const {
  try {
    const ItemType item = compile();
    return item.first(item.second, graph());
  } catch (...) {
    std::terminate();
  }
}

// The index follows the common part, in the order the deserializing constructor reads them; the
// set op inherits this form.
void DmaCheckpointWait::serialize(Serializer& s) const {
  serialize_common(s);
  s.word(index_);
}

// The slot is read when the op runs, not when it is compiled, so the wait sees the id that a set
// op stored earlier in the run.
GraphStatus DmaCheckpointWait::run_wait(void const* arg, Graph*) {
  auto const* op = static_cast<DmaCheckpointWait const*>(arg);
  op->graph()->dma_manager().wait_for(*op->slot_);
  return 0;
}

// ---- set ----

DmaCheckpointSet::DmaCheckpointSet(Graph& g, Deserializer& d) : DmaCheckpointWait(g, d) {
  raise_checkpoint_count(g, index_);
}

// Unlike the deserializing constructor, this one leaves the checkpoint count alone; the graph must
// have the slot by the time compile runs, or bind_slot throws.
DmaCheckpointSet::DmaCheckpointSet(Graph& g, unsigned long long id, uint32_t index)
    : DmaCheckpointWait(g, id, index) {}

DmaCheckpointSet::~DmaCheckpointSet() = default;

Executable::ItemType DmaCheckpointSet::compile() const {
  bind_slot();
  return {&DmaCheckpointSet::run_set, this};
}

// next_id is one past the newest queued descriptor, so with next_id 8 the slot receives 7. Nothing
// is waited for here.
GraphStatus DmaCheckpointSet::run_set(void const* arg, Graph*) {
  auto const* op = static_cast<DmaCheckpointSet const*>(arg);
  *op->slot_ = op->graph()->dma_manager().next_id - 1u;
  return 0;
}

// ---- registration ----

namespace {

void register_checkpoint_ops() {
  register_meta_op<DmaCheckpointSet>("@DmaCheckpointSet");
  register_meta_op<DmaCheckpointWait>("@DmaCheckpointWait");
}

}  // namespace

}  // namespace kora

// The callback is the record's only entry, so both ops become known when the op tables are
// registered.
KDU_META_OP_RECORD(meta_dma_checkpoint, kora::register_checkpoint_ops);
