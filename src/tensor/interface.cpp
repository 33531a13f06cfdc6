// Quantisation interfaces: run encoders and decoders, the half-precision
// plain interface, scale-offset serialisation, and the makers that intern
// interfaces per graph or copy them into the graph's crate.
#include "tensor/interface.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/crate_util.h"
#include "tensor/layout_tensor.h"

using kora::ifc_detail::bits_to_float;

// ---------------------------------------------------------------------------
// Interface

void Interface::write_floats(void* p, float const* xs, unsigned n) const {
  // The count is read as signed, so 0 or a value above 2^31 - 1 writes nothing. The element size
  // is fetched once and serves as the byte stride, so element i lands at p + i * es.
  unsigned es = element_size();
  for (int i = 0; i < int(n); ++i) write_float(static_cast<char*>(p) + unsigned(i) * es, xs[i]);
}

void Interface::read_floats(float* out, void const* p, unsigned n) const {
  unsigned es = element_size();
  for (int i = 0; i < int(n); ++i) out[i] = read_float(static_cast<char const*>(p) + unsigned(i) * es);
}

float Interface::get_scale() const { return 1.0f; }
float Interface::get_scale_recip() const { return 1.0f; }
int Interface::get_offset() const { return 0; }
void Interface::serialize(kora::Serializer&) const {}

// Runs from the cheapest test to the dearest: same object, then same dynamic type, then the
// class's own comparison. compare_eq_same_type relies on the type test before it; NullInterface,
// for one, answers true without looking at its argument.
bool Interface::compare_equal(Interface const& other) const {
  if (this == &other) return true;
  std::type_info const& a = typeid(*this);
  std::type_info const& b = typeid(other);
  // Equal name pointers settle the match without a string compare. The strcmp covers one type
  // having separate type_info copies, as can happen across shared libraries.
  if (a.name() != b.name() && std::strcmp(a.name(), b.name()) != 0) return false;
  return compare_eq_same_type(&other);
}

// ---------------------------------------------------------------------------
// NullInterface

void NullInterface::write_float(void*, float) const {}
float NullInterface::read_float(void const*) const { return 0.0f; }
unsigned NullInterface::element_size() const { return 0; }
void NullInterface::write_floats(void*, float const*, unsigned) const {}
void NullInterface::read_floats(float* out, void const*, unsigned n) const {
  for (int i = 0; i < int(n); ++i) out[i] = 0.0f;
}
bool NullInterface::compare_eq_same_type(Interface const*) const { return true; }
NullInterface const& NullInterface::instance() {
  static NullInterface const ifc;
  return ifc;
}

// ---------------------------------------------------------------------------
// Plain interfaces

void PlainInterface<float>::write_floats(void* p, float const* xs, unsigned n) const {
  // The guard matters because size_t(n) * 4 would turn a count that is negative as an int into a
  // huge copy; the loops elsewhere skip such counts by themselves.
  if (int(n) > 0) std::memcpy(p, xs, size_t(n) * 4);
}
void PlainInterface<float>::read_floats(float* out, void const* p, unsigned n) const {
  if (int(n) > 0) std::memcpy(out, p, size_t(n) * 4);
}

// Saturates to the largest finite half, 65504, so 70000.0f and +infinity both store 0x7BFF instead
// of the half infinity. A NaN fails both comparisons and reaches float_bits_to_half, which keeps
// it a NaN.
uint16_t PlainInterface<Float16>::encode(float x) {
  if (x > 65504.0f) return 0x7BFF;
  if (x < -65504.0f) return 0xFBFF;
  return kora::float_bits_to_half(kora::ifc_detail::float_to_bits(x));
}
void PlainInterface<Float16>::write_float(void* p, float x) const {
  uint16_t h = encode(x);
  std::memcpy(p, &h, 2);
}
float PlainInterface<Float16>::read_float(void const* p) const {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return bits_to_float(kora::half_to_float_bits(h));
}
void PlainInterface<Float16>::write_floats(void* p, float const* xs, unsigned n) const {
  for (int i = 0; i < int(n); ++i) {
    uint32_t bits;
    // Must stay a copy from memory: float_bits_to_half picks 0x7E00 or 0x7D00 by the NaN's top
    // fraction bit, which passing the value through a float register can change on some targets.
    // The clamps below have to match encode.
    std::memcpy(&bits, &xs[i], 4);  // the input's bits, NaN payloads included
    float x = xs[i];
    uint16_t h;
    if (x > 65504.0f) {
      h = 0x7BFF;
    } else if (x < -65504.0f) {
      h = 0xFBFF;
    } else {
      h = kora::float_bits_to_half(bits);
    }
    std::memcpy(static_cast<char*>(p) + 2 * i, &h, 2);
  }
}
void PlainInterface<Float16>::read_floats(float* out, void const* p, unsigned n) const {
  for (int i = 0; i < int(n); ++i) {
    uint16_t h;
    std::memcpy(&h, static_cast<char const*>(p) + 2 * i, 2);
    uint32_t bits = kora::half_to_float_bits(h);
    std::memcpy(&out[i], &bits, 4);  // keeps NaN bit patterns
  }
}

namespace kora {
template <typename T>
PlainInterface<T> const* make_interface<PlainInterface<T>>::get_plain_ifc() {
  // One immortal object per T, built on first use under the language's thread-safe static
  // initialisation. Callers share the pointer and must not delete it.
  static PlainInterface<T> const ifc;
  return &ifc;
}
template struct make_interface<PlainInterface<float>>;
template struct make_interface<PlainInterface<int>>;
template struct make_interface<PlainInterface<Float16>>;
}  // namespace kora

// ---------------------------------------------------------------------------
// Scale-offset interfaces

