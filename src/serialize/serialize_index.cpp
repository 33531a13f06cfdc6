// Tensor references: sequence numbers, forward references through chain
// cells, and the fix-up records that patch them.
#include <cstring>
#include <stdexcept>

#include "serialize/deserializer.h"
#include "serialize/serializer.h"

namespace kora {

namespace {

// A plain word is a sequence number, the top bit marks a reference waiting in a cell, and the next
// bit opens a fix-up record. Sequence and cell numbers must stay below 2^30 to keep the three
// apart.
constexpr uint32_t kPending = 0x80000000u;
constexpr uint32_t kFixup = 0x40000000u;
constexpr uint32_t kCellMask = 0x3FFFFFFFu;

// Packs fix-up items into 16-bit units, two to a word, first unit high.
class UnitPacker {
 public:
  // Cells below 0x4000 take one unit, others two with the top bit set in the first; bit 0x4000 of
  // the first unit marks the last item. Cells 5 and 9, with 9 last, give the single word
  // 0x00054009.
  explicit UnitPacker(Serializer& s) : s_(s) {}
  void item(uint32_t cell, bool last) {
    // A last short cell that would begin a new word goes as one long item.
    if (cell < 0x4000 && !(last && !has_high_)) {
      unit(uint16_t(cell | (last ? 0x4000u : 0u)));
      return;
    }
    // Cell 5 alone becomes 0xC0000005.
    const uint32_t v = 0x80000000u | (last ? 0x40000000u : 0u) | cell;
    unit(uint16_t(v >> 16));
    unit(uint16_t(v));
  }
  // Writes a unit left without a partner, with zeros in the low half. The reader stops at the last
  // mark and drops that half.
  void finish() {
    if (has_high_) s_.word(uint32_t(high_) << 16);
    has_high_ = false;
  }

