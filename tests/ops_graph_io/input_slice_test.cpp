// *InputSlice and *Input5D: contiguous runs of a graph input into TCM by one
// transfer on the graph's DMA manager, left in flight; every entry in every
// DMA engine mode, the padding refusal and the checks that keep the run
// inside the input.
#include <gtest/gtest.h>

#include <functional>

#include "io_test_util.h"

namespace {

using namespace iotest;

// Origins and extents for one rank-4 slice. The input dims double as the geometry operand, so the
// two cannot disagree in these cases.
struct Geometry4 {
  std::array<uint32_t, 4> input;  // graph input dims (= the geometry)
  std::array<uint32_t, 4> output;
  std::array<uint32_t, 4> in_origin;
  std::array<uint32_t, 4> out_origin;
};

// Rank-4 input: output row r of batch b is input row (start + r) of batch
// (in_origin[0] + b), start = in_origin[1] - out_origin[1].
template <typename Out, typename In>
void slice4_case(char const* sig, int mode, Geometry4 const& g) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode));
  // Declared before the OneOp so that the chosen mode is in force while it is built, run and
  // destroyed.
  ModeGuard guard(mode);
  constexpr unsigned E = sizeof(typename ConcreteTensor<In>::element_type);
  OneOp t;
  auto* out = t.flat<Out>({g.output.begin(), g.output.end()});
  // The operands filled with 5 and 6 must not affect the copy. The fourth operand holds the graph
  // input index in its last element, here 1, and the last one is the geometry.
  Op* op = t.load(sig,
                  {t.shape<4>(g.out_origin), t.shape<4>(g.in_origin), t.shape<4>({5, 5, 5, 5}),
                   t.shape<4>({0, 0, 0, 1}), t.shape<4>({6, 6, 6, 6}), t.shape<4>(g.input)},
                  {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x10u);
  auto* in = t.caller<In>({g.input.begin(), g.input.end()});
  fill_pattern(in, 1);
  // The null in slot 0 makes sure that index 1 is honoured, as reading slot 0 would find no
  // tensor.
  t.attach({nullptr, in}, {});
  EXPECT_EQ(t.run(op), 0);
  const unsigned n = out->total_storage_bytes();
  // In deferred mode the run returns with the transfer still queued, so the whole output must read
  // as zero. The other modes may already have copied bytes by now, so the check does not apply to
  // them.
  if (mode == DMA_ENGINE_DEFERRED) {
    unsigned untouched = 0;
    for (unsigned i = 0; i < n; ++i) untouched += bytes_of(out)[i] == 0;
    EXPECT_EQ(untouched, n) << "the copy was waited for";
  }
  // Must come before the comparison: a successful run does not mean that the bytes have arrived.
  t.finish_run();
  // For kOneBatch this is 3 - 1 = 2, so four output rows take rows 2 to 5, the last four of the
  // height of 6.
  const int start = int(g.in_origin[1]) - int(g.out_origin[1]);
  const unsigned W = g.input[2], D = g.input[3], H = g.input[1];
  for (unsigned b = 0; b < g.output[0]; ++b)
    for (unsigned h = 0; h < g.output[1]; ++h)
      for (unsigned x = 0; x < W * D * E; ++x) {
        // Example for kOneBatch: the first output byte comes from row 1 * 6 + 2 = 8 counted over
        // all batches, which is byte 8 * 5 * 7 * E = 280 * E of the input.
        const unsigned o = ((b * g.output[1] + h) * W * D) * E + x;
        const unsigned i = (((g.in_origin[0] + b) * H + unsigned(start) + h) * W * D) * E + x;
        ASSERT_EQ(bytes_of(out)[o], bytes_of(in)[i]) << "b " << b << " h " << h << " byte " << x;
      }
}

