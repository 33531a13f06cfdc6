// fa::FancyAllocator: construction, the mode machine, planned blocks and
// their allocation, the main-memory bump allocator, planning slots and block
// groups.
#include "alloc/fancy_allocator.h"

#include <algorithm>
#include <stdexcept>

#include "tensor/tensor.h"
#include "util/logging.h"

// Hands out blocks as tokens while planning and turns them into addresses later. In Mode0
// allocate_n fills null slots with tokens from new_block; a later call in Mode1 resolves the same
// tokens against the TCM or pools_, and one in Mode2 against main memory from ddr_bump_alloc.
// set_mode limits the changes between modes, and select_slot swaps one plan's pools, mode and
// aperture sizes for another's. merge_blocks ties block ids to a common group block, which is
// itself an entry of blocks_.
static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {

inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
inline uint32_t round256(uint32_t v) { return (v + 255u) & ~255u; }

// Collects the blocks a tensor offers, in order.
class BlockList : public kora::MemBlockEnumerator {
 public:
  void supply_blocks_func(Tensor const*, int, void* const* blocks, unsigned count) override {
    list.insert(list.end(), blocks, blocks + count);
  }
  std::vector<void*> list;
};

}  // namespace

FancyAllocator::FancyAllocator(Mode mode, Graph* owner) : kora::Allocator(owner) {
  mode_ = mode;
  blocks_.reserve(4096);
  // Entry 0 is a placeholder: the first real block gets index 1 and token 9, which leaves id 0
  // free to mean "no group" in group_of.
  blocks_.push_back(block_t{});
  pools_.reserve(16);
  pools_.push_back(pool_t{0, 0, 0, 1024, kClassTcm, 0});
}

FancyAllocator::~FancyAllocator() {
  reset_pools();
  free_persistent();
  free_chunks();
}

// ---- modes ------------------------------------------------------------------

void FancyAllocator::set_mode(Mode req) {
  const unsigned m = mode_;
  if (m == AllocComplete) {
    if (req != AllocComplete) NN_LOG("%s:187:ERROR:Can't change from AllocComplete mode\n");
    return;
  }
  if (m > AllocComplete) {
    NN_LOG("%s:193:ERROR:Bad mode\n");
    return;
  }
  if (req == Mode2) {
    if (m == Mode0) mode_ = Mode2;
    return;
  }
  // Mode3 is not stored here. As a request it ends Mode2, freeing the chunks and with them every
  // address bump-allocated so far, and returns to Mode0.
  if (req == Mode3) {
    if (m == Mode2) {
      free_chunks();
      mode_ = Mode0;
    }
    return;
  }
  mode_ = req;
}

void FancyAllocator::set_tcm_pool(void* base, unsigned size) {
  tcm_base_ = base;
  tcm_size_ = size;
}

void FancyAllocator::set_largest_memory_alloc_size(unsigned size) { largest_alloc_ = size; }

// ---- planned blocks ---------------------------------------------------------

unsigned FancyAllocator::type_class_of(DType dt) {
  switch (dt) {
    case DType::QUInt8:
    case DType::QInt8:
      return 1;
    case DType::QUInt16:
    case DType::QInt16:
    case DType::QInt32:
    case DType::Int32:
      return 2;
    case DType::Float32:
    case DType::Float16:
      return 3;
    default:
      return 0;
  }
}

char const* FancyAllocator::class_name(unsigned mem_class) {
  switch (mem_class) {
    case kClassMain:
      return "Plain";
    case kClassTcm:
      return "TCM";
    case kClassAperture:
      return "Uncached";
    default:
      return "<unknown>";
  }
}

// Alignment and class share one word: alignment 256 in class 1 is stored as 0x01000100, so an
// alignment has to fit in 24 bits.
uint32_t FancyAllocator::new_block(unsigned size, unsigned align, unsigned mem_class, unsigned type_class) {
  const uint32_t index = uint32_t(blocks_.size());
  blocks_.push_back(block_t{size, (align & 0xFFFFFFu) | (mem_class << 24), 0, 0, 0, uint8_t(type_class)});
  return block_token(index);
}

