// Record arena: chunks of records with a downward-growing index of
// {offset, destructor word} entries at the end of each chunk.
#include "crate.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace kora {

static_assert(sizeof(void*) != 4 || sizeof(Crate::index_entry) == 8, "index entries are two words");
static_assert(sizeof(Crate::chunkhdr) == 16, "the data area starts 16 bytes into a chunk");

namespace {

constexpr uint32_t round_up(uint32_t v, uint32_t m) { return (v + (m - 1)) / m * m; }

}  // namespace

Crate::chunkhdr* Crate::chunkhdr::allocate(unsigned n) {
  if (n > UINT32_MAX - 32) throw std::bad_alloc();
  uint32_t capacity = round_up(n, 8);
  // An array of 64-bit words, so the chunk and its data area are 8-byte aligned.
  uint64_t* words = new uint64_t[(16 + static_cast<size_t>(capacity)) / 8]();
  chunkhdr* c = reinterpret_cast<chunkhdr*>(words);
  c->capacity = capacity;
  return c;
}

void Crate::chunkhdr::release(chunkhdr* c) { delete[] reinterpret_cast<uint64_t*>(c); }

Crate::~Crate() {
  try {
    clear();
  } catch (...) {
    std::terminate();  // a destructor threw, or the crate is destroyed from one of its own records
  }
}

Crate::recposn Crate::add_record_slot(unsigned size, unsigned align) {
  uint32_t a = align > 4 ? align : 4;
  // Sizes are kept to multiples of 4 so that `used` stays word-aligned and
  // the padding before an aligned record never exceeds a - 4 bytes.
  if (size > UINT32_MAX - 3) throw std::bad_alloc();
  uint32_t sz = round_up(size, 4);
  if (sz > UINT32_MAX - a - 8) throw std::bad_alloc();
  uint32_t need = sz + a + 4;  // record, at most a - 4 bytes of padding, 8-byte entry

  chunkhdr* c = nullptr;
  if (!chunks_.empty()) {
    chunkhdr* last = chunks_.back().get();
    if (need <= last->capacity - last->used - 8 * last->records) c = last;
  }
  if (c == nullptr) {
    // Room in both lists first, so that moving chunks later never allocates.
    chunks_.reserve(chunks_.size() + 1);
    spares_.reserve(spares_.size() + chunks_.size() + 1);
    if (!spares_.empty() && need <= spares_.back()->capacity) {
      chunk_ptr taken = std::move(spares_.back());
      spares_.pop_back();
      taken->records = 0;
      taken->used = 0;  // old bytes are not cleared
      chunks_.push_back(std::move(taken));
    } else {
      chunks_.push_back(chunk_ptr(chunkhdr::allocate(need > kMinChunk ? need : kMinChunk)));
    }
    c = chunks_.back().get();
  }

  char* data = c->data();
  uintptr_t position = reinterpret_cast<uintptr_t>(data) + c->used;
  if (a > 4) position = (position + (a - 1)) / a * a;
  uint32_t offset = static_cast<uint32_t>(position - reinterpret_cast<uintptr_t>(data));
  uint32_t k = c->records;
  index_entry* e = c->entry(k);
  e->offset = offset;
  e->dtor = kSlotOnly;
  c->records = k + 1;
  c->used = offset + sz;
  ++record_count_;
  return {c, data + offset, k};
}

void Crate::install_dtor(recposn const& pos, void (*dtor)(void*)) {
  pos.chunk->entry(pos.index)->dtor = reinterpret_cast<uintptr_t>(dtor);
  ++object_count_;
}

void Crate::mark_constructed(recposn const&) { ++object_count_; }

void Crate::recover_ctor_throw(recposn const& pos) {
  chunkhdr* c = pos.chunk;
  index_entry* e = c->entry(pos.index);
  e->dtor = kNoDtor;
  if (c->records == pos.index + 1) {
    --record_count_;
    c->records = pos.index;
    c->used = e->offset;
  }
}

void Crate::clear() {
  if (clearing_) throw std::runtime_error("Crate::clear reenters!");
  clearing_ = 1;
  while (!chunks_.empty()) {
    chunkhdr* c = chunks_.back().get();
    for (uint32_t k = c->records; k-- > 0;) {
      index_entry* e = c->entry(k);
      uintptr_t w = e->dtor;
      if (w > kErasing) {
        reinterpret_cast<void (*)(void*)>(w)(c->data() + e->offset);  // may throw: flag stays set
      }
      e->dtor = kNoDtor;
      e->offset = 0;
    }
    move_to_free(static_cast<uint32_t>(chunks_.size() - 1));
  }
  record_count_ = 0;
  object_count_ = 0;
  clearing_ = 0;
}

Crate::record_location Crate::find_exact_record(void const* p) const {
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  for (size_t i = chunks_.size(); i-- > 0;) {
    chunkhdr* c = chunks_[i].get();
    uintptr_t start = reinterpret_cast<uintptr_t>(c->data());
    if (addr < start || addr >= start + c->capacity) continue;
    uint32_t offset = static_cast<uint32_t>(addr - start);
    // Offsets grow with the record index.
    uint32_t lo = 0;
    uint32_t hi = c->records;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (c->entry(mid)->offset < offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < c->records && c->entry(lo)->offset == offset) {
      return {static_cast<uint32_t>(i), static_cast<int32_t>(lo)};
    }
    return {static_cast<uint32_t>(i), -1};
  }
  return {0, -1};
}

void Crate::erase(void* p) {
  if (p == nullptr || clearing_ || chunks_.empty()) return;
  record_location loc = find_exact_record(p);
  if (loc.index < 0) throw std::runtime_error("bad Crate::erase");
  chunkhdr* c = chunks_[loc.chunk_pos].get();
  index_entry* e = c->entry(static_cast<uint32_t>(loc.index));
  uintptr_t w = e->dtor;
  if (w == kErasing) return;  // already being destroyed
  if (w == kNoDtor) throw std::runtime_error("bad Crate::erase");
  if (w != kSlotOnly) {
    e->dtor = kErasing;
    reinterpret_cast<void (*)(void*)>(w)(p);
  }
  if (object_count_ > 0) --object_count_;
  e->dtor = kNoDtor;
}

void Crate::move_to_free(uint32_t chunk_pos) noexcept {
  chunk_ptr c = std::move(chunks_[chunk_pos]);
  c->records = 0;
  c->used = 0;
  chunks_.erase(chunks_.begin() + chunk_pos);
  spares_.push_back(std::move(c));  // capacity was reserved when the chunk joined
}

void Crate::remove_empty_chunks() noexcept {
  while (!chunks_.empty() && chunks_.back()->records == 0) {
    move_to_free(static_cast<uint32_t>(chunks_.size() - 1));
  }
}

}  // namespace kora
