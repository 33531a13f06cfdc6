// Shapes: hashing, per-graph interning, crate copies and the compact
// serialised form.
#include "tensor/shape.h"

#include <cstring>
#include <new>

#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/crate_util.h"
#include "tensor/layout_tensor.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "shape";

namespace kora {

// Each word is added to the running hash times M, and a tail of 1 to 3 bytes is zero-extended to a
// word. Starting from the length gives 5 bytes and the same bytes zero-filled to 8 different
// seeds, although their words are equal.
uint32_t shape_hash(void const* bytes, unsigned length) {
  constexpr uint32_t M = 19136977u;
  unsigned char const* b = static_cast<unsigned char const*>(bytes);
  uint32_t h = length;
  unsigned i = 0;
  for (; i + 4 <= length; i += 4) {
    uint32_t w;
    std::memcpy(&w, b + i, 4);
    h = w + h * M;
  }
  if (i < length) {
    uint32_t t = 0;
    std::memcpy(&t, b + i, length - i);
    h = t + h * M;
  }
  return h;
}

}  // namespace kora

// Returns the graph's one stored shape with these bytes, making it on first request; s itself may
// be a temporary. Hashes can collide, so each candidate in the hash range is compared byte for
// byte.
template <unsigned N>
Shape<N> const* Shape<N>::canonical_shape(Graph& g, Shape const& s) {
  auto& map = kora::graph_shape_tables(g).by_rank[N];
  const uint32_t h = s.hash();
  auto range = map.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) {
    Shape const* cand = static_cast<Shape const*>(it->second);
    if (cand->same_bytes(s)) return cand;
  }
  Shape const* made = crated_shape(g, s);
  // The range is still valid, as crated_shape does not touch the map. The hint puts the new entry
  // behind those with an equal hash.
  map.emplace_hint(range.second, h, made);
  return made;
}

// Sets the flag in a copy before the lookup, so s keeps its own first word.
template <unsigned N>
Shape<N> const* Shape<N>::canonical_shape(Graph& g, Shape const& s, kora::ShapeFlag flag) {
  Shape copy = s;
  copy.set_first_word(uint32_t(flag));
  return canonical_shape(g, copy);
}

template <unsigned N>
Shape<N> const* Shape<N>::canonical_shape(Graph& g, OutputDef const& od) {
  return canonical_shape(g, from_dims(od.dims));
}

// Copies the whole object representation into a record of the graph's crate. It does not enter the
// shape in the interning map: deserialize calls it directly, so shapes read from a blob are not
// merged with equal ones.
template <unsigned N>
Shape<N> const* Shape<N>::crated_shape(Graph& g, Shape const& s) {
  void* rec = kora::crate_plain_record(g, sizeof(Shape));
  Shape* made = new (rec) Shape;
  std::memcpy(static_cast<void*>(made), &s, sizeof(Shape));
  return made;
}

// Writes the shared number, and the contents only on first use. Nonzero flags go in a word of
// their own before the header. The header has the rank, 1 to 6, in its top four bits, so it cannot
// look like the 0xCCCC mark.
template <unsigned N>
void Shape<N>::serialize(kora::Serializer& ser) const {
  if (!ser.serialize_shared_obj_func(this)) return;
  if (flags != 0) ser.simple_serialize<uint32_t>(0xCCCC0000u | flags);
  uint32_t words[1 + 3 * N];
  uint32_t header = uint32_t(N) << 28;
  unsigned n = 1;
  // Each dimension gets a 4-bit code in the header. The low two bits choose how the size is
  // stored, bit 4 adds a word for the padded size and bit 8 one for the pad. At most three words
  // per dimension result, which sizes the array.
  for (unsigned i = 0; i < N; ++i) {
    const uint32_t d = dims[i], p = padded[i], a = pad[i];
    uint32_t code;
    if (d == 1 && p == 1 && a == 0) {
      code = 0;
    } else if (d < 65536u) {
      // Size 30 padded to 32 with pad 1 packs into 0x0102001E. The difference is unsigned, so a
      // padded size below the size wraps to a large number and takes the two-word form.
      if (p - d <= 255u) {
        code = 1;
        words[n++] = d | ((p - d) << 16) | (a << 24);
      } else {
        code = 5;
        words[n++] = d | (a << 24);
        words[n++] = p;
      }
    } else if (d < (1u << 24)) {
      if (p == d) {
        code = 2;
        words[n++] = d | (a << 24);
      } else {
        code = 6;
        words[n++] = d | (a << 24);
        words[n++] = p;
      }
    } else {
      code = 3;
      words[n++] = d;
      if (p != d) {
        code |= 4;
        words[n++] = p;
      }
      if (a != 0) {
        code |= 8;
        words[n++] = a;
      }
    }
    header |= code << (4 * i);
  }
  words[0] = header;
  ser.serialize_uint32_arr_sizet(words, n);
}

