// Vector form of the 2x2 stride-2 8-bit max pooling slice kernel.
#include <cstdint>

#include "intrinsic/pooling_kernels_internal.h"
#include "kernels/pooling_kernels.h"

namespace kdu::poolk {

bool pooling_fast_available() { return false; }

void maxpoolb2x2_slice_fast(const CroutonView* out, const CroutonView* in, uint32_t zero_word,
                            uint32_t requant_word) {
  kdu::kernels::maxpoolb2x2_slice_plain(out, in, zero_word, requant_word);
}

}  // namespace kdu::poolk
