// Shapes from a blob that do not fit: every row refuses with its status and
// a message, and writes nothing (the output's storage keeps its marker).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quant_models.h"

namespace {

using namespace iotest;
using namespace Tdefs;

struct BadCase {
  char const* sig;
  std::function<void(OneOp&, std::vector<Tensor const*>&, Tensor*&)> make;
  int status;
};

template <typename T>
Tensor* flat(OneOp& t, std::vector<uint32_t> d, int32_t o = 0, float s = 1.0f) {
  return t.flat<T>(d, o, s);
}
template <typename T>
Tensor* crouton(OneOp& t, std::vector<uint32_t> d, int32_t o = 0, float s = 1.0f) {
  return t.crouton<T>(d, {0, 0, 0, 0}, o, s);
}
// Marks the whole storage, padding included, so a stray write shows wherever it lands. T must be
// the tensor's real type: the static_cast is unchecked, and T also selects the block table or the
// flat buffer.
template <typename T>
void fill(Tensor* t, uint8_t v) {
  auto* ct = static_cast<ConcreteTensor<T>*>(t);
  if constexpr (T::layout::chunked) {
    for (unsigned b = 0; b < ct->blocktab_len(); ++b) std::memset(ct->blocktab_ptr()[b], v, 2048);
  } else {
    std::memset(ct->raw_data(), v, ct->total_storage_bytes());
  }
}
// Reads back the same bytes that fill sets and stops at the first one that differs from v; an
// empty range counts as a match.
template <typename T>
bool all_bytes(Tensor* t, uint8_t v) {
  auto* ct = static_cast<ConcreteTensor<T>*>(t);
  auto check = [v](void const* p, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      if (static_cast<uint8_t const*>(p)[i] != v) return false;
    return true;
  };
  if constexpr (T::layout::chunked) {
    for (unsigned b = 0; b < ct->blocktab_len(); ++b)
      if (!check(ct->blocktab_ptr()[b], 2048)) return false;
    return true;
  } else {
    return check(ct->raw_data(), ct->total_storage_bytes());
  }
}

// TO must name the type of out, because fill and all_bytes cast to it. If the load fails,
// ASSERT_NE returns from this function only, so the caller's later rows still run.
template <typename TO>
void run_bad(char const* sig, std::vector<Tensor const*> inputs, Tensor* out, OneOp& t, int status) {
  SCOPED_TRACE(sig);
  // The marker goes in before the load, so the last check covers writes made by the load as well
  // as by the run.
  fill<TO>(out, 0xC3);
  Op* op = t.load(sig, inputs, {out});
  ASSERT_NE(op, nullptr);
  // Capture begins after the load, so the error text looked for below has to come from the run.
  LogCapture log;
  EXPECT_EQ(t.run(op), status);
  EXPECT_NE(log.text().find(":ERROR:"), std::string::npos);
  EXPECT_TRUE(all_bytes<TO>(out, 0xC3)) << "the output was written";
}

// The values are all zero; what the callers vary is the word count, 11 where the count itself is
// wrong and 12 where a shape is.
Tensor* params(OneOp& t, uint32_t words) {
  auto* p = t.flat<Int32>({1, 1, 1, words});
  for (uint32_t i = 0; i < words; ++i) p->data_ptr()[i] = 0;
  return p;
}

TEST(QuantizeFamilyBadShapes, EveryRowRefusesAnOutputThatCannotHoldItsInput) {
  {
    OneOp t;
    // 24 elements against 18, with only the depth differing.
    run_bad<QuantUint8>("Quantize_uint8@fB.ff", {flat<PlainFloat>(t, {1, 2, 3, 4})}, flat<QuantUint8>(t, {1, 2, 3, 3}), t, -1);
  }
  {
    OneOp t;
    run_bad<QuantUint8>("Quantize@fB.ff", {flat<PlainFloat>(t, {1, 1, 1, 300})}, flat<QuantUint8>(t, {1, 1, 1, 299}), t, -1);
  }
  {
    OneOp t;
    run_bad<QUint16Crouton>("Quantize@cH.ff", {flat<PlainFloat>(t, {1, 9, 1, 1})}, crouton<QUint16Crouton>(t, {1, 8, 1, 1}), t, -1);
  }
  {
    OneOp t;
    run_bad<QuantUint8>("Quantize@fB.fe", {flat<PlainFloat16>(t, {1, 1, 1, 200})}, flat<QuantUint8>(t, {1, 1, 1, 100}), t, -1);
  }
  {
    OneOp t;
    // Here the batch is what does not fit, 2 against 1.
    run_bad<QUint8Crouton>("Quantize.direct@cB.ce", {crouton<F16Crouton>(t, {2, 1, 1, 1})}, crouton<QUint8Crouton>(t, {1, 1, 1, 1}), t, -1);
  }
  {
    OneOp t;
    run_bad<PlainFloat>("Dequantize@ff.fB", {flat<QuantUint8>(t, {1, 1, 1, 130})}, flat<PlainFloat>(t, {1, 1, 1, 129}), t, -1);
  }
  {
    OneOp t;
    run_bad<PlainFloat>("Dequantize@ff.t", {crouton<QUint8Crouton>(t, {1, 1, 9, 1})}, flat<PlainFloat>(t, {1, 1, 8, 1}), t, -1);
  }
  {
    OneOp t;
    run_bad<PlainFloat16>("Dequantize@fe.fH", {flat<QuantUint16>(t, {1, 1, 1, 65})}, flat<PlainFloat16>(t, {1, 1, 1, 64}), t, -1);
  }
  {
    OneOp t;
    // With 16-bit blocks four columns wide, width 5 takes two blocks and width 4 takes one.
    run_bad<QUint16Crouton_TCM>("Requantize@CH*2", {crouton<QUint16Crouton_TCM>(t, {1, 1, 5, 1})},
                                crouton<QUint16Crouton_TCM>(t, {1, 1, 4, 1}), t, -1);
  }
  {
    OneOp t;
    // The one row that expects status 7 instead of -1.
    run_bad<QuantUint8>("Requantize_qi16_to_qu8@fB.fh", {flat<QuantInt16>(t, {1, 1, 1, 10}, 0, 0.1f)},
                        flat<QuantUint8>(t, {1, 1, 1, 9}, 0, 1.0f), t, 7);
  }
  {
    OneOp t;
    // Input and output shapes agree here, so the refusal has to come from the 11 parameter words.
    run_bad<QuantUint8>("linearclip@fB*2.fi", {flat<QuantUint8>(t, {1, 1, 1, 8}), params(t, 11)}, flat<QuantUint8>(t, {1, 1, 1, 8}), t, -1);
  }
  {
    OneOp t;
    run_bad<QuantUint8>("linearclip@fB*2.fi", {flat<QuantUint8>(t, {1, 1, 1, 9}), params(t, 12)}, flat<QuantUint8>(t, {1, 1, 1, 8}), t, -1);
  }
  {
    // Block grids that differ: the tile path, which refuses the short output.
    OneOp t;
    run_bad<QUint8Crouton>("linearclip@cB*2.fi", {crouton<QUint8Crouton>(t, {1, 1, 9, 1}), params(t, 12)},
                           crouton<QUint8Crouton>(t, {1, 1, 8, 1}), t, -1);
  }
  {
    OneOp t;
    run_bad<QUint8Crouton>("linearclip_simple_rq@cB*2.fi", {crouton<QUint8Crouton>(t, {2, 1, 1, 1}), params(t, 12)},
                           crouton<QUint8Crouton>(t, {1, 1, 1, 1}), t, -1);
  }
  {
    OneOp t;
    // Depth 33 spills one channel into a second 32-channel block, which the output lacks.
    run_bad<QUint8Crouton>("linearclip_same@cB.cH.fi", {crouton<QUint16Crouton>(t, {1, 1, 1, 33}), params(t, 12)},
                           crouton<QUint8Crouton>(t, {1, 1, 1, 32}), t, -1);
  }
}

}  // namespace
