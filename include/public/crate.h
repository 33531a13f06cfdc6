#pragma once
// kora::Crate: the record arena in which a graph keeps everything it creates
// while it is loaded (ops, tensors, shapes, interfaces, small arrays). Records
// are carved from chunks of at least 64 KiB; a record may carry a destructor;
// nothing is freed record by record in normal use. Clearing (and destroying)
// the crate runs every installed destructor once, newest record first.
//
// Factory calling order, for every object placed in a crate:
//   pos = crate.add_record_slot(sizeof(T), 4);
//   construct T at pos.addr; on exception: crate.recover_ctor_throw(pos), rethrow;
//   crate.install_dtor(pos, thunk running ~T on its argument);
// Crate::emplace does exactly this.
//
// kora::cratevec<T>: a fixed-size array whose storage lives in a graph's
// crate, or on the heap when no graph is given.
//
// A crate takes no lock: one thread at a time uses it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kdu_export.h"

class Graph;

namespace kora {

class KDU_EXPORT Crate {
 public:
  // Destructor word of a record: 0 none (construction failed or erased),
  // 1 slot handed out without a destructor, 2 being erased, else the address
  // of a void(*)(void*) that destroys the record.
  static constexpr uintptr_t kNoDtor = 0;
  static constexpr uintptr_t kSlotOnly = 1;
  static constexpr uintptr_t kErasing = 2;
  static constexpr uint32_t kMinChunk = 65536;

  struct index_entry {
    uint32_t offset;     // of the record from the start of the data area
    uintptr_t dtor;      // destructor word
  };

  // One chunk: a header of three words, then the data area 16 bytes after the
  // start. Records grow upward from the start of the data area; the index
  // grows downward from its end (entry k ends 8*k bytes before the end).
  struct chunkhdr {
    uint32_t capacity;  // bytes in the data area, a multiple of 8
    uint32_t records;   // records in this chunk
    uint32_t used;      // bytes used from the start of the data area
    uint32_t reserved;

    char* data() { return reinterpret_cast<char*>(this) + 16; }
    char const* data() const { return reinterpret_cast<char const*>(this) + 16; }
    index_entry* entry(uint32_t k) {
      return reinterpret_cast<index_entry*>(data() + capacity) - (k + 1);
    }
    // Zero-filled chunk with a data area of n bytes rounded up to 8.
    static chunkhdr* allocate(unsigned n);
    static void release(chunkhdr* c);
  };

  struct chunk_free {
    void operator()(chunkhdr* c) const { chunkhdr::release(c); }
  };
  using chunk_ptr = std::unique_ptr<chunkhdr, chunk_free>;

  struct recposn {
    chunkhdr* chunk;
    void* addr;      // start of the record
    uint32_t index;  // of the record within its chunk
  };

  struct record_location {
    uint32_t chunk_pos;  // position in the chunk list
    int32_t index;       // record index, -1 when not found
  };

  Crate() = default;
  ~Crate();
  Crate(Crate const&) = delete;
  Crate& operator=(Crate const&) = delete;

  // Reserves an uninitialised record of size bytes at an address that is a
  // multiple of max(align, 4). The object count is not touched. Out of
  // memory throws std::bad_alloc with the crate unchanged.
  recposn add_record_slot(unsigned size, unsigned align);
  // Stores the destructor of a constructed record and counts the object.
  void install_dtor(recposn const& pos, void (*dtor)(void*));
  // Counts a constructed record that needs no destructor (its word stays 1).
  void mark_constructed(recposn const& pos);
  // Undoes a slot whose constructor threw: its destructor word becomes 0, and
  // when it is the newest record of its chunk its space is handed back.
  void recover_ctor_throw(recposn const& pos);

  // Runs every installed destructor, newest record of the newest chunk first,
  // and moves all chunks to the spare list for reuse. Entered again while
  // running (from a destructor): std::runtime_error("Crate::clear reenters!").
  void clear();
  // Destroys the one record that starts at p (no effect for null, while
  // clearing or on an empty crate). An address that starts no live record
  // throws std::runtime_error("bad Crate::erase"). The space stays taken.
  void erase(void* p);
  // The record that starts exactly at p; index -1 when there is none.
  record_location find_exact_record(void const* p) const;
  // Empties the chunk at that position of the chunk list and moves it to the
  // spare list.
  void move_to_free(uint32_t chunk_pos) noexcept;
  // Moves trailing chunks without records to the spare list.
  void remove_empty_chunks() noexcept;

  // Builds a T in a new record (alignment max(alignof(T), 4)) following the
  // factory calling order above.
  template <typename T, typename... Args>
  T* emplace(Args&&... args) {
    constexpr unsigned align = alignof(T) > 4 ? alignof(T) : 4;
    recposn pos = add_record_slot(sizeof(T), align);
    T* obj;
    try {
      obj = ::new (pos.addr) T(std::forward<Args>(args)...);
    } catch (...) {
      recover_ctor_throw(pos);
      throw;
    }
    if constexpr (std::is_trivially_destructible_v<T>) {
      mark_constructed(pos);
    } else {
      install_dtor(pos, &destroy_thunk<T>);
    }
    return obj;
  }