void FancyAllocator::allocate_n(void** ptrs, unsigned n, unsigned size, unsigned align, MemoryClass mc,
                                unsigned flags, DType dt) {
  const unsigned cls = flags != 0 ? unsigned(kClassAperture) : unsigned(mc);
  const unsigned tc = type_class_of(dt);
  // Slots that are already filled keep their token, so asking again for the same tensor makes no
  // second block.
  if (mode_ == Mode0) {
    for (unsigned i = 0; i < n; ++i)
      if (ptrs[i] == nullptr) ptrs[i] = word_addr(new_block(size, align, cls, tc));
    return;
  }
  if (mode_ != Mode1 && mode_ != Mode2) return;
  for (unsigned i = 0; i < n; ++i) {
    if (ptrs[i] == nullptr) ptrs[i] = word_addr(new_block(size, align, cls, tc));
    const uint32_t v = addr_word(ptrs[i]);
    // An even word is an address resolved by an earlier call and stays as it is.
    if (!is_block_token(v)) continue;
    const uint32_t id = token_index(v);
    // Taken only after new_block has run, since its push_back may move blocks_ and leave a
    // reference dangling.
    block_t& b = blocks_.at(id);
    unsigned c = cls;
    if (c == kClassMain) c = b.mem_class() == kClassAperture ? unsigned(kClassAperture) : unsigned(kClassMain);
    if (mode_ == Mode1) {
      if (c == kClassTcm) {
        ptrs[i] = static_cast<char*>(tcm_base_) + b.offset;
      } else if (b.pool == 0) {
        NN_LOG("%s:3491:ERROR:block id %d not allocated!\n", int(id));
        ptrs[i] = nullptr;
      } else {
        // Token 25 is block 3; if that block has pool 2 with base 0x10000 and offset 0x300, the
        // slot becomes 0x10300.
        ptrs[i] = word_addr(pools_.at(b.pool - 1u).base + b.offset);
      }
    } else {
      // The address is remembered in the block, so tensors that hold the same token get the same
      // memory. The size is the block's, not this call's.
      if (b.addr == 0) b.addr = addr_word(ddr_bump_alloc(b.size));
      ptrs[i] = word_addr(b.addr);
    }
  }
}

// ---- main memory ------------------------------------------------------------

void* FancyAllocator::ddr_bump_alloc(unsigned size) {
  const uint64_t want = (uint64_t(size) + 255u) & ~uint64_t(255);
  if (want > UINT32_MAX) throw std::bad_alloc();
  const uint32_t sz = uint32_t(want);
  chunk_used_ = round256(chunk_used_);
  // chunk_used_ equals kChunkBytes while no chunk is open, so the first nonzero request fails this
  // test and opens one.
  if (uint64_t(chunk_used_) + sz > kChunkBytes) {
    if (sz > kOwnChunkAbove) {
      void* own = tracked_aligned_alloc(256, sz);
      chunks_.push_back(own);
      const size_t k = chunks_.size();
      if (k >= 2) {
        // The open chunk must stay last, because small requests are cut from chunks_.back(). With
        // 5 MiB used, a 7 MiB request gets its own chunk in front and the remaining 3 MiB stay in
        // use.
        std::swap(chunks_[k - 1], chunks_[k - 2]);
      } else {
        chunk_used_ = kChunkBytes;
      }
      return own;
    }
    void* chunk = tracked_aligned_alloc(256, kChunkBytes);
    chunks_.push_back(chunk);
    chunk_used_ = 0;
  }
  // A zero size as the very first request arrives here, since it passes the capacity test with no
  // chunk open, and yields null.
  if (chunks_.empty()) {
    NN_LOG("%s:151:ERROR:pools is empty. should not be reachable\n");
    return nullptr;
  }
  void* r = static_cast<char*>(chunks_.back()) + chunk_used_;
  chunk_used_ += sz;
  return r;
}

void FancyAllocator::free_chunks() {
  for (void* c : chunks_) tracked_free(c);
  chunks_.clear();
  chunk_used_ = kChunkBytes;
}

// ---- slots ------------------------------------------------------------------

