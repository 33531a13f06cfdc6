#pragma once
// The common engine of the matrix-unit convolution kernels: what a kernel
// is (activation width, weight kind, generation, operand family), the
// geometry it reads back from the operand block, and the sizes the compile
// step checks against the tensors' storage.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/matrix_unit_conv.h"
#include "matrix_unit_contract.h"

namespace kdu_mu {

enum class Weights : uint8_t { w8, w16, w4 };
enum class Family : uint8_t { s1, wide, s1x1, bnb_s1, bnb_1x1, s2, bnb_s2 };
enum class FilterShape : uint8_t { general, one_by_n, n_by_one };

struct KernelKind {
  bool act16;
  Weights wt;
  bool gen2;
  Family family;
  FilterShape shape;
};

struct Geometry {
  uint32_t fh = 0, fw = 0;
  uint32_t r = 0, c = 0;  // input start row and column inside the first block
  uint32_t ocol = 0;      // output start column
  uint32_t stride = 1;
  uint32_t B = 0;       // run bytes per tap and input block
  uint32_t B_last = 0;  // the same for the last input block (1 x 1 filters)
  uint32_t flags = 0;
  bool tap_s2x2 = false, grouped = false;
  bool taps_in_order = false;  // weight slots in the order the kernel feeds the taps (dilated kernels)
  uint32_t in_blocks = 0, wt_groups = 0, taps = 0;
  uint32_t block_bytes = 0, group_bytes = 0;
};

// The views, where given, settle an 8-bit filter wider than 8 whose shape
// the operand words leave open (9 x 1 or 1 x 9 give the same words).
bool decode_geometry(KernelKind const& k, ztu_conv_ctl const& ctl, uint32_t in_depth, uint32_t out_depth, Geometry& g,
                     CroutonView const* in = nullptr, CroutonView const* out = nullptr);
uint32_t tap_slot(Geometry const& g, uint32_t i, uint32_t j);
// The run of 32 x 32 weights (1024 bytes where the run is whole) of output
// group ob, input block ib and filter tap (i, j).
uint8_t const* weight_run(Geometry const& g, uint8_t const* wts, uint32_t ob, uint32_t ib, uint32_t i, uint32_t j);
uint64_t weight_bytes_needed(Geometry const& g);
Conversion kernel_conversion(int32_t const* cvt);
// The contract's output stage of output channel o from its exact
// accumulator, with the bias records and the conversion of the call.
uint32_t convert_output(KernelKind const& k, Conversion const& cv, int32_t const* bias, int64_t acc, uint32_t o);
// Which form of the kernels runs: the machine's best, the reference (plain
// per-pixel form), or one accumulate form of the blocked fast path (tests
// and benches compare them); vnni_common is the VNNI lanes form without the
// first generation's own 8-bit path; vnni_byte_planes the VNNI form with
// 16-bit activations as byte planes only (the word form of 16-bit
// activations off).
enum class KernelForm : uint8_t { best, reference, plain_blocks, avx2, vnni, vnni_common, vnni_byte_planes };
void force_kernel_form(KernelForm f);
int run_kernel(KernelKind const& k, CroutonView const* out, CroutonView const* in, uint8_t const* wts,
               int32_t const* bias, ztu_conv_ctl const* ctl, int32_t const* cvt);
// The dilated kernels: the taps come from the tap table.
int run_dilated(KernelKind const& k, CroutonView const* out, CroutonView const* in, uint8_t const* wts,
                int32_t const* bias, ztu_conv_ctl const* ctl, int32_t const* taps);

// The input planes of the lanes forms: up to 4 MiB kept by the thread from
// call to call (a fresh buffer costs page faults on every call), one buffer
// for all the forms since a call fills one at a time; larger copies are the
// call's own. Zeroed when first grown.
class PlaneBuffer {
 public:
  explicit PlaneBuffer(size_t bytes);
  uint8_t* data() const { return data_; }

 private:
  std::vector<uint8_t> own_;
  uint8_t* data_;
};

}  // namespace kdu_mu
