// fa::FancyAllocator: the allocator section of a prepared blob.
//
// After the marker 0xFA0000FA: the mode word, the TCM bytes the plan uses,
// the pool count N, N entries {size, alignment, (extra << 8) | class} (pool 1,
// the TCM, first), then for each constant pool k (class 15, size not 0) the
// tag (~k << 16) | k and its bytes as one length-prefixed buffer, and finally
// the end tag (~(N + 1) << 16) | (N + 1).
//
// The section is untrusted: every count, size and length is checked before
// it is used, and a section that does not hold together fails the stream
// with "failed to deserialize pools".
#include <algorithm>
#include <new>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "nn_os.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {

constexpr uint32_t kSectionMarker = 0xFA0000FAu;

inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
inline uint32_t pool_tag(uint32_t k) { return (~k << 16) | k; }
inline bool power_of_two_align(uint32_t a) { return a != 0 && a <= 65536 && (a & (a - 1)) == 0; }

}  // namespace

void FancyAllocator::serialize(kora::Serializer& s) const {
  auto* self = const_cast<FancyAllocator*>(this);
  self->set_mode(AllocComplete);
  // The aperture sizes are not written: a blob loads with them at 0.
  s.section_state = 0;
  s.serialize_uint32(kSectionMarker, uint32_t(mode_), tcm_size_);

  pool_t& tcm = self->pools_.front();
  if (tcm.size == 0) tcm.size = tcm_size_;
  tcm.base = addr_word(tcm_base_);

  if (!table_read_) self->make_persistent_pools(nullptr);

  const uint32_t n = uint32_t(pools_.size());
  s.simple_serialize(n);
  for (pool_t const& p : pools_) s.serialize_uint32(p.size, p.align, (uint32_t(p.extra) << 8) | p.mem_class);
  for (uint32_t k = 2; k <= n; ++k) {
    pool_t const& p = pools_[k - 1];
    if (p.mem_class != kClassConstant || p.size == 0) continue;
    s.simple_serialize(pool_tag(k));
    s.serialize_buf_withlen(word_addr(p.base), p.size);
  }
  s.simple_serialize(pool_tag(n + 1));

  build_lookup();
  s.section_state = 2;
}

void FancyAllocator::deserialize(kora::Deserializer& d) {
  persistent_.clear();
  serial_ = 0;
  (void)d.word();  // the writer's mode
  set_mode(AllocComplete);
  const uint32_t used = d.word();
  if (used > tcm_size_) {
    NN_LOG("%s:776:ERROR:TCM size used during allocation (%zu) it greater than the current TCM size (%zu)\n",
           size_t(used), size_t(tcm_size_));
  }
  if (deserialize_pools(d) != 0) {
    d.set_error("failed to deserialize pools");
    NN_LOG("%s:783:ERROR:failed to deserialize pools\n");
  }
}

int FancyAllocator::deserialize_pools(kora::Deserializer& d) {
  const uint32_t n = d.word();
  if (n == 0 || n > kMaxPools) {
    NN_LOG("%s:836:ERROR:pool count not sane\n");
    return -1;
  }
  // The entries must be in the stream before room is made for them.
  if (uint64_t(n) * 12u > d.bytes_left()) {
    NN_LOG("%s:837:ERROR:pool table of %u pools runs past the end of the blob\n", unsigned(n));
    return -1;
  }
  // First every entry is read and checked, so that nothing is allocated for
  // a table that does not hold together; then the pools are made.
  struct entry {
    uint32_t size, align, cls, extra, shared_base;
  };
  std::vector<entry> table;
  table.reserve(n);
  uint64_t planned = 0;  // bytes the pools allocate
  for (uint32_t i = 1; i <= n; ++i) {
    entry e{};
    e.size = d.word();
    e.align = d.word();
    const uint32_t cls_word = d.word();
    e.cls = cls_word & 0xFFu;
    e.extra = cls_word >> 8;
    if (!power_of_two_align(e.align)) {
      NN_LOG("%s:846:ERROR:bad align code %u in pool %d\n", unsigned(e.align), int(i));
      return -1;
    }
    if (i == 1) {
      if (e.cls != kClassTcm) {
        NN_LOG("%s:852:ERROR:first is not TCM\n");
        return -1;
      }
      if (e.size > tcm_size_) {
        NN_LOG("%s:854:ERROR:pickled tcm size %u is larger than available %u\n", unsigned(e.size),
               unsigned(tcm_size_));
        return -1;
      }
    } else if (e.cls != kClassMain && e.cls != kClassAperture && e.cls != kClassConstant) {
      NN_LOG("%s:862:ERROR:bad mem class %u in pool %d\n", unsigned(e.cls), int(i));
      return -1;
    } else if (e.cls == kClassAperture && (e.extra & 1u) != 0) {
      // A shared pool: its memory comes from the platform.
      e.shared_base = addr_word(nn_os_get_shared_pool_memory());
      if (e.shared_base == 0) {
        NN_LOG("%s:876:ERROR:did not get shared memory for pool %d\n", int(i));
        return -1;
      }
    } else {
      const uint64_t a = std::max<uint32_t>(e.align, 256);
      planned += (uint64_t(e.size) + a - 1) / a * a;
      if (planned > kMaxPlanBytes) {
        NN_LOG("%s:866:ERROR:pools need more than %u bytes (pool %d)\n", unsigned(kMaxPlanBytes), int(i));
        return -1;
      }
    }
    table.push_back(e);
  }

  reset_pools();
  pools_.reserve(n);
  for (uint32_t i = 1; i <= n; ++i) {
    entry const& e = table[i - 1];
    if (i == 1) {
      pool_t& tcm = pools_.front();
      tcm.base = addr_word(tcm_base_);
      tcm.size = e.size;
      tcm.extra = uint16_t(e.extra);
      continue;
    }
    if (e.shared_base != 0) {
      add_pool(e.align, 0, e.cls);
      pool_t& p = pools_.back();
      p.extra = uint16_t(e.extra);
      p.size = e.size;
      p.base = e.shared_base;
      continue;
    }
    add_pool(e.align, e.size, e.cls);
    pool_t& p = pools_.back();
    p.extra = uint16_t(e.extra);
    if (e.cls == kClassAperture) place_apertures(p);
  }
  for (uint32_t k = 2; k <= n; ++k) {
    pool_t const& p = pools_[k - 1];
    if (p.mem_class != kClassConstant || p.size == 0) continue;
    if (d.word() != pool_tag(k)) {
      NN_LOG("%s:917:ERROR:bad deserialize\n");
      return -1;
    }
    const uint32_t len = d.word();
    if (len > p.size) {
      NN_LOG("%s:919:ERROR:constant pool %u holds %u bytes, blob gives %u\n", unsigned(k), unsigned(p.size),
             unsigned(len));
      return -1;
    }
    d.deserialize_fread(word_addr(p.base), len, true);
  }
  if (d.word() != pool_tag(n + 1)) {
    NN_LOG("%s:925:ERROR:bad deserialize\n");
    return -1;
  }
  table_read_ = true;
  build_lookup();
  return 0;
}

}  // namespace fa
