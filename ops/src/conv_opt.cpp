// Matrix-unit convolution ops: the parameter block and its fillers, the
// kernel choice, the compile step with its runners, the batch loop of the
// execute bodies, and the load-time checks of every kernel input against
// the tensors' storage.
#include "conv_opt.h"

#include <algorithm>

#include "conv_prep.h"
#include "crate.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "op/typical_op.h"
#include "util/logging.h"

namespace kdu_conv {

using namespace kdu_mu;
using kdu_prep::round_up;

namespace {

// Parameter words are 32 bits wide, so every address stored in the block goes through this
// truncation. call_kernel and the runners widen the word again, which gives back the same pointer
// only where addresses fit in 32 bits.
inline uint32_t addr(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Columns in one block of the activation layout: a block is 8 rows by K columns by 32 channels,
// with K = 4 for 16-bit and 8 for 8-bit activations, so both kinds take 2048 bytes. Column offsets
// and block counts below depend on this value.
template <typename Act>
constexpr uint32_t crouton_cols() {
  return std::is_same_v<Act, In16> ? 4u : 8u;
}

// Writes the six words that describe one activation tensor. d[1] is the step in table entries from
// one column block to the next, d[2] the step from one row of blocks to the next. With a padded
// width of 64, a padded depth of 64 and K = 8 they are 2 and 2 * 8 = 16. The padded sizes must be
// multiples of 32 and K, since the divisions drop any remainder.
void fill_desc(uint32_t* d, uint32_t table, Shape<4> const& s, uint32_t K, uint32_t width, uint32_t height,
               uint32_t depth) {
  d[0] = table;
  d[1] = s.padded[3] / 32;
  d[2] = (s.padded[3] / 32) * (s.padded[2] / K);
  d[3] = width;
  d[4] = height;
  d[5] = depth;
}

template <typename W>
uint32_t weights_first(CT<W> const& wt) {
  // The kernel starts at the first real weight, so the padding in front of it is skipped in the
  // byte order of the layout W. conv_fits subtracts the storage start again to recover this offset
  // for its bounds check.
  Shape<4> const& s = *wt.shape();
  return addr(wt.data_ptr()) + W::layout::byte_offset(s, s.pad[0], s.pad[1], s.pad[2], s.pad[3]);
}

template <typename Act, typename W>
void fill_s1(conv_params& p, CT<Act> const& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b,
             uint32_t cf, uint32_t extra) {
  constexpr uint32_t K = crouton_cols<Act>();
  constexpr bool h16 = K == 4;
  const uint32_t mode = h16 ? kModeU16 : kModeU8;
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  Shape<4> const& ws = *wt.shape();
  // Position of the first real element inside its block, taken from the padding before it. Padding
  // of 8 rows or K columns counts as 0, because it ends on a block edge.
  const uint32_t r = is.pad[1] % 8, c = is.pad[2] % K;
  // Distance from that position to the next block edge. r = 3 gives a row_pad of 5; the outer
  // modulo turns the aligned case r = 0 into 0 instead of 8.
  const uint32_t row_pad = (8 - r) % 8, col_pad = (K - c) % K;
  const uint32_t fH = ws.dims[0], fW = ws.dims[1], IC = ws.dims[2];
  p.w[kCpWeights] = weights_first(wt);
  p.w[kCpBias] = addr(b.data_ptr());
  // The input is described from the edge of its first block, so width and height include the c
  // columns and r rows in front of the data: 30 columns starting at c = 2 are passed as 32. The
  // output below gets its plain dimensions, as its column travels in the operand block.
  fill_desc(&p.w[kCpInput], addr(in.blocktab_ptr()), is, K, is.dims[2] + c, is.dims[1] + r, round_up(is.dims[3], 32));
  fill_desc(&p.w[kCpOutput], addr(out.blocktab_ptr()), os, K, os.dims[2], os.dims[1], os.dims[3]);
  // Table entries for one batch: entries per row of blocks times the rows of blocks. The runners
  // use the counts to prefetch the tables.
  p.w[kCpInBlockCount] = p.w[kCpInput + 2] * (is.padded[1] / 8);
  p.w[kCpOutBlockCount] = p.w[kCpOutput + 2] * (os.padded[1] / 8);
  uint32_t base = (r ? kOpfRowOffset : 0u) | (c ? kOpfColOffset : 0u);
  // The output lands at column (1 - fw - c) mod K of its first block (K
  // divides 2^32, so the unsigned wrap-around keeps the residue); the 16-bit
  // form counts that column in byte columns.
  const uint32_t oc = (1u - fW - c) % K;
  // For fW = 3 and c = 1 the residue is that of -3: column 5 with K = 8, and column 1 with K = 4,
  // which is passed as 2 because each 16-bit column is two bytes wide.
  const uint32_t col_arg = h16 ? 2 * oc : oc;
  // The operand block is built in place inside the parameter block, so the kernel later reads it
  // there through operands(p) and nothing has to be copied.
  auto* ctl = reinterpret_cast<ztu_conv_ctl*>(&p.w[kCpOperands]);
  // A 1x1 filter has builders of its own, which take no filter size. The flag bit 0x8 is honoured
  // on this path alone.
  if (fH == 1 && fW == 1) {
    const uint32_t f1 = base | ((cf & 0x8u) ? kOpfDeep : 0u);
    if (cf & kConvFlag4BitWeights)
      ztu_conv_ctl_s1_1x1_bnb(ctl, mode, IC, col_pad, row_pad, f1);
    else
      ztu_conv_ctl_s1_1x1(ctl, mode, IC, col_arg, row_pad, f1);
  } else {
    // Either bit of 0x2004 in the flags keeps the two additions to base below from being made.
    if ((cf & 0x2004u) == 0) {
      // Input columns left over after the output width, rounded up to whole blocks, and the column
      // padding are taken away. The sum is signed because it can fall below zero: 34 input
      // columns, 30 output columns and a col_pad of 6 give 34 - 32 - 6 = -4.
      const int64_t d = int64_t(is.dims[2]) - int64_t(round_up(os.dims[2], K)) - int64_t(col_pad);
      if (in.interface_offset() == 0 && col_pad != 0) {
        base += 2;
        // The extra 1 needs a leftover that is positive but narrower than the filter. With 40
        // input columns, 32 output columns and a col_pad of 6, d is 2, so a filter of width 3 adds
        // it and one of width 2 does not.
        if (d > 0 && d < int64_t(fW)) base += 1;
      }
    }
    // The short-depth bits pass through at the positions they have in the op's flags, while the
    // grouped flag is translated to its operand-block bit.
    const uint32_t f = base | (cf & kOpfShortDepthMask) | ((cf & kConvFlagGrouped) ? kOpfGrouped : 0u);
    // The 4-bit builder takes the input's column padding in the place where the other builder
    // takes the output column.
    if (cf & kConvFlag4BitWeights)
      ztu_conv_ctl_s1_bnb(ctl, mode, fH, fW, IC, col_pad, row_pad, f);
    else
      ztu_conv_ctl_s1(ctl, mode, fH, fW, IC, col_arg, row_pad, f);
  }
  p.w[kCpConvertList] = extra;
  // Kept for choose_kernel, which needs it to pick between the 16-bit kernels for wide filters.
  // That is why the block must be filled before the kernel is chosen.
  p.w[kCpRowPad] = row_pad;
}

template <typename Act, typename W>
void fill_s2(conv_params& p, CT<Act> const& out, Shape<4> const& is, uint32_t in_data, CT<W> const& wt,
             CT<Tdefs::Int32_TCM> const& b, uint32_t cf, uint32_t extra) {
  // Stride 2 takes the input as a shape and a table address instead of a tensor, and describes it
  // by its plain dimensions, without adding an offset. kCpRowPad is not written, so the caller
  // must hand in a zeroed block; choose_kernel does not look at that word for stride 2.
  constexpr uint32_t K = crouton_cols<Act>();
  constexpr bool h16 = K == 4;
  const uint32_t mode = h16 ? kModeU16 : kModeU8;
  Shape<4> const& os = *out.shape();
  Shape<4> const& ws = *wt.shape();
  const uint32_t fH = ws.dims[0], fW = ws.dims[1], IC = ws.dims[2];
  fill_desc(&p.w[kCpInput], in_data, is, K, is.dims[2], is.dims[1], is.dims[3]);
  fill_desc(&p.w[kCpOutput], addr(out.blocktab_ptr()), os, K, os.dims[2], os.dims[1], os.dims[3]);
  auto* ctl = reinterpret_cast<ztu_conv_ctl*>(&p.w[kCpOperands]);
  if (cf & kConvFlag4BitWeights) {
    ztu_conv_ctl_s2_bnb(ctl, mode, fH, fW, IC);
  } else {
    // Minus half the filter width, modulo K. Adding 64, a multiple of both block widths, keeps the
    // unsigned value from wrapping for ordinary widths. fW = 3 gives 63 % 8 = 7 for 8-bit, and 63
    // % 4 = 3 for 16-bit, passed as 6 byte columns.
    const uint32_t a = (64 - (fW - 1) / 2) % K;
    ztu_conv_ctl_s2(ctl, mode, fH, fW, IC, h16 ? 2 * a : a);
  }
  p.w[kCpConvertList] = extra;
  p.w[kCpWeights] = weights_first(wt);
  p.w[kCpBias] = addr(b.data_ptr());
  p.w[kCpInBlockCount] = p.w[kCpInput + 2] * (is.padded[1] / 8);
  p.w[kCpOutBlockCount] = p.w[kCpOutput + 2] * (os.padded[1] / 8);
}

}  // namespace

// The templates above are local to this source, so these macros stamp out plain named functions
// that other sources can link against, one per combination of activation and weight type.
#define KDU_FILL_S1(name, Act, W)                                                                              \
  void name(conv_params& p, CT<Act> const& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b, \
            uint32_t flags, uint32_t extra) {                                                                  \
    fill_s1<Act, W>(p, out, in, wt, b, flags, extra);                                                          \
  }
// Shuffled weights get a single filler, for 8-bit activations at stride 1. A new combination needs
// a line here and a branch in the dispatcher that calls these functions.
KDU_FILL_S1(fill_conv_params_s1_u8, In8, Tdefs::SWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u8_packed, In8, Tdefs::pkSWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u8_shuffled, In8, Tdefs::shflSWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u16, In16, Tdefs::SWeights_TCM)
KDU_FILL_S1(fill_conv_params_s1_u16_packed, In16, Tdefs::pkSWeights_TCM)
#undef KDU_FILL_S1
#define KDU_FILL_S2(name, Act, W)                                                                             \
  void name(conv_params& p, CT<Act> const& out, Shape<4> const& in_shape, uint32_t in_data, CT<W> const& wt, \
            CT<Tdefs::Int32_TCM> const& b, uint32_t flags, uint32_t extra) {                                 \
    fill_s2<Act, W>(p, out, in_shape, in_data, wt, b, flags, extra);                                          \
  }
KDU_FILL_S2(fill_conv_params_s2_u8, In8, Tdefs::SWeights_TCM)
KDU_FILL_S2(fill_conv_params_s2_u8_packed, In8, Tdefs::pkSWeights_TCM)
KDU_FILL_S2(fill_conv_params_s2_u16, In16, Tdefs::SWeights_TCM)
KDU_FILL_S2(fill_conv_params_s2_u16_packed, In16, Tdefs::pkSWeights_TCM)
#undef KDU_FILL_S2

// ---- runners ----

int call_kernel(KernelRef const& k, conv_params const& p) {
  // Turns the stored words back into pointers and calls the kernel once, for one batch. The caller
  // moves the table addresses between batches.
  auto const* wts = reinterpret_cast<uint8_t const*>(uintptr_t(p.w[kCpWeights]));
  auto const* bias = reinterpret_cast<int32_t const*>(uintptr_t(p.w[kCpBias]));
  // A KernelRef has exactly one of its two function pointers set, so the null test also decides
  // the signature. The second generation takes the conversion list as an extra argument.
  if (k.gen1 != nullptr) return k.gen1(out_view(p), in_view(p), wts, bias, operands(p));
  return k.gen2(out_view(p), in_view(p), wts, bias, operands(p),
                reinterpret_cast<int32_t const*>(uintptr_t(p.w[kCpConvertList])));
}

namespace {

void prefetch_table(uint32_t table, uint32_t count) {
  // An entry takes 4 bytes, so one 64-byte step covers 16 of them: 20 entries are 80 bytes and
  // need two prefetches, and a count of 0 issues none. These are hints and do not affect the
  // result.
  const uint32_t bytes = count * 4;
  auto const* t = reinterpret_cast<char const*>(uintptr_t(table));
  for (uint32_t off = 0; off < bytes; off += 64) __builtin_prefetch(t + off);
}

// Fetches the record first, because the table addresses and counts used afterwards are read from
// it. The counts cover one batch, which is what a runner executes.
void prefetch_record(conv_params const& p) {
  for (unsigned i = 0; i < kRunnerPrefetchLines; ++i)
    __builtin_prefetch(reinterpret_cast<char const*>(&p) + i * kRunnerPrefetchLineBytes);
  prefetch_table(p.w[kCpInput], p.w[kCpInBlockCount]);
  prefetch_table(p.w[kCpOutput], p.w[kCpOutBlockCount]);
}

}  // namespace

// Defines run_<kernel>, the function a compiled op is started through. It calls its kernel by
// name, without a KernelRef, and makes one call, so it suits a single batch. The argument must
// point to a filled conv_params. The macro has to be defined before the kernel list is included,
// as the list expands it.
#define KDU_ZTU_GEN1(name)                                                    \
  GraphStatus run_##name(void const* arg, Graph*) {                           \
    auto const& p = *static_cast<conv_params const*>(arg);                    \
    prefetch_record(p);                                                        \
    name(out_view(p), in_view(p), reinterpret_cast<uint8_t const*>(uintptr_t(p.w[kCpWeights])), \
         reinterpret_cast<int32_t const*>(uintptr_t(p.w[kCpBias])), operands(p));               \
    return 0;                                                                  \
  }
// Same runner for the second generation, which also hands over the conversion list stored in the
// block.
#define KDU_ZTU_GEN2(name)                                                                         \
  GraphStatus run_##name(void const* arg, Graph*) {                                                \
    auto const& p = *static_cast<conv_params const*>(arg);                                         \
    prefetch_record(p);                                                                             \
    name(out_view(p), in_view(p), reinterpret_cast<uint8_t const*>(uintptr_t(p.w[kCpWeights])),    \
         reinterpret_cast<int32_t const*>(uintptr_t(p.w[kCpBias])), operands(p),                    \
         reinterpret_cast<int32_t const*>(uintptr_t(p.w[kCpConvertList])));                         \
    return 0;                                                                                       \
  }