  template <typename T>
  static void destroy_thunk(void* p) {
    static_cast<T*>(p)->~T();
  }

  uint32_t record_count() const { return record_count_; }
  uint32_t object_count() const { return object_count_; }
  // Newest chunk holding records (null when there is none).
  chunkhdr const* newest_chunk() const { return chunks_.empty() ? nullptr : chunks_.back().get(); }
  size_t chunk_count() const { return chunks_.size(); }
  size_t spare_count() const { return spares_.size(); }
  chunkhdr const* chunk_at(size_t i) const { return chunks_[i].get(); }
  chunkhdr const* spare_at(size_t i) const { return spares_[i].get(); }

 private:
  std::vector<chunk_ptr> chunks_;  // live records, oldest first
  std::vector<chunk_ptr> spares_;  // emptied chunks; the last one is tried first
  uint8_t clearing_ = 0;
  uint32_t record_count_ = 0;
  uint32_t object_count_ = 0;
};

// The crate that the graph owns.
KDU_EXPORT Crate& graph_crate(Graph& g);

// Fixed-size array in a graph's crate (no graph: on the heap, owned).
template <typename T>
class cratevec {
  static_assert(std::is_trivially_copyable_v<T>, "cratevec holds plain elements");

 public:
  cratevec() = default;
  cratevec(Graph* g, std::vector<T> const& v) { init(g, v); }
  cratevec(Graph* g, std::vector<T>&& v) {
    std::vector<T> taken(std::move(v));  // v is left empty
    init(g, taken.data(), static_cast<unsigned>(taken.size()));
  }
  cratevec(Graph* g, unsigned n) { init(g, n); }
  ~cratevec() { release(); }

  cratevec(cratevec const&) = delete;
  cratevec& operator=(cratevec const&) = delete;
  cratevec(cratevec&& o) noexcept : data_(o.data_), size_(o.size_), heap_(o.heap_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.heap_ = false;
  }
  cratevec& operator=(cratevec&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0u);
      heap_ = std::exchange(o.heap_, false);
    }
    return *this;
  }

  void init(Graph* g, std::vector<T> const& v) { init(g, v.data(), static_cast<unsigned>(v.size())); }
  void init(Graph* g, T const* src, unsigned n) { init_in(g ? &graph_crate(*g) : nullptr, src, n); }
  void init(Graph* g, unsigned n) { init_in(g ? &graph_crate(*g) : nullptr, n); }

  // The same with the crate given directly (null: on the heap).
  void init_in(Crate* c, T const* src, unsigned n) {
    if (n == 0) return;
    T* p = allocate(c, n, false);
    std::memcpy(static_cast<void*>(p), src, sizeof(T) * n);
  }
  void init_in(Crate* c, unsigned n) {
    if (n == 0) return;
    allocate(c, n, true);
  }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  T const* begin() const { return data_; }
  T const* end() const { return data_ + size_; }
  T const* cbegin() const { return data_; }
  T const* cend() const { return data_ + size_; }
  T* data() { return data_; }
  T const* data() const { return data_; }
  unsigned size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](unsigned i) { return data_[i]; }
  T const& operator[](unsigned i) const { return data_[i]; }
  T& front() { return data_[0]; }
  T const& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  T const& back() const { return data_[size_ - 1]; }
  T& at(unsigned i) {
    if (i >= size_) throw std::range_error("cratevec");
    return data_[i];
  }
  T const& at(unsigned i) const {
    if (i >= size_) throw std::range_error("cratevec");
    return data_[i];
  }
  bool heap_owned() const { return heap_; }

 private:
  // Storage for n elements: a crate record (zero-filled when asked) counted
  // as an object, or an uninitialised heap array.
  T* allocate(Crate* c, unsigned n, bool zero_fill) {
    if (n > UINT32_MAX / sizeof(T)) throw std::bad_alloc();
    release();
    T* p;
    if (c != nullptr) {
      unsigned bytes = static_cast<unsigned>(sizeof(T) * n);
      Crate::recposn pos = c->add_record_slot(bytes, alignof(T) < 4 ? 1 : 4);
      if (zero_fill) std::memset(pos.addr, 0, bytes);
      c->mark_constructed(pos);
      p = static_cast<T*>(pos.addr);
      heap_ = false;
    } else {
      p = new T[n];
      heap_ = true;
    }
    data_ = p;
    size_ = n;
    return p;
  }
  void release() {
    if (heap_) delete[] data_;
    data_ = nullptr;
    size_ = 0;
    heap_ = false;
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  bool heap_ = false;
};

}  // namespace kora
