// *Output: whole graph outputs from flat 5-D data (converting), flat 4-D data
// (one DMA transfer, left in flight) and crouton data (whole-batch conversion
// or tiles); every entry in every DMA engine mode, the choice of the graph
// output and the checks against the caller's buffer.
#include <gtest/gtest.h>

#include <functional>

#include "io_test_util.h"

namespace {

using namespace iotest;
using Dims4 = std::array<uint32_t, 4>;

// A value for crouton element (b, h, w, d), E bytes of it used.
uint32_t element_value(unsigned b, unsigned h, unsigned w, unsigned d) {
  // The multipliers are odd and the product wraps modulo 2^32, so moving one coordinate by less
  // than 256 changes even the lowest byte, and neighbours differ for 1-byte elements too. Element
  // (0,0,0,0) gives 0x5bd1e995, which is not zero, so a target that was left zeroed does not pass
  // for a written one.
  return (b * 0x9E3779B1u) ^ (h * 0x85EBCA77u) ^ (w * 0xC2B2AE3Du) ^ (d * 0x27D4EB2Fu) ^ 0x5bd1e995u;
}

template <typename T>
void fill_crouton(ConcreteTensor<T>* t) {
  // E must not exceed 4, since the copy below takes E bytes out of a 4-byte value.
  constexpr unsigned E = sizeof(typename ConcreteTensor<T>::element_type);
  for (unsigned b = 0; b < t->dim(0); ++b)
    for (unsigned h = 0; h < t->dim(1); ++h)
      for (unsigned w = 0; w < t->dim(2); ++w)
        for (unsigned d = 0; d < t->dim(3); ++d) {
          const long idx[4] = {long(b), long(h), long(w), long(d)};
          const uint32_t v = element_value(b, h, w, d);
          // The address comes from the tensor, so this loop needs no knowledge of the block layout
          // or the pads. It stores raw bytes, not a converted number.
          std::memcpy(t->element_addr(4, idx), &v, E);
        }
}

// Flat element bytes of a crouton element of the data, or a mismatch message.
template <unsigned E>
::testing::AssertionResult element_is(unsigned char const* got, unsigned b, unsigned h, unsigned w, unsigned d) {
  // The same value is computed again from the coordinates, so no copy of the source is kept. Bytes
  // are compared, not numbers, so a 16-bit float pattern that happens to be a NaN still matches
  // itself.
  const uint32_t v = element_value(b, h, w, d);
  if (std::memcmp(got, &v, E) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "element " << b << "," << h << "," << w << "," << d;
}

// ---- flat 5-D: element by element ----
template <typename T, typename Target>
void nd_case(char const* sig, Quant qd, Quant qt) {
  SCOPED_TRACE(sig);
  OneOp t;
  // These dimensions give 2*2*3*2*5 = 120 elements, the count used by both loops below; change
  // them together.
  const std::vector<uint32_t> dims{2, 2, 3, 2, 5};
  auto* data = t.flat<T>(dims, qd.off, qd.scale);
  using ED = typename ConcreteTensor<T>::element_type;
  for (unsigned i = 0; i < 120; ++i) {
    if constexpr (T::dtype == DType::Float32) {
      // Floats run from -10 (i % 17 = 0) to 10 (i % 17 = 16) in steps of 1.25, which are exact in
      // binary.
      data->data_ptr()[i] = float(int(i % 17) - 8) * 1.25f;
    } else {
      // 53 is odd, so the 120 codes are all different modulo 256: 7, 60, 113 and so on.
      data->data_ptr()[i] = ED((i * 53u + 7u) & 0xFFu);
    }
  }
  // The 9s do not match the data, yet the run must succeed, so the shape input does not decide how
  // much this body writes. The last element of the final shape picks graph output 1.
  Op* op = t.load(sig, {data, t.shape<5>({9, 9, 9, 9, 9}), t.shape<4>({0, 0, 0, 1})}, {});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  // The caller's buffer is not among the op's own outputs, hence the 0; the op finds it through
  // the outputs attached to the graph.
  EXPECT_EQ(op->num_inputs_outputs(), std::make_pair(3u, 0u));
  auto* target = t.caller<Target>(dims, qt.off, qt.scale);
  // Output 0 is left empty on purpose: a body that ignored the index and took the first output
  // would find nothing there.
  t.attach({}, {nullptr, target});
  EXPECT_EQ(t.run(op), 0);
  // The expected code goes through the real value, with the source's offset and scale on the way
  // in and the target's on the way out. In the f5B row, i = 2 holds 113, which reads as (113 -
  // 100) * 0.5 = 6.5 and lands near 6.5 / 0.3 + 3 = 24.7 in the target.
  for (unsigned i = 0; i < 120; ++i)
    ASSERT_EQ(target->data_ptr()[i], encode<Target>(decode<T>(data->data_ptr()[i], qd.off, qd.scale), qt.off, qt.scale))
        << i;
}

// ---- flat 4-D: raw bytes by DMA ----
template <typename T>
void dma_case(char const* sig, int mode) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode));
  // Declared before the graph, so the guard is destroyed after it and the mode stays in force for
  // the graph's whole life.
  ModeGuard guard(mode);
  OneOp t;
  auto* data = t.flat<T>({2, 3, 5, 7});
  fill_pattern(data, 7);
  // Both shapes are zero: the second selects output 0, while the first shows that the size of the
  // transfer is not taken from the shape input.
  Op* op = t.load(sig, {data, t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0})}, {});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x10u);
  auto* target = t.caller<T>({2, 3, 5, 7});
  t.attach({}, {target});
  EXPECT_EQ(t.run(op), 0);
  const unsigned n = target->total_storage_bytes();
  // Only the deferred mode guarantees that nothing has arrived yet, so only there can the buffer
  // be required to be still zero. This has to be checked before finish_run. Zeros are counted so
  // that a failure gives one message instead of one for each byte.
  if (mode == DMA_ENGINE_DEFERRED) {
    unsigned zero = 0;
    for (unsigned i = 0; i < n; ++i) zero += bytes_of(target)[i] == 0;
    EXPECT_EQ(zero, n) << "the transfer was waited for";
  }
  // The op returns with its transfer in flight, so the bytes may be compared only after this call.
  t.finish_run();
  EXPECT_EQ(std::memcmp(bytes_of(target), bytes_of(data), n), 0);
}

