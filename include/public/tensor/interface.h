#pragma once
// Quantisation interfaces: how a stored element relates to a real number.
// PlainInterface<float|int|Float16> store values directly, NullInterface
// stores nothing, ScaleOffsetInterface<T> keeps real = (code - offset) *
// scale over five integer element types. Plain interfaces are process-wide
// singletons; scale-offset interfaces are immutable and interned per graph.
//
// Encoding rounds to nearest with ties to even after adding the zero point
// and saturates; a NaN encodes as the zero point's code (the offset clamped
// to the element range) in a scale-offset interface and as 0 in
// PlainInterface<int>.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>

#include "kdu_export.h"
#include "saturate.h"
#include "tensor/dtype.h"
#include "tensor/float16.h"

class Graph;
namespace kora {
class Serializer;
class Deserializer;
}  // namespace kora

class KDU_EXPORT Interface {
 public:
  virtual void write_float(void* p, float x) const = 0;
  virtual float read_float(void const* p) const = 0;
  virtual unsigned element_size() const = 0;
  virtual void write_floats(void* p, float const* xs, unsigned n) const;
  virtual void read_floats(float* out, void const* p, unsigned n) const;
  virtual float get_scale() const;
  virtual float get_scale_recip() const;
  virtual int get_offset() const;
  virtual void serialize(kora::Serializer& s) const;
  virtual bool compare_eq_same_type(Interface const* other) const = 0;

  // Same object, or same dynamic type and compare_eq_same_type.
  bool compare_equal(Interface const& other) const;

 protected:
  Interface() = default;
  Interface(Interface const&) = default;
  Interface& operator=(Interface const&) = default;
  ~Interface() = default;  // interfaces are never deleted through the base
};

class KDU_EXPORT NullInterface final : public Interface {
 public:
  NullInterface() = default;
  void write_float(void* p, float x) const override;
  float read_float(void const* p) const override;
  unsigned element_size() const override;
  void write_floats(void* p, float const* xs, unsigned n) const override;
  void read_floats(float* out, void const* p, unsigned n) const override;
  bool compare_eq_same_type(Interface const* other) const override;
  static NullInterface const& instance();
};

namespace kora {
namespace ifc_detail {
inline float bits_to_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t float_to_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
}  // namespace ifc_detail
}  // namespace kora

template <typename T>
class PlainInterface;

template <>
class KDU_EXPORT PlainInterface<float> final : public Interface {
 public:
  using element_type = float;
  PlainInterface() = default;
  explicit PlainInterface(OutputDef const&) {}
  explicit PlainInterface(kora::Deserializer&) {}

  void write_float(void* p, float x) const override { std::memcpy(p, &x, 4); }
  float read_float(void const* p) const override {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  unsigned element_size() const override { return 4; }
  void write_floats(void* p, float const* xs, unsigned n) const override;
  void read_floats(float* out, void const* p, unsigned n) const override;
  bool compare_eq_same_type(Interface const*) const override { return true; }

  unsigned interface_hash() const { return 1; }
  int compare(PlainInterface const&) const { return 0; }
  bool compare_eq(PlainInterface const&) const { return true; }
  float convert_to_float(float const& v) const { return v; }
  float convert_from_float(float const& x) const { return x; }

  class AcsrRO;
  class Acsr {
   public:
    Acsr(float* p, PlainInterface const&) : p_(p) {}
    float value() const { return *p_; }
    float as_float() const { return *p_; }
    operator float() const { return *p_; }  // NOLINT
    void set_value(float v) { *p_ = v; }
    void set_float(float x) { *p_ = x; }
    float operator=(float x) {
      *p_ = x;
      return x;
    }
    inline AcsrRO operator=(Acsr const& o);
    inline AcsrRO operator=(AcsrRO const& o);

   private:
    float* p_;
  };
  class AcsrRO {
   public:
    AcsrRO(float const* p, PlainInterface const&) : v_(*p) {}
    explicit AcsrRO(float v) : v_(v) {}
    AcsrRO(Acsr const& a) : v_(a.value()) {}  // NOLINT
    float value() const { return v_; }
    float as_float() const { return v_; }
    operator float() const { return v_; }  // NOLINT

   private:
    float v_;
  };
};
inline PlainInterface<float>::AcsrRO PlainInterface<float>::Acsr::operator=(Acsr const& o) {
  *p_ = o.as_float();
  return AcsrRO(*p_);
}
inline PlainInterface<float>::AcsrRO PlainInterface<float>::Acsr::operator=(AcsrRO const& o) {
  *p_ = o.as_float();
  return AcsrRO(*p_);
}

template <>
class KDU_EXPORT PlainInterface<int> final : public Interface {
 public:
  using element_type = int;
  PlainInterface() = default;
  explicit PlainInterface(OutputDef const&) {}
  explicit PlainInterface(kora::Deserializer&) {}

