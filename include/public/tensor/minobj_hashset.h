#pragma once
// kora::minObj::hashset: a small open-addressing set of 32-bit keys (block
// addresses, block ids) with slot states, so that any key can be stored and
// entries can be erased. Power-of-two table, multiplicative hash, odd probe
// step; the table is rebuilt before more than half of its slots are taken.
//
// Layout (fields in order): capacity, log2 of the capacity (-1 while no
// table exists), count (slots used or deleted), deleted count, slot vector.
// A slot is 8 bytes: the key, an empty value byte and the state byte at byte
// 5 (0 empty, 1 used, 0xFF deleted).
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kora {
namespace minObj {

// 32-bit hash: the key times 0x740F1DE9 as a 64-bit product, high word XOR
// low word.
template <typename K>
struct hashset_hash32 {
  static_assert(sizeof(K) == 4, "32-bit keys only");
  uint32_t operator()(K const& k) const {
    uint32_t v;
    std::memcpy(&v, &k, 4);
    uint64_t p = uint64_t(v) * 0x740F1DE9u;
    return uint32_t(p >> 32) ^ uint32_t(p);
  }
};

template <typename K, bool WithStates = true, typename H = hashset_hash32<K>>
class hashset {
  static_assert(WithStates, "only the form with slot states is provided");
  static_assert(sizeof(K) == 4 && std::is_trivially_copyable_v<K>, "32-bit keys only");

 public:
  enum : uint8_t { kEmpty = 0, kUsed = 1, kDeleted = 0xFF };
  struct slot {
    K key;
    uint8_t value;  // a set keeps no value
    uint8_t state;
    uint8_t pad[2];
  };
  static_assert(sizeof(slot) == 8, "8-byte slots");

  hashset() = default;
  hashset(hashset const&) = default;
  hashset(hashset&& o) noexcept
      : capacity_(o.capacity_), log2_(o.log2_), count_(o.count_), deleted_(o.deleted_), slots_(std::move(o.slots_)) {
    o.capacity_ = 0;
    o.log2_ = -1;
    o.count_ = 0;
    o.deleted_ = 0;
  }
  hashset& operator=(hashset const&) = default;
  hashset& operator=(hashset&& o) noexcept {
    if (this != &o) {
      capacity_ = o.capacity_;
      log2_ = o.log2_;
      count_ = o.count_;
      deleted_ = o.deleted_;
      slots_ = std::move(o.slots_);
      o.capacity_ = 0;
      o.log2_ = -1;
      o.count_ = 0;
      o.deleted_ = 0;
    }
    return *this;
  }

  uint32_t capacity() const { return capacity_; }
  int32_t log2_capacity() const { return log2_; }
  uint32_t count() const { return count_; }            // used plus deleted slots
  uint32_t deleted_count() const { return deleted_; }
  uint32_t size() const { return count_ - deleted_; }  // live keys
  bool empty() const { return size() == 0; }

  slot* end_marker() { return slots_.data() + slots_.size(); }
  slot const* end_marker() const { return slots_.data() + slots_.size(); }

  // The used slot holding k, or the end marker.
  slot const* find(K const& k) const {
    if (capacity_ == 0) return end_marker();
    slot const* s = probe(k, nullptr);
    return s->state == kUsed ? s : end_marker();
  }
  bool contains(K const& k) const { return find(k) != end_marker(); }

  // The used slot holding k, else the first deleted slot met on the probe
  // path, else the empty slot that ended it. Needs a table.
  slot* find_or_slot(K const& k) {
    slot* first_deleted = nullptr;
    slot* s = const_cast<slot*>(probe(k, &first_deleted));
    if (s->state == kUsed) return s;
    return first_deleted ? first_deleted : s;
  }

  // The slot for k after growing the table when needed; the caller fills
  // it (or uses emplace).
  slot* insert_slot(K const& k) {
    uint32_t t = 2 * count_;
    for (;;) {
      if (capacity_ != 0) {
        slot* s = find_or_slot(k);
        if (t <= capacity_ || s->state != kEmpty) return s;
      }
      rehash();
      t = 0;
    }
  }

  // Stores k unless present; true when it was added.
  bool emplace(K const& k) {
    slot* s = insert_slot(k);
    if (s->state == kUsed) return false;
    if (s->state == kEmpty) {
      ++count_;
    } else {
      --deleted_;
    }
    s->key = k;
    s->value = 0;
    s->state = kUsed;
    return true;
  }
  bool insert(K const& k) { return emplace(k); }

  // Marks k's slot deleted; empties the table when no live key is left.
  bool erase(K const& k) {
    if (capacity_ == 0) return false;
    slot* s = const_cast<slot*>(probe(k, nullptr));
    if (s->state != kUsed) return false;
    s->state = kDeleted;
    ++deleted_;
    if (deleted_ == count_) clear();
    return true;
  }

  // Rebuilds the table for the live keys: four times the smallest power of
  // two above (live | 15) slots; deleted slots are dropped.
  void rehash() {
    uint32_t live = count_ - deleted_;
    int lg = 34 - std::countl_zero(uint32_t((live | 15u) - 1u));
    std::vector<slot> old;
    old.swap(slots_);
    capacity_ = 1u << lg;
    log2_ = lg;
    slots_.assign(capacity_, slot{});
    uint32_t placed = 0;
    for (slot const& o : old) {
      if (o.state != kUsed) continue;
      slot* s = find_or_slot(o.key);
      s->key = o.key;
      s->value = 0;
      s->state = kUsed;
      ++placed;
    }
    count_ = placed;
    deleted_ = 0;
  }

  // Empties the table and keeps its capacity.
  void clear() {
    if (count_ == 0) return;
    std::memset(static_cast<void*>(slots_.data()), 0, slots_.size() * sizeof(slot));
    count_ = 0;
    deleted_ = 0;
  }

  // Visits every live key in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (slot const& s : slots_)
      if (s.state == kUsed) f(s.key);
  }
  std::vector<slot> const& slots() const { return slots_; }

 private:
  // Walks the probe sequence of k; stops at an empty slot or at a used slot
  // holding k. Throws after capacity - 1 slots without an end.
  slot const* probe(K const& k, slot** first_deleted) const {
    uint32_t h = H()(k);
    uint32_t mask = capacity_ - 1;
    uint32_t i = h & mask;
    uint32_t step = 1u | (h >> 15);
    for (uint32_t n = 0; n + 1 < capacity_; ++n) {
      slot const* s = &slots_[i];
      if (s->state == kEmpty) return s;
      if (s->state == kUsed) {
        if (std::memcmp(&s->key, &k, sizeof(K)) == 0) return s;
      } else if (first_deleted && !*first_deleted) {
        *first_deleted = const_cast<slot*>(s);
      }
      i = (i + step) & mask;
    }
    throw std::runtime_error("hash lookup failed");
  }

  uint32_t capacity_ = 0;
  int32_t log2_ = -1;
  uint32_t count_ = 0;
  uint32_t deleted_ = 0;
  std::vector<slot> slots_;
};

}  // namespace minObj
}  // namespace kora