// ---- crouton: conversion or tiles ----
template <typename T, typename Target>
void tile_case(char const* sig, int mode, Dims4 dims, std::array<unsigned, 4> pads) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode) + " pads " + std::to_string(pads[1]) + "," +
               std::to_string(pads[2]) + "," + std::to_string(pads[3]));
  ModeGuard guard(mode);
  constexpr unsigned E = sizeof(typename ConcreteTensor<T>::element_type);
  OneOp t;
  auto* data = t.crouton<T>({dims.begin(), dims.end()}, pads);
  fill_crouton(data);
  // Unlike in the DMA case, the shape input holds the real dimensions here, because the crouton
  // body checks it against both the data and the buffer.
  Op* op = t.load(sig, {data, t.shape<4>(dims), t.shape<4>({0, 0, 0, 0})}, {});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  auto* target = t.caller<Target>({dims.begin(), dims.end()});
  t.attach({}, {target});
  // There is no finish_run before the bytes are read, so this body must have written everything by
  // the time it returns, in the deferred mode as well.
  EXPECT_EQ(t.run(op), 0);
  // The target is row-major without pads. For dims {2, 5, 6, 40} and E = 2, element (1, 2, 3, 4)
  // is number ((1*5 + 2)*6 + 3)*40 + 4 = 1804 and starts at byte 3608. With a batch of 0 the loops
  // do not run and the status is the whole check.
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d)
          ASSERT_TRUE(element_is<E>(bytes_of(target) + (((b * dims[1] + h) * dims[2] + w) * dims[3] + d) * E, b, h, w, d));
}

// Holding the body as a std::function hides the element types, so that differently typed cases fit
// in one table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Row {
  char const* name;
  std::function<void(int)> run;
};

