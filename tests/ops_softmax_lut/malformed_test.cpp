// Malformed records: each case builds one op whose tensors or parameter
// blocks do not fit together, runs it, and expects the file's failure status
// with the output untouched (every output byte keeps its marker). Run under
// the sanitizer build, nothing is read or written outside a tensor.
#include <cstring>

#include "lut_test_util.h"

namespace {

using namespace luttest;
using namespace Tdefs;

// One malformed record: a label for the trace, the status the op must return, and a builder that
// makes the tensors in a fresh OneOp. Outputs are kept non-const so that they can be marked before
// the run.
struct Case {
  char const* what;
  int status;
  std::function<void(OneOp&, std::vector<Tensor const*>& in, std::vector<Tensor*>& out)> build;
};

// Fills the output's storage with the marker 0xEE. Crouton data is reached through the block
// table, 2048 bytes a block for 8-bit and 16-bit elements alike. untouched has to walk the same
// bytes, so the branches of the two functions must change together.
void mark(Tensor* t) {
  if (auto* c = dynamic_cast<CT<QUint8Crouton>*>(t)) {
    for (unsigned i = 0; i < c->blocktab_len(); ++i) std::memset(c->blocktab_ptr()[i], 0xEE, 2048);
    return;
  }
  if (auto* c = dynamic_cast<CT<QUint16Crouton>*>(t)) {
    for (unsigned i = 0; i < c->blocktab_len(); ++i) std::memset(c->blocktab_ptr()[i], 0xEE, 2048);
    return;
  }
  std::memset(t->raw_data(), 0xEE, t->total_storage_bytes());
}
// Compares whole blocks, or the whole flat storage, so a stray write into padding is found as well
// as one into the data.
bool untouched(Tensor* t) {
  auto all = [](void const* p, unsigned n) {
    auto const* b = static_cast<uint8_t const*>(p);
    for (unsigned i = 0; i < n; ++i)
      if (b[i] != 0xEE) return false;
    return true;
  };
  if (auto* c = dynamic_cast<CT<QUint8Crouton>*>(t)) {
    for (unsigned i = 0; i < c->blocktab_len(); ++i)
      if (!all(c->blocktab_ptr()[i], 2048)) return false;
    return true;
  }
  if (auto* c = dynamic_cast<CT<QUint16Crouton>*>(t)) {
    for (unsigned i = 0; i < c->blocktab_len(); ++i)
      if (!all(c->blocktab_ptr()[i], 2048)) return false;
    return true;
  }
  return all(t->raw_data(), t->total_storage_bytes());
}

// A parameter block of n words whose contents are not set here; the cases that use it differ in
// its size or in the tensor shapes.
Tensor const* words(OneOp& t, unsigned n) { return t.flat<Int32>({1, 1, 1, n}); }

TEST(Malformed, EachRecordEndsInItsStatusWithNothingWritten) {
  std::vector<std::pair<std::string, Case>> cases = {
      {"Softmax@fB*2.t", {"output smaller than input", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint8>({1, 2, 2, 16}), t.scalar<DType::Float32>(1.0f)};
         out = {t.flat<QuantUint8>({1, 2, 1, 16})};
       }}},
      {"Softmax@ff.fB.t", {"fast path, depth differs", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint8>({1, 1, 3, 20}), t.scalar<DType::Float32>(1.0f)};
         out = {t.flat<PlainFloat>({1, 1, 3, 19})};
       }}},
      {"Softmax@ff.fH.t", {"16-bit pairs, batch differs", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint16>({2, 1, 3, 2}), t.scalar<DType::Float32>(1.0f)};
         out = {t.flat<PlainFloat>({1, 1, 3, 2})};
       }}},
      {"Softmax.d2@fB*2.t.fB", {"depth-2 table too small", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint8>({1, 1, 3, 2}), t.scalar<DType::Float32>(1.0f), t.flat<QuantUint8>({1, 1, 1, 128})};
         // The shapes agree, but the table has 128 entries, and a difference of two 8-bit codes
         // can be as large as 255.
         out = {t.flat<QuantUint8>({1, 1, 3, 2})};
       }}},
      {"Softmax.d2@fB*2.t.fB", {"depth-2 output shorter", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint8>({1, 1, 8, 2}), t.scalar<DType::Float32>(1.0f), t.flat<QuantUint8>({1, 1, 1, 256})};
         out = {t.flat<QuantUint8>({1, 1, 4, 2})};
       }}},
      {"Softmax_Crouton_smalld@cB*2.fi", {"parameter block too small", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.crouton<QUint8Crouton>({1, 2, 2, 8}), words(t, 16)};
         out = {t.crouton<QUint8Crouton>({1, 2, 2, 8})};
       }}},
      {"Softmax_Crouton_smalld@cB*2.fi", {"small depth, shapes differ", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.crouton<QUint8Crouton>({1, 9, 2, 8}), words(t, 32)};
         // Nine rows need a second block in height where two rows need one, so a walk over the
         // input's blocks would run past the output's block table.
         out = {t.crouton<QUint8Crouton>({1, 2, 2, 8})};
       }}},
      {"tanh_16@cH*2.fi", {"tanh, output with fewer blocks", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.crouton<QUint16Crouton>({1, 9, 4, 32}), words(t, 4)};
         out = {t.crouton<QUint16Crouton>({1, 8, 4, 32})};
       }}},
      {"Swish_16@fH*2.fi", {"swish block of five words", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint16>({1, 1, 1, 64}), words(t, 5)};
         out = {t.flat<QuantUint16>({1, 1, 1, 64})};
       }}},
      {"Swish_16@fH*2.fi", {"swish, output shorter", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint16>({1, 1, 1, 64}), words(t, 6)};
         // Six words here, one more than in the case above, which leaves the output, one element
         // short, as the mismatch.
         out = {t.flat<QuantUint16>({1, 1, 1, 63})};
       }}},
      {"Elu_16@fH*2.t", {"elu, output shorter", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint16>({1, 1, 2, 64}), t.scalar<DType::Float32>(1.0f)};
         out = {t.flat<QuantUint16>({1, 1, 1, 64})};
       }}},
      {"Log_16@cH*2", {"log, shapes differ", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.crouton<QUint16Crouton>({1, 4, 4, 32})};
         // Depths 32 and 31 take the same number of blocks, so comparing block counts would miss
         // this; the dimensions themselves have to be compared.
         out = {t.crouton<QUint16Crouton>({1, 4, 4, 31})};
       }}},
      {"Round16@fH*2", {"round, shapes differ", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint16>({1, 3, 4, 32})};
         out = {t.flat<QuantUint16>({1, 2, 4, 32})};
       }}},
      {"Atan_16@fH*2", {"atan, shapes differ", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint16>({1, 1, 4, 32})};
         out = {t.flat<QuantUint16>({1, 1, 2, 32})};
       }}},
      {"ElementWiseSign@fB*2", {"sign, shapes differ", 255, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<QuantUint8>({1, 1, 9, 32})};
         out = {t.flat<QuantUint8>({1, 1, 8, 32})};
       }}},
      {"Clamp@ff*4", {"clamp, empty bound", -1, [](OneOp& t, auto& in, auto& out) {
         in = {t.flat<PlainFloat>({1, 1, 1, 4}), t.flat<PlainFloat>({1, 1, 1, 0}), t.flat<PlainFloat>({1, 1, 1, 1})};
         // The lower bound has no element at all, so there is nothing to read. The two clamp cases
         // expect -1 where the others expect 255.
         out = {t.flat<PlainFloat>({1, 1, 1, 4})};
       }}},
      {"Clamp@ff*4", {"clamp, output shorter", -1, [](OneOp& t, auto& in, auto& out) {
         // Both bounds hold one element this time, so the output, 3 elements for 4 inputs, is what
         // the op must refuse.
         auto* lo = t.flat<PlainFloat>({1, 1, 1, 1});
         auto* hi = t.flat<PlainFloat>({1, 1, 1, 1});
         at(hi, 0, 0, 0, 0) = 1.0f;
         in = {t.flat<PlainFloat>({1, 1, 1, 4}), lo, hi};
         out = {t.flat<PlainFloat>({1, 1, 1, 3})};
       }}},
  };
  for (auto& [sig, c] : cases) {
    SCOPED_TRACE(sig + ": " + c.what);
    OneOp t;
    std::vector<Tensor const*> in;
    std::vector<Tensor*> out;
    c.build(t, in, out);
    // Marking has to come after the tensors are built and before the op runs; otherwise untouched
    // would compare against the wrong bytes.
    for (Tensor* o : out) mark(o);
    std::vector<Tensor const*> outs(out.begin(), out.end());
    std::string log;
    // The expected status also proves that the blob loaded, since run_op returns -999 when it does
    // not.
    EXPECT_EQ(run_op(t, sig, in, outs, &log), c.status);
    EXPECT_NE(log.find(":ERROR:"), std::string::npos) << log;
    for (Tensor* o : out) EXPECT_TRUE(untouched(o));
  }
}

}  // namespace
