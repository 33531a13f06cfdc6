// Spill and fill ops ("@Spill", "@Fill"): one run-list entry queues a whole
// batch of DMA copies between VTCM and main memory, and the multi-core
// counter waits and signals that go with them, as described by the op's SCFD
// block. The op never waits for its own copies (only for a busy descriptor
// slot); it records the id of the last descriptor it queued in its
// checkpoint slot, and a later checkpoint wait orders the copies against the
// ops that use the data.
//
// The block comes from the blob and is checked once, when the op is read:
// every copy must stay inside the VTCM and inside main memory that the
// graph's plan owns, and the records must need nothing a single core cannot
// give (its counters always read 0 and it has no counter area). The run
// functions then walk the block without further checks.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "alloc/fancy_allocator.h"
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
#include "util/logging.h"

static constexpr char kLogUnit[] = "spill_fill.cc";

namespace kora {

namespace {

constexpr char kBadRecord[] = "bad SCFD record";
constexpr uint32_t kSpillFlags = 0x10000000u;       // main-memory writes bypass the cache
constexpr uint32_t kSpillCompressed = 0x04000000u;  // destination compressed
constexpr uint32_t kFillFlags = 0x20000000u;        // main-memory reads bypass the cache
constexpr uint32_t kFillCompressed = 0x08000000u;   // source compressed
constexpr uint32_t kSignalFlags = 0x40000000u;      // ordered after everything queued before

inline bool holds_main_memory(fa::pool_t const& p) {
  return p.mem_class == fa::kClassAperture || p.mem_class == fa::kClassConstant;
}

// Main-memory base of a copy group's pool under the memory map, as the run
// functions use it: pool 0 is the aperture base; a pool of class 2 or 15 its
// base; anything else 0 (never reached: such records are refused).
inline uint32_t group_base(ScfdMemoryMap const& mm, uint32_t pool) {
  if (pool == 0) return mm.aperture_base;
  if (pool <= mm.pool_count && holds_main_memory(mm.pools[pool - 1])) return mm.pools[pool - 1].base;
  return 0;
}

}  // namespace

ScfdMemoryMap scfd_memory_map(Graph& g) {
  RunMemoryContext const& rm = g.run_memory_context();
  ScfdMemoryMap mm;
  mm.tcm_base = reinterpret_cast<uint8_t*>(uintptr_t(rm.tcm_base));
  mm.aperture_mask = rm.aperture_mask;
  mm.aperture_base = rm.ddr_base;
  mm.pools = reinterpret_cast<fa::pool_t const*>(uintptr_t(rm.pool_records));
  mm.pool_count = rm.pool_record_count;
  return mm;
}

ScfdLimits scfd_limits(Graph& g) {
  ScfdLimits lim;
  lim.counters = nn_os_mc_counter_base() != nullptr;
  auto* fa = dynamic_cast<fa::FancyAllocator*>(graph_allocator(g));
  if (fa == nullptr) return lim;
  lim.tcm_size = fa->tcm_size();
  lim.pools = fa->pool_table();
  lim.pool_count = fa->pool_count();
  lim.aperture_base = fa->first_aperture_base();
  return lim;
}

char const* scfd_check(uint32_t const* block, ScfdLimits const& lim) {
  const uint32_t n = block[0];
  if (n < 8) return "SCFD block too short";
  if (block[1] >= kMaxDmaCheckpointSlots) return "checkpoint slot index out of range";
  const uint64_t end = 1 + uint64_t(n / 4);  // one past the last whole word
  const uint32_t records = block[2] & 0xFFFFFFu;
  uint64_t pos = 3;
  for (uint32_t r = 0; r < records; ++r) {
    if (pos >= end) return "SCFD records overrun their block";
    const uint32_t h = block[pos];
    if ((h & 0x80000000u) == 0) {
      const uint32_t pool = (h >> 16) & 0x7FFFu;
      const uint32_t count = h & 0xFFFFu;
      if (pos + 2 + 2 * uint64_t(count) > end) return "SCFD records overrun their block";
      if (count != 0) {
        // The main-memory region the group may touch: [base, base + avail),
        // for pool 0 the rest of the aperture pool that holds the aperture base.
        uint64_t base = 0, avail = 0;
        if (pool == 0) {
          base = lim.aperture_base;
          if (base == 0) return "copy group in pool 0 without an aperture";
          for (uint32_t i = 0; i < lim.pool_count; ++i) {
            fa::pool_t const& p = lim.pools[i];
            if (p.mem_class == fa::kClassAperture && p.base != 0 && base >= p.base &&
                base < uint64_t(p.base) + p.size) {
              avail = uint64_t(p.base) + p.size - base;
              break;
            }
          }
          if (avail == 0) return "copy group in pool 0 without an aperture";
        } else {
          if (pool > lim.pool_count) return "copy group in an unknown pool";
          fa::pool_t const& p = lim.pools[pool - 1];
          if (!holds_main_memory(p) || p.base == 0) return "copy group in a pool without main memory";
          base = p.base;
          avail = p.size;
        }
        uint64_t m = block[pos + 1];
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t a = block[pos + 2 + 2 * i];
          const uint32_t b = block[pos + 3 + 2 * i];
          if (b > 0xFFFFFFu) return "copy length too large";
          if (uint64_t(a & ~0xFu) + b > lim.tcm_size) return "copy leaves the TCM";
          if (m + b > avail) return "copy leaves its pool";
          m += (uint64_t(b) + 63) & ~uint64_t(63);
        }
      }
      pos += 2 + 2 * uint64_t(count);
    } else if ((h >> 24) == 0x80u) {
      const uint32_t count = h & 0xFFFFu;
      const bool pairs = (h & 0x10000u) != 0;
      if (pos + 1 + count > end) return "SCFD records overrun their block";
      if (pairs && (count & 1u) != 0) return "counter wait list with half an entry";
      if (!lim.counters) {
        for (uint32_t i = 0; i < count; i += pairs ? 2 : 1) {
          const uint32_t value = pairs ? block[pos + 2 + i] : block[pos + 1 + i] & 0xFFFFFFu;
          if (value != 0) return "counter wait without multi-core counters";
        }
      }
      pos += 1 + count;
    } else if ((h >> 24) == 0x81u) {
      if (pos + 2 > end) return "SCFD records overrun their block";
      if (!lim.counters) return "counter signal without multi-core counters";
      pos += 2;
    } else {
      return kBadRecord;
    }
  }
  return nullptr;
}

