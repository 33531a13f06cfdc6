// Instances of the weight layouts and of the weight tensor types.
#include "tensor/concrete_tensor_impl.h"
#include "tensor/layout_weight.h"

#define KDU_INSTANTIATE_WEIGHT_LAYOUT(L) template class LayoutTensor<Ldefs::L>;
KDU_WEIGHT_LDEFS(KDU_INSTANTIATE_WEIGHT_LAYOUT)
#undef KDU_INSTANTIATE_WEIGHT_LAYOUT

#define KDU_INSTANTIATE_WEIGHT_CONCRETE(T) template class ConcreteTensor<Tdefs::T>;
KDU_WEIGHT_TDEFS(KDU_INSTANTIATE_WEIGHT_CONCRETE)
#undef KDU_INSTANTIATE_WEIGHT_CONCRETE
