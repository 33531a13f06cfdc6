#pragma once
// Multi-core message ops: the ops that move data between the DSP cores of a
// network prepared for several cores, and the two synchronisation routines
// they are built on.
//
//   "@McSend"      kora::McSendOp: waits for the consumers' ready words,
//                  copies byte ranges of its VTCM into the consumers' shared
//                  windows by DMA and posts their done words;
//   "@McRecvRdy"   kora::McRecvRdyOp: posts the producer's ready word;
//   "@McRecvDone"  kora::McRecvDoneOp: waits for its done word.
//
// Send record in memory: word 0 L, then L payload bytes: ready wait
// ((first slot << 16) | count), nc, ns, nc copy entries {peer core,
// destination offset in the peer's window, source offset in VTCM, byte count
// (low 24 bits)}, ns done-signal entries {peer core, slot}.
//
// The multi-core layer the ops use is the OS layer's (nn_os_mc_*). Every
// record is checked when it is read against what the layer offers: each
// window a copy writes to must exist and hold the copy, each copy must read
// inside the graph's VTCM, each slot waited on must have a synchronisation
// word and each slot posted must lie in core 0's window; and the counts must
// fit the stored length. A record that asks for anything the host cannot
// give is refused (the stream fails with a format error, the graph is a bad
// blob). On a single-core host no window and no synchronisation word exist,
// so every multi-core op is refused at load: its waits could never end (they
// spin while the execution mutex is held) and its copies would write to
// address 0 plus an offset.
#include <cstdint>
#include <vector>

#include "op/wrapper_ops.h"

namespace kora {

// The multi-core layer as the ops see it. window_bytes gives the size of a
// core's shared window (0: none, so nothing may be written there).
struct McLayer {
  void* (*core_base)(uint32_t core);
  uint32_t (*window_bytes)(uint32_t core);
  volatile uint32_t* (*sync_slot)(uint32_t slot);
  uint32_t (*sync_read)(volatile uint32_t const* addr);
  void (*sync_write)(volatile uint32_t* addr, uint32_t value);
  int (*attach_core)(uint32_t core);
};

// The layer in use: the OS layer's, unless a test installed another.
KDU_EXPORT McLayer const& mc_layer();
// Test hook: installs a layer (kept by the caller); null restores the OS
// layer's.
KDU_EXPORT void mc_layer_set_for_test(McLayer const* layer);

// Writes value + 1 to the word at byte offset 4 * slot of core 0's window;
// the core is not used for the address.
KDU_EXPORT void post_sync_counter(uint32_t core, uint32_t slot, uint32_t value);
// Polls the slot's synchronisation word until it is nonzero (power-saving
// pause between reads) and returns the value minus 1; the word is kept.
KDU_EXPORT uint32_t spin_wait_counter_nonzero(uint32_t slot);

// Null when the send record {L, payload} is sound for a VTCM of tcm_size
// bytes under the layer, else the reason.
KDU_EXPORT char const* mc_send_check(uint32_t const* record, uint32_t tcm_size, McLayer const& layer);

// What a send op is to do, before it is packed into a send record.
struct McCopyEntry {
  uint32_t core;        // peer core whose window is written
  uint32_t dst_offset;  // in the peer's window
  uint32_t src_offset;  // in this core's VTCM
  uint32_t bytes;       // low 24 bits used
};
struct McSignalEntry {
  uint32_t core;
  uint32_t slot;
};
struct McSendDesc {
  uint32_t ready_count = 0;  // ready words to wait for, from first_slot on
  uint32_t first_slot = 0;
  std::vector<McCopyEntry> copies;
  std::vector<McSignalEntry> signals;
};
static_assert(sizeof(McCopyEntry) == 16 && sizeof(McSignalEntry) == 8, "send record entries");

class KDU_EXPORT McSendOp : public MetaOpBase {
 public:
  // Record body: L, then L payload bytes (checked).
  McSendOp(Graph& g, Deserializer& d);
  // Over a send record in the in-memory form (kept by the caller).
  McSendOp(Graph& g, unsigned long long id, uint32_t const* record);
  ~McSendOp() override;

  GraphStatus execute() const override;
  ItemType compile() const override { return {&McSendOp::run, this}; }
  uint32_t get_flag_word() const override { return 0x4; }
  void serialize(Serializer& s) const override;

  uint32_t const* record() const { return record_; }

 private:
  static GraphStatus run(void const* arg, Graph* g);

  uint32_t const* record_;
};

class KDU_EXPORT McRecvRdyOp : public MetaOpBase {
 public:
  // Record body: core, slot (checked).
  McRecvRdyOp(Graph& g, Deserializer& d);
  McRecvRdyOp(Graph& g, unsigned long long id, uint32_t core, uint32_t slot);
  ~McRecvRdyOp() override;

  GraphStatus execute() const override;
  ItemType compile() const override { return {&McRecvRdyOp::run, this}; }
  uint32_t get_flag_word() const override { return 0x10080; }
  void serialize(Serializer& s) const override;

  uint32_t core() const { return core_; }
  uint32_t slot() const { return slot_; }

 private:
  static GraphStatus run(void const* arg, Graph* g);

  uint32_t core_;
  uint32_t slot_;
};

class KDU_EXPORT McRecvDoneOp : public MetaOpBase {
 public:
  // Record body: slot (checked).
  McRecvDoneOp(Graph& g, Deserializer& d);
  McRecvDoneOp(Graph& g, unsigned long long id, uint32_t slot);
  ~McRecvDoneOp() override;

  GraphStatus execute() const override;
  ItemType compile() const override { return {&McRecvDoneOp::run, this}; }
  uint32_t get_flag_word() const override { return 0x10100; }
  void serialize(Serializer& s) const override;

  uint32_t slot() const { return slot_; }

 private:
  static GraphStatus run(void const* arg, Graph* g);

  uint32_t slot_;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(McSendOp) == 12, "send op: Op part, send record");
static_assert(sizeof(McRecvRdyOp) == 16, "ready op: Op part, core, slot");
static_assert(sizeof(McRecvDoneOp) == 12, "done op: Op part, slot");
#endif

}  // namespace kora