  void write_float(void* p, float x) const override {
    int v = convert_from_float(x);
    std::memcpy(p, &v, 4);
  }
  float read_float(void const* p) const override {
    int v;
    std::memcpy(&v, p, 4);
    return float(v);
  }
  unsigned element_size() const override { return 4; }
  bool compare_eq_same_type(Interface const*) const override { return true; }

  unsigned interface_hash() const { return 1; }
  int compare(PlainInterface const&) const { return 0; }
  bool compare_eq(PlainInterface const&) const { return true; }
  // Round to nearest, ties to even, saturating; NaN gives 0.
  int convert_from_float(float const& x) const { return kora::sat_round_even<int32_t>(x); }
  float convert_to_float(int const& v) const { return float(v); }

  class AcsrRO;
  class Acsr {
   public:
    Acsr(int* p, PlainInterface const&) : p_(p) {}
    int value() const { return *p_; }
    float as_float() const { return float(*p_); }
    operator float() const { return float(*p_); }  // NOLINT
    void set_value(int v) { *p_ = v; }
    void set_float(float x) { *p_ = kora::sat_round_even<int32_t>(x); }
    float operator=(float x) {
      set_float(x);
      return x;
    }
    inline AcsrRO operator=(Acsr const& o);
    inline AcsrRO operator=(AcsrRO const& o);

   private:
    int* p_;
  };
  class AcsrRO {
   public:
    AcsrRO(int const* p, PlainInterface const&) : v_(*p) {}
    explicit AcsrRO(int v) : v_(v) {}
    AcsrRO(Acsr const& a) : v_(a.value()) {}  // NOLINT
    int value() const { return v_; }
    float as_float() const { return float(v_); }
    operator float() const { return float(v_); }  // NOLINT

   private:
    int v_;
  };
};
inline PlainInterface<int>::AcsrRO PlainInterface<int>::Acsr::operator=(Acsr const& o) {
  set_float(o.as_float());
  return AcsrRO(*p_);
}
inline PlainInterface<int>::AcsrRO PlainInterface<int>::Acsr::operator=(AcsrRO const& o) {
  set_float(o.as_float());
  return AcsrRO(*p_);
}

template <>
class KDU_EXPORT PlainInterface<Float16> final : public Interface {
 public:
  using element_type = Float16;
  PlainInterface() = default;
  explicit PlainInterface(OutputDef const&) {}
  explicit PlainInterface(kora::Deserializer&) {}

  // Values beyond +-65504 store the largest finite half of their sign; a NaN
  // stays a NaN.
  void write_float(void* p, float x) const override;
  float read_float(void const* p) const override;
  unsigned element_size() const override { return 2; }
  void write_floats(void* p, float const* xs, unsigned n) const override;
  void read_floats(float* out, void const* p, unsigned n) const override;
  bool compare_eq_same_type(Interface const*) const override { return true; }

  unsigned interface_hash() const { return 1; }
  int compare(PlainInterface const&) const { return 0; }
  bool compare_eq(PlainInterface const&) const { return true; }
  static uint16_t encode(float x);
};

// Affine quantisation over T in {unsigned char, signed char, unsigned short,
// short, int}: real value = (code - offset) * scale. The reciprocal is 1.0f /
// scale, computed when the interface is built and never written out.
template <typename T>
class KDU_EXPORT ScaleOffsetInterface final : public Interface {
  static_assert(std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char> ||
                    std::is_same_v<T, unsigned short> || std::is_same_v<T, short> || std::is_same_v<T, int>,
                "unsupported element type");

