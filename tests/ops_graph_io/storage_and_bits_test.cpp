// The graph I/O ops never copy from or to a tensor without storage, and the
// element-by-element copies carry float and half NaN bit patterns exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "io_test_util.h"

namespace {

using namespace iotest;
using namespace Tdefs;

// Every copying op with one end of its copy left without storage: the op
// refuses with its status, nothing is queued and nothing is written.
TEST(GraphIoStorage, ACopyWithAnEndWithoutStorageIsRefused) {
  // The status is stored per case because the ops do not agree on it: *InputSlice refuses with
  // 255, the others here with -1.
  struct Case {
    char const* what;
    GraphStatus status;
    std::function<Op*(OneOp&)> make;  // loads the op and attaches the graph's inputs and outputs
  };
  // In each case the op loads with complete tensors and one end loses its storage afterwards or on
  // the caller's side. Loading therefore succeeds, and the refusal has to come from the run.
  const Case cases[] = {
      {"*Input, graph input without a buffer", -1,
       [](OneOp& t) {
         auto* out = t.flat<PlainFloat>({1, 1, 2, 4});
         Op* op = t.load("*Input@ff.s4*3.", {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}),
                                             t.shape<4>({1, 1, 1, 1})},
                         {out});
         auto* in = t.caller<PlainFloat>({1, 1, 2, 4});
         // Only the data pointer is cleared; the tensor keeps its shape and stays attached, so
         // this is not the same as an empty graph input.
         in->set_raw_data_despite_danger(nullptr);
         t.attach({in}, {});
         return op;
       }},
      {"*Input, working tensor without storage", -1,
       [](OneOp& t) {
         auto* out = t.flat<PlainFloat>({1, 1, 2, 4});
         Op* op = t.load("*Input@ff.s4*3.", {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}),
                                             t.shape<4>({1, 1, 1, 1})},
                         {out});
         // The tensor is fetched from the loaded op, so the one cleared is the one the op will
         // use. The false argument asks for an output; the const_cast is needed because the op
         // hands out const tensors.
         const_cast<Tensor*>(op->get_input_output(0, false))->set_raw_data_despite_danger(nullptr);
         t.attach({t.caller<PlainFloat>({1, 1, 2, 4})}, {});
         return op;
       }},
      {"*InputSlice, graph input without a buffer", 255,
       [](OneOp& t) {
         auto* out = t.flat<QuantUint8_TCM>({1, 2, 4, 8});
         // Six shapes must be given to match s4*6 in the signature; the last one repeats the
         // dimensions of the working tensor.
         Op* op = t.load("*InputSlice@FB.s4*6.",
                         {t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}),
                          t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 2, 4, 8})},
                         {out});
         auto* in = t.caller<QuantUint8>({1, 2, 4, 8});
         in->set_raw_data_despite_danger(nullptr);
         t.attach({in}, {});
         return op;
       }},
      {"*Output by DMA, graph output without a buffer", -1,
       [](OneOp& t) {
         auto* data = t.flat<QuantUint8>({1, 2, 4, 8});
         Op* op = t.load("*Output@fB.s4*2.", {data, t.shape<4>({1, 2, 4, 8}), t.shape<4>({0, 0, 0, 0})}, {});
         auto* out = t.caller<QuantUint8>({1, 2, 4, 8});
         // The data keeps its storage here, so the missing destination is the only reason to
         // refuse.
         out->set_raw_data_despite_danger(nullptr);
         t.attach({}, {out});
         return op;
       }},
      {"*Output by DMA, data without storage", -1,
       [](OneOp& t) {
         auto* data = t.flat<QuantUint8>({1, 2, 4, 8});
         Op* op = t.load("*Output@fB.s4*2.", {data, t.shape<4>({1, 2, 4, 8}), t.shape<4>({0, 0, 0, 0})}, {});
         // With true the op returns its input 0, which is the data to be sent; the graph output
         // attached next is intact.
         const_cast<Tensor*>(op->get_input_output(0, true))->set_raw_data_despite_danger(nullptr);
         t.attach({}, {t.caller<QuantUint8>({1, 2, 4, 8})});
         return op;
       }},
      {"*OutputSlice by DMA, data without storage", -1,
       [](OneOp& t) {
         auto* data = t.flat<QuantUint8>({1, 2, 4, 8});
         Op* op = t.load("*OutputSlice@fB.s4*3.",
                         {data, t.shape<4>({1, 2, 4, 8}), t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0})}, {});
         // As for *Output, the source is cleared through the op after loading, while the caller's
         // buffer stays valid.
         const_cast<Tensor*>(op->get_input_output(0, true))->set_raw_data_despite_danger(nullptr);
         t.attach({}, {t.caller<QuantUint8>({1, 2, 4, 8})});
         return op;
       }},
      {"*OutputSlice by DMA, graph output without a buffer", -1,
       [](OneOp& t) {
         auto* data = t.flat<QuantUint8>({1, 2, 4, 8});
         Op* op = t.load("*OutputSlice@fB.s4*3.",
                         {data, t.shape<4>({1, 2, 4, 8}), t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0})}, {});
         auto* out = t.caller<QuantUint8>({1, 2, 4, 8});
         out->set_raw_data_despite_danger(nullptr);
         t.attach({}, {out});
         return op;
       }},
      {"*InputSlicePad, graph input without a buffer", -1,
       [](OneOp& t) {
         auto* out = t.flat<QuantUint8_TCM>({1, 2, 4, 8});
         // A one-element tensor stands at the place of the t between the two groups of three
         // shapes in the signature.
         auto* pad = t.flat<QuantUint8>({1, 1, 1, 1});
         Op* op = t.load("*InputSlicePad@FB.s4*3.t.s4*3.",
                         {t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), pad,
                          t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 2, 4, 8})},
                         {out});
         auto* in = t.caller<QuantUint8>({1, 2, 4, 8});
         in->set_raw_data_despite_danger(nullptr);
         t.attach({in}, {});
         return op;
       }},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    OneOp t;
    Op* op = k.make(t);
    ASSERT_NE(op, nullptr);
    // Taken after the op is made and before it runs, so an unchanged id afterwards shows that the
    // run queued no transfer. A refusal that came after queueing would return the right status and
    // still fail here.
    const uint32_t queued = t.graph().dma_manager().next_id;
    EXPECT_EQ(t.run(op), k.status);
    EXPECT_EQ(t.graph().dma_manager().next_id, queued);
    t.finish_run();
  }
}

