// The tensor-type table: the built-in codes that the prepared-graph reader
// knows from its first use, in registration order, and the registration of
// registry entries by op packages.
#include <typeinfo>

#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory_impl.h"

namespace kora {

namespace {
template <typename... Ts>
using reg_types = reg_tens_for_deser<ConcreteTensor<Ts>...>;
}  // namespace

// The 52 built-in codes. "C#B" names QUint8Crouton2x2_TCM; "c#B", "w#B",
// "cf", "Cf", "Ft" and "Ct" have no reader.
int register_builtin_tensor_types() {
  using namespace Tdefs;
  return reg_types<PlainFloat, PlainFloat5D, PlainFloat16, Int32, Int32_5D, Int32_6D, PlainFloat_TCM,
                   PlainFloat_5D_TCM, Int32_TCM, QuantUint8, QuantUint8_5D, QuantInt8, QuantInt8_5D, QuantUint8_TCM,
                   QuantUint8_5D_TCM, QuantInt8_TCM, QuantInt8_5D_TCM, QuantUint16, QuantUint16_5D, QuantInt16,
                   QuantUint16_TCM, QuantUint16_5D_TCM, QuantInt16_TCM, QuantInt32, QUint8Crouton, QuantInt32_TCM,
                   QUint8Crouton_TCM, QInt8Crouton, QUint16Crouton, QInt8Crouton_TCM, QUint16Crouton_TCM,
                   QInt32Crouton, QInt16Crouton, QInt16Crouton_TCM, QInt32Crouton_TCM, QInt32WideCrouton,
                   QInt32WideCrouton_TCM, QFloat, QFloatCrouton, Int32Crouton, Int32Crouton_TCM, D32Float,
                   D32PaddedFloat, F16Crouton, F16Crouton_TCM, QUint8WideCrouton, QUint8WideCrouton_TCM,
                   QUint8Crouton2x2_TCM, QUint8WideCrouton2x2_TCM, PlainFloat16_TCM, PlainFloat16_5D,
                   Int32_5D_TCM>::f();
}

// "F5e", registered by the op tables that use it.
template struct reg_tens_for_deser<ConcreteTensor<Tdefs::PlainFloat16_5D_TCM>>;

int tensor_deserializer_register_ext(unsigned n, unsigned char const* keys) {
  tensor_info_map_t& m = get_tensor_info_map();
  for (unsigned i = 0; i < n; ++i) {
    tensor_info_entry const& e = m.at(keys[i]);
    // Entered under the type's own name: the reader finds the built-in
    // codes first, so an entry never changes what a code reads back as.
    if (e.has_deserializer) deserialize_tensor_register(*e.type, e.type->name(), e.deserializer);
  }
  return 0;
}

}  // namespace kora