 public:
  using element_type = T;
  ScaleOffsetInterface() : offset_(0), scale_(1.0f), scale_recip_(1.0f) {}
  ScaleOffsetInterface(int offset, float scale) : offset_(offset), scale_(scale), scale_recip_(1.0f / scale) {}
  explicit ScaleOffsetInterface(OutputDef const& od)
      : offset_(od.zero_offset), scale_(od.stepsize), scale_recip_(1.0f / od.stepsize) {}
  // Reads the offset word, then the scale word (no shared-object word).
  explicit ScaleOffsetInterface(kora::Deserializer& d);
  // Copies all three fields as they are.
  ScaleOffsetInterface(int offset, float scale, float recip) : offset_(offset), scale_(scale), scale_recip_(recip) {}
  ScaleOffsetInterface(ScaleOffsetInterface const&) = default;

  void write_float(void* p, float x) const override {
    T c = convert_from_float(x);
    std::memcpy(p, &c, sizeof(T));
  }
  float read_float(void const* p) const override {
    T c;
    std::memcpy(&c, p, sizeof(T));
    return convert_to_float(c);
  }
  unsigned element_size() const override { return sizeof(T); }
  void write_floats(void* p, float const* xs, unsigned n) const override;
  void read_floats(float* out, void const* p, unsigned n) const override;
  float get_scale() const override { return scale_; }
  float get_scale_recip() const override { return scale_recip_; }
  int get_offset() const override { return offset_; }
  // Shared-object word; offset and scale on the first appearance only.
  void serialize(kora::Serializer& s) const override;
  bool compare_eq_same_type(Interface const* other) const override {
    return compare_eq(*static_cast<ScaleOffsetInterface const*>(other));
  }

  unsigned interface_hash() const { return hash_of(offset_, scale_); }
  static unsigned hash_of(int offset, float scale) {
    return (uint32_t(offset) * 67169u) ^ (kora::ifc_detail::float_to_bits(scale) << 1);
  }
  int compare(ScaleOffsetInterface const& o) const {
    if (offset_ != o.offset_) return int(uint32_t(offset_) - uint32_t(o.offset_));
    if (scale_ == o.scale_) return 0;
    return (o.scale_ > scale_) ? -1 : 1;
  }
  bool compare_eq(ScaleOffsetInterface const& o) const { return offset_ == o.offset_ && scale_ == o.scale_; }

  // Encode: t = fma(x, 1/scale, offset) rounded once; round to nearest even
  // into 32 bits with saturation, then clamp to T's range.
  T convert_from_float(float x) const { return encode(std::fma(x, scale_recip_, float(offset_))); }
  float convert_to_float(T c) const {
    if constexpr (std::is_same_v<T, int>) {
      return (float(c) - float(offset_)) * scale_;
    } else {
      // In double: the difference of a code and a zero point near the
      // bottom of the int range does not fit an int.
      return float(double(int32_t(c)) - double(offset_)) * scale_;
    }
  }

  int offset() const { return offset_; }
  float scale() const { return scale_; }
  float scale_recip() const { return scale_recip_; }

  class AcsrRO;
  class Acsr {
   public:
    Acsr(T* p, ScaleOffsetInterface const& i) : p_(p), ifc_(&i) {}
    T value() const { return *p_; }
    float as_float() const { return ifc_->convert_to_float(*p_); }
    operator float() const { return as_float(); }  // NOLINT
    void set_value(T v) { *p_ = v; }
    void set_float(float x) { *p_ = ifc_->convert_from_float(x); }
    float operator=(float x) {
      set_float(x);
      return x;
    }
    float operator=(Acsr const& o) {
      float v = o.as_float();
      set_float(v);
      return v;
    }
    inline float operator=(AcsrRO const& o);
    ScaleOffsetInterface const* interface_ptr() const { return ifc_; }