// The returned function keeps the sig pointer, not a copy of the text, so callers must pass a
// string that outlives it, such as a literal.
template <typename T, typename Target>
std::function<void(int)> tiles(char const* sig, unsigned block_w) {
  return [sig, block_w](int m) {
    // Block-aligned: conversion per batch (1- and 2-byte elements), also with
    // leading pads of whole blocks; unaligned pads: the tile loop from h = -3.
    // (Depth pads stay 0 where the tile loop runs: the crouton tile reads take
    // the depth coordinate without the depth pad.)
    tile_case<T, Target>(sig, m, {2, 5, 6, 40}, {0, 0, 0, 0});
    // A block_w of 2 stands for the 4-byte element rows, which go through the tile loop even when
    // aligned and so get no depth pad. The other rows are shifted by a whole depth block of 32.
    tile_case<T, Target>(sig, m, {1, 5, 6, 40}, {1, 8, block_w, block_w == 2 ? 0u : 32u});
    // Pads of 3 and 2 put the first element inside a block, and the odd sizes leave partly filled
    // blocks at the far edges.
    tile_case<T, Target>(sig, m, {2, 11, 9, 37}, {0, 3, 2, 0});
    tile_case<T, Target>(sig, m, {0, 5, 6, 40}, {0, 0, 0, 0});  // no batch: nothing
  };
}

// Tests refer to these rows by position, so the table's length and the range in the instantiation
// must agree.
std::vector<Row> rows() {
  using namespace Tdefs;
  // The three 5-D rows drop the mode argument, so their runs under the three modes are the same
  // test.
  return {
      {"f5H", [](int) { nd_case<QuantUint16_5D, QuantUint16_5D>("*Output@f5H.s5.s4.", {1000, 0.01f}, {0, 0.02f}); }},
      {"f5B", [](int) { nd_case<QuantUint8_5D, QuantUint8_5D>("*Output@f5B.s5.s4.", {100, 0.5f}, {3, 0.3f}); }},
      {"f5f", [](int) { nd_case<PlainFloat5D, PlainFloat5D>("*Output@f5f.s5.s4.", {0, 1.0f}, {0, 1.0f}); }},
      {"fB", [](int m) { dma_case<QuantUint8>("*Output@fB.s4*2.", m); }},
      {"FB", [](int m) { dma_case<QuantUint8_TCM>("*Output@FB.s4*2.", m); }},
      {"fH", [](int m) { dma_case<QuantUint16>("*Output@fH.s4*2.", m); }},
      {"FH", [](int m) { dma_case<QuantUint16_TCM>("*Output@FH.s4*2.", m); }},
      {"fb", [](int m) { dma_case<QuantInt8>("*Output@fb.s4*2.", m); }},
      {"Fb", [](int m) { dma_case<QuantInt8_TCM>("*Output@Fb.s4*2.", m); }},
      {"fh", [](int m) { dma_case<QuantInt16>("*Output@fh.s4*2.", m); }},
      {"Fh", [](int m) { dma_case<QuantInt16_TCM>("*Output@Fh.s4*2.", m); }},
      {"fs", [](int m) { dma_case<QuantInt32>("*Output@fs.s4*2.", m); }},
      {"Fs", [](int m) { dma_case<QuantInt32_TCM>("*Output@Fs.s4*2.", m); }},
      {"fi", [](int m) { dma_case<Int32>("*Output@fi.s4*2.", m); }},
      {"Fi", [](int m) { dma_case<Int32_TCM>("*Output@Fi.s4*2.", m); }},
      {"ff", [](int m) { dma_case<PlainFloat>("*Output@ff.s4*2.", m); }},
      {"Ff", [](int m) { dma_case<PlainFloat_TCM>("*Output@Ff.s4*2.", m); }},
      {"fe", [](int m) { dma_case<PlainFloat16>("*Output@fe.s4*2.", m); }},
      {"Fe", [](int m) { dma_case<PlainFloat16_TCM>("*Output@Fe.s4*2.", m); }},
      {"cB", tiles<QUint8Crouton, QuantUint8>("*Output@cB.s4*2.", 8)},
      {"CB", tiles<QUint8Crouton_TCM, QuantUint8>("*Output@CB.s4*2.", 8)},
      {"cb", tiles<QInt8Crouton, QuantInt8>("*Output@cb.s4*2.", 8)},
      {"Cb", tiles<QInt8Crouton_TCM, QuantInt8>("*Output@Cb.s4*2.", 8)},
      {"cH", tiles<QUint16Crouton, QuantUint16>("*Output@cH.s4*2.", 4)},
      {"CH", tiles<QUint16Crouton_TCM, QuantUint16>("*Output@CH.s4*2.", 4)},
      {"ch", tiles<QInt16Crouton, QuantInt16>("*Output@ch.s4*2.", 4)},
      {"Ch", tiles<QInt16Crouton_TCM, QuantInt16>("*Output@Ch.s4*2.", 4)},
      {"cs", tiles<QInt32Crouton, QuantInt32>("*Output@cs.s4*2.", 2)},
      {"Cs", tiles<QInt32Crouton_TCM, QuantInt32>("*Output@Cs.s4*2.", 2)},
      {"ce", tiles<F16Crouton, PlainFloat16>("*Output@ce.s4*2.", 4)},
      {"Ce", tiles<F16Crouton_TCM, PlainFloat16>("*Output@Ce.s4*2.", 4)},
      {"ci", tiles<Int32Crouton, Int32>("*Output@ci.s4*2.", 2)},
      {"Ci", tiles<Int32Crouton_TCM, Int32>("*Output@Ci.s4*2.", 2)},
  };
}

