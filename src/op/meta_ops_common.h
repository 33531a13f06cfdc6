#pragma once
// The runtime's bookkeeping ops that sit in the run lists beside the
// computing ops and carry no tensors:
//
//   "@Spill", "@Fill"        kora::SpillOp, kora::FillOp: queue a batch of
//                            DMA copies between VTCM and main memory,
//                            described by a packed list of SCFD records;
//   "@DmaCheckpointSet"      kora::DmaCheckpointSet: records the newest DMA id
//                            in a checkpoint slot;
//   "@DmaCheckpointWait"     kora::DmaCheckpointWait: waits until the DMA id
//                            held in a checkpoint slot has completed;
//   "@SyncOp"                SyncOp: a run-list entry that does nothing but
//                            carry its wait and signal counters;
//   "@BlockZap"              kora::BlockZapOp: fills parts of 2048-byte VTCM
//                            blocks, in place or while copying a block;
//   (not in blobs)           ChunkPreloadOp: prefetches one crate chunk; the
//                            loader makes one per crate chunk it fills.
//
// Object layouts are fixed: {vtable, Graph*} from Op, then the op's own words.
//
// Every blob record is checked when it is read: a spill or fill record whose
// copies leave their pool or the VTCM, names a pool that does not hold main
// memory of the graph, uses a checkpoint slot index beyond
// kMaxDmaCheckpointSlots, or needs multi-core counters that this host does not
// have, and a zap program whose commands run past the program or whose blocks
// leave the VTCM, fail the stream (Deserializer::fail_format): the graph is
// refused as a bad blob. The run functions then trust their records. A
// checkpoint wait whose slot no set, spill or fill op of the graph created is
// refused when the run lists are compiled (std::out_of_range "vector").
//
// Registration: every op here enters the op-info registry (cost 256, no
// simple-op factory) and the op deserializer registry under its name when the
// op tables are registered at start-up (the three source files' records
// kora::op_tables::meta_spill_fill, meta_dma_checkpoint and graph_meta_ops).
//
// Run-time inputs: the graph's DMA manager and checkpoint slots
// (kora::GraphContext) and the memory map of the current execution
// (kora::scfd_memory_map).
#include <cstdint>
#include <utility>

#include "alloc/fa_types.h"
#include "crate.h"
#include "op/wrapper_ops.h"

namespace kora {

class Deserializer;
class Serializer;

// Largest number of checkpoint slots a graph may use; a slot index at or
// above it fails the blob.
inline constexpr uint32_t kMaxDmaCheckpointSlots = 65536;

// What spill, fill and block-zap ops see of the current execution: the VTCM
// base, the aperture mask (bit k: aperture k was created), the aperture base
// (the first nonzero of the planner's three aperture bases) and the planner's
// pool table.
struct ScfdMemoryMap {
  uint8_t* tcm_base = nullptr;
  uint32_t aperture_mask = 0;
  uint32_t aperture_base = 0;
  fa::pool_t const* pools = nullptr;
  uint32_t pool_count = 0;
};
KDU_EXPORT ScfdMemoryMap scfd_memory_map(Graph& g);

// Waits until the synchronisation word of `slot` (the multi-core layer's
// nn_os_mc_sync_slot) is at least `value` (unsigned), with the processor's
// power-saving pause between reads, and returns the value read. On a single
// core every word reads 0: a wanted value of 0 returns 0 at once.
KDU_EXPORT uint32_t spin_wait_counter_at_least(uint32_t slot, uint32_t value);

// ---- DMA checkpoints ----

class KDU_EXPORT DmaCheckpointWait : public MetaOpBase {
 public:
  // Record body: the slot index.
  DmaCheckpointWait(Graph& g, Deserializer& d);
  DmaCheckpointWait(Graph& g, unsigned long long id, uint32_t index);
  ~DmaCheckpointWait() override;

  // Runs what compile returns; an exception ends the process.
  GraphStatus execute() const override;
  // Points the op at its slot; {wait function, this}. A slot beyond the
  // graph's slots throws std::out_of_range "vector".
  ItemType compile() const override;
  void serialize(Serializer& s) const override;