// Rank-5 input (N, T, H, W, D) into a rank-4 output of frames.
template <typename Out, typename In>
void slice54_case(char const* sig, int mode) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode));
  ModeGuard guard(mode);
  constexpr unsigned E = sizeof(typename ConcreteTensor<In>::element_type);
  // Ten frames in total, numbered batch * 5 + frame.
  const std::array<uint32_t, 5> dims{2, 5, 3, 4, 6};
  OneOp t;
  auto* out = t.flat<Out>({3, 3, 4, 6});
  // The geometry operand has rank 4 here and leaves out the batch count: 5 frames of 3 by 4 by 6.
  // The shapes filled with 1 and 2 are fillers that must not matter.
  Op* op = t.load(sig,
                  {t.shape<4>({1, 0, 0, 0}), t.shape<5>({1, 3, 0, 0, 0}), t.shape<5>({1, 1, 1, 1, 1}),
                   t.shape<4>({0, 0, 0, 0}), t.shape<5>({2, 2, 2, 2, 2}), t.shape<4>({5, 3, 4, 6})},
                  {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x10u);
  auto* in = t.caller<In>({dims.begin(), dims.end()});
  fill_pattern(in, 2);
  t.attach({in}, {});
  EXPECT_EQ(t.run(op), 0);
  t.finish_run();
  // start = 3 - 1 = 2: frames 2, 3, 4 of batch 1.
  const unsigned frame = 3 * 4 * 6 * E;
  // Output frames 0 to 2 come from frames 7, 8 and 9 of the ten, so the run ends exactly at the
  // end of the input.
  for (unsigned f = 0; f < 3; ++f)
    for (unsigned x = 0; x < frame; ++x)
      ASSERT_EQ(bytes_of(out)[f * frame + x], bytes_of(in)[(1 * 5 + 2 + f) * frame + x]) << "frame " << f;
}

// Rank-5 block from an origin: the output's length of bytes from that element.
template <typename Out, typename In>
void block5_case(char const* sig, int mode) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode));
  ModeGuard guard(mode);
  constexpr unsigned E = sizeof(typename ConcreteTensor<In>::element_type);
  OneOp t;
  auto* out = t.flat<Out>({1, 2, 3, 4, 5});
  // This op takes just an origin and the graph input index. There is no geometry operand, so the
  // input's extents have to come from the attached tensor.
  Op* op = t.load(sig, {t.shape<5>({1, 0, 1, 2, 0}), t.shape<4>({0, 0, 0, 0})}, {out});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x10u);
  auto* in = t.caller<In>({3, 2, 3, 4, 5});
  fill_pattern(in, 3);
  t.attach({in}, {});
  EXPECT_EQ(t.run(op), 0);
  t.finish_run();
  // Element (1, 0, 1, 2, 0): across rows and frames from there.
  const unsigned first = (((1 * 2 + 0) * 3 + 1) * 4 + 2) * 5 * E;
  // The run starts at element 150 and covers 120 elements, 150 to 269. Batch 2 begins at element
  // 240, so the copy is a linear run that crosses into the next batch, not a box cut out at the
  // origin.
  for (unsigned x = 0; x < out->total_storage_bytes(); ++x)
    ASSERT_EQ(bytes_of(out)[x], bytes_of(in)[first + x]) << "byte " << x;
}

// The std::function lets cases of different element types and ranks share one table; the geometry
// is bound inside, leaving the mode as the sole argument.
struct Row {
  char const* name;
  std::function<void(int)> run;
};

// Part of the height is allowed because there is a single batch. The output origin is subtracted
// from the input origin, so the copy starts at row 2.
const Geometry4 kOneBatch{{3, 6, 5, 7}, {1, 4, 5, 7}, {1, 3, 0, 0}, {0, 1, 0, 0}};
// Two batches form one run because the full height of 6 is taken: rows 6 to 17 over all batches.
// The width and depth origins of 9 are equal on both sides and must not change the result.
const Geometry4 kTwoBatches{{3, 6, 5, 7}, {2, 6, 5, 7}, {1, 0, 9, 9}, {0, 0, 9, 9}};

