// z::Einsum: a reference Einstein summation over two quantised 8-bit
// operands on the scalar core. Every instance evaluates the fixed equation
// "nkctv,nkvw->nctw":
//   out[n, c, t, w] = sum over k, v of A[n, k, c, t, v] * B[n, k, v, w]
// through a general label-driven loop nest: the equation is parsed into the
// operands' label strings, labels are registered with their extents (the
// output's first, then the inputs' in order of first appearance, which
// become the summed labels), and the loops run over the output labels and,
// inside, the summed labels. Products and sums are in double; each output
// element is converted to float once and written with the output's u8
// conversion.
//
// Each operand is indexed by its labels, one index per dimension. A first
// operand of rank 4 (the row "Einsum@fB*3", or a generic one) takes the
// first four labels "nkct" (the label-count message is logged on every
// run); "v" then gets its extent from the second operand alone, and the sum
// over it does not involve the first operand:
//   out[n, c, t, w] = sum over k, v of A[n, k, c, t] * B[n, k, v, w].
// The load check refuses ranks other than these (4 or 5 for A, 4 for B and
// the output) and dimensions that give one label two extents, so that no
// index leaves its tensor.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "op/op_table.h"
#include "ref_tensor_access.h"
#include "tensor/tdefs_flat.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "einsum";

namespace {

using kdu_ref::elem_io;
template <typename T>
using CT = ConcreteTensor<T>;

constexpr std::string_view kEquation = "nkctv,nkvw->nctw";

}  // namespace

// Splits "A,B->R" into its three label strings; without "->" the result
// labels are empty.
void einsum_parse_equation(std::string_view eq, std::string& first, std::string& second, std::string& result) {
  const size_t comma = eq.find(',');
  size_t p = std::string_view::npos;
  size_t from = 0;
  while (eq.size() >= 2 && from + 2 <= eq.size()) {
    const size_t dash = eq.find('-', from);
    if (dash == std::string_view::npos || dash + 2 > eq.size()) break;
    if (eq[dash + 1] == '>') {
      p = dash;
      break;
    }
    from = dash + 1;
  }
  if (p != std::string_view::npos) {
    result = std::string(eq.substr(p + 2));
  } else {
    result.clear();
    p = eq.size();
  }
  const size_t c = comma == std::string_view::npos ? eq.size() : comma;
  first = std::string(eq.substr(0, c));
  second = c + 1 <= p ? std::string(eq.substr(c + 1, p - c - 1)) : std::string();
}

namespace {

// The label state of one evaluation.
struct labels {
  std::array<uint32_t, 256> extent{};
  std::array<bool, 256> known{};
  std::array<uint32_t, 256> index{};
  std::string out_labels;
  std::string sum_labels;

  void enter(std::string const& l, Tensor const& t, unsigned rank, bool is_output) {
    if (l.size() != rank) NN_LOG("%s:99:ERROR:input tensor's label counts should be equal to the tensor's dimension\n");
    for (unsigned i = 0; i < rank && i < l.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(l[i]);
      const uint32_t d = t.dim(i);
      if (known[c]) {
        if (extent[c] != d) NN_LOG("%s:107:ERROR:the same label should correspond to the same dimension\n");
        continue;
      }
      known[c] = true;
      extent[c] = d;
      (is_output ? out_labels : sum_labels).push_back(char(c));
    }
  }
  // The operand's indices from the current label indices.
  void indices(std::string const& l, unsigned rank, long* idx) const {
    for (unsigned i = 0; i < rank; ++i)
      idx[i] = i < l.size() ? long(index[static_cast<unsigned char>(l[i])]) : 0;
  }
};

template <typename TO, typename TA, typename TB>
struct evaluation {
  labels L;
  std::string la, lb, lr;
  elem_io<TO> xo;
  elem_io<TA> xa;
  elem_io<TB> xb;
  unsigned ra, rb, ro;
  double acc = 0.0;

  evaluation(TO const& o, TA const& a, TB const& b)
      : xo(o), xa(a), xb(b), ra(a.rank()), rb(b.rank()), ro(o.rank()) {}

