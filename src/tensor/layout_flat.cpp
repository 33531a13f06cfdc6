// Instances of the flat and D32 layouts and of their tensor types.
#include "tensor/concrete_tensor_impl.h"
#include "tensor/layout_flat.h"
#include "tensor/tdefs_flat.h"

// Explicit instantiation emits the member code of each listed layout class here, followed by the
// concrete tensor classes whose names KDU_FLAT_TDEFS hands to the macro.
template class LayoutTensor<Ldefs::Flat_8>;
template class LayoutTensor<Ldefs::Flat_16>;
template class LayoutTensor<Ldefs::Flat_32>;
template class LayoutTensor<Ldefs::Flat5D_8>;
template class LayoutTensor<Ldefs::Flat5D_16>;
template class LayoutTensor<Ldefs::Flat5D_32>;
template class LayoutTensor<Ldefs::Flat6D_32>;
template class LayoutTensor<Ldefs::R4Depth32_32>;
template class LayoutTensor<Ldefs::R4Depth32_32pad>;

// T is the bare type name, as the macro adds the Tdefs:: prefix itself.
#define KDU_INSTANTIATE_CONCRETE(T) template class ConcreteTensor<Tdefs::T>;
KDU_FLAT_TDEFS(KDU_INSTANTIATE_CONCRETE)
#undef KDU_INSTANTIATE_CONCRETE
