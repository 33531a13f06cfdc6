#pragma once
// Folding a 3-D filter's frames into channels: the weights [F0, H, W, Ci, Co]
// of a filter F0 frames deep become [F0 / F, H, W, ...] with F frame groups
// laid side by side along one channel axis (input channels for the 3-D
// convolution, output channels for the transposed one); the other axis is
// copied as it is. The two ops differ only in the folded axis and in the
// lines and names of their messages.
#include <cstdint>

#include "ref_tensor_access.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

namespace kdu_ref {

struct FrameFoldMessages {
  char const* unit;        // the op file's log unit
  char const* op;          // the op name in the messages
  int height_line, width_line, spatial_line, depth_line;
  char const* kept_axis;   // "output" or "input": the channel axis copied as it is
};

// Axis is 3 (input channels) or 4 (output channels). 255 on a failure, after
// its message; nothing is written then.
template <unsigned Axis, typename C>
int fold_frames_into_channels(C& out, C const& w, ConcreteTensor<Tdefs::Int32> const& factor,
                              FrameFoldMessages const& m) {
  static_assert(Axis == 3 || Axis == 4, "frames fold into input or output channels");
  constexpr unsigned Kept = 7 - Axis;
  if (factor.total_storage_elements() == 0) {
    ::kora::log_message("%s:%d:ERROR:%s: no fold factor\n", m.unit, __LINE__, m.op);
    return 255;
  }
  const int32_t F = trunc_value(float(factor.data_ptr()[0]));
  const uint32_t Fd[5] = {w.dim(0), w.dim(1), w.dim(2), w.dim(3), w.dim(4)};
  const uint32_t Gd[5] = {out.dim(0), out.dim(1), out.dim(2), out.dim(3), out.dim(4)};
  if (Gd[1] != Fd[1]) {
    ::kora::log_message("%s:%d:ERROR:Expected matching in and out height\n", m.unit, m.height_line);
    return 255;
  }
  if (Gd[2] != Fd[2]) {
    ::kora::log_message("%s:%d:ERROR:Expected matching in and out height\n", m.unit, m.width_line);
    return 255;
  }
  if (F <= 0 || int64_t(Gd[0]) * F != int64_t(Fd[0])) {
    ::kora::log_message("%s:%d:ERROR:Expected spatial depth to be %d got %d\n", m.unit, m.spatial_line,
                        F == 0 ? 0 : int(int64_t(Fd[0]) / F), int(Gd[0]));
    return 255;
  }
  if (int64_t(Fd[Axis]) * F != int64_t(Gd[Axis])) {
    ::kora::log_message("%s:%d:ERROR:Expected out depth to be %d got %d\n", m.unit, m.depth_line,
                        int(int64_t(Fd[Axis]) * F), int(Gd[Axis]));
    return 255;
  }
  if (Gd[Kept] < Fd[Kept]) {
    ::kora::log_message("%s:%d:ERROR:%s: %u %s channels for %u\n", m.unit, __LINE__, m.op, Gd[Kept], m.kept_axis,
                        Fd[Kept]);
    return 255;
  }
  weight_copier<C, C> cp(out, w);
  for (uint32_t f = 0; f < Fd[0]; ++f) {
    const uint32_t g = f / Gd[0], fp = f - g * Gd[0];
    for (uint32_t h = 0; h < Fd[1]; ++h)
      for (uint32_t x = 0; x < Fd[2]; ++x)
        for (uint32_t c = 0; c < Fd[3]; ++c)
          for (uint32_t k = 0; k < Fd[4]; ++k) {
            long io[5] = {long(fp), long(h), long(x), long(c), long(k)};
            io[Axis] += long(g) * long(Fd[Axis]);
            const long ii[5] = {long(f), long(h), long(x), long(c), long(k)};
            cp.copy(io, ii);
          }
  }
  return 0;
}

}  // namespace kdu_ref
