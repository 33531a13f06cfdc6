// The matrix-unit convolution op rows: execute bodies (batch loop), the
// compile step, and the load-time check of what the chosen kernel will read
// and write against the tensors' storage.
#include <algorithm>

#include "conv_opt.h"
#include "conv_prep.h"
#include "crate.h"
#include "op/load_checked_op.h"
#include "op/op_table.h"
#include "op/typical_op.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "conv_opt";

namespace kdu_conv {

using namespace kdu_mu;
using kdu_prep::round_up;
using kdu_prep::scalar_u32;

namespace {

// Lets a message stand without arguments: __VA_OPT__ emits the comma only when some follow.
// conv_fits returns the value of this expression as its verdict.
#define CONV_REJECT(fmt, ...) PREP_REJECT(fmt __VA_OPT__(, ) __VA_ARGS__)

template <typename Act>
constexpr bool is16() {
  return std::is_same_v<Act, In16>;
}

template <typename W>
constexpr bool is_packed() {
  return std::is_same_v<W, Tdefs::pkSWeights_TCM>;
}
template <typename W>
constexpr bool is_shuffled() {
  return std::is_same_v<W, Tdefs::shflSWeights_TCM>;
}

// Picks the filler for the types at compile time and for the stride at run time. The discarded
// branches matter, because some combinations have no filler to call. The block must come in
// zeroed, since the fillers do not write each word in every case.
template <typename Act, typename W>
void fill(bool stride2, conv_params& p, CT<Act> const& out, CT<Act> const& in, CT<W> const& wt,
          CT<Tdefs::Int32_TCM> const& b, uint32_t cf, uint32_t extra) {
  // Stride-2 fillers take the table address apart from the shape, while stride-1 fillers read both
  // from the tensor.
  const uint32_t table = uint32_t(reinterpret_cast<uintptr_t>(in.blocktab_ptr()));
  if constexpr (is16<Act>()) {
    if constexpr (is_packed<W>()) {
      if (stride2) fill_conv_params_s2_u16_packed(p, out, *in.shape(), table, wt, b, cf, extra);
      else fill_conv_params_s1_u16_packed(p, out, in, wt, b, cf, extra);
    } else if constexpr (is_shuffled<W>()) {
      // No 16-bit row takes shuffled weights.
    } else {
      if (stride2) fill_conv_params_s2_u16(p, out, *in.shape(), table, wt, b, cf, extra);
      else fill_conv_params_s1_u16(p, out, in, wt, b, cf, extra);
    }
  } else {
    // Shuffled weights ignore stride2 here, which holds because the op table pairs them with the
    // stride-1 row of the second generation only.
    if constexpr (is_packed<W>()) {
      if (stride2) fill_conv_params_s2_u8_packed(p, out, *in.shape(), table, wt, b, cf, extra);
      else fill_conv_params_s1_u8_packed(p, out, in, wt, b, cf, extra);
    } else if constexpr (is_shuffled<W>()) {
      fill_conv_params_s1_u8_shuffled(p, out, in, wt, b, cf, extra);
    } else {
      if (stride2) fill_conv_params_s2_u8(p, out, *in.shape(), table, wt, b, cf, extra);
      else fill_conv_params_s1_u8(p, out, in, wt, b, cf, extra);
    }
  }
}

// Block table entries of one batch, computed from padded sizes: 16 rows, 16 columns and 64
// channels with K = 8 give 2 * 2 * 2 = 8.
uint32_t batch_blocks(Shape<4> const& s, uint32_t K) { return (s.padded[1] / 8) * (s.padded[2] / K) * (s.padded[3] / 32); }

template <typename Act, typename W>
int conv_impl(Row row, CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b, uint32_t cf,
              uint32_t extra) {
  const bool s2 = row == Row::s2 || row == Row::s2_gen2;
  // A local copy, so the loop below can move its table addresses without touching shared state.
  conv_params p{};
  fill<Act, W>(s2, p, out, in, wt, b, cf, extra);
  const uint32_t B = out.shape()->dims[0];
  // Without output batches no kernel is called, and the op still reports success.
  if (B == 0) return 0;
  constexpr uint32_t K = is16<Act>() ? 4 : 8;
  // Distance in bytes between the tables of two successive batches, at 4 bytes per entry: 8 blocks
  // make a step of 32.
  const uint32_t in_bytes = 4 * batch_blocks(*in.shape(), K), out_bytes = 4 * batch_blocks(*out.shape(), K);
  Shape<4> const& ws = *wt.shape();
  // Chosen once for all batches. It has to follow fill, which stores the row padding that the
  // choice reads.
  KernelRef const& k = choose_kernel(row, is16<Act>(), ws.dims[0], ws.dims[1], cf, p.w[kCpRowPad]);
  for (uint32_t n = 0; n < B; ++n) {
    auto const* it = reinterpret_cast<char const*>(uintptr_t(p.w[kCpInput]));
    auto const* ot = reinterpret_cast<char const*>(uintptr_t(p.w[kCpOutput]));
    for (uint32_t off = 0; off < in_bytes; off += 64) __builtin_prefetch(it + off);
    for (uint32_t off = 0; off < out_bytes; off += 64) __builtin_prefetch(ot + off);
    call_kernel(k, p);
    // Only the two table addresses change from batch to batch; weights, bias and operand block
    // stay the same. This relies on the tables of successive batches lying directly behind each
    // other, and conv_fits makes sure the input holds at least as many batches as the output.
    p.w[kCpInput] += in_bytes;
    p.w[kCpOutput] += out_bytes;
  }
  return 0;
}

// Passes on where the activation controls are stored, not their content. Whoever keeps the filled
// block therefore depends on that storage staying in place.
uint32_t extra_of(CT<Tdefs::Int32> const& e) { return uint32_t(reinterpret_cast<uintptr_t>(e.data_ptr())); }

}  // namespace

template <typename Act, typename W>
int conv_layer_quant(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b,
                     Tensor const& flags) {
  // First-generation kernels take no conversion list, so its word is 0.
  return conv_impl<Act, W>(Row::s1, out, in, wt, b, scalar_u32(flags), 0);
}
template <typename Act, typename W>
int conv_layer_quant_stride2(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b) {
  // This row has no flags input, so the flags are 0 as well; fits_s2 checks with the same value.
  return conv_impl<Act, W>(Row::s2, out, in, wt, b, 0, 0);
}
template <typename Act, typename W>
int conv_layer_quant_gen2(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b,
                          Tensor const& flags, CT<Tdefs::Int32> const& extra) {
  // The second generation adds the activation controls as a fifth input, whose address ends up in
  // the parameter block.
  return conv_impl<Act, W>(Row::s1_gen2, out, in, wt, b, scalar_u32(flags), extra_of(extra));
}
template <typename Act, typename W>
int conv_layer_quant_stride2_gen2(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b,
                                  Tensor const& flags, CT<Tdefs::Int32> const& extra) {
  return conv_impl<Act, W>(Row::s2_gen2, out, in, wt, b, scalar_u32(flags), extra_of(extra));
}

namespace {

// ---- load-time checks ----

template <typename Act, typename W>
bool conv_fits(Row row, CT<Act> const& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b,
               uint32_t cf, CT<Tdefs::Int32> const* extra) {
  // Fills a scratch block just as execution does, chooses the same kernel and decodes what that
  // kernel would read and write, then compares this with the storage. A change to fill or
  // choose_kernel is thereby checked too, as long as the arguments here match those of conv_impl
  // and compile.
  const bool s2 = row == Row::s2 || row == Row::s2_gen2;
  const bool gen2 = row == Row::s1_gen2 || row == Row::s2_gen2;
  Shape<4> const& is = *in.shape();
  Shape<4> const& os = *out.shape();
  Shape<4> const& ws = *wt.shape();
  // Comes before fill, which derives addresses from these pointers.
  if (in.blocktab_ptr() == nullptr || out.blocktab_ptr() == nullptr || wt.data_ptr() == nullptr ||
      b.data_ptr() == nullptr)
    return CONV_REJECT("conv: tensors without storage");
  // fill writes nothing for this pair, so it has to be turned away before the block is used.
  if (is16<Act>() && is_shuffled<W>()) return CONV_REJECT("conv: no 16-bit kernel reads shuffled weights");
  const uint32_t fh = ws.dims[0], fw = ws.dims[1], ic = ws.dims[2];
  // Must precede fill and the reach checks: the stride-2 filler computes fW - 1 in unsigned
  // arithmetic, which would wrap for a width of 0.
  if (fh == 0 || fw == 0) return CONV_REJECT("conv: empty %ux%u filter", fh, fw);
  if (ic != is.dims[3]) return CONV_REJECT("conv: weights for %u input channels, input has %u", ic, is.dims[3]);
  // The batch loop walks one batch of block tables after the other.
  if (os.dims[0] > is.padded[0])
    return CONV_REJECT("conv: %u output batches, the input holds %u", os.dims[0], is.padded[0]);
  // The weight-width flags count only in the second generation, and each for one activation width:
  // 4-bit weights with 8-bit activations, 16-bit weights with 16-bit ones.
  const bool bnb = gen2 && !is16<Act>() && (cf & kConvFlag4BitWeights) != 0;
  const bool hhh = gen2 && is16<Act>() && (cf & kConvFlag16BitWeights) != 0;
  const uint32_t wout = ws.dims[3];
  // The weight tensor's last dimension counts byte slots. A 16-bit weight fills two and two 4-bit
  // weights share one, rounded up: 33 output channels need 66 slots, 17 slots, or 33 for plain
  // bytes.
  const uint32_t need_oc = hhh ? 2 * os.dims[3] : (bnb ? (os.dims[3] + 1) / 2 : os.dims[3]);
  if (wout < need_oc) return CONV_REJECT("conv: weights for %u output slots, %u needed", wout, need_oc);
  conv_params p{};
  fill<Act, W>(s2, p, out, in, wt, b, cf, extra ? extra_of(*extra) : 0);
  KernelRef const& k = choose_kernel(row, is16<Act>(), fh, fw, cf, p.w[kCpRowPad]);
  Geometry g;
  // Reads the geometry back out of the operand block, as the kernel will see it. The checks below
  // rest on g, so it must be decodable and agree with the filter size of the weight tensor first.
  if (!decode_geometry(k.kind, *operands(p), in_view(p)->depth, os.dims[3], g, in_view(p), out_view(p)) ||
      g.fh != fh || g.fw != fw)
    return CONV_REJECT("conv: operand block does not describe the %ux%u filter", fh, fw);
  // Where the kernel reads and writes, against the storage: the input from
  // row r and column c of its first block, the output from row 0 and the
  // column of the operand block, channels from the first of each block.
  const uint32_t s = s2 ? 2 : 1;
  // 64-bit, so the sums and the product with the stride cannot wrap and slip under a limit.
  const uint64_t oh = os.dims[1], ow = os.dims[2];
  // An empty output reads nothing, and oh - 1 would wrap for 0.
  if (oh > 0 && ow > 0) {
    // The last output row starts (oh - 1) * s rows below the first and spans fh more. With 8
    // output rows, stride 2, a filter height of 3 and g.r = 0 that is 14 + 3 = 17 rows, so an
    // input padded to 16 is refused and one padded to 24 accepted. Columns work the same way.
    if (g.r + (oh - 1) * s + fh > is.padded[1] || g.c + (ow - 1) * s + fw > is.padded[2])
      return CONV_REJECT("conv: %ux%u output reads past the input", unsigned(oh), unsigned(ow));
    // The output may start inside its first block: 30 columns from column 5 reach 35, which fits a
    // padded width of 40 but not one of 32.
    if (g.ocol + ow > os.padded[2])
      return CONV_REJECT("conv: %u output columns from column %u pass the output's %u", unsigned(ow), g.ocol,
                         os.padded[2]);
  }
  if (g.grouped && (os.padded[3] > is.padded[3])) return CONV_REJECT("conv: grouped output deeper than its input");
  if (g.in_blocks * 32 > is.padded[3]) return CONV_REJECT("conv: input depth blocks");
  // Bytes between the start of the weight storage and the first weight the kernel reads. Both
  // addresses are cut to 32 bits in the same way, so their unsigned difference is still the
  // offset. It has to be added to the kernel's need, because the padding in front uses up storage
  // too.
  const uint64_t wfirst = p.w[kCpWeights] - uint32_t(reinterpret_cast<uintptr_t>(wt.data_ptr()));
  if (wfirst + weight_bytes_needed(g) > wt.total_storage_bytes())
    return CONV_REJECT("conv: weights hold %u bytes, the kernel reads %u", wt.total_storage_bytes(),
                       unsigned(wfirst + weight_bytes_needed(g)));
  // Activation controls: the words the conversion list's first word asks for.
  Conversion cv{};
  // For the first generation cv keeps its zeroed state, which is what the bias check then
  // receives.
  if (gen2) {
    const uint32_t words = extra ? extra->total_storage_elements() : 0;
    // Guards the read of list[0] below. That word decides how long the list is, so the length is
    // checked in two steps, and kernel_conversion sees the list only after both have passed.
    if (words < 1) return CONV_REJECT("conv: empty activation controls");
    int32_t const* list = static_cast<int32_t const*>(extra->data_ptr());
    const uint32_t read = conversion_list_words(list[0]);
    if (words < read) return CONV_REJECT("conv: activation controls of %u words, %u read", words, read);
    cv = kernel_conversion(list);
  }
  // Bias and scale block: one record per output group.
  const uint64_t need = uint64_t((os.dims[3] + 31) / 32) * bias_block_group_words(gen2, is16<Act>(), cv);
  if (b.total_storage_elements() < need)
    return CONV_REJECT("conv: bias block of %u words, %u needed", b.total_storage_elements(), unsigned(need));
  return true;
}

template <typename Act, typename W>
bool fits_s1(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b, Tensor const& f) {
  // These adapters repeat the parameter lists of the execute bodies, so that typed_fits can pair
  // the two. Row, flags and list must be the ones the matching body uses.
  return conv_fits<Act, W>(Row::s1, out, in, wt, b, scalar_u32(f), nullptr);
}
template <typename Act, typename W>
bool fits_s2(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b) {
  return conv_fits<Act, W>(Row::s2, out, in, wt, b, 0, nullptr);
}
template <typename Act, typename W>
bool fits_s1_gen2(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b, Tensor const& f,
                  CT<Tdefs::Int32> const& e) {
  // The address of e is never null, so the second-generation path in conv_fits always has a list
  // to inspect.
  return conv_fits<Act, W>(Row::s1_gen2, out, in, wt, b, scalar_u32(f), &e);
}
template <typename Act, typename W>
bool fits_s2_gen2(CT<Act>& out, CT<Act> const& in, CT<W> const& wt, CT<Tdefs::Int32_TCM> const& b, Tensor const& f,
                  CT<Tdefs::Int32> const& e) {
  return conv_fits<Act, W>(Row::s2_gen2, out, in, wt, b, scalar_u32(f), &e);
}

// ---- the op class ----

template <auto F, bool (*Fits)(Op const&), typename Act, typename W, Row R>
class ConvOptOp : public kora::LoadCheckedOp<kora::TypicalOp<F, 0x8u>, Fits> {
  using Base = kora::LoadCheckedOp<kora::TypicalOp<F, 0x8u>, Fits>;

