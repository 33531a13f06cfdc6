// Appending, decoding and printing split-history entries.
#include "rewrite/split_history.h"

#include <stdexcept>

namespace kora {

namespace {

// The same limit bounds a split's last position and the value that fits into a one-word entry.
constexpr uint32_t kMaxPosition = 4194303u;  // 22 bits
// Bits 27 to 30 set with bit 31 clear mark an extension word; its low bits tell how many words
// ahead the entry lies.
constexpr uint32_t kExtension = 0x78000000u;

uint32_t word(std::vector<uint32_t> const& h, uint32_t e) {
  if (e == 0 || e > h.size()) throw std::out_of_range("vector");
  return h[e - 1];
}

}  // namespace

// A split reaching past position 1023 gets extension words in front of its entry, because a key
// keeps just 10 position bits. With 2050 pieces on an empty history the words are extension 2,
// extension 1, entry; position 0 has key 3 << 10 and position 1024 has key 2 << 10.
uint32_t split_history_append(std::vector<uint32_t>& h, int dim, unsigned long long origin_id, uint32_t parent,
                              uint32_t n_pieces, uint32_t piece_size, uint32_t first_position) {
  const uint64_t last = uint64_t(first_position) + n_pieces - (n_pieces != 0 ? 1 : 0);
  if (last > kMaxPosition) throw std::length_error("split too large");
  // A piece size the size field cannot hold would decode as another size.
  if (piece_size == 0 || piece_size > (1u << 27)) throw std::length_error("split piece size");
  const uint32_t value = parent != 0 ? parent : uint32_t(origin_id);
  const uint32_t flag = parent != 0 ? 0x40000000u : 0u;
  const uint32_t d = uint32_t(dim) & 7u;
  const uint32_t size_field = piece_size - 1u;
  // Dimension 7 with a parent would set the same top five bits as an extension word, so it takes
  // the two-word form.
  const bool one_word = value <= kMaxPosition && piece_size >= 1 && piece_size <= 32 && !(d == 7 && parent != 0);
  if (h.empty()) h.reserve(2048);
  const uint32_t k = uint32_t(last >> 10);
  for (uint32_t m = k; m >= 1; --m) h.push_back(kExtension | m);
  if (one_word) {
    h.push_back(flag | (d << 27) | ((size_field & 31u) << 22) | value);
  } else {
    h.push_back(0x80000000u | flag | (d << 27) | (size_field & 0x7FFFFFFu));
    h.push_back(value);
  }
  // For a two-word entry the index must name the first word, not the value word pushed last.
  const uint32_t e = uint32_t(h.size()) - (one_word ? 0u : 1u);
  const uint32_t p = first_position;
  return ((e - (p >> 10)) << 10) | (p & 1023u);
}

SplitHistEntry split_history_decode(std::vector<uint32_t> const& h, uint32_t key) {
  uint32_t e = key >> 10;
  uint32_t p = key & 1023u;
  uint32_t w = word(h, e);
  // The distance m moves the index on to the entry and restores the position bits the key lacks,
  // 1024 for each word skipped.
  if ((w >> 27) == 0xFu) {
    const uint32_t m = w & 0xFFFFFu;
    e += m;
    p += m * 1024u;
    w = word(h, e);
  }
  const bool two = (w >> 31) != 0;
  SplitHistEntry s{};
  s.index = e;
  s.position = p;
  s.dim = (w >> 27) & 7u;
  s.piece_size = two ? (w & 0x7FFFFFFu) + 1u : ((w & 0x7FFFFFFu) >> 22) + 1u;
  // Without the parent flag the value is an origin id, so parent stays 0.
  if ((w & 0x40000000u) != 0) s.parent = two ? word(h, e + 1) : (w & 0x3FFFFFu);
  return s;
}

uint32_t split_history_parent(std::vector<uint32_t> const& h, uint32_t key) {
  return key == 0 ? 0 : split_history_decode(h, key).parent;
}

uint32_t split_history_value(std::vector<uint32_t> const& h, uint32_t e) {
  const uint32_t w = word(h, e);
  return (w >> 31) != 0 ? word(h, e + 1) : (w & 0x3FFFFFu);
}

bool split_history_is_ancestor(std::vector<uint32_t> const& h, uint32_t a, uint32_t b) {
  if (a == b) return false;
  if (a == 0) return true;
  size_t steps = 0;
  for (uint32_t k = split_history_parent(h, b); k != 0; k = split_history_parent(h, k)) {
    if (k == a) return true;
    if (++steps > h.size()) throw std::out_of_range("vector");  // a parent loop
  }
  return false;
}

std::vector<uint32_t> SplitHistory::offsets() const {
  std::vector<uint32_t> o(4, 0);
  for (level const& l : levels) {
    if (l.dim + 1 > o.size()) o.resize(l.dim + 1, 0);
    // Size 8 at position 2, then size 2 at position 3 in the same dimension, add up to 16 + 6 =
    // 22.
    o[l.dim] += l.piece_size * l.position;
  }
  return o;
}

std::string SplitHistory::offsets_string() const {
  std::string s = "(";
  for (uint32_t v : offsets()) {
    s += std::to_string(v);
    s += ',';
  }
  s += ')';
  return s;
}

std::string SplitHistory::levels_string() const {
  std::string s;
  for (level const& l : levels) {
    s += '<';
    s += std::to_string(l.dim);
    s += ',';
    s += std::to_string(l.piece_size);
    s += ',';
    s += std::to_string(l.position);
    s += ">,";
  }
  return s;
}

}  // namespace kora
