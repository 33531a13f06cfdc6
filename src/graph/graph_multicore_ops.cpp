// Multi-core message ops "@McSend", "@McRecvRdy" and "@McRecvDone" and the
// synchronisation routines over the multi-core layer (see the header).
#include "graph/graph_multicore_ops.h"

#include <cstring>
#include <typeinfo>

#include "dma/overlapped_dma.h"
#include "graph/graph.h"
#include "nn_os.h"
#include "nn_sync.h"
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

// The OS layer reports no window sizes: a window is usable only through a
// layer that knows its size.
uint32_t os_window_bytes(uint32_t) { return 0; }

// Every window here measures 0 bytes, so under this layer postable refuses each slot and
// mc_send_check refuses each copy of one or more bytes.
McLayer const& os_layer() {
  static const McLayer layer{&nn_os_mc_core_base, &os_window_bytes,     &nn_os_mc_sync_slot,
                             &nn_os_mc_sync_read, &nn_os_mc_sync_write, &nn_os_mc_attach_core};
  return layer;
}

// Returned by reference so that mc_layer_set_for_test can assign the pointer in place; null
// selects the OS layer.
McLayer const*& installed_layer() {
  static McLayer const* layer = nullptr;
  return layer;
}

// Applied both by the check and by the copy itself, so the two agree on the size: a count word of
// 0x01000010 means 16 bytes in both.
constexpr uint32_t kCountMask = 0xFFFFFFu;

// A slot that post_sync_counter may write: inside core 0's window.
bool postable(McLayer const& l, uint32_t slot) {
  // Slot 3 needs a window of at least 16 bytes. The product is taken in 64 bits because slot
  // 0x40000000 would wrap to offset 0 in 32 bits and pass.
  return l.core_base(0) != nullptr && 4 * uint64_t(slot) + 4 <= l.window_bytes(0);
}

bool waitable(McLayer const& l, uint32_t slot) { return l.sync_slot(slot) != nullptr; }

uint32_t tcm_size_of(Graph& g) { return scfd_limits(g).tcm_size; }

}  // namespace

McLayer const& mc_layer() {
  McLayer const* l = installed_layer();
  return l != nullptr ? *l : os_layer();
}

// Ops fetch the layer anew on each run, but records are checked only at load, so a layer installed
// later must still offer the windows and slots they were checked against.
void mc_layer_set_for_test(McLayer const* layer) { installed_layer() = layer; }

void post_sync_counter(uint32_t, uint32_t slot, uint32_t value) {
  McLayer const& l = mc_layer();
  auto* words = static_cast<volatile uint32_t*>(l.core_base(0));
  // The added 1 keeps a posted 0 distinct from a word never posted: posting 1 stores 2, and
  // spin_wait_counter_nonzero returns 1. The slot is not checked here; callers rely on postable
  // having accepted it.
  l.sync_write(words + slot, value + 1);
}

uint32_t spin_wait_counter_at_least(uint32_t slot, uint32_t value) {
  McLayer const& l = mc_layer();
  volatile uint32_t* w = l.sync_slot(slot);
  // There is no timeout: the loop ends only when the word reaches the value, so a slot without a
  // poster blocks the calling thread.
  for (;;) {
    const uint32_t v = l.sync_read(w);
    if (v >= value) return v;
    nn_os_cpu_powernap();
  }
}

// Waiting for at least 1 guarantees that the subtraction cannot wrap.
uint32_t spin_wait_counter_nonzero(uint32_t slot) { return spin_wait_counter_at_least(slot, 1) - 1; }