 public:
  using Base::Base;
  using Base::flag_word;
  using Base::impl_fn;

  // Does the work of fill and choose_kernel once and returns a runner with its finished block, so
  // that running the op goes straight to the kernel. The block holds raw addresses of tables,
  // weights, bias and controls, which must still be valid when the runner is called.
  kora::Executable::ItemType compile() const override {
    Tensor const* out = this->get_input_output(0, false);
    // A runner calls its kernel once, so any batch count other than 1 is left to the base class.
    if (out->dim(0) != 1) return Base::compile();
    // The casts are unchecked and rely on the template arguments naming the types this op's row
    // was registered with.
    auto const& o = static_cast<CT<Act> const&>(*out);
    auto const& in = static_cast<CT<Act> const&>(*this->get_input_output(0, true));
    auto const& wt = static_cast<CT<W> const&>(*this->get_input_output(1, true));
    auto const& b = static_cast<CT<Tdefs::Int32_TCM> const&>(*this->get_input_output(2, true));
    const auto [ni, no] = this->num_inputs_outputs();
    (void)no;
    const bool s2 = R == Row::s2 || R == Row::s2_gen2;
    uint32_t cf = 0, extra = 0;
    // Inputs 0 to 2 are activations, weights and bias. Input 3 holds the flags and input 4 the
    // activation controls. First-generation stride 2 stops at three inputs, so both words stay 0,
    // as in its execute body.
    if (!s2 || ni >= 4) {
      if (ni >= 4) cf = scalar_u32(*this->get_input_output(3, true));
      if (ni > 4) extra = extra_of(static_cast<CT<Tdefs::Int32> const&>(*this->get_input_output(4, true)));
    }
    conv_params* p = &params_;
    // A stride-2 block is placed in a record slot of the graph's crate, a stride-1 block in the op
    // object itself. Either way it must outlive this call, because its address is returned; a
    // local variable would not do.
    if (s2) {
      kora::Crate& crate = kora::graph_crate(*this->graph());
      auto pos = crate.add_record_slot(sizeof(conv_params), 8);
      crate.mark_constructed(pos);
      p = static_cast<conv_params*>(pos.addr);
    }
    *p = conv_params{};
    fill<Act, W>(s2, *p, o, in, wt, b, cf, extra);
    Shape<4> const& ws = *wt.shape();
    // Needs the filled block for the row padding, and the same arguments as in conv_fits, so that
    // the runner belongs to the kernel that was checked.
    KernelRef const& k = choose_kernel(R, is16<Act>(), ws.dims[0], ws.dims[1], cf, p->w[kCpRowPad]);
    // The runner casts its argument back to conv_params, so the pointer must be to exactly that
    // type.
    return {k.runner, p};
  }

