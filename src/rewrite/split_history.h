#pragma once
// The split history: the graph's growing vector of 32-bit words that tells,
// for every piece of a split op, which dimension was split, the piece size,
// the piece's position and what the split op came from. A node's key
// (0 = never split): bits 10 and up a 1-based word index, bits 0-9 the low
// bits of the position.
#include <cstdint>
#include <string>
#include <vector>

#include "kdu_export.h"
#include "op_def.h"

namespace kora {

struct SplitHistEntry {
  uint32_t index;  // 1-based index of the entry word
  uint32_t parent;
  uint32_t position;
  uint32_t dim;
  uint32_t piece_size;
};

// Appends an entry for n_pieces pieces of piece_size from first_position;
// the key of the first position (std::length_error "split too large" when
// the last position exceeds 4194303; nothing appended).
KDU_EXPORT uint32_t split_history_append(std::vector<uint32_t>& history, int dim, unsigned long long origin_id,
                                         uint32_t parent, uint32_t n_pieces, uint32_t piece_size,
                                         uint32_t first_position);
// The key of the next position.
inline uint32_t split_history_successor(uint32_t key) {
  return ((key + 1u) & 1023u) != 0 ? key + 1u : key - 2047u;
}
// std::out_of_range "vector" for an index outside the words.
KDU_EXPORT SplitHistEntry split_history_decode(std::vector<uint32_t> const& history, uint32_t key);
KDU_EXPORT uint32_t split_history_parent(std::vector<uint32_t> const& history, uint32_t key);
KDU_EXPORT uint32_t split_history_value(std::vector<uint32_t> const& history, uint32_t e);
// a is a proper ancestor of b.
KDU_EXPORT bool split_history_is_ancestor(std::vector<uint32_t> const& history, uint32_t a, uint32_t b);

// The expanded history of a key with its offsets and text forms.
struct KDU_EXPORT SplitHistory : splithist_t {
  SplitHistory(std::vector<uint32_t> const& history, unsigned key) : splithist_t(history, key) {}
  // Per-dimension offsets (at least four): each level adds piece size x
  // position to its dimension.
  std::vector<uint32_t> offsets() const;
  // "(o0,o1,...,)".
  std::string offsets_string() const;
  // "<dim,size,position>," per level, outermost first.
  std::string levels_string() const;
};

}  // namespace kora
