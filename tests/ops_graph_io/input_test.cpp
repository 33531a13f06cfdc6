// *Input: the whole graph input into a working tensor, element by element
// through the two tensors' interfaces; the lookup of the graph input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io_test_util.h"

namespace {

using namespace iotest;
using S4 = TensorShape<4>;

// One row: graph input of type In (dims), output of type Out.
template <typename Out, typename In>
void whole_input_case(char const* signature, std::vector<uint32_t> dims, Quant qin, Quant qout) {
  SCOPED_TRACE(signature);
  OneOp t;
  // The last coordinate picks the graph input, so 1 selects the second entry attached below; the
  // 7s are filler.
  std::array<uint32_t, 4> idx{7, 7, 7, 1};
  auto* index = t.shape<4>(idx);
  std::vector<Tensor const*> params{index};
  if (dims.size() == 4) {
    params.push_back(t.shape<4>({9, 9, 9, 9}));  // not read
    params.push_back(t.shape<4>({0, 0, 0, 0}));
  } else {
    params.push_back(t.shape<5>({9, 9, 9, 9, 9}));
    params.push_back(t.shape<5>({0, 0, 0, 0, 0}));
  }
  auto* out = t.flat<Out>(dims, qout.off, qout.scale);
  Op* op = t.load(signature, params, {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);

  // Same shape and quantisation as the real input but left at zero bytes, so only the index tells
  // the two apart.
  auto* other = t.caller<In>(dims, qin.off, qin.scale);
  auto* in = t.caller<In>(dims, qin.off, qin.scale);
  using EI = typename ConcreteTensor<In>::element_type;
  EI* src = in->data_ptr();
  unsigned n = 1;
  for (uint32_t d : dims) n *= d;
  for (unsigned i = 0; i < n; ++i) {
    if constexpr (In::dtype == DType::Float32) {
      // Values run from -7.95 at i = 0 to 8.55 at i = 22. With offset 128 and scale 0.05 these
      // come to about -31 and 299, so that uint8 row clamps at both ends of its range.
      src[i] = float(int(i % 23) - 11) * 0.75f + 0.3f;
    } else {
      // 29 is odd, so the codes repeat only after 256 elements: 3, 32, 61 and so on. A 16-bit
      // input gets codes from 0 to 255 too.
      src[i] = EI((i * 29u + 3u) & 0xFFu);
    }
  }
  t.attach({other, in}, {});
  EXPECT_EQ(t.run(op), 0);
  auto const* dst = out->data_ptr();
  for (unsigned i = 0; i < n; ++i) {
    // The expected element goes through the real value: uint8 code 32 with offset 9 and scale 0.3
    // reads as 6.9, which offset 0 and scale 0.01 store as 690. Float output takes the decoded
    // value with no further rounding, hence the exact comparison.
    const float v = decode<In>(src[i], qin.off, qin.scale);
    EXPECT_EQ(dst[i], encode<Out>(v, qout.off, qout.scale)) << "element " << i;
  }
}

TEST(GraphInput, WholeInputConvertsEveryElement) {
  using namespace Tdefs;
  // The generic entry: any output type.
  whole_input_case<QuantUint8, PlainFloat>("*Input@t.s4*3.", {1, 3, 4, 5}, {0, 1.0f}, {128, 0.05f});
  // Dequantised into float, quantised from float, between quantisations.
  whole_input_case<PlainFloat, QuantUint8>("*Input@ff.s4*3.", {2, 3, 4, 5}, {10, 0.5f}, {0, 1.0f});
  whole_input_case<QuantUint8, PlainFloat>("*Input@fB.s4*3.", {1, 2, 3, 7}, {0, 1.0f}, {100, 0.25f});
  whole_input_case<QuantInt8, QuantUint8>("*Input@fb.s4*3.", {1, 5, 5, 3}, {128, 0.1f}, {-3, 0.07f});
  whole_input_case<QuantInt16, PlainFloat>("*Input@fh.s4*3.", {3, 1, 2, 9}, {0, 1.0f}, {5, 0.001f});
  whole_input_case<QuantUint8_5D, QuantUint16_5D>("*Input@f5B.s4.s5*2.", {1, 2, 3, 4, 5}, {30000, 1.0f / 64},
                                                   {7, 0.5f});
  whole_input_case<QuantUint16_5D, QuantUint8_5D>("*Input@f5H.s4.s5*2.", {2, 1, 3, 2, 5}, {9, 0.3f}, {0, 0.01f});
  whole_input_case<PlainFloat5D, QuantUint8_5D>("*Input@f5f.s4.s5*2.", {1, 2, 2, 2, 33}, {200, 0.125f}, {0, 1.0f});
}

// An index or list entry with no tensor behind it, and the exact text the op must print for it.
struct BadIndexCase {
  uint32_t index;
  bool empty_entry;
  char const* expected_log;
};

TEST(GraphInput, MissingGraphInputFails) {
  // Two entries are attached, so 2 is the first index past the end, and the message names index +
  // 1, giving 3. For 0xFFFFFFFF that sum wraps to 0, yet the lookup must still fail. Index 1 is in
  // range but its entry is null, so only the second line appears.
  const BadIndexCase cases[] = {
      {2, false, "input:33:ERROR:Graph does not have 3 inputs\ninput:57:ERROR:bad input to input_impl.\n"},
      {0xFFFFFFFFu, false, "input:33:ERROR:Graph does not have 0 inputs\ninput:57:ERROR:bad input to input_impl.\n"},
      {1, true, "input:57:ERROR:bad input to input_impl.\n"},
  };
  for (auto const& c : cases) {
    OneOp t;
    auto* out = t.flat<Tdefs::PlainFloat>({1, 1, 2, 2});
    Op* op = t.load("*Input@ff.s4*3.", {t.shape<4>({0, 0, 0, c.index}), t.shape<4>({1, 1, 1, 1}), t.shape<4>({1, 1, 1, 1})},
                    {out});
    ASSERT_NE(op, nullptr);
    auto* in = t.caller<Tdefs::PlainFloat>({1, 1, 2, 2});
    t.attach({in, c.empty_entry ? nullptr : in}, {});
    // The caller's input is all zero, so a stray copy would replace these fives.
    std::fill_n(out->data_ptr(), 4, 5.0f);
    LogCapture log;
    EXPECT_EQ(t.run(op), -1);
    EXPECT_EQ(log.text(), c.expected_log);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out->data_ptr()[i], 5.0f);
  }
  // The rank-5 entries print their own line.
  OneOp t;
  auto* out = t.flat<Tdefs::PlainFloat5D>({1, 1, 1, 2, 2});
  Op* op = t.load("*Input@f5f.s4.s5*2.",
                  {t.shape<4>({0, 0, 0, 2}), t.shape<5>({1, 1, 1, 1, 1}), t.shape<5>({1, 1, 1, 1, 1})}, {out});
  ASSERT_NE(op, nullptr);
  // Index 2 lies past both entries, so the count message is expected even though the entries
  // themselves are null.
  t.attach({nullptr, nullptr}, {});
  LogCapture log;
  EXPECT_EQ(t.run(op), -1);
  EXPECT_EQ(log.text(), "input:33:ERROR:Graph does not have 3 inputs\ninput:46:ERROR:bad input to input_impl.\n");
}

TEST(GraphInput, RankFiveShapeMismatchCopiesNothingAndFails) {
  OneOp t;
  // 32 elements against 48 in the input: only the fourth dimension differs, 2 against 3.
  auto* out = t.flat<Tdefs::QuantUint8_5D>({1, 2, 2, 2, 4});
  Op* op = t.load("*Input@f5B.s4.s5*2.",
                  {t.shape<4>({0, 0, 0, 0}), t.shape<5>({1, 1, 1, 1, 1}), t.shape<5>({1, 1, 1, 1, 1})}, {out});
  ASSERT_NE(op, nullptr);
  auto* in = t.caller<Tdefs::QuantUint8_5D>({1, 2, 2, 3, 4});
  std::fill_n(in->data_ptr(), 48, 9);
  t.attach({in}, {});
  LogCapture log;
  EXPECT_EQ(t.run(op), -1);
  EXPECT_NE(log.text().find("ERROR"), std::string::npos);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out->data_ptr()[i], 0);
}

}  // namespace