 private:
  // Mutable because compile() is const yet writes the block here. Compiling again overwrites it,
  // and a runner argument handed out earlier points to the same memory.
  mutable conv_params params_{};
};

void register_weights() { kora::register_weight_tensor_types(); }

using namespace Tdefs;
using C8 = QUint8Crouton_TCM;
using C16 = QUint16Crouton_TCM;

// Each row macro ties together an execute body, its load check and a Row value. The three must
// name the same variant, since the class takes Row for compile() while the other two have theirs
// built in.
#define S1_ROW(Act, W)                                                                                            \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer_s1.opt", "ConvLayer_s1.opt", &register_weights,                            \
                       ConvOptOp<&conv_layer_quant<Act, W>,                                                     \
                                 &kora::typed_fits<&conv_layer_quant<Act, W>, &fits_s1<Act, W>>, Act, W, Row::s1>)
#define S2_ROW(Act, W)                                                                                        \
  OP_TABLE_ENTRY_CLASS(                                                                                       \
      "z::ConvLayer_s2.opt", "ConvLayer_s2.opt", &register_weights,                                           \
      ConvOptOp<&conv_layer_quant_stride2<Act, W>,                                                            \
                &kora::typed_fits<&conv_layer_quant_stride2<Act, W>, &fits_s2<Act, W>>, Act, W, Row::s2>)
// Uses the same op name as the first-generation row; the two differ in the extra input for the
// activation controls.
#define S1G2_ROW(Act, W)                                                                                          \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer_s1.opt", "ConvLayer_s1.opt", &register_weights,                            \
                       ConvOptOp<&conv_layer_quant_gen2<Act, W>,                                                \
                                 &kora::typed_fits<&conv_layer_quant_gen2<Act, W>, &fits_s1_gen2<Act, W>>, Act, W, \
                                 Row::s1_gen2>)