// The suite below picks rows by position, so its range of 16 has to follow any row added or
// removed.
std::vector<Row> rows() {
  using namespace Tdefs;
  // Wraps a rank-4 case so that it runs with both geometries under one test name.
  auto r4 = [](auto run) {
    return [run](int m) {
      run(m, kOneBatch);
      run(m, kTwoBatches);
    };
  };
  return {
      {"FB", r4([](int m, Geometry4 g) { slice4_case<QuantUint8_TCM, QuantUint8>("*InputSlice@FB.s4*6.", m, g); })},
      {"Fb", r4([](int m, Geometry4 g) { slice4_case<QuantInt8_TCM, QuantInt8>("*InputSlice@Fb.s4*6.", m, g); })},
      {"Fh", r4([](int m, Geometry4 g) { slice4_case<QuantInt16_TCM, QuantInt16>("*InputSlice@Fh.s4*6.", m, g); })},
      {"FH", r4([](int m, Geometry4 g) { slice4_case<QuantUint16_TCM, QuantUint16>("*InputSlice@FH.s4*6.", m, g); })},
      {"Ff", r4([](int m, Geometry4 g) { slice4_case<PlainFloat_TCM, PlainFloat>("*InputSlice@Ff.s4*6.", m, g); })},
      {"Fi", r4([](int m, Geometry4 g) { slice4_case<Int32_TCM, Int32>("*InputSlice@Fi.s4*6.", m, g); })},
      {"Fe", r4([](int m, Geometry4 g) { slice4_case<PlainFloat16_TCM, PlainFloat16>("*InputSlice@Fe.s4*6.", m, g); })},
      {"FB_5", [](int m) { slice54_case<QuantUint8_TCM, QuantUint8_5D>("*InputSlice@FB.s4.s5*2.s4.s5.s4.", m); }},
      {"FH_5", [](int m) { slice54_case<QuantUint16_TCM, QuantUint16_5D>("*InputSlice@FH.s4.s5*2.s4.s5.s4.", m); }},
      {"Fb_5", [](int m) { slice54_case<QuantInt8_TCM, QuantInt8_5D>("*InputSlice@Fb.s4.s5*2.s4.s5.s4.", m); }},
      {"Fe_5", [](int m) { slice54_case<PlainFloat16_TCM, PlainFloat16_5D>("*InputSlice@Fe.s4.s5*2.s4.s5.s4.", m); }},
      {"Ff_5", [](int m) { slice54_case<PlainFloat_TCM, PlainFloat5D>("*InputSlice@Ff.s4.s5*2.s4.s5.s4.", m); }},
      {"F5B", [](int m) { block5_case<QuantUint8_5D_TCM, QuantUint8_5D>("*Input5D@F5B.s5.s4.", m); }},
      {"F5H", [](int m) { block5_case<QuantUint16_5D_TCM, QuantUint16_5D>("*Input5D@F5H.s5.s4.", m); }},
      {"F5f", [](int m) { block5_case<PlainFloat_5D_TCM, PlainFloat5D>("*Input5D@F5f.s5.s4.", m); }},
      {"F5e", [](int m) { block5_case<PlainFloat16_5D_TCM, PlainFloat16_5D>("*Input5D@F5e.s5.s4.", m); }},
  };
}

class InputSliceRows : public testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(InputSliceRows, CopiesTheRun) {
  auto [row, mode] = GetParam();
  rows()[row].run(mode);
}

// Crosses every row with the three engine modes. The name generator joins the row name and the
// mode, so row names have to stay unique.
INSTANTIATE_TEST_SUITE_P(EveryEntryEveryMode, InputSliceRows,
                         testing::Combine(testing::Range<size_t>(0, 16),
                                          testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED,
                                                          DMA_ENGINE_THREADED)),
                         [](auto const& info) {
                           return std::string(rows()[std::get<0>(info.param)].name) + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

// A rank-4 u8 slice with the given geometry and origins; returns the result,
// the log and the number of transfers queued.
struct Outcome {
  int status;
  std::string log;
  // Growth of the manager's next_id over the run, so a copy split into two descriptors counts as 2
  // and a refused one as 0.
  uint32_t queued;
  bool output_untouched;
};
// The geometry comes first and the real input dims second, the reverse of the pad test's helper;
// mixing them up compiles silently. The copied bytes are not compared here, as slice4_case does
// that.
Outcome slice_u8(std::array<uint32_t, 4> geometry, std::array<uint32_t, 4> input_dims,
                 std::array<uint32_t, 4> out_dims, std::array<uint32_t, 4> in_origin,
                 std::array<uint32_t, 4> out_origin, uint32_t index = 0, bool empty = false) {
  OneOp t;
  auto* out = t.flat<Tdefs::QuantUint8_TCM>({out_dims.begin(), out_dims.end()});
  Op* op = t.load("*InputSlice@FB.s4*6.",
                  {t.shape<4>(out_origin), t.shape<4>(in_origin), t.shape<4>({0, 0, 0, 0}),
                   t.shape<4>({0, 0, 0, index}), t.shape<4>({0, 0, 0, 0}), t.shape<4>(geometry)},
                  {out});
  if (op == nullptr) return {};
  auto* in = t.caller<Tdefs::QuantUint8>({input_dims.begin(), input_dims.end()});
  fill_pattern(in, 4);
  t.attach({empty ? nullptr : in}, {});
  const uint32_t before = t.graph().dma_manager().next_id;
  Outcome o;
  {
    LogCapture log;
    o.status = t.run(op);
    o.log = log.text();
  }
  // Finishing first means that a transfer queued by mistake would have landed before the output is
  // scanned for nonzero bytes.
  t.finish_run();
  o.queued = t.graph().dma_manager().next_id - before;
  o.output_untouched = true;
  for (unsigned i = 0; i < out->total_storage_bytes(); ++i) o.output_untouched &= bytes_of(out)[i] == 0;
  return o;
}

// Four rows from row 2 end at 2 + 4 = 6, which fits height 6 exactly but exceeds height 5. The
// boundary case must succeed with one transfer, and the one just past it must queue nothing.
TEST(InputSlice, SliceThatNeedsPaddingIsRefused) {
  // Rows 2 to 5 of a height-6 input copy; with height 5 they would need padding.
  Outcome ok = slice_u8({1, 6, 4, 3}, {1, 6, 4, 3}, {1, 4, 4, 3}, {0, 2, 0, 0}, {0, 0, 0, 0});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.queued, 1u);
  const char* padding = "input:114:ERROR:InputSlice with requested padding\n";
  Outcome pad = slice_u8({1, 5, 4, 3}, {1, 5, 4, 3}, {1, 4, 4, 3}, {0, 2, 0, 0}, {0, 0, 0, 0});
  EXPECT_EQ(pad.status, 255);
  EXPECT_EQ(pad.log, padding);
  EXPECT_EQ(pad.queued, 0u);
  // An input origin below the output origin always pads.
  Outcome neg = slice_u8({1, 6, 4, 3}, {1, 6, 4, 3}, {1, 4, 4, 3}, {0, 0, 0, 0}, {0, 1, 0, 0});
  // The start is 0 - 1 = -1, so the first output row would lie above the input.
  EXPECT_EQ(neg.status, 255);
  EXPECT_EQ(neg.log, padding);
}