class OutputRows : public testing::TestWithParam<std::tuple<size_t, int>> {};

// The table is rebuilt for each test and indexed without a bounds check.
TEST_P(OutputRows, WritesTheWholeOutput) {
  auto [row, mode] = GetParam();
  rows()[row].run(mode);
}

// 33 rows times 3 modes make 99 tests. A row added without raising the upper bound would silently
// not run, and a row removed without lowering it would be read past the end.
INSTANTIATE_TEST_SUITE_P(EveryEntryEveryMode, OutputRows,
                         testing::Combine(testing::Range<size_t>(0, 33),
                                          testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED,
                                                          DMA_ENGINE_THREADED)),
                         [](auto const& info) {
                           return std::string(rows()[std::get<0>(info.param)].name) + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

// The target holds 36 bytes against 24 in the data, so the data would fit; the refusal comes from
// the fourth dimension, 2 against 3. The op loads normally because the target is attached later,
// so the mismatch can only show at run time.
TEST(Output, RankFiveMismatchLeavesTheTargetAndFails) {
  OneOp t;
  auto* data = t.flat<Tdefs::QuantUint8_5D>({1, 2, 2, 2, 3});
  Op* op = t.load("*Output@f5B.s5.s4.", {data, t.shape<5>({1, 2, 2, 2, 3}), t.shape<4>({0, 0, 0, 0})}, {});
  ASSERT_NE(op, nullptr);
  auto* target = t.caller<Tdefs::QuantUint8_5D>({1, 2, 2, 3, 3});
  // The source gets a pattern so that a partial copy would leave visible bytes in the target.
  fill_pattern(data, 1);
  t.attach({}, {target});
  LogCapture log;
  EXPECT_EQ(t.run(op), -1);
  EXPECT_NE(log.text().find("ERROR"), std::string::npos);
  for (unsigned i = 0; i < target->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(target)[i], 0);
}

// The three bodies with a bad output index or an empty entry.
struct Failing {
  // The text also steers the test: ".s5" and "Slice" in it decide which shape inputs are built.
  char const* sig;
  // The tensor is made inside the OneOp passed in, because each run builds a fresh graph.
  std::function<Tensor const*(OneOp&)> data;
  char const* past_log;   // index 2 of 2 outputs
  char const* empty_log;  // entry 1 empty
};

TEST(Output, MissingGraphOutputFailsAndWritesNothing) {
  // An index past the end logs the lookup's message first and then the body's own. The 5-D *Output
  // entry adds none of its own, so its empty output fails with -1 and no text at all. The texts
  // are compared whole, numbers included, so a changed message in the op must be changed here too.
  const Failing cases[] = {
      {"*Output@fB.s4*2.", [](OneOp& t) { return t.flat<Tdefs::QuantUint8>({1, 2, 2, 2}); },
       "output:31:ERROR:Graph does not have 3 outputs\noutput:181:ERROR:bad output select in output_via_dma_layout.\n",
       "output:181:ERROR:bad output select in output_via_dma_layout.\n"},
      {"*Output@f5B.s5.s4.", [](OneOp& t) { return t.flat<Tdefs::QuantUint8_5D>({1, 1, 2, 2, 2}); },
       "output:31:ERROR:Graph does not have 3 outputs\n", ""},
      {"*Output@cB.s4*2.", [](OneOp& t) { return t.crouton<Tdefs::QUint8Crouton>({1, 2, 2, 2}); },
       "output:31:ERROR:Graph does not have 3 outputs\noutput:74:ERROR:bad input in out_via_tiles.\n",
       "output:74:ERROR:bad input in out_via_tiles.\n"},
      {"*OutputSlice@fB.s4*3.", [](OneOp& t) { return t.flat<Tdefs::QuantUint8>({1, 2, 2, 2}); },
       "output:31:ERROR:Graph does not have 3 outputs\noutput:213:ERROR:bad input in output_slice_via_dma_layout.\n",
       "output:213:ERROR:bad input in output_slice_via_dma_layout.\n"},
      {"*OutputSlice@f5B.s5*2.s4.", [](OneOp& t) { return t.flat<Tdefs::QuantUint8_5D>({1, 1, 2, 2, 2}); },
       "output:31:ERROR:Graph does not have 3 outputs\noutput:213:ERROR:bad input in output_slice_via_dma_layout.\n",
       "output:213:ERROR:bad input in output_slice_via_dma_layout.\n"},
      {"*OutputSlice@cB.s4*3.", [](OneOp& t) { return t.crouton<Tdefs::QUint8Crouton>({1, 2, 2, 2}); },
       "output:31:ERROR:Graph does not have 3 outputs\noutput:74:ERROR:bad input in out_via_tiles.\n",
       "output:74:ERROR:bad input in out_via_tiles.\n"},
  };
  for (auto const& c : cases) {
    // With the outputs {target, nullptr}, index 2 lies past the end and index 1 names the empty
    // entry. The lookup reports k + 1, hence "3 outputs".
    for (uint32_t k : {2u, 1u}) {
      SCOPED_TRACE(std::string(c.sig) + " index " + std::to_string(k));
      OneOp t;
      Tensor const* data = c.data(t);
      const bool five = std::string(c.sig).find(".s5") != std::string::npos;
      const bool slice = std::string(c.sig).find("Slice") != std::string::npos;
      // The order must follow the signature: data, full shape, one more shape for the slice ops,
      // and last the shape whose final element is the output index.
      std::vector<Tensor const*> ins{data};
      if (five) {
        ins.push_back(t.shape<5>({1, 1, 2, 2, 2}));
        if (slice) ins.push_back(t.shape<5>({0, 0, 0, 0, 0}));
      } else {
        ins.push_back(t.shape<4>({1, 2, 2, 2}));
        if (slice) ins.push_back(t.shape<4>({0, 0, 0, 0}));
      }
      ins.push_back(t.shape<4>({0, 0, 0, k}));
      Op* op = t.load(c.sig, ins, {});
      ASSERT_NE(op, nullptr);
      auto* target = t.caller<Tdefs::QuantUint8>({1, 2, 2, 2});
      t.attach({}, {target, nullptr});
      LogCapture log;
      EXPECT_EQ(t.run(op), -1);
      // Completes anything that might have been queued, so that the target is inspected after a
      // late write could have reached it.
      t.finish_run();
      EXPECT_EQ(log.text(), k == 2 ? c.past_log : c.empty_log);
      for (unsigned i = 0; i < target->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(target)[i], 0);
    }
  }
}

// 24 elements of 2 bytes are 48 bytes, and the buffer has room for 18 elements, or 36 bytes; the
// message must quote both sizes.
TEST(Output, DataLargerThanTheCallersBufferIsRefused) {
  OneOp t;
  auto* data = t.flat<Tdefs::QuantInt16>({1, 2, 3, 4});
  Op* op = t.load("*Output@fh.s4*2.", {data, t.shape<4>({1, 2, 3, 4}), t.shape<4>({0, 0, 0, 0})}, {});
  ASSERT_NE(op, nullptr);
  auto* target = t.caller<Tdefs::QuantInt16>({1, 2, 3, 3});
  t.attach({}, {target});
  LogCapture log;
  EXPECT_EQ(t.run(op), -1);
  t.finish_run();
  EXPECT_EQ(log.text(), "output:183:ERROR:output_via_dma_layout: 48 bytes of data exceed graph output 0 of 36 bytes\n");
  for (unsigned i = 0; i < target->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(target)[i], 0);
}

TEST(Output, CroutonFullShapeMustFitTheBufferAndTheData) {
  // One message serves both limits, so it names the graph output even when the data is what falls
  // short.
  const char* msg = "output:76:ERROR:out_via_tiles: region does not fit graph output 0\n";
  struct Case {
    Dims4 full, target;
  };
  // The first case needs 512 bytes and has 496. In the other two the buffer matches the full shape
  // exactly, so only the comparison with the 4-high, 32-deep data can refuse them.
  const Case cases[] = {
      {{1, 4, 4, 32}, {1, 4, 4, 31}},  // buffer smaller than the full shape
      {{1, 5, 4, 32}, {1, 5, 4, 32}},  // full shape taller than the data
      {{1, 4, 4, 33}, {1, 4, 4, 33}},  // deeper than the data
  };
  for (auto const& c : cases) {
    OneOp t;
    auto* data = t.crouton<Tdefs::QUint8Crouton>({1, 4, 4, 32});
    Op* op = t.load("*Output@cB.s4*2.", {data, t.shape<4>(c.full), t.shape<4>({0, 0, 0, 0})}, {});
    ASSERT_NE(op, nullptr);
    auto* target = t.caller<Tdefs::QuantUint8>({c.target.begin(), c.target.end()});
    t.attach({}, {target});
    LogCapture log;
    EXPECT_EQ(t.run(op), -1);
    EXPECT_EQ(log.text(), msg);
    for (unsigned i = 0; i < target->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(target)[i], 0);
  }
}

TEST(Output, LongOutputsAreQueuedAsChainedPiecesAndNotWaitedFor) {
  // The deferred mode is needed for the check that the last byte is still zero after the run.
  ModeGuard guard(DMA_ENGINE_DEFERRED);
  OneOp t;
  auto* data = t.flat<Tdefs::QuantUint8>({1, 1, 1, 16776961});
  // Marking the first and last byte covers both ends of the chain without filling about 16 MB.
  bytes_of(data)[0] = 1;
  bytes_of(data)[16776960] = 2;
  Op* op = t.load("*Output@fB.s4*2.", {data, t.shape<4>({0, 0, 0, 0}), t.shape<4>({0, 0, 0, 0})}, {});
  ASSERT_NE(op, nullptr);
  auto* target = t.caller<Tdefs::QuantUint8>({1, 1, 1, 16776961});
  t.attach({}, {target});
  // Read just before the run, so the difference counts the transfers of this run alone: two for
  // this length.
  const uint32_t id = t.graph().dma_manager().next_id;
  EXPECT_EQ(t.run(op), 0);
  EXPECT_EQ(t.graph().dma_manager().next_id - id, 2u);
  // This must come before finish_run; a nonzero byte here would mean that the op waited for its
  // pieces.
  EXPECT_EQ(bytes_of(target)[16776960], 0);
  t.finish_run();
  EXPECT_EQ(bytes_of(target)[0], 1);
  EXPECT_EQ(bytes_of(target)[16776960], 2);
}

}  // namespace