#define S2G2_ROW(Act, W)                                                                                       \
  OP_TABLE_ENTRY_CLASS("z::ConvLayer_s2.opt", "ConvLayer_s2.opt", &register_weights,                         \
                       ConvOptOp<&conv_layer_quant_stride2_gen2<Act, W>,                                     \
                                 &kora::typed_fits<&conv_layer_quant_stride2_gen2<Act, W>, &fits_s2_gen2<Act, W>>, \
                                 Act, W, Row::s2_gen2>)

// Lists the supported pairs of activation and weight type. 16-bit and 4-bit weights have no rows
// of their own, as they are selected through the flags. An added pair needs a branch in fill that
// really writes the block.
constexpr kora::op_table_row kConvOptOps[] = {
    S1_ROW(C8, SWeights_TCM),       S1_ROW(C8, pkSWeights_TCM),     S2_ROW(C8, SWeights_TCM),
    S2_ROW(C8, pkSWeights_TCM),     S1G2_ROW(C8, SWeights_TCM),     S1G2_ROW(C8, pkSWeights_TCM),
    S1G2_ROW(C8, shflSWeights_TCM), S2G2_ROW(C8, SWeights_TCM),     S2G2_ROW(C8, pkSWeights_TCM),
    S1_ROW(C16, SWeights_TCM),      S1_ROW(C16, pkSWeights_TCM),    S2_ROW(C16, SWeights_TCM),
    S2_ROW(C16, pkSWeights_TCM),    S1G2_ROW(C16, SWeights_TCM),    S1G2_ROW(C16, pkSWeights_TCM),
    S2G2_ROW(C16, SWeights_TCM),    S2G2_ROW(C16, pkSWeights_TCM),
};

}  // namespace

}  // namespace kdu_conv

// Stands outside the namespace, hence the qualified table name.
KDU_OP_TABLE(conv_opt, kdu_conv::kConvOptOps);
