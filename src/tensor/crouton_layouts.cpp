// Instances of the crouton layouts and of their tensor types.
#include "tensor/concrete_tensor_impl.h"
#include "tensor/layout_crouton.h"

#define KDU_INSTANTIATE_CROUTON_LAYOUT(L) template class LayoutTensor<Ldefs::L>;
KDU_CROUTON_LDEFS(KDU_INSTANTIATE_CROUTON_LAYOUT)
#undef KDU_INSTANTIATE_CROUTON_LAYOUT

#define KDU_INSTANTIATE_CROUTON_CONCRETE(T) template class ConcreteTensor<Tdefs::T>;
KDU_CROUTON_TDEFS(KDU_INSTANTIATE_CROUTON_CONCRETE)
#undef KDU_INSTANTIATE_CROUTON_CONCRETE