template <typename T>
ScaleOffsetInterface<T>::ScaleOffsetInterface(kora::Deserializer& d) {
  // Reads in the order serialize writes, offset then scale. The reciprocal is not in the stream
  // and is derived again here: a scale of 0.25 gives 4.
  offset_ = d.simple_deserialize<int32_t>();
  scale_ = bits_to_float(d.simple_deserialize<uint32_t>());
  scale_recip_ = 1.0f / scale_;
}

template <typename T>
void ScaleOffsetInterface<T>::write_floats(void* p, float const* xs, unsigned n) const {
  const float off = float(offset_);
  for (int i = 0; i < int(n); ++i) {
    // The fused form rounds once, before encode sees the sum. With scale 0.5 and offset 10, x =
    // 3.0 gives 3 * 2 + 10 = 16.
    T c = encode(std::fma(xs[i], scale_recip_, off));
    std::memcpy(static_cast<char*>(p) + sizeof(T) * unsigned(i), &c, sizeof(T));
  }
}

template <typename T>
void ScaleOffsetInterface<T>::read_floats(float* out, void const* p, unsigned n) const {
  for (int i = 0; i < int(n); ++i) {
    T c;
    std::memcpy(&c, static_cast<char const*>(p) + sizeof(T) * unsigned(i), sizeof(T));
    out[i] = convert_to_float(c);
  }
}

template <typename T>
void ScaleOffsetInterface<T>::serialize(kora::Serializer& s) const {
  // The fields follow only when the serializer asks for them; otherwise the shared-object call
  // alone stands for this interface. from_deser mirrors this with its slot test.
  if (s.serialize_shared_obj_func(this)) {
    s.simple_serialize<int32_t>(offset_);
    s.simple_serialize<float>(scale_);
  }
}

namespace kora {

template <typename T>
Interface const* make_interface<ScaleOffsetInterface<T>>::from_odef(Graph& g, OutputDef const& od) {
  // The exemplar is only a lookup key on the stack; the pointer returned is to an interned record,
  // never to ex.
  I ex(od);
  return from_exemplar(g, ex);
}

template <typename T>
ScaleOffsetInterface<T> const* make_interface<ScaleOffsetInterface<T>>::from_exemplar(Graph& g, I const& ex) {
  // Each code type has its own map, which is what makes the static_cast of the stored pointers
  // below valid.
  auto& map = graph_interface_tables(g).maps[InterfaceTables::index_of<T>()];
  const uint32_t h = ex.interface_hash();
  auto range = map.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) {
    I const* cand = static_cast<I const*>(it->second);
    // The hash only narrows the search, so offset and scale are compared in full. The reciprocal
    // takes no part: a match returns the earlier record with the reciprocal it was made with.
    if (cand->offset() == ex.offset() && cand->scale() == ex.scale()) return cand;
  }
  I const* made = to_crate(g, ex);
  map.emplace_hint(range.second, h, made);
  return made;
}

template <typename T>
ScaleOffsetInterface<T> const* make_interface<ScaleOffsetInterface<T>>::to_crate(Graph& g, I const& ex) {
  // Adding a field that changes the size stops the build here. The record is built in place in
  // crate storage, so callers must not delete it, and the exemplar's reciprocal is copied, not
  // recomputed.
  static_assert(sizeof(I) == 16, "interface records are 16 bytes");
  void* rec = crate_plain_record(g, sizeof(I));
  return new (rec) I(ex.offset(), ex.scale(), ex.scale_recip());
}

template <typename T>
Interface const* make_interface<ScaleOffsetInterface<T>>::from_deser(Deserializer& d) {
  // The graph supplies both the table of known records and the crate for new ones. The code after
  // each refusal relies on it not returning, as the next line dereferences d.graph.
  if (d.graph == nullptr) refuse_tensor_record(d, "no graph for tensor record");
  auto& known = graph_interface_tables(*d.graph).read_from_blob;
  constexpr unsigned kind = InterfaceTables::index_of<T>();
  void** slot = d.deserialize_shared_obj_func();
  if (*slot != nullptr) {
    // The reference must name an interface of this class read from the blob.
    auto it = known.find(*slot);
    // The slot is an untyped pointer, so the recorded kind is what justifies the cast below: a
    // reference to an unsigned char interface is refused when a short one is being read.
    if (it == known.end() || it->second != kind) refuse_tensor_record(d, "bad tensor interface reference");
    return static_cast<I const*>(*slot);
  }
  const int32_t offset = d.simple_deserialize<int32_t>();
  const float scale = ifc_detail::bits_to_float(d.simple_deserialize<uint32_t>());
  // Goes straight to to_crate, not through from_exemplar, so two blob records with equal offset
  // and scale stay distinct objects and neither enters the interning map.
  I const* made = to_crate(*d.graph, I(offset, scale));
  // Recording the kind and filling the slot belong together: a later reference finds the slot set
  // and is accepted only if the address is in this table.
  known.emplace(made, kind);
  *slot = const_cast<I*>(made);
  return made;
}

}  // namespace kora

// The member templates are defined in this source file, so a further code type needs a line both
// here and in the make_interface list below to link.
template class ScaleOffsetInterface<unsigned char>;
template class ScaleOffsetInterface<signed char>;
template class ScaleOffsetInterface<unsigned short>;
template class ScaleOffsetInterface<short>;
template class ScaleOffsetInterface<int>;
template struct kora::make_interface<ScaleOffsetInterface<unsigned char>>;
template struct kora::make_interface<ScaleOffsetInterface<signed char>>;
template struct kora::make_interface<ScaleOffsetInterface<unsigned short>>;
template struct kora::make_interface<ScaleOffsetInterface<short>>;
template struct kora::make_interface<ScaleOffsetInterface<int>>;