unsigned FancyAllocator::select_slot(unsigned k) {
  const unsigned prev = cur_slot_;
  if (k == prev) return prev;
  if (slot_pools_.empty()) {
    slot_pools_.reserve(16);
    slot_pools_.emplace_back();
  }
  // Copied before pools_ is moved away below, so that a new slot starts with the same pool 1.
  const pool_t first = pools_.empty() ? pool_t{} : pools_.front();
  while (slot_pools_.size() <= k) slot_pools_.push_back(std::vector<pool_t>{first});
  if (slot_records_.size() < std::max<size_t>(9, slot_pools_.size())) {
    slot_records_.resize(std::max<size_t>(9, slot_pools_.size()));
  }
  slot_record& old = slot_records_[prev];
  old.mode = uint8_t(mode_);
  old.table_read = table_read_;
  std::copy(aperture_size_, aperture_size_ + 3, old.aperture_size);
  slot_pools_[prev] = std::move(pools_);
  pools_ = std::move(slot_pools_[k]);
  slot_pools_[k].clear();
  slot_record const& next = slot_records_[k];
  // Set directly, because set_mode would refuse to leave AllocComplete. A slot used for the first
  // time has the record's defaults: mode 0, table not read, aperture sizes 0. blocks_ is not
  // swapped, so tokens mean the same in every slot.
  mode_ = Mode(next.mode);
  table_read_ = next.table_read;
  std::copy(next.aperture_size, next.aperture_size + 3, aperture_size_);
  cur_slot_ = k;
  return prev;
}

// ---- block groups -----------------------------------------------------------

uint32_t FancyAllocator::group_of(uint32_t block_id) const {
  auto const* s = group_of_.find(block_id);
  return s == group_of_.end_marker() ? 0 : s->value;
}

void FancyAllocator::merge_blocks(uint32_t x, uint32_t y) {
  if (x == y) return;
  const uint32_t gx = group_of(x);
  const uint32_t gy = group_of(y);
  auto join = [&](uint32_t member, uint32_t g) {
    group_of_.emplace(member).get()->value = g;
    MemberSet& set = group_members_.emplace(g).get()->value;
    set.commit(set.insert(member), member);
  };
  if (gx == 0 && gy == 0) {
    // A copy, because new_block may move blocks_. The group block takes its size, alignment and
    // class from x alone.
    block_t const src = blocks_.at(x);
    const uint32_t g = token_index(new_block(src.size, src.align(), src.mem_class(), src.type_class));
    join(x, g);
    join(y, g);
    return;
  }
  if (gx == 0) {
    join(x, gy);
    return;
  }
  if (gy == 0) {
    join(y, gx);
    return;
  }
  if (gx == gy) return;
  // Both blocks have groups, so y's members move into x's group. They are collected first so that
  // join does not change the tables during the walk; group block gy stays in blocks_ with no
  // members.
  std::vector<uint32_t> moving;
  group_members_.at(gy).for_each([&](auto const& s) { moving.push_back(s.key); });
  for (uint32_t m : moving) join(m, gx);
  group_members_.at(gy).clear();
}

void FancyAllocator::allow_tensor_overlap(Tensor const* a, Tensor const* b) {
  // Only in Mode0 do the tensors' block words still serve as tokens whose ids can be merged.
  if (mode_ != Mode0 || a == nullptr || b == nullptr) return;
  BlockList lb;
  b->enum_memory_blocks(lb);
  // The whole list of b is checked before any merge, so a repeated block leaves the groups
  // untouched.
  kora::minObj::hashset<void*, true> distinct;
  for (void* p : lb.list) {
    auto* s = distinct.insert(p);
    if (!distinct.is_free(s)) return;  // b repeats a block
    distinct.commit(s, p);
  }
  BlockList la;
  a->enum_memory_blocks(la);
  // Pairs by index over b's blocks; a's list may be shorter.
  const size_t n = std::min(la.list.size(), lb.list.size());
  for (size_t i = 0; i < n; ++i)
    merge_blocks(token_index(addr_word(la.list[i])), token_index(addr_word(lb.list[i])));
}

// ---- apertures --------------------------------------------------------------

void FancyAllocator::set_aperture_sizes(uint32_t s0, uint32_t s1, uint32_t s2) {
  aperture_size_[0] = s0;
  aperture_size_[1] = s1;
  aperture_size_[2] = s2;
}

uint32_t FancyAllocator::first_aperture_base() const {
  for (uint32_t b : aperture_base_)
    if (b != 0) return b;
  return 0;
}

}  // namespace fa
