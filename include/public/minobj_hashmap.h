#pragma once
// kora::minObj::hashmap and kora::minObj::hashset: the runtime's small
// open-addressing hash containers (per-op map, blob writer indexes, option
// table, allocator block groups and member sets, tensor memory-block sets).
//
// Power-of-two table, multiplicative hash, odd probe step, and a table that is
// rebuilt before it is more than half full. Two forms, chosen by the boolean
// template parameter:
//   plain (false):       slots {key; value}; key 0 marks an empty slot, so 0
//                        (a null pointer) cannot be stored;
//   slot states (true):  slots {key; value; state byte}, state 0 empty,
//                        1 used, 255 deleted; any key can be stored and
//                        entries can be erased.
// A hashset is a hashmap whose value is the empty `set_value`; its plain-form
// slot is the key alone.
//
// Container layout (both forms, fields in order): capacity (u32, 0 while no
// table exists), log2 of the capacity (i32, -1 while no table exists), count
// (plain form: keys stored; slot-state form: slots used or deleted), deleted
// count (slot-state form; 0 in the plain form), slot vector. Its end (one past
// the last slot) is the end marker that a lookup returns for an absent key.
//
// Inserting follows the caller-fills protocol: insert(k) returns the slot in
// which k lives or is to go (growing the table first when needed); the
// caller writes key and value there and accounts for it -- commit() does
// exactly that:
//     auto* s = map.insert(key);
//     if (map.is_free(s)) map.commit(s, key, value); else s->value = value;
//
// A probe examines at most capacity - 1 slots; one that ends neither at an
// empty slot nor at the key throws std::runtime_error "hash lookup failed".
// at() on an empty container or an absent key throws std::out_of_range
// "minimap::at". A table too large for its vector throws std::length_error
// "vector". No operation takes a lock: one thread per instance at a time.
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kora {
namespace minObj {

// 32-bit hash of a 32-bit value: the value times 0x740F1DE9 as an unsigned
// 64-bit product, high word XOR low word.
inline uint32_t hash32(uint32_t v) {
  const uint64_t p = uint64_t(v) * 0x740F1DE9u;
  return uint32_t(p >> 32) ^ uint32_t(p);
}

// 64-bit keys: x = (high word * 0x192E2101 mod 2^32) XOR low word, then the
// 32-bit hash of x.
inline uint32_t hash64(uint64_t v) {
  const uint32_t x = (uint32_t(v >> 32) * 0x192E2101u) ^ uint32_t(v);
  return hash32(x);
}

// The hash functor of the family, by key size (pointers, ids, name handles:
// 32 bits; unsigned long long ids: 64 bits).
template <typename K>
struct findhash {
  static_assert(std::is_trivially_copyable_v<K>, "keys are plain words");
  static_assert(sizeof(K) == 4 || sizeof(K) == 8, "32-bit or 64-bit keys");
  uint32_t operator()(K const& k) const {
    if constexpr (sizeof(K) == 4) {
      uint32_t v;
      std::memcpy(&v, &k, 4);
      return hash32(v);
    } else {
      uint64_t v;
      std::memcpy(&v, &k, 8);
      return hash64(v);
    }
  }
};

// A hash that is the key itself (for u32 keys that are already well spread).
template <typename K>
struct identity_hash {
  static_assert(sizeof(K) == 4 && std::is_trivially_copyable_v<K>, "32-bit keys only");
  uint32_t operator()(K const& k) const {
    uint32_t v;
    std::memcpy(&v, &k, 4);
    return v;
  }
};

// The value of a set: nothing.
struct set_value {};

namespace detail {

template <typename K, typename V, bool States>
struct slot_of {
  K key;
  V value;
};
template <typename K, typename V>
struct slot_of<K, V, true> {
  K key;
  V value;
  uint8_t state;
};
template <typename K>
struct slot_of<K, set_value, false> {
  K key;
};

}  // namespace detail

enum : uint8_t { kSlotEmpty = 0, kSlotUsed = 1, kSlotDeleted = 0xFF };

template <typename K, typename V, bool States, typename H = findhash<K>>
class hashmap {
  static_assert(std::is_trivially_copyable_v<K>, "keys are plain words");

 public:
  using key_type = K;
  using mapped_type = V;
  using slot = detail::slot_of<K, V, States>;
  static constexpr bool kWithStates = States;
  static constexpr bool kHasValue = !std::is_same_v<V, set_value> || States;

  // Result of emplace (slot-state form).
  struct emplace_result {
    hashmap* container;
    uint32_t index;
    bool inserted;
    slot* get() const { return container->slots_.data() + index; }
    explicit operator bool() const { return inserted; }
  };

  hashmap() = default;
  hashmap(hashmap const&) = default;
  hashmap& operator=(hashmap const&) = default;
  hashmap(hashmap&& o) noexcept
      : capacity_(o.capacity_), log2_(o.log2_), count_(o.count_), deleted_(o.deleted_), slots_(std::move(o.slots_)) {
    o.reset_fields();
  }
  hashmap& operator=(hashmap&& o) noexcept {
    if (this != &o) {
      capacity_ = o.capacity_;
      log2_ = o.log2_;
      count_ = o.count_;
      deleted_ = o.deleted_;
      slots_ = std::move(o.slots_);
      o.reset_fields();
    }
    return *this;
  }
  ~hashmap() { clear(); }

  uint32_t capacity() const { return capacity_; }
  int32_t log2_capacity() const { return log2_; }
  // Plain form: keys stored. Slot-state form: slots used or deleted.
  uint32_t count() const { return count_; }
  uint32_t deleted_count() const { return deleted_; }
  // Live entries.
  uint32_t size() const { return count_ - deleted_; }
  bool empty() const { return size() == 0; }

  slot* end_marker() { return slots_.data() + slots_.size(); }
  slot const* end_marker() const { return slots_.data() + slots_.size(); }
  std::vector<slot>& slots() { return slots_; }
  std::vector<slot> const& slots() const { return slots_; }

  // A slot that holds no entry (plain: key 0; slot states: state not 1).
  static bool is_free(slot const* s) {
    if constexpr (States) {
      return s->state != kSlotUsed;
    } else {
      return key_is_zero(s->key);
    }
  }
  static bool is_live(slot const& s) { return !is_free(&s); }

  // The slot holding k, or the end marker. With no table: the end marker.
  slot* find(K const& k) {
    if (capacity_ == 0) return end_marker();
    slot* s = probe(k, nullptr);
    if constexpr (States) {
      return s->state == kSlotUsed ? s : end_marker();
    } else {
      if (key_is_zero(k)) return s;  // the first slot, as find_or_slot
      return key_is_zero(s->key) ? end_marker() : s;
    }
  }
  slot const* find(K const& k) const { return const_cast<hashmap*>(this)->find(k); }
  bool contains(K const& k) const { return find(k) != end_marker(); }

  // The slot holding k, or the slot where it is to go: plain form the empty
  // slot that ended the probe; slot-state form the first deleted slot met
  // before the empty slot that ended it, else that empty slot. With no table:
  // the end marker.
  slot* find_or_slot(K const& k) {
    if (capacity_ == 0) return end_marker();
    slot* first_deleted = nullptr;
    slot* s = probe(k, &first_deleted);
    if constexpr (States) {
      if (s->state != kSlotUsed && first_deleted) return first_deleted;
    }
    return s;
  }

  // The slot for k after growing the table when needed; the caller fills it
  // (commit). The table grows only when an absent key would take an empty
  // slot while more than half of the slots are not empty.
  slot* insert(K const& k) {
    uint32_t t = 2 * count_;
    for (;;) {
      if (capacity_ != 0) {
        slot* s = find_or_slot(k);
        if (t <= capacity_ || !slot_is_empty(s)) return s;
      }
      rehash();
      t = 0;
    }
  }

  // Fills a free slot that insert or find_or_slot returned and accounts for
  // it; on a slot already holding the key only the value is replaced.
  void commit(slot* s, K const& k, V v = V{}) {
    if constexpr (States) {
      if (s->state == kSlotUsed) {
        s->value = std::move(v);
        return;
      }
      if (s->state == kSlotEmpty) {
        ++count_;
      } else {
        --deleted_;
      }
      s->key = k;
      s->value = std::move(v);
      s->state = kSlotUsed;
    } else {
      if (key_is_zero(s->key)) ++count_;
      s->key = k;
      if constexpr (kHasValue) s->value = std::move(v);
    }
  }

  // Slot-state form: insert, then, when the key is not there yet, the key
  // with a default value, state 1 and the count update.
  emplace_result emplace(K const& k) {
    static_assert(States, "emplace belongs to the form with slot states");
    slot* s = insert(k);
    bool inserted = false;
    if (s->state != kSlotUsed) {
      commit(s, k, V{});
      inserted = true;
    }
    return emplace_result{this, uint32_t(s - slots_.data()), inserted};
  }

  // Slot-state form: marks a used slot deleted; when no live entry is left
  // the table is emptied (capacity kept).
  void erase(slot* s) {
    static_assert(States, "erasing belongs to the form with slot states");
    if (s->state != kSlotUsed) return;
    s->value = V{};
    s->state = kSlotDeleted;
    ++deleted_;
    if (deleted_ == count_) empty_after_erase();
  }
  bool erase(K const& k) {
    slot* s = find(k);
    if (s == end_marker()) return false;
    erase(s);
    return true;
  }

  // Rebuilds the table for the live entries: four times the smallest power
  // of two above (live | 15) slots (64 for up to 15 entries, 128 for 16 to
  // 31, ...); deleted slots are dropped.
  void rehash() {
    const uint32_t live = count_ - deleted_;
    const int lg = 34 - std::countl_zero(uint32_t((live | 15u) - 1u));
    if (lg >= 31 || (uint64_t(1) << lg) > slots_.max_size()) throw std::length_error("vector");
    std::vector<slot> old;
    old.swap(slots_);
    capacity_ = 1u << lg;
    log2_ = lg;
    slots_.resize(capacity_);
    for (slot& s : slots_) make_empty(s);
    uint32_t placed = 0;
    for (slot& o : old) {
      if (!is_live(o)) continue;
      slot* s = find_or_slot(o.key);
      s->key = o.key;
      if constexpr (kHasValue) s->value = std::move(o.value);
      if constexpr (States) s->state = kSlotUsed;
      ++placed;
    }
    if constexpr (States) {
      count_ = placed;
      deleted_ = 0;
    }
  }

  // Empties the table and keeps its capacity.
  void clear() {
    if (count_ == 0) return;
    for (slot& s : slots_) make_empty(s);
    count_ = 0;
    deleted_ = 0;
  }

  // The value of k's slot.
  V& at(K const& k) {
    static_assert(kHasValue, "a set has no values");
    if (capacity_ == 0) throw std::out_of_range("minimap::at");
    slot* s = find(k);
    if (s == end_marker()) throw std::out_of_range("minimap::at");
    return s->value;
  }
  V const& at(K const& k) const { return const_cast<hashmap*>(this)->at(k); }

  // Visits every live slot in slot order.
  template <typename F>
  void for_each(F&& f) {
    for (slot& s : slots_)
      if (is_live(s)) f(s);
  }
  template <typename F>
  void for_each(F&& f) const {
    for (slot const& s : slots_)
      if (is_live(s)) f(s);
  }

 private:
  static bool key_is_zero(K const& k) {
    unsigned char b[sizeof(K)];
    std::memcpy(b, &k, sizeof(K));
    for (unsigned char c : b)
      if (c != 0) return false;
    return true;
  }
  static bool key_equal(K const& a, K const& b) { return std::memcmp(&a, &b, sizeof(K)) == 0; }
  static bool slot_is_empty(slot const* s) {
    if constexpr (States) {
      return s->state == kSlotEmpty;
    } else {
      return key_is_zero(s->key);
    }
  }
  static void make_empty(slot& s) {
    std::memset(static_cast<void*>(&s.key), 0, sizeof(K));
    if constexpr (kHasValue) s.value = V{};
    if constexpr (States) s.state = kSlotEmpty;
  }

  void empty_after_erase() {
    uint32_t left = count_;
    for (slot& s : slots_) {
      if (left == 0) break;
      if (s.state != kSlotEmpty) {
        s.state = kSlotEmpty;
        --left;
      }
    }
    count_ = 0;
    deleted_ = 0;
  }

  void reset_fields() {
    capacity_ = 0;
    log2_ = -1;
    count_ = 0;
    deleted_ = 0;
    slots_.clear();
  }

  // Walks k's probe sequence: home slot h & (capacity - 1), step 1 | (h >> 15).
  // Stops at an empty slot or at a live slot holding k; remembers the first
  // deleted slot met. Plain form: key 0 answers the first slot at once.
  slot* probe(K const& k, slot** first_deleted) {
    if constexpr (!States) {
      if (key_is_zero(k)) return slots_.data();
    }
    const uint32_t h = H()(k);
    const uint32_t mask = capacity_ - 1;
    const uint32_t step = 1u | (h >> 15);
    uint32_t i = h & mask;
    for (uint32_t n = 0; n + 1 < capacity_; ++n) {
      slot* s = &slots_[i];
      if constexpr (States) {
        if (s->state == kSlotEmpty) return s;
        if (s->state == kSlotUsed) {
          if (key_equal(s->key, k)) return s;
        } else if (first_deleted && !*first_deleted) {
          *first_deleted = s;
        }
      } else {
        if (key_is_zero(s->key) || key_equal(s->key, k)) return s;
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

// A set of keys: a hashmap without values.
template <typename K, bool States, typename H = findhash<K>>
using hashset = hashmap<K, set_value, States, H>;

}  // namespace minObj
}  // namespace kora
