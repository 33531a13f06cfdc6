/*
 * Binds element type, layout, access interface and memory class together at compile time, one
 * struct per supported combination. Each struct passes these choices to TypeDef as template
 * arguments and adds only its code string, so there is no run-time state here. The list macro then
 * names the structs again, and its expansion at the end declares a ConcreteTensor instantiation
 * for each entry. A new type therefore needs both a struct and a list entry.
 */
#pragma once
// The tensor types over the flat and D32 layouts. Codes: first letter "f"
// flat in main memory, "F" flat in TCM, "r" D32, "p" padded D32; a rank digit
// for the 5-D and 6-D types; then the element letter.
#include "tensor/concrete_tensor.h"
#include "tensor/layout_flat.h"

namespace Tdefs {

// The number ending the layout name matches the element width in bits: 32 here for float, 16 for
// Float16, 8 for the char types. Keep the two in step when adding a type.
struct PlainFloat : TypeDef<Ldefs::Flat_32, PlainInterface<float>, DType::Float32, MemoryClass::Main> {
  static constexpr char const* code = "ff";
};
// Differs from PlainFloat only in the memory class and the capital first letter of the code; the
// other _TCM types pair with their main-memory forms in the same way.
struct PlainFloat_TCM : TypeDef<Ldefs::Flat_32, PlainInterface<float>, DType::Float32, MemoryClass::TCM> {
  static constexpr char const* code = "Ff";
};
struct PlainFloat5D : TypeDef<Ldefs::Flat5D_32, PlainInterface<float>, DType::Float32, MemoryClass::Main> {
  static constexpr char const* code = "f5f";
};
// The code reads letter by letter: F for flat in TCM, 5 for the 5-D layout, f for float elements.
struct PlainFloat_5D_TCM : TypeDef<Ldefs::Flat5D_32, PlainInterface<float>, DType::Float32, MemoryClass::TCM> {
  static constexpr char const* code = "F5f";
};
struct PlainFloat16 : TypeDef<Ldefs::Flat_16, PlainInterface<Float16>, DType::Float16, MemoryClass::Main> {
  static constexpr char const* code = "fe";
};
struct PlainFloat16_TCM : TypeDef<Ldefs::Flat_16, PlainInterface<Float16>, DType::Float16, MemoryClass::TCM> {
  static constexpr char const* code = "Fe";
};
struct PlainFloat16_5D : TypeDef<Ldefs::Flat5D_16, PlainInterface<Float16>, DType::Float16, MemoryClass::Main> {
  static constexpr char const* code = "f5e";
};
struct PlainFloat16_5D_TCM : TypeDef<Ldefs::Flat5D_16, PlainInterface<Float16>, DType::Float16, MemoryClass::TCM> {
  static constexpr char const* code = "F5e";
};
struct Int32 : TypeDef<Ldefs::Flat_32, PlainInterface<int>, DType::Int32, MemoryClass::Main> {
  static constexpr char const* code = "fi";
};
struct Int32_TCM : TypeDef<Ldefs::Flat_32, PlainInterface<int>, DType::Int32, MemoryClass::TCM> {
  static constexpr char const* code = "Fi";
};
struct Int32_5D : TypeDef<Ldefs::Flat5D_32, PlainInterface<int>, DType::Int32, MemoryClass::Main> {
  static constexpr char const* code = "f5i";
};
struct Int32_5D_TCM : TypeDef<Ldefs::Flat5D_32, PlainInterface<int>, DType::Int32, MemoryClass::TCM> {
  static constexpr char const* code = "F5i";
};
// The only 6-D type here, and it has no TCM counterpart.
struct Int32_6D : TypeDef<Ldefs::Flat6D_32, PlainInterface<int>, DType::Int32, MemoryClass::Main> {
  static constexpr char const* code = "f6i";
};
// Passes the same four arguments to TypeDef as Int32, so the DType alone cannot tell the two
// apart. What separates them is the struct itself, and thus its ConcreteTensor instantiation, and
// the code, "ft" against "fi".
struct QFloat : TypeDef<Ldefs::Flat_32, PlainInterface<int>, DType::Int32, MemoryClass::Main> {
  static constexpr char const* code = "ft";
};
struct QFloat_TCM : TypeDef<Ldefs::Flat_32, PlainInterface<int>, DType::Int32, MemoryClass::TCM> {
  static constexpr char const* code = "Ft";
};
// Quantized types use ScaleOffsetInterface over the stored integer type instead of PlainInterface.
// Case carries signedness in the 8-bit and 16-bit element letters: B and H are unsigned, b and h
// signed, so codes must be compared case-sensitively.
struct QuantUint8 : TypeDef<Ldefs::Flat_8, ScaleOffsetInterface<unsigned char>, DType::QUInt8, MemoryClass::Main> {
  static constexpr char const* code = "fB";
};
struct QuantUint8_TCM : TypeDef<Ldefs::Flat_8, ScaleOffsetInterface<unsigned char>, DType::QUInt8, MemoryClass::TCM> {
  static constexpr char const* code = "FB";
};
struct QuantUint8_5D : TypeDef<Ldefs::Flat5D_8, ScaleOffsetInterface<unsigned char>, DType::QUInt8, MemoryClass::Main> {
  static constexpr char const* code = "f5B";
};
struct QuantUint8_5D_TCM : TypeDef<Ldefs::Flat5D_8, ScaleOffsetInterface<unsigned char>, DType::QUInt8, MemoryClass::TCM> {
  static constexpr char const* code = "F5B";
};
struct QuantInt8 : TypeDef<Ldefs::Flat_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::Main> {
  static constexpr char const* code = "fb";
};
struct QuantInt8_TCM : TypeDef<Ldefs::Flat_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::TCM> {
  static constexpr char const* code = "Fb";
};
struct QuantInt8_5D : TypeDef<Ldefs::Flat5D_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::Main> {
  static constexpr char const* code = "f5b";
};
struct QuantInt8_5D_TCM : TypeDef<Ldefs::Flat5D_8, ScaleOffsetInterface<signed char>, DType::QInt8, MemoryClass::TCM> {
  static constexpr char const* code = "F5b";
};
struct QuantUint16 : TypeDef<Ldefs::Flat_16, ScaleOffsetInterface<unsigned short>, DType::QUInt16, MemoryClass::Main> {
  static constexpr char const* code = "fH";
};
struct QuantUint16_TCM : TypeDef<Ldefs::Flat_16, ScaleOffsetInterface<unsigned short>, DType::QUInt16, MemoryClass::TCM> {
  static constexpr char const* code = "FH";
};
struct QuantUint16_5D : TypeDef<Ldefs::Flat5D_16, ScaleOffsetInterface<unsigned short>, DType::QUInt16, MemoryClass::Main> {
  static constexpr char const* code = "f5H";
};
struct QuantUint16_5D_TCM : TypeDef<Ldefs::Flat5D_16, ScaleOffsetInterface<unsigned short>, DType::QUInt16, MemoryClass::TCM> {
  static constexpr char const* code = "F5H";
};
struct QuantInt16 : TypeDef<Ldefs::Flat_16, ScaleOffsetInterface<short>, DType::QInt16, MemoryClass::Main> {
  static constexpr char const* code = "fh";
};
struct QuantInt16_TCM : TypeDef<Ldefs::Flat_16, ScaleOffsetInterface<short>, DType::QInt16, MemoryClass::TCM> {
  static constexpr char const* code = "Fh";
};
// Stores int like Int32 and uses the same layout, but has its own DType, QInt32, and the
// scale-offset interface.
struct QuantInt32 : TypeDef<Ldefs::Flat_32, ScaleOffsetInterface<int>, DType::QInt32, MemoryClass::Main> {
  static constexpr char const* code = "fs";
};
struct QuantInt32_TCM : TypeDef<Ldefs::Flat_32, ScaleOffsetInterface<int>, DType::QInt32, MemoryClass::TCM> {
  static constexpr char const* code = "Fs";
};
// Shares interface, DType and memory class with PlainFloat; the layout differs, and the fifth
// TypeDef argument is given explicitly as false.
struct D32Float : TypeDef<Ldefs::R4Depth32_32, PlainInterface<float>, DType::Float32, MemoryClass::Main, false> {
  static constexpr char const* code = "rf";
};
// Leaves the fifth TypeDef argument at its default, unlike D32Float, and uses the padded layout.
struct D32PaddedFloat : TypeDef<Ldefs::R4Depth32_32pad, PlainInterface<float>, DType::Float32, MemoryClass::Main> {
  static constexpr char const* code = "pf";
};

}  // namespace Tdefs