   private:
    T* p_;
    ScaleOffsetInterface const* ifc_;
  };
  class AcsrRO {
   public:
    AcsrRO(T const* p, ScaleOffsetInterface const& i) : v_(*p), ifc_(&i) {}
    AcsrRO(Acsr const& a) : v_(a.value()), ifc_(a.interface_ptr()) {}  // NOLINT
    T value() const { return v_; }
    float as_float() const { return ifc_->convert_to_float(v_); }
    operator float() const { return as_float(); }  // NOLINT

   private:
    T v_;
    ScaleOffsetInterface const* ifc_;
  };

 private:
  // The saturated code of the already rounded sum t (a NaN gives the
  // offset's code).
  T encode(float t) const {
    int32_t c = kora::sat_round_even<int32_t>(t, offset_);
    if constexpr (std::is_same_v<T, int>) {
      return c;
    } else {
      constexpr int32_t lo = std::numeric_limits<T>::min();
      constexpr int32_t hi = std::numeric_limits<T>::max();
      return T(c < lo ? lo : (c > hi ? hi : c));
    }
  }

  int32_t offset_;
  float scale_;
  float scale_recip_;
};
template <typename T>
inline float ScaleOffsetInterface<T>::Acsr::operator=(AcsrRO const& o) {
  float v = o.as_float();
  set_float(v);
  return v;
}

namespace kora {

// Per-graph interning tables of the scale-offset interfaces: five ordered
// multimaps from the interface hash, for unsigned char, signed char,
// unsigned short, short and int in this order. The interned interfaces live
// in the graph's crate; clear() forgets them without freeing anything.
//
// read_from_blob records the class (index as above) of every interface read
// from a blob, so that a shared-object reference can be checked to name an
// interface of the expected class.
struct InterfaceTables {
  std::multimap<uint32_t, Interface const*> maps[5];
  std::map<void const*, unsigned> read_from_blob;
  void clear() {
    for (auto& m : maps) m.clear();
    read_from_blob.clear();
  }
  template <typename T>
  static constexpr unsigned index_of() {
    if constexpr (std::is_same_v<T, unsigned char>) return 0;
    if constexpr (std::is_same_v<T, signed char>) return 1;
    if constexpr (std::is_same_v<T, unsigned short>) return 2;
    if constexpr (std::is_same_v<T, short>) return 3;
    return 4;
  }
};

// The graph's interface tables (kept by the graph).
InterfaceTables& graph_interface_tables(Graph& g);

// Interface makers; the layout constructors take from_odef or from_deser.
template <typename I>
struct make_interface;

template <typename T>
struct make_interface<PlainInterface<T>> {
  KDU_EXPORT static PlainInterface<T> const* get_plain_ifc();
  static Interface const* from_odef(Graph&, OutputDef const&) { return get_plain_ifc(); }
  static Interface const* from_deser(Deserializer&) { return get_plain_ifc(); }
};

template <typename T>
struct KDU_EXPORT make_interface<ScaleOffsetInterface<T>> {
  using I = ScaleOffsetInterface<T>;
  // The interned interface of the definition's zero offset and step size.
  static Interface const* from_odef(Graph& g, OutputDef const& od);
  // The interned interface equal to the exemplar (offset and scale; the
  // reciprocal is not compared).
  static I const* from_exemplar(Graph& g, I const& ex);
  // A new copy of the exemplar in the graph's crate, not interned.
  static I const* to_crate(Graph& g, I const& ex);
  // Shared-object word; on first appearance offset and scale follow and the
  // interface is copied into the crate of the stream's graph.
  static Interface const* from_deser(Deserializer& d);
};

template <>
struct make_interface<NullInterface> {
  static Interface const* get_plain_ifc() { return &NullInterface::instance(); }
  static Interface const* from_odef(Graph&, OutputDef const&) { return get_plain_ifc(); }
  static Interface const* from_deser(Deserializer&) { return get_plain_ifc(); }
};

}  // namespace kora