// Comparing floats with == would not do: a NaN differs from itself, and -0 equals +0. The bit
// pattern tells all of these apart.
uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Float NaNs of every kind through *Input, float to float: the bits as they
// are, signalling ones included.
TEST(GraphIoBits, FloatInputCarriesNanBitsExactly) {
  // Bit 22 separates the two kinds of NaN: it is clear in the first three patterns (signalling)
  // and set in the next two (quiet). Infinity, 1.0 and -0 follow as ordinary values that must pass
  // unchanged too.
  static const uint32_t kPatterns[8] = {0x7F800001u, 0xFF800001u, 0x7FBFFFFFu, 0x7FC00001u,
                                        0xFFC00000u, 0x7F800000u, 0x3F800000u, 0x80000000u};
  OneOp t;
  auto* out = t.flat<PlainFloat>({1, 1, 2, 4});
  Op* op = t.load("*Input@ff.s4*3.", {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 1, 1, 1})},
                  {out});
  ASSERT_NE(op, nullptr);
  auto* in = t.caller<PlainFloat>({1, 1, 2, 4});
  // Copied as bytes, because assigning through a float could turn a signalling NaN into a quiet
  // one before the op sees it.
  std::memcpy(in->data_ptr(), kPatterns, sizeof kPatterns);
  t.attach({in}, {});
  ASSERT_EQ(t.run(op), 0);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(bits_of(out->data_ptr()[i]), kPatterns[i]) << i;
}