// Every flat and D32 type, in one list (used for instantiation and tests).
#define KDU_FLAT_TDEFS(X) \
  X(PlainFloat) \
  X(PlainFloat_TCM) \
  X(PlainFloat5D) \
  X(PlainFloat_5D_TCM) \
  X(PlainFloat16) \
  X(PlainFloat16_TCM) \
  X(PlainFloat16_5D) \
  X(PlainFloat16_5D_TCM) \
  X(Int32) \
  X(Int32_TCM) \
  X(Int32_5D) \
  X(Int32_5D_TCM) \
  X(Int32_6D) \
  X(QFloat) \
  X(QFloat_TCM) \
  X(QuantUint8) \
  X(QuantUint8_TCM) \
  X(QuantUint8_5D) \
  X(QuantUint8_5D_TCM) \
  X(QuantInt8) \
  X(QuantInt8_TCM) \
  X(QuantInt8_5D) \
  X(QuantInt8_5D_TCM) \
  X(QuantUint16) \
  X(QuantUint16_TCM) \
  X(QuantUint16_5D) \
  X(QuantUint16_5D_TCM) \
  X(QuantInt16) \
  X(QuantInt16_TCM) \
  X(QuantInt32) \
  X(QuantInt32_TCM) \
  X(D32Float) \
  X(D32PaddedFloat)

// An extern template declaration stops each including source file from implicitly instantiating
// the class, so the program must supply one explicit instantiation definition for every listed
// type that is used, or linking can fail. The Tdefs:: prefix is added here because the list holds
// bare names and is expanded outside that namespace.
#define KDU_EXTERN_CONCRETE(T) extern template class ConcreteTensor<Tdefs::T>;
// No semicolon follows because each expansion ends with its own. The list macro stays defined
// afterwards, so other code can expand it with a different macro.
KDU_FLAT_TDEFS(KDU_EXTERN_CONCRETE)
#undef KDU_EXTERN_CONCRETE