 private:
  void unit(uint16_t u) {
    if (has_high_) {
      s_.word((uint32_t(high_) << 16) | u);
      has_high_ = false;
    } else {
      high_ = u;
      has_high_ = true;
    }
  }
  Serializer& s_;
  uint16_t high_ = 0;
  bool has_high_ = false;
};

void store_ptr(void** dest, void* value) { std::memcpy(dest, &value, sizeof(void*)); }

}  // namespace

// Numbers start at 1, since the reader refuses 0 as a reference. If references to the object are
// already out, the fix-up is only queued here; write_refs or write_fixups emits it later.
void SerializeIndex::record_object(Serializer&, void const* object) {
  const uint32_t seq = ++counter_;
  auto* s = map_.insert(object);
  if (decltype(map_)::is_free(s)) {
    map_.commit(s, object, seq);
    return;
  }
  // While an object is pending, its map value names the newest of its cells, which heads the chain
  // to be patched.
  if ((s->value & kPending) != 0) fixups_.emplace_back(seq, s->value & kCellMask);
  s->value = seq;
}

void SerializeIndex::write_refs(Serializer& ser, void const* const* objects, unsigned n) {
  // Queued fix-ups go out before the next reference, because the reader looks for them in front of
  // a reference word. This also frees their cells for the references that follow.
  if (!fixups_.empty()) flush_fixups(ser);
  for (unsigned i = 0; i < n; ++i) {
    void const* object = objects[i];
    auto* s = map_.insert(object);
    const bool known = !decltype(map_)::is_free(s);
    if (known && (s->value & kPending) == 0) {
      ser.word(s->value);
      continue;
    }
    int32_t cell;
    // Returned cells are used before new ones, and new ones are numbered without gaps. The reader
    // depends on both: it accepts a known cell that has room, or one equal to its current cell
    // count.
    if (free_head_ != -1) {
      cell = free_head_;
      free_head_ = cells_[size_t(cell)];
    } else {
      if (cells_.empty()) cells_.reserve(1024);
      cell = int32_t(cells_.size());
      cells_.push_back(-1);
    }
    // Links the new cell to the object's previous one, with -1 ending the chain. Three early
    // references to one object in fresh cells 0, 1 and 2 chain as 2, 1, 0, and the fix-up lists
    // them in that order.
    if (known) {
      cells_[size_t(cell)] = int32_t(s->value & kCellMask);
    } else {
      cells_[size_t(cell)] = -1;
      map_.commit(s, object, 0);
    }
    s->value = kPending | uint32_t(cell);
    ser.word(s->value);
    ++cells_taken_;
  }
}

void SerializeIndex::flush_fixups(Serializer& ser) {
  for (auto const& [seq, newest] : fixups_) {
    ser.word(kFixup | seq);
    UnitPacker packer(ser);
    int32_t c = int32_t(newest);
    for (;;) {
      // The link must be read before the next line reuses the same entry for the free list.
      const int32_t link = cells_[size_t(c)];
      cells_[size_t(c)] = free_head_;
      free_head_ = c;
      ++cells_returned_;
      const bool last = link == -1;
      packer.item(uint32_t(c), last);
      if (last) break;
      c = link;
    }
    packer.finish();
  }
  fixups_.clear();
}

// The closing zero has no fix-up bit, so read_ref on the other side stops there and returns it.
void SerializeIndex::write_fixups(Serializer& ser) {
  if (!fixups_.empty()) flush_fixups(ser);
  ser.word(0);
}

// An object's position here plus one is its sequence number, so objects must be added in the order
// in which the writer recorded them.
void DeserializeIndex::add_object(Deserializer&, void* object) {
  if (objects_.empty()) objects_.reserve(4096);
  objects_.push_back(object);
  ++count_;
}

// Stores the object in the one or two destinations parked in the cell, then empties it so that a
// later reference can take the same number again.
void DeserializeIndex::patch_cell(Deserializer& d, uint32_t cell, void* object) {
  if (cell >= pending_.size()) throw std::out_of_range("vector");
  auto& pair = pending_[cell];
  if (pair.first == nullptr) d.fail_format("tensor fix-up names a cell without destination");
  store_ptr(pair.first, object);
  pair.first = nullptr;
  --unresolved_;
  if (pair.second != nullptr) {
    store_ptr(pair.second, object);
    pair.second = nullptr;
    --unresolved_;
  }
}

// Handles fix-up records until a word without the fix-up bit arrives, and returns that word, which
// belongs to the caller.
uint32_t DeserializeIndex::apply_fixups(Deserializer& d, uint32_t w) {
  while ((w & kFixup) != 0) {
    const uint32_t seq = w - kFixup;
    // Sequence number 0 wraps to the largest value here and fails the same test as one that is too
    // high.
    if (seq - 1u >= objects_.size()) throw std::out_of_range("vector");
    void* object = objects_[seq - 1u];
    // Set while the low half of the last word read is still an unread unit. What remains after the
    // last item is dropped.
    bool has_low = false;
    uint32_t low = 0;
    for (;;) {
      uint32_t cell;
      bool last;
      if (!has_low) {
        const uint32_t x = d.word();
        last = (x & 0x40000000u) != 0;
        if ((x & 0x80000000u) != 0) {
          cell = x & kCellMask;
        } else {
          cell = (x >> 16) & 0x3FFFu;
          low = x & 0xFFFFu;
          has_low = true;
        }
      } else {
        const uint32_t u = low;
        has_low = false;
        last = (u & 0x4000u) != 0;
        if ((u & 0x8000u) == 0) {
          cell = u & 0x3FFFu;
        } else {
          const uint32_t y = d.word();
          // A long item that starts in a low half continues in the next word's high half: unit
          // 0xC001 followed by 0x0002 gives cell 0x10002. That word's low half then becomes the
          // next unit.
          cell = ((u << 16) | (y >> 16)) & kCellMask;
          low = y & 0xFFFFu;
          has_low = true;
        }
      }
      patch_cell(d, cell, object);
      if (last) break;
    }
    w = d.word();
  }
  return w;
}

// Stores a known object at once; otherwise parks the destination in a cell until a fix-up names
// it. The destination must therefore stay at its address until then.
void DeserializeIndex::resolve_ref(Deserializer& d, uint32_t w, void** destination) {
  if ((w & kFixup) != 0) w = apply_fixups(d, w);
  if ((w & kPending) == 0) {
    if (w == 0 || w > count_) d.fail_format("bad tensor reference");
    store_ptr(destination, objects_[w - 1u]);
    return;
  }
  const uint32_t cell = w & kCellMask;
  if (cell < pending_.size()) {
    auto& pair = pending_[cell];
    if (pair.first == nullptr) {
      pair.first = destination;
    } else if (pair.second == nullptr) {
      pair.second = destination;
    } else {
      d.fail_format("tensor reference cell already holds two destinations");
    }
  } else if (cell == pending_.size()) {
    // A cell number equal to the count opens a new cell; a higher one would leave a gap the writer
    // does not produce, and is refused.
    if (pending_.empty()) pending_.reserve(2048);
    pending_.emplace_back(destination, nullptr);
  } else {
    d.fail_format("bad forward tensor reference");
  }
  ++unresolved_;
}

void DeserializeIndex::read_refs(Deserializer& d, void** destinations, unsigned n) {
  for (unsigned i = 0; i < n; ++i) resolve_ref(d, d.word(), &destinations[i]);
}

uint32_t DeserializeIndex::read_ref(Deserializer& d) {
  const uint32_t w = d.word();
  return (w & kFixup) != 0 ? apply_fixups(d, w) : w;
}

}  // namespace kora