// Half and float elements through the generic *Input, as the conversions
// give them: a half NaN reads as a float NaN with bit 21 = bit 9 and bit 22
// clear, so it comes back as 0x7D00 (sign dropped; an infinity is stored as
// the largest finite half); a float signalling NaN
// becomes 0x7D00 and a quiet one 0x7E00.
TEST(GraphIoBits, HalfConversionsOnTheElementPathGiveTheirNanEncodings) {
  // One table serves two runs, half to half and half to float, so the second shows the
  // intermediate value that explains the first.
  struct Case {
    uint16_t half;
    uint16_t half_back;   // half -> half through the float path
    uint32_t as_float;    // half -> float
  };
  // 0x7E00 has bit 9 set, which becomes bit 21 of the float: 0x7F800000 + 0x00200000, with bit 0
  // set as well, gives 0x7FA00001. Bit 22 is clear, so this counts as signalling and returns as
  // 0x7D00. 0xFE00 keeps its sign as a float, 0xFFA00001, but loses it on the way back. Infinity,
  // 0x7C00, survives as a float and returns as 0x7BFF, which is 65504.
  static const Case kHalves[] = {
      {0x7E00, 0x7D00, 0x7FA00001u}, {0x7D00, 0x7D00, 0x7F800001u}, {0xFE00, 0x7D00, 0xFFA00001u},
      {0x7C01, 0x7D00, 0x7F800001u}, {0x7C00, 0x7BFF, 0x7F800000u}, {0x3C00, 0x3C00, 0x3F800000u},
  };
  constexpr unsigned n = sizeof kHalves / sizeof kHalves[0];
  {
    OneOp t;
    auto* out = t.flat<PlainFloat16>({1, 1, 1, n});
    // This entry names the output by the general t instead of a concrete type, and the same
    // signature serves all three runs of this test.
    Op* op = t.load("*Input@t.s4*3.", {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 1, 1, 1})},
                    {out});
    ASSERT_NE(op, nullptr);
    auto* in = t.caller<PlainFloat16>({1, 1, 1, n});
    // The patterns are written as raw 16-bit words, two bytes per element, so no conversion
    // happens before the op runs.
    for (unsigned i = 0; i < n; ++i) std::memcpy(bytes_of(in) + 2 * i, &kHalves[i].half, 2);
    t.attach({in}, {});
    ASSERT_EQ(t.run(op), 0);
    for (unsigned i = 0; i < n; ++i) {
      uint16_t h;
      std::memcpy(&h, bytes_of(out) + 2 * i, 2);
      EXPECT_EQ(h, kHalves[i].half_back) << i;
    }
  }
  {
    OneOp t;
    // Only the output type differs from the run above; the input patterns are the same.
    auto* out = t.flat<PlainFloat>({1, 1, 1, n});
    Op* op = t.load("*Input@t.s4*3.", {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 1, 1, 1})},
                    {out});
    ASSERT_NE(op, nullptr);
    auto* in = t.caller<PlainFloat16>({1, 1, 1, n});
    for (unsigned i = 0; i < n; ++i) std::memcpy(bytes_of(in) + 2 * i, &kHalves[i].half, 2);
    t.attach({in}, {});
    ASSERT_EQ(t.run(op), 0);
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(bits_of(out->data_ptr()[i]), kHalves[i].as_float) << i;
  }
  {
    // The half inputs above all become floats with bit 22 clear, so they cannot reach the quiet
    // result. These floats can: the first two have bit 22 clear and give 0x7D00, the last two have
    // it set and give 0x7E00. Each pair has one negative value, which shows that the sign is
    // dropped.
    static const uint32_t kFloats[4] = {0x7F800001u, 0xFFBFFFFFu, 0x7FC00000u, 0xFFC00001u};
    static const uint16_t kHalf[4] = {0x7D00, 0x7D00, 0x7E00, 0x7E00};
    OneOp t;
    auto* out = t.flat<PlainFloat16>({1, 1, 1, 4});
    Op* op = t.load("*Input@t.s4*3.", {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 1, 1, 1})},
                    {out});
    ASSERT_NE(op, nullptr);
    auto* in = t.caller<PlainFloat>({1, 1, 1, 4});
    std::memcpy(in->data_ptr(), kFloats, sizeof kFloats);
    t.attach({in}, {});
    ASSERT_EQ(t.run(op), 0);
    for (unsigned i = 0; i < 4; ++i) {
      uint16_t h;
      std::memcpy(&h, bytes_of(out) + 2 * i, 2);
      EXPECT_EQ(h, kHalf[i]) << i;
    }
  }
}

}  // namespace