TEST(InputSlice, MissingGraphInputFails) {
  // Just one input is attached, so index 1 is the first one missing. A missing input gives -1,
  // while a refused slice gives 255.
  Outcome past = slice_u8({1, 2, 2, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, 1);
  EXPECT_EQ(past.status, -1);
  EXPECT_EQ(past.log, "input:33:ERROR:Graph does not have 2 inputs\n");
  EXPECT_EQ(past.queued, 0u);
  Outcome empty = slice_u8({1, 2, 2, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, true);
  EXPECT_EQ(empty.status, -1);
  EXPECT_EQ(empty.log, "input:34:ERROR:Graph input 0 holds no tensor\n");
  EXPECT_EQ(empty.queued, 0u);
}

TEST(InputSlice, RunThatIsNotContiguousOrLeavesTheInputIsRefused) {
  const char* msg = "input:117:ERROR:InputSlice is not one contiguous run of the input\n";
  struct Case {
    std::array<uint32_t, 4> geometry, input, output, in_origin;
  };
  // With zero output origins, the rows of each case end at 6 within a height of 6, so none is
  // caught by the padding check and the contiguity message is what must appear. Two batches of
  // four rows out of six would leave a gap between the batches, hence no single run. In the fourth
  // case batch 2 exists in the geometry but not in the attached tensor.
  const Case cases[] = {
      {{1, 6, 4, 3}, {1, 6, 4, 3}, {1, 4, 2, 3}, {0, 2, 0, 0}},  // part of each row
      {{1, 6, 4, 3}, {1, 6, 4, 3}, {1, 4, 4, 2}, {0, 2, 0, 0}},  // part of the depth
      {{3, 6, 4, 3}, {3, 6, 4, 3}, {2, 4, 4, 3}, {0, 2, 0, 0}},  // two batches, part of the height
      {{3, 6, 4, 3}, {1, 6, 4, 3}, {1, 6, 4, 3}, {2, 0, 0, 0}},  // geometry larger than the input
      {{1, 6, 4, 3}, {1, 6, 4, 3}, {1, 6, 4, 3}, {1, 0, 0, 0}},  // batch past the input
  };
  for (auto const& c : cases) {
    Outcome o = slice_u8(c.geometry, c.input, c.output, c.in_origin, {0, 0, 0, 0});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.log, msg);
    EXPECT_EQ(o.queued, 0u);
    EXPECT_TRUE(o.output_untouched);
  }
}

TEST(InputSlice, LongCopiesAreSplitOnlyAboveTheLongestDescriptor) {
  struct Case {
    uint32_t width, depth, pieces;
  };
  // 0xFFFF00 bytes fit one descriptor; one byte more takes two.
  for (Case c : {Case{255, 65792, 1}, Case{1, 16776961, 2}}) {
    // 255 * 65792 = 16776960 = 0xFFFF00 bytes stay in one descriptor, and 16776961 bytes need a
    // second.
    Outcome o = slice_u8({1, 1, c.width, c.depth}, {1, 1, c.width, c.depth}, {1, 1, c.width, c.depth},
                         {0, 0, 0, 0}, {0, 0, 0, 0});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.queued, c.pieces);
  }
}