// An empty slot means first occurrence: the contents follow, and the slot is filled for later
// references. Otherwise the stored pointer is returned, after a check that it is a shape of rank
// N, because the cast would accept other objects too.
template <unsigned N>
Shape<N> const* Shape<N>::deserialize(kora::Deserializer& d) {
  Graph* g = d.graph;
  if (g == nullptr) kora::refuse_tensor_record(d, "no graph for tensor record");
  auto& known = kora::graph_shape_tables(*g).read_from_blob;
  void** slot = d.deserialize_shared_obj_func();
  if (*slot != nullptr) {
    // The reference must name a shape of this rank read from the blob.
    auto it = known.find(*slot);
    if (it == known.end() || it->second != N) kora::refuse_tensor_record(d, "bad tensor shape reference");
    return static_cast<Shape const*>(*slot);
  }
  Shape s;
  // Clears bytes between members as well, as shapes are compared and copied by their bytes.
  std::memset(&s, 0, sizeof(s));
  uint32_t header = d.simple_deserialize<uint32_t>();
  if ((header >> 16) == 0xCCCCu) {
    s.flags = uint16_t(header & 0xFFFFu);
    header = d.simple_deserialize<uint32_t>();
  }
  for (unsigned i = 0; i < N; ++i) {
    const uint32_t c = (header >> (4 * i)) & 15u;
    uint32_t dim = 1, p = 1, a = 0;
    switch (c & 3u) {
      case 0:
        break;
      case 1: {
        uint32_t x = d.simple_deserialize<uint32_t>();
        dim = x & 0xFFFFu;
        p = dim + ((x >> 16) & 0xFFu);
        a = x >> 24;
        break;
      }
      case 2: {
        uint32_t x = d.simple_deserialize<uint32_t>();
        dim = x & 0xFFFFFFu;
        p = dim;
        a = x >> 24;
        break;
      }
      default:
        dim = p = d.simple_deserialize<uint32_t>();
        break;
    }
    // Replaces the padded size the switch derived. The padded word comes before the pad word, in
    // the order serialize wrote them.
    if (c & 4u) p = d.simple_deserialize<uint32_t>();
    if (c & 8u) a = d.simple_deserialize<uint32_t>() & 0xFFu;
    s.dims[i] = dim;
    s.padded[i] = p;
    s.pad[i] = uint8_t(a);
  }
  Shape const* made = crated_shape(*g, s);
  // Records the rank with the pointer, which is what the reference check above looks up.
  known.emplace(made, N);
  *slot = const_cast<Shape*>(made);
  return made;
}

template struct Shape<1>;
template struct Shape<2>;
template struct Shape<3>;
template struct Shape<4>;
template struct Shape<5>;
template struct Shape<6>;

// Turns a runtime rank into the matching Shape type and returns the interned copy with the given
// first word. The memory at shape must hold a Shape of exactly this rank, since its full size is
// copied. Ranks outside 1 to 6 log an error and give null.
void const* copy_shape_with_flags(Graph& g, void const* shape, int rank, unsigned flags) {
  auto copy = [&](auto tag) -> void const* {
    using S = decltype(tag);
    S s;
    std::memcpy(static_cast<void*>(&s), shape, sizeof(S));
    s.set_first_word(flags);
    return S::canonical_shape(g, s);
  };
  switch (rank) {
    case 1:
      return copy(Shape<1>{});
    case 2:
      return copy(Shape<2>{});
    case 3:
      return copy(Shape<3>{});
    case 4:
      return copy(Shape<4>{});
    case 5:
      return copy(Shape<5>{});
    case 6:
      return copy(Shape<6>{});
    default:
      NN_LOG("%s:281:ERROR:bad copy_shape_with_flags, rank = %d\n", rank);
      return nullptr;
  }
}