char const* mc_send_check(uint32_t const* rec, uint32_t tcm_size, McLayer const& l) {
  const uint32_t len = rec[0];
  if (len < 12) return "send record shorter than its counts";
  uint32_t const* p = rec + 1;
  const uint32_t ready = p[0], nc = p[1], ns = p[2];
  // Two copies and one signal need 12 + 32 + 8 = 52 bytes. The sum is 64-bit so that huge counts
  // cannot wrap, and it is tested before the loops below walk the entries.
  if (12 + 16 * uint64_t(nc) + 8 * uint64_t(ns) > len) return "send record counts overrun its length";
  const uint32_t first = ready >> 16, count = ready & 0xFFFFu;
  // A ready word of 0x00050002 waits on slots 5 and 6.
  for (uint32_t i = 0; i < count; ++i)
    if (!waitable(l, first + i)) return "send waits on a slot without a synchronisation word";
  uint32_t const* copy = p + 3;
  for (uint32_t i = 0; i < nc; ++i, copy += 4) {
    const uint64_t bytes = copy[3] & kCountMask;
    // The 64-bit byte count widens both range sums, so an offset near 4 GiB cannot wrap back into
    // range.
    if (l.core_base(copy[0]) == nullptr || copy[1] + bytes > l.window_bytes(copy[0]))
      return "send copies outside the peer core's window";
    if (copy[2] + bytes > tcm_size) return "send copies from outside the TCM";
  }
  uint32_t const* sig = copy;
  for (uint32_t i = 0; i < ns; ++i, sig += 2)
    if (!postable(l, sig[1])) return "send signals a slot outside the synchronisation area";
  return nullptr;
}

// ---- send ----

namespace {

uint32_t const* read_send_record(Graph& g, Deserializer& d) {
  const uint32_t len = d.word();
  if (len > d.bytes_left()) d.fail_length("send record longer than the blob");
  // The length word plus the payload rounded up to whole words: 13 payload bytes take 4 + 16 = 20.
  // The padding is zeroed below because the stream fills only the payload.
  const uint64_t bytes = 4 + ((uint64_t(len) + 3) & ~uint64_t(3));
  Crate& crate = graph_crate(g);
  Crate::recposn pos = crate.add_record_slot(unsigned(bytes), 4);
  auto* rec = static_cast<uint32_t*>(pos.addr);
  std::memset(rec, 0, size_t(bytes));
  rec[0] = len;
  char const* why = nullptr;
  try {
    d.deserialize_buf(len, rec + 1);
    why = mc_send_check(rec, tcm_size_of(g), mc_layer());
  } catch (...) {
    // The crate slot is given back before the exception leaves, as it was never marked
    // constructed; a refused record takes the same step below.
    crate.recover_ctor_throw(pos);
    throw;
  }
  if (why != nullptr) {
    crate.recover_ctor_throw(pos);
    d.fail_format(why);
  }
  crate.mark_constructed(pos);
  // Peers are attached only once the record is accepted, because these loops trust its counts.
  McLayer const& l = mc_layer();
  uint32_t const* p = rec + 1;
  for (uint32_t i = 0; i < p[1]; ++i) (void)l.attach_core(p[3 + 4 * i]);
  uint32_t const* sig = p + 3 + 4 * p[1];
  for (uint32_t i = 0; i < p[2]; ++i) (void)l.attach_core(sig[2 * i]);
  return rec;
}

}  // namespace

McSendOp::McSendOp(Graph& g, Deserializer& d) : MetaOpBase(g, d), record_(read_send_record(g, d)) {}

McSendOp::McSendOp(Graph& g, unsigned long long id, uint32_t const* record) : MetaOpBase(g, id), record_(record) {}

McSendOp::~McSendOp() = default;

// Runs the same function and argument pair that compile hands out, so direct and compiled
// execution cannot differ.
GraphStatus McSendOp::execute() const {
  const ItemType item = compile();
  return item.first(item.second, graph());
}

void McSendOp::serialize(Serializer& s) const {
  serialize_common(s);
  // Writes the length and then the payload, the layout read_send_record expects.
  s.serialize_buf_withlen(record_ + 1, record_[0]);
}