TEST(InputSlice, QueuesOneLinearDescriptorWithoutFlags) {
  // Deferred mode keeps the descriptor in its queued state, so its fields can be read before the
  // transfer runs.
  ModeGuard guard(DMA_ENGINE_DEFERRED);
  OneOp t;
  auto* out = t.flat<Tdefs::QuantInt16_TCM>({1, 3, 4, 5});
  Op* op = t.load("*InputSlice@Fh.s4*6.",
                  {t.shape<4>({0, 0, 0, 0}), t.shape<4>({1, 2, 0, 0}), t.shape<4>({0, 0, 0, 0}),
                   t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0}), t.shape<4>({2, 5, 4, 5})},
                  {out});
  ASSERT_NE(op, nullptr);
  auto* in = t.caller<Tdefs::QuantInt16>({2, 5, 4, 5});
  // The input is left without a pattern because this test looks at lengths and addresses, not at
  // copied bytes.
  t.attach({in}, {});
  kora::DMA_Manager& dma = t.graph().dma_manager();
  const uint32_t id = dma.next_id;
  EXPECT_EQ(t.run(op), 0);
  EXPECT_EQ(dma.next_id, id + 1);
  // The ring slot is the id modulo 256, so the id has to be read before the run. The reference
  // stays in use below to see the same slot change once the copy is finished.
  kora::PortableDMA const& d = dma.ring[id % 256];
  EXPECT_EQ(d.next, 0u);
  EXPECT_EQ(d.desc, 3u * 4 * 5 * 2);  // length, type 0, no flags, not done yet
  // Batch 1, row 2 of a height of 5 is row 7, and a row holds 4 * 5 elements of 2 bytes, so the
  // source lies 280 bytes into the input.
  EXPECT_EQ(d.src, kora::dma_addr(bytes_of(in) + (1 * 5 + 2) * 4 * 5 * 2));
  EXPECT_EQ(d.dst, kora::dma_addr(bytes_of(out)));
  t.finish_run();
  // The done bit was clear in the exact comparison above and must be set once finish_run has
  // returned.
  EXPECT_NE(dma_desc_load_word1(&d) & kora::kDmaDone, 0u);
}

TEST(Input5D, RunOutsideTheInputOrOfPartialFramesIsRefused) {
  const char* msg = "input:117:ERROR:InputSlice is not one contiguous run of the input\n";
  struct Case {
    std::array<uint32_t, 5> origin;
    std::array<uint32_t, 5> output;
  };
  // The input has 3 * 120 = 360 elements. The first case starts at element 140 and wants 240,
  // ending at 380. The third starts at element 360, just past the end, so even its first element
  // is outside.
  const Case cases[] = {
      {{1, 0, 1, 0, 0}, {2, 2, 3, 4, 5}},  // runs past the end of the input
      {{0, 0, 0, 0, 0}, {1, 2, 3, 2, 5}},  // part of each row
      {{3, 0, 0, 0, 0}, {1, 2, 3, 4, 5}},  // batch past the input
  };
  for (auto const& c : cases) {
    OneOp t;
    auto* out = t.flat<Tdefs::QuantUint8_5D_TCM>({c.output.begin(), c.output.end()});
    Op* op = t.load("*Input5D@F5B.s5.s4.", {t.shape<5>(c.origin), t.shape<4>({0, 0, 0, 0})}, {out});
    ASSERT_NE(op, nullptr);
    auto* in = t.caller<Tdefs::QuantUint8_5D>({3, 2, 3, 4, 5});
    t.attach({in}, {});
    LogCapture log;
    EXPECT_EQ(t.run(op), 255);
    // Input5D reports under the InputSlice message, so a change to that text affects the tests of
    // both ops.
    EXPECT_EQ(log.text(), msg);
    t.finish_run();
  }
}

}  // namespace
