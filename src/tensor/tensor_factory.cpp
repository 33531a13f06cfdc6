// Tensor factories: the generic generator over the default-type table, the
// tensor-type registry, the scalar generator and the shape generator.
#include "tensor/tensor_factory.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "serialize/deserializer.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory_impl.h"
#include "tensor/tensor_shape.h"
#include "util/logging.h"

// Creates tensors on the heap from a requested rank and element type, and keeps a registry of
// tensor types under small integer keys. The generic generator searches a fixed table and calls
// the maker of the first matching row, while shape and scalar tensors have generators of their
// own. A request that can't be met returns a null pointer, which callers must check. The registry
// is built on first use and pairs each key with a type, a maker and, for some keys, a
// deserializer.
static constexpr char kLogUnit[] = "tensor";

namespace kora {

void tensor_lookup_failed(int count, Op const* op) {
  NN_LOG("%s:3197:ERROR:Lookup in %d tensor types failed (%p: <<%s>>)\n", count, static_cast<void const*>(op),
         get_op_true_name(op));
  std::fflush(stdout);
}

namespace {

struct generic_row {
  uint32_t rank;
  DType dtype;
  tensor_generator_fn gen;
};

// Rank and element type are taken from the type definition itself, so a row's key can't disagree
// with the tensor its maker builds.
template <typename T>
constexpr generic_row row() {
  return generic_row{T::layout::rank, T::dtype, &tensor_generator_lookup<ConcreteTensor<T>>::make};
}

// Searched in order; the first row whose rank and element type match wins,
// so rows 14 to 24 (whose keys repeat earlier rows) are never chosen.
constexpr generic_row kGenericRows[26] = {
    row<Tdefs::PlainFloat>(),        row<Tdefs::PlainFloat5D>(),    row<Tdefs::PlainFloat16>(),
    row<Tdefs::QuantUint8>(),        row<Tdefs::QuantUint8_5D>(),   row<Tdefs::QuantInt8>(),
    row<Tdefs::QuantInt8_5D>(),      row<Tdefs::QuantUint16>(),     row<Tdefs::QuantUint16_5D>(),
    row<Tdefs::QuantInt16>(),        row<Tdefs::QuantInt32>(),      row<Tdefs::Int32>(),
    row<Tdefs::Int32_5D>(),          row<Tdefs::Int32_6D>(),        row<Tdefs::QUint8Crouton>(),
    row<Tdefs::QInt8Crouton>(),      row<Tdefs::QUint8Crouton4x1>(), row<Tdefs::QUint8Crouton2x2>(),
    row<Tdefs::QUint16Crouton>(),    row<Tdefs::QInt16Crouton>(),   row<Tdefs::QInt32Crouton>(),
    row<Tdefs::QFloat>(),            row<Tdefs::QFloatCrouton>(),   row<Tdefs::Int32Crouton>(),
    row<Tdefs::PlainFloat16_TCM>(),  row<Tdefs::PlainFloat16_5D>(),
};

}  // namespace

// Counts table entries, not reachable ones: a maker whose row is hidden behind an earlier row with
// the same key still counts.
int generic_rows_making(tensor_generator_fn f) {
  int n = 0;
  for (generic_row const& r : kGenericRows)
    if (r.gen == f) ++n;
  return n;
}

tensor_uptr tensor_generator_lookup<Tensor>::make(Op const* op, OutputDef const& od, Graph& g) {
  for (generic_row const& r : kGenericRows) {
    // Both fields must match exactly. Types whose rows are hidden by an earlier key have to be
    // made through their own tensor_generator_lookup specialization.
    if (r.dtype == od.dtype && r.rank == od.rank) return r.gen(op, od, g);
  }
  // The 26 repeats the size of kGenericRows and feeds only the log message, so it has to change
  // along with the table.
  tensor_lookup_failed(26, op);
  return tensor_uptr(nullptr, DeleterWithDisable<Tensor>(false));
}

tensor_uptr tensor_generator_lookup<TensorShape<4>>::make(Op const* op, OutputDef const& od, Graph&) {
  // A shape tensor has no elements, so the request must carry DType::UNKNOWN as well as rank 4.
  if (od.rank == 4 && od.dtype == DType::UNKNOWN) return make_tensor_on_heap<TensorShape<4>>(od.dims);
  // The count is 0 because no table is searched here.
  tensor_lookup_failed(0, op);
  return tensor_uptr(nullptr, DeleterWithDisable<Tensor>(false));
}

tensor_uptr tensor_generator_scalar(Op const*, OutputDef const& od, void const* data, unsigned) {
  uint32_t w;
  // Four bytes are read before the type is checked, so data must be readable even when the result
  // will be null. The length argument is ignored.
  std::memcpy(&w, data, 4);
  if (od.dtype == DType::Int32) {
    int32_t v;
    std::memcpy(&v, &w, 4);
    return make_tensor_on_heap<TensorSclrDT<DType::Int32>>(v);
  }
  if (od.dtype == DType::Float32) {
    float v;
    // The bits are reinterpreted, not converted: the word 0x3F800000 becomes 1.0f here but
    // 1065353216 in the Int32 branch.
    std::memcpy(&v, &w, 4);
    return make_tensor_on_heap<TensorSclrDT<DType::Float32>>(v);
  }
  // Other element types give null without a log message, unlike the lookup generators.
  return tensor_uptr(nullptr, DeleterWithDisable<Tensor>(false));
}

namespace {

template <typename T>
tensor_info_entry entry_of(bool with_deserializer) {
  using C = ConcreteTensor<T>;
  // The flag and the pointer are set together, so an entry marked false has a null deserializer;
  // tensor_deserializer_register_ext tests the flag before using the pointer.
  return tensor_info_entry{&typeid(C), with_deserializer,
                           with_deserializer ? &tensor_deserializer<C> : nullptr,
                           &tensor_generator_lookup<C>::make};
}

tensor_info_map_t build_tensor_info_map() {
  tensor_info_map_t m;
  auto put = [&m](uint8_t key, tensor_info_entry e) { m.emplace(key, e); };  // first entry of a key stays
  tensor_info_entry generic{&typeid(Tensor), false, nullptr, &tensor_generator_lookup<Tensor>::make};
  // Callers of tensor_deserializer_register_ext pass these keys as bytes, so renumbering would
  // make them select other types. A key that is not in the map makes its m.at throw.
  put(0, generic);
  put(1, generic);
  put(2, entry_of<Tdefs::PlainFloat>(false));
  put(3, entry_of<Tdefs::PlainFloat_TCM>(false));
  put(4, entry_of<Tdefs::PlainFloat16>(false));
  put(5, entry_of<Tdefs::PlainFloat16_TCM>(false));
  put(6, entry_of<Tdefs::D32Float>(false));
  put(7, entry_of<Tdefs::D32PaddedFloat>(false));
  put(8, entry_of<Tdefs::Int32>(false));
  put(9, entry_of<Tdefs::Int32_TCM>(false));
  put(10, entry_of<Tdefs::Int32Crouton>(false));
  put(11, entry_of<Tdefs::Int32Crouton_TCM>(false));
  put(12, entry_of<Tdefs::QuantUint8>(false));
  put(13, entry_of<Tdefs::QuantUint8_TCM>(false));
  put(14, entry_of<Tdefs::QuantInt8>(false));
  put(15, entry_of<Tdefs::QuantInt8_TCM>(false));
  put(16, entry_of<Tdefs::QuantUint16>(false));
  put(17, entry_of<Tdefs::QuantUint16_TCM>(false));
  put(18, entry_of<Tdefs::QuantInt16>(false));
  put(19, entry_of<Tdefs::QuantInt16_TCM>(false));
  put(20, entry_of<Tdefs::QuantInt32>(false));
  put(21, entry_of<Tdefs::QuantInt32_TCM>(false));
  put(22, entry_of<Tdefs::QUint8Crouton>(false));
  put(23, entry_of<Tdefs::QUint8Crouton_TCM>(false));
  put(24, entry_of<Tdefs::QInt8Crouton>(false));
  put(25, entry_of<Tdefs::QInt8Crouton_TCM>(false));
  // Keys 26, 27, 28, 32 and 40 carry a deserializer and are the only ones that
  // tensor_deserializer_register_ext registers.
  put(26, entry_of<Tdefs::QUint8Crouton4x1>(true));
  put(27, entry_of<Tdefs::QUint8Crouton4x1_TCM>(true));
  put(28, entry_of<Tdefs::QUint8Crouton2x2>(true));
  put(29, entry_of<Tdefs::QUint8Crouton2x2_TCM>(false));
  put(30, entry_of<Tdefs::QUint8WideCrouton>(false));
  put(31, entry_of<Tdefs::QUint8WideCrouton_TCM>(false));
  put(32, entry_of<Tdefs::QUint8WideCrouton2x2>(true));
  put(33, entry_of<Tdefs::QUint8WideCrouton2x2_TCM>(false));
  put(34, entry_of<Tdefs::QUint16Crouton>(false));
  put(35, entry_of<Tdefs::QUint16Crouton_TCM>(false));
  put(36, entry_of<Tdefs::QInt32Crouton>(false));
  put(37, entry_of<Tdefs::QInt32Crouton_TCM>(false));
  put(38, entry_of<Tdefs::QInt32WideCrouton>(false));
  put(39, entry_of<Tdefs::QInt32WideCrouton_TCM>(false));
  // Written out by hand because entry_of would wrap the type in ConcreteTensor, which
  // TensorShape<4> is not.
  put(40, tensor_info_entry{&typeid(TensorShape<4>), true, &tensor_deserializer<TensorShape<4>>,
                            &tensor_generator_lookup<TensorShape<4>>::make});
  put(41, entry_of<Tdefs::F16Crouton>(false));
  put(42, entry_of<Tdefs::F16Crouton_TCM>(false));
  return m;
}

}  // namespace

tensor_info_map_t& get_tensor_info_map() {
  // A function-local static is built once, on the first call, even if threads race to it. Callers
  // share this one mutable map, and later changes to it are not locked.
  static tensor_info_map_t map = build_tensor_info_map();
  return map;
}

bool tensor_code_reads_back(char const* code, tensor_deserializer_fn own) {
  DeserializerRegistryLinks links = fetch_deserializer_registries();
  // Without a lookup function nothing can contradict the code, so the answer is true.
  if (links.find_tensor == nullptr) return true;
  TensorDeserFn found = links.find_tensor(links.tensor_registry, std::string_view(code));
  // An unregistered code also passes; only a code held by a different deserializer gives false.
  return found == nullptr || found == own;
}

}  // namespace kora