GraphStatus McSendOp::run(void const* arg, Graph*) {
  auto const* op = static_cast<McSendOp const*>(arg);
  McLayer const& l = mc_layer();
  uint32_t const* p = op->record_ + 1;
  const uint32_t ready = p[0], nc = p[1], ns = p[2];
  const uint32_t first = ready >> 16, count = ready & 0xFFFFu;
  for (uint32_t i = 0; i < count; ++i) (void)spin_wait_counter_nonzero(first + i);
  uint32_t const* copy = p + 3;
  if (nc > 0) {
    uint8_t* tcm = scfd_memory_map(*op->graph()).tcm_base;
    OverlappedDMA<16> dma(0);
    for (uint32_t i = 0; i < nc; ++i, copy += 4) {
      auto* dst = static_cast<uint8_t*>(l.core_base(copy[0])) + copy[1];
      // The source offset is relative to the graph's TCM base, the destination offset to the
      // peer's window.
      dma.do_memcpy(dst, tcm + copy[2], copy[3] & kCountMask);
    }
    // Every copy lands before any consumer is told.
    if (dma.count != 0) dma.wait_inner(dma.ring, 16, (dma.count - 1) % 16);
  }
  // The copy loop has advanced the pointer to the first signal entry; with no copies it still
  // stands there, right after the three count words.
  uint32_t const* sig = copy;
  for (uint32_t i = 0; i < ns; ++i, sig += 2) post_sync_counter(sig[0], sig[1], 1);
  return 0;
}

// ---- receive ready ----

McRecvRdyOp::McRecvRdyOp(Graph& g, Deserializer& d) : MetaOpBase(g, d) {
  // Core before slot, matching the order in serialize.
  core_ = d.word();
  slot_ = d.word();
  if (!postable(mc_layer(), slot_)) d.fail_format("ready signal to a slot outside the synchronisation area");
  (void)mc_layer().attach_core(core_);
}

McRecvRdyOp::McRecvRdyOp(Graph& g, unsigned long long id, uint32_t core, uint32_t slot)
    : MetaOpBase(g, id), core_(core), slot_(slot) {}

McRecvRdyOp::~McRecvRdyOp() = default;

GraphStatus McRecvRdyOp::execute() const {
  const ItemType item = compile();
  return item.first(item.second, graph());
}

void McRecvRdyOp::serialize(Serializer& s) const {
  serialize_common(s);
  s.word(core_);
  s.word(slot_);
}

GraphStatus McRecvRdyOp::run(void const* arg, Graph*) {
  auto const* op = static_cast<McRecvRdyOp const*>(arg);
  post_sync_counter(op->core_, op->slot_, 1);
  return 0;
}

// ---- receive done ----

McRecvDoneOp::McRecvDoneOp(Graph& g, Deserializer& d) : MetaOpBase(g, d) {
  slot_ = d.word();
  // Refused at load, since the wait in run would otherwise poll a null address.
  if (!waitable(mc_layer(), slot_)) d.fail_format("done wait on a slot without a synchronisation word");
}

McRecvDoneOp::McRecvDoneOp(Graph& g, unsigned long long id, uint32_t slot) : MetaOpBase(g, id), slot_(slot) {}

McRecvDoneOp::~McRecvDoneOp() = default;

GraphStatus McRecvDoneOp::execute() const {
  const ItemType item = compile();
  return item.first(item.second, graph());
}

void McRecvDoneOp::serialize(Serializer& s) const {
  serialize_common(s);
  s.word(slot_);
}

GraphStatus McRecvDoneOp::run(void const* arg, Graph*) {
  (void)spin_wait_counter_nonzero(static_cast<McRecvDoneOp const*>(arg)->slot_);
  return 0;
}

// ---- registration ----

namespace {

void register_multicore_ops() {
  register_meta_op<McSendOp>("@McSend");
  register_meta_op<McRecvRdyOp>("@McRecvRdy");
  register_meta_op<McRecvDoneOp>("@McRecvDone");
}

}  // namespace

}  // namespace kora

KDU_META_OP_RECORD(graph_multicore_ops, kora::register_multicore_ops);