namespace {

// Reads the SCFD block {n, the n bytes} into a new crate array and checks it.
uint32_t const* read_scfd(Graph& g, Deserializer& d) {
  const uint32_t n = d.word();
  if (n > d.bytes_left()) d.fail_length("SCFD block longer than the blob");
  Crate& crate = graph_crate(g);
  const uint32_t words = (n + 3) / 4;
  Crate::recposn pos = crate.add_record_slot(4 + 4 * words, 4);
  auto* block = static_cast<uint32_t*>(pos.addr);
  block[0] = n;
  if (words != 0) block[words] = 0;
  char const* why = nullptr;
  try {
    d.deserialize_buf(n, block + 1);
    why = scfd_check(block, scfd_limits(g));
  } catch (...) {
    crate.recover_ctor_throw(pos);
    throw;
  }
  if (why != nullptr) {
    if (why == kBadRecord) NN_LOG("%s:396:ERROR:bad SCFD record\n");
    crate.recover_ctor_throw(pos);
    d.fail_format(why);
  }
  crate.mark_constructed(pos);
  const uint32_t k = block[1];
  if (k != 0 && g.chkpt_count() < k + 1) g.set_chkpt_count(k + 1);
  return block;
}

}  // namespace

// ---- spill ----

SpillOp::SpillOp(Graph& g, Deserializer& d) : MetaOpBase(g, d), scfd_(read_scfd(g, d)) {}

SpillOp::~SpillOp() = default;

