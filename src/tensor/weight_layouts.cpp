// Instances of the weight layouts and of the weight tensor types.
#include "tensor/concrete_tensor_impl.h"
#include "tensor/layout_weight.h"
#include "tensor/tensor_factory_impl.h"

// Expands the weight layout and weight type lists into explicit template instantiations, then
// offers one function that registers weight tensor types for deserialization. A type's
// instantiation and its registration are separate steps.
#define KDU_INSTANTIATE_WEIGHT_LAYOUT(L) template class LayoutTensor<Ldefs::L>;
KDU_WEIGHT_LDEFS(KDU_INSTANTIATE_WEIGHT_LAYOUT)
#undef KDU_INSTANTIATE_WEIGHT_LAYOUT

#define KDU_INSTANTIATE_WEIGHT_CONCRETE(T) template class ConcreteTensor<Tdefs::T>;
KDU_WEIGHT_TDEFS(KDU_INSTANTIATE_WEIGHT_CONCRETE)
#undef KDU_INSTANTIATE_WEIGHT_CONCRETE

namespace kora {

int register_weight_tensor_types() {
  using namespace Tdefs;
  // Adds up the results of three registration calls. C++ does not fix the order in which these
  // operands run, so nothing may depend on it.
  return reg_tens_for_deser<ConcreteTensor<SWeights>, ConcreteTensor<SWeights_TCM>, ConcreteTensor<pkSWeights>,
                            ConcreteTensor<pkSWeights_TCM>, ConcreteTensor<shflSWeights>,
                            ConcreteTensor<shflSWeights_TCM>, ConcreteTensor<WeightsF16_TCM>,
                            ConcreteTensor<pkWeightsF16>, ConcreteTensor<pkWeightsF16_TCM>>::f() +
         reg_tens_for_deser<ConcreteTensor<F16Weights>>::f() + reg_tens_for_deser<ConcreteTensor<F16Weights_TCM>>::f();
}

}  // namespace kora
