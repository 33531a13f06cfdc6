// The op builders of the preparation side: each makes one meta op for a given
// op id and offers it to the graph's op map.
#include <cstring>
#include <vector>

#include "crate.h"
#include "graph/graph.h"
#include "graph/graph_multicore_ops.h"
#include "op/meta_ops_common.h"
#include "op_def.h"
#include "tensor/crate_util.h"

namespace {

// Inserts a new op without replacement: the op, or null when the id is
// taken (the op is then destroyed here).
Op* insert_new(Graph& g, unsigned long long id, Op* made) {
  kora::op_uptr op(made, kora::DeleterWithDisable<Op>(false));
  // The raw pointer is taken before the move, because op no longer holds it afterwards.
  Op* p = op.get();
  return g.insert_op(id, std::move(op), false) ? p : nullptr;
}

}  // namespace

bool Graph::insert_op(unsigned long long id, kora::op_uptr&& op, bool replace) {
  return kora::graph_opdefs(*this).insert_op(id, std::move(op), replace);
}

Op* Graph::make_McSendOp(unsigned long long id, kora::McSendDesc const& desc) {
  const size_t nc = desc.copies.size(), ns = desc.signals.size();
  // Four header words, then four words per copy and two per signal, so McCopyEntry must stay 16
  // bytes and McSignalEntry 8 or the copies below miss their places. Two copies and one signal
  // give 4 + 8 + 2 = 14 words, and word 0 holds 56 - 4 = 52, the bytes after itself.
  std::vector<uint32_t> words(4 + 4 * nc + 2 * ns, 0u);
  words[0] = uint32_t(words.size() * 4 - 4);
  // Slot in the high half, count in the low: first_slot 3 with ready_count 2 gives 0x00030002.
  // With no ready count the word stays 0, whatever first_slot holds.
  if (desc.ready_count != 0) words[1] = (desc.first_slot << 16) | (desc.ready_count & 0xFFFFu);
  words[2] = uint32_t(nc);
  words[3] = uint32_t(ns);
  // The guards matter when a list is empty: data() may then be null, and with both empty words[4]
  // would lie past the end.
  if (nc != 0) std::memcpy(&words[4], desc.copies.data(), nc * sizeof(kora::McCopyEntry));
  if (ns != 0) std::memcpy(&words[4 + 4 * nc], desc.signals.data(), ns * sizeof(kora::McSignalEntry));
  // The op gets the crate's copy of the record, since the vector is gone on return.
  auto* rec = static_cast<uint32_t*>(kora::crate_plain_record(*this, unsigned(words.size() * 4)));
  std::memcpy(rec, words.data(), words.size() * 4);
  return insert_new(*this, id, new kora::McSendOp(*this, id, rec));
}

Op* Graph::make_McRecvRdyOp(unsigned long long id, uint32_t core, uint32_t slot) {
  return insert_new(*this, id, new kora::McRecvRdyOp(*this, id, core, slot));
}

Op* Graph::make_McRecvDoneOp(unsigned long long id, uint32_t slot) {
  return insert_new(*this, id, new kora::McRecvDoneOp(*this, id, slot));
}

Op* Graph::make_dma_checkpoint_op(unsigned long long id, unsigned index, bool wait) {
  Op* made = wait ? static_cast<Op*>(new kora::DmaCheckpointWait(*this, id, index))
                  : static_cast<Op*>(new kora::DmaCheckpointSet(*this, id, index));
  return insert_new(*this, id, made);
}

// The op is stored under an id made from the low 32 bits of the given one, with replacement
// allowed, so callers must refer to it by the returned id.
std::pair<Op*, unsigned long long> Graph::make_SyncOp(unsigned long long id) {
  const unsigned long long fresh = new_id(uint32_t(id));
  kora::op_uptr op(new SyncOp(*this, fresh), kora::DeleterWithDisable<Op>(false));
  Op* p = op.get();
  insert_op(fresh, std::move(op), true);
  return {p, fresh};
}

Op* Graph::make_BlockZapOp(Graph& g, unsigned long long id, uint32_t const* record) {
  // A length of 5 rounds up to 8, making a 12-byte record whose first word still says 5. The
  // source must be readable up to the rounded length.
  const uint32_t n = (record[0] + 3u) & ~3u;  // program bytes, whole words
  auto* rec = static_cast<uint32_t*>(kora::crate_plain_record(g, 4 + n));
  rec[0] = record[0];
  std::memcpy(rec + 1, record + 1, n);
  return insert_new(g, id, new kora::BlockZapOp(g, id, rec));
}

kora::op_uptr Graph::special_op_handling(OpDef const&, kora::op_uptr&& op) { return std::move(op); }

namespace {

class ListBlocks : public kora::MemBlockEnumerator {
 public:
  explicit ListBlocks(std::vector<void*>& out) : out_(&out) {}
  void supply_blocks_func(Tensor const*, int, void* const* blocks, unsigned count) override {
    // Appending lets several calls for one op build up a single list, in call order and with
    // duplicates kept.
    out_->insert(out_->end(), blocks, blocks + count);
  }

 private:
  std::vector<void*>* out_;
};

}  // namespace

std::vector<void*> TestEnumInput(Op const* op) {
  std::vector<void*> out;
  ListBlocks list(out);
  op->enumerate_blocks(list, true);
  return out;
}

// Walks with enumerate_all_blocks, whereas TestEnumInput uses enumerate_blocks.
std::vector<void*> TestEnumOutput(Op const* op) {
  std::vector<void*> out;
  ListBlocks list(out);
  op->enumerate_all_blocks(list, false);
  return out;
}