  uint32_t slot_index() const { return index_; }
  uint32_t* slot() const { return slot_; }

 protected:
  static GraphStatus run_wait(void const* arg, Graph* g);
  void bind_slot() const;

  uint32_t index_;
  mutable uint32_t* slot_ = nullptr;
};

class KDU_EXPORT DmaCheckpointSet : public DmaCheckpointWait {
 public:
  // Record body: the slot index; raises the graph's checkpoint count to
  // index + 1.
  DmaCheckpointSet(Graph& g, Deserializer& d);
  DmaCheckpointSet(Graph& g, unsigned long long id, uint32_t index);
  ~DmaCheckpointSet() override;

  ItemType compile() const override;

 private:
  static GraphStatus run_set(void const* arg, Graph* g);
};

// ---- spills and fills ----

// SCFD block (u32 words): 0 n, the byte length of what follows; 1 checkpoint
// slot k; 2 record count R (bits 0-23); then R records:
//   bit 31 clear   copy group: pool p = bits 16-30, entries c = bits 0-15;
//                  main-memory offset o; c entries {A = TCM offset (bits 4-31)
//                  | aperture bits (0-3), B = bytes (below 2^24)}; the
//                  main-memory address advances by B rounded up to 64;
//   top byte 0x80  counter wait list: c = bits 0-15 words of entries, one word
//                  {counter << 24 | value} each, or two {counter, value} with
//                  bit 16 set;
//   top byte 0x81  counter signal: counter i = bits 0-23, then the value;
//   other bit 31   invalid.
class KDU_EXPORT SpillOp : public MetaOpBase {
 public:
  // Record body: n, then n bytes (checked; see the header comment); raises
  // the graph's checkpoint count to k + 1 when k is not 0.
  SpillOp(Graph& g, Deserializer& d);
  ~SpillOp() override;

  GraphStatus execute() const override;
  // Points the op at slot k (none when k is 0 and the graph has no slots);
  // {spill function, this}.
  ItemType compile() const override;
  uint32_t get_flag_word() const override { return 0x10; }
  void serialize(Serializer& s) const override;

  uint32_t const* scfd() const { return scfd_; }
  uint32_t slot_index() const { return scfd_[1]; }
  uint32_t* slot() const { return slot_; }

  // What the run function does under the memory map of the execution: queue
  // every record (fills copy main memory to VTCM, spills the other way), then
  // store the newest DMA id in the slot, when the op has one.
  template <bool Fill>
  GraphStatus walk(ScfdMemoryMap const& mm) const;

 protected:
  template <bool Fill>
  static GraphStatus run(void const* arg, Graph* g);
  void bind_slot() const;

  uint32_t const* scfd_;
  mutable uint32_t* slot_ = nullptr;
};

class KDU_EXPORT FillOp : public SpillOp {
 public:
  FillOp(Graph& g, Deserializer& d);
  ~FillOp() override;

  ItemType compile() const override;
};

// Limits against which SCFD blocks are checked.
struct ScfdLimits {
  uint32_t tcm_size = 0;             // bytes of VTCM
  fa::pool_t const* pools = nullptr; // the planner's pool table
  uint32_t pool_count = 0;
  uint32_t aperture_base = 0;        // first nonzero aperture base (0: none)
  bool counters = false;             // a multi-core counter area exists
};
// The limits of a graph being loaded (from its memory planner).
KDU_EXPORT ScfdLimits scfd_limits(Graph& g);
// Null when the block {n, the n bytes} is sound under the limits, else the
// reason.
KDU_EXPORT char const* scfd_check(uint32_t const* block, ScfdLimits const& lim);

}  // namespace kora

// ---- sync, block-zap and chunk-preload ops ----

class KDU_EXPORT SyncOp : public Op {
 public:
  SyncOp(Graph& g, kora::Deserializer& d);
  SyncOp(Graph& g, unsigned long long id);
  ~SyncOp() override;

