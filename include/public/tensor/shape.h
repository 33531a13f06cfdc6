#pragma once
// Shape<N>: the immutable record of a layout tensor's geometry (dims, the
// padded dims its storage really has, the leading pad of each dimension),
// interned per graph and written into prepared graphs as a shared object in
// a compact variable-length encoding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "kdu_export.h"
#include "tensor/dtype.h"

class Graph;
namespace kora {
class Serializer;
class Deserializer;

// Shape flag bits (first 16 bits of a shape record).
enum ShapeFlag : uint32_t {
  ShapeFlag_none = 0,
  ShapeFlag_persistent = 1,  // made for a persistent clone
};

// H(bytes, length) with M = 19136977: h = length; h = w + h * M over the
// little-endian words, a last partial word zero-extended.
KDU_EXPORT uint32_t shape_hash(void const* bytes, unsigned length);

// Per-graph interning tables: one ordered multimap per rank 0 to 6 from the
// shape hash to an interned shape record in the graph's crate.
//
// Shapes read from a blob are shared objects of the stream, and a blob's
// shared-object references are untrusted: read_from_blob records the rank of
// every shape the reader made, so that a reference can be checked to name a
// shape of the expected rank.
struct ShapeTables {
  std::multimap<uint32_t, void const*> by_rank[7];
  std::map<void const*, unsigned> read_from_blob;
  void clear() {
    for (auto& m : by_rank) m.clear();
    read_from_blob.clear();
  }
};

// The graph's shape tables (kept by the graph).
ShapeTables& graph_shape_tables(Graph& g);

}  // namespace kora

template <unsigned N>
struct Shape {
  static_assert(N >= 1 && N <= 6, "shape ranks are 1 to 6");
  static constexpr unsigned rank = N;
  static constexpr unsigned record_bytes = 4 + 9 * N;

  uint16_t flags;       // kora::ShapeFlag bits
  uint16_t flags_hi;    // 0 in shapes made from definitions or read from blobs
  uint32_t dims[N];     // outermost first
  uint32_t padded[N];   // padded dims: the storage extent of each dimension
  uint8_t pad[N];       // leading pad of each dimension

  // The interned shape equal to s byte for byte.
  KDU_EXPORT static Shape const* canonical_shape(Graph& g, Shape const& s);
  // The same for a copy of s whose whole first word is the flag value.
  KDU_EXPORT static Shape const* canonical_shape(Graph& g, Shape const& s, kora::ShapeFlag flag);
  // Flags 0, dims and padded dims from the definition's first N dims, pads 0.
  KDU_EXPORT static Shape const* canonical_shape(Graph& g, OutputDef const& od);
  // A copy of s in the graph's crate, not interned.
  KDU_EXPORT static Shape const* crated_shape(Graph& g, Shape const& s);

  KDU_EXPORT void serialize(kora::Serializer& ser) const;
  KDU_EXPORT static Shape const* deserialize(kora::Deserializer& d);

  // A zeroed value with dims = padded dims = the given dims.
  static Shape from_dims(uint32_t const* d) {
    Shape s;
    std::memset(&s, 0, sizeof(s));
    for (unsigned i = 0; i < N; ++i) s.dims[i] = s.padded[i] = d[i];
    return s;
  }
  uint32_t first_word() const {
    uint32_t w;
    std::memcpy(&w, this, 4);
    return w;
  }
  void set_first_word(uint32_t w) { std::memcpy(this, &w, 4); }
  bool same_bytes(Shape const& o) const { return std::memcmp(this, &o, record_bytes) == 0; }
  uint32_t hash() const { return kora::shape_hash(this, record_bytes); }
};
// The record is the first 4 + 9N bytes; a copy occupies the size rounded up
// to 4 (16, 24, 32, 40, 52, 60 bytes), 4-byte aligned.
static_assert(sizeof(Shape<1>) == 16 && sizeof(Shape<4>) == 40 && sizeof(Shape<6>) == 60, "shape record sizes");
static_assert(offsetof(Shape<4>, pad) == 36, "shape record layout");

// For rank 1 to 6 the interned copy of shape (of that rank) with its first
// word replaced by flags; any other rank logs and answers null.
KDU_EXPORT void const* copy_shape_with_flags(Graph& g, void const* shape, int rank, unsigned flags);