void SpillOp::bind_slot() const {
  std::vector<uint32_t>& slots = graph()->chkpt_slots();
  const uint32_t k = scfd_[1];
  if (k == 0 && slots.empty()) {
    slot_ = nullptr;
    return;
  }
  if (k >= slots.size()) throw std::out_of_range("vector");
  slot_ = &slots[k];
}

Executable::ItemType SpillOp::compile() const {
  bind_slot();
  return {&SpillOp::run<false>, this};
}

GraphStatus SpillOp::execute() const {
  try {
    const ItemType item = compile();
    return item.first(item.second, graph());
  } catch (...) {
    std::terminate();
  }
}

void SpillOp::serialize(Serializer& s) const {
  serialize_common(s);
  s.serialize_buf_withlen(scfd_ + 1, scfd_[0]);
}

template <bool Fill>
GraphStatus SpillOp::run(void const* arg, Graph*) {
  auto const* op = static_cast<SpillOp const*>(arg);
  return op->walk<Fill>(scfd_memory_map(*op->graph()));
}

template <bool Fill>
GraphStatus SpillOp::walk(ScfdMemoryMap const& mm) const {
  DMA_Manager& dma = graph()->dma_manager();
  uint32_t const* b = scfd_;
  const uint32_t records = b[2] & 0xFFFFFFu;
  uint32_t pos = 3;
  for (uint32_t r = 0; r < records; ++r) {
    const uint32_t h = b[pos];
    if ((h & 0x80000000u) == 0) {
      const uint32_t count = h & 0xFFFFu;
      uint32_t main = group_base(mm, (h >> 16) & 0x7FFFu) + b[pos + 1];
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = b[pos + 2 + 2 * i];
        const uint32_t len = b[pos + 3 + 2 * i];
        uint8_t* tcm = mm.tcm_base + (a & ~0xFu);
        void* mem = reinterpret_cast<void*>(uintptr_t(main));
        const bool compressed = (a & mm.aperture_mask) != 0;
        if constexpr (Fill) {
          dma.do_memcpy(tcm, mem, len & 0xFFFFFFu, kFillFlags | (compressed ? kFillCompressed : 0u));
        } else {
          dma.do_memcpy(mem, tcm, len & 0xFFFFFFu, kSpillFlags | (compressed ? kSpillCompressed : 0u));
        }
        main += (len + 63u) & ~63u;
      }
      pos += 2 + 2 * count;
    } else if ((h >> 24) == 0x80u) {
      const uint32_t count = h & 0xFFFFu;
      if ((h & 0x10000u) != 0) {
        for (uint32_t i = 0; i + 1 < count; i += 2) spin_wait_counter_at_least(b[pos + 1 + i], b[pos + 2 + i]);
      } else {
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t e = b[pos + 1 + i];
          spin_wait_counter_at_least(e >> 24, e & 0xFFFFFFu);
        }
      }
      pos += 1 + count;
    } else if ((h >> 24) == 0x81u) {
      auto* area = static_cast<uint8_t*>(nn_os_mc_counter_base());
      dma.do_memcpy(area + 4 * (h & 0xFFFFFFu), &b[pos + 1], 4, kSignalFlags);
      pos += 2;
    } else {
      NN_LOG("%s:396:ERROR:bad SCFD record\n");
      std::abort();
    }
  }
  if (slot_ != nullptr) *slot_ = dma.next_id - 1u;
  return 0;
}

template GraphStatus SpillOp::walk<false>(ScfdMemoryMap const& mm) const;
template GraphStatus SpillOp::walk<true>(ScfdMemoryMap const& mm) const;

// ---- fill ----

FillOp::FillOp(Graph& g, Deserializer& d) : SpillOp(g, d) {}

FillOp::~FillOp() = default;

Executable::ItemType FillOp::compile() const {
  bind_slot();
  return {&SpillOp::run<true>, this};
}

// ---- registration ----

namespace {

void register_spill_fill_ops() {
  register_meta_op<SpillOp>("@Spill");
  register_meta_op<FillOp>("@Fill");
}

}  // namespace

}  // namespace kora

KDU_META_OP_RECORD(meta_spill_fill, kora::register_spill_fill_ops);
