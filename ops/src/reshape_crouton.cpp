// z::Reshape_B2W and z::Reshape_B2W.tcm on croutons: the batch folded into the
// width of a one-row tensor, out(b, 0, w, d) = in(b * Wo + w, 0, 0, d), every
// channel of every started 32-channel group moved, the columns of the last
// column group beyond the width (up to 4 for 8-bit, 2 for 16-bit blocks)
// filled with the group's first pixel.
//
// z::Reshape.hw on 8-bit croutons: rows cut from one row, or rows laid side
// by side in one row, whole 256-byte block rows at a time (one batch, no
// pads, widths multiples of 8, one encoding); other pairs of one encoding
// whose depth is whole blocks and whose widths and pads are whole blocks of
// columns (any batches, any rows) move whole block rows too, pixel group by
// pixel group in row-major order; every other pair gets the same row-major
// regrouping element by element (element k of the input to element k of the
// output, requantised when the encodings differ).
//
// Records are checked at load: the batch-to-width input must hold Bo * Wo
// pixels of the output's depth, and the regrouping output as many elements
// as its input.
#include <cstdint>
#include <cstring>

#include "reshape_b2w.h"
#include "reshape_copy.h"
#include "reshape_scatter_common.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "reshape";

namespace {

using namespace kora::reshape_scatter;

// Shared body of the two batch-to-width forms; G columns per stored group
// (reshape_b2w.h).
template <typename T, unsigned G>
int crouton_b2w(CT<T>& out, CT<T> const& in) {
  crouton_b2w_run<T, G>(out, in);
  return 0;
}

template <typename T>
int crouton_b2w_q8(CT<T>& out, CT<T> const& in) {
  return crouton_b2w<T, 4>(out, in);
}
template <typename T>
int crouton_b2w_q16(CT<T>& out, CT<T> const& in) {
  return crouton_b2w<T, 2>(out, in);
}

// The block walk of one batch without pads (rows of 256 bytes moved whole):
// case A, one input row cut into Ho <= 8 rows; case B, Hi <= 8 rows laid side
// by side in one row. Widths multiples of 8, one depth, one encoding; false
// when the pair is not such a case.
template <typename T>
bool reshape_hw_blocks(CT<T>& out, CT<T> const& in) {
  Shape<4> const &is = *in.shape(), &os = *out.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (is.pad[i] != 0 || os.pad[i] != 0) return false;
  const uint32_t Hi = is.dims[1], Wi = is.dims[2], Ho = os.dims[1], Wo = os.dims[2];
  if (is.padded[0] != 1 || os.padded[0] != 1 || is.dims[3] != os.dims[3] || is.padded[3] != os.padded[3] ||
      Wi % 8 != 0 || Wo % 8 != 0 || is.padded[2] != Wi || os.padded[2] != Wo || uint64_t(Hi) * Wi != uint64_t(Ho) * Wo ||
      !same_encoding(out, in))
    return false;
  const uint32_t db = is.padded[3] / 32;
  void* const* it = in.blocktab_ptr();
  void* const* ot = out.blocktab_ptr();
  if (Hi == 1 && Ho <= 8) {  // case A
    const uint32_t n = (Wo / 8) * db, step = (Wo / 8) * db;
    for (uint32_t j = 0; j < n; ++j)
      for (uint32_t r = 0; r < Ho; ++r)
        std::memcpy(static_cast<uint8_t*>(ot[j]) + r * 256, it[j + r * step], 256);
    return true;
  }
  if (Hi > 1 && Hi <= 8 && Ho == 1) {  // case B
    const uint32_t n = (Wi / 8) * db, step = (Wi / 8) * db;
    for (uint32_t j = 0; j < n; ++j)
      for (uint32_t r = 0; r < Hi; ++r)
        std::memcpy(ot[j + r * step], static_cast<uint8_t const*>(it[j]) + r * 256, 256);
    return true;
  }
  return false;
}

template <typename T>
int reshape_hw_crouton(CT<T>& out, CT<T> const& in) {
  using E = typename CT<T>::element_type;
  if (reshape_hw_blocks(out, in)) return 0;
  if (reshape_copy_by_rows_applies(out, in)) {
    reshape_copy_by_rows(out, in);
    return 0;
  }
  const CodeStep<E> step(out, in, true);
  const uint64_t n = elems(in);
  long ii[4] = {0, 0, 0, 0}, oi[4] = {0, 0, 0, 0};
  for (uint64_t k = 0; k < n; ++k) {
    step(out.element_addr(4, oi), in.element_addr(4, ii));
    for (int i = 3; i >= 0 && ++ii[i] == long(in.dim(unsigned(i))); --i) ii[i] = 0;
    for (int i = 3; i >= 0 && ++oi[i] == long(out.dim(unsigned(i))); --i) oi[i] = 0;
  }
  return 0;
}

// ---- record checks ----

bool b2w_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  const uint64_t Bo = out.dim(0), Wo = out.dim(2), Do = out.dim(3);
  if (Bo * Wo == 0 || Do == 0) return true;
  if (out.dim(1) == 0 || in.dim(0) < Bo * Wo || in.dim(1) == 0 || in.dim(2) == 0 || in.dim(3) < Do) {
    NN_LOG("%s:70:ERROR:batch-to-width input (%u, %u, %u, %u) cannot give %llu pixels of depth %llu\n", in.dim(0),
           in.dim(1), in.dim(2), in.dim(3), (unsigned long long)(Bo * Wo), (unsigned long long)Do);
    return false;
  }
  return true;
}

bool regroup_fits(Op const& op) {
  Tensor const &out = op_out(op), &in = op_in(op);
  if (elems(out) < elems(in)) {
    NN_LOG("%s:72:ERROR:reshape output of %llu elements cannot hold %llu\n", (unsigned long long)elems(out),
           (unsigned long long)elems(in));
    return false;
  }
  return true;
}

using namespace Tdefs;

template <auto F, bool (*Fits)(Op const&)>
using Checked = CheckedOp<kora::TypicalOp<F, 0x4u>, Fits>;

constexpr kora::op_table_row kReshapeCroutonOps[] = {
    OP_TABLE_ENTRY_CLASS("z::Reshape_B2W", "Reshape_B2W", nullptr, Checked<&crouton_b2w_q8<QUint8Crouton>, &b2w_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape_B2W.tcm", "Reshape_B2W.tcm", nullptr,
                         Checked<&crouton_b2w_q8<QUint8Crouton_TCM>, &b2w_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape_B2W", "Reshape_B2W", nullptr, Checked<&crouton_b2w_q16<QUint16Crouton>, &b2w_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape_B2W.tcm", "Reshape_B2W.tcm", nullptr,
                         Checked<&crouton_b2w_q16<QUint16Crouton_TCM>, &b2w_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape_B2W", "Reshape_B2W", nullptr, Checked<&crouton_b2w_q16<F16Crouton>, &b2w_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape_B2W.tcm", "Reshape_B2W.tcm", nullptr,
                         Checked<&crouton_b2w_q16<F16Crouton_TCM>, &b2w_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape.hw", "Reshape.hw", nullptr, Checked<&reshape_hw_crouton<QUint8Crouton>, &regroup_fits>),
    OP_TABLE_ENTRY_CLASS("z::Reshape.hw", "Reshape.hw", nullptr,
                         Checked<&reshape_hw_crouton<QUint8Crouton_TCM>, &regroup_fits>),
};
static_assert(std::size(kReshapeCroutonOps) == 8, "six batch-to-width and two height-width reshapes");

}  // namespace

KDU_OP_TABLE(reshape_crouton, kReshapeCroutonOps);
