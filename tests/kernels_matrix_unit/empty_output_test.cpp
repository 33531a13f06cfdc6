// Kernels given an output view with no pixels (width or height 0) write
// nothing and read nothing, on every form.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "mu_fixture.h"
#include "ztu_conv_engine.h"

namespace {

using mutest::Crouton;

// Calls the general stride 1 kernels for 8-bit and 16-bit activations in each listed form, with
// the output width, the height or both zero. They must return 0 and leave the output memory,
// padding included, as it was.
TEST(MatrixUnitKernels, EmptyOutputWritesNothing) {
  using kdu_mu::KernelForm;
  for (bool h16 : {false, true}) {
    const uint32_t e = h16 ? 2 : 1, K = h16 ? 4 : 8;
    Crouton in(e, 16, 2 * K, 64), out(e, 8, K, 64);
    ztu_conv_ctl ctl{};
    ztu_conv_ctl_s1(&ctl, h16 ? kdu_mu::kModeU16 : kdu_mu::kModeU8, 3, 3, 64, 0, 0, 0);
    // Full-size weights for two output groups, two input blocks and nine taps of 1024 bytes.
    std::vector<uint8_t> w(size_t(2) * 2 * 9 * 1024, 1);
    std::vector<int32_t> bias(2 * 64, 0x3000);
    const std::vector<uint8_t> before = out.mem;
    for (KernelForm f : {KernelForm::best, KernelForm::reference, KernelForm::plain_blocks, KernelForm::avx2,
                         KernelForm::vnni, KernelForm::vnni_common, KernelForm::vnni_byte_planes}) {
      kdu_mu::force_kernel_form(f);
      for (auto [ow, oh] : {std::pair<uint32_t, uint32_t>{0, 4}, {4, 0}, {0, 0}}) {
        const CroutonView ov = out.view(ow, oh, 64), iv = in.view(K + 2, 6, 64);
        const int r = h16 ? ztu_convhbh_stride1(&ov, &iv, w.data(), bias.data(), &ctl)
                          : ztu_convbbb_stride1(&ov, &iv, w.data(), bias.data(), &ctl);
        EXPECT_EQ(r, 0) << int(f) << " " << ow << "x" << oh;
        EXPECT_EQ(out.mem, before) << int(f) << " " << ow << "x" << oh;
      }
    }
  }
  // The forced form outlives the call that set it, so it is put back for the tests that follow.
  kdu_mu::force_kernel_form(kdu_mu::KernelForm::best);
}

}  // namespace
