#pragma once
// Tensor references inside a blob.
//
// Every tensor gets a sequence number (1, 2, ...) as it is written; an op
// refers to its input tensors by number. A reference to a tensor that has not
// been written yet is a forward reference (0x80000000 | chain cell), patched
// later by a fix-up record that the writer emits as soon as the tensor has
// its number. Word formats:
//   plain reference     s            (1 <= s < 0x40000000)
//   forward reference   0x80000000 | cell
//   fix-up record       0x40000000 | s, then the cells to patch as 16-bit
//                       units packed two to a word, first unit in the high
//                       half: a short item (cell < 0x4000) is one unit, the
//                       cell plus 0x4000 when it is the last item; a long item
//                       is two units forming 0x80000000 | (0x40000000 when
//                       last) | cell; a word in which the items end early has
//                       a zero low half; a last cell below 0x4000 that would
//                       begin a new word is written as a long item.
// The table that ends a blob is the fix-up records still pending after the
// last op, then a word 0 (write_fixups / read_ref).
#include <cstdint>
#include <utility>
#include <vector>

#include "minobj_hashmap.h"

namespace kora {

class Serializer;
class Deserializer;

// Writer side (a field of kora::Serializer).
class SerializeIndex {
 public:
  // Gives the object its sequence number; called by the tensor writer for
  // every tensor written. An object referenced before gets a fix-up entry.
  void record_object(Serializer& s, void const* object);
  // Writes n reference words (flushing pending fix-ups first).
  void write_refs(Serializer& s, void const* const* objects, unsigned n);
  template <typename T>
  void write_refs(Serializer& s, T const* const* objects, unsigned n) {
    write_refs(s, reinterpret_cast<void const* const*>(objects), n);
  }
  void write_ref(Serializer& s, void const* object) { write_refs(s, &object, 1); }
  // Writes the pending fix-up records and a word 0; called once, after the
  // last op.
  void write_fixups(Serializer& s);

  uint32_t counter() const { return counter_; }
  uint32_t cells_taken() const { return cells_taken_; }
  uint32_t cells_returned() const { return cells_returned_; }
  int32_t free_cell_head() const { return free_head_; }
  std::vector<int32_t> const& chain_cells() const { return cells_; }
  size_t pending_fixups() const { return fixups_.size(); }

 private:
  void flush_fixups(Serializer& s);

  uint32_t counter_ = 0;
  // Object -> sequence number, or 0x80000000 | newest pending chain cell.
  minObj::hashmap<void const*, uint32_t, false> map_;
  // Cell c -> next older cell of the same object (or of the free list), -1 at
  // the end.
  std::vector<int32_t> cells_;
  int32_t free_head_ = -1;
  uint32_t cells_taken_ = 0;
  uint32_t cells_returned_ = 0;
  // {sequence number, newest chain cell} per object written after being
  // referenced.
  std::vector<std::pair<uint32_t, uint32_t>> fixups_;
};

// Reader side (a field of kora::Deserializer).
//
// Malformed references fail the stream (error text set, then an exception):
// a plain reference of 0 or above the number of objects read so far, a
// forward reference naming a cell beyond the pending table, a cell that
// already holds two destinations, and a fix-up item naming a cell without a
// destination. A fix-up record naming a sequence number or a cell outside
// the tables throws std::out_of_range "vector".
class DeserializeIndex {
 public:
  // Appends an object (the tensor base constructor calls it, so tensors are
  // numbered in construction order).
  void add_object(Deserializer& d, void* object);
  // Reads n reference words into the destinations; forward references are
  // patched when their fix-up record is read.
  void read_refs(Deserializer& d, void** destinations, unsigned n);
  template <typename T>
  void read_refs(Deserializer& d, T** destinations, unsigned n) {
    read_refs(d, reinterpret_cast<void**>(destinations), n);
  }
  // Reads one word, first consuming any fix-up records; returns it (the
  // loader expects the 0 that closes the reference table).
  uint32_t read_ref(Deserializer& d);
  // Resolves an already read reference word into one destination.
  void resolve_ref(Deserializer& d, uint32_t word, void** destination);

  uint32_t count() const { return count_; }
  std::vector<void*> const& objects() const { return objects_; }
  size_t pending_cells() const { return pending_.size(); }
  // Destinations still waiting for their fix-up record (forward references
  // that no record patched yet). A complete blob leaves none once the closing
  // table has been read.
  uint32_t unresolved() const { return unresolved_; }

 private:
  // Reads words while they start fix-up records; returns the first other word.
  uint32_t apply_fixups(Deserializer& d, uint32_t w);
  void patch_cell(Deserializer& d, uint32_t cell, void* object);

  uint32_t count_ = 0;
  std::vector<void*> objects_;
  std::vector<std::pair<void**, void**>> pending_;
  uint32_t unresolved_ = 0;
};

}  // namespace kora