  void sum_level(size_t j) {
    if (j == L.sum_labels.size()) {
      long ia[8], ib[8];
      L.indices(la, ra, ia);
      L.indices(lb, rb, ib);
      acc += double(xa.get(ia)) * double(xb.get(ib));
      return;
    }
    const unsigned char c = static_cast<unsigned char>(L.sum_labels[j]);
    for (uint32_t i = 0; i < L.extent[c]; ++i) {
      L.index[c] = i;
      sum_level(j + 1);
    }
  }
  void out_level(size_t j) {
    if (j == L.out_labels.size()) {
      acc = 0.0;
      sum_level(0);
      long io[8];
      L.indices(lr, ro, io);
      xo.put(io, float(acc));
      return;
    }
    const unsigned char c = static_cast<unsigned char>(L.out_labels[j]);
    for (uint32_t i = 0; i < L.extent[c]; ++i) {
      L.index[c] = i;
      out_level(j + 1);
    }
  }
};

template <typename TO, typename TA, typename TB>
int einsum_impl(TO& out, TA const& a, TB const& b) {
  evaluation<TO, TA, TB> e(out, a, b);
  einsum_parse_equation(kEquation, e.la, e.lb, e.lr);
  e.L.enter(e.lr, out, e.ro, true);
  e.L.enter(e.la, a, e.ra, false);
  e.L.enter(e.lb, b, e.rb, false);
  e.out_level(0);
  return 0;
}

// Whether every label the tensors carry (each tensor its first rank labels)
// has one extent in all of them.
bool extents_agree(std::string const& lr, Tensor const& out, std::string const& la, Tensor const& a,
                   std::string const& lb, Tensor const& b) {
  std::array<uint32_t, 256> extent{};
  std::array<bool, 256> known{};
  auto agree = [&](std::string const& l, Tensor const& t) {
    for (unsigned i = 0; i < t.rank() && i < l.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(l[i]);
      if (known[c] && extent[c] != t.dim(i)) return false;
      known[c] = true;
      extent[c] = t.dim(i);
    }
    return true;
  };
  return agree(lr, out) && agree(la, a) && agree(lb, b);
}

template <typename TO, typename TA, typename TB>
bool einsum_check(TO const& out, TA const& a, TB const& b) {
  if (out.rank() != 4 || (a.rank() != 4 && a.rank() != 5) || b.rank() != 4) {
    NN_LOG("%s:%d:ERROR:Einsum nkctv,nkvw->nctw needs a first operand of rank 4 or 5, a second operand and an "
           "output of rank 4, got %u, %u and %u\n",
           __LINE__, a.rank(), b.rank(), out.rank());
    return false;
  }
  std::string la, lb, lr;
  einsum_parse_equation(kEquation, la, lb, lr);
  if (!extents_agree(lr, out, la, a, lb, b)) {
    NN_LOG("%s:%d:ERROR:Einsum: a label has different extents in the operands\n", __LINE__);
    return false;
  }
  if (!kdu_ref::addressable(out) || !kdu_ref::addressable(a) || !kdu_ref::addressable(b)) {
    NN_LOG("%s:%d:ERROR:Einsum: an operand without elements\n", __LINE__);
    return false;
  }
  return true;
}

using namespace Tdefs;

template <auto F, auto C>
using Checked = kora::TypedCheckedOp<F, 0x4u, C>;

using FB = CT<QuantUint8>;
using F5B = CT<QuantUint8_5D>;

constexpr kora::op_table_row kEinsumOps[] = {
    OP_TABLE_ENTRY_CLASS("z::Einsum", "Einsum", nullptr,
                         Checked<&einsum_impl<FB, F5B, FB>, &einsum_check<FB, F5B, FB>>),
    OP_TABLE_ENTRY_CLASS("z::Einsum", "Einsum", nullptr, Checked<&einsum_impl<FB, FB, FB>, &einsum_check<FB, FB, FB>>),
    OP_TABLE_ENTRY_CLASS("z::Einsum", "Einsum", nullptr,
                         Checked<&einsum_impl<Tensor, Tensor, Tensor>, &einsum_check<Tensor, Tensor, Tensor>>),
};

}  // namespace

KDU_OP_TABLE(einsum, kEinsumOps);