#include "kernels/matrix_unit_kernel_list.h"
#undef KDU_ZTU_GEN1
#undef KDU_ZTU_GEN2

// ---- kernel choice ----

namespace {

constexpr bool B8 = false, H16 = true;
constexpr Weights WB = Weights::w8, WH = Weights::w16, WN = Weights::w4;
// Builds name, function pointer, runner and kind from one token, so they cannot drift apart.
// run_##n must already exist, so a kernel used here has to appear in the kernel list under the
// matching generation.
#define KREF1(n, ...) \
  KernelRef { #n, &n, nullptr, &run_##n, KernelKind{__VA_ARGS__} }
#define KREF2(n, ...) \
  KernelRef { #n, nullptr, &n, &run_##n, KernelKind{__VA_ARGS__} }
using F = Family;
using S = FilterShape;

// The kind must describe what the kernel really reads: conv_fits passes it to decode_geometry, and
// the bounds checks rest on the result. The objects have static lifetime, so choose_kernel can
// return references to them.
const KernelRef kBbbS1 = KREF1(ztu_convbbb_stride1, B8, WB, false, F::s1, S::general);
const KernelRef kBbb1x1 = KREF1(ztu_convbbb1x1_stride1, B8, WB, false, F::s1x1, S::general);
const KernelRef kBbbS2 = KREF1(ztu_convbbb_stride2, B8, WB, false, F::s2, S::general);
const KernelRef kBbb1xN = KREF1(ztu_convbbb1xN_stride2, B8, WB, false, F::s2, S::one_by_n);
const KernelRef kBbbNx1 = KREF1(ztu_convbbbNx1_stride2, B8, WB, false, F::s2, S::n_by_one);
const KernelRef kHbhS1 = KREF1(ztu_convhbh_stride1, H16, WB, false, F::s1, S::general);
const KernelRef kHbh1x1 = KREF1(ztu_convhbh1x1_stride1, H16, WB, false, F::s1x1, S::general);
const KernelRef kHbhW5 = KREF1(ztu_convhbh_w5_stride1, H16, WB, false, F::wide, S::general);
const KernelRef kHbhWide = KREF1(ztu_convhbh_wide_stride1, H16, WB, false, F::wide, S::general);
const KernelRef kHbhS2 = KREF1(ztu_convhbh_stride2, H16, WB, false, F::s2, S::general);
const KernelRef kHbh1xN = KREF1(ztu_convhbh1xN_stride2, H16, WB, false, F::s2, S::one_by_n);
const KernelRef kHbhNx1 = KREF1(ztu_convhbhNx1_stride2, H16, WB, false, F::s2, S::n_by_one);
const KernelRef kG2BbbS1 = KREF2(ztu_gen2_convbbb_stride1, B8, WB, true, F::s1, S::general);
const KernelRef kG2Bbb1x1 = KREF2(ztu_gen2_convbbb1x1_stride1, B8, WB, true, F::s1x1, S::general);
const KernelRef kG2BnbS1 = KREF2(ztu_gen2_convbnb_stride1, B8, WN, true, F::bnb_s1, S::general);
const KernelRef kG2Bnb1x1 = KREF2(ztu_gen2_convbnb1x1_stride1, B8, WN, true, F::bnb_1x1, S::general);
const KernelRef kG2BbbS2 = KREF2(ztu_gen2_convbbb_stride2, B8, WB, true, F::s2, S::general);
const KernelRef kG2Bbb1xN = KREF2(ztu_gen2_convbbb1xN_stride2, B8, WB, true, F::s2, S::one_by_n);
const KernelRef kG2BbbNx1 = KREF2(ztu_gen2_convbbbNx1_stride2, B8, WB, true, F::s2, S::n_by_one);
const KernelRef kG2BnbS2 = KREF2(ztu_gen2_convbnb_stride2, B8, WN, true, F::bnb_s2, S::general);
const KernelRef kG2HbhS1 = KREF2(ztu_gen2_convhbh_stride1, H16, WB, true, F::s1, S::general);
const KernelRef kG2Hbh1x1 = KREF2(ztu_gen2_convhbh1x1_stride1, H16, WB, true, F::s1x1, S::general);
const KernelRef kG2HbhW5 = KREF2(ztu_gen2_convhbh_w5_stride1, H16, WB, true, F::wide, S::general);
const KernelRef kG2HbhWide = KREF2(ztu_gen2_convhbh_wide_stride1, H16, WB, true, F::wide, S::general);
const KernelRef kG2HhhS1 = KREF2(ztu_gen2_convhhh_stride1, H16, WH, true, F::s1, S::general);
const KernelRef kG2Hhh1x1 = KREF2(ztu_gen2_convhhh1x1_stride1, H16, WH, true, F::s1x1, S::general);
const KernelRef kG2HhhW5 = KREF2(ztu_gen2_convhhh_w5_stride1, H16, WH, true, F::wide, S::general);
const KernelRef kG2HhhWide = KREF2(ztu_gen2_convhhh_wide_stride1, H16, WH, true, F::wide, S::general);
const KernelRef kG2HbhS2 = KREF2(ztu_gen2_convhbh_stride2, H16, WB, true, F::s2, S::general);
const KernelRef kG2Hbh1xN = KREF2(ztu_gen2_convhbh1xN_stride2, H16, WB, true, F::s2, S::one_by_n);
const KernelRef kG2HbhNx1 = KREF2(ztu_gen2_convhbhNx1_stride2, H16, WB, true, F::s2, S::n_by_one);
const KernelRef kG2HhhS2 = KREF2(ztu_gen2_convhhh_stride2, H16, WH, true, F::s2, S::general);
const KernelRef kG2Hhh1xN = KREF2(ztu_gen2_convhhh1xN_stride2, H16, WH, true, F::s2, S::one_by_n);
const KernelRef kG2HhhNx1 = KREF2(ztu_gen2_convhhhNx1_stride2, H16, WH, true, F::s2, S::n_by_one);

}  // namespace

// Depends on its arguments alone. The load check, the batch loop and the compile step each call
// it, and must pass the same values, or the kernel that was checked would not be the one that
// runs.
KernelRef const& choose_kernel(Row row, bool act16, uint32_t fh, uint32_t fw, uint32_t flags, uint32_t row_pad) {
  const bool one = fh == 1 && fw == 1;
  // The width-5 kernel is taken only when the input starts inside a block. fw = 5 with row_pad = 3
  // selects it, while fw = 5 with row_pad = 0, or fw = 7, goes to the wide kernel. This matters
  // for 16-bit activations at stride 1.
  const bool w5 = fw == 5 && row_pad != 0;
  switch (row) {
    case Row::s1:
      if (!act16) return one ? kBbb1x1 : kBbbS1;
      if (one) return kHbh1x1;
      if (fw > 4) return w5 ? kHbhW5 : kHbhWide;
      return kHbhS1;
    case Row::s2:
      // Height is tested before width, so a 1x1 filter at stride 2 runs on the 1xN kernel.
      if (fh == 1) return act16 ? kHbh1xN : kBbb1xN;
      if (fw == 1) return act16 ? kHbhNx1 : kBbbNx1;
      return act16 ? kHbhS2 : kBbbS2;
    case Row::s1_gen2:
      if (!act16) {
        if (flags & kConvFlag4BitWeights) return one ? kG2Bnb1x1 : kG2BnbS1;
        return one ? kG2Bbb1x1 : kG2BbbS1;
      }
      if (flags & kConvFlag16BitWeights) {
        if (one) return kG2Hhh1x1;
        // The same split as in the first generation: widths 1 to 4 use the general kernel, 5 and
        // up the wide ones. A 1x1 filter has already returned.
        if (fw < 5) return kG2HhhS1;
        return w5 ? kG2HhhW5 : kG2HhhWide;
      }
      if (one) return kG2Hbh1x1;
      if (fw < 5) return kG2HbhS1;
      return w5 ? kG2HbhW5 : kG2HbhWide;
    case Row::s2_gen2:
      if (!act16) {
        if (fh == 1) return kG2Bbb1xN;
        if (fw == 1) return kG2BbbNx1;
        return (flags & kConvFlag4BitWeights) ? kG2BnbS2 : kG2BbbS2;
      }
      if (!(flags & kConvFlag16BitWeights)) {
        if (fh == 1) return kG2Hbh1xN;
        if (fw == 1) return kG2HbhNx1;
        return kG2HbhS2;
      }
      if (fh == 1) return kG2Hhh1xN;
      if (fw == 1) return kG2HhhNx1;
      return kG2HhhS2;
  }
  // Reached only for a row value outside the four cases; it gives the function a result on that
  // path.
  return kBbbS1;
}

}  // namespace kdu_conv
