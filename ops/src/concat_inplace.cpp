// In-place concat of crouton tensors ("Concat_free"): the prepared graph's
// memory plan puts every data tensor on the output's blocks, at the
// positions the concatenation gives its elements, so the producers of the
// data tensors write the concatenated output themselves. The op compiles to
// no run-list entry (flag word 0x200); its allocation hook (concat_ops.h)
// asks for the output's blocks only in the binding mode of the allocator.
#include "concat_ops.h"
#include "tensor/layout_crouton.h"

namespace kora::concat_ops {

#define INPLACE_INSTANCE(T)                                                                                    \
  template <>                                                                                                  \
  GraphStatus concat_inplace_impl<Tdefs::T>(tensor_t<Tdefs::T>&, Tensor const&, tensor_t<Tdefs::T> const&,    \
                                            list_t<Tdefs::T> const&) {                                        \
    return 0;                                                                                                  \
  }

INPLACE_INSTANCE(QUint8Crouton_TCM)
INPLACE_INSTANCE(QUint8Crouton)
INPLACE_INSTANCE(QInt8Crouton_TCM)
INPLACE_INSTANCE(QInt8Crouton)
INPLACE_INSTANCE(QUint16Crouton_TCM)
INPLACE_INSTANCE(QUint16Crouton)
INPLACE_INSTANCE(F16Crouton_TCM)
INPLACE_INSTANCE(F16Crouton)
INPLACE_INSTANCE(Int32Crouton_TCM)
INPLACE_INSTANCE(Int32Crouton)

#undef INPLACE_INSTANCE

}  // namespace kora::concat_ops