  // Only the run-list function counts; calling execute directly answers 255.
  GraphStatus execute() const override { return 255; }
  ItemType compile() const override { return {&SyncOp::run, nullptr}; }
  GraphStatus prepare(kora::OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return false; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {0, 0}; }
  uint32_t get_flag_word() const override { return 0x4000; }
  void serialize(kora::Serializer& s) const override;
  Tensor const* get_input_output(unsigned, bool) const override { return nullptr; }

 private:
  static GraphStatus run(void const* arg, Graph* g);
};

namespace kora {

// Zap record in memory: word 0 N, the byte size of the program including its
// terminating zero word; then the program: the initial fill word, commands
// (each a command word and its operands), 0. Command words: 0 end; 1 the
// next word becomes the fill; otherwise n = bits 0-14 operands (P = bit 15:
// pairs {source, destination}), F = bits 16-21, S = bit 22 (from the end),
// H = bits 23-31. Operands are byte offsets of 2048-byte blocks from the VTCM
// base.
class KDU_EXPORT BlockZapOp : public MetaOpBase {
 public:
  // Record body: L, then the L bytes of the program without its terminating
  // zero (checked; see the header comment).
  BlockZapOp(Graph& g, Deserializer& d);
  // Over a record in the in-memory form (kept by the caller).
  BlockZapOp(Graph& g, unsigned long long id, uint32_t const* record);
  ~BlockZapOp() override;

  GraphStatus execute() const override;
  ItemType compile() const override { return {&BlockZapOp::run, this}; }
  GraphStatus allocate() override { return 255; }
  uint32_t get_flag_word() const override { return 0x40004; }
  void serialize(Serializer& s) const override;

  uint32_t const* record() const { return record_; }

  // Runs a zap program (the words after N) on blocks at tcm_base + offset.
  static void run_program(uint32_t const* program, uint8_t* tcm_base);
  // Null when the record {N, program} is sound for a VTCM of tcm_size bytes,
  // else the reason.
  static char const* check(uint32_t const* record, uint32_t tcm_size);

 private:
  static GraphStatus run(void const* arg, Graph* g);

  uint32_t const* record_;
};

// Joins two zap records: A's commands, then the fill word becomes B's initial
// fill word and B's commands follow. Both need N above 15 and the output room
// for more than N_A / 4 + N_B / 4 words, else nothing is written and 0 is
// returned; otherwise the number of words written (N_A / 4 + N_B / 4 + 1).
KDU_EXPORT unsigned blockzap_merge_records(uint32_t* out, unsigned capacity, uint32_t const* a, uint32_t const* b);

}  // namespace kora

class KDU_EXPORT ChunkPreloadOp : public kora::MetaOpBase {
 public:
  // chunk: the crate chunk to prefetch (null: nothing to prefetch).
  ChunkPreloadOp(Graph& g, unsigned long long id, kora::Crate::chunkhdr const* chunk);
  ~ChunkPreloadOp() override;

  // One L2 prefetch of the chunk header and its used bytes in 512-byte lines.
  GraphStatus execute() const override;

  kora::Crate::chunkhdr const* chunk() const { return chunk_; }
  // Lines the prefetch covers: (bytes used + 527) >> 9.
  static uint32_t line_count(kora::Crate::chunkhdr const* c) { return (c->used + 527u) >> 9; }

  // Builds the op in the graph's crate (the loader's form).
  static ChunkPreloadOp* create(Graph& g, unsigned long long id, kora::Crate::chunkhdr const* chunk);

 private:
  kora::Crate::chunkhdr const* chunk_;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(kora::DmaCheckpointWait) == 16 && sizeof(kora::DmaCheckpointSet) == 16,
              "checkpoint ops: Op part, index, slot pointer");
static_assert(sizeof(kora::SpillOp) == 16 && sizeof(kora::FillOp) == 16, "spill ops: Op part, SCFD block, slot");
static_assert(sizeof(SyncOp) == 8, "sync op: the Op part alone");
static_assert(sizeof(kora::BlockZapOp) == 12 && sizeof(ChunkPreloadOp) == 12, "one pointer after the Op part");
#endif
